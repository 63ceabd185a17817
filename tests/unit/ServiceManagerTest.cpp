// The service manager: systemctl under systemd, the device's own daemon control without it.
#include "FakeDaemons.hpp"

#include "lumoplatform/lumosystemd.h"

#include <functional>
#include <string>
#include <vector>

using lumotest::DaemonTest;
using lumotest::RootTest;

namespace {

// Pairs an operation with the word systemctl should receive for it, so one table serves the
// success, failure and refusal tests. std::function turns each result into bool, whatever type the
// wrapped function returns.
struct VerbCase {
    const char *verb;
    std::function<bool(const char *)> call;
};

// "stop" is listed twice because two separate entry points lead to it. The order matters only in
// that the first test builds its expected call list by walking this table.
const VerbCase kVerbs[] = {
    {"start", LUMOSystemdStart},     {"stop", LUMOSystemdStop},       {"restart", LUMOSystemdRestart},
    {"enable", LUMOSystemdEnable},   {"disable", LUMOSystemdDisable}, {"stop", LUMOCSystemdStop},
    {"reload", LUMOCSystemdReload},
};

class SystemdTest : public RootTest {
protected:
    // This directory inside the test root is what makes LUMOSystemdBooted() true. Without it the
    // same calls would go to the device's own daemon control, which NoSystemdTest covers.
    void SetUp() override { root.MakeDir(LUMO_SYSTEMD_RUNTIME_DIR); }
};

}  // namespace

TEST_F(SystemdTest, EveryOperationRunsSystemctlWithItsVerbAndTheUnit)
{
    root.InstallRecorder(LUMO_SYSTEMCTL);
    ASSERT_TRUE(LUMOSystemdBooted());
    // Grows in step with the calls below. Comparing the whole list at the end shows that each call
    // ran systemctl once, in order, with no extra runs.
    std::vector<std::string> expected;
    for (const auto &v : kVerbs) {
        SCOPED_TRACE(v.verb);
        EXPECT_TRUE(v.call("upnpd"));
        expected.push_back(std::string(v.verb) + " upnpd");
    }
    // The unit name reaches systemctl as given: a ".service" suffix is kept, and the bare name in
    // the next query gets none added.
    EXPECT_EQ(1, LUMOCSystemdActiveStatusGet("lumorelayd.service"));
    expected.push_back("is-active lumorelayd.service");
    EXPECT_EQ(1, LUMOCSystemdEnabledStatusGet("natpmpd"));
    expected.push_back("is-enabled natpmpd");
    EXPECT_EQ(expected, root.Calls(LUMO_SYSTEMCTL));
    EXPECT_EQ((std::vector<std::string>{}), root.LogMessages());
}

TEST_F(SystemdTest, AFailingSystemctlIsAFailureWithItsMessage)
{
    // The recorder prints nothing and exits with 1, so the exit status alone has to turn each
    // operation into a failure.
    root.InstallRecorder(LUMO_SYSTEMCTL, "", 1);
    for (const auto &v : kVerbs) {
        SCOPED_TRACE(v.verb);
        // Cleared on each turn, so that the count of one below belongs to this verb and not to the
        // ones before it.
        root.ClearLog();
        EXPECT_FALSE(v.call("natpmpd"));
        ASSERT_EQ(1u, root.LogMessages().size());
        // A find() result of 0 means the message starts with this text. What follows the error
        // code is left open.
        EXPECT_EQ(0u, root.LogMessages()[0].find("systemctl " + std::string(v.verb) + " natpmpd failed[0x0108 "));
    }
}

TEST_F(SystemdTest, QueriesAnswerWithTheExitStatus)
{
    // Exit status 3 becomes the answer 0 for both queries: the command ran and said no, which
    // differs from not being able to ask.
    root.InstallRecorder(LUMO_SYSTEMCTL, "inactive", 3);  // printed, and not to our output
    EXPECT_EQ(0, LUMOCSystemdActiveStatusGet("upnpd"));
    EXPECT_EQ(0, LUMOCSystemdEnabledStatusGet("upnpd"));
    EXPECT_EQ((std::vector<std::string>{}), root.LogMessages());  // an inactive unit is no failure

    // With the program gone there is no exit status to report, so the query answers -1 and logs.
    // The log was empty until here, so exactly one message is expected.
    root.Remove(LUMO_SYSTEMCTL);
    EXPECT_EQ(-1, LUMOCSystemdActiveStatusGet("upnpd"));
    ASSERT_EQ(1u, root.LogMessages().size());
    EXPECT_EQ(0u, root.LogMessages()[0].find("systemctl is-active upnpd failed["));
}

TEST_F(SystemdTest, UnitNamesThatCouldBeOptionsOrPathsAreRefused)
{
    root.InstallRecorder(LUMO_SYSTEMCTL);
    // Must outlive the array below, which holds only a pointer into it.
    const std::string longName(256, 'a');
    const char *const bad[] = {"", "-x", "--now", "a b", "../upnpd", "up/npd", "upnpd;reboot", "up\nnpd", longName.c_str()};
    for (const char *name : bad) {
        SCOPED_TRACE(name);
        for (const auto &v : kVerbs)
            EXPECT_FALSE(v.call(name));
        // A refused name gives -1 rather than 0, so a caller cannot mistake it for a unit that is
        // merely inactive or disabled.
        EXPECT_EQ(-1, LUMOCSystemdActiveStatusGet(name));
        EXPECT_EQ(-1, LUMOCSystemdEnabledStatusGet(name));
    }
    EXPECT_FALSE(LUMOSystemdStart(nullptr));
    // The empty list shows that names are checked before systemctl is run, not left for systemctl
    // to reject.
    EXPECT_EQ((std::vector<std::string>{}), root.Calls(LUMO_SYSTEMCTL));
}

TEST_F(RootTest, SystemdRunsOnlyWhenItsRuntimeDirectoryIsADirectory)
{
    EXPECT_FALSE(LUMOSystemdBooted());
    root.MakeDir("/run/systemd");
    // A plain file under the right name must not count as systemd running, so a mere existence
    // check would fail here.
    root.WriteFile(LUMO_SYSTEMD_RUNTIME_DIR, "");
    EXPECT_FALSE(LUMOSystemdBooted());
    // The file has to go first, since a directory cannot be made under a name already taken.
    root.Remove(LUMO_SYSTEMD_RUNTIME_DIR);
    root.MakeDir(LUMO_SYSTEMD_RUNTIME_DIR);
    EXPECT_TRUE(LUMOSystemdBooted());
}

namespace {

// Leaves the systemd runtime directory out, so the service calls fall back to starting and
// signalling daemons themselves. The check in TearDown applies to each test of this fixture.
class NoSystemdTest : public DaemonTest {
protected:
    void SetUp() override
    {
        DaemonTest::SetUp();
        // A skip or fatal failure in the base set-up returns only from that function. Without this
        // test the installs below would still run on a half-prepared root.
        if (IsSkipped() || HasFatalFailure())
            return;
        root.InstallRecorder(LUMO_SYSTEMCTL);  // present, but must not be used
        InstallFakeDaemon("/usr/lumo/sbin/upnpd", "/var/run/upnpd.pid");
        InstallFakeDaemon("/usr/lumo/sbin/natpmpd", "/var/run/natpmpd.pid");
    }

    void TearDown() override
    {
        EXPECT_EQ((std::vector<std::string>{}), root.Calls(LUMO_SYSTEMCTL));
        DaemonTest::TearDown();
    }

    // Waits until the daemon has been started count times in this test and the newest process has
    // reported its start. Ended processes still count: after one restart the expected number is 2.
    // count must be at least 1, because back() needs an entry; the size check before it guards the
    // moments when none is there yet.
    bool Started(const char *name, size_t count)
    {
        return WaitFor([&] {
            auto pids = Pids(name);
            return pids.size() == count && WaitForEvent(name, "start " + std::to_string(pids.back()));
        });
    }
};

}  // namespace

TEST_F(NoSystemdTest, OwnDaemonsStartReloadRestartAndStop)
{
    EXPECT_EQ(0, LUMOCSystemdActiveStatusGet("upnpd"));
    ASSERT_TRUE(LUMOSystemdStart("upnpd"));
    ASSERT_TRUE(Started("upnpd", 1));
    // Kept so that the later signals can be matched to this very process and its end confirmed
    // after the restart.
    pid_t first = Pids("upnpd")[0];
    EXPECT_EQ(1, LUMOCSystemdActiveStatusGet("upnpd.service"));

    ASSERT_TRUE(LUMOCSystemdReload("upnpd"));
    EXPECT_TRUE(WaitForEvent("upnpd", "HUP " + std::to_string(first)));

    ASSERT_TRUE(LUMOSystemdRestart("upnpd"));
    EXPECT_TRUE(WaitForEvent("upnpd", "TERM " + std::to_string(first)));
    // Two starts are on record now, the first process and its replacement, though only the second
    // is still alive.
    ASSERT_TRUE(Started("upnpd", 2));
    EXPECT_FALSE(VLIBCProcAlive(first));

    // Only one rule daemon runs at a time.
    ASSERT_TRUE(LUMOSystemdStart("natpmpd"));
    ASSERT_TRUE(Started("natpmpd", 1));
    // Nobody stopped upnpd here; starting natpmpd did it.
    EXPECT_EQ(0, LUMOCSystemdActiveStatusGet("upnpd"));
    EXPECT_EQ(1, LUMOCSystemdActiveStatusGet("natpmpd"));

    ASSERT_TRUE(LUMOCSystemdStop("natpmpd"));
    EXPECT_EQ(0, LUMOCSystemdActiveStatusGet("natpmpd"));
    EXPECT_TRUE(LUMOSystemdStop("natpmpd"));  // stopping a stopped daemon is the goal reached
    EXPECT_EQ((std::vector<std::string>{}), root.LogMessages());
}

TEST_F(NoSystemdTest, MissingProgramOrStoppedDaemonFailsWithItsMessage)
{
    // Leaves the start with nothing to execute. Both layers then log, the exec failure first and
    // the start that depended on it second.
    root.Remove("/usr/lumo/sbin/natpmpd");
    EXPECT_FALSE(LUMOSystemdStart("natpmpd"));
    EXPECT_EQ((std::vector<std::string>{"exec natpmpd daemon failed", "StartDaemon() natpmpd failed"}),
              root.LogMessages());

    root.ClearLog();
    EXPECT_FALSE(LUMOCSystemdReload("upnpd"));
    ASSERT_EQ(1u, root.LogMessages().size());
    EXPECT_EQ(0u, root.LogMessages()[0].find("reload upnpd failed: not running[0x0103 "));
    EXPECT_EQ((std::vector<pid_t>{}), Pids("upnpd"));  // a reload never starts anything
}

TEST_F(NoSystemdTest, EnabledStateIsKeptInItsFile)
{
    // A service with no entry in the file counts as not enabled.
    EXPECT_EQ(0, LUMOCSystemdEnabledStatusGet("upnpd"));
    ASSERT_TRUE(LUMOSystemdEnable("upnpd"));
    // The suffix is dropped before storing. "natpmpd.service" and the "natpmpd" below therefore
    // share one entry, and disabling rewrites that line instead of adding another.
    ASSERT_TRUE(LUMOSystemdEnable("natpmpd.service"));
    ASSERT_TRUE(LUMOSystemdDisable("natpmpd"));
    EXPECT_EQ(1, LUMOCSystemdEnabledStatusGet("upnpd.service"));
    EXPECT_EQ(0, LUMOCSystemdEnabledStatusGet("natpmpd"));
    EXPECT_EQ("upnpd=\"enabled\"\nnatpmpd=\"disabled\"\n", root.ReadFile(LUMO_SERVICE_ENABLED_FILE));
    // Enabling neither starts nor stops anything.
    EXPECT_EQ((std::vector<pid_t>{}), Pids("upnpd"));
    EXPECT_EQ((std::vector<pid_t>{}), Pids("natpmpd"));
}

TEST_F(NoSystemdTest, OtherUnitsAreSeenByTheirProcessAndReloadedThroughTheirPidFile)
{
    // A program outside the two rule daemons: it can be queried, reloaded and stopped without
    // systemd, but not started.
    InstallFakeDaemon("/usr/bin/bystander", "/var/run/bystander.pid");
    EXPECT_EQ(0, LUMOCSystemdActiveStatusGet("bystander"));
    EXPECT_FALSE(LUMOCSystemdReload("bystander"));
    EXPECT_FALSE(LUMOSystemdStart("bystander"));
    // Only the last message is looked at, because the refused reload before it may have logged as
    // well.
    EXPECT_EQ(0u, root.LogMessages().back().find("cannot start bystander without systemd[0x0103 "));
    EXPECT_TRUE(LUMOSystemdStop("bystander"));

    // Started by the test itself, since the library refuses to start this unit.
    pid_t pid = Launch("/usr/bin/bystander");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(1, LUMOCSystemdActiveStatusGet("bystander"));
    ASSERT_TRUE(LUMOCSystemdReload("bystander"));
    EXPECT_TRUE(WaitForEvent("bystander", "HUP " + std::to_string(pid)));

    // A pid file naming some other program is not signalled.
    root.WriteFile("/var/run/bystander.pid", std::to_string(getpid()) + "\n");
    root.ClearLog();
    EXPECT_FALSE(LUMOCSystemdReload("bystander"));
    EXPECT_EQ(1u, root.LogMessages().size());

    // The pid file still names the test process at this point. That the TERM reaches the bystander
    // shows that stopping finds the process by its program and does not rely on the pid file.
    ASSERT_TRUE(LUMOSystemdStop("bystander"));
    EXPECT_TRUE(WaitForEvent("bystander", "TERM " + std::to_string(pid)));
    EXPECT_EQ(0, LUMOCSystemdActiveStatusGet("bystander"));
}
