// The rule daemons upnpd and natpmpd against miniupnpd, started by a real save and stopped by the service manager
// (no systemd: through their programs under the root) and run in the device namespace: a NAT-PMP
// lease of a few seconds kept alive and left to expire after a stop, UPnP mappings put back after
// the router restarted with an empty table, a changed rule file after SIGHUP, and the CPU time
// both spend idling for a minute. Every step is checked in the router's own table and by a
// connection from the internet namespace.
#include "ClientFixture.hpp"
#include "FakeDaemons.hpp"
#include "FakeIgd.hpp"
#include "NetProbe.hpp"

#include "lumoplatform/lumoproc.h"
#include "lumoplatform/lumosystemd.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/RunningTask.h"
#include "lumoportmap/SaveRules.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/wait.h>
#include <thread>

namespace lumoit {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

const char kRuleConf[] = "/etc/portforward/rule.conf";

std::string Rule(const std::string &id, int port)
{
    return "[" + id + "]\nenabled=\"1\"\ns_port=\"" + std::to_string(port) + "\"\nr_port=\"" + std::to_string(port) +
           "\"\nprotocol name=\"tcp\"\n";
}

template <class Cond>
bool Eventually(Cond cond, milliseconds limit, milliseconds step = milliseconds(200))
{
    auto end = Clock::now() + limit;
    while (Clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(step);
    }
    return cond();
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// User and system CPU time of a process in clock ticks, or -1.
long CpuTicks(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    long utime = 0, stime = 0;
    // After the name: state is field 3; utime and stime are fields 14 and 15.
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14)
            utime = std::stol(f);
        if (i == 15)
            stime = std::stol(f);
    }
    return utime + stime;
}

// A gateway whose table walk is slow: each GetGenericPortMappingEntry is answered after 0.9 s,
// always or only once it has refused an add (501 Action Failed, as routers answer adds they do not
// take). Its table holds `foreign` entries of another host, then what this device added; the index
// after the last ends the table. Everything else is answered at once. Requests are recorded as
// they arrive, so an answer still on its way already counts.
enum class Walk { AlwaysSlow, SlowAfterARefusedAdd };

class SlowWalkGateway {
public:
    explicit SlowWalkGateway(int foreign, Walk walk = Walk::AlwaysSlow)
        : refuseAdds_(walk == Walk::SlowAfterARefusedAdd), slow_(walk == Walk::AlwaysSlow),
          igd_([this](const SoapRequest &r) { return Answer(r); })
    {
        for (int i = 0; i < foreign; ++i)
            rows_.push_back(Row{18120 + i, 18120 + i, "192.168.1.50"});
    }
    bool Ok() const { return igd_.Ok(); }
    std::string DescriptionUrl() const { return igd_.DescriptionUrl(); }
    int Count(const std::string &action, int port = 0) const
    {
        int n = 0;
        for (const SoapRequest &r : igd_.Requests())
            n += r.action == action && (port == 0 || r.Arg("NewExternalPort") == std::to_string(port)) ? 1 : 0;
        return n;
    }
    int Walks() const { return Count("GetGenericPortMappingEntry"); }
    int Changes() const { return Count("AddPortMapping") + Count("DeletePortMapping"); }
    bool Asked(const std::string &action, const std::string &index) const
    {
        for (const SoapRequest &r : igd_.Requests())
            if (r.action == action && r.Arg("NewPortMappingIndex") == index)
                return true;
        return false;
    }
    std::string Actions() const
    {
        std::string text;
        for (const std::string &a : igd_.Actions())
            text += a + " ";
        return text;
    }

private:
    struct Row {
        int external;
        int internal;
        std::string client;
    };

    static SoapAnswer Entry(const Row &row)
    {
        SoapAnswer a;
        a.values = {{"NewRemoteHost", ""},
                    {"NewExternalPort", std::to_string(row.external)},
                    {"NewProtocol", "TCP"},
                    {"NewInternalPort", std::to_string(row.internal)},
                    {"NewInternalClient", row.client},
                    {"NewEnabled", "1"},
                    {"NewPortMappingDescription", "scripted"},
                    {"NewLeaseDuration", "0"}};
        return a;
    }
    static SoapAnswer Error(int code)
    {
        SoapAnswer a;
        a.errorCode = code;
        return a;
    }

    SoapAnswer Answer(const SoapRequest &r)
    {
        if (r.action == "AddPortMapping" && refuseAdds_) {
            slow_ = true;
            return Error(501);
        }
        if (r.action == "GetGenericPortMappingEntry" && slow_)
            std::this_thread::sleep_for(milliseconds(900));
        std::lock_guard<std::mutex> lock(mutex_);
        int port = atoi(r.Arg("NewExternalPort").c_str());
        auto at = std::find_if(rows_.begin(), rows_.end(), [port](const Row &row) { return row.external == port; });
        if (r.action == "GetGenericPortMappingEntry") {
            size_t index = static_cast<size_t>(atoi(r.Arg("NewPortMappingIndex").c_str()));
            return index < rows_.size() ? Entry(rows_[index]) : Error(713);
        }
        if (r.action == "GetSpecificPortMappingEntry")
            return at == rows_.end() ? Error(714) : Entry(*at);
        if (r.action == "AddPortMapping") {
            Row row{port, atoi(r.Arg("NewInternalPort").c_str()), r.Arg("NewInternalClient")};
            if (at == rows_.end())
                rows_.push_back(row);
            else if (at->client == row.client)
                *at = row;
            else
                return Error(718);
        }
        if (r.action == "DeletePortMapping") {
            if (at == rows_.end())
                return Error(714);
            rows_.erase(at);
        }
        return SoapAnswer();
    }

    const bool refuseAdds_;
    std::atomic<bool> slow_;
    std::mutex mutex_;
    std::vector<Row> rows_;
    FakeIgd igd_;  // last: its thread answers from the rows above
};

// A process that takes the configuration lock as a save does: an exclusive flock on its file that
// waits for as long as another holder keeps it. It holds the lock until Release().
class SaveHoldingTheLock {
public:
    explicit SaveHoldingTheLock(const std::string &path)
    {
        int ready[2], release[2];
        if (pipe2(ready, O_CLOEXEC) != 0)
            return;
        if (pipe2(release, O_CLOEXEC) != 0) {
            close(ready[0]);
            close(ready[1]);
            return;
        }
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);  // the parent's close is the release
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            while (fd >= 0 && flock(fd, LOCK_EX) != 0 && errno == EINTR) {
            }
            char byte = 1;
            if (fd < 0 || write(ready[1], &byte, 1) != 1)
                _exit(1);
            while (read(release[0], &byte, 1) < 0 && errno == EINTR) {
            }
            _exit(0);
        }
        close(ready[1]);
        close(release[0]);
        ready_ = ready[0];
        release_ = release[1];
    }
    ~SaveHoldingTheLock()
    {
        if (pid_ > 0)
            kill(pid_, SIGKILL);
        Release();
        if (ready_ >= 0)
            close(ready_);
    }
    SaveHoldingTheLock(const SaveHoldingTheLock &) = delete;
    SaveHoldingTheLock &operator=(const SaveHoldingTheLock &) = delete;

    // True once the lock is held, false when `limit` passed first.
    bool Held(milliseconds limit)
    {
        struct pollfd p = {ready_, POLLIN, 0};
        char byte = 0;
        return ready_ >= 0 && poll(&p, 1, static_cast<int>(limit.count())) == 1 && read(ready_, &byte, 1) == 1;
    }
    void Release()
    {
        if (release_ >= 0)
            close(release_);
        release_ = -1;
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int ready_ = -1;
    int release_ = -1;
};

class RuleDaemonsOnTestbed : public TestbedTest {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        if (IsSkipped())
            return;
        // The service manager finds and stops the daemons by name across the machine: these
        // tests take the lock of the other tests that do, and never run beside a daemon they did
        // not start.
        lockFd_ = lumotest::LockDaemonNames();
        ASSERT_LE(0, lockFd_);
        for (const char *name : {"upnpd", "natpmpd"})
            if (VLIBCIsProcAlive(name))
                GTEST_SKIP() << "a process named " << name << " runs on this machine; these tests start and stop "
                             << "the daemons by that name";
        root.MakeDir("/sbin");
        ASSERT_EQ(0, symlink(bed.Env("DEVICE_IPTABLES").c_str(), root.Path("/sbin/iptables").c_str()));
        root.InstallRecorder("/sbin/modprobe");
        root.WriteFile("/usr/lumo/etc.defaults/iptables_modules_list",
                       "KERNEL_MODULES_CORE=\"x_core\"\nKERNEL_MODULES_COMMON=\"x_common\"\n");
        root.MakeDir("/var/run");
        root.MakeDir("/usr/lumo/sbin");
        ASSERT_EQ(0, symlink(LUMO_UPNPD_PATH, root.Path("/usr/lumo/sbin/upnpd").c_str()));
        ASSERT_EQ(0, symlink(LUMO_NATPMPD_PATH, root.Path("/usr/lumo/sbin/natpmpd").c_str()));
    }
    void TearDown() override
    {
        if (lockFd_ >= 0) {
            // By pid: a stop by name would reach every daemon of that name on the machine.
            for (const std::string name : {"upnpd", "natpmpd"}) {
                pid_t pid = VLIBCReadPidFile(("/var/run/" + name + ".pid").c_str());
                if (pid > 0 && VLIBCProcNameMatch(pid, name.c_str()))
                    kill(pid, SIGTERM);
            }
            close(lockFd_);
        }
        TestbedTest::TearDown();
    }

    void UseRouter(const std::string &support, const std::string &settings)
    {
        root.WriteFile("/etc/portforward/router.conf", "[" + bed.RouterLanIp() + "]\n" + support);
        root.WriteFile("/etc/portforward/settings.conf", settings);
    }
    pid_t WaitForPid(const char *pidFile)
    {
        pid_t pid = -1;
        Eventually([&] { return (pid = VLIBCReadPidFile(pidFile)) > 0; }, milliseconds(5000), milliseconds(50));
        return pid;
    }
    // A real save of TCP rules (id, port: the same device and router port), which writes the rule
    // file and starts (or reloads) the rule daemon through the service manager.
    bool Save(const std::vector<std::pair<std::string, int>> &rules)
    {
        std::vector<LUMO_ROUTER_RULE> rg(rules.size());
        for (size_t i = 0; i < rules.size(); ++i) {
            memset(&rg[i], 0, sizeof(rg[i]));
            snprintf(rg[i].szID, sizeof(rg[i].szID), "%s", rules[i].first.c_str());
            rg[i].blEnable = true;
            snprintf(rg[i].szProtocol, sizeof(rg[i].szProtocol), "tcp");
            snprintf(rg[i].szRouterPorts, sizeof(rg[i].szRouterPorts), "%d", rules[i].second);
            snprintf(rg[i].szHoskPorts, sizeof(rg[i].szHoskPorts), "%d", rules[i].second);
        }
        LUMO_ROUTER_SAVE_RULE_RESULT result = {};
        return VLibSaveRules(bed.RouterLanIp().c_str(), static_cast<int>(rg.size()), rg.empty() ? nullptr : rg.data(),
                             nullptr, true, &result, nullptr, nullptr) == 0;
    }
    // The router port of this device's mapping of a device port, or 0.
    int RouterPortOf(int devicePort)
    {
        for (const auto &m : RouterMappings())
            if (m.client == bed.DeviceIp() && m.internalPort == devicePort && m.protocol == "TCP")
                return m.externalPort;
        return 0;
    }
    bool Mapped(int port, const std::string &client)
    {
        const RouterMapping *m = nullptr;
        auto rows = RouterMappings();
        m = FindMapping(rows, "TCP", port);
        return m != nullptr && m->client == client;
    }
    bool Reaches(int routerPort, int devicePort = 0)
    {
        return ReachesListener(bed.Namespace("internet"), bed.RouterWanIp(), routerPort,
                               devicePort ? devicePort : routerPort, &lastProbe_);
    }
    std::string LogText()
    {
        std::string text;
        for (const auto &line : root.LogLines())
            text += line + "\n";
        return text;
    }
    int CountLogged(const std::string &text)
    {
        int n = 0;
        for (const auto &m : root.LogMessages())
            n += m.find(text) != std::string::npos ? 1 : 0;
        return n;
    }

    // upnpd started on the gateway, keeping two rules whose ports the walk never lists.
    pid_t StartUpnpdOn(const SlowWalkGateway &gateway)
    {
        return StartUpnpdOnLoopback(gateway.DescriptionUrl(), Rule("web", 18110) + Rule("files", 18111));
    }
    // upnpd started on a scripted gateway of this namespace's loopback, keeping these rules; its
    // pid, or -1.
    pid_t StartUpnpdOnLoopback(const std::string &descriptionUrl, const std::string &rules)
    {
        root.Remove("/proc");
        root.MakeDir("/proc/net");
        root.SetDefaultRoute("127.0.0.1", "lo");
        root.WriteFile("/etc/portforward/router.conf",
                       "[127.0.0.1]\nsupport_router_upnp=\"yes\"\nrouter_type=\"upnp\"\n");
        root.WriteFile("/etc/portforward/settings.conf",
                       "upnp_check_seconds=\"5\"\nupnp_igd_url=\"" + descriptionUrl + "\"\n");
        root.WriteFile(kRuleConf, rules);
        if (!LUMOSystemdStart("upnpd"))
            return -1;
        return WaitForPid("/var/run/upnpd.pid");
    }
    std::string ConfigLockPath() { return root.Path(LUMO_PF_CONF_LOCK_FILE); }

    std::string lastProbe_;

private:
    int lockFd_ = -1;
};

TEST_F(RuleDaemonsOnTestbed, NatpmpdKeepsAShortLeaseAliveAndTheMappingExpiresAfterAStop)
{
    LUMO_REQUIRE_TESTBED();
    const int port = 18090;
    WillRemove(port, "TCP");
    UseRouter("support_router_natpmp=\"yes\"\nrouter_type=\"natpmp\"\n", "natpmp_lease_seconds=\"4\"\n");
    auto launched = Clock::now();
    ASSERT_TRUE(Save({{"web", port}})) << LogText();
    pid_t pid = WaitForPid("/var/run/natpmpd.pid");
    ASSERT_GT(pid, 0) << LogText();
    EXPECT_TRUE(VLIBCProcNameMatch(pid, "natpmpd"));
    ASSERT_TRUE(Eventually([&] { return Mapped(port, bed.DeviceIp()); }, milliseconds(5000)))
        << Describe(RouterMappings());

    // Three leases long, the mapping never leaves the router's table.
    auto start = Clock::now();
    int missing = 0;
    while (Clock::now() - start < seconds(12)) {
        missing += Mapped(port, bed.DeviceIp()) ? 0 : 1;
        std::this_thread::sleep_for(milliseconds(500));
    }
    EXPECT_EQ(0, missing);
    EXPECT_TRUE(Reaches(port)) << lastProbe_;
    int renewals = CountLogged("tcp 18090 -> 18090: renewed for 4 s");
    EXPECT_GE(renewals, 6) << LogText();  // one every 1.6 s
    printf("natpmpd: %d requests for a 4 s lease in the %.1f s since its start\n", renewals,
           Seconds(Clock::now() - launched));
    RecordProperty("natpmpd_renewals", renewals);

    // The router restarts: its epoch starts again at 0, and natpmpd asks for the mapping at once.
    std::string why;
    ASSERT_TRUE(bed.RestartRouter(why)) << why;
    auto restarted = Clock::now();
    EXPECT_TRUE(Eventually([&] { return Mapped(port, bed.DeviceIp()); }, milliseconds(4000), milliseconds(100)))
        << Describe(RouterMappings());
    printf("natpmpd: mapping back %.1f s after the router restarted\n", Seconds(Clock::now() - restarted));
    EXPECT_TRUE(Eventually([&] { return CountLogged("the gateway restarted") == 1; }, milliseconds(3000))) << LogText();
    EXPECT_TRUE(Reaches(port)) << lastProbe_;

    // Stopped, it leaves the mapping as it is; the router lets it expire with its lease.
    ASSERT_TRUE(LUMOSystemdStop("natpmpd"));
    EXPECT_FALSE(VLIBCProcAlive(pid));
    EXPECT_EQ(1, CountLogged("natpmpd ends on signal 15 from pid ")) << LogText();
    auto stopped = Clock::now();
    EXPECT_TRUE(Eventually([&] { return !Mapped(port, bed.DeviceIp()); }, milliseconds(8000)))
        << Describe(RouterMappings());
    printf("natpmpd: mapping gone %.1f s after the stop\n", Seconds(Clock::now() - stopped));
    EXPECT_FALSE(Reaches(port));
}

TEST_F(RuleDaemonsOnTestbed, UpnpdPutsMappingsBackAfterARouterRestartAndFollowsSavesAndHangups)
{
    LUMO_REQUIRE_TESTBED();
    const int web = 18091, added = 18092, held = 18093, extra = 18096;
    for (int p : {web, added, held, extra})
        WillRemove(p, "TCP");
    UseRouter("support_router_upnp=\"yes\"\nrouter_type=\"upnp\"\nsupport_change_port=\"yes\"\n",
              "upnp_check_seconds=\"5\"\nupnp_igd_url=\"" + bed.IgdUrl() + "\"\n");
    // Another host holds the port of rule "held": the save maps that rule on a random port.
    ASSERT_EQ(0, AddOtherHostMapping(held, held, "TCP"));
    ASSERT_TRUE(Save({{"web", web}, {"held", held}})) << LogText();
    ASSERT_GT(WaitForPid("/var/run/upnpd.pid"), 0) << LogText();
    ASSERT_TRUE(Mapped(web, bed.DeviceIp())) << Describe(RouterMappings());
    int moved = RouterPortOf(held);
    ASSERT_NE(0, moved) << Describe(RouterMappings()) << LogText();
    WillRemove(moved, "TCP");
    EXPECT_NE(held, moved);
    EXPECT_TRUE(Reaches(web)) << lastProbe_;
    // A round later the other host's mapping is still that host's.
    std::this_thread::sleep_for(seconds(6));
    EXPECT_TRUE(Mapped(held, bed.RouterLanIp())) << Describe(RouterMappings());

    // The daemon may put the mappings back before the table is looked at here: its messages
    // tell that it did.
    int putBack = CountLogged(": put back");
    std::string why;
    ASSERT_TRUE(bed.RestartRouter(why)) << why;
    auto restarted = Clock::now();
    ASSERT_TRUE(Eventually([&] { return Mapped(web, bed.DeviceIp()) && Mapped(moved, bed.DeviceIp()); },
                           milliseconds(9000), milliseconds(100)))
        << Describe(RouterMappings()) << LogText();
    double back = Seconds(Clock::now() - restarted);
    printf("upnpd: both mappings back %.1f s after the router restarted (check period 5 s)\n", back);
    RecordProperty("upnpd_seconds_to_put_back", std::to_string(back));
    EXPECT_LE(back, 5.0 + 2.0);  // within one check period, plus one round
    EXPECT_EQ(putBack + 2, CountLogged(": put back")) << LogText();
    EXPECT_TRUE(Reaches(web)) << lastProbe_;
    EXPECT_TRUE(Reaches(moved, held)) << lastProbe_;

    // The next save keeps only "added": it removes the other mappings and starts the daemon
    // again, which from then on keeps the new rule and not the old ones.
    ASSERT_TRUE(Save({{"added", added}})) << LogText();
    pid_t pid = WaitForPid("/var/run/upnpd.pid");
    ASSERT_TRUE(Mapped(added, bed.DeviceIp())) << Describe(RouterMappings());
    RemoveMappingEverywhere(added, "TCP");
    EXPECT_TRUE(Eventually([&] { return Mapped(added, bed.DeviceIp()); }, milliseconds(12000)))
        << Describe(RouterMappings());
    EXPECT_FALSE(Mapped(web, bed.DeviceIp())) << Describe(RouterMappings());
    EXPECT_FALSE(Mapped(moved, bed.DeviceIp())) << Describe(RouterMappings());
    EXPECT_TRUE(Reaches(added)) << lastProbe_;

    // SIGHUP with a changed rule file: the same daemon keeps the new rule at once.
    root.WriteFile(kRuleConf, Rule("added", added) + Rule("extra", extra));
    ASSERT_TRUE(LUMOCSystemdReload("upnpd"));
    EXPECT_TRUE(Eventually([&] { return Mapped(extra, bed.DeviceIp()); }, milliseconds(4000)))
        << Describe(RouterMappings());
    EXPECT_TRUE(root.Logged("upnpd: SIGHUP, reading the rule file again"));
    EXPECT_EQ(pid, VLIBCReadPidFile("/var/run/upnpd.pid"));
    EXPECT_TRUE(Reaches(extra)) << lastProbe_;
}

// A router whose table walk answers with an HTML "501 Not Implemented" but whose look-ups and adds
// work (a scripted gateway on the device namespace's loopback): upnpd puts the missing mapping
// back by looking it up, and leaves the present one alone.
TEST_F(RuleDaemonsOnTestbed, UpnpdKeepsRulesByLookUpsWhenTheRouterWillNotListItsTable)
{
    LUMO_REQUIRE_TESTBED();
    std::mutex mutex;
    std::map<int, int> mapped = {{18098, 18098}};  // external -> internal, ours
    FakeIgd igd([&](const SoapRequest &r) {
        std::lock_guard<std::mutex> lock(mutex);
        SoapAnswer a;
        if (r.action == "GetGenericPortMappingEntry") {
            const std::string page = "<html><body>501 Not Implemented</body></html>\n";
            a.delivery = Delivery::Raw;
            a.raw = "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/html\r\nConnection: close\r\n"
                    "Content-Length: " +
                    std::to_string(page.size()) + "\r\n\r\n" + page;
        } else if (r.action == "GetSpecificPortMappingEntry") {
            auto it = mapped.find(std::stoi(r.Arg("NewExternalPort")));
            if (it == mapped.end()) {
                a.errorCode = 714;
                return a;
            }
            a.values = {{"NewInternalPort", std::to_string(it->second)}, {"NewInternalClient", "127.0.0.1"},
                        {"NewEnabled", "1"}, {"NewPortMappingDescription", "lumoportmap"},
                        {"NewLeaseDuration", "0"}};
        } else if (r.action == "AddPortMapping") {
            mapped[std::stoi(r.Arg("NewExternalPort"))] = std::stoi(r.Arg("NewInternalPort"));
        }
        return a;
    });
    ASSERT_TRUE(igd.Ok());
    auto adds = [&igd](int port) {
        int n = 0;
        for (const SoapRequest &r : igd.Requests())
            n += r.action == "AddPortMapping" && r.Arg("NewExternalPort") == std::to_string(port);
        return n;
    };
    ASSERT_GT(StartUpnpdOnLoopback(igd.DescriptionUrl(), Rule("web", 18097) + Rule("kept", 18098)), 0) << LogText();
    EXPECT_TRUE(Eventually([&] { return adds(18097) == 1; }, milliseconds(8000))) << LogText();
    EXPECT_TRUE(Eventually([&] { return CountLogged("rule web: tcp 18097 -> 18097: put back") == 1; },
                           milliseconds(2000)))
        << LogText();
    EXPECT_EQ(0, adds(18098)) << "a present mapping is left alone";
    EXPECT_EQ(1, CountLogged("the router does not list its mapping table")) << LogText();
    ASSERT_TRUE(LUMOSystemdStop("upnpd"));
}

// 20 entries of another host at 0.9 s each make an 18 s walk. In the middle of it a save gets the
// configuration lock within about one exchange, upnpd changes nothing on the router while the save
// holds it, and SIGTERM ends upnpd within about one exchange, leaving every mapping as it is.
TEST_F(RuleDaemonsOnTestbed, UpnpdLetsASaveInAndStopsWithinOneExchangeOfASlowTableWalk)
{
    LUMO_REQUIRE_TESTBED();
    SlowWalkGateway gateway(20);
    ASSERT_TRUE(gateway.Ok());
    pid_t pid = StartUpnpdOn(gateway);
    ASSERT_GT(pid, 0) << LogText();
    ASSERT_TRUE(Eventually([&] { return gateway.Walks() >= 2; }, milliseconds(8000), milliseconds(20)))
        << gateway.Actions() << LogText();

    auto asked = Clock::now();
    SaveHoldingTheLock save(ConfigLockPath());
    bool held = save.Held(milliseconds(25000));
    double waited = Seconds(Clock::now() - asked);
    ASSERT_TRUE(held) << "the configuration lock was not had in 25 s; the gateway was asked: "
                      << gateway.Actions() << LogText();
    printf("upnpd: configuration lock had %.2f s into a table walk (walk request %d of 21)\n", waited,
           gateway.Walks());
    EXPECT_LT(waited, 2.5);
    int walksAtLock = gateway.Walks();
    EXPECT_LT(walksAtLock, 20) << "the lock was had only after the walk";
    std::this_thread::sleep_for(milliseconds(3000));
    EXPECT_EQ(0, gateway.Changes()) << gateway.Actions();
    EXPECT_GT(gateway.Walks(), walksAtLock) << "the walk goes on while a save holds the lock";
    save.Release();

    int walksAtStop = gateway.Walks();
    ASSERT_LT(walksAtStop, 20) << "the stop must come in the middle of the walk";
    auto signalled = Clock::now();
    ASSERT_EQ(0, kill(pid, SIGTERM));
    bool gone = Eventually([&] { return !VLIBCProcAlive(pid); }, milliseconds(25000), milliseconds(20));
    double took = Seconds(Clock::now() - signalled);
    ASSERT_TRUE(gone) << "upnpd still runs 25 s after SIGTERM";
    printf("upnpd: ended %.2f s after SIGTERM in a table walk (walk request %d of 21)\n", took, walksAtStop);
    EXPECT_LT(took, 2.5);
    EXPECT_LE(gateway.Walks(), walksAtStop + 1) << "at most the exchange under way is finished";
    EXPECT_EQ(0, gateway.Changes()) << gateway.Actions();
    const std::string ended = "upnpd ends on signal 15 from pid " + std::to_string(getpid());
    EXPECT_TRUE(Eventually([&] { return CountLogged(ended) == 1; }, milliseconds(1000))) << LogText();
}

// A router that refuses adds and then walks its table slowly: after the refused add upnpd looks
// whether the router still answers and goes on with the next rule and the next round. A save in
// the middle gets the configuration lock within about one exchange and sees no change while it
// holds it; SIGTERM ends upnpd within about one exchange.
TEST_F(RuleDaemonsOnTestbed, UpnpdLetsASaveInAndStopsWithinOneExchangeAfterARefusedAdd)
{
    LUMO_REQUIRE_TESTBED();
    SlowWalkGateway gateway(20, Walk::SlowAfterARefusedAdd);
    ASSERT_TRUE(gateway.Ok());
    pid_t pid = StartUpnpdOn(gateway);
    ASSERT_GT(pid, 0) << LogText();
    ASSERT_TRUE(Eventually([&] { return gateway.Count("AddPortMapping") >= 1; }, milliseconds(8000), milliseconds(20)))
        << gateway.Actions() << LogText();
    int walksAtAdd = gateway.Walks();
    ASSERT_TRUE(Eventually([&] { return gateway.Walks() > walksAtAdd; }, milliseconds(4000), milliseconds(20)))
        << gateway.Actions() << LogText();

    auto asked = Clock::now();
    SaveHoldingTheLock save(ConfigLockPath());
    bool held = save.Held(milliseconds(25000));
    double waited = Seconds(Clock::now() - asked);
    ASSERT_TRUE(held) << "the configuration lock was not had in 25 s; the gateway was asked: "
                      << gateway.Actions() << LogText();
    printf("upnpd: configuration lock had %.2f s after a refused add\n", waited);
    EXPECT_LT(waited, 2.5);
    int changesAtLock = gateway.Changes();
    std::this_thread::sleep_for(milliseconds(2500));
    EXPECT_EQ(changesAtLock, gateway.Changes()) << gateway.Actions();
    save.Release();

    int walksAtStop = gateway.Walks();
    int addsAtStop = gateway.Count("AddPortMapping");
    auto signalled = Clock::now();
    ASSERT_EQ(0, kill(pid, SIGTERM));
    bool gone = Eventually([&] { return !VLIBCProcAlive(pid); }, milliseconds(25000), milliseconds(20));
    double took = Seconds(Clock::now() - signalled);
    ASSERT_TRUE(gone) << "upnpd still runs 25 s after SIGTERM";
    printf("upnpd: ended %.2f s after SIGTERM (walk requests %d)\n", took, walksAtStop);
    EXPECT_LT(took, 2.5);
    EXPECT_LE(gateway.Walks(), walksAtStop + 1) << "at most the exchange under way is finished";
    EXPECT_EQ(addsAtStop, gateway.Count("AddPortMapping")) << "no rule is tried after the stop";
}

// A save that holds the configuration lock when the walk ends: the round changes nothing and
// comes back; once the lock is free the next round puts both mappings on the router.
TEST_F(RuleDaemonsOnTestbed, UpnpdLeavesTheRouterAloneWhileASaveHoldsTheLockAndComesBackAfter)
{
    LUMO_REQUIRE_TESTBED();
    SlowWalkGateway gateway(2);
    ASSERT_TRUE(gateway.Ok());
    ASSERT_GT(StartUpnpdOn(gateway), 0) << LogText();
    ASSERT_TRUE(Eventually([&] { return gateway.Walks() >= 1; }, milliseconds(8000), milliseconds(20)))
        << gateway.Actions() << LogText();
    auto asked = Clock::now();
    SaveHoldingTheLock save(ConfigLockPath());
    ASSERT_TRUE(save.Held(milliseconds(25000)))
        << "the configuration lock was not had in 25 s; the gateway was asked: " << gateway.Actions() << LogText();
    EXPECT_LT(Seconds(Clock::now() - asked), 2.5);
    EXPECT_FALSE(gateway.Asked("GetGenericPortMappingEntry", "2")) << "the lock was had only after the walk";

    // The end of the table (index 2) comes while the lock is held; the round ends soon after.
    EXPECT_TRUE(Eventually([&] { return gateway.Asked("GetGenericPortMappingEntry", "2"); }, milliseconds(4000),
                           milliseconds(20)))
        << gateway.Actions();
    std::this_thread::sleep_for(milliseconds(2000));
    EXPECT_EQ(0, gateway.Changes()) << gateway.Actions();
    save.Release();

    // The next round, after the 5 s pause and another walk of 2.7 s.
    EXPECT_TRUE(Eventually([&] { return gateway.Count("AddPortMapping") >= 2; }, milliseconds(12000)))
        << gateway.Actions() << LogText();
    EXPECT_EQ(1, gateway.Count("AddPortMapping", 18110)) << gateway.Actions();
    EXPECT_EQ(1, gateway.Count("AddPortMapping", 18111)) << gateway.Actions();
    EXPECT_EQ(0, gateway.Count("DeletePortMapping")) << gateway.Actions();
    ASSERT_TRUE(LUMOSystemdStop("upnpd"));
}

// Both daemons idle for a minute on a router that needs nothing done: upnpd looking at the table
// every 5 s, natpmpd with the default lease (it asks for the gateway's epoch once a minute).
TEST_F(RuleDaemonsOnTestbed, NeitherDaemonUsesMeasurableCpuWhileIdle)
{
    LUMO_REQUIRE_TESTBED();
    const int upnpPort = 18094, natpmpPort = 18095;
    WillRemove(upnpPort, "TCP");
    WillRemove(natpmpPort, "TCP");
    UseRouter("support_router_upnp=\"yes\"\nrouter_type=\"upnp\"\n",
              "upnp_check_seconds=\"5\"\nupnp_igd_url=\"" + bed.IgdUrl() + "\"\n");
    root.WriteFile(kRuleConf, Rule("web", upnpPort));
    ASSERT_TRUE(LUMOSystemdStart("upnpd"));
    pid_t upnpd = WaitForPid("/var/run/upnpd.pid");
    ASSERT_GT(upnpd, 0) << LogText();

    // natpmpd beside it, in a root of its own (the service manager runs one of the two at a time).
    char dir[] = "/tmp/lumo-it-natpmpd-XXXXXX";
    ASSERT_NE(nullptr, mkdtemp(dir));
    std::string other = dir;
    std::filesystem::create_directories(other + "/var/run");
    std::filesystem::create_directories(other + "/etc/portforward");
    std::filesystem::create_symlink("/proc", other + "/proc");
    std::ofstream(other + "/etc/portforward/router.conf")
        << "[" << bed.RouterLanIp() << "]\nsupport_router_natpmp=\"yes\"\nrouter_type=\"natpmp\"\n";
    std::ofstream(other + kRuleConf) << Rule("web", natpmpPort);
    pid_t natpmpd = fork();
    if (natpmpd == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        setenv("LUMO_PF_ROOT", other.c_str(), 1);
        setenv("LUMO_PF_LOG_FILE", (other + "/log").c_str(), 1);
        execl(LUMO_NATPMPD_PATH, "natpmpd", nullptr);
        _exit(127);
    }
    ASSERT_GT(natpmpd, 0);
    EXPECT_TRUE(Eventually([&] { return Mapped(upnpPort, bed.DeviceIp()) && Mapped(natpmpPort, bed.DeviceIp()); },
                           milliseconds(8000)))
        << Describe(RouterMappings());
    std::this_thread::sleep_for(seconds(2));

    long upnpBefore = CpuTicks(upnpd), natpmpBefore = CpuTicks(natpmpd);
    std::this_thread::sleep_for(seconds(60));
    long upnpAfter = CpuTicks(upnpd), natpmpAfter = CpuTicks(natpmpd);
    long upnpTicks = upnpAfter - upnpBefore, natpmpTicks = natpmpAfter - natpmpBefore;
    kill(natpmpd, SIGTERM);
    EXPECT_EQ(natpmpd, waitpid(natpmpd, nullptr, 0));
    std::filesystem::remove_all(other);

    double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
    printf("idle CPU over 60 s: upnpd %.2f s (%ld ticks, table checked every 5 s), natpmpd %.2f s (%ld ticks)\n",
           upnpTicks * tick, upnpTicks, natpmpTicks * tick, natpmpTicks);
    RecordProperty("upnpd_idle_cpu_ticks", static_cast<int>(upnpTicks));
    RecordProperty("natpmpd_idle_cpu_ticks", static_cast<int>(natpmpTicks));
    // A daemon that ended during the minute (stopped by name from outside) measured nothing.
    ASSERT_GE(upnpBefore, 0);
    ASSERT_GE(natpmpBefore, 0);
    ASSERT_GE(upnpAfter, 0) << "upnpd ended during the minute:\n" << LogText();
    ASSERT_GE(natpmpAfter, 0) << "natpmpd ended during the minute";
    // Less than 0.5% of one CPU.
    EXPECT_LT(upnpTicks * tick, 0.3);
    EXPECT_LT(natpmpTicks * tick, 0.3);
    EXPECT_TRUE(Mapped(upnpPort, bed.DeviceIp()));
    EXPECT_TRUE(Mapped(natpmpPort, bed.DeviceIp()));
}

}  // namespace
}  // namespace lumoit
