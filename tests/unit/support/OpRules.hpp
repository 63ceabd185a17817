// Rules and operation-rule arrays built for tests.
#ifndef LUMO_TESTS_OPRULES_HPP
#define LUMO_TESTS_OPRULES_HPP

#include <gtest/gtest.h>

#include "lumoportmap/LumoTypes.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RuleConf.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace lumotest {

// Builds rules for tests, turns them into operation-rule arrays and reads the rule file back as
// text lines that are easy to compare. OpArray passes rules such as MakeRule's to
// CreateOperationRulesArray and frees the result at the end of its scope. A failed call is
// reported through ADD_FAILURE, so the test is marked failed but keeps running.
inline LUMO_ROUTER_RULE MakeRule(const char *protocol, const char *hosk, const char *router,
                                 const char *service = "", bool enable = true)
{
    LUMO_ROUTER_RULE r;
    memset(&r, 0, sizeof(r));
    r.blEnable = enable;
    // A text longer than its field is cut to fit and still null-terminated.
    snprintf(r.szProtocol, sizeof(r.szProtocol), "%s", protocol);
    snprintf(r.szHoskPorts, sizeof(r.szHoskPorts), "%s", hosk);
    snprintf(r.szRouterPorts, sizeof(r.szRouterPorts), "%s", router);
    snprintf(r.szServiceName, sizeof(r.szServiceName), "%s", service);
    return r;
}

// Owns an operation-rule array.
struct OpArray {
    LUMO_ROUTER_OP_RULE *ops = nullptr;
    int n = 0;
    OpArray() = default;
    explicit OpArray(const std::vector<LUMO_ROUTER_RULE> &rules)
    {
        if (CreateOperationRulesArray(ops, n, rules.data(), static_cast<int>(rules.size())) != 0)
            ADD_FAILURE() << "CreateOperationRulesArray failed";
    }
    ~OpArray() { FreeOperationRulesArray(ops, n); }
    // A copy would share ops, and both destructors would free it.
    OpArray(const OpArray &) = delete;
    OpArray &operator=(const OpArray &) = delete;
};

// The stored rules, one line each: "enabled protocol hosk -> router service".
inline std::vector<std::string> StoredRules()
{
    LUMO_ROUTER_RULE *rules = nullptr;
    int n = 0;
    std::vector<std::string> out;
    if (VLibGetRulesArrFromRuleConf(&n, &rules, nullptr, false, nullptr) != 0) {
        ADD_FAILURE() << "rule file unreadable";
        return out;
    }
    // An enabled tcp rule from 80 to 8080 with service web reads "on tcp 80 -> 8080 web"; without
    // a service the last space goes too.
    for (int i = 0; i < n; ++i)
        out.push_back(std::string(rules[i].blEnable ? "on " : "off ") + rules[i].szProtocol + " " +
                      rules[i].szHoskPorts + " -> " + rules[i].szRouterPorts +
                      (rules[i].szServiceName[0] ? std::string(" ") + rules[i].szServiceName : ""));
    VLibFreeRulesArr(rules);
    return out;
}

}  // namespace lumotest

#endif
