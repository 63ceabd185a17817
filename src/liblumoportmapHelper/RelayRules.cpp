// Router ports for a named service of the device: merge of the service's ports into the
// recorded rules, the save of the merged set, and router-port look-ups.
#include "lumoportmap/RelayRules.h"

#include "lumoportmap/OperationRules.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/RouterConfApi.h"
#include "lumoportmap/RouterDetect.h"
#include "lumoportmap/RouterRuleConfWriter.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/RouterUpnpDBUserWriter.h"
#include "lumoportmap/RunningTask.h"
#include "lumoportmap/SaveRules.h"
#include "lumoportmap/ServiceDesc.h"
#include "lumoportmap/StatusApi.h"
#include "lumoportmap/UpnpCompatibility.h"

#include "lumoplatform/lumolog.h"

#include "../liblumoportmap/SaveSupport.hpp"
#include "lumoplatform/lumosystemd.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// Turns the ports a service wishes for into a complete rule set, then either saves it to the
// router (VLibLumoPortMapRulesSet) or records it in the rule file alone
// (VLibLumoPortMapRulesConfigSet). Both keep the configuration lock from the first read to the
// last write and share GetMixedRules for the merge. Saving to the router needs a usable router on
// record, which the detection functions write and GetInitState reads back. Router-port look-ups
// take no lock of their own, so the save can call them while it holds it.
const char *const kRelayService = "orbitlink";
const char *const kRelayDaemon = "lumorelayd";



// Taking the array by reference keeps its length in the type; with a plain pointer, sizeof(out)
// would be the size of a pointer.
bool GatewayIP(char (&out)[LUMO_TEXT_SIZE])
{
    if (GetGatewayIP(out, sizeof(out)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetGatewayIP() failed", LUMO_POS);
        return false;
    }
    return true;
}

bool SameName(const char *a, const char *b) { return strcmp(a, b) == 0; }

// One operation rule per wanted port. A port nobody forwards gets the wished router port; one
// this service forwards keeps its router port; one another owner forwards is recorded disabled
// with that owner's router port.
bool CreateServiceOpRules(lumo::OpRuleArray &out, const char *serviceName, const LUMO_PORTMAP_RULE *rules, int nRules,
                          const LUMO_ROUTER_OP_RULE *fileOps, int nFileOps)
{
    if (serviceName == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, szServiceName is NULL", LUMO_POS);
        return false;
    }
    if (nRules < 0) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, 0 > nRules=%d", LUMO_POS, nRules);
        return false;
    }
    if (nRules > 0 && rules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, nRules=%d >0, but rgRules is NULL", LUMO_POS, nRules);
        return false;
    }
    // No wanted ports is a valid wish: out stays empty, and after the merge the service has no
    // rules left.
    if (nRules == 0)
        return true;
    // The zeroed memory leaves portPairList null in entries the loop has not reached, so an early
    // return never leaves a wild pointer in the array.
    out.ops = static_cast<LUMO_ROUTER_OP_RULE *>(calloc(nRules, sizeof(LUMO_ROUTER_OP_RULE)));
    if (out.ops == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)malloc failed", LUMO_POS);
        return false;
    }
    out.n = nRules;
    // Built from the rules as the file has them. GetMixedRules calls this before it marks the
    // service's old rules as deleted, because the ports the service holds now must still be found
    // here.
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE table;
    if (InitHashTable(table, fileOps, nFileOps) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)InitHashTable() weird", LUMO_POS);
        return false;
    }
    for (int i = 0; i < nRules; ++i) {
        LUMO_ROUTER_OP_RULE &op = out.ops[i];
        op.protocol = rules[i].protocol;
        // Each rule gets a list with exactly one pair; EnableNonServiceNameSysSetOpRules later
        // refuses another service's named rule that has any other number.
        op.portPairList = new (std::nothrow) std::list<LUMO_ROUTER_PORT_PAIR>;
        if (op.portPairList == nullptr) {
            LUMORouterDebugLog(3, "(%s:%d)new list<LUMO_ROUTER_PORT_PAIR> failed", LUMO_POS);
            return false;
        }
        int hoskPort = rules[i].inHoskPort;
        if (hoskPort < 1 || hoskPort > 65535) {
            LUMORouterDebugLog(3, "(%s:%d)[%d].inHoskPort=%d is invalid", LUMO_POS, i, hoskPort);
            return false;
        }
        // Port and protocol count together: 80/tcp beside 80/udp passes, while 80/tcp twice fails
        // the whole call.
        for (int j = 0; j < i; ++j)
            if (rules[j].inHoskPort == hoskPort && rules[j].protocol == op.protocol) {
                // The results go by device port: the second wish could only be answered wrongly.
                LUMORouterDebugLog(3, "(%s:%d)[%d].inHoskPort=%d/%s is wanted twice", LUMO_POS, i, hoskPort,
                                   ToProtocolString(op.protocol));
                return false;
            }
        // A null name asks for the port whoever owns it, a given name only for that service's own
        // forwarding; a negative answer means none was found.
        int anyOwner = GetRouterPort(hoskPort, op.protocol, table, nullptr);
        int mine = GetRouterPort(hoskPort, op.protocol, table, serviceName);
        int routerPort;
        // Take device port 5000 with wish 6000. If nobody forwards it, the rule is enabled with
        // 6000. If this service has it on 7000, it stays enabled on 7000 and the wish is ignored.
        // If only another owner has it on 7000, the rule is recorded disabled with 7000.
        if (anyOwner < 0) {
            op.blEnable = true;
            routerPort = rules[i].preferRouterPort;
        } else if (mine >= 0) {
            op.blEnable = true;
            routerPort = mine;
        } else {
            op.blEnable = false;
            routerPort = anyOwner;
        }
        // A negative wish, such as -1, is stored as 0, which stands for any router port.
        op.portPairList->push_back(LUMO_ROUTER_PORT_PAIR{hoskPort, routerPort < 0 ? 0 : routerPort});
        snprintf(op.szServiceName, sizeof(op.szServiceName), "%s", serviceName);
    }
    return true;
}

// The service's old rules are replaced by the new ones.
bool MarkDeleteOpRules(const char *serviceName, LUMO_ROUTER_OP_RULE *ops, int n)
{
    // A null array is accepted when n is 0, as with a rule file that has no rules.
    if (n < 0 || (n > 0 && ops == nullptr)) {
        if (n < 0)
            LUMORouterDebugLog(3, "(%s:%d)0 > nOpRules=%d", LUMO_POS, n);
        else
            LUMORouterDebugLog(3, "(%s:%d)rgOpRules is NULL", LUMO_POS);
        LUMORouterDebugLog(3, "(%s:%d)MarkDeleteOpRules() failed", LUMO_POS);
        return false;
    }
    // This only sets flags; the array keeps its length and order, and the merge that follows acts
    // on the flags.
    for (int i = 0; i < n; ++i)
        if (SameName(ops[i].szServiceName, serviceName))
            ops[i].blDelete = true;
    return true;
}

// Router ports the service used before, from the rule file.
bool PreviousPortsTable(LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &table, const char *serviceName)
{
    // Reads the file afresh, because the merged array in the caller's hands no longer has the
    // service's old rules as they were. It works since nothing is written to the file until the
    // merge is finished.
    lumo::OpRuleArray old;
    if (GetOpRulesArrFromRuleConf(old.ops, old.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetOpRulesArrFromRuleConf() failed", LUMO_POS);
        return false;
    }
    if (old.n > 0 && old.ops == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgOldRules is NULL", LUMO_POS);
        return false;
    }
    // Flags the rules of all other services in this private copy, so that the table is built from
    // the named service's rules alone. Nothing of this reaches the file.
    for (int i = 0; i < old.n; ++i)
        old.ops[i].blDelete = !SameName(old.ops[i].szServiceName, serviceName);
    if (InitHashTable(table, old.ops, old.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)InitHashTable() failed", LUMO_POS);
        return false;
    }
    return true;
}

// The rule file says what the router holds. A rule-file-only set maps nothing, so a rule the
// merge enabled that was not enabled, as it is, before (the service's new rules, another
// service's rule given back its port) is recorded disabled: no look-up reports it as forwarded,
// and the next set maps it afresh. Router port 0 ("any") cannot be written; a disabled rule
// records the device port's own number instead, which the merge of system-set rules reads back
// as "any".
void RecordRulesNotMapped(LUMO_ROUTER_OP_RULE *ops, int n, const lumo::OpRuleArray &before)
{
    for (int i = 0; i < n; ++i) {
        LUMO_ROUTER_OP_RULE &op = ops[i];
        if (op.portPairList == nullptr)
            continue;
        // A rule counts as mapped before only if the same service had it and
        // IsRuleInRulesByCheckPorts finds its ports in that old rule, for which it returns 0. The
        // name is compared separately, so a port that changed owner is not taken for an old
        // mapping.
        bool mappedBefore = false;
        for (int j = 0; j < before.n && !mappedBefore; ++j)
            mappedBefore = SameName(before.ops[j].szServiceName, op.szServiceName) &&
                           IsRuleInRulesByCheckPorts(op, 1, &before.ops[j]) == 0;
        // Only an enabled rule that was there before is left as it is. A rule that is already
        // disabled goes on, since its router port may still be 0 and has to be filled in.
        if (mappedBefore && op.blEnable)
            continue;
        op.blEnable = false;
        // With device port 5000, router port 0 becomes 5000, while a router port of 7000 stays.
        for (LUMO_ROUTER_PORT_PAIR &p : *op.portPairList)
            if (p.routerPort < 1)
                p.routerPort = p.inHoskPort;
    }
}

// Looks the router ports of the wanted ports up in the rule file.
int LookUpRouterPorts(int *routerPorts, int nRouterPorts, const LUMO_PORTMAP_RULE *rules, int nRules,
                      const char *serviceName)
{
    lumo::OpRuleArray file;
    if (GetOpRulesArrFromRuleConf(file.ops, file.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetOpRulesArrFromRuleConf() failed", LUMO_POS);
        return -1;
    }
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE table;
    if (InitHashTable(table, file.ops, file.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)InitHashTable() failed", LUMO_POS);
        return -1;
    }
    // Stops at the shorter of the two arrays and leaves further entries of routerPorts untouched.
    // A port that is not forwarded gives a negative entry, not a failed call.
    for (int i = 0; i < nRules && i < nRouterPorts; ++i)
        routerPorts[i] = GetRouterPort(rules[i].inHoskPort, rules[i].protocol, table, serviceName);
    return 0;
}

// Reads the outcome back from the rule file after the save, so the results tell what was recorded
// and not what was wished for.
bool FillAddPortStatus(LUMO_RULE_SET_RESULT *results, int nResults, const LUMO_PORTMAP_RULE *rules, int nRules,
                       const char *serviceName)
{
    if (rules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgRules is NULL", LUMO_POS);
        return false;
    }
    // A caller that wants no results passes null or a count of 0, and that is a success.
    if (results == nullptr || nResults < 1)
        return true;
    // Starting at -1 makes an entry that the look-up does not reach count as not forwarded.
    std::vector<int> routerPorts(static_cast<size_t>(nResults), -1);
    if (VLibLumoPortMapGetRouterPort(routerPorts.data(), nResults, rules, nRules, serviceName) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)Failed to get router port by LumoPortMapGetRouterPort()", LUMO_POS);
        return false;
    }
    for (int i = 0; i < nRules && i < nResults; ++i) {
        // Both a negative answer and router port 0 count as failure, and the caller then sees -1.
        bool ok = routerPorts[static_cast<size_t>(i)] >= 1;
        results[i].routerPort = ok ? routerPorts[static_cast<size_t>(i)] : -1;
        results[i].blSuccess = ok;
    }
    return true;
}

// Records the router the detection found usable, from the detection result alone.
int RecordDetectedRouter(const char *gateway, const LUMO_ROUTER_DETECT_RESULT &found)
{
    LUMO_ROUTER_CONF conf;
    memset(&conf, 0, sizeof(conf));
    snprintf(conf.szBrand, sizeof(conf.szBrand), "%s", found.szBrand);
    snprintf(conf.szModel, sizeof(conf.szModel), "%s", found.szModel);
    snprintf(conf.szVersion, sizeof(conf.szVersion), "%s", found.szVersion);
    if (VLibSupportEnumToString(conf.szSupportNatpmp, sizeof(conf.szSupportNatpmp), found.supportNatpmp) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibSupportEnumToString(%d) failed", LUMO_POS, found.supportNatpmp);
        return -1;
    }
    // The caller gets here when changing ports or NAT-PMP is supported. NAT-PMP takes precedence:
    // if it is supported, UPnP is recorded as "no", otherwise as "yes". Together with this flag,
    // GetInitState finds the router usable in either case.
    conf.blSupportChangePort = true;
    snprintf(conf.szSupportUpnp, sizeof(conf.szSupportUpnp), "%s",
             found.supportNatpmp != LUMO_ROUTER_SUPPORT_YES ? "yes" : "no");
    snprintf(conf.szMaxRule, sizeof(conf.szMaxRule), "%d", found.nMaxRule);
    if (VLibSetRouterConf(gateway, &conf, nullptr, false, LUMO_PF_ROUTER_CONF_FILE) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibSetRouterConf(%s) failed", LUMO_POS, gateway);
        return -1;
    }
    LUMORouterDebugLog(6, "(%s:%d)VLibLumoPortMapRouterDetect() success: (detect) upnp/natpmp", LUMO_POS);
    return 0;
}

// Measures a router whose UPnP or change-port support is unknown and records what was measured.
int MeasureAndRecordRouter(const char *gateway, const LUMO_ROUTER_DETECT_RESULT &found)
{
    LUMO_ROUTER_TEST_COMPATIBILITY_RESULT comp;
    memset(&comp, 0, sizeof(comp));
    // The answer has three ways: negative is a failure, positive means the router is not
    // supported, and 0 means that comp.record has been filled in.
    int ret = VLibTestUpnpCompatibility(&comp, nullptr, nullptr, false);
    if (ret < 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibTestUpnpCompatibility() failed", LUMO_POS);
        return -1;
    }
    // Returns 1 before the writes below, so this function leaves no router configuration for such
    // a gateway.
    if (ret > 0 || !comp.record.blSupportChangePort) {
        LUMORouterDebugLog(6, "(%s:%d)VLibLumoPortMapRouterDetect() success: not support upnp / change port",
                           LUMO_POS);
        return 1;
    }
    // The measured record is written first; if that fails, the router configuration is not
    // touched.
    if (VLibWriteRecordIntoUpnpDB(&comp.record) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibWriteRecordIntoUpnpDB() failed", LUMO_POS);
        return -1;
    }
    LUMO_ROUTER_CONF conf;
    memset(&conf, 0, sizeof(conf));
    snprintf(conf.szBrand, sizeof(conf.szBrand), "%s", found.szBrand);
    snprintf(conf.szModel, sizeof(conf.szModel), "%s", found.szModel);
    snprintf(conf.szVersion, sizeof(conf.szVersion), "%s", found.szVersion);
    if (VLibSupportEnumToString(conf.szSupportUpnp, sizeof(conf.szSupportUpnp), LUMO_ROUTER_SUPPORT_YES) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibSupportEnumToString(%d) failed", LUMO_POS, LUMO_ROUTER_SUPPORT_YES);
        return -1;
    }
    // A router whose NAT-PMP support is "yes" never gets this far, so an unknown one is recorded
    // as "no" here.
    if (VLibSupportEnumToString(conf.szSupportNatpmp, sizeof(conf.szSupportNatpmp), LUMO_ROUTER_SUPPORT_NO) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibSupportEnumToString(%d) failed", LUMO_POS, LUMO_ROUTER_SUPPORT_NO);
        return -1;
    }
    // The rule limit comes from the measurement, while brand, model and version come from the
    // detection.
    snprintf(conf.szMaxRule, sizeof(conf.szMaxRule), "%d", comp.record.nMaxRules);
    conf.blSupportChangePort = true;
    if (VLibSetRouterConf(gateway, &conf, nullptr, false, LUMO_PF_ROUTER_CONF_FILE) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibSetRouterConf(%s) failed", LUMO_POS, gateway);
        return -1;
    }
    LUMORouterDebugLog(6, "(%s:%d)VLibLumoPortMapRouterDetect() success: (comp) upnp/natpmp", LUMO_POS);
    return 0;
}

// Nothing recorded for the gateway yet: detect, and measure when the detection cannot tell.
int DetectAndRecordRouter(const char *gateway, LUMO_ROUTER_DETECT_CALLBACK callback, void *userData)
{
    LUMO_ROUTER_DETECT_RESULT found;
    memset(&found, 0, sizeof(found));
    if (VLibDetectRouter(&found, callback, userData, false) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibDetectRouter failed", LUMO_POS);
        return -1;
    }
    // Either answer is enough to use the router, so the measurement is skipped.
    if (found.supportChangePort == LUMO_ROUTER_SUPPORT_YES || found.supportNatpmp == LUMO_ROUTER_SUPPORT_YES)
        return RecordDetectedRouter(gateway, found);
    // Changing ports is not "yes" at this point, so if neither value is unknown the answer is a
    // definite no. UPnP "yes" with changing ports unknown goes on to the measurement; "no" for
    // both returns 1.
    if (found.supportUpnp != LUMO_ROUTER_SUPPORT_UNKNOWN && found.supportChangePort != LUMO_ROUTER_SUPPORT_UNKNOWN) {
        LUMORouterDebugLog(6, "(%s:%d)VLibLumoPortMapRouterDetect() success: not support upnp / change port",
                           LUMO_POS);
        return 1;
    }
    return MeasureAndRecordRouter(gateway, found);
}

// A router just recorded also gets its double-NAT verdict recorded beside it.
int DetectRecordAndCheckNat(const char *gateway, LUMO_ROUTER_DETECT_CALLBACK callback, void *userData)
{
    int ret = DetectAndRecordRouter(gateway, callback, userData);
    if (ret == 0) {
        // The verdict is an extra: its result is ignored, so a failed check does not turn a
        // successful detection into an error.
        LUMO_NAT_CHECK_RESULT nat;
        VLibRecordNatVerdict(gateway, &nat);
    }
    return ret;
}

}  // namespace

// Works the state out anew at each call from the record of the current gateway, so a device moved
// behind another router is judged by that router's record. On failure it returns -1 and leaves
// state unchanged.
int GetInitState(int &state)
{
    char gateway[LUMO_TEXT_SIZE] = {0};
    if (!GatewayIP(gateway))
        return -1;
    LUMO_ROUTER_CONF conf;
    memset(&conf, 0, sizeof(conf));
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN;
    int ret = VLibGetRouterConf(gateway, &conf, &err, false);
    if (ret < 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibGetRouterConf() failed", LUMO_POS);
        return -1;
    }
    // 1 means that nothing is recorded for this gateway, which is a state of its own and not an
    // error.
    if (ret == 1) {
        state = INIT_STATE_NOT_INITIALIZED;
        return 0;
    }
    LUMO_ROUTER_SUPPORT upnp = LUMO_ROUTER_SUPPORT_UNKNOWN, natpmp = LUMO_ROUTER_SUPPORT_UNKNOWN;
    if (VLibSupportStringToEnum(&upnp, conf.szSupportUpnp) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibSupportStringToEnum(%s) failed", LUMO_POS, conf.szSupportUpnp);
        return -1;
    }
    if (VLibSupportStringToEnum(&natpmp, conf.szSupportNatpmp) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibSupportStringToEnum(%s) failed", LUMO_POS, conf.szSupportNatpmp);
        return -1;
    }
    // UPnP counts only if the router port can be changed as well, while NAT-PMP is enough by
    // itself. UPnP "yes" without changing ports and NAT-PMP "no" gives the manual state; an
    // unknown value counts as not supported.
    bool usable = (upnp == LUMO_ROUTER_SUPPORT_YES && conf.blSupportChangePort) || natpmp == LUMO_ROUTER_SUPPORT_YES;
    state = usable ? INIT_STATE_UPNP_NATPMP : INIT_STATE_MANUAL;
    return 0;
}

// Returns 0 for a usable router, 1 for one that must be set up by hand, 2 when the lock is not to
// be had and -1 on failure. The lock is held through the whole detection, as the router
// configuration is written at its end.
int LumoPortMapRouterDetectWithProgress(LUMO_ROUTER_DETECT_CALLBACK callback, void *userData)
{
    LUMORouterDebugLog(6, "(%s:%d)===== Detect Router helper function =====", LUMO_POS);
    Locker lock(LUMO_PF_CONF_LOCK_FILE);
    if (!lock.IsValid()) {
        LUMORouterDebugLog(3, "(%s:%d)VLibLumoPortMapRouterDetect() is busy", LUMO_POS);
        return 2;
    }
    char gateway[LUMO_TEXT_SIZE] = {0};
    if (!GatewayIP(gateway))
        return -1;
    int state = INIT_STATE_UNKNOWN;
    if (GetInitState(state) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetInitState() failed", LUMO_POS);
        return -1;
    }
    switch (state) {
    // A recorded answer ends the call without a new detection, and the callback is not called.
    case INIT_STATE_UPNP_NATPMP:
        LUMORouterDebugLog(6, "(%s:%d)VLibLumoPortMapRouterDetect() success: upnp/natpmp", LUMO_POS);
        return 0;
    case INIT_STATE_MANUAL:
        LUMORouterDebugLog(6, "(%s:%d)VLibLumoPortMapRouterDetect() success: manual/non-support change port router",
                           LUMO_POS);
        return 1;
    case INIT_STATE_NOT_INITIALIZED: return DetectRecordAndCheckNat(gateway, callback, userData);
    default: LUMORouterDebugLog(3, "(%s:%d)VLibLumoPortMapRouterDetect() failed, state=%d", LUMO_POS, state); return -1;
    }
}

int VLibLumoPortMapRouterDetect() { return LumoPortMapRouterDetectWithProgress(nullptr, nullptr); }

// Once a service gives up a device port, a rule of another service that was recorded disabled for
// that port can have it. This must run on the merged rules, where the service's new wishes are
// already in place.
int EnableNonServiceNameSysSetOpRules(const char *serviceName, LUMO_ROUTER_OP_RULE *ops, int nOps)
{
    if (serviceName == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szServiceName is NULL", LUMO_POS);
        return -1;
    }
    bool empty = false;
    if (IsEmpty(empty, ops, nOps) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)IsEmpty() failed", LUMO_POS);
        return -1;
    }
    if (empty)
        return 0;
    // The three tables answer different questions: which ports the merged rules forward already,
    // which router ports this service had in the file, and which ports this loop has handed out.
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE all, previous, taken;
    if (InitHashTable(all, ops, nOps) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)InitHashTable() failed", LUMO_POS);
        return -1;
    }
    if (!PreviousPortsTable(previous, serviceName)) {
        LUMORouterDebugLog(3, "(%s:%d)", LUMO_POS);
        return -1;
    }
    for (int i = 0; i < nOps; ++i) {
        LUMO_ROUTER_OP_RULE &op = ops[i];
        // Rules without a service name, and the service's own, are not given ports here.
        if (op.szServiceName[0] == '\0' || SameName(op.szServiceName, serviceName))
            continue;
        if (op.portPairList == nullptr) {
            LUMORouterDebugLog(3, "(%s:%d)rgTotalOpRules[%d].portPairList is NULL", LUMO_POS, i);
            return -1;
        }
        // The code below looks only at the front pair, so a rule with more pairs, or none, fails
        // the whole merge.
        if (op.portPairList->size() != 1) {
            LUMORouterDebugLog(3, "(%s:%d)(rgTotalOpRules[%d].portPairList size=%zu) != 1", LUMO_POS, i,
                               op.portPairList->size());
            return -1;
        }
        LUMO_ROUTER_PORT_PAIR &pair = op.portPairList->front();
        LUMO_ROUTER_HOSK_PORT_KEY key(pair.inHoskPort, op.protocol);
        // The first table is not updated in the loop. Without the second one, two disabled rules
        // for the same device port would both be enabled; as it is, the first in array order gets
        // it.
        if (op.blEnable || all.count(key) != 0 || taken.count(key) != 0)
            continue;
        op.blEnable = true;
        auto prev = previous.find(key);
        // If the service had 5000 on router port 7000 and dropped it, the other service's rule for
        // 5000 is enabled on 7000. If the service never had the port, 0 leaves the router port
        // open, replacing the number recorded while the rule was disabled.
        pair.routerPort = prev == previous.end() ? 0 : prev->second.routerPort;
        taken[key] = LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE_FIELD{pair.routerPort, ""};
    }
    return 0;
}

// The caller should hold the configuration lock, since the rule file is read here more than once
// and the copies must agree. On success the caller owns the array in out; on failure out and nOut
// are unchanged.
int GetMixedRules(LUMO_ROUTER_OP_RULE *&out, int &nOut, const char *serviceName, const LUMO_PORTMAP_RULE *rules,
                  int nRules)
{
    lumo::OpRuleArray file;
    if (GetOpRulesArrFromRuleConf(file.ops, file.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetOpRulesArrFromRuleConf() for new rules failed", LUMO_POS);
        return -1;
    }
    lumo::OpRuleArray fresh;
    if (!CreateServiceOpRules(fresh, serviceName, rules, nRules, file.ops, file.n)) {
        LUMORouterDebugLog(3, "(%s:%d)CreateOperationRulesArray() failed", LUMO_POS);
        return -1;
    }
    // Comes after the new rules are built, which need the old ones to keep their router ports, and
    // before the merge, which must see the flags.
    if (!MarkDeleteOpRules(serviceName, file.ops, file.n))
        return -1;
    lumo::OpRuleArray merged;
    if (MergeOperationRulesArray(merged.ops, merged.n, file.ops, file.n, fresh.ops, fresh.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)MergeOperationRulesArray() failed", LUMO_POS);
        return -1;
    }
    if (MarkAllOpRulesNoRedoAndDelete(serviceName, merged.ops, merged.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)MarkAllOpRulesNoRedoAndDelete() failed", LUMO_POS);
        return -1;
    }
    // Last, because only the merged set shows which device ports are free now.
    if (EnableNonServiceNameSysSetOpRules(serviceName, merged.ops, merged.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)EnableNonServiceNameSysSetOpRules() failed", LUMO_POS);
        return -1;
    }
    // The array passes to the caller. Clearing merged keeps its destructor from releasing what out
    // now points to.
    out = merged.ops;
    nOut = merged.n;
    merged.ops = nullptr;
    merged.n = 0;
    return 0;
}

// Replaces all rules of the service with the given ones, so nRules of 0 removes them. Returns 0
// when saved, 1 when no router is recorded yet, 2 when the lock is not to be had and a negative
// value on failure.
int VLibLumoPortMapRulesSet(LUMO_RULE_SET_RESULT *results, int nResults, const char *serviceName,
                            const LUMO_PORTMAP_RULE *rules, int nRules)
{
    if (serviceName == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, szServiceName is NULL", LUMO_POS);
        return -1;
    }
    // An empty name would match every rule that has no service name, and all of those would be
    // marked for deletion.
    if (serviceName[0] == '\0') {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, szServiceName is empty", LUMO_POS);
        return -1;
    }
    if (nRules < 0) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, 0 > nRules=%d", LUMO_POS, nRules);
        return -1;
    }
    if (nRules > 0 && rules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, nRules=%d, but rgRules is NULL", LUMO_POS, nRules);
        return -1;
    }
    {
        Locker lock(LUMO_PF_CONF_LOCK_FILE);
        if (!lock.IsValid())
            return 2;
        int state = INIT_STATE_UNKNOWN;
        if (GetInitState(state) != 0) {
            LUMORouterDebugLog(3, "(%s:%d)GetInitState() failed", LUMO_POS);
            return -1;
        }
        // Only a router on record as usable gets past this point; the other states return before
        // any rule is read or changed.
        switch (state) {
        case INIT_STATE_UPNP_NATPMP: break;
        case INIT_STATE_NOT_INITIALIZED: LUMORouterDebugLog(3, "(%s:%d)Not initialized portforwarding", LUMO_POS); return 1;
        case INIT_STATE_UNKNOWN: LUMORouterDebugLog(3, "(%s:%d)failed, state is unknown", LUMO_POS); return -1;
        case INIT_STATE_MANUAL:
            LUMORouterDebugLog(3, "(%s:%d)Can not set rules for manual router/non-support change port router",
                               LUMO_POS);
            return -1;
        default: LUMORouterDebugLog(3, "(%s:%d)non supported enum type=%d", LUMO_POS, state); return -1;
        }
        lumo::OpRuleArray mixed;
        if (GetMixedRules(mixed.ops, mixed.n, serviceName, rules, nRules) != 0) {
            LUMORouterDebugLog(3, "(%s:%d)GetMixedRules() failed", LUMO_POS);
            return -1;
        }
        char gateway[LUMO_TEXT_SIZE] = {0};
        if (!GatewayIP(gateway))
            return -1;
        // Only a negative answer is a failure, and it is handed on as it is, so callers may see
        // values other than -1.
        int ret = SaveRulesWithTimeout(gateway, mixed.n, mixed.ops, false, 300);
        if (ret < 0) {
            LUMORouterDebugLog(3, "(%s:%d)SaveRulesWithTimeout() failed", LUMO_POS);
            return ret;
        }
        // The rules are saved by now, so a failed look-up is only logged and the call still
        // returns 0. The caller's results then keep what they held before.
        if (nRules > 0 && !FillAddPortStatus(results, nResults, rules, nRules, serviceName))
            LUMORouterDebugLog(3, "(%s:%d)FillAddPortStatus() failed", LUMO_POS);
    }
    // The relay daemon learns of forwardings other services changed; the lock is released first.
    if (!SameName(serviceName, kRelayService) && LUMOCSystemdActiveStatusGet(kRelayDaemon) == 1)
        LUMOCSystemdReload(kRelayDaemon);
    return 0;
}

int VLibLumoPortMapRulesConfigSet(const char *serviceName, const LUMO_PORTMAP_RULE *rules, int nRules)
{
    // Neither the router's state nor the gateway is asked for, so this works before any detection.
    // A null service name is caught later, when GetMixedRules builds the new rules.
    Locker lock(LUMO_PF_CONF_LOCK_FILE);
    if (!lock.IsValid())
        return 2;
    // A separate copy of the old rules, because GetMixedRules reads its own and changes it. It
    // must be taken before Sync() overwrites the file.
    lumo::OpRuleArray before;
    if (GetOpRulesArrFromRuleConf(before.ops, before.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetOpRulesArrFromRuleConf() failed", LUMO_POS);
        return -1;
    }
    lumo::OpRuleArray mixed;
    if (GetMixedRules(mixed.ops, mixed.n, serviceName, rules, nRules) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetMixedRules() failed", LUMO_POS);
        return -1;
    }
    // Has to come before the writer loads the rules, since it changes their enabled flags and
    // router ports in place.
    RecordRulesNotMapped(mixed.ops, mixed.n, before);
    RouterRuleConfWriterPrivate writer;
    if (!writer.LoadRules(mixed.n, mixed.ops)) {
        LUMORouterDebugLog(3, "(%s:%d)rule conf writer LoadRules() failed", LUMO_POS);
        return -1;
    }
    if (!writer.Sync()) {
        LUMORouterDebugLog(3, "(%s:%d)rule conf writer Sync() failed", LUMO_POS);
        return -1;
    }
    int ret = 0;
    // Asked after Sync(), so that the rules just written decide whether the daemons are still
    // needed.
    if (!IsAnyRulesEnabled()) {
        if (!LUMOCSystemdStop("natpmpd"))
            LUMORouterDebugLog(3, "(%s:%d)Failed to stop natpmpd service!", LUMO_POS);
        // Failing to stop this daemon makes the call return -1, while the one above is only
        // logged. The rules are already written at this point, so -1 does not mean that the file
        // is unchanged.
        if (!LUMOCSystemdStop("upnpd")) {
            LUMORouterDebugLog(3, "(%s:%d)Failed to stop upnpd service!", LUMO_POS);
            ret = -1;
        }
    }
    return ret;
}

// Entries of routerPorts follow the order of rules. A null service name asks for the port whoever
// owns it; a given one finds only that service's forwardings.
int VLibLumoPortMapGetRouterPort(int *routerPorts, int nRouterPorts, const LUMO_PORTMAP_RULE *rules, int nRules,
                                 const char *serviceName)
{
    if (routerPorts == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)routerPorts is NULL", LUMO_POS);
        return -1;
    }
    // Zero rules is an error here, unlike when setting rules, which is why VLibLumoPortMapRulesSet
    // asks for results only when nRules is above 0.
    if (nRules < 1) {
        LUMORouterDebugLog(3, "(%s:%d)0 >= (nRules=%d)", LUMO_POS, nRules);
        return -1;
    }
    if (rules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgRules is NULL", LUMO_POS);
        return -1;
    }
    // The size of routerPorts is not an error case: with 0 or less nothing is looked up and the
    // call still succeeds.
    return LookUpRouterPorts(routerPorts, nRouterPorts, rules, nRules, serviceName);
}
