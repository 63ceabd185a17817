// The port connection tester and the rule test API on loopback: a fake port-check server (a
// thread of the test) reaches the ports it is asked for the way a router and the device's nat
// table would, by reading the redirect rules that the fake iptables holds. Kernel modules are
// recorders, iptables a fake that keeps its rules; the sockets, the status file and the waiting
// are real.
#include "OpRules.hpp"
#include "RouterSimSupport.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumofwnat.h"
#include "lumoportmap/PortConnTest.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/RunningTask.h"
#include "lumoportmap/TestRules.h"

// The tester's own pieces: the pacer is tested on a clock of the test's own.
#include "../../src/testportconn/PortConn.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <cctype>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using Strings = std::vector<std::string>;

// Where the simulated router forwards a router port: (protocol, router port) -> device port.
using Forwards = std::map<std::pair<std::string, int>, int>;

std::vector<std::string> Words(const std::string &line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The port-check server of the tests. For each entry of a request it looks the router port up
// in `forwards`, finds the redirect rule that the device inserted for that device port (the
// newest one not deleted yet, as the nat table would) and reaches the local port it names.
class FakeServer {
public:
    FakeServer(const lumotest::TestRoot &root, Forwards forwards) : root_(root), forwards_(std::move(forwards))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(sin);
        if (bind(fd_, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || listen(fd_, 16) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&sin), &len) != 0)
            ADD_FAILURE() << "fake server cannot listen";
        port_ = ntohs(sin.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~FakeServer()
    {
        stop_ = true;
        thread_.join();
        close(fd_);
    }
    int Port() const { return port_; }
    Strings Requests()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return requests_;
    }
    // Runs on the server's thread after each request was handled.
    std::function<void()> afterRequest;
    // The address the server's answers come from (another host, when not the server's own).
    std::string answerFrom = "127.0.0.1";
    // Requests it holds at once, as portcheckd does (0: no limit): a request with UDP ports is
    // held for the datagrams' repeat after it was handled; one arriving while the limit is held
    // is refused and reaches nothing.
    int atOnce = 0;
    Strings Refused()
    {
        std::lock_guard<std::mutex> g(mutex_);
        return refused_;
    }

private:
    // (protocol, device port) -> local port of the newest redirect rule still in place.
    std::map<std::pair<std::string, int>, int> Redirects() const
    {
        std::map<std::pair<std::string, int>, int> newest;
        // "nat PREROUTING -p P -s HOST --dport D -j REDIRECT --to-ports L", newest first.
        for (const std::string &line : lumotest::FakeFirewallRules(root_)) {
            Strings w = Words(line);
            if (w.size() != 12 || w[0] != "nat" || w[1] != "PREROUTING")
                continue;
            std::string protocol = w[3];
            // iptables takes protocol names in any case.
            for (char &c : protocol)
                c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
            newest.emplace(std::make_pair(protocol, atoi(w[7].c_str())), atoi(w[11].c_str()));
        }
        return newest;
    }
    void Reach(bool udp, int port) const
    {
        int fd = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        struct sockaddr_in from;
        memset(&from, 0, sizeof(from));
        from.sin_family = AF_INET;
        inet_pton(AF_INET, answerFrom.c_str(), &from.sin_addr);
        bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof(from));
        struct sockaddr_in to;
        memset(&to, 0, sizeof(to));
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(port));
        if (udp)
            sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        else
            connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof(to));
        close(fd);
    }
    void Handle(int conn)
    {
        std::string text;
        char buf[512];
        struct pollfd p = {conn, POLLIN, 0};
        while (poll(&p, 1, 2000) == 1) {
            ssize_t n = read(conn, buf, sizeof(buf));
            if (n <= 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        close(conn);
        const auto now = std::chrono::steady_clock::now();
        held_.erase(std::remove_if(held_.begin(), held_.end(), [now](std::chrono::steady_clock::time_point t) {
                        return t <= now;
                    }),
                    held_.end());
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (atOnce > 0 && static_cast<int>(held_.size()) >= atOnce) {
                refused_.push_back(text);
                return;
            }
            requests_.push_back(text);
        }
        if (text.find('-') != std::string::npos)
            held_.push_back(now + std::chrono::milliseconds(LUMO_PORTCHECK_UDP_REPEAT_MS));
        std::map<std::pair<std::string, int>, int> redirects = Redirects();
        std::istringstream entries(text);
        for (std::string e; std::getline(entries, e, ',');) {
            bool udp = !e.empty() && e[0] == '-';
            const char *protocol = udp ? "udp" : "tcp";
            auto it = forwards_.find({protocol, atoi(e.c_str() + (udp ? 1 : 0))});
            if (it == forwards_.end())
                continue;
            auto local = redirects.find({protocol, it->second});
            if (local != redirects.end())
                Reach(udp, local->second);
        }
        if (afterRequest)
            afterRequest();
    }
    void Serve()
    {
        while (!stop_) {
            struct pollfd p = {fd_, POLLIN, 0};
            if (poll(&p, 1, 50) != 1)
                continue;
            int conn = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn >= 0)
                Handle(conn);
        }
    }

    const lumotest::TestRoot &root_;
    Forwards forwards_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    Strings requests_, refused_;
    std::vector<std::chrono::steady_clock::time_point> held_;
};

struct Rule {
    std::string id, enabled, routerPorts, hoskPorts, protocol;
};

lumo::PfConfPtr RuleList(const std::vector<Rule> &rules)
{
    LUMO_PF_CONF *head = nullptr, *tail = nullptr;
    for (const Rule &r : rules) {
        tail = PF_CONF::AppendRule(tail, r.id, r.enabled == "1", r.routerPorts, r.hoskPorts, r.protocol, "", "");
        if (head == nullptr)
            head = tail;
    }
    return lumo::PfConfPtr(head);
}

class PortConnTester : public lumotest::RootTest {
protected:
    void SetUp() override
    {
        lumotest::InstallFakeIptables(root);
        root.InstallRecorder("/sbin/modprobe");
        root.MakeDir("/bin");
        ASSERT_EQ(0, symlink("/usr/bin/touch", root.Path("/bin/touch").c_str()));
        Settings("127.0.0.1", 1, 2);
        ASSERT_EQ(0, LumoPortConnTestInit());
    }
    void Settings(const std::string &host, int port, int waitSeconds)
    {
        root.WriteFile("/etc/portforward/settings.conf", "portcheck_host=\"" + host + "\"\nportcheck_port=\"" +
                                                             std::to_string(port) + "\"\nportcheck_wait_seconds=\"" +
                                                             std::to_string(waitSeconds) + "\"\n");
    }
    // The wait ends as soon as every port answered, so a test that expects answers can afford a
    // long one; tests of ports that never answer pass a short one.
    void UseServer(const FakeServer &server, int waitSeconds = 20)
    {
        Settings("127.0.0.1", server.Port(), waitSeconds);
    }
    std::string StatusText(const std::string &id) const
    {
        char buf[64] = {0};
        int n = VLIBCFileGetKeyValue(LUMO_PF_STATUS_RULE_FILE, id.c_str(), buf, sizeof(buf), 0);
        return n < 0 ? "<error>" : n == 0 && !HasKey(id) ? "<absent>" : buf;
    }
    bool HasKey(const std::string &id) const
    {
        return root.ReadFile(LUMO_PF_STATUS_RULE_FILE).find(id + "=") != std::string::npos;
    }
    std::vector<LUMO_PF_RULE_STATUS> Run(const std::vector<Rule> &rules, BOOL blAll, int *result = nullptr)
    {
        lumo::PfConfPtr list = RuleList(rules);
        std::vector<lumo_test_connection> out(rules.size());
        int ret = LumoPortConnTest(list.get(), blAll, out.data(), static_cast<int>(out.size()));
        if (result)
            *result = ret;
        else
            EXPECT_EQ(0, ret);
        std::vector<LUMO_PF_RULE_STATUS> statuses;
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(rules[i].id, out[i].szRuleID);
            statuses.push_back(out[i].status);
        }
        return statuses;
    }
    // Every rule the test put into the firewall was taken out again, and nothing is left on
    // the journal.
    void ExpectFirewallRestored() const
    {
        EXPECT_EQ(Strings{}, lumotest::FakeFirewallRules(root));
        EXPECT_EQ("", root.ReadFile(LUMO_JOURNAL_FILE));
        EXPECT_FALSE(root.Exists(LUMO_PF_NETSTATE_FILE));
    }
    int Count(const std::string &prefix) const
    {
        int n = 0;
        for (const std::string &line : root.Calls("/sbin/iptables"))
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
};

const LUMO_PF_RULE_STATUS kYes = LUMO_PF_RULE_STATUS_YES;
const LUMO_PF_RULE_STATUS kFail = LUMO_PF_RULE_STATUS_FAIL;
const LUMO_PF_RULE_STATUS kNotTested = LUMO_PF_RULE_STATUS_NOT_TESTED;

TEST_F(PortConnTester, ForwardedTcpAndUdpRulesPassAndTheFirewallIsRestored)
{
    FakeServer server(root, {{{"tcp", 8080}, 80}, {{"udp", 5353}, 53}});
    UseServer(server);
    std::vector<Rule> rules = {{"web", "1", "8080", "80", "tcp"},
                               {"dns", "1", "5353", "53", "UDP"},
                               {"off", "0", "8081", "81", "tcp"}};
    EXPECT_EQ((std::vector<LUMO_PF_RULE_STATUS>{kYes, kYes, kNotTested}), Run(rules, 0));
    // TCP bare, UDP with "-"; the disabled rule is not asked for and never written.
    EXPECT_EQ(Strings{"8080,-5353"}, server.Requests());
    EXPECT_EQ("yes", StatusText("web"));
    EXPECT_EQ("yes", StatusText("dns"));
    EXPECT_FALSE(HasKey("off"));

    Strings changes = lumotest::FirewallChanges(root);
    ASSERT_FALSE(changes.empty());
    EXPECT_EQ("-I INPUT_FIREWALL -s 127.0.0.1 -j ACCEPT", changes.front());
    EXPECT_EQ("-D INPUT_FIREWALL -s 127.0.0.1 -j ACCEPT", changes.back());
    EXPECT_EQ(1, Count("-t nat -I PREROUTING -p tcp -s 127.0.0.1 --dport 80 -j REDIRECT --to-ports "));
    EXPECT_EQ(1, Count("-t nat -I PREROUTING -p UDP -s 127.0.0.1 --dport 53 -j REDIRECT --to-ports "));
    ExpectFirewallRestored();
    EXPECT_EQ((Strings{"nf_nat", "iptable_nat", "xt_REDIRECT", "-r xt_REDIRECT", "-r iptable_nat", "-r nf_nat"}),
              root.Calls("/sbin/modprobe"));
}

TEST_F(PortConnTester, PartlyReachedRuleWaitsThenFails)
{
    FakeServer server(root, {{{"tcp", 9001}, 9001}, {{"tcp", 9002}, 9002}});
    std::string seenDuringWait;
    server.afterRequest = [&] {
        // Two of three ports answered: the rule waits for the third.
        for (int i = 0; i < 40 && seenDuringWait != "waiting"; ++i) {
            usleep(25000);
            seenDuringWait = StatusText("three");
        }
    };
    UseServer(server, 4);
    EXPECT_EQ((std::vector<LUMO_PF_RULE_STATUS>{kFail}), Run({{"three", "1", "9001-9003", "9001-9003", "tcp"}}, 0));
    EXPECT_EQ("waiting", seenDuringWait);
    EXPECT_EQ("fail", StatusText("three"));
    EXPECT_TRUE(root.Logged("Timeout: port forward test"));
    ExpectFirewallRestored();
}

TEST_F(PortConnTester, OneAnswerPassesEveryRuleOfTheBatchWithThatRouterPort)
{
    // The router forwards 7000 to device port 7000 only; the second rule's redirect never sees traffic.
    FakeServer server(root, {{{"tcp", 7000}, 7000}});
    UseServer(server);
    EXPECT_EQ((std::vector<LUMO_PF_RULE_STATUS>{kYes, kYes}),
              Run({{"a", "1", "7000", "7000", "tcp"}, {"b", "1", "7000", "7001", "tcp"}}, 0));
    EXPECT_EQ(Strings{"7000,7000"}, server.Requests());
}

// The server's traffic for one device port reaches one redirect only: rules that test the same
// device port and protocol are tested in batches of their own, in list order.
TEST_F(PortConnTester, RulesSharingADevicePortAreTestedInSeparateBatches)
{
    // Only 8080 reaches device port 80; 8081 is not forwarded.
    FakeServer server(root, {{{"tcp", 8080}, 80}, {{"tcp", 9090}, 90}, {{"udp", 5353}, 80}});
    UseServer(server, 2);
    std::vector<Rule> rules = {{"web", "1", "8080", "80", "tcp"},
                               {"web-alt", "1", "8081", "80", "TCP"},
                               {"other", "1", "9090", "90", "tcp"},
                               {"udp80", "1", "5353", "80", "udp"},
                               {"range", "1", "8100-8102", "79-81", "tcp"}};
    EXPECT_EQ((std::vector<LUMO_PF_RULE_STATUS>{kYes, kFail, kYes, kYes, kFail}), Run(rules, 0));
    // Batch one: every rule whose device ports are still free (UDP port 80 is another port);
    // then "web-alt", which shares TCP port 80 with "web", then "range", which shares it with both.
    EXPECT_EQ((Strings{"8080,9090,-5353", "8081", "8100,8101,8102"}), server.Requests());
    EXPECT_EQ("yes", StatusText("web"));
    EXPECT_EQ("fail", StatusText("web-alt"));
    ExpectFirewallRestored();
}

// An earlier test's connection-tracking entry would steer the server's datagrams to that test's
// local port: the server's UDP flows are forgotten before a batch with UDP ports is asked for.
TEST_F(PortConnTester, ServerUdpFlowsAreForgottenBeforeUdpPortsAreAskedFor)
{
    root.InstallRecorder("/usr/sbin/conntrack");
    struct Case {
        std::vector<Rule> rules;
        Strings calls;
    } cases[] = {
        {{{"web", "1", "8080", "80", "tcp"}}, {}},
        {{{"web", "1", "8080", "80", "tcp"}, {"dns", "1", "5353", "53", "udp"}}, {"-D -p udp -s 127.0.0.1"}},
    };
    for (const Case &c : cases) {
        root.Remove("/calls/conntrack.log");
        FakeServer server(root, {{{"tcp", 8080}, 80}, {{"udp", 5353}, 53}});
        Strings seenAtRequest;
        server.afterRequest = [&] { seenAtRequest = root.Calls("/usr/sbin/conntrack"); };
        UseServer(server);
        EXPECT_EQ(std::vector<LUMO_PF_RULE_STATUS>(c.rules.size(), kYes), Run(c.rules, 0));
        EXPECT_EQ(c.calls, seenAtRequest) << "before the request";
        EXPECT_EQ(c.calls, root.Calls("/usr/sbin/conntrack"));
    }
}

TEST_F(PortConnTester, AnswersFromAnotherHostProveNothing)
{
    FakeServer server(root, {{{"tcp", 8080}, 80}, {{"udp", 5353}, 53}});
    server.answerFrom = "127.0.0.2";  // not the configured server 127.0.0.1
    UseServer(server, 2);
    EXPECT_EQ((std::vector<LUMO_PF_RULE_STATUS>{kFail, kFail}),
              Run({{"web", "1", "8080", "80", "tcp"}, {"dns", "1", "5353", "53", "udp"}}, 0));
    EXPECT_TRUE(root.Logged("answer from 127.0.0.2, not from the port-check server, ignored"));
    ExpectFirewallRestored();
}

TEST_F(PortConnTester, BadRuleFailsWhileTheOthersAreTested)
{
    FakeServer server(root, {{{"tcp", 6000}, 6000}});
    UseServer(server);
    std::vector<Rule> rules = {{"uneven", "1", "100,101", "100", "tcp"},
                               {"garbled", "1", "abc", "100", "tcp"},
                               {"good", "1", "6000", "6000", "tcp"}};
    EXPECT_EQ((std::vector<LUMO_PF_RULE_STATUS>{kFail, kFail, kYes}), Run(rules, 0));
    EXPECT_TRUE(root.Logged("Error, router port numbers (2) not equal hosk port numbers (1)"));
    EXPECT_TRUE(root.Logged("AllocPortsArray(abc) for router port failed, ret=-1"));
    EXPECT_TRUE(root.Logged("making testing port failed"));
    EXPECT_EQ("fail", StatusText("uneven"));
    EXPECT_EQ(Strings{"6000"}, server.Requests());
}

// A redirect rule that cannot be deleted keeps neither the other redirects of its batch nor the
// server's accept rule in place; it stays on the journal for a later sweep.
TEST_F(PortConnTester, FailedDeleteOfOneRedirectStrandsNoOtherRule)
{
    FakeServer server(root, {{{"tcp", 8080}, 80}, {{"udp", 5353}, 53}, {{"tcp", 8443}, 443}});
    UseServer(server);
    lumotest::FailIptablesCall(root, "-t nat -D PREROUTING -p tcp -s 127.0.0.1 --dport 80 *");
    Run({{"web", "1", "8080", "80", "tcp"}, {"dns", "1", "5353", "53", "udp"}, {"tls", "1", "8443", "443", "tcp"}}, 0);
    Strings held = lumotest::FakeFirewallRules(root);
    ASSERT_EQ(1u, held.size());
    EXPECT_EQ(0u, held[0].find("nat PREROUTING -p tcp -s 127.0.0.1 --dport 80 -j REDIRECT --to-ports "));
    EXPECT_NE(std::string::npos, root.ReadFile(LUMO_JOURNAL_FILE).find("REDIRECT"));
    EXPECT_EQ(1u, lumotest::MessagesStartingWith(root, "iptables op fail. CMD=[/sbin/iptables -t nat -D PREROUTING -p tcp -s "
                                                      "127.0.0.1 --dport 80 -j REDIRECT --to-ports ")
                      .size());
}

// A tester killed while it waits for the server leaves its redirects, the server's accept rule
// and its hold of the NAT modules; the next test takes them back before it starts.
TEST_F(PortConnTester, NextTestTakesBackWhatAKilledTestLeft)
{
    FakeServer silent(root, {});
    UseServer(silent, 30);
    pid_t child = fork();
    if (child == 0) {
        lumo::PfConfPtr list = RuleList({{"web", "1", "8080", "80", "tcp"}});
        lumo_test_connection out[1];
        _exit(LumoPortConnTest(list.get(), 0, out, 1));
    }
    for (int i = 0; i < 200 && lumotest::FakeFirewallRules(root).size() < 2; ++i)
        usleep(25000);
    ASSERT_EQ(2u, lumotest::FakeFirewallRules(root).size());  // the accept rule and one redirect
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);

    FakeServer server(root, {{{"tcp", 9090}, 90}});
    UseServer(server);
    EXPECT_EQ((std::vector<LUMO_PF_RULE_STATUS>{kYes}), Run({{"other", "1", "9090", "90", "tcp"}}, 0));
    ExpectFirewallRestored();
    Strings modprobe = root.Calls("/sbin/modprobe");
    ASSERT_GE(modprobe.size(), 3u);
    EXPECT_EQ((Strings{"-r xt_REDIRECT", "-r iptable_nat", "-r nf_nat"}), Strings(modprobe.end() - 3, modprobe.end()));
}

// More than 1024 test sockets in one batch (poll, not select), and request texts of at most 125
// ports each, shared by the rules of the batch.
TEST_F(PortConnTester, LargeBatchIsAskedInTextsOf125PortsAndWaitedForWhole)
{
    const int nTcp = 1050;
    struct rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    if (rl.rlim_max < 1400)
        GTEST_SKIP() << "needs a descriptor limit of at least 1400 (hard limit " << rl.rlim_max << ")";
    struct rlimit saved = rl;
    rl.rlim_cur = rl.rlim_max < 4096 ? rl.rlim_max : 4096;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &rl));

    Forwards forwards;
    for (int p = 20000; p < 20000 + nTcp; ++p)
        forwards[{"tcp", p}] = p;
    for (int p : {6001, 6002, 6003})
        forwards[{"udp", p}] = p;
    FakeServer server(root, forwards);
    UseServer(server);
    std::vector<LUMO_PF_RULE_STATUS> statuses =
        Run({{"big", "1", "20000-21049", "20000-21049", "tcp"}, {"udp3", "1", "6001,6002,6003", "6001-6003", "udp"}}, 0);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ((std::vector<LUMO_PF_RULE_STATUS>{kYes, kYes}), statuses);

    Strings expected;
    std::string text;
    for (int i = 0; i < nTcp; ++i) {
        text += (text.empty() ? "" : ",") + std::to_string(20000 + i);
        if ((i + 1) % 125 == 0) {
            expected.push_back(text);
            text.clear();
        }
    }
    text += ",-6001,-6002,-6003";
    expected.push_back(text);
    EXPECT_EQ(expected, server.Requests());
    ExpectFirewallRestored();
}

// A batch of more texts than the server takes from one device at once: the texts beyond the
// limit go out as the server is done with earlier ones, instead of being refused.
TEST_F(PortConnTester, TextsBeyondTheServersLimitWaitForItsSlots)
{
    Forwards forwards;
    for (int p = 20000; p <= 20500; ++p)
        forwards[{"udp", p}] = p;
    FakeServer server(root, forwards);
    server.atOnce = LUMO_PORTCHECK_REQUESTS_AT_ONCE;
    UseServer(server);
    // 501 UDP ports: five texts, each held by the server for the datagrams' repeat.
    EXPECT_EQ((std::vector<LUMO_PF_RULE_STATUS>{kYes}), Run({{"media", "1", "20000-20500", "20000-20500", "udp"}}, 0));
    EXPECT_EQ(Strings{}, server.Refused());
    EXPECT_EQ(5u, server.Requests().size());
    ExpectFirewallRestored();
}

TEST_F(PortConnTester, ServerThatNeverAnswersFailsEveryRuleAfterTheWait)
{
    // A bound socket that does not listen: connections to its port are refused.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(sin);
    ASSERT_EQ(0, bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)));
    ASSERT_EQ(0, getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len));
    Settings("127.0.0.1", ntohs(sin.sin_port), 1);
    // With blAll the disabled rule is tested as well.
    std::vector<Rule> rules = {{"r1", "1", "5000", "5000", "tcp"}, {"r2", "0", "5001", "5001", "udp"}};
    EXPECT_EQ((std::vector<LUMO_PF_RULE_STATUS>{kFail, kFail}), Run(rules, 1));
    close(fd);
    EXPECT_TRUE(root.Logged("connect failed err=Connection refused"));
    EXPECT_TRUE(root.Logged("connect failed"));
    EXPECT_EQ("fail", StatusText("r1"));
    EXPECT_EQ("fail", StatusText("r2"));
    ExpectFirewallRestored();
}

TEST_F(PortConnTester, ParameterAndResolutionFailuresLeaveTheFirewallAlone)
{
    lumo::PfConfPtr list = RuleList({{"a", "1", "1", "1", "tcp"}, {"b", "1", "2", "2", "tcp"}, {"c", "1", "3", "3", "tcp"}});
    lumo_test_connection out[3];
    memset(out, 0, sizeof(out));
    EXPECT_EQ(-1, LumoPortConnTest(list.get(), 1, nullptr, 3));
    EXPECT_TRUE(root.Logged("rgOutStatus is NULL"));
    EXPECT_EQ(-1, LumoPortConnTest(list.get(), 1, out, 0));
    EXPECT_TRUE(root.Logged("nOutStatus=0 <= 0"));
    EXPECT_EQ(-1, LumoPortConnTest(list.get(), 1, out, 2));
    EXPECT_TRUE(root.Logged("out of range i=2 nOutStatus=2"));
    EXPECT_TRUE(root.Logged("InitRuleStatus() failed"));
    EXPECT_EQ(-1, LumoPortConnTest(nullptr, 1, out, 3));
    EXPECT_TRUE(root.Logged("pRuleListHead is NULL"));
    Settings("", 82, 1);  // a name that cannot resolve, without asking any name server
    EXPECT_EQ(-2, LumoPortConnTest(list.get(), 1, out, 3));
    EXPECT_TRUE(root.Logged("get server ip failed"));
    EXPECT_TRUE(root.Logged("GetServerAddrinfo() failed"));
    EXPECT_TRUE(root.Calls("/sbin/iptables").empty());
    EXPECT_TRUE(root.Calls("/sbin/modprobe").empty());
}

TEST_F(PortConnTester, NatModuleFailureEndsTheTestBeforeAnyFirewallRule)
{
    root.InstallRecorder("/sbin/modprobe", "", 1);
    int result = 0;
    Run({{"a", "1", "1", "1", "tcp"}}, 1, &result);
    EXPECT_EQ(-1, result);
    EXPECT_TRUE(root.Logged("start nat module failed"));
    EXPECT_TRUE(root.Logged("FirewallNatMod load failed"));
    EXPECT_TRUE(root.Calls("/sbin/iptables").empty());
}

TEST_F(PortConnTester, StatusTextsAndTheirSync)
{
    struct Case {
        int status;
        const char *text;  // null: refused
    } cases[] = {{0, nullptr}, {1, ""}, {2, "yes"}, {3, "fail"}, {4, "waiting"}, {5, "nolisten"}, {6, nullptr}};
    for (const Case &c : cases) {
        root.ClearLog();
        const char *got = RuleStatusToString(static_cast<LUMO_PF_RULE_STATUS>(c.status));
        if (c.text == nullptr) {
            EXPECT_EQ(nullptr, got) << c.status;
            EXPECT_TRUE(root.Logged("RuleStatusToString() failed")) << c.status;
            EXPECT_EQ(c.status == 6, root.Logged("convert enum failed")) << c.status;
        } else {
            ASSERT_NE(nullptr, got) << c.status;
            EXPECT_STREQ(c.text, got);
        }
    }

    lumo_test_connection rg[3];
    memset(rg, 0, sizeof(rg));
    snprintf(rg[0].szRuleID, sizeof(rg[0].szRuleID), "a");
    snprintf(rg[1].szRuleID, sizeof(rg[1].szRuleID), "b");
    snprintf(rg[2].szRuleID, sizeof(rg[2].szRuleID), "b");
    EXPECT_EQ(-1, SyncRuleStatusWithFindIndex(rg, 3, "a", kYes, 3));
    EXPECT_TRUE(root.Logged("nFindIndex=3 out of range"));
    EXPECT_EQ(-1, SyncRuleStatusWithFindIndex(rg, 3, "a", kYes, -1));
    EXPECT_EQ(0, SyncRuleStatusWithFindIndex(rg, 3, "b", kYes, 2));  // the hint has it
    EXPECT_EQ(kYes, rg[2].status);
    EXPECT_EQ(kNotTested, rg[1].status);
    EXPECT_EQ(0, SyncRuleStatusWithFindIndex(rg, 3, "b", kFail, 0));  // else the first with it
    EXPECT_EQ(kFail, rg[1].status);
    EXPECT_EQ("fail", StatusText("b"));
    EXPECT_EQ(-1, SyncRuleStatusWithFindIndex(rg, 3, "zz", kYes, 0));
    EXPECT_TRUE(root.Logged("sync status to rgTestConnection failed"));
    EXPECT_EQ("yes", StatusText("zz"));  // the file is written first
    EXPECT_EQ(0, SyncRuleStatusWithFindIndex(nullptr, 3, "c", LUMO_PF_RULE_STATUS_WAITING, 1));
    EXPECT_EQ("waiting", StatusText("c"));
    EXPECT_EQ(-1, SyncRuleStatusWithFindIndex(rg, 3, "a", kNotTested, 0));
    EXPECT_TRUE(root.Logged("set key value failed"));
}

TEST_F(PortConnTester, InitRecreatesAnEmptyStatusFile)
{
    ASSERT_EQ(0, SyncRuleStatusWithFindIndex(nullptr, 1, "old", kYes, 0));
    ASSERT_EQ(0, LumoPortConnTestInit());
    EXPECT_TRUE(root.Exists(LUMO_PF_STATUS_RULE_FILE));
    EXPECT_EQ("", root.ReadFile(LUMO_PF_STATUS_RULE_FILE));
    root.Remove("/bin/touch");
    EXPECT_EQ(-1, LumoPortConnTestInit());
    EXPECT_TRUE(root.Logged("touch file=/tmp/pfStatusRule failed"));
    EXPECT_FALSE(root.Exists(LUMO_PF_STATUS_RULE_FILE));
    EXPECT_EQ(-1, VLibTestRulesInit());
    EXPECT_TRUE(root.Logged("LumoPortConnTestInit() failed"));
}

TEST_F(PortConnTester, PortConnTestLoadsRulesByIdFromEitherFile)
{
    FakeServer server(root, {{{"tcp", 4000}, 4000}});
    UseServer(server);
    root.WriteFile(LUMO_PF_TEST_RULE_CONF, "[t1]\nenabled=\"1\"\nr_port=\"4000\"\ns_port=\"4000\"\nprotocol name=\"tcp\"\n"
                                           "[t2]\nenabled=\"1\"\nr_port=\"4001\"\ns_port=\"4001\"\nprotocol name=\"tcp\"\n");
    char ids[] = "t1";
    EXPECT_EQ(0, PortConnTest(ids, 0, 1));
    EXPECT_EQ("yes", StatusText("t1"));
    EXPECT_FALSE(HasKey("t2"));
    EXPECT_EQ(-1, PortConnTest(ids, 0, 0));  // no rule file
    EXPECT_TRUE(root.Logged("pRuleListHead is NULL"));
}

// ---- the rule test API ----

LUMO_ROUTER_RULE MakeRule(const char *id, bool enable, const char *router, const char *hosk, const char *protocol)
{
    LUMO_ROUTER_RULE r = lumotest::MakeRule(protocol, hosk, router, "", enable);
    snprintf(r.szID, sizeof(r.szID), "%s", id);
    r.testStatus = LUMO_TEST_RULE_STATUS_DISABLED;  // what the failing calls must leave
    return r;
}

TEST_F(PortConnTester, TestRulesGivesOkAndFailAndTestsDisabledRulesToo)
{
    FakeServer server(root, {{{"tcp", 3000}, 3000}, {{"udp", 3001}, 3001}});
    int runner = -2;
    server.afterRequest = [&] { runner = GetRunningTask(PF_RUNNING_TASK_TEST_RULE); };
    UseServer(server, 4);  // the closed port waits it out
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("t", true, "3000", "3000", "tcp"),
                                           MakeRule("u", false, "3001", "3001", "udp"),
                                           MakeRule("closed", true, "3002", "3002", "tcp")};
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
    ASSERT_EQ(0, VLibTestRules(3, rules.data(), &err, true));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, err);
    EXPECT_EQ(LUMO_TEST_RULE_STATUS_OK, rules[0].testStatus);
    EXPECT_EQ(LUMO_TEST_RULE_STATUS_OK, rules[1].testStatus);
    EXPECT_EQ(LUMO_TEST_RULE_STATUS_FAIL, rules[2].testStatus);
    EXPECT_EQ(getpid(), runner);  // registered while it ran
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_TEST_RULE));
    EXPECT_TRUE(root.Logged("===== Test Rule ====="));
    ExpectFirewallRestored();
}

TEST_F(PortConnTester, TestRulesFailuresAndTheirErrorValues)
{
    LUMO_ROUTER_RULE rule = MakeRule("t", true, "3000", "3000", "tcp");
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
    EXPECT_EQ(0, VLibTestRules(0, nullptr, &err, true));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM, err);
    EXPECT_FALSE(root.Exists(LUMO_PF_CONF_LOCK_FILE));
    EXPECT_EQ(-1, VLibTestRules(1, nullptr, &err, true));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT, err);
    EXPECT_TRUE(root.Logged("Bad parameter, rgRules is NULL"));

    root.Remove(LUMO_PF_STATUS_RULE_FILE);
    EXPECT_EQ(-1, VLibTestRules(1, &rule, &err, false));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, err);
    EXPECT_TRUE(root.Logged(
        "VLibTestRules() has not been initialized, call VLibTestRulesInit() before VLibTestRules()"));
    EXPECT_EQ(LUMO_TEST_RULE_STATUS_DISABLED, rule.testStatus);

    ASSERT_EQ(0, VLibTestRulesInit());
    Settings("", 82, 1);
    err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
    EXPECT_EQ(-1, VLibTestRules(1, &rule, &err, false));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY, err);
    EXPECT_TRUE(root.Logged("LumoPortConnTest() failed"));
    EXPECT_EQ(LUMO_TEST_RULE_STATUS_DISABLED, rule.testStatus);
    EXPECT_EQ(-1, VLibTestRules(1, &rule, nullptr, false));  // no error value wanted

    // A lock file that cannot be opened: a directory in its place.
    root.MakeDir(LUMO_PF_CONF_LOCK_FILE);
    EXPECT_EQ(-1, VLibTestRules(1, &rule, &err, true));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM, err);
    EXPECT_TRUE(root.Logged("PortForward conflict = /tmp/routerconf.lock"));
}

// The pacer's count of what the server holds, on a clock of the test's own.
TEST(RequestPacer, KeepsWithinWhatTheServerTakesFromOneDevice)
{
    const long long kTcpHold = LUMO_PORTCHECK_REQUEST_TIMEOUT_MS + LUMO_PORTCHECK_PROBE_TIMEOUT_MS + 500;
    {
        portconn::RequestPacer pacer;
        std::vector<int> tickets;
        for (int i = 0; i < LUMO_PORTCHECK_REQUESTS_AT_ONCE; ++i) {
            EXPECT_EQ(0, pacer.WaitMs(0)) << i;
            tickets.push_back(pacer.Sent(0, true, false));
        }
        // Unanswered, a TCP request is the server's until its time and a probe's have passed.
        EXPECT_EQ(kTcpHold, pacer.WaitMs(0));
        // Answered: done at once, but for the time the server's end takes to arrive.
        pacer.Answered(tickets[2], 100);
        EXPECT_EQ(500, pacer.WaitMs(100));
        EXPECT_EQ(0, pacer.WaitMs(600));
        // A request with UDP ports is held for the datagrams' repeat, answered or not.
        int udp = pacer.Sent(600, true, true);
        EXPECT_EQ(kTcpHold - 600, pacer.WaitMs(600));
        pacer.Answered(udp, 650);
        EXPECT_EQ(LUMO_PORTCHECK_UDP_REPEAT_MS + 500, pacer.WaitMs(600));
        pacer.Sent(2100, false, true);  // UDP only: the server ends it after the repeat
        EXPECT_EQ(LUMO_PORTCHECK_UDP_REPEAT_MS + 500, pacer.WaitMs(2100));
    }
    {
        // Per minute: the oldest of the minute's requests must be a minute old.
        portconn::RequestPacer pacer;
        for (int i = 0; i < LUMO_PORTCHECK_REQUESTS_PER_MINUTE; ++i) {
            long long now = i * 600;  // each one done before the next
            ASSERT_EQ(0, pacer.WaitMs(now)) << i;
            pacer.Answered(pacer.Sent(now, true, false), now);
        }
        EXPECT_EQ(60000 - 20000, pacer.WaitMs(20000));
        EXPECT_EQ(0, pacer.WaitMs(60000));
    }
}

TEST(TestRulesString, NamesEveryVerdict)
{
    const std::pair<int, const char *> cases[] = {
        {0, "not test"}, {1, "disabled"}, {2, "ok"}, {3, "fail"}, {7, "unknown(error)"}, {-1, "unknown(error)"}};
    for (const auto &c : cases)
        EXPECT_STREQ(c.second, ToTestRulesString(static_cast<LUMO_TEST_RULE_STATUS>(c.first))) << c.first;
}

// ---- platform pieces the tester uses ----

TEST(PfHashNode, CopiesARecordAndAppendsIt)
{
    lumo::PfConfPtr src = RuleList({{"a", "1", "80", "8080", "tcp"}});
    LUMO_PF_CONF *copy = LUMOPFHashNodeNew(src.get(), 0);
    ASSERT_NE(nullptr, copy);
    lumo::PfConfPtr owner(copy);
    EXPECT_STREQ("a", copy->szSection);
    EXPECT_EQ(nullptr, copy->pNext);
    EXPECT_NE(src->pHash, copy->pHash);
    EXPECT_STREQ("8080", VLIBCSzHashGetValue(copy->pHash, "s_port"));
    EXPECT_EQ(VLIBCSzHashCount(src->pHash), VLIBCSzHashCount(copy->pHash));
    EXPECT_EQ(nullptr, LUMOPFHashNodeNew(nullptr, 0));

    LUMO_PF_CONF *head = nullptr;
    ASSERT_EQ(0, LUMOPFHashNodeAppend(&head, owner.release()));
    EXPECT_EQ(copy, head);
    LUMO_PF_CONF *second = LUMOPFHashNodeNew(src.get(), 0);
    ASSERT_EQ(0, LUMOPFHashNodeAppend(&head, second));
    lumo::PfConfPtr list(head);
    EXPECT_EQ(second, head->pNext);
    EXPECT_EQ(-1, LUMOPFHashNodeAppend(&head, second));  // already in the list: no cycle
    EXPECT_EQ(nullptr, second->pNext);
    EXPECT_EQ(-1, LUMOPFHashNodeAppend(nullptr, second));
}

class NatModules : public lumotest::RootTest {};

TEST_F(NatModules, LoadTakesTheModulesInOrderAndAFailureReleasesThem)
{
    root.InstallRecorder("/sbin/modprobe");
    ASSERT_EQ(0, LUMOIptablesNATModLoad("testport"));
    ASSERT_EQ(0, LUMOIptablesNATModUnload("testport"));
    EXPECT_EQ((Strings{"nf_nat", "iptable_nat", "xt_REDIRECT", "-r xt_REDIRECT", "-r iptable_nat", "-r nf_nat"}),
              root.Calls("/sbin/modprobe"));

    root.Remove("/calls/modprobe.log");
    root.InstallProgram("/sbin/modprobe", "echo \"$*\" >> \"" + root.Path("/calls/modprobe.log") +
                                              "\"\n[ \"$1\" = iptable_nat ] && exit 1\nexit 0");
    EXPECT_EQ(-1, LUMOIptablesNATModLoad("testport"));
    EXPECT_EQ((Strings{"nf_nat", "iptable_nat", "-r nf_nat"}), root.Calls("/sbin/modprobe"));
}

}  // namespace
