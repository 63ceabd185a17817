// Reading the rule file and the test-rule file into rule arrays and operation rules.
#include "../LockFailure.hpp"
#include "lumoportmap/RuleConf.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RunningTask.h"

#include <cerrno>
#include <sys/stat.h>

namespace {

// Holds the configuration lock for one scope when asked to.
class ScopedConfLock {
public:
    // Without a request to lock, Ok() is true at once and fd_ stays -1.
    explicit ScopedConfLock(bool take) : taken_(take) { ok_ = !take || lock_file(LUMO_PF_CONF_LOCK_FILE, fd_); }
    ~ScopedConfLock()
    {
        if (taken_)
            unlock_file(fd_);
    }
    // A copy would release the same lock a second time when it goes out of scope.
    ScopedConfLock(const ScopedConfLock &) = delete;
    ScopedConfLock &operator=(const ScopedConfLock &) = delete;
    bool Ok() const { return ok_; }

private:
    bool taken_;
    bool ok_ = false;
    int fd_ = -1;
};

}  // namespace

// Hands out a rule array that the caller frees with VLibFreeRulesArr. A missing or empty file is a
// success with 0 rules and a null array; on -1 neither output is changed.
int GetRulesArrFromConfFile(int *nRules, LUMO_ROUTER_RULE **rules, bool ruleConf, char *idList, bool lock,
                            LUMO_LIBLUMOPORTMAP_ERR *err)
{
    const char *path = ruleConf ? LUMO_PF_RULE_CONF : LUMO_PF_TEST_RULE_CONF;
    if (rules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)ppRgRules is NULL", LUMO_POS);
        return -1;
    }
    if (nRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)nPRules is NULL", LUMO_POS);
        return -1;
    }
    // Preset for the failures below that set no code of their own. It is not cleared on success,
    // so read it only after a -1.
    if (err)
        *err = LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN;
    // Held until the function returns, so the stat, the load and the conversion run under the same
    // lock.
    ScopedConfLock confLock(lock);
    if (!confLock.Ok()) {
        LUMORouterDebugLog(3, "(%s:%d)PortForward conflict = %s", LUMO_POS, LUMO_PF_CONF_LOCK_FILE);
        if (err)
            *err = lumo::LastLockFailure();
        return -1;
    }
    struct stat st;
    std::string real = lumo::RootPath(path);
    if (stat(real.c_str(), &st) != 0) {
        // No file, or a path part that is no directory, means that no rules exist yet. Other stat
        // errors must fail, or an unreadable file would look like an empty rule set.
        if (errno == ENOENT || errno == ENOTDIR) {
            *nRules = 0;
            *rules = nullptr;
            return 0;
        }
        LUMORouterDebugLog(3, "(%s:%d)stat(%s) failed", LUMO_POS, path);
        return -1;
    }
    // Handled before loading, because a null list from the loader counts as a failure below.
    if (st.st_size == 0) {
        *nRules = 0;
        *rules = nullptr;
        return 0;
    }
    LUMO_PF_CONF *list = ruleConf ? LUMOPFRuleGetByIdList(idList) : LUMOPFTestRuleGetByIdList(idList);
    if (list == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)LUMOPFRuleGetByIdList() failed", LUMO_POS);
        return -1;
    }
    // Converted into locals first, so the caller's outputs change only after success.
    LUMO_ROUTER_RULE *arr = nullptr;
    int n = 0;
    bool ok = PF_CONF::ToArray(n, &arr, list);
    if (!ok)
        LUMORouterDebugLog(3, "(%s:%d)PF_CONF::ToArray() failed", LUMO_POS);
    // Released on both outcomes, before the result is looked at.
    LUMOPFConfFree(list);
    if (!ok)
        return -1;
    *nRules = n;
    *rules = arr;
    return 0;
}

int VLibGetRulesArrFromRuleConf(int *nRules, LUMO_ROUTER_RULE **rules, char *idList, bool lock,
                                LUMO_LIBLUMOPORTMAP_ERR *err)
{
    return GetRulesArrFromConfFile(nRules, rules, true, idList, lock, err);
}

int VLibGetRulesArrFromTestRuleConf(int *nRules, LUMO_ROUTER_RULE **rules, char *idList, bool lock,
                                    LUMO_LIBLUMOPORTMAP_ERR *err)
{
    return GetRulesArrFromConfFile(nRules, rules, false, idList, lock, err);
}

// Runs without the configuration lock, so a caller that needs a stable file must hold it already.
// A missing file passes 0 rules and a null array on to CreateOperationRulesArray.
int GetOpRulesArrFromRuleConf(LUMO_ROUTER_OP_RULE *&ops, int &n)
{
    LUMO_ROUTER_RULE *rules = nullptr;
    int nRules = 0;
    if (VLibGetRulesArrFromRuleConf(&nRules, &rules, nullptr, false, nullptr) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLibGetRulesArrFromRuleConf() failed", LUMO_POS);
        return -1;
    }
    int ret = CreateOperationRulesArray(ops, n, rules, nRules);
    if (ret != 0)
        LUMORouterDebugLog(3, "(%s:%d)CreateOperationRulesArray(old %d) failed", LUMO_POS, nRules);
    VLibFreeRulesArr(rules);
    return ret != 0 ? -1 : 0;
}

// Unlike the reader of the fixed rule file, this one returns -1 when the loader gives no list,
// even if the file may just be empty.
int GetOpRulesArrFromPath(const char *path, LUMO_ROUTER_OP_RULE *&ops, int &n)
{
    LUMO_PF_CONF *list = LUMOPFRuleGetByPath(path);
    if (list == nullptr) {
        LUMORouterDebugLog(4, "(%s:%d)Fail to load rule, maybe it's empty. path:[%s]", LUMO_POS,
                           path ? path : "(null)");
        return -1;
    }
    LUMO_ROUTER_RULE *rules = nullptr;
    int nRules = 0;
    int ret = 0;
    if (!PF_CONF::ToArray(nRules, &rules, list)) {
        LUMORouterDebugLog(3, "(%s:%d)PF_CONF::ToArray() failed", LUMO_POS);
        ret = -1;
    } else if (CreateOperationRulesArray(ops, n, rules, nRules) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)Fail to create operation rule array", LUMO_POS);
        ret = -1;
    }
    // Both outcomes of the conversion come through here, so the plain rules and the loaded list
    // are released once, whatever ret says.
    VLibFreeRulesArr(rules);
    LUMOPFConfFree(list);
    return ret;
}

// False means either that no rule is active or that the rules could not be read; only the log
// tells them apart.
bool IsAnyRulesEnabled()
{
    LUMO_ROUTER_OP_RULE *ops = nullptr;
    int n = 0;
    if (GetOpRulesArrFromRuleConf(ops, n) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)FAILED to get rules from rule.conf", LUMO_POS);
        return false;
    }
    if (n > 0 && ops == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)FAILED, nRules(%d) > 0, but rgRules is NULL", LUMO_POS, n);
        return false;
    }
    bool any = false;
    // A rule marked for deletion does not count, even when it is still enabled.
    for (int i = 0; i < n; ++i)
        any = any || (ops[i].blEnable && !ops[i].blDelete);
    FreeOperationRulesArray(ops, n);
    return any;
}
