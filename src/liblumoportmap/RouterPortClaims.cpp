// Which rule of a save holds each router port.
#include "RouterPortClaims.hpp"

#include "SaveSupport.hpp"

namespace lumo {

RouterPortClaims::RouterPortClaims(int nRules, const LUMO_ROUTER_OP_RULE *rgRules, int nOld,
                                   const LUMO_ROUTER_OP_RULE *rgOld)
{
    for (int i = 0; i < nRules && rgRules != nullptr; ++i) {
        const LUMO_ROUTER_OP_RULE &rule = rgRules[i];
        // A negative result means the old set has no match, so new and changed rules are passed
        // over here and must call Claim later.
        if (!IsLive(rule) || rule.portPairList == nullptr || IsRuleInRulesByCheckPorts(rule, nOld, rgOld) < 0)
            continue;
        for (const LUMO_ROUTER_PORT_PAIR &pair : *rule.portPairList)
            Claim(pair.routerPort, rule.protocol, i);
    }
}

// A port nobody has claimed is not held by another, so the answer is false.
bool RouterPortClaims::HeldByOther(int routerPort, LUMO_PORTMAP_PROTOCOL protocol, int ruleIndex) const
{
    auto it = owner_.find({routerPort, static_cast<int>(protocol)});
    return it != owner_.end() && it->second != ruleIndex;
}

// Unclaimed ports pass as well, since only another rule's claim fails the test. A rule without a
// port list holds nothing.
bool RouterPortClaims::HoldsAll(const LUMO_ROUTER_OP_RULE &rule, int ruleIndex) const
{
    if (rule.portPairList == nullptr)
        return false;
    for (const LUMO_ROUTER_PORT_PAIR &pair : *rule.portPairList)
        if (HeldByOther(pair.routerPort, rule.protocol, ruleIndex))
            return false;
    return true;
}

void RouterPortClaims::Claim(int routerPort, LUMO_PORTMAP_PROTOCOL protocol, int ruleIndex)
{
    // emplace keeps an existing owner: if rule 0 has tcp 80, a claim by rule 2 changes nothing.
    // Ports below 1 are ignored.
    if (routerPort >= 1)
        owner_.emplace(std::make_pair(routerPort, static_cast<int>(protocol)), ruleIndex);
}

}  // namespace lumo
