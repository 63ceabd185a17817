// upnpd's rounds over the UPnP port-mapping protocol object.
#include "UpnpKeeper.hpp"

#include "lumoportmap/Pinholes.h"

#include "DaemonCore.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoportmap/SaveMappings.hpp"
#include "lumoportmap/TestMappings.hpp"

#include <algorithm>
#include <cstring>

namespace ruled {

namespace {

// A router that answers every index would never end the walk.
const int kMaxTableEntries = 4096;
// The standard end of the table, and the end some routers give instead.
const int kErrInvalidIndex = 713;
const int kErrNoSuchEntry = 714;

// Points the keeper's stop question at the round's for as long as the round runs.
class StopScope {
public:
    StopScope(const StopAsked *&slot, const StopAsked &stop) : slot_(slot) { slot_ = &stop; }
    ~StopScope() { slot_ = nullptr; }
    StopScope(const StopScope &) = delete;
    StopScope &operator=(const StopScope &) = delete;

private:
    const StopAsked *&slot_;
};

std::string EntryKey(const LUMO_UPNP_PORTMAP_ENTRY &e)
{
    return std::string(strcasecmp(e.szProtocol, "UDP") == 0 ? "udp" : "tcp") + "/" + std::to_string(e.nExternalPort);
}

}  // namespace

UpnpKeeper::~UpnpKeeper() { Disconnect(); }

bool UpnpKeeper::RouterUsesProtocol() const { return GatewayRouterSupports(true); }

void UpnpKeeper::SetMappings(const std::vector<KeptMapping> &mappings, TimePoint)
{
    mappings_ = mappings;
    heldBy_.clear();
}

bool UpnpKeeper::Connect()
{
    if (protocol_)
        return true;
    auto protocol = std::make_unique<RouterPortMapProtocolUpnp>(nullptr);
    if (protocol->init() < 0)
        return false;
    protocol_ = std::move(protocol);
    return true;
}

void UpnpKeeper::Disconnect()
{
    if (protocol_)
        protocol_->clean();
    protocol_.reset();
}

UpnpKeeper::TableRead UpnpKeeper::ReadTable(std::map<std::string, LUMO_UPNP_PORTMAP_ENTRY> &table)
{
    for (int i = 0; i < kMaxTableEntries; ++i) {
        // A stop ends the walk between two exchanges; the round then changes nothing.
        if (Stopping())
            return TableRead::Whole;
        LUMO_UPNP_PORTMAP_ENTRY entry;
        memset(&entry, 0, sizeof(entry));
        int r = LUMOUpnpPortMappingGet(i, &protocol_->upnp, &entry);
        int err = LUMOUpnpErrGet(&protocol_->upnp);
        // A router that answers the first index with anything but an entry or the end of the
        // table (an HTML "501 Not Implemented", a fault) does not list it; look-ups serve.
        if (i == 0 && (r < 0 || (r > 0 && err != kErrInvalidIndex && err != kErrNoSuchEntry)))
            return LUMOUpnpSessionUsable(&protocol_->upnp) ? TableRead::NotListed : TableRead::Silent;
        if (r > 0)
            return TableRead::Whole;
        if (r < 0)  // routers end their lists with various errors
            return LUMOUpnpSessionUsable(&protocol_->upnp) ? TableRead::Whole : TableRead::Silent;
        table.emplace(EntryKey(entry), entry);
    }
    return TableRead::Whole;
}

bool UpnpKeeper::RouterStillAnswers()
{
    // A transport failure has already ended the session; otherwise one exchange tells, and any
    // answer (an entry, a fault, even an HTML error page) is an answer.
    if (!LUMOUpnpSessionUsable(&protocol_->upnp))
        return false;
    LUMO_UPNP_PORTMAP_ENTRY entry;
    memset(&entry, 0, sizeof(entry));
    LUMOUpnpPortMappingGet(0, &protocol_->upnp, &entry);
    return LUMOUpnpSessionUsable(&protocol_->upnp);
}

// The kept mappings' router ports, one look-up each; false when the router stopped answering.
bool UpnpKeeper::LookUpKept(std::map<std::string, LUMO_UPNP_PORTMAP_ENTRY> &table)
{
    for (const KeptMapping &m : mappings_) {
        if (Stopping())
            return true;
        LUMO_UPNP_PORTMAP_ENTRY entry;
        int r = LUMOUpnpPortMappingLookUp(m.routerPort, m.ProtocolText(), &protocol_->upnp, &entry);
        if (r == 0)
            table.emplace(m.Key(), entry);
        else if (r < 0 && !LUMOUpnpSessionUsable(&protocol_->upnp))
            return false;
        // Any other answer: not known to be there, so it is put back.
    }
    return true;
}

bool UpnpKeeper::ReadKept(std::map<std::string, LUMO_UPNP_PORTMAP_ENTRY> &table)
{
    TableRead read = ReadTable(table);
    if (read == TableRead::NotListed && !walkRefusedLogged_) {
        LUMOPFDLog(4, "(%s:%d)the router does not list its mapping table, UPnPErr: %d; each rule is looked up",
                   LUMO_POS, LUMOUpnpErrGet(&protocol_->upnp));
        walkRefusedLogged_ = true;
    }
    if (read == TableRead::Silent)
        LUMOPFDLog(3, "(%s:%d)the router's mapping table cannot be read, UPnPErr: %d", LUMO_POS,
                   LUMOUpnpErrGet(&protocol_->upnp));
    return read == TableRead::Whole || (read == TableRead::NotListed && LookUpKept(table));
}

UpnpKeeper::Outcome UpnpKeeper::Keep(const KeptMapping &m, const std::map<std::string, LUMO_UPNP_PORTMAP_ENTRY> &table)
{
    auto it = table.find(m.Key());
    const char *action = "put back";
    if (it != table.end()) {
        const LUMO_UPNP_PORTMAP_ENTRY &e = it->second;
        if (strcmp(e.szInternalClient, protocol_->szIfIP) != 0) {
            // Moving the rule to another port is the save's decision, not ours.
            auto held = heldBy_.find(m.Key());
            if (held == heldBy_.end() || held->second != e.szInternalClient)
                LUMOPFDLog(4, "(%s:%d)%s: the router port is held by %s; left alone", LUMO_POS, m.Describe().c_str(),
                           e.szInternalClient);
            heldBy_[m.Key()] = e.szInternalClient;
            return Outcome::Held;
        }
        auto leaseLeft = std::chrono::seconds(e.nLeaseDuration);
        bool endsSoon = e.nLeaseDuration > 0 && leaseLeft <= 2 * period_;
        if (e.nInternalPort == m.hoskPort && !endsSoon)
            return Outcome::Kept;
        action = e.nInternalPort == m.hoskPort ? "renewed" : "pointed back at its device port";
    }
    heldBy_.erase(m.Key());
    ConfigHoldForChange hold;
    if (!hold.Granted())
        return Outcome::Held;  // a save is changing the router: the next round looks again
    LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_NONE;
    if (protocol_->AddChangePort(m.hoskPort, m.routerPort, m.protocol, status) != 0) {
        LUMOPFDLog(3, "(%s:%d)%s: cannot be %s", LUMO_POS, m.Describe().c_str(), action);
        return Outcome::Failed;
    }
    LUMOPFDLog(6, "(%s:%d)%s: %s", LUMO_POS, m.Describe().c_str(), action);
    return Outcome::Kept;
}

RoundResult UpnpKeeper::Round(TimePoint now, const StopAsked &stop)
{
    RoundResult result;
    // Every walk and look-up of the round, the one after a refused add too, ends on a stop.
    StopScope scope(stop_, stop);
    std::map<std::string, LUMO_UPNP_PORTMAP_ENTRY> table;
    if (!Connect())
        return result;
    // Test mappings a killed compatibility test left go before the table is read.
    lumo::testmap::TakeBackStale(&protocol_->upnp, stop);
    // So do the mappings a stopped save left, put as the rule file says while no save runs.
    if (lumo::savemap::AnyStale(lumo::savemap::Via::Upnp)) {
        ConfigHoldForChange hold;
        if (hold.Granted())
            lumo::savemap::TakeBackStale(&protocol_->upnp, stop);
    }
    if (!ReadKept(table)) {
        // The gateway may have come back with another address or port: discover it anew.
        Disconnect();
        return result;
    }
    result.routerAnswered = true;
    for (const KeptMapping &m : mappings_) {
        if (stop())
            break;
        Outcome outcome = Keep(m, table);
        if (outcome == Outcome::Kept)
            continue;
        ++result.failed;
        if (outcome == Outcome::Failed && !RouterStillAnswers()) {
            // Gone silent in the middle: one wait per round, not one per mapping.
            Disconnect();
            result.routerAnswered = false;
            return result;
        }
    }
    result.next = now + period_;
    // The rules over IPv6 too: renewed within half their lease, opened again after a router restart.
    int renewIn = -1;
    if (!stop() && SyncIPv6Pinholes(&renewIn) == 0 && renewIn >= 0)
        result.next = std::min(result.next, now + std::chrono::seconds(std::max(1, renewIn)));
    return result;
}

}  // namespace ruled
