// Router database update: download of the bundle and its installation in one step.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumorouterdb.h"
#include "lumoportmap/RouterDB.h"

namespace {

using lumotest::DescPath;
using lumotest::RootTest;

const char kBundle[] =
    "version=\"12\"\n"
    "[entry]\nbrand=\"Acme\"\nmodel=\"R1 \"\nversion=\"v2\"\n"
    "router.des=\"[global]\\nsyntax version=\\\"3\\\"\\n[PF port page]\\nmax rule=\\\"10\\\"\\n\"\n"
    "router.script=\"[PF add port]\\nurl=\\\"/add\\\"\\n\"\n"
    "[generic]\nbrand=\"Acme\"\nmodel=\"R1 \"\nversion=\"v2\"\n"
    "[entry]\nbrand=\"Zeta\"\nmodel=\"Z\"\nversion=\"1\"\nrouter.des=\"[global]\\n\"\n"
    "[later]\nsomething=\"ignored\"\n";

class RouterDBUpdateTest : public RootTest {
protected:
    void SetUp() override { lumotest::InstallFakeWget(root); }
    void OldDatabase() { root.WriteFile(DescPath("Old", "O", "1"), "[global]\n"); }
    // Nothing of the update is left beside the database.
    void ExpectNoLeftovers()
    {
        for (const auto &name : root.List("/var/lib/portforward"))
            EXPECT_TRUE(name == "routerdb") << name;
    }
};

TEST_F(RouterDBUpdateTest, BundleReplacesTheWholeDatabase)
{
    OldDatabase();
    lumotest::ServeFile(root, "routerdb.bundle", kBundle);
    int version = -1;
    ASSERT_EQ(1, VLibUpdateRouterDBList(&version));
    EXPECT_EQ(12, version);
    EXPECT_EQ("[global]\nsyntax version=\"3\"\n[PF port page]\nmax rule=\"10\"\n",
              root.ReadFile(DescPath("Acme", "R1 ", "v2")));
    EXPECT_EQ("[PF add port]\nurl=\"/add\"\n",
              root.ReadFile("/var/lib/portforward/routerdb/Acme/R1 /v2/router.script"));
    EXPECT_EQ("version=\"v2\"\n", root.ReadFile("/var/lib/portforward/routerdb/Acme/R1 /generic"));
    EXPECT_EQ("version=\"12\"\n", root.ReadFile("/var/lib/portforward/routerdb/.version"));
    EXPECT_FALSE(root.Exists("/var/lib/portforward/routerdb/Old"));
    ExpectNoLeftovers();

    auto calls = root.Calls("/usr/bin/wget");
    ASSERT_EQ(1u, calls.size());
    const std::string prefix = "http://routerdb.lumora.example/routerdb.bundle -T 30 -t 2 -O " +
                               root.Path("/var/lib/portforward/routerdb.bundle.tmp");
    EXPECT_EQ(0u, calls[0].rfind(prefix, 0)) << calls[0];

    // The installed database is what the listing sees.
    LUMO_ROUTERDB_LIST *list = nullptr;
    ASSERT_EQ(1, VLibGetRouterDBList(&list));
    ASSERT_NE(nullptr, list);
    EXPECT_STREQ("R1 ", list->szModel);
    EXPECT_TRUE(list->blGeneric);
    VLibFreeRouterDBList(list);
}

TEST_F(RouterDBUpdateTest, FirstUpdateMakesTheDatabase)
{
    lumotest::ServeFile(root, "routerdb.bundle", kBundle);
    int version = -1;
    ASSERT_TRUE(RouterDB::Update(version));
    EXPECT_EQ(12, version);
    EXPECT_TRUE(root.Exists(DescPath("Zeta", "Z", "1")));
    ExpectNoLeftovers();
}

TEST_F(RouterDBUpdateTest, FailedDownloadKeepsTheDatabase)
{
    OldDatabase();
    int version = 0;
    EXPECT_EQ(0, VLibUpdateRouterDBList(&version));
    EXPECT_LT(version, 0);
    EXPECT_TRUE(root.Exists(DescPath("Old", "O", "1")));
    ExpectNoLeftovers();
}

TEST_F(RouterDBUpdateTest, BadBundlesAreRefusedWhole)
{
    struct Case {
        const char *why;
        std::string bundle;
        const char *message;  // null: none checked
    } cases[] = {
        {"no version", "[entry]\nbrand=\"A\"\nmodel=\"M\"\nversion=\"1\"\nrouter.des=\"\"\n",
         "router database bundle without a valid version, refused"},
        {"bad version", "version=\"x1\"\n", "router database bundle without a valid version, refused"},
        {"negative version", "version=\"-3\"\n", "router database bundle without a valid version, refused"},
        {"entry without descriptor", "version=\"2\"\n[entry]\nbrand=\"A\"\nmodel=\"M\"\nversion=\"1\"\n",
         "router database bundle: entry [A/M/1] without descriptor"},
        {"entry without model", "version=\"2\"\n[entry]\nbrand=\"A\"\nversion=\"1\"\nrouter.des=\"\"\n",
         "router database bundle: section [entry] without brand, model or version"},
        {"brand leaving the database",
         "version=\"2\"\n[entry]\nbrand=\"..\"\nmodel=\"escaped\"\nversion=\"1\"\nrouter.des=\"x\"\n",
         "unsafe router database name [..] refused"},
        {"model with a slash",
         "version=\"2\"\n[entry]\nbrand=\"A\"\nmodel=\"../../../../tmp\"\nversion=\"1\"\nrouter.des=\"x\"\n",
         "unsafe router database name [../../../../tmp] refused"},
        {"generic leaving the database", "version=\"2\"\n[generic]\nbrand=\"A\"\nmodel=\"..\"\nversion=\"1\"\n",
         "unsafe router database name [..] refused"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        root.ClearLog();
        OldDatabase();
        lumotest::ServeFile(root, "routerdb.bundle", c.bundle);
        int version = 0;
        EXPECT_FALSE(RouterDB::Update(version));
        EXPECT_LT(version, 0);
        EXPECT_EQ(1, lumotest::CountLogged(root, c.message));
        EXPECT_TRUE(root.Exists(DescPath("Old", "O", "1")));
        EXPECT_FALSE(root.Exists("/var/lib/portforward/escaped"));
        EXPECT_FALSE(root.Exists("/tmp/1"));
        ExpectNoLeftovers();
    }
}

}  // namespace
