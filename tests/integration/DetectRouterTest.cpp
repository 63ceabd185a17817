// The whole detection on the testbed: real ping and traceroute toward the internet host, name
// resolution through dnsmasq there, the UPnP router database and the external address from an
// HTTP server there, SSDP discovery of miniupnpd, the real firewall openings of the device.
#include "ClientFixture.hpp"
#include "DeviceResolver.hpp"
#include "FarSide.hpp"

#include "lumoportmap/RouterConfApi.h"
#include "lumoportmap/RouterDetect.h"
#include "lumoportmap/RunningTask.h"
#include "lumoportmap/StatusApi.h"

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>

namespace lumoit {
namespace {

using Strings = std::vector<std::string>;

// Runs the router detection against a testbed whose internet side is built for each test. SetUp
// starts a DNS and an HTTP server in the internet namespace and writes settings that point at
// them; Detect then runs the detection in a child with the device's resolver and gets its Outcome
// back through a pipe. FrozenRouter and UpnpOffRouter change the router's behaviour while they
// exist, so they must be created before Detect is called. TearDown checks the firewall chain for
// leftovers before it stops the servers.
const int kHttpPort = 8081;
const char kDomain[] = "lumoit.test";
// Written into the served database and expected back in the result, which shows that the limit
// came from there.
const int kMaxRule = 64;

// Crosses a pipe as raw bytes, so it must stay trivially copyable: no strings, vectors or owning
// pointers. The initial ret of -2 differs from the 0 and -1 the tests expect, so an Outcome that
// was not filled in fails their checks.
struct Outcome {
    int ret = -2;
    LUMO_ROUTER_DETECT_RESULT result;
    int count = 0;
    int progress[32];
};

void Record(LUMO_ROUTER_DETECT_RESULT *result, void *user)
{
    Outcome *o = static_cast<Outcome *>(user);
    // Keeps repeated values, unlike a list of distinct stages, and drops what comes after the 32nd
    // call to stay inside the array.
    if (o->count < 32)
        o->progress[o->count++] = result->progress;
}

// miniupnpd frozen (SIGSTOP) for the object's life: it answers neither SSDP, HTTP nor NAT-PMP.
class FrozenRouter {
public:
    explicit FrozenRouter(const Testbed &bed)
    {
        std::ifstream in(bed.Env("MINIUPNPD_PIDFILE"));
        in >> pid_;
        // A pid file can outlive its process and the number can be reused, so the name in /proc is
        // compared before anything is stopped.
        std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
        std::string name;
        comm >> name;
        // On failure pid_ becomes -1, which makes Frozen() false and keeps the destructor from
        // sending a signal.
        if (pid_ <= 0 || name != "miniupnpd" || kill(pid_, SIGSTOP) != 0)
            pid_ = -1;
    }
    ~FrozenRouter()
    {
        // Without SIGCONT the router would stay stopped for the tests that follow.
        if (pid_ > 0)
            kill(pid_, SIGCONT);
    }
    bool Frozen() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

// miniupnpd's UPnP side (SSDP and its HTTP port) closed in the router's own firewall for the
// object's life, its NAT-PMP side left open: a router with UPnP off and NAT-PMP on.
class UpnpOffRouter {
public:
    explicit UpnpOffRouter(const Testbed &bed) : bed_(bed)
    {
        // -I puts the rules at the head of INPUT, before a rule that might accept the packets. If
        // the first insertion fails, the second is not tried and Ok() is false.
        ok_ = Rule("-I", {"-p", "udp", "--dport", "1900"}) && Rule("-I", {"-p", "tcp", "--dport", Port()});
    }
    ~UpnpOffRouter()
    {
        // Both deletions are tried even after a failed insertion; deleting a rule that is not
        // there merely fails, and that result is ignored.
        Rule("-D", {"-p", "udp", "--dport", "1900"});
        Rule("-D", {"-p", "tcp", "--dport", Port()});
    }
    bool Ok() const { return ok_; }

private:
    std::string Port() const
    {
        std::string url = bed_.IgdUrl();  // http://ADDRESS:PORT/...
        size_t colon = url.rfind(':');
        return url.substr(colon + 1, url.find('/', colon) - colon - 1);
    }
    bool Rule(const char *op, const std::vector<std::string> &match) const
    {
        // Builds, for example, "iptables -w -I INPUT -p udp --dport 1900 -j DROP". -w waits for
        // the xtables lock instead of failing when another iptables holds it. Insertion and
        // deletion share this code, so -D names exactly the rule that -I made.
        std::vector<std::string> argv = {bed_.Env("ROUTER_IPTABLES"), "-w", op, "INPUT"};
        argv.insert(argv.end(), match.begin(), match.end());
        argv.insert(argv.end(), {"-j", "DROP"});
        std::string out;
        return bed_.Run("router", argv, out) == 0;
    }
    const Testbed &bed_;
    bool ok_ = false;
};

class DetectOnTestbed : public TestbedTest {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        if (IsSkipped())
            return;
        // A missing tool skips the test instead of failing it; GTEST_SKIP returns from SetUp, so
        // no server is started.
        for (const char *tool : {"/usr/sbin/dnsmasq", "/usr/bin/traceroute.db", "/bin/ping"})
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " is not installed (packages dnsmasq, traceroute, iputils-ping)";
        std::string desc = FetchDescription();
        brand = FirstElementText(desc, "manufacturer");
        model = FirstElementText(desc, "modelName");
        version = FirstElementText(desc, "modelNumber");
        ASSERT_FALSE(brand.empty()) << desc;
        // One database section, headed by the three names taken from the router's own description,
        // so that the detection can find its entry whatever miniupnpd calls itself.
        db = "[" + brand + "/" + model + "/" + version + "]\nsupport=\"yes\"\nsupport_change_port=\"yes\"\nmax=\"" +
             std::to_string(kMaxRule) + "\"\n";
        std::string far = bed.Env("INTERNET_IP"), why;
        dns.reset(new FarDns(bed.Namespace("internet"), bed.Env("STATE_DIR"), kDomain, far));
        ASSERT_TRUE(dns->Start(why)) << why;
        http.reset(new FarHttp(bed.Namespace("internet"), far, kHttpPort));
        // The content is registered before the server starts, so the first request can already be
        // answered.
        http->Serve("/router_upnp.db", db);
        ASSERT_TRUE(http->Start(why)) << why;
        LayOutRoot(far);
        ASSERT_TRUE(ChainRules().empty()) << "INPUT_FIREWALL is not empty at the start";
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_TRUE(ChainRules().empty()) << "an opening was left behind";
        }
        // Both pointers are still null when SetUp ended early; reset does nothing then.
        http.reset();
        dns.reset();
        TestbedTest::TearDown();
    }

    // The device's programs and settings: the real ping, traceroute and iptables; kernel
    // modules only recorded, since they belong to the host's kernel.
    void LayOutRoot(const std::string &far)
    {
        for (const char *dir : {"/sbin", "/bin", "/usr/bin"})
            root.MakeDir(dir);
        ASSERT_EQ(0, symlink(bed.Env("DEVICE_IPTABLES").c_str(), root.Path("/sbin/iptables").c_str()));
        ASSERT_EQ(0, symlink("/bin/ping", root.Path("/bin/ping").c_str()));
        ASSERT_EQ(0, symlink("/usr/bin/traceroute.db", root.Path("/bin/traceroute").c_str()));
        root.InstallRecorder("/sbin/modprobe");
        root.WriteFile("/usr/lumo/etc.defaults/iptables_modules_list",
                       "KERNEL_MODULES_CORE=\"x_core\"\nKERNEL_MODULES_COMMON=\"\"\n");
        // One try of one second per lookup keeps the test without a DNS server short.
        root.WriteFile("/etc/resolv.conf", "nameserver " + far + "\noptions timeout:1 attempts:1\n");
        // No test name is listed here, so the names under kDomain have to come from the DNS
        // server.
        root.WriteFile("/etc/hosts", "127.0.0.1 localhost\n");
        std::string d = kDomain;
        root.WriteFile("/etc/portforward/settings.conf",
                       "test_wan_ip=\"" + far + "\"\nwan_fqdn=\"dl." + d + ",checkip." + d + ",portcheck." + d +
                           "\"\nexternal_ip_server=\"http://checkip." + d + ":" + std::to_string(kHttpPort) +
                           "/ip\"\nrouterdb_url=\"http://dl." + d + ":" + std::to_string(kHttpPort) + "\"\n");
    }

    // Hides the inherited function of the same name. The rules are not sorted, which is enough
    // because the tests only ask whether the list is empty.
    Strings ChainRules() const
    {
        std::string out;
        bed.Run("device", {bed.Env("DEVICE_IPTABLES"), "-S", bed.Env("DEVICE_FW_CHAIN")}, out);
        Strings rules;
        std::istringstream lines(out);
        for (std::string line; std::getline(lines, line);)
            if (line.compare(0, 3, "-A ") == 0)
                rules.push_back(line);
        return rules;
    }

    // VLibDetectRouter with the device's resolver, in a child; its outcome.
    Outcome Detect()
    {
        int fds[2];
        Outcome o;
        if (pipe(fds) != 0)
            return o;
        // The child works on its own copy of memory, so Record fills an Outcome there, and the
        // write to the pipe is what brings it to the parent. The parent reads after the child has
        // ended, so the struct must fit in the pipe's buffer.
        int status = WithDeviceResolver(root.Dir(), fds[1], [](int fd) {
            Outcome mine;
            memset(&mine.result, 0, sizeof(mine.result));
            mine.ret = VLibDetectRouter(&mine.result, Record, &mine, true);
            return write(fd, &mine, sizeof(mine)) == static_cast<ssize_t>(sizeof(mine)) ? 0 : 1;
        });
        // With the parent's write end closed, a child that wrote nothing gives end of file here
        // and not a read that blocks.
        close(fds[1]);
        if (status != 0 || read(fds[0], &o, sizeof(o)) != static_cast<ssize_t>(sizeof(o)))
            ADD_FAILURE() << "the detection child failed with status " << status;
        close(fds[0]);
        return o;
    }
    std::vector<int> Progress(const Outcome &o) const { return std::vector<int>(o.progress, o.progress + o.count); }

    std::string brand, model, version, db;
    std::unique_ptr<FarDns> dns;
    std::unique_ptr<FarHttp> http;
};

TEST_F(DetectOnTestbed, FindsTheUpnpRouterWithItsIdentityAndTheDatabaseLimit)
{
    Outcome o = Detect();
    ASSERT_EQ(0, o.ret);
    // The values are in call order, not rising: 70 comes before 50. The final 100 is not reported
    // through the callback and is found only in the result.
    EXPECT_EQ((std::vector<int>{10, 20, 30, 40, 70, 50, 80, 80}), Progress(o));
    EXPECT_EQ(100, o.result.progress);
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, o.result.err);
    EXPECT_EQ(0u, o.result.warn) << "the route is one private hop, then the internet";
    EXPECT_EQ(bed.RouterLanIp(), o.result.szGatewayIP);
    EXPECT_EQ(bed.DeviceIf(), o.result.szGatewayIF);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, o.result.supportUpnp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, o.result.supportNatpmp) << "no AirPort on this network";
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, o.result.supportChangePort);
    EXPECT_EQ(brand, o.result.szBrand);
    EXPECT_EQ(model, o.result.szModel);
    EXPECT_EQ(version, o.result.szVersion);
    EXPECT_EQ(kMaxRule, o.result.nMaxRule);
    EXPECT_EQ(db, root.ReadFile("/var/lib/portforward/router_upnp.db")) << "downloaded from the internet host";

    // Preset to another task, so that NONE can only come from the call.
    LUMO_LIBLUMOPORTMAP_TASK task = LUMO_LIBLUMOPORTMAP_TASK_SAVE_RULE;
    ASSERT_EQ(0, VLibGetLibLumoPortMapRunningTask(&task));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_TASK_NONE, task);

    // The published findings outlive the run.
    LUMO_ROUTER_DETECT_RESULT again;
    // The detection ran in a child, so these values can reach this process only through what the
    // run stored outside its own memory.
    memset(&again, 0, sizeof(again));
    ASSERT_EQ(0, VLibGetRouterDetectResult(&again));
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, again.supportUpnp);
    EXPECT_EQ(kMaxRule, again.nMaxRule);
    EXPECT_EQ(brand, again.szBrand);
}

// No AirPort anywhere: the gateway's own NAT-PMP answer makes it a NAT-PMP router, and the router
// configuration written from the result names NAT-PMP, so saves go over NAT-PMP.
TEST_F(DetectOnTestbed, RouterWithUpnpOffAndNatpmpOnIsANatpmpRouter)
{
    UpnpOffRouter upnpOff(bed);
    ASSERT_TRUE(upnpOff.Ok());
    Outcome o = Detect();
    ASSERT_EQ(0, o.ret);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, o.result.supportUpnp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, o.result.supportNatpmp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_YES, o.result.supportChangePort);
    EXPECT_EQ(-1, o.result.nMaxRule) << "a router nobody named is not in the database";
    EXPECT_STREQ("", o.result.szBrand);
    EXPECT_TRUE(root.Logged("gateway " + bed.RouterLanIp() + " answers NAT-PMP"));

    LUMO_ROUTER_CONF conf;
    memset(&conf, 0, sizeof(conf));
    ASSERT_EQ(0, VLibSupportEnumToString(conf.szSupportUpnp, sizeof(conf.szSupportUpnp), o.result.supportUpnp));
    ASSERT_EQ(0, VLibSupportEnumToString(conf.szSupportNatpmp, sizeof(conf.szSupportNatpmp), o.result.supportNatpmp));
    snprintf(conf.szConnType, sizeof(conf.szConnType), "http");
    snprintf(conf.szConnPort, sizeof(conf.szConnPort), "80");
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN;
    // Cleared so that the message printed on a failure comes from VLibSetRouterConf and not from
    // the detection.
    root.ClearLog();
    ASSERT_EQ(0, VLibSetRouterConf(o.result.szGatewayIP, &conf, &err, true, LUMO_PF_ROUTER_CONF_FILE))
        << (root.LogMessages().empty() ? "" : root.LogMessages().back());
    std::string stored = root.ReadFile("/etc/portforward/router.conf");
    EXPECT_NE(std::string::npos, stored.find("support_router_natpmp=\"yes\"")) << stored;
    EXPECT_NE(std::string::npos, stored.find("support_router_upnp=\"no\"")) << stored;
}

TEST_F(DetectOnTestbed, RouterThatDoesNotAnswerHasNoUpnp)
{
    // A stopped process keeps its sockets: the kernel may still complete a TCP connection, but no
    // reply follows. The detection therefore has to end its waits by itself.
    FrozenRouter frozen(bed);
    ASSERT_TRUE(frozen.Frozen());
    Outcome o = Detect();
    ASSERT_EQ(0, o.ret);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, o.result.supportUpnp);
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, o.result.supportNatpmp);
    EXPECT_EQ(-1, o.result.nMaxRule);
    EXPECT_STREQ("", o.result.szBrand);
    EXPECT_EQ(100, o.result.progress);
}

// A database server that sends a byte every 100 ms never looks idle: only a deadline on the whole
// download ends it. The run goes on with what it has and leaves no download file behind.
TEST_F(DetectOnTestbed, TricklingDatabaseServerHoldsTheRunOnlyForTheDownloadDeadline)
{
    // The first server must release the address and port before another can take them.
    http->Stop();
    http.reset(new FarHttp(bed.Namespace("internet"), bed.Env("INTERNET_IP"), kHttpPort));
    // The padding makes the download last over 200 s at 100 ms a byte (2000 * 0.1 s), far beyond
    // both the 1.5 s deadline and the 30 s checked below.
    http->Serve("/router_upnp.db", db + std::string(2000, '#'));
    http->Trickle(100);
    std::string why;
    ASSERT_TRUE(http->Start(why)) << why;
    // Appends to the settings from LayOutRoot, so the server names stay as they were.
    root.WriteFile("/etc/portforward/settings.conf",
                   root.ReadFile("/etc/portforward/settings.conf") + "routerdb_download_deadline_ms=\"1500\"\n");
    auto start = std::chrono::steady_clock::now();
    Outcome o = Detect();
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(0, o.ret);
    EXPECT_LT(seconds, 30) << "the download is cut at its deadline";
    EXPECT_TRUE(root.Logged("upgrade db fail"));
    EXPECT_FALSE(root.Exists("/var/lib/portforward/router_upnp.db"));
    // Looks for temporary names in both directories, since a download cut short must not leave its
    // partial file.
    for (const char *dir : {"/etc/portforward", "/var/lib/portforward"})
        for (const auto &name : root.List(dir))
            EXPECT_EQ(std::string::npos, name.find("tmp")) << dir << "/" << name;
}

TEST_F(DetectOnTestbed, WithoutTheDnsServerTheRunStopsAtTheDnsCheck)
{
    dns->Stop();
    Outcome o = Detect();
    EXPECT_EQ(-1, o.ret);
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY, o.result.err);
    // The same steps as in a full run up to 50; that value is then repeated where the full run
    // goes on to 80.
    EXPECT_EQ((std::vector<int>{10, 20, 30, 40, 70, 50, 50}), Progress(o));
    EXPECT_TRUE(root.Logged("fail to resolve FQDN:dl.lumoit.test"));
    EXPECT_TRUE(root.Logged("DNS setting may be not correct"));
}

TEST_F(DetectOnTestbed, RouterStatusQueries)
{
    char external[64] = {0};
    ASSERT_EQ(0, VLibGetUpnpRouterExternalIP(external, sizeof(external)));
    EXPECT_EQ(bed.RouterWanIp(), external);

    char deviceIp[64] = {0};
    ASSERT_EQ(0, VLibGetInterfaceIP(deviceIp, sizeof(deviceIp)));
    EXPECT_EQ(bed.DeviceIp(), deviceIp);

    root.WriteFile("/etc/portforward/router.conf", "[" + bed.RouterLanIp() +
                                                       "]\nsupport_router_upnp=\"yes\"\nsupport_router_natpmp=\"no\"\n");
    EXPECT_EQ(0, VLibGetPfProtocolEnableStatus());
    {
        // The inner block ends the freeze before the remaining queries. The same call with the
        // same configuration gives 0 while the router answers and 3 while it is frozen.
        FrozenRouter frozen(bed);
        ASSERT_TRUE(frozen.Frozen());
        EXPECT_EQ(3, VLibGetPfProtocolEnableStatus());
    }
    // The external address as the internet sees it: the router's WAN address, through NAT.
    int status = WithDeviceResolver(root.Dir(), -1, [](int) { return VLibInitGetExternalIP() == 0 ? 0 : 1; });
    EXPECT_EQ(0, status);
    char seen[64] = {0};
    ASSERT_EQ(0, VLibGetExternalIP(seen, sizeof(seen)));
    EXPECT_EQ(bed.RouterWanIp(), seen);
}

}  // namespace
}  // namespace lumoit
