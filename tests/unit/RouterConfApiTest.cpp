// The router configuration record: support texts, reading, writing with the databases'
// change-port answers and the daemon stops, the description record.
#include "DetectSupport.hpp"
#include "RouterDbFiles.hpp"

#include "lumoplatform/vlibccrypt.h"
#include "lumoportmap/RouterConfApi.h"

namespace {

using Strings = std::vector<std::string>;

// These tests write a gateway's record with VLibSetRouterConf and read it back through
// VLibGetRouterConf and VLibGetRouterDesc, checking the return code, the error code, the file text
// and the log. The fixture supplies a UPnP database, a recorded systemctl and, where a test asks
// for it, a router descriptor. A write takes the protocol support from the caller but the
// change-port answer from those sources, and then stops the daemons the router has no use for.
// Reading adds the rule limit for a UPnP router.
const char kGateway[] = "192.168.77.1";

// Shared setup and helpers. A test fills conf with Fill and Account, writes it with Set, then
// inspects the file with Has or Conf and the daemon stops with Stops.
class RouterConfApi : public lumotest::RootTest {
protected:
    void SetUp() override
    {
        root.SetDefaultRoute(kGateway, "lo");
        lumotest::InstallFakeSystemctl(root, false);
        // SimNet may change router ports, Fixed may not, and AirPort has no change-port key and an
        // empty model and version. The tests name these brands to choose an answer.
        lumotest::WriteUpnpDb(root, "[SimNet/R/1]\nsupport=\"yes\"\nsupport_change_port=\"yes\"\nmax=\"32\"\n"
                                    "[Fixed/R/1]\nsupport=\"yes\"\nsupport_change_port=\"no\"\nmax=\"8\"\n"
                                    "[AirPort//]\nsupport=\"yes\"\nmax=\"20\"\n");
        root.InstallRecorder("/usr/lumo/bin/lumoportforward", "syntax version=3\n");
        // Fields a test leaves alone must be empty strings, since the write refuses some of them
        // when they are empty.
        memset(&conf, 0, sizeof(conf));
    }
    // Sets these five fields and leaves the rest of conf as it was, so a second Fill in one test
    // keeps the earlier account, rule limit and change-port flag.
    void Fill(const char *brand, const char *model, const char *version, const char *upnp, const char *natpmp)
    {
        snprintf(conf.szBrand, sizeof(conf.szBrand), "%s", brand);
        snprintf(conf.szModel, sizeof(conf.szModel), "%s", model);
        snprintf(conf.szVersion, sizeof(conf.szVersion), "%s", version);
        snprintf(conf.szSupportUpnp, sizeof(conf.szSupportUpnp), "%s", upnp);
        snprintf(conf.szSupportNatpmp, sizeof(conf.szSupportNatpmp), "%s", natpmp);
    }
    void Account(const char *user, const char *pass, const char *type, const char *port)
    {
        snprintf(conf.szUser, sizeof(conf.szUser), "%s", user);
        snprintf(conf.szPass, sizeof(conf.szPass), "%s", pass);
        snprintf(conf.szConnType, sizeof(conf.szConnType), "%s", type);
        snprintf(conf.szConnPort, sizeof(conf.szConnPort), "%s", port);
    }
    // A script-driven router entry in the router database.
    void Descriptor(const char *changePort, int syntax)
    {
        // The path is built from brand, model and version, so a test must Fill the same "Script",
        // "S1", "2" for this entry to be found.
        root.WriteFile(lumotest::DescPath("Script", "S1", "2"),
                       "[global]\nsyntax version=\"" + std::to_string(syntax) + "\"\n[PF port page]\ntcp=\"1\"\n" +
                           "change router port=\"" + changePort + "\"\n");
    }
    int Set(bool lock = true) { return VLibSetRouterConf(kGateway, &conf, &err, lock, LUMO_PF_ROUTER_CONF_FILE); }
    std::string Conf() const { return root.ReadFile(LUMO_PF_ROUTER_CONF_FILE); }
    // The added newline ties the match to the end of a line, so a value with more text behind it
    // does not pass.
    bool Has(const std::string &line) const { return Conf().find(line + "\n") != std::string::npos; }
    Strings Stops() const
    {
        Strings out;
        // Keeps the calls that begin with the five characters "stop " and returns the daemon names
        // in the order they were stopped.
        for (const auto &c : root.Calls("/bin/systemctl"))
            if (c.compare(0, 5, "stop ") == 0)
                out.push_back(c.substr(5));
        return out;
    }

    LUMO_ROUTER_CONF conf;
    // Starts with a code that no test expects, so a call that leaves err unset is noticed.
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_MAX_RULE;
};

TEST(RouterSupportText, Conversions)
{
    struct {
        LUMO_ROUTER_SUPPORT value;
        const char *text;
    } both[] = {{LUMO_ROUTER_SUPPORT_NO, "no"}, {LUMO_ROUTER_SUPPORT_YES, "yes"}, {LUMO_ROUTER_SUPPORT_UNKNOWN, "unknown"}};
    for (const auto &c : both) {
        char out[16];
        EXPECT_EQ(0, VLibSupportEnumToString(out, sizeof(out), c.value));
        EXPECT_STREQ(c.text, out);
        LUMO_ROUTER_SUPPORT back = LUMO_ROUTER_SUPPORT_UNKNOWN;
        EXPECT_EQ(0, VLibSupportStringToEnum(&back, c.text));
        EXPECT_EQ(c.value, back);
    }
    char out[16];
    // A value outside the enum still succeeds and is written as "no".
    EXPECT_EQ(0, VLibSupportEnumToString(out, sizeof(out), static_cast<LUMO_ROUTER_SUPPORT>(7)));
    EXPECT_STREQ("no", out);
    // Three bytes hold two letters and the closing zero: "unknown" is cut to "un" and the call
    // still returns 0.
    char small[3];
    EXPECT_EQ(0, VLibSupportEnumToString(small, sizeof(small), LUMO_ROUTER_SUPPORT_UNKNOWN));
    EXPECT_STREQ("un", small);
    EXPECT_EQ(-1, VLibSupportEnumToString(nullptr, 8, LUMO_ROUTER_SUPPORT_YES));
    // Starts as YES so that the NO below must have been written by the call.
    LUMO_ROUTER_SUPPORT value = LUMO_ROUTER_SUPPORT_YES;
    EXPECT_EQ(0, VLibSupportStringToEnum(&value, "Yes"));  // letter case counts
    EXPECT_EQ(LUMO_ROUTER_SUPPORT_NO, value);
    EXPECT_EQ(-1, VLibSupportStringToEnum(nullptr, "yes"));
    EXPECT_EQ(-1, VLibSupportStringToEnum(&value, nullptr));
}

TEST_F(RouterConfApi, SupportTextMessages)
{
    LUMO_ROUTER_SUPPORT value;
    VLibSupportStringToEnum(&value, "Yes");
    char out[8];
    VLibSupportEnumToString(out, sizeof(out), static_cast<LUMO_ROUTER_SUPPORT>(7));
    // Both fallbacks to "no" return 0, so the log is where they show. The comparison covers the
    // whole log, in call order.
    EXPECT_EQ((Strings{"non-support szSupport=Yes", "non-support enum case"}), root.LogMessages());
}

TEST_F(RouterConfApi, UpnpRouterRoundTripStopsOnlyNatpmpd)
{
    Fill("SimNet", "R", "1", "yes", "no");
    Account("admin", "secret", "http", "80");  // not kept for a UPnP router
    ASSERT_EQ(0, Set());
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM, err);  // the opening's code stays on success
    EXPECT_TRUE(Has("[192.168.77.1]"));
    // conf.blSupportChangePort is still false here; the "yes" comes from SimNet's database entry.
    EXPECT_TRUE(Has("support_change_port=\"yes\""));
    EXPECT_TRUE(Has("router_type=\"upnp\""));
    EXPECT_EQ(std::string::npos, Conf().find("admin"));
    // The router speaks UPnP but not NAT-PMP, so upnpd is left running.
    EXPECT_EQ(Strings{"natpmpd"}, Stops());

    LUMO_ROUTER_CONF read;
    ASSERT_EQ(0, VLibGetRouterConf(kGateway, &read, &err, true));
    EXPECT_STREQ("SimNet", read.szBrand);
    EXPECT_STREQ("yes", read.szSupportUpnp);
    EXPECT_STREQ("no", read.szSupportNatpmp);
    // The caller gave no limit; 32 is the max of SimNet's entry.
    EXPECT_STREQ("32", read.szMaxRule);
    EXPECT_TRUE(read.blSupportChangePort);
    EXPECT_STREQ("", read.szUser);
    EXPECT_STREQ("", read.szConnType);
}

TEST_F(RouterConfApi, ChangePortComesFromTheDatabasesNotTheCaller)
{
    Fill("Fixed", "R", "1", "yes", "no");
    // The caller claims the opposite of Fixed's entry and a limit of its own; neither may reach
    // the file.
    conf.blSupportChangePort = true;
    snprintf(conf.szMaxRule, sizeof(conf.szMaxRule), "99");
    ASSERT_EQ(0, Set());
    EXPECT_TRUE(Has("support_change_port=\"no\""));
    EXPECT_EQ(std::string::npos, Conf().find("99"));

    // The caller's flag is still true from above, so the "no" shows that an unknown router counts
    // as unable to change ports.
    Fill("Unlisted", "R", "1", "yes", "no");  // the database has no answer
    ASSERT_EQ(0, Set());
    EXPECT_TRUE(Has("support_change_port=\"no\""));
}

TEST_F(RouterConfApi, BothProtocolsMeanNatpmpAndNoDaemonStops)
{
    Fill("AirPort", "", "", "yes", "yes");
    ASSERT_EQ(0, Set());
    // With both protocols supported the recorded type is natpmp, and both daemons stay in use.
    EXPECT_TRUE(Has("router_type=\"natpmp\""));
    EXPECT_TRUE(Has("support_change_port=\"yes\""));
    EXPECT_TRUE(Stops().empty());
}

TEST_F(RouterConfApi, ScriptRouterKeepsTheAccountSealedAndStopsBothDaemons)
{
    // The descriptor has to exist before Set, which reads the change-port answer from it.
    Descriptor("yes", 3);
    Fill("Script", "S1", "2", "no", "no");
    Account("admin", "secret", "http", "8080");
    ASSERT_EQ(0, Set());
    EXPECT_TRUE(Has("user=\"admin\""));
    // This line goes with a user name; without one it is left out, as the next test shows.
    EXPECT_TRUE(Has("use_custom_account=\"on\""));
    EXPECT_EQ(std::string::npos, Conf().find("secret"));
    EXPECT_TRUE(Has("support_change_port=\"yes\""));  // from the descriptor of the router just written
    // The router supports neither protocol, so both daemons are stopped, upnpd first.
    EXPECT_EQ((Strings{"upnpd", "natpmpd"}), Stops());

    LUMO_ROUTER_CONF read;
    ASSERT_EQ(0, VLibGetRouterConf(kGateway, &read, &err, false));
    EXPECT_STREQ("admin", read.szUser);
    EXPECT_STREQ("http", read.szConnType);
    EXPECT_STREQ("8080", read.szConnPort);
    // The rule limit belongs to UPnP routers, so a script-driven one reads back without it.
    EXPECT_STREQ("", read.szMaxRule);
    char plain[256] = {0};
    // Reading hands the password back still encrypted, and the caller decrypts it. A non-zero
    // result means success here.
    ASSERT_NE(0, VLIBCCryptSzDecrypt(read.szPass, plain, sizeof(plain)));
    EXPECT_STREQ("secret", plain);

    LUMO_ROUTER_DESC desc;
    ASSERT_EQ(0, VLibGetRouterDesc(kGateway, &desc, &err, true));
    EXPECT_TRUE(desc.blSupportChangePort);
}

TEST_F(RouterConfApi, PasswordWithoutUserIsNotKept)
{
    Descriptor("no", 3);
    Fill("Script", "S1", "2", "no", "no");
    Account("", "secret", "http", "80");
    ASSERT_EQ(0, Set());
    EXPECT_TRUE(Has("user=\"\""));
    EXPECT_EQ(std::string::npos, Conf().find("use_custom_account"));
    LUMO_ROUTER_CONF read;
    ASSERT_EQ(0, VLibGetRouterConf(kGateway, &read, &err, true));
    // Zeroed first, so plain is an empty string even when the decryption writes nothing.
    char plain[256] = {0};
    VLIBCCryptSzDecrypt(read.szPass, plain, sizeof(plain));
    EXPECT_STREQ("", plain);
    EXPECT_TRUE(Has("support_change_port=\"no\""));
}

TEST_F(RouterConfApi, NewerDescriptorSyntaxFailsAfterTheWrite)
{
    Descriptor("no", 4);
    Fill("Script", "S1", "2", "no", "no");
    Account("admin", "pw", "http", "80");
    EXPECT_EQ(-1, Set());
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_ROUTERDB_SYNTAX_VERSION_ERROR, err);
    EXPECT_TRUE(root.Logged("syntax version and routerdb version is mis-mtached"));
    // The record is already in the file when the version check fails, but the daemon stops come
    // later and are not reached. A caller that gets -1 may therefore find a changed file.
    EXPECT_TRUE(Has("brand=\"Script\""));
    EXPECT_TRUE(Stops().empty());
}

TEST_F(RouterConfApi, WriteRefusals)
{
    struct {
        const char *name;
        const char *upnp, *natpmp, *type, *port, *gateway;
        const char *message;
    } cases[] = {
        {"empty upnp", "", "no", "http", "80", kGateway, "support_upnp shall not be empty"},
        {"empty natpmp", "no", "", "http", "80", kGateway, "support_natpmp shall not be empty"},
        {"no connection type", "no", "no", "", "80", kGateway, "conntype shall not be empty"},
        {"no connection port", "no", "no", "http", "", kGateway, "connport shall not be empty"},
        {"gateway not an address", "yes", "no", "", "", "router", "szGwRouterIP=router is not IP format"},
    };
    // Each case has one bad value. The gateway case uses a UPnP router, which needs no connection
    // type or port, so the address is what gets refused.
    for (const auto &c : cases) {
        Fill("Script", "S1", "2", c.upnp, c.natpmp);
        Account("", "", c.type, c.port);
        EXPECT_EQ(-1, VLibSetRouterConf(c.gateway, &conf, &err, true, LUMO_PF_ROUTER_CONF_FILE)) << c.name;
        EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT, err) << c.name;
        EXPECT_TRUE(root.Logged(c.message)) << c.name;
        // The refusal comes before the write, so not even an empty file is left.
        EXPECT_FALSE(root.Exists(LUMO_PF_ROUTER_CONF_FILE)) << c.name;
    }
    // The error pointer may be null; the refusal is then told by the return value and the log.
    EXPECT_EQ(-1, VLibSetRouterConf(kGateway, nullptr, nullptr, true, LUMO_PF_ROUTER_CONF_FILE));
    EXPECT_TRUE(root.Logged("routerConf is NULL"));
    EXPECT_EQ(-1, VLibSetRouterConf(nullptr, &conf, nullptr, true, LUMO_PF_ROUTER_CONF_FILE));
    EXPECT_TRUE(root.Logged("szGwRouterIP is NULL"));
    EXPECT_TRUE(Stops().empty());
}

TEST_F(RouterConfApi, ReadWithoutOrWithABrokenFile)
{
    LUMO_ROUTER_CONF read;
    // Filled with 'x' so that the memcmp below proves the whole record is cleared when there is
    // nothing to read.
    memset(&read, 'x', sizeof(read));
    // 1 means that no usable record exists for this gateway, while -1 below marks a real failure.
    EXPECT_EQ(1, VLibGetRouterConf(kGateway, &read, &err, true));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, err);
    LUMO_ROUTER_CONF zero;
    memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(0, memcmp(&zero, &read, sizeof(read)));
    EXPECT_TRUE(root.Logged("file=/etc/portforward/router.conf not exists"));

    root.WriteFile(LUMO_PF_ROUTER_CONF_FILE, "this is no section file\n");
    EXPECT_EQ(1, VLibGetRouterConf(kGateway, &read, &err, true));
    // A file that cannot be parsed is deleted by the read itself, so the next write starts afresh.
    EXPECT_FALSE(root.Exists(LUMO_PF_ROUTER_CONF_FILE));
    EXPECT_TRUE(root.Logged("file=/etc/portforward/router.conf has wrong format, try to unlink it"));

    lumotest::WriteRouterConf(root, "192.168.1.1", "Other", "R", "1");
    EXPECT_EQ(1, VLibGetRouterConf(kGateway, &read, &err, true));  // another gateway's section only

    // "Nowhere" is not in the database, so no rule limit can be found for it.
    root.WriteFile(LUMO_PF_ROUTER_CONF_FILE,
                   "[192.168.77.1]\nbrand=\"Nowhere\"\nmodel=\"R\"\nversion=\"1\"\nsupport_router_upnp=\"yes\"\n"
                   "support_router_natpmp=\"no\"\n");
    EXPECT_EQ(-1, VLibGetRouterConf(kGateway, &read, &err, true));  // a UPnP router without a limit
    EXPECT_TRUE(root.Logged("get max rule fail"));
    EXPECT_EQ(-1, VLibGetRouterConf(kGateway, nullptr, &err, true));
}

TEST_F(RouterConfApi, LockFileThatCannotBeOpenedIsASystemFault)
{
    // A directory in its place, as no /tmp would: not another process holding the lock.
    root.MakeDir("/tmp/routerconf.lock");
    Fill("SimNet", "R", "1", "yes", "no");
    EXPECT_EQ(-1, Set(true));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM, err);
    LUMO_ROUTER_CONF read;
    EXPECT_EQ(-1, VLibGetRouterConf(kGateway, &read, &err, true));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM, err);
    LUMO_ROUTER_DESC desc;
    EXPECT_EQ(-1, VLibGetRouterDesc(kGateway, &desc, &err, true));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM, err);
    EXPECT_TRUE(root.Logged("PortForward conflict = /tmp/routerconf.lock"));
    // Without the lock the directory in its place does not matter, and the same record is written.
    EXPECT_EQ(0, Set(false));  // the caller holds it
}

TEST_F(RouterConfApi, DescriptionOfUpnpAndMissingRouters)
{
    LUMO_ROUTER_DESC desc;
    EXPECT_EQ(-1, VLibGetRouterDesc(kGateway, &desc, &err, true));  // no file
    EXPECT_TRUE(root.Logged("szGwRouterIP=192.168.77.1 cause IsSectionExist() failed"));
    lumotest::WriteRouterConf(root, "192.168.1.1", "Other", "R", "1");
    // Set to true beforehand so that the false below must come from the call. A file without this
    // gateway's section gives 0, a missing file -1.
    desc.blSupportChangePort = true;
    EXPECT_EQ(0, VLibGetRouterDesc(kGateway, &desc, &err, true));
    EXPECT_FALSE(desc.blSupportChangePort);
    Fill("SimNet", "R", "1", "yes", "no");
    ASSERT_EQ(0, Set());
    EXPECT_EQ(0, VLibGetRouterDesc(kGateway, &desc, &err, true));
    EXPECT_FALSE(desc.blSupportChangePort);  // only script-driven and recorded routers have one
    EXPECT_EQ(-1, VLibGetRouterDesc(kGateway, nullptr, &err, true));
    EXPECT_TRUE(root.Logged("routerDesc is NULL"));
}

}  // namespace
