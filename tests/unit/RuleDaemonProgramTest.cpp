// The rule daemons as programs on the simulated router: options, one round with --once, the
// single instance, SIGHUP with a changed rule file, SIGTERM, and a save holding the configuration.
#include "RouterSimSupport.hpp"

#include "lumoportmap/RunningTask.h"
#include "lumoportmap/Version.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <thread>

namespace {

using Strings = std::vector<std::string>;
using std::chrono::milliseconds;

const char kRouterConf[] = "/etc/portforward/router.conf";
const char kRuleConf[] = "/etc/portforward/rule.conf";
const char kPidFile[] = "/var/run/natpmpd.pid";

// Device port first, router port second, the reverse of the "tcp 8080 -> 80" order in the daemons'
// messages. Rule("web", 80, 8080) gives section [web] with s_port="80" and r_port="8080". Each
// section ends in a newline, so several can be joined with + into one rule file.
std::string Rule(const std::string &id, int hosk, int router, const std::string &protocol = "tcp")
{
    return "[" + id + "]\nenabled=\"1\"\ns_port=\"" + std::to_string(hosk) + "\"\nr_port=\"" +
           std::to_string(router) + "\"\nprotocol name=\"" + protocol + "\"\n";
}

// Matches whole call strings, so port order and the lower-case protocol must be exact:
// "natpmp-add-change 80 8080 tcp" has the device port first. The call list is read anew each time,
// which lets a test poll it while a daemon in another process adds to it.
int CountCalls(const std::string &call)
{
    Strings calls = lumo::sim::Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

// A daemon started in the background, killed at the end if it still runs.
class Background {
public:
    explicit Background(const std::vector<std::string> &argv)
    {
        pid_ = fork();
        if (pid_ == 0) {
            // The child's output goes to /dev/null, so a daemon running beside the test does not
            // write into the test's own output.
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
            std::vector<char *> args;
            for (const auto &a : argv)
                args.push_back(const_cast<char *>(a.c_str()));
            // execv needs a null pointer after the last argument. The pointers refer to the
            // strings of argv, which outlive this block.
            args.push_back(nullptr);
            execv(args[0], args.data());
            // Reached only when execv failed. _exit keeps the forked copy of the test program from
            // running on or running its exit handlers.
            _exit(127);
        }
    }
    ~Background()
    {
        // After Wait has collected the child, its pid may belong to another process, so it must
        // not be signalled again. SIGKILL cannot be ignored, so the waitpid that follows does not
        // hang on a daemon that handles SIGTERM badly.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    pid_t Pid() const { return pid_; }
    void Signal(int signo) const { kill(pid_, signo); }
    // Exit status, or -1 when it did not end in time or was killed.
    int Wait(milliseconds limit)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            // With WNOHANG waitpid returns 0 while the child still runs, so the loop goes on until
            // the limit.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Polls until the condition holds, at most `limit`.
template <class Cond>
bool Eventually(Cond cond, milliseconds limit = milliseconds(5000))
{
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (cond())
            return true;
        std::this_thread::sleep_for(milliseconds(20));
    }
    // One more look after the deadline: a condition that came true during the last 20 ms sleep
    // still counts.
    return cond();
}

class RuleDaemonProgram : public lumotest::RouterSimTest {
protected:
    void SetUp() override
    {
        RouterSimTest::SetUp();
        root.MakeDir("/var/run");
        root.WriteFile(kRouterConf, "[192.168.77.1]\nsupport_router_upnp=\"no\"\nsupport_router_natpmp=\"yes\"\n"
                                    "router_type=\"natpmp\"\n");
        // The short lease makes renewals come within a second, so a test can watch several of
        // them.
        root.WriteFile("/etc/portforward/settings.conf", "natpmp_lease_seconds=\"2\"\n");
    }
    int Run(const Strings &args, std::string &out, std::string *err = nullptr)
    {
        // The program path becomes argv[0]; callers pass only the options.
        Strings argv = {LUMO_NATPMPD_SIM_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return lumotest::RunCapture(argv, out, err);
    }
};

TEST_F(RuleDaemonProgram, HelpVersionAndABadOption)
{
    std::string out, err;
    EXPECT_EQ(0, Run({"--help"}, out));
    EXPECT_NE(std::string::npos, out.find("Usage: natpmpd [--once]"));
    EXPECT_NE(std::string::npos, out.find("natpmp_lease_seconds"));
    EXPECT_EQ(0, Run({"--version"}, out));
    EXPECT_EQ(std::string("natpmpd ") + LUMOPORTMAP_VERSION + "\n", out);
    EXPECT_EQ(2, Run({"--bogus"}, out, &err));
    // Position 0 means that standard error begins with this message; more text may follow it. A
    // missing message gives npos and fails as well.
    EXPECT_EQ(0u, err.find("natpmpd: unknown option --bogus\n"));
    EXPECT_FALSE(root.Exists(kPidFile));
}

TEST_F(RuleDaemonProgram, OnceMapsTheEnabledRulesAndLeavesNoPidFile)
{
    root.WriteFile(kRuleConf, Rule("web", 80, 8080) + Rule("dns", 53, 5353, "udp"));
    std::string out, err;
    EXPECT_EQ(0, Run({"--once", "-p", "--debug"}, out, &err));
    EXPECT_EQ("natpmpd keeps 2 mapping(s)\n  rule web: tcp 8080 -> 80\n  rule dns: udp 5353 -> 53\n", out);
    // Only the start is compared, because the length of the pause after "next in" is not fixed
    // here.
    EXPECT_EQ(0u, err.find("natpmpd: round done, every mapping kept; next in ")) << err;
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "TCP", "192.168.77.10"));
    EXPECT_TRUE(lumo::sim::HasMapping(5353, "UDP", "192.168.77.10"));
    EXPECT_FALSE(root.Exists(kPidFile));
}

TEST_F(RuleDaemonProgram, OnceFailsWhenTheRouterIsNotConfiguredOrDoesNotAnswer)
{
    root.WriteFile(kRuleConf, Rule("web", 80, 8080));
    std::string out;
    // The only section is for an address other than the simulated router's, so the daemon finds no
    // protocol for its router. It must give up before it sends anything, hence the empty call
    // list.
    root.WriteFile(kRouterConf, "[192.168.77.99]\nsupport_router_natpmp=\"yes\"\n");
    EXPECT_EQ(1, Run({"--once"}, out));
    EXPECT_TRUE(lumo::sim::Calls().empty());
    EXPECT_EQ(1u, lumotest::MessagesStartingWith(root, "natpmpd: router.conf does not give this protocol").size());

    // Now the configuration fits but the router is silent. Both cases exit with 1, so the log
    // message is what tells them apart.
    root.WriteFile(kRouterConf, "[192.168.77.1]\nsupport_router_natpmp=\"yes\"\n");
    lumo::sim::SetNatpmpPresent(false);
    EXPECT_EQ(1, Run({"--once"}, out));
    EXPECT_TRUE(root.Logged("natpmpd: the router does not answer; trying again with growing pauses"));
}

TEST_F(RuleDaemonProgram, WaitsWhileASaveHoldsTheConfiguration)
{
    root.WriteFile(kRuleConf, Rule("web", 80, 8080));
    int fd = open(root.Path(LUMO_PF_CONF_LOCK_FILE).c_str(), O_RDWR | O_CREAT, 0644);
    // The lock belongs to this open file and stays until fd is closed. A daemon that opens the
    // lock file itself cannot get it meanwhile.
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    std::string out;
    // The gateway may be asked (no lock needed for that); nothing is changed while the save runs.
    EXPECT_EQ(1, Run({"--once"}, out));
    EXPECT_EQ(0, CountCalls("natpmp-add-change 80 8080 tcp"));
    // Closing the descriptor releases the lock. The count was 0 after the first run, so the single
    // add below comes from the second run alone.
    close(fd);
    EXPECT_EQ(0, Run({"--once"}, out));
    EXPECT_EQ(1, CountCalls("natpmp-add-change 80 8080 tcp"));
}

TEST_F(RuleDaemonProgram, RunsOnceAtATimeRenewsReloadsOnHangupAndEndsOnTerm)
{
    root.WriteFile(kRuleConf, Rule("web", 80, 8080) + Rule("ftp", 21, 2121));
    Background daemon({LUMO_NATPMPD_SIM_PATH});
    // The second start below is a fair test only once the first daemon has written its pid file.
    ASSERT_TRUE(Eventually([&] { return root.Exists(kPidFile); }));
    EXPECT_EQ(std::to_string(daemon.Pid()) + "\n", root.ReadFile(kPidFile));

    std::string out;
    EXPECT_EQ(1, Run({"--once"}, out));
    EXPECT_TRUE(root.Logged("natpmpd: another natpmpd runs (pid " + std::to_string(daemon.Pid()) +
                            "); this one ends"));

    // A lease of 2 s is renewed every 0.8 s.
    ASSERT_TRUE(Eventually([] { return CountCalls("natpmp-add-change 80 8080 tcp") >= 3; }));

    // ftp leaves the rule file, dns joins it.
    root.WriteFile(kRuleConf, Rule("web", 80, 8080) + Rule("dns", 53, 5353, "udp"));
    // The file is written before the signal, since SIGHUP makes the daemon read it at once.
    daemon.Signal(SIGHUP);
    ASSERT_TRUE(Eventually([] { return lumo::sim::HasMapping(5353, "UDP"); }));
    // Counted only after the dns mapping has appeared. By then the new rules are in use, so the
    // ftp count must not grow any more.
    int ftpRenewals = CountCalls("natpmp-add-change 21 2121 tcp");
    int webRenewals = CountCalls("natpmp-add-change 80 8080 tcp");
    // Two further renewals of web cover at least one full renewal interval, in which ftp would
    // have been asked for again if it were still kept.
    ASSERT_TRUE(Eventually([&] { return CountCalls("natpmp-add-change 80 8080 tcp") >= webRenewals + 2; }));
    EXPECT_EQ(ftpRenewals, CountCalls("natpmp-add-change 21 2121 tcp"));

    auto asked = std::chrono::steady_clock::now();
    daemon.Signal(SIGTERM);
    // Wait allows 3 s so that a slow end still yields an exit status; the next check sets the
    // stricter limit of 1.5 s.
    EXPECT_EQ(0, daemon.Wait(milliseconds(3000)));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, milliseconds(1500));
    EXPECT_FALSE(root.Exists(kPidFile));
    // The pid in the message is the sender's, here this test process, and 15 is SIGTERM.
    EXPECT_TRUE(root.Logged("natpmpd ends on signal 15 from pid " + std::to_string(getpid()) +
                            "; the mappings stay on the router"));
    // Nothing removed on the way out.
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "TCP"));
    Strings calls = lumo::sim::Calls();
    EXPECT_EQ(0, std::count_if(calls.begin(), calls.end(),
                               [](const std::string &c) { return c.compare(0, 13, "natpmp-delete") == 0; }));
}

TEST_F(RuleDaemonProgram, KeepsNoDescriptorOfItsStarter)
{
    root.WriteFile(kRuleConf, Rule("web", 80, 8080));
    // A lock the starter holds on a descriptor its children inherit.
    int fd = open(root.Path("/tmp/starter.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_LE(0, fd);
    // A flock lock belongs to the open file, which a forked child shares. It lasts until every
    // copy of the descriptor is closed, so closing it here frees the lock only if the daemon has
    // closed its inherited copy too.
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    Background daemon({LUMO_NATPMPD_SIM_PATH});
    close(fd);
    ASSERT_TRUE(Eventually([&] { return root.Exists(kPidFile); }));
    int again = open(root.Path("/tmp/starter.lock").c_str(), O_RDWR);
    // LOCK_NB makes a lock that is still held fail at once instead of blocking the test.
    EXPECT_EQ(0, flock(again, LOCK_EX | LOCK_NB));
    close(again);
}

TEST_F(RuleDaemonProgram, UpnpdOncePutsBackOwnMappingsAndLeavesAnotherHostsPort)
{
    root.WriteFile(kRouterConf, "[192.168.77.1]\nsupport_router_upnp=\"yes\"\nrouter_type=\"upnp\"\n");
    root.WriteFile(kRuleConf, Rule("web", 80, 8080) + Rule("ssh", 22, 2222));
    lumo::sim::AddOtherDeviceMapping(2222, "TCP", 22, "192.168.77.20");
    std::string out;
    // One rule that cannot be kept makes the round exit with 1, although web was mapped.
    EXPECT_EQ(1, lumotest::RunCapture({LUMO_UPNPD_SIM_PATH, "--once"}, out));
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "TCP", "192.168.77.10"));
    EXPECT_TRUE(lumo::sim::HasMapping(2222, "TCP", "192.168.77.20"));
    EXPECT_TRUE(root.Logged("rule ssh: tcp 2222 -> 22: the router port is held by 192.168.77.20; left alone"));
    EXPECT_FALSE(root.Exists("/var/run/upnpd.pid"));

    // The restart empties the router's table, so web has to be added anew. With ssh gone from the
    // rules nothing fails, and the exit status is 0.
    lumo::sim::Restart();
    root.WriteFile(kRuleConf, Rule("web", 80, 8080));
    EXPECT_EQ(0, lumotest::RunCapture({LUMO_UPNPD_SIM_PATH, "--once"}, out));
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "TCP", "192.168.77.10"));
}

}  // namespace
