// The router zoo, miniupnpd part: the testbed's router in each of its configurations (IGD 2 and
// NAT-PMP in secure mode, the IGD 1 description, secure mode off, UPnP only, NAT-PMP only, a
// deny rule for some of the device's router ports). For each: a save of a rule set with one
// router port held by another LAN host, a changed set, the rule daemon putting the mappings back
// after a router restart, a rule test through portcheckd, and an empty save. What the router
// holds is read from its own NAT table, whatever protocol made the mapping.
#include "ClientFixture.hpp"
#include "FakeDaemons.hpp"
#include "NetProbe.hpp"
#include "OpRules.hpp"

#include "lumoplatform/lumoproc.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/SaveRules.h"
#include "lumoportmap/TestRules.h"

#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <tuple>
#include <unistd.h>

namespace lumoit {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct RouterConfig {
    const char *name;  // of testbed.sh reconfigure-router
    bool upnp;         // the device speaks UPnP to it, else NAT-PMP
};

void PrintTo(const RouterConfig &c, std::ostream *os) { *os << c.name; }

// (protocol, external port, client, internal port) of the router's forwards.
using Row = std::tuple<std::string, int, std::string, int>;
using Table = std::set<Row>;

std::string Text(const Table &t)
{
    std::string out;
    for (const Row &r : t)
        out += " [" + std::get<0>(r) + " " + std::to_string(std::get<1>(r)) + "->" + std::get<2>(r) + ":" +
               std::to_string(std::get<3>(r)) + "]";
    return out.empty() ? " (none)" : out;
}

// The router's forwards, as UPnP and NAT-PMP alike leave them: miniupnpd's source NAT rule of
// each mapping (legacy iptables cannot print the DNAT target of its rules).
Table RouterForwards()
{
    Testbed &bed = Testbed::Get();
    std::string out;
    bed.Run("router", {bed.Env("ROUTER_IPTABLES"), "-w", "-t", "nat", "-S", "MINIUPNPD-POSTROUTING"}, out);
    // -A MINIUPNPD-POSTROUTING -s 192.168.77.10/32 -p tcp -m tcp --sport 8700 -j MASQUERADE --to-ports 18700
    static const std::regex rule("-s ([0-9.]+)/32 -p (tcp|udp) .*--sport ([0-9]+) .*--to-ports ([0-9]+)");
    Table table;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, rule))
            table.emplace(m[2] == "tcp" ? "TCP" : "UDP", std::stoi(m[4]), m[1], std::stoi(m[3]));
    }
    return table;
}

template <class Cond>
bool Eventually(Cond cond, milliseconds limit)
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(milliseconds(200));
    }
    return cond();
}

struct RuleSpec {
    const char *protocol;
    int hosk;
    int router;
};

class MiniupnpdZoo : public TestbedTest, public ::testing::WithParamInterface<RouterConfig> {
protected:
    static void TearDownTestSuite()
    {
        std::string why;
        if (Testbed::Get().Available() && !Testbed::Get().ReconfigureRouter("default", why))
            ADD_FAILURE() << "the router is not back in its default configuration: " << why;
    }

    void SetUp() override
    {
        TestbedTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        // The daemons are started, and stopped by name, across the machine.
        lockFd_ = lumotest::LockDaemonNames();
        ASSERT_LE(0, lockFd_);
        for (const char *name : {"upnpd", "natpmpd"})
            if (VLIBCIsProcAlive(name))
                GTEST_SKIP() << "a process named " << name << " runs on this machine; these tests start and stop "
                             << "the daemons by that name";
        std::string why;
        ASSERT_TRUE(bed.ReconfigureRouter(GetParam().name, why)) << why;
        root.MakeDir("/sbin");
        root.MakeDir("/bin");
        ASSERT_EQ(0, symlink(bed.Env("DEVICE_IPTABLES").c_str(), root.Path("/sbin/iptables").c_str()));
        ASSERT_EQ(0, symlink("/usr/bin/touch", root.Path("/bin/touch").c_str()));
        root.InstallRecorder("/sbin/modprobe");
        root.WriteFile("/usr/lumo/etc.defaults/iptables_modules_list",
                       "KERNEL_MODULES_CORE=\"x_core\"\nKERNEL_MODULES_COMMON=\"x_common\"\n");
        root.MakeDir("/var/run");
        root.MakeDir("/usr/lumo/sbin");
        ASSERT_EQ(0, symlink(LUMO_UPNPD_PATH, root.Path("/usr/lumo/sbin/upnpd").c_str()));
        ASSERT_EQ(0, symlink(LUMO_NATPMPD_PATH, root.Path("/usr/lumo/sbin/natpmpd").c_str()));
        root.WriteFile("/etc/portforward/settings.conf",
                       "upnp_igd_url=\"" + bed.IgdUrl() + "\"\nupnp_check_seconds=\"2\"\nnatpmp_lease_seconds=\"4\"\n"
                       "portcheck_host=\"" + bed.Env("INTERNET_IP") + "\"\nportcheck_port=\"83\"\n"
                       "portcheck_wait_seconds=\"8\"\n");
        root.WriteFile("/etc/portforward/router.conf",
                       "[" + bed.RouterLanIp() + "]\nbrand=\"MiniUPnP\"\nmodel=\"miniupnpd\"\nversion=\"testbed\"\n" +
                           (GetParam().upnp ? "support_router_upnp=\"yes\"\nrouter_type=\"upnp\"\n"
                                            : "support_router_natpmp=\"yes\"\nrouter_type=\"natpmp\"\n") +
                           "support_change_port=\"yes\"\n");
        root.WriteFile("/var/lib/portforward/router_upnp.db", "[MiniUPnP/miniupnpd/testbed]\nmax=\"128\"\n");
        ASSERT_EQ(Table{}, RouterForwards());
        StartPortcheckd();
    }

    void TearDown() override
    {
        if (lockFd_ >= 0 && !IsSkipped()) {
            LUMO_ROUTER_ADD_PORT_INFO_MAP map;
            Save({}, map);
            // By pid: a stop by name would reach every daemon of that name on the machine.
            for (const std::string name : {"upnpd", "natpmpd"}) {
                pid_t pid = VLIBCReadPidFile(("/var/run/" + name + ".pid").c_str());
                if (pid > 0 && VLIBCProcNameMatch(pid, name.c_str()))
                    kill(pid, SIGTERM);
            }
        }
        if (server_ > 0) {
            kill(server_, SIGTERM);
            waitpid(server_, nullptr, 0);
        }
        if (lockFd_ >= 0)
            close(lockFd_);
        TestbedTest::TearDown();
    }

    void StartPortcheckd()
    {
        serverLog_ = root.Path("/portcheckd.log");
        fflush(nullptr);
        server_ = fork();
        if (server_ == 0) {
            int fd = open(serverLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            std::string ns = bed.Namespace("internet");
            execl("/usr/sbin/ip", "ip", "netns", "exec", ns.c_str(), LUMO_PORTCHECKD_PATH, "--port", "83",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 100 && ServerLog().find("listening") == std::string::npos; ++i)
            usleep(20000);
        ASSERT_NE(std::string::npos, ServerLog().find("listening")) << ServerLog();
    }
    std::string ServerLog() const
    {
        std::ifstream in(serverLog_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    static LUMO_ROUTER_RULE ToRule(const RuleSpec &s)
    {
        std::string hosk = std::to_string(s.hosk), router = std::to_string(s.router);
        LUMO_ROUTER_RULE r = lumotest::MakeRule(s.protocol, hosk.c_str(), router.c_str());
        snprintf(r.szID, sizeof(r.szID), "r%d", s.hosk);
        return r;
    }
    int Save(const std::vector<RuleSpec> &specs, LUMO_ROUTER_ADD_PORT_INFO_MAP &map)
    {
        std::vector<LUMO_ROUTER_RULE> rules;
        for (const RuleSpec &s : specs)
            rules.push_back(ToRule(s));
        map.clear();
        return VLibSaveRules(bed.RouterLanIp().c_str(), static_cast<int>(rules.size()),
                             rules.empty() ? nullptr : rules.data(), &map, true, nullptr, nullptr, nullptr);
    }
    // Another LAN host (the router's own LAN address) maps the port, over the protocol the
    // router speaks.
    bool OtherHostHolds(int externalPort, int internalPort)
    {
        if (GetParam().upnp)
            return AddOtherHostMapping(externalPort, internalPort, "TCP") == 0;
        std::string out;
        bed.Run("router", {"/usr/bin/natpmpc", "-g", bed.RouterLanIp(), "-a", std::to_string(externalPort),
                           std::to_string(internalPort), "tcp", "3600"},
                out);
        return RouterForwards().count(Other(externalPort, internalPort)) == 1;
    }
    Row Other(int externalPort, int internalPort) const
    {
        return Row("TCP", externalPort, bed.RouterLanIp(), internalPort);
    }
    // The device's forwards as the save reported them, by device port; checked against the
    // router: reported and held are the same.
    std::map<int, int> Reported(const LUMO_ROUTER_ADD_PORT_INFO_MAP &map, const Table &othersHeld,
                                const std::string &when)
    {
        Table expected = othersHeld;
        std::map<int, int> mapped;
        for (const auto &kv : map) {
            const LUMO_ROUTER_ADD_PORT_INFO &info = kv.second;
            // NONE: a mapping of the last save the router still held, left as it was.
            if (info.status != LUMO_ROUTER_PORT_ADD_SAME_PORT && info.status != LUMO_ROUTER_PORT_ADD_CHANGED_PORT &&
                info.status != LUMO_ROUTER_PORT_ADD_NONE)
                continue;
            int port = info.status == LUMO_ROUTER_PORT_ADD_CHANGED_PORT ? info.remapPort : info.routerPort;
            expected.emplace(kv.first.second == LUMO_PORTMAP_PROTOCOL_TCP ? "TCP" : "UDP", port, bed.DeviceIp(),
                             kv.first.first);
            mapped[kv.first.first] = port;
        }
        Table held = RouterForwards();
        EXPECT_EQ(expected, held) << when << ": reported" << Text(expected) << ", the router holds" << Text(held);
        return mapped;
    }
    bool Reaches(int routerPort, int devicePort)
    {
        return ReachesListener(bed.Namespace("internet"), bed.RouterWanIp(), routerPort, devicePort, &lastProbe_);
    }
    std::string LogText()
    {
        std::string text;
        for (const auto &line : root.LogLines())
            text += line + "\n";
        return text;
    }

    std::string lastProbe_;

private:
    int lockFd_ = -1;
    pid_t server_ = -1;
    std::string serverLog_;
};

TEST_P(MiniupnpdZoo, SavesRestartTestAndEmptySave)
{
    const RouterConfig &config = GetParam();
    const bool denies = std::string(config.name) == "deny-range";
    ASSERT_TRUE(OtherHostHolds(18701, 4444)) << Text(RouterForwards());
    const Table others{Other(18701, 4444)};

    // A rule set: one router port held by another host, one inside the denied range.
    LUMO_ROUTER_ADD_PORT_INFO_MAP map;
    ASSERT_EQ(0, Save({{"tcp", 8700, 18700}, {"tcp", 8701, 18701}, {"udp", 8702, 18702}, {"tcp", 8703, 18743}}, map))
        << LogText();
    std::map<int, int> mapped = Reported(map, others, "rule set");
    EXPECT_EQ(18700, mapped[8700]);
    EXPECT_EQ(18702, mapped[8702]);
    ASSERT_EQ(1u, mapped.count(8701)) << "the rule whose port another host holds is not mapped" << LogText();
    EXPECT_NE(18701, mapped[8701]);
    ASSERT_EQ(1u, mapped.count(8703)) << LogText();
    if (denies)
        EXPECT_NE(18743, mapped[8703]) << "a denied router port reported mapped";
    else
        EXPECT_EQ(18743, mapped[8703]);
    EXPECT_TRUE(Reaches(18700, 8700)) << lastProbe_;
    EXPECT_TRUE(Reaches(mapped[8701], 8701)) << lastProbe_;

    // Changed: the first rule moves, two go.
    ASSERT_EQ(0, Save({{"tcp", 8700, 18710}, {"udp", 8702, 18702}}, map)) << LogText();
    mapped = Reported(map, others, "changed set");
    EXPECT_EQ((std::map<int, int>{{8700, 18710}, {8702, 18702}}), mapped);
    EXPECT_TRUE(Reaches(18710, 8700)) << lastProbe_;
    EXPECT_FALSE(Reaches(18700, 8700)) << "the old router port still forwards";

    // The router restarts with an empty table; the rule daemon puts the device's mappings back.
    std::string why;
    ASSERT_TRUE(bed.RestartRouter(why)) << why;
    const Table back{Row("TCP", 18710, bed.DeviceIp(), 8700), Row("UDP", 18702, bed.DeviceIp(), 8702)};
    EXPECT_TRUE(Eventually([&] { return RouterForwards() == back; }, milliseconds(15000)))
        << "after the restart the router holds" << Text(RouterForwards()) << "\n"
        << LogText();
    EXPECT_TRUE(Reaches(18710, 8700)) << lastProbe_;

    // A rule test from the internet host, through portcheckd.
    std::vector<LUMO_ROUTER_RULE> tested = {ToRule({"tcp", 8700, 18710}), ToRule({"tcp", 8704, 18744})};
    ASSERT_EQ(0, VLibTestRulesInit());
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
    ASSERT_EQ(0, VLibTestRules(static_cast<int>(tested.size()), tested.data(), &err, true)) << ServerLog();
    EXPECT_STREQ("ok", ToTestRulesString(tested[0].testStatus)) << ServerLog();
    EXPECT_STREQ("fail", ToTestRulesString(tested[1].testStatus)) << "a port the router does not forward";

    ASSERT_EQ(0, Save({}, map)) << LogText();
    EXPECT_EQ(Table{}, RouterForwards());
    EXPECT_FALSE(Reaches(18710, 8700));
}

INSTANTIATE_TEST_SUITE_P(Config, MiniupnpdZoo,
                         ::testing::Values(RouterConfig{"default", true}, RouterConfig{"igd-v1", true},
                                           RouterConfig{"secure-mode-off", true}, RouterConfig{"upnp-only", true},
                                           RouterConfig{"natpmp-only", false}, RouterConfig{"deny-range", true}),
                         [](const ::testing::TestParamInfo<RouterConfig> &info) {
                             std::string name = info.param.name;
                             for (char &c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

}  // namespace
}  // namespace lumoit
