// Service descriptors from the firewall service definitions; the router-port table.
#include "OpRules.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumofw.h"
#include "lumoportmap/ServiceDesc.h"

#include <string>
#include <vector>

using lumotest::MakeRule;
using lumotest::OpArray;

namespace {

// Writes firewall service definitions as text, asks GetServiceDesc for the ports of named services
// and compares the descriptors it lists; the RouterPortTable tests fill a table with InitHashTable
// and query it with GetRouterPort. Get runs one query and flattens the result into Desc values
// that compare as a whole. The fixture's tcp and udp sets carry over between the calls of a test:
// in by-section mode a port already set is not handed out again, so the order of calls matters,
// while by-service mode leaves the sets alone.
std::string Section(const std::string &name, const std::string &service, int mask, const std::string &ports,
                    int enable = 1)
{
    return "[" + name + "]\nservice=\"" + service + "\"\nenable=\"" + std::to_string(enable) + "\"\nprotocol=\"" +
           std::to_string(mask) + "\"\nports=\"" + ports + "\"\n";
}

// Vectors keep order and repeats, so a comparison also catches a port listed twice or sections
// joined in another order.
struct Desc {
    std::string name;
    std::vector<int> tcp;
    std::vector<int> udp;
    bool operator==(const Desc &o) const { return name == o.name && tcp == o.tcp && udp == o.udp; }
};

// Lets a failed comparison print names and ports instead of raw bytes.
std::ostream &operator<<(std::ostream &os, const Desc &d)
{
    os << d.name << " tcp[";
    for (int p : d.tcp)
        os << p << " ";
    os << "] udp[";
    for (int p : d.udp)
        os << p << " ";
    return os << "]";
}

std::vector<Desc> Flat(const std::list<LumoRouterServiceDesc> &list)
{
    std::vector<Desc> out;
    for (const auto &d : list)
        out.push_back({d.name, {d.listTCP.begin(), d.listTCP.end()}, {d.listUDP.begin(), d.listUDP.end()}});
    return out;
}

class ServiceDescTest : public lumotest::RootTest {
protected:
    // The mask picks the protocols: 1 is TCP, 2 is UDP, 3 is both, and 4 makes the section
    // malformed. Ports overlap on purpose: 80 is in both web sections, and 443 is in web_https and
    // relay.
    void SetUp() override
    {
        root.WriteFile(LUMO_FW_SERVICE_FILE,
                       Section("web_http", "web", 1, "80") + Section("web_https", "web", 1, "443, 80") +
                           Section("relay", "orbitlink", 3, "443, 9900-9901") +
                           Section("relay_udp_only", "orbitlink", 2, "9902") +
                           Section("off", "orbitlink", 1, "7000", 0) + Section("bad_mask", "orbitlink", 4, "7001") +
                           Section("dup", "dup", 1, "81, 81") + Section("vpn", "vpn", 2, "1194"));
    }

    // Returns the call's own result: 0 when descriptors were listed, 1 when none were left to
    // list, -1 on failure. The previous contents of out are replaced each time, but the claims in
    // tcp and udp stay.
    int Get(std::vector<Desc> &out, std::vector<const char *> names, bool bySection)
    {
        std::list<LumoRouterServiceDesc> list;
        int rc = GetServiceDesc(&list, &tcp, &udp, names.data(), static_cast<int>(names.size()), bySection);
        out = Flat(list);
        return rc;
    }

    // The test framework builds a new fixture for each test, so both sets start empty there; loops
    // within a test reset them by hand.
    LUMO_PORT_BITSET tcp, udp;
};

}  // namespace

TEST_F(ServiceDescTest, PerSectionModeClaimsEachPortOnceAcrossSectionsServicesAndCalls)
{
    std::vector<Desc> got;
    ASSERT_EQ(0, Get(got, {"web", "orbitlink"}, true));
    // 80 is web_http's, so web_https keeps only 443; the relay then loses its TCP 443 but keeps
    // UDP 443. The unusable and malformed sections give nothing.
    EXPECT_EQ((std::vector<Desc>{{"web_http", {80}, {}},
                                 {"web_https", {443}, {}},
                                 {"relay", {9900, 9901}, {443, 9900, 9901}},
                                 {"relay_udp_only", {}, {9902}}}),
              got);
    // The two sets are separate: 9902 is claimed for UDP only. Ports 7000 and 7001, from the
    // disabled and the malformed section, are not claimed at all.
    EXPECT_TRUE(tcp.test(80) && tcp.test(443) && udp.test(9902));
    EXPECT_FALSE(tcp.test(7000) || tcp.test(7001) || tcp.test(9902));

    // A later call with the same sets: everything is taken, no descriptor is left.
    EXPECT_EQ(1, Get(got, {"web"}, true));
    EXPECT_EQ((std::vector<Desc>{}), got);

    // A port repeated inside one section is listed once.
    EXPECT_EQ(0, Get(got, {"dup"}, true));
    EXPECT_EQ((std::vector<Desc>{{"dup", {81}, {}}}), got);
    EXPECT_TRUE(root.Logged("firewall section [bad_mask] of /etc/firewall/services.conf is malformed, left out"));
}

TEST_F(ServiceDescTest, PerServiceModeJoinsSectionsKeepingDuplicatesAndIgnoresTheSets)
{
    std::vector<Desc> got;
    // By section, this claim would take 80 away from web. Here web still lists it twice, once from
    // web_http and once after 443 from web_https.
    tcp.set(80);
    ASSERT_EQ(0, Get(got, {"web", "orbitlink", "vpn"}, false));
    EXPECT_EQ((std::vector<Desc>{{"web", {80, 443, 80}, {}},
                                 {"orbitlink", {443, 9900, 9901}, {443, 9900, 9901, 9902}},
                                 {"vpn", {}, {1194}}}),
              got);
    // The sets are not written either: only the 80 set above remains, although many ports were
    // listed.
    EXPECT_EQ(1u, tcp.count());
    EXPECT_EQ(0u, udp.count());
}

TEST_F(ServiceDescTest, WithoutOutputOnlyClaims)
{
    const char *names[] = {"vpn"};
    // With no list to fill, the ports are still claimed, so a caller can reserve a service's ports
    // ahead of other queries.
    EXPECT_EQ(0, GetServiceDesc(nullptr, &tcp, &udp, names, 1, true));
    EXPECT_TRUE(udp.test(1194));
    std::vector<Desc> got;
    EXPECT_EQ(1, Get(got, {"vpn"}, true));  // claimed already: nothing to hand out
}

TEST_F(ServiceDescTest, UnknownServicesAreSkipped)
{
    std::vector<Desc> got;
    // An unknown name alone gives 1, the same result as a service whose ports are all taken;
    // beside a known service it does not affect the result or the list.
    EXPECT_EQ(1, Get(got, {"nosuch"}, true));
    EXPECT_EQ(0, Get(got, {"nosuch", "vpn"}, true));
    EXPECT_EQ((std::vector<Desc>{{"vpn", {}, {1194}}}), got);
    // An unknown name is not logged as a failure, unlike a null name.
    EXPECT_FALSE(root.Logged("GetFwSectionByServName(nosuch) failed"));
}

TEST_F(ServiceDescTest, NoServicesAskedReadsNothing)
{
    root.Remove(LUMO_FW_SERVICE_FILE);  // would fail the call if it were read
    std::list<LumoRouterServiceDesc> list;
    const char *names[] = {"web"};
    // Either a null name array or a count of 0 is enough to ask for nothing, even when the other
    // argument is usable. Both succeed and leave the log empty.
    EXPECT_EQ(0, GetServiceDesc(&list, &tcp, &udp, nullptr, 1, true));
    EXPECT_EQ(0, GetServiceDesc(&list, &tcp, &udp, names, 0, true));
    EXPECT_EQ((std::vector<std::string>{}), root.LogMessages());
}

TEST_F(ServiceDescTest, MissingOrEmptyDefinitionsFail)
{
    // "-" stands for no file at all. The other two are an empty file and a section whose service
    // name is empty, which counts as no definition.
    for (const char *content : {"-", "", "[x]\nservice=\"\"\n"}) {
        SCOPED_TRACE(content);
        if (std::string(content) == "-")
            root.Remove(LUMO_FW_SERVICE_FILE);
        else
            root.WriteFile(LUMO_FW_SERVICE_FILE, content);
        root.ClearLog();
        std::vector<Desc> got;
        // Unusable definitions give -1, unlike the 1 for a service that is merely unknown.
        EXPECT_EQ(-1, Get(got, {"web"}, true));
        ASSERT_FALSE(root.LogMessages().empty());
        // Position 0 means the last message begins with this text; what follows the code is left
        // open.
        EXPECT_EQ(0u, root.LogMessages().back().find("Failed to enum firewall section, [0x0103 "));
    }
}

TEST_F(ServiceDescTest, NullServiceNameIsSkippedInBothModes)
{
    for (bool bySection : {true, false}) {
        SCOPED_TRACE(bySection);
        // The by-section pass claims UDP 1194, so both sets are emptied to give each mode the same
        // start.
        tcp.reset();
        udp.reset();
        root.ClearLog();
        std::vector<Desc> got;
        EXPECT_EQ(0, Get(got, {nullptr, "vpn"}, bySection));
        EXPECT_TRUE(root.Logged("GetFwSectionByServName((null)) failed"));
        EXPECT_EQ((std::vector<Desc>{{"vpn", {}, {1194}}}), got);
    }
}

TEST(RouterPortTable, LaterRuleWinsAndDisabledOrDeletedRulesAreIgnored)
{
    lumotest::TestRoot root;
    // Ports pair up by position: the second rule maps 5000 to 6000 and 22 to 2222, and so replaces
    // the first rule's 5000. The UDP rule for 5000 has a key of its own and is kept beside it.
    OpArray a({MakeRule("tcp", "5000", "5000", "relay"), MakeRule("tcp", "5000, 22", "6000, 2222", "relay"),
               MakeRule("udp", "5000", "7000", ""), MakeRule("tcp", "8080", "8080", "", false),
               MakeRule("tcp", "8081", "8081", "")});
    // This is the 8081 rule: it is enabled, so only the delete mark keeps it out of the table.
    a.ops[4].blDelete = true;
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE table;
    ASSERT_EQ(0, InitHashTable(table, a.ops, a.n));

    struct Case {
        int port;
        LUMO_PORTMAP_PROTOCOL proto;
        const char *service;
        int expected;
    };
    // A null service accepts any entry, while "" matches only a rule without a service. TCP 5000
    // belongs to relay, so "" gives -1 there but finds 7000 for UDP. -1 means no matching entry.
    const Case cases[] = {
        {5000, LUMO_PORTMAP_PROTOCOL_TCP, nullptr, 6000}, {5000, LUMO_PORTMAP_PROTOCOL_TCP, "relay", 6000},
        {5000, LUMO_PORTMAP_PROTOCOL_TCP, "", -1},        {5000, LUMO_PORTMAP_PROTOCOL_UDP, "", 7000},
        {22, LUMO_PORTMAP_PROTOCOL_TCP, nullptr, 2222},   {22, LUMO_PORTMAP_PROTOCOL_UDP, nullptr, -1},
        {8080, LUMO_PORTMAP_PROTOCOL_TCP, nullptr, -1},   {8081, LUMO_PORTMAP_PROTOCOL_TCP, nullptr, -1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.port);
        EXPECT_EQ(c.expected, GetRouterPort(c.port, c.proto, table, c.service));
    }
    // Keys order by port, then protocol.
    std::vector<std::pair<int, int>> keys;
    for (const auto &e : table)
        keys.emplace_back(e.first.first, e.first.second);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{22, 0}, {5000, 0}, {5000, 1}}), keys);
}

TEST(RouterPortTable, BadArraysFailAndAreOnlyAddedTo)
{
    lumotest::TestRoot root;
    LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE table;
    // An entry from before the calls shows that neither a success nor a failure empties the table.
    table[{1, LUMO_PORTMAP_PROTOCOL_TCP}] = {11, ""};
    // A null array is accepted with a count of 0 and refused as soon as the count promises a rule.
    EXPECT_EQ(0, InitHashTable(table, nullptr, 0));
    EXPECT_EQ(-1, InitHashTable(table, nullptr, 1));
    EXPECT_TRUE(root.Logged("rgOpRules is NULL"));

    OpArray a({MakeRule("tcp", "2", "12"), MakeRule("tcp", "3", "13"), MakeRule("tcp", "4", "14", "", false)});
    delete a.ops[1].portPairList;
    a.ops[1].portPairList = nullptr;
    delete a.ops[2].portPairList;  // disabled: its missing list does not matter
    a.ops[2].portPairList = nullptr;
    EXPECT_EQ(-1, InitHashTable(table, a.ops, a.n));
    EXPECT_TRUE(root.Logged("rgOpRules[1].portPairList is NULL"));
    // The failure at index 1 undoes nothing: the older entry stays, and so does 2 -> 12 from rule
    // 0, which was added before the bad rule was reached. A caller that needs all or nothing must
    // discard the table on -1.
    EXPECT_EQ(11, GetRouterPort(1, LUMO_PORTMAP_PROTOCOL_TCP, table, nullptr));
    EXPECT_EQ(12, GetRouterPort(2, LUMO_PORTMAP_PROTOCOL_TCP, table, nullptr));
}

// A port text with a bad item fails the call with its message: the good ports beside it are not
// silently dropped, in either mode.
TEST_F(ServiceDescTest, ABadPortTextFails)
{
    // 70000 lies above the highest port, 65535, and http is not a number. The messages show the
    // port text without the space after the comma.
    struct Case {
        const char *ports;
        bool bySection;
        const char *message;
    } cases[] = {
        {"80, 70000", true, "ParsePorts(tcp: 80,70000) failed"},
        {"80, http", true, "ParsePorts(tcp: 80,http) failed"},
        {"80, 70000", false, "ParsePorts(tcp: 80,70000) failed"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.ports) + (c.bySection ? " by section" : " by service"));
        root.WriteFile(LUMO_FW_SERVICE_FILE, Section("web_http", "web", 1, c.ports));
        root.ClearLog();
        tcp.reset();
        std::vector<Desc> got;
        EXPECT_EQ(-1, Get(got, {"web"}, c.bySection));
        EXPECT_TRUE(root.Logged(c.message));
        // Each mode logs its own second message, so the log tells which path failed.
        EXPECT_TRUE(root.Logged(c.bySection ? "GetServiceDescByFwSction() failed"
                                            : "GetServiceDescByFwSctionPushByService() failed"));
        // Port 80 comes before the bad item, yet stays free: in by-section mode the whole text
        // must parse before any port is claimed.
        EXPECT_FALSE(tcp.test(80)) << "nothing claimed from the bad section";
    }
}
