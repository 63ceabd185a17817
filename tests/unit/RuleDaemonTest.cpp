// The two rule daemons: start, reload with SIGHUP, restart, one daemon at a time, stop, alive checks.
#include "FakeDaemons.hpp"

#include "lumoportmap/NatpmpDaemon.h"
#include "lumoportmap/UpnpDaemon.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <sys/wait.h>
#include <unistd.h>

using lumotest::DaemonTest;

namespace {

// Re-executed under a developer's command line ("/usr/lumo/sbin/upnpd --debug -p"), this test
// program only waits to be killed.
const bool gIsStandIn = [] {
    if (getenv("LUMO_TEST_DEBUG_STAND_IN") == nullptr)
        return false;
    for (int i = 0; i < 1200; ++i)
        usleep(100 * 1000);
    _exit(0);
}();

// One daemon as seen from its own side, with the other one as its counterpart. The tests run once
// for each daemon and reach the functions through the pointers, so both must behave alike.
struct DaemonCase {
    const char *name;
    const char *program;
    const char *pidFile;
    const char *otherName;
    const char *otherProgram;
    const char *otherPidFile;
    bool (*start)();
    bool (*stop)();
    bool (*isAlive)();
};

// The values go by position: first the daemon under test, then its counterpart, then the functions
// of the first. kNatpmpd is the same with the roles swapped.
const DaemonCase kUpnpd = {"upnpd",   "/usr/lumo/sbin/upnpd", "/var/run/upnpd.pid", "natpmpd", "/usr/lumo/sbin/natpmpd",
                           "/var/run/natpmpd.pid", UpnpDaemon::Start, UpnpDaemon::Stop, UpnpDaemon::IsAlive};
const DaemonCase kNatpmpd = {"natpmpd", "/usr/lumo/sbin/natpmpd", "/var/run/natpmpd.pid", "upnpd",
                             "/usr/lumo/sbin/upnpd", "/var/run/upnpd.pid", NatpmpDaemon::Start, NatpmpDaemon::Stop,
                             NatpmpDaemon::IsAlive};

// GoogleTest finds this by the type's namespace and prints the daemon's name in messages instead
// of the raw bytes of the struct.
void PrintTo(const DaemonCase &c, std::ostream *os) { *os << c.name; }

// After a successful start this file exists and is empty; after a failed one it is gone, even if
// it was there before.
const char *const kProgress = "/tmp/pfProgress";

// The form in which the fake daemons' events are compared, such as "start 123", "HUP 123" or "TERM
// 123".
std::string Ev(const char *what, pid_t pid) { return std::string(what) + " " + std::to_string(pid); }


}  // namespace

class RuleDaemonTest : public DaemonTest, public ::testing::WithParamInterface<DaemonCase> {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before going on.
        if (IsSkipped() || HasFatalFailure())
            return;
        InstallFakeDaemon(GetParam().program, GetParam().pidFile);
        // The counterpart is installed too, because starting one daemon stops the other.
        InstallFakeDaemon(GetParam().otherProgram, GetParam().otherPidFile);
    }

    const char *Name() const { return GetParam().name; }
    std::string Msg(const std::string &format) const
    {
        std::string out = format;
        // Replaces the first "%s" only. The format must contain one: without it find gives npos
        // and replace throws.
        out.replace(out.find("%s"), 2, Name());
        return out;
    }
};

TEST_P(RuleDaemonTest, StartsTheDaemonWhenNoneRuns)
{
    EXPECT_FALSE(GetParam().isAlive());
    ASSERT_TRUE(GetParam().start());
    EXPECT_TRUE(root.Exists(kProgress));
    ASSERT_TRUE(WaitFor([&] { return Pids(Name()).size() == 1; }));
    pid_t pid = Pids(Name())[0];
    ASSERT_TRUE(WaitForEvent(Name(), Ev("start", pid)));
    EXPECT_EQ(std::to_string(pid) + "\n", root.ReadFile(GetParam().pidFile));
    EXPECT_TRUE(GetParam().isAlive());
    // A start that works logs nothing.
    EXPECT_EQ((std::vector<std::string>{}), root.LogMessages());
}

TEST_P(RuleDaemonTest, RunningDaemonWithAValidPidFileIsOnlySignalled)
{
    pid_t pid = Launch(GetParam().program);
    ASSERT_GT(pid, 0);
    // Old content shows that start empties the file and does not merely leave it in place.
    root.WriteFile(kProgress, "stale");
    ASSERT_TRUE(GetParam().start());
    ASSERT_TRUE(WaitForEvent(Name(), Ev("HUP", pid)));
    // A single start event beside the HUP proves that no second process was launched.
    EXPECT_EQ((std::vector<std::string>{Ev("start", pid), Ev("HUP", pid)}), Events(Name()));
    EXPECT_EQ((std::vector<pid_t>{pid}), Pids(Name()));
    EXPECT_TRUE(root.Exists(kProgress));
    EXPECT_EQ("", root.ReadFile(kProgress));

    // Every further start is one more reload of the same process.
    ASSERT_TRUE(GetParam().start());
    // Start, HUP and the new HUP make three events.
    ASSERT_TRUE(WaitFor([&] { return Events(Name()).size() == 3; }));
    EXPECT_EQ(Ev("HUP", pid), Events(Name())[2]);
    EXPECT_EQ((std::vector<pid_t>{pid}), Pids(Name()));
}

TEST_P(RuleDaemonTest, UnusablePidFileMeansStopAndStartAnew)
{
    InstallFakeDaemon("/usr/bin/bystander");
    // A live process of a different program, whose pid one of the cases puts into the daemon's pid
    // file.
    pid_t bystander = Launch("/usr/bin/bystander");
    ASSERT_GT(bystander, 0);
    struct Case {
        const char *what;
        std::string content;  // "-" removes the file
    };
    // A pid file may be missing, hold nothing usable, or name a live process that is some
    // other program by now; none of these may be signalled.
    const Case cases[] = {{"missing", "-"}, {"zero", "0\n"}, {"garbage", "upnpd\n"},
                          {"another program", std::to_string(bystander) + "\n"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        pid_t old = Launch(GetParam().program);
        ASSERT_GT(old, 0);
        if (c.content == "-")
            root.Remove(GetParam().pidFile);
        else
            root.WriteFile(GetParam().pidFile, c.content);
        // Pids keeps the processes that have ended, so it only grows. In the first case it holds
        // the old daemon, 1 entry; the restart makes it 2, and back() is the new process.
        size_t before = Pids(Name()).size();
        ASSERT_TRUE(GetParam().start());
        EXPECT_TRUE(WaitForEvent(Name(), Ev("TERM", old)));
        EXPECT_FALSE(VLIBCProcAlive(old));
        ASSERT_TRUE(WaitFor([&] { return Pids(Name()).size() == before + 1; }));
        pid_t fresh = Pids(Name()).back();
        EXPECT_TRUE(WaitForEvent(Name(), Ev("start", fresh)));
        EXPECT_TRUE(root.Exists(kProgress));
        // Leaves no daemon running, so that the next case has only the one it launches itself.
        EXPECT_TRUE(GetParam().stop());
        EXPECT_FALSE(VLIBCProcAlive(fresh));
    }
    // Its own start is the only event, so no case sent it a signal.
    EXPECT_EQ((std::vector<std::string>{Ev("start", bystander)}), Events("bystander"));
    EXPECT_TRUE(VLIBCProcAlive(bystander));
    EXPECT_EQ((std::vector<std::string>{}), root.LogMessages());
}

TEST_P(RuleDaemonTest, FailedSighupLeavesTheDaemonAlone)
{
    pid_t pid = Launch(GetParam().program);
    ASSERT_GT(pid, 0);
    // The pid file holds a well-formed number, but no process has it, while the daemon itself
    // still runs. Unlike a missing or garbled file this does not lead to a restart: the signal is
    // tried, fails with "No such process", and start gives up.
    root.WriteFile(GetParam().pidFile, std::to_string(lumotest::DeadPid()) + "\n");
    root.WriteFile(kProgress, "");
    EXPECT_FALSE(GetParam().start());
    EXPECT_EQ((std::vector<std::string>{Msg("send SIGHUP to %s failed errno=No such process"),
                                        Msg("HupDaemon() %s failed")}),
              root.LogMessages());
    EXPECT_FALSE(root.Exists(kProgress));
    EXPECT_TRUE(VLIBCProcAlive(pid));
    EXPECT_EQ((std::vector<std::string>{Ev("start", pid)}), Events(Name()));
}

TEST_P(RuleDaemonTest, StartStopsTheOtherDaemonFirst)
{
    pid_t other = Launch(GetParam().otherProgram);
    ASSERT_GT(other, 0);
    ASSERT_TRUE(GetParam().start());
    // Read without waiting: the other daemon must be gone by the time start returns.
    EXPECT_EQ((std::vector<std::string>{Ev("start", other), Ev("TERM", other)}), Events(GetParam().otherName));
    EXPECT_FALSE(VLIBCProcAlive(other));
    ASSERT_TRUE(WaitFor([&] { return Pids(Name()).size() == 1; }));
    EXPECT_TRUE(WaitForEvent(Name(), Ev("start", Pids(Name())[0])));
}

// An executable file that the kernel will not run is no started daemon.
TEST_P(RuleDaemonTest, ProgramThatCannotRunIsNotReportedAsStarted)
{
    // The file has its execute bits, but the interpreter named in its first line does not exist,
    // so exec itself fails.
    root.WriteFile(GetParam().program, "#!/nonexistent/interpreter\n", 0755);
    EXPECT_FALSE(GetParam().start());
    EXPECT_EQ((std::vector<std::string>{Msg("exec %s daemon failed"), Msg("StartDaemon() %s failed")}),
              root.LogMessages());
    EXPECT_FALSE(root.Exists(kProgress));
}

// A daemon that ends at its start (its instance lock or pid file out of reach) or never writes
// its pid file did not start, whatever its starter said.
TEST_P(RuleDaemonTest, DaemonThatDoesNotComeUpIsNotReportedAsStarted)
{
    const std::string pidFile = root.Path(GetParam().pidFile);
    struct Case {
        const char *what;
        std::string body;  // "" installs a fake daemon that writes no pid file
        std::string message;
    };
    const Case cases[] = {
        {"ends at once", "exit 1\n", " ended before it wrote " + pidFile},
        {"writes no pid file", "", " wrote no " + pidFile + " within 5000 ms"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Messages of the previous case would otherwise spoil the count of exactly two below.
        root.ClearLog();
        if (c.body.empty())
            InstallFakeDaemon(GetParam().program);
        else
            root.InstallProgram(GetParam().program, c.body);
        // The case without a pid file takes about 5 s, because start waits that long before it
        // gives up.
        EXPECT_FALSE(GetParam().start());
        std::vector<std::string> messages = root.LogMessages();
        ASSERT_EQ(2u, messages.size());
        // The pid in the message is not known to the test, so the text before and after it is
        // checked separately.
        EXPECT_EQ(0u, messages[0].find(std::string(Name()) + " (pid ")) << messages[0];
        EXPECT_NE(std::string::npos, messages[0].find(c.message)) << messages[0];
        EXPECT_EQ(Msg("StartDaemon() %s failed"), messages[1]);
        EXPECT_FALSE(root.Exists(kProgress));
        // The fake daemon that wrote no pid file may still run; it must not reach into what
        // follows. The result does not matter here.
        GetParam().stop();
    }
}

TEST_P(RuleDaemonTest, StartStopsTheOtherDaemonAlsoWhenItCannotStart)
{
    pid_t other = Launch(GetParam().otherProgram);
    ASSERT_GT(other, 0);
    // Without the program the exec must fail, yet the other daemon is expected to be stopped
    // already and is not brought back.
    root.Remove(GetParam().program);
    root.WriteFile(kProgress, "");
    EXPECT_FALSE(GetParam().start());
    EXPECT_EQ((std::vector<std::string>{Msg("exec %s daemon failed"), Msg("StartDaemon() %s failed")}),
              root.LogMessages());
    EXPECT_FALSE(VLIBCProcAlive(other));
    EXPECT_FALSE(root.Exists(kProgress));
}

TEST_P(RuleDaemonTest, FailedRestartIsReported)
{
    pid_t old = Launch(GetParam().program);
    ASSERT_GT(old, 0);
    // A running daemon without a pid file takes the restart path: the old process is stopped
    // first, then the new start fails for lack of the program. Each level adds its message, from
    // the exec up to RestartDaemon(), and no daemon is left.
    root.Remove(GetParam().pidFile);
    root.Remove(GetParam().program);  // the running script keeps its open file
    EXPECT_FALSE(GetParam().start());
    EXPECT_EQ((std::vector<std::string>{Msg("exec %s daemon failed"), "StartDaemon() failed",
                                        Msg("RestartDaemon() %s failed")}),
              root.LogMessages());
    EXPECT_FALSE(VLIBCProcAlive(old));
    EXPECT_FALSE(root.Exists(kProgress));
}

TEST_P(RuleDaemonTest, StopEndsEveryProcessOfTheDaemonAndNothingElse)
{
    pid_t other = Launch(GetParam().otherProgram);
    ASSERT_GT(other, 0);
    EXPECT_TRUE(GetParam().stop());  // not running: nothing to do
    EXPECT_TRUE(VLIBCProcAlive(other));

    pid_t first = Launch(GetParam().program);
    // One pid file can name only one of the two processes, so stop has to find them by their
    // program.
    pid_t second = Launch(GetParam().program);
    ASSERT_GT(first, 0);
    ASSERT_GT(second, 0);
    EXPECT_TRUE(GetParam().isAlive());
    EXPECT_TRUE(GetParam().stop());
    EXPECT_FALSE(VLIBCProcAlive(first));
    EXPECT_FALSE(VLIBCProcAlive(second));
    EXPECT_FALSE(GetParam().isAlive());
    std::vector<std::string> events = Events(Name());
    ASSERT_EQ(4u, events.size());
    // Only the two start events have a fixed order. The TERM events from index 2 on may come
    // either way round, so they and the expected ones are sorted alike before the comparison.
    std::sort(events.begin() + 2, events.end());  // both are signalled at once
    std::vector<std::string> terms = {Ev("TERM", first), Ev("TERM", second)};
    std::sort(terms.begin(), terms.end());
    EXPECT_EQ((std::vector<std::string>{Ev("start", first), Ev("start", second), terms[0], terms[1]}), events);
    EXPECT_EQ((std::vector<std::string>{Ev("start", other)}), Events(GetParam().otherName));
}

// The daemon's name becomes the end of the test name, as in ".../upnpd", so a single daemon can be
// picked with a filter.
INSTANTIATE_TEST_SUITE_P(Daemons, RuleDaemonTest, ::testing::Values(kUpnpd, kNatpmpd),
                         [](const ::testing::TestParamInfo<DaemonCase> &info) { return std::string(info.param.name); });

class UpnpDaemonTest : public DaemonTest {};

TEST_F(UpnpDaemonTest, DebugRunDoesNotCountAsTheDaemon)
{
    // A process with the variable set ends inside the initializer and never gets here.
    ASSERT_FALSE(gIsStandIn);
    InstallFakeDaemon("/usr/lumo/sbin/upnpd", "/var/run/upnpd.pid");
    pid_t daemon = Launch("/usr/lumo/sbin/upnpd");
    ASSERT_GT(daemon, 0);
    EXPECT_TRUE(UpnpDaemon::IsAlive());

    pid_t debugRun = fork();
    if (debugRun == 0) {
        // The environment survives execv, so the new process finds the variable during its static
        // setup and just waits.
        setenv("LUMO_TEST_DEBUG_STAND_IN", "1", 1);
        char *argv[] = {const_cast<char *>("/usr/lumo/sbin/upnpd"), const_cast<char *>("--debug"),
                        const_cast<char *>("-p"), nullptr};
        // Starts this same test program again, but with argv[0] and the options of a debug run, so
        // the process list shows "/usr/lumo/sbin/upnpd --debug -p".
        execv("/proc/self/exe", argv);
        _exit(127);
    }
    ASSERT_GT(debugRun, 0);
    // Until execv has happened the child still shows the command line of the test, so the check
    // has to wait for the new one.
    EXPECT_TRUE(WaitFor([] { return VLIBCIsProcAlive("/usr/lumo/sbin/upnpd --debug -p") == 1; }));
    // While the debug run lives the answer is false, although the daemon launched above has not
    // been stopped. Once the debug run is killed and collected, the same daemon counts as alive
    // again.
    EXPECT_FALSE(UpnpDaemon::IsAlive());
    kill(debugRun, SIGKILL);
    waitpid(debugRun, nullptr, 0);
    EXPECT_TRUE(UpnpDaemon::IsAlive());
}
