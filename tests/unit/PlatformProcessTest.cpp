// Process helpers: argument vectors without a shell, exit statuses, pid files, name look-ups.
#include "TestRoot.hpp"

#include "lumoplatform/vlibc.h"

#include <csignal>
#include <cstring>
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
