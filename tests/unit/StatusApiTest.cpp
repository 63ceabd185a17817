// Status queries on the simulated router: the configuration's gateway, the configured
// protocol, mapped ports, addresses.
#include "RouterSimSupport.hpp"

#include "lumoportmap/RouterConfApi.h"
#include "lumoportmap/StatusApi.h"

namespace {

// The current gateway for these tests: a section under this address counts as the present router,
// and the address test expects VLibGetGatewayIP to return it.
const char kGateway[] = "192.168.77.1";

class StatusApi : public lumotest::RouterSimTest {
protected:
    void Conf(const std::string &text) { root.WriteFile(LUMO_PF_ROUTER_CONF_FILE, text); }
    // Builds one router section that ends in a newline, so two results can be joined into a file
    // whose order matters. Brand, model and version together form the key looked up in the router
    // database, "SimNet/SimRouter 1/1.0" by default; another brand gives a router the database
    // does not hold.
    static std::string Section(const std::string &name, const char *upnp, const char *natpmp,
                               const std::string &brand = "SimNet")
    {
        return "[" + name + "]\nbrand=\"" + brand + "\"\nmodel=\"SimRouter 1\"\nversion=\"1.0\"\nsupport_router_upnp=\"" +
               upnp + "\"\nsupport_router_natpmp=\"" + natpmp + "\"\n";
    }
};

TEST_F(StatusApi, ConfigurationStatusLooksAtTheFirstSectionOnly)
{
    // Nothing has been written with Conf yet, and the result is the same 1 as for a file without
    // sections.
    EXPECT_EQ(1, VLibGetPfConfStatus());
    // The name of the first section decides: 0 for the current gateway, 2 for another address, -1
    // for a name that is no address. With two sections the order alone turns 0 into 2, because a
    // matching second section is not considered.
    struct {
        const char *name;
        std::string text;
        int status;
    } cases[] = {
        {"no sections", "key=\"value\"\n", 1},
        {"current gateway", Section(kGateway, "yes", "no"), 0},
        {"another gateway", Section("192.168.1.1", "yes", "no"), 2},
        {"old gateway first", Section("192.168.1.1", "yes", "no") + Section(kGateway, "yes", "no"), 2},
        {"current gateway first", Section(kGateway, "yes", "no") + Section("192.168.1.1", "yes", "no"), 0},
        {"not an address", Section("router", "yes", "no"), -1},
    };
    for (const auto &c : cases) {
        Conf(c.text);
        EXPECT_EQ(c.status, VLibGetPfConfStatus()) << c.name;
    }
    EXPECT_TRUE(root.Logged("IP in router.conf not valid"));
}

TEST_F(StatusApi, ProtocolStatusTriesTheConfiguredProtocol)
{
    // With both protocols set to "yes" NAT-PMP is the one tried, and there is no fallback: "natpmp
    // silent" gives 3 although UPnP would answer. -1 means the section enables neither.
    struct {
        const char *name;
        const char *upnp, *natpmp;
        bool upnpUp, natpmpUp;
        int status;
        const char *protocol;  // the only client the router hears from
    } cases[] = {
        {"upnp answers", "yes", "no", true, true, 0, "upnp-"},
        {"upnp silent", "yes", "no", false, true, 3, "upnp-"},
        {"natpmp wins", "yes", "yes", false, true, 0, "natpmp-"},
        {"natpmp silent", "yes", "yes", true, false, 3, "natpmp-"},
        {"neither", "no", "no", true, true, -1, ""},
    };
    for (const auto &c : cases) {
        // Starts the call record afresh, so the prefix check below sees this case's calls alone.
        // The presence flags come after it so that the reset cannot undo them.
        lumo::sim::Reset();
        lumo::sim::SetUpnpPresent(c.upnpUp);
        lumo::sim::SetNatpmpPresent(c.natpmpUp);
        Conf(Section(kGateway, c.upnp, c.natpmp));
        EXPECT_EQ(c.status, VLibGetPfProtocolEnableStatus()) << c.name;
        auto calls = lumo::sim::Calls();
        // Compares two truth values: an empty protocol demands no calls, any other demands at
        // least one. Without this, the loop below would pass on an empty record.
        EXPECT_EQ(c.protocol[0] == '\0', calls.empty()) << c.name;
        for (const auto &call : calls)
            EXPECT_EQ(c.protocol, call.substr(0, std::string(c.protocol).size())) << c.name << ": " << call;
    }
    EXPECT_TRUE(root.Logged("Neither upnp or natpmp is supported."));
    // The configuration is judged before the protocol, so another gateway gives 2 and a missing
    // file 1, as in VLibGetPfConfStatus.
    Conf(Section("192.168.1.1", "yes", "no"));
    EXPECT_EQ(2, VLibGetPfProtocolEnableStatus());
    root.Remove(LUMO_PF_ROUTER_CONF_FILE);
    EXPECT_EQ(1, VLibGetPfProtocolEnableStatus());
}

TEST_F(StatusApi, AnyPortOnTheUpnpRouter)
{
    EXPECT_FALSE(VLibIsAnyPortOnUPnPRouter());
    lumo::sim::PlantMapping({8080, "TCP", 80, lumo::sim::kDefaultLocalAddress, "mine"});
    EXPECT_TRUE(VLibIsAnyPortOnUPnPRouter());
    // The planted mapping is still there, so false now comes from the silent router. The return
    // value cannot tell that from an empty mapping table; only the log does.
    lumo::sim::SetUpnpPresent(false);
    EXPECT_FALSE(VLibIsAnyPortOnUPnPRouter());
    EXPECT_TRUE(root.Logged("portmapProtocol.init() failed"));
}

TEST_F(StatusApi, OtherDevicesPortsOnlyForAKnownUpnpRouter)
{
    // The section name must equal brand/model/version from the configuration, or the query returns
    // 0 without asking the router.
    root.WriteFile("/var/lib/portforward/router_upnp.db", "[SimNet/SimRouter 1/1.0]\nsupport=\"yes\"\nmax=\"32\"\n");
    lumo::sim::AddOtherDeviceMapping(8080, "tcp", 80);
    lumo::sim::AddOtherDeviceMapping(9090, "udp", 90);
    int ports[8] = {0};

    Conf(Section(kGateway, "yes", "no"));
    // The result is the number of ports written to the array, whose capacity is the last argument;
    // TCP and UDP ports both count.
    EXPECT_EQ(2, VLibGetOtherDeviceUsedPortNumber(kGateway, ports, 8));
    EXPECT_EQ(8080, ports[0]);
    EXPECT_EQ(9090, ports[1]);

    // Drops the calls of the successful query, so the check for an empty record covers just the
    // refused cases.
    lumo::sim::ClearCalls();
    struct {
        const char *name;
        std::string conf;
        const char *gateway;
    } none[] = {
        {"natpmp router", Section(kGateway, "no", "yes"), kGateway},
        {"router missing from the database", Section(kGateway, "yes", "no", "Unknown"), kGateway},
        {"empty address", Section(kGateway, "yes", "no"), ""},
        {"no section", Section("192.168.1.1", "yes", "no"), kGateway},
    };
    for (const auto &c : none) {
        Conf(c.conf);
        EXPECT_EQ(0, VLibGetOtherDeviceUsedPortNumber(c.gateway, ports, 8)) << c.name;
    }
    EXPECT_TRUE(lumo::sim::Calls().empty());  // the router was never asked
    EXPECT_EQ(0, VLibGetOtherDeviceUsedPortNumber(nullptr, ports, 8));
    EXPECT_TRUE(root.Logged("szGwRouterIP is empty"));
    EXPECT_TRUE(root.Logged("gatway ip=192.168.77.1 not existed"));
}

TEST_F(StatusApi, AddressesOfTheGatewayTheInterfaceAndTheRouter)
{
    char out[64] = {0};
    EXPECT_EQ(0, VLibGetGatewayIP(out, sizeof(out)));
    EXPECT_STREQ(kGateway, out);

    EXPECT_EQ(0, VLibGetUpnpRouterExternalIP(out, sizeof(out)));
    EXPECT_STREQ(lumo::sim::kDefaultExternalIP, out);
    // Taken after the first external address query, as the base for the total checked further
    // down.
    std::vector<std::string> iptables = lumotest::FirewallChanges(root);
    ASSERT_EQ(8u, iptables.size());  // the SSDP openings, closed again
    EXPECT_EQ("-D", iptables.back().substr(0, 2));

    // A router without a WAN link yet, or behind another NAT, names an address that is not public.
    for (const char *address : {"0.0.0.0", "10.0.0.5", "100.64.1.1", "255.255.255.255"}) {
        lumo::sim::SetExternalIP(address);
        // Fills the buffer first, so an empty string afterwards proves that the failing call
        // cleared it and no earlier address is left for the caller.
        snprintf(out, sizeof(out), "junk");
        EXPECT_EQ(-1, VLibGetUpnpRouterExternalIP(out, sizeof(out))) << address;
        EXPECT_STREQ("", out) << address;
        EXPECT_TRUE(root.Logged(std::string("router reports external IP ") + address +
                                ", which is not a public address"));
    }
    lumo::sim::SetExternalIP("");
    EXPECT_EQ(-1, VLibGetUpnpRouterExternalIP(out, sizeof(out)));
    EXPECT_TRUE(root.Logged("Fail to get external IP."));
    lumo::sim::SetUpnpPresent(false);
    EXPECT_EQ(-1, VLibGetUpnpRouterExternalIP(out, sizeof(out)));
    EXPECT_TRUE(root.Logged("Fail to initalize libupnp."));
    EXPECT_EQ(-1, VLibGetUpnpRouterExternalIP(nullptr, 16));
    // Seven queries at 8 changes each make 56: one good address, four that are not public, one
    // empty and one with the router absent. The null buffer adds none, so it is refused before the
    // firewall is touched.
    EXPECT_EQ(56u, lumotest::FirewallChanges(root).size());
    EXPECT_EQ(std::vector<std::string>{}, lumotest::FakeFirewallRules(root));

    // Moves the default route to the loopback interface, whose address is known on any host; the
    // interface is found through the route table, so removing that table makes the query fail.
    root.SetDefaultRoute(kGateway, "lo");
    EXPECT_EQ(0, VLibGetInterfaceIP(out, sizeof(out)));
    EXPECT_STREQ("127.0.0.1", out);
    root.Remove("/proc/net/route");
    EXPECT_EQ(-1, VLibGetInterfaceIP(out, sizeof(out)));
    EXPECT_EQ(-1, VLibGetInterfaceIP(nullptr, 16));
}

}  // namespace
