// Save entry points: the public save, the record-only save and the timed worker.
#include "SaveSupport.hpp"

#include "../FieldText.hpp"
#include "../LockFailure.hpp"

#include "lumoportmap/Notification.h"
#include "lumoportmap/RouterRuleConfWriter.h"
#include "lumoportmap/RunningTask.h"
#include "lumoportmap/SaveMappings.hpp"

#include "lumoplatform/ChildStatus.hpp"
#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumosystemd.h"
#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

using lumo::OpRuleArray;

namespace {

const char *const kRelayService = "lumorelayd";

enum class RouterKind { Manual, PortMap };

bool ReadRouterKind(RouterKind &kind)
{
    std::string upnp, natpmp;
    if (!lumo::ReadSupportTexts(upnp, natpmp))
        return false;
    kind = upnp == "yes" || natpmp == "yes" ? RouterKind::PortMap : RouterKind::Manual;
    return true;
}

// The relay daemon rereads the forwardings after they changed, when it runs.
void ReloadRelay()
{
    if (LUMOCSystemdActiveStatusGet(kRelayService) == 1 && !LUMOCSystemdReload(kRelayService))
        LUMORouterDebugLog(4, "(%s:%d)reload %s failed", LUMO_POS, kRelayService);
}

// What VLibSaveRules and VLibForceSaveRules share: checked arguments, converted rules, the
// lock when asked for, and the router kind.
struct Prepared {
    OpRuleArray ops;
    std::unique_ptr<Locker> locker;
    RouterKind kind = RouterKind::Manual;
};

void SetErr(LUMO_ROUTER_SAVE_RULE_RESULT *result, LUMO_LIBLUMOPORTMAP_ERR err)
{
    if (result != nullptr)
        result->err = err;
}

// A rule with a service name is a system-set rule: the relay API owns those, and the merge keeps
// them from the rule file. Taken from a user's list, each save would store another copy.
bool AnyServiceRule(int nRules, const LUMO_ROUTER_RULE *rgRules)
{
    for (int i = 0; i < nRules; ++i) {
        const std::string name = FieldText(rgRules[i].szServiceName);
        if (!name.empty()) {
            LUMORouterDebugLog(3,
                               "(%s:%d)rgRules[%d] names the service \"%s\": a user's rules carry no service name "
                               "(rules of services are set with VLibLumoPortMapRulesSet)",
                               LUMO_POS, i, name.c_str());
            return true;
        }
    }
    return false;
}

// Bad arguments are reported with their own code in the record, when there is one.
bool Prepare(Prepared &p, int nRules, const LUMO_ROUTER_RULE *rgRules, bool lock, LUMO_ROUTER_SAVE_RULE_RESULT *result)
{
    if (result != nullptr) {
        result->err = LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN;
        result->nMaxPort = 0;
        result->nMaxRange = 0;
    }
    if (rgRules == nullptr && nRules > 0) {
        LUMORouterDebugLog(3, "(%s:%d)rgRules is NULL", LUMO_POS);
        SetErr(result, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return false;
    }
    if (nRules < 0) {
        LUMORouterDebugLog(3, "(%s:%d)fail: 0 > nRules=%d", LUMO_POS, nRules);
        SetErr(result, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return false;
    }
    if (AnyServiceRule(nRules, rgRules)) {
        SetErr(result, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return false;
    }
    if (nRules > 0 && CreateOperationRulesArray(p.ops.ops, p.ops.n, rgRules, nRules) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)CreateOperationRulesArray() failed", LUMO_POS);
        SetErr(result, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return false;
    }
    if (lock) {
        p.locker = std::make_unique<Locker>(LUMO_PF_CONF_LOCK_FILE);
        if (!p.locker->IsValid()) {
            LUMORouterDebugLog(3, "(%s:%d)PortForward conflict = %s", LUMO_POS, LUMO_PF_CONF_LOCK_FILE);
            SetErr(result, lumo::LastLockFailure());
            return false;
        }
    }
    if (!ReadRouterKind(p.kind)) {
        SetErr(result, LUMO_LIBLUMOPORTMAP_ERR_SYSTEM);
        return false;
    }
    return true;
}

// The user's rules first, then the rules services set, kept from the rule file.
bool MergeWithSysSet(OpRuleArray &merged, OpRuleArray &ops)
{
    return LoadRuleConfMergeSysSetRules(merged.ops, merged.n, ops.ops, ops.n) == 0;
}

enum class WorkerEnd { Reported, Died, TimedOut };

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Waits up to nTimeout seconds for the worker's one-byte report on its pipe. The report, not
// the exit status, carries the result: a caller that reaps its own children (or ignores
// SIGCHLD) may take the status away before we wait.
WorkerEnd WaitReport(int fd, int nTimeout, unsigned char &result)
{
    const long long deadline = NowMs() + static_cast<long long>(nTimeout > 0 ? nTimeout : 0) * 1000;
    for (;;) {
        long long left = deadline - NowMs();
        if (left <= 0)
            return WorkerEnd::TimedOut;
        struct pollfd pfd = {fd, POLLIN, 0};
        int r = poll(&pfd, 1, static_cast<int>(left > 1000 ? 1000 : left));
        if (r < 0 && errno != EINTR)
            return WorkerEnd::Died;
        if (r <= 0)
            continue;
        ssize_t n = read(fd, &result, 1);
        if (n < 0 && errno == EINTR)
            continue;
        return n == 1 ? WorkerEnd::Reported : WorkerEnd::Died;
    }
}

// Kills what is left of the worker's process group (its programs too, e.g. a service start),
// then reaps the worker. A worker that reported is let exit first; the group goes before the
// reaping, while the worker's pid still names it.
int EndWorker(pid_t child, bool reported)
{
    siginfo_t info;
    while (reported && waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    kill(-child, SIGKILL);
    int status = -1;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            status = -1;  // reaped by someone else: the report is what counts
            break;
        }
    }
    return status;
}

[[noreturn]] void RunWorker(const char *szGwRouterIP, int nRules, LUMO_ROUTER_OP_RULE *rgRules, bool lock,
                            int reportFd)
{
    // The worker must not outlive the save that waits for it, and leads a group of its own so
    // that a time-out ends the programs it started as well.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    setpgid(0, 0);
    int ret = SaveRulesCore(szGwRouterIP, nRules, rgRules, nullptr, lock, nullptr, nullptr, nullptr, true);
    unsigned char byte = static_cast<unsigned char>(ret & 0xff);
    ssize_t ignored = write(reportFd, &byte, 1);
    (void)ignored;
    _exit(ret & 0xff);
}

}  // namespace

int SaveRules(const char *szGwRouterIP, int nRules, LUMO_ROUTER_OP_RULE *rgRules,
              LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, bool lock, LUMO_ROUTER_SAVE_RULE_RESULT *result,
              LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg, bool blUpnpNatpmpOnly)
{
    SetRunningTask(PF_RUNNING_TASK_SAVE_RULE);
    int ret = SaveRulesCore(szGwRouterIP, nRules, rgRules, addPortInfo, lock, result, callback, arg, blUpnpNatpmpOnly);
    ClearRunningTask(PF_RUNNING_TASK_SAVE_RULE);
    VLibIPfResetNotification();
    return ret;
}

int VLibSaveRules(const char *szGwRouterIP, int nRules, LUMO_ROUTER_RULE *rgRules,
                  LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, bool lock, LUMO_ROUTER_SAVE_RULE_RESULT *result,
                  LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg)
{
    Prepared p;
    if (!Prepare(p, nRules, rgRules, lock, result))
        return -1;
    int ret;
    if (p.kind == RouterKind::Manual) {
        LUMORouterDebugLog(6, "(%s:%d)Save rule for manual", LUMO_POS);
        ret = SaveRules(szGwRouterIP, p.ops.n, p.ops.ops, addPortInfo, false, result, callback, arg, false);
    } else {
        OpRuleArray merged;
        if (!MergeWithSysSet(merged, p.ops)) {
            SetErr(result, LUMO_LIBLUMOPORTMAP_ERR_SYSTEM);  // the rule file could not be read or is damaged
            return -1;
        }
        LUMORouterDebugLog(6, "(%s:%d)Save rule for upnp/natpmp", LUMO_POS);
        ret = SaveRules(szGwRouterIP, merged.n, merged.ops, addPortInfo, false, result, callback, arg, true);
    }
    if (ret == 0)
        ReloadRelay();
    return ret;
}

int SaveRulesWithTimeout(const char *szGwRouterIP, int nRules, LUMO_ROUTER_OP_RULE *rgRules, bool lock, int nTimeout)
{
    SetRunningTask(PF_RUNNING_TASK_SAVE_RULE);
    lumo::ChildStatusKept keepStatus;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)FAILED to fork", LUMO_POS);
        ClearRunningTask(PF_RUNNING_TASK_SAVE_RULE);
        return -1;
    }
    pid_t child = VLIBCProcFork();
    if (child < 0) {
        close(fds[0]);
        close(fds[1]);
        LUMORouterDebugLog(3, "(%s:%d)FAILED to fork", LUMO_POS);
        ClearRunningTask(PF_RUNNING_TASK_SAVE_RULE);
        return -1;
    }
    if (child == 0) {
        close(fds[0]);
        RunWorker(szGwRouterIP, nRules, rgRules, lock, fds[1]);
    }
    setpgid(child, child);  // as the worker does, so the group exists whichever runs first
    close(fds[1]);
    // A stop of the command ends the worker before anything is undone, then settles what the
    // worker changed on the router as the rule file says.
    lumo::journal::KillOnStop(child);
    lumo::journal::AtStop(&lumo::savemap::TakeBackAfterStop);
    lumo::journal::AtStop(&lumo::KeepRuleDaemonAfterStop);
    unsigned char result = 0;
    WorkerEnd end = WaitReport(fds[0], nTimeout, result);
    close(fds[0]);
    lumo::journal::NoLongerKillOnStop(child);
    int status = EndWorker(child, end == WorkerEnd::Reported);
    int ret = 0;
    if (end == WorkerEnd::TimedOut) {
        // What the killed worker had open (a discovery opening) is taken back at once.
        lumo::journal::SweepDead();
        LUMORouterDebugLog(3, "(%s:%d)FAILED, save rule timeout", LUMO_POS);
        ret = -2;
    } else if (end == WorkerEnd::Died || result != 0) {
        if (end == WorkerEnd::Reported && status < 0)
            status = result << 8;
        LUMORouterDebugLog(3, "(%s:%d)FAILED, nState=%d nRet=%d", LUMO_POS, status, -1);
        ret = -1;
    }
    ClearRunningTask(PF_RUNNING_TASK_SAVE_RULE);
    return ret;
}

int VLibForceSaveRules(LUMO_ROUTER_RULE *rgRules, int nRules, bool lock)
{
    int ret = -1;
    {
        Prepared p;
        if (Prepare(p, nRules, rgRules, lock, nullptr)) {
            SetRunningTask(PF_RUNNING_TASK_SAVE_RULE);
            OpRuleArray merged;
            OpRuleArray *toWrite = &p.ops;
            if (p.kind == RouterKind::Manual) {
                LUMORouterDebugLog(3, "(%s:%d)Force save rule for manual", LUMO_POS);
            } else if (MergeWithSysSet(merged, p.ops)) {
                LUMORouterDebugLog(3, "(%s:%d)Force save rule for upnp/natpmp", LUMO_POS);
                toWrite = &merged;
            } else {
                toWrite = nullptr;
            }
            if (toWrite != nullptr) {
                RouterRuleConfWriterPrivate writer;
                ret = writer.LoadRules(toWrite->n, toWrite->ops) && writer.Sync() ? 0 : -1;
                LUMORouterDebugLog(3, "(%s:%d)nRet = %d", LUMO_POS, ret);
            }
        }
        ClearRunningTask(PF_RUNNING_TASK_SAVE_RULE);
        if (ret == 0)
            ReloadRelay();
    }
    return ret;
}
