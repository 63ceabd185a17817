// Control API of the simulated router, used by tests to program it and read its table.
#include "SimState.hpp"

#include <ctime>

namespace lumo {
namespace sim {

using detail::Quirk;
using detail::State;

namespace {

// Programs the simulated router by editing its stored state and reads back what the clients did to
// it. Each setter wraps its edit in a transaction that loads, changes and saves the shared state,
// so the change is seen by other processes using the same files. Faults tied to one port go
// through ChangeQuirk, which picks the record by port and protocol. Setters return nothing, so a
// transaction that fails leaves no sign here.
void Change(const std::function<void(State &)> &fn) { detail::Transact(fn); }

void ChangeQuirk(int port, const std::string &protocol, const std::function<void(Quirk &)> &fn)
{
    // Indexing the map creates a default record on first use, so setting one fault leaves the
    // others of that port off, or as set earlier.
    Change([&](State &s) { fn(s.quirks[detail::QuirkKey(port, protocol)]); });
}

}  // namespace

void Reset() { detail::RemoveState(); }

void SetUpnpPresent(bool present)
{
    Change([&](State &s) { s.upnpPresent = present; });
}

void SetNatpmpPresent(bool present)
{
    Change([&](State &s) { s.natpmpPresent = present; });
}

void SetUpnpInitDelay(int ms)
{
    Change([&](State &s) { s.upnpInitDelayMs = ms; });
}

void SetModel(const std::string &brand, const std::string &model, const std::string &version)
{
    Change([&](State &s) {
        s.brand = brand;
        s.model = model;
        s.version = version;
    });
}

void SetExternalIP(const std::string &address)
{
    Change([&](State &s) { s.externalIP = address; });
}

void SetLocalAddress(const std::string &address)
{
    Change([&](State &s) { s.localAddress = address; });
}

void AddOtherDeviceMapping(int externalPort, const std::string &protocol, int internalPort, const std::string &client)
{
    Mapping m;
    m.externalPort = externalPort;
    m.protocol = detail::NormalProtocol(protocol);
    m.internalPort = internalPort;
    m.internalClient = client;
    m.description = "other device";
    PlantMapping(m);
}

void PlantMapping(const Mapping &mapping)
{
    // One entry per external port and protocol: planting on a taken pair replaces the old entry in
    // place, whoever owns it, and keeps its position in the list. The rule limit is not consulted.
    Change([&](State &s) {
        int at = detail::FindMapping(s.table, mapping.externalPort, mapping.protocol);
        if (at >= 0)
            s.table[static_cast<size_t>(at)] = mapping;
        else
            s.table.push_back(mapping);
    });
}

void SetAddQuirk(int externalPort, const std::string &protocol, AddQuirk quirk, int times)
{
    ChangeQuirk(externalPort, protocol, [&](Quirk &q) {
        // Zero times switches the quirk off, while -1 keeps it for every add.
        q.add = times == 0 ? AddQuirk::None : quirk;
        q.addTimes = times;
    });
}

void SetLookupFails(int externalPort, const std::string &protocol, bool fails)
{
    ChangeQuirk(externalPort, protocol, [&](Quirk &q) { q.lookupFails = fails; });
}

void SetDeleteFails(int externalPort, const std::string &protocol, bool fails)
{
    ChangeQuirk(externalPort, protocol, [&](Quirk &q) { q.deleteFails = fails; });
}

void SetSlowAnswer(const std::string &call, int externalPort, const std::string &protocol, int nth)
{
    ChangeQuirk(externalPort, protocol, [&](Quirk &q) {
        // Any call name other than "add" or "lookup" selects the delete counter.
        int &counter = call == "add" ? q.slowAdd : call == "lookup" ? q.slowLookup : q.slowDelete;
        counter = nth > 0 ? nth : 0;
    });
}

void SetConflictCode(int code)
{
    Change([&](State &s) { s.conflictCode = code; });
}

void SetRuleLimit(int n)
{
    Change([&](State &s) { s.ruleLimit = n; });
}

void SetListingRefused(bool refused)
{
    Change([&](State &s) { s.listingRefused = refused; });
}

void SetNatpmpLifetimeCap(int seconds)
{
    Change([&](State &s) { s.natpmpLifetimeCap = seconds > 0 ? seconds : 0; });
}

void SetNatpmpGrant(int askedPort, const std::string &protocol, int grantedPort)
{
    ChangeQuirk(askedPort, protocol, [&](Quirk &q) { q.natpmpGrant = grantedPort; });
}

void SetNatpmpAddFails(int askedPort, const std::string &protocol, bool fails)
{
    ChangeQuirk(askedPort, protocol, [&](Quirk &q) { q.natpmpAddFails = fails; });
}

void Restart()
{
    // Mappings vanish as on a power cycle, but settings and quirks stay. The new boot time makes
    // the NAT-PMP epoch start again near 0, which is how a client notices the loss.
    detail::Transact([](State &s) {
        s.table.clear();
        s.pending.clear();
        s.ipv6.pinholes.clear();
        s.bootTime = static_cast<long long>(time(nullptr));
    });
}

void PassTime(int seconds)
{
    detail::Transact([&](State &s) {
        // The unset boot time has to be fixed first, or the subtraction would start from 0. On a
        // fresh router, PassTime(60) makes the next epoch about 1060.
        if (s.bootTime == 0)
            s.bootTime = static_cast<long long>(time(nullptr)) - detail::kFreshUptime;
        s.bootTime -= seconds;
    });
}

std::vector<Mapping> Mappings()
{
    std::vector<Mapping> out;
    // If the state can't be read, the list stays empty.
    detail::Inspect([&](const State &s) { out = s.table; });
    return out;
}

bool HasMapping(int externalPort, const std::string &protocol, const std::string &client)
{
    bool found = false;
    // An empty client matches any owner. Only the visible table is searched, so a pending mapping
    // is not found.
    detail::Inspect([&](const State &s) {
        int at = detail::FindMapping(s.table, externalPort, protocol);
        found = at >= 0 && (client.empty() || s.table[static_cast<size_t>(at)].internalClient == client);
    });
    return found;
}

std::vector<std::string> Calls() { return detail::JournalLines(); }

void ClearCalls() { detail::ClearJournal(); }

}  // namespace sim
}  // namespace lumo
