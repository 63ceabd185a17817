// The discovery firewall openings with the real iptables of the device namespace, and the
// port-mapping protocol objects against miniupnpd (UPnP and NAT-PMP). Kernel modules are left
// alone: /sbin/modprobe is a recorder, since modules belong to the host's kernel.
#include "ClientFixture.hpp"

#include "lumoportmap/RouterPortMapProtocol.h"
#include "lumoportmap/SSDPEscape.h"

#include <algorithm>
#include <sstream>
#include <unistd.h>

namespace lumoit {
namespace {

using Strings = std::vector<std::string>;

class ProtocolOnTestbed : public TestbedTest {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        if (IsSkipped())
            return;
        root.MakeDir("/sbin");
        ASSERT_EQ(0, symlink(bed.Env("DEVICE_IPTABLES").c_str(), root.Path("/sbin/iptables").c_str()));
        root.InstallRecorder("/sbin/modprobe");
        root.WriteFile("/usr/lumo/etc.defaults/iptables_modules_list",
                       "KERNEL_MODULES_CORE=\"x_core\"\nKERNEL_MODULES_COMMON=\"x_common\"\n");
        ASSERT_TRUE(ChainRules().empty()) << "INPUT_FIREWALL is not empty at the start";
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_TRUE(ChainRules().empty()) << "an opening was left behind";
        }
        TestbedTest::TearDown();
    }

    // The rules of INPUT_FIREWALL as `iptables -S` prints them, without the chain line.
    Strings ChainRules() const
    {
        std::string out;
        bed.Run("device", {bed.Env("DEVICE_IPTABLES"), "-S", bed.Env("DEVICE_FW_CHAIN")}, out);
        Strings rules;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line))
            if (line.compare(0, 3, "-A ") == 0)
                rules.push_back(line);
        std::sort(rules.begin(), rules.end());
        return rules;
    }

    const RouterMapping *Row(const std::string &protocol, int externalPort)
    {
        rows = RouterMappings();
        return FindMapping(rows, protocol, externalPort);
    }

    std::vector<RouterMapping> rows;
};

TEST_F(ProtocolOnTestbed, DiscoveryOpeningsAreRealFirewallRules)
{
    ASSERT_TRUE(InsertFwSSDPRule());
    EXPECT_EQ((Strings{"-A INPUT_FIREWALL -p tcp -m tcp --dport 55002 -j ACCEPT",
                       "-A INPUT_FIREWALL -p tcp -m tcp --sport 55002 -j ACCEPT",
                       "-A INPUT_FIREWALL -p udp -m udp --dport 55900:55910 -j ACCEPT",
                       "-A INPUT_FIREWALL -p udp -m udp --sport 55900:55910 -j ACCEPT"}),
              ChainRules());
    ASSERT_TRUE(InsertAVAHIFwRule());
    EXPECT_EQ(5u, ChainRules().size());
    EXPECT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ(Strings{"-A INPUT_FIREWALL -p udp -m udp --dport 5353 -j ACCEPT"}, ChainRules());
    EXPECT_TRUE(DeleteAVAHIFwRule());
    EXPECT_TRUE(ChainRules().empty());
    EXPECT_EQ((Strings{"x_core", "x_common", "-r x_common", "-r x_core"}), root.Calls("/sbin/modprobe"));

    // Nothing left to delete: iptables refuses, the modules are still in balance.
    EXPECT_FALSE(DeleteSSDPFwRule());
    EXPECT_TRUE(root.Logged("InsertOrDeleteSSDPFwRule(-D) failed"));
}

TEST_F(ProtocolOnTestbed, UpnpMapsAskedAndRandomPortsOnTheRouter)
{
    WillRemove(18090, "TCP");
    WillRemove(18091, "TCP");
    ASSERT_EQ(0, AddOtherHostMapping(18091, 4444, "TCP"));

    RouterPortMapProtocolUpnp upnp(nullptr);
    ASSERT_EQ(0, upnp.init());
    EXPECT_EQ(bed.DeviceIp(), upnp.szIfIP);
    EXPECT_TRUE(ChainRules().empty()) << "the opening is closed once the client is up";
    EXPECT_TRUE(upnp.portGenerator.isConflict(18091, LUMO_PORTMAP_PROTOCOL_TCP));

    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, upnp.AddRandomPort(8080, 18090, LUMO_PORTMAP_PROTOCOL_TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, status);
    const RouterMapping *m = Row("TCP", 18090);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(bed.DeviceIp(), m->client);
    EXPECT_EQ(8080, m->internalPort);

    // The other host's port is never tried: the mapping lands on a random router port.
    int port = upnp.AddRandomPort(8081, 18091, LUMO_PORTMAP_PROTOCOL_TCP, status);
    if (port > 0)
        WillRemove(port, "TCP");
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    EXPECT_GE(port, 49152);
    EXPECT_LE(port, 65535);
    m = Row("TCP", port);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(bed.DeviceIp(), m->client);
    EXPECT_EQ(8081, m->internalPort);
    m = Row("TCP", 18091);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(bed.RouterLanIp(), m->client);
    EXPECT_TRUE(upnp.IsAnyPortOnRouter());
    int others[100];
    EXPECT_GE(upnp.GetOtherDeviceUsePortNumber(others, 100), 1);

    EXPECT_EQ(0, upnp.DeleteChangePort(8080, 18090, LUMO_PORTMAP_PROTOCOL_TCP));
    EXPECT_EQ(0, upnp.DeleteChangePort(8081, port, LUMO_PORTMAP_PROTOCOL_TCP));
    EXPECT_EQ(nullptr, Row("TCP", 18090)) << Describe(rows);
    EXPECT_EQ(nullptr, Row("TCP", port)) << Describe(rows);
    EXPECT_EQ(-1, upnp.DeleteChangePort(4444, 18091, LUMO_PORTMAP_PROTOCOL_TCP)) << "another host's mapping";
    EXPECT_NE(nullptr, Row("TCP", 18091)) << Describe(rows);
    upnp.clean();
}

TEST_F(ProtocolOnTestbed, UpnpPortTakenAfterInitMovesToARandomPort)
{
    WillRemove(18092, "UDP");
    RouterPortMapProtocolUpnp upnp(nullptr);
    ASSERT_EQ(0, upnp.init());
    ASSERT_EQ(0, AddOtherHostMapping(18092, 4444, "UDP"));

    LUMO_ROUTER_PORT_ADD_STATUS status;
    int port = upnp.AddRandomPort(8082, 18092, LUMO_PORTMAP_PROTOCOL_UDP, status);
    if (port > 0)
        WillRemove(port, "UDP");
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    EXPECT_GE(port, 49152);
    const RouterMapping *m = Row("UDP", port);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(bed.DeviceIp(), m->client);
    EXPECT_TRUE(root.Logged("add fix port (8082, 18092, udp) failed: 2001, UPnPErr: 0"));
    upnp.clean();
}

TEST_F(ProtocolOnTestbed, NatpmpWriteTestLeavesNothingAndPortsMap)
{
    for (int p = 1024; p <= 1033; ++p)
        WillRemove(p, "TCP");
    WillRemove(19010, "TCP");
    RouterPortMapProtocolNatpmp natpmp;
    ASSERT_EQ(0, natpmp.init());
    rows = RouterMappings();
    for (int p = 1024; p <= 1033; ++p)
        EXPECT_EQ(nullptr, FindMapping(rows, "TCP", p)) << "test mapping " << p << " left: " << Describe(rows);

    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, natpmp.AddRandomPort(19010, 19010, LUMO_PORTMAP_PROTOCOL_TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, status);
    const RouterMapping *m = Row("TCP", 19010);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(bed.DeviceIp(), m->client);
    EXPECT_EQ(0, natpmp.DeleteChangePort(19010, 19010, LUMO_PORTMAP_PROTOCOL_TCP));
    EXPECT_EQ(nullptr, Row("TCP", 19010)) << Describe(rows);
    natpmp.clean();
}

TEST_F(ProtocolOnTestbed, NatpmpTakenPortIsGrantedElsewhere)
{
    WillRemove(19011, "UDP");
    ASSERT_EQ(0, AddOtherHostMapping(19011, 4444, "UDP"));
    RouterPortMapProtocolNatpmp natpmp;
    ASSERT_EQ(0, natpmp.init());
    LUMO_ROUTER_PORT_ADD_STATUS status;
    int port = natpmp.AddRandomPort(19011, 19011, LUMO_PORTMAP_PROTOCOL_UDP, status);
    if (port > 0)
        WillRemove(port, "UDP");
    ASSERT_GT(port, 0);
    EXPECT_NE(19011, port);
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    const RouterMapping *m = Row("UDP", port);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(bed.DeviceIp(), m->client);
    EXPECT_EQ(0, natpmp.DeleteChangePort(19011, port, LUMO_PORTMAP_PROTOCOL_UDP));
    EXPECT_EQ(nullptr, Row("UDP", port)) << Describe(rows);
}

}  // namespace
}  // namespace lumoit
