// Descriptor summary of the router configured for a gateway.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumorouterdb.h"
#include "lumoportmap/RouterDB.h"

namespace {

using lumotest::DescPath;
using lumotest::RootTest;
using lumotest::WriteRouterConf;

const char kGw[] = "192.168.77.1";

// The cases fill this by position, so the field order must stay in step with their brace lists:
// syntax, the six flags from tcp to rangeRange, then maxPort and maxRange.
struct Expected {
    int syntax;
    bool tcp, udp, all, chPort, pageRange, rangeRange;
    int maxPort, maxRange;
};

// Gives a test a router.conf that points kGw at one brand, model and version, but no descriptor
// yet. A test calls Desc when it wants one, which lets the retry test begin with a failing load.
class RouterDescTest : public RootTest {
protected:
    void SetUp() override { WriteRouterConf(root, kGw, "Acme", "R1 ", "v2"); }
    // Must name the same identity as SetUp, including the space that ends the model, or the load
    // looks in another directory. A second call replaces the text, and the loop over cases relies
    // on that.
    void Desc(const std::string &text) { root.WriteFile(DescPath("Acme", "R1 ", "v2"), text); }
};

// Uses EXPECT rather than ASSERT so that one run shows all wrong fields of a case. JsonCpp reads
// an absent key as 0 or false, so a zero field holds whether the key is missing or stored as zero.
void ExpectSummary(const Json::Value &s, const Expected &e)
{
    EXPECT_EQ(e.syntax, s["syntaxVersion"].asInt());
    EXPECT_EQ(e.tcp, s["supportTCP"].asBool());
    EXPECT_EQ(e.udp, s["supportUDP"].asBool());
    EXPECT_EQ(e.all, s["supportALL"].asBool());
    EXPECT_EQ(e.chPort, s["supportChPort"].asBool());
    EXPECT_EQ(e.pageRange, s["supportPageRange"].asBool());
    EXPECT_EQ(e.rangeRange, s["supportRangeRange"].asBool());
    EXPECT_EQ(e.maxPort, s["max_port_rule"].asInt());
    EXPECT_EQ(e.maxRange, s["max_range_rule"].asInt());
}

// An ability holds when no page lacks it: in the fourth case udp is on the port page but not on
// the range page, so it ends false, while tcp is on both and stays true. An empty value still
// counts as present, as tcp="" in the second case shows. Numbers are overwritten instead: syntax
// version 2 and then 5 gives 5, max rule 10 and then 20 gives 20. In these rows pageRange is true
// exactly where the text has a [PF range page].
TEST_F(RouterDescTest, SummaryFollowsThePages)
{
    struct Case {
        const char *name;
        const char *desc;
        Expected expected;
    } cases[] = {
        {"only global",
         "[global]\nsyntax version=\"3\"\n",
         {3, false, false, false, false, false, false, 0, 0}},
        {"multi in capitals on the port page, range page without support range",
         "[PF port page]\ntcp=\"\"\nudp=\"\"\nsupport range=\"Multi\"\nchange router port=\"YES\"\n"
         "[PF range page]\ntcp=\"1\"\nudp=\"1\"\nchange router port=\"yes\"\n",
         {0, true, true, false, true, true, false, 0, 0}},
        {"two port pages, the last max rule wins",
         "[PF port page]\nmax rule=\"10\"\ntcp=\"1\"\n[PF port page]\nmax rule=\"20\"\ntcp=\"1\"\n",
         {0, true, false, false, false, false, true, 20, 0}},  // no range page: none lacks range
        {"a page without a key clears that ability",
         "[global]\nsyntax version=\"2\"\n[PF port page]\ntcp=\"1\"\nudp=\"1\"\ntcp_udp=\"1\"\nsupport range=\"single\"\n"
         "change router port=\"yes\"\nmax rule=\"16\"\n[PF range page]\ntcp=\"1\"\ntcp_udp=\"1\"\n"
         "support range=\"SINGLE\"\nchange router port=\"no\"\nmax rule=\"4\"\n[global]\nsyntax version=\"5\"\n",
         {5, true, false, true, false, true, true, 16, 4}},
        {"names match exactly and unknown sections are ignored",
         "[pf port page]\ntcp=\"1\"\n[PF Port Page]\ntcp=\"1\"\n[other]\nmax rule=\"9\"\n",
         {0, false, false, false, false, false, false, 0, 0}},
        {"a range page alone",
         "[PF range page]\nudp=\"1\"\nsupport range=\"multi\"\nmax rule=\"8\"\n",
         {0, false, true, false, false, true, true, 0, 8}},
        {"support range of another kind",
         "[PF port page]\nsupport range=\"none\"\n",
         {0, false, false, false, false, false, true, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Desc(c.desc);
        // A new object for each case, because RouterDB keeps the first summary it loads and would
        // answer the later cases from it.
        RouterDB db(kGw);
        Json::Value summary;
        ASSERT_TRUE(db.GetDescSummary(summary));
        ExpectSummary(summary, c.expected);
    }
}

// The port page feeds GetMaxPorts (12) and the range page GetMaxRange (3). The variables start at
// values other than the expected ones, so a getter that returns true without writing its result is
// caught.
TEST_F(RouterDescTest, GettersReadTheSummary)
{
    Desc("[global]\nsyntax version=\"4\"\n[PF port page]\nsupport range=\"single\"\nchange router port=\"yes\"\n"
         "max rule=\"12\"\n[PF range page]\nmax rule=\"3\"\nchange router port=\"yes\"\n");
    RouterDB db(kGw);
    int maxPorts = 0, maxRange = 0, syntax = 0;
    bool pageRange = false, chPort = false;
    EXPECT_TRUE(db.GetMaxPorts(maxPorts));
    EXPECT_TRUE(db.GetMaxRange(maxRange));
    EXPECT_TRUE(db.IsSupportPageRange(pageRange));
    EXPECT_TRUE(db.IsSupportChangePort(chPort));
    EXPECT_TRUE(db.GetSyntaxVersion(syntax));
    EXPECT_EQ(12, maxPorts);
    EXPECT_EQ(3, maxRange);
    EXPECT_TRUE(pageRange);
    EXPECT_TRUE(chPort);
    EXPECT_EQ(4, syntax);
}

TEST_F(RouterDescTest, SummaryIsLoadedOnceAndKept)
{
    Desc("[PF port page]\nmax rule=\"12\"\n");
    RouterDB db(kGw);
    int max = 0;
    ASSERT_TRUE(db.GetMaxPorts(max));
    // Rewrites the file behind a live object. The answer stays 12, not 99, so a changed descriptor
    // needs a new RouterDB to be seen.
    Desc("[PF port page]\nmax rule=\"99\"\n");
    ASSERT_TRUE(db.GetMaxPorts(max));
    EXPECT_EQ(12, max);
}

TEST_F(RouterDescTest, FailedLoadIsRetriedByTheNextGetter)
{
    RouterDB db(kGw);
    // 5 is a marker: a failed getter must leave the caller's value as it was.
    int max = 5;
    EXPECT_FALSE(db.GetMaxPorts(max));
    EXPECT_EQ(5, max);
    EXPECT_TRUE(root.Logged("get desc and script failed"));
    EXPECT_TRUE(root.Logged("can not get router desc"));
    // The same object now succeeds, so a failure is not kept the way a loaded summary is.
    Desc("[PF port page]\nmax rule=\"7\"\n");
    EXPECT_TRUE(db.GetMaxPorts(max));
    EXPECT_EQ(7, max);
}

TEST_F(RouterDescTest, MissingConfigurationOrSectionFailsEveryGetter)
{
    Desc("[PF port page]\nmax rule=\"7\"\n");
    // router.conf exists here but has no section for this address, so the lookup fails before the
    // descriptor matters. This half has to run before the file is removed below.
    RouterDB other("10.0.0.1");
    bool flag = false;
    EXPECT_FALSE(other.IsSupportChangePort(flag));
    EXPECT_TRUE(root.Logged("pRouterConf shall not be NULL"));
    root.Remove("/etc/portforward/router.conf");
    RouterDB db(kGw);
    int version = 0;
    EXPECT_FALSE(db.GetSyntaxVersion(version));
    EXPECT_TRUE(root.Logged("get router conf failed"));
    EXPECT_TRUE(root.Logged("can not get router desc"));
}

TEST_F(RouterDescTest, SectionWithoutRouterIdentityFails)
{
    // Replaces the file from SetUp with a section that has a brand but neither model nor version,
    // too little to form the descriptor's directory.
    root.WriteFile("/etc/portforward/router.conf", std::string("[") + kGw + "]\nbrand=\"Acme\"\n");
    RouterDB db(kGw);
    int max = 0;
    EXPECT_FALSE(db.GetMaxRange(max));
    EXPECT_TRUE(root.Logged("get desc and script failed"));
}

// Brand, model and version of router.conf come from a router: any that would leave the
// database is refused once, and the descriptor planted outside is never read.
TEST_F(RouterDescTest, IdentityThatWouldLeaveTheDatabaseIsRefused)
{
    const std::string planted = "[PF port page]\nmax rule=\"666\"\n";
    // Where the cases would land if their parts were joined below routerdb: "..", "evil", "x"
    // gives this path, "..", "..", "evil" gives /var/lib/evil, and "a", "b" with "." or an empty
    // version gives routerdb/a/b. A read of a planted file would show up as 666 in max.
    root.WriteFile("/var/lib/portforward/evil/x/router.des", planted);
    root.WriteFile("/var/lib/evil/router.des", planted);
    root.WriteFile("/var/lib/portforward/routerdb/a/b/router.des", planted);
    struct Case {
        // The refused field is the one part the log must name. With two bad parts, as in the
        // second case, there is still a single refusal line.
        const char *brand, *model, *version, *refused;
    } cases[] = {
        {"..", "evil", "x", ".."},
        {"..", "..", "evil", ".."},
        {"a", "b", ".", "."},
        {"a", "b", "", ""},
        {"../portforward", "evil", "x", "../portforward"},
        {"Acme", "R1/../../../evil", "x", "R1/../../../evil"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.refused);
        // The counts below are exact, so lines left by the previous case would break them.
        root.ClearLog();
        WriteRouterConf(root, kGw, c.brand, c.model, c.version);
        RouterDB db(kGw);
        int max = 0;
        EXPECT_FALSE(db.GetMaxPorts(max));
        EXPECT_EQ(0, max);
        EXPECT_EQ(1, lumotest::CountLogged(root, std::string("unsafe router database name [") + c.refused +
                                                     "] refused"));
        EXPECT_EQ(1, lumotest::CountLogged(root, "get desc and script failed"));
    }
}

// Calls the platform functions without RouterDB. Sections arrive as a linked list in file order,
// and the two pages of the same name stay separate nodes instead of being merged.
TEST_F(RouterDescTest, PlatformLoadGivesDescriptorAndScriptJobs)
{
    Desc("[global]\nsyntax version=\"1\"\n[PF port page]\ntcp=\"1\"\n[PF port page]\nudp=\"1\"\n");
    root.WriteFile("/var/lib/portforward/routerdb/Acme/R1 /v2/router.script",
                   "[login]\nurl=\"/login\"\n[PF add port]\nurl=\"/add\"\n");
    LUMO_PF_CONF *section = LUMOPFRuleGetByPath("/etc/portforward/router.conf");
    ASSERT_NE(nullptr, section);
    LUMO_PF_CONF *desc = nullptr;
    LUMO_ROUTER_SCRIPT *ops = nullptr;
    ASSERT_EQ(0, LUMOPFRouterDBLoadDescAndOpsByIp(section, &desc, &ops));
    std::vector<std::string> names;
    for (LUMO_PF_CONF *p = desc; p; p = p->pNext)
        names.push_back(p->szSection);
    EXPECT_EQ((std::vector<std::string>{"global", "PF port page", "PF port page"}), names);
    EXPECT_STREQ("/var/lib/portforward/routerdb/Acme/R1 /v2", ops->szEntryDir);
    // An assertion that stops the test, since the next lines follow this pointer and its pNext.
    ASSERT_NE(nullptr, ops->pJobs);
    EXPECT_STREQ("login", ops->pJobs->szSection);
    EXPECT_STREQ("/add", VLIBCSzHashGetValue(ops->pJobs->pNext->pHash, "url"));
    // The caller owns the section, the descriptor and the script. They are released one by one,
    // after the last read of their strings.
    LUMOPFConfFree(desc);
    LUMORouterScriptFree(ops);
    LUMOPFConfFree(section);
}

}  // namespace
