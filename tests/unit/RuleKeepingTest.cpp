// What the rule daemons keep and when: the mappings read from the rule file, the difference
// between two reads, renewal times, the retry pause and the NAT-PMP restart test.
#include "KeptRules.hpp"
#include "Schedule.hpp"

#include "TestRoot.hpp"

#include <chrono>
#include <tuple>

namespace {

using ruled::Duration;
using ruled::KeptMapping;
using ruled::TimePoint;
using std::chrono::seconds;

const LUMO_PORTMAP_PROTOCOL TCP = LUMO_PORTMAP_PROTOCOL_TCP;
const LUMO_PORTMAP_PROTOCOL UDP = LUMO_PORTMAP_PROTOCOL_UDP;

// Rule id, protocol, device port, router port.
using M = KeptMapping;

// Turning mappings into text lets one comparison cover rule id, protocol and both ports, and the
// order of the list as well. The device port comes before the router port in M but last in the
// text: M{"a", TCP, 80, 8080} reads "rule a: tcp 8080 -> 80".
std::vector<std::string> Described(const std::vector<KeptMapping> &mappings)
{
    std::vector<std::string> out;
    for (const auto &m : mappings)
        out.push_back(m.Describe());
    return out;
}

// Builds one section of the rule file. It ends with a newline so that sections can be joined with
// +. The third argument becomes s_port, the device side, and router becomes r_port. Values go
// between the quotes as they are, so an argument must not contain a quote itself.
std::string Rule(const std::string &id, const std::string &enabled, const std::string &hosk,
                 const std::string &router, const std::string &protocol)
{
    return "[" + id + "]\nenabled=\"" + enabled + "\"\ns_port=\"" + hosk + "\"\nr_port=\"" + router +
           "\"\nprotocol name=\"" + protocol + "\"\n";
}

class KeptRulesFile : public lumotest::RootTest {};

TEST_F(KeptRulesFile, EnabledRulesGiveOneMappingPerRouterPortAndProtocol)
{
    // Port lists pair up by position: 80 with 8080 and 443 with 8443. The protocol ALL gives two
    // mappings, told apart by .tcp and .udp after the rule id. The disabled rule must leave no
    // trace in the result.
    root.WriteFile("/etc/portforward/rule.conf", Rule("web", "1", "80,443", "8080,8443", "tcp") +
                                                     Rule("off", "0", "21", "2121", "tcp") +
                                                     Rule("dns", "1", "53", "5353", "ALL"));
    std::vector<KeptMapping> kept;
    ASSERT_TRUE(ruled::ReadKeptMappings(kept));
    EXPECT_EQ((std::vector<std::string>{"rule web: tcp 8080 -> 80", "rule web: tcp 8443 -> 443",
                                        "rule dns.tcp: tcp 5353 -> 53", "rule dns.udp: udp 5353 -> 53"}),
              Described(kept));
}

TEST_F(KeptRulesFile, MissingFileKeepsNothing)
{
    // The list starts with an entry because an empty one could not show whether the read cleared
    // it. A missing file counts as a successful read of no rules.
    std::vector<KeptMapping> kept = {M{"old", TCP, 1, 1}};
    ASSERT_TRUE(ruled::ReadKeptMappings(kept));
    EXPECT_TRUE(kept.empty());
}

TEST_F(KeptRulesFile, ABadRuleIsLeftOutAndTheOthersAreKept)
{
    struct Case {
        const char *what;
        std::string bad;
        const char *message;
    };
    // An unknown protocol already fails while the rule is read; the port errors only show when it
    // is converted, hence the two messages. 70000 is above the highest port, 65535, and "22, 23"
    // gives two device ports for one router port.
    const Case cases[] = {
        {"unknown protocol", Rule("bad", "1", "22", "2222", "icmp"), "rule bad cannot be read: not kept"},
        {"port out of range", Rule("bad", "1", "22", "70000", "tcp"), "rule bad cannot be converted: not kept"},
        {"router and device port counts differ", Rule("bad", "1", "22, 23", "2222", "tcp"),
         "rule bad cannot be converted: not kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The last two cases expect the same message. Without clearing the log, the third round
        // would count 2 instead of 1.
        root.ClearLog();
        // The bad rule stands between two good ones, so the test shows that reading goes on after
        // it.
        root.WriteFile("/etc/portforward/rule.conf", Rule("web", "1", "80", "8080", "tcp") + c.bad +
                                                         Rule("dns", "1", "53", "5353", "udp"));
        std::vector<KeptMapping> kept = {M{"old", TCP, 1, 1}};
        ASSERT_TRUE(ruled::ReadKeptMappings(kept));
        EXPECT_EQ((std::vector<std::string>{"rule web: tcp 8080 -> 80", "rule dns: udp 5353 -> 53"}), Described(kept));
        // Counting, rather than looking for one match, also catches a rule that is reported twice.
        int reported = 0;
        for (const auto &m : root.LogMessages())
            reported += m == c.message;
        EXPECT_EQ(1, reported);
    }
}

TEST_F(KeptRulesFile, UnreadableFileKeepsWhatWasKept)
{
    root.MakeDir("/etc/portforward/rule.conf");  // a directory: no file to read
    std::vector<KeptMapping> kept = {M{"old", TCP, 1, 1}};
    // Unlike a missing file, this read returns false and must not touch the list passed in.
    EXPECT_FALSE(ruled::ReadKeptMappings(kept));
    EXPECT_EQ(std::vector<std::string>{"rule old: tcp 1 -> 1"}, Described(kept));
    EXPECT_TRUE(root.Logged("the rule file cannot be read; the rules kept so far stay"));
}

TEST(RuleDiff, AddedRemovedChangedAndUnchanged)
{
    std::vector<KeptMapping> before = {M{"a", TCP, 80, 8080}, M{"b", UDP, 53, 5353}, M{"c", TCP, 22, 2222},
                                       M{"d", TCP, 21, 2121}};
    std::vector<KeptMapping> after = {M{"a", TCP, 80, 8080},   // unchanged
                                      M{"b", UDP, 54, 5353},   // another device port
                                      M{"c2", TCP, 22, 2222},  // same port, another rule
                                      M{"e", UDP, 21, 2121}};  // same number, other protocol
    // A changed mapping has no list of its own. Rule b is in removed as 5353 -> 53 and in added as
    // 5353 -> 54, and a new rule id alone has the same effect. The expected texts follow the order
    // of after for added and of before for removed.
    ruled::RuleDiff diff = ruled::DiffMappings(before, after);
    EXPECT_EQ(std::vector<std::string>{"rule a: tcp 8080 -> 80"}, Described(diff.unchanged));
    EXPECT_EQ((std::vector<std::string>{"rule b: udp 5353 -> 54", "rule c2: tcp 2222 -> 22", "rule e: udp 2121 -> 21"}),
              Described(diff.added));
    EXPECT_EQ((std::vector<std::string>{"rule b: udp 5353 -> 53", "rule c: tcp 2222 -> 22", "rule d: tcp 2121 -> 21"}),
              Described(diff.removed));
}

TEST(RuleDiff, FromAndToNothing)
{
    std::vector<KeptMapping> some = {M{"a", TCP, 80, 8080}};
    EXPECT_EQ(1u, ruled::DiffMappings({}, some).added.size());
    EXPECT_EQ(1u, ruled::DiffMappings(some, {}).removed.size());
    ruled::RuleDiff same = ruled::DiffMappings(some, some);
    EXPECT_TRUE(same.added.empty() && same.removed.empty());
}

TEST(RenewalInterval, BeforeHalfOfTheLeaseEvenForShortLeases)
{
    for (long lease : {2L, 3L, 4L, 60L, 3600L, 86400L}) {
        Duration interval = ruled::RenewalInterval(seconds(lease));
        // The cast comes before the division, so half of an odd lease is not cut to whole seconds.
        // With Duration in milliseconds, a lease of 2 s leaves 500 to 999 as the permitted range,
        // and 3600 s gives 1440 s, two fifths of the lease.
        EXPECT_LT(interval, std::chrono::duration_cast<Duration>(seconds(lease)) / 2) << lease;
        EXPECT_GE(interval, Duration(500)) << lease;
    }
    EXPECT_EQ(Duration(1440 * 1000), ruled::RenewalInterval(seconds(3600)));
}

class Schedule : public ::testing::Test {
protected:
    // Times are passed in and no clock is read, so the tests can jump ahead without waiting.
    TimePoint t0 = TimePoint() + seconds(1000);
    ruled::RenewalSchedule schedule;
};

TEST_F(Schedule, NewMappingsAreDueAtOnceAndRenewedOnesLater)
{
    EXPECT_TRUE(schedule.Empty());
    // With nothing to renew, the next time is the largest time point, so it compares as later than
    // any real one.
    EXPECT_EQ(TimePoint::max(), schedule.Next());
    schedule.Update({M{"a", TCP, 80, 8080}, M{"b", UDP, 53, 5353}}, t0);
    EXPECT_EQ(2u, schedule.Due(t0).size());
    // The second argument is the time the mapping is next due, not the time it was renewed.
    schedule.Renewed(M{"a", TCP, 80, 8080}, t0 + seconds(10));
    EXPECT_EQ(std::vector<std::string>{"rule b: udp 5353 -> 53"}, Described(schedule.Due(t0)));
    schedule.Renewed(M{"b", UDP, 53, 5353}, t0 + seconds(20));
    EXPECT_TRUE(schedule.Due(t0 + seconds(9)).empty());
    // Next gives the earlier of the two times, 10 s and 20 s. Due includes a mapping whose time
    // equals the one asked for, so both are returned at 20 s.
    EXPECT_EQ(t0 + seconds(10), schedule.Next());
    EXPECT_EQ(2u, schedule.Due(t0 + seconds(20)).size());
}

TEST_F(Schedule, ANewReadKeepsTimesOfUnchangedMappingsOnly)
{
    schedule.Update({M{"a", TCP, 80, 8080}, M{"b", UDP, 53, 5353}, M{"c", TCP, 22, 2222}}, t0);
    for (const auto &m : schedule.Due(t0))
        schedule.Renewed(m, t0 + seconds(100));
    TimePoint t1 = t0 + seconds(5);
    // Only a keeps its time of 100 s. Rule b counts as new because its device port went from 53 to
    // 54, d is new, and c is gone. So two mappings are due at t1.
    schedule.Update({M{"a", TCP, 80, 8080}, M{"b", UDP, 54, 5353}, M{"d", TCP, 21, 2121}}, t1);
    EXPECT_EQ((std::vector<std::string>{"rule b: udp 5353 -> 54", "rule d: tcp 2121 -> 21"}),
              Described(schedule.Due(t1)));
    // The removed mapping is no longer renewed at all.
    EXPECT_EQ(3u, schedule.Due(t0 + seconds(100)).size());
    schedule.Update({}, t1);
    EXPECT_TRUE(schedule.Empty());
    EXPECT_TRUE(schedule.Due(t0 + seconds(100)).empty());
}

TEST_F(Schedule, AllDueAfterARouterRestart)
{
    schedule.Update({M{"a", TCP, 80, 8080}, M{"b", UDP, 53, 5353}}, t0);
    for (const auto &m : schedule.Due(t0))
        schedule.Renewed(m, t0 + seconds(100));
    // Both mappings were due at 100 s; this brings them forward to 1 s.
    schedule.AllDue(t0 + seconds(1));
    EXPECT_EQ(2u, schedule.Due(t0 + seconds(1)).size());
}

TEST(Backoff, DoublesUpToTheCapAndStartsAgainAfterReset)
{
    // Each call of Next returns a pause and moves on to the following one: 2000, 4000, 8000, then
    // 16000 cut to the cap of 10000. The fifth call shows that the cap holds.
    ruled::Backoff backoff(Duration(2000), Duration(10000));
    std::vector<long long> pauses;
    for (int i = 0; i < 5; ++i)
        pauses.push_back(backoff.Next().count());
    EXPECT_EQ((std::vector<long long>{2000, 4000, 8000, 10000, 10000}), pauses);
    backoff.Reset();
    EXPECT_EQ(Duration(2000), backoff.Next());
}

// The cases fit a lower limit of the previous epoch plus 7/8 of the time passed, less 2 s. After
// 60 s from 1000 that is 1000 + 52.5 - 2 = 1050.5, so 1051 passes. With no time passed the limit
// is 998, so 997 counts as a restart. After 3600 s it is 4148, far above 1200.
TEST(GatewayRestarted, EpochAgainstTheTimePassed)
{
    // previous epoch, seconds passed here, epoch now, restarted
    const std::tuple<uint32_t, long, uint32_t, bool> cases[] = {
        {1000, 0, 1000, false},     // asked twice at once
        {1000, 60, 1060, false},    // clocks agree
        {1000, 60, 1051, false},    // the gateway's clock 1/8 slow, within rounding
        {1000, 0, 998, false},      // two seconds of rounding
        {1000, 0, 997, true},       // more than rounding backwards
        {1000, 60, 5, true},        // started again five seconds ago
        {1000, 3600, 1200, true},   // restarted and up for a while: less than an hour has passed for it
        {0, 10, 10, false},         // a gateway that just came up
    };
    for (const auto &c : cases) {
        uint32_t before = std::get<0>(c), now = std::get<2>(c);
        Duration passed = std::chrono::duration_cast<Duration>(seconds(std::get<1>(c)));
        EXPECT_EQ(std::get<3>(c), ruled::GatewayRestarted(before, passed, now))
            << before << " then " << now << " after " << std::get<1>(c) << " s";
    }
}

}  // namespace
