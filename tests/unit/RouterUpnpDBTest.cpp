// RouterUpnpDB: the lookup cascade, the router key, the debug marker and the download.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoportmap/RouterUpnpDB.h"

namespace {

using lumotest::RootTest;

const char kUser[] = "/etc/portforward/router_upnp.db.user";
const char kDownloaded[] = "/var/lib/portforward/router_upnp.db";
const char kDefault[] = "/var/lib/portforward/router_upnp.db.default";

class RouterUpnpDBTest : public RootTest {
protected:
    void SetUp() override
    {
        lumotest::InstallFakeWget(root);
        // A present downloaded database: queries do not try to recover it.
        root.WriteFile(kDownloaded, "[Placeholder/x/y]\nsupport=\"no\"\n");
    }
};

struct Answers {
    bool supportOk;
    std::string support;
    bool changeOk;
    std::string change;
    bool maxOk;
    int max;
    bool pathOk;
    std::string path;
};

Answers Ask(RouterUpnpDB &db)
{
    Answers a;
    a.support = a.change = a.path = "untouched";
    a.supportOk = db.GetSupport(a.support);
    a.changeOk = db.GetSupportChangePort(a.change);
    a.maxOk = db.GetMaxRule(a.max);
    a.pathOk = db.GetPfpath(a.path);
    return a;
}

TEST_F(RouterUpnpDBTest, EachKeyComesFromTheFirstFileThatHasIt)
{
    root.WriteFile(kUser, "[Acme/R1/v2]\nsupport=\"YES\"\n");
    root.WriteFile(kDownloaded, "[Acme/R1/v2]\nsupport=\"no\"\nsupport_change_port=\"no\"\nmax=\"20\"\n");
    root.WriteFile(kDefault, "[Acme/R1/v2]\nsupport=\"no\"\nsupport_change_port=\"yes\"\nmax=\"30\"\n"
                             "pfpath=\"Acme: R1(v2)\"\n");
    RouterUpnpDB db("Acme", "R1", "v2");
    Answers a = Ask(db);
    EXPECT_TRUE(a.supportOk);
    EXPECT_EQ("yes", a.support);  // user file, any letter case
    EXPECT_TRUE(a.changeOk);
    EXPECT_EQ("no", a.change);  // downloaded file
    EXPECT_TRUE(a.maxOk);
    EXPECT_EQ(20, a.max);
    EXPECT_TRUE(a.pathOk);
    EXPECT_EQ("Acme: R1(v2)", a.path);  // default file
    EXPECT_TRUE(root.Calls("/usr/bin/wget").empty());
}

TEST_F(RouterUpnpDBTest, SupportTextsOtherThanYesMeanNo)
{
    for (const char *value : {"no", "y", "true", ""}) {
        root.WriteFile(kDefault, std::string("[Acme/R1/v2]\nsupport=\"") + value + "\"\n");
        RouterUpnpDB db("Acme", "R1", "v2");
        std::string support;
        ASSERT_TRUE(db.GetSupport(support));
        EXPECT_EQ("no", support) << value;
    }
}

TEST_F(RouterUpnpDBTest, RouterInNoFileIsUnknown)
{
    RouterUpnpDB db("Nobody", "N1", "1");
    Answers a = Ask(db);
    EXPECT_TRUE(a.supportOk);
    EXPECT_EQ("unknown", a.support);
    EXPECT_TRUE(a.changeOk);
    EXPECT_EQ("unknown", a.change);
    EXPECT_FALSE(a.maxOk);
    EXPECT_EQ(-1, a.max);
    EXPECT_FALSE(a.pathOk);
    EXPECT_EQ("untouched", a.path);
}

TEST_F(RouterUpnpDBTest, LumoraRoutersSupportBothWithoutReadingButLimitsComeFromTheFiles)
{
    root.WriteFile(kDefault, "[Lumora Inc.//]\nsupport=\"no\"\nsupport_change_port=\"no\"\nmax=\"64\"\n"
                             "pfpath=\"Lumora Inc.: L1(1)\"\n");
    root.Remove(kDownloaded);
    RouterUpnpDB db("Lumora Inc.", "any model", "any version");
    std::string support, change;
    EXPECT_TRUE(db.GetSupport(support));
    EXPECT_TRUE(db.GetSupportChangePort(change));
    EXPECT_EQ("yes", support);
    EXPECT_EQ("yes", change);
    // No file was looked at, so the lost database was not even noticed.
    EXPECT_TRUE(root.Calls("/usr/bin/wget").empty());
    int max = 0;
    std::string path;
    EXPECT_TRUE(db.GetMaxRule(max));
    EXPECT_EQ(64, max);
    EXPECT_TRUE(db.GetPfpath(path));
    EXPECT_EQ("Lumora Inc.: L1(1)", path);
}

TEST_F(RouterUpnpDBTest, AirPortIsLookedUpByBrandAlone)
{
    root.WriteFile(kDefault, "[AirPort//]\nsupport=\"yes\"\nmax=\"10\"\n[AirPort/Extreme/7.9]\nsupport=\"no\"\n");
    RouterUpnpDB db("AirPort", "Extreme", "7.9");
    std::string support;
    int max = 0;
    EXPECT_TRUE(db.GetSupport(support));
    EXPECT_EQ("yes", support);
    EXPECT_TRUE(db.GetMaxRule(max));
    EXPECT_EQ(10, max);
}

TEST_F(RouterUpnpDBTest, BrandComparisonIsExact)
{
    root.WriteFile(kDefault, "[lumora inc./M/V]\nsupport=\"no\"\n[airport/M/V]\nsupport=\"no\"\n");
    for (const char *brand : {"lumora inc.", "airport"}) {
        RouterUpnpDB db(brand, "M", "V");
        std::string support, change;
        EXPECT_TRUE(db.GetSupport(support));
        EXPECT_EQ("no", support) << brand;
        EXPECT_TRUE(db.GetSupportChangePort(change));
        EXPECT_EQ("unknown", change) << brand;
    }
}

TEST_F(RouterUpnpDBTest, DebugMarkerMakesEverySupportUnknown)
{
    root.WriteFile(kUser, "[Acme/R1/v2]\nsupport=\"yes\"\nsupport_change_port=\"yes\"\n");
    root.WriteFile("/tmp/debug_pf_support_unknown", "");
    for (const char *brand : {"Acme", "Lumora Inc."}) {
        RouterUpnpDB db(brand, "R1", "v2");
        std::string support, change;
        EXPECT_TRUE(db.GetSupport(support));
        EXPECT_EQ("unknown", support) << brand;
        EXPECT_TRUE(db.GetSupportChangePort(change));
        EXPECT_EQ("yes", change) << brand;
    }
}

TEST_F(RouterUpnpDBTest, EmptyRouterIdentityIsRefusedByEveryQuery)
{
    root.WriteFile(kDefault, "[//]\nsupport=\"yes\"\nmax=\"5\"\npfpath=\"x\"\n");
    RouterUpnpDB db("", "", "");
    Answers a = Ask(db);
    EXPECT_FALSE(a.supportOk);
    EXPECT_EQ("untouched", a.support);
    EXPECT_FALSE(a.changeOk);
    EXPECT_EQ("untouched", a.change);
    EXPECT_FALSE(a.maxOk);
    EXPECT_EQ(-1, a.max);
    EXPECT_FALSE(a.pathOk);
    EXPECT_EQ(4, lumotest::CountLogged(root, "query brand, model, version shall not empty"));
    EXPECT_FALSE(db.IsValid());
}

TEST_F(RouterUpnpDBTest, LostDatabaseIsDownloadedAgainByTheQuery)
{
    for (bool empty : {false, true}) {
        root.ClearLog();
        root.Remove("/calls/wget.log");
        if (empty)
            root.WriteFile(kDownloaded, "");
        else
            root.Remove(kDownloaded);
        lumotest::ServeFile(root, "router_upnp.db", "[Acme/R1/v2]\nsupport=\"yes\"\n");
        RouterUpnpDB db("Acme", "R1", "v2");
        std::string support;
        EXPECT_TRUE(db.GetSupport(support));
        EXPECT_EQ("yes", support);
        EXPECT_TRUE(root.Logged("/var/lib/portforward/router_upnp.db is lost, try to recover ..."));
        EXPECT_EQ(1u, root.Calls("/usr/bin/wget").size());
        EXPECT_EQ("[Acme/R1/v2]\nsupport=\"yes\"\n", root.ReadFile(kDownloaded));
    }
}

TEST_F(RouterUpnpDBTest, UpdateRunsWgetWithTheDownloadLocationAndInstallsTheFile)
{
    root.WriteFile("/etc/portforward/settings.conf", "routerdb_url=\"http://db.test/lumo/\"\n");
    lumotest::ServeFile(root, "router_upnp.db", "[New/N/1]\nmax=\"3\"\n");
    ASSERT_TRUE(RouterUpnpDB::Update());
    EXPECT_EQ("[New/N/1]\nmax=\"3\"\n", root.ReadFile(kDownloaded));
    auto calls = root.Calls("/usr/bin/wget");
    ASSERT_EQ(1u, calls.size());
    const std::string prefix = "http://db.test/lumo/router_upnp.db -T 30 -t 2 -O " +
                               root.Path("/etc/portforward/router_upnp.db.tmp");
    EXPECT_EQ(0u, calls[0].rfind(prefix, 0)) << calls[0];
    // The temporary file is gone.
    for (const auto &name : root.List("/etc/portforward"))
        EXPECT_EQ(std::string::npos, name.find("router_upnp.db.tmp")) << name;
}

TEST_F(RouterUpnpDBTest, DefaultLocationNamesTheServerDirectory)
{
    lumotest::ServeFile(root, "router_upnp.db", "[New/N/1]\nmax=\"3\"\n");
    ASSERT_TRUE(RouterUpnpDB::Update());
    auto calls = root.Calls("/usr/bin/wget");
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(0u, calls[0].rfind("http://routerdb.lumora.example/router_upnp.db -T", 0)) << calls[0];
}

TEST_F(RouterUpnpDBTest, FailedOrEmptyDownloadLeavesTheDatabaseAndNoTemporaryFile)
{
    const std::string previous = "[Acme/R1/v2]\nsupport=\"yes\"\n";
    root.WriteFile(kDownloaded, previous);
    EXPECT_FALSE(RouterUpnpDB::Update());  // the fake server has no file: wget fails part way
    EXPECT_EQ(previous, root.ReadFile(kDownloaded));
    lumotest::ServeFile(root, "router_upnp.db", "");
    EXPECT_FALSE(RouterUpnpDB::Update());
    EXPECT_EQ(previous, root.ReadFile(kDownloaded));
    EXPECT_EQ(2u, root.Calls("/usr/bin/wget").size());
    EXPECT_TRUE(root.List("/etc/portforward").empty());
    root.Remove("/usr/bin/wget");
    EXPECT_FALSE(RouterUpnpDB::Update());
    EXPECT_EQ(previous, root.ReadFile(kDownloaded));
    EXPECT_TRUE(root.List("/etc/portforward").empty());
}

}  // namespace
