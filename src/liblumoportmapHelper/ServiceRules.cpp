// Rules made from the device's services, and the forwarding status of services.
#include "lumoportmap/ServiceRules.h"

#include "lumoportmap/OperationRules.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/RuleConf.h"

#include "lumoplatform/lumolog.h"

#include "../liblumoportmap/SaveSupport.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {


struct RulesFree {
    void operator()(LUMO_ROUTER_RULE *p) const { VLibFreeRulesArr(p); }
};
using RulesPtr = std::unique_ptr<LUMO_ROUTER_RULE, RulesFree>;

RulesPtr AllocRules(int n) { return RulesPtr(static_cast<LUMO_ROUTER_RULE *>(calloc(n, sizeof(LUMO_ROUTER_RULE)))); }

void CopyText(char (&dst)[LUMO_TEXT_SIZE], const std::string &src) { snprintf(dst, sizeof(dst), "%s", src.c_str()); }

// The rule file's operation rules and the router-port table of them.
bool ReadRulesAndTable(lumo::OpRuleArray &file, LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &table)
{
    if (GetOpRulesArrFromRuleConf(file.ops, file.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetOpRulesArrFromRuleConf() failed", LUMO_POS);
        return false;
    }
    if (InitHashTable(table, file.ops, file.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)InitHashTable() weird", LUMO_POS);
        return false;
    }
    return true;
}

// System-set rules (those carrying a service name) never enter a generated rule set.
bool MarkDeleteOnSystemSettingRules(LUMO_ROUTER_OP_RULE *ops, int n)
{
    if (n > 0 && ops == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgRuleConfOpRules is NULL", LUMO_POS);
        LUMORouterDebugLog(3, "(%s:%d)MarkDeleteOnSystemSettingRules(%d) failed", LUMO_POS, n);
        return false;
    }
    for (int i = 0; i < n; ++i)
        if (ops[i].szServiceName[0] != '\0')
            ops[i].blDelete = true;
    return true;
}

// Takes the claimed ports out of the remaining rules; a rule left without ports is deleted.
void RemoveClaimedPorts(LUMO_ROUTER_OP_RULE *ops, int n, const LUMO_PORT_BITSET &tcp, const LUMO_PORT_BITSET &udp)
{
    if (n < 0) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, 0 > nRules", LUMO_POS);
        return;
    }
    if (n > 0 && ops == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, NULL == rgRules", LUMO_POS);
        return;
    }
    for (int i = 0; i < n; ++i) {
        LUMO_ROUTER_OP_RULE &op = ops[i];
        if (!op.blEnable || op.blDelete)
            continue;
        if (op.portPairList == nullptr) {
            LUMORouterDebugLog(3, "(%s:%d)strange... portPairList is empty", LUMO_POS);
            op.blDelete = true;
            continue;
        }
        const LUMO_PORT_BITSET *claimed = op.protocol == LUMO_PORTMAP_PROTOCOL_TCP   ? &tcp
                                          : op.protocol == LUMO_PORTMAP_PROTOCOL_UDP ? &udp
                                                                                     : nullptr;
        for (auto it = op.portPairList->begin(); it != op.portPairList->end();) {
            if (it->inHoskPort < 0 || it->inHoskPort > 65535) {
                LUMORouterDebugLog(3, "(%s:%d)invalid port=%d", LUMO_POS, it->inHoskPort);
                ++it;
            } else if (claimed != nullptr && claimed->test(static_cast<size_t>(it->inHoskPort))) {
                it = op.portPairList->erase(it);
            } else {
                ++it;
            }
        }
        if (op.portPairList->empty())
            op.blDelete = true;
    }
}

std::list<int> ToIntList(const std::list<int32_t> &ports) { return std::list<int>(ports.begin(), ports.end()); }

int CountDescRules(const std::list<LumoRouterServiceDesc> &descs)
{
    int n = 0;
    for (const auto &d : descs)
        n += (d.listTCP.empty() ? 0 : 1) + (d.listUDP.empty() ? 0 : 1);
    return n;
}

// The kept file rules, then a TCP and a UDP rule per descriptor. A rule that cannot be written
// whole (a port list longer than a rule's field) is left out and named; the others still come.
int MergeListServiceDesc(LUMO_ROUTER_RULE *&rules, int &nRules, const LUMO_ROUTER_OP_RULE *ops, int nOps,
                         const std::list<LumoRouterServiceDesc> &descs, const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &t)
{
    rules = nullptr;
    nRules = 0;
    if (nOps > 0 && ops == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgOpRules is NULL but nOpRules > 0", LUMO_POS);
        return -1;
    }
    int total = CountDescRules(descs);
    for (int i = 0; i < nOps; ++i)
        total += ops[i].blDelete ? 0 : 1;
    if (total == 0)
        return 0;
    RulesPtr out = AllocRules(total);
    if (!out) {
        LUMORouterDebugLog(3, "(%s:%d)malloc LUMO_ROUTER_RULE[%d] failed", LUMO_POS, total);
        LUMORouterDebugLog(3, "(%s:%d)MergeListServiceDesc() failed", LUMO_POS);
        return -1;
    }
    int k = 0, leftOut = 0;
    for (int i = 0; i < nOps; ++i) {
        if (ops[i].blDelete)
            continue;
        if (GenerateRule(out.get()[k], k, ops[i]) == 0) {
            ++k;
            continue;
        }
        LUMORouterDebugLog(3, "(%s:%d)rule [%d] of the rule file cannot be handed out, left out", LUMO_POS, i);
        out.get()[k] = LUMO_ROUTER_RULE{};
        ++leftOut;
    }
    for (const LumoRouterServiceDesc &d : descs) {
        for (LUMO_PORTMAP_PROTOCOL protocol : {LUMO_PORTMAP_PROTOCOL_TCP, LUMO_PORTMAP_PROTOCOL_UDP}) {
            const std::list<int32_t> &ports = protocol == LUMO_PORTMAP_PROTOCOL_TCP ? d.listTCP : d.listUDP;
            if (ports.empty())
                continue;
            if (GenerateRule(out.get()[k], k, d.name, ToIntList(ports), protocol, t) == 0) {
                ++k;
                continue;
            }
            LUMORouterDebugLog(3, "(%s:%d)the %s rule of service %s cannot be handed out, left out", LUMO_POS,
                               ToProtocolString(protocol), d.name.c_str());
            out.get()[k] = LUMO_ROUTER_RULE{};
            ++leftOut;
        }
    }
    if (k + leftOut != total)
        LUMORouterDebugLog(3, "(%s:%d)Error: count wrong rules number", LUMO_POS);
    if (k > 0) {
        rules = out.release();
        nRules = k;
    }
    return 0;
}

std::list<LUMO_ROUTER_PORT_PAIR> StatusPairs(const std::list<int32_t> &ports, LUMO_PORTMAP_PROTOCOL protocol,
                                             const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &t)
{
    std::list<LUMO_ROUTER_PORT_PAIR> pairs;
    for (int32_t port : ports)
        pairs.push_back(LUMO_ROUTER_PORT_PAIR{port, GetRouterPort(port, protocol, t, "")});
    return pairs;
}

// One test rule "<service>.<tcp|udp>" of a descriptor's ports.
bool GenerateTestRule(LUMO_ROUTER_RULE &rule, const LumoRouterServiceDesc &d, LUMO_PORTMAP_PROTOCOL protocol,
                      const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &t)
{
    const std::list<int32_t> &ports = protocol == LUMO_PORTMAP_PROTOCOL_TCP ? d.listTCP : d.listUDP;
    std::string id = d.name + (protocol == LUMO_PORTMAP_PROTOCOL_TCP ? ".tcp" : ".udp");
    return GenerateRule(rule, id, d.name, ToIntList(ports), protocol, t) == 0;
}

}  // namespace

int GenerateRule(LUMO_ROUTER_RULE &rule, const std::string &id, const std::string &serviceId,
                 const std::list<int> &hoskPorts, LUMO_PORTMAP_PROTOCOL protocol,
                 const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &t)
{
    if (hoskPorts.empty()) {
        LUMORouterDebugLog(3, "(%s:%d)listHoskPort is empty", LUMO_POS);
        return -1;
    }
    CopyText(rule.szID, id);
    rule.blEnable = true;
    rule.blForceDelete = false;
    CopyText(rule.szProtocol, ToProtocolString(protocol));
    if (ToPorts(rule.szHoskPorts, sizeof(rule.szHoskPorts), hoskPorts) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)ToPorts() failed", LUMO_POS);
        return -1;
    }
    std::list<int> routerPorts;
    for (int port : hoskPorts) {
        int routerPort = GetRouterPort(port, protocol, t, "");
        routerPorts.push_back(routerPort < 1 ? port : routerPort);
    }
    if (ToPorts(rule.szRouterPorts, sizeof(rule.szRouterPorts), routerPorts) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)ToPorts() failed", LUMO_POS);
        return -1;
    }
    CopyText(rule.szServiceID, serviceId);
    rule.szServiceName[0] = '\0';
    return 0;
}

int GenerateRule(LUMO_ROUTER_RULE &rule, int index, const std::string &serviceId, const std::list<int> &hoskPorts,
                 LUMO_PORTMAP_PROTOCOL protocol, const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &t)
{
    char szID[32];
    snprintf(szID, sizeof(szID), "%d", index);
    if (GenerateRule(rule, std::string(szID), serviceId, hoskPorts, protocol, t) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GenerateRule() failed", LUMO_POS);
        return -1;
    }
    return 0;
}

int VLibGetRulesArrWithServiceArray(LUMO_ROUTER_RULE *&rules, int &nRules, const char **removeServices, int nRemove,
                                    const char **addServices, int nAdd)
{
    rules = nullptr;
    nRules = 0;
    if ((removeServices == nullptr && addServices == nullptr) || (nRemove == 0 && nAdd == 0))
        return 0;
    // The removed services' ports are released before the added ones claim theirs: a port two
    // services share goes to the added one, and leaves the existing rules either way.
    LUMO_PORT_BITSET removedTCP, removedUDP;
    if (GetServiceDesc(nullptr, &removedTCP, &removedUDP, removeServices, nRemove, true) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)build bitsetTCP/bitsetUDP with remove services failed", LUMO_POS);
        return -1;
    }
    LUMO_PORT_BITSET bitsetTCP, bitsetUDP;
    std::list<LumoRouterServiceDesc> descs;
    if (GetServiceDesc(&descs, &bitsetTCP, &bitsetUDP, addServices, nAdd, true) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetServiceDesc() with add services failed", LUMO_POS);
        return -1;
    }
    bitsetTCP |= removedTCP;
    bitsetUDP |= removedUDP;
    lumo::OpRuleArray file;
    if (GetOpRulesArrFromRuleConf(file.ops, file.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetOpRulesArrFromRuleConf() failed", LUMO_POS);
        return -1;
    }
    if (!MarkDeleteOnSystemSettingRules(file.ops, file.n))
        return -1;
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE table;
    if (InitHashTable(table, file.ops, file.n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)InitHashTable() weird", LUMO_POS);
        return -1;
    }
    RemoveClaimedPorts(file.ops, file.n, bitsetTCP, bitsetUDP);
    return MergeListServiceDesc(rules, nRules, file.ops, file.n, descs, table);
}

int VLibGetServicePfStatus(std::list<LumoRouterServicePfStatus> &out, const char **services, int nServices)
{
    if (services == nullptr || nServices == 0)
        return 0;
    lumo::OpRuleArray file;
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE table;
    if (!ReadRulesAndTable(file, table))
        return -1;
    for (int i = 0; i < nServices; ++i) {
        if (services[i] == nullptr) {
            LUMORouterDebugLog(3, "(%s:%d)rgQueryService[%d] is empt string", LUMO_POS, i);
            return -1;
        }
        std::list<LumoRouterServiceDesc> descs;
        if (GetServiceDesc(&descs, nullptr, nullptr, &services[i], 1, true) < 0) {
            LUMORouterDebugLog(3, "(%s:%d)query services [%s] failed", LUMO_POS, services[i]);
            return -1;
        }
        LumoRouterServicePfStatus status;
        status.service = services[i];
        for (const auto &d : descs)
            status.listServiceIdPfStatus.push_back(LumoRouterServiceIdPfStatus{
                d.name, StatusPairs(d.listTCP, LUMO_PORTMAP_PROTOCOL_TCP, table),
                StatusPairs(d.listUDP, LUMO_PORTMAP_PROTOCOL_UDP, table)});
        out.push_back(status);
    }
    return 0;
}

int VLibGenTestRulesByServices(LUMO_ROUTER_RULE *&rules, int &nRules, const char **services, int nServices)
{
    rules = nullptr;
    nRules = 0;
    if (services == nullptr || nServices == 0)
        return 0;
    std::list<LumoRouterServiceDesc> descs;
    if (GetServiceDesc(&descs, nullptr, nullptr, services, nServices, false) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetServiceDesc() with add services failed", LUMO_POS);
        return -1;
    }
    lumo::OpRuleArray file;
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE table;
    if (!ReadRulesAndTable(file, table))
        return -1;
    int count = CountDescRules(descs);
    if (count == 0)
        return 0;
    RulesPtr out = AllocRules(count);
    if (!out) {
        LUMORouterDebugLog(3, "(%s:%d)new LUMO_ROUTER_RULE[%d] failed", LUMO_POS, count);
        LUMORouterDebugLog(3, "(%s:%d)ToRules() failed", LUMO_POS);
        return -1;
    }
    int written = 0;
    for (const auto &d : descs) {
        for (LUMO_PORTMAP_PROTOCOL protocol : {LUMO_PORTMAP_PROTOCOL_TCP, LUMO_PORTMAP_PROTOCOL_UDP}) {
            if ((protocol == LUMO_PORTMAP_PROTOCOL_TCP ? d.listTCP : d.listUDP).empty())
                continue;
            if (!GenerateTestRule(out.get()[written], d, protocol, table)) {
                LUMORouterDebugLog(3, "(%s:%d)ToRules() failed", LUMO_POS);
                return -1;
            }
            ++written;
        }
    }
    if (written != count)
        LUMORouterDebugLog(3, "(%s:%d)Error ... strange nWriteRules=%d but nTmpRules=%d", LUMO_POS, written, count);
    rules = out.release();
    nRules = count;
    return 0;
}
