// Which rule of a save holds each router port: one router port belongs to one rule.
#ifndef LUMOPORTMAP_SRC_ROUTERPORTCLAIMS_HPP
#define LUMOPORTMAP_SRC_ROUTERPORTCLAIMS_HPP

#include "lumoportmap/OperationRules.h"

#include <map>
#include <utility>

namespace lumo {

class RouterPortClaims {
public:
    // Rules the last save left on the router, unchanged since, hold their router ports before any
    // rule that is new or changed asks for one; among them the first in array order wins.
    RouterPortClaims(int nRules, const LUMO_ROUTER_OP_RULE *rgRules, int nOld, const LUMO_ROUTER_OP_RULE *rgOld);

    // True when the router port is held by a rule other than ruleIndex.
    bool HeldByOther(int routerPort, LUMO_PORTMAP_PROTOCOL protocol, int ruleIndex) const;
    // True when every router port of the rule is held by the rule itself.
    bool HoldsAll(const LUMO_ROUTER_OP_RULE &rule, int ruleIndex) const;
    // The rule takes the router port unless another rule holds it already.
    void Claim(int routerPort, LUMO_PORTMAP_PROTOCOL protocol, int ruleIndex);

private:
    std::map<std::pair<int, int>, int> owner_;
};

}  // namespace lumo

#endif
