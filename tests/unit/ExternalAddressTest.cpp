// The external address from the check server (on loopback here), the public-address test and
// the DNS servers of the resolver configuration.
#include "DetectSupport.hpp"

#include "lumoplatform/lumonetwan.h"
#include "lumoportmap/StatusApi.h"

#include <cstdlib>
#include <memory>

namespace {

using lumotest::LoopbackHttp;

class ExternalAddress : public lumotest::RootTest {
protected:
    // Replaces the whole settings file, so the last server named is the only one in force.
    void UseServer(const std::string &server)
    {
        root.WriteFile("/etc/portforward/settings.conf", "external_ip_server=\"" + server + "\"\n");
    }
    std::string Fetch()
    {
        // The address is heap memory that the caller frees. The returned string is built before
        // the pointer is released, and a null result becomes "(none)" so that rows can compare
        // plain text.
        std::unique_ptr<char, void (*)(void *)> address(LUMOExternalIPGet(), free);
        return address ? address.get() : "(none)";
    }
};

TEST_F(ExternalAddress, AnswerMustBeOneAddressWithinTheSizeCap)
{
    // The server error row carries a valid address in its body, so only the status can reject it.
    // The long row is one byte over the cap.
    struct {
        const char *name;
        std::string response;
        const char *address;
    } cases[] = {
        {"plain", LoopbackHttp::Ok("198.51.100.20"), "198.51.100.20"},
        {"white space around", LoopbackHttp::Ok("  198.51.100.20\r\n"), "198.51.100.20"},
        {"not an address", LoopbackHttp::Ok("<html>hello</html>"), "(none)"},
        {"IPv6 on the IPv4 query", LoopbackHttp::Ok("2001:db8::1"), "(none)"},
        {"server error", "HTTP/1.1 500 Oops\r\nContent-Length: 13\r\n\r\n198.51.100.20", "(none)"},
        {"too long", LoopbackHttp::Ok(std::string(LUMO_EXTERNAL_IP_MAX_ANSWER + 1, '1')), "(none)"},
        // Addresses that cannot be the device's public one.
        {"unspecified", LoopbackHttp::Ok("0.0.0.0"), "(none)"},
        {"broadcast", LoopbackHttp::Ok("255.255.255.255"), "(none)"},
        {"private", LoopbackHttp::Ok("10.0.0.5"), "(none)"},
        {"shared (carrier-grade NAT)", LoopbackHttp::Ok("100.64.1.1"), "(none)"},
    };
    for (const auto &c : cases) {
        // Each row has its own server, and the setting is written after it is up because the URL
        // is known only then.
        LoopbackHttp server(c.response);
        UseServer(server.Url());
        EXPECT_EQ(c.address, Fetch()) << c.name;
    }
    bool capLogged = false;
    bool notPublicLogged = false;
    // The port in the logged URL differs from run to run, so the messages are matched from the
    // part after it.
    for (const auto &m : root.LogMessages()) {
        capLogged = capLogged || m.find("/ answered more than 256 bytes") != std::string::npos;
        notPublicLogged = notPublicLogged || m.find("/ answered 100.64.1.1, which is not a public address") !=
                                                 std::string::npos;
    }
    EXPECT_TRUE(capLogged);
    EXPECT_TRUE(notPublicLogged);
}

TEST_F(ExternalAddress, HostAndPortSettingBecomesAnHttpUrl)
{
    LoopbackHttp server(LoopbackHttp::Ok("198.51.100.21\n"));
    UseServer("127.0.0.1:" + std::to_string(server.Port()));
    EXPECT_EQ("198.51.100.21", Fetch());
}

TEST_F(ExternalAddress, NoServerGivesNoAddressAndALogLine)
{
    // Nothing listens on this port, so the query fails at the connection.
    UseServer("127.0.0.1:" + std::to_string(lumotest::ClosedLoopbackPort()));
    EXPECT_EQ("(none)", Fetch());
    ASSERT_FALSE(root.LogMessages().empty());
    EXPECT_NE(std::string::npos, root.LogMessages().back().find("external IPv4 address query of http://127.0.0.1:"));
}

TEST_F(ExternalAddress, StartKeepsTheOutcomeForTheReaders)
{
    // The filler shows that a failed read empties the buffer and does not leave the old text.
    char out[64] = "junk";
    EXPECT_EQ(-1, LUMOGetExternalIP(out, sizeof(out)));  // never started
    EXPECT_STREQ("", out);
    {
        // The server is gone before the address is read, so the readers must answer from the
        // stored outcome and cannot ask again.
        LoopbackHttp server(LoopbackHttp::Ok("198.51.100.22\n"));
        UseServer(server.Url());
        EXPECT_EQ(0, LUMOStartGetExternalIP());
    }
    EXPECT_EQ(0, LUMOGetExternalIP(out, sizeof(out)));
    EXPECT_STREQ("198.51.100.22", out);
    EXPECT_EQ(-1, LUMOGetExternalIPv6(out, sizeof(out)));  // a loopback IPv4 server has no IPv6 side
    // The address has 13 characters and needs 14 bytes with its terminator.
    char small[8];
    EXPECT_EQ(-1, LUMOGetExternalIP(small, sizeof(small)));  // never a cut address

    // Whatever else the file holds is no address.
    root.WriteFile(LUMO_EXTERNAL_IP_STATE_FILE, "ipv4=\"-rf /\"\nipv6=\"198.51.100.22\"\n");
    // Each value fails under its own key: the first is no address at all, and the second is a
    // valid IPv4 address stored where IPv6 is expected.
    EXPECT_EQ(-1, LUMOGetExternalIP(out, sizeof(out)));
    EXPECT_EQ(-1, LUMOGetExternalIPv6(out, sizeof(out)));
    // Nor is an address that cannot be public, whoever wrote it.
    for (const char *address : {"0.0.0.0", "255.255.255.255", "10.0.0.5", "100.64.1.1"}) {
        // The IPv6 value is a unique local address, so both families are refused in each round.
        root.WriteFile(LUMO_EXTERNAL_IP_STATE_FILE, std::string("ipv4=\"") + address + "\"\nipv6=\"fd00::1\"\n");
        EXPECT_EQ(-1, VLibGetExternalIP(out, sizeof(out))) << address;
        EXPECT_STREQ("", out) << address;
        EXPECT_EQ(-1, VLibGetExternalIPv6(out, sizeof(out))) << address;
    }

    // A failed query replaces the old outcome: no stale address is handed out.
    UseServer("127.0.0.1:" + std::to_string(lumotest::ClosedLoopbackPort()));
    EXPECT_EQ(-1, LUMOStartGetExternalIP());
    EXPECT_EQ(-1, LUMOGetExternalIP(out, sizeof(out)));
}

TEST(ExternalAddressTest, PublicAddresses)
{
    struct {
        const char *ip;
        int external;
    } cases[] = {
        {"198.51.100.20", 1}, {"100.128.77.1", 1}, {"8.8.8.8", 1},       {"192.168.1.1", 0},
        {"10.1.2.3", 0},      {"172.16.0.1", 0},   {"100.64.0.1", 0},    {"127.0.0.1", 0},
        {"0.0.0.0", 0},       {"224.0.0.1", 0},    {"255.255.255.255", 0}, {"2a00:1450::1", 1},
        {"fe80::1", 0},       {"fd00::1", 0},      {"::1", 0},           {"::ffff:10.0.0.1", 0},
        {"::ffff:8.8.4.4", 1}, {"not an ip", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.external, LUMOIsExternalIP(c.ip)) << c.ip;
    EXPECT_EQ(0, LUMOIsExternalIP(nullptr));
}

TEST_F(ExternalAddress, DnsServersOfTheResolverConfiguration)
{
    VLIBSZLIST *list = nullptr;
    EXPECT_LT(LUMONetDNSListGet(&list), 0);  // no resolv.conf
    // Covers extra spaces before and after an address, unrelated lines, and a nameserver line
    // without a value, which is not counted.
    root.WriteFile("/etc/resolv.conf",
                   "# comment\nsearch lan\nnameserver 100.128.77.2\nnameserver   192.168.77.1 \noptions timeout:1\n"
                   "nameserver\n");
    // The return value is the number of servers, kept in file order; a negative value means
    // failure.
    EXPECT_EQ(2, LUMONetDNSListGet(&list));
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("100.128.77.2", VLIBCSzListGet(list, 0));
    EXPECT_STREQ("192.168.77.1", VLIBCSzListGet(list, 1));
    // The list was allocated by the call and belongs to the caller.
    VLIBCSzListFree(list);
    EXPECT_LT(LUMONetDNSListGet(nullptr), 0);
}

}  // namespace
