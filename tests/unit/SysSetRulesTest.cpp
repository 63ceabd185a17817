// The merge of the user's rules with the rules services set; re-apply and hibernation refresh.
#include "SaveFixture.hpp"

#include "lumoportmap/RuleConf.h"
#include "lumoportmap/RunningTask.h"

using lumotest::DeviceMappings;
using lumotest::kGw;
using lumotest::Mapped;
using lumotest::MakeRule;
using lumotest::OpArray;
using lumotest::RuleSection;
using lumotest::SaveTest;
using Strings = std::vector<std::string>;

namespace {

// "on|off protocol device->router service" per operation rule.
Strings Describe(const LUMO_ROUTER_OP_RULE *ops, int n)
{
    Strings out;
    for (int i = 0; i < n; ++i) {
        std::string pairs;
        for (const auto &p : *ops[i].portPairList)
            pairs += (pairs.empty() ? "" : ",") + std::to_string(p.inHoskPort) + "->" + std::to_string(p.routerPort);
        out.push_back(std::string(ops[i].blEnable ? "on " : "off ") + (ops[i].protocol ? "udp " : "tcp ") + pairs +
                      (ops[i].szServiceName[0] ? std::string(" ") + ops[i].szServiceName : "") +
                      (ops[i].nRedoFlags & 1 ? " noredo" : ""));
    }
    return out;
}

class MergeTest : public SaveTest {
protected:
    int Merge(Strings &out, const std::vector<LUMO_ROUTER_RULE> &user)
    {
        OpArray fresh(user);
        OpArray merged;
        int rc = LoadRuleConfMergeSysSetRules(merged.ops, merged.n, fresh.ops, fresh.n);
        out = rc == 0 ? Describe(merged.ops, merged.n) : Strings{};
        return rc;
    }
};

}  // namespace

TEST_F(MergeTest, ServiceRuleGivesWayToAUserRuleAndComesBackWithItsRouterPort)
{
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "22", "2222") +
                                          RuleSection(2, "tcp", "5000", "5000", true, "orbitlink"));
    Strings merged;
    ASSERT_EQ(0, Merge(merged, {MakeRule("tcp", "5000", "600")}));
    // The stored user rule (22) never reaches the merged set; only the new list does.
    EXPECT_EQ((Strings{"on tcp 5000->600", "off tcp 5000->600 orbitlink noredo"}), merged);

    // Saved that way, the next list without the user rule brings the service rule back on 600.
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "5000", "600") +
                                          RuleSection(2, "tcp", "5000", "600", false, "orbitlink"));
    ASSERT_EQ(0, Merge(merged, {MakeRule("udp", "53", "53")}));
    EXPECT_EQ((Strings{"on udp 53->53", "on tcp 5000->600 orbitlink noredo"}), merged);
}

TEST_F(MergeTest, ReturningRuleGetsPortZeroWhenTheStoredPortIsTheDevicePortAndOnlyTheFirstReturns)
{
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "5000", "5000") +
                                          RuleSection(2, "tcp", "5000", "5000", false, "orbitlink") +
                                          RuleSection(3, "tcp", "5000", "5000", false, "mediad"));
    Strings merged;
    ASSERT_EQ(0, Merge(merged, {}));
    EXPECT_EQ((Strings{"on tcp 5000->0 orbitlink noredo", "off tcp 5000->5000 mediad noredo"}), merged);
}

TEST_F(MergeTest, OneServiceKeepsOneRulePerDevicePortAndACopyNeverComesBackBesideIt)
{
    // Copies of one service's rule, as older versions stored them, and another service's rule
    // for the same port given way earlier.
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "5000", "5000", false, "orbitlink") +
                                          RuleSection(2, "tcp", "5000", "5000", true, "orbitlink") +
                                          RuleSection(3, "tcp", "5000", "600", false, "mediad") +
                                          RuleSection(4, "udp", "5000", "5000", false, "orbitlink"));
    Strings merged;
    ASSERT_EQ(0, Merge(merged, {}));
    // The enabled copy is kept; mediad stays off while orbitlink forwards 5000/tcp; UDP is
    // another port and comes back.
    EXPECT_EQ((Strings{"on tcp 5000->5000 orbitlink noredo", "off tcp 5000->600 mediad noredo",
                       "on udp 5000->0 orbitlink noredo"}),
              merged);
    EXPECT_TRUE(root.Logged("rgSysSetOpRules[0] repeats rgSysSetOpRules[1] (service orbitlink, port 5000 tcp): "
                            "dropped"));
}

TEST_F(MergeTest, ServiceRuleWithTwoPortsFailsTheMerge)
{
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "5000, 5001", "5000, 5001", true, "orbitlink"));
    Strings merged;
    EXPECT_EQ(-1, Merge(merged, {MakeRule("tcp", "80", "80")}));
    EXPECT_TRUE(root.Logged("(rgSysSetOpRules[0].portPairList size=2) != 1"));
    EXPECT_TRUE(root.Logged("TransferEnableFlagToSysSetOpRules() failed"));

    // And with it the save, which leaves the router and the file alone.
    const std::string before = root.ReadFile(LUMO_PF_RULE_CONF);
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "80")};
    EXPECT_EQ(-1, VLibSaveRules(kGw, 1, rules.data(), nullptr, true, nullptr, nullptr, nullptr));
    EXPECT_EQ(before, root.ReadFile(LUMO_PF_RULE_CONF));
    EXPECT_EQ(Strings{}, lumo::sim::Calls());
}

// A service's rule coming back with "any router port" that the router does not take must not
// fail the save that already changed the router: it is stored as not on the router and comes
// back at the next save.
TEST_F(SaveTest, ReturningServiceRuleTheRouterRefusesDoesNotFailTheSave)
{
    struct Case {
        const char *what;
        const char *changePort;
    };
    const Case cases[] = {{"random port refused", "yes"}, {"router that cannot pick a port", "no"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lumo::sim::Reset();
        RouterConf("yes", "no", c.changePort);
        root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "5000", "5000") +
                                              RuleSection(2, "tcp", "5000", "5000", false, "orbitlink"));
        lumo::sim::PlantMapping({5000, "TCP", 5000, lumotest::kDevice, "user rule"});
        lumo::sim::SetRuleLimit(0);
        root.ClearLog();
        ASSERT_EQ(0, VLibSaveRules(kGw, 0, nullptr, nullptr, true, nullptr, nullptr, nullptr));
        EXPECT_EQ(Mapped{}, DeviceMappings());
        // The user's rule is gone from the file as from the router.
        EXPECT_EQ((Strings{"off tcp 5000 -> 5000 orbitlink"}), lumotest::StoredRules());
        EXPECT_TRUE(root.Logged("rule 1 (5000/tcp) is not on the router: stored disabled"));
    }
    // Room again: the next save brings it back on a port the router picks.
    lumo::sim::SetRuleLimit(-1);
    RouterConf("yes", "no", "yes");
    ASSERT_EQ(0, VLibSaveRules(kGw, 0, nullptr, nullptr, true, nullptr, nullptr, nullptr));
    Mapped mapped = DeviceMappings();
    ASSERT_EQ(1u, mapped.size());
    EXPECT_EQ(5000, std::get<2>(*mapped.begin()));
    EXPECT_EQ((Strings{"on tcp 5000 -> " + std::to_string(std::get<0>(*mapped.begin())) + " orbitlink"}),
              lumotest::StoredRules());
}

TEST_F(SaveTest, EmptyNatpmpSaveRemovesUserMappingsAndKeepsServiceMappings)
{
    RouterConf("no", "yes");
    // A service's rule, as the relay API leaves it: in the file and on the router.
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "5000", "5000", true, "orbitlink"));
    lumo::sim::SetNatpmpGrant(5000, "tcp", 5000);
    {
        RouterPortMapProtocolNatpmp natpmp;
        LUMO_ROUTER_PORT_ADD_STATUS status;
        ASSERT_EQ(0, natpmp.init());
        ASSERT_EQ(0, natpmp.AddChangePort(5000, 5000, LUMO_PORTMAP_PROTOCOL_TCP, status));
        natpmp.clean();
    }
    std::vector<LUMO_ROUTER_RULE> first = {MakeRule("tcp", "80", "8080")};
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, first.data(), nullptr, true, nullptr, nullptr, nullptr));
    ASSERT_EQ((Mapped{{5000, "tcp", 5000}, {8080, "tcp", 80}}), DeviceMappings());

    lumo::sim::ClearCalls();
    ASSERT_EQ(0, VLibSaveRules(kGw, 0, nullptr, nullptr, true, nullptr, nullptr, nullptr));
    EXPECT_EQ((Mapped{{5000, "tcp", 5000}}), DeviceMappings());
    EXPECT_EQ((Strings{"natpmp-init", "natpmp-delete 80 8080 tcp"}), lumotest::NatpmpWork());
    EXPECT_EQ((Strings{"on tcp 5000 -> 5000 orbitlink"}), lumotest::StoredRules());
}

TEST_F(SaveTest, LoadRuleConfAndApplyRemovesAndReAddsTheSavedRules)
{
    EXPECT_EQ(-1, VLibLoadRuleConfAndApply(0, nullptr));
    EXPECT_TRUE(root.Logged("bad parameter, enAction=0x00"));
    EXPECT_FALSE(root.Exists(LUMO_PF_CONF_LOCK_FILE));  // refused before the lock

    EXPECT_EQ(0, VLibLoadRuleConfAndApply(3, nullptr));  // nothing saved: the router is not asked
    EXPECT_EQ(Strings{}, lumo::sim::Calls());

    RouterConf("no", "yes");
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "80", "8080") + RuleSection(2, "udp", "53", "53", false));
    root.WriteFile(LUMO_PF_DELETE_RULE_CONF, RuleSection(1, "tcp", "90", "9090"));
    lumo::sim::SetNatpmpGrant(9090, "tcp", 9090);
    LUMO_ROUTER_PORT_ADD_STATUS status;
    {
        RouterPortMapProtocolNatpmp natpmp;
        ASSERT_EQ(0, natpmp.init());
        ASSERT_EQ(0, natpmp.AddChangePort(90, 9090, LUMO_PORTMAP_PROTOCOL_TCP, status));
        natpmp.clean();
    }
    lumo::sim::ClearCalls();
    ASSERT_EQ(0, VLibLoadRuleConfAndApply(3, nullptr));
    EXPECT_EQ((Strings{"natpmp-init", "natpmp-delete 90 9090 tcp", "natpmp-delete 80 8080 tcp",
                       "natpmp-add-change 80 8080 tcp"}),
              lumotest::NatpmpWork());
    EXPECT_EQ((Mapped{{8080, "tcp", 80}}), DeviceMappings());
    EXPECT_FALSE(root.Exists(LUMO_PF_DELETE_RULE_CONF));
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));
}

TEST_F(SaveTest, HibernationRefreshRenewsTheGivenRules)
{
    EXPECT_EQ(0, VLibHibernationRefreshNatpmpRouter(nullptr, 0));
    EXPECT_TRUE(root.Exists(LUMO_PF_CONF_LOCK_FILE));
    EXPECT_EQ(Strings{}, lumo::sim::Calls());
    EXPECT_EQ(-1, VLibHibernationRefreshNatpmpRouter(nullptr, 1));
    EXPECT_EQ(-1, VLibHibernationRefreshNatpmpRouter(nullptr, -1));

    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("udp", "53", "5353"), MakeRule("tcp", "22", "22", "", false)};
    ASSERT_EQ(0, VLibHibernationRefreshNatpmpRouter(rules.data(), 2));
    EXPECT_EQ((Strings{"natpmp-init", "natpmp-delete 53 5353 udp", "natpmp-add-change 53 5353 udp"}),
              lumotest::NatpmpWork());
    EXPECT_EQ((Mapped{{5353, "udp", 53}}), DeviceMappings());

    // An add the router refuses fails the refresh.
    lumo::sim::SetNatpmpAddFails(5353, "udp", true);
    EXPECT_EQ(-1, VLibHibernationRefreshNatpmpRouter(rules.data(), 1));
    EXPECT_TRUE(root.Logged("FAILED to add port map (53, 5353, udp)"));
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));
}

TEST_F(SaveTest, RuleWithAServiceNameIsRefusedAndChangesNothing)
{
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "22", "2222"));
    const std::string before = root.ReadFile(LUMO_PF_RULE_CONF);
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "8080"), MakeRule("tcp", "8080", "8080", "web")};
    LUMO_ROUTER_SAVE_RULE_RESULT result{};
    result.err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
    EXPECT_EQ(-1, VLibSaveRules(kGw, 2, rules.data(), nullptr, true, &result, nullptr, nullptr));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT, result.err);
    EXPECT_TRUE(root.Logged("rgRules[1] names the service \"web\": a user's rules carry no service name (rules of "
                            "services are set with VLibLumoPortMapRulesSet)"));
    EXPECT_EQ(-1, VLibForceSaveRules(rules.data(), 2, true));
    EXPECT_EQ(before, root.ReadFile(LUMO_PF_RULE_CONF));
    EXPECT_EQ(Strings{}, lumo::sim::Calls());
    EXPECT_EQ(Strings{}, Systemctl());
}

// A rule file as repeated saves of named rules left it in older versions: copies of each service
// rule, two of them enabled on different router ports. Saves bring it to one rule per service,
// device port and protocol, and what the file enables is what the router holds, save after save.
TEST_F(SaveTest, CopiesOfServiceRulesBecomeOneAndFileAndRouterAgree)
{
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "8080", "8080", true, "web") +
                                          RuleSection(2, "tcp", "8080", "8080", false, "web") +
                                          RuleSection(3, "udp", "7000", "7000", true, "media") +
                                          RuleSection(4, "tcp", "8080", "8080", false, "web") +
                                          RuleSection(5, "udp", "7000", "58117", true, "media"));
    for (const auto &m : {std::make_tuple(8080, "TCP", 8080), std::make_tuple(7000, "UDP", 7000),
                          std::make_tuple(58117, "UDP", 7000)}) {
        lumo::sim::Mapping mapping;
        mapping.externalPort = std::get<0>(m);
        mapping.protocol = std::get<1>(m);
        mapping.internalPort = std::get<2>(m);
        mapping.internalClient = lumotest::kDevice;
        lumo::sim::PlantMapping(mapping);
    }
    const Strings kept = {"on tcp 8080 -> 8080 web", "on udp 7000 -> 7000 media"};
    const Mapped held = {{7000, "udp", 7000}, {8080, "tcp", 8080}};
    for (int save = 0; save < 2; ++save) {
        SCOPED_TRACE(save);
        ASSERT_EQ(0, VLibSaveRules(kGw, 0, nullptr, nullptr, true, nullptr, nullptr, nullptr));
        EXPECT_EQ(kept, lumotest::StoredRules());
        EXPECT_EQ(held, DeviceMappings());
    }
    // A user rule for the same port takes it over; the service's rule waits, one copy only.
    std::vector<LUMO_ROUTER_RULE> user = {MakeRule("tcp", "8080", "9090")};
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, user.data(), nullptr, true, nullptr, nullptr, nullptr));
    EXPECT_EQ((Strings{"on tcp 8080 -> 9090", "off tcp 8080 -> 9090 web", "on udp 7000 -> 7000 media"}),
              lumotest::StoredRules());
    EXPECT_EQ((Mapped{{7000, "udp", 7000}, {9090, "tcp", 8080}}), DeviceMappings());
}
