// IPv6 pinholes of the saved rules on the simulated router: what a save opens, keeps, closes and
// records, the lease asked, a router that lost them, and routers or devices without IPv6.
#include "SaveFixture.hpp"

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumoupnp6.h"
#include "lumoportmap/Pinholes.h"
#include "lumoportmap/StatusApi.h"

#include <cstdio>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using lumotest::MakeRule;
using lumotest::SaveTest;

namespace {

// An address from the range reserved for documentation, so it belongs to no real device.
const char kDevice6[] = "2001:db8:77::10";

// (device port, protocol, lease) of the router's pinholes, all for the device's address.
using Holes = std::set<std::tuple<int, std::string, int>>;

// The set sorts by port and then protocol, which makes comparisons independent of the order of
// opening. The address is checked here because the tuples do not carry it.
Holes RouterPinholes()
{
    Holes out;
    for (const auto &p : lumo::sim::Pinholes()) {
        EXPECT_EQ(kDevice6, p.internalClient);
        out.insert({p.port, p.protocol, p.leaseSeconds});
    }
    return out;
}

class PinholeTest : public SaveTest {
protected:
    void SetUp() override
    {
        SaveTest::SetUp();
        lumo::sim::SetIPv6Address(kDevice6);
    }
    // The cast is needed because the call takes a pointer to non-const rules. An empty vector
    // passes a count of 0, which is how a test saves "no rules".
    int Save(const std::vector<LUMO_ROUTER_RULE> &rules)
    {
        return VLibSaveRules(lumotest::kGw, static_cast<int>(rules.size()),
                             const_cast<LUMO_ROUTER_RULE *>(rules.data()), nullptr, true, nullptr, nullptr, nullptr);
    }
    // Returns the pinhole requests in the order they were made and leaves the initial calls out.
    // The lengths 6 and 11 must equal those of the two texts; the second one includes the blank.
    std::vector<std::string> Pinhole6Calls() const
    {
        std::vector<std::string> out;
        for (const auto &c : lumo::sim::Calls())
            if (c.compare(0, 6, "upnp6-") == 0 && c.compare(0, 11, "upnp6-init ") != 0)
                out.push_back(c);
        return out;
    }
    std::vector<LUMO_IPV6_PINHOLE_STATUS> Status() const
    {
        std::vector<LUMO_IPV6_PINHOLE_STATUS> list(16);
        int n = VLibGetIPv6PinholeStatus(list.data(), static_cast<int>(list.size()));
        EXPECT_GE(n, 0);
        // A negative result becomes an empty list; cast directly to an unsigned size it would ask
        // for an enormous one.
        list.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return list;
    }
    // The getter returns 1 when there is a reason to report. The fixed text for the other case
    // lets tests compare a single string.
    std::string Reason() const
    {
        char why[256] = {0};
        return VLibGetIPv6PinholeUnavailableReason(why, sizeof(why)) == 1 ? why : "(available)";
    }
};

TEST_F(PinholeTest, ASaveOpensEachDevicePortOfTheEnabledRules)
{
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "8080-8082", "18080-18082"), MakeRule("udp", "7000", "7000"),
                                           MakeRule("tcp", "22", "2222", "", false)};
    ASSERT_EQ(0, Save(rules));
    // The device ports, not the router ports: over IPv6 nothing is translated.
    EXPECT_EQ((Holes{{7000, "UDP", 3600}, {8080, "TCP", 3600}, {8081, "TCP", 3600}, {8082, "TCP", 3600}}),
              RouterPinholes());
    // The IPv4 mappings of the same save do use the router ports: 18080 leads to 8080. The
    // disabled rule for port 22 appears in neither list.
    EXPECT_EQ((lumotest::Mapped{{7000, "udp", 7000}, {18080, "tcp", 8080}, {18081, "tcp", 8081}, {18082, "tcp", 8082}}),
              lumotest::DeviceMappings());
    std::vector<LUMO_IPV6_PINHOLE_STATUS> status = Status();
    ASSERT_EQ(4u, status.size());
    EXPECT_EQ(7000, status[0].hoskPort);
    EXPECT_EQ(LUMO_PORTMAP_PROTOCOL_UDP, status[0].protocol);
    EXPECT_EQ(LUMO_IPV6_PINHOLE_OPEN, status[0].state);
    // The ten seconds of slack cover the time between the save and this query.
    EXPECT_GE(status[0].nSecondsLeft, 3590);
    EXPECT_EQ(8082, status[3].hoskPort);
    EXPECT_EQ(LUMO_PORTMAP_PROTOCOL_TCP, status[3].protocol);
    EXPECT_EQ("(available)", Reason());
    std::string stored = root.ReadFile(LUMO_PF_PINHOLES_FILE);
    // The router numbers its pinholes in the order of opening, by port: 7000 gets 1, 8080 gets 2,
    // 8081 gets 3 and 8082 gets 4. These ids identify the pinholes in the calls checked below.
    EXPECT_NE(std::string::npos, stored.find("[tcp 8081]\nport=\"8081\"\nprotocol=\"tcp\"\nunique_id=\"3\"")) << stored;

    // A changed set: the kept port is renewed (not opened again), the dropped one closed, the new one opened.
    lumo::sim::ClearCalls();
    rules = {MakeRule("tcp", "8080", "18080"), MakeRule("tcp", "9000", "9000")};
    ASSERT_EQ(0, Save(rules));
    EXPECT_EQ((Holes{{8080, "TCP", 3600}, {9000, "TCP", 3600}}), RouterPinholes());
    // Closing comes first, then renewing, then opening. Ids 1, 3 and 4 are no longer wanted, and 2
    // is port 8080, which stays open throughout.
    EXPECT_EQ((std::vector<std::string>{"upnp6-delete 1", "upnp6-delete 3", "upnp6-delete 4", "upnp6-update 2 3600",
                                        "upnp6-add 9000 TCP 3600"}),
              Pinhole6Calls());

    // An empty save closes them all.
    ASSERT_EQ(0, Save({}));
    EXPECT_EQ(Holes{}, RouterPinholes());
    EXPECT_TRUE(Status().empty());
}

TEST_F(PinholeTest, LeaseFromTheSettingWithinTheRouterCap)
{
    struct {
        const char *setting;
        int routerCap;
        int granted;
    } cases[] = {
        {"", 86400, 3600},          // the default
        {"120", 86400, 120},
        {"100000", 200000, 86400},  // never more than the service allows
        {"7200", 600, 600},         // the router's cap wins
        {"junk", 86400, 3600},
    };
    for (const auto &c : cases) {
        // The router's pinholes and the device's record both have to go; with a record left, the
        // save would try to renew the previous pinhole instead of opening one as a first save
        // does.
        lumo::sim::ForgetPinholes();
        root.Remove(LUMO_PF_PINHOLES_FILE);
        // An empty setting writes a file without the key, which is how the default is reached;
        // "junk" has the key but no usable number and ends at the same 3600.
        root.WriteFile("/etc/portforward/settings.conf",
                       std::string(c.setting[0] ? "upnp_pinhole_lease_seconds=\"" + std::string(c.setting) + "\"\n" : ""));
        lumo::sim::SetPinholeLeaseCap(c.routerCap);
        ASSERT_EQ(0, Save({MakeRule("tcp", "8080", "8080")})) << c.setting;
        EXPECT_EQ((Holes{{8080, "TCP", c.granted}}), RouterPinholes()) << c.setting;
    }
}

TEST_F(PinholeTest, PinholesTheRouterLostAreOpenedAgainAndRenewalIsDueAtHalfTheLease)
{
    ASSERT_EQ(0, Save({MakeRule("tcp", "8080", "8080"), MakeRule("udp", "7000", "7000")}));
    // The router forgets its pinholes while the device's file still lists their ids, so the two
    // sides disagree until the next sync.
    lumo::sim::Restart();
    EXPECT_EQ(Holes{}, RouterPinholes());
    lumo::sim::ClearCalls();
    int renewIn = 0;
    ASSERT_EQ(0, SyncIPv6Pinholes(&renewIn));
    // Half of the 3600 seconds, which leaves time for another attempt before the lease ends.
    EXPECT_EQ(1800, renewIn);
    EXPECT_EQ((Holes{{7000, "UDP", 3600}, {8080, "TCP", 3600}}), RouterPinholes());
    // For each port the stored id is tried first, and when the router does not know it the pinhole
    // is opened anew. One lost pinhole does not stop the next from being handled.
    EXPECT_EQ((std::vector<std::string>{"upnp6-update 1 3600", "upnp6-add 7000 UDP 3600", "upnp6-update 2 3600",
                                        "upnp6-add 8080 TCP 3600"}),
              Pinhole6Calls());
}

TEST_F(PinholeTest, WithoutIPv6TheIPv4SaveStandsAndOneLineSaysWhy)
{
    struct {
        const char *name;
        // Lambdas without captures convert to plain function pointers, so each case can carry its
        // own preparation.
        void (*arrange)();
        const char *reason;
    } cases[] = {
        {"no global address", [] { lumo::sim::SetIPv6Address(""); }, "the device has no global IPv6 address"},
        {"no firewall control", [] { lumo::sim::SetPinholeService(false); },
         "the router offers no IPv6 firewall control"},
        {"pinholes not allowed", [] { lumo::sim::SetPinholeFirewall(true, false); },
         "the router allows no inbound IPv6 pinholes"},
        {"firewall off", [] { lumo::sim::SetPinholeFirewall(false, false); },
         "the router's IPv6 firewall is off: nothing needs opening"},
    };
    for (const auto &c : cases) {
        // The reset undoes what the previous case arranged. The address is set again before
        // arrange() runs, because the first case has to be able to take it away.
        lumo::sim::Reset();
        lumo::sim::SetIPv6Address(kDevice6);
        root.Remove(LUMO_PF_PINHOLES_FILE);
        root.ClearLog();
        c.arrange();
        ASSERT_EQ(0, Save({MakeRule("tcp", "8080", "8080")})) << c.name;
        // The second, identical save gives the message a chance to appear twice; the check below
        // demands it once.
        ASSERT_EQ(0, Save({MakeRule("tcp", "8080", "8080")})) << c.name;
        EXPECT_EQ((lumotest::Mapped{{8080, "tcp", 8080}}), lumotest::DeviceMappings()) << c.name;
        EXPECT_EQ(Holes{}, RouterPinholes()) << c.name;
        EXPECT_EQ(c.reason, Reason()) << c.name;
        std::vector<LUMO_IPV6_PINHOLE_STATUS> status = Status();
        // The wanted port is still listed although nothing was opened for it, with a state that
        // says so and no time left.
        ASSERT_EQ(1u, status.size()) << c.name;
        EXPECT_EQ(LUMO_IPV6_PINHOLE_UNAVAILABLE, status[0].state) << c.name;
        EXPECT_EQ(0, status[0].nSecondsLeft) << c.name;
        // Said once, not on every save, and never as an error.
        EXPECT_EQ((std::vector<std::string>{std::string("IPv6 ports are not opened: ") + c.reason}),
                  lumotest::MessagesStartingWith(root, "IPv6 ports are not opened"))
            << c.name;
        EXPECT_EQ(std::vector<std::string>{}, ErrorMessages()) << c.name;
    }
}

TEST_F(PinholeTest, NoRulesNoRouterTrafficAndTheCommandSaysWhatIsOpen)
{
    // Null is accepted when the caller does not need the renewal time. With nothing saved and
    // nothing recorded, not even an initial IPv6 call may reach the router.
    ASSERT_EQ(0, SyncIPv6Pinholes(nullptr));
    for (const auto &c : lumo::sim::Calls())
        EXPECT_NE(0u, c.find("upnp6-")) << c;
    std::vector<std::string> argv = {LUMO_CMD_PATH, "--get-pinholes"};
    std::string out;
    lumotest::RunCapture(argv, out, nullptr);
    EXPECT_EQ("ipv6 pinholes: unavailable (no save has tried IPv6 yet)\n", out);

    ASSERT_EQ(0, Save({MakeRule("tcp", "8080", "8080"), MakeRule("udp", "7000", "7000")}));
    lumotest::RunCapture(argv, out, nullptr);
    // The seconds left count down from the lease while the test runs.
    int left0 = 0, left1 = 0;
    // The fixed parts of the format have to match for both numbers to be read, so a result of 2
    // also checks the ports, protocols and order.
    ASSERT_EQ(2, sscanf(out.c_str(), "[0] (7000, udp) = open %d\n[1] (8080, tcp) = open %d\n", &left0, &left1)) << out;
    EXPECT_GE(left0, 3590);
    EXPECT_LE(left0, 3600);
    EXPECT_GE(left1, 3590);
    EXPECT_LE(left1, 3600);

    lumo::sim::SetIPv6Address("");
    // The pinholes of the earlier save are still recorded, yet the command now prints the reason
    // alone, without a list of ports.
    ASSERT_EQ(0, Save({MakeRule("tcp", "8080", "8080")}));
    lumotest::RunCapture(argv, out, nullptr);
    EXPECT_EQ("ipv6 pinholes: unavailable (the device has no global IPv6 address)\n", out);

    EXPECT_EQ(-1, VLibGetIPv6PinholeStatus(nullptr, 1));
    EXPECT_EQ(-1, VLibGetIPv6PinholeUnavailableReason(nullptr, 1));
}

}  // namespace
