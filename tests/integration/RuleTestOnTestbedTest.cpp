// Rule tests from the internet on the simulated home network: portcheckd runs in the internet
// namespace, rules are forwarded on miniupnpd with upnpc, and VLibTestRules runs here in the
// device namespace with the device's real iptables (nat and filter tables). Kernel modules are
// left alone: /sbin/modprobe is a recorder, since modules belong to the host's kernel.
#include "ClientFixture.hpp"
#include "OpRules.hpp"

#include "lumoportmap/PortConnTest.h"
#include "lumoportmap/TestRules.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

namespace lumoit {
namespace {

using Strings = std::vector<std::string>;

LUMO_ROUTER_RULE Rule(const char *id, const char *routerPorts, const char *hoskPorts, const char *protocol)
{
    LUMO_ROUTER_RULE r = lumotest::MakeRule(protocol, hoskPorts, routerPorts);
    snprintf(r.szID, sizeof(r.szID), "%s", id);
    return r;
}

class RuleTestOnTestbed : public TestbedTest {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        root.MakeDir("/sbin");
        root.MakeDir("/bin");
        ASSERT_EQ(0, symlink(bed.Env("DEVICE_IPTABLES").c_str(), root.Path("/sbin/iptables").c_str()));
        ASSERT_EQ(0, symlink("/usr/bin/touch", root.Path("/bin/touch").c_str()));
        if (access("/usr/sbin/conntrack", X_OK) == 0) {
            root.MakeDir("/usr/sbin");
            ASSERT_EQ(0, symlink("/usr/sbin/conntrack", root.Path("/usr/sbin/conntrack").c_str()));
        }
        root.InstallRecorder("/sbin/modprobe");
        root.WriteFile("/etc/portforward/settings.conf",
                       "portcheck_host=\"" + bed.Env("INTERNET_IP") + "\"\nportcheck_port=\"82\"\n"
                       "portcheck_wait_seconds=\"8\"\nupnp_igd_url=\"" + bed.IgdUrl() + "\"\n");
        StartPortcheckd();
    }
    void TearDown() override
    {
        if (server_ > 0) {
            kill(server_, SIGTERM);
            int status = 0;
            waitpid(server_, &status, 0);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ServerLog();
        }
        TestbedTest::TearDown();
    }

    void StartPortcheckd()
    {
        serverLog_ = root.Path("/portcheckd.log");
        server_ = fork();
        if (server_ == 0) {
            int fd = open(serverLog_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 2);
            std::string ns = bed.Namespace("internet");
            execl("/usr/sbin/ip", "ip", "netns", "exec", ns.c_str(), LUMO_PORTCHECKD_PATH, "--port", "82",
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
    // The device's nat and filter tables as rule specifications.
    std::string Tables() const
    {
        std::string all, out;
        for (const char *table : {"nat", "filter"}) {
            bed.Run("device", {bed.Env("DEVICE_IPTABLES"), "-w", "-t", table, "-S"}, out);
            all += std::string("[") + table + "]\n" + out;
        }
        return all;
    }
    void Forward(int routerPort, int devicePort, const std::string &protocol)
    {
        WillRemove(routerPort, protocol);
        ASSERT_EQ(0, AddDeviceMappingWithUpnpc(routerPort, devicePort, protocol)) << Describe(RouterMappings());
    }

    pid_t server_ = -1;
    std::string serverLog_;
};

TEST_F(RuleTestOnTestbed, ForwardedRulesAreOkUnforwardedFailsAndTheFirewallIsAsBefore)
{
    // Router ports differ from the device ports, so the redirect must follow the device port.
    Forward(18510, 8510, "TCP");
    Forward(18511, 8511, "UDP");
    const std::string before = Tables();

    std::vector<LUMO_ROUTER_RULE> rules = {Rule("web", "18510", "8510", "tcp"), Rule("voice", "18511", "8511", "udp"),
                                           Rule("closed", "18512", "8512", "tcp")};
    rules[1].blEnable = false;  // disabled rules are tested too
    ASSERT_EQ(0, VLibTestRulesInit());
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
    ASSERT_EQ(0, VLibTestRules(static_cast<int>(rules.size()), rules.data(), &err, true)) << ServerLog();
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, err);
    EXPECT_STREQ("ok", ToTestRulesString(rules[0].testStatus)) << ServerLog();
    EXPECT_STREQ("ok", ToTestRulesString(rules[1].testStatus)) << ServerLog();
    EXPECT_STREQ("fail", ToTestRulesString(rules[2].testStatus)) << ServerLog();
    EXPECT_TRUE(root.Logged("Timeout: port forward test"));  // the unforwarded port, after the batch limit

    EXPECT_EQ(before, Tables()) << "the test left firewall rules behind";
    // The server saw the request from the router's public address and reached it there.
    std::string log = ServerLog();
    EXPECT_NE(std::string::npos, log.find("client " + bed.RouterWanIp() + ": 2 tcp (1 reached")) << log;
    EXPECT_NE(std::string::npos, log.find("1 udp (2 datagrams)")) << log;
    std::string status = root.ReadFile(LUMO_PF_STATUS_RULE_FILE);
    EXPECT_NE(std::string::npos, status.find("web=\"yes\"")) << status;
    EXPECT_NE(std::string::npos, status.find("voice=\"yes\"")) << status;
    EXPECT_NE(std::string::npos, status.find("closed=\"fail\"")) << status;
}

// A UDP test repeated at once: the first test's datagrams left connection-tracking entries on
// the router and on the device (towards the first test's local port) that live on for half a
// minute. The retest's verdicts must come from its own datagrams.
TEST_F(RuleTestOnTestbed, UdpRetestAtOnceGivesEachRuleItsOwnVerdict)
{
    Forward(18520, 8520, "UDP");
    std::vector<LUMO_ROUTER_RULE> first = {Rule("media", "18520", "8520", "udp")};
    ASSERT_EQ(0, VLibTestRulesInit());
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
    ASSERT_EQ(0, VLibTestRules(1, first.data(), &err, true)) << ServerLog();
    ASSERT_STREQ("ok", ToTestRulesString(first[0].testStatus)) << ServerLog();

    // At once, with a rule that is not forwarded first in the list (it gets the local port
    // right after the first test's).
    std::vector<LUMO_ROUTER_RULE> again = {Rule("vpn", "18521", "8521", "udp"), Rule("media", "18520", "8520", "udp")};
    ASSERT_EQ(0, VLibTestRulesInit());
    ASSERT_EQ(0, VLibTestRules(2, again.data(), &err, true)) << ServerLog();
    EXPECT_STREQ("fail", ToTestRulesString(again[0].testStatus)) << ServerLog();
    EXPECT_STREQ("ok", ToTestRulesString(again[1].testStatus)) << ServerLog();
}

// The device's connection-tracking entries of the server's UDP flows toward a device port.
std::string ServerUdpFlows(const Testbed &bed, int devicePort)
{
    std::string out;
    bed.Run("device", {"/usr/sbin/conntrack", "-L", "-p", "udp", "-s", bed.Env("INTERNET_IP"), "--orig-port-dst",
                       std::to_string(devicePort)},
            out);
    return out;
}

// A server that sends every datagram from one source port would ride the entry an earlier test
// left on the device: the tester removes the server's UDP entries before it asks again.
TEST_F(RuleTestOnTestbed, EarlierTestsUdpEntriesAreRemovedBeforeTheNextAsks)
{
    if (access("/usr/sbin/conntrack", X_OK) != 0)
        GTEST_SKIP() << "conntrack is not installed (tests/testbed/packages.txt)";
    Forward(18530, 8530, "UDP");
    std::vector<LUMO_ROUTER_RULE> first = {Rule("media", "18530", "8530", "udp")};
    ASSERT_EQ(0, VLibTestRulesInit());
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
    ASSERT_EQ(0, VLibTestRules(1, first.data(), &err, true)) << ServerLog();
    ASSERT_STREQ("ok", ToTestRulesString(first[0].testStatus)) << ServerLog();
    usleep(1500000);  // the server's repeat has arrived too
    ASSERT_NE(std::string::npos, ServerUdpFlows(bed, 8530).find("dport=8530")) << ServerUdpFlows(bed, 8530);

    // A test of another UDP port, not forwarded: it leaves no entry of its own toward 8530.
    std::vector<LUMO_ROUTER_RULE> other = {Rule("vpn", "18531", "8531", "udp")};
    ASSERT_EQ(0, VLibTestRulesInit());
    ASSERT_EQ(0, VLibTestRules(1, other.data(), &err, true)) << ServerLog();
    EXPECT_STREQ("fail", ToTestRulesString(other[0].testStatus));
    EXPECT_EQ(std::string::npos, ServerUdpFlows(bed, 8530).find("dport=8530")) << ServerUdpFlows(bed, 8530);
}

}  // namespace
}  // namespace lumoit
