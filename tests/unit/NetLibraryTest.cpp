// Network library: default route interface from the root's routing table, interface queries
// (on "lo", the one interface every machine has) and the private-address test.
#include "TestRoot.hpp"

#include "lumoplatform/lumonet.h"
#include "lumoplatform/vlibc.h"

#include <string>

namespace {

// The kernel's table starts with a title line, which the reader has to pass over before the
// tab-separated rows.
const char *const kRouteHeader = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

class NetLibraryTest : public lumotest::RootTest {};

TEST_F(NetLibraryTest, GatewayInterfaceIsThatOfTheDefaultRoute)
{
    // Starts with old text to show that a failed call empties the buffer, so a caller cannot
    // mistake a leftover for an interface.
    char ifName[64] = "stale";
    EXPECT_GT(0, LUMONetDefaultGatewayInterfaceGet(ifName, sizeof(ifName))) << "no routing table at all";
    EXPECT_STREQ("", ifName);

    root.SetDefaultRoute("192.168.77.1", "wan3");
    ASSERT_EQ(0, LUMONetDefaultGatewayInterfaceGet(ifName, sizeof(ifName)));
    EXPECT_STREQ("wan3", ifName);

    // Exactly the name or nothing: a cut name would be another interface.
    char small[4];
    // "wan3" needs five bytes with its terminator: four are refused with an error, five are
    // enough.
    EXPECT_GT(0, LUMONetDefaultGatewayInterfaceGet(small, sizeof(small)));
    EXPECT_EQ(VLIBC_ERR_BUFFER_TOO_SMALL, VLIBCErrGet());
    char fits[5];
    EXPECT_EQ(0, LUMONetDefaultGatewayInterfaceGet(fits, sizeof(fits)));
    EXPECT_GT(0, LUMONetDefaultGatewayInterfaceGet(nullptr, 16));
}

TEST_F(NetLibraryTest, OnlyAnUpDefaultRouteWithAGatewayCounts)
{
    // Addresses in the table are hexadecimal in little-endian byte order: 0100A8C0 is 192.168.0.1.
    // In the flags 1 means up, 2 gateway and 4 host, so 0003 is a usable gateway route, while 0001
    // and 0002 each lack one half. A default route has destination zero, which rules out the host
    // route with 0007.
    struct Case {
        const char *what;
        const char *rows;
        const char *iface;  // null: none
    } cases[] = {
        {"local network only", "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n", nullptr},
        {"default route without the gateway flag", "eth0\t00000000\t0100A8C0\t0001\t0\t0\t0\t00000000\t0\t0\t0\n",
         nullptr},
        {"default route that is down", "eth0\t00000000\t0100A8C0\t0002\t0\t0\t0\t00000000\t0\t0\t0\n", nullptr},
        {"a broken line before the route",
         "garbage\neth1\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n", "eth1"},
        {"first of two default routes",
         "eth1\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n"
         "eth2\t00000000\t0101A8C0\t0003\t0\t0\t10\t00000000\t0\t0\t0\n",
         "eth1"},
        {"a host route is no default route",
         "eth0\t0A00A8C0\t0100A8C0\t0007\t0\t0\t0\tFFFFFFFF\t0\t0\t0\n"
         "eth3\t00000000\t0100A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
         "eth3"},
    };
    for (const Case &c : cases) {
        root.WriteFile("/proc/net/route", std::string(kRouteHeader) + c.rows);
        char ifName[32] = {0};
        int r = LUMONetDefaultGatewayInterfaceGet(ifName, sizeof(ifName));
        // For a table without a usable route only the failing return is checked.
        if (c.iface == nullptr) {
            EXPECT_GT(0, r) << c.what;
        } else {
            EXPECT_EQ(0, r) << c.what;
            EXPECT_STREQ(c.iface, ifName) << c.what;
        }
    }
}

TEST_F(NetLibraryTest, GatewayAddressIsNeverCut)
{
    root.SetDefaultRoute("192.168.177.254");
    // The address has 15 characters, so 16 bytes hold it with its terminator and 15 do not.
    char exact[16], small[15];
    ASSERT_EQ(0, LUMONetDefaultGatewayGet(exact, sizeof(exact)));
    EXPECT_STREQ("192.168.177.254", exact);
    EXPECT_GT(0, LUMONetDefaultGatewayGet(small, sizeof(small)));
}

TEST(NetInterface, LoopbackInfo)
{
    LUMO_NET_IF_INFO info;
    // There is no test root here: the call asks the running system, where loopback has fixed
    // values and a hardware address of zeros.
    ASSERT_EQ(0, LUMONetIFGetInfoEx("lo", 0, &info));
    EXPECT_STREQ("lo", info.szName);
    EXPECT_STREQ("127.0.0.1", info.szIP);
    EXPECT_STREQ("255.0.0.0", info.szMask);
    EXPECT_STREQ("00:00:00:00:00:00", info.szMAC);
    EXPECT_EQ(1, info.blUp);
    EXPECT_EQ(1, LUMONetIsIFUp("lo"));
}

TEST(NetInterface, MissingOrBadInterface)
{
    LUMO_NET_IF_INFO info;
    EXPECT_GT(0, LUMONetIFGetInfoEx("lumonosuch0", 0, &info));
    EXPECT_EQ(VLIBC_ERR_NOT_FOUND, VLIBCErrGet());
    // The yes-or-no call has no error value; a missing interface simply counts as not up.
    EXPECT_EQ(0, LUMONetIsIFUp("lumonosuch0"));

    // Linux limits a name to 15 characters plus terminator. These are refused as bad parameters,
    // unlike a well-formed name that does not exist, which is not found.
    const char *const bad[] = {"", "a-name-longer-than-ifnamsiz", nullptr};
    for (const char *name : bad) {
        EXPECT_GT(0, LUMONetIFGetInfoEx(name, 0, &info)) << (name ? name : "(null)");
        EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet());
        EXPECT_EQ(0, LUMONetIsIFUp(name));
    }
    EXPECT_GT(0, LUMONetIFGetInfoEx("lo", 0, nullptr));
}

TEST(NetAddress, PrivateAddresses)
{
    struct Case {
        const char *ip;
        int isPrivate;
    } cases[] = {
        {"10.0.0.1", 1},       {"10.255.255.255", 1},  {"9.255.255.255", 0},   {"11.0.0.0", 0},
        {"172.16.0.1", 1},     {"172.31.255.255", 1},  {"172.15.255.255", 0},  {"172.32.0.0", 0},
        {"192.168.77.10", 1},  {"192.167.255.255", 0}, {"192.169.0.0", 0},     {"127.0.0.1", 1},
        {"169.254.10.20", 1},  {"169.253.0.1", 0},     {"100.64.0.1", 1},      {"100.127.255.255", 1},
        {"100.63.255.255", 0}, {"100.128.77.1", 0},    {"8.8.8.8", 0},         {"0.0.0.0", 0},
        {"", 0},               {"10.0.0", 0},          {"10.0.0.1 ", 0},       {"host", 0},
        {"::1", 0},            {"fd00::2", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.isPrivate, LUMONetIsPrivateIP(c.ip)) << c.ip;
    // Null is answered like text that is no address.
    EXPECT_EQ(0, LUMONetIsPrivateIP(nullptr));
}

}  // namespace
