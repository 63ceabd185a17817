// Rules made from services, test rules per service and the forwarding status of services.
#include "TestRoot.hpp"

#include "lumoplatform/lumofw.h"
#include "lumoplatform/lumopf.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/ServiceRules.h"

#include <string>
#include <vector>

using lumotest::RootTest;

namespace {

// Builds one section of the service file. The section name and the service it belongs to are
// separate, so several sections can share a service. In mask, 1 gives TCP, 2 gives UDP and 3 gives
// both, as the expected rows below show.
std::string FwSection(const std::string &name, const std::string &service, int mask, const std::string &ports,
                      int enable = 1)
{
    return "[" + name + "]\nservice=\"" + service + "\"\nenable=\"" + std::to_string(enable) + "\"\nprotocol=\"" +
           std::to_string(mask) + "\"\nports=\"" + ports + "\"\n";
}

// Builds one section of the rule file. Device ports come before router ports here, the reverse of
// Row, and the two lists pair up by position. An empty service makes a user rule; a filled one,
// such as "orbitlink", makes a system-set rule.
std::string RuleSection(const std::string &id, const std::string &protocol, const std::string &hosk,
                        const std::string &router, const std::string &service = "", bool enabled = true)
{
    return "[" + id + "]\nenabled=\"" + (enabled ? "1" : "0") + "\"\ns_port=\"" + hosk + "\"\nr_port=\"" + router +
           "\"\nprotocol name=\"" + protocol + "\"\nservice_id=\"\"\nservice=\"" + service + "\"\n";
}

// A rule as the printer would show it: id, enable, protocol, router ports, device ports, service id, name.
struct Row {
    std::string id, enable, protocol, router, hosk, serviceId, serviceName;
    // Lets EXPECT_EQ compare whole vectors of rows, so a missing, extra or misplaced rule fails as
    // surely as a wrong field.
    bool operator==(const Row &o) const
    {
        return id == o.id && enable == o.enable && protocol == o.protocol && router == o.router && hosk == o.hosk &&
               serviceId == o.serviceId && serviceName == o.serviceName;
    }
};

// Gives a failed comparison readable rows. It has to stand in the same namespace as Row for the
// test library to find it.
std::ostream &operator<<(std::ostream &os, const Row &r)
{
    return os << "{" << r.id << "," << r.enable << "," << r.protocol << ",r=" << r.router << ",h=" << r.hosk << ","
              << r.serviceId << "," << r.serviceName << "}";
}

// Owns the array a library call hands out and frees it at the end of the scope, also when an
// ASSERT leaves the test early. Do not copy it: both copies would free the same array. n starts at
// -1 so that a result of 0 proves the call set it.
struct Rules {
    LUMO_ROUTER_RULE *arr = nullptr;
    int n = -1;
    ~Rules() { VLibFreeRulesArr(arr); }
    // Copies the C fields into strings, so the rows stay valid after the array is freed. With n
    // still at -1, or at 0, the loop does not run and arr may be null.
    std::vector<Row> Rows() const
    {
        std::vector<Row> out;
        for (int i = 0; i < n; ++i)
            out.push_back({arr[i].szID, arr[i].blEnable ? "1" : "0", arr[i].szProtocol, arr[i].szRouterPorts,
                           arr[i].szHoskPorts, arr[i].szServiceID, arr[i].szServiceName});
        return out;
    }
};

}  // namespace

class ServiceRulesTest : public RootTest {
protected:
    void SetUp() override
    {
        // The sections cover the cases the tests need: a section named unlike its service
        // (webadmin_https), one service with two sections (vpn), one section with both protocols
        // and a range (media), and a disabled section (dead).
        root.WriteFile(LUMO_FW_SERVICE_FILE, FwSection("drive", "drive", 1, "6690") +
                                                 FwSection("webadmin_https", "webadmin", 1, "5001") +
                                                 FwSection("media", "media", 3, "7000-7001") +
                                                 FwSection("vpn_a", "vpn", 1, "1194") +
                                                 FwSection("vpn_b", "vpn", 2, "1195") +
                                                 FwSection("off", "dead", 1, "9000", 0));
    }
    // Inside the fixture this name hides the struct of the same name, which is why the tests write
    // ::Rules for the struct.
    void Rules(const std::string &content) { root.WriteFile(LUMO_PF_RULE_CONF, content); }
};

TEST_F(ServiceRulesTest, RemovingAndAddingServicesReshapesTheUserRules)
{
    // Removing a device port also removes its partner in the router list: "a" loses 6690 together
    // with 16690 and keeps 5002 with 15002.
    Rules(RuleSection("a", "tcp", "6690,5002", "16690,15002") + RuleSection("b", "tcp", "6690", "26690") +
          RuleSection("c", "tcp", "5001", "25001") + RuleSection("sys", "tcp", "80", "80", "orbitlink") +
          RuleSection("off", "udp", "53", "53", "", false));
    const char *remove[] = {"drive"};
    const char *add[] = {"webadmin", "media"};
    ::Rules r;
    // The counts must match the arrays, since the call has no other way to know their lengths.
    ASSERT_EQ(0, VLibGetRulesArrWithServiceArray(r.arr, r.n, remove, 1, add, 2));
    // The removed service's 6690 leaves "a" and "b" ("b" disappears); the added service takes
    // 5001 from "c" and keeps the router port "c" gave it; the system-set rule never appears, the
    // disabled user rule does; identifiers are positions; TCP before UDP.
    std::vector<Row> want = {
        {"0", "1", "tcp", "15002", "5002", "", ""},
        {"1", "0", "udp", "53", "53", "", ""},
        {"2", "1", "tcp", "25001", "5001", "webadmin_https", ""},
        {"3", "1", "tcp", "7000-7001", "7000-7001", "media", ""},
        {"4", "1", "udp", "7000-7001", "7000-7001", "media", ""},
    };
    EXPECT_EQ(want, r.Rows());
}

TEST_F(ServiceRulesTest, NothingAskedGivesNoRules)
{
    Rules(RuleSection("a", "tcp", "80", "80"));
    const char *names[] = {"drive"};
    struct Case {
        const char **remove;
        int nRemove;
        const char **add;
        // A zero count and a null array each mean that nothing is asked, whatever the other value
        // says.
        int nAdd;
    } cases[] = {{nullptr, 0, nullptr, 0}, {names, 0, names, 0}, {nullptr, 1, nullptr, 1}};
    for (const Case &c : cases) {
        ::Rules r;
        EXPECT_EQ(0, VLibGetRulesArrWithServiceArray(r.arr, r.n, c.remove, c.nRemove, c.add, c.nAdd));
        // The rule file does hold a user rule, yet it is not listed: without a service to remove
        // or add, the answer is empty and not the unchanged rules.
        EXPECT_EQ(nullptr, r.arr);
        EXPECT_EQ(0, r.n);
    }
}

TEST_F(ServiceRulesTest, AnUnknownServiceAddsNothingAndAnEmptyResultIsNull)
{
    Rules(RuleSection("b", "tcp", "6690", "26690"));
    const char *remove[] = {"drive"};
    // "nosuch" has no section at all, while "dead" has one that is disabled. Neither contributes a
    // rule, and removing 6690 uses up the only user rule, so nothing remains.
    const char *add[] = {"nosuch", "dead"};
    ::Rules r;
    ASSERT_EQ(0, VLibGetRulesArrWithServiceArray(r.arr, r.n, remove, 1, add, 2));
    EXPECT_EQ(nullptr, r.arr);
    EXPECT_EQ(0, r.n);
}

TEST_F(ServiceRulesTest, TestRulesPerServiceAndProtocol)
{
    // Port 1194 is forwarded by a user rule and 1195 by a system-set one, so vpn's two ports take
    // the two different paths to a router port.
    Rules(RuleSection("a", "tcp", "1194", "31194") + RuleSection("s", "udp", "1195", "41195", "orbitlink"));
    const char *services[] = {"vpn", "media", "nosuch"};
    ::Rules r;
    ASSERT_EQ(0, VLibGenTestRulesByServices(r.arr, r.n, services, 3));
    // One descriptor per service: vpn's two sections become one TCP and one UDP rule. A port
    // forwarded by a user rule keeps its router port; one forwarded only by a system-set rule
    // does not count.
    std::vector<Row> want = {
        {"vpn.tcp", "1", "tcp", "31194", "1194", "vpn", ""},
        {"vpn.udp", "1", "udp", "1195", "1195", "vpn", ""},
        {"media.tcp", "1", "tcp", "7000-7001", "7000-7001", "media", ""},
        {"media.udp", "1", "udp", "7000-7001", "7000-7001", "media", ""},
    };
    // Test rules are identified by service and protocol, as in "vpn.tcp", not by position as in
    // the rules made from services.
    EXPECT_EQ(want, r.Rows());

    ::Rules none;
    const char *unknown[] = {"nosuch"};
    EXPECT_EQ(0, VLibGenTestRulesByServices(none.arr, none.n, unknown, 1));
    EXPECT_EQ(nullptr, none.arr);
    EXPECT_EQ(0, none.n);
}

TEST_F(ServiceRulesTest, ForwardingStatusPerSectionAndPort)
{
    // Each line decides one or more results below: 7000/tcp is forwarded by the user, 7001/udp
    // only by a system-set rule, and 7000/udp only by a disabled one.
    Rules(RuleSection("a", "tcp", "7000", "17000") + RuleSection("s", "udp", "7001", "27001", "orbitlink") +
          RuleSection("off", "udp", "7000", "37000", "", false));
    const char *services[] = {"media", "dead"};
    std::list<LumoRouterServicePfStatus> out;
    ASSERT_EQ(0, VLibGetServicePfStatus(out, services, 2));
    // Each asked service gets an entry, even "dead", whose only section is disabled. Its list of
    // sections is then empty, which differs from a section whose ports show -1.
    ASSERT_EQ(2u, out.size());
    const LumoRouterServicePfStatus &media = out.front();
    EXPECT_EQ("media", media.service);
    ASSERT_EQ(1u, media.listServiceIdPfStatus.size());
    const LumoRouterServiceIdPfStatus &sec = media.listServiceIdPfStatus.front();
    EXPECT_EQ("media", sec.serviceId);
    // Turns the port structs into plain pairs of device port and router port, which can be
    // compared as a whole.
    auto flat = [](const std::list<LUMO_ROUTER_PORT_PAIR> &l) {
        std::vector<std::pair<int, int>> v;
        for (const auto &p : l)
            v.emplace_back(p.inHoskPort, p.routerPort);
        return v;
    };
    // Only enabled user rules count: the system-set and the disabled rule give -1.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{7000, 17000}, {7001, -1}}), flat(sec.listTCP));
    // media covers both protocols, so the same two device ports appear in each list, and the
    // status is looked up per protocol.
    EXPECT_EQ((std::vector<std::pair<int, int>>{{7000, -1}, {7001, -1}}), flat(sec.listUDP));
    EXPECT_EQ("dead", out.back().service);
    EXPECT_TRUE(out.back().listServiceIdPfStatus.empty());
}

TEST_F(ServiceRulesTest, ForwardingStatusOfANullNameFailsAndKeepsEarlierEntries)
{
    Rules("");
    // The null stands second, so the test can see that the entry for "media" made before the
    // failure stays in the list.
    const char *services[] = {"media", nullptr};
    std::list<LumoRouterServicePfStatus> out;
    EXPECT_EQ(-1, VLibGetServicePfStatus(out, services, 2));
    ASSERT_EQ(1u, out.size());
    EXPECT_TRUE(root.Logged("rgQueryService[1] is empt string"));
    std::list<LumoRouterServicePfStatus> untouched;
    // A null array is treated as nothing asked and succeeds even with a count of 3; only a null
    // name inside an array is an error.
    EXPECT_EQ(0, VLibGetServicePfStatus(untouched, nullptr, 3));
    EXPECT_TRUE(untouched.empty());
}

TEST(GenerateRuleFromPorts, RouterPortsComeFromTheTableOrTheDevicePort)
{
    // The key is device port plus protocol. The value holds the router port and the service that
    // set the rule, which is empty for a user rule.
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE t;
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE_FIELD user = {18080, ""};
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE_FIELD system = {19090, "orbitlink"};
    t[{8080, LUMO_PORTMAP_PROTOCOL_TCP}] = user;
    t[{9090, LUMO_PORTMAP_PROTOCOL_TCP}] = system;
    // The same port under UDP only. The TCP rule made below must not pick it up.
    t[{8081, LUMO_PORTMAP_PROTOCOL_UDP}] = user;
    LUMO_ROUTER_RULE r = {};
    // Port by port: 8080 finds the user entry and gets 18080; 8081 has no TCP entry and keeps its
    // own number; 9090 finds only a system-set entry, so 19090 is ignored and it also keeps its
    // own number.
    ASSERT_EQ(0, GenerateRule(r, 7, "sec", {8080, 8081, 9090}, LUMO_PORTMAP_PROTOCOL_TCP, t));
    EXPECT_STREQ("7", r.szID);
    EXPECT_TRUE(r.blEnable);
    EXPECT_STREQ("tcp", r.szProtocol);
    // Neighbouring ports fold into a range on the device side. Their router ports 18080 and 8081
    // are not neighbours, so that list stays single, and the two texts differ in form while still
    // pairing up port by port.
    EXPECT_STREQ("8080-8081, 9090", r.szHoskPorts);
    EXPECT_STREQ("18080, 8081, 9090", r.szRouterPorts);
    EXPECT_STREQ("sec", r.szServiceID);
    EXPECT_STREQ("", r.szServiceName);

    // This test has no fixture, so a root is made here for the log checks that follow.
    lumotest::TestRoot root;
    LUMO_ROUTER_RULE empty = {};
    EXPECT_EQ(-1, GenerateRule(empty, 1, "sec", {}, LUMO_PORTMAP_PROTOCOL_TCP, t));
    EXPECT_TRUE(root.Logged("listHoskPort is empty"));
    EXPECT_TRUE(root.Logged("GenerateRule() failed"));
}

// A port of a removed service that an added service shares goes to the added service's rule,
// with the router port the existing rule gave it.
TEST_F(ServiceRulesTest, APortSharedByARemovedAndAnAddedServiceGoesToTheAddedOne)
{
    // Replaces the service file from SetUp, because the default sections share no port.
    root.WriteFile(LUMO_FW_SERVICE_FILE, FwSection("web", "web", 1, "80, 5001") + FwSection("photo", "photo", 1, "5001"));
    // Of the three pairs, 80 goes with the removed service, 22 belongs to neither and stays with
    // the user rule, and 5001 moves to photo with its router port 15001.
    Rules(RuleSection("a", "tcp", "80, 5001, 22", "8080, 15001, 2222"));
    const char *remove[] = {"web"};
    const char *add[] = {"photo"};
    ::Rules r;
    ASSERT_EQ(0, VLibGetRulesArrWithServiceArray(r.arr, r.n, remove, 1, add, 1));
    std::vector<Row> want = {
        {"0", "1", "tcp", "2222", "22", "", ""},
        {"1", "1", "tcp", "15001", "5001", "photo", ""},
    };
    EXPECT_EQ(want, r.Rows());
}

// One rule too long for a rule's fields is left out and named; the others still come, so services
// can still be added and removed while it exists. The file holds its 170 ports within 1023
// characters, but as a rule's text (", " between ports) they need 1188.
TEST_F(ServiceRulesTest, ARuleThatCannotBeHandedOutIsLeftOutAlone)
{
    std::string longPorts;
    // Steps by 2 so that no two ports are neighbours and none can fold into a range, which would
    // shorten the text. 170 ports of 5 digits with 169 commas make 850 + 169 = 1019 characters in
    // the file; with ", " between them they make 850 + 338 = 1188.
    for (int port = 10000; port < 10340; port += 2)
        longPorts += (longPorts.empty() ? "" : ",") + std::to_string(port);
    // The long rule stands in the middle, which shows that the rule after it still comes and that
    // identifiers close the gap: "c" becomes 1, not 2.
    Rules(RuleSection("a", "tcp", "22", "2222") + RuleSection("long", "tcp", longPorts, longPorts) +
          RuleSection("c", "udp", "53", "5353"));
    const char *add[] = {"drive"};
    ::Rules r;
    ASSERT_EQ(0, VLibGetRulesArrWithServiceArray(r.arr, r.n, nullptr, 0, add, 1));
    std::vector<Row> want = {
        {"0", "1", "tcp", "2222", "22", "", ""},
        {"1", "1", "udp", "5353", "53", "", ""},
        {"2", "1", "tcp", "6690", "6690", "drive", ""},
    };
    EXPECT_EQ(want, r.Rows());
    // The number in the message is the rule's place in the file counted from 0, so it does not
    // match the identifiers handed out.
    EXPECT_TRUE(root.Logged("rule [1] of the rule file cannot be handed out, left out"));
    // Leaving a rule out must also lower the expected total, or the final count check would
    // complain.
    EXPECT_FALSE(root.Logged("Error: count wrong rules number"));
}
