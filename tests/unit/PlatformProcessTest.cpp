// Process helpers: argument vectors without a shell, exit statuses, pid files, name look-ups.
#include "TestRoot.hpp"

#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

using lumotest::RootTest;

class PlatformProcessTest : public RootTest {};

TEST_F(PlatformProcessTest, ExeclPassesArgumentsUntouched)
{
    root.InstallRecorder("/sbin/tool");
    ASSERT_EQ(0, VLIBCExecl("/sbin/tool", 187, "tool", "-A", "a b", "$(touch x)", ";", nullptr));
    EXPECT_EQ((std::vector<std::string>{"-A a b $(touch x) ;"}), root.Calls("/sbin/tool"));
    EXPECT_FALSE(root.Exists("/x"));
}

TEST_F(PlatformProcessTest, ExecResultsFollowTheExitStatus)
{
    root.InstallRecorder("/bin/ok", "", 0);
    root.InstallRecorder("/bin/fails", "", 3);
    char *okArgv[] = {const_cast<char *>("ok"), nullptr};
    char *failArgv[] = {const_cast<char *>("fails"), nullptr};
    EXPECT_EQ(0, VLIBCExecv("/bin/ok", okArgv, 1));
    EXPECT_GT(0, VLIBCExecv("/bin/fails", failArgv, 1));
    EXPECT_EQ(VLIBC_ERR_EXIT_STATUS, VLIBCErrGet());
    EXPECT_GT(0, VLIBCExecl("/bin/missing", 187, "missing", nullptr));
    EXPECT_EQ(VLIBC_ERR_EXEC, VLIBCErrGet());
}

// Executables the kernel refuses: each way of starting one fails with exec's own errno.
TEST_F(PlatformProcessTest, ProgramsTheKernelRefusesFailToStart)
{
    struct Case {
        const char *what;
        const char *content;
        int err;
    } cases[] = {
        {"missing interpreter", "#!/nonexistent/interpreter\n", ENOENT},
        {"not a program", "\x7f" "ELF garbage that is no program\n", ENOEXEC},
    };
    for (const Case &c : cases) {
        root.WriteFile("/sbin/broken", c.content, 0755);
        char *argv[] = {const_cast<char *>("broken"), nullptr};
        struct Start {
            const char *how;
            std::function<bool()> fails;
        } starts[] = {
            {"VLIBCExec", [] { return VLIBCExec("/sbin/broken", 0, 0, 0, 0) == -1; }},
            {"VLIBCExecv detached", [&] { return VLIBCExecv("/sbin/broken", argv, 0) == -1; }},
            {"VLIBCExecv waited", [&] { return VLIBCExecv("/sbin/broken", argv, 1) == -1; }},
            {"VLIBCExecl", [] { return VLIBCExecl("/sbin/broken", 0, "broken", nullptr) == -1; }},
            {"VLIBCPopenv", [&] { return VLIBCPopenv("/sbin/broken", "r", argv) == nullptr; }},
        };
        for (const Start &start : starts) {
            errno = 0;
            EXPECT_TRUE(start.fails()) << c.what << ", " << start.how;
            EXPECT_EQ(c.err, errno) << c.what << ", " << start.how;
            EXPECT_EQ(VLIBC_ERR_EXEC, VLIBCErrGet()) << c.what << ", " << start.how;
        }
    }
}

// A program that itself exits with 127 ran: its status is an exit status, not a failed start.
TEST_F(PlatformProcessTest, ExitStatus127IsTheProgramsOwn)
{
    root.InstallRecorder("/bin/ends127", "", 127);
    EXPECT_EQ(-1, VLIBCExecl("/bin/ends127", 0, "ends127", nullptr));
    EXPECT_EQ(VLIBC_ERR_EXIT_STATUS, VLIBCErrGet());
}

TEST_F(PlatformProcessTest, StartedDaemonGetsOnlyTheStandardStreams)
{
    int leaked = open("/dev/null", O_RDONLY);  // no close-on-exec, as a careless caller leaves it
    ASSERT_GE(leaked, 0);
    ASSERT_EQ(77, dup2(leaked, 77));
    const std::string out = root.Path("/tmp/fds");
    root.MakeDir("/tmp");
    root.InstallProgram("/sbin/daemon",
                        "streams=$(for fd in 0 1 2; do readlink /proc/$$/fd/$fd; done)\n"
                        "for fd in 0 1 2 77 " + std::to_string(leaked) + "; do [ -e /proc/$$/fd/$fd ] && printf '%s ' $fd; done > " +
                            out + ".part; echo \"$streams\" >> " + out + ".part; mv " + out + ".part " + out + "\n");
    ASSERT_GT(VLIBCExec("/sbin/daemon", 0, 0, 0, 0), 0);
    for (int i = 0; i < 200 && !root.Exists("/tmp/fds"); ++i)
        usleep(10000);
    close(77);
    close(leaked);
    // The three standard streams on /dev/null: a caller's pipe (its `$(...)`) is not held open.
    EXPECT_EQ("0 1 2 /dev/null\n/dev/null\n/dev/null\n", root.ReadFile("/tmp/fds"));
}

// A caller that ignores SIGCHLD has its children reaped by the kernel unless we prevent it.
TEST_F(PlatformProcessTest, IgnoredSigchldStillGivesTheRealExitStatus)
{
    root.InstallRecorder("/bin/ok", "", 0);
    root.InstallRecorder("/bin/fails", "", 3);
    root.InstallRecorder("/usr/bin/show", "text\n", 4);
    struct sigaction ignore, old;
    memset(&ignore, 0, sizeof(ignore));
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(0, sigaction(SIGCHLD, &ignore, &old));
    int ok = VLIBCExecl("/bin/ok", 0, "ok", nullptr);
    int fails = VLIBCExecl("/bin/fails", 0, "fails", nullptr);
    int failsErr = VLIBCErrGet();
    char *argv[] = {const_cast<char *>("show"), nullptr};
    FILE *f = VLIBCPopenv("/usr/bin/show", "r", argv);
    char line[16] = {0};
    bool read = f != nullptr && fgets(line, sizeof(line), f) != nullptr;
    int closed = f ? VLIBCPclose(f) : -2;
    struct sigaction after;
    sigaction(SIGCHLD, &old, &after);
    EXPECT_EQ(0, ok);
    EXPECT_EQ(-1, fails);
    EXPECT_EQ(VLIBC_ERR_EXIT_STATUS, failsErr);
    EXPECT_TRUE(read);
    EXPECT_EQ(4, closed);
    EXPECT_EQ(SIG_IGN, after.sa_handler);  // the caller's choice is back
}

// A program the caller waits for, and a forked child, die with a caller that is killed, and a
// stop signal the caller blocks (a command's signal thread) is not blocked in them.
TEST_F(PlatformProcessTest, ChildrenDieWithTheirCallerAndStartUnblocked)
{
    const std::string pidFile = root.Path("/calls/program.pid");
    const std::string maskFile = root.Path("/calls/program.mask");
    root.InstallProgram("/bin/slow", "grep SigBlk /proc/$$/status > \"" + maskFile + "\"\necho $$ > \"" + pidFile +
                                         ".new\"\nmv \"" + pidFile + ".new\" \"" + pidFile + "\"\nexec sleep 30");
    pid_t caller = fork();
    if (caller == 0) {
        sigset_t stops;
        sigemptyset(&stops);
        sigaddset(&stops, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &stops, nullptr);
        pid_t forked = VLIBCProcFork();
        if (forked == 0) {
            pause();
            _exit(0);
        }
        VLIBCExecl("/bin/slow", 0, "/bin/slow", nullptr);
        _exit(0);
    }
    std::string text;
    for (int i = 0; i < 200 && (text = root.ReadFile("/calls/program.pid")).empty(); ++i)
        usleep(10000);
    ASSERT_FALSE(text.empty());
    pid_t program = static_cast<pid_t>(atoi(text.c_str()));
    EXPECT_EQ(std::string::npos, root.ReadFile("/calls/program.mask").find_first_not_of("SigBlk:\t0\n"))
        << root.ReadFile("/calls/program.mask");
    kill(caller, SIGKILL);
    waitpid(caller, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        gone = VLIBCProcAlive(program) == 0;
        usleep(10000);
    }
    EXPECT_TRUE(gone) << "the program outlived its killed caller";
}

TEST_F(PlatformProcessTest, PopenReadsStandardOutput)
{
    root.InstallRecorder("/usr/bin/show", "line one\nline two\n");
    char *argv[] = {const_cast<char *>("show"), const_cast<char *>("arg"), nullptr};
    FILE *f = VLIBCPopenv("/usr/bin/show", "r", argv);
    ASSERT_NE(nullptr, f);
    char line[64];
    ASSERT_NE(nullptr, fgets(line, sizeof(line), f));
    EXPECT_STREQ("line one\n", line);
    ASSERT_NE(nullptr, fgets(line, sizeof(line), f));
    EXPECT_STREQ("line two\n", line);
    EXPECT_EQ(0, VLIBCPclose(f));
    EXPECT_EQ(nullptr, VLIBCPopenv("/usr/bin/show", "w", argv));
}

TEST_F(PlatformProcessTest, PidFilesAndAliveChecks)
{
    root.WriteFile("/var/run/d.pid", std::to_string(getpid()) + "\n");
    EXPECT_EQ(getpid(), VLIBCReadPidFile("/var/run/d.pid"));
    for (const char *bad : {"", "abc", "-5", "0"}) {
        root.WriteFile("/var/run/bad.pid", bad);
        EXPECT_EQ(-1, VLIBCReadPidFile("/var/run/bad.pid")) << bad;
    }
    EXPECT_EQ(-1, VLIBCReadPidFile("/var/run/none.pid"));

    EXPECT_TRUE(VLIBCProcAlive(getpid()));
    pid_t child = fork();
    if (child == 0)
        _exit(0);
    // An exited child that was not reaped yet is a zombie, which counts as dead.
    usleep(100000);
    EXPECT_FALSE(VLIBCProcAlive(child));
    waitpid(child, nullptr, 0);
    EXPECT_FALSE(VLIBCProcAlive(child));
}

TEST_F(PlatformProcessTest, DaemonFoundByNameAndCommandLineThenKilled)
{
    root.InstallProgram("/usr/sbin/lumofaked", "exec sleep 29.7531");
    int pid = VLIBCExec("/usr/sbin/lumofaked", 0, 0, 0, 0);
    ASSERT_GT(pid, 0);
    // The script execs sleep, so look for it by the name it runs under.
    for (int i = 0; i < 50 && !VLIBCIsProcAlive("sleep 29.7531"); ++i)
        usleep(20000);
    EXPECT_EQ(1, VLIBCIsProcAlive("sleep 29.7531"));
    EXPECT_EQ(0, VLIBCIsProcAlive("sleep 29.7532"));
    EXPECT_TRUE(VLIBCProcAlive(pid));
    EXPECT_GE(VLIBCKill("sleep 29.7531", 1), 0);
    kill(pid, SIGKILL);
    for (int i = 0; i < 50 && VLIBCProcAlive(pid); ++i)
        usleep(20000);
    EXPECT_FALSE(VLIBCProcAlive(pid));
}

// A started daemon holds none of its starter's streams: a caller reading the starter's output
// through a pipe sees its end when the starter ends, not when the daemon does.
TEST_F(PlatformProcessTest, StartedDaemonLeavesTheCallersStreams)
{
    root.MakeDir("/tmp");
    root.InstallProgram("/sbin/daemon", "sleep 5\n");
    int fds[2];
    ASSERT_EQ(0, pipe(fds));
    pid_t starter = fork();
    if (starter == 0) {
        dup2(fds[1], STDOUT_FILENO);
        dup2(fds[1], STDERR_FILENO);
        close(fds[0]);
        close(fds[1]);
        _exit(VLIBCExec("/sbin/daemon", 0, 0, 0, 0) > 0 ? 0 : 1);
    }
    close(fds[1]);
    int status = -1;
    ASSERT_EQ(starter, waitpid(starter, &status, 0));
    EXPECT_EQ(0, WEXITSTATUS(status));
    pollfd p{fds[0], POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 2000)) << "the daemon still holds the caller's output";
    char c;
    EXPECT_EQ(0, read(fds[0], &c, 1)) << "end of the output";
    close(fds[0]);
    VLIBCKill("daemon", 0);
}
