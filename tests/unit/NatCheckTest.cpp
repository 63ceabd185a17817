// The double-NAT check: the verdict for a pair of addresses, where the two addresses come from
// (the protocol the router configuration names, the external-address check server), what the
// command prints, and the warning after a detection.
#include "DetectSupport.hpp"
#include "RouterSimSupport.hpp"

#include "lumoplatform/SimRouter.hpp"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/RouterUpnpDB.h"
#include "lumoportmap/StatusApi.h"

#include <string>
#include <vector>

namespace {

using lumotest::LoopbackHttp;

// RouterConf writes its section under this address. It has to equal the default gateway of the
// simulated machine, because the check looks up the section by gateway.
const char kGateway[] = "192.168.77.1";

TEST(NatVerdict, AddressPairs)
{
    struct {
        const char *router;
        const char *pub;
        LUMO_NAT_VERDICT verdict;
    } cases[] = {
        {"198.51.100.20", "198.51.100.20", LUMO_NAT_DIRECT},
        {"100.128.77.1", "100.128.77.1", LUMO_NAT_DIRECT},
        {"100.129.77.1", "100.128.77.1", LUMO_NAT_DOUBLE},
        // The shared address space of carrier-grade NAT, edges included.
        {"100.64.0.1", "198.51.100.20", LUMO_NAT_CARRIER},
        {"100.127.255.254", "198.51.100.20", LUMO_NAT_CARRIER},
        {"100.64.1.1", "", LUMO_NAT_CARRIER},
        {"100.63.255.255", "100.63.255.255", LUMO_NAT_DIRECT},
        {"100.128.0.1", "198.51.100.20", LUMO_NAT_DOUBLE},
        // A modem-router in front hands the router a private address.
        {"192.168.1.2", "198.51.100.20", LUMO_NAT_PRIVATE},
        {"10.0.0.5", "", LUMO_NAT_PRIVATE},
        {"172.16.0.9", nullptr, LUMO_NAT_PRIVATE},
        // Missing halves, and what a router says when it has no address.
        {"", "198.51.100.20", LUMO_NAT_UNKNOWN},
        {nullptr, "198.51.100.20", LUMO_NAT_UNKNOWN},
        {"198.51.100.20", "", LUMO_NAT_UNKNOWN},
        {"0.0.0.0", "198.51.100.20", LUMO_NAT_UNKNOWN},
        {"255.255.255.255", "198.51.100.20", LUMO_NAT_UNKNOWN},
        {"not an address", "198.51.100.20", LUMO_NAT_UNKNOWN},
        // A public address that cannot be one tells nothing.
        {"198.51.100.20", "10.0.0.1", LUMO_NAT_UNKNOWN},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.verdict, VLibNatVerdictOf(c.router, c.pub))
            << (c.router ? c.router : "(null)") << " / " << (c.pub ? c.pub : "(null)");
}

TEST(NatVerdict, Words)
{
    // The same words are stored in router.conf and printed by the command, so changing one affects
    // both the file and the output.
    EXPECT_STREQ("direct", VLibNatVerdictString(LUMO_NAT_DIRECT));
    EXPECT_STREQ("double-nat", VLibNatVerdictString(LUMO_NAT_DOUBLE));
    EXPECT_STREQ("carrier-nat", VLibNatVerdictString(LUMO_NAT_CARRIER));
    EXPECT_STREQ("private-nat", VLibNatVerdictString(LUMO_NAT_PRIVATE));
    EXPECT_STREQ("unknown", VLibNatVerdictString(LUMO_NAT_UNKNOWN));
    // A number outside the enum must still give a printable word.
    EXPECT_STREQ("unknown", VLibNatVerdictString(static_cast<LUMO_NAT_VERDICT>(42)));
}

// A test combines three sources: the router configuration, the check server named in the settings,
// and the simulated router's own answer, set through lumo::sim.
class NatCheck : public lumotest::RouterSimTest {
protected:
    void RouterConf(const std::string &upnp, const std::string &natpmp, const std::string &extra = "") const
    {
        // The file is written whole, so each call drops what an earlier one stored. The extra
        // lines come last and therefore belong to the gateway's section.
        root.WriteFile("/etc/portforward/router.conf", std::string("[") + kGateway +
                                                           "]\nbrand=\"SimNet\"\nmodel=\"SimRouter 1\"\nversion=\"1.0\"\nsupport_router_upnp=\"" + upnp +
                                                           "\"\nsupport_router_natpmp=\"" + natpmp + "\"\n" + extra);
    }
    void UseCheckServer(const LoopbackHttp &server) const
    {
        // The settings hold only the address of the server, so the server object has to live until
        // the check has run.
        root.WriteFile("/etc/portforward/settings.conf", "external_ip_server=\"" + server.Url() + "\"\n");
    }
    std::vector<std::string> RouterCalls() const
    {
        std::vector<std::string> out;
        // Keeps just the first word of each call; without a space, find gives npos and substr
        // returns the whole text. Lines that begin with the ten characters "upnp-init " are left
        // out, so an empty result can still follow a UPnP start-up.
        for (const auto &c : lumo::sim::Calls())
            if (c.compare(0, 10, "upnp-init ") != 0)
                out.push_back(c.substr(0, c.find(' ')));
        return out;
    }
};

TEST_F(NatCheck, AddressesFromTheConfiguredProtocolAndTheCheckServer)
{
    struct {
        const char *name;
        const char *upnp;
        const char *natpmp;
        bool upnpAnswers;
        const char *routerSays;
        const char *routerText;
        LUMO_NAT_VERDICT verdict;
    } cases[] = {
        {"UPnP router, same address", "yes", "no", true, "198.51.100.20", "198.51.100.20", LUMO_NAT_DIRECT},
        {"UPnP router behind a modem", "yes", "no", true, "203.0.113.7", "203.0.113.7", LUMO_NAT_DOUBLE},
        {"UPnP router on carrier NAT", "yes", "no", true, "100.64.1.1", "100.64.1.1", LUMO_NAT_CARRIER},
        {"UPnP router with a private WAN", "yes", "no", true, "10.0.0.5", "10.0.0.5", LUMO_NAT_PRIVATE},
        {"UPnP router without an address", "yes", "no", true, "0.0.0.0", "", LUMO_NAT_UNKNOWN},
        {"NAT-PMP router", "no", "yes", true, "198.51.100.20", "198.51.100.20", LUMO_NAT_DIRECT},
        {"UPnP silent, NAT-PMP answers", "yes", "yes", false, "100.64.9.9", "100.64.9.9", LUMO_NAT_CARRIER},
        {"UPnP router that does not answer", "yes", "no", false, "198.51.100.20", "", LUMO_NAT_UNKNOWN},
    };
    LoopbackHttp server(LoopbackHttp::Ok("198.51.100.20\n"));
    UseCheckServer(server);
    for (const auto &c : cases) {
        // Clears the state of the previous row, so it has to come before the setters.
        lumo::sim::Reset();
        lumo::sim::SetUpnpPresent(c.upnpAnswers);
        lumo::sim::SetExternalIP(c.routerSays);
        RouterConf(c.upnp, c.natpmp);
        LUMO_NAT_CHECK_RESULT result;
        // An unknown verdict is a valid outcome, so the call returns 0 in those rows as well.
        ASSERT_EQ(0, VLibCheckNat(&result)) << c.name;
        EXPECT_STREQ(c.routerText, result.szRouterExternalIP) << c.name;
        EXPECT_STREQ("198.51.100.20", result.szPublicIP) << c.name;
        EXPECT_EQ(c.verdict, result.verdict) << c.name;
    }
}

TEST_F(NatCheck, UnknownWhenAnAddressCannotBeHad)
{
    LUMO_NAT_CHECK_RESULT result;
    // Only the missing result pointer is an error here; addresses that cannot be had below give 0
    // and an unknown verdict.
    EXPECT_EQ(-1, VLibCheckNat(nullptr));

    // No router configuration: the router is not asked at all.
    LoopbackHttp server(LoopbackHttp::Ok("198.51.100.20\n"));
    UseCheckServer(server);
    ASSERT_EQ(0, VLibCheckNat(&result));
    EXPECT_EQ(LUMO_NAT_UNKNOWN, result.verdict);
    EXPECT_STREQ("", result.szRouterExternalIP);
    // The two halves are independent: the public address is still fetched when the router side has
    // nothing.
    EXPECT_STREQ("198.51.100.20", result.szPublicIP);
    EXPECT_TRUE(RouterCalls().empty());
    EXPECT_FALSE(lumotest::MessagesStartingWith(root, "nat check: no router configuration for gateway 192.168.77.1")
                     .empty());

    // No check server, or one that answers an address the internet cannot see.
    RouterConf("yes", "no");
    // Nothing listens on this port, so the public half stays empty while the router's address is
    // still filled in.
    root.WriteFile("/etc/portforward/settings.conf",
                   "external_ip_server=\"127.0.0.1:" + std::to_string(lumotest::ClosedLoopbackPort()) + "\"\n");
    ASSERT_EQ(0, VLibCheckNat(&result));
    EXPECT_EQ(LUMO_NAT_UNKNOWN, result.verdict);
    EXPECT_STREQ(lumo::sim::kDefaultExternalIP, result.szRouterExternalIP);
    EXPECT_STREQ("", result.szPublicIP);

    // The server does answer, but a private address cannot be the public one, so it is dropped
    // instead of being compared.
    LoopbackHttp privateAnswer(LoopbackHttp::Ok("192.168.77.1\n"));
    UseCheckServer(privateAnswer);
    ASSERT_EQ(0, VLibCheckNat(&result));
    EXPECT_EQ(LUMO_NAT_UNKNOWN, result.verdict);
    EXPECT_STREQ("", result.szPublicIP);
}

TEST_F(NatCheck, RecordKeepsTheGatewaySection)
{
    LoopbackHttp server(LoopbackHttp::Ok("100.128.77.1\n"));
    UseCheckServer(server);
    // The max key has nothing to do with the check. It is there to show that recording adds to the
    // section and does not replace it.
    RouterConf("yes", "no", "max=\"64\"\n");
    lumo::sim::SetExternalIP("100.129.77.1");
    LUMO_NAT_CHECK_RESULT result;
    // Runs the check, stores its verdict and both addresses under the given gateway and also hands
    // the result back.
    ASSERT_EQ(0, VLibRecordNatVerdict(kGateway, &result));
    EXPECT_EQ(LUMO_NAT_DOUBLE, result.verdict);
    std::string conf = root.ReadFile("/etc/portforward/router.conf");
    EXPECT_NE(std::string::npos, conf.find("nat_verdict=\"double-nat\"")) << conf;
    EXPECT_NE(std::string::npos, conf.find("nat_router_external_ip=\"100.129.77.1\"")) << conf;
    EXPECT_NE(std::string::npos, conf.find("nat_public_ip=\"100.128.77.1\"")) << conf;
    EXPECT_NE(std::string::npos, conf.find("max=\"64\"")) << conf;
    // Reading back through the reader shows that the stored keys are the ones it looks for, which
    // the text search above cannot tell.
    RouterConfReader reader(kGateway);
    std::string verdict, router, pub;
    ASSERT_TRUE(reader.GetNatCheck(verdict, router, pub));
    EXPECT_EQ("double-nat", verdict);
    EXPECT_EQ("100.129.77.1", router);
    EXPECT_EQ("100.128.77.1", pub);
}

std::string Tool(const std::vector<std::string> &args)
{
    std::vector<std::string> argv = {LUMO_CMD_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string out;
    // The return value is dropped, so a command that fails shows up only through its text.
    lumotest::RunCapture(argv, out, nullptr);
    return out;
}

TEST_F(NatCheck, CommandPrintsThreeLines)
{
    LoopbackHttp server(LoopbackHttp::Ok("198.51.100.20\n"));
    UseCheckServer(server);
    RouterConf("yes", "no");
    lumo::sim::SetExternalIP("100.64.1.1");
    EXPECT_EQ("router external address: 100.64.1.1\npublic address: 198.51.100.20\nverdict: carrier-nat\n",
              Tool({"--check-nat"}));
    // With UPnP silent and NAT-PMP off the router's address is missing: a dash is printed for it,
    // and the verdict falls back to unknown while the public line stays.
    lumo::sim::SetUpnpPresent(false);
    EXPECT_EQ("router external address: -\npublic address: 198.51.100.20\nverdict: unknown\n", Tool({"--check-nat"}));
}

TEST_F(NatCheck, DetectionWarnsWhenForwardedPortsCannotBeReached)
{
    const std::string tail =
        ": another NAT stands between the router and the internet, forwarded ports cannot be reached from it\n";
    // The warning is built from the values stored in router.conf. With a public address stored it
    // names both, and with an empty one it only says that the router's address is not public.
    // Direct, unknown and no stored verdict print nothing.
    struct {
        const char *stored;
        std::string warning;
    } cases[] = {
        {"nat_verdict=\"double-nat\"\nnat_router_external_ip=\"100.129.77.1\"\nnat_public_ip=\"100.128.77.1\"\n",
         "warning: the router's external address 100.129.77.1 is not the public address 100.128.77.1" + tail},
        {"nat_verdict=\"carrier-nat\"\nnat_router_external_ip=\"100.64.1.1\"\nnat_public_ip=\"198.51.100.20\"\n",
         "warning: the router's external address 100.64.1.1 is not the public address 198.51.100.20" + tail},
        {"nat_verdict=\"carrier-nat\"\nnat_router_external_ip=\"100.64.1.1\"\nnat_public_ip=\"\"\n",
         "warning: the router's external address 100.64.1.1 is not public" + tail},
        {"nat_verdict=\"private-nat\"\nnat_router_external_ip=\"10.0.0.5\"\nnat_public_ip=\"\"\n",
         "warning: the router's external address 10.0.0.5 is not public" + tail},
        {"nat_verdict=\"direct\"\nnat_router_external_ip=\"198.51.100.20\"\nnat_public_ip=\"198.51.100.20\"\n", ""},
        {"nat_verdict=\"unknown\"\nnat_router_external_ip=\"\"\nnat_public_ip=\"198.51.100.20\"\n", ""},
        {"", ""},
    };
    // The section name has to match the brand, model and version that RouterConf writes: SimNet,
    // SimRouter 1 and 1.0.
    root.WriteFile(LUMO_UPNP_DB_DOWNLOADED, "[SimNet/SimRouter 1/1.0]\nmax=\"100\"\n");
    for (const auto &c : cases) {
        RouterConf("yes", "no", std::string("support_change_port=\"yes\"\n") + c.stored);
        // The whole output is compared, so an empty warning also proves that nothing follows the
        // first line.
        EXPECT_EQ("initialize done: upnp/natpmp\n" + c.warning, Tool({"--detect-init"})) << c.stored;
    }
}

}  // namespace
