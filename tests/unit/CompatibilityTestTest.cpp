// The compatibility test engine on the simulated router: start-up, the table count, single
// port tests with the routers' quirks, the capacity steps and the removal of what they added.
#include "RouterDbFiles.hpp"
#include "RouterSimSupport.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoportmap/CompatibilityTest.h"

#include <csignal>

namespace {

using compatibility::CompatibilityTest;
using lumo::sim::AddQuirk;
using lumotest::MessagesStartingWith;
using Strings = std::vector<std::string>;

const LUMO_PORTMAP_PROTOCOL TCP = LUMO_PORTMAP_PROTOCOL_TCP;
const LUMO_PORTMAP_PROTOCOL UDP = LUMO_PORTMAP_PROTOCOL_UDP;
// The address this device has towards the simulated router. init() must report it as szIfIP, and
// HasMapping takes it as third argument to tell a mapping of this device from one that another
// host holds on the same port.
const char kSelf[] = "192.168.77.10";

using lumotest::CallsStartingWith;

// Start() clears the recorded calls and the log after init(), so a test that compares them sees
// only what its own steps caused and not the client start. A failed ASSERT in Start() returns from
// Start() alone; the test is then already marked as failed but runs on.
class Engine : public lumotest::RouterSimTest {
protected:
    // An initialised engine with an empty journal and log.
    void Start(CompatibilityTest &test)
    {
        UPnP_model model;
        ASSERT_EQ(0, test.init(model));
        lumo::sim::ClearCalls();
        root.ClearLog();
    }
};

TEST_F(Engine, ConstantsAndFreshState)
{
    // The bounds span 32768 ports, the upper half of the port range up to its highest number, so
    // the 100 mappings of a capacity test fit many times over.
    EXPECT_EQ(32768, CompatibilityTest::MAX_RULE_TEST_BEGIN);
    EXPECT_EQ(65535, CompatibilityTest::MAX_RULE_TEST_END);
    EXPECT_EQ(100, CompatibilityTest::MAX_RULE_TEST);
    // The pass marks are the 32-bit float 0.7, so 42 of 59 pass and 41 do not.
    EXPECT_EQ(0.7f, CompatibilityTest::THRESHOLD_FIXED_PORT_TEST);
    EXPECT_EQ(0.7f, CompatibilityTest::THRESHOLD_CHANGE_PORT_TEST);
    // 42 / 59.0 is about 0.712 and 41 / 59.0 about 0.695, so the mark lies between two
    // neighbouring counts. The divisor has to be 59.0: with an integer 59 both quotients would be
    // 0.
    EXPECT_TRUE(42 / 59.0 > CompatibilityTest::THRESHOLD_FIXED_PORT_TEST);
    EXPECT_FALSE(41 / 59.0 > CompatibilityTest::THRESHOLD_FIXED_PORT_TEST);

    CompatibilityTest test;
    EXPECT_EQ(0, test.existingPortMapCount);
    EXPECT_EQ(0, test.successCount);
    EXPECT_EQ(0, test.occupiedCount);
    // The rule limit starts at -1, which no count can be, so an engine that has measured nothing
    // differs from one that measured a limit of 0.
    EXPECT_EQ(-1, test.maxRule);
    EXPECT_STREQ("", test.szIfIP);
    EXPECT_FALSE(test.initialized);
    EXPECT_TRUE(test.addedPorts.empty());
}

TEST_F(Engine, InitReadsTheRouterInsideTheDiscoveryOpeningAndOnlyOnce)
{
    // The model and the two foreign mappings are set before init(), because init() itself reads
    // the model and counts the table.
    lumo::sim::SetModel("Acme", "Gate 9", "2.1");
    lumo::sim::AddOtherDeviceMapping(8080, "tcp", 80);
    lumo::sim::AddOtherDeviceMapping(8081, "udp", 81);
    CompatibilityTest test;
    UPnP_model model;
    ASSERT_EQ(0, test.init(model));
    EXPECT_TRUE(test.initialized);
    EXPECT_STREQ(kSelf, test.szIfIP);
    EXPECT_STREQ("Acme", model.szBrand);
    EXPECT_STREQ("Gate 9", model.szModel);
    EXPECT_STREQ("2.1", model.szVersion);
    EXPECT_EQ(2, test.existingPortMapCount);
    // Although init() also counted the table, the call list holds the client start alone. Tests
    // that expect an empty list after ClearCalls() therefore say nothing about table reads.
    EXPECT_EQ(Strings{"upnp-init 55002 eth0"}, lumo::sim::Calls());
    EXPECT_TRUE(root.Logged("CompatibilityTest::init=Acme/Gate 9/2.1 success"));
    // Four discovery rules in, the same four out.
    Strings fw = lumotest::FirewallChanges(root);
    // With exactly eight changes, entries 0 to 3 being inserts and 4 to 7 deletes, all the
    // openings are in place before the first one is closed. A position of 0 from find() means that
    // the line begins with that text.
    ASSERT_EQ(8u, fw.size());
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(0u, fw[i].find("-I INPUT_FIREWALL")) << fw[i];
        EXPECT_EQ(0u, fw[i + 4].find("-D INPUT_FIREWALL")) << fw[i + 4];
    }

    UPnP_model untouched;
    snprintf(untouched.szBrand, sizeof(untouched.szBrand), "%s", "mine");
    // A second init() answers 1, distinct from 0 for a start and -1 for a failure. It leaves the
    // caller's model as it was and does not start the client again.
    EXPECT_EQ(1, test.init(untouched));
    EXPECT_STREQ("mine", untouched.szBrand);
    EXPECT_EQ(Strings{"upnp-init 55002 eth0"}, lumo::sim::Calls());
}

// A test killed with mappings on the router: the next session takes back those the journal names
// that still forward to this device; one another host holds by now and a mapping of this device
// the journal does not name (a rule in use) stay.
TEST_F(Engine, NextSessionRemovesTheMappingsAKilledTestLeft)
{
    // The child's exit code carries the step that failed: 1 for init(), 2 for a capacity step.
    // testMax returns a count, so only a negative value is an error here. The simulated router and
    // the journal outlive the child, which is what lets the parent look at its leftovers.
    int code = lumotest::InChild([] {
        CompatibilityTest test;
        UPnP_model model;
        if (test.init(model) != 0)
            return 1;
        for (int port : {32768, 32769, 32770})
            if (test.testMax(port, port, TCP) < 0)
                return 2;
        return 0;  // ends without removing them, as a killed test would
    });
    ASSERT_EQ(0, code);
    // Proves that the mapping survived the end of the child; otherwise the checks for its removal
    // further down would pass without anything having been removed.
    ASSERT_TRUE(lumo::sim::HasMapping(32768, "TCP", kSelf));
    // Meanwhile 32769 went to another host, and the device holds 8080 for a rule.
    lumo::sim::PlantMapping({32769, "TCP", 32769, "192.168.77.20", "", 0});
    lumo::sim::PlantMapping({8080, "TCP", 80, kSelf, "", 0});

    CompatibilityTest next;
    UPnP_model model;
    ASSERT_EQ(0, next.init(model));
    EXPECT_FALSE(lumo::sim::HasMapping(32768, "TCP"));
    EXPECT_FALSE(lumo::sim::HasMapping(32770, "TCP"));
    EXPECT_TRUE(lumo::sim::HasMapping(32769, "TCP", "192.168.77.20"));
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "TCP", kSelf));
    // The router held four mappings before this init(): 32768, 32769, 32770 and 8080. Two were
    // taken back, and the count of 2 shows that the table is counted after that clean-up, not
    // before.
    EXPECT_EQ(2, next.existingPortMapCount);
    // The entry for 32769 goes as well, although its mapping stays: the port now forwards to
    // another host, so there is nothing left for a later session to take back.
    EXPECT_EQ("", root.ReadFile(LUMO_JOURNAL_FILE));
}

// A router that cannot say what it holds: the entry stays for a later session.
TEST_F(Engine, StaleEntryStaysWhileTheRouterCannotAnswerForIt)
{
    ASSERT_EQ(0, lumotest::InChild([] {
        CompatibilityTest test;
        UPnP_model model;
        return test.init(model) == 0 && test.testMax(32768, 32768, TCP) > 0 ? 0 : 1;
    }));
    // Makes the look-up of this port fail, which is a different answer from "no such mapping".
    // Without knowing where the port forwards, init() must neither delete the mapping nor forget
    // the entry, and still has to succeed.
    lumo::sim::SetLookupFails(32768, "TCP", true);
    CompatibilityTest next;
    UPnP_model model;
    ASSERT_EQ(0, next.init(model));
    EXPECT_TRUE(lumo::sim::HasMapping(32768, "TCP", kSelf));
    EXPECT_NE(std::string::npos, root.ReadFile(LUMO_JOURNAL_FILE).find("upnp mapping"));
    next.release();

    // Once the router answers again, the entry kept by the earlier session is enough for a new
    // engine to find the mapping, remove it and empty the journal.
    lumo::sim::SetLookupFails(32768, "TCP", false);
    CompatibilityTest later;
    ASSERT_EQ(0, later.init(model));
    EXPECT_FALSE(lumo::sim::HasMapping(32768, "TCP"));
    EXPECT_EQ("", root.ReadFile(LUMO_JOURNAL_FILE));
}

// Mappings a test removes itself leave nothing on the journal.
TEST_F(Engine, RemovedTestMappingsLeaveNoJournalEntry)
{
    CompatibilityTest test;
    Start(test);
    // The two kinds of test clean up at different moments: portTest deletes its mapping before it
    // returns, while testMax leaves its own on the router until removeAllAddedPorts(). The journal
    // must name 32768 during that time, since a kill would strand the mapping.
    EXPECT_EQ(0, test.portTest(40000, 40000, TCP));
    EXPECT_GT(test.testMax(32768, 32768, UDP), 0);
    EXPECT_NE(std::string::npos, root.ReadFile(LUMO_JOURNAL_FILE).find("32768"));
    test.removeAllAddedPorts();
    EXPECT_EQ("", root.ReadFile(LUMO_JOURNAL_FILE));
}

TEST_F(Engine, InitFailures)
{
    // Each case breaks the start in its own way, so the simulator and the default route are
    // restored before arrange() runs. The message must be logged exactly once, so a repeated
    // report fails the test too.
    for (const auto &c : lumotest::ClientStartFailures()) {
        SCOPED_TRACE(c.name);
        lumo::sim::Reset();
        root.SetDefaultRoute("192.168.77.1", "eth0");
        root.ClearLog();
        c.arrange(root);
        CompatibilityTest test;
        UPnP_model model;
        EXPECT_EQ(-1, test.init(model));
        EXPECT_FALSE(test.initialized);
        EXPECT_EQ(1, lumotest::CountLogged(root, c.message));
    }
}

TEST_F(Engine, InitWhenCancelledFails)
{
    // Runs in a child because the signal handlers and the cancel flag belong to the whole process.
    // registerCancelable() has to come before raise(): without a handler SIGTERM would end the
    // child. Code 10 means the signal was not noted, 11 that init() did not answer as expected.
    int status = lumotest::InChild([] {
        compatibility::registerCancelable();
        raise(SIGTERM);
        if (!compatibility::isCanceled())
            return 10;
        CompatibilityTest test;
        UPnP_model model;
        int r = test.init(model);
        // The client did start, so the caller has something to release.
        return r == -1 && test.initialized ? 0 : 11;
    });
    EXPECT_EQ(0, status);
}

TEST_F(Engine, RegisterCancelableClearsTheFlagAndCatchesBothSignals)
{
    // raise() returns only after the handler has run, so the flag can be read on the next line.
    // The second round starts with the flag still set by SIGINT, so code 1 there would mean that
    // registering does not clear it; the call after the loop checks the same after SIGTERM.
    int status = lumotest::InChild([] {
        for (int sig : {SIGINT, SIGTERM}) {
            compatibility::registerCancelable();
            if (compatibility::isCanceled())
                return 1;
            raise(sig);
            if (!compatibility::isCanceled())
                return 2;
        }
        compatibility::registerCancelable();
        return compatibility::isCanceled() ? 3 : 0;
    });
    EXPECT_EQ(0, status);
}

TEST_F(Engine, CountsTheRouterTableUpToOneHundredAndOne)
{
    struct Case {
        int planted;
        int counted;
        bool moreThanMessage;
    };
    // Counting stops at 101: a table of 100 is counted in full without a message, 101 gives 101
    // with the message, and 130 gives 101 as well. A result of 101 thus means "101 or more".
    for (const Case &c : {Case{0, 0, false}, Case{100, 100, false}, Case{101, 101, true}, Case{130, 101, true}}) {
        SCOPED_TRACE(c.planted);
        lumo::sim::Reset();
        root.ClearLog();
        for (int i = 0; i < c.planted; ++i)
            lumo::sim::AddOtherDeviceMapping(10000 + i, "tcp", 80);
        CompatibilityTest test;
        UPnP_model model;
        ASSERT_EQ(0, test.init(model));
        EXPECT_EQ(c.counted, test.existingPortMapCount);
        EXPECT_EQ(c.counted, test.getPortMapNumberFromRouter());
        // Two messages, not one, because the table is walked twice: once inside init() and once by
        // the direct call above.
        EXPECT_EQ(c.moreThanMessage ? 2 : 0,
                  lumotest::CountLogged(root, "there are more than 101 existed rules on routers.. break"));
    }
}

TEST_F(Engine, PortTestOutcomes)
{
    struct Case {
        const char *name;
        void (*arrange)();
        int result;
        int success;
        int occupied;
        Strings errors;          // level-3 messages
        bool deleteTried;
    };
    // portTest returns 0 for a pass, -1 for a failure and 1 for a port it skipped. A pass needs
    // the mapping to be found by look-up, whatever the add answered, and then to be deleted: a
    // refused delete turns the result into -1 and leaves the success count at 0.
    const Case cases[] = {
        {"plain router", [] {}, 0, 1, 0, {}, true},
        {"add answered as failed but mapped", [] { lumo::sim::SetAddQuirk(5000, "tcp", AddQuirk::ReportFailureButMap); },
         0, 1, 0, {"add port return fail, but find port success, strange, (5000, 5000, tcp) ..."}, true},
        {"add answered as done but nothing mapped", [] { lumo::sim::SetAddQuirk(5000, "tcp", AddQuirk::ReportSuccessNoMap); },
         -1, 0, 0, {"add port return success, but find port failed, strange, (5000, 5000, tcp) ..."}, true},
        {"mapping shows only on a second lookup", [] { lumo::sim::SetAddQuirk(5000, "tcp", AddQuirk::ShowOnSecondLookup); },
         -1, 0, 0, {"add port return success, but find port failed, strange, (5000, 5000, tcp) ..."}, true},
        {"add refused", [] { lumo::sim::SetAddQuirk(5000, "tcp", AddQuirk::Refuse); }, -1, 0, 0, {}, false},
        // Neither present nor absent: it might be a mapping of this device; the port is not used.
        {"lookup neither present nor absent", [] { lumo::sim::SetLookupFails(5000, "tcp", true); }, 1, 0, 0, {},
         false},
        {"port of another device", [] { lumo::sim::AddOtherDeviceMapping(5000, "tcp", 22); }, 1, 0, 1, {}, false},
        {"delete refused", [] { lumo::sim::SetDeleteFails(5000, "tcp", true); }, -1, 0, 0,
         {"\t... but del port: fail"}, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        lumo::sim::Reset();
        CompatibilityTest test;
        Start(test);
        // The quirk is set after Start(), so init() meets a plain router and an empty table, and
        // only portTest meets the quirk.
        c.arrange();
        lumo::sim::ClearCalls();
        EXPECT_EQ(c.result, test.portTest(5000, 5000, TCP));
        EXPECT_EQ(c.success, test.successCount);
        EXPECT_EQ(c.occupied, test.occupiedCount);
        Strings errors;
        // Only lines of level 3 are gathered, and the whole list is compared, so an additional
        // error message fails a case just as a missing one does.
        for (const auto &line : root.LogLines())
            if (line.compare(0, 2, "3 ") == 0)
                errors.push_back(lumotest::StripPosition(line.substr(2)));
        EXPECT_EQ(c.errors, errors);
        EXPECT_EQ(c.deleteTried, !CallsStartingWith("upnp-delete").empty());
        const char *verdict = c.result == 0 ? "\tresult: test (5000, 5000, tcp) success"
                              : c.result == 1 ? "\tresult: skip to test (5000, 5000, tcp)"
                                              : "\tresult: test (5000, 5000, tcp) fail";
        EXPECT_TRUE(root.Logged(verdict));
        // Nothing of ours stays behind unless the router refused to delete it; a mapping whose
        // add could not be confirmed is removed all the same.
        EXPECT_EQ(std::string(c.name) == "delete refused", lumo::sim::HasMapping(5000, "tcp", kSelf));
        root.ClearLog();
    }
}

TEST_F(Engine, PortTestLeavesAMappingThisDeviceAlreadyHasAlone)
{
    // The planted rule sends port 80 to internal port 8080, while the test would map 80 to 80. Had
    // portTest replaced the rule, the internal port would read 80 and the description would be
    // gone.
    lumo::sim::PlantMapping({80, "TCP", 8080, kSelf, "a rule in use"});
    CompatibilityTest test;
    Start(test);
    EXPECT_EQ(1, test.portTest(80, 80, TCP));
    EXPECT_EQ(1, test.occupiedCount);
    EXPECT_TRUE(CallsStartingWith("upnp-add").empty());
    EXPECT_TRUE(CallsStartingWith("upnp-delete").empty());
    std::vector<lumo::sim::Mapping> table = lumo::sim::Mappings();
    ASSERT_EQ(1u, table.size());
    EXPECT_EQ(8080, table[0].internalPort);
    EXPECT_EQ("a rule in use", table[0].description);
}

TEST_F(Engine, OccupiedAddIsNotDeletedAndUdpReachesTheRouterAsUdp)
{
    lumo::sim::AddOtherDeviceMapping(137, "udp", 137);
    CompatibilityTest test;
    Start(test);
    EXPECT_EQ(1, test.portTest(137, 137, UDP));
    EXPECT_EQ(0, test.portTest(138, 138, UDP));
    // The lambda puts all adds before all deletes, so this checks which calls were made, not how
    // adds and deletes interleave. Port 137 has an add but no delete: the router refused it as
    // occupied, and a delete would hit the other host's mapping.
    EXPECT_EQ((Strings{"upnp-add 192.168.77.10 137 137 udp", "upnp-add 192.168.77.10 138 138 udp",
                       "upnp-delete 192.168.77.10 138 udp"}),
              [] {
                  Strings out = CallsStartingWith("upnp-add");
                  for (const auto &d : CallsStartingWith("upnp-delete"))
                      out.push_back(d);
                  return out;
              }());
    EXPECT_TRUE(root.Logged("\tadd port: occupied"));
}

TEST_F(Engine, DebugMarkerFailsEveryAddWithoutAskingTheRouter)
{
    CompatibilityTest test;
    Start(test);
    // With this marker file present an add fails before it reaches the router. The single tests
    // return -1, while testMax returns 0, its count of mappings, as the table is empty and nothing
    // was added.
    root.WriteFile("/tmp/debug_pf_compatibility_cant_write", "");
    EXPECT_EQ(-1, test.portTest(21, 21, TCP));
    EXPECT_EQ(-1, test.portTest(123, 123, UDP));
    EXPECT_EQ(0, test.testMax(32768, 32768, TCP));
    EXPECT_TRUE(lumo::sim::Calls().empty());
    EXPECT_TRUE(root.Logged("simulate add port but can't find, (21, 21, tcp) ..."));
    EXPECT_TRUE(root.Logged("simulate add port but can't find, (123, 123, udp) ..."));
}

TEST_F(Engine, TestMaxCountsEachMappingOnceOnTopOfTheRouterTable)
{
    lumo::sim::AddOtherDeviceMapping(9000, "tcp", 90);
    lumo::sim::SetAddQuirk(32770, "tcp", AddQuirk::Refuse);
    CompatibilityTest test;
    Start(test);
    // testMax returns the table size found by init() plus the mappings it added: 1 for port 9000
    // and 1 for 32768 give 2. Port 32769 raises that to 3, and the refused 32770 leaves it at 3.
    EXPECT_EQ(2, test.testMax(32768, 32768, TCP));
    // The same mapping again: the router has it already, so it is left alone and not counted twice.
    EXPECT_EQ(2, test.testMax(32768, 32768, TCP));
    EXPECT_EQ(3, test.testMax(32769, 32769, TCP));
    EXPECT_EQ(3, test.testMax(32770, 32770, TCP));  // refused
    EXPECT_EQ(3, test.maxRule);
    EXPECT_EQ(2u, test.addedPorts.size());
    // Two of the four calls added nothing: the repeat of 32768 and the refused 32770.
    EXPECT_EQ(2, lumotest::CountLogged(root, "\tadd port failed"));
    EXPECT_TRUE(lumo::sim::HasMapping(32768, "tcp", kSelf));
    EXPECT_TRUE(lumo::sim::HasMapping(32769, "tcp", kSelf));

    // Removal walks every entry, logs a refused delete and goes on; the map keeps its entries.
    lumo::sim::SetDeleteFails(32768, "tcp", true);
    // The return value is 0 even though one delete was refused, so a caller learns of the leftover
    // mapping from the log only. The foreign mapping on 9000 is not in addedPorts and is not
    // touched.
    EXPECT_EQ(0, test.removeAllAddedPorts());
    EXPECT_TRUE(lumo::sim::HasMapping(32768, "tcp", kSelf));
    EXPECT_FALSE(lumo::sim::HasMapping(32769, "tcp", kSelf));
    EXPECT_TRUE(lumo::sim::HasMapping(9000, "tcp"));
    EXPECT_EQ(1u, MessagesStartingWith(root, "removeAllAddedPorts delete 32768:tcp failed, result=-1, err=501").size());
    EXPECT_EQ(2u, test.addedPorts.size());
}

TEST_F(Engine, ReleaseEndsTheClientOnce)
{
    CompatibilityTest test;
    Start(test);
    test.release();
    EXPECT_FALSE(test.initialized);
    // A second release() must do no harm, so a caller may release on every path without tracking
    // whether it has done so.
    test.release();
    EXPECT_FALSE(test.initialized);
}

}  // namespace
