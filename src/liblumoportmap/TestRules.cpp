// Rule test API: an array of rules tested from the internet through the port connection tester.
#include "../LockFailure.hpp"
#include "lumoportmap/TestRules.h"

#include "lumoplatform/lumolog.h"
#include "lumoportmap/PortConnTest.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/RunningTask.h"

#include <memory>
#include <new>

namespace {

using ConfList = lumo::PfConfPtr;

// Holds the configuration lock (when asked) and the rule-test entry of the task registry for
// the length of one call.
class TestRun {
public:
    // Runs on each return of VLibTestRules, including those before SetRunningTask, and clears the
    // task entry before it gives up the lock.
    ~TestRun()
    {
        ClearRunningTask(PF_RUNNING_TASK_TEST_RULE);
        if (lockFd_ >= 0)
            unlock_file(lockFd_);
    }
    bool Lock() { return lock_file(LUMO_PF_CONF_LOCK_FILE, lockFd_); }

private:
    // Stays negative when the caller asked for no lock, which tells the destructor to leave the
    // lock file alone.
    int lockFd_ = -1;
};

// Chains the rules into the linked list the connection tester takes, in array order. Returns null
// if a node cannot be added, and also for a count of zero.
ConfList BuildRuleList(int nRules, const LUMO_ROUTER_RULE *rgRules)
{
    ConfList list;
    LUMO_PF_CONF *tail = nullptr;
    for (int i = 0; i < nRules; ++i) {
        const LUMO_ROUTER_RULE &r = rgRules[i];
        LUMO_PF_CONF *node = PF_CONF::AppendRule(tail, r.szID, r.blEnable, r.szRouterPorts, r.szHoskPorts,
                                                 r.szProtocol, r.szServiceID, r.szServiceName);
        if (node == nullptr) {
            LUMOPFDLog(3, "(%s:%d)PF_CONF::AddRule() failed", LUMO_POS);
            return nullptr;
        }
        // The list owns the chain through its head, so it is set for the first node alone; a later
        // reset would release the nodes linked so far.
        if (!list)
            list.reset(node);
        tail = node;
    }
    return list;
}

// WAITING counts as a failure: the test is over and the port has not been reached. UNKNOWN and
// NOLISTEN say nothing about the router, so they become NOT_TEST.
LUMO_TEST_RULE_STATUS ToTestStatus(const LUMO_ROUTER_RULE &rule, int i, LUMO_PF_RULE_STATUS status)
{
    switch (status) {
    case LUMO_PF_RULE_STATUS_NOT_TESTED:
        return LUMO_TEST_RULE_STATUS_DISABLED;
    case LUMO_PF_RULE_STATUS_UNKNOWN:
        LUMOPFDLog(3, "(%s:%d)router_prots [%s] = UNKNOWN", LUMO_POS, rule.szRouterPorts);
        return LUMO_TEST_RULE_STATUS_NOT_TEST;
    case LUMO_PF_RULE_STATUS_YES:
        return LUMO_TEST_RULE_STATUS_OK;
    case LUMO_PF_RULE_STATUS_FAIL:
    case LUMO_PF_RULE_STATUS_WAITING:
        return LUMO_TEST_RULE_STATUS_FAIL;
    case LUMO_PF_RULE_STATUS_NOLISTEN:
        LUMOPFDLog(3, "(%s:%d)router_prots [%s] = NOLISTEN", LUMO_POS, rule.szRouterPorts);
        return LUMO_TEST_RULE_STATUS_NOT_TEST;
    }
    LUMOPFDLog(3, "(%s:%d)[%d] enStatus=%d is non-support enum case", LUMO_POS, i, static_cast<int>(status));
    return LUMO_TEST_RULE_STATUS_DISABLED;
}

}  // namespace

// Must run before VLibTestRules, which takes the existence of the rule status file as the sign
// that it has.
int VLibTestRulesInit(void)
{
    if (LumoPortConnTestInit() != 0) {
        LUMOPFDLog(3, "(%s:%d)LumoPortConnTestInit() failed", LUMO_POS);
        return -1;
    }
    return 0;
}

int VLibTestRules(int nRules, LUMO_ROUTER_RULE *rgRules, LUMO_LIBLUMOPORTMAP_ERR *pErr, bool blLock)
{
    LUMOPFDLog(6, "(%s:%d)===== Test Rule =====", LUMO_POS);
    TestRun run;
    // Returns before pErr is written, so an empty call leaves the caller's error value as it was.
    if (nRules == 0)
        return 0;
    // The default for failures that set no code of their own, such as a failed allocation. It also
    // stays in place on success, so pErr has a meaning only when the call returns -1.
    if (pErr != nullptr)
        *pErr = LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN;
    if (rgRules == nullptr) {
        LUMOPFDLog(3, "(%s:%d)Bad parameter, rgRules is NULL", LUMO_POS);
        if (pErr != nullptr)
            *pErr = LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT;
        return -1;
    }
    if (nRules < 0) {
        LUMOPFDLog(3, "(%s:%d)Bad parameter, nRules=%d", LUMO_POS, nRules);
        if (pErr != nullptr)
            *pErr = LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT;
        return -1;
    }
    if (!VLIBCFileExist(LUMO_PF_STATUS_RULE_FILE)) {
        LUMOPFDLog(3, "(%s:%d)VLibTestRules() has not been initialized, call VLibTestRulesInit() before "
                      "VLibTestRules()",
                   LUMO_POS);
        return -1;
    }
    if (blLock && !run.Lock()) {
        LUMOPFDLog(3, "(%s:%d)PortForward conflict = %s", LUMO_POS, LUMO_PF_CONF_LOCK_FILE);
        if (pErr != nullptr)
            *pErr = lumo::LastLockFailure();
        return -1;
    }
    SetRunningTask(PF_RUNNING_TASK_TEST_RULE);
    ConfList list = BuildRuleList(nRules, rgRules);
    // nRules is positive here, so an empty list can only mean that a node could not be added.
    if (!list)
        return -1;
    // The trailing parentheses zero the entries, so none holds a random status before the test
    // runs.
    std::unique_ptr<lumo_test_connection[]> statuses(new (std::nothrow) lumo_test_connection[nRules]());
    if (!statuses) {
        LUMOPFDLog(3, "(%s:%d)malloc failed", LUMO_POS);
        return -1;
    }
    int ret = LumoPortConnTest(list.get(), 1, statuses.get(), nRules);
    if (ret < 0) {
        LUMOPFDLog(3, "(%s:%d)LumoPortConnTest() failed", LUMO_POS);
        // The tester returns -2 when names cannot be resolved; other negative values keep the
        // UNKNOWN code.
        if (ret == -2 && pErr != nullptr)
            *pErr = LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY;
        return -1;
    }
    // BuildRuleList keeps the array order, so entry i of statuses is matched with rule i. The
    // rules are written to here alone, which leaves testStatus unchanged on failure.
    for (int i = 0; i < nRules; ++i)
        rgRules[i].testStatus = ToTestStatus(rgRules[i], i, statuses[i].status);
    return 0;
}

const char *ToTestRulesString(LUMO_TEST_RULE_STATUS enStatus)
{
    switch (enStatus) {
    case LUMO_TEST_RULE_STATUS_NOT_TEST:
        return "not test";
    case LUMO_TEST_RULE_STATUS_DISABLED:
        return "disabled";
    case LUMO_TEST_RULE_STATUS_OK:
        return "ok";
    case LUMO_TEST_RULE_STATUS_FAIL:
        return "fail";
    }
    return "unknown(error)";
}
