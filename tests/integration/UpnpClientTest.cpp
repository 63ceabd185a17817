// The miniupnpc client against miniupnpd: discovery, the configured URL, mappings as the router
// sees them and as the internet reaches them, conflicts with another LAN host, the table walk.
#include "ClientFixture.hpp"
#include "NetProbe.hpp"

#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumoupnp.h"

#include <cstring>
#include <set>

namespace lumoit {
namespace {

// The base fixture supplies the router, the device and the internet side; this class adds one
// client session on top. Tests that pass ip as the client call DeviceAddress() first, since ip
// starts empty and an empty client is refused.
class RealUpnpClient : public TestbedTest {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        // Done whatever the base set-up decided, because TearDown hands the record to the clean-up
        // even for a test whose body did not run.
        memset(&upnp, 0, sizeof(upnp));
    }
    void TearDown() override
    {
        LUMOUpnpCleanup(&upnp);
        TestbedTest::TearDown();
    }
    void Init() { ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, bed.DeviceIf().c_str(), &upnp)); }
    // Probes from the internet side through the router's WAN address to a listener on devicePort,
    // so it tests the forwarding itself and not the entry in the router's table. The reason for a
    // failure is kept in lastProbe for the test's message.
    bool Reaches(int externalPort, int devicePort)
    {
        std::string detail;
        bool ok = ReachesListener(bed.Namespace("internet"), bed.RouterWanIp(), externalPort, devicePort, &detail);
        if (!ok)
            lastProbe = detail;
        return ok;
    }

    LUMO_UPnP_t upnp;
    std::string ip;  // the device's address, the client of its mappings
    std::string lastProbe;

    void DeviceAddress()
    {
        char buf[16];
        ASSERT_EQ(0, LUMOUpnpDefaultGatewayInterfaceAddressGet(buf, sizeof(buf)));
        ip = buf;
    }
};

TEST_F(RealUpnpClient, DiscoversTheGatewayOnItsInterface)
{
    char ifName[1024];
    ASSERT_EQ(0, LUMONetDefaultGatewayInterfaceGet(ifName, sizeof(ifName)));
    EXPECT_EQ(bed.DeviceIf(), ifName);
    DeviceAddress();
    EXPECT_EQ(bed.DeviceIp(), ip);

    Init();
    EXPECT_NE(0, upnp.blInit);
    EXPECT_EQ(bed.DeviceIp(), upnp.szLanAddr);
    EXPECT_EQ(bed.IgdUrl(), upnp.szDescURL);

    // The root device's identity, as the router's own description states it.
    std::string desc = FetchDescription();
    // Without this guard two empty strings would compare equal and the identity checks below would
    // prove nothing.
    ASSERT_FALSE(FirstElementText(desc, "manufacturer").empty()) << desc;
    EXPECT_EQ(FirstElementText(desc, "manufacturer"), upnp.model.szBrand);
    EXPECT_EQ(FirstElementText(desc, "modelName"), upnp.model.szModel);
    EXPECT_EQ(FirstElementText(desc, "modelNumber"), upnp.model.szVersion);

    char external[64];
    ASSERT_EQ(0, LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp));
    EXPECT_STREQ("100.128.77.1", external);
    // The external address checked above has 12 characters and needs 13 bytes with its terminating
    // zero, against the 8 offered here.
    char small[8];
    EXPECT_GT(0, LUMOUpnpGatewayExternalIPGet(small, sizeof(small), &upnp)) << "an address is never cut";

    // A second set-up on the same record replaces the first one.
    Init();
    EXPECT_EQ(bed.DeviceIp(), upnp.szLanAddr);
}

TEST_F(RealUpnpClient, ConfiguredDescriptionUrlSkipsDiscovery)
{
    // No discovery can work on an interface that does not exist...
    EXPECT_GT(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lumonosuch0", &upnp));
    EXPECT_EQ(0, upnp.blInit);

    // ...so success there means the configured URL was used alone.
    UseIgdUrl(bed.IgdUrl());
    ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lumonosuch0", &upnp));
    EXPECT_EQ(bed.IgdUrl(), upnp.szDescURL);
    // The interface named here does not exist, so the device's address must have been found
    // without its help.
    EXPECT_EQ(bed.DeviceIp(), upnp.szLanAddr);
    std::string desc = FetchDescription();
    EXPECT_EQ(FirstElementText(desc, "manufacturer"), upnp.model.szBrand);
    EXPECT_EQ(FirstElementText(desc, "modelNumber"), upnp.model.szVersion);
    char external[64];
    ASSERT_EQ(0, LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp));
    EXPECT_EQ(bed.RouterWanIp(), external);

    // A configured URL that does not lead to a gateway fails; discovery is not tried instead.
    const std::string bad[] = {"http://" + bed.RouterLanIp() + ":5999/rootDesc.xml",
                               "http://" + bed.RouterLanIp() + ":5000/nosuch.xml"};
    for (const std::string &url : bad) {
        UseIgdUrl(url);
        // This is the real interface, on which discovery works in the test above, so a success
        // here would mean that the client had fallen back to it.
        EXPECT_GT(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, bed.DeviceIf().c_str(), &upnp)) << url;
        EXPECT_EQ(0, upnp.blInit) << url;
    }
}

TEST_F(RealUpnpClient, AddMapsTheRouterPortToTheDevice)
{
    DeviceAddress();
    Init();
    // Registered before the add, so that the port is already noted for removal if an ASSERT ends
    // the test early.
    WillRemove(18080, "TCP");
    ASSERT_EQ(0, LUMOUpnpPortMappingAdd(ip.c_str(), 18080, 8080, "tcp", &upnp));
    EXPECT_EQ(0, LUMOUpnpErrGet(&upnp));
    auto rows = RouterMappings();
    // Points into rows, so it has to be looked up again whenever rows is read anew, as below.
    const RouterMapping *m = FindMapping(rows, "TCP", 18080);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(ip, m->client);
    EXPECT_EQ(8080, m->internalPort);
    EXPECT_EQ(LUMO_UPNP_MAPPING_DESCRIPTION, m->description);
    EXPECT_EQ(2, LUMOUpnpIsPortMapFound(ip.c_str(), 18080, "tcp", &upnp));
    // The protocol is accepted in small letters and capitals alike. TCP and UDP of one port number
    // are separate mappings, hence the 0 for udp.
    EXPECT_EQ(2, LUMOUpnpIsPortMapFound(ip.c_str(), 18080, "TCP", &upnp));
    EXPECT_EQ(0, LUMOUpnpIsPortMapFound(ip.c_str(), 18080, "udp", &upnp));
    EXPECT_TRUE(Reaches(18080, 8080)) << lastProbe;

    // Asking again renews; another device port of ours takes the router port over.
    EXPECT_EQ(0, LUMOUpnpPortMappingAdd(ip.c_str(), 18080, 8080, "tcp", &upnp));
    // The router port is already held by this same client, so a different device port must replace
    // the old target and not count as a conflict.
    ASSERT_EQ(0, LUMOUpnpPortMappingAdd(ip.c_str(), 18080, 8081, "tcp", &upnp));
    rows = RouterMappings();
    m = FindMapping(rows, "TCP", 18080);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(8081, m->internalPort);
    EXPECT_TRUE(Reaches(18080, 8081)) << lastProbe;

    ASSERT_EQ(0, LUMOUpnpPortMappingDelete(ip.c_str(), 18080, "tcp", &upnp));
    rows = RouterMappings();
    EXPECT_EQ(nullptr, FindMapping(rows, "TCP", 18080)) << Describe(rows);
    EXPECT_EQ(0, LUMOUpnpIsPortMapFound(ip.c_str(), 18080, "tcp", &upnp));
    EXPECT_EQ(714, LUMOUpnpErrGet(&upnp));
    // The probe asks for 8081, the last target of the mapping, so a forwarding left behind by the
    // delete would show.
    EXPECT_FALSE(Reaches(18080, 8081));
    EXPECT_GT(0, LUMOUpnpPortMappingDelete(ip.c_str(), 18080, "tcp", &upnp)) << "nothing left to delete";
    EXPECT_EQ(714, LUMOUpnpErrGet(&upnp));
}

TEST_F(RealUpnpClient, AnotherHostsMappingIsNeverTaken)
{
    WillRemove(18081, "TCP");
    WillRemove(18081, "UDP");
    ASSERT_EQ(0, AddOtherHostMapping(18081, 4444, "TCP"));
    DeviceAddress();
    Init();

    EXPECT_EQ(LUMO_UPNP_ERR_CONFLICT, LUMOUpnpPortMappingAdd(ip.c_str(), 18081, 8080, "tcp", &upnp));
    EXPECT_EQ(718, LUMOUpnpErrGet(&upnp));
    auto rows = RouterMappings();
    const RouterMapping *m = FindMapping(rows, "TCP", 18081);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(bed.RouterLanIp(), m->client);
    EXPECT_EQ(1, LUMOUpnpIsPortMapFound(ip.c_str(), 18081, "tcp", &upnp)) << "held, but not by us";
    EXPECT_EQ(2, LUMOUpnpIsPortMapFound(nullptr, 18081, "tcp", &upnp)) << "held by someone";

    // Deleting as ourselves leaves it alone.
    EXPECT_GT(0, LUMOUpnpPortMappingDelete(ip.c_str(), 18081, "tcp", &upnp));
    // The temporary list lives until the end of this statement, which is enough because the
    // pointer is compared with null and not kept.
    EXPECT_NE(nullptr, FindMapping(RouterMappings(), "TCP", 18081));

    // The same port of the other protocol is free.
    ASSERT_EQ(0, LUMOUpnpPortMappingAdd(ip.c_str(), 18081, 8080, "udp", &upnp));
    int ports[4] = {0, 0, 0, 0};
    // TCP 18081 belongs to the other host and UDP 18081 to us: the number is the same and one of
    // the two counts.
    EXPECT_EQ(1, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, ports, 4));
    EXPECT_EQ(18081, ports[0]);
    EXPECT_EQ(1, LUMOUpnpIsAnyPortOnRouter(&upnp));

    // Without a client the request goes to the router whoever owns the mapping; this router
    // (secure mode) lets only the owner remove it and says so with 606.
    EXPECT_GT(0, LUMOUpnpPortMappingDelete(nullptr, 18081, "tcp", &upnp));
    EXPECT_EQ(606, LUMOUpnpErrGet(&upnp));
    EXPECT_NE(nullptr, FindMapping(RouterMappings(), "TCP", 18081));
    EXPECT_EQ(0, LUMOUpnpPortMappingDelete(nullptr, 18081, "udp", &upnp));
    EXPECT_EQ(nullptr, FindMapping(RouterMappings(), "UDP", 18081));
    // 0 although TCP 18081 is still on the router: this question is about the device's own
    // mappings, and the last of them is gone.
    EXPECT_EQ(0, LUMOUpnpIsAnyPortOnRouter(&upnp));
}

TEST_F(RealUpnpClient, WalkListsEveryMappingOfTheRouter)
{
    WillRemove(18090, "TCP");
    WillRemove(18091, "TCP");
    WillRemove(18092, "UDP");
    ASSERT_EQ(0, AddOtherHostMapping(18090, 4445, "TCP"));
    DeviceAddress();
    Init();
    ASSERT_EQ(0, LUMOUpnpPortMappingAdd(ip.c_str(), 18091, 8091, "tcp", &upnp));
    ASSERT_EQ(0, LUMOUpnpPortMappingAdd(ip.c_str(), 18092, 8092, "udp", &upnp));

    std::vector<LUMO_UPNP_PORTMAP_ENTRY> entries;
    LUMO_UPNP_PORTMAP_ENTRY e;
    int r = 0;
    // The bound of 100 ends the loop even if the client reported entries without end. Running into
    // it would leave r at 0 and fail the check below, which wants 1.
    for (int i = 0; i < 100 && (r = LUMOUpnpPortMappingGet(i, &upnp, &e)) == 0; ++i)
        entries.push_back(e);
    EXPECT_EQ(1, r) << "the walk ends at the end of the table, not with an error";
    auto rows = RouterMappings();
    // Equal counts, every entry found in rows, and the set of keys below together rule out entries
    // that are left out, invented or listed twice.
    ASSERT_EQ(rows.size(), entries.size()) << Describe(rows);
    std::set<std::string> seen;
    for (const LUMO_UPNP_PORTMAP_ENTRY &entry : entries) {
        const RouterMapping *m = FindMapping(rows, entry.szProtocol, entry.nExternalPort);
        ASSERT_NE(nullptr, m) << entry.szProtocol << " " << entry.nExternalPort;
        EXPECT_EQ(m->client, entry.szInternalClient);
        EXPECT_EQ(m->internalPort, entry.nInternalPort);
        EXPECT_EQ(m->description, entry.szDescription);
        seen.insert(std::string(entry.szProtocol) + std::to_string(entry.nExternalPort));
        if (m->client == ip) {
            EXPECT_STREQ(LUMO_UPNP_MAPPING_DESCRIPTION, entry.szDescription);
            EXPECT_GT(entry.nLeaseDuration, 0) << "a lease, not a permanent mapping";
            // 604800 is the week the client asks for. The router may report the time left, so a
            // smaller value is fine.
            EXPECT_LE(entry.nLeaseDuration, 604800);
        }
    }
    EXPECT_EQ((std::set<std::string>{"TCP18090", "TCP18091", "UDP18092"}), seen);
    EXPECT_NE(0, LUMOUpnpPortMappingGet(static_cast<int>(entries.size()), &upnp, &e));
    EXPECT_GT(0, LUMOUpnpPortMappingGet(-1, &upnp, &e));

    // Counting is whole even when the array is not.
    EXPECT_EQ(1, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, nullptr, 0));
    EXPECT_EQ(1, LUMOUpnpIsAnyPortOnRouter(&upnp));
    // With both own mappings deleted the two questions part: none of ours is left, while the other
    // host's 18090 is still counted.
    ASSERT_EQ(0, LUMOUpnpPortMappingDelete(ip.c_str(), 18091, "tcp", &upnp));
    ASSERT_EQ(0, LUMOUpnpPortMappingDelete(ip.c_str(), 18092, "udp", &upnp));
    EXPECT_EQ(0, LUMOUpnpIsAnyPortOnRouter(&upnp));
    EXPECT_EQ(1, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, nullptr, 0));
}

TEST_F(RealUpnpClient, BadArgumentsNeverReachTheRouter)
{
    DeviceAddress();
    Init();
    struct Case {
        const char *what;
        const char *client;
        int external;
        int internal;
        const char *protocol;
    } cases[] = {
        {"router port 0", ip.c_str(), 0, 8093, "tcp"},      {"router port 65536", ip.c_str(), 65536, 8093, "tcp"},
        {"device port 0", ip.c_str(), 18093, 0, "tcp"},     {"no client", nullptr, 18093, 8093, "tcp"},
        {"empty client", "", 18093, 8093, "tcp"},           {"unknown protocol", ip.c_str(), 18093, 8093, "icmp"},
        {"no protocol", ip.c_str(), 18093, 8093, nullptr},
    };
    // Each case spoils one argument and keeps the others valid, so a result that is not negative
    // points at that argument. 65536 is one above the largest 16-bit port number.
    for (const Case &c : cases)
        EXPECT_GT(0, LUMOUpnpPortMappingAdd(c.client, c.external, c.internal, c.protocol, &upnp)) << c.what;
    auto rows = RouterMappings();
    EXPECT_EQ(nullptr, FindMapping(rows, "TCP", 18093)) << Describe(rows);
    // Not 0, which would tell the caller that the port is free: a question that cannot be put to
    // the router leaves the answer unknown.
    EXPECT_EQ(1, LUMOUpnpIsPortMapFound(ip.c_str(), 18093, "sctp", &upnp));
    EXPECT_GT(0, LUMOUpnpPortMappingDelete(ip.c_str(), 0, "tcp", &upnp));
}

}  // namespace
}  // namespace lumoit
