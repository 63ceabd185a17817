// The libnatpmp client against miniupnpd's NAT-PMP side: mappings as the router lists them and
// as the internet reaches them, a router port held by another host, a gateway that never answers.
#include "ClientFixture.hpp"
#include "NetProbe.hpp"

#include "lumoplatform/lumonatpmp.h"

#include <chrono>
#include <cstring>

namespace lumoit {
namespace {

class RealNatpmpClient : public TestbedTest {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        memset(&handle, 0, sizeof(handle));
    }
    bool Reaches(int externalPort, int devicePort)
    {
        return ReachesListener(bed.Namespace("internet"), bed.RouterWanIp(), externalPort, devicePort, &lastProbe);
    }
    const RouterMapping *Row(const std::string &protocol, int externalPort)
    {
        rows = RouterMappings();
        return FindMapping(rows, protocol, externalPort);
    }

    LUMO_NATPMP_HANDLE handle;
    std::vector<RouterMapping> rows;
    std::string lastProbe;
};

TEST_F(RealNatpmpClient, MappingsReachTheDeviceAndGoAway)
{
    WillRemove(19000, "TCP");
    WillRemove(19002, "TCP");
    ASSERT_EQ(0, VLibNatpmpInit(&handle));

    ASSERT_EQ(0, VLibNatpmpPortMappingAddRandomPort(&handle, 19000, 19000, "tcp"));
    const RouterMapping *m = Row("TCP", 19000);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(bed.DeviceIp(), m->client);
    EXPECT_EQ(19000, m->internalPort);
    EXPECT_EQ(0u, m->description.rfind("NAT-PMP", 0)) << m->description;
    EXPECT_TRUE(Reaches(19000, 19000)) << lastProbe;

    ASSERT_EQ(0, VLibNatpmpPortMappingAddChangePort(&handle, 19002, 19002, "TCP"));
    ASSERT_NE(nullptr, Row("TCP", 19002)) << Describe(rows);

    // Router port 0: the gateway picks one and says which.
    int granted = VLibNatpmpPortMappingAddRandomPort(&handle, 19001, 0, "udp");
    ASSERT_GT(granted, 0);
    WillRemove(granted, "UDP");
    m = Row("UDP", granted);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(19001, m->internalPort);

    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 19000, 19000, "tcp"));
    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 19002, 19002, "tcp"));
    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 19001, granted, "udp"));
    rows = RouterMappings();
    EXPECT_EQ(nullptr, FindMapping(rows, "TCP", 19000)) << Describe(rows);
    EXPECT_EQ(nullptr, FindMapping(rows, "TCP", 19002)) << Describe(rows);
    EXPECT_EQ(nullptr, FindMapping(rows, "UDP", granted)) << Describe(rows);
    EXPECT_FALSE(Reaches(19000, 19000));
}

TEST_F(RealNatpmpClient, RouterPortHeldByAnotherHost)
{
    WillRemove(19003, "TCP");
    ASSERT_EQ(0, AddOtherHostMapping(19003, 4446, "TCP"));
    ASSERT_EQ(0, VLibNatpmpInit(&handle));

    int granted = VLibNatpmpPortMappingAddRandomPort(&handle, 19004, 19003, "tcp");
    ASSERT_GT(granted, 0);
    EXPECT_NE(19003, granted);
    WillRemove(granted, "TCP");
    const RouterMapping *m = Row("TCP", granted);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(19004, m->internalPort);
    EXPECT_TRUE(Reaches(granted, 19004)) << lastProbe;
    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 19004, granted, "tcp"));

    // Exactly that port or nothing: the other port the gateway offers is taken back.
    EXPECT_GT(0, VLibNatpmpPortMappingAddChangePort(&handle, 19005, 19003, "tcp"));
    rows = RouterMappings();
    for (const RouterMapping &r : rows)
        EXPECT_FALSE(r.client == bed.DeviceIp() && r.internalPort == 19005) << Describe(rows);
    m = FindMapping(rows, "TCP", 19003);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(bed.RouterLanIp(), m->client);
}

TEST_F(RealNatpmpClient, SilentGatewayGivesUpWithinSeconds)
{
    // A gateway address in the LAN where no host answers.
    root.Remove("/proc");
    root.MakeDir("/proc/net");
    root.SetDefaultRoute("192.168.77.99", bed.DeviceIf());
    auto start = std::chrono::steady_clock::now();
    EXPECT_GT(0, VLibNatpmpInit(&handle));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 19006, 19006, "tcp")) << "handle stays unusable";
}

TEST_F(RealNatpmpClient, BadArgumentsNeverReachTheRouter)
{
    ASSERT_EQ(0, VLibNatpmpInit(&handle));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 0, 19007, "tcp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 19007, -1, "tcp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 19007, 19007, "icmp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddChangePort(&handle, 19007, 0, "tcp")) << "no exact port to ask for";
    EXPECT_GT(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 0, 19007, "tcp"));
    EXPECT_EQ(nullptr, Row("TCP", 19007)) << Describe(rows);
}

}  // namespace
}  // namespace lumoit
