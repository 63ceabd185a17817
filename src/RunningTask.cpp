// Running-task registry: which process runs each long task, in /tmp/pfRunningTask.
#include "lumoportmap/RunningTask.h"

#include "LockFailure.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

// Keeps a file of key/value entries that says which process runs each long task, and answers who
// runs one now. SetRunningTask writes "PID START" under the task's key, GetRunningTask returns the
// pid while that process lives and drops the entry once it does not, and ClearRunningTask removes
// the key. The three serialize through a Locker on one lock file, which is not re-entrant: code
// that holds it must not call another of the three. The first registration also installs a stop
// handler that clears this process's own entries.
const char *SZ_TASK_COMPATIBILITY_TEST = "compatibility_test";
const char *SZ_TASK_SAVE_RULE = "save_rule";
const char *SZ_TASK_TEST_RULE = "test_rule";
const char *SZ_TASK_ROUTER_DETECT = "router_detect";

namespace {

// One value per thread, so a caller reads the reason of its own failed lock. A successful lock
// does not reset it, so it has meaning just after a failure.
thread_local LUMO_LIBLUMOPORTMAP_ERR lastLockFailure = LUMO_LIBLUMOPORTMAP_ERR_CONFLICT;

}  // namespace

LUMO_LIBLUMOPORTMAP_ERR lumo::LastLockFailure() { return lastLockFailure; }

void lumo::SetLastLockFailure(LUMO_LIBLUMOPORTMAP_ERR err) { lastLockFailure = err; }

Locker::Locker(const char *path) : fd(-1)
{
    if (path == nullptr || *path == '\0')
        return;
    const std::string real = lumo::RootPath(path);
    // O_NOFOLLOW makes the open fail when the last path component is a symbolic link. O_CLOEXEC
    // keeps an exec'd program from inheriting the descriptor and with it the lock.
    fd = open(real.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        lumo::SetLastLockFailure(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM);
        LUMOPFDLog(3, "(%s:%d)lock %s failed: cannot open it: %s", LUMO_POS, real.c_str(), strerror(errno));
        return;
    }
    int ret;
    // Waits without a time limit; a signal that interrupts the wait starts it again and is not
    // taken for a failure.
    do {
        ret = flock(fd, LOCK_EX);
    } while (ret != 0 && errno == EINTR);
    if (ret != 0) {
        lumo::SetLastLockFailure(LUMO_LIBLUMOPORTMAP_ERR_CONFLICT);
        LUMOPFDLog(3, "(%s:%d)lock %s failed: %s", LUMO_POS, real.c_str(), strerror(errno));
        // A guard that holds no lock must not pass for a valid one.
        close(fd);
        fd = -1;
    }
}

Locker::~Locker()
{
    if (fd >= 0) {
        // An explicit unlock frees the lock even if a forked child still has a copy of the
        // descriptor; close alone would leave it held until that copy is gone too.
        flock(fd, LOCK_UN);
        close(fd);
    }
}

namespace {

const char *TaskKey(PF_RUNNING_TASK enTask)
{
    switch (enTask) {
    case PF_RUNNING_TASK_COMPATIBILITY_TEST: return SZ_TASK_COMPATIBILITY_TEST;
    case PF_RUNNING_TASK_SAVE_RULE: return SZ_TASK_SAVE_RULE;
    case PF_RUNNING_TASK_TEST_RULE: return SZ_TASK_TEST_RULE;
    case PF_RUNNING_TASK_ROUTER_DETECT: return SZ_TASK_ROUTER_DETECT;
    }
    // Reached for a value outside the enumeration; the callers then leave the registry alone.
    return nullptr;
}

// Caller holds the registry lock.
void RemoveTaskKey(const char *szTask)
{
    if (VLIBCFileRemoveKey(LUMO_PF_RUNNING_TASK_FILE, szTask) < 0)
        LUMOPFDLog(3, "(%s:%d)remove running task key failed, szTask=%s[0x%04X %s:%d]", LUMO_POS, szTask,
                   VLIBC_ERR_TRIPLE);
}

// "PID START": the start time (from /proc/PID/stat) tells a registered process from another
// that got its pid after it died. An entry of the pid alone (an older writer) is taken as is.
bool RegisteredProcessAlive(const char *value)
{
    char *end = nullptr;
    long pid = strtol(value, &end, 10);
    // Checked before the narrowing to pid_t. Text without a number gives 0 and ends here as well.
    if (pid <= 0 || pid > 0x3fffffff)
        return false;
    if (*end != ' ')
        return VLIBCProcAlive(static_cast<pid_t>(pid)) != 0;
    lumo::journal::Process process;
    process.pid = static_cast<pid_t>(pid);
    process.start = strtoull(end + 1, nullptr, 10);
    // "812 45901" gives pid 812 and start 45901, and both must match a live process. A missing or
    // unreadable start parses as 0 and counts as dead.
    return process.start != 0 && lumo::journal::Alive(process);
}

// The stop path of a command: the tasks this process registered end with it.
void ClearTasksOfThisProcess()
{
    for (PF_RUNNING_TASK task : {PF_RUNNING_TASK_COMPATIBILITY_TEST, PF_RUNNING_TASK_SAVE_RULE,
                                 PF_RUNNING_TASK_TEST_RULE, PF_RUNNING_TASK_ROUTER_DETECT})
        if (GetRunningTask(task) == getpid())
            ClearRunningTask(task);
}

}  // namespace

void SetRunningTask(PF_RUNNING_TASK enTask)
{
    const char *szTask = TaskKey(enTask);
    if (szTask == nullptr)
        return;
    Locker locker(LUMO_PF_RUNNING_TASK_LOCK_FILE);
    if (!locker.IsValid()) {
        LUMOPFDLog(3, "(%s:%d)locker is not valid, SetRunningTask(%d) failed", LUMO_POS, enTask);
        return;
    }
    // Installed before the entry is written, so a stop right after the write already finds the
    // handler.
    lumo::journal::AtStop(&ClearTasksOfThisProcess);
    const lumo::journal::Process self = lumo::journal::Self();
    char szPid[1024];
    snprintf(szPid, sizeof(szPid), "%d %llu", static_cast<int>(self.pid), self.start);
    if (VLIBCFileSetKeyValue(LUMO_PF_RUNNING_TASK_FILE, szTask, szPid, 0) < 0)
        LUMOPFDLog(3, "(%s:%d)set running task key failed, szTask=%s, szPid=%s[0x%04X %s:%d]", LUMO_POS, szTask,
                   szPid, VLIBC_ERR_TRIPLE);
}

void ClearRunningTask(PF_RUNNING_TASK enTask)
{
    const char *szTask = TaskKey(enTask);
    if (szTask == nullptr)
        return;
    Locker locker(LUMO_PF_RUNNING_TASK_LOCK_FILE);
    if (!locker.IsValid()) {
        LUMOPFDLog(3, "(%s:%d)locker is not valid, ClearRunningTask(%d) failed", LUMO_POS, enTask);
        return;
    }
    // Removes the key whichever process it names; a caller that means just its own entry compares
    // the pid first, as ClearTasksOfThisProcess does.
    RemoveTaskKey(szTask);
}

// Returns the pid of the live process, or -1 when there is none, the task is unknown or the lock
// cannot be had. A read may also delete a stale entry, which is why it takes the exclusive lock.
int GetRunningTask(PF_RUNNING_TASK enTask)
{
    const char *szTask = TaskKey(enTask);
    if (szTask == nullptr)
        return -1;
    Locker locker(LUMO_PF_RUNNING_TASK_LOCK_FILE);
    if (!locker.IsValid()) {
        LUMOPFDLog(3, "(%s:%d)locker is not valid, GetRunningTask(%d) failed", LUMO_POS, enTask);
        return -1;
    }
    char szPid[1024] = {0};
    if (VLIBCFileGetKeyValue(LUMO_PF_RUNNING_TASK_FILE, szTask, szPid, sizeof(szPid), 0) <= 0)
        return -1;
    if (!isdigit(static_cast<unsigned char>(szPid[0]))) {
        // ClearRunningTask here would wait forever for the lock this function holds.
        RemoveTaskKey(szTask);
        return -1;
    }
    if (RegisteredProcessAlive(szPid))
        return static_cast<int>(strtol(szPid, nullptr, 10));
    RemoveTaskKey(szTask);
    return -1;
}

int VLibGetLibLumoPortMapRunningTask(LUMO_LIBLUMOPORTMAP_TASK *enTask)
{
    if (enTask == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)enTask is NULL", LUMO_POS);
        return -1;
    }
    // The order is the order of precedence when several tasks run.
    const PF_RUNNING_TASK order[] = {PF_RUNNING_TASK_COMPATIBILITY_TEST, PF_RUNNING_TASK_TEST_RULE,
                                     PF_RUNNING_TASK_SAVE_RULE, PF_RUNNING_TASK_ROUTER_DETECT};
    // Each query takes the lock anew, so the answer is not a snapshot of one moment. The cast
    // relies on both enumerations giving these tasks the same numbers.
    for (PF_RUNNING_TASK task : order) {
        if (GetRunningTask(task) > 0) {
            *enTask = static_cast<LUMO_LIBLUMOPORTMAP_TASK>(task);
            return 0;
        }
    }
    *enTask = LUMO_LIBLUMOPORTMAP_TASK_NONE;
    return 0;
}
