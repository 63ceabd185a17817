// Journalled save mappings: each mapping a save adds or removes is on the journal until the rule
// file names the outcome; what a save that ended without writing it left is put back as the
// rule file says.
#include "lumoportmap/SaveMappings.hpp"

#include "liblumoportmap/SaveSupport.hpp"
#include "lumoportmap/PortList.h"
#include "lumoportmap/RouterPortMapProtocol.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/RunningTask.h"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumopath.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/file.h>
#include <unistd.h>

namespace lumo {
namespace savemap {

const char kKind[] = "router mapping";

namespace {

const char kViaUpnp[] = "upnp";
const char kViaNatpmp[] = "natpmp";
const int kLookupPresent = 2;
// The stop path waits this long for the configuration lock a killed worker may just be releasing.
const int kStopLockWaitMs = 3000;
const int kGatewayIfNameSize = 1024;

const char *ViaText(Via via) { return via == Via::Upnp ? kViaUpnp : kViaNatpmp; }

std::vector<std::string> Args(Via via, const char *szClient, const Pair &pair)
{
    return {ViaText(via), szClient != nullptr ? szClient : "", std::to_string(pair.routerPort),
            std::to_string(pair.devicePort), ToProtocolString(pair.protocol)};
}

std::string Key(const std::vector<std::string> &args)
{
    std::string key;
    for (const std::string &a : args)
        key += a + "|";
    return key;
}

// The running save's entries by what they name.
std::mutex gMutex;
bool gActive = false;
std::map<std::string, long> gEntries;

std::vector<long> Ids()
{
    std::vector<long> ids;
    for (const auto &e : gEntries)
        ids.push_back(e.second);
    return ids;
}

// An entry as the take-back reads it; false for one that names nothing it could act on.
struct Recorded {
    long id = 0;
    std::string via;
    std::string client;
    int routerPort = 0;
    int devicePort = 0;
    std::string protocol;
};

bool ParsePort(const std::string &text, int &port)
{
    char *end = nullptr;
    errno = 0;
    long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || *end != '\0' || value < 1 || value > 65535)
        return false;
    port = static_cast<int>(value);
    return true;
}

bool Parse(const journal::Entry &e, Recorded &r)
{
    if (e.args.size() != 5)
        return false;
    r.id = e.id;
    r.via = e.args[0];
    r.client = e.args[1];
    r.protocol = e.args[4];
    return (r.via == kViaUpnp || r.via == kViaNatpmp) && ParsePort(e.args[2], r.routerPort) &&
           ParsePort(e.args[3], r.devicePort) &&
           (r.protocol == ToProtocolString(LUMO_PORTMAP_PROTOCOL_TCP) ||
            r.protocol == ToProtocolString(LUMO_PORTMAP_PROTOCOL_UDP));
}

// Entries of saves no longer running, of one protocol; malformed ones are dropped.
std::vector<Recorded> Stale(Via via)
{
    std::vector<Recorded> out;
    for (const journal::Entry &e : journal::DeadOfKind(kKind)) {
        Recorded r;
        if (!Parse(e, r)) {
            journal::Forget(e.id);
            continue;
        }
        if (r.via == ViaText(via))
            out.push_back(r);
    }
    return out;
}

// True when an enabled rule of the file names the mapping; NAT-PMP goes by the device port alone,
// since its removal does.
bool Named(const OpRuleArray &rules, const Recorded &r, bool byDevicePort)
{
    for (int i = 0; i < rules.n; ++i) {
        const LUMO_ROUTER_OP_RULE &rule = rules.ops[i];
        if (!IsLive(rule) || rule.portPairList == nullptr || r.protocol != ToProtocolString(rule.protocol))
            continue;
        for (const LUMO_ROUTER_PORT_PAIR &pair : *rule.portPairList)
            if (pair.inHoskPort == r.devicePort && (byDevicePort || pair.routerPort == r.routerPort))
                return true;
    }
    return false;
}

// True when the entry is settled (it can go), false when it stays for a later session.
bool SettleUpnp(const Recorded &r, bool named, LUMO_UPnP_t *pUpnp)
{
    const char *client = r.client.c_str();
    const char *proto = r.protocol.c_str();
    if (LUMOUpnpIsPortMapFoundTo(client, r.routerPort, r.devicePort, proto, pUpnp) == kLookupPresent) {
        if (named)
            return true;
        if (LUMOUpnpPortMappingDelete(client, r.routerPort, proto, pUpnp) != 0) {
            LUMOPFDLog(3, "(%s:%d)mapping %d/%s -> %s:%d left by a stopped save not removed, UPnPErr: %d", LUMO_POS,
                       r.routerPort, proto, client, r.devicePort, LUMOUpnpErrGet(pUpnp));
            return false;
        }
        LUMOPFDLog(5, "(%s:%d)mapping %d/%s -> %s:%d left by a stopped save removed: no rule names it", LUMO_POS,
                   r.routerPort, proto, client, r.devicePort);
        return true;
    }
    int found = LUMOUpnpIsPortMapFound(nullptr, r.routerPort, proto, pUpnp);
    if (found == kLookupPresent)
        return true;  // another host's now, or another device port's: not the stopped save's to touch
    if (found != 0)
        return false;  // the router did not say
    if (!named)
        return true;
    if (LUMOUpnpPortMappingAdd(client, r.routerPort, r.devicePort, proto, pUpnp) != 0)
        LUMOPFDLog(3, "(%s:%d)mapping %d/%s -> %s:%d removed by a stopped save cannot be put back, UPnPErr: %d",
                   LUMO_POS, r.routerPort, proto, client, r.devicePort, LUMOUpnpErrGet(pUpnp));
    else
        LUMOPFDLog(5, "(%s:%d)mapping %d/%s -> %s:%d removed by a stopped save put back: a rule names it", LUMO_POS,
                   r.routerPort, proto, client, r.devicePort);
    return true;  // the rule daemon goes on asking for what the rules name
}

bool SettleNatpmp(const Recorded &r, bool named, LUMO_NATPMP_HANDLE *pHandle)
{
    if (named)
        return true;
    if (VLibNatpmpPortMappingDeleteChangePort(pHandle, r.devicePort, r.routerPort, r.protocol.c_str()) < 0) {
        LUMOPFDLog(3, "(%s:%d)NAT-PMP mapping %d/%s -> %d left by a stopped save not removed", LUMO_POS, r.routerPort,
                   r.protocol.c_str(), r.devicePort);
        return false;
    }
    LUMOPFDLog(5, "(%s:%d)NAT-PMP mapping %d/%s -> %d left by a stopped save removed: no rule names it", LUMO_POS,
               r.routerPort, r.protocol.c_str(), r.devicePort);
    return true;
}

template <typename Settle>
void SettleStale(Via via, const std::function<bool()> &stop, Settle settle)
{
    std::vector<Recorded> stale = Stale(via);
    if (stale.empty())
        return;
    OpRuleArray rules;
    if (GetOpRulesArrFromRuleConf(rules.ops, rules.n) != 0) {
        LUMOPFDLog(3, "(%s:%d)the rule file cannot be read: what stopped saves left stays on the journal", LUMO_POS);
        return;
    }
    std::vector<long> settled;
    for (const Recorded &r : stale) {
        if (stop && stop())
            break;
        if (settle(r, Named(rules, r, via == Via::Natpmp)))
            settled.push_back(r.id);
    }
    journal::ForgetAll(settled);
}

// The configuration lock, tried for a few seconds: a stop must not hang on a save of another
// process.
class ConfigLockWithin {
public:
    explicit ConfigLockWithin(int ms)
    {
        fd_ = open(RootPath(LUMO_PF_CONF_LOCK_FILE).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        for (int waited = 0; fd_ >= 0 && !held_ && waited <= ms; waited += 100) {
            held_ = flock(fd_, LOCK_EX | LOCK_NB) == 0;
            if (!held_)
                usleep(100 * 1000);
        }
    }
    ~ConfigLockWithin()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    ConfigLockWithin(const ConfigLockWithin &) = delete;
    ConfigLockWithin &operator=(const ConfigLockWithin &) = delete;
    bool Held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

void TakeBackUpnpAfterStop()
{
    char ifName[kGatewayIfNameSize] = {0};
    if (LUMONetDefaultGatewayInterfaceGet(ifName, sizeof(ifName)) < 0) {
        LUMOPFDLog(3, "(%s:%d)no gateway interface: what the stopped save left waits for the next session", LUMO_POS);
        return;
    }
    LUMO_UPnP_t upnp;
    memset(&upnp, 0, sizeof(upnp));
    if (LUMOUpnpInitKnown(LUMO_UPNP_LOCAL_PORT, ifName, &upnp) == 0)
        TakeBackStale(&upnp);
    else
        LUMOPFDLog(3, "(%s:%d)the router is not reached: what the stopped save left waits for the next session",
                   LUMO_POS);
    LUMOUpnpCleanup(&upnp);
}

void TakeBackNatpmpAfterStop()
{
    LUMO_NATPMP_HANDLE handle;
    memset(&handle, 0, sizeof(handle));
    if (VLibNatpmpInit(&handle) < 0) {
        LUMOPFDLog(3, "(%s:%d)the gateway is not reached: what the stopped save left waits for the next session",
                   LUMO_POS);
        return;
    }
    TakeBackStaleNatpmp(&handle);
}

}  // namespace

SaveScope::SaveScope()
{
    // A command's stop path settles at once what a stopped save of this process left.
    journal::AtStop(&TakeBackAfterStop);
    std::lock_guard<std::mutex> lock(gMutex);
    gActive = true;
    gEntries.clear();
}

SaveScope::~SaveScope()
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gEntries.empty() && !journal::Release(Ids()))
        LUMOPFDLog(3, "(%s:%d)the save's mappings could not be handed over on the journal", LUMO_POS);
    gEntries.clear();
    gActive = false;
}

void SaveScope::Commit()
{
    std::lock_guard<std::mutex> lock(gMutex);
    // Left on the journal, they are settled against the rule file, which names them now.
    if (!journal::ForgetAll(Ids()))
        LUMOPFDLog(4, "(%s:%d)the save's mappings stay on the journal", LUMO_POS);
    gEntries.clear();
}

bool TouchAll(Via via, const char *szClient, const std::vector<Pair> &pairs)
{
    std::lock_guard<std::mutex> lock(gMutex);
    if (!gActive)
        return true;
    if (journal::StopRequested())
        return false;
    std::vector<std::vector<std::string>> fresh;
    for (const Pair &pair : pairs) {
        std::vector<std::string> args = Args(via, szClient, pair);
        if (gEntries.count(Key(args)) == 0) {
            gEntries[Key(args)] = 0;  // a placeholder against doubles in one list
            fresh.push_back(args);
        }
    }
    if (fresh.empty())
        return true;
    std::vector<long> ids = journal::NoteAll(kKind, fresh);
    for (size_t i = 0; i < fresh.size(); ++i) {
        if (ids.size() == fresh.size())
            gEntries[Key(fresh[i])] = ids[i];
        else
            gEntries.erase(Key(fresh[i]));
    }
    return ids.size() == fresh.size();
}

bool Touch(Via via, const char *szClient, const Pair &pair)
{
    if (!TouchAll(via, szClient, {pair})) {
        LUMOPFDLog(3, "(%s:%d)mapping %d/%s -> %d not changed: the save is stopping or cannot journal it", LUMO_POS,
                   pair.routerPort, ToProtocolString(pair.protocol), pair.devicePort);
        return false;
    }
    return true;
}

void TakeBackStale(LUMO_UPnP_t *pUpnp, const std::function<bool()> &stop)
{
    SettleStale(Via::Upnp, stop, [pUpnp](const Recorded &r, bool named) { return SettleUpnp(r, named, pUpnp); });
}

void TakeBackStaleNatpmp(LUMO_NATPMP_HANDLE *pHandle, const std::function<bool()> &stop)
{
    SettleStale(Via::Natpmp, stop,
                [pHandle](const Recorded &r, bool named) { return SettleNatpmp(r, named, pHandle); });
}

void TakeBackStaleOf(RouterPortMapProtocol &protocol)
{
    if (auto *upnp = dynamic_cast<RouterPortMapProtocolUpnp *>(&protocol))
        TakeBackStale(&upnp->upnp);
    else if (auto *natpmp = dynamic_cast<RouterPortMapProtocolNatpmp *>(&protocol))
        TakeBackStaleNatpmp(&natpmp->natpmpHandle);
}

bool AnyStale(Via via)
{
    for (const journal::Entry &e : journal::DeadOfKind(kKind))
        if (!e.args.empty() && e.args[0] == ViaText(via))
            return true;
    return false;
}

void TakeBackAfterStop()
{
    bool upnp = AnyStale(Via::Upnp), natpmp = AnyStale(Via::Natpmp);
    if (!upnp && !natpmp)
        return;
    ConfigLockWithin lock(kStopLockWaitMs);
    if (!lock.Held()) {
        LUMOPFDLog(4, "(%s:%d)the configuration is busy: what the stopped save left waits for the next session",
                   LUMO_POS);
        return;
    }
    if (upnp)
        TakeBackUpnpAfterStop();
    if (natpmp)
        TakeBackNatpmpAfterStop();
}

}  // namespace savemap
}  // namespace lumo
