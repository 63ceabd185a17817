// Rules to operation rules and back; operation-rule arrays.
#include "OpRules.hpp"
#include "TestRoot.hpp"

#include "lumoportmap/OperationRules.h"

#include <cstring>
#include <vector>

using lumotest::MakeRule;
using lumotest::OpArray;
using lumotest::RootTest;

namespace {

// Hands both members of the array to the conversion, which fills them. The array must still be
// empty, because a non-null output pointer is refused.
int Convert(OpArray &out, const std::vector<LUMO_ROUTER_RULE> &rules)
{
    return CreateOperationRulesArray(out.ops, out.n, rules.data(), static_cast<int>(rules.size()));
}

}  // namespace

class OperationRulesTest : public RootTest {};

TEST_F(OperationRulesTest, ConvertsAndGeneratesBack)
{
    OpArray a;
    // Device ports come first, router ports second, and the two lists are paired by position: 80
    // with 880, 81 with 881, 82 with 900. That makes three pairs, the last with router port 900.
    LUMO_ROUTER_RULE in = MakeRule("udp", "80-82", "880-881, 900", "web");
    in.blForceDelete = true;
    snprintf(in.szServiceID, sizeof(in.szServiceID), "sid");
    ASSERT_EQ(0, Convert(a, {in}));
    ASSERT_EQ(1, a.n);
    EXPECT_EQ(LUMO_PORTMAP_PROTOCOL_UDP, a.ops[0].protocol);
    EXPECT_TRUE(a.ops[0].blForceDelete);
    // The two flags are independent: the conversion carries blForceDelete over from the rule and
    // leaves blDelete off.
    EXPECT_FALSE(a.ops[0].blDelete);
    EXPECT_EQ(3u, a.ops[0].portPairList->size());
    EXPECT_EQ(900, a.ops[0].portPairList->back().routerPort);

    LUMO_ROUTER_RULE out;
    memset(&out, 0, sizeof(out));
    ASSERT_EQ(0, GenerateRule(out, 5, a.ops[0]));
    EXPECT_STREQ("5", out.szID);
    EXPECT_STREQ("udp", out.szProtocol);
    // Neighbouring ports are folded into ranges again and the parts joined with a comma and a
    // blank. The texts come back unchanged because the input was already written in that form.
    EXPECT_STREQ("80-82", out.szHoskPorts);
    EXPECT_STREQ("880-881, 900", out.szRouterPorts);
    EXPECT_STREQ("sid", out.szServiceID);
    EXPECT_STREQ("web", out.szServiceName);
    EXPECT_TRUE(out.blForceDelete);
}

TEST_F(OperationRulesTest, GenerateRuleFailsOnAListThatDoesNotFit)
{
    OpArray a;
    ASSERT_EQ(0, Convert(a, {MakeRule("tcp", "1", "1")}));
    // The list is replaced by hand, since this test needs one that no rule text of the field's
    // size could have produced.
    a.ops[0].portPairList->clear();
    // The step of 2 keeps neighbours from folding into ranges. That gives 170 ports of five
    // digits, 850 characters, plus 169 separators of two, 338, together 1188.
    for (int port = 10000; port <= 10338; port += 2)  // 1188 characters as a list
        a.ops[0].portPairList->push_back(LUMO_ROUTER_PORT_PAIR{port, port});
    LUMO_ROUTER_RULE out;
    memset(&out, 0, sizeof(out));
    EXPECT_EQ(-1, GenerateRule(out, 1, a.ops[0]));
    EXPECT_TRUE(root.Logged("ToPorts() failed"));
    // A list that does not fit leaves the field empty. A shortened list would look valid and stand
    // for fewer ports than the rule has.
    EXPECT_STREQ("", out.szHoskPorts);
}

// A field that fills its whole size has no terminating zero: the next field is no part of it.
TEST_F(OperationRulesTest, FullFieldsAreReadWithinTheirSize)
{
    LUMO_ROUTER_RULE rule = MakeRule("tcp", "81", "");
    memset(rule.szRouterPorts, ',', sizeof(rule.szRouterPorts));
    memcpy(rule.szRouterPorts, "80", 2);  // "80,,,,...", right before the device ports "81"
    OpArray a;
    ASSERT_EQ(0, Convert(a, {rule}));
    // The empty parts between the commas are skipped, which leaves router port 80. Reading on into
    // the next field would add more text to the list, and it would no longer match the single
    // device port.
    ASSERT_EQ(1u, a.ops[0].portPairList->size());
    EXPECT_EQ(81, a.ops[0].portPairList->front().inHoskPort);
    EXPECT_EQ(80, a.ops[0].portPairList->front().routerPort);
}

TEST_F(OperationRulesTest, EmptyArrayGivesNullAndSuccess)
{
    OpArray a;
    // A null input is accepted because the count is 0; the same null with a count of 1 is an
    // error, as ConversionFailsWhole checks.
    EXPECT_EQ(0, CreateOperationRulesArray(a.ops, a.n, nullptr, 0));
    EXPECT_EQ(nullptr, a.ops);
    EXPECT_EQ(0, a.n);
}

TEST_F(OperationRulesTest, ProtocolTextsInAnyCase)
{
    const std::pair<const char *, LUMO_PORTMAP_PROTOCOL> cases[] = {
        {"tcp", LUMO_PORTMAP_PROTOCOL_TCP}, {"TCP", LUMO_PORTMAP_PROTOCOL_TCP}, {"Udp", LUMO_PORTMAP_PROTOCOL_UDP},
        {"UDP", LUMO_PORTMAP_PROTOCOL_UDP}};
    for (const auto &c : cases) {
        // The output starts as the opposite protocol, so a call that returns 0 without setting it
        // is caught.
        LUMO_PORTMAP_PROTOCOL protocol = c.second == LUMO_PORTMAP_PROTOCOL_TCP ? LUMO_PORTMAP_PROTOCOL_UDP
                                                                             : LUMO_PORTMAP_PROTOCOL_TCP;
        EXPECT_EQ(0, ToProtocolEnum(protocol, c.first)) << c.first;
        EXPECT_EQ(c.second, protocol) << c.first;
    }
    LUMO_PORTMAP_PROTOCOL protocol;
    // The whole text has to match: "tcpx" is too long and "tc" too short. "all" names no single
    // protocol and is refused here too.
    for (const char *bad : {"tcpx", "tc", "", "all"})
        EXPECT_EQ(-1, ToProtocolEnum(protocol, bad)) << bad;
}

TEST_F(OperationRulesTest, ConversionFailsWhole)
{
    struct Case {
        LUMO_ROUTER_RULE bad;
        const char *message;
    };
    const Case cases[] = {
        {MakeRule("sctp", "80", "80"), "Bad parameter, szProtocol=sctp"},
        {MakeRule("all", "80", "80"), "ToProtocolEnum([1]=0) failed"},
        {MakeRule("tcp", "80-81", "880"), "ParsePorts [1](80-81, 880) failed"},
        // Unreadable ports are refused, not taken as a rule of no ports.
        {MakeRule("tcp", "abc", "0"), "ParsePorts [1](abc, 0) failed"},
        {MakeRule("udp", "", ""), "ParsePorts [1](, ) failed"},
    };
    for (const Case &c : cases) {
        root.ClearLog();
        OpArray a;
        // The good rule stands first, so the failure comes after one rule has been converted. The
        // output must still be null and 0, and the [1] in the messages is the index of the bad
        // rule.
        EXPECT_EQ(-1, Convert(a, {MakeRule("tcp", "1", "1"), c.bad}));
        EXPECT_EQ(nullptr, a.ops);
        EXPECT_EQ(0, a.n);
        EXPECT_TRUE(root.Logged(c.message)) << c.message;
    }
    OpArray a;
    EXPECT_EQ(-1, CreateOperationRulesArray(a.ops, a.n, nullptr, 1));
    EXPECT_TRUE(root.Logged("Bad parameter, rgRules is NULL"));
    LUMO_ROUTER_RULE one = MakeRule("tcp", "1", "1");
    // The same array can be passed again because the failed call above left its pointer null;
    // otherwise the non-null check could answer before the negative count is noticed.
    EXPECT_EQ(-1, CreateOperationRulesArray(a.ops, a.n, &one, -1));
    EXPECT_TRUE(root.Logged("0 > nRules=-1"));
}

TEST_F(OperationRulesTest, ConversionKeepsTheCallersArray)
{
    OpArray a;
    ASSERT_EQ(0, Convert(a, {MakeRule("tcp", "1", "1")}));
    LUMO_ROUTER_OP_RULE *before = a.ops;
    LUMO_ROUTER_RULE one = MakeRule("tcp", "2", "2");
    // Overwriting a filled output pointer would lose the caller's array, so the call fails and
    // leaves the pointer as it was.
    EXPECT_EQ(-1, CreateOperationRulesArray(a.ops, a.n, &one, 1));
    EXPECT_EQ(before, a.ops);
    EXPECT_TRUE(root.Logged("Bad parameter, *pRgOutRules is not NULL"));
}

TEST_F(OperationRulesTest, MergeKeepsOrderAndCopiesLists)
{
    OpArray first, second, merged;
    ASSERT_EQ(0, Convert(first, {MakeRule("tcp", "1", "1"), MakeRule("tcp", "2", "2")}));
    ASSERT_EQ(0, Convert(second, {MakeRule("udp", "3", "3"), MakeRule("udp", "4", "4")}));
    // A rule marked as deleted is left out of the merge. The result is the rest of the first array
    // followed by the second: ports 1, 3, 4.
    first.ops[1].blDelete = true;
    ASSERT_EQ(0, MergeOperationRulesArray(merged.ops, merged.n, first.ops, first.n, second.ops, second.n));
    ASSERT_EQ(3, merged.n);
    std::vector<int> ports;
    for (int i = 0; i < merged.n; ++i) {
        ports.push_back(merged.ops[i].portPairList->front().inHoskPort);
        // Merged rule 0 comes from the first array and rule i from position i - 1 of the second.
        // Each needs a port list of its own, or the merged array would depend on the lifetime of
        // its sources.
        EXPECT_NE(merged.ops[i].portPairList, (i == 0 ? first.ops[0] : second.ops[i - 1]).portPairList);
    }
    EXPECT_EQ((std::vector<int>{1, 3, 4}), ports);
}

TEST_F(OperationRulesTest, MergeOfWithdrawnRulesIsEmpty)
{
    OpArray first, merged;
    ASSERT_EQ(0, Convert(first, {MakeRule("tcp", "1", "1"), MakeRule("tcp", "2", "2")}));
    first.ops[0].blDelete = first.ops[1].blDelete = true;
    // The count starts at a wrong value so that the 0 checked below must have been written by the
    // merge. With nothing left to copy, no array is allocated.
    merged.n = 9;
    ASSERT_EQ(0, MergeOperationRulesArray(merged.ops, merged.n, first.ops, first.n, nullptr, 0));
    EXPECT_EQ(nullptr, merged.ops);
    EXPECT_EQ(0, merged.n);
    EXPECT_EQ(-1, MergeOperationRulesArray(merged.ops, merged.n, nullptr, 2, nullptr, 0));
    EXPECT_TRUE(root.Logged("Bad parameter, 0 < nRuleConfOpRules=2, but rgRuleConfOpRules is NULL"));
    EXPECT_EQ(-1, MergeOperationRulesArray(merged.ops, merged.n, nullptr, 0, nullptr, 1));
    EXPECT_TRUE(root.Logged("Bad parameter, 0 < nOpRules=1, but rgOpRules is NULL"));
}

TEST_F(OperationRulesTest, WriteRouterRulesStopsAtTheEnd)
{
    OpArray src;
    ASSERT_EQ(0, Convert(src, {MakeRule("tcp", "1", "1"), MakeRule("tcp", "2", "2")}));
    // There is room for one rule while the source has two. Zeroed memory means that no stale list
    // pointer is met by the write or by the release.
    LUMO_ROUTER_OP_RULE *dst = static_cast<LUMO_ROUTER_OP_RULE *>(calloc(1, sizeof(LUMO_ROUTER_OP_RULE)));
    int c = 0;
    EXPECT_EQ(-1, WriteRouterRules(c, dst, 1, src.ops, src.n));
    // The counter is both the next position and the number of rules written. It stays at 1 when
    // the second rule finds no room, so the caller knows how many are filled.
    EXPECT_EQ(1, c);
    EXPECT_TRUE(root.Logged("out of range, cRules=1 >= nRules=1"));
    FreeOperationRulesArray(dst, 1);
}

TEST_F(OperationRulesTest, CloneRefusesAFilledTarget)
{
    OpArray src;
    ASSERT_EQ(0, Convert(src, {MakeRule("tcp", "1-3", "1-3")}));
    LUMO_ROUTER_OP_RULE copy;
    // A target counts as empty when its list pointer is null, so a struct from the stack has to be
    // zeroed before it is cloned into.
    memset(&copy, 0, sizeof(copy));
    ASSERT_EQ(0, CloneOpRule(copy, src.ops[0]));
    EXPECT_EQ(3u, copy.portPairList->size());
    EXPECT_NE(copy.portPairList, src.ops[0].portPairList);
    EXPECT_EQ(-1, CloneOpRule(copy, src.ops[0]));
    EXPECT_TRUE(root.Logged("FAILED due to outOpRule.portPairList not empty"));
    // This copy is a lone struct outside any OpArray, so its list has to be deleted by hand.
    delete copy.portPairList;
}

TEST_F(OperationRulesTest, SearchByPorts)
{
    OpArray set, probe;
    // Against the probe, record 0 has the ports in another order, 1 is disabled, and 2 and 3 both
    // match, though neither has the probe's service name.
    ASSERT_EQ(0, Convert(set, {MakeRule("tcp", "81,80", "81,80"), MakeRule("tcp", "80,81", "80,81", "", false),
                               MakeRule("tcp", "80,81", "80,81"), MakeRule("tcp", "80,81", "80,81", "other")}));
    ASSERT_EQ(0, Convert(probe, {MakeRule("tcp", "80,81", "80,81", "web"), MakeRule("udp", "80,81", "80,81")}));
    // Order matters, the disabled record is skipped, the service plays no part.
    EXPECT_EQ(2, IsRuleInRulesByCheckPorts(probe.ops[0], set.n, set.ops));
    // Marking record 2 as deleted takes it out of the search, and the next match, 3, is found. The
    // UDP probe with the same ports finds nothing, so the protocol is compared as well.
    set.ops[2].blDelete = true;
    EXPECT_EQ(3, IsRuleInRulesByCheckPorts(probe.ops[0], set.n, set.ops));
    EXPECT_EQ(-1, IsRuleInRulesByCheckPorts(probe.ops[1], set.n, set.ops));
    EXPECT_EQ(-1, IsRuleInRulesByCheckPorts(probe.ops[0], 0, set.ops));
}

TEST_F(OperationRulesTest, EmptyAndMarking)
{
    OpArray a;
    ASSERT_EQ(0, Convert(a, {MakeRule("tcp", "1", "1", "web"), MakeRule("tcp", "2", "2", "webx"),
                             MakeRule("tcp", "3", "3")}));
    // Starting from true makes the expected false a value that the call must have written.
    // Emptiness goes by the number of records: three deleted ones still do not make an empty
    // array.
    bool empty = true;
    for (int i = 0; i < a.n; ++i)
        a.ops[i].blDelete = true;
    ASSERT_EQ(0, IsEmpty(empty, a.ops, a.n));
    EXPECT_FALSE(empty);
    ASSERT_EQ(0, IsEmpty(empty, nullptr, 0));
    EXPECT_TRUE(empty);
    EXPECT_EQ(-1, IsEmpty(empty, nullptr, 2));

    // The service name must match as a whole, so "webx" is not taken for "web". Matching records
    // get 3 and the others 1.
    ASSERT_EQ(0, MarkAllOpRulesNoRedoAndDelete("web", a.ops, a.n));
    EXPECT_EQ(3, a.ops[0].nRedoFlags);
    EXPECT_EQ(1, a.ops[1].nRedoFlags);
    EXPECT_EQ(1, a.ops[2].nRedoFlags);
    ASSERT_EQ(0, MarkAllOpRulesNoRedoAndDelete("nobody", a.ops, a.n));
    // The flags are set anew by each call, not added to: the first record falls from 3 back to 1
    // once another name is given.
    EXPECT_EQ(1, a.ops[0].nRedoFlags);
    EXPECT_EQ(-1, MarkAllOpRulesNoRedoAndDelete(nullptr, a.ops, a.n));
    EXPECT_EQ(-1, MarkAllOpRulesNoRedoAndDelete("web", nullptr, 1));
}

TEST_F(OperationRulesTest, GatewayAddress)
{
    char gw[64];
    // The test root starts without a default route, so the first call must fail; the address is
    // found once a route is set.
    EXPECT_EQ(-1, GetGatewayIP(gw, sizeof(gw)));
    EXPECT_TRUE(root.Logged("cannot get gateway router ip"));
    root.SetDefaultRoute("10.0.0.138");
    ASSERT_EQ(0, GetGatewayIP(gw, sizeof(gw)));
    EXPECT_STREQ("10.0.0.138", gw);
    EXPECT_EQ(-1, GetGatewayIP(nullptr, 4));
}
