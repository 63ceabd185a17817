// Saving rule sets onto miniupnpd, as a UPnP router and as a NAT-PMP router: after every save
// the router's whole table holds exactly the enabled rules' mappings, they forward traffic from
// the internet namespace, the rule file holds the final router ports and the service manager
// was asked for the right daemon. Also: a taken router port moved elsewhere, the timed save
// against a router that stopped answering, and eight processes saving at once.
#include "ClientFixture.hpp"
#include "NetProbe.hpp"
#include "OpRules.hpp"

#include "lumoplatform/lumosystemd.h"
#include "lumoplatform/lumoupnp.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/RunningTask.h"
#include "lumoportmap/SaveRules.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sys/wait.h>
#include <tuple>
#include <unistd.h>

namespace lumoit {
namespace {

using Strings = std::vector<std::string>;
using lumotest::StoredRules;
// (protocol, external port, internal client, internal port) of the router's table.
using Row = std::tuple<std::string, int, std::string, int>;
using Table = std::set<Row>;

// The strings are borrowed, not copied: whatever a spec points at must outlive it. Literals do;
// the concurrent test points into its own ports vector.
struct RuleSpec {
    const char *protocol;
    const char *hosk;
    const char *router;
    bool enable;
};

LUMO_ROUTER_RULE ToRule(const RuleSpec &spec)
{
    LUMO_ROUTER_RULE r;
    // Fields that the tests do not set, the rule's ID among them, reach the library as zero
    // instead of stack leftovers.
    memset(&r, 0, sizeof(r));
    r.blEnable = spec.enable;
    snprintf(r.szProtocol, sizeof(r.szProtocol), "%s", spec.protocol);
    snprintf(r.szHoskPorts, sizeof(r.szHoskPorts), "%s", spec.hosk);
    snprintf(r.szRouterPorts, sizeof(r.szRouterPorts), "%s", spec.router);
    return r;
}

// Order is kept, and the tests rely on it: StoredRules() is compared as a list in the order the
// specs were given.
std::vector<LUMO_ROUTER_RULE> ToRules(const std::vector<RuleSpec> &specs)
{
    std::vector<LUMO_ROUTER_RULE> rules;
    for (const auto &s : specs)
        rules.push_back(ToRule(s));
    return rules;
}

enum class Kind { Upnp, Natpmp };

// Both kinds run against the same miniupnpd. Only router.conf differs, and with it the protocol
// the library may use and the daemon it is expected to start.
class SaveOnTestbed : public TestbedTest, public ::testing::WithParamInterface<Kind> {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it has to
        // be checked here before the testbed is used.
        if (IsSkipped() || HasFatalFailure())
            return;
        root.MakeDir("/sbin");
        ASSERT_EQ(0, symlink(bed.Env("DEVICE_IPTABLES").c_str(), root.Path("/sbin/iptables").c_str()));
        root.InstallRecorder("/sbin/modprobe");
        root.WriteFile("/usr/lumo/etc.defaults/iptables_modules_list",
                       "KERNEL_MODULES_CORE=\"x_core\"\nKERNEL_MODULES_COMMON=\"x_common\"\n");
        UseIgdUrl(bed.IgdUrl());
        // The daemons belong to the device, not to this test: a systemd whose systemctl records
        // and reports a started daemon active, the relay daemon not running.
        root.MakeDir(LUMO_SYSTEMD_RUNTIME_DIR);
        // The script logs its arguments as one line and exits 3 only for exactly "is-active
        // lumorelayd". "is-active upnpd" gets 0, so a daemon just started counts as active.
        root.InstallProgram(LUMO_SYSTEMCTL, "echo \"$*\" >> \"" + root.Path("/calls/systemctl.log") +
                                                "\"\n[ \"$*\" = \"is-active lumorelayd\" ] && exit 3\nexit 0");
        bool natpmp = GetParam() == Kind::Natpmp;
        // Exactly one of the two protocols is "yes": for Kind::Upnp that is support_router_upnp,
        // with support_router_natpmp="no". Port changes are allowed for both kinds, which the test
        // with a taken port needs.
        root.WriteFile("/etc/portforward/router.conf",
                       "[" + bed.RouterLanIp() + "]\nbrand=\"MiniUPnP\"\nmodel=\"miniupnpd\"\nversion=\"testbed\"\n" +
                           "support_router_upnp=\"" + (natpmp ? "no" : "yes") + "\"\nsupport_router_natpmp=\"" +
                           (natpmp ? "yes" : "no") + "\"\nsupport_change_port=\"yes\"\n");
        // The section name is the brand, model and version from router.conf joined by slashes, so
        // the two files have to be edited together.
        root.WriteFile("/var/lib/portforward/router_upnp.db", "[MiniUPnP/miniupnpd/testbed]\nmax=\"128\"\n");
        // The tests compare the router's whole table, so one leftover mapping would fail them
        // later with a misleading message. TableNow() runs before the message is built, so rows is
        // already filled for Describe.
        ASSERT_EQ(Table{}, TableNow()) << "the router has mappings at the start: " << Describe(rows);
    }

    void TearDown() override
    {
        // Saving an empty set takes the last saved rules off the router, also after a test that
        // failed halfway. It must come before the base TearDown, while the test's root and its
        // rule file can still be used.
        if (!IsSkipped())
            VLibSaveRules(bed.RouterLanIp().c_str(), 0, nullptr, nullptr, true, nullptr, nullptr, nullptr);
        TestbedTest::TearDown();
    }

    // Runs one save as a client would and returns the library's result. Every router port is
    // passed to WillRemove before the save, so a save that fails midway is covered too. The map
    // may be null when the caller does not need the outcome for each port.
    int Save(const std::vector<RuleSpec> &specs, LUMO_ROUTER_ADD_PORT_INFO_MAP *map = nullptr)
    {
        std::vector<LUMO_ROUTER_RULE> rules = ToRules(specs);
        for (const auto &s : specs) {
            std::list<int> ports;
            ParsePorts(ports, s.router);
            // Specs use lower case and WillRemove takes upper case. Anything not starting with a
            // small 't' counts as UDP, so a spec written "TCP" would be registered wrongly.
            for (int p : ports)
                WillRemove(p, s.protocol[0] == 't' ? "TCP" : "UDP");
        }
        // The recorder appends, so without this a test's second save would also show the first
        // one's calls and the comparison with DaemonCalls would fail.
        root.Remove("/calls/systemctl.log");
        return VLibSaveRules(bed.RouterLanIp().c_str(), static_cast<int>(rules.size()), rules.data(), map, true,
                             nullptr, nullptr, nullptr);
    }

    // A set makes the comparison independent of the order in which the router lists its mappings.
    // The full rows stay in the member for failure messages, so Describe(rows) shows the latest
    // call's table.
    Table TableNow()
    {
        rows = RouterMappings();
        Table table;
        for (const RouterMapping &r : rows)
            table.emplace(r.protocol, r.externalPort, r.client, r.internalPort);
        return table;
    }
    Row Ours(const std::string &protocol, int externalPort, int devicePort) const
    {
        return Row(protocol, externalPort, bed.DeviceIp(), devicePort);
    }
    // Connects from the internet namespace to the router's public address and expects a listener
    // on devicePort to be reached. Each call overwrites lastProbe, so print it right after the
    // probe it belongs to.
    bool Reaches(int externalPort, int devicePort)
    {
        return ReachesListener(bed.Namespace("internet"), bed.RouterWanIp(), externalPort, devicePort, &lastProbe);
    }
    const char *Daemon() const { return GetParam() == Kind::Natpmp ? "natpmpd" : "upnpd"; }
    // The exact sequence one save must produce: both daemons are stopped and disabled first,
    // whichever kind is used, then the right one is started, checked and enabled. That makes eight
    // calls with rules and five without.
    Strings DaemonCalls(bool running) const
    {
        Strings calls = {"stop upnpd", "disable upnpd", "stop natpmpd", "disable natpmpd"};
        if (running) {
            calls.push_back(std::string("start ") + Daemon());
            calls.push_back(std::string("is-active ") + Daemon());
            calls.push_back(std::string("enable ") + Daemon());
        }
        calls.push_back("is-active lumorelayd");
        return calls;
    }

    std::vector<RouterMapping> rows;
    std::string lastProbe;
};

TEST_P(SaveOnTestbed, RuleSetThenAChangedOneThenNone)
{
    // The range becomes two mappings and the disabled rule none, so these four rules give four
    // table rows.
    ASSERT_EQ(0, Save({{"tcp", "8200", "18200", true},
                       {"tcp", "8201-8202", "18201-18202", true},
                       {"udp", "8203", "18203", true},
                       {"tcp", "8204", "18204", false}}));
    // The extra parentheses are needed: the preprocessor would otherwise split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ((Table{Ours("TCP", 18200, 8200), Ours("TCP", 18201, 8201), Ours("TCP", 18202, 8202),
                     Ours("UDP", 18203, 8203)}),
              TableNow())
        << Describe(rows);
    for (int p : {8200, 8201, 8202})
        EXPECT_TRUE(Reaches(p + 10000, p)) << lastProbe;
    EXPECT_FALSE(Reaches(18204, 8204)) << "a disabled rule forwards";
    // The file keeps the range as one rule although the router holds two mappings for it, and it
    // keeps the disabled rule as "off".
    EXPECT_EQ((Strings{"on tcp 8200 -> 18200", "on tcp 8201-8202 -> 18201-18202", "on udp 8203 -> 18203",
                       "off tcp 8204 -> 18204"}),
              StoredRules());
    EXPECT_EQ(DaemonCalls(true), root.Calls(LUMO_SYSTEMCTL));

    // Changed: the range goes, the first rule moves to another router port, the disabled one is on.
    ASSERT_EQ(0, Save({{"tcp", "8200", "18210", true}, {"udp", "8203", "18203", true}, {"tcp", "8204", "18204", true}}));
    // This save covers each kind of change at once: 18200 is replaced by 18210, 18201 and 18202
    // go, 18204 is new and 18203 stays.
    EXPECT_EQ((Table{Ours("TCP", 18210, 8200), Ours("UDP", 18203, 8203), Ours("TCP", 18204, 8204)}), TableNow())
        << Describe(rows);
    EXPECT_TRUE(Reaches(18210, 8200)) << lastProbe;
    EXPECT_TRUE(Reaches(18204, 8204)) << lastProbe;
    EXPECT_FALSE(Reaches(18200, 8200)) << "the old router port still forwards";
    EXPECT_FALSE(Reaches(18201, 8201)) << "a removed rule still forwards";
    EXPECT_EQ((Strings{"on tcp 8200 -> 18210", "on udp 8203 -> 18203", "on tcp 8204 -> 18204"}), StoredRules());
    EXPECT_EQ(DaemonCalls(true), root.Calls(LUMO_SYSTEMCTL));

    ASSERT_EQ(0, Save({}));
    EXPECT_EQ(Table{}, TableNow()) << Describe(rows);
    EXPECT_FALSE(Reaches(18210, 8200)) << lastProbe;
    EXPECT_EQ(Strings{}, StoredRules());
    // With no enabled rule left, both daemons are stopped and neither is started again.
    EXPECT_EQ(DaemonCalls(false), root.Calls(LUMO_SYSTEMCTL));
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));
    for (const auto &line : root.LogLines())
        EXPECT_NE("3 ", line.substr(0, 2)) << line;
}

TEST_P(SaveOnTestbed, RouterPortHeldByAnotherHostMovesToARandomPort)
{
    WillRemove(18220, "TCP");
    ASSERT_EQ(0, AddOtherHostMapping(18220, 4444, "TCP"));
    const Row other("TCP", 18220, bed.RouterLanIp(), 4444);
    LUMO_ROUTER_ADD_PORT_INFO_MAP map;
    ASSERT_EQ(0, Save({{"tcp", "8220", "18220", true}}, &map));
    // Keys are the device port and protocol, not the router port. The count is asserted first
    // because at() throws on a missing key.
    ASSERT_EQ(1u, map.count({8220, LUMO_PORTMAP_PROTOCOL_TCP}));
    const LUMO_ROUTER_ADD_PORT_INFO info = map.at({8220, LUMO_PORTMAP_PROTOCOL_TCP});
    // Save() registered only the requested 18220; the port picked at random is known only now.
    WillRemove(info.remapPort, "TCP");
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, info.status);
    EXPECT_EQ(18220, info.routerPort);
    EXPECT_NE(18220, info.remapPort);
    EXPECT_EQ((Table{other, Ours("TCP", info.remapPort, 8220)}), TableNow()) << Describe(rows);
    EXPECT_TRUE(Reaches(info.remapPort, 8220)) << lastProbe;
    // The file must hold the port actually in use. With 18220 stored, a later save would look for
    // its own mapping under the other host's port.
    EXPECT_EQ((Strings{"on tcp 8220 -> " + std::to_string(info.remapPort)}), StoredRules());

    // The next save compares against the stored random port and leaves the other host alone.
    ASSERT_EQ(0, Save({}));
    EXPECT_EQ(Table{other}, TableNow()) << Describe(rows);
}

// SOAP actions miniupnpd logged, by name.
std::map<std::string, int> RouterActions(const std::string &logPath)
{
    std::map<std::string, int> actions;
    std::ifstream log(logPath);
    for (std::string line; std::getline(log, line);) {
        size_t at = line.find("SOAPAction: ");
        // Without the marker the search starts at 0 merely to have a valid position, and the next
        // check drops the line. A line ending in "#AddPortMapping" after the marker counts under
        // "AddPortMapping".
        size_t hash = line.find('#', at == std::string::npos ? 0 : at);
        if (at != std::string::npos && hash != std::string::npos)
            ++actions[line.substr(hash + 1)];
    }
    return actions;
}

// A re-save of the same set leaves every mapping as it is: nothing is removed and added again
// (no moment without forwarding); the router is only asked whether it still holds them. A
// mapping the router lost meanwhile is put back.
TEST_P(SaveOnTestbed, UnchangedSetIsLeftOnTheRouter)
{
    const std::vector<RuleSpec> set = {{"tcp", "8230", "18230", true}, {"udp", "8231-8232", "18231-18232", true}};
    ASSERT_EQ(0, Save(set));
    const Table saved = {Ours("TCP", 18230, 8230), Ours("UDP", 18231, 8231), Ours("UDP", 18232, 8232)};
    ASSERT_EQ(saved, TableNow()) << Describe(rows);
    const std::string log = bed.Env("MINIUPNPD_LOG");
    // The log keeps growing over the router's lifetime, so only the difference between two
    // readings says what one save did.
    auto before = RouterActions(log);
    LUMO_ROUTER_ADD_PORT_INFO_MAP map;
    ASSERT_EQ(0, Save(set, &map));
    EXPECT_EQ(saved, TableNow()) << Describe(rows);
    EXPECT_TRUE(Reaches(18230, 8230)) << lastProbe;
    // NAT-PMP requests are not SOAP and leave no such log lines, so these counts can only be
    // judged for UPnP.
    if (GetParam() == Kind::Upnp) {
        auto after = RouterActions(log);
        EXPECT_EQ(before["AddPortMapping"], after["AddPortMapping"]);
        EXPECT_EQ(before["DeletePortMapping"], after["DeletePortMapping"]);
        // NONE means nothing had to be added; remapPort is still filled in with the port in use.
        EXPECT_EQ(LUMO_ROUTER_PORT_ADD_NONE, map.at({8230, LUMO_PORTMAP_PROTOCOL_TCP}).status);
        EXPECT_EQ(18230, map.at({8230, LUMO_PORTMAP_PROTOCOL_TCP}).remapPort);

        // The router lost one mapping: exactly that one is added back.
        LUMO_UPnP_t upnp;
        memset(&upnp, 0, sizeof(upnp));
        ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, bed.DeviceIf().c_str(), &upnp));
        // Deleted behind the library's back: the rule file still lists 18231, so the next save can
        // learn of the loss only by asking the router.
        ASSERT_EQ(0, LUMOUpnpPortMappingDelete(nullptr, 18231, "udp", &upnp));
        LUMOUpnpCleanup(&upnp);
        // Read again after the direct delete, which would otherwise be counted as the save's own
        // DeletePortMapping.
        before = RouterActions(log);
        ASSERT_EQ(0, Save(set, &map));
        after = RouterActions(log);
        EXPECT_EQ(before["AddPortMapping"] + 1, after["AddPortMapping"]);
        EXPECT_EQ(before["DeletePortMapping"], after["DeletePortMapping"]);
        EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, map.at({8231, LUMO_PORTMAP_PROTOCOL_UDP}).status);
        EXPECT_EQ(saved, TableNow()) << Describe(rows);
    }
}

INSTANTIATE_TEST_SUITE_P(Router, SaveOnTestbed, ::testing::Values(Kind::Upnp, Kind::Natpmp),
                         [](const ::testing::TestParamInfo<Kind> &info) {
                             return info.param == Kind::Upnp ? "Upnp" : "Natpmp";
                         });

using UpnpSave = SaveOnTestbed;

// miniupnpd stopped with SIGSTOP accepts connections but never answers.
class StoppedRouter {
public:
    // The pid must be positive: kill() with 0 would stop the test's own process group, and with -1
    // nearly every process it may signal.
    explicit StoppedRouter(pid_t pid) : pid_(pid) { stopped_ = pid_ > 0 && kill(pid_, SIGSTOP) == 0; }
    ~StoppedRouter()
    {
        // Runs even when an ASSERT leaves the scope early. A router left stopped would hang
        // TearDown's save and the tests that follow.
        if (stopped_)
            kill(pid_, SIGCONT);
    }
    bool Stopped() const { return stopped_; }

private:
    pid_t pid_;
    bool stopped_ = false;
};

// Gives 0 when the pid file is missing or holds no number, which StoppedRouter turns into "not
// stopped".
pid_t MiniupnpdPid()
{
    std::ifstream in(Testbed::Get().Env("MINIUPNPD_PIDFILE"));
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
}

// waitpid returns 0 for a child still running and a pid for one that ended but was not reaped.
// Only ECHILD proves that neither is left.
bool NoChildLeft() { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }

TEST_P(UpnpSave, TimedSaveAgainstARouterThatStoppedAnsweringTimesOut)
{
    std::vector<LUMO_ROUTER_RULE> rules = ToRules({{"tcp", "8230", "18230", true}});
    WillRemove(18230, "TCP");
    LUMO_ROUTER_OP_RULE *ops = nullptr;
    int n = 0;
    // Fills ops and n, which both saves below share; FreeOperationRulesArray releases them at the
    // end.
    ASSERT_EQ(0, CreateOperationRulesArray(ops, n, rules.data(), 1));
    {
        // The block limits the stop: the destructor lets the router continue at the closing brace,
        // before the second save needs its answers.
        StoppedRouter stopped(MiniupnpdPid());
        ASSERT_TRUE(stopped.Stopped());
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(-2, SaveRulesWithTimeout(bed.RouterLanIp().c_str(), n, ops, true, 2));
        // The limit passed is 2 seconds; the other 2 are slack for ending the save and cleaning up
        // after it.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        EXPECT_TRUE(NoChildLeft());
        EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));
    }
    // Answering again, the same save goes through.
    EXPECT_EQ(0, SaveRulesWithTimeout(bed.RouterLanIp().c_str(), n, ops, true, 30));
    EXPECT_EQ((Table{Ours("TCP", 18230, 8230)}), TableNow()) << Describe(rows);
    EXPECT_TRUE(NoChildLeft());
    FreeOperationRulesArray(ops, n);
}

// Eight processes save different rule sets at once: all finish, the last one wins whole.
TEST_P(UpnpSave, EightConcurrentSaversLeaveExactlyOneSet)
{
    const int kSavers = 8;
    std::vector<std::vector<RuleSpec>> sets;
    // Filled completely before the sets are built, because the specs keep c_str() pointers into
    // these strings. Changing ports afterwards would leave them dangling.
    std::vector<std::vector<std::string>> ports(kSavers);
    for (int k = 0; k < kSavers; ++k) {
        // No two savers share a port, so any mixture of sets shows up. Saver 3 has TCP 18306 to
        // 8306 and UDP 18307 to 8307.
        ports[k] = {std::to_string(8300 + 2 * k), std::to_string(18300 + 2 * k), std::to_string(8301 + 2 * k),
                    std::to_string(18301 + 2 * k)};
        // Registered in the parent, since anything a child recorded would be lost when it exits.
        WillRemove(18300 + 2 * k, "TCP");
        WillRemove(18301 + 2 * k, "UDP");
    }
    for (int k = 0; k < kSavers; ++k)
        sets.push_back({{"tcp", ports[k][0].c_str(), ports[k][1].c_str(), true},
                        {"udp", ports[k][2].c_str(), ports[k][3].c_str(), true}});
    // Output still buffered at the fork would be copied into every child and could be written more
    // than once.
    fflush(nullptr);
    std::vector<pid_t> savers;
    for (int k = 0; k < kSavers; ++k) {
        pid_t pid = fork();
        ASSERT_LE(0, pid);
        if (pid == 0) {
            std::vector<LUMO_ROUTER_RULE> rules = ToRules(sets[k]);
            // _exit keeps the child from returning into the test runner, where it would run
            // TearDown and the remaining tests a second time.
            _exit(VLibSaveRules(bed.RouterLanIp().c_str(), 2, rules.data(), nullptr, true, nullptr, nullptr,
                                nullptr) == 0
                      ? 0
                      : 1);
        }
        savers.push_back(pid);
    }
    // All savers must have ended before the file and the router are read, or a later save could
    // change one between the two readings.
    for (pid_t pid : savers) {
        int status = -1;
        ASSERT_EQ(pid, waitpid(pid, &status, 0));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a saver failed: status " << status;
    }
    Strings stored = StoredRules();
    int winner = -1;
    // At most one set can match. A file mixing two savers' rules matches none and leaves winner at
    // -1.
    for (int k = 0; k < kSavers; ++k)
        if (stored == Strings{"on tcp " + ports[k][0] + " -> " + ports[k][1],
                              "on udp " + ports[k][2] + " -> " + ports[k][3]})
            winner = k;
    ASSERT_LE(0, winner) << "the rule file is none of the sets: " << ::testing::PrintToString(stored);
    // The router must hold the same set as the file, not merely some complete set: file and table
    // from different savers would fail here.
    EXPECT_EQ((Table{Ours("TCP", 18300 + 2 * winner, 8300 + 2 * winner),
                     Ours("UDP", 18301 + 2 * winner, 8301 + 2 * winner)}),
              TableNow())
        << Describe(rows);
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));
}

// The alias gives the same fixture a second suite name, so the timeout and concurrency tests run
// for UPnP only while the suite above runs for both kinds.
INSTANTIATE_TEST_SUITE_P(Router, UpnpSave, ::testing::Values(Kind::Upnp),
                         [](const ::testing::TestParamInfo<Kind> &) { return "Upnp"; });

}  // namespace
}  // namespace lumoit
