// The two protocol layers of the rule daemons on the simulated router: what one round puts back,
// renews or leaves alone, and how a silent or restarted router is handled.
#include "NatpmpKeeper.hpp"
#include "UpnpKeeper.hpp"

#include "RouterSimSupport.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoportmap/SaveMappings.hpp"

#include <algorithm>

namespace {

using ruled::KeptMapping;
using ruled::TimePoint;
using std::chrono::seconds;
using Strings = std::vector<std::string>;

const LUMO_PORTMAP_PROTOCOL TCP = LUMO_PORTMAP_PROTOCOL_TCP;
const LUMO_PORTMAP_PROTOCOL UDP = LUMO_PORTMAP_PROTOCOL_UDP;
const char kSelf[] = "192.168.77.10";
const char kOther[] = "192.168.77.20";

// Rule id, protocol, device port, router port.
using M = KeptMapping;

const auto kNeverStop = [] { return false; };

using lumotest::CallsStartingWith;

// The router's table as "PROTO EXT -> CLIENT:INT".
Strings Table()
{
    Strings out;
    for (const auto &m : lumo::sim::Mappings())
        out.push_back(m.protocol + " " + std::to_string(m.externalPort) + " -> " + m.internalClient + ":" +
                      std::to_string(m.internalPort));
    return out;
}

// Journal entries of TCP mappings (router port, device port) a save that died left, as a save
// killed between its router changes and its rule file leaves them.
bool LeftByAKilledSave(const std::vector<std::pair<int, int>> &mappings)
{
    std::vector<std::vector<std::string>> entries;
    for (const auto &m : mappings)
        entries.push_back({"upnp", kSelf, std::to_string(m.first), std::to_string(m.second), "tcp"});
    auto note = [&] { return lumo::journal::NoteAll(lumo::savemap::kKind, entries).size() == entries.size() ? 0 : 1; };
    return lumotest::InChild(note) == 0;
}

class UpnpKeeping : public lumotest::RouterSimTest {
protected:
    TimePoint t0 = ruled::Clock::now();
    ruled::UpnpKeeper keeper{seconds(300)};
};

TEST_F(UpnpKeeping, PutsBackMissingMappingsOnTheirRouterPorts)
{
    keeper.SetMappings({M{"web", TCP, 80, 8080}, M{"dns", UDP, 53, 5353}}, t0);
    ruled::RoundResult r = keeper.Round(t0, kNeverStop);
    EXPECT_TRUE(r.routerAnswered);
    EXPECT_EQ(0, r.failed);
    EXPECT_EQ(t0 + seconds(300), r.next);
    EXPECT_EQ((Strings{"TCP 8080 -> 192.168.77.10:80", "UDP 5353 -> 192.168.77.10:53"}), Table());
    EXPECT_TRUE(root.Logged("rule web: tcp 8080 -> 80: put back"));

    // The router restarts with an empty table: the next round puts both back.
    lumo::sim::Restart();
    lumo::sim::ClearCalls();
    r = keeper.Round(t0 + seconds(300), kNeverStop);
    EXPECT_EQ(0, r.failed);
    EXPECT_EQ(2u, Table().size());
}

// A save killed between its router changes and its rule file: the next round takes its mapping
// off (the rule file does not name it) and leaves this device's mapping the journal does not name.
TEST_F(UpnpKeeping, TakesBackWhatAKilledSaveMappedWithoutTheRuleFile)
{
    root.WriteFile("/etc/portforward/rule.conf",
                   "[1]\nenabled=\"1\"\ns_port=\"80\"\nr_port=\"8080\"\nprotocol name=\"tcp\"\n");
    ASSERT_TRUE(LeftByAKilledSave({{9090, 90}, {8080, 80}}));
    lumo::sim::PlantMapping({9090, "TCP", 90, kSelf, "", 0});
    lumo::sim::PlantMapping({8080, "TCP", 80, kSelf, "", 0});
    lumo::sim::PlantMapping({7070, "TCP", 70, kSelf, "", 0});
    keeper.SetMappings({M{"web", TCP, 80, 8080}}, t0);
    EXPECT_EQ(0, keeper.Round(t0, kNeverStop).failed);
    EXPECT_EQ((Strings{"TCP 8080 -> 192.168.77.10:80", "TCP 7070 -> 192.168.77.10:70"}), Table());
    EXPECT_FALSE(lumo::savemap::AnyStale(lumo::savemap::Via::Upnp));
}

// A stop ends that take-back between two entries: what is left stays on the journal.
TEST_F(UpnpKeeping, AStopAskedEndsTheTakeBackBetweenTwoEntries)
{
    ASSERT_TRUE(LeftByAKilledSave({{9090, 90}, {9191, 91}}));
    lumo::sim::PlantMapping({9090, "TCP", 90, kSelf, "", 0});
    lumo::sim::PlantMapping({9191, "TCP", 91, kSelf, "", 0});
    int asked = 0;
    keeper.Round(t0, [&] { return ++asked >= 2; });
    EXPECT_EQ((Strings{"TCP 9191 -> 192.168.77.10:91"}), Table());
    EXPECT_TRUE(lumo::savemap::AnyStale(lumo::savemap::Via::Upnp));
}

TEST_F(UpnpKeeping, LeavesPresentMappingsAloneAndRenewsThoseEndingBeforeTheNextCheck)
{
    lumo::sim::PlantMapping({8080, "TCP", 80, kSelf, "lumoportmap", 0});        // permanent
    lumo::sim::PlantMapping({8443, "TCP", 443, kSelf, "lumoportmap", 86400});   // ends long after
    lumo::sim::PlantMapping({5353, "UDP", 53, kSelf, "lumoportmap", 400});      // ends before 2 checks
    lumo::sim::ClearCalls();
    keeper.SetMappings({M{"web", TCP, 80, 8080}, M{"tls", TCP, 443, 8443}, M{"dns", UDP, 53, 5353}}, t0);
    ruled::RoundResult r = keeper.Round(t0, kNeverStop);
    EXPECT_EQ(0, r.failed);
    EXPECT_EQ(Strings{"upnp-add 192.168.77.10 5353 53 udp"}, CallsStartingWith("upnp-add"));
    EXPECT_TRUE(root.Logged("rule dns: udp 5353 -> 53: renewed"));
}

TEST_F(UpnpKeeping, PointsItsOwnMappingBackAtTheRulesDevicePort)
{
    lumo::sim::PlantMapping({8080, "TCP", 81, kSelf, "lumoportmap", 0});
    keeper.SetMappings({M{"web", TCP, 80, 8080}}, t0);
    EXPECT_EQ(0, keeper.Round(t0, kNeverStop).failed);
    EXPECT_EQ(Strings{"TCP 8080 -> 192.168.77.10:80"}, Table());
}

TEST_F(UpnpKeeping, NeverTouchesAnotherHostsMappingAndLogsItOnce)
{
    lumo::sim::AddOtherDeviceMapping(8080, "TCP", 80, kOther);
    lumo::sim::ClearCalls();
    keeper.SetMappings({M{"web", TCP, 80, 8080}, M{"dns", UDP, 53, 5353}}, t0);
    for (int round = 0; round < 2; ++round) {
        ruled::RoundResult r = keeper.Round(t0 + seconds(300 * round), kNeverStop);
        EXPECT_TRUE(r.routerAnswered);
        EXPECT_EQ(1, r.failed);
    }
    EXPECT_EQ((Strings{"TCP 8080 -> 192.168.77.20:80", "UDP 5353 -> 192.168.77.10:53"}), Table());
    EXPECT_EQ(Strings{"upnp-add 192.168.77.10 5353 53 udp"}, CallsStartingWith("upnp-add"));
    EXPECT_EQ(1u, lumotest::MessagesStartingWith(root, "rule web: tcp 8080 -> 80: the router port is held by "
                                                       "192.168.77.20; left alone")
                      .size());
}

// A router whose table walk gets no readable answer but which answers look-ups and adds: the
// rules are kept by looking each one up.
TEST_F(UpnpKeeping, ARouterThatWillNotListItsTableIsKeptByLookUps)
{
    lumo::sim::SetListingRefused(true);
    lumo::sim::PlantMapping({8443, "TCP", 443, kSelf, "lumoportmap", 0});
    lumo::sim::AddOtherDeviceMapping(9090, "tcp", 90);
    lumo::sim::ClearCalls();
    keeper.SetMappings({M{"web", TCP, 80, 8080}, M{"tls", TCP, 443, 8443}, M{"media", TCP, 90, 9090}}, t0);
    ruled::RoundResult r = keeper.Round(t0, kNeverStop);
    EXPECT_TRUE(r.routerAnswered);
    EXPECT_EQ(1, r.failed);  // the other host's port
    EXPECT_EQ(Strings{"upnp-add 192.168.77.10 8080 80 tcp"}, CallsStartingWith("upnp-add"));
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kSelf));
    EXPECT_TRUE(lumo::sim::HasMapping(9090, "tcp", "192.168.77.20"));
    EXPECT_TRUE(root.Logged("rule media: tcp 9090 -> 90: the router port is held by 192.168.77.20; left alone"));

    // The next round: everything is in place, nothing is added, the refusal is not logged again.
    lumo::sim::ClearCalls();
    r = keeper.Round(t0 + seconds(300), kNeverStop);
    EXPECT_TRUE(r.routerAnswered);
    EXPECT_EQ(Strings{}, CallsStartingWith("upnp-add"));
    EXPECT_EQ(1u, lumotest::MessagesStartingWith(root, "the router does not list its mapping table").size());
}

TEST_F(UpnpKeeping, ASilentRouterCostsOneFailedRoundAndIsUsedAgainWhenBack)
{
    keeper.SetMappings({M{"web", TCP, 80, 8080}}, t0);
    lumo::sim::SetUpnpPresent(false);
    EXPECT_FALSE(keeper.Round(t0, kNeverStop).routerAnswered);
    EXPECT_TRUE(Table().empty());
    lumo::sim::SetUpnpPresent(true);
    ruled::RoundResult r = keeper.Round(t0 + seconds(2), kNeverStop);
    EXPECT_TRUE(r.routerAnswered);
    EXPECT_EQ(Strings{"TCP 8080 -> 192.168.77.10:80"}, Table());
}

TEST_F(UpnpKeeping, AnAddTheRouterRefusesCountsAsFailedAndTheOthersGoOn)
{
    lumo::sim::SetAddQuirk(8080, "tcp", lumo::sim::AddQuirk::Refuse);
    keeper.SetMappings({M{"web", TCP, 80, 8080}, M{"dns", UDP, 53, 5353}}, t0);
    ruled::RoundResult r = keeper.Round(t0, kNeverStop);
    EXPECT_TRUE(r.routerAnswered);
    EXPECT_EQ(1, r.failed);
    EXPECT_EQ(Strings{"UDP 5353 -> 192.168.77.10:53"}, Table());
    EXPECT_TRUE(root.Logged("rule web: tcp 8080 -> 80: cannot be put back"));
}

TEST_F(UpnpKeeping, AStopAskedEndsTheRoundBeforeTheNextMapping)
{
    keeper.SetMappings({M{"web", TCP, 80, 8080}, M{"dns", UDP, 53, 5353}}, t0);
    keeper.Round(t0, [&] { return !Table().empty(); });
    EXPECT_EQ(Strings{"TCP 8080 -> 192.168.77.10:80"}, Table());
}

// A stop ends the walk of a long table between two exchanges, before anything is put back.
TEST_F(UpnpKeeping, AStopAskedEndsTheTableWalkBetweenTwoEntries)
{
    for (int port = 9000; port < 9005; ++port)
        lumo::sim::AddOtherDeviceMapping(port, "TCP", port);
    keeper.SetMappings({M{"web", TCP, 80, 8080}}, t0);
    int asked = 0;
    ruled::RoundResult r = keeper.Round(t0, [&] { return ++asked >= 3; });
    EXPECT_LT(asked, 6);  // a whole walk of five entries asks before each of them and its end
    EXPECT_TRUE(r.routerAnswered);
    EXPECT_FALSE(lumo::sim::HasMapping(8080, "TCP"));
}

class NatpmpKeeping : public lumotest::RouterSimTest {
protected:
    TimePoint t0 = ruled::Clock::now();
    ruled::NatpmpKeeper keeper{seconds(100)};  // renewed every 40 s
};

TEST_F(NatpmpKeeping, AsksForEveryMappingAgainBeforeHalfOfItsLease)
{
    keeper.SetMappings({M{"web", TCP, 80, 8080}, M{"dns", UDP, 53, 5353}}, t0);
    ruled::RoundResult r = keeper.Round(t0, kNeverStop);
    EXPECT_TRUE(r.routerAnswered);
    EXPECT_EQ(0, r.failed);
    EXPECT_EQ((Strings{"natpmp-add-change 80 8080 tcp", "natpmp-add-change 53 5353 udp"}),
              CallsStartingWith("natpmp-add"));
    EXPECT_EQ(t0 + seconds(40), r.next);
    EXPECT_EQ((Strings{"TCP 8080 -> 192.168.77.10:80", "UDP 5353 -> 192.168.77.10:53"}), Table());

    // Nothing is due before then; at that time both are asked for again.
    lumo::sim::ClearCalls();
    lumo::sim::PassTime(39);
    keeper.Round(t0 + seconds(39), kNeverStop);
    EXPECT_TRUE(CallsStartingWith("natpmp-add").empty());
    lumo::sim::PassTime(1);
    keeper.Round(t0 + seconds(40), kNeverStop);
    EXPECT_EQ(2u, CallsStartingWith("natpmp-add").size());
    EXPECT_TRUE(root.Logged("rule web: tcp 8080 -> 80: renewed for 100 s"));
}

// The gateway grants 10 s of the 100 asked: renewed every 4 s, not every 40.
TEST_F(NatpmpKeeping, RenewsOnTheLifetimeTheGatewayGranted)
{
    lumo::sim::SetNatpmpLifetimeCap(10);
    keeper.SetMappings({M{"web", TCP, 80, 8080}}, t0);
    ruled::RoundResult r = keeper.Round(t0, kNeverStop);
    EXPECT_EQ(0, r.failed);
    EXPECT_EQ(t0 + seconds(4), r.next);
    EXPECT_TRUE(root.Logged("rule web: tcp 8080 -> 80: renewed for 10 s"));
    lumo::sim::ClearCalls();
    lumo::sim::PassTime(4);
    keeper.Round(t0 + seconds(4), kNeverStop);
    EXPECT_EQ(Strings{"natpmp-add-change 80 8080 tcp"}, CallsStartingWith("natpmp-add"));
}

TEST_F(NatpmpKeeping, ARouterRestartMakesEveryMappingDueAtOnce)
{
    keeper.SetMappings({M{"web", TCP, 80, 8080}}, t0);
    keeper.Round(t0, kNeverStop);
    lumo::sim::Restart();
    lumo::sim::ClearCalls();
    ruled::RoundResult r = keeper.Round(t0 + seconds(1), kNeverStop);
    EXPECT_EQ((Strings{"natpmp-epoch", "natpmp-add-change 80 8080 tcp"}), lumo::sim::Calls());
    EXPECT_EQ(Strings{"TCP 8080 -> 192.168.77.10:80"}, Table());
    EXPECT_EQ(t0 + seconds(41), r.next);
    EXPECT_EQ(1u, lumotest::MessagesStartingWith(root, "the gateway restarted").size());
}

TEST_F(NatpmpKeeping, ASilentRouterKeepsTheMappingDueUntilItAnswers)
{
    keeper.SetMappings({M{"web", TCP, 80, 8080}, M{"dns", UDP, 53, 5353}}, t0);
    lumo::sim::SetNatpmpPresent(false);
    EXPECT_FALSE(keeper.Round(t0, kNeverStop).routerAnswered);
    // One wait for the whole round: no mapping was tried.
    EXPECT_TRUE(CallsStartingWith("natpmp-add").empty());
    lumo::sim::SetNatpmpPresent(true);
    lumo::sim::PassTime(2);
    ruled::RoundResult r = keeper.Round(t0 + seconds(2), kNeverStop);
    EXPECT_TRUE(r.routerAnswered);
    EXPECT_EQ(2u, Table().size());
}

TEST_F(NatpmpKeeping, ARestartBehindASilentRoundIsStillSeen)
{
    keeper.SetMappings({M{"web", TCP, 80, 8080}}, t0);
    keeper.Round(t0, kNeverStop);
    lumo::sim::SetNatpmpPresent(false);
    EXPECT_FALSE(keeper.Round(t0 + seconds(2), kNeverStop).routerAnswered);
    lumo::sim::Restart();
    lumo::sim::SetNatpmpPresent(true);
    lumo::sim::ClearCalls();
    keeper.Round(t0 + seconds(4), kNeverStop);
    EXPECT_EQ((Strings{"natpmp-init", "natpmp-epoch", "natpmp-add-change 80 8080 tcp"}), lumo::sim::Calls());
    EXPECT_EQ(1u, lumotest::MessagesStartingWith(root, "the gateway restarted").size());
}

TEST_F(NatpmpKeeping, ARefusedPortIsLoggedOnceAndAskedForAtTheNextRenewal)
{
    lumo::sim::SetNatpmpAddFails(8080, "tcp", true);
    keeper.SetMappings({M{"web", TCP, 80, 8080}, M{"dns", UDP, 53, 5353}}, t0);
    ruled::RoundResult r = keeper.Round(t0, kNeverStop);
    EXPECT_TRUE(r.routerAnswered);
    EXPECT_EQ(1, r.failed);
    EXPECT_EQ(Strings{"UDP 5353 -> 192.168.77.10:53"}, Table());
    lumo::sim::PassTime(40);
    keeper.Round(t0 + seconds(40), kNeverStop);
    EXPECT_EQ(1u, lumotest::MessagesStartingWith(root, "rule web: tcp 8080 -> 80: the gateway does not grant")
                      .size());
    lumo::sim::SetNatpmpAddFails(8080, "tcp", false);
    lumo::sim::PassTime(40);
    EXPECT_EQ(0, keeper.Round(t0 + seconds(80), kNeverStop).failed);
    EXPECT_TRUE(root.Logged("rule web: tcp 8080 -> 80: granted again"));
}

TEST_F(NatpmpKeeping, NoRuleNoRouterTrafficAndAnotherReadIsDueAtOnce)
{
    ruled::RoundResult r = keeper.Round(t0, kNeverStop);
    EXPECT_TRUE(r.routerAnswered);
    EXPECT_TRUE(lumo::sim::Calls().empty());
    keeper.SetMappings({M{"web", TCP, 80, 8080}}, t0 + seconds(5));
    keeper.Round(t0 + seconds(5), kNeverStop);
    EXPECT_EQ(Strings{"TCP 8080 -> 192.168.77.10:80"}, Table());
}

}  // namespace
