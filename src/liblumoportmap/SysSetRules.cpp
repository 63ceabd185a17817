// Rules that services set, merged with the user's rules; re-apply and hibernation refresh.
#include "SaveSupport.hpp"

#include "lumoportmap/PortList.h"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/Pinholes.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/RunningTask.h"

#include "lumoplatform/lumolog.h"

#include <map>
#include <memory>
#include <new>
#include <string>
#include <tuple>

using lumo::IsLive;
using lumo::OpRuleArray;

namespace {

const int kGatewayIPSize = 46;

// Re-apply and refresh hold the lock and the save task for their whole run.
class SaveTaskScope {
public:
    // Callers create this after the Locker. Locals are destroyed in reverse order, so the task
    // entry is cleared before the Locker goes away.
    SaveTaskScope() { SetRunningTask(PF_RUNNING_TASK_SAVE_RULE); }
    ~SaveTaskScope() { ClearRunningTask(PF_RUNNING_TASK_SAVE_RULE); }
    SaveTaskScope(const SaveTaskScope &) = delete;
    SaveTaskScope &operator=(const SaveTaskScope &) = delete;
};

// init() done: clean() on every way out.
class ProtocolSession {
public:
    // Holds a reference and does not own the protocol, so it must be declared after the object it
    // refers to: clean() then runs while that object still exists. Create it once init() has
    // returned 0; a failed init() is cleaned up by hand at the call site, where no session exists
    // yet.
    explicit ProtocolSession(RouterPortMapProtocol &protocol) : protocol_(protocol) {}
    ~ProtocolSession() { protocol_.clean(); }
    ProtocolSession(const ProtocolSession &) = delete;
    ProtocolSession &operator=(const ProtocolSession &) = delete;

private:
    RouterPortMapProtocol &protocol_;
};

// A system-set rule given way to a user rule comes back with the router port that rule had,
// unless that is the device port itself (0: the apply step picks one).
int ReturningRouterPort(int hoskPort, LUMO_PORTMAP_PROTOCOL protocol, const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &stored)
{
    // For device port 5000, a stored router port of 40000 is returned as it is. A stored 5000, a
    // stored 0 or a negative result for a missing entry each give 0.
    int a = GetRouterPort(hoskPort, protocol, stored, nullptr);
    return a >= 1 && a != hoskPort ? a : 0;
}

// A system-set rule must hold exactly one pair.
bool SinglePair(const LUMO_ROUTER_OP_RULE &rule, int index)
{
    // TransferEnabled, TransferDisabled and DropServiceCopies call front() on the list without a
    // test of their own, so a rule must get through here before it reaches them. The null test
    // comes first because the size test dereferences the list.
    if (rule.portPairList == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgSysSetOpRules[%d].portPairList is NULL", LUMO_POS, index);
        return false;
    }
    if (rule.portPairList->size() != 1) {
        LUMORouterDebugLog(3, "(%s:%d)(rgSysSetOpRules[%d].portPairList size=%zu) != 1", LUMO_POS, index,
                           rule.portPairList->size());
        return false;
    }
    return true;
}

// One service keeps one rule per device port and protocol: an enabled copy before disabled ones,
// else the first. Files written by older versions may hold such copies; kept, each would come
// back on a router port of its own.
void DropServiceCopies(LUMO_ROUTER_OP_RULE *rules, int n)
{
    // Maps service, device port and protocol to the index of the rule that is kept. The service
    // name is part of the key, so two services may each hold a rule for the same port; which of
    // them forwards it is settled later by the transfer functions.
    std::map<std::tuple<std::string, int, int>, int> kept;
    // The first pass looks at enabled rules, the second at disabled ones. With copies 0 disabled,
    // 1 enabled and 2 disabled, the first pass keeps 1 and the second drops 0 and 2. Had all three
    // been disabled, 0 would stay.
    for (int pass = 0; pass < 2; ++pass) {
        const bool enabled = pass == 0;
        for (int i = 0; i < n; ++i) {
            LUMO_ROUTER_OP_RULE &rule = rules[i];
            // The delete mark also guards front() below: SinglePair was not run on marked rules,
            // so their list may be null or empty.
            if (rule.blDelete || rule.blEnable != enabled)
                continue;
            const int d = rule.portPairList->front().inHoskPort;
            auto key = std::make_tuple(std::string(rule.szServiceName), d, static_cast<int>(rule.protocol));
            auto found = kept.find(key);
            if (found == kept.end()) {
                kept[key] = i;
                continue;
            }
            LUMORouterDebugLog(4, "(%s:%d)rgSysSetOpRules[%d] repeats rgSysSetOpRules[%d] (service %s, port %d %s): dropped",
                               LUMO_POS, i, found->second, rule.szServiceName, d, ToProtocolString(rule.protocol));
            // The rule is marked and stays in the array, so indexes and the count hold. The loops
            // that follow skip marked rules.
            rule.blDelete = true;
        }
    }
}

// An enabled system-set rule gives way to a new user rule that forwards its device port (it
// takes that rule's router port); otherwise it keeps forwarding the port.
void TransferEnabled(LUMO_ROUTER_OP_RULE &rule, const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &fresh,
                     LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &forwarded)
{
    LUMO_ROUTER_PORT_PAIR &pair = rule.portPairList->front();
    const int d = pair.inHoskPort;
    const int b = GetRouterPort(d, rule.protocol, fresh, nullptr);
    // A result of 0 still means that the user rule has an entry for this port, so the system-set
    // rule gives way for 0 as well. With a rule 5000 to 5000 and a new user rule 5000 to 40000 on
    // the same protocol, the rule ends disabled and holds 5000 to 40000.
    if (b >= 0) {
        rule.blEnable = false;
        pair.routerPort = b;
        return;
    }
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE_FIELD field{};
    field.routerPort = pair.routerPort;
    // TransferDisabled looks for this key with count(), so the entry blocks a disabled rule
    // whatever router port it carries.
    forwarded[{d, rule.protocol}] = field;
}

// A disabled one comes back once nothing forwards its device port any more: no new user rule,
// no enabled system-set rule, no rule that came back before it.
void TransferDisabled(LUMO_ROUTER_OP_RULE &rule, const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &stored,
                      const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &fresh, LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &forwarded)
{
    LUMO_ROUTER_PORT_PAIR &pair = rule.portPairList->front();
    const int d = pair.inHoskPort;
    // Ports are compared per protocol: a TCP rule on 5000 does not hold back a UDP rule on 5000.
    if (GetRouterPort(d, rule.protocol, fresh, nullptr) >= 0 || forwarded.count({d, rule.protocol}) != 0)
        return;
    rule.blEnable = true;
    // Read from the stored table, since the new user rules have just been found not to forward
    // this port.
    pair.routerPort = ReturningRouterPort(d, rule.protocol, stored);
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE_FIELD field{};
    field.routerPort = pair.routerPort;
    // Recorded at once, so that the next disabled rule for the same port and protocol stays off.
    // If two services both have a disabled rule for 8080 TCP, the one with the lower index comes
    // back.
    forwarded[{d, rule.protocol}] = field;
}

int MakeProtocol(std::unique_ptr<RouterPortMapProtocol> &protocol, bool blNatpmp, const char *szIfIP)
{
    // With std::nothrow a failed allocation gives a null pointer, which the test below turns into
    // -1 instead of an exception. The interface address matters to the UPnP client alone.
    if (blNatpmp)
        protocol.reset(new (std::nothrow) RouterPortMapProtocolNatpmp());
    else
        protocol.reset(new (std::nothrow) RouterPortMapProtocolUpnp(szIfIP));
    if (!protocol) {
        LUMORouterDebugLog(3, "(%s:%d)Fail to new portmapProtocol.", LUMO_POS);
        return -1;
    }
    return 0;
}

// Which protocol the configured gateway speaks: 1 NAT-PMP, 0 UPnP, -1 neither or unknown.
int GatewayProtocol()
{
    char szGwIP[kGatewayIPSize] = "";
    if (GetGatewayIP(szGwIP, sizeof(szGwIP)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)can not get gateway ip", LUMO_POS);
        return -1;
    }
    RouterConfReader conf(szGwIP);
    bool blSectionExist = false;
    // Two cases end here: the reader failed, or it worked and found no section for this gateway.
    // In both, nothing is known about the router and no protocol is chosen.
    if (!conf.IsSectionExist(blSectionExist) || !blSectionExist) {
        LUMORouterDebugLog(3, "(%s:%d)router.conf %s section not exists, blSectionExist=%d", LUMO_POS, szGwIP,
                           blSectionExist);
        return -1;
    }
    bool blUpnp = false, blNatpmp = false;
    if (!conf.GetSupportUpnp(blUpnp)) {
        LUMORouterDebugLog(3, "(%s:%d)critical error, can not get support upnp", LUMO_POS);
        return -1;
    }
    if (!conf.GetSupportNatpmp(blNatpmp)) {
        LUMORouterDebugLog(3, "(%s:%d)critical error, can not get support natpmp", LUMO_POS);
        return -1;
    }
    if (!blUpnp && !blNatpmp) {
        LUMORouterDebugLog(3, "(%s:%d)Neither upnp or natpmp is supported.", LUMO_POS);
        return -1;
    }
    // NAT-PMP wins when the router supports both.
    return blNatpmp ? 1 : 0;
}

// Removal (bit 0) and/or re-add (bit 1) of the saved rules through an initialised protocol.
int ApplyAction(RouterPortMapProtocol &protocol, int enAction, OpRuleArray &ops)
{
    int ret = 0;
    // An enAction of 1 removes, 2 adds, and 3 removes and then adds. A failed removal leaves ret
    // at -1, which skips the add step.
    if ((enAction & 1) && RemoveAllRules(protocol, ops.n, ops.ops) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibNatpmpPortMappingDeleteRules(%d) failed", LUMO_POS, ops.n);
        ret = -1;
    }
    if ((enAction & 2) && ret == 0 && AddAllRules(protocol, ops.n, ops.ops) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibNatpmpPortMappingAddRules(%d) failed", LUMO_POS, ops.n);
        ret = -1;
    }
    return ret;
}

int LoadAndApply(int enAction, const char *szOriginGwIfIP)
{
    LUMOPFDLog(7, "(%s:%d)step1. load rule conf", LUMO_POS);
    int nRules = 0;
    LUMO_ROUTER_RULE *rgRules = nullptr;
    if (VLibGetRulesArrFromRuleConf(&nRules, &rgRules, nullptr, false, nullptr) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)Fail to parse rule.conf.", LUMO_POS);
        return -1;
    }
    // Takes ownership before the count is looked at, so that each return below frees the array
    // through VLibFreeRulesArr.
    std::unique_ptr<LUMO_ROUTER_RULE, int (*)(LUMO_ROUTER_RULE *)> rules(rgRules, VLibFreeRulesArr);
    // No rules is success, and it is tested before the null check because an empty result may come
    // without an array. The router is not contacted in this case.
    if (nRules == 0)
        return 0;
    if (nRules < 0) {
        LUMORouterDebugLog(3, "(%s:%d)fail: 0 > nRules=%d", LUMO_POS, nRules);
        return -1;
    }
    if (rgRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgRules is NULL", LUMO_POS);
        return -1;
    }
    LUMOPFDLog(7, "(%s:%d)step2. create op rules", LUMO_POS);
    OpRuleArray ops;
    if (CreateOperationRulesArray(ops.ops, ops.n, rgRules, nRules) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)CreateOperationRulesArray() failed", LUMO_POS);
        return -1;
    }
    int kind = GatewayProtocol();
    std::unique_ptr<RouterPortMapProtocol> protocol;
    if (kind < 0 || MakeProtocol(protocol, kind == 1, szOriginGwIfIP) != 0)
        return -1;
    // The session below does not exist yet, so a failed init() needs its own clean() call.
    if (protocol->init() != 0) {
        LUMORouterDebugLog(3, "(%s:%d)portmapProtocol.init() failed", LUMO_POS);
        protocol->clean();
        return -1;
    }
    ProtocolSession session(*protocol);
    LUMOPFDLog(7, "(%s:%d)step3. enAction=%d", LUMO_POS, enAction);
    return ApplyAction(*protocol, enAction, ops);
}

}  // namespace

// Splits the stored rules by origin: a rule with a service name was set by the system, one without
// was set by the user. User rules are marked deleted because the caller brings a new set of them.
// System-set rules keep the delete mark they came with and get nRedoFlags 1, the others 0. A null
// array is accepted as long as the count is not positive.
int MarkDeleteOnUserSettingRules(LUMO_ROUTER_OP_RULE *rgRuleConfOpRules, int nRuleConfOpRules)
{
    if (nRuleConfOpRules > 0 && rgRuleConfOpRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgRuleConfOpRules is NULL", LUMO_POS);
        LUMORouterDebugLog(3, "(%s:%d)MarkDeleteOnUserSettingRules()", LUMO_POS);
        return -1;
    }
    for (int i = 0; i < nRuleConfOpRules; ++i) {
        bool blSysSet = rgRuleConfOpRules[i].szServiceName[0] != '\0';
        if (!blSysSet)
            rgRuleConfOpRules[i].blDelete = true;
        rgRuleConfOpRules[i].nRedoFlags = blSysSet ? 1 : 0;
    }
    return 0;
}

int GetSysSetOpRules(LUMO_ROUTER_OP_RULE *&rgSysSetOpRules, int &n)
{
    OpRuleArray stored;
    if (GetOpRulesArrFromRuleConf(stored.ops, stored.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetOpRulesArrFromRuleConf() for new rules failed", LUMO_POS);
        return -1;
    }
    if (MarkDeleteOnUserSettingRules(stored.ops, stored.n) != 0)
        return -1;
    // Hands the array over to the caller. Clearing stored afterwards makes it let go, so the array
    // outlives this function. Both output parameters stay untouched on failure.
    rgSysSetOpRules = stored.ops;
    n = stored.n;
    stored.ops = nullptr;
    stored.n = 0;
    return 0;
}

// Settles which system-set rules forward their port, given the new user rules in rgOpRules, and
// changes rgSysSetOpRules in place. The steps depend on each other: check the pairs, drop copies,
// handle enabled rules, then disabled ones.
int TransferEnableFlagToSysSetOpRules(LUMO_ROUTER_OP_RULE *rgSysSetOpRules, int nSysSetOpRules,
                                      const LUMO_ROUTER_OP_RULE *rgOpRules, int nOpRules)
{
    bool empty = false;
    if (IsEmpty(empty, rgSysSetOpRules, nSysSetOpRules) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)IsEmpty() failed", LUMO_POS);
        return -1;
    }
    if (empty)
        return 0;
    // rule.conf is read again because the array from GetSysSetOpRules has its user rules marked
    // deleted, while a returning rule needs the router port its user rule had.
    OpRuleArray stored;
    if (GetOpRulesArrFromRuleConf(stored.ops, stored.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetOpRulesArrFromRuleConf() failed", LUMO_POS);
        return -1;
    }
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE storedTable, freshTable;
    if (InitHashTable(storedTable, stored.ops, stored.n) != 0 || InitHashTable(freshTable, rgOpRules, nOpRules) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)InitHashTable() failed", LUMO_POS);
        return -1;
    }
    // All rules are checked before the first one is changed, so a bad pair list fails the call
    // without a half-finished transfer.
    for (int i = 0; i < nSysSetOpRules; ++i)
        if (!rgSysSetOpRules[i].blDelete && !SinglePair(rgSysSetOpRules[i], i))
            return -1;
    DropServiceCopies(rgSysSetOpRules, nSysSetOpRules);
    // The enabled rules first: what they keep forwarding no disabled rule may take.
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE forwarded;
    // If services A and B both have a rule for 5000 TCP, A's enabled and B's disabled, A enters
    // the port in forwarded here and B stays off in the next loop. In a single loop with B first,
    // B would come back and both would forward the port.
    for (int i = 0; i < nSysSetOpRules; ++i)
        if (!rgSysSetOpRules[i].blDelete && rgSysSetOpRules[i].blEnable)
            TransferEnabled(rgSysSetOpRules[i], freshTable, forwarded);
    // A rule that just gave way is disabled now; its user rule keeps it from coming back.
    for (int i = 0; i < nSysSetOpRules; ++i)
        if (!rgSysSetOpRules[i].blDelete && !rgSysSetOpRules[i].blEnable)
            TransferDisabled(rgSysSetOpRules[i], storedTable, freshTable, forwarded);
    return 0;
}

// Builds the full rule set for a save: the stored rules with user rules marked deleted, then the
// transfer of enable flags and router ports, then the merge with the new user rules. The transfer
// must come before the merge, which takes the flags and ports as they stand. out and nOut are not
// touched if one of the first two steps fails.
int LoadRuleConfMergeSysSetRules(LUMO_ROUTER_OP_RULE *&out, int &nOut, LUMO_ROUTER_OP_RULE *rgOpRules, int nOpRules)
{
    OpRuleArray sysSet;
    if (GetSysSetOpRules(sysSet.ops, sysSet.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetSysSetOpRules() failed", LUMO_POS);
        return -1;
    }
    if (TransferEnableFlagToSysSetOpRules(sysSet.ops, sysSet.n, rgOpRules, nOpRules) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)TransferEnableFlagToSysSetOpRules() failed", LUMO_POS);
        return -1;
    }
    if (MergeOperationRulesArray(out, nOut, rgOpRules, nOpRules, sysSet.ops, sysSet.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)MergeOperationRulesArray() failed", LUMO_POS);
        return -1;
    }
    return 0;
}

int RemoveAllRules(RouterPortMapProtocol &protocol, int n, LUMO_ROUTER_OP_RULE *ops)
{
    // Mappings left from deleted rules go first. This is the one step whose failure makes the
    // function return -1, and it ends the call before a current rule is touched.
    if (ClearDeletedRules(protocol) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)Fail to clear deleted rules", LUMO_POS);
        return -1;
    }
    for (int i = 0; ops != nullptr && i < n; ++i) {
        // The delete mark is not looked at, so an enabled rule that is marked deleted still has
        // its mappings taken off the router.
        if (!ops[i].blEnable || ops[i].portPairList == nullptr)
            continue;
        const char *szProto = ToProtocolString(ops[i].protocol);
        for (const auto &pair : *ops[i].portPairList) {
            LUMORouterDebugLog(6, "(%s:%d)try to del port map (%d, %d, %s)", LUMO_POS, pair.inHoskPort,
                               pair.routerPort, szProto);
            // The result is not used: one failed delete neither stops the loop nor changes the
            // return value.
            protocol.DeleteChangePort(pair.inHoskPort, pair.routerPort, ops[i].protocol);
        }
    }
    return 0;
}

int AddAllRules(RouterPortMapProtocol &protocol, int n, LUMO_ROUTER_OP_RULE *ops)
{
    int ret = 0;
    for (int i = 0; ops != nullptr && i < n; ++i) {
        if (!IsLive(ops[i]) || ops[i].portPairList == nullptr)
            continue;
        const char *szProto = ToProtocolString(ops[i].protocol);
        for (const auto &pair : *ops[i].portPairList) {
            LUMORouterDebugLog(6, "(%s:%d)try to add port map (%d, %d, %s)", LUMO_POS, pair.inHoskPort,
                               pair.routerPort, szProto);
            LUMO_ROUTER_PORT_ADD_STATUS status;
            // A failure is remembered and the loop goes on. If the second of three pairs fails,
            // the first and third are still mapped and the function returns -1; mappings already
            // added are not rolled back.
            if (protocol.AddChangePort(pair.inHoskPort, pair.routerPort, ops[i].protocol, status) != 0) {
                LUMOPFDLog(3, "(%s:%d)FAILED to add port map (%d, %d, %s)", LUMO_POS, pair.inHoskPort,
                           pair.routerPort, szProto);
                ret = -1;
            }
        }
    }
    return ret;
}

int VLibLoadRuleConfAndApply(int enAction, const char *szOriginGwIfIP)
{
    LUMOPFDLog(7, "(%s:%d)szOriginGwIfIP=%s", LUMO_POS, szOriginGwIfIP ? szOriginGwIfIP : "NULL");
    // Just the two low bits count: 4 is refused, while 5 passes and acts like 1.
    if ((enAction & 3) == 0) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter, enAction=0x0%x", LUMO_POS, enAction);
        return -1;
    }
    Locker locker(LUMO_PF_CONF_LOCK_FILE);
    if (!locker.IsValid()) {
        LUMORouterDebugLog(3, "(%s:%d)can not get lock", LUMO_POS);
        return -1;
    }
    SaveTaskScope task;
    int ret = LoadAndApply(enAction, szOriginGwIfIP);
    std::string upnp, natpmp;
    // Pinholes are synced after a successful add, still under the lock, and not for a router that
    // speaks NAT-PMP, in line with the choice in GatewayProtocol. An empty rule.conf also gives
    // ret 0, so the sync runs then too. ReadSupportTexts has to come before the comparisons
    // because it fills both strings.
    if (ret == 0 && (enAction & 2) && lumo::ReadSupportTexts(upnp, natpmp) && natpmp != "yes" && upnp == "yes")
        SyncIPv6Pinholes(nullptr);
    return ret;
}

// Removes and re-adds the caller's rules over NAT-PMP, without reading rule.conf or asking which
// protocol the gateway speaks. The caller therefore has to know that the router is a NAT-PMP one.
int VLibHibernationRefreshNatpmpRouter(LUMO_ROUTER_RULE *rgRules, int nRules)
{
    if (rgRules == nullptr && nRules > 0) {
        LUMOPFDLog(3, "(%s:%d)rgRules is NULL", LUMO_POS);
        return -1;
    }
    if (nRules < 0) {
        LUMOPFDLog(3, "(%s:%d)fail: 0 > nRules=%d", LUMO_POS, nRules);
        return -1;
    }
    Locker locker(LUMO_PF_CONF_LOCK_FILE);
    if (!locker.IsValid()) {
        LUMOPFDLog(3, "(%s:%d)can not get lock", LUMO_POS);
        return -1;
    }
    SaveTaskScope task;
    // Tested after the lock is taken, so a lock that cannot be had gives -1 even for an empty rule
    // set.
    if (nRules == 0)
        return 0;
    OpRuleArray ops;
    if (CreateOperationRulesArray(ops.ops, ops.n, rgRules, nRules) != 0) {
        LUMOPFDLog(3, "(%s:%d)CreateOperationRulesArray() failed", LUMO_POS);
        return -1;
    }
    RouterPortMapProtocolNatpmp protocol;
    if (protocol.init() != 0) {
        LUMOPFDLog(3, "(%s:%d)portmapProtocol.init() failed", LUMO_POS);
        protocol.clean();
        return -1;
    }
    // Declared after protocol, so clean() runs before the protocol object is destroyed.
    ProtocolSession session(protocol);
    if (RemoveAllRules(protocol, ops.n, ops.ops) != 0) {
        LUMOPFDLog(3, "(%s:%d)VLibNatpmpPortMappingDeleteRules(%d) failed", LUMO_POS, ops.n);
        return -1;
    }
    if (AddAllRules(protocol, ops.n, ops.ops) != 0) {
        LUMOPFDLog(3, "(%s:%d)VLibNatpmpPortMappingAddRules(%d) failed", LUMO_POS, ops.n);
        return -1;
    }
    return 0;
}
