// The configuration lock across processes and the running-task registry.
#include "lumoplatform/Journal.hpp"
#include "TestRoot.hpp"

#include "lumoportmap/RunningTask.h"
#include "lumoplatform/vlibc.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using lumotest::RootTest;

namespace {


// Reads the entry directly, without the checks GetRunningTask makes, so a test can tell whether an
// entry was really removed or merely not reported. Any result of 0 or below counts as absent.
std::string RegistryValue(lumotest::TestRoot &root, const char *key)
{
    char buf[64] = {0};
    (void)root;
    return VLIBCFileGetKeyValue(LUMO_PF_RUNNING_TASK_FILE, key, buf, sizeof(buf), 0) > 0 ? buf : "<absent>";
}

}  // namespace

class RunningTaskTest : public RootTest {};

// A FIFO planted at the registry hung every user while it held the lock; a link to /dev/zero
// grew the process without bound.
TEST_F(RunningTaskTest, PlantedNonRegularRegistryIsReplaced)
{
    struct Case {
        const char *what;
        std::function<int(const char *)> plant;
    } cases[] = {
        {"fifo", [](const char *p) { return mkfifo(p, 0666); }},
        {"link to /dev/zero", [](const char *p) { return symlink("/dev/zero", p); }},
    };
    for (const Case &c : cases) {
        root.MakeDir("/tmp");
        // The previous round leaves a regular file here, and mkfifo and symlink both fail if the
        // path already exists.
        root.Remove(LUMO_PF_RUNNING_TASK_FILE);
        ASSERT_EQ(0, c.plant(root.Path(LUMO_PF_RUNNING_TASK_FILE).c_str())) << c.what;
        // The time limit turns a hang on the planted file into a failed test. Status 1 means a
        // task was reported before one was set, and 2 that the entry just written did not come
        // back with the pid of the process running the lambda.
        int status = lumotest::ExitStatusWithin(10, [] {
            if (GetRunningTask(PF_RUNNING_TASK_SAVE_RULE) != -1)
                return 1;
            SetRunningTask(PF_RUNNING_TASK_SAVE_RULE);
            return GetRunningTask(PF_RUNNING_TASK_SAVE_RULE) == getpid() ? 0 : 2;
        });
        EXPECT_EQ(0, status) << c.what;
        struct stat st;
        // lstat looks at the entry itself. stat would follow a link that was still there and
        // describe its target instead.
        ASSERT_EQ(0, lstat(root.Path(LUMO_PF_RUNNING_TASK_FILE).c_str(), &st));
        EXPECT_TRUE(S_ISREG(st.st_mode)) << c.what;
    }
}

TEST_F(RunningTaskTest, SecondProcessWaitsForTheLock)
{
    int fd = VLibLumoPortMapLock();
    ASSERT_GE(fd, 0);
    int pipeFd[2];
    // The child reports through this pipe with one byte: L if it got the lock, F if locking
    // failed.
    ASSERT_EQ(0, pipe(pipeFd));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFd[0]);
        int childFd = VLibLumoPortMapLock();
        char c = childFd >= 0 ? 'L' : 'F';
        ssize_t ignored = write(pipeFd[1], &c, 1);
        (void)ignored;
        VLibLumoPortMapUnLock(childFd);
        // _exit leaves without running the exit handlers and stream flushes copied from the test
        // process.
        _exit(0);
    }
    // With this end still open here, the read below would never see end of file if the child died
    // without writing, and would block.
    close(pipeFd[1]);
    // While we hold the lock the child must not get it.
    fd_set set;
    FD_ZERO(&set);
    FD_SET(pipeFd[0], &set);
    struct timeval tv{0, 300000};
    // 0 means that 300000 microseconds, 0.3 s, passed with nothing to read. A byte from the child,
    // or its end of the pipe closing, would give 1.
    EXPECT_EQ(0, select(pipeFd[0] + 1, &set, nullptr, nullptr, &tv));
    // The unlock must come before the read: the child waits for the lock and the read waits for
    // the child.
    EXPECT_EQ(0, VLibLumoPortMapUnLock(fd));
    char c = 0;
    ASSERT_EQ(1, read(pipeFd[0], &c, 1));
    EXPECT_EQ('L', c);
    close(pipeFd[0]);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
}

TEST_F(RunningTaskTest, UnlockOfNegativeDescriptorDoesNothing)
{
    // The negative value itself comes back, not a general -1, as the -5 and -3 below show.
    EXPECT_EQ(-1, VLibLumoPortMapUnLock(-1));
    EXPECT_EQ(-5, VLibLumoPortMapUnLock(-5));
    int fd = -3;
    EXPECT_EQ(-3, unlock_file(fd));
}

TEST_F(RunningTaskTest, LockFailsWhenTheFileCannotBeOpened)
{
    // A regular file used as a directory makes the open fail whatever rights the test runs with.
    root.WriteFile("/tmp/notadir", "x");
    // Starting from 7 shows that lock_file itself sets the descriptor to -1 on failure.
    int fd = 7;
    EXPECT_FALSE(lock_file("/tmp/notadir/routerconf.lock", fd));
    EXPECT_EQ(-1, fd);
    // The message names the file as opened, under the root, and why it could not be.
    EXPECT_TRUE(root.Logged("can not open lock file=" + root.Path("/tmp/notadir/routerconf.lock") +
                            ", fdLock=-1 err=Not a directory"));
}

TEST_F(RunningTaskTest, RegistryRecordsAndClears)
{
    SetRunningTask(PF_RUNNING_TASK_SAVE_RULE);
    // An entry holds the pid and the start time of the process, separated by a space. The start
    // time tells the process from a later one with the same pid.
    EXPECT_EQ(std::to_string(getpid()) + " " + std::to_string(lumo::journal::Self().start),
              RegistryValue(root, "save_rule"));
    EXPECT_EQ(getpid(), GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_TEST_RULE));
    ClearRunningTask(PF_RUNNING_TASK_SAVE_RULE);
    EXPECT_EQ("<absent>", RegistryValue(root, "save_rule"));
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));
}

TEST_F(RunningTaskTest, StaleAndMalformedEntriesAreRemoved)
{
    struct Case {
        const char *key;
        PF_RUNNING_TASK task;
        std::string value;
    };
    // The values are a dead pid, an empty text, a text that is no number, a negative number and a
    // live pid with the wrong start time. A negative pid matters because kill() would take it as a
    // process group. The key test_rule can be used twice since the first query removes its entry.
    const Case cases[] = {
        {"save_rule", PF_RUNNING_TASK_SAVE_RULE, std::to_string(lumotest::DeadPid())},
        {"test_rule", PF_RUNNING_TASK_TEST_RULE, ""},
        {"router_detect", PF_RUNNING_TASK_ROUTER_DETECT, "x12"},
        {"compatibility_test", PF_RUNNING_TASK_COMPATIBILITY_TEST, "-4"},
        // A live pid that another process got after the registered one died: its start time
        // differs, and a stop must not signal it.
        {"test_rule", PF_RUNNING_TASK_TEST_RULE,
         std::to_string(getpid()) + " " + std::to_string(lumo::journal::Self().start + 1)},
    };
    for (const Case &c : cases) {
        ASSERT_EQ(0, VLIBCFileSetKeyValue(LUMO_PF_RUNNING_TASK_FILE, c.key, c.value.c_str(), 0));
        EXPECT_EQ(-1, GetRunningTask(c.task)) << c.key;
        EXPECT_EQ("<absent>", RegistryValue(root, c.key)) << c.key;
    }
}

TEST_F(RunningTaskTest, OutOfRangeTaskTouchesNothing)
{
    EXPECT_EQ(-1, GetRunningTask(static_cast<PF_RUNNING_TASK>(9)));
    SetRunningTask(static_cast<PF_RUNNING_TASK>(0));
    EXPECT_FALSE(root.Exists(LUMO_PF_RUNNING_TASK_FILE));
    // Even the lock file is not created, so the range check has to come before locking.
    EXPECT_FALSE(root.Exists(LUMO_PF_RUNNING_TASK_LOCK_FILE));
}

TEST_F(RunningTaskTest, QueryReportsTheFirstRunningTaskInPrecedence)
{
    // Starting with a task other than NONE shows that the query writes its result also when
    // nothing runs.
    LUMO_LIBLUMOPORTMAP_TASK task = LUMO_LIBLUMOPORTMAP_TASK_SAVE_RULE;
    ASSERT_EQ(0, VLibGetLibLumoPortMapRunningTask(&task));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_TASK_NONE, task);

    // The sleeper provides a live pid other than the test's own. It stays in pause() until the
    // SIGKILL below.
    pid_t sleeper = fork();
    if (sleeper == 0) {
        pause();
        _exit(0);
    }
    std::string live = std::to_string(sleeper);
    // These entries hold a pid without a start time and still count as running. Of the three,
    // test_rule is reported although save_rule was written first, so the order of writing does not
    // decide. Adding compatibility_test then outranks test_rule.
    VLIBCFileSetKeyValue(LUMO_PF_RUNNING_TASK_FILE, "save_rule", live.c_str(), 0);
    VLIBCFileSetKeyValue(LUMO_PF_RUNNING_TASK_FILE, "test_rule", live.c_str(), 0);
    VLIBCFileSetKeyValue(LUMO_PF_RUNNING_TASK_FILE, "router_detect", live.c_str(), 0);
    ASSERT_EQ(0, VLibGetLibLumoPortMapRunningTask(&task));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_TASK_TEST_RULE, task);
    VLIBCFileSetKeyValue(LUMO_PF_RUNNING_TASK_FILE, "compatibility_test", live.c_str(), 0);
    ASSERT_EQ(0, VLibGetLibLumoPortMapRunningTask(&task));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_TASK_COMPATIBILITY_TEST, task);
    kill(sleeper, SIGKILL);
    // Until it is waited for, a killed child remains as a zombie and its pid still exists. Only
    // after this are the four entries stale.
    waitpid(sleeper, nullptr, 0);
    ASSERT_EQ(0, VLibGetLibLumoPortMapRunningTask(&task));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_TASK_NONE, task);

    EXPECT_EQ(-1, VLibGetLibLumoPortMapRunningTask(nullptr));
    EXPECT_TRUE(root.Logged("enTask is NULL"));
}

TEST_F(RunningTaskTest, RegistryLockFailureIsLoggedAndReportsNoTask)
{
    // A directory where the lock file should be makes the open fail.
    root.MakeDir(LUMO_PF_RUNNING_TASK_LOCK_FILE);
    SetRunningTask(PF_RUNNING_TASK_SAVE_RULE);
    EXPECT_TRUE(root.Logged("lock " + root.Path(LUMO_PF_RUNNING_TASK_LOCK_FILE) + " failed: cannot open it: Is a directory"));
    // The 2 in the message is the numeric value of PF_RUNNING_TASK_SAVE_RULE. Without the lock
    // nothing is written, so the registry file must not appear.
    EXPECT_TRUE(root.Logged("locker is not valid, SetRunningTask(2) failed"));
    EXPECT_FALSE(root.Exists(LUMO_PF_RUNNING_TASK_FILE));
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));
    EXPECT_TRUE(root.Logged("locker is not valid, GetRunningTask(2) failed"));
}

TEST_F(RunningTaskTest, TaskNamesAreExported)
{
    // These strings are the same as the registry keys the tests above read and write.
    EXPECT_STREQ("compatibility_test", SZ_TASK_COMPATIBILITY_TEST);
    EXPECT_STREQ("save_rule", SZ_TASK_SAVE_RULE);
    EXPECT_STREQ("test_rule", SZ_TASK_TEST_RULE);
    EXPECT_STREQ("router_detect", SZ_TASK_ROUTER_DETECT);
}
