// Rule file reader: any file gives rules or a clean failure, and every rule read converts to
// operation rules that format back to the same port pairs (or fail to format).
#include "FuzzSupport.hpp"

#include "lumoportmap/OperationRules.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/RuleConf.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

// Stores the fuzz input as the rule file under the private root and reads it through two
// interfaces. The first yields text rules, whose count, pointer and string ends are checked. The
// second yields operation rules, and each is turned into port texts and parsed again to compare
// the pairs in order. The root is set up once, before the first input.
void CheckGeneratedRule(const LUMO_ROUTER_OP_RULE &op)
{
    LUMO_ROUTER_RULE rule;
    memset(&rule, 0, sizeof(rule));
    if (GenerateRule(rule, 1, op) != 0)
        return;
    std::list<LUMO_ROUTER_PORT_PAIR> *back = nullptr;
    LUMO_FUZZ_CHECK(ParsePorts(back, rule.szHoskPorts, rule.szRouterPorts) == 0);
    LUMO_FUZZ_CHECK(back->size() == op.portPairList->size());
    auto b = back->begin();
    for (const auto &p : *op.portPairList) {
        LUMO_FUZZ_CHECK(b->inHoskPort == p.inHoskPort && b->routerPort == p.routerPort);
        ++b;
    }
    delete back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 64 * 1024)
        return 0;
    lumofuzz::WriteUnderRoot(LUMO_PF_RULE_CONF, std::string(reinterpret_cast<const char *>(data), size));

    LUMO_ROUTER_RULE *rules = nullptr;
    int nRules = -1;
    if (VLibGetRulesArrFromRuleConf(&nRules, &rules, nullptr, false, nullptr) == 0) {
        // The pointer is null exactly when the count is zero; one without the other fails.
        LUMO_FUZZ_CHECK(nRules >= 0 && (nRules == 0) == (rules == nullptr));
        for (int i = 0; i < nRules; ++i) {
            // The search stops at the field size, so a missing terminator is found without reading
            // beyond the field.
            LUMO_FUZZ_CHECK(memchr(rules[i].szHoskPorts, '\0', LUMO_TEXT_SIZE) != nullptr);
            LUMO_FUZZ_CHECK(memchr(rules[i].szRouterPorts, '\0', LUMO_TEXT_SIZE) != nullptr);
        }
        VLibFreeRulesArr(rules);
    }

    LUMO_ROUTER_OP_RULE *ops = nullptr;
    int nOps = 0;
    if (GetOpRulesArrFromPath(LUMO_PF_RULE_CONF, ops, nOps) == 0) {
        for (int i = 0; i < nOps; ++i) {
            // CheckGeneratedRule dereferences the pair list, so a null one has to stop here.
            LUMO_FUZZ_CHECK(ops[i].portPairList != nullptr && !ops[i].portPairList->empty());
            CheckGeneratedRule(ops[i]);
        }
        FreeOperationRulesArray(ops, nOps);
    }
    return 0;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Sets LUMO_PF_ROOT before any input reaches the library.
    lumofuzz::PrivateRoot();
    return 0;
}
