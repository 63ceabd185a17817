// The compatibility test run on the simulated router: verdicts at the pass marks, the
// capacity test, the database's correction, cancellation, the stop request and clean-up.
#include "RouterSimSupport.hpp"

#include "lumoportmap/RunningTask.h"
#include "lumoportmap/UpnpCompatibility.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

namespace {

using compatibility::CompatibilityTest;
using lumo::sim::AddQuirk;
using Strings = std::vector<std::string>;
using Result = LUMO_ROUTER_TEST_COMPATIBILITY_RESULT;

const char kSelf[] = "192.168.77.10";

std::string ProtocolOf(int32_t e) { return e > 0 ? "tcp" : "udp"; }

// What the callback saw, in order.
struct Seen {
    std::vector<int> progress;
    std::vector<int> maxRulesAt60;
    bool registered = true;
};

void Record(const Result *r, void *data)
{
    Seen *seen = static_cast<Seen *>(data);
    if (seen->progress.empty() || seen->progress.back() != r->progress)
        seen->progress.push_back(r->progress);
    if (r->progress == 60)
        seen->maxRulesAt60.push_back(r->record.nMaxRules);
    if (r->progress >= 20 && GetRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST) != getpid())
        seen->registered = false;
}

// Mappings of this device left on the router.
std::vector<lumo::sim::Mapping> OurMappings()
{
    std::vector<lumo::sim::Mapping> out;
    for (const auto &m : lumo::sim::Mappings())
        if (m.internalClient == kSelf)
            out.push_back(m);
    return out;
}

struct Add {
    int ext;
    int in;
    std::string protocol;
    bool operator==(const Add &o) const { return ext == o.ext && in == o.in && protocol == o.protocol; }
};

// The adds that reached the router, in order.
std::vector<Add> Adds()
{
    std::vector<Add> out;
    for (const auto &c : lumo::sim::Calls()) {
        int ext = 0, in = 0;
        char proto[8] = {0};
        if (sscanf(c.c_str(), "upnp-add %*s %d %d %7s", &ext, &in, proto) == 3)
            out.push_back({ext, in, proto});
    }
    return out;
}

// Ports of the capacity test that reached the router ("upnp-add CLIENT EXT INT tcp", EXT = INT >= 32768).
std::vector<int> CapacityAdds()
{
    std::vector<int> out;
    for (const Add &a : Adds())
        if (a.ext == a.in && a.ext >= 32768)
            out.push_back(a.ext);
    return out;
}

class CompatibilityRun : public lumotest::RouterSimTest {
protected:
    void SetUp() override
    {
        RouterSimTest::SetUp();
        // A downloaded database is present, so no lookup tries to fetch one.
        root.WriteFile("/var/lib/portforward/router_upnp.db", "[Other/Router/1]\nsupport=\"no\"\n");
    }
    void TearDown() override
    {
        EXPECT_TRUE(OurMappings().empty()) << "the run left mappings on the router";
        EXPECT_GT(1, GetRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST)) << "the run is still registered";
    }
    int RunTest(Result &result, Seen *seen = nullptr, bool lock = true)
    {
        return VLibTestUpnpCompatibility(&result, seen ? Record : nullptr, seen, lock);
    }
    // Refuses the same-port add of the test ports [from, to).
    static void RefuseFixed(int from, int to)
    {
        for (int i = from; i < to; ++i) {
            int32_t e = rgCompatibilityTestPorts[i];
            lumo::sim::SetAddQuirk(abs(e), ProtocolOf(e), AddQuirk::Refuse);
        }
    }
};

TEST_F(CompatibilityRun, PlainRouterIsSupportedWithChangedPortsAndOneHundredRules)
{
    Result result;
    Seen seen;
    EXPECT_EQ(0, RunTest(result, &seen));
    EXPECT_EQ(100, result.progress);
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, result.err);
    EXPECT_FALSE(result.record.blNoPortMapped);
    EXPECT_STREQ("SimNet", result.record.szBrand);
    EXPECT_STREQ("SimRouter 1", result.record.szModel);
    EXPECT_STREQ("1.0", result.record.szVersion);
    EXPECT_STREQ("yes", result.record.szSupport);
    EXPECT_TRUE(result.record.blSupportChangePort);
    EXPECT_EQ(100, result.record.nMaxRules);
    EXPECT_EQ(0, result.record.nFailPorts);
    EXPECT_EQ((std::vector<int>{10, 20, 30, 60, 100}), seen.progress);
    // The stage itself, then one callback per capacity step: 1, 2, ... 99, then 100.
    ASSERT_EQ(101u, seen.maxRulesAt60.size());
    for (int i = 0; i <= 100; ++i)
        EXPECT_EQ(i, seen.maxRulesAt60[static_cast<size_t>(i)]);
    EXPECT_TRUE(seen.registered);
    EXPECT_TRUE(root.Logged("fixed port result, successNumber=59 matchedNumber=0 nTestPorts=59 nSuccessPortion=1.000000"));
    EXPECT_TRUE(root.Logged("changed port result, successNumber=59 matchedNumber=0 nTestPorts=59 nSuccessPortion=1.000000"));
    EXPECT_TRUE(root.Logged("test add port more than MAX_RULE_TEST=100, test finished"));

    // Every test port once on its own port, then once on a port of 32768-65534 with the same
    // protocol, then the capacity steps on 32768 upwards.
    std::vector<Add> adds = Adds();
    ASSERT_EQ(59u + 59u + 100u, adds.size());
    for (size_t i = 0; i < 59; ++i) {
        int32_t e = rgCompatibilityTestPorts[i];
        EXPECT_EQ((Add{abs(e), abs(e), ProtocolOf(e)}), adds[i]);
        const Add &changed = adds[59 + i];
        EXPECT_EQ(abs(e), changed.in);
        EXPECT_EQ(ProtocolOf(e), changed.protocol);
        EXPECT_TRUE(changed.ext >= 32768 && changed.ext <= 65534) << changed.ext;
    }
    for (int k = 0; k < 100; ++k)
        EXPECT_EQ((Add{32768 + k, 32768 + k, "tcp"}), adds[118 + static_cast<size_t>(k)]);
}

TEST_F(CompatibilityRun, PassMarksCountOccupiedPortsAndRecordFailedPortsWithTheirSign)
{
    struct Case {
        const char *name;
        int refusedFrom, refusedTo;  // same-port adds refused: a range of the table
        int occupied;                // first test ports held by another device
        const char *support;
    };
    // The last 18 test ports are UDP.
    const Case cases[] = {
        {"42 of 59", 42, 59, 0, "yes"},
        {"41 of 59", 41, 59, 0, "no"},
        {"41 mapped and 6 occupied", 41, 53, 6, "yes"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lumo::sim::Reset();
        root.ClearLog();
        RefuseFixed(c.refusedFrom, c.refusedTo);
        for (int i = 0; i < c.occupied; ++i)
            lumo::sim::AddOtherDeviceMapping(rgCompatibilityTestPorts[i], "tcp", 1);
        Result result;
        // Below the same-port mark the router is still usable through changed ports.
        EXPECT_EQ(0, RunTest(result));
        EXPECT_STREQ(c.support, result.record.szSupport);
        EXPECT_TRUE(result.record.blSupportChangePort);
        EXPECT_EQ(100, result.record.nMaxRules);
        ASSERT_EQ(c.refusedTo - c.refusedFrom, result.record.nFailPorts);
        for (int i = 0; i < result.record.nFailPorts; ++i) {
            EXPECT_EQ(rgCompatibilityTestPorts[c.refusedFrom + i], result.record.rgFailPorts[i]);
            EXPECT_LT(result.record.rgFailPorts[i], 0);  // UDP ports recorded negative
        }
        char line[256];
        snprintf(line, sizeof(line),
                 "fixed port result, successNumber=%d matchedNumber=%d nTestPorts=59 nSuccessPortion=%f",
                 59 - (c.refusedTo - c.refusedFrom) - c.occupied, c.occupied,
                 (59 - (c.refusedTo - c.refusedFrom)) / 59.0);
        EXPECT_TRUE(root.Logged(line)) << line;
        EXPECT_TRUE(OurMappings().empty());
    }
}

TEST_F(CompatibilityRun, RouterThatPassesOnlyTheChangedPortTest)
{
    RefuseFixed(0, 59);
    Result result;
    EXPECT_EQ(0, RunTest(result));
    EXPECT_STREQ("no", result.record.szSupport);
    EXPECT_TRUE(result.record.blSupportChangePort);
    EXPECT_EQ(100, result.record.nMaxRules);
    ASSERT_EQ(59, result.record.nFailPorts);
    for (int i = 0; i < 59; ++i)
        EXPECT_EQ(rgCompatibilityTestPorts[i], result.record.rgFailPorts[i]);
    EXPECT_EQ(100, result.progress);
}

TEST_F(CompatibilityRun, RouterThatMapsNothing)
{
    root.WriteFile("/tmp/debug_pf_compatibility_cant_write", "");
    Result result;
    Seen seen;
    EXPECT_EQ(1, RunTest(result, &seen));
    EXPECT_TRUE(result.record.blNoPortMapped);
    EXPECT_EQ(59, result.record.nFailPorts);
    EXPECT_EQ(0, result.record.nMaxRules);  // the verdict stops before the counts
    EXPECT_EQ(30, result.progress);
    EXPECT_STREQ("", result.record.szSupport);
    EXPECT_EQ((std::vector<int>{10, 20, 30}), seen.progress);
    EXPECT_TRUE(root.Logged("this router do not pass lumora upnp compatibility test"));
    EXPECT_TRUE(CapacityAdds().empty());
}

TEST_F(CompatibilityRun, RouterAlreadyHoldingOneHundredMappingsEndsTheCapacityTestAtOnce)
{
    for (int i = 0; i < 100; ++i)
        lumo::sim::AddOtherDeviceMapping(10000 + i, "tcp", 80);
    Result result;
    Seen seen;
    EXPECT_EQ(0, RunTest(result, &seen));
    EXPECT_EQ(100, result.record.nMaxRules);
    EXPECT_EQ((std::vector<int>{0, 100}), seen.maxRulesAt60);
    EXPECT_EQ(std::vector<int>{32768}, CapacityAdds());
    EXPECT_EQ(100u, lumo::sim::Mappings().size());
}

TEST_F(CompatibilityRun, MoreThanOneHundredFailedCapacityStepsEndWithTheCountReached)
{
    lumo::sim::SetRuleLimit(30);
    Result result;
    Seen seen;
    EXPECT_EQ(0, RunTest(result, &seen));
    EXPECT_EQ(30, result.record.nMaxRules);
    EXPECT_STREQ("yes", result.record.szSupport);
    // 30 adds that hold, then 101 that fail.
    std::vector<int> adds = CapacityAdds();
    ASSERT_EQ(131u, adds.size());
    EXPECT_EQ(32768, adds.front());
    EXPECT_EQ(32768 + 130, adds.back());
    ASSERT_EQ(1u + 131u, seen.maxRulesAt60.size());
    EXPECT_EQ(30, seen.maxRulesAt60.back());
    EXPECT_TRUE(root.Logged("too many fail=101, test finished"));
    EXPECT_TRUE(root.Logged("router->testMax(32799, 32799, TCP) failed"));
}

TEST_F(CompatibilityRun, VerdictOfTheDatabase)
{
    // A router that failed both port tests yet mapped something.
    CompatibilityTest test;
    test.successCount = 3;
    struct Case {
        const char *name;
        const char *brand;
        const char *userDb;      // the user database file, "" none
        bool passFixed, passChanged;
        int ret;
        const char *support;
        bool changePort;
        int maxRules;
        int failPorts;
        bool fixMessage;
    };
    const Case cases[] = {
        {"both passed", "Acme", "", true, true, 0, "yes", true, 77, 2, false},
        {"neither, unknown to the database", "Acme", "", false, false, 1, "no", false, 77, 2, false},
        {"neither, database vouches", "Acme", "[Acme/Gate/1]\nsupport=\"yes\"\nmax=\"32\"\n", false, false, 0, "yes",
         false, 32, 0, true},
        {"neither, database vouches without a limit", "Acme", "[Acme/Gate/1]\nsupport=\"yes\"\n", false, false, 0,
         "yes", false, 77, 0, true},
        {"changed only, database vouches", "Acme", "[Acme/Gate/1]\nsupport=\"yes\"\n", false, true, 0, "yes", false,
         77, 0, true},
        {"neither, database says no", "Acme", "[Acme/Gate/1]\nsupport=\"no\"\n", false, false, 1, "no", false, 77, 2,
         false},
        {"the maker's own router", "Lumora Inc.", "", false, false, 0, "yes", false, 77, 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        root.ClearLog();
        if (*c.userDb)
            root.WriteFile("/etc/portforward/router_upnp.db.user", c.userDb);
        else
            root.Remove("/etc/portforward/router_upnp.db.user");
        UPnP_model model;
        memset(&model, 0, sizeof(model));
        snprintf(model.szBrand, sizeof(model.szBrand), "%s", c.brand);
        snprintf(model.szModel, sizeof(model.szModel), "%s", "Gate");
        snprintf(model.szVersion, sizeof(model.szVersion), "%s", "1");
        LUMO_ROUTER_RECORD record;
        memset(&record, 0, sizeof(record));
        record.rgFailPorts[0] = 21;
        record.rgFailPorts[1] = -123;
        record.nFailPorts = 2;
        EXPECT_EQ(c.ret, fillAndFixTestCompResult(test, model, c.passFixed, c.passChanged, 77, &record));
        EXPECT_STREQ(c.brand, record.szBrand);
        EXPECT_STREQ("Gate", record.szModel);
        EXPECT_STREQ("1", record.szVersion);
        EXPECT_STREQ(c.support, record.szSupport);
        EXPECT_EQ(c.changePort, record.blSupportChangePort);
        EXPECT_EQ(c.maxRules, record.nMaxRules);
        EXPECT_EQ(c.failPorts, record.nFailPorts);
        EXPECT_EQ(c.failPorts ? -123 : 0, record.rgFailPorts[1]);
        EXPECT_EQ(c.fixMessage,
                  root.Logged("To keep Ovra5.1 behavior or this router, fix compatibility result. Due to found db "
                              "support=yes but compatibility result blSupport=false"));
    }
}

TEST_F(CompatibilityRun, VerdictWithoutAnyMappingOrIdentity)
{
    UPnP_model model;
    memset(&model, 0, sizeof(model));
    LUMO_ROUTER_RECORD record;
    memset(&record, 0, sizeof(record));
    CompatibilityTest none;
    EXPECT_EQ(1, fillAndFixTestCompResult(none, model, false, false, -1, &record));
    EXPECT_TRUE(record.blNoPortMapped);

    CompatibilityTest some;
    some.successCount = 59;
    memset(&record, 0, sizeof(record));
    EXPECT_EQ(-1, fillAndFixTestCompResult(some, model, true, true, 100, &record));
    EXPECT_FALSE(record.blNoPortMapped);
    EXPECT_STREQ("", record.szSupport);
    EXPECT_TRUE(root.Logged("brand & model & version shall not be all empty"));
    EXPECT_EQ(-1, fillAndFixTestCompResult(some, model, true, true, 100, nullptr));
}

TEST_F(CompatibilityRun, RouterWithoutIdentityFailsTheRun)
{
    lumo::sim::SetModel("", "", "");
    Result result;
    EXPECT_EQ(-1, RunTest(result));
    EXPECT_EQ(60, result.progress);
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, result.err);
    EXPECT_TRUE(root.Logged("fillAndFixTestCompResult() failed"));
}

TEST_F(CompatibilityRun, FailuresBeforeThePortTests)
{
    Result result;
    EXPECT_EQ(-1, VLibTestUpnpCompatibility(nullptr, nullptr, nullptr, true));

    lumo::sim::SetUpnpPresent(false);
    Seen seen;
    EXPECT_EQ(-1, RunTest(result, &seen));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UPNP_ROUTER_INIT_FAILED, result.err);
    EXPECT_EQ(20, result.progress);
    EXPECT_EQ((std::vector<int>{10, 20}), seen.progress);
    // The message ends with a line feed of its own.
    EXPECT_TRUE(root.Logged("upnp router initialized failed, please try again or open upnp option on router and "
                            "restart router and try again"));

    // A lock file that cannot be opened is a system fault, not a conflict.
    lumo::sim::SetUpnpPresent(true);
    root.Remove("/tmp/routerconf.lock");
    root.MakeDir("/tmp/routerconf.lock");
    EXPECT_EQ(-1, RunTest(result));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM, result.err);
    EXPECT_EQ(10, result.progress);
    EXPECT_TRUE(root.Logged("PortForward conflict = /tmp/routerconf.lock"));
    // Without the lock the run does not need it (a router that maps nothing: a short run).
    root.WriteFile("/tmp/debug_pf_compatibility_cant_write", "");
    EXPECT_EQ(1, RunTest(result, nullptr, false));
}

// True when another open of the configuration lock cannot take it now.
bool ConfigLockHeld(const lumotest::TestRoot &root)
{
    int fd = open(root.Path("/tmp/routerconf.lock").c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool held = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return held;
}

struct LockProbe {
    const lumotest::TestRoot *root;
    std::vector<bool> heldAt30;
};

TEST_F(CompatibilityRun, ConfigurationLockLastsExactlyAsLongAsTheRun)
{
    // A router that maps nothing keeps the runs short; the lock and the entry do not depend on it.
    root.WriteFile("/tmp/debug_pf_compatibility_cant_write", "");
    LockProbe probe{&root, {}};
    Result result;
    auto callback = [](const Result *r, void *data) {
        LockProbe *p = static_cast<LockProbe *>(data);
        if (r->progress == 30)
            p->heldAt30.push_back(ConfigLockHeld(*p->root));
    };
    EXPECT_EQ(1, VLibTestUpnpCompatibility(&result, callback, &probe, true));
    EXPECT_EQ(std::vector<bool>{true}, probe.heldAt30);
    EXPECT_FALSE(ConfigLockHeld(root));
    probe.heldAt30.clear();
    EXPECT_EQ(1, VLibTestUpnpCompatibility(&result, callback, &probe, false));
    EXPECT_EQ(std::vector<bool>{false}, probe.heldAt30);
    // The discovery openings were made and are closed again.
    EXPECT_FALSE(lumotest::FirewallChanges(root).empty());
    EXPECT_EQ(std::vector<std::string>{}, lumotest::FakeFirewallRules(root));
}

// Raises SIGTERM at the given stage (and capacity step, at stage 60).
// One answer that comes too late ends the client's session: the run gives no verdict (-1), and
// its clean-up starts the client again so that nothing of the test stays on the router. The
// TearDown checks the router holds none of this device's mappings.
TEST_F(CompatibilityRun, RouterAnswerTooLateEndsTheRunWithoutVerdictAndCleansUp)
{
    struct Case {
        const char *name;
        const char *call;
        int port;
        int nth;
        int progress;  // the stage the run reached
    } cases[] = {
        // Port 22's look-up after its add (its first look-up is the check before the add).
        {"look-up after an add", "lookup", 22, 2, 30},
        {"an add", "add", 5000, 1, 30},
        {"a delete", "delete", 80, 1, 30},
        // The 33rd step of the capacity test.
        {"capacity step", "add", 32800, 1, 60},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lumo::sim::Reset();
        root.ClearLog();
        lumo::sim::SetSlowAnswer(c.call, c.port, "tcp", c.nth);
        Result result;
        Seen seen;
        EXPECT_EQ(-1, RunTest(result, &seen));
        EXPECT_EQ(c.progress, result.progress);
        EXPECT_EQ(c.progress, seen.progress.back());
        EXPECT_TRUE(root.Logged("the router did not answer in time, test ended"));
        // The run stopped at the slow call: nothing was asked after it but the clean-up, which
        // began with a new session.
        Strings calls = lumo::sim::Calls();
        EXPECT_EQ(2, std::count_if(calls.begin(), calls.end(),
                                   [](const std::string &l) { return l.compare(0, 9, "upnp-init") == 0; }));
        EXPECT_TRUE(OurMappings().empty()) << c.name;
        if (c.port == 32800) {
            EXPECT_EQ(33u, CapacityAdds().size());
        }
    }
}

// A router that cannot look ports up (it answers 501) must not cost the device its own
// mappings: a port whose state is unknown is not used by the test.
TEST_F(CompatibilityRun, PortsTheRouterCannotLookUpAreNotUsed)
{
    lumo::sim::PlantMapping({80, "TCP", 80, kSelf, "web server"});
    lumo::sim::PlantMapping({5000, "TCP", 5000, kSelf, "admin page"});
    for (int port : {80, 5000, 443})
        lumo::sim::SetLookupFails(port, "tcp", true);
    Result result;
    int ret = RunTest(result);
    EXPECT_EQ(0, ret);
    for (int port : {80, 5000})
        EXPECT_TRUE(lumo::sim::HasMapping(port, "tcp", kSelf)) << port;
    for (const Add &a : Adds())
        EXPECT_TRUE(a.ext != 80 && a.ext != 5000 && a.ext != 443) << a.ext;
    EXPECT_TRUE(root.Logged("router port (443, tcp) cannot be looked up, not used"));
    // Not used is not failed.
    for (int i = 0; i < result.record.nFailPorts; ++i)
        EXPECT_NE(443, result.record.rgFailPorts[i]);
    // Nothing else of this device stays behind; the two rules in use are not the test's.
    EXPECT_EQ(2u, OurMappings().size());
    lumo::sim::Reset();
}

struct CancelAt {
    int progress;
    int maxRules;
};

TEST_F(CompatibilityRun, SigtermCancelsTheRunWhichCleansUpAndGivesBackTheSignal)
{
    for (CancelAt at : {CancelAt{30, 0}, CancelAt{60, 10}}) {
        SCOPED_TRACE(at.progress);
        lumo::sim::Reset();
        int status = lumotest::InChild([&] {
            Result result;
            auto callback = [](const Result *r, void *data) {
                const CancelAt *c = static_cast<const CancelAt *>(data);
                if (r->progress == c->progress && r->record.nMaxRules == c->maxRules)
                    raise(SIGTERM);
            };
            int ret = VLibTestUpnpCompatibility(&result, callback, &at, true);
            if (ret != -1 || result.err != LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN || result.progress != at.progress)
                return 10;
            // The process's own handling of SIGTERM is back.
            struct sigaction now;
            sigaction(SIGTERM, nullptr, &now);
            return now.sa_handler == SIG_DFL ? 0 : 11;
        });
        EXPECT_EQ(0, status);
        // Stopped at once: one port test after the signal, or no capacity step after the 10th.
        if (at.progress == 30)
            EXPECT_EQ(1u, Adds().size());
        else
            EXPECT_EQ(10u, CapacityAdds().size());
    }
}

TEST_F(CompatibilityRun, StopFromAnotherProcess)
{
    // Nothing runs: returns at once.
    EXPECT_EQ(0, VLibStopTestUpnpCompatibility());

    fflush(nullptr);
    pid_t child = fork();
    if (child == 0) {
        Result result;
        // Waits in the capacity test until the cancel arrives (at most 20 s).
        auto callback = [](const Result *r, void *) {
            if (r->progress != 60 || r->record.nMaxRules != 5)
                return;
            for (int i = 0; i < 2000 && !compatibility::isCanceled(); ++i)
                usleep(10000);
        };
        int ret = VLibTestUpnpCompatibility(&result, callback, nullptr, true);
        _exit(ret == -1 ? 0 : 1);
    }
    ASSERT_GT(child, 0);
    bool registered = false;
    for (int i = 0; i < 500 && !registered; ++i) {
        registered = GetRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST) == child && CapacityAdds().size() >= 5;
        if (!registered)
            usleep(20000);
    }
    ASSERT_TRUE(registered);
    EXPECT_EQ(0, VLibStopTestUpnpCompatibility());
    EXPECT_GT(1, GetRunningTask(PF_RUNNING_TASK_COMPATIBILITY_TEST));
    int status = 0;
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(5u, CapacityAdds().size());
}

}  // namespace
