// Process helpers: fork and execv with an argument vector, never a shell.
#include "lumoplatform/ChildStatus.hpp"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumoproc.h"
#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <map>
#include <mutex>
#include <string>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

// In the child: standard input from /dev/null, and standard output and error too unless kept.
// A detached daemon keeps none of its starter's streams: a pipe it held (a caller's `$(...)`)
// would never see its end.
void RedirectToDevNull(bool keepStdout, bool keepStderr = true)
{
    int fd = open("/dev/null", O_RDWR);
    if (fd < 0)
        return;
    dup2(fd, STDIN_FILENO);
    if (!keepStdout)
        dup2(fd, STDOUT_FILENO);
    if (!keepStderr)
        dup2(fd, STDERR_FILENO);
    if (fd > STDERR_FILENO)
        close(fd);
}

// In the child, before exec: the program gets only the standard streams. Descriptors above
// them are marked close-on-exec, so the exec report pipe still works if exec fails.
void KeepOnlyStandardStreams()
{
#ifdef CLOSE_RANGE_CLOEXEC
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = 3; fd < max; ++fd)
        fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// In a child: no signal blocked. A command blocks its stop signals for the thread that
// handles them, and a program or a child must not inherit that and outlive a Ctrl-C.
void UnblockSignals()
{
    sigset_t none;
    sigemptyset(&none);
    pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

// In the child of a program the caller waits for: it dies with the caller (a download must not
// run on with parent 1 after its caller was killed). A caller gone already is not waited for.
void DieWithCaller(pid_t caller)
{
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != caller)
        _exit(127);
}

// In the child: exec, or report exec's errno on the close-on-exec pipe and die with 127.
[[noreturn]] void ExecChild(int reportFd, const std::string &realPath, char *const argv[])
{
    UnblockSignals();
    KeepOnlyStandardStreams();
    execv(realPath.c_str(), argv);
    int err = errno;
    ssize_t ignored = write(reportFd, &err, sizeof(err));
    (void)ignored;
    _exit(127);
}

// A pipe whose write end closes when the child's exec succeeds.
struct ExecReport {
    int fds[2] = {-1, -1};
    bool Open() { return pipe2(fds, O_CLOEXEC) == 0; }
    void CloseWriteEnd()
    {
        if (fds[1] >= 0)
            close(fds[1]);
        fds[1] = -1;
    }
    // exec's errno in the child, 0 when the program runs. Waits for the exec (or its failure).
    int ExecErrno()
    {
        CloseWriteEnd();
        int err = 0;
        ssize_t n;
        do {
            n = read(fds[0], &err, sizeof(err));
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof(err)) ? err : 0;
    }
    ~ExecReport()
    {
        CloseWriteEnd();
        if (fds[0] >= 0)
            close(fds[0]);
    }
};

int FailExec(int err)
{
    errno = err;
    VLIBCErrSet(VLIBC_ERR_EXEC);
    return -1;
}

// A caller that ignores SIGCHLD would have the kernel reap our children and lose their exit
// status: while a child we wait for lives, SIGCHLD has its default action (ChildStatus.hpp).
std::mutex gChildStatusMutex;
int gChildStatusUsers = 0;
struct sigaction gSavedChildAction;

void KeepChildStatus()
{
    std::lock_guard<std::mutex> guard(gChildStatusMutex);
    if (gChildStatusUsers++ > 0)
        return;
    struct sigaction current;
    sigaction(SIGCHLD, nullptr, &current);
    gSavedChildAction = current;
    if (current.sa_handler == SIG_IGN || (current.sa_flags & SA_NOCLDWAIT)) {
        struct sigaction dfl;
        memset(&dfl, 0, sizeof(dfl));
        dfl.sa_handler = SIG_DFL;
        sigemptyset(&dfl.sa_mask);
        sigaction(SIGCHLD, &dfl, nullptr);
    }
}

void ReleaseChildStatus()
{
    std::lock_guard<std::mutex> guard(gChildStatusMutex);
    if (gChildStatusUsers == 0 || --gChildStatusUsers > 0)
        return;
    sigaction(SIGCHLD, &gSavedChildAction, nullptr);
}

using lumo::ChildStatusKept;

int WaitExit(pid_t pid)
{
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            VLIBCErrSet(VLIBC_ERR_EXEC);
            return -1;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
        return 0;
    VLIBCErrSet(VLIBC_ERR_EXIT_STATUS);
    return -1;
}

bool Runnable(const std::string &realPath)
{
    if (access(realPath.c_str(), X_OK) != 0) {
        VLIBCErrSet(VLIBC_ERR_EXEC);
        return false;
    }
    return true;
}

// A detached daemon: double fork so it is re-parented and never becomes our zombie.
int StartDetached(const std::string &realPath, char *const argv[])
{
    if (!Runnable(realPath))
        return -1;
    int pipeFd[2];
    ExecReport report;
    if (!report.Open() || pipe2(pipeFd, O_CLOEXEC) != 0) {
        VLIBCErrSet(VLIBC_ERR_EXEC);
        return -1;
    }
    pid_t child = fork();
    if (child < 0) {
        close(pipeFd[0]);
        close(pipeFd[1]);
        VLIBCErrSet(VLIBC_ERR_EXEC);
        return -1;
    }
    if (child == 0) {
        close(pipeFd[0]);
        setsid();
        pid_t grandchild = fork();
        if (grandchild != 0) {
            ssize_t ignored = write(pipeFd[1], &grandchild, sizeof(grandchild));
            (void)ignored;
            _exit(grandchild < 0 ? 1 : 0);
        }
        RedirectToDevNull(false, false);
        ExecChild(report.fds[1], realPath, argv);
    }
    close(pipeFd[1]);
    pid_t daemonPid = -1;
    ssize_t n = read(pipeFd[0], &daemonPid, sizeof(daemonPid));
    close(pipeFd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (n != static_cast<ssize_t>(sizeof(daemonPid)) || daemonPid <= 0) {
        VLIBCErrSet(VLIBC_ERR_EXEC);
        return -1;
    }
    // The daemon is no child of ours (init reaps it), so its exec failure comes only this way.
    if (int err = report.ExecErrno())
        return FailExec(err);
    return static_cast<int>(daemonPid);
}

int RunToEnd(const std::string &realPath, char *const argv[])
{
    if (!Runnable(realPath))
        return -1;
    ExecReport report;
    if (!report.Open()) {
        VLIBCErrSet(VLIBC_ERR_EXEC);
        return -1;
    }
    ChildStatusKept keep;
    fflush(nullptr);
    pid_t caller = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        VLIBCErrSet(VLIBC_ERR_EXEC);
        return -1;
    }
    if (pid == 0) {
        DieWithCaller(caller);
        // A program run to its end tells the library how it went by its exit status; what it
        // prints (wget's progress, iptables' complaints) is not the caller's output.
        int fd = open("/dev/null", O_RDWR);
        if (fd >= 0) {
            dup2(fd, STDIN_FILENO);
            dup2(fd, STDOUT_FILENO);
            dup2(fd, STDERR_FILENO);
            if (fd > STDERR_FILENO)
                close(fd);
        }
        ExecChild(report.fds[1], realPath, argv);
    }
    int err = report.ExecErrno();
    int ret = WaitExit(pid);
    return err != 0 ? FailExec(err) : ret;
}

std::mutex gPopenMutex;
std::map<FILE *, pid_t> gPopenChildren;

std::string ReadProcFile(pid_t pid, const char *name)
{
    std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

std::vector<pid_t> ListPids()
{
    std::vector<pid_t> pids;
    DIR *dir = opendir("/proc");
    if (dir == nullptr)
        return pids;
    while (struct dirent *e = readdir(dir)) {
        char *end = nullptr;
        long v = strtol(e->d_name, &end, 10);
        if (end != e->d_name && *end == '\0' && v > 0)
            pids.push_back(static_cast<pid_t>(v));
    }
    closedir(dir);
    return pids;
}

std::string Basename(const std::string &s)
{
    size_t slash = s.find_last_of('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Name matches comm or argv[0]'s basename; a text with a space matches the whole command line.
bool ProcessMatches(pid_t pid, const std::string &text)
{
    std::string cmdline = ReadProcFile(pid, "cmdline");
    std::vector<std::string> args;
    size_t pos = 0;
    while (pos < cmdline.size()) {
        size_t end = cmdline.find('\0', pos);
        if (end == std::string::npos)
            end = cmdline.size();
        args.push_back(cmdline.substr(pos, end - pos));
        pos = end + 1;
    }
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i)
        joined += (i ? " " : "") + args[i];
    if (!joined.empty() && joined == text)
        return true;
    if (!args.empty() && (Basename(args[0]) == text || args[0] == text))
        return true;
    if (text.find(' ') != std::string::npos)
        return false;
    std::string comm = ReadProcFile(pid, "comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return !comm.empty() && comm == text.substr(0, 15);
}

bool IsZombieOrGone(pid_t pid)
{
    std::string stat = ReadProcFile(pid, "stat");
    if (stat.empty())
        return kill(pid, 0) != 0 && errno == ESRCH;
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() &&
           (stat[paren + 2] == 'Z' || stat[paren + 2] == 'X');
}

std::vector<pid_t> FindByName(const std::string &text)
{
    std::vector<pid_t> found;
    pid_t self = getpid();
    for (pid_t pid : ListPids())
        if (pid != self && ProcessMatches(pid, text) && !IsZombieOrGone(pid))
            found.push_back(pid);
    return found;
}

void SleepMs(long ms)
{
    struct timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

}  // namespace

lumo::ChildStatusKept::ChildStatusKept() { KeepChildStatus(); }
lumo::ChildStatusKept::~ChildStatusKept() { ReleaseChildStatus(); }

extern "C" {

int VLIBCExec(const char *szPath, int nArg1, int nArg2, int nArg3, int nArg4)
{
    (void)nArg1;
    (void)nArg2;
    (void)nArg3;
    (void)nArg4;
    if (szPath == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    char *argv[] = {const_cast<char *>(szPath), nullptr};
    return StartDetached(lumo::RootPath(szPath), argv);
}

int VLIBCExecl(const char *szPath, int nFlags, ...)
{
    (void)nFlags;
    if (szPath == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::vector<char *> argv;
    va_list args;
    va_start(args, nFlags);
    while (const char *arg = va_arg(args, const char *))
        argv.push_back(const_cast<char *>(arg));
    va_end(args);
    if (argv.empty())
        argv.push_back(const_cast<char *>(szPath));
    argv.push_back(nullptr);
    return RunToEnd(lumo::RootPath(szPath), argv.data());
}

int VLIBCExecv(const char *szPath, char *const rgszArgv[], int blWait)
{
    if (szPath == nullptr || rgszArgv == nullptr || rgszArgv[0] == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string realPath = lumo::RootPath(szPath);
    return blWait ? RunToEnd(realPath, rgszArgv) : StartDetached(realPath, rgszArgv);
}

FILE *VLIBCPopenv(const char *szPath, const char *szMode, char *const rgszArgv[])
{
    if (szPath == nullptr || szMode == nullptr || strcmp(szMode, "r") != 0 || rgszArgv == nullptr ||
        rgszArgv[0] == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    std::string realPath = lumo::RootPath(szPath);
    if (!Runnable(realPath))
        return nullptr;
    int fds[2];
    ExecReport report;
    if (!report.Open() || pipe2(fds, O_CLOEXEC) != 0) {
        VLIBCErrSet(VLIBC_ERR_EXEC);
        return nullptr;
    }
    KeepChildStatus();  // until VLIBCPclose has the exit status
    fflush(nullptr);
    pid_t caller = getpid();
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        ReleaseChildStatus();
        VLIBCErrSet(VLIBC_ERR_EXEC);
        return nullptr;
    }
    if (pid == 0) {
        DieWithCaller(caller);
        dup2(fds[1], STDOUT_FILENO);
        RedirectToDevNull(true);
        ExecChild(report.fds[1], realPath, rgszArgv);
    }
    close(fds[1]);
    int err = report.ExecErrno();
    FILE *stream = err != 0 ? nullptr : fdopen(fds[0], "r");
    if (stream == nullptr) {
        close(fds[0]);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        ReleaseChildStatus();
        if (err != 0)
            FailExec(err);
        else
            VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    std::lock_guard<std::mutex> guard(gPopenMutex);
    gPopenChildren[stream] = pid;
    return stream;
}

int VLIBCPclose(FILE *pStream)
{
    if (pStream == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    pid_t pid = -1;
    {
        std::lock_guard<std::mutex> guard(gPopenMutex);
        auto it = gPopenChildren.find(pStream);
        if (it != gPopenChildren.end()) {
            pid = it->second;
            gPopenChildren.erase(it);
        }
    }
    fclose(pStream);
    if (pid < 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int status = 0;
    int waited;
    while ((waited = static_cast<int>(waitpid(pid, &status, 0))) < 0 && errno == EINTR) {
    }
    ReleaseChildStatus();
    if (waited < 0) {
        VLIBCErrSet(VLIBC_ERR_EXEC);
        return -1;
    }
    if (!WIFEXITED(status)) {
        VLIBCErrSet(VLIBC_ERR_EXIT_STATUS);
        return -1;
    }
    return WEXITSTATUS(status);
}

pid_t VLIBCProcFork(void)
{
    fflush(nullptr);
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    UnblockSignals();
    // SIGKILL rather than SIGHUP: a caller that ignores SIGHUP would pass that on.
    DieWithCaller(parent);
    return 0;
}

int VLIBCIsProcAlive(const char *szNameOrCmdline)
{
    if (szNameOrCmdline == nullptr || *szNameOrCmdline == '\0')
        return 0;
    return FindByName(szNameOrCmdline).empty() ? 0 : 1;
}

int VLIBCProcAlive(pid_t pid)
{
    if (pid <= 0)
        return 0;
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return 0;
    return IsZombieOrGone(pid) ? 0 : 1;
}

int VLIBCReadPidFile(const char *szPath)
{
    if (szPath == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string text;
    lumo::ReadResult r = lumo::ReadRegularFileReal(lumo::RootPath(szPath), 4096, text);
    if (r != lumo::ReadResult::Ok) {
        if (r == lumo::ReadResult::Missing)
            VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    const char *buf = text.c_str();
    char *end = nullptr;
    long v = strtol(buf, &end, 10);
    if (end == buf || v <= 0 || v > 0x3fffffff) {
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return -1;
    }
    return static_cast<int>(v);
}

int VLIBCKill(const char *szName, int blWait)
{
    if (szName == nullptr || *szName == '\0') {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::vector<pid_t> pids = FindByName(szName);
    for (pid_t pid : pids)
        kill(pid, SIGTERM);
    if (!blWait)
        return static_cast<int>(pids.size());
    for (int i = 0; i < 60; ++i) {
        bool anyAlive = false;
        for (pid_t pid : pids)
            anyAlive = anyAlive || VLIBCProcAlive(pid);
        if (!anyAlive)
            return static_cast<int>(pids.size());
        SleepMs(50);
    }
    for (pid_t pid : pids)
        if (VLIBCProcAlive(pid))
            kill(pid, SIGKILL);
    return static_cast<int>(pids.size());
}

}  // extern "C"

extern "C" int VLIBCProcNameMatch(pid_t pid, const char *szName)
{
    if (pid <= 0 || szName == nullptr || *szName == '\0' || !VLIBCProcAlive(pid))
        return 0;
    return ProcessMatches(pid, szName) ? 1 : 0;
}
