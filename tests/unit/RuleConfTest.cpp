// Reading the rule file and the test-rule file.
#include "TestRoot.hpp"

#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RuleConf.h"

#include <string>
#include <vector>

using lumotest::RootTest;

namespace {

// Feeds rule files through the readers of the port-forwarding library and checks the arrays, error
// results and log messages that come back. Section() makes the text of one rule, which tests join
// into a file; the whole-file readers turn it into LUMO_ROUTER_RULE arrays, from which operation
// rules with paired ports are made. RouterRuleConfReader walks the same sections one by one, and
// the PF_CONF functions work on the linked records directly. A rule for protocol "all" becomes one
// TCP and one UDP entry, so arrays can be longer than the number of sections.
std::string Section(const std::string &id, const std::string &protocol, const std::string &extra = "",
                    const std::string &enabled = "1")
{
    return "[" + id + "]\nenabled=\"" + enabled + "\"\ns_port=\"80,81\"\nr_port=\"8080-8081\"\nprotocol name=\"" +
           protocol + "\"\n" + extra;
}

// 170 ports, every other one from 10000: 1188 characters.
std::string LongList()
{
    std::string text;
    // 170 numbers of 5 characters and 169 separators of 2 make 850 + 338 = 1188, well over the
    // 1023 that a port field takes.
    for (int port = 10000; port <= 10338; port += 2)
        text += (text.empty() ? "" : ", ") + std::to_string(port);
    return text;
}

// Owns one result array and frees it even when an ASSERT leaves the test early. arr starts as null
// because filling an array that is already set is refused; n starts at -1 so that a count of 0 is
// known to have been written.
struct Rules {
    LUMO_ROUTER_RULE *arr = nullptr;
    int n = -1;
    ~Rules() { VLibFreeRulesArr(arr); }
};

}  // namespace

class RuleConfTest : public RootTest {
protected:
    // Passes the defaults most tests want: all sections, with the lock, no error code.
    int Read(Rules &r, char *idList = nullptr, bool lock = true, LUMO_LIBLUMOPORTMAP_ERR *err = nullptr)
    {
        return VLibGetRulesArrFromRuleConf(&r.n, &r.arr, idList, lock, err);
    }
};

TEST_F(RuleConfTest, MissingOrEmptyFileGivesNoRules)
{
    // Having no rules is a success with count 0 and a null array, whether the file is missing or
    // empty.
    Rules a;
    EXPECT_EQ(0, Read(a));
    EXPECT_EQ(0, a.n);
    EXPECT_EQ(nullptr, a.arr);
    root.WriteFile(LUMO_PF_RULE_CONF, "");
    Rules b;
    EXPECT_EQ(0, Read(b));
    EXPECT_EQ(0, b.n);
}

TEST_F(RuleConfTest, ProtocolsAllTcpAndCase)
{
    // Three sections give four entries. "ALL" in any case splits into "3.tcp" and "3.udp" with the
    // same ports and service, while a single protocol keeps its id and its spelling, as "TCP"
    // shows. The enabled text "yes" does not count as enabled.
    root.WriteFile(LUMO_PF_RULE_CONF, Section("3", "ALL", "service_id=\"sid\"\nservice=\"web\"\n") +
                                          Section("4", "TCP") + Section("5", "udp", "", "yes"));
    Rules r;
    ASSERT_EQ(0, Read(r));
    ASSERT_EQ(4, r.n);
    EXPECT_STREQ("3.tcp", r.arr[0].szID);
    EXPECT_STREQ("tcp", r.arr[0].szProtocol);
    EXPECT_STREQ("3.udp", r.arr[1].szID);
    EXPECT_STREQ("udp", r.arr[1].szProtocol);
    EXPECT_STREQ("8080-8081", r.arr[1].szRouterPorts);
    EXPECT_STREQ("80,81", r.arr[1].szHoskPorts);
    EXPECT_STREQ("web", r.arr[1].szServiceName);
    EXPECT_STREQ("4", r.arr[2].szID);
    EXPECT_STREQ("TCP", r.arr[2].szProtocol);
    // The section before had service keys; this one has none and must not inherit them.
    EXPECT_STREQ("", r.arr[2].szServiceID);
    EXPECT_STREQ("", r.arr[2].szServiceName);
    EXPECT_TRUE(r.arr[2].blEnable);
    EXPECT_FALSE(r.arr[3].blEnable);
    EXPECT_FALSE(r.arr[0].blForceDelete);
}

TEST_F(RuleConfTest, BadSectionsFailTheWholeRead)
{
    struct Case {
        std::string file;
        std::vector<std::string> messages;
    };
    // One bad section spoils the whole read: in the first two cases section 1 is good, yet no
    // array comes back. The bracketed 1 in the protocol message is not the section id, which is 2
    // there.
    const Case cases[] = {
        {Section("1", "tcp") + Section("2", "icmp"), {"[1] unknow protocol=icmp", "PF_CONF::ToArray() failed"}},
        {Section("1", "tcp") + "[2]\nenabled=\"1\"\nr_port=\"1\"\nprotocol name=\"tcp\"\n",
         {"get rule src port failed", "GetRulePort() failed"}},
        {"[1]\ns_port=\"1\"\nr_port=\"1\"\nprotocol name=\"tcp\"\n", {"get rule enable failed", "IsRuleEnable() failed"}},
        {"[1]\nenabled=\"1\"\ns_port=\"1\"\nr_port=\"1\"\n", {"get protocol failed", "GetRuleProtocol() failed"}},
        // A list longer than the record's field would come back cut, naming other ports.
        {"[7]\nenabled=\"1\"\ns_port=\"" + LongList() + "\"\nr_port=\"80\"\nprotocol name=\"tcp\"\n",
         {"rule [7]: port list of 1188 characters does not fit in 1023"}},
        {"[8]\nenabled=\"1\"\ns_port=\"80\"\nr_port=\"" + LongList() + "\"\nprotocol name=\"tcp\"\n",
         {"rule [8]: port list of 1188 characters does not fit in 1023"}},
    };
    for (const Case &c : cases) {
        // Clearing the log ties the expected messages to this case and not to an earlier one.
        root.ClearLog();
        root.WriteFile(LUMO_PF_RULE_CONF, c.file);
        Rules r;
        EXPECT_EQ(-1, Read(r));
        EXPECT_EQ(nullptr, r.arr);
        for (const std::string &m : c.messages)
            EXPECT_TRUE(root.Logged(m)) << m;
    }
}

TEST_F(RuleConfTest, IdListSelectsSections)
{
    root.WriteFile(LUMO_PF_RULE_CONF, Section("1", "tcp") + Section("2", "udp") + Section("3", "all"));
    // The list selects but does not order: "3,1" still gives rule 1 first, as in the file,
    // followed by the two halves of rule 3. It is a writable array because the parameter is a
    // plain char pointer.
    char ids[] = "3,1";
    Rules r;
    ASSERT_EQ(0, Read(r, ids));
    ASSERT_EQ(3, r.n);
    EXPECT_STREQ("1", r.arr[0].szID);
    EXPECT_STREQ("3.tcp", r.arr[1].szID);
    char none[] = "9";
    Rules empty;
    // An id that matches no section is an error, unlike a file without rules.
    EXPECT_EQ(-1, Read(empty, none));
    EXPECT_TRUE(root.Logged("LUMOPFRuleGetByIdList() failed"));
}

TEST_F(RuleConfTest, TestRuleFileAndErrorCode)
{
    root.WriteFile(LUMO_PF_TEST_RULE_CONF, Section("t", "udp"));
    Rules r;
    // Starts with another code so that the UNKNOWN expected after a successful read is known to
    // have been set by the call.
    LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
    ASSERT_EQ(0, VLibGetRulesArrFromTestRuleConf(&r.n, &r.arr, nullptr, true, &err));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, err);
    ASSERT_EQ(1, r.n);
    EXPECT_STREQ("t", r.arr[0].szID);
    EXPECT_EQ(-1, VLibGetRulesArrFromTestRuleConf(nullptr, &r.arr, nullptr, false, &err));
    EXPECT_TRUE(root.Logged("nPRules is NULL"));
}

TEST_F(RuleConfTest, OperationRulesFromFileAndPath)
{
    root.WriteFile(LUMO_PF_RULE_CONF, Section("1", "all") + Section("2", "tcp", "", "0"));
    LUMO_ROUTER_OP_RULE *ops = nullptr;
    int n = 0;
    ASSERT_EQ(0, GetOpRulesArrFromRuleConf(ops, n));
    // Rule 1 gives two operation rules and rule 2 one. Disabled rules are converted as well, so a
    // caller must not take the array as the list of active rules.
    ASSERT_EQ(3, n);
    EXPECT_EQ(LUMO_PORTMAP_PROTOCOL_UDP, ops[1].protocol);
    // "80,81" and "8080-8081" pair up although one is a list and the other a range, because both
    // name two ports.
    EXPECT_EQ(2u, ops[1].portPairList->size());
    // The array belongs to the caller and is freed together with its count, since each entry holds
    // its own port-pair list.
    FreeOperationRulesArray(ops, n);
    EXPECT_TRUE(IsAnyRulesEnabled());

    // Protocols in any case convert, as the file reader takes them.
    root.WriteFile(LUMO_PF_DELETE_RULE_CONF, Section("1", "TCP"));
    // The pointer still has the freed address and must be null again before the next call fills
    // it.
    ops = nullptr;
    ASSERT_EQ(0, GetOpRulesArrFromPath(LUMO_PF_DELETE_RULE_CONF, ops, n));
    ASSERT_EQ(1, n);
    EXPECT_EQ(LUMO_PORTMAP_PROTOCOL_TCP, ops[0].protocol);
    FreeOperationRulesArray(ops, n);
    // Ports that do not pair up do not.
    root.WriteFile(LUMO_PF_DELETE_RULE_CONF, "[1]\nenabled=\"1\"\ns_port=\"80-81\"\nr_port=\"880\"\nprotocol name=\"tcp\"\n");
    // Two host ports against one router port leave 81 without a partner, and the whole conversion
    // fails.
    ops = nullptr;
    EXPECT_EQ(-1, GetOpRulesArrFromPath(LUMO_PF_DELETE_RULE_CONF, ops, n));
    EXPECT_TRUE(root.Logged("Fail to create operation rule array"));
    // Reading by path treats a missing file as an error, while the reader of the normal rule file
    // reports zero rules.
    EXPECT_EQ(-1, GetOpRulesArrFromPath("/etc/portforward/none.conf", ops, n));
    EXPECT_TRUE(root.Logged("Fail to load rule, maybe it's empty. path:[/etc/portforward/none.conf]"));
    EXPECT_EQ("4", root.LogLines().back().substr(0, 1));
}

TEST_F(RuleConfTest, NoEnabledRules)
{
    // Without a file the answer is false, and a file whose only rule is disabled gives the same.
    EXPECT_FALSE(IsAnyRulesEnabled());
    root.WriteFile(LUMO_PF_RULE_CONF, Section("1", "tcp", "", "0"));
    EXPECT_FALSE(IsAnyRulesEnabled());
}

TEST_F(RuleConfTest, CursorWalksSections)
{
    root.WriteFile(LUMO_PF_RULE_CONF, Section("a", "tcp", "service_id=\"s1\"\n") + Section("b", "udp"));
    RouterRuleConfReader reader(false);
    // The cursor has no position until StartNextRule() has run, so moving it on fails and is
    // logged.
    EXPECT_FALSE(reader.NextRule());
    EXPECT_TRUE(root.Logged("next rule failed"));
    ASSERT_TRUE(reader.StartNextRule());
    int n = 0;
    reader.GetRulesNumber(n);
    EXPECT_EQ(2, n);
    std::string id, routerPorts, hoskPorts, protocol, serviceID;
    bool enable = false;
    ASSERT_TRUE(reader.GetRuleID(id));
    EXPECT_EQ("a", id);
    ASSERT_TRUE(reader.GetRuleInfo(enable, routerPorts, hoskPorts, protocol, serviceID));
    EXPECT_EQ("8080-8081", routerPorts);
    EXPECT_EQ("80,81", hoskPorts);
    EXPECT_EQ("s1", serviceID);
    EXPECT_TRUE(reader.NextRule());
    ASSERT_TRUE(reader.GetRuleProtocol(protocol));
    EXPECT_EQ("udp", protocol);
    // Stepping past the last section just ends the walk. The log is cleared after it because a
    // further NextRule() at the end is a misuse and must log its own message.
    EXPECT_FALSE(reader.NextRule());
    root.ClearLog();
    EXPECT_FALSE(reader.NextRule());
    EXPECT_TRUE(root.Logged("next rule failed"));
    // StartNextRule() also rewinds, so a finished reader can walk the file again from section "a".
    ASSERT_TRUE(reader.StartNextRule());
    ASSERT_TRUE(reader.GetRuleID(id));
    EXPECT_EQ("a", id);

    // The flag selects the test-rule file, which does not exist here. Starting fails, but the
    // count is still written: n changes from 2 to 0.
    RouterRuleConfReader tests(true);
    EXPECT_FALSE(tests.StartNextRule());
    tests.GetRulesNumber(n);
    EXPECT_EQ(0, n);
}

TEST_F(RuleConfTest, AccessorsOnBadRecords)
{
    std::string s;
    bool b = false;
    EXPECT_FALSE(PF_CONF::GetRuleID(s, nullptr));
    EXPECT_TRUE(root.Logged("pConf shall not be NULL"));
    // Value initialisation leaves the section and all pointers null, which the accessor must
    // report without following them.
    LUMO_PF_CONF empty{};
    EXPECT_FALSE(PF_CONF::IsRuleEnable(b, &empty));
    EXPECT_TRUE(root.Logged("section shall not be empty"));

    // A null head starts a new list. An empty section name is accepted when the record is made and
    // refused only when the id is read.
    LUMO_PF_CONF *rec = PF_CONF::AppendRule(nullptr, "", true, "1", "2", "tcp", "", "");
    ASSERT_NE(nullptr, rec);
    EXPECT_FALSE(PF_CONF::GetRuleID(s, rec));
    EXPECT_TRUE(root.Logged("section name shall not be empty"));
    std::string routerPorts = "keep", hoskPorts = "keep";
    // With r_port removed the s_port value is still there, yet both outputs must stay "keep": a
    // failed GetRulePort delivers neither, so a caller never gets half a pair.
    VLIBCSzHashRemove(rec->pHash, "r_port");
    EXPECT_FALSE(PF_CONF::GetRulePort(routerPorts, hoskPorts, rec));
    EXPECT_EQ("keep", routerPorts);
    EXPECT_EQ("keep", hoskPorts);
    EXPECT_TRUE(root.Logged("get rule router port failed"));
    PF_CONF::FreeConf(rec);

    // Any non-null value will do, as the function has to refuse an output that is already set,
    // before overwriting or using it.
    LUMO_ROUTER_RULE *arr = reinterpret_cast<LUMO_ROUTER_RULE *>(1);
    int n = 0;
    EXPECT_FALSE(PF_CONF::ToArray(n, &arr, nullptr));
    EXPECT_TRUE(root.Logged("pRgRules is NULL or *pRgRules is not NULL"));
    arr = nullptr;
    // An empty list with a null output is valid and gives count 0.
    EXPECT_TRUE(PF_CONF::ToArray(n, &arr, nullptr));
    EXPECT_EQ(0, n);
    EXPECT_FALSE(PF_CONF::FreeArray(nullptr));
    EXPECT_TRUE(root.Logged("pConfHead is NULL"));
}

TEST_F(RuleConfTest, AppendRuleLinksAndWritesEveryKey)
{
    // The router port comes before the host port in the arguments, so "8080" lands in r_port and
    // "80" in s_port.
    LUMO_PF_CONF *head = PF_CONF::AppendRule(nullptr, "1", false, "8080", "80", "tcp", "sid", "web");
    ASSERT_NE(nullptr, head);
    // The return value is the new record, not the head. The caller has to keep head, which is what
    // is written to the file below.
    LUMO_PF_CONF *second = PF_CONF::AppendRule(head, "2", true, "9", "9", "udp", "", "");
    ASSERT_EQ(second, head->pNext);
    EXPECT_STREQ("0", VLIBCSzHashGetValue(head->pHash, "enabled"));
    EXPECT_STREQ("80", VLIBCSzHashGetValue(head->pHash, "s_port"));
    EXPECT_STREQ("8080", VLIBCSzHashGetValue(head->pHash, "r_port"));
    EXPECT_STREQ("tcp", VLIBCSzHashGetValue(head->pHash, "protocol name"));
    EXPECT_STREQ("sid", VLIBCSzHashGetValue(head->pHash, "service_id"));
    EXPECT_STREQ("web", VLIBCSzHashGetValue(head->pHash, "service"));
    ASSERT_EQ(0, LUMOPFRuleBuildByPath(head, LUMO_PF_RULE_CONF));
    PF_CONF::FreeConf(head);
    Rules r;
    // Reading the written file back shows that AppendRule stores every key the reader insists on,
    // under the names it looks for.
    ASSERT_EQ(0, VLibGetRulesArrFromRuleConf(&r.n, &r.arr, nullptr, false, nullptr));
    ASSERT_EQ(2, r.n);
    EXPECT_STREQ("web", r.arr[0].szServiceName);
    EXPECT_TRUE(r.arr[1].blEnable);
}
