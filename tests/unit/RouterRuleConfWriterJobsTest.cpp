// Router-script job counts of the collected rules, from the router database entry of the gateway.
#include "RouterDbFiles.hpp"
#include "TestRoot.hpp"

#include "lumoportmap/RouterRuleConfWriter.h"

#include <list>

using lumotest::RootTest;

namespace {

// Checks how many port jobs and range jobs a set of rules needs on the router of a given gateway.
// The fixture ties the gateway to a router model, a test writes that model's descriptor, and the
// writer's counts depend on whether the descriptor has a range page. Rules reach the writer one by
// one or as operation rules, and both are counted by GetPorts() and GetRange().
const char *const kGateway = "192.168.1.1";

}  // namespace

class RouterRuleConfWriterJobsTest : public RootTest {
protected:
    // Names the same make, model and version as the DescPath() call below; the counts depend on
    // that match.
    void SetUp() override { lumotest::WriteRouterConf(root, kGateway, "Acme", "R1", "1.0"); }

    void WriteDescriptor(bool withRangePage) const
    {
        std::string desc = "[PF port page]\nmax=\"10\"\n";
        if (withRangePage)
            desc += "[PF range page]\nmax=\"4\"\n";
        root.WriteFile(lumotest::DescPath("Acme", "R1", "1.0"), desc);
    }

    static void AddRules(RouterRuleConfWriterPrivate &writer)
    {
        ASSERT_TRUE(writer.AddRule(1, true, "80, 8000-8010", "80, 8000-8010", "tcp", "", ""));
        // A disabled rule, which must not be counted: port 22 would raise each port count by one.
        ASSERT_TRUE(writer.AddRule(2, false, "22", "22", "tcp", "", ""));
    }
};

TEST_F(RouterRuleConfWriterJobsTest, CountsPortAndRangeJobs)
{
    struct Case {
        bool rangePage;
        int ports;
        int ranges;
    };
    // Without a range page the router takes a range port by port.
    for (const Case &c : {Case{true, 1, 1}, Case{false, 12, 0}}) {
        SCOPED_TRACE(c.rangePage ? "range page" : "no range page");
        WriteDescriptor(c.rangePage);
        RouterRuleConfWriterPrivate writer;
        AddRules(writer);
        // A value no count can have, so an expected 0 must have been written by the call.
        int nPorts = -7, nRanges = -7;
        EXPECT_TRUE(writer.GetPorts(nPorts, kGateway));
        EXPECT_TRUE(writer.GetRange(nRanges, kGateway));
        EXPECT_EQ(c.ports, nPorts);
        EXPECT_EQ(c.ranges, nRanges);
    }
}

TEST_F(RouterRuleConfWriterJobsTest, CountsLoadedOperationRules)
{
    WriteDescriptor(true);
    // Neighbouring pairs are joined before counting, so four pairs make two jobs.
    std::list<LUMO_ROUTER_PORT_PAIR> pairs = {{80, 80}, {81, 81}, {82, 82}, {443, 443}};
    LUMO_ROUTER_OP_RULE op{};
    op.blEnable = true;
    op.protocol = LUMO_PORTMAP_PROTOCOL_TCP;
    op.portPairList = &pairs;
    RouterRuleConfWriterPrivate writer;
    ASSERT_TRUE(writer.LoadRules(1, &op));
    int nPorts = 0, nRanges = 0;
    EXPECT_TRUE(writer.GetPorts(nPorts, kGateway));
    EXPECT_TRUE(writer.GetRange(nRanges, kGateway));
    EXPECT_EQ(1, nPorts);   // 443
    EXPECT_EQ(1, nRanges);  // 80-82
}

TEST_F(RouterRuleConfWriterJobsTest, FailedCountIsPassedOn)
{
    // A gateway without router settings has no router database entry to count against.
    WriteDescriptor(true);
    RouterRuleConfWriterPrivate writer;
    AddRules(writer);
    int nPorts = 0, nRanges = 0;
    EXPECT_FALSE(writer.GetPorts(nPorts, "192.168.9.9"));
    EXPECT_FALSE(writer.GetRange(nRanges, "192.168.9.9"));
    // A failed call also leaves a negative number in the output, not the 0 it started with.
    EXPECT_GT(0, nPorts);
    EXPECT_GT(0, nRanges);
}
