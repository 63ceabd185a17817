// Applying a rule set to a UPnP or NAT-PMP router: capacity, removals, adds, take-backs.
#include "RouterPortClaims.hpp"
#include "SaveSupport.hpp"

#include "lumoportmap/PortList.h"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/RouterRuleConfWriter.h"
#include "lumoportmap/RouterUpnpDB.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/SaveMappings.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumopf.h"
#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <string>
#include <vector>

using lumo::IsLive;
using lumo::OpRuleArray;

namespace {

const int kOtherPortsCapacity = 100;
// A UPnP router that holds this many mappings is never full for one device.
const int kUpnpRoomyMaxRule = 60;
// Below this many look-ups a save never reads the whole table: a walk that does not end within
// the bound would cost more than it could spare.
const int kMinLookupsForTableRead = 4;

int CountTotalPorts(int nOpRules, const LUMO_ROUTER_OP_RULE *rgOpRules)
{
    if (nOpRules < 0) {
        LUMORouterDebugLog(3, "(%s:%d)0 > nOpRules=%d", LUMO_POS, nOpRules);
        return -1;
    }
    if (nOpRules > 0 && rgOpRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgOpRules is NULL", LUMO_POS);
        return -1;
    }
    int count = 0;
    for (int i = 0; i < nOpRules; ++i) {
        if (!IsLive(rgOpRules[i]))
            continue;
        if (rgOpRules[i].portPairList == nullptr) {
            LUMORouterDebugLog(3, "(%s:%d)rgOpRules[%d] portPairList is NULL", LUMO_POS, i);
            return -1;
        }
        if (rgOpRules[i].portPairList->empty()) {
            LUMORouterDebugLog(3, "(%s:%d)rgOpRules[%d] portPairList is empty", LUMO_POS, i);
            return -1;
        }
        count += static_cast<int>(rgOpRules[i].portPairList->size());
    }
    return count;
}

// The router's maximum number of mappings from the UPnP router database, or -1.
int RouterMaxRule()
{
    RouterConfReader conf;
    std::string brand, model, version;
    if (!conf.GetBrand(brand)) {
        LUMORouterDebugLog(3, "(%s:%d)fail to get brand", LUMO_POS);
        return -1;
    }
    if (!conf.GetModel(model)) {
        LUMORouterDebugLog(3, "(%s:%d)fail to get model", LUMO_POS);
        return -1;
    }
    if (!conf.GetVersion(version)) {
        LUMORouterDebugLog(3, "(%s:%d)fail to get version", LUMO_POS);
        return -1;
    }
    int max = -1;
    if (!RouterUpnpDB(brand, model, version).GetMaxRule(max)) {
        LUMORouterDebugLog(3, "(%s:%d)get max rule fail", LUMO_POS);
        return -1;
    }
    return max;
}

void RecordPort(LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, int ruleIndex, int hoskPort, LUMO_PORTMAP_PROTOCOL protocol,
                int routerPort, LUMO_ROUTER_PORT_ADD_STATUS status, int remapPort)
{
    if (addPortInfo == nullptr)
        return;
    if (SetAddPortInfo(addPortInfo, ruleIndex, hoskPort, protocol, routerPort, status, remapPort) != 0)
        LUMORouterDebugLog(3, "(%s:%d)SetAddPortInfo(hosk=%d, rs=%d, proto=%d, status=%d, remap=%d) failed", LUMO_POS,
                           hoskPort, routerPort, protocol, status, remapPort);
}

// False when the UPnP protocol object does not know the port in use (neither its own add nor a
// port found held): the client's add then looks it up and replaces a mapping of this device
// itself. NAT-PMP has no table to ask, so its removal is always sent.
bool MayBeMapped(RouterPortMapProtocol &protocol, int routerPort, LUMO_PORTMAP_PROTOCOL enProtocol)
{
    auto *upnp = dynamic_cast<RouterPortMapProtocolUpnp *>(&protocol);
    return upnp == nullptr || upnp->portGenerator.isConflict(routerPort, enProtocol);
}

// A UPnP router that would not list its table (an HTML "501" to the walk) but still answers:
// the ports other devices hold are unknown, which is no failure of the router.
bool ListsNothingButAnswers(RouterPortMapProtocol &protocol)
{
    auto *upnp = dynamic_cast<RouterPortMapProtocolUpnp *>(&protocol);
    return upnp != nullptr && LUMOUpnpSessionUsable(&upnp->upnp) == 1;
}

// A pair of a rule that the last save mapped already, left as it is when the router still
// holds it for this device: a re-save changes nothing on the router. NAT-PMP has nothing to
// look up; its add is a renewal that returns the mapping the router holds.
bool KeptOnRouter(RouterPortMapProtocol &protocol, const LUMO_ROUTER_OP_RULE &rule, const LUMO_ROUTER_PORT_PAIR &pair)
{
    auto *upnp = dynamic_cast<RouterPortMapProtocolUpnp *>(&protocol);
    return upnp != nullptr && pair.routerPort >= 1 && upnp->HoldsMapping(pair.inHoskPort, pair.routerPort, rule.protocol);
}

// One pair of a rule onto the router; false when it could not be mapped. A router port another
// rule of the save holds is neither cleared nor asked for: the pair gets another port, or none
// when the router cannot change ports. blKept: the pair was mapped by the last save, so nothing
// of this device's is removed before the add, and where the router still holds it, nothing is
// sent but the look-up.
bool AddPair(RouterPortMapProtocol &protocol, LUMO_ROUTER_OP_RULE &rule, LUMO_ROUTER_PORT_PAIR &pair, int ruleIndex,
             bool blChangePort, bool blKept, lumo::RouterPortClaims &claims, LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo)
{
    const int d = pair.inHoskPort;
    const int r = pair.routerPort;
    const char *szProto = ToProtocolString(rule.protocol);
    if (lumo::journal::StopRequested()) {
        // A stopped save asks the router nothing more; what it changed is put back as the rule file says.
        RecordPort(addPortInfo, ruleIndex, d, rule.protocol, r, LUMO_ROUTER_PORT_ADD_FAILED, r);
        return false;
    }
    const bool heldByOther = r >= 1 && claims.HeldByOther(r, rule.protocol, ruleIndex);
    if (!heldByOther && blKept && KeptOnRouter(protocol, rule, pair)) {
        RecordPort(addPortInfo, ruleIndex, d, rule.protocol, r, LUMO_ROUTER_PORT_ADD_NONE, -1);
        claims.Claim(r, rule.protocol, ruleIndex);
        return true;
    }
    if (heldByOther) {
        LUMORouterDebugLog(6, "(%s:%d)router port %d/%s belongs to another rule, (%d) gets another one", LUMO_POS, r,
                           szProto, d);
        if (!blChangePort) {
            LUMORouterDebugLog(3, "(%s:%d)router port %d/%s belongs to another rule and the router cannot change ports",
                               LUMO_POS, r, szProto);
            RecordPort(addPortInfo, ruleIndex, d, rule.protocol, r, LUMO_ROUTER_PORT_ADD_FAILED, r);
            return false;
        }
    } else if (r >= 1 && !(blKept && !protocol.IsUpnp() && !rule.blForceDelete)) {
        LUMORouterDebugLog(6, "(%s:%d)try to del port map (%d, %d, %s, %d)", LUMO_POS, d, r, szProto,
                           rule.blForceDelete);
        // Whatever held the port before is in the way; whether there was anything does not matter.
        if (rule.blForceDelete || !blChangePort)
            protocol.ForceDeleteChangePort(d, r, rule.protocol);
        else if (MayBeMapped(protocol, r, rule.protocol))
            protocol.DeleteChangePort(d, r, rule.protocol);
    }
    LUMORouterDebugLog(6, "(%s:%d)try to add port map (%d, %d, %s)", LUMO_POS, d, r, szProto);
    LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_FAILED;
    if (blChangePort) {
        int m = protocol.AddRandomPort(d, heldByOther ? 0 : r, rule.protocol, status);
        if (m >= 1 && m != r)
            LUMORouterDebugLog(6, "(%s:%d)\t...random to port map (%d, %d, %s)", LUMO_POS, d, m, szProto);
        else if (m < 0)
            LUMORouterDebugLog(3, "(%s:%d)\t...add port error=%d", LUMO_POS, m);
        if (heldByOther && m >= 1)
            status = LUMO_ROUTER_PORT_ADD_CHANGED_PORT;  // asked for "any": the wish was r
        RecordPort(addPortInfo, ruleIndex, d, rule.protocol, r, status, m);
        if (m >= 1)
            pair.routerPort = m;
    } else {
        // The router keeps the port asked for or maps nothing; the caller still learns which.
        int added = protocol.AddChangePort(d, r, rule.protocol, status);
        if (added < 0)
            LUMORouterDebugLog(3, "(%s:%d)\t...add change port error=%d status=%d", LUMO_POS, added, status);
        status = added < 0 ? LUMO_ROUTER_PORT_ADD_FAILED : LUMO_ROUTER_PORT_ADD_SAME_PORT;
        RecordPort(addPortInfo, ruleIndex, d, rule.protocol, r, status, r);
    }
    if (status != LUMO_ROUTER_PORT_ADD_FAILED)
        claims.Claim(pair.routerPort, rule.protocol, ruleIndex);
    return status != LUMO_ROUTER_PORT_ADD_FAILED;
}

// A pair the router confirmed, by the index of its rule.
struct ConfirmedPair {
    int ruleIndex;
    LUMO_ROUTER_PORT_PAIR pair;
};

bool WasConfirmed(const std::vector<ConfirmedPair> &confirmed, int ruleIndex, const LUMO_ROUTER_PORT_PAIR &pair)
{
    for (const auto &c : confirmed)
        if (c.ruleIndex == ruleIndex && c.pair.inHoskPort == pair.inHoskPort && c.pair.routerPort == pair.routerPort)
            return true;
    return false;
}

// Rules of which a pair could not be mapped are taken back whole. A mapped pair the router
// will not remove is left for the next save to remove. A router port another rule holds is that
// rule's mapping and stays.
void TakeBackIncompleteRules(RouterPortMapProtocol &protocol, int nRules, LUMO_ROUTER_OP_RULE *rgRules,
                             const std::vector<ConfirmedPair> &confirmed, const lumo::RouterPortClaims &claims)
{
    for (int i = 0; i < nRules; ++i) {
        const LUMO_ROUTER_OP_RULE &rule = rgRules[i];
        if (!IsLive(rule) || !rule.blAddFail || rule.portPairList == nullptr)
            continue;
        for (const auto &pair : *rule.portPairList) {
            if (!LUMOPFIsValidPortNo(pair.inHoskPort) || !LUMOPFIsValidPortNo(pair.routerPort) ||
                claims.HeldByOther(pair.routerPort, rule.protocol, i))
                continue;
            if (protocol.DeleteChangePort(pair.inHoskPort, pair.routerPort, rule.protocol) != 0 &&
                WasConfirmed(confirmed, i, pair))
                protocol.leftMappings.push_back({pair.inHoskPort, pair.routerPort, rule.protocol});
        }
    }
}

// Mappings this save may have left on the router go into the delete list, which the next save
// removes first; what the list held already stays in it.
void RecordLeftMappings(const std::vector<LUMO_LEFT_MAPPING> &left)
{
    if (left.empty())
        return;
    RouterRuleConfWriterPrivate list;
    OpRuleArray held;
    if (VLIBCFileExist(LUMO_PF_DELETE_RULE_CONF) &&
        (GetOpRulesArrFromPath(LUMO_PF_DELETE_RULE_CONF, held.ops, held.n) != 0 || !list.LoadRules(held.n, held.ops)))
        LUMORouterDebugLog(3, "(%s:%d)cannot read %s: it is replaced", LUMO_POS, LUMO_PF_DELETE_RULE_CONF);
    int id = held.n;
    for (const auto &m : left) {
        if (!list.AddRule(++id, true, std::to_string(m.routerPort), std::to_string(m.hoskPort),
                          ToProtocolString(m.protocol), "", ""))
            LUMORouterDebugLog(3, "(%s:%d)cannot record the mapping (%d, %d, %s)", LUMO_POS, m.hoskPort,
                               m.routerPort, ToProtocolString(m.protocol));
    }
    if (!list.Sync(LUMO_PF_DELETE_RULE_CONF))
        LUMORouterDebugLog(3, "(%s:%d)cannot write %s", LUMO_POS, LUMO_PF_DELETE_RULE_CONF);
}

// A rule a service set that the router did not take is recorded disabled: nothing reports it as
// forwarded, and the next save asks the router again. One that was left to pick any router port
// (0) is stored disabled by the rule-file writer, which has no router port to write for it.
void RecordUnmappedServiceRules(int nRules, LUMO_ROUTER_OP_RULE *rgRules)
{
    for (int i = 0; i < nRules; ++i) {
        LUMO_ROUTER_OP_RULE &rule = rgRules[i];
        if (!IsLive(rule) || !rule.blAddFail || rule.szServiceName[0] == '\0' || rule.portPairList == nullptr)
            continue;
        bool anyPort = false;
        for (const LUMO_ROUTER_PORT_PAIR &pair : *rule.portPairList)
            anyPort = anyPort || pair.routerPort < 1;
        if (anyPort)
            continue;
        LUMORouterDebugLog(3, "(%s:%d)rule [%d] of %s is not on the router, recorded disabled", LUMO_POS, i,
                           rule.szServiceName);
        rule.blEnable = false;
    }
}

// Adds the live rules' mappings; -1 when a rule had no pair list (after the take-back).
int AddNewRules(RouterPortMapProtocol &protocol, int nRules, LUMO_ROUTER_OP_RULE *rgRules, const OpRuleArray &old,
                bool blChangePort, LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo)
{
    bool anyFailed = false;
    int ret = 0;
    std::vector<ConfirmedPair> confirmed;
    lumo::RouterPortClaims claims(nRules, rgRules, old.n, old.ops);
    for (int i = 0; i < nRules; ++i) {
        LUMO_ROUTER_OP_RULE &rule = rgRules[i];
        if (!IsLive(rule))
            continue;
        if (rule.portPairList == nullptr) {
            LUMORouterDebugLog(3, "(%s:%d)rgOpRules[%d].portPairList is NULL", LUMO_POS, i);
            ret = -1;
            break;
        }
        bool blKept = IsRuleInRulesByCheckPorts(rule, old.n, old.ops) >= 0;
        if (blKept && (rule.nRedoFlags & 1) && claims.HoldsAll(rule, i)) {
            // Unchanged and marked no redo: its mappings are on the router already.
            for (const auto &pair : *rule.portPairList)
                RecordPort(addPortInfo, i, pair.inHoskPort, rule.protocol, pair.routerPort, LUMO_ROUTER_PORT_ADD_NONE,
                           -1);
            continue;
        }
        for (auto &pair : *rule.portPairList) {
            if (AddPair(protocol, rule, pair, i, blChangePort, blKept, claims, addPortInfo)) {
                confirmed.push_back({i, pair});
            } else {
                rule.blAddFail = true;
                anyFailed = true;
            }
        }
    }
    if (anyFailed) {
        TakeBackIncompleteRules(protocol, nRules, rgRules, confirmed, claims);
        RecordUnmappedServiceRules(nRules, rgRules);
    }
    RecordLeftMappings(protocol.leftMappings);
    if (ret != 0)
        LUMORouterDebugLog(3, "(%s:%d)VLibNatpmpPortMappingAddRules(%d) failed", LUMO_POS, nRules);
    return ret;
}

int CountPairs(const LUMO_ROUTER_OP_RULE &rule)
{
    return rule.portPairList == nullptr ? 0 : static_cast<int>(rule.portPairList->size());
}

// The UPnP look-ups the save will make: one per removed mapping (whose it is), per added
// mapping (whether the port is free) and per kept one (whether it is still there). The whole
// table is read only where that takes fewer requests, which the mappings of the last save
// (on the router already) show it cannot when they alone fill the bound.
void ReadTableWhereCheaper(RouterPortMapProtocol &protocol, int nRules, const LUMO_ROUTER_OP_RULE *rgRules,
                           const OpRuleArray &old)
{
    auto *upnp = dynamic_cast<RouterPortMapProtocolUpnp *>(&protocol);
    if (upnp == nullptr)
        return;
    int lookups = 0, ownOnRouter = 0;
    for (int i = 0; i < old.n; ++i) {
        if (!old.ops[i].blEnable)
            continue;
        ownOnRouter += CountPairs(old.ops[i]);
        if (IsRuleInRulesByCheckPorts(old.ops[i], nRules, rgRules) < 0)
            lookups += CountPairs(old.ops[i]);
    }
    for (int i = 0; i < nRules; ++i) {
        const LUMO_ROUTER_OP_RULE &rule = rgRules[i];
        if (IsLive(rule) && !((rule.nRedoFlags & 1) && IsRuleInRulesByCheckPorts(rule, old.n, old.ops) >= 0))
            lookups += CountPairs(rule);
    }
    // A walk reads every entry and one past the end.
    int bound = lookups - 1;
    if (lookups < kMinLookupsForTableRead || ownOnRouter + 1 > bound)
        return;
    upnp->ReadTableWithin(bound);
}

void AddPairs(std::vector<lumo::savemap::Pair> &out, const LUMO_ROUTER_OP_RULE &rule)
{
    if (rule.portPairList == nullptr)
        return;
    for (const auto &pair : *rule.portPairList)
        if (LUMOPFIsValidPortNo(pair.routerPort) && LUMOPFIsValidPortNo(pair.inHoskPort))
            out.push_back({pair.routerPort, pair.inHoskPort, rule.protocol});
}

// The mappings the save will remove (the last save's rules it leaves out) and those it asks for
// by router port go on the journal in one write before the first change; random ports and the
// deletion list are recorded as they come.
bool JournalPlannedChanges(RouterPortMapProtocol &protocol, int nRules, const LUMO_ROUTER_OP_RULE *rgRules,
                           const OpRuleArray &old)
{
    std::vector<lumo::savemap::Pair> pairs;
    for (int i = 0; i < old.n; ++i)
        if (old.ops[i].blEnable && IsRuleInRulesByCheckPorts(old.ops[i], nRules, rgRules) < 0)
            AddPairs(pairs, old.ops[i]);
    for (int i = 0; i < nRules; ++i)
        if (IsLive(rgRules[i]))
            AddPairs(pairs, rgRules[i]);
    auto *upnp = dynamic_cast<RouterPortMapProtocolUpnp *>(&protocol);
    if (upnp != nullptr)
        return lumo::savemap::TouchAll(lumo::savemap::Via::Upnp, upnp->szIfIP, pairs);
    return lumo::savemap::TouchAll(lumo::savemap::Via::Natpmp, "", pairs);
}

int ApplyOnRouter(RouterPortMapProtocol &protocol, int nRules, LUMO_ROUTER_OP_RULE *rgRules, const OpRuleArray &old,
                  LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, LUMO_ROUTER_SAVE_RULE_RESULT *result,
                  LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg)
{
    bool blExceed = false;
    int nMaxRule = -1;
    if (IsExceedMaxRule(blExceed, nMaxRule, protocol, nRules, rgRules) == 0 && blExceed) {
        if (result != nullptr) {
            result->err = LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_MAX_RULE;
            result->nMaxPort = nMaxRule;
        }
        LUMORouterDebugLog(3, "(%s:%d)exceed max rule", LUMO_POS);
        return -1;
    }
    lumo::ReportProgress(result, callback, arg, 40);
    if (lumo::journal::StopRequested()) {
        LUMORouterDebugLog(3, "(%s:%d)the save was stopped before it changed the router", LUMO_POS);
        return -1;
    }
    if (!JournalPlannedChanges(protocol, nRules, rgRules, old)) {
        LUMORouterDebugLog(3, "(%s:%d)the save's changes cannot be put on the journal: the router is left as it is",
                           LUMO_POS);
        return -1;
    }
    ReadTableWhereCheaper(protocol, nRules, rgRules, old);
    if (ClearDeletedRules(protocol) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)Fail to clear deleted rules", LUMO_POS);
        return -1;
    }
    if (VLibNatpmpPortMappingDeleteRules(protocol, old.n, old.ops, nRules, rgRules) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibNatpmpPortMappingDeleteRules(%d) failed", LUMO_POS, old.n);
        return -1;
    }
    lumo::ReportProgress(result, callback, arg, 60);
    bool blChangePort = RouterConfReader().IsSupportChangePort();
    if (nRules == 0)
        return 0;
    return AddNewRules(protocol, nRules, rgRules, old, blChangePort, addPortInfo);
}

}  // namespace

int SetAddPortInfo(LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, int ruleIndex, int hoskPort,
                   LUMO_PORTMAP_PROTOCOL protocol, int routerPort, LUMO_ROUTER_PORT_ADD_STATUS status, int remapPort)
{
    if (addPortInfo == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)pAddHoskPortTable is NULL", LUMO_POS);
        return -1;
    }
    LUMO_ROUTER_ADD_PORT_INFO &info = (*addPortInfo)[{hoskPort, protocol}];
    info.status = status;
    info.routerPort = routerPort;
    info.remapPort = remapPort >= 1 ? remapPort : routerPort;
    info.ruleIndex = ruleIndex;
    return 0;
}

int IsExceedMaxRule(bool &blExceed, int &nMaxRule, RouterPortMapProtocol &protocol, int nRules,
                    const LUMO_ROUTER_OP_RULE *rgRules)
{
    blExceed = false;
    nMaxRule = RouterMaxRule();
    if (nMaxRule < 0) {
        LUMORouterDebugLog(3, "(%s:%d)failed to get max rule=%d", LUMO_POS, nMaxRule);
        return -1;
    }
    if (protocol.IsUpnp() && nMaxRule >= kUpnpRoomyMaxRule)
        return 0;
    int otherPorts[kOtherPortsCapacity];
    int used = protocol.GetOtherDeviceUsePortNumber(otherPorts, kOtherPortsCapacity);
    if (used < 0 && ListsNothingButAnswers(protocol)) {
        LUMORouterDebugLog(4, "(%s:%d)the router does not list its mappings: no room check", LUMO_POS);
        return 0;
    }
    if (used < 0) {
        LUMORouterDebugLog(3, "(%s:%d)failed to get other device used port number=%d", LUMO_POS, used);
        return -1;
    }
    if (nMaxRule <= used)
        return 0;
    int count = CountTotalPorts(nRules, rgRules);
    if (count < 0) {
        LUMORouterDebugLog(3, "(%s:%d)CountTotalPorts() failed", LUMO_POS);
        return -1;
    }
    blExceed = nMaxRule - used < count;
    return 0;
}

void DeletePortPairs(RouterPortMapProtocol &protocol, const std::list<LUMO_ROUTER_PORT_PAIR> &pairs,
                     LUMO_PORTMAP_PROTOCOL enProtocol)
{
    const char *szProto = ToProtocolString(enProtocol);
    for (const auto &pair : pairs) {
        LUMORouterDebugLog(6, "(%s:%d)try to del port map (%d, %d, %s)", LUMO_POS, pair.inHoskPort, pair.routerPort,
                           szProto);
        if (protocol.DeleteChangePort(pair.inHoskPort, pair.routerPort, enProtocol) != 0)
            LUMORouterDebugLog(3, "(%s:%d)delete port map (%d, %d, %s) failed", LUMO_POS, pair.inHoskPort,
                               pair.routerPort, szProto);
    }
}

int VLibNatpmpPortMappingDeleteRules(RouterPortMapProtocol &protocol, int nOldRules, LUMO_ROUTER_OP_RULE *rgOldOpRules,
                                     int nRules, const LUMO_ROUTER_OP_RULE *rgOpRules)
{
    if (nOldRules <= 0)
        return 0;
    if (rgOldOpRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgOldOpRules is NULL", LUMO_POS);
        return -1;
    }
    for (int i = 0; i < nOldRules; ++i) {
        const LUMO_ROUTER_OP_RULE &old = rgOldOpRules[i];
        if (!old.blEnable)
            continue;
        if (old.portPairList == nullptr) {
            LUMORouterDebugLog(3, "(%s:%d)rgOldOpRules[%d].portPairList is NULL", LUMO_POS, i);
            return -1;
        }
        int found = IsRuleInRulesByCheckPorts(old, nRules, rgOpRules);
        if (found >= nRules) {
            LUMORouterDebugLog(3, "(%s:%d)nOpRules=%d <= nNewRuleIndex=%d to avoid ABR fail here", LUMO_POS, nRules,
                               found);
            return -1;
        }
        if (found >= 0)
            continue;  // unchanged: its mappings stay (the add step checks they are there)
        DeletePortPairs(protocol, *old.portPairList, old.protocol);
    }
    return 0;
}

namespace {

void RemoveDeleteList()
{
    if (unlink(lumo::RootPath(LUMO_PF_DELETE_RULE_CONF).c_str()) != 0 && errno != ENOENT)
        LUMORouterDebugLog(3, "(%s:%d)remove %s failed errno=%m", LUMO_POS, LUMO_PF_DELETE_RULE_CONF);
}

}  // namespace

int ClearDeletedRules(RouterPortMapProtocol &protocol)
{
    if (!VLIBCFileExist(LUMO_PF_DELETE_RULE_CONF))
        return 0;
    OpRuleArray deleted;
    if (GetOpRulesArrFromPath(LUMO_PF_DELETE_RULE_CONF, deleted.ops, deleted.n) != 0) {
        LUMORouterDebugLog(6, "(%s:%d)Not clear old rule due to not being able to load.", LUMO_POS);
        RemoveDeleteList();
        return 0;
    }
    if (VLibNatpmpPortMappingDeleteRules(protocol, deleted.n, deleted.ops, 0, nullptr) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)Failed to delete rules for path:[%s]", LUMO_POS, LUMO_PF_DELETE_RULE_CONF);
        return -1;
    }
    RemoveDeleteList();
    return 0;
}

int PortMappingApplyRules(RouterPortMapProtocol &protocol, int nRules, LUMO_ROUTER_OP_RULE *rgRules,
                          LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, LUMO_ROUTER_SAVE_RULE_RESULT *result,
                          LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg)
{
    if (nRules > 0 && rgRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgRules is NULL", LUMO_POS);
        return -1;
    }
    OpRuleArray old;
    if (GetOpRulesArrFromRuleConf(old.ops, old.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetOpRulesArrFromRuleConf() failed", LUMO_POS);
        return -1;
    }
    int ret = -1;
    if (protocol.init() != 0) {
        LUMORouterDebugLog(3, "(%s:%d)portmapProtocol.init() failed", LUMO_POS);
        if (result != nullptr)
            result->err = LUMO_LIBLUMOPORTMAP_ERR_PORTMAP_PROTOCOL_INIT_FAILED;
    } else {
        // What a stopped or killed save left goes first, as the rule file says.
        lumo::savemap::TakeBackStaleOf(protocol);
        ret = ApplyOnRouter(protocol, nRules, rgRules, old, addPortInfo, result, callback, arg);
    }
    protocol.clean();
    if (ret != 0)
        LUMORouterDebugLog(3, "(%s:%d)PortMappingApplyRules() failed", LUMO_POS);
    return ret;
}
