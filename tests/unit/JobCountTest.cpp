// Router-script jobs that a rule list needs, from the descriptor of the gateway's router.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumopf.h"
#include "lumoplatform/vlibc.h"

namespace {

using lumotest::DescPath;
using lumotest::RootTest;

// The router configuration is written for this gateway, so a count for another address finds no
// router.
const char kGw[] = "192.168.77.1";
const char kPortPage[] = "[PF port page]\ntcp=\"1\"\nudp=\"1\"\nmax rule=\"10\"\n";
const char kRangePage[] = "[PF range page]\ntcp=\"1\"\nudp=\"1\"\nmax rule=\"4\"\n";

struct Rule {
    const char *enabled;
    const char *ports;
    const char *protocol;
};

class JobCountTest : public RootTest {
protected:
    // Only the router's identity is set here. Each test writes the descriptor itself, since its
    // pages decide how rules are split into jobs.
    void SetUp() override { lumotest::WriteRouterConf(root, kGw, "Acme", "R1", "v2"); }
    void Desc(const std::string &text) { root.WriteFile(DescPath("Acme", "R1", "v2"), text); }

    // Counts both job kinds for the rules (written as a rule file and read back).
    std::pair<int, int> Count(const std::vector<Rule> &rules)
    {
        std::string text;
        int id = 1;
        for (const auto &r : rules)
            text += "[" + std::to_string(id++) + "]\nenabled=\"" + r.enabled + "\"\ns_port=\"" + r.ports +
                    "\"\nr_port=\"" + r.ports + "\"\nprotocol name=\"" + r.protocol + "\"\n";
        root.WriteFile("/rules.conf", text);
        LUMO_PF_CONF *list = LUMOPFRuleGetByPath("/rules.conf");
        std::pair<int, int> n(LUMOPFCountJobNumber(list, kGw, "PF add port"),
                              LUMOPFCountJobNumber(list, kGw, "PF add range"));
        // Both counts read the same list, so it is freed only after the second one.
        LUMOPFConfFree(list);
        return n;
    }
};

TEST_F(JobCountTest, PortsAndRangesWithARangePage)
{
    Desc(std::string(kPortPage) + kRangePage);
    // A range of one port counts as a port job. These pages take TCP and UDP separately, so a rule
    // for both, in either letter case, doubles its jobs. Disabled rules and empty port lists add
    // none.
    struct Case {
        std::vector<Rule> rules;
        int ports, ranges;
    } cases[] = {
        {{{"1", "80", "tcp"}}, 1, 0},
        {{{"1", "80, 443", "tcp"}}, 2, 0},
        {{{"1", "5000-5010", "udp"}}, 0, 1},
        {{{"1", "80,5000-5010,6000-6001", "tcp"}}, 1, 2},
        {{{"1", "7000-7000", "tcp"}}, 1, 0},
        {{{"1", "80", "all"}, {"1", "5000-5010", "ALL"}}, 2, 2},
        {{{"0", "80", "tcp"}, {"1", "81", "tcp"}}, 1, 0},
        {{{"1", "", "tcp"}}, 0, 0},
    };
    for (const auto &c : cases) {
        auto n = Count(c.rules);
        EXPECT_EQ(c.ports, n.first) << c.rules[0].ports;
        EXPECT_EQ(c.ranges, n.second) << c.rules[0].ports;
    }
    // No list means no jobs, which is not an error as long as the router and the job name are
    // known.
    EXPECT_EQ(0, LUMOPFCountJobNumber(nullptr, kGw, "PF add port"));
}

TEST_F(JobCountTest, WithoutARangePageEveryPortOfARangeIsAPortJob)
{
    Desc(kPortPage);
    auto n = Count({{"1", "80,5000-5010", "tcp"}, {"1", "6000-6001", "all"}});
    // Port 80 gives 1 job, 5000-5010 gives 11, and the two ports of 6000-6001 give one for each
    // protocol, 16 in all.
    EXPECT_EQ(1 + 11 + 2 * 2, n.first);
    EXPECT_EQ(0, n.second);
}

TEST_F(JobCountTest, PagesTakingBothProtocolsCountARuleForBothOnce)
{
    Desc("[PF port page]\ntcp_udp=\"1\"\n[PF range page]\ntcp_udp=\"1\"\n");
    auto n = Count({{"1", "80,5000-5010", "all"}});
    EXPECT_EQ(1, n.first);
    EXPECT_EQ(1, n.second);
    // One combined page is not enough: once the range page lacks tcp_udp, the port jobs are
    // counted per protocol as well.
    Desc("[PF port page]\ntcp_udp=\"1\"\n[PF range page]\ntcp=\"1\"\n");
    n = Count({{"1", "80,5000-5010", "all"}});
    EXPECT_EQ(2, n.first);
    EXPECT_EQ(2, n.second);
}

TEST_F(JobCountTest, UnreadableRulesAndUnknownRoutersFail)
{
    Desc(kPortPage);
    // An empty item, a port below and one above the valid range, a reversed range, text, and a
    // range without an end.
    for (const char *ports : {"80,,81", "0", "70000", "81-80", "abc", "80-"}) {
        auto n = Count({{"1", ports, "tcp"}});
        EXPECT_LT(n.first, 0) << ports;
        EXPECT_EQ(VLIBC_ERR_FORMAT, VLIBCErrGet()) << ports;
    }
    // The job name and the router are checked even when there are no rules, so a null list does
    // not hide these errors.
    EXPECT_LT(LUMOPFCountJobNumber(nullptr, kGw, "PF delete"), 0);
    EXPECT_EQ(VLIBC_ERR_BAD_PARAMETER, VLIBCErrGet());
    EXPECT_LT(LUMOPFCountJobNumber(nullptr, "10.0.0.1", "PF add port"), 0);
    EXPECT_EQ(VLIBC_ERR_NOT_FOUND, VLIBCErrGet());
    // Takes away the descriptor first and then the configuration, so that each lookup step fails
    // in turn.
    root.Remove(DescPath("Acme", "R1", "v2"));
    EXPECT_LT(LUMOPFCountJobNumber(nullptr, kGw, "PF add port"), 0);
    root.Remove("/etc/portforward/router.conf");
    EXPECT_LT(LUMOPFCountJobNumber(nullptr, kGw, "PF add port"), 0);
}

TEST_F(JobCountTest, RouterIdentityThatWouldLeaveTheDatabaseIsRefused)
{
    // A real descriptor is placed where a brand of ".." would lead, so the failure must come from
    // refusing the name and not from a missing file.
    root.WriteFile("/var/lib/portforward/x/v2/router.des", kPortPage);
    lumotest::WriteRouterConf(root, kGw, "..", "x", "v2");
    EXPECT_LT(LUMOPFCountJobNumber(nullptr, kGw, "PF add port"), 0);
    EXPECT_EQ(1, lumotest::CountLogged(root, "unsafe router database name [..] refused"));
}

}  // namespace
