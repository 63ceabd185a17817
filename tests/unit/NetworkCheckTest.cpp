// Network checks with fake ping and traceroute programs, the external-address server on
// loopback and name resolution from /etc/hosts (in a child without network where a name must
// fail).
#include "DetectSupport.hpp"

#include "lumoportmap/NetworkCheck.h"

#include <csignal>

namespace {

using lumotest::InstallFakePing;
using lumotest::InstallFakeTraceroute;
using lumotest::LoopbackHttp;
using Strings = std::vector<std::string>;

// The defaults describe a healthy network, so a test changes just the part it wants to fail: the
// route, a setting, a marker file or one of the fake programs.
class NetworkCheck : public lumotest::RootTest {
protected:
    void SetUp() override
    {
        // Loopback serves as gateway interface because it exists and is up, which lets the
        // interface check pass on the machine running the test.
        root.SetDefaultRoute("192.168.77.1", "lo");
        Settings("");
    }
    // Writes the settings file whole, so a later call replaces all earlier settings. The names are
    // a comma-separated list, and localhost needs no name server. The probe is the address that
    // the WAN check pings and the hop check traces.
    void Settings(const std::string &extra, const std::string &names = "localhost,localhost,localhost",
                  const std::string &probe = "100.128.77.2")
    {
        root.WriteFile("/etc/portforward/settings.conf",
                       "test_wan_ip=\"" + probe + "\"\nwan_fqdn=\"" + names + "\"\n" + extra);
    }
    bool LoggedContaining(const std::string &text) const
    {
        for (const auto &m : root.LogMessages())
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The file is empty: its presence alone switches the simulated fault on, and Remove switches
    // it off.
    void Marker(const std::string &path) { root.WriteFile(path, ""); }
    void Ping(const std::string &body) { root.InstallProgram("/bin/ping", body); }
};

struct PingCase {
    const char *name;
    const char *script;  // body of the fake ping
    int code;
};

TEST_F(NetworkCheck, PingOutputClassifies)
{
    // What ping prints counts for more than how it exits: "some lost" exits with 1 but has a reply
    // and passes, while "all lost" exits with 1 and is packet loss. With no output to go by, a
    // failing exit means unreachable. Both the iputils and the busybox wording of total loss have
    // to be recognised.
    const PingCase cases[] = {
        {"reply", "echo '64 bytes from 1.2.3.4: icmp_seq=1'; echo '3 packets transmitted, 3 received, 0% packet loss'",
         LUMO_NETCHK_ERR_NONE},
        {"all lost", "echo '3 packets transmitted, 0 received, 100% packet loss'; exit 1", LUMO_NETCHK_ERR_PACKET_LOSS},
        {"no route", "echo 'ping: sendto: Network is unreachable'; exit 2", LUMO_NETCHK_ERR_UNREACHABLE},
        {"bad address", "echo 'ping: bad address \"1.2.3.4\"'; exit 2", LUMO_NETCHK_ERR_BAD_ADDRESS},
        // Partial loss makes ping exit 1, yet the host answered.
        {"some lost", "echo '64 bytes from 1.2.3.4: icmp_seq=2'; echo '3 packets transmitted, 2 received, 33% packet loss'; exit 1",
         LUMO_NETCHK_ERR_NONE},
        // Errors on standard error only and a failing exit: no answer came.
        {"silent failure", "exit 2", LUMO_NETCHK_ERR_UNREACHABLE},
        {"busybox loss", "echo '3 packets transmitted, 0 packets received, 100% packet loss'; exit 1",
         LUMO_NETCHK_ERR_PACKET_LOSS},
    };
    for (const auto &c : cases) {
        Ping(c.script);
        EXPECT_EQ(c.code, pingHost("1.2.3.4")) << c.name;
    }
}

TEST_F(NetworkCheck, PingRunsThreeProbesWithinThreeSecondsAndRefusesNonAddresses)
{
    // Records the arguments and prints nothing, which is enough here, as this test is about
    // whether and how ping is started.
    root.InstallRecorder("/bin/ping", "", 0);
    // Taken as an argument, "-f" would be an option to ping, so the text has to be checked as an
    // address before the program starts.
    EXPECT_EQ(LUMO_NETCHK_ERR_BAD_ADDRESS, pingHost("-f"));
    EXPECT_EQ(LUMO_NETCHK_ERR_BAD_ADDRESS, pingHost(nullptr));
    EXPECT_TRUE(root.Calls("/bin/ping").empty());
    pingHost("1.2.3.4");
    // Three probes with -c, and -w ends the run after three seconds even if replies are missing.
    EXPECT_EQ(Strings{"-c 3 -w 3 1.2.3.4"}, root.Calls("/bin/ping"));
    root.Remove("/bin/ping");
    // A ping that cannot be started is a failure of the check itself, unlike one that runs and
    // exits with an error, which means unreachable.
    EXPECT_EQ(LUMO_NETCHK_ERR_FAILED, pingHost("1.2.3.4"));
    bool named = false;  // the message names the program it could not run
    // Compares only the start of the message; what follows "[0x" is left open.
    for (const auto &m : root.LogMessages())
        named = named || m.rfind("lumo popen failed: " + root.Path("/bin/ping") + "[0x", 0) == 0;
    EXPECT_TRUE(named);
}

TEST_F(NetworkCheck, DefaultGatewayInterfaceIsTheFirstUpGatewayRoute)
{
    const std::string header = "Iface\tDestination\tGateway\tFlags\tRefCnt\tUse\tMetric\tMask\tMTU\tWindow\tIRTT\n";
    struct {
        const char *name;
        std::string table;
        int ret;
        const char *iface;
    } cases[] = {
        {"gateway route", header + "eth1\t00000000\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", 0, "eth1"},
        {"no gateway bit", header + "eth1\t00000000\t014DA8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n", -1, ""},
        {"not up", header + "eth1\t00000000\t014DA8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", -1, ""},
        {"short line skipped",
         header + "eth0\t00000000\t014DA8C0\t0003\n" + "eth2\t00000000\t014DA8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", 0,
         "eth2"},
        {"network route only", header + "eth1\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", -1, ""},
    };
    for (const auto &c : cases) {
        root.WriteFile("/proc/net/route", c.table);
        // Filled beforehand, so the rows without a route prove that the function empties the
        // buffer.
        char iface[32] = "junk";
        EXPECT_EQ(c.ret, getDefaultGatewayIF(iface, sizeof(iface))) << c.name;
        EXPECT_STREQ(c.iface, iface) << c.name;
    }
    root.Remove("/proc/net/route");
    char iface[32];
    EXPECT_EQ(-1, getDefaultGatewayIF(iface, sizeof(iface)));
    EXPECT_TRUE(LoggedContaining("Failed to open /proc/net/route, errno=[No such file or directory/2]"));
}

TEST_F(NetworkCheck, GatewayInterfaceCheck)
{
    char iface[64];
    EXPECT_EQ(LUMO_NETCHK_ERR_NONE, checkGwIfEnable(iface, sizeof(iface)));
    EXPECT_STREQ("lo", iface);
    EXPECT_EQ(LUMO_NETCHK_ERR_FAILED, checkGwIfEnable(nullptr, 0));

    // The two markers are added one after the other, and the second result changes while the first
    // marker is still there: a missing interface is decided before one that is down.
    Marker(LUMO_DEBUG_GWIF_DOWN);
    EXPECT_EQ(LUMO_NETCHK_ERR_NETWORK_DOWN, checkGwIfEnable(iface, sizeof(iface)));
    EXPECT_TRUE(root.Logged("default gateway interface is not up"));
    Marker(LUMO_DEBUG_GWIF_MISSING);
    EXPECT_EQ(LUMO_NETCHK_ERR_NO_GATEWAY_IF, checkGwIfEnable(iface, sizeof(iface)));
    EXPECT_TRUE(root.Logged("cant not get default gateway interface"));

    // Both markers have to go, or they would answer in place of the route set below.
    root.Remove(LUMO_DEBUG_GWIF_MISSING);
    root.Remove(LUMO_DEBUG_GWIF_DOWN);
    root.SetDefaultRoute("192.168.77.1", "nosuch9");
    // The route does name an interface, so one that does not exist counts as down and not as a
    // missing gateway interface.
    EXPECT_EQ(LUMO_NETCHK_ERR_NETWORK_DOWN, checkGwIfEnable(iface, sizeof(iface)));
}

TEST_F(NetworkCheck, GatewayCheckPingsTheGateway)
{
    InstallFakePing(root);
    char gateway[64] = {0};
    EXPECT_EQ(LUMO_NETCHK_ERR_NONE, checkDefaultGatewaySetting(gateway, sizeof(gateway)));
    EXPECT_STREQ("192.168.77.1", gateway);
    EXPECT_EQ(Strings{"-c 3 -w 3 192.168.77.1"}, root.Calls("/bin/ping"));

    // The second argument names the address that gets no reply; the call replaces the ping
    // installed above.
    InstallFakePing(root, "192.168.77.1");
    char lost[64] = {0};
    EXPECT_EQ(LUMO_NETCHK_ERR_PACKET_LOSS, checkDefaultGatewaySetting(lost, sizeof(lost)));
    // The address is handed out only after the gateway has answered, so a caller finds the buffer
    // empty on packet loss.
    EXPECT_STREQ("", lost);
    EXPECT_TRUE(root.Logged("can't connect to default gateway"));
    EXPECT_EQ(LUMO_NETCHK_ERR_FAILED, checkDefaultGatewaySetting(nullptr, 16));
}

TEST_F(NetworkCheck, GatewayMarkersAndMissingGateway)
{
    InstallFakePing(root);
    char gateway[64] = {0};
    Marker(LUMO_DEBUG_GW_NO_ANSWER);
    EXPECT_EQ(LUMO_NETCHK_ERR_FAILED, checkDefaultGatewaySetting(gateway, sizeof(gateway)));
    EXPECT_STREQ("", gateway);
    // The marker decides before ping is started, which sets this failure apart from a gateway that
    // was asked and stayed silent.
    EXPECT_TRUE(root.Calls("/bin/ping").empty());

    Marker(LUMO_DEBUG_GW_MISSING);
    // Both markers are present now and the missing gateway wins, as it does for the interface.
    EXPECT_EQ(LUMO_NETCHK_ERR_NO_GATEWAY_ADDRESS, checkDefaultGatewaySetting(gateway, sizeof(gateway)));
    EXPECT_TRUE(root.Logged("get default gateway fail"));

    root.Remove(LUMO_DEBUG_GW_MISSING);
    root.Remove(LUMO_DEBUG_GW_NO_ANSWER);
    root.SetDefaultRoute("0.0.0.0", "lo");
    // The marker case above has logged the same message; without clearing, the check below would
    // pass on that old line.
    root.ClearLog();
    EXPECT_EQ(LUMO_NETCHK_ERR_NO_GATEWAY_ADDRESS, checkDefaultGatewaySetting(gateway, sizeof(gateway)));
    EXPECT_TRUE(root.Logged("get default gateway fail"));
    EXPECT_TRUE(root.Calls("/bin/ping").empty());
}

TEST_F(NetworkCheck, WanCheckPingsTheProbeThenFallsBackToAPublicExternalAddress)
{
    InstallFakePing(root);
    // The probe answers, and no external_ip_server is set in the settings at this point.
    EXPECT_EQ(LUMO_NETCHK_ERR_NONE, checkConnectToWAN());
    EXPECT_EQ(Strings{"-c 3 -w 3 100.128.77.2"}, root.Calls("/bin/ping"));

    // From here on the probe is lost, so the outcome rests on the external-address server: a
    // public answer proves the connection, while a private or unreadable one does not.
    InstallFakePing(root, "100.128.77.2");
    struct {
        const char *answer;
        int code;
    } cases[] = {{"198.51.100.20\n", LUMO_NETCHK_ERR_NONE},
                 {"192.168.1.5\n", LUMO_NETCHK_ERR_NO_EXTERNAL_IP},
                 {"garbage", LUMO_NETCHK_ERR_NO_EXTERNAL_IP}};
    for (const auto &c : cases) {
        // The answer is fixed when the server is created, so each row needs its own server and
        // settings that point to it.
        LoopbackHttp server(LoopbackHttp::Ok(c.answer));
        Settings("external_ip_server=\"" + server.Url() + "\"\n");
        EXPECT_EQ(c.code, checkConnectToWAN()) << c.answer;
    }
    // A server that refuses the connection gives the same code as one with a useless answer.
    Settings("external_ip_server=\"127.0.0.1:" + std::to_string(lumotest::ClosedLoopbackPort()) + "\"\n");
    EXPECT_EQ(LUMO_NETCHK_ERR_NO_EXTERNAL_IP, checkConnectToWAN());
}

TEST_F(NetworkCheck, WanCheckMarkerAndAProbeThatIsNoAddress)
{
    root.InstallRecorder("/bin/ping");
    Marker(LUMO_DEBUG_WAN_DOWN);
    EXPECT_EQ(LUMO_NETCHK_ERR_FAILED, checkConnectToWAN());
    root.Remove(LUMO_DEBUG_WAN_DOWN);
    // An option in the setting must never reach ping.
    Settings("", "localhost", "-f");
    // A probe that is no address ends the check with a plain failure; it does not move on to the
    // external address, which would give a different code.
    EXPECT_EQ(LUMO_NETCHK_ERR_FAILED, checkConnectToWAN());
    // Covers both halves of the test: neither the marker nor the bad probe may start ping.
    EXPECT_TRUE(root.Calls("/bin/ping").empty());
    EXPECT_TRUE(root.Logged("test_wan_ip=-f is not an IPv4 address"));
}

struct HopCase {
    const char *name;
    std::string output;
    int code;
    LUMO_LIBLUMOPORTMAP_DETECT_WARN warn;
};

TEST_F(NetworkCheck, HopsClassify)
{
    // A good path has a private first hop, the router, and a public second one. A private second
    // hop means another router in between and is the only case with its own warning. The other
    // rows carry the general hops warning, even the one that succeeds, so a caller has to look at
    // the return code first. "!H" makes the trace unreachable although a public hop follows.
    const HopCase cases[] = {
        {"private then public", lumotest::kTraceGood, LUMO_NETCHK_ERR_NONE, LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS},
        {"two private hops", " 1  192.168.77.1  0.1 ms\n 2  10.0.0.1  0.2 ms\n 3  100.128.77.2  0.3 ms\n",
         LUMO_NETCHK_ERR_FAILED, LUMO_LIBLUMOPORTMAP_DETECT_WARN_PRIVATE_SECOND_HOP},
        {"public first hop", " 1  198.51.100.1  0.1 ms\n 2  100.128.77.2  0.2 ms\n", LUMO_NETCHK_ERR_FAILED,
         LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS},
        {"public then private", " 1  198.51.100.1  0.1 ms\n 2  10.0.0.1  0.2 ms\n", LUMO_NETCHK_ERR_FAILED,
         LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS},
        {"silent second hop", " 1  192.168.77.1  0.1 ms\n 2  * * *\n", LUMO_NETCHK_ERR_FAILED,
         LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS},
        {"host unreachable", " 1  192.168.77.1  0.1 ms !H  0.1 ms !H\n 2  100.128.77.2  0.2 ms\n",
         LUMO_NETCHK_ERR_UNREACHABLE, LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS},
        {"network down", "traceroute: sendto: Network is unreachable\n", LUMO_NETCHK_ERR_NETWORK_DOWN,
         LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS},
        {"header and one hop", "traceroute to 100.128.77.2 (100.128.77.2), 3 hops max\n 1  192.168.77.1  0.1 ms\n",
         LUMO_NETCHK_ERR_FAILED, LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS},
    };
    for (const auto &c : cases) {
        InstallFakeTraceroute(root, c.output);
        // Reset for each row, so the value compared below was set by this call and not left by the
        // previous one.
        LUMO_LIBLUMOPORTMAP_DETECT_WARN warn = LUMO_LIBLUMOPORTMAP_DETECT_WARN_NONE;
        EXPECT_EQ(c.code, checkHopLan2Wan(warn, 3)) << c.name;
        EXPECT_EQ(c.warn, warn) << c.name;
    }
    // The message quotes the trace line as it came, including its leading space.
    EXPECT_TRUE(root.Logged("LUMO_NETCHK_ERR_UNREACHABLE err msg =  1  192.168.77.1  0.1 ms !H  0.1 ms !H"));
    EXPECT_TRUE(root.Logged("Can't parse traceroute output correctly, nLevel=1"));
}

TEST_F(NetworkCheck, HopCheckRunsIcmpTracerouteToTheProbeAndRefusesTenHops)
{
    InstallFakeTraceroute(root);
    LUMO_LIBLUMOPORTMAP_DETECT_WARN warn = LUMO_LIBLUMOPORTMAP_DETECT_WARN_NONE;
    // The limit itself is already out of range, so nine is the largest count that can be asked
    // for. The warning is set even though traceroute never runs.
    EXPECT_EQ(LUMO_NETCHK_ERR_FAILED, checkHopLan2Wan(warn, MAX_REQUEST_LEVEL));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS, warn);
    EXPECT_TRUE(root.Logged("nMaxRequestLevel:10, out range of MAX_REQUEST_LEVEL=10 "));
    EXPECT_TRUE(root.Calls("/bin/traceroute").empty());
    EXPECT_EQ(LUMO_NETCHK_ERR_NONE, checkHopLan2Wan(warn, 3));
    // The count passed in becomes -m; -n keeps addresses as numbers, which the private-address
    // test needs, and -I sends ICMP echo requests.
    EXPECT_EQ(Strings{"-n -I -m 3 100.128.77.2"}, root.Calls("/bin/traceroute"));
}

TEST_F(NetworkCheck, ResolveGivesTheFirstIpv4Address)
{
    char ip[64] = {0};
    EXPECT_EQ(0, resolveFQDNToIP(ip, sizeof(ip), "localhost"));
    EXPECT_STREQ("127.0.0.1", ip);
    // A missing buffer and a missing name are both refused with -1.
    EXPECT_EQ(-1, resolveFQDNToIP(nullptr, 16, "localhost"));
    EXPECT_EQ(-1, resolveFQDNToIP(ip, sizeof(ip), nullptr));
}

TEST_F(NetworkCheck, DnsCheckNeedsTheWanAndAResolverConfiguration)
{
    InstallFakePing(root);
    Marker(LUMO_DEBUG_DNS_FAIL);
    // The marker is checked while resolv.conf is still absent; it has to be removed for the next
    // failure to come from the missing file.
    EXPECT_EQ(LUMO_NETCHK_ERR_FAILED, checkDNSSetting());
    root.Remove(LUMO_DEBUG_DNS_FAIL);

    EXPECT_EQ(LUMO_NETCHK_ERR_FAILED, checkDNSSetting());  // no resolv.conf
    EXPECT_TRUE(root.Logged("get dns failed "));
    root.WriteFile("/etc/resolv.conf", "nameserver 100.128.77.2\n");
    // Success takes all three parts: the WAN answers through the fake ping, resolv.conf names a
    // server, and each localhost in the list resolves.
    EXPECT_EQ(LUMO_NETCHK_ERR_NONE, checkDNSSetting());

    Marker(LUMO_DEBUG_WAN_DOWN);
    // The WAN marker is seen through the DNS check too, with its own code, so a dead connection is
    // not reported as a name problem.
    EXPECT_EQ(LUMO_NETCHK_ERR_NO_WAN, checkDNSSetting());
}

TEST_F(NetworkCheck, OneUnresolvableNameFailsTheDnsCheck)
{
    // Creating a network namespace takes privileges that an ordinary user may not have.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the failing look-up runs in a network namespace of its own";
    InstallFakePing(root);
    root.WriteFile("/etc/resolv.conf", "nameserver 100.128.77.2\n");
    // The bad name stands in the middle, so neither a good first nor a good last name may hide it.
    Settings("", "localhost,nosuch.lumora.test,localhost");
    // Without a network the look-up cannot reach a name server, so it fails the same way on any
    // machine. The WAN part still passes, because ping is a fake.
    EXPECT_EQ(LUMO_NETCHK_ERR_DNS, lumotest::WithoutNetwork([] { return checkDNSSetting(); }));
    EXPECT_TRUE(root.Logged("fail to resolve FQDN:nosuch.lumora.test"));
    // In a caller that ignores SIGCHLD the failed look-up counts all the same.
    EXPECT_EQ(LUMO_NETCHK_ERR_DNS, lumotest::WithoutNetwork([] {
                  // With SIGCHLD ignored the kernel discards the exit status of child processes
                  // and waiting for one fails with ECHILD. Set inside the callback, it leaves the
                  // test program's own signal handling alone.
                  signal(SIGCHLD, SIG_IGN);
                  return checkDNSSetting();
              }));
    // The counterpart to the failures above: with names from the hosts file the same isolated
    // check passes, so it was the one name that failed and not the missing network.
    Settings("");
    EXPECT_EQ(LUMO_NETCHK_ERR_NONE, lumotest::WithoutNetwork([] { return checkDNSSetting(); }));
}

}  // namespace
