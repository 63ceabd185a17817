// Service rules of the relay API: the merge into the recorded rules, router-port look-ups and
// the rule-file-only set.
#include "RouterSimSupport.hpp"
#include "SaveFixture.hpp"

#include "lumoplatform/lumopf.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RelayRules.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/RunningTask.h"

#include <string>
#include <tuple>
#include <vector>

using lumotest::RootTest;

namespace {

std::string RuleSection(const std::string &id, const std::string &protocol, const std::string &hosk,
                        const std::string &router, const std::string &service = "", bool enabled = true)
{
    return "[" + id + "]\nenabled=\"" + (enabled ? "1" : "0") + "\"\ns_port=\"" + hosk + "\"\nr_port=\"" + router +
           "\"\nprotocol name=\"" + protocol + "\"\nservice_id=\"\"\nservice=\"" + service + "\"\n";
}

LUMO_PORTMAP_RULE Want(int hosk, LUMO_PORTMAP_PROTOCOL protocol, int prefer)
{
    return LUMO_PORTMAP_RULE{hosk, protocol, prefer};
}

const LUMO_PORTMAP_PROTOCOL TCP = LUMO_PORTMAP_PROTOCOL_TCP;
const LUMO_PORTMAP_PROTOCOL UDP = LUMO_PORTMAP_PROTOCOL_UDP;

// (service name, enabled, device port, router port, protocol) of each merged rule with one pair.
typedef std::tuple<std::string, bool, int, int, int> Flat;

struct Mixed {
    LUMO_ROUTER_OP_RULE *ops = nullptr;
    int n = 0;
    ~Mixed() { FreeOperationRulesArray(ops, n); }
    std::vector<Flat> Rows() const
    {
        std::vector<Flat> out;
        for (int i = 0; i < n; ++i)
            for (const LUMO_ROUTER_PORT_PAIR &p : *ops[i].portPairList)
                out.emplace_back(ops[i].szServiceName, ops[i].blEnable, p.inHoskPort, p.routerPort, ops[i].protocol);
        return out;
    }
};

}  // namespace

class RelayRulesTest : public RootTest {
protected:
    void Rules(const std::string &content) { root.WriteFile(LUMO_PF_RULE_CONF, content); }
};

TEST_F(RelayRulesTest, MergeGivesEachWantedPortItsRouterPort)
{
    Rules(RuleSection("1", "tcp", "22", "2222") + RuleSection("2", "tcp", "443", "10443", "orbitlink") +
          RuleSection("3", "tcp", "5000", "15000", "orbitlink") + RuleSection("4", "udp", "53", "53", "dns"));
    std::vector<LUMO_PORTMAP_RULE> want = {
        Want(80, TCP, 8080),   // nobody forwards it: the wish
        Want(81, TCP, -5),     // no usable wish: router port 0 (any)
        Want(443, TCP, 9443),  // the service had it: its router port stays
        Want(22, TCP, 22),     // a user rule has it: recorded disabled with the user's router port
    };
    Mixed m;
    ASSERT_EQ(0, GetMixedRules(m.ops, m.n, "orbitlink", want.data(), static_cast<int>(want.size())));
    // The service's old rules (443 and 5000) are gone; the others come first, in file order.
    std::vector<Flat> expect = {
        Flat{"", true, 22, 2222, TCP},           Flat{"dns", true, 53, 53, UDP},
        Flat{"orbitlink", true, 80, 8080, TCP},  Flat{"orbitlink", true, 81, 0, TCP},
        Flat{"orbitlink", true, 443, 10443, TCP}, Flat{"orbitlink", false, 22, 2222, TCP},
    };
    EXPECT_EQ(expect, m.Rows());
    for (int i = 0; i < m.n; ++i)
        EXPECT_EQ(std::string(m.ops[i].szServiceName) == "orbitlink" ? 3 : 1, m.ops[i].nRedoFlags) << i;
}

TEST_F(RelayRulesTest, PortsGivenUpGoBackToTheFirstWaitingService)
{
    // The relay had 5000 on router port 15000; two other services wait, disabled, for 5000/tcp.
    Rules(RuleSection("1", "tcp", "5000", "15000", "orbitlink") +
          RuleSection("2", "tcp", "5000", "5000", "media", false) +
          RuleSection("3", "tcp", "5000", "5000", "photo", false) +
          RuleSection("4", "udp", "5000", "5000", "photo", false));
    Mixed m;
    ASSERT_EQ(0, GetMixedRules(m.ops, m.n, "orbitlink", nullptr, 0));
    std::vector<Flat> expect = {
        Flat{"media", true, 5000, 15000, TCP},
        Flat{"photo", false, 5000, 5000, TCP},
        Flat{"photo", true, 5000, 0, UDP},  // nobody forwarded 5000/udp for the relay: any port
    };
    EXPECT_EQ(expect, m.Rows());
}

TEST_F(RelayRulesTest, MergeRefusesBadWantedPorts)
{
    Rules(RuleSection("1", "tcp", "22", "2222"));
    std::vector<LUMO_PORTMAP_RULE> bad = {Want(80, TCP, 80), Want(0, TCP, 80)};
    // The results go by device port and protocol: two wishes for one cannot both be answered.
    std::vector<LUMO_PORTMAP_RULE> twice = {Want(80, TCP, 80), Want(80, UDP, 80), Want(80, TCP, 8080)};
    struct Case {
        const char *service;
        const LUMO_PORTMAP_RULE *rules;
        int n;
        const char *message;
    } cases[] = {
        {nullptr, bad.data(), 1, "Bad parameter, szServiceName is NULL"},
        {"s", bad.data(), -1, "Bad parameter, 0 > nRules=-1"},
        {"s", nullptr, 2, "Bad parameter, nRules=2 >0, but rgRules is NULL"},
        {"s", bad.data(), 2, "[1].inHoskPort=0 is invalid"},
        {"s", twice.data(), 3, "[2].inHoskPort=80/tcp is wanted twice"},
    };
    for (const Case &c : cases) {
        root.ClearLog();
        Mixed m;
        EXPECT_EQ(-1, GetMixedRules(m.ops, m.n, c.service, c.rules, c.n)) << c.message;
        EXPECT_EQ(nullptr, m.ops);
        EXPECT_TRUE(root.Logged(c.message)) << c.message;
        EXPECT_TRUE(root.Logged("CreateOperationRulesArray() failed")) << c.message;
    }
}

TEST_F(RelayRulesTest, RouterPortLookUpBySlots)
{
    Rules(RuleSection("1", "tcp", "22", "2222") + RuleSection("2", "tcp", "443", "10443", "orbitlink") +
          RuleSection("3", "udp", "443", "20443", "orbitlink", false));
    std::vector<LUMO_PORTMAP_RULE> want = {Want(22, TCP, 0), Want(443, TCP, 0), Want(443, UDP, 0), Want(9, TCP, 0)};
    int ports[4] = {7, 7, 7, 7};
    ASSERT_EQ(0, VLibLumoPortMapGetRouterPort(ports, 4, want.data(), 4, nullptr));
    EXPECT_EQ((std::vector<int>{2222, 10443, -1, -1}), std::vector<int>(ports, ports + 4));
    int mine[4] = {7, 7, 7, 7};
    ASSERT_EQ(0, VLibLumoPortMapGetRouterPort(mine, 2, want.data(), 4, "orbitlink"));
    EXPECT_EQ((std::vector<int>{-1, 10443, 7, 7}), std::vector<int>(mine, mine + 4)) << "only the slots given";
    EXPECT_EQ(-1, VLibLumoPortMapGetRouterPort(nullptr, 4, want.data(), 4, nullptr));
    EXPECT_EQ(-1, VLibLumoPortMapGetRouterPort(ports, 4, want.data(), 0, nullptr));
    EXPECT_TRUE(root.Logged("0 >= (nRules=0)"));
}

TEST_F(RelayRulesTest, ConfigSetRecordsTheMergeOnly)
{
    Rules(RuleSection("1", "tcp", "22", "2222", "", false) + RuleSection("2", "tcp", "443", "10443", "orbitlink") +
          RuleSection("3", "tcp", "8443", "18443", "orbitlink"));
    // Nothing reaches the router: a port that was not forwarded as it is before is recorded
    // disabled (one without a wished router port on its own number), so no look-up reports it
    // forwarded; 443 keeps its router port and stays; 8443 is no longer wanted.
    std::vector<LUMO_PORTMAP_RULE> want = {Want(443, TCP, 0), Want(5000, TCP, 15000), Want(6000, UDP, 0)};
    ASSERT_EQ(0, VLibLumoPortMapRulesConfigSet("orbitlink", want.data(), 3));
    EXPECT_EQ((std::vector<std::string>{"off tcp 22 -> 2222", "on tcp 443 -> 10443 orbitlink",
                                        "off tcp 5000 -> 15000 orbitlink", "off udp 6000 -> 6000 orbitlink"}),
              lumotest::StoredRules());
}

namespace {

using lumotest::DeviceMappings;
using lumotest::Mapped;
using lumotest::StoredRules;
using Strings = std::vector<std::string>;

class RelaySaveTest : public lumotest::SaveTest {
protected:
    // The relay daemon runs: every systemctl call succeeds.
    void RelayRuns() const { root.InstallRecorder(LUMO_SYSTEMCTL); }
    bool Reloaded() const
    {
        for (const std::string &call : Systemctl())
            if (call == "reload lumorelayd")
                return true;
        return false;
    }
};

}  // namespace

TEST_F(RelaySaveTest, SetMapsTheServicePortsAndReportsEach)
{
    RelayRuns();
    root.WriteFile(LUMO_PF_RULE_CONF, lumotest::RuleSection(1, "tcp", "22", "2222"));
    std::vector<LUMO_PORTMAP_RULE> want = {Want(5000, TCP, 5000), Want(22, TCP, 22), Want(5001, UDP, 0)};
    LUMO_RULE_SET_RESULT results[3] = {};
    ASSERT_EQ(0, VLibLumoPortMapRulesSet(results, 3, "orbitlink", want.data(), 3));
    EXPECT_EQ(5000, results[0].routerPort);
    EXPECT_TRUE(results[0].blSuccess);
    // 22 belongs to the user's rule: recorded for the relay, but disabled and not reported.
    EXPECT_EQ(-1, results[1].routerPort);
    EXPECT_FALSE(results[1].blSuccess);
    // No wish: the router gave some port, and the rule file records it.
    EXPECT_TRUE(results[2].blSuccess);
    // The user's rule is taken as already on the router and left alone.
    EXPECT_EQ((Mapped{{5000, "tcp", 5000}, {results[2].routerPort, "udp", 5001}}), DeviceMappings());
    Strings stored = StoredRules();
    EXPECT_EQ((Strings{"on tcp 22 -> 2222", "on tcp 5000 -> 5000 orbitlink", "off tcp 22 -> 2222 orbitlink",
                       "on udp 5001 -> " + std::to_string(results[2].routerPort) + " orbitlink"}),
              stored);
    EXPECT_FALSE(Reloaded()) << "the relay's own call never reloads it";

    // Another service's call reloads the running relay daemon.
    std::vector<LUMO_PORTMAP_RULE> photo = {Want(6000, TCP, 16000)};
    LUMO_RULE_SET_RESULT one[1] = {};
    ASSERT_EQ(0, VLibLumoPortMapRulesSet(one, 1, "photo", photo.data(), 1));
    EXPECT_EQ(16000, one[0].routerPort);
    EXPECT_TRUE(Reloaded());
}

TEST_F(RelaySaveTest, NoPortsRemovesTheServiceRules)
{
    root.WriteFile(LUMO_PF_RULE_CONF, lumotest::RuleSection(1, "tcp", "22", "2222"));
    std::vector<LUMO_PORTMAP_RULE> want = {Want(5000, TCP, 5000)};
    LUMO_RULE_SET_RESULT results[1] = {};
    ASSERT_EQ(0, VLibLumoPortMapRulesSet(results, 1, "orbitlink", want.data(), 1));
    ASSERT_EQ(1u, DeviceMappings().count({5000, "tcp", 5000}));
    LUMO_RULE_SET_RESULT untouched[1] = {{77, true}};
    ASSERT_EQ(0, VLibLumoPortMapRulesSet(untouched, 1, "orbitlink", nullptr, 0));
    EXPECT_EQ(Mapped{}, DeviceMappings());
    EXPECT_EQ((Strings{"on tcp 22 -> 2222"}), StoredRules());
    EXPECT_EQ(77, untouched[0].routerPort);
}

TEST_F(RelaySaveTest, StateDecidesWhetherRulesCanBeSet)
{
    std::vector<LUMO_PORTMAP_RULE> want = {Want(5000, TCP, 5000)};
    LUMO_RULE_SET_RESULT results[1] = {};
    struct Case {
        std::string upnp, natpmp, changePort;
        int set, detect;
        const char *message;
    } cases[] = {
        {"yes", "no", "yes", 0, 0, nullptr},
        {"no", "yes", "no", 0, 0, nullptr},
        {"yes", "no", "no", -1, 1, "Can not set rules for manual router/non-support change port router"},
        {"no", "no", "no", -1, 1, "Can not set rules for manual router/non-support change port router"},
    };
    for (const Case &c : cases) {
        RouterConf(c.upnp, c.natpmp, c.changePort);
        root.ClearLog();
        EXPECT_EQ(c.detect, VLibLumoPortMapRouterDetect()) << c.upnp << c.natpmp << c.changePort;
        EXPECT_EQ(c.set, VLibLumoPortMapRulesSet(results, 1, "orbitlink", want.data(), 1))
            << c.upnp << c.natpmp << c.changePort;
        if (c.message != nullptr) {
            EXPECT_TRUE(root.Logged(c.message));
        }
    }
    root.Remove("/etc/portforward/router.conf");
    root.ClearLog();
    lumo::sim::ClearCalls();
    EXPECT_EQ(1, VLibLumoPortMapRulesSet(results, 1, "orbitlink", want.data(), 1));
    EXPECT_TRUE(root.Logged("Not initialized portforwarding"));
    EXPECT_EQ(Strings{}, lumo::sim::Calls()) << "the router is not touched";
}

TEST_F(RelaySaveTest, BadArgumentsAndABusyLock)
{
    std::vector<LUMO_PORTMAP_RULE> want = {Want(5000, TCP, 5000)};
    LUMO_RULE_SET_RESULT results[1] = {};
    EXPECT_EQ(-1, VLibLumoPortMapRulesSet(results, 1, nullptr, want.data(), 1));
    EXPECT_EQ(-1, VLibLumoPortMapRulesSet(results, 1, "", want.data(), 1));
    EXPECT_EQ(-1, VLibLumoPortMapRulesSet(results, 1, "orbitlink", want.data(), -1));
    EXPECT_EQ(-1, VLibLumoPortMapRulesSet(results, 1, "orbitlink", nullptr, 1));
    for (const char *m : {"Bad parameter, szServiceName is NULL", "Bad parameter, szServiceName is empty",
                          "Bad parameter, 0 > nRules=-1", "Bad parameter, nRules=1, but rgRules is NULL"})
        EXPECT_TRUE(root.Logged(m)) << m;
    // The lock file cannot be opened: busy.
    root.Remove(LUMO_PF_CONF_LOCK_FILE);
    root.MakeDir(LUMO_PF_CONF_LOCK_FILE);
    EXPECT_EQ(2, VLibLumoPortMapRulesSet(results, 1, "orbitlink", want.data(), 1));
    EXPECT_EQ(2, VLibLumoPortMapRulesConfigSet("orbitlink", want.data(), 1));
    EXPECT_EQ(2, VLibLumoPortMapRouterDetect());
    EXPECT_EQ(Mapped{}, DeviceMappings());
}

namespace {

// One wanted port set for a service; its result.
LUMO_RULE_SET_RESULT SetOne(const char *service, int hosk, int prefer)
{
    LUMO_PORTMAP_RULE want = Want(hosk, TCP, prefer);
    LUMO_RULE_SET_RESULT result = {-7, false};
    EXPECT_EQ(0, VLibLumoPortMapRulesSet(&result, 1, service, &want, 1)) << service << " " << hosk;
    return result;
}

int LookUp(int hosk, const char *service = nullptr)
{
    LUMO_PORTMAP_RULE want = Want(hosk, TCP, 0);
    int port = -7;
    EXPECT_EQ(0, VLibLumoPortMapGetRouterPort(&port, 1, &want, 1, service));
    return port;
}

}  // namespace

// A router port belongs to one rule: whoever wishes for one that another rule holds gets another
// port (or fails), and the holder's mapping stays.
TEST_F(RelaySaveTest, ARouterPortHeldByAnotherRuleIsNeverTakenOver)
{
    // The relay holds router port 15000 for device port 5000; another service wishes for 15000.
    LUMO_RULE_SET_RESULT relay = SetOne("orbitlink", 5000, 15000);
    ASSERT_EQ(15000, relay.routerPort);
    LUMO_RULE_SET_RESULT webdav = SetOne("webdav", 5005, 15000);
    EXPECT_TRUE(webdav.blSuccess);
    EXPECT_NE(15000, webdav.routerPort);
    EXPECT_EQ((Mapped{{15000, "tcp", 5000}, {webdav.routerPort, "tcp", 5005}}), DeviceMappings());
    EXPECT_EQ(15000, LookUp(5000));
    EXPECT_EQ(webdav.routerPort, LookUp(5005));

    // A user rule 8080 <- 5000 on the router; the relay wishes for router port 5000.
    lumo::sim::Reset();
    root.WriteFile(LUMO_PF_RULE_CONF, lumotest::RuleSection(1, "tcp", "8080", "5000"));
    lumo::sim::PlantMapping({5000, "TCP", 8080, lumotest::kDevice, "user", 0});
    LUMO_RULE_SET_RESULT wish = SetOne("orbitlink", 5005, 5000);
    EXPECT_TRUE(wish.blSuccess);
    EXPECT_NE(5000, wish.routerPort);
    EXPECT_EQ((Mapped{{5000, "tcp", 8080}, {wish.routerPort, "tcp", 5005}}), DeviceMappings());
    EXPECT_EQ((Strings{"on tcp 8080 -> 5000", "on tcp 5005 -> " + std::to_string(wish.routerPort) + " orbitlink"}),
              StoredRules());
}

// The user's save of a rule wishing for a router port a service's rule holds (as the rules made
// from services do, which forward a port from the same number): the user rule is moved.
TEST_F(RelaySaveTest, AUserRuleWishingForAServicesRouterPortIsMovedOrFails)
{
    struct Case {
        const char *changePort;
        LUMO_ROUTER_PORT_ADD_STATUS status;
    } cases[] = {{"yes", LUMO_ROUTER_PORT_ADD_CHANGED_PORT}, {"no", LUMO_ROUTER_PORT_ADD_FAILED}};
    for (const Case &c : cases) {
        lumo::sim::Reset();
        root.Remove(LUMO_PF_RULE_CONF);
        RouterConf("yes", "no", "yes");
        ASSERT_EQ(5000, SetOne("orbitlink", 5005, 5000).routerPort);
        RouterConf("yes", "no", c.changePort);
        std::vector<LUMO_ROUTER_RULE> user = {lumotest::MakeRule("tcp", "5000", "5000")};
        LUMO_ROUTER_ADD_PORT_INFO_MAP map;
        ASSERT_EQ(0, VLibSaveRules(lumotest::kGw, 1, user.data(), &map, true, nullptr, nullptr, nullptr))
            << c.changePort;
        const LUMO_ROUTER_ADD_PORT_INFO &info = map.at({5000, TCP});
        EXPECT_EQ(c.status, info.status) << c.changePort;
        EXPECT_EQ(5000, info.routerPort);
        Mapped expect = {{5000, "tcp", 5005}};
        if (c.status == LUMO_ROUTER_PORT_ADD_CHANGED_PORT) {
            EXPECT_NE(5000, info.remapPort);
            expect.insert({info.remapPort, "tcp", 5000});
        }
        EXPECT_EQ(expect, DeviceMappings()) << c.changePort;
        EXPECT_EQ(5000, LookUp(5005, "orbitlink")) << c.changePort;
    }
}

// What the router did not map is not reported as forwarded, and the next call asks again.
TEST_F(RelaySaveTest, APortTheRouterDidNotMapIsReportedFailedAndTriedAgain)
{
    struct Case {
        const char *name;
        const char *upnp, *natpmp;
        void (*arrange)();
    } cases[] = {
        {"full UPnP router", "yes", "no", [] { lumo::sim::SetRuleLimit(0); }},
        {"refusing NAT-PMP router", "no", "yes", [] { lumo::sim::SetNatpmpAddFails(5000, "tcp", true); }},
    };
    for (const Case &c : cases) {
        lumo::sim::Reset();
        root.Remove(LUMO_PF_RULE_CONF);
        RouterConf(c.upnp, c.natpmp);
        c.arrange();
        LUMO_RULE_SET_RESULT failed = SetOne("orbitlink", 5000, 5000);
        EXPECT_FALSE(failed.blSuccess) << c.name;
        EXPECT_EQ(-1, failed.routerPort) << c.name;
        EXPECT_EQ(Mapped{}, DeviceMappings()) << c.name;
        EXPECT_EQ(-1, LookUp(5000)) << c.name;
        EXPECT_EQ(-1, LookUp(5000, "orbitlink")) << c.name;
        EXPECT_EQ(Strings{"off tcp 5000 -> 5000 orbitlink"}, StoredRules()) << c.name;

        lumo::sim::Reset();  // the router takes mappings again
        LUMO_RULE_SET_RESULT again = SetOne("orbitlink", 5000, 5000);
        EXPECT_TRUE(again.blSuccess) << c.name;
        EXPECT_EQ(5000, again.routerPort) << c.name;
        EXPECT_EQ((Mapped{{5000, "tcp", 5000}}), DeviceMappings()) << c.name;
    }
}

// After a rule-file-only set, the next set maps the ports: with and without a wished router port.
TEST_F(RelaySaveTest, TheCallAfterARuleFileOnlySetMapsThePorts)
{
    std::vector<LUMO_PORTMAP_RULE> want = {Want(5000, TCP, 15000), Want(6000, TCP, 0)};
    ASSERT_EQ(0, VLibLumoPortMapRulesConfigSet("orbitlink", want.data(), 2));
    EXPECT_EQ(-1, LookUp(5000)) << "nothing is on the router yet";
    EXPECT_EQ(-1, LookUp(6000));
    LUMO_RULE_SET_RESULT results[2] = {};
    ASSERT_EQ(0, VLibLumoPortMapRulesSet(results, 2, "orbitlink", want.data(), 2));
    EXPECT_EQ(15000, results[0].routerPort);
    ASSERT_TRUE(results[1].blSuccess);
    EXPECT_EQ((Mapped{{15000, "tcp", 5000}, {results[1].routerPort, "tcp", 6000}}), DeviceMappings());
}
