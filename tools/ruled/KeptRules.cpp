// Reading the rule file into the mappings the daemons keep, and comparing two reads.
#include "KeptRules.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RuleConf.h"
#include "lumoplatform/lumopf.h"

#include <map>
#include <memory>

namespace ruled {

namespace {

struct RulesFree {
    void operator()(LUMO_ROUTER_RULE *rules) const { VLibFreeRulesArr(rules); }
};

// The router ports of one rule as mappings; false (logged) when its port strings or protocol do
// not convert.
bool AppendRuleMappings(const LUMO_ROUTER_RULE &rule, std::vector<KeptMapping> &out)
{
    LUMO_ROUTER_OP_RULE *ops = nullptr;
    int nOps = 0;
    if (CreateOperationRulesArray(ops, nOps, &rule, 1) != 0 || nOps != 1) {
        LUMOPFDLog(3, "(%s:%d)rule %s cannot be converted: not kept", LUMO_POS, rule.szID);
        FreeOperationRulesArray(ops, nOps);
        return false;
    }
    for (const LUMO_ROUTER_PORT_PAIR &pair : *ops[0].portPairList) {
        KeptMapping m;
        m.ruleId = rule.szID;
        m.protocol = ops[0].protocol;
        m.hoskPort = pair.inHoskPort;
        m.routerPort = pair.routerPort;
        out.push_back(m);
    }
    FreeOperationRulesArray(ops, nOps);
    return true;
}

}  // namespace

std::string KeptMapping::Key() const { return std::string(ProtocolText()) + "/" + std::to_string(routerPort); }

std::string KeptMapping::Describe() const
{
    return "rule " + ruleId + ": " + ProtocolText() + " " + std::to_string(routerPort) + " -> " +
           std::to_string(hoskPort);
}

const char *KeptMapping::ProtocolText() const { return protocol == LUMO_PORTMAP_PROTOCOL_UDP ? "udp" : "tcp"; }

bool KeptMapping::operator==(const KeptMapping &o) const
{
    return ruleId == o.ruleId && protocol == o.protocol && hoskPort == o.hoskPort && routerPort == o.routerPort;
}

namespace {

void AppendEnabled(const LUMO_ROUTER_RULE *rules, int nRules, std::vector<KeptMapping> &out)
{
    // One rule that does not convert costs only itself: the others are still kept.
    for (int i = 0; i < nRules; ++i)
        if (rules[i].blEnable)
            AppendRuleMappings(rules[i], out);
}

// The file's sections one by one, when reading it whole failed: a section the reader refuses
// (an unknown protocol, a missing key) is left out, the others are kept.
bool ReadSectionBySection(std::vector<KeptMapping> &out)
{
    LUMO_PF_CONF *list = LUMOPFRuleGet();
    if (list == nullptr)
        return false;
    for (LUMO_PF_CONF *p = list; p != nullptr; p = p->pNext) {
        LUMO_PF_CONF *next = p->pNext;
        p->pNext = nullptr;  // the reader takes a list: this section alone
        int nRules = 0;
        LUMO_ROUTER_RULE *raw = nullptr;
        bool ok = PF_CONF::ToArray(nRules, &raw, p);
        p->pNext = next;
        std::unique_ptr<LUMO_ROUTER_RULE, RulesFree> rules(raw);
        if (!ok) {
            LUMOPFDLog(3, "(%s:%d)rule %s cannot be read: not kept", LUMO_POS, p->szSection);
            continue;
        }
        AppendEnabled(rules.get(), nRules, out);
    }
    LUMOPFConfFree(list);
    return true;
}

}  // namespace

bool ReadKeptMappings(std::vector<KeptMapping> &out)
{
    int nRules = 0;
    LUMO_ROUTER_RULE *raw = nullptr;
    std::vector<KeptMapping> read;
    // No lock: the rule file is replaced whole, so a read sees one version of it.
    if (VLibGetRulesArrFromRuleConf(&nRules, &raw, nullptr, false, nullptr) == 0) {
        std::unique_ptr<LUMO_ROUTER_RULE, RulesFree> rules(raw);
        AppendEnabled(rules.get(), nRules, read);
    } else if (!ReadSectionBySection(read)) {
        LUMOPFDLog(3, "(%s:%d)the rule file cannot be read; the rules kept so far stay", LUMO_POS);
        return false;
    }
    out.swap(read);
    return true;
}

RuleDiff DiffMappings(const std::vector<KeptMapping> &before, const std::vector<KeptMapping> &after)
{
    std::map<std::string, const KeptMapping *> old;
    for (const KeptMapping &m : before)
        old[m.Key()] = &m;
    RuleDiff diff;
    std::map<std::string, bool> stillThere;
    for (const KeptMapping &m : after) {
        auto it = old.find(m.Key());
        if (it != old.end() && *it->second == m) {
            diff.unchanged.push_back(m);
            stillThere[m.Key()] = true;
        } else {
            diff.added.push_back(m);
        }
    }
    for (const KeptMapping &m : before)
        if (!stillThere.count(m.Key()))
            diff.removed.push_back(m);
    return diff;
}

}  // namespace ruled
