// Port mapping over NAT-PMP on the simulated router: the write test of init, the router's own
// choice of port, argument checks and the failure messages.
#include "RouterSimSupport.hpp"

#include "lumoportmap/RouterPortMapProtocol.h"

#include <algorithm>

namespace {

using Strings = std::vector<std::string>;

const LUMO_PORTMAP_PROTOCOL TCP = LUMO_PORTMAP_PROTOCOL_TCP;
const LUMO_PORTMAP_PROTOCOL UDP = LUMO_PORTMAP_PROTOCOL_UDP;
// The address that the simulator records for mappings made through natpmp. Passing it to
// HasMapping tells them from those of other devices.
const char kSelf[] = "192.168.77.10";

// Leaves natpmp without init, so the init tests can prepare the simulated router first and then
// call init themselves. The other tests begin with Start.
class NatpmpProtocol : public lumotest::RouterSimTest {
protected:
    // init writes and deletes test mappings of its own, so the recorded calls and the log are
    // emptied afterwards. Tests can then compare both with exact lists.
    void Start()
    {
        ASSERT_EQ(0, natpmp.init());
        lumo::sim::ClearCalls();
        root.ClearLog();
    }
    RouterPortMapProtocolNatpmp natpmp;
};

TEST_F(NatpmpProtocol, InitWritesAndRemovesTenTestMappings)
{
    ASSERT_EQ(0, natpmp.init());
    Strings expected = {"natpmp-init"};
    // Each add is followed at once by its delete, with the same number as device and router port,
    // so at most one test mapping exists at a time.
    for (int p = 1024; p <= 1033; ++p) {
        expected.push_back("natpmp-add-random " + std::to_string(p) + " " + std::to_string(p) + " tcp");
        expected.push_back("natpmp-delete " + std::to_string(p) + " " + std::to_string(p) + " tcp");
    }
    EXPECT_EQ(expected, lumo::sim::Calls());
    EXPECT_TRUE(lumo::sim::Mappings().empty());
    EXPECT_TRUE(root.LogMessages().empty());
    EXPECT_EQ(0, natpmp.clean());
}

// NAT-PMP answers a request for a held device port with that mapping and removes by device
// port: the write test must not touch device ports of kept mappings.
TEST_F(NatpmpProtocol, InitLeavesKeptMappingsOfTestDevicePortsAlone)
{
    // Router port 7000 leads to device port 1025, and 7001 to 1030. Both device ports lie within
    // the usual test range of 1024 to 1033.
    lumo::sim::PlantMapping({7000, "TCP", 1025, kSelf, "kept rule"});
    lumo::sim::PlantMapping({7001, "TCP", 1030, kSelf, "kept rule"});
    ASSERT_EQ(0, natpmp.init());
    EXPECT_TRUE(lumo::sim::HasMapping(7000, "tcp", kSelf));
    EXPECT_TRUE(lumo::sim::HasMapping(7001, "tcp", kSelf));
    Strings added = lumotest::CallsStartingWith("natpmp-add-random ");
    EXPECT_EQ(10u, added.size());  // still ten test ports
    for (const auto &call : lumo::sim::Calls()) {
        // The spaces on both sides make this match a whole port number, in either position of the
        // call.
        EXPECT_EQ(std::string::npos, call.find(" 1025 ")) << call;
        EXPECT_EQ(std::string::npos, call.find(" 1030 ")) << call;
    }
    // Skipped ports are made up for at the end: 1024, 1026 to 1029 and 1031 to 1035 are again ten,
    // so the last is 1035 instead of 1033.
    EXPECT_EQ("natpmp-add-random 1035 1035 tcp", added.back());
    EXPECT_EQ(2u, lumo::sim::Mappings().size());
}

TEST_F(NatpmpProtocol, DeleteOfAnotherRouterPortKeepsTheDevicePortsMapping)
{
    Start();
    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, natpmp.AddRandomPort(80, 8080, TCP, status));
    // Success although nothing is removed: the device port matches, but the router port is 9090
    // and the mapping is on 8080. The mapping goes when both ports match.
    EXPECT_EQ(0, natpmp.DeleteChangePort(80, 9090, TCP));
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kSelf));
    EXPECT_EQ(0, natpmp.DeleteChangePort(80, 8080, TCP));
    EXPECT_FALSE(lumo::sim::HasMapping(8080, "tcp", kSelf));
}

TEST_F(NatpmpProtocol, InitFailsWithoutARouter)
{
    lumo::sim::SetNatpmpPresent(false);
    EXPECT_EQ(-1, natpmp.init());
    EXPECT_EQ(Strings{"VLibNatpmpInit() failed"}, root.LogMessages());
    // The write test is not started once the first step has failed.
    EXPECT_EQ(Strings{"natpmp-init"}, lumo::sim::Calls());
}

// With no rules allowed, init still tries all ten ports and logs one line for each before the
// final message. A single refused port is therefore no reason to stop.
TEST_F(NatpmpProtocol, InitFailsWhenNoTestMappingCanBeWritten)
{
    lumo::sim::SetRuleLimit(0);
    EXPECT_EQ(-1, natpmp.init());
    Strings messages = root.LogMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ("VLibNatpmpInit() failed. write port test failed", messages.back());
    EXPECT_EQ(10u, lumotest::MessagesStartingWith(root, "VLibNatpmpPortMappingAddRandomPort(").size());
    EXPECT_EQ("VLibNatpmpPortMappingAddRandomPort(1024, 1024, tcp) failed", messages.front());
}

TEST_F(NatpmpProtocol, InitSucceedsWithOneWritableTestMapping)
{
    // Fails nine of the ten ports and leaves 1033. The failed adds may log, so the test looks for
    // the absence of the final message and not for an empty log.
    for (int p = 1024; p <= 1032; ++p)
        lumo::sim::SetNatpmpAddFails(p, "tcp", true);
    EXPECT_EQ(0, natpmp.init());
    EXPECT_FALSE(root.Logged("VLibNatpmpInit() failed. write port test failed"));
    EXPECT_TRUE(lumo::sim::Mappings().empty());
}

TEST_F(NatpmpProtocol, InitRemovesATestMappingMovedToAnotherPortAndGoesOnAfterAFailedDelete)
{
    // The router answers the request for 1025 with 40000. The delete has to name the granted port,
    // or the moved mapping would stay on the router.
    lumo::sim::SetNatpmpGrant(1025, "tcp", 40000);
    lumo::sim::SetDeleteFails(40000, "tcp", true);
    EXPECT_EQ(0, natpmp.init());
    Strings calls = lumo::sim::Calls();
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "natpmp-delete 1025 40000 tcp"));
    // Shows that the loop reached the last port after the failed delete, which is logged but does
    // not change the result of init.
    EXPECT_NE(calls.end(), std::find(calls.begin(), calls.end(), "natpmp-delete 1033 1033 tcp"));
    EXPECT_EQ((Strings{"VLibNatpmpPortMappingDeleteChangePort(1025, 40000, tcp) failed",
                       "Fail to delete tmp port (1025, 40000, TCP)"}),
              root.LogMessages());
}

// The return value carries the port: 0 means the asked one was granted, a positive number is the
// port given instead. Port 9000 is held by another device, so the result is 9001 with the changed
// status.
TEST_F(NatpmpProtocol, AddRandomPortTakesWhatTheRouterGrants)
{
    Start();
    LUMO_ROUTER_PORT_ADD_STATUS status;
    EXPECT_EQ(0, natpmp.AddRandomPort(80, 8080, TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, status);
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kSelf));

    lumo::sim::AddOtherDeviceMapping(9000, "udp", 90);
    EXPECT_EQ(9001, natpmp.AddRandomPort(90, 9000, UDP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);

    // Port 0 lets the router choose.
    int chosen = natpmp.AddRandomPort(100, 0, TCP, status);
    // The number is the router's choice, so the test checks that it is positive and that a mapping
    // really exists there.
    EXPECT_GT(chosen, 0);
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    EXPECT_TRUE(lumo::sim::HasMapping(chosen, "tcp", kSelf));
    EXPECT_TRUE(root.LogMessages().empty());
}

TEST_F(NatpmpProtocol, AddRandomPortFailures)
{
    Start();
    lumo::sim::SetNatpmpAddFails(8080, "udp", true);
    // Starts with a success value, so the check for the failed status proves that the call wrote
    // it.
    LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_SAME_PORT;
    EXPECT_LT(natpmp.AddRandomPort(80, 8080, UDP, status), 0);
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);
    EXPECT_EQ(Strings{"VLibNatpmpPortMappingAddRandomPort(80, 8080, udp) failed"}, root.LogMessages());

    struct Case {
        int hosk, router;
        const char *message;
    };
    // Bad arguments are refused before the router is contacted, hence the empty call list. A
    // router port of 0 is valid for this call, so the lowest refused value is -1. The messages are
    // compared letter for letter, so a rewording in the code must be repeated here.
    for (const Case &c : {Case{0, 80, "invalid hosk port=0"}, Case{-5, 80, "invalid hosk port=-5"},
                          Case{80, -1, "invliad router port=-1"}}) {
        root.ClearLog();
        lumo::sim::ClearCalls();
        status = LUMO_ROUTER_PORT_ADD_SAME_PORT;
        EXPECT_EQ(-1, natpmp.AddRandomPort(c.hosk, c.router, TCP, status)) << c.message;
        EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status) << c.message;
        EXPECT_EQ(Strings{c.message}, root.LogMessages());
        EXPECT_TRUE(lumo::sim::Calls().empty()) << c.message;
    }
}

TEST_F(NatpmpProtocol, AddChangePortNeedsExactlyTheAskedPort)
{
    Start();
    LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_SAME_PORT;
    EXPECT_EQ(0, natpmp.AddChangePort(80, 8080, TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kSelf));

    // Port 9000 is taken, so the router grants 9001. An exact request cannot use that, and the
    // unwanted mapping must be removed again before -1 is returned.
    lumo::sim::AddOtherDeviceMapping(9000, "tcp", 90);
    EXPECT_EQ(-1, natpmp.AddChangePort(90, 9000, TCP, status));
    EXPECT_EQ(Strings{"VLibNatpmpPortMappingAddChangePort(90, 9000, tcp) failed"}, root.LogMessages());
    EXPECT_FALSE(lumo::sim::HasMapping(9001, "tcp", kSelf)) << "what the failed request was granted is gone";

    // The router answers an exact-port request with the device's mapping of that device port:
    // the add fails and that mapping stays.
    EXPECT_EQ(-1, natpmp.AddChangePort(80, 8081, TCP, status));
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kSelf));
    EXPECT_FALSE(lumo::sim::HasMapping(8081, "tcp", kSelf));
}

TEST_F(NatpmpProtocol, DeleteChecksPortsAndReportsFailures)
{
    Start();
    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, natpmp.AddRandomPort(80, 8080, TCP, status));
    EXPECT_EQ(0, natpmp.DeleteChangePort(80, 8080, TCP));
    EXPECT_FALSE(lumo::sim::HasMapping(8080, "tcp"));

    // Emptied so that the check below proves both refusals happen without a call to the router.
    lumo::sim::ClearCalls();
    EXPECT_EQ(-1, natpmp.DeleteChangePort(80, 0, TCP));  // a router port 0 is refused here
    EXPECT_EQ(-1, natpmp.DeleteChangePort(0, 8080, TCP));
    EXPECT_TRUE(lumo::sim::Calls().empty());
    EXPECT_EQ((Strings{"invalid routerPort=0", "invalid hosk port=0"}), root.LogMessages());

    root.ClearLog();
    // No mapping exists for 8081; the simulated router is simply told to fail this delete, which
    // must reach the caller as a negative result.
    lumo::sim::SetDeleteFails(8081, "udp", true);
    EXPECT_LT(natpmp.DeleteChangePort(81, 8081, UDP), 0);
    EXPECT_EQ(Strings{"VLibNatpmpPortMappingDeleteChangePort(81, 8081, udp) failed"}, root.LogMessages());
}

// Another device holds 9000, yet the count of its ports is 0 and the forced delete returns 0 while
// the mapping stays. A zero from these calls therefore says nothing about the state of the router,
// which is never asked.
TEST_F(NatpmpProtocol, InheritsTheBaseAnswersAndLeavesTheRouterAlone)
{
    Start();
    lumo::sim::AddOtherDeviceMapping(9000, "tcp", 90);
    RouterPortMapProtocol &base = natpmp;
    EXPECT_FALSE(base.IsUpnp());
    int ports[4] = {0};
    EXPECT_EQ(0, base.GetOtherDeviceUsePortNumber(ports, 4));
    EXPECT_EQ(0, base.ForceDeleteChangePort(90, 9000, TCP));
    EXPECT_TRUE(lumo::sim::HasMapping(9000, "tcp"));
    EXPECT_FALSE(base.IsAnyPortOnRouter());
    EXPECT_TRUE(lumo::sim::Calls().empty());
}

}  // namespace
