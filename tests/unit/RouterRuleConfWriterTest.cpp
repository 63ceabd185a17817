// Rule file writer: sections numbered by position, skipped rules, operation rules, whole-file writes.
#include "TestRoot.hpp"

#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RouterRuleConfWriter.h"
#include "lumoportmap/RuleConf.h"

#include <cstdio>
#include <unistd.h>
#include <list>
#include <memory>
#include <string>
#include <vector>

using lumotest::RootTest;

namespace {

// Builds rules, has a writer save them and compares the whole resulting file with text composed by
// Section(). Rules enter through AddRule() with a chosen section name or through LoadRules(),
// which names sections by position, and they reach the disk only with Sync().
// WriteOpRulesToRuleConf() does loading and saving in one step. When a load or a save fails, the
// earlier file has to stay as it was.
const char *const kRuleConf = "/etc/portforward/rule.conf";

// The id is filled in but LoadRules() doesn't use it as section name, so tests pass letters to
// make any use of it visible.
LUMO_ROUTER_RULE MakeRule(const char *id, bool enable, const char *protocol, const char *routerPorts,
                          const char *hoskPorts, const char *serviceID = "", const char *serviceName = "")
{
    LUMO_ROUTER_RULE r{};
    snprintf(r.szID, sizeof(r.szID), "%s", id);
    r.blEnable = enable;
    r.blForceDelete = true;  // never written
    snprintf(r.szProtocol, sizeof(r.szProtocol), "%s", protocol);
    snprintf(r.szRouterPorts, sizeof(r.szRouterPorts), "%s", routerPorts);
    snprintf(r.szHoskPorts, sizeof(r.szHoskPorts), "%s", hoskPorts);
    snprintf(r.szServiceID, sizeof(r.szServiceID), "%s", serviceID);
    snprintf(r.szServiceName, sizeof(r.szServiceName), "%s", serviceName);
    return r;
}

// Takes the device ports before the router ports, in the order of the keys in the file. AddRule()
// and MakeRule() take the router ports first, so the same rule has its two port texts swapped
// between call and expectation.
std::string Section(const std::string &name, bool enable, const std::string &hoskPorts,
                    const std::string &routerPorts, const std::string &protocol, const std::string &serviceID = "",
                    const std::string &serviceName = "")
{
    return "[" + name + "]\nenabled=\"" + (enable ? "1" : "0") + "\"\ns_port=\"" + hoskPorts + "\"\nr_port=\"" +
           routerPorts + "\"\nprotocol name=\"" + protocol + "\"\nservice_id=\"" + serviceID + "\"\nservice=\"" +
           serviceName + "\"\n";
}

// Operation rules with their pair lists; the lists live as long as the holder.
class OpRules {
public:
    // The returned reference points into a vector, so it must be used before the next Add(), which
    // may move the rules.
    LUMO_ROUTER_OP_RULE &Add(LUMO_PORTMAP_PROTOCOL protocol, std::list<LUMO_ROUTER_PORT_PAIR> pairs,
                             bool enable = true, const char *serviceName = "")
    {
        // Each list has its own heap allocation, so the plain pointer in the rule stays valid when
        // either vector grows.
        lists_.push_back(std::make_unique<std::list<LUMO_ROUTER_PORT_PAIR>>(std::move(pairs)));
        LUMO_ROUTER_OP_RULE r{};
        r.blEnable = enable;
        r.protocol = protocol;
        r.portPairList = lists_.back().get();
        snprintf(r.szServiceName, sizeof(r.szServiceName), "%s", serviceName);
        rules_.push_back(r);
        return rules_.back();
    }
    // Like the reference from Add(), this pointer is good only until another rule is added.
    LUMO_ROUTER_OP_RULE *Data() { return rules_.data(); }
    int Count() const { return static_cast<int>(rules_.size()); }

private:
    std::vector<std::unique_ptr<std::list<LUMO_ROUTER_PORT_PAIR>>> lists_;
    std::vector<LUMO_ROUTER_OP_RULE> rules_;
};

}  // namespace

class RouterRuleConfWriterTest : public RootTest {};

TEST_F(RouterRuleConfWriterTest, AddRuleKeepsOrderAndWritesAllKeys)
{
    RouterRuleConfWriter writer;
    ASSERT_TRUE(writer.AddRule("web", true, "8080", "80", "tcp", "svc-1", "Web Server"));
    // The section name may be given as a number, which is written as its text.
    ASSERT_TRUE(writer.AddRule(7, false, "5000-5002", "6000-6002", "udp", "", ""));
    ASSERT_TRUE(writer.Sync());
    EXPECT_EQ(Section("web", true, "80", "8080", "tcp", "svc-1", "Web Server") +
                  Section("7", false, "6000-6002", "5000-5002", "udp"),
              root.ReadFile(kRuleConf));
}

TEST_F(RouterRuleConfWriterTest, LoadRulesNumbersByPositionAndSkipsEmptyRules)
{
    // The second rule is skipped but keeps its position, so the sections are 1, 3 and 4. A missing
    // protocol alone is no reason to skip, as the last rule shows.
    LUMO_ROUTER_RULE rules[] = {
        MakeRule("a", true, "tcp", "8080", "80", "id-a", "svc a"),
        MakeRule("b", true, "", "", ""),
        MakeRule("c", false, "udp", "53", "53"),
        MakeRule("d", true, "", "21", "21"),  // only all three empty counts as empty
    };
    RouterRuleConfWriter writer;
    ASSERT_TRUE(writer.LoadRules(4, rules));
    ASSERT_TRUE(writer.Sync());
    EXPECT_EQ(Section("1", true, "80", "8080", "tcp", "id-a", "svc a") + Section("3", false, "53", "53", "udp") +
                  Section("4", true, "21", "21", ""),
              root.ReadFile(kRuleConf));
    // The message counts from 0, so rule[1] is the one that would have become section 2.
    EXPECT_TRUE(root.Logged("rule=[1], protocol, and port should not be empty, skip this rule"));
}

TEST_F(RouterRuleConfWriterTest, WrittenRulesReadBack)
{
    LUMO_ROUTER_RULE rules[] = {MakeRule("x", true, "all", "9000, 9002-9003", "19000, 19002-19003", "", "nas")};
    RouterRuleConfWriter writer;
    ASSERT_TRUE(writer.LoadRules(1, rules));
    ASSERT_TRUE(writer.Sync());
    int n = 0;
    LUMO_ROUTER_RULE *back = nullptr;
    ASSERT_EQ(0, VLibGetRulesArrFromRuleConf(&n, &back, nullptr, false, nullptr));
    // The single section with protocol "all" is read back as two rules, one for TCP and one for
    // UDP, with the section name as the common prefix.
    ASSERT_EQ(2, n);
    EXPECT_STREQ("1.tcp", back[0].szID);
    EXPECT_STREQ("1.udp", back[1].szID);
    EXPECT_STREQ("9000, 9002-9003", back[1].szRouterPorts);
    EXPECT_STREQ("19000, 19002-19003", back[1].szHoskPorts);
    EXPECT_STREQ("nas", back[1].szServiceName);
    // MakeRule() set this to true. It isn't in the file, so it can't survive the round trip.
    EXPECT_FALSE(back[0].blForceDelete);
    // The array was allocated by the read call and has to be given back through its own function.
    VLibFreeRulesArr(back);
}

TEST_F(RouterRuleConfWriterTest, LoadRulesArgumentChecks)
{
    RouterRuleConfWriter writer;
    // A null array is an error only with a positive count. With 0 or a negative count there is
    // nothing to read, and the call succeeds.
    EXPECT_FALSE(writer.LoadRules(2, nullptr));
    EXPECT_TRUE(root.Logged("rgRules is NULL, but nRules=2"));
    EXPECT_TRUE(writer.LoadRules(0, nullptr));
    EXPECT_TRUE(writer.LoadRules(-3, nullptr));
    ASSERT_TRUE(writer.Sync());
    EXPECT_EQ("", root.ReadFile(kRuleConf));
}

TEST_F(RouterRuleConfWriterTest, SyncOfNothingEmptiesTheFile)
{
    root.WriteFile(kRuleConf, Section("1", true, "80", "80", "tcp"));
    RouterRuleConfWriter writer;
    // A sync replaces the whole file instead of merging into it, so a writer without rules leaves
    // an existing but empty file.
    ASSERT_TRUE(writer.Sync());
    EXPECT_TRUE(root.Exists(kRuleConf));
    EXPECT_EQ("", root.ReadFile(kRuleConf));
}

TEST_F(RouterRuleConfWriterTest, SyncToAPath)
{
    RouterRuleConfWriter writer;
    ASSERT_TRUE(writer.AddRule(1, true, "443", "443", "tcp", "", ""));
    EXPECT_FALSE(writer.Sync(""));
    // The refused empty path must not leave any file behind, not even under the default name.
    EXPECT_EQ((std::vector<std::string>{}), root.List("/etc/portforward"));
    ASSERT_TRUE(writer.Sync("/etc/portforward/testrule.conf"));
    EXPECT_EQ(Section("1", true, "443", "443", "tcp"), root.ReadFile("/etc/portforward/testrule.conf"));
    EXPECT_FALSE(root.Exists(kRuleConf));
}

TEST_F(RouterRuleConfWriterTest, FailedSyncKeepsTheList)
{
    // A directory where the rule file belongs cannot be replaced.
    root.MakeDir("/etc/portforward/rule.conf/keep");
    RouterRuleConfWriter writer;
    ASSERT_TRUE(writer.AddRule(1, true, "22", "22", "tcp", "", ""));
    EXPECT_FALSE(writer.Sync());
    EXPECT_TRUE(root.Logged("save config failed"));
    // The inner directory goes first, because rmdir() removes only empty ones.
    ASSERT_EQ(0, rmdir(root.Path("/etc/portforward/rule.conf/keep").c_str()));
    ASSERT_EQ(0, rmdir(root.Path(kRuleConf).c_str()));
    // The same writer is used without adding the rule again, so a failed sync must not have
    // dropped its list.
    ASSERT_TRUE(writer.Sync());
    EXPECT_EQ(Section("1", true, "22", "22", "tcp"), root.ReadFile(kRuleConf));
}

TEST_F(RouterRuleConfWriterTest, PrivateLoadRulesWritesOperationRules)
{
    OpRules ops;
    // Marked for deletion and therefore not written, though it still uses up number 1.
    ops.Add(LUMO_PORTMAP_PROTOCOL_TCP, {{80, 8080}}).blDelete = true;
    // A pair is device port, then router port. The device side 80, 81, 82 joins to "80-82", while
    // the router side breaks after 8081 and gives "8080-8081, 9000".
    ops.Add(LUMO_PORTMAP_PROTOCOL_TCP, {{80, 8080}, {81, 8081}, {82, 9000}}, true, "web");
    ops.Add(LUMO_PORTMAP_PROTOCOL_UDP, {{53, 53}}, false);
    snprintf(ops.Data()[2].szServiceID, LUMO_TEXT_SIZE, "%s", "dns-id");
    RouterRuleConfWriterPrivate writer;
    ASSERT_TRUE(writer.LoadRules(ops.Count(), ops.Data()));
    ASSERT_TRUE(writer.Sync());
    EXPECT_EQ(Section("2", true, "80-82", "8080-8081, 9000", "tcp", "", "web") +
                  Section("3", false, "53", "53", "udp", "dns-id"),
              root.ReadFile(kRuleConf));
}

// A rule left out of the rule file would be lost to the next save, which reported success.
TEST_F(RouterRuleConfWriterTest, PrivateLoadRulesFailsOnARuleThatCannotBeFormatted)
{
    std::list<LUMO_ROUTER_PORT_PAIR> wide;
    // The step of 2 keeps neighbours from joining into a range. With 170 ports of 5 digits and 169
    // separators of 2 characters the list has 850 + 338 characters.
    for (int port = 10000; port <= 10338; port += 2)  // 170 ports: 1188 characters as a list
        wide.push_back(LUMO_ROUTER_PORT_PAIR{port, port});
    struct Case {
        const char *what;
        bool nullPairs;
        const char *message;
    } cases[] = {
        {"no pair list", true, "ToPorts(rgOpRules[0]) failed"},
        {"list too long", false, "ToPorts(rgOpRules[0]) failed"},
    };
    for (const Case &c : cases) {
        // A known earlier file, to prove at the end that a failed load didn't touch it.
        root.WriteFile(kRuleConf, Section("1", true, "80", "80", "tcp"));
        root.ClearLog();
        OpRules ops;
        // The reference is used up before the second Add() below, which may move the rule it
        // points to.
        LUMO_ROUTER_OP_RULE &first = ops.Add(LUMO_PORTMAP_PROTOCOL_TCP, {{1, 1}});
        if (c.nullPairs)
            first.portPairList = nullptr;  // the holder still owns the list
        else
            *first.portPairList = wide;
        // A good rule after the bad one: the load has to fail as a whole instead of writing just
        // this rule.
        ops.Add(LUMO_PORTMAP_PROTOCOL_UDP, {{3, 3}});
        RouterRuleConfWriterPrivate writer;
        EXPECT_FALSE(writer.LoadRules(ops.Count(), ops.Data())) << c.what;
        EXPECT_TRUE(root.Logged(c.message)) << c.what;
        EXPECT_EQ(-1, WriteOpRulesToRuleConf(ops.Count(), ops.Data())) << c.what;
        EXPECT_EQ(Section("1", true, "80", "80", "tcp"), root.ReadFile(kRuleConf)) << c.what;
    }
}

TEST_F(RouterRuleConfWriterTest, PrivateWriterStillLoadsFlatRules)
{
    LUMO_ROUTER_RULE rules[] = {MakeRule("z", true, "tcp", "1", "2")};
    RouterRuleConfWriterPrivate writer;
    // The type of the array chooses between flat and operation rules, and both can be loaded into
    // this writer.
    ASSERT_TRUE(writer.LoadRules(1, rules));
    ASSERT_TRUE(writer.Sync());
    EXPECT_EQ(Section("1", true, "2", "1", "tcp"), root.ReadFile(kRuleConf));
}

TEST_F(RouterRuleConfWriterTest, WriteOpRulesToRuleConf)
{
    // Two old sections, so that the single section afterwards shows that nothing of the former
    // file is kept.
    root.WriteFile(kRuleConf, Section("1", true, "80", "80", "tcp") + Section("2", true, "81", "81", "tcp"));
    OpRules ops;
    ops.Add(LUMO_PORTMAP_PROTOCOL_UDP, {{500, 500}, {4500, 4500}});
    EXPECT_EQ(0, WriteOpRulesToRuleConf(ops.Count(), ops.Data()));
    EXPECT_EQ(Section("1", true, "500, 4500", "500, 4500", "udp"), root.ReadFile(kRuleConf));

    // The load fails before anything is saved, so the file of the previous call is still there.
    EXPECT_EQ(-1, WriteOpRulesToRuleConf(2, nullptr));
    EXPECT_TRUE(root.Logged("rgOpRules is NULL, but nOpRules=2"));
    EXPECT_TRUE(root.Logged("ruleConf.LoadRules(2) failed"));
    EXPECT_EQ(Section("1", true, "500, 4500", "500, 4500", "udp"), root.ReadFile(kRuleConf));
}

TEST_F(RouterRuleConfWriterTest, WriteOpRulesToRuleConfReportsAFailedWrite)
{
    root.MakeDir("/etc/portforward/rule.conf/keep");
    OpRules ops;
    ops.Add(LUMO_PORTMAP_PROTOCOL_TCP, {{80, 80}});
    EXPECT_EQ(-1, WriteOpRulesToRuleConf(ops.Count(), ops.Data()));
    // Exactly two messages in this order: first the writer's own, then that of the function which
    // called it.
    EXPECT_EQ((std::vector<std::string>{"save config failed", "sync rule to file fail"}), root.LogMessages());
}
