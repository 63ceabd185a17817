// Saving rule sets onto the simulated router: UPnP and NAT-PMP apply, the save core's modes and
// daemons, the entry points and the timed worker.
#include "RouterDbFiles.hpp"
#include "SaveFixture.hpp"

#include "lumoportmap/RuleConf.h"
#include "lumoportmap/RunningTask.h"

#include <chrono>
#include <csignal>
#include <functional>
#include <sys/file.h>
#include <fcntl.h>

using lumotest::DeviceMappings;
using lumotest::kGw;
using lumotest::Mapped;
using lumotest::MakeRule;
using lumotest::OpArray;
using lumotest::RuleSection;
using lumotest::SaveTest;
using lumotest::StoredRules;
using lumotest::Journal;
using Strings = std::vector<std::string>;

namespace {

const auto TCP = LUMO_PORTMAP_PROTOCOL_TCP;
const auto UDP = LUMO_PORTMAP_PROTOCOL_UDP;

// Collects the progress values in the order they are reported, so a test can compare the whole
// sequence and not just the value the save ends with.
struct ProgressLog {
    std::vector<int> values;
};

// The save hands its last argument back as arg, so a test that passes OnProgress has to pass the
// address of a ProgressLog beside it. The number is copied at each call because the record keeps
// changing while the save goes on.
void OnProgress(LUMO_ROUTER_SAVE_RULE_RESULT *result, void *arg)
{
    static_cast<ProgressLog *>(arg)->values.push_back(result->progress);
}

// Gives tests direct access to the apply step with a UPnP object, so they can check router calls
// without the daemon handling of a full save. A test on this fixture can still go through
// VLibSaveRules where it needs the whole path.
class ApplyTest : public SaveTest {
protected:
    // PortMappingApplyRules through a UPnP protocol object, as the save core runs it.
    int ApplyUpnp(OpArray &rules, LUMO_ROUTER_ADD_PORT_INFO_MAP *map = nullptr,
                  LUMO_ROUTER_SAVE_RULE_RESULT *result = nullptr)
    {
        // Each call gets a new protocol object, so nothing the object holds carries over from one
        // apply to the next; what links two applies is the simulated router and the files under
        // root. No init() is called on it here, unlike in the blocks below that add a mapping by
        // hand.
        RouterPortMapProtocolUpnp upnp(nullptr);
        return PortMappingApplyRules(upnp, rules.n, rules.ops, map, result, nullptr, nullptr);
    }
};

}  // namespace

TEST_F(SaveTest, UpnpSaveMapsExactlyTheEnabledRulesAndRecordsThem)
{
    // Ports pair up by position: "80, 443" with "8080, 8443" means 80 to 8080 and 443 to 8443. The
    // false at the end of the third rule makes it a disabled one, which is to be stored but not
    // mapped.
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80, 443", "8080, 8443"), MakeRule("udp", "53", "5353"),
                                           MakeRule("tcp", "22", "2222", "", false)};
    LUMO_ROUTER_ADD_PORT_INFO_MAP map;
    LUMO_ROUTER_SAVE_RULE_RESULT result{};
    ProgressLog progress;
    ASSERT_EQ(0, VLibSaveRules(kGw, 3, rules.data(), &map, true, &result, OnProgress, &progress));
    // The step 80 shows up when there is a rule to map; the save with its one rule disabled, in
    // the next test, goes from 60 straight to 100.
    EXPECT_EQ((std::vector<int>{20, 40, 60, 80, 100}), progress.values);
    // A save that succeeds still leaves this code in err, so success has to be read from the
    // return value 0 and not from err.
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN, result.err);
    EXPECT_EQ((Mapped{{5353, "udp", 53}, {8080, "tcp", 80}, {8443, "tcp", 443}}), DeviceMappings());
    EXPECT_EQ((Strings{"on tcp 80, 443 -> 8080, 8443", "on udp 53 -> 5353", "off tcp 22 -> 2222"}), StoredRules());
    // The map is keyed by device port and protocol, with one entry for each port of the enabled
    // rules: 80 and 443 from the first, 53 from the second. Port 22 of the disabled rule gets no
    // entry.
    ASSERT_EQ(3u, map.size());
    const LUMO_ROUTER_ADD_PORT_INFO &info = map.at({443, TCP});
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, info.status);
    // routerPort is the port the rule asked for and remapPort the one it got. They are equal here;
    // they differ when the router port was taken and the mapping had to move.
    EXPECT_EQ(8443, info.routerPort);
    EXPECT_EQ(8443, info.remapPort);
    EXPECT_EQ(0, info.ruleIndex);
    EXPECT_EQ(1, map.at({53, UDP}).ruleIndex);
    Strings expected = DaemonCalls("upnpd");
    expected.push_back("is-active lumorelayd");  // not running: not reloaded
    EXPECT_EQ(expected, Systemctl());
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));  // no save registered
    EXPECT_EQ(Strings{}, ErrorMessages());

    // The next save drops the UDP rule: exactly its mapping goes.
    root.ClearLog();
    rules.erase(rules.begin() + 1);
    // The count has to follow the vector, which now holds two rules. The disabled one still
    // counts, because it is written to the rule file even though it is not mapped.
    ASSERT_EQ(0, VLibSaveRules(kGw, 2, rules.data(), nullptr, true, nullptr, nullptr, nullptr));
    EXPECT_EQ((Mapped{{8080, "tcp", 80}, {8443, "tcp", 443}}), DeviceMappings());
    EXPECT_EQ((Strings{"on tcp 80, 443 -> 8080, 8443", "off tcp 22 -> 2222"}), StoredRules());
    EXPECT_EQ(Strings{}, ErrorMessages());  // mappings already gone are no error

    // An empty list removes everything and leaves both daemons stopped.
    root.Remove("/calls/systemctl.log");
    ASSERT_EQ(0, VLibSaveRules(kGw, 0, nullptr, nullptr, true, nullptr, nullptr, nullptr));
    EXPECT_EQ(Mapped{}, DeviceMappings());
    EXPECT_EQ(Strings{}, StoredRules());
    EXPECT_EQ((Strings{"stop upnpd", "disable upnpd", "stop natpmpd", "disable natpmpd", "is-active lumorelayd"}),
              Systemctl());
}

TEST_F(SaveTest, NatpmpIsChosenFirstAndAllDisabledRulesLeaveBothDaemonsStopped)
{
    // Both protocols are on offer. The checks below expect natpmp-init and no UPnP call whatever,
    // so the choice is made before UPnP is touched, and the protocol is started even though no
    // rule is enabled.
    RouterConf("yes", "yes");
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "8080", "", false)};
    LUMO_ROUTER_SAVE_RULE_RESULT result{};
    ProgressLog progress;
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, rules.data(), nullptr, true, &result, OnProgress, &progress));
    EXPECT_EQ((std::vector<int>{20, 40, 60, 100}), progress.values);
    EXPECT_EQ((Strings{"natpmp-init"}), Journal("natpmp-init"));
    EXPECT_EQ(Strings{}, Journal("upnp-"));
    Strings expected = DaemonCalls("");
    expected.push_back("is-active lumorelayd");
    EXPECT_EQ(expected, Systemctl());

    rules[0].blEnable = true;
    root.Remove("/calls/systemctl.log");
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, rules.data(), nullptr, true, nullptr, nullptr, nullptr));
    EXPECT_EQ((Mapped{{8080, "tcp", 80}}), DeviceMappings());
    Strings calls = Systemctl();
    // pop_back() on an empty vector is undefined behaviour, so an empty log has to end the test
    // here.
    ASSERT_FALSE(calls.empty());
    calls.pop_back();  // is-active lumorelayd
    EXPECT_EQ(DaemonCalls("natpmpd"), calls);
}

// A rule the last save mapped is not removed and added again (which leaves a window with
// nothing forwarded): the router is only asked whether it still holds the mapping, and only
// what differs from that is changed. A rule marked no redo is not even looked up.
TEST_F(ApplyTest, UnchangedRuleIsLeftOnTheRouterAndOnlyRepairedWhereTheRouterLostIt)
{
    struct Case {
        const char *what;
        int redo;
        std::function<void()> meanwhile;  // what befell the mapping since the last save
        // The exact router calls expected, compared only when samePort is true. Once a mapping
        // moves to a random port, its calls cannot be written down in advance.
        Strings lookups, adds;
        LUMO_ROUTER_PORT_ADD_STATUS status;
        bool samePort;
    };
    // The number of look-ups is part of what is tested: none for a rule marked no redo, one when
    // the router still holds the mapping, and two together with a single add when the router lost
    // it. None of the cases may send a removal.
    const Case cases[] = {
        {"marked no redo", 1, [] {}, {}, {}, LUMO_ROUTER_PORT_ADD_NONE, true},
        {"still on the router", 0, [] {}, {"upnp-lookup 192.168.77.10 8080 tcp"}, {}, LUMO_ROUTER_PORT_ADD_NONE,
         true},
        {"lost by the router", 0, [] { lumo::sim::Restart(); }, {"upnp-lookup 192.168.77.10 8080 tcp",
         "upnp-lookup 192.168.77.10 8080 tcp"}, {"upnp-add 192.168.77.10 8080 80 tcp"},
         LUMO_ROUTER_PORT_ADD_SAME_PORT, true},
        {"taken by another device", 0,
         [] {
             // The restart drops the mapping made above, which frees 8080 for the other device to
             // take.
             lumo::sim::Restart();
             lumo::sim::AddOtherDeviceMapping(8080, "tcp", 80, lumotest::kOtherHost);
         },
         {}, {}, LUMO_ROUTER_PORT_ADD_CHANGED_PORT, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lumo::sim::Reset();
        // The rule file is the record of the last save. It has to name the same pair, 80 to 8080,
        // that the block below puts on the router, so that the apply sees an unchanged rule.
        root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "80", "8080"));
        {
            // This block makes the mapping a former save would have left. Its scope ends the
            // protocol object before the apply under test creates its own.
            RouterPortMapProtocolUpnp upnp(nullptr);
            LUMO_ROUTER_PORT_ADD_STATUS status;
            ASSERT_EQ(0, upnp.init());
            ASSERT_EQ(0, upnp.AddChangePort(80, 8080, TCP, status));
            upnp.clean();
        }
        c.meanwhile();
        // Drops the calls of the set-up, whose add of 8080 would otherwise turn up in the journals
        // compared below.
        lumo::sim::ClearCalls();
        OpArray rules({MakeRule("tcp", "80", "8080")});
        // With 1 the rule is skipped without asking the router; with 0 the router is asked whether
        // it still holds the mapping.
        rules.ops[0].nRedoFlags = c.redo;
        LUMO_ROUTER_ADD_PORT_INFO_MAP map;
        ASSERT_EQ(0, ApplyUpnp(rules, &map));
        EXPECT_EQ(Strings{}, Journal("upnp-delete"));
        const LUMO_ROUTER_ADD_PORT_INFO &info = map.at({80, TCP});
        EXPECT_EQ(c.status, info.status);
        // This stays 8080 even in the case where the mapping moved, because it holds the port
        // asked for and not the one obtained.
        EXPECT_EQ(8080, info.routerPort);
        if (c.samePort) {
            EXPECT_EQ(c.lookups, Journal("upnp-lookup"));
            EXPECT_EQ(c.adds, Journal("upnp-add"));
            EXPECT_EQ(8080, info.remapPort);
            EXPECT_EQ((Mapped{{8080, "tcp", 80}}), DeviceMappings());
        } else {
            // The new port is random, so the test can say only that it is not 8080 and that the
            // router's one mapping for this device uses the port reported in remapPort. The other
            // device must keep 8080.
            EXPECT_NE(8080, info.remapPort);
            EXPECT_EQ((Mapped{{info.remapPort, "tcp", 80}}), DeviceMappings());
            EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", lumotest::kOtherHost));
        }
    }
}

// A rule is applied as a whole or not at all. With 80-82 to 8080-8082 and 8081 refused, the
// mappings of 8080 and 8082 have to be gone at the end, while the separate UDP rule stays mapped.
TEST_F(ApplyTest, RuleWithAFailedPortEndsWithNoneOfItsMappings)
{
    struct Case {
        const char *what;
        const char *natpmp;
        const char *changePort;
    };
    // NAT-PMP with random ports, and a UPnP router that cannot move ports (exact adds only).
    const Case cases[] = {{"natpmp", "yes", "yes"}, {"upnp without change-port support", "no", "no"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lumo::sim::Reset();
        RouterConf("yes", c.natpmp, c.changePort);
        // The refusal of 8081 is set for both protocols, so the same lines serve either case and
        // the one that belongs to the protocol in use takes effect.
        lumo::sim::SetNatpmpAddFails(8081, "tcp", true);
        lumo::sim::SetAddQuirk(8081, "tcp", lumo::sim::AddQuirk::Refuse);
        std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80-82", "8080-8082"), MakeRule("udp", "53", "53")};
        LUMO_ROUTER_ADD_PORT_INFO_MAP map;
        LUMO_ROUTER_SAVE_RULE_RESULT result{};
        // A rule that cannot be mapped does not fail the save: it returns 0 and reaches progress
        // 100. A caller learns of the failure from the statuses in the map.
        ASSERT_EQ(0, VLibSaveRules(kGw, 2, rules.data(), &map, true, &result, nullptr, nullptr));
        EXPECT_EQ((Mapped{{53, "udp", 53}}), DeviceMappings());
        EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, map.at({81, TCP}).status);
        // Ports 80 and 82 are not marked as failed although their mappings were taken back, so the
        // entry of a single port does not tell whether its rule is in force. A caller has to look
        // at the entries of all the rule's ports.
        EXPECT_NE(LUMO_ROUTER_PORT_ADD_FAILED, map.at({80, TCP}).status);
        EXPECT_NE(LUMO_ROUTER_PORT_ADD_FAILED, map.at({82, TCP}).status);
        EXPECT_EQ(100, result.progress);
    }
}

TEST_F(SaveTest, TakenRouterPortMovesToARandomPortWrittenBackToTheRuleFile)
{
    lumo::sim::AddOtherDeviceMapping(8080, "tcp", 80, lumotest::kOtherHost);
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "8080")};
    LUMO_ROUTER_ADD_PORT_INFO_MAP map;
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, rules.data(), &map, true, nullptr, nullptr, nullptr));
    const LUMO_ROUTER_ADD_PORT_INFO &info = map.at({80, TCP});
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, info.status);
    EXPECT_EQ(8080, info.routerPort);
    EXPECT_NE(8080, info.remapPort);
    EXPECT_EQ((Mapped{{info.remapPort, "tcp", 80}}), DeviceMappings());
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", lumotest::kOtherHost));
    // The file takes the port obtained and not the 8080 asked for, so that file and router agree
    // on the pair. Writing 8080 would record a mapping that belongs to the other device.
    EXPECT_EQ((Strings{"on tcp 80 -> " + std::to_string(info.remapPort)}), StoredRules());
}

TEST_F(SaveTest, ForceDeleteTakesTheRouterPortFromAnotherDevice)
{
    lumo::sim::AddOtherDeviceMapping(8080, "tcp", 80, lumotest::kOtherHost);
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "8080")};
    // The starting state is that of the test above; this flag alone turns the move to a random
    // port into a takeover of 8080, after which the other device's mapping is gone.
    rules[0].blForceDelete = true;
    LUMO_ROUTER_ADD_PORT_INFO_MAP map;
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, rules.data(), &map, true, nullptr, nullptr, nullptr));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, map.at({80, TCP}).status);
    EXPECT_EQ((Mapped{{8080, "tcp", 80}}), DeviceMappings());
    EXPECT_FALSE(lumo::sim::HasMapping(8080, "tcp", lumotest::kOtherHost));
}

TEST_F(SaveTest, CapacityCountsOtherDevicesPorts)
{
    struct Case {
        const char *what;
        int max;
        int others;
        bool exceeds;
    };
    // The rule needs three ports. 30 + 3 = 33 is over 32 and fails, while 29 + 3 = 32 just fits.
    // In the last case 59 + 3 = 62 is over 60, yet the save goes on, because a UPnP limit of 60 or
    // more is not applied.
    const Case cases[] = {
        {"32 with 30 taken and 3 to map", 32, 30, true},
        {"32 with 29 taken and 3 to map", 32, 29, false},
        {"all taken by others is not reported as full", 32, 32, false},
        {"a UPnP router with 60 or more is never full", 60, 59, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lumo::sim::Reset();
        // Resetting the simulated router does not touch the files. Without this line the rule file
        // of an earlier case would count as the last save and spoil the check that a refused save
        // writes none.
        root.Remove(LUMO_PF_RULE_CONF);
        MaxRule(c.max);
        for (int i = 0; i < c.others; ++i)
            lumo::sim::AddOtherDeviceMapping(20000 + i, "tcp", 20000 + i, lumotest::kOtherHost);
        lumo::sim::ClearCalls();
        std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80-82", "8080-8082")};
        LUMO_ROUTER_SAVE_RULE_RESULT result{};
        int rc = VLibSaveRules(kGw, 1, rules.data(), nullptr, true, &result, nullptr, nullptr);
        if (c.exceeds) {
            EXPECT_EQ(-1, rc);
            EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_MAX_RULE, result.err);
            EXPECT_EQ(32, result.nMaxPort);
            // The room check comes before the first add and before the file is written, so a set
            // that is too large is refused as a whole and not mapped in part.
            EXPECT_EQ(Strings{}, Journal("upnp-add"));
            EXPECT_FALSE(root.Exists(LUMO_PF_RULE_CONF));
            EXPECT_TRUE(root.Logged("exceed max rule"));
        } else {
            EXPECT_EQ(0, rc);
            EXPECT_EQ(3u, DeviceMappings().size());
        }
    }
}

// A router that answers adds and look-ups but will not list its table: the ports of other
// devices are unknown, the save goes on without a room check and without an error.
TEST_F(SaveTest, RouterThatWillNotListItsTableSavesWithoutARoomCheck)
{
    MaxRule(32);
    lumo::sim::SetListingRefused(true);
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80-82", "8080-8082")};
    LUMO_ROUTER_SAVE_RULE_RESULT result{};
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, rules.data(), nullptr, true, &result, nullptr, nullptr));
    EXPECT_EQ((Mapped{{8080, "tcp", 80}, {8081, "tcp", 81}, {8082, "tcp", 82}}), DeviceMappings());
    // A refused listing is logged as a case of its own and must not be reported as a failed count
    // of -1.
    EXPECT_FALSE(root.Logged("failed to get other device used port number=-1"));
    EXPECT_TRUE(root.Logged("the router does not list its mappings: no room check"));
}

TEST_F(ApplyTest, DeletionListIsHandledFirstAndThenRemoved)
{
    // Required by AddChangePort(); this test does not look at its value.
    LUMO_ROUTER_PORT_ADD_STATUS status;
    {
        RouterPortMapProtocolUpnp upnp(nullptr);
        ASSERT_EQ(0, upnp.init());
        ASSERT_EQ(0, upnp.AddChangePort(90, 9090, TCP, status));
        upnp.clean();
    }
    // Unreadable: dropped without touching the router.
    root.WriteFile(LUMO_PF_DELETE_RULE_CONF, RuleSection(1, "tcp", "90, 91", "9090"));
    lumo::sim::ClearCalls();
    // With no rules to apply, whatever the router is asked to remove below comes from the deletion
    // list alone.
    OpArray none;
    ASSERT_EQ(0, ApplyUpnp(none));
    EXPECT_FALSE(root.Exists(LUMO_PF_DELETE_RULE_CONF));
    EXPECT_EQ(Strings{}, Journal("upnp-delete"));
    // The mapping 90 to 9090 survives although the list names both numbers: two device ports
    // against one router port cannot be paired, so no part of the entry is used.
    EXPECT_EQ((Mapped{{9090, "tcp", 90}}), DeviceMappings());

    // Now there is one device port for one router port, so the entry can be read and its mapping
    // is removed.
    root.WriteFile(LUMO_PF_DELETE_RULE_CONF, RuleSection(1, "tcp", "90", "9090"));
    ASSERT_EQ(0, ApplyUpnp(none));
    EXPECT_FALSE(root.Exists(LUMO_PF_DELETE_RULE_CONF));
    EXPECT_EQ(Mapped{}, DeviceMappings());

    // Removals are best effort: one the router refuses is logged, and the list is done with.
    {
        // The apply above removed the mapping, so it is made again to have something whose removal
        // can be refused.
        RouterPortMapProtocolUpnp upnp(nullptr);
        ASSERT_EQ(0, upnp.init());
        ASSERT_EQ(0, upnp.AddChangePort(90, 9090, TCP, status));
        upnp.clean();
    }
    lumo::sim::SetDeleteFails(9090, "tcp", true);
    root.WriteFile(LUMO_PF_DELETE_RULE_CONF, RuleSection(1, "tcp", "90", "9090"));
    ASSERT_EQ(0, ApplyUpnp(none));
    EXPECT_TRUE(root.Logged("delete port map (90, 9090, tcp) failed"));
    // The refused entry is not put back into the list, and the apply still returns 0. The next
    // test covers the mappings that a save adds to the list itself.
    EXPECT_FALSE(root.Exists(LUMO_PF_DELETE_RULE_CONF));
}

// A mapping a save may have made and could not take back goes into the deletion list, which
// the next save works off first.
TEST_F(ApplyTest, MappingThatCouldNotBeTakenBackIsRemovedByTheNextSave)
{
    // One way of ending a save with a mapping that cannot be taken back. refused and device are
    // the router and device port of the mapping left over, and failing is 0 when no add is to be
    // refused.
    struct Case {
        const char *what;
        const char *changePort;
        std::vector<LUMO_ROUTER_RULE> rules;
        int refused;  // the router port the router will not remove
        int device;
        std::vector<int> unconfirmed;
        int failing;  // an add the router refuses
    };
    // In the first case 8080 cannot be confirmed by a look-up, the rule moves to 49252, and that
    // cannot be confirmed either. In the second the router cannot move ports and refuses 8081, so
    // the rule fails and 8080 has to go. In both, the removal of the port in refused fails too.
    const Case cases[] = {
        {"random port unconfirmed", "yes", {MakeRule("tcp", "80", "8080")}, 49252, 80, {8080, 49252}, 0},
        {"mapped pair of a rule that failed", "no", {MakeRule("tcp", "80-81", "8080-8081")}, 8080, 80, {}, 8081},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lumo::sim::Reset();
        root.Remove(LUMO_PF_DELETE_RULE_CONF);
        RouterConf("yes", "no", c.changePort);
        for (int port : c.unconfirmed)
            lumo::sim::SetLookupFails(port, "tcp", true);
        if (c.failing != 0)
            lumo::sim::SetAddQuirk(c.failing, "tcp", lumo::sim::AddQuirk::Refuse);
        lumo::sim::SetDeleteFails(c.refused, "tcp", true);
        OpArray rules(c.rules);
        {
            RouterPortMapProtocolUpnp upnp(nullptr);
            // Fixes where the search for a random port starts, so the first case can name 49252 in
            // advance. The test needs the protocol object for this, which is why it does not use
            // ApplyUpnp() here.
            upnp.portGenerator.startOffset = 100;
            ASSERT_EQ(0, PortMappingApplyRules(upnp, rules.n, rules.ops, nullptr, nullptr, nullptr, nullptr));
        }
        EXPECT_EQ((Mapped{{c.refused, "tcp", c.device}}), DeviceMappings());
        ASSERT_TRUE(root.Exists(LUMO_PF_DELETE_RULE_CONF));
        // The entry names just the pair left over. In the second case that is 80 to 8080, although
        // the rule itself covered 80-81; the two empty service lines follow each entry's usual
        // fields.
        EXPECT_EQ(RuleSection(1, "tcp", std::to_string(c.device), std::to_string(c.refused)) +
                      "service_id=\"\"\nservice=\"\"\n",
                  root.ReadFile(LUMO_PF_DELETE_RULE_CONF));

        // The router accepts the removal again, so an apply without any rules is enough to clear
        // the mapping and then the list.
        lumo::sim::SetDeleteFails(c.refused, "tcp", false);
        OpArray none;
        ASSERT_EQ(0, ApplyUpnp(none));
        EXPECT_EQ(Mapped{}, DeviceMappings());
        EXPECT_FALSE(root.Exists(LUMO_PF_DELETE_RULE_CONF));
    }
}

TEST_F(SaveTest, FailuresBeforeTheRouterChangeNothing)
{
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "8080")};
    LUMO_ROUTER_SAVE_RULE_RESULT result{};
    // An existing rule file that differs from the rules passed in, so that any rewrite by a
    // rejected save would show in the comparison with before.
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "udp", "53", "53"));
    const std::string before = root.ReadFile(LUMO_PF_RULE_CONF);
    struct Case {
        const char *what;
        std::function<int()> save;
        const char *message;
    };
    // Each case spoils one part of a call that is otherwise valid, so the logged message shows
    // which check stopped it. A null rule array is rejected here with a count of 1; with a count
    // of 0 it is accepted and means an empty set.
    const Case cases[] = {
        {"negative count", [&] { return VLibSaveRules(kGw, -1, rules.data(), nullptr, true, &result, nullptr, nullptr); },
         "fail: 0 > nRules=-1"},
        {"null rules", [&] { return VLibSaveRules(kGw, 1, nullptr, nullptr, true, &result, nullptr, nullptr); },
         "rgRules is NULL"},
        {"callback without a record",
         [&] { return VLibSaveRules(kGw, 1, rules.data(), nullptr, true, nullptr, OnProgress, nullptr); },
         "saveResult is NULL"},
        {"gateway not an address",
         [&] { return VLibSaveRules("router.lan", 1, rules.data(), nullptr, true, &result, nullptr, nullptr); },
         "szGwRouterIP=router.lan is not IP format"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        root.ClearLog();
        lumo::sim::ClearCalls();
        EXPECT_EQ(-1, c.save());
        EXPECT_TRUE(root.Logged(c.message));
        // Not even the start of a protocol may reach the router, so the arguments have to be
        // checked before anything else is done.
        EXPECT_EQ(Strings{}, lumo::sim::Calls());
        EXPECT_EQ(before, root.ReadFile(LUMO_PF_RULE_CONF));
        EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));  // no save registered
    }
    EXPECT_EQ(Strings{}, Systemctl());
}

TEST_F(SaveTest, ProtocolThatCannotStartFailsWithItsCode)
{
    lumo::sim::SetUpnpPresent(false);
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "8080")};
    LUMO_ROUTER_SAVE_RULE_RESULT result{};
    EXPECT_EQ(-1, VLibSaveRules(kGw, 1, rules.data(), nullptr, true, &result, nullptr, nullptr));
    EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_PORTMAP_PROTOCOL_INIT_FAILED, result.err);
    EXPECT_TRUE(root.Logged("ApplyUpnpPortmapCommand(1) failed"));
    EXPECT_TRUE(root.Logged("SaveRulesForUpnp() failed"));
    // The protocol is started before the rule file is written and before systemctl is called, so
    // this failure leaves both untouched.
    EXPECT_FALSE(root.Exists(LUMO_PF_RULE_CONF));
    EXPECT_EQ(Strings{}, Systemctl());
}

TEST_F(SaveTest, DaemonThatDoesNotStartFailsTheSave)
{
    // The start is refused, or accepted while the unit never becomes active (it died at once).
    const std::pair<const char *, const char *> cases[] = {
        {"start upnpd", nullptr},
        {"is-active upnpd", "upnpd is not active 5000 ms after its start"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.first);
        root.ClearLog();
        lumotest::InstallFailingRecorder(root, LUMO_SYSTEMCTL, c.first);
        // Neither the router nor the rule file is reset between the cases, so the second one saves
        // a rule that is already mapped and has to end in the same state as the first.
        std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "8080")};
        LUMO_ROUTER_SAVE_RULE_RESULT result{};
        EXPECT_EQ(-1, VLibSaveRules(kGw, 1, rules.data(), nullptr, true, &result, nullptr, nullptr));
        EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM, result.err);
        // Progress must stop short of 100, or a caller that watches it would take the failed save
        // for a finished one.
        EXPECT_NE(100, result.progress);
        if (c.second != nullptr) {
            EXPECT_TRUE(root.Logged(c.second));
        }
        EXPECT_TRUE(root.Logged("Failed to start upnpd service!"));
        EXPECT_TRUE(root.Logged("SaveRulesForUpnp() failed"));
        // The router and the file were changed already; they agree with each other.
        EXPECT_EQ((Strings{"on tcp 80 -> 8080"}), StoredRules());
        EXPECT_EQ((Mapped{{8080, "tcp", 80}}), DeviceMappings());
    }
}

TEST_F(SaveTest, UpnpNatpmpOnlySaveOnAScriptRouterDoesNothing)
{
    RouterConf("no", "no");
    OpArray rules({MakeRule("tcp", "80", "8080")});
    // The true at the end limits the save to UPnP and NAT-PMP. On a router with neither, that is
    // not an error: the result is 0, yet nothing is mapped or recorded, so 0 alone does not prove
    // that the rules were stored.
    EXPECT_EQ(0, SaveRulesCore(kGw, rules.n, rules.ops, nullptr, true, nullptr, nullptr, nullptr, true));
    EXPECT_EQ(Strings{}, lumo::sim::Calls());
    EXPECT_FALSE(root.Exists(LUMO_PF_RULE_CONF));
    EXPECT_EQ(Strings{}, Systemctl());
}

namespace {

// Sets up a router that offers neither UPnP nor NAT-PMP, so a save has to go through the
// lumoportforward script and the limits in the router's description file.
class ScriptSaveTest : public SaveTest {
protected:
    void SetUp() override
    {
        // The base set-up has to run first; the lines after it change the router settings and add
        // a recorder to the tree it prepares.
        SaveTest::SetUp();
        RouterConf("no", "no");
        root.InstallRecorder("/usr/lumo/bin/lumoportforward");
    }
    // Writes a router description with the given limits. maxPort is the limit of the port page and
    // pageRange lets that page take ranges as well; a maxRange of 0 leaves the range page out
    // altogether.
    void Descriptor(int maxPort, int maxRange, bool pageRange) const
    {
        std::string desc = "[PF port page]\ntcp=\"1\"\nmax rule=\"" + std::to_string(maxPort) + "\"\n";
        if (pageRange)
            desc += "support range=\"multi\"\n";
        if (maxRange != 0)
            desc += "[PF range page]\ntcp=\"1\"\nsupport range=\"multi\"\nmax rule=\"" + std::to_string(maxRange) +
                    "\"\n";
        root.WriteFile(lumotest::DescPath("SimNet", "SimRouter 1", "1.0"), desc);
    }
};

}  // namespace

TEST_F(ScriptSaveTest, RulesThatFitRunTheScriptAroundTheRewrite)
{
    Descriptor(10, 0, false);
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80, 81", "80, 81")};
    LUMO_ROUTER_SAVE_RULE_RESULT result{};
    ProgressLog progress;
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, rules.data(), nullptr, true, &result, OnProgress, &progress));
    EXPECT_EQ((std::vector<int>{20, 40, 60, 100}), progress.values);
    // The script is called three times, and the order matters: the old rules are removed before
    // the new ones are added.
    EXPECT_EQ((Strings{"--delete", "--regenerate_rule_conf", "--add"}), root.Calls("/usr/lumo/bin/lumoportforward"));
    // The neighbouring ports 80 and 81 are stored as the range 80-81, although this router's port
    // page takes no ranges. They still fit, as two single ports against a limit of 10.
    EXPECT_EQ((Strings{"on tcp 80-81 -> 80-81"}), StoredRules());
    EXPECT_EQ(Strings{}, lumo::sim::Calls());
}

TEST_F(ScriptSaveTest, RulesThatDoNotFitReportTheLimitAndChangeNothing)
{
    struct Case {
        const char *what;
        int maxPort, maxRange;
        bool pageRange;
        const char *rules;  // router ports of one TCP rule
        LUMO_LIBLUMOPORTMAP_ERR err;
        int nMaxPort, nMaxRange;
        const char *message;
    };
    // Without range support 1-11 counts as 11 single ports against 10. With ranges in the port
    // page each range counts once, so three of them exceed 2. With a range page for one range, two
    // are too many. In the last case one port meets a limit of 0, and nMaxPort is then reported as
    // -1.
    const Case cases[] = {
        {"11 single ports on a router of 10", 10, 0, false, "1-11", LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_MAX_PORT,
         10, 0, "get bl is support page range == 0"},
        {"ranges in port pages, too many", 2, 0, true, "1-3, 5-7, 9-11", LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_COMBO_MAX_PORT,
         2, 0, "get max range == 0"},
        {"too many ranges", 1, 1, false, "1-3, 5-7", LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_RANGE_MAX_PORT, 1, 1,
         "exceed range max port"},
        {"no single ports at all", 0, 0, false, "1", LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_MAX_PORT, -1, 0,
         "exceed max rule, unknown err, nMaxPort=0 nPortJob=1 nMaxRange=0 nRangeJob=0 blIsSupport=false"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Descriptor(c.maxPort, c.maxRange, c.pageRange);
        root.Remove("/calls/lumoportforward.log");
        root.ClearLog();
        OpArray rules({MakeRule("tcp", c.rules, c.rules)});
        LUMO_ROUTER_SAVE_RULE_RESULT result{};
        EXPECT_EQ(-1, SaveRulesCore(kGw, rules.n, rules.ops, nullptr, true, &result, nullptr, nullptr, false));
        EXPECT_EQ(c.err, result.err);
        EXPECT_EQ(c.nMaxPort, result.nMaxPort);
        EXPECT_EQ(c.nMaxRange, result.nMaxRange);
        EXPECT_TRUE(root.Logged(c.message));
        EXPECT_TRUE(root.Logged("SaveRulesForTraditional() failed"));
        // The limits are checked before the script's first call. A set that does not fit must not
        // get as far as --delete, which would drop the forwarding in place.
        EXPECT_EQ(Strings{}, root.Calls("/usr/lumo/bin/lumoportforward"));
        EXPECT_FALSE(root.Exists(LUMO_PF_RULE_CONF));
    }
}

namespace {

// No child of this process is left, running or unreaped.
bool NoChildLeft()
{
    // waitpid() returns 0 while a child still runs and the child's pid if one was left unreaped;
    // it fails with ECHILD only when there is none. The errno test keeps other failures from
    // passing as success.
    return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace

TEST_F(SaveTest, TimedSaveKillsASlowWorkerAndReportsAFailedOne)
{
    // The worker waits for the configuration lock that this process holds.
    int fd = open(root.Path(LUMO_PF_CONF_LOCK_FILE).c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_LE(0, fd);
    // flock() locks belong to the open file description, so a worker that opens the lock file
    // itself has to wait, even though it is a child of the process holding the lock.
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    OpArray rules({MakeRule("tcp", "80", "8080")});
    auto start = std::chrono::steady_clock::now();
    // -2 stands for the time limit, here one second, and is distinct from the -1 of a worker that
    // failed by itself.
    EXPECT_EQ(-2, SaveRulesWithTimeout(kGw, rules.n, rules.ops, true, 1));
    auto took = std::chrono::steady_clock::now() - start;
    // The lock is still held at this point, so a return within 3 seconds shows that the caller did
    // not wait for the worker to get it. The bound leaves room for a slow machine.
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(root.Logged("FAILED, save rule timeout"));
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));  // no save registered
    EXPECT_EQ(Mapped{}, DeviceMappings());
    // Gives the lock back; the last save of this test needs it to succeed.
    close(fd);

    EXPECT_EQ(-1, SaveRulesWithTimeout("not-an-address", rules.n, rules.ops, false, 5));
    // 65280 is the raw wait status 0xFF00: exit code 255 in the high byte, which is what an exit
    // with -1 becomes when cut to 8 bits.
    EXPECT_TRUE(root.Logged("FAILED, nState=65280 nRet=-1"));
    EXPECT_TRUE(NoChildLeft());

    EXPECT_EQ(0, SaveRulesWithTimeout(kGw, rules.n, rules.ops, false, 10));
    // The mapping was made in the worker process and is read here in the parent, so the simulated
    // router's state has to be visible across processes.
    EXPECT_EQ((Mapped{{8080, "tcp", 80}}), DeviceMappings());
    EXPECT_TRUE(NoChildLeft());
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));  // no save registered
}

// A worker killed at the time limit takes the programs it started along: a firewall command that
// would finish 3 s later never does.
TEST_F(SaveTest, TimedOutSaveEndsTheProgramsOfItsWorker)
{
    // Only the first call is slow: the journal's take-back of the killed worker's opening runs
    // the same program.
    const std::string started = root.Path("/calls/iptables-started");
    const std::string marker = root.Path("/calls/late-iptables");
    // The first call finds no started file, creates it, sleeps 3 seconds and then leaves the
    // marker. Later calls see the file and exit at once with 1, so they neither delay the clean-up
    // nor create the marker.
    root.InstallProgram("/sbin/iptables", "[ -e \"" + started + "\" ] && exit 1\ntouch \"" + started +
                                              "\"\nsleep 3\ntouch \"" + marker + "\"\nexit 1");
    OpArray rules({MakeRule("tcp", "80", "8080")});
    EXPECT_EQ(-2, SaveRulesWithTimeout(kGw, rules.n, rules.ops, false, 1));
    EXPECT_TRUE(NoChildLeft());
    // The slow command was started before the worker was killed, so had it lived on, its 3 seconds
    // would be over by the end of this wait.
    sleep(3);
    EXPECT_FALSE(root.Exists("/calls/late-iptables")) << "a program of the killed worker lived on";
}

// A caller that ignores SIGCHLD (or reaps its children itself) still gets the save's result.
TEST_F(SaveTest, TimedSaveResultDoesNotDependOnTheCallersChildHandling)
{
    OpArray rules({MakeRule("tcp", "80", "8080")});
    struct sigaction ignore = {}, saved = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    // While SIGCHLD is ignored the kernel reaps children by itself and waitpid() fails with
    // ECHILD, so an exit status fetched under this setting would be lost.
    ASSERT_EQ(0, sigaction(SIGCHLD, &ignore, &saved));
    int ignoring = SaveRulesWithTimeout(kGw, rules.n, rules.ops, false, 10);
    // A failing save is run as well, because a lost exit status could otherwise pass for a 0. Both
    // results are checked after the old signal handling is back in place.
    int failing = SaveRulesWithTimeout("not-an-address", rules.n, rules.ops, false, 10);
    sigaction(SIGCHLD, &saved, nullptr);
    EXPECT_EQ(0, ignoring);
    EXPECT_EQ(-1, failing);
    EXPECT_EQ((Mapped{{8080, "tcp", 80}}), DeviceMappings());
}

TEST_F(SaveTest, ForceSaveOnlyRecordsTheRules)
{
    // One rule set by a service and one without a service name. On a UPnP router the first is kept
    // behind the caller's rules, while the second is replaced by them.
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "5000", "5000", true, "orbitlink") +
                                          RuleSection(2, "udp", "53", "53"));
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "8080")};
    ASSERT_EQ(0, VLibForceSaveRules(rules.data(), 1, true));
    EXPECT_EQ((Strings{"on tcp 80 -> 8080", "on tcp 5000 -> 5000 orbitlink"}), StoredRules());
    EXPECT_EQ(Strings{}, lumo::sim::Calls());
    EXPECT_TRUE(root.Logged("Force save rule for upnp/natpmp"));
    EXPECT_EQ(-1, GetRunningTask(PF_RUNNING_TASK_SAVE_RULE));  // no save registered

    RouterConf("no", "no");
    ASSERT_EQ(0, VLibForceSaveRules(rules.data(), 1, true));
    // On a router with neither protocol the service rule is not carried over, though the save
    // above had just written it: the file ends up with the caller's rules alone.
    EXPECT_EQ((Strings{"on tcp 80 -> 8080"}), StoredRules());
    EXPECT_EQ(-1, VLibForceSaveRules(nullptr, 1, true));
}

TEST_F(SaveTest, RouterPortIsClearedFirstOnlyWhenTheRouterHoldsIt)
{
    // A free port: nothing to remove, so no removal is sent before the add.
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "8080")};
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, rules.data(), nullptr, true, nullptr, nullptr, nullptr));
    EXPECT_EQ(Strings{}, Journal("upnp-delete"));

    // A mapping of this device left on the port by someone else (not in the rule file) is
    // replaced by the add (the client removes it first where the router needs that), so the
    // rule gets the port it asks for.
    root.Remove(LUMO_PF_RULE_CONF);
    lumo::sim::Reset();
    // The entry belongs to this device but leads to port 81 and not 80, so it cannot simply be
    // kept. With another device as its owner, the rule would have moved to a random port instead.
    lumo::sim::PlantMapping({8080, "TCP", 81, lumotest::kDevice, "left behind"});
    LUMO_ROUTER_ADD_PORT_INFO_MAP map;
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, rules.data(), &map, true, nullptr, nullptr, nullptr));
    EXPECT_EQ((Strings{"upnp-add 192.168.77.10 8080 80 tcp"}), Journal("upnp-add"));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, map.at({80, TCP}).status);
    EXPECT_EQ((Mapped{{8080, "tcp", 80}}), DeviceMappings());
}

TEST_F(SaveTest, ProtocolTextsInAnyCaseAreSavedAndStoredInLowerCase)
{
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("TCP", "80", "8080"), MakeRule("Udp", "53", "5353")};
    ASSERT_EQ(0, VLibSaveRules(kGw, 2, rules.data(), nullptr, true, nullptr, nullptr, nullptr));
    EXPECT_EQ((Mapped{{5353, "udp", 53}, {8080, "tcp", 80}}), DeviceMappings());
    EXPECT_EQ((Strings{"on tcp 80 -> 8080", "on udp 53 -> 5353"}), StoredRules());
}

// The outcome map gives each device port the index of its rule in the caller's array; rules
// that services set, kept from the rule file, come after the caller's. Two rules forwarding one
// device port share its entry: the later rule's outcome is the one left.
TEST_F(SaveTest, OutcomeIndexIsTheCallersAndServiceRulesComeAfter)
{
    // The service rule is in the file and its mapping is planted on the router below, as if the
    // last save had made both.
    root.WriteFile(LUMO_PF_RULE_CONF, RuleSection(1, "tcp", "5000", "5000", true, "orbitlink"));
    lumo::sim::Mapping service;
    service.externalPort = 5000;
    service.protocol = "TCP";
    service.internalPort = 5000;
    service.internalClient = lumotest::kDevice;
    lumo::sim::PlantMapping(service);
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("udp", "53", "5353"), MakeRule("tcp", "80", "8080"),
                                           MakeRule("tcp", "80", "8081")};
    LUMO_ROUTER_ADD_PORT_INFO_MAP map;
    ASSERT_EQ(0, VLibSaveRules(kGw, 3, rules.data(), &map, true, nullptr, nullptr, nullptr));
    // Four rules are applied, three from the caller and one from the file, but rules 1 and 2 share
    // the key of port 80, which leaves three entries.
    ASSERT_EQ(3u, map.size());
    EXPECT_EQ(0, map.at({53, UDP}).ruleIndex);
    EXPECT_EQ(2, map.at({80, TCP}).ruleIndex);
    EXPECT_EQ(8081, map.at({80, TCP}).remapPort);
    // The caller's rules hold the indexes 0 to 2, so the kept service rule gets 3. That is past
    // the end of the caller's array, so a caller must compare ruleIndex with its count before
    // using it.
    EXPECT_EQ(3, map.at({5000, TCP}).ruleIndex);
    // Both rules to port 80 are on the router and in the file.
    EXPECT_EQ((Mapped{{5000, "tcp", 5000}, {5353, "udp", 53}, {8080, "tcp", 80}, {8081, "tcp", 80}}),
              DeviceMappings());
}

// Re-saving an unchanged set over NAT-PMP removes nothing: each mapping is asked for again,
// which the router answers with the mapping it holds (a renewal).
TEST_F(SaveTest, NatpmpResaveOfAnUnchangedSetRemovesNothing)
{
    // Removals of the rules' mappings, without those of the write test of the protocol's start.
    auto RuleDeletes = [] {
        Strings out;
        // The spaces make each port match as a whole field, so a longer number that contains 8080
        // or 5353 is not taken for a rule's port.
        for (const auto &call : Journal("natpmp-delete"))
            if (call.find(" 8080 ") != std::string::npos || call.find(" 5353 ") != std::string::npos)
                out.push_back(call);
        return out;
    };
    RouterConf("yes", "yes");
    std::vector<LUMO_ROUTER_RULE> rules = {MakeRule("tcp", "80", "8080"), MakeRule("udp", "53", "5353")};
    ASSERT_EQ(0, VLibSaveRules(kGw, 2, rules.data(), nullptr, true, nullptr, nullptr, nullptr));
    // Drops the calls of the first save, so that the checks below see those of the second alone.
    lumo::sim::ClearCalls();
    LUMO_ROUTER_ADD_PORT_INFO_MAP map;
    ASSERT_EQ(0, VLibSaveRules(kGw, 2, rules.data(), &map, true, nullptr, nullptr, nullptr));
    EXPECT_EQ(Strings{}, RuleDeletes());
    EXPECT_EQ((Mapped{{5353, "udp", 53}, {8080, "tcp", 80}}), DeviceMappings());
    // Over NAT-PMP an unchanged rule reports SAME_PORT, because it is asked for again; over UPnP a
    // mapping still on the router reports NONE.
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, map.at({80, TCP}).status);

    // A rule dropped from the set is removed, exactly it.
    lumo::sim::ClearCalls();
    // The vector still holds both rules; the count of 1 is what drops the UDP rule. Its removal,
    // 53 with router port 5353, has to come from what the previous save recorded.
    ASSERT_EQ(0, VLibSaveRules(kGw, 1, rules.data(), nullptr, true, nullptr, nullptr, nullptr));
    EXPECT_EQ((Strings{"natpmp-delete 53 5353 udp"}), RuleDeletes());
    EXPECT_EQ((Mapped{{8080, "tcp", 80}}), DeviceMappings());
}
