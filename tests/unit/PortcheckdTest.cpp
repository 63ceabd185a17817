// portcheckd: the request grammar and options in-process, and the server on loopback, where
// each test client speaks from its own 127.0.0.x address.
#include "TestRoot.hpp"

#include "ClientTable.hpp"
#include "Options.hpp"
#include "Request.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using portcheck::ParseResult;
using portcheck::PortEntry;

// Builds a request of consecutive ports; a minus sign marks UDP. Ports(1, 3, true) gives
// "-1,-2,-3".
std::string Ports(int first, int count, bool udp = false)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += (i ? "," : "") + std::string(udp ? "-" : "") + std::to_string(first + i);
    return text;
}

TEST(PortcheckRequest, Grammar)
{
    // One line end, "\n" or "\r\n", may close the text, but nothing may follow it. Numbers are
    // strict: no leading zero, plus sign or space. TCP and UDP entries count towards the same
    // limit of 125, and 4294967376, which is 2^32 + 80, must not pass as port 80.
    struct Case {
        std::string text;
        ParseResult result;
        // Left empty for refusals, and for the accepted text of 125 ports, where only the count is
        // checked.
        std::vector<PortEntry> entries;
    } cases[] = {
        {"80", ParseResult::Ok, {{80, false}}},
        {"80,-53,65535,-1", ParseResult::Ok, {{80, false}, {53, true}, {65535, false}, {1, true}}},
        {"80\n", ParseResult::Ok, {{80, false}}},
        {"80\r\n", ParseResult::Ok, {{80, false}}},
        {"80,80,-80", ParseResult::Ok, {{80, false}, {80, true}}},  // repeats reached once
        {Ports(1, 125), ParseResult::Ok, {}},
        {Ports(1, 126), ParseResult::TooManyPorts, {}},
        {Ports(1, 126, true), ParseResult::TooManyPorts, {}},
        {"", ParseResult::Empty, {}},
        {"\n", ParseResult::Empty, {}},
        {"0", ParseResult::Malformed, {}},
        {"65536", ParseResult::Malformed, {}},
        {"4294967376", ParseResult::Malformed, {}},
        {"080", ParseResult::Malformed, {}},
        {"+80", ParseResult::Malformed, {}},
        {"-", ParseResult::Malformed, {}},
        {"--53", ParseResult::Malformed, {}},
        {"80,,81", ParseResult::Malformed, {}},
        {"80,", ParseResult::Malformed, {}},
        {" 80", ParseResult::Malformed, {}},
        {"80 81", ParseResult::Malformed, {}},
        // No address can be named: the target is always the requester.
        {"192.0.2.1:80", ParseResult::Malformed, {}},
        {"80,192.0.2.1", ParseResult::Malformed, {}},
        {"80\n81", ParseResult::Malformed, {}},
    };
    for (const Case &c : cases) {
        // The list starts with an old entry, so the checks show that a refusal clears it and that
        // a success replaces it.
        std::vector<PortEntry> out = {{1, true}};
        std::string why;
        EXPECT_EQ(c.result, portcheck::ParseRequest(c.text, portcheck::kProtocolMaxPorts, out, why)) << c.text;
        if (c.result != ParseResult::Ok) {
            EXPECT_TRUE(out.empty()) << c.text;
            EXPECT_FALSE(why.empty()) << c.text;
        } else if (!c.entries.empty()) {
            EXPECT_EQ(c.entries, out) << c.text;
        } else {
            EXPECT_EQ(125u, out.size());
        }
    }
    std::vector<PortEntry> out;
    std::string why;
    // The limit is the caller's and may be below the protocol's own. The reason names the limit
    // passed in, here 2.
    EXPECT_EQ(ParseResult::TooManyPorts, portcheck::ParseRequest("1,2,3", 2, out, why));
    EXPECT_EQ("more than 2 ports", why);
}

// Control bytes, bytes such as 0xff, quotes and backslashes become \x and two hex digits. Escaping
// the backslash too keeps a client from sending text that looks like an escape.
TEST(PortcheckRequest, LogTextEscapesWhatCouldForgeALine)
{
    struct Case {
        std::string raw;
        // Counts raw bytes, not the escaped output: the second case has 8 raw bytes and a limit of
        // 16, yet its 20 characters of output are not cut.
        size_t limit;
        std::string logged;
    } cases[] = {
        {"80,abc", 16, "80,abc"},
        {std::string("8\x01\x1b[2J\r\n", 8), 16, "8\\x01\\x1b[2J\\x0d\\x0a"},
        {"a\"b\\c", 16, "a\\x22b\\x5cc"},
        {std::string("\xff\x00z", 3), 16, "\\xff\\x00z"},
        {"0123456789abcdefXYZ", 16, "0123456789abcdef"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.logged, portcheck::LogSafe(c.raw, c.limit)) << c.logged;
    std::vector<PortEntry> out;
    std::string why;
    // The length is given because the text holds control bytes. The reason quotes only the bad
    // entry, already escaped, so it can go into a log line as it is.
    EXPECT_EQ(ParseResult::Malformed, portcheck::ParseRequest(std::string("80,\x1b]0;x\x07", 9), 125, out, why));
    EXPECT_EQ("bad entry \"\\x1b]0;x\\x07\"", why);
}

portcheck::Address Addr(const std::string &text)
{
    sockaddr_storage ss;
    // Only the family and the address are set below; the port and the remaining fields must be
    // zero, not whatever was on the stack.
    memset(&ss, 0, sizeof(ss));
    if (text.find(':') == std::string::npos) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&ss);
        sin->sin_family = AF_INET;
        inet_pton(AF_INET, text.c_str(), &sin->sin_addr);
    } else {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&ss);
        sin6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, text.c_str(), &sin6->sin6_addr);
    }
    return portcheck::Address::FromSockaddr(ss);
}

// Many addresses of one network share the network's slots: a /24 for IPv4, a /56 for IPv6.
TEST(PortcheckClientTable, NetworksShareTheirSlots)
{
    using portcheck::Admission;
    // The total and the per-minute limit lie far above the number of calls made here, so only the
    // client and network limits can refuse.
    portcheck::ClientLimits limits;
    limits.maxTotal = 100;
    limits.maxPerClient = 2;
    limits.maxPerNetwork = 3;
    limits.maxPerMinute = 100;
    // The order of the cases matters, because each one finds the slots taken by those before it. A
    // /56 covers the first three groups and the upper byte of the fourth: 100, 1ab and 1ff share
    // the byte 01, while 200 starts the next network.
    struct Case {
        const char *address;
        Admission admission;
    } cases[] = {
        {"198.51.100.1", Admission::Admitted},
        {"198.51.100.1", Admission::Admitted},
        {"198.51.100.1", Admission::TooManyAtOnce},
        {"198.51.100.200", Admission::Admitted},  // the network's third
        {"198.51.100.201", Admission::TooManyFromNetwork},
        {"::ffff:198.51.100.7", Admission::TooManyFromNetwork},  // the same IPv4 network
        {"198.51.101.1", Admission::Admitted},  // the next /24
        {"2001:db8:0:100::1", Admission::Admitted},
        {"2001:db8:0:1ff::1", Admission::Admitted},
        {"2001:db8:0:1ab:1:2:3:4", Admission::Admitted},
        {"2001:db8:0:1cd::9", Admission::TooManyFromNetwork},  // same /56
        {"2001:db8:0:200::1", Admission::Admitted},            // the next /56
    };
    portcheck::ClientTable table(limits);
    for (const Case &c : cases)
        EXPECT_EQ(c.admission, table.Admit(Addr(c.address), 0)) << c.address;
    // A request that ends frees its network's slot too.
    table.Finished(Addr("198.51.100.200"));
    // The network held three slots and one was given back. Had the refused attempts above taken
    // slots as well, there would still be no room.
    EXPECT_EQ(Admission::Admitted, table.Admit(Addr("198.51.100.201"), 0));
    table.Finished(Addr("2001:db8:0:100::1"));
    EXPECT_EQ(Admission::Admitted, table.Admit(Addr("2001:db8:0:1cd::9"), 0));
    EXPECT_EQ("198.51.100.7", Addr("::ffff:198.51.100.7").Text());
    // The network's address has the bits after the /56 cleared, so 1ab becomes 100.
    EXPECT_EQ("2001:db8:0:100::", Addr("2001:db8:0:1ab:1:2:3:4").Network().Text());
}

TEST(PortcheckOptions, ValuesAndRefusals)
{
    struct Case {
        // The arguments without the program name, which the loop puts in front.
        std::vector<std::string> args;
        portcheck::ParseOutcome outcome;
    } cases[] = {
        {{}, portcheck::ParseOutcome::Run},
        {{"--port", "8082", "--listen", "127.0.0.1", "--max-ports", "10", "--max-connections", "7"},
         portcheck::ParseOutcome::Run},
        {{"-h"}, portcheck::ParseOutcome::Help},
        {{"--version"}, portcheck::ParseOutcome::Version},
        {{"--port", "0"}, portcheck::ParseOutcome::Error},
        {{"--port", "82x"}, portcheck::ParseOutcome::Error},
        {{"--max-ports", "126"}, portcheck::ParseOutcome::Error},
        {{"--listen", "example.org"}, portcheck::ParseOutcome::Error},
        {{"--listen", "::"}, portcheck::ParseOutcome::Run},
        {{"--max-network-connections", "0"}, portcheck::ParseOutcome::Error},
        {{"--bogus"}, portcheck::ParseOutcome::Error},
        {{"extra"}, portcheck::ParseOutcome::Error},
    };
    for (const Case &c : cases) {
        std::vector<std::string> storage = {"portcheckd"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char *> argv;
        // The pointers lead into the strings of storage, so storage must not change from here
        // until ParseOptions returns.
        for (std::string &s : storage)
            argv.push_back(&s[0]);
        argv.push_back(nullptr);
        portcheck::Options o;
        std::string error;
        EXPECT_EQ(c.outcome, portcheck::ParseOptions(static_cast<int>(storage.size()), argv.data(), o, error))
            << storage.size();
        // An error text must be there for the outcome Error and for no other, help and version
        // included.
        EXPECT_EQ(c.outcome == portcheck::ParseOutcome::Error, !error.empty());
        // Only the case with four options and their values has eight arguments. The client limit
        // is not among them and must keep its default of 4.
        if (c.args.size() == 8 && c.outcome == portcheck::ParseOutcome::Run) {
            EXPECT_EQ(8082, o.port);
            EXPECT_EQ("127.0.0.1", o.listenAddress);
            EXPECT_EQ(10, o.maxPorts);
            EXPECT_EQ(7, o.maxConnections);
            EXPECT_EQ(4, o.maxClientConnections);
        }
    }
}

TEST(PortcheckCommand, HelpAndVersion)
{
    std::string out;
    ASSERT_EQ(0, lumotest::RunCapture({LUMO_PORTCHECKD_PATH, "--help"}, out));
    for (const char *part : {"NAME", "SYNOPSIS", "PROTOCOL", "--max-client-requests", "EXIT STATUS"})
        EXPECT_NE(std::string::npos, out.find(part)) << part;
    ASSERT_EQ(0, lumotest::RunCapture({LUMO_PORTCHECKD_PATH, "--version"}, out));
    // The name has to come first and some digit has to follow, so the test does not depend on a
    // particular version number.
    EXPECT_EQ(0u, out.find("portcheckd "));
    EXPECT_NE(std::string::npos, out.find_first_of("0123456789"));
    std::string err;
    // The -1 is taken as the value of --port, not as another option, so the complaint is about its
    // range. A bad command line exits with status 2.
    EXPECT_EQ(2, lumotest::RunCapture({LUMO_PORTCHECKD_PATH, "--port", "-1"}, out, &err));
    EXPECT_NE(std::string::npos, err.find("--port needs a number from 1 to 65535"));
}

// The unit's sandboxing, as systemd rates it (lower is better; 2.0 and below is "OK" with room).
TEST(PortcheckUnit, SandboxingRatesTwoOrBetter)
{
    if (access("/usr/bin/systemd-analyze", X_OK) != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    std::ifstream in(std::string(LUMO_SOURCE_DIR) + "/tools/portcheckd/portcheckd.service.in");
    std::stringstream text;
    text << in.rdbuf();
    std::string unit = text.str();
    ASSERT_FALSE(unit.empty());
    const std::string placeholder = "@CMAKE_INSTALL_FULL_SBINDIR@";
    // The unit is a template whose directory CMake fills in at configuration. The test puts a real
    // path there, so that systemd-analyze gets a complete unit file.
    ASSERT_NE(std::string::npos, unit.find(placeholder));
    unit.replace(unit.find(placeholder), placeholder.size(), "/usr/sbin");
    lumotest::TestRoot root;
    root.WriteFile("/portcheckd.service", unit);
    std::string out, err;
    int status = lumotest::RunCapture(
        {"/usr/bin/systemd-analyze", "security", "--offline=true", root.Path("/portcheckd.service")}, out, &err);
    // A failure that mentions "offline" means this version lacks the option, which says nothing
    // about the unit. Any other failure goes on and shows up as the missing marker below.
    if (status != 0 && err.find("offline") != std::string::npos)
        GTEST_SKIP() << "this systemd-analyze cannot rate a unit file offline: " << err;
    const std::string marker = "Overall exposure level for portcheckd.service: ";
    size_t at = out.find(marker);
    ASSERT_NE(std::string::npos, at) << out << err;
    // atof stops at the first character that is not part of the number, so the rating word after
    // it does no harm.
    double exposure = atof(out.c_str() + at + marker.size());
    EXPECT_LE(exposure, 2.0) << out;
}

// ---- the server on loopback ----

sockaddr_in At(const std::string &ip, int port)
{
    // Takes the port in host order. Port 0 lets the kernel choose one at bind, which Target and
    // Connect rely on.
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, ip.c_str(), &sin.sin_addr);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
}

// Returns an open socket that the caller has to close, or -1. Only a stream socket is put into the
// listening state; a datagram socket receives as soon as it is bound.
int Bound(int type, const std::string &ip, int port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    // Has to come before bind to have an effect. It lets a port be bound again while earlier
    // connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sin = At(ip, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || (type == SOCK_STREAM && listen(fd, 16) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

int LocalPort(int fd)
{
    sockaddr_in sin;
    socklen_t len = sizeof(sin);
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    return ntohs(sin.sin_port);
}

// A TCP listener and a UDP socket on one port of one address: what a device listens on.
struct Target {
    // With port 0 the kernel picks the TCP port, and the UDP socket then takes the same number. If
    // the TCP part fails, port stays 0, which is what the tests check for.
    Target(const std::string &ip, int port = 0)
    {
        tcp = Bound(SOCK_STREAM, ip, port);
        this->port = tcp >= 0 ? LocalPort(tcp) : 0;
        udp = Bound(SOCK_DGRAM, ip, this->port);
    }
    ~Target()
    {
        close(tcp);
        close(udp);
    }
    // Connections taken and datagrams received within the time.
    int Connections(int ms)
    {
        int n = 0;
        struct pollfd p = {tcp, POLLIN, 0};
        // The first wait lasts the given time and the later ones 200 ms, so a surplus connection
        // is still counted without waiting the full time again.
        while (poll(&p, 1, ms) == 1) {
            int c = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                close(c);
                ++n;
            }
            ms = 200;
        }
        return n;
    }
    int Datagrams(int ms)
    {
        int n = 0;
        char buf[64];
        struct pollfd p = {udp, POLLIN, 0};
        while (poll(&p, 1, ms) == 1 && recv(udp, buf, sizeof(buf), 0) >= 0) {
            ++n;
            // The server repeats a datagram after about a second, so the next wait has to be
            // longer than that to catch it.
            ms = 1500;
        }
        return n;
    }
    int tcp = -1, udp = -1, port = 0;
};

// Runs the real server as a child process and talks to it over loopback. Start has to come before
// Connect and Ask, which use the address and port it stores; TearDown stops the server.
class Portcheckd : public lumotest::RootTest {
protected:
    void Start(std::vector<std::string> extra = {}, const std::string &listen = "127.0.0.1")
    {
        listen_ = listen;
        // Borrowed only to learn a port number that is free. Its UDP socket may stay open
        // meanwhile, as TCP and UDP ports are separate.
        Target probe(listen);
        port_ = probe.port;  // free a moment ago
        close(probe.tcp);
        // The destructor closes tcp again when Start ends. Without the -1 it could hit another
        // descriptor that got the same number in between.
        probe.tcp = -1;
        std::vector<std::string> args = {LUMO_PORTCHECKD_PATH, "--listen", listen, "--port",
                                         std::to_string(port_)};
        args.insert(args.end(), extra.begin(), extra.end());
        log_ = root.Path("/portcheckd.log");
        pid_ = fork();
        if (pid_ == 0) {
            int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            // The server reports on standard error, so this puts its messages into the file that
            // Log reads.
            dup2(fd, 2);
            std::vector<char *> argv;
            for (std::string &a : args)
                argv.push_back(&a[0]);
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            // Reached only when execv failed. _exit leaves out the exit handlers and buffered
            // output that the child copied from the test process.
            _exit(127);
        }
        // Waits at most 50 * 20 ms, one second, for the server to report that it listens.
        // Connecting earlier could be refused.
        for (int i = 0; i < 50 && Log().find("listening") == std::string::npos; ++i)
            usleep(20000);
        ASSERT_NE(std::string::npos, Log().find("listening")) << Log();
    }
    void TearDown() override
    {
        // The guard matters: pid_ is -1 when no server was started, and kill with -1 would signal
        // every process the user may signal.
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
            // SIGTERM has to end in a normal exit with status 0. A server that crashed during the
            // test is noticed here as well.
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << Log();
        }
    }
    std::string Log() const
    {
        // Reads the file anew on each call, so lines written since the last call are seen.
        std::ifstream in(log_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // Connects from the address; -1 when the connection could not be made.
    int Connect(const std::string &from)
    {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in src = At(from, 0), dst = At(listen_, port_);
        if (bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src)) != 0 ||
            connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) != 0) {
            close(fd);
            return -1;
        }
        return fd;
    }
    // Closing the connection marks the end of a request that has no line end. It returns void
    // because the ASSERT macros need that.
    void Ask(const std::string &from, const std::string &text)
    {
        int fd = Connect(from);
        ASSERT_GE(fd, 0);
        // The server may have closed already, for instance on a refusal. MSG_NOSIGNAL turns that
        // into an error instead of a SIGPIPE that would end the test program.
        ASSERT_EQ(static_cast<ssize_t>(text.size()), send(fd, text.data(), text.size(), MSG_NOSIGNAL));
        close(fd);
    }
    // True when the server closed the connection within the time.
    static bool ClosedWithin(int fd, int ms)
    {
        struct pollfd p = {fd, POLLIN, 0};
        char c;
        // An end of stream or an error such as a reset counts as closed; a byte received does not.
        return poll(&p, 1, ms) == 1 && read(fd, &c, 1) <= 0;
    }

    std::string listen_;
    int port_ = 0;
    pid_t pid_ = -1;
    std::string log_;
};

TEST_F(Portcheckd, ReachesTcpAndUdpPortsAtTheRequesterOnly)
{
    Start();
    Target mine("127.0.0.2");
    ASSERT_GT(mine.port, 0);
    Target bystander("127.0.0.3", mine.port);  // same ports at another address
    ASSERT_GE(bystander.tcp, 0);
    // One port asked for twice, over TCP and, with the minus sign, over UDP.
    Ask("127.0.0.2", std::to_string(mine.port) + ",-" + std::to_string(mine.port));
    EXPECT_EQ(1, mine.Connections(3000));
    EXPECT_EQ(2, mine.Datagrams(3000));  // sent twice, a second apart
    // A short wait will do: the lines above have already waited out the repeat, so anything sent
    // here would be queued by now.
    EXPECT_EQ(0, bystander.Connections(100));
    EXPECT_EQ(0, bystander.Datagrams(100));
    EXPECT_NE(std::string::npos, Log().find("client 127.0.0.2: 1 tcp (1 reached"));
}

TEST_F(Portcheckd, RefusedRequestsReachNothing)
{
    // The default of four at once could turn some of them away before their text is looked at.
    Start({"--max-client-connections", "10"});  // six texts sent at once
    Target mine("127.0.0.2");
    const std::string p = std::to_string(mine.port);
    // Several texts name the open port next to something invalid, before it or after it, so
    // reaching the port would mean that part of a bad request was carried out. The third has 126
    // entries, one too many.
    const std::string texts[] = {"127.0.0.3:" + p, p + ",127.0.0.3", Ports(1, 125) + "," + p, "", p + ",0",
                                 std::string(2000, '1')};
    for (const std::string &t : texts)
        Ask("127.0.0.2", t);
    // The long wait gives a wrong connection time to arrive before the test concludes that there
    // was none.
    EXPECT_EQ(0, mine.Connections(1500));
    EXPECT_EQ(0, mine.Datagrams(100));
    std::string log = Log();
    for (const char *why : {"bad entry", "more than 125 ports", "empty request", "longer than 1024 bytes"})
        EXPECT_NE(std::string::npos, log.find(why)) << why << "\n" << log;
}

TEST_F(Portcheckd, SlowClientNeitherBlocksOthersNorStaysForever)
{
    Start({"--read-timeout", "4000"});
    int slow = Connect("127.0.0.4");
    ASSERT_GE(slow, 0);
    ASSERT_EQ(1, send(slow, "8", 1, MSG_NOSIGNAL));  // and then nothing more
    Target other("127.0.0.5");
    auto t0 = std::chrono::steady_clock::now();
    Ask("127.0.0.5", std::to_string(other.port));
    // The 3500 ms allowed below are less than the slow client's 4000 ms. A server that read one
    // client at a time could not answer until the slow one had timed out.
    EXPECT_EQ(1, other.Connections(3000));
    // Served while the slow one still holds its connection.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(3500));
    // The server has to drop the silent client by itself. The wait is twice the time-out to leave
    // room on a busy machine.
    EXPECT_TRUE(ClosedWithin(slow, 8000));
    close(slow);
    EXPECT_NE(std::string::npos, Log().find("client 127.0.0.4: request refused: not complete within 4000 ms"));
}

TEST_F(Portcheckd, ClientOverItsShareIsCutOffOthersAreServed)
{
    Start({"--max-client-connections", "2", "--max-client-requests", "3", "--read-timeout", "8000"});
    // At once: two open requests are its share; a third connection is closed at once.
    int a = Connect("127.0.0.6"), b = Connect("127.0.0.6");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    // Gives the server time to take in a and b, so that c is the one found over the share.
    usleep(100000);
    int c = Connect("127.0.0.6");
    ASSERT_GE(c, 0);
    EXPECT_TRUE(ClosedWithin(c, 4000));  // long before the read time-out
    close(c);
    Target other("127.0.0.7");
    Ask("127.0.0.7", std::to_string(other.port));
    EXPECT_EQ(1, other.Connections(3000));
    close(a);  // empty requests: refused, and the share is free again
    close(b);
    // The server needs a moment to notice the closed connections and free their slots; asking at
    // once could still be refused.
    usleep(200000);

    // Per minute: two requests were admitted already, one more is, then none.
    Target mine("127.0.0.6");
    // The third admitted request of this minute, after a and b. The refused c did not count, or
    // this one would be over the limit of 3.
    Ask("127.0.0.6", std::to_string(mine.port));
    EXPECT_EQ(1, mine.Connections(3000));
    // The fourth request is over the minute's limit although no other is open, so nothing may
    // reach the port.
    Ask("127.0.0.6", std::to_string(mine.port));
    EXPECT_EQ(0, mine.Connections(1000));
    Ask("127.0.0.7", std::to_string(other.port));
    EXPECT_EQ(1, other.Connections(3000));
    std::string log = Log();
    EXPECT_NE(std::string::npos, log.find("client 127.0.0.6 refused: too many requests at once"));
    // The minute's refusals after the first are counted, not logged one by one.
    EXPECT_EQ(std::string::npos, log.find("client 127.0.0.6 refused: too many requests per minute")) << log;
}

// The source of every datagram a socket receives within the time.
std::vector<sockaddr_in> DatagramSources(int fd, int ms)
{
    std::vector<sockaddr_in> from;
    char buf[64];
    struct pollfd p = {fd, POLLIN, 0};
    while (poll(&p, 1, ms) == 1) {
        sockaddr_in sin;
        socklen_t len = sizeof(sin);
        if (recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<sockaddr *>(&sin), &len) < 0)
            break;
        from.push_back(sin);
        // Longer than the second between a datagram and its repeat, so both end up in the result.
        ms = 1500;
    }
    return from;
}

std::string Text(const sockaddr_in &sin)
{
    // Stays "?" if the address cannot be written as text.
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &sin.sin_addr, text, sizeof(text));
    return text;
}

// A device's connection tracking keeps steering datagrams of one source port where the first
// ones went, so a test repeated at once must come from new source ports. And the answers leave
// from the address the request came in on, as a device's firewall expects the server there.
TEST_F(Portcheckd, EachRequestSendsFromItsOwnPortAndTheListenAddress)
{
    Start({}, "127.0.0.9");
    Target mine("127.0.0.2");
    ASSERT_GT(mine.port, 0);
    const std::string text = std::to_string(mine.port) + ",-" + std::to_string(mine.port);
    std::vector<uint16_t> firstPorts;
    for (int round = 0; round < 2; ++round) {
        Ask("127.0.0.2", text);
        struct pollfd p = {mine.tcp, POLLIN, 0};
        // Waiting first keeps accept4 from blocking the test for good when no connection comes.
        ASSERT_EQ(1, poll(&p, 1, 3000));
        sockaddr_in peer;
        socklen_t len = sizeof(peer);
        int c = accept4(mine.tcp, reinterpret_cast<sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        ASSERT_GE(c, 0);
        close(c);
        EXPECT_EQ("127.0.0.9", Text(peer));
        std::vector<sockaddr_in> from = DatagramSources(mine.udp, 3000);
        // Two are required, the datagram and its repeat, because both are indexed below.
        ASSERT_EQ(2u, from.size()) << "round " << round;
        for (const sockaddr_in &f : from)
            EXPECT_EQ("127.0.0.9", Text(f));
        // One request: one source port for its datagram and its repeat.
        EXPECT_EQ(from[0].sin_port, from[1].sin_port);
        if (round == 0)
            firstPorts.push_back(from[0].sin_port);
        else
            EXPECT_NE(firstPorts[0], from[0].sin_port) << "the retest came from the first test's port";
    }
}

TEST_F(Portcheckd, LimitHoldsForTheTextUpToItsLineEnd)
{
    Start();
    Target mine("127.0.0.2");
    ASSERT_GT(mine.port, 0);
    // Repeats are reached once, so this text is valid but for its length (written in one piece,
    // read by the server in several).
    std::string text = std::to_string(mine.port);
    // Adds the same port until the text is at least 1400 bytes, well over the limit of 1024.
    while (text.size() < 1400)
        text += "," + std::to_string(mine.port);
    Ask("127.0.0.2", text + "\n");
    EXPECT_EQ(0, mine.Connections(1500));
    EXPECT_NE(std::string::npos, Log().find("client 127.0.0.2: request refused: longer than 1024 bytes")) << Log();
    // Exactly the limit, line end included, is served: the port, then ",1" repeated (one port
    // reached once), and ",22" where the length needs an odd filler.
    text = std::to_string(mine.port);
    // Each ",1" adds two characters, so the gap up to 1023 must be even. A five-digit port leaves
    // 1018, which is 509 times ",1"; a four-digit one leaves 1019, and ",22" brings that to 1016.
    if ((1023 - text.size()) % 2 != 0)
        text += ",22";
    while (text.size() < 1023)
        text += ",1";
    // With the line end added below this is exactly 1024 bytes, the longest request that is
    // served.
    ASSERT_EQ(1023u, text.size());
    Ask("127.0.0.2", text + "\n");
    EXPECT_EQ(1, mine.Connections(3000));
}

TEST_F(Portcheckd, ManyAddressesOfOneNetworkShareItsSlots)
{
    // Each address opens a single connection, well within a client's own share, so only the
    // network limit can refuse the third.
    Start({"--max-network-connections", "2", "--read-timeout", "8000"});
    int a = Connect("127.0.0.10"), b = Connect("127.0.0.11");
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    usleep(100000);
    int c = Connect("127.0.0.12");  // a third address of 127.0.0.0/24
    ASSERT_GE(c, 0);
    EXPECT_TRUE(ClosedWithin(c, 4000));
    close(c);
    Target other("127.0.1.5");  // another network is served meanwhile
    ASSERT_GT(other.port, 0);
    Ask("127.0.1.5", std::to_string(other.port));
    EXPECT_EQ(1, other.Connections(3000));
    close(a);
    close(b);
    usleep(200000);
    // The address refused before is served once the other two have given up their slots.
    Target mine("127.0.0.12");
    Ask("127.0.0.12", std::to_string(mine.port));
    EXPECT_EQ(1, mine.Connections(3000));
    EXPECT_NE(std::string::npos, Log().find("client 127.0.0.12 refused: too many requests at once from its network"))
        << Log();
}

// Listening on IPv6: the requester is reached at its IPv6 address, from the server's.
TEST_F(Portcheckd, ReachesAnIpv6Requester)
{
    // The steps are written out because the helpers above, Start included, handle only IPv4. Port
    // 0 in the zeroed address lets the kernel choose.
    int tcp = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 at;
    memset(&at, 0, sizeof(at));
    at.sin6_family = AF_INET6;
    at.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(at);
    // Skips before a server is started. On success getsockname has put the chosen port into at,
    // and the UDP socket below is bound to that same port.
    if (tcp < 0 || bind(tcp, reinterpret_cast<sockaddr *>(&at), sizeof(at)) != 0 || listen(tcp, 4) != 0 ||
        getsockname(tcp, reinterpret_cast<sockaddr *>(&at), &len) != 0)
        GTEST_SKIP() << "no IPv6 loopback here";
    int udp = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(0, bind(udp, reinterpret_cast<sockaddr *>(&at), sizeof(at)));
    const std::string port = std::to_string(ntohs(at.sin6_port));

    // The server's port: any free one of ::1.
    int probe = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in6 server = at;
    server.sin6_port = 0;
    ASSERT_EQ(0, bind(probe, reinterpret_cast<sockaddr *>(&server), sizeof(server)));
    len = sizeof(server);
    ASSERT_EQ(0, getsockname(probe, reinterpret_cast<sockaddr *>(&server), &len));
    // The port has to be free again before the server binds it.
    close(probe);
    std::vector<std::string> args = {LUMO_PORTCHECKD_PATH, "--listen", "::1", "--port",
                                     std::to_string(ntohs(server.sin6_port))};
    log_ = root.Path("/portcheckd.log");
    // Stored in the fixture's pid_, so TearDown stops this server like one started by Start.
    pid_ = fork();
    if (pid_ == 0) {
        int fd = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 2);
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (int i = 0; i < 50 && Log().find("listening") == std::string::npos; ++i)
        usleep(20000);
    int c = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // No source is bound here: a connection to ::1 comes from ::1 by itself, which makes that the
    // requester's address.
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr *>(&server), sizeof(server))) << Log();
    std::string text = port + ",-" + port;
    ASSERT_EQ(static_cast<ssize_t>(text.size()), send(c, text.data(), text.size(), MSG_NOSIGNAL));
    close(c);
    struct pollfd p = {tcp, POLLIN, 0};
    ASSERT_EQ(1, poll(&p, 1, 3000)) << Log();
    int conn = accept4(tcp, nullptr, nullptr, SOCK_CLOEXEC);
    EXPECT_GE(conn, 0);
    close(conn);
    char buf[64];
    struct pollfd q = {udp, POLLIN, 0};
    // One datagram proves that the requester was reached; the repeat is left to the IPv4 tests.
    EXPECT_EQ(1, poll(&q, 1, 3000));
    EXPECT_LT(0, recv(udp, buf, sizeof(buf), 0));
    close(tcp);
    close(udp);
    // The server may log the result later than the datagram arrives, so this waits up to 100 * 30
    // ms, three seconds, and stops as soon as the line is there.
    for (int i = 0; i < 100 && Log().find("client ::1: 1 tcp (1 reached") == std::string::npos; ++i)
        usleep(30000);
    EXPECT_NE(std::string::npos, Log().find("client ::1: 1 tcp (1 reached")) << Log();
}

}  // namespace
