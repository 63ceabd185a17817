// The discovery firewall openings with the real iptables of the device namespace, and the
// port-mapping protocol objects against miniupnpd (UPnP and NAT-PMP): after every step the
// router's whole table is compared, and TCP mappings are reached from the internet namespace.
// Kernel modules are left alone: /sbin/modprobe is a recorder, since modules belong to the
// host's kernel.
#include "ClientFixture.hpp"
#include "NetProbe.hpp"

#include "lumoportmap/RouterPortMapProtocol.h"
#include "lumoportmap/SSDPEscape.h"

#include <algorithm>
#include <set>
#include <sstream>
#include <tuple>
#include <unistd.h>

namespace lumoit {
namespace {

using Strings = std::vector<std::string>;

using ProtocolOnTestbed = DeviceFirewallTest;

TEST_F(ProtocolOnTestbed, DiscoveryOpeningsAreRealFirewallRules)
{
    ASSERT_TRUE(InsertFwSSDPRule());
    // The source-port rules accept the gateway only.
    const std::string gateway = "-s " + bed.RouterLanIp() + "/32";
    EXPECT_EQ((Strings{"-A INPUT_FIREWALL -p tcp -m tcp --dport 55002 -j ACCEPT",
                       "-A INPUT_FIREWALL -p udp -m udp --dport 55900:55910 -j ACCEPT",
                       "-A INPUT_FIREWALL " + gateway + " -p tcp -m tcp --sport 55002 -j ACCEPT",
                       "-A INPUT_FIREWALL " + gateway + " -p udp -m udp --sport 55900:55910 -j ACCEPT"}),
              ChainRules());
    ASSERT_TRUE(InsertAVAHIFwRule());
    EXPECT_EQ(5u, ChainRules().size());
    EXPECT_TRUE(DeleteSSDPFwRule());
    EXPECT_EQ(Strings{"-A INPUT_FIREWALL -p udp -m udp --dport 5353 -j ACCEPT"}, ChainRules());
    EXPECT_TRUE(DeleteAVAHIFwRule());
    EXPECT_TRUE(ChainRules().empty());
    EXPECT_EQ((Strings{"x_core", "x_common", "-r x_common", "-r x_core"}), root.Calls("/sbin/modprobe"));

    // Nothing open any more: a closing finds nothing to remove, the modules stay in balance.
    EXPECT_TRUE(DeleteSSDPFwRule());
    EXPECT_TRUE(ChainRules().empty());
    EXPECT_EQ((Strings{"x_core", "x_common", "-r x_common", "-r x_core"}), root.Calls("/sbin/modprobe"));
}


const LUMO_PORTMAP_PROTOCOL kTcp = LUMO_PORTMAP_PROTOCOL_TCP;
const LUMO_PORTMAP_PROTOCOL kUdp = LUMO_PORTMAP_PROTOCOL_UDP;

// A row of the router's table as these tests compare it: protocol, external port, internal
// client, internal port.
using Mapping = std::tuple<std::string, int, std::string, int>;
using Table = std::set<Mapping>;

// Tests run one at a time, each removing what it made: the router's table starts empty, so
// every step can be checked against the whole table, not only against the rows it touched.
class ProtocolMappings : public ProtocolOnTestbed {
protected:
    void SetUp() override
    {
        ProtocolOnTestbed::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_EQ(Table{}, TableNow()) << "the router has mappings at the start: " << Describe(rows);
    }

    Table TableNow()
    {
        rows = RouterMappings();
        Table table;
        for (const RouterMapping &r : rows)
            table.emplace(r.protocol, r.externalPort, r.client, r.internalPort);
        return table;
    }
    void ExpectTable(const Table &expected, const std::string &step)
    {
        EXPECT_EQ(expected, TableNow()) << step << "; " << Describe(rows);
    }
    Mapping Ours(const std::string &protocol, int externalPort, int devicePort) const
    {
        return Mapping(protocol, externalPort, bed.DeviceIp(), devicePort);
    }
    Mapping OtherHosts(const std::string &protocol, int externalPort, int internalPort) const
    {
        return Mapping(protocol, externalPort, bed.RouterLanIp(), internalPort);
    }
    // A peer on the internet connects to the router's public address and reaches a listener
    // on devicePort here.
    bool Reaches(int externalPort, int devicePort)
    {
        return ReachesListener(bed.Namespace("internet"), bed.RouterWanIp(), externalPort, devicePort, &lastProbe);
    }

    std::vector<RouterMapping> rows;
    std::string lastProbe;
};

const char *Text(LUMO_PORTMAP_PROTOCOL protocol) { return protocol == kTcp ? "TCP" : "UDP"; }

TEST_F(ProtocolMappings, UpnpMapsAskedAndRandomPortsOnTheRouter)
{
    WillRemove(18090, "TCP");
    WillRemove(18091, "TCP");
    ASSERT_EQ(0, AddOtherHostMapping(18091, 4444, "TCP"));
    const Mapping other = OtherHosts("TCP", 18091, 4444);

    RouterPortMapProtocolUpnp upnp(nullptr);
    ASSERT_EQ(0, upnp.init());
    EXPECT_EQ(bed.DeviceIp(), upnp.szIfIP);
    EXPECT_TRUE(ChainRules().empty()) << "the opening is closed once the client is up";
    EXPECT_TRUE(upnp.portGenerator.occupiedPorts.empty()) << "init reads no table";
    ExpectTable({other}, "init maps nothing");

    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, upnp.AddRandomPort(8080, 18090, kTcp, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, status);
    const Mapping asked = Ours("TCP", 18090, 8080);
    ExpectTable({other, asked}, "the asked port");
    EXPECT_TRUE(Reaches(18090, 8080)) << lastProbe;

    // The other host's port is never asked for (the look-up shows it held): the mapping lands
    // on a random router port.
    int port = upnp.AddRandomPort(8081, 18091, kTcp, status);
    if (port > 0)
        WillRemove(port, "TCP");
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    EXPECT_GE(port, 49152);
    EXPECT_LE(port, 65535);
    const Mapping moved = Ours("TCP", port, 8081);
    ExpectTable({other, asked, moved}, "another host's port, moved");
    EXPECT_TRUE(Reaches(port, 8081)) << lastProbe;
    EXPECT_TRUE(upnp.IsAnyPortOnRouter());
    int others[100] = {0};
    EXPECT_EQ(1, upnp.GetOtherDeviceUsePortNumber(others, 100));
    EXPECT_EQ(18091, others[0]);

    // Our own mapping holds its port as firmly: another device port asking for it moves, and
    // the first mapping keeps forwarding where it did.
    int port2 = upnp.AddRandomPort(8082, 18090, kTcp, status);
    if (port2 > 0)
        WillRemove(port2, "TCP");
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    EXPECT_GE(port2, 49152);
    EXPECT_LE(port2, 65535);
    EXPECT_NE(port, port2);
    const Mapping moved2 = Ours("TCP", port2, 8082);
    ExpectTable({other, asked, moved, moved2}, "our own port, moved");
    EXPECT_TRUE(Reaches(18090, 8080)) << lastProbe;
    EXPECT_TRUE(Reaches(port2, 8082)) << lastProbe;

    struct Ours {
        int devicePort;
        int routerPort;
        Mapping row;
    } ours[] = {{8080, 18090, asked}, {8081, port, moved}, {8082, port2, moved2}};
    Table left = {other, asked, moved, moved2};
    for (const Ours &m : ours) {
        SCOPED_TRACE("delete " + std::to_string(m.routerPort));
        EXPECT_EQ(0, upnp.DeleteChangePort(m.devicePort, m.routerPort, kTcp));
        left.erase(m.row);
        ExpectTable(left, "deleted");
        EXPECT_FALSE(Reaches(m.routerPort, m.devicePort)) << "a deleted mapping still forwards";
        EXPECT_FALSE(upnp.portGenerator.isConflict(m.routerPort, kTcp));
    }
    EXPECT_EQ(-1, upnp.DeleteChangePort(4444, 18091, kTcp)) << "another host's mapping";
    ExpectTable({other}, "another host's mapping is not ours to delete");
    EXPECT_FALSE(upnp.IsAnyPortOnRouter());
    upnp.clean();
}

TEST_F(ProtocolMappings, UpnpPortTakenAfterInitMovesToARandomPort)
{
    RouterPortMapProtocolUpnp upnp(nullptr);
    ASSERT_EQ(0, upnp.init());
    // Taken only after init, so the router's refusal is what moves the mapping.
    struct Case {
        LUMO_PORTMAP_PROTOCOL protocol;
        int routerPort;
        int devicePort;
        const char *log;
    } cases[] = {
        {kUdp, 18092, 8082, "add fix port (8082, 18092, udp) failed: 2001, UPnPErr: 0"},
        {kTcp, 18093, 8083, "add fix port (8083, 18093, tcp) failed: 2001, UPnPErr: 0"},
    };
    Table expected;
    for (const Case &c : cases) {
        const std::string proto = Text(c.protocol);
        SCOPED_TRACE(proto);
        WillRemove(c.routerPort, proto);
        ASSERT_EQ(0, AddOtherHostMapping(c.routerPort, 4444, proto));
        expected.insert(OtherHosts(proto, c.routerPort, 4444));

        LUMO_ROUTER_PORT_ADD_STATUS status;
        int port = upnp.AddRandomPort(c.devicePort, c.routerPort, c.protocol, status);
        if (port > 0)
            WillRemove(port, proto);
        EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
        EXPECT_GE(port, 49152);
        EXPECT_LE(port, 65535);
        const Mapping moved = Ours(proto, port, c.devicePort);
        expected.insert(moved);
        ExpectTable(expected, "moved");
        EXPECT_TRUE(root.Logged(c.log));
        if (c.protocol == kTcp) {
            EXPECT_TRUE(Reaches(port, c.devicePort)) << lastProbe;
        }

        EXPECT_EQ(0, upnp.DeleteChangePort(c.devicePort, port, c.protocol));
        expected.erase(moved);
        ExpectTable(expected, "deleted");
        if (c.protocol == kTcp) {
            EXPECT_FALSE(Reaches(port, c.devicePort)) << "a deleted mapping still forwards";
        }
    }
    upnp.clean();
}

// Force delete goes to the router without the owner check of a plain delete: whatever mapping
// the router lets this device remove goes, also one another program made. This router (secure
// mode) keeps another host's mapping and says so.
TEST_F(ProtocolMappings, UpnpForceDeleteRemovesWhatTheRouterLetsGo)
{
    for (int p : {18094, 18095, 18096})
        WillRemove(p, "TCP");
    WillRemove(18097, "UDP");
    ASSERT_EQ(0, AddOtherHostMapping(18096, 4446, "TCP"));
    ASSERT_EQ(0, AddDeviceMappingWithUpnpc(18095, 4445, "TCP"));
    RouterPortMapProtocolUpnp upnp(nullptr);
    ASSERT_EQ(0, upnp.init());
    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, upnp.AddRandomPort(8094, 18094, kTcp, status));
    ASSERT_EQ(0, upnp.AddRandomPort(8097, 18097, kUdp, status));
    const Mapping byObject = Ours("TCP", 18094, 8094), byUpnpc = Ours("TCP", 18095, 4445),
                  udp = Ours("UDP", 18097, 8097), other = OtherHosts("TCP", 18096, 4446);
    Table expected = {byObject, byUpnpc, udp, other};
    ExpectTable(expected, "before");

    struct Case {
        const char *what;
        int devicePort;  // as the caller gives it
        int routerPort;
        LUMO_PORTMAP_PROTOCOL protocol;
        int result;
        const Mapping *removed;  // the row that goes, or null
        int forwardsTo;          // device port a TCP mapping of ours reaches until removed, or 0
        const char *log;         // the failure message, or null
    } cases[] = {
        {"made by this object", 8094, 18094, kTcp, 0, &byObject, 8094, nullptr},
        // The device port given need not match the mapping's.
        {"made by upnpc for another device port", 8095, 18095, kTcp, 0, &byUpnpc, 4445, nullptr},
        {"UDP", 8097, 18097, kUdp, 0, &udp, 0, nullptr},
        {"another host's", 4446, 18096, kTcp, -1, nullptr, 0,
         "force delete port (4446, 18096, tcp) failed: -1, UPnPErr: 606"},
        // Unlike a plain delete, nothing is looked up first: this router answers success.
        {"nothing there", 8098, 18098, kTcp, 0, nullptr, 0, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        if (c.forwardsTo) {
            EXPECT_TRUE(Reaches(c.routerPort, c.forwardsTo)) << "before: " << lastProbe;
        }
        EXPECT_EQ(c.result, upnp.ForceDeleteChangePort(c.devicePort, c.routerPort, c.protocol));
        if (c.removed)
            expected.erase(*c.removed);
        ExpectTable(expected, "after");
        // A port the router let go is free for a later add.
        if (c.result == 0) {
            EXPECT_FALSE(upnp.portGenerator.isConflict(c.routerPort, c.protocol));
        }
        if (c.log) {
            EXPECT_TRUE(root.Logged(c.log));
        }
        if (c.forwardsTo) {
            EXPECT_FALSE(Reaches(c.routerPort, c.forwardsTo)) << "a deleted mapping still forwards";
        }
    }

    // The port taken by upnpc before init is free again: asked for, it is mapped as asked.
    ASSERT_EQ(0, upnp.AddRandomPort(8095, 18095, kTcp, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, status);
    expected.insert(Ours("TCP", 18095, 8095));
    ExpectTable(expected, "mapped again");
    EXPECT_TRUE(Reaches(18095, 8095)) << lastProbe;
    EXPECT_EQ(0, upnp.DeleteChangePort(8095, 18095, kTcp));
    ExpectTable({OtherHosts("TCP", 18096, 4446)}, "end");
    upnp.clean();
}

TEST_F(ProtocolMappings, NatpmpWriteTestLeavesNothingAndPortsMap)
{
    for (int p = 1024; p <= 1033; ++p)
        WillRemove(p, "TCP");
    WillRemove(19010, "TCP");
    RouterPortMapProtocolNatpmp natpmp;
    ASSERT_EQ(0, natpmp.init());
    rows = RouterMappings();
    for (int p = 1024; p <= 1033; ++p)
        EXPECT_EQ(nullptr, FindMapping(rows, "TCP", p)) << "test mapping " << p << " left: " << Describe(rows);
    ExpectTable({}, "the write test leaves nothing");

    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, natpmp.AddRandomPort(19010, 19010, kTcp, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, status);
    ExpectTable({Ours("TCP", 19010, 19010)}, "the asked port");
    EXPECT_TRUE(Reaches(19010, 19010)) << lastProbe;

    EXPECT_EQ(0, natpmp.DeleteChangePort(19010, 19010, kTcp));
    ExpectTable({}, "deleted");
    EXPECT_FALSE(Reaches(19010, 19010)) << "a deleted mapping still forwards";
    natpmp.clean();
}

// The router itself grants another port for a taken one; the holder keeps its own.
TEST_F(ProtocolMappings, NatpmpTakenPortIsGrantedElsewhere)
{
    RouterPortMapProtocolNatpmp natpmp;
    ASSERT_EQ(0, natpmp.init());
    struct Case {
        const char *what;
        LUMO_PORTMAP_PROTOCOL protocol;
        int routerPort;
        int devicePort;
        bool heldByUs;  // held by this device for another device port, else by another host
    } cases[] = {
        {"another host's, UDP", kUdp, 19011, 19011, false},
        {"another host's, TCP", kTcp, 19012, 19012, false},
        {"ours for another device port", kTcp, 19013, 19014, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string proto = Text(c.protocol);
        WillRemove(c.routerPort, proto);
        LUMO_ROUTER_PORT_ADD_STATUS status;
        Mapping holder;
        if (c.heldByUs) {
            ASSERT_EQ(0, natpmp.AddRandomPort(c.routerPort, c.routerPort, c.protocol, status));
            holder = Ours(proto, c.routerPort, c.routerPort);
        } else {
            ASSERT_EQ(0, AddOtherHostMapping(c.routerPort, 4444, proto));
            holder = OtherHosts(proto, c.routerPort, 4444);
        }
        ExpectTable({holder}, "the holder");

        int port = natpmp.AddRandomPort(c.devicePort, c.routerPort, c.protocol, status);
        if (port > 0)
            WillRemove(port, proto);
        ASSERT_GT(port, 0);
        EXPECT_NE(c.routerPort, port);
        EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
        const Mapping granted = Ours(proto, port, c.devicePort);
        ExpectTable({holder, granted}, "granted elsewhere");
        if (c.protocol == kTcp) {
            EXPECT_TRUE(Reaches(port, c.devicePort)) << lastProbe;
            if (c.heldByUs) {
                EXPECT_TRUE(Reaches(c.routerPort, c.routerPort)) << "the holder moved: " << lastProbe;
            }
        }

        EXPECT_EQ(0, natpmp.DeleteChangePort(c.devicePort, port, c.protocol));
        ExpectTable({holder}, "deleted");
        if (c.protocol == kTcp) {
            EXPECT_FALSE(Reaches(port, c.devicePort)) << "a deleted mapping still forwards";
        }
        if (c.heldByUs)
            EXPECT_EQ(0, natpmp.DeleteChangePort(c.routerPort, c.routerPort, c.protocol));
        else
            RemoveMappingEverywhere(c.routerPort, proto);
        ExpectTable({}, "holder removed");
    }
    natpmp.clean();
}

// NAT-PMP lets a client remove only its own mappings, and the router moves a request off a
// taken port by itself, so force delete has nothing to do: it succeeds and leaves the router
// as it was, whoever holds the port.
TEST_F(ProtocolMappings, NatpmpForceDeleteLeavesTheRouterAsItWas)
{
    WillRemove(19015, "TCP");
    WillRemove(19016, "TCP");
    ASSERT_EQ(0, AddOtherHostMapping(19016, 4444, "TCP"));
    RouterPortMapProtocolNatpmp natpmp;
    ASSERT_EQ(0, natpmp.init());
    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, natpmp.AddRandomPort(19015, 19015, kTcp, status));
    const Table before = {Ours("TCP", 19015, 19015), OtherHosts("TCP", 19016, 4444)};
    ExpectTable(before, "before");

    struct Case {
        const char *what;
        int devicePort;
        int routerPort;
    } cases[] = {{"ours", 19015, 19015}, {"another host's", 4444, 19016}, {"nothing there", 19017, 19017}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(0, natpmp.ForceDeleteChangePort(c.devicePort, c.routerPort, kTcp));
        ExpectTable(before, "after");
    }
    EXPECT_TRUE(Reaches(19015, 19015)) << "our mapping still forwards: " << lastProbe;

    EXPECT_EQ(0, natpmp.DeleteChangePort(19015, 19015, kTcp));
    ExpectTable({OtherHosts("TCP", 19016, 4444)}, "deleted");
    EXPECT_FALSE(Reaches(19015, 19015)) << "a deleted mapping still forwards";
    natpmp.clean();
}

}  // namespace
}  // namespace lumoit
