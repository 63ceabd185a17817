// RouterUpnpDB: the lookup cascade, the router key, the debug marker and the download.
#include "DetectSupport.hpp"
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumorouterdb.h"
#include "lumoportmap/RouterUpnpDB.h"

#include <chrono>

namespace {

using lumotest::RootTest;

// Runs the router database queries and the download against files under a per-test root, with a
// local HTTP server as the download site. Tests write up to three database files, build a
// RouterUpnpDB from brand, model and version, and compare what its getters return. Download tests
// call the static Update() and then look at the installed file, the directory listings and the
// log. A downloaded database must be in place before a plain query, because a query that finds it
// missing or empty fetches it first. The server's request list shows whether anything went out.
const char kUser[] = "/etc/portforward/router_upnp.db.user";
const char kDownloaded[] = "/var/lib/portforward/router_upnp.db";
const char kDefault[] = "/var/lib/portforward/router_upnp.db.default";

class RouterUpnpDBTest : public RootTest {
protected:
    void SetUp() override
    {
        dbServer.reset(new lumotest::DbServer(root));
        // A present downloaded database: queries do not try to recover it.
        root.WriteFile(kDownloaded, "[Placeholder/x/y]\nsupport=\"no\"\n");
    }
    // Derived members are destroyed before the base fixture, so the server goes away while the
    // root it was given still exists.
    std::unique_ptr<lumotest::DbServer> dbServer;
};

// Pairs each getter's return value with its output, so a test can tell "answered unknown" from
// "refused and left the output alone".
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
    // The strings get a known text so that a getter which does not write its output is noticed.
    // max gets none, because GetMaxRule is expected to deliver -1 even when it fails.
    a.support = a.change = a.path = "untouched";
    a.supportOk = db.GetSupport(a.support);
    a.changeOk = db.GetSupportChangePort(a.change);
    a.maxOk = db.GetMaxRule(a.max);
    a.pathOk = db.GetPfpath(a.path);
    return a;
}

// The cascade works key by key, not file by file: a section in the user file does not hide keys
// that only later files have. Here support stops at the user file, support_change_port and max at
// the downloaded one, and pfpath falls through to the default.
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
    // The downloaded file exists and is not empty, so reading through all three files must cause
    // no download.
    EXPECT_TRUE(dbServer->Requests().empty());
}

TEST_F(RouterUpnpDBTest, SupportTextsOtherThanYesMeanNo)
{
    // The empty value matters: a key that is present but empty counts as "no", while a key found
    // in no file gives "unknown".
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
    // A miss is reported in two ways. The two support getters succeed with "unknown"; GetMaxRule
    // and GetPfpath return false, the first with -1 and the second without touching its output.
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
    // The section name has the brand with empty model and version, which is the key used for this
    // brand. Its two "no" values contradict the expected "yes", so an answer taken from the file
    // would show.
    root.WriteFile(kDefault, "[Lumora Inc.//]\nsupport=\"no\"\nsupport_change_port=\"no\"\nmax=\"64\"\n"
                             "pfpath=\"Lumora Inc.: L1(1)\"\n");
    // With the database gone, any query that reads the files would send a request, which makes the
    // empty request list below a real proof.
    root.Remove(kDownloaded);
    RouterUpnpDB db("Lumora Inc.", "any model", "any version");
    std::string support, change;
    EXPECT_TRUE(db.GetSupport(support));
    EXPECT_TRUE(db.GetSupportChangePort(change));
    EXPECT_EQ("yes", support);
    EXPECT_EQ("yes", change);
    // No file was looked at, so the lost database was not even noticed.
    EXPECT_TRUE(dbServer->Requests().empty());
    // These two getters do go to the files. Nothing is served for download, so the values can come
    // only from the default file.
    int max = 0;
    std::string path;
    EXPECT_TRUE(db.GetMaxRule(max));
    EXPECT_EQ(64, max);
    EXPECT_TRUE(db.GetPfpath(path));
    EXPECT_EQ("Lumora Inc.: L1(1)", path);
}

TEST_F(RouterUpnpDBTest, AirPortIsLookedUpByBrandAlone)
{
    // Both sections could match this router. The values "yes" and 10 show that "[AirPort//]" is
    // read and the full key "[AirPort/Extreme/7.9]" is not.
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
    // In lower case these are ordinary brands looked up by their full key. The file's "no"
    // therefore wins over the built-in "yes", and the absent support_change_port gives "unknown".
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
    // The marker counts by its presence, as its content is empty. It overrides both the user
    // file's "yes" and the built-in "yes" of the special brand, but only for GetSupport; the
    // change-port answer stays as it was.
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
    // A section that matches the empty key exists and holds values, so the refusals must come from
    // the identity check and not from a failed lookup.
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
    // Each of the four getters makes the check itself and logs it once. IsValid() lets a caller
    // find out beforehand.
    EXPECT_EQ(4, lumotest::CountLogged(root, "query brand, model, version shall not empty"));
    EXPECT_FALSE(db.IsValid());
}

TEST_F(RouterUpnpDBTest, LostDatabaseIsDownloadedAgainByTheQuery)
{
    // A missing file and a file of zero length both count as lost.
    for (bool empty : {false, true}) {
        root.ClearLog();
        dbServer->ClearRequests();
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
        // One query causes exactly one request, and its own answer already comes from the fetched
        // file, since no other file has this router.
        EXPECT_EQ(std::vector<std::string>{"/router_upnp.db"}, dbServer->Requests());
        EXPECT_EQ("[Acme/R1/v2]\nsupport=\"yes\"\n", root.ReadFile(kDownloaded));
    }
}

TEST_F(RouterUpnpDBTest, UpdateFetchesFromTheDownloadLocationAndInstallsTheFile)
{
    // The setting may name the directory (with or without "/") or the file itself.
    for (const std::string &setting :
         {dbServer->Url() + "/lumo/", dbServer->Url() + "/lumo", dbServer->Url() + "/lumo/router_upnp.db"}) {
        SCOPED_TRACE(setting);
        dbServer->ClearRequests();
        lumotest::SetSetting(root, "routerdb_url", setting);
        lumotest::ServeFile(root, "router_upnp.db", "[New/N/1]\nmax=\"3\"\n");
        ASSERT_TRUE(RouterUpnpDB::Update());
        EXPECT_EQ("[New/N/1]\nmax=\"3\"\n", root.ReadFile(kDownloaded));
        // All three spellings must lead to the same request: the file name is added after a
        // directory, with a "/" if needed, and not added twice when the setting already ends in
        // it.
        EXPECT_EQ(std::vector<std::string>{"/lumo/router_upnp.db"}, dbServer->Requests());
        // Whole directories are compared so that a temporary file left beside the database or the
        // settings would fail the test.
        EXPECT_EQ((std::vector<std::string>{"settings.conf"}), root.List("/etc/portforward"));
        EXPECT_EQ((std::vector<std::string>{"router_upnp.db"}), root.List("/var/lib/portforward"));
    }
}

TEST_F(RouterUpnpDBTest, FailedEmptyOrOversizedDownloadLeavesTheDatabaseAndNoOtherFile)
{
    const std::string previous = "[Acme/R1/v2]\nsupport=\"yes\"\n";
    const std::string url = dbServer->Url() + "/router_upnp.db";
    // The last case is one byte over the cap, the smallest size that must be refused.
    struct {
        const char *name;
        bool served;
        std::string content;
        std::string logged;
    } cases[] = {
        {"not on the server", false, "", "download " + url + " failed: HTTP 404"},
        {"empty", true, "", "download " + url + " gave an empty file"},
        {"over the size cap", true, std::string(lumo::kRouterUpnpDbMaxBytes + 1, 'x'),
         "download " + url + " failed: more than " + std::to_string(lumo::kRouterUpnpDbMaxBytes) + " bytes"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        root.ClearLog();
        root.WriteFile(kDownloaded, previous);
        // Takes away what an earlier case served; otherwise a case that is not served could still
        // get a file.
        root.Remove("/srv/router_upnp.db");
        if (c.served)
            lumotest::ServeFile(root, "router_upnp.db", c.content);
        EXPECT_FALSE(RouterUpnpDB::Update());
        EXPECT_EQ(previous, root.ReadFile(kDownloaded));
        EXPECT_EQ(1, lumotest::CountLogged(root, c.logged));
        EXPECT_EQ((std::vector<std::string>{"router_upnp.db"}), root.List("/var/lib/portforward"));
        EXPECT_EQ((std::vector<std::string>{"settings.conf"}), root.List("/etc/portforward"));
    }
    // Nobody answering at all.
    lumotest::SetSetting(root, "routerdb_url", "http://127.0.0.1:" + std::to_string(lumotest::ClosedLoopbackPort()));
    // A closed port gives no HTTP answer at all, unlike the 404 case, and must leave the database
    // just as untouched.
    EXPECT_FALSE(RouterUpnpDB::Update());
    EXPECT_EQ(previous, root.ReadFile(kDownloaded));
}

TEST_F(RouterUpnpDBTest, TricklingServerIsCutAtTheWholeDownloadDeadline)
{
    const std::string previous = "[Acme/R1/v2]\nsupport=\"yes\"\n";
    root.WriteFile(kDownloaded, previous);
    lumotest::ServeFile(root, "router_upnp.db", "[New/N/1]\nmax=\"3\"\n" + std::string(200, '#'));
    // The body is 18 + 200 = 218 bytes, so at 20 ms each it would need about 4.4 seconds. An idle
    // timeout would not fire; only a limit on the whole transfer can end it.
    dbServer->Trickle(20);  // a byte every 20 ms: never idle long, never done in time
    lumotest::SetSetting(root, "routerdb_download_deadline_ms", "600");
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(RouterUpnpDB::Update());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // The lower bound catches an update that fails early for another reason than the 600 ms
    // deadline. The upper one leaves room for a slow machine and is still below the 4.4 seconds of
    // a full transfer.
    EXPECT_GE(ms, 500);
    EXPECT_LT(ms, 3000);
    EXPECT_EQ(previous, root.ReadFile(kDownloaded));
    EXPECT_EQ((std::vector<std::string>{"router_upnp.db"}), root.List("/var/lib/portforward"));
}

TEST_F(RouterUpnpDBTest, DownloadLocationMustBeAnHttpUrl)
{
    const std::string previous = "[Acme/R1/v2]\nsupport=\"yes\"\n";
    // The values cover texts that look like command-line options, other URL schemes and an address
    // without a scheme. Each must be refused with one log line and the old database kept.
    for (const char *setting : {"--output-file=/etc/portforward", "-O/etc/passwd", "file:///etc/passwd",
                                "ftp://127.0.0.1/db", "127.0.0.1/db"}) {
        SCOPED_TRACE(setting);
        root.ClearLog();
        root.WriteFile(kDownloaded, previous);
        lumotest::SetSetting(root, "routerdb_url", setting);
        EXPECT_FALSE(RouterUpnpDB::Update());
        EXPECT_EQ(previous, root.ReadFile(kDownloaded));
        EXPECT_EQ(1, lumotest::CountLogged(root, "download " + std::string(GetRouterDBPath()) +
                                                     "/router_upnp.db refused: routerdb_url is not an http or "
                                                     "https URL"));
    }
    EXPECT_TRUE(dbServer->Requests().empty());
}

}  // namespace
