// Root prefix, settings, log sinks, hashes, lists, address test, default gateway.
#include "TestRoot.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumopf.h"
#include "lumoplatform/vlibc.h"

using lumotest::RootTest;

// Exercises the platform helpers against the fixture's temporary root: paths, settings, logs,
// string hashes and lists, address checks and the default gateway. Most tests write a file under
// that root, call a helper with the unprefixed path and compare the result, so they depend on the
// helpers resolving names through lumo::RootPath. The containers and the address check work purely
// in memory.
class PlatformBasicsTest : public RootTest {};

TEST_F(PlatformBasicsTest, PathsGoUnderTheRoot)
{
    EXPECT_EQ(root.Dir() + "/etc/portforward/rule.conf", lumo::RootPath("/etc/portforward/rule.conf"));
    EXPECT_EQ("relative", lumo::RootPath("relative"));
    char small[8];
    // The prefixed path cannot fit in 8 bytes, so the call must fail instead of handing back a
    // truncated path that names another file.
    EXPECT_EQ(-1, LUMOPathGet("/etc/portforward/rule.conf", small, sizeof(small)));
}

// A caller's path must not climb out of the root: the root confines every file it names.
TEST_F(PlatformBasicsTest, PathsWithDotDotComponentsAreRefused)
{
    // The file exists where the escaping path would resolve, so the failures below come from the
    // ".." component and not from a missing file.
    root.WriteFile("/etc/portforward/rule.conf", "[1]\nenabled=\"1\"\n");
    const std::string escaping = "/etc/../etc/portforward/rule.conf";
    EXPECT_EQ("", lumo::RootPath(escaping));
    EXPECT_TRUE(root.Logged("path [/etc/../etc/portforward/rule.conf] with a \"..\" component refused"));
    char out[4096];
    EXPECT_EQ(-1, LUMOPathGet(escaping.c_str(), out, sizeof(out)));
    EXPECT_EQ(nullptr, LUMOPFRuleGetByPath(escaping.c_str()));
    EXPECT_GT(0, VLIBCFileSetKeyValue("/tmp/../tmp/x", "k", "v", 0));
    EXPECT_GT(0, VLIBCFileWriteAtomic("/tmp/..", "x", 1, 0644));
    EXPECT_GT(0, VLIBCExecl("/sbin/../bin/true", 0, "true", nullptr));
    EXPECT_EQ("", lumo::RootPath("../outside"));
    // The refused writes must leave nothing behind, not even a temporary file.
    EXPECT_EQ((std::vector<std::string>{}), root.List("/tmp"));

    // Names that only contain dots are no ".." components.
    for (const char *fine : {"/etc/a..b", "/etc/...", "/etc/.hidden", "/etc/..x/y"})
        EXPECT_EQ(root.Dir() + fine, lumo::RootPath(fine)) << fine;
}

TEST_F(PlatformBasicsTest, SettingsComeFromTheFileOrTheirDefaults)
{
    char buf[256];
    ASSERT_GE(LUMOSettingGet("test_wan_ip", buf, sizeof(buf)), 0);
    EXPECT_STREQ("8.8.8.8", buf);
    // Zero is a known setting with an empty value, while -1 below is an unknown name; callers can
    // tell them apart.
    EXPECT_EQ(0, LUMOSettingGet("upnp_igd_url", buf, sizeof(buf)));
    EXPECT_EQ(-1, LUMOSettingGet("no_such_setting", buf, sizeof(buf)));
    // The defaults were already read above, so this also proves that a later change to the file is
    // picked up within the same process.
    root.WriteFile("/etc/portforward/settings.conf", "test_wan_ip=\"100.128.77.2\"\nupnp_igd_url=\"http://x/d.xml\"\n");
    EXPECT_EQ("100.128.77.2", lumo::SettingGet("test_wan_ip"));
    ASSERT_GT(LUMOSettingGet("upnp_igd_url", buf, sizeof(buf)), 0);
    EXPECT_STREQ("http://x/d.xml", buf);
}

TEST_F(PlatformBasicsTest, LogLinesCarryLevelAndMessage)
{
    LUMOPFDLog(3, "(%s:%d)first %s", "src/x", 12, "one");
    LUMORouterDebugLog(7, "(%s:%d)second\n", "src/y", 3);
    // Both loggers end up in one log, and a message gives one line whether or not it ends in a
    // newline.
    EXPECT_EQ((std::vector<std::string>{"3 (src/x:12)first one", "7 (src/y:3)second"}), root.LogLines());
    EXPECT_TRUE(root.Logged("first one"));
}

TEST_F(PlatformBasicsTest, HashKeepsOrderAndReplacesInPlace)
{
    VLIBSZHASH *hash = VLIBCSzHashAlloc(1024);
    VLIBCSzHashSetValue(&hash, "b", "1");
    VLIBCSzHashSetValue(&hash, "a", "2");
    // Setting "b" again keeps its position, so the order stays b, a with a count of 2 and index 2
    // is past the end.
    VLIBCSzHashSetValue(&hash, "b", "3");
    EXPECT_EQ(2, VLIBCSzHashCount(hash));
    EXPECT_STREQ("b", VLIBCSzHashKeyAt(hash, 0));
    EXPECT_STREQ("3", VLIBCSzHashGetValue(hash, "b"));
    EXPECT_EQ(nullptr, VLIBCSzHashGetValue(hash, "c"));
    EXPECT_EQ(nullptr, VLIBCSzHashKeyAt(hash, 2));
    VLIBCSzHashRemove(hash, "b");
    EXPECT_STREQ("a", VLIBCSzHashKeyAt(hash, 0));
    VLIBCSzHashFree(hash);
}

TEST_F(PlatformBasicsTest, ListGrowsAndRemoves)
{
    VLIBSZLIST *list = VLIBCSzListAlloc(2);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(0, VLIBCSzListPush(&list, std::to_string(i).c_str()));
    EXPECT_EQ(40, list->nItem);
    // Removal shifts the rest down: of 40 items 39 remain, "1" moves to index 0 and the last valid
    // index is 38.
    ASSERT_EQ(0, VLIBCSzListRemove(list, 0));
    EXPECT_STREQ("1", VLIBCSzListGet(list, 0));
    EXPECT_EQ(nullptr, VLIBCSzListGet(list, 39));
    EXPECT_EQ(-1, VLIBCSzListRemove(list, 39));
    VLIBCSzListRemoveAll(list);
    EXPECT_EQ(0, list->nItem);
    VLIBCSzListFree(list);
}

TEST(PlatformAddress, IpAddressTest)
{
    struct Case {
        const char *text;
        bool ip;
    };
    // "1.2.3" matters because inet_aton would accept such a short form; here an IPv4 address needs
    // all four parts.
    const Case cases[] = {{"192.168.1.1", true}, {"0.0.0.0", true}, {"::1", true}, {"256.1.1.1", false},
                          {"1.2.3", false},      {"", false},        {"host", false}};
    for (const Case &c : cases)
        EXPECT_EQ(c.ip, BlVLIBIsIpAddr(c.text) != 0) << c.text;
    EXPECT_FALSE(BlVLIBIsIpAddr(nullptr));
}

TEST_F(PlatformBasicsTest, DefaultGatewayFromTheRoutingTable)
{
    char gw[64];
    EXPECT_GT(0, LUMONetDefaultGatewayGet(gw, sizeof(gw)));
    root.SetDefaultRoute("192.168.77.1", "eth1");
    ASSERT_EQ(0, LUMONetDefaultGatewayGet(gw, sizeof(gw)));
    EXPECT_STREQ("192.168.77.1", gw);
    // A table whose only route is the local network has no default gateway.
    root.WriteFile("/proc/net/route",
                   "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
                   "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n");
    EXPECT_GT(0, LUMONetDefaultGatewayGet(gw, sizeof(gw)));
}
