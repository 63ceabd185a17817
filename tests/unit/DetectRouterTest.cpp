// The whole detection run on fakes: ping and traceroute programs, a loopback database server,
// the simulated router for UPnP, a service manager whose multicast DNS restart writes the AirPort list, and the
// recording iptables and modprobe of the discovery openings.
#include "lumoplatform/Journal.hpp"
#include "DetectSupport.hpp"
#include "RouterDbFiles.hpp"
#include "RouterSimSupport.hpp"

#include "lumoportmap/RouterDetect.h"
#include "lumoportmap/RunningTask.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <ctime>
#include <thread>
#include <chrono>
#include <atomic>
#include <functional>

// The wall clock as this test program's libraries see it: the real time plus a step the test can
// set (an NTP correction at boot). Defined in the program, it is the time() the library calls.
static std::atomic<long> gWallClockStep{0};
// The seconds come from clock_gettime, since calling time() here would call this function again.
// The step is atomic because a test sets it from another thread while the detection reads the
// clock. Code that reads a clock by other means does not see the step.
extern "C" time_t time(time_t *out) noexcept
{
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    time_t now = ts.tv_sec + gWallClockStep.load();
    if (out != nullptr)
        *out = now;
    return now;
}

namespace {

using Strings = std::vector<std::string>;

// The limits differ, 32 and 20, so nMaxRule shows which entry was used. The AirPort entry has no
// support_change_port, yet the AirPort test expects YES for it, so that answer does not come from
// this text.
const char kDb[] = "[SimNet/SimRouter 1/1.0]\nsupport=\"yes\"\nsupport_change_port=\"yes\"\nmax=\"32\"\n"
                   "[AirPort//]\nsupport=\"yes\"\nmax=\"20\"\n";

// The progress callback. `user` must point to a vector of int, as Detect() passes it; the values
// are kept in order of arrival, repeats included.
void Record(LUMO_ROUTER_DETECT_RESULT *result, void *user)
{
    static_cast<std::vector<int> *>(user)->push_back(result->progress);
}

class DetectRouterTest : public lumotest::RootTest {
protected:
    void SetUp() override
    {
        root.SetDefaultRoute("192.168.77.1", "lo");
        lumotest::InstallFirewallFakes(root);
        lumo::sim::Reset();
        lumotest::InstallFakePing(root);
        lumotest::InstallFakeTraceroute(root);
        lumotest::ServeFile(root, "router_upnp.db", kDb);
        lumotest::InstallFakeSystemctl(root, true, "[192.168.77.99]\nname=\"not ours\"\n");
        root.WriteFile("/etc/resolv.conf", "nameserver 127.0.0.1\n");
        // The three names are localhost, so the DNS check passes without a real name server. The
        // external address server is a loopback port with no listener, so a connection to it is
        // refused at once instead of waiting.
        root.WriteFile("/etc/portforward/settings.conf",
                       "test_wan_ip=\"100.128.77.2\"\nwan_fqdn=\"localhost,localhost,localhost\"\n"
                       "external_ip_server=\"127.0.0.1:" + std::to_string(lumotest::ClosedLoopbackPort()) + "\"\n");
        dbServer.reset(new lumotest::DbServer(root));
        memset(&result, 0, sizeof(result));
    }
    std::unique_ptr<lumotest::DbServer> dbServer;
    int Detect(bool lock = true) { return VLibDetectRouter(&result, Record, &progress, lock); }
    // Every discovery rule that was opened was closed again.
    void ExpectOpeningsClosed()
    {
        EXPECT_EQ(Strings{}, lumotest::FakeFirewallRules(root));
        EXPECT_EQ("", root.ReadFile(LUMO_JOURNAL_FILE));
    }
    void ExpectNoTaskRegistered()
    {
        // Set to a real task first, so that reading NONE afterwards proves the call wrote its
        // answer.
        LUMO_LIBLUMOPORTMAP_TASK task = LUMO_LIBLUMOPORTMAP_TASK_COMPATIBILITY_TEST;
        ASSERT_EQ(0, VLibGetLibLumoPortMapRunningTask(&task));
        EXPECT_EQ(LUMO_LIBLUMOPORTMAP_TASK_NONE, task);
    }

    LUMO_ROUTER_DETECT_RESULT result;
    std::vector<int> progress;
};

TEST_F(DetectRouterTest, UpnpRouterFromTheDownloadedDatabase)
{
    ASSERT_EQ(0, Detect());
    // The reported values are not in rising order: 70 arrives before 50, and 80 comes twice. The
    // callback is not given 100; that value is only in the result after the return. Likewise err
    // stays at ERR_UNKNOWN on success, so the return value tells whether the run went through.
    EXPECT_EQ((std::vector<int>{10, 20, 30, 40, 70, 50, 80, 80}), progress);
    EXPECT_EQ(100, result.progress);
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, result.err);
    EXPECT_EQ(0u, result.warn);
    EXPECT_STREQ("192.168.77.1", result.szGatewayIP);
    EXPECT_STREQ("lo", result.szGatewayIF);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, result.supportUpnp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, result.supportNatpmp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, result.supportChangePort);
    EXPECT_STREQ("SimNet", result.szBrand);
    EXPECT_STREQ("SimRouter 1", result.szModel);
    EXPECT_STREQ("1.0", result.szVersion);
    EXPECT_EQ(32, result.nMaxRule);
    // The downloaded database is stored byte for byte.
    EXPECT_EQ(kDb, root.ReadFile("/var/lib/portforward/router_upnp.db"));
    EXPECT_EQ(Strings({"-c 3 -w 3 192.168.77.1", "-c 3 -w 3 100.128.77.2", "-c 3 -w 3 100.128.77.2"}),
              root.Calls("/bin/ping"));  // gateway, WAN check, WAN check of the DNS check
    EXPECT_EQ(10u, lumotest::FirewallChanges(root).size());  // four SSDP rules and mDNS, opened and closed
    ExpectOpeningsClosed();
    ExpectNoTaskRegistered();
    EXPECT_TRUE(root.Logged("All network env checks are pass"));
}

// One way the network checks can go wrong. A stop returns -1 with `err` set and leaves
// result.progress at `lastProgress`; a mere warning returns 0 with a bit in `warn`, and the run
// goes on to 100. `lastProgress` is the last value the callback saw.
struct StopCase {
    const char *name;
    std::function<void(lumotest::TestRoot &)> setup;
    int ret;
    LUMO_LIBLUMOPORTMAP_ERR err;
    uint32_t warn;
    int lastProgress;
    const char *message;
};

TEST_F(DetectRouterTest, NetworkFailuresStopOrWarn)
{
    const StopCase cases[] = {
        {"interface down", [](lumotest::TestRoot &r) { r.WriteFile(LUMO_DEBUG_GWIF_DOWN, ""); }, -1,
         LUMO_LIBLUMOPORTMAP_ERR_CANNOT_CONNECT_TO_WAN, 0, 20, "Network interface is not enabled"},
        {"no WAN", [](lumotest::TestRoot &r) { lumotest::InstallFakePing(r, "100.128.77.2"); }, -1,
         LUMO_LIBLUMOPORTMAP_ERR_CANNOT_CONNECT_TO_WAN, 0, 40, "Can not connect to WAN"},
        {"gateway silent", [](lumotest::TestRoot &r) { lumotest::InstallFakePing(r, "192.168.77.1"); }, 0,
         LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, LUMO_LIBLUMOPORTMAP_DETECT_WARN_GATEWAY, 80, "Gateway setting is not correct"},
        {"public first hop",
         [](lumotest::TestRoot &r) { lumotest::InstallFakeTraceroute(r, " 1  198.51.100.1  1 ms\n 2  100.128.77.2  1 ms\n"); },
         0, LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS, 80,
         "Network environment settings(hop) may not be correct."},
        {"two private hops",
         [](lumotest::TestRoot &r) { lumotest::InstallFakeTraceroute(r, " 1  192.168.77.1  1 ms\n 2  10.1.1.1  1 ms\n"); },
         0, LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, LUMO_LIBLUMOPORTMAP_DETECT_WARN_PRIVATE_SECOND_HOP, 80,
         "Network environment settings(hop) may not be correct."},
        {"dns marker", [](lumotest::TestRoot &r) { r.WriteFile(LUMO_DEBUG_DNS_FAIL, ""); }, -1,
         LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY, 0, 50, "DNS setting may be not correct"},
        {"lock file cannot be opened", [](lumotest::TestRoot &r) {
             // A directory in place of the lock file makes opening it for writing fail even for
             // root, whom file permissions would not stop.
             r.Remove("/tmp/routerconf.lock");
             r.MakeDir("/tmp/routerconf.lock");
         }, -1,
         LUMO_LIBLUMOPORTMAP_ERR_SYSTEM, 0, 10, "PortForward conflict = /tmp/routerconf.lock"},
    };
    for (const auto &c : cases) {
        // Puts back the fakes the previous case replaced. The progress list, the log and the
        // iptables record are not reset by SetUp(), so they are cleared separately below.
        SetUp();
        progress.clear();
        root.ClearLog();
        root.Remove("/calls/iptables.log");
        c.setup(root);
        EXPECT_EQ(c.ret, Detect()) << c.name;
        EXPECT_EQ(c.err, result.err) << c.name;
        EXPECT_EQ(c.warn, result.warn) << c.name;
        ASSERT_FALSE(progress.empty()) << c.name;
        EXPECT_EQ(c.lastProgress, progress.back()) << c.name;
        EXPECT_EQ(c.ret == 0 ? 100 : c.lastProgress, result.progress) << c.name;
        EXPECT_TRUE(root.Logged(c.message)) << c.name;
        // A run that stops does so before the discovery, so no firewall rule may have been
        // touched.
        if (c.ret != 0) {
            EXPECT_TRUE(root.Calls("/sbin/iptables").empty()) << c.name;
        }
        ExpectOpeningsClosed();
        ExpectNoTaskRegistered();
        // SetUp() does not delete the markers or the directory, and one left behind would stop
        // every later case at its step. For cases that did not create them these calls find
        // nothing, which is fine.
        root.Remove(LUMO_DEBUG_GWIF_DOWN);
        root.Remove(LUMO_DEBUG_DNS_FAIL);
        rmdir(root.Path("/tmp/routerconf.lock").c_str());
    }
    EXPECT_EQ(-1, VLibDetectRouter(nullptr, nullptr, nullptr, false));
}

TEST_F(DetectRouterTest, UnresolvableServerNameIsTheDnsFailure)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root: the failing look-up runs in a network namespace of its own";
    // Only the middle name cannot be resolved, so one bad name among good ones must be enough to
    // fail the check.
    root.WriteFile("/etc/portforward/settings.conf",
                   "test_wan_ip=\"100.128.77.2\"\nwan_fqdn=\"localhost,nosuch.lumora.test,localhost\"\n");
    // The lambda runs in a forked child, so the changes to result and progress stay there and the
    // verdict has to travel as an exit code. The log is a file, which is why the parent can still
    // check the message.
    int code = lumotest::WithoutNetwork([this] {
        int ret = Detect(false);
        return ret == -1 && result.err == LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY &&
                       progress.back() == 50
                   ? 0
                   : 1;
    });
    EXPECT_EQ(0, code);
    EXPECT_TRUE(root.Logged("DNS setting may be not correct"));
}

TEST_F(DetectRouterTest, AirportGatewayDoesNotWaitForTheUpnpSide)
{
    // Now the list names the gateway itself, so the NAT-PMP side answers yes. Its name goes to
    // szUserSettingName, while the brand is the fixed AirPort that selects the entry with the
    // limit of 20.
    lumotest::InstallFakeSystemctl(root, true, "[192.168.77.1]\nname=\"Base\"\n");
    ASSERT_EQ(0, Detect());
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, result.supportNatpmp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, result.supportUpnp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, result.supportChangePort);
    EXPECT_STREQ("AirPort", result.szBrand);
    EXPECT_STREQ("Base", result.szUserSettingName);
    EXPECT_EQ(20, result.nMaxRule);
    ExpectOpeningsClosed();
    errno = 0;
    // With WNOHANG, waitpid gives 0 while a child still runs and a pid for one that has ended but
    // was not reaped. Only -1 with ECHILD proves that no child is left, and errno is cleared first
    // so the value comes from this call.
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "the UPnP child was left unreaped";
    EXPECT_EQ(ECHILD, errno);
}

TEST_F(DetectRouterTest, RouterWithoutUpnpAndAUnknownRouter)
{
    // A router without UPnP gives NO, whereas one that answers but is not in the database gives
    // UNKNOWN with its brand still reported. Both leave the limit at -1.
    lumo::sim::SetUpnpPresent(false);
    ASSERT_EQ(0, Detect());
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, result.supportUpnp);
    EXPECT_EQ(-1, result.nMaxRule);
    EXPECT_STREQ("", result.szBrand);

    lumo::sim::SetUpnpPresent(true);
    lumo::sim::SetModel("Unlisted", "R", "1");
    ASSERT_EQ(0, Detect());
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_UNKNOWN, result.supportUpnp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_UNKNOWN, result.supportChangePort);
    EXPECT_EQ(-1, result.nMaxRule);
    EXPECT_STREQ("Unlisted", result.szBrand);
}

// The UPnP child's first client call answers after a minute, as a child stuck on an unanswering
// router would; the NAT-PMP side still gets its answers. (Forty seconds: the run's own limit.)
TEST_F(DetectRouterTest, HangingUpnpSideIsKilledAtTheTimeLimit)
{
    // Sixty seconds is beyond the forty second limit, so this test really waits for the limit to
    // expire. The timeout is not an error: the run returns 0 and reports NO for UPnP.
    lumo::sim::SetUpnpInitDelay(60000);
    int ret = Detect();
    ASSERT_EQ(0, ret);
    EXPECT_TRUE(root.Logged("upnp no response, timeout"));
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, result.supportUpnp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, result.supportNatpmp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, result.supportChangePort);
    EXPECT_EQ(-1, result.nMaxRule);
    EXPECT_STREQ("", result.szBrand);  // the child published nothing before it was killed
    EXPECT_EQ(100, result.progress);
    ExpectOpeningsClosed();
    errno = 0;
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "a child of the run was left unreaped";
    EXPECT_EQ(ECHILD, errno);
}

// The UPnP side answers after four seconds while the wall clock jumps an hour ahead: the run
// still waits for it, since its time limit is not the wall clock's.
TEST_F(DetectRouterTest, WallClockStepDoesNotCutTheWaitForTheUpnpSide)
{
    lumo::sim::SetUpnpInitDelay(4000);
    std::thread clock([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        // The step falls 1.5 seconds into the four second wait. A limit measured with time() would
        // see 3600 seconds pass at once, far more than its forty, and give up on the UPnP side.
        gWallClockStep = 3600;
    });
    int ret = Detect();
    // Joined before the step is reset, or the thread could set it again afterwards, and before the
    // ASSERT, which may leave the function: destroying a joinable thread ends the program. The
    // reset gives later tests the real time back.
    clock.join();
    gWallClockStep = 0;
    ASSERT_EQ(0, ret);
    EXPECT_FALSE(root.Logged("upnp no response, timeout"));
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, result.supportUpnp);
    EXPECT_STREQ("SimNet", result.szBrand);
    EXPECT_EQ(32, result.nMaxRule);
}

}  // namespace
