// Port mapping over UPnP on the simulated router: start-up, fixed and random router ports,
// the routers' quirks, deletes and the exact failure messages.
#include "RouterSimSupport.hpp"

#include "lumoportmap/RouterPortMapProtocol.h"

#include <algorithm>
#include <memory>
#include <set>
#include <tuple>

namespace {

using lumo::sim::AddQuirk;
using lumotest::InChild;
using Strings = std::vector<std::string>;

// Runs RouterPortMapProtocolUpnp against a simulated router and compares what a call returns with
// what the router then holds, what it was asked and what was logged. The fixture's Started() runs
// init() and then empties the journal and the log, so the exact lists expected later hold just the
// traffic of the tested call. Quirks and planted mappings shape the router's answers, and setting
// portGenerator.startOffset makes the random port predictable. Router state is shared by the
// protocol objects of a test, while the record of taken ports belongs to one object.
const LUMO_PORTMAP_PROTOCOL TCP = LUMO_PORTMAP_PROTOCOL_TCP;
const LUMO_PORTMAP_PROTOCOL UDP = LUMO_PORTMAP_PROTOCOL_UDP;
const char kSelf[] = "192.168.77.10";
const char kOther[] = "192.168.77.20";

// Both ends belong to the range, 16384 ports in all. startOffset counts from its lower end, so an
// offset of 100 makes 49252 the first port drawn.
bool InRandomRange(int port) { return port >= 49152 && port <= 65535; }

// This device's mappings as (router port, protocol, device port).
using Mapped = std::set<std::tuple<int, std::string, int>>;
// Uses a set so that comparisons don't depend on the router's table order. The protocol is in
// capitals here, as the table holds it, while HasMapping() is asked with "tcp" or "udp".
Mapped OwnMappings()
{
    Mapped out;
    for (const auto &m : lumo::sim::Mappings())
        if (m.internalClient == kSelf)
            out.insert({m.externalPort, m.protocol, m.internalPort});
    return out;
}

// Router adds of the journal, as "EXT PROTO".
Strings AddsTried()
{
    Strings out;
    for (const auto &call : lumo::sim::Calls()) {
        // The nine characters include the trailing space, so only add calls pass; init, lookup and
        // delete entries are skipped.
        if (call.compare(0, 9, "upnp-add ") != 0)
            continue;
        // "upnp-add CLIENT EXT INT PROTO"
        std::vector<std::string> f;
        size_t pos = 0;
        // Splits at single spaces. After the last field, find() gives npos, which makes substr()
        // take the rest and also ends the loop.
        while (pos != std::string::npos) {
            size_t end = call.find(' ', pos);
            f.push_back(call.substr(pos, end == std::string::npos ? end : end - pos));
            pos = end == std::string::npos ? end : end + 1;
        }
        out.push_back(f[2] + " " + f[4]);
    }
    return out;
}

class UpnpProtocol : public lumotest::RouterSimTest {
protected:
    // A started protocol object with an empty journal.
    std::unique_ptr<RouterPortMapProtocolUpnp> Started(const char *szIfIP = nullptr)
    {
        auto upnp = std::make_unique<RouterPortMapProtocolUpnp>(szIfIP);
        // A non-fatal check, because a fatal ASSERT needs a function that returns void.
        EXPECT_EQ(0, upnp->init());
        // Drops the "upnp-init" entry, and the next line drops what the constructor logged.
        // Without this each exact list below would have to start with them.
        lumo::sim::ClearCalls();
        root.ClearLog();
        return upnp;
    }
};

TEST_F(UpnpProtocol, ConstructorKeepsAtMostFifteenCharactersOfTheAddress)
{
    // The text has 16 characters and szIfIP keeps 15, the length of the longest dotted IPv4
    // address, so the final "1" is cut off.
    RouterPortMapProtocolUpnp given("192.168.100.1001");
    EXPECT_STREQ("192.168.100.100", given.szIfIP);
    EXPECT_EQ(0, given.upnp.blInit);
    RouterPortMapProtocolUpnp none(nullptr);
    EXPECT_STREQ("", none.szIfIP);
    Strings lines = root.LogLines();
    // One line from each constructor. A null address is accepted and stored as empty text.
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].find("7 (src/RouterPortMapProtocol:"));
    // substr(2) drops the level "7 " and StripPosition() the source position, so the check doesn't
    // depend on where the log call stands. The logged address is the full one, before the cut.
    EXPECT_EQ("szIfIP=192.168.100.1001", lumotest::StripPosition(lines[0].substr(2)));
    EXPECT_TRUE(none.IsUpnp());
}

// No description URL known: the search runs inside the discovery opening. The router's table
// is not read: init costs the same whatever the router holds.
TEST_F(UpnpProtocol, InitSearchesInsideTheDiscoveryOpeningAndReadsNoTable)
{
    // Gives the router something to report, so that the empty occupiedPorts below proves that
    // init() didn't read the table.
    lumo::sim::AddOtherDeviceMapping(8080, "tcp", 80);
    RouterPortMapProtocolUpnp upnp(nullptr);
    ASSERT_EQ(0, upnp.init());
    EXPECT_STREQ(kSelf, upnp.szIfIP);
    EXPECT_NE(0, upnp.upnp.blInit);
    EXPECT_EQ(Strings{"upnp-init 55002 eth0"}, lumo::sim::Calls());
    EXPECT_TRUE(upnp.portGenerator.occupiedPorts.empty());

    Strings iptables = lumotest::FirewallChanges(root);
    ASSERT_EQ(8u, iptables.size());  // four rules opened, four closed again
    EXPECT_EQ(0u, iptables[0].find("-I "));
    // The first four changes insert rules and the last four delete them, so index 4 is the first
    // step of closing.
    EXPECT_EQ(0u, iptables[4].find("-D "));
    // Modules are unloaded in the reverse of the order in which they were loaded.
    EXPECT_EQ((Strings{"a", "b", "c", "-r c", "-r b", "-r a"}), root.Calls("/sbin/modprobe"));

    EXPECT_EQ(0, upnp.clean());
    EXPECT_EQ(0, upnp.upnp.blInit);
}

// With the description URL of the setting no search is made, so nothing is opened.
TEST_F(UpnpProtocol, InitWithAKnownDescriptionUrlOpensNothing)
{
    // Must be in place before init(), which decides by it whether a search is needed.
    root.WriteFile("/etc/portforward/settings.conf", "upnp_igd_url=\"http://192.168.77.1:5000/rootDesc.xml\"\n");
    RouterPortMapProtocolUpnp upnp(nullptr);
    ASSERT_EQ(0, upnp.init());
    EXPECT_NE(0, upnp.upnp.blInit);
    // The journal is the same as after a search, so only the missing iptables and modprobe calls
    // below tell the two paths apart.
    EXPECT_EQ(Strings{"upnp-init 55002 eth0"}, lumo::sim::Calls());
    EXPECT_TRUE(root.Calls("/sbin/iptables").empty());
    EXPECT_TRUE(root.Calls("/sbin/modprobe").empty());
    upnp.clean();
}

TEST_F(UpnpProtocol, InitKeepsAGivenAddress)
{
    // Differs from the address that init() finds by itself, so an overwrite would show.
    RouterPortMapProtocolUpnp upnp("10.0.0.5");
    ASSERT_EQ(0, upnp.init());
    EXPECT_STREQ("10.0.0.5", upnp.szIfIP);
}

// A failure before the search opens nothing; a search that finds no router closes its opening.
TEST_F(UpnpProtocol, InitFailuresLeaveNothingOpen)
{
    for (const auto &c : lumotest::ClientStartFailures()) {
        SCOPED_TRACE(c.name);
        // Each case gets its own root, so files, fake tools and log lines of one failure can't
        // affect the next. The route and the firewall fakes have to be set up again for it.
        lumotest::TestRoot fresh;
        fresh.SetDefaultRoute("192.168.77.1", "eth0");
        lumotest::InstallFirewallFakes(fresh);
        c.arrange(fresh);
        RouterPortMapProtocolUpnp upnp(nullptr);
        EXPECT_EQ(-1, upnp.init());
        EXPECT_EQ(0, upnp.upnp.blInit);
        // Checks the rules that remain, while the list of changes below shows whether there was an
        // opening at all.
        EXPECT_EQ(Strings{}, lumotest::FakeFirewallRules(fresh));
        Strings iptables = lumotest::FirewallChanges(fresh);
        // This is the failure that comes after the search has started: four rules were opened and
        // four closed, and the last change has to be a delete. The std::string makes it a
        // comparison of text.
        if (c.message == std::string("Fail to init Upnp")) {
            ASSERT_EQ(8u, iptables.size());
            EXPECT_EQ(0u, iptables[7].find("-D "));
        } else {
            EXPECT_TRUE(iptables.empty());
        }
        Strings errors;
        // Level 3 lines are the errors. Exactly one is expected for each failure, so a cause must
        // not be reported again further up.
        for (const auto &line : fresh.LogLines())
            if (line.compare(0, 2, "3 ") == 0)
                errors.push_back(lumotest::StripPosition(line.substr(2)));
        EXPECT_EQ(Strings{c.message}, errors);
    }
}

TEST_F(UpnpProtocol, InitGoesOnWhenTheOpeningFailsAndThenClosesNothing)
{
    // Without the module list the opening fails before any iptables call. init() still succeeds,
    // and since no rule was inserted none may be deleted.
    root.Remove(lumotest::kModuleList);
    RouterPortMapProtocolUpnp upnp(nullptr);
    EXPECT_EQ(0, upnp.init());
    EXPECT_TRUE(root.Calls("/sbin/iptables").empty());
    EXPECT_TRUE(root.Logged("LoadFwModule() failed"));
}

TEST_F(UpnpProtocol, AddChangePortMapsExactlyTheAskedPort)
{
    auto upnp = Started();
    // Starts with a value that the call must overwrite, so the FAILED seen below was really
    // written by it.
    LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_SAME_PORT;
    EXPECT_EQ(0, upnp->AddChangePort(80, 8080, TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);  // the result alone tells success
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kSelf));
    // The add is followed by a lookup of the same port, and that lookup decides the result.
    EXPECT_EQ((Strings{"upnp-add 192.168.77.10 8080 80 tcp", "upnp-lookup 192.168.77.10 8080 tcp"}),
              lumo::sim::Calls());
    EXPECT_FALSE(upnp->portGenerator.isConflict(8080, TCP));  // only AddRandomPort records
}

TEST_F(UpnpProtocol, AddChangePortBelievesTheRouterTableNotTheAnswer)
{
    auto upnp = Started();
    LUMO_ROUTER_PORT_ADD_STATUS status;
    // The router answers with an error yet makes the mapping. The lookup finds it, so the call
    // succeeds.
    lumo::sim::SetAddQuirk(8081, "tcp", AddQuirk::ReportFailureButMap);
    EXPECT_EQ(0, upnp->AddChangePort(81, 8081, TCP, status));

    // The mapping is missing from the first lookup and present in the second, so one miss must not
    // count as failure.
    lumo::sim::SetAddQuirk(8082, "udp", AddQuirk::ShowOnSecondLookup);
    EXPECT_EQ(0, upnp->AddChangePort(82, 8082, UDP, status));
    EXPECT_TRUE(root.LogMessages().empty());
    Strings lookups;
    // Spaces around the port keep the match to that whole field, leaving out the lookups made for
    // 8081.
    for (const auto &c : lumo::sim::Calls())
        if (c.find("upnp-lookup") == 0 && c.find(" 8082 ") != std::string::npos)
            lookups.push_back(c);
    EXPECT_EQ(2u, lookups.size());

    // The opposite case: the add is answered with success but no mapping exists. The message shows
    // both sides, 0 from the add and 714 from the lookup that found nothing.
    lumo::sim::SetAddQuirk(8083, "tcp", AddQuirk::ReportSuccessNoMap);
    EXPECT_EQ(-1, upnp->AddChangePort(83, 8083, TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);
    EXPECT_EQ(Strings{"add fix port (83, 8083, tcp) failed: 0, UPnPErr: 714"}, root.LogMessages());
}

TEST_F(UpnpProtocol, AddChangePortOnAnotherDevicesPortFails)
{
    lumo::sim::AddOtherDeviceMapping(8080, "tcp", 80);
    auto upnp = Started();
    LUMO_ROUTER_PORT_ADD_STATUS status;
    EXPECT_EQ(-1, upnp->AddChangePort(80, 8080, TCP, status));
    // The message gives the add's result, 2001 for a port held by another device, and then the
    // UPnP error, which stays 0 here.
    EXPECT_EQ(Strings{"add fix port (80, 8080, tcp) failed: 2001, UPnPErr: 0"}, root.LogMessages());
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kOther));
}

// AddRandomPort() answers in two ways that must agree: 0 with SAME_PORT when the asked port was
// kept, the new router port with CHANGED_PORT when it moved, and -1 with FAILED. A caller can't
// take 0 for a port number.
TEST_F(UpnpProtocol, AddRandomPortKeepsAFreeAskedPort)
{
    auto upnp = Started();
    LUMO_ROUTER_PORT_ADD_STATUS status;
    EXPECT_EQ(0, upnp->AddRandomPort(80, 8080, TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, status);
    // Unlike AddChangePort(), a successful AddRandomPort() records the port as taken.
    EXPECT_TRUE(upnp->portGenerator.isConflict(8080, TCP));
    EXPECT_EQ(Strings{"8080 tcp"}, AddsTried());
    // Per protocol: the same port is still free for UDP.
    EXPECT_EQ(0, upnp->AddRandomPort(80, 8080, UDP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, status);
    EXPECT_TRUE(root.LogMessages().empty());
}

// The held port is learnt from the add (the real client looks it up and sends no add for it):
// a second add of the same port goes straight to a random one.
TEST_F(UpnpProtocol, PortHeldByAnotherDeviceEndsOnARandomPort)
{
    // init() doesn't read the table, so the object knows nothing of this mapping until its add for
    // 8080 is refused.
    lumo::sim::AddOtherDeviceMapping(8080, "tcp", 80);
    auto upnp = Started();
    LUMO_ROUTER_PORT_ADD_STATUS status;
    int port = upnp->AddRandomPort(80, 8080, TCP, status);
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    // startOffset is left alone here, so only the range of the port can be checked, not its
    // number.
    EXPECT_TRUE(InRandomRange(port)) << port;
    EXPECT_TRUE(lumo::sim::HasMapping(port, "tcp", kSelf));
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kOther));
    EXPECT_TRUE(upnp->portGenerator.isConflict(port, TCP));
    // Two ports are now recorded: the one this device got and the one it was refused.
    EXPECT_TRUE(upnp->portGenerator.isConflict(8080, TCP));
    EXPECT_EQ((Strings{"8080 tcp", std::to_string(port) + " tcp"}), AddsTried());
    EXPECT_EQ(Strings{"add fix port (80, 8080, tcp) failed: 2001, UPnPErr: 0"}, root.LogMessages());

    lumo::sim::ClearCalls();
    int again = upnp->AddRandomPort(81, 8080, TCP, status);
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    // 8080 is missing from the list because the recorded conflict skips the attempt. The only add
    // is for the newly drawn port.
    EXPECT_EQ(Strings{std::to_string(again) + " tcp"}, AddsTried());
}

// A random port is added only where the router holds nothing, neither another device's mapping
// nor one of this device's own (another rule's).
TEST_F(UpnpProtocol, RandomPortSkipsPortsTheRouterHolds)
{
    struct Case {
        const char *name;
        const char *client;
    } cases[] = {{"another device's", kOther}, {"this device's own", kSelf}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Without the reset the first case's own mapping on 49153 would still be held, and the
        // second case would have to move on past it.
        lumo::sim::Reset();
        auto upnp = Started();
        // Makes 49152 the first port drawn, exactly the one planted on the next line.
        upnp->portGenerator.startOffset = 0;
        // Planted after init() and not recorded in the generator, so only a question to the router
        // can reveal it.
        lumo::sim::PlantMapping({49152, "TCP", 22, c.client, "held"});
        LUMO_ROUTER_PORT_ADD_STATUS status;
        // The draw gives 49152, the router already holds it, so it is recorded as taken and the
        // next draw gives 49153.
        EXPECT_EQ(49153, upnp->AddRandomPort(90, 0, TCP, status));
        EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
        // The held port gets no add. For this device's own mapping an add could replace another
        // rule's entry.
        EXPECT_EQ(Strings{"49153 tcp"}, AddsTried());
        EXPECT_TRUE(lumo::sim::HasMapping(49152, "tcp", c.client));
        EXPECT_TRUE(upnp->portGenerator.isConflict(49152, TCP));
    }
}

TEST_F(UpnpProtocol, RouterPortZeroOrBelowGoesStraightToARandomPort)
{
    auto upnp = Started();
    // Neither value is a usable router port, so both mean that no particular port is asked for.
    for (int asked : {0, -1}) {
        LUMO_ROUTER_PORT_ADD_STATUS status;
        int port = upnp->AddRandomPort(90, asked, UDP, status);
        EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status) << asked;
        EXPECT_TRUE(InRandomRange(port)) << asked << " gave " << port;
        EXPECT_TRUE(lumo::sim::HasMapping(port, "udp", kSelf));
    }
    // One add for each call: no attempt was made with 0 or -1.
    EXPECT_EQ(2u, AddsTried().size());
}

TEST_F(UpnpProtocol, AskedPortThatFailsMovesToARandomPort)
{
    auto upnp = Started();
    lumo::sim::AddOtherDeviceMapping(8080, "tcp", 80);  // taken after init: not known as taken
    LUMO_ROUTER_PORT_ADD_STATUS status;
    // The outcome is the same as for a mapping that existed before init(), since in both cases the
    // refused add is the first sign of it.
    int port = upnp->AddRandomPort(80, 8080, TCP, status);
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    EXPECT_TRUE(InRandomRange(port)) << port;
    EXPECT_EQ((Strings{"8080 tcp", std::to_string(port) + " tcp"}), AddsTried());
    EXPECT_EQ(Strings{"add fix port (80, 8080, tcp) failed: 2001, UPnPErr: 0"}, root.LogMessages());
    // Refused as another device's port: nothing of ours to take back there.
    EXPECT_EQ(Strings{}, lumotest::CallsStartingWith("upnp-delete"));
}

// Adds the router made but the look-ups never confirmed: each is taken back, so what is left of
// this device on the router is what the add reports.
TEST_F(UpnpProtocol, UnconfirmedAddsAreTakenBack)
{
    struct Case {
        const char *what;
        int asked;
        // A failing lookup hides a mapping that the router really made, so the add can't be
        // confirmed.
        std::vector<int> unconfirmed;  // lookups of these ports fail
        AddQuirk quirk8080;
        // What AddRandomPort() returns: the confirmed random port, or -1 when no add was
        // confirmed.
        int result;
        Mapped left;
    };
    const int kRandom = 49252;  // the first draw with startOffset 100
    // In the first case 8080 is added, not confirmed and deleted again; then 49252 is added and
    // confirmed, so that mapping alone is left. In the last case the add for 8080 even reported an
    // error, but it may have mapped all the same and has to be taken back too.
    const Case cases[] = {
        {"asked port unconfirmed, random port confirmed", 8080, {8080}, AddQuirk::None, kRandom,
         {{kRandom, "TCP", 80}}},
        {"asked and random port unconfirmed", 8080, {8080, kRandom}, AddQuirk::None, -1, {}},
        {"random port only, unconfirmed", 0, {kRandom}, AddQuirk::None, -1, {}},
        {"an add answered with an error that still mapped", 8080, {8080, kRandom}, AddQuirk::ReportFailureButMap,
         -1, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        lumo::sim::Reset();
        // Comes after the reset and before the quirks. It also empties the log, so the messages
        // checked below belong to this case.
        auto upnp = Started();
        upnp->portGenerator.startOffset = 100;
        for (int port : c.unconfirmed)
            lumo::sim::SetLookupFails(port, "tcp", true);
        lumo::sim::SetAddQuirk(8080, "tcp", c.quirk8080);
        LUMO_ROUTER_PORT_ADD_STATUS status;
        EXPECT_EQ(c.result, upnp->AddRandomPort(80, c.asked, TCP, status));
        EXPECT_EQ(c.result < 0 ? LUMO_ROUTER_PORT_ADD_FAILED : LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
        EXPECT_EQ(c.left, OwnMappings());
        // Only an add that could not be taken back is kept in leftMappings. Here the deletes
        // succeed.
        EXPECT_TRUE(upnp->leftMappings.empty());
        for (int port : c.unconfirmed)
            EXPECT_TRUE(root.Logged("took back the unconfirmed add (80, " + std::to_string(port) + ", tcp)"));
    }
}

TEST_F(UpnpProtocol, AnUnconfirmedAddTheRouterWillNotRemoveIsLeftForRemoval)
{
    auto upnp = Started();
    upnp->portGenerator.startOffset = 100;
    // Together with the failing delete below, this leaves a mapping that can be neither confirmed
    // nor removed.
    lumo::sim::SetLookupFails(49252, "udp", true);
    lumo::sim::SetDeleteFails(49252, "udp", true);
    LUMO_ROUTER_PORT_ADD_STATUS status;
    EXPECT_EQ(-1, upnp->AddRandomPort(90, 0, UDP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);
    // The call reports failure, yet the entry is kept with device port, router port and protocol,
    // which is what a later delete needs.
    ASSERT_EQ(1u, upnp->leftMappings.size());
    EXPECT_EQ(90, upnp->leftMappings[0].hoskPort);
    EXPECT_EQ(49252, upnp->leftMappings[0].routerPort);
    EXPECT_EQ(UDP, upnp->leftMappings[0].protocol);
    EXPECT_TRUE(root.Logged("cannot take back the unconfirmed add (90, 49252, udp), UPnPErr: 501: left for removal"));
    // It may be this device's: never drawn again as a free port.
    EXPECT_TRUE(upnp->portGenerator.isConflict(49252, UDP));
    // Starts the draw at 49252 again, so the result shows whether that port is skipped.
    upnp->portGenerator.startOffset = 100;
    EXPECT_EQ(49253, upnp->portGenerator.genPort(UDP));
}

TEST_F(UpnpProtocol, RandomPortEqualToTheFailedAskedPortCountsAsTheSamePort)
{
    auto upnp = Started();
    // Refuses one add only; the next add of the same port goes through.
    lumo::sim::SetAddQuirk(50000, "tcp", AddQuirk::Refuse, 1);
    // The offset is 848, so the port drawn after the refusal is 50000 again.
    upnp->portGenerator.startOffset = 50000 - 49152;
    LUMO_ROUTER_PORT_ADD_STATUS status;
    // The result follows the port that was reached, not the way to it: the second add gives the
    // asked port, so the caller sees 0 and SAME_PORT. This also needs the first refusal not to
    // record 50000 as taken, or the draw would pass over it.
    EXPECT_EQ(0, upnp->AddRandomPort(80, 50000, TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, status);
    EXPECT_EQ((Strings{"50000 tcp", "50000 tcp"}), AddsTried());
}

TEST_F(UpnpProtocol, AtMostTwoAddsAreTried)
{
    auto upnp = Started();
    // With room for no rule the router refuses the asked port and the random one alike.
    lumo::sim::SetRuleLimit(0);
    upnp->portGenerator.startOffset = 100;
    LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_SAME_PORT;
    EXPECT_EQ(-1, upnp->AddRandomPort(80, 8080, TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);
    // One attempt for the asked port and one for a random port, 49152 + 100. There is no further
    // draw after that.
    EXPECT_EQ((Strings{"8080 tcp", "49252 tcp"}), AddsTried());
    EXPECT_EQ((Strings{"add fix port (80, 8080, tcp) failed: -1, UPnPErr: 714",
                       "add fix port (80, 49252, tcp) failed: -1, UPnPErr: 714"}),
              root.LogMessages());
    // A refusal for lack of room says nothing about who holds the port, so neither port is
    // recorded and a later call may try both.
    EXPECT_TRUE(upnp->portGenerator.occupiedPorts.empty());
}

TEST_F(UpnpProtocol, RandomPortThatStillFails)
{
    auto upnp = Started();
    upnp->portGenerator.addOccupiedPort(8080, TCP);  // known as taken: never tried
    lumo::sim::SetRuleLimit(0);
    upnp->portGenerator.startOffset = 100;
    LUMO_ROUTER_PORT_ADD_STATUS status;
    EXPECT_EQ(-1, upnp->AddRandomPort(80, 8080, TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);
    EXPECT_EQ(Strings{"49252 tcp"}, AddsTried());
    // The second message appears only when the random port was the first attempt. After a failed
    // asked port, as in the test before, there is just one line for each add.
    EXPECT_EQ((Strings{"add fix port (80, 49252, tcp) failed: -1, UPnPErr: 714",
                       "the finalExternalPort has rand() but add (80, 49252, tcp) still failed"}),
              root.LogMessages());
}

TEST_F(UpnpProtocol, NoFreeRandomPortFails)
{
    auto upnp = Started();
    // Takes the whole random range, for UDP only, so that genPort() has nothing left to give.
    for (int port = 49152; port <= 65535; ++port)
        upnp->portGenerator.addOccupiedPort(port, UDP);
    LUMO_ROUTER_PORT_ADD_STATUS status;
    EXPECT_EQ(-1, upnp->AddRandomPort(90, 0, UDP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);
    // The number at the end tells the two draws apart: (1) when no asked port was tried, (2) after
    // the asked port failed, as below.
    EXPECT_EQ(Strings{"portGenerator.genPort(1)=-1 failed (1)"}, root.LogMessages());
    EXPECT_TRUE(AddsTried().empty());

    root.ClearLog();
    // 9090 lies outside the random range and is not recorded as taken, so it is tried first and
    // the draw comes second.
    lumo::sim::SetAddQuirk(9090, "udp", AddQuirk::Refuse);
    EXPECT_EQ(-1, upnp->AddRandomPort(90, 9090, UDP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);
    EXPECT_EQ((Strings{"add fix port (90, 9090, udp) failed: -1, UPnPErr: 714",
                       "portGenerator.genPort(1)=-1 failed (2)"}),
              root.LogMessages());
}

TEST_F(UpnpProtocol, DeleteRemovesOnlyThisDevicesMapping)
{
    lumo::sim::AddOtherDeviceMapping(9000, "tcp", 90);
    auto upnp = Started();
    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, upnp->AddRandomPort(80, 8080, TCP, status));
    EXPECT_EQ(0, upnp->DeleteChangePort(80, 8080, TCP));
    EXPECT_FALSE(lumo::sim::HasMapping(8080, "tcp"));
    // A successful delete also releases the port in the generator, so it can be used again.
    EXPECT_FALSE(upnp->portGenerator.isConflict(8080, TCP));

    // Recorded by hand, since init() doesn't learn of other devices' ports. Otherwise the check
    // after the refused delete would prove nothing.
    upnp->portGenerator.addOccupiedPort(9000, TCP);
    EXPECT_EQ(-1, upnp->DeleteChangePort(90, 9000, TCP));
    EXPECT_TRUE(lumo::sim::HasMapping(9000, "tcp", kOther));
    EXPECT_TRUE(upnp->portGenerator.isConflict(9000, TCP));  // a refused delete frees nothing
    EXPECT_EQ(Strings{"delete port (192.168.77.10, 90, 9000, tcp) failed: -1, UPnPErr: 606"}, root.LogMessages());
}

TEST_F(UpnpProtocol, DeleteRefusedByTheRouterKeepsThePortTaken)
{
    auto upnp = Started();
    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, upnp->AddRandomPort(80, 8080, UDP, status));
    lumo::sim::SetDeleteFails(8080, "udp", true);
    EXPECT_EQ(-1, upnp->DeleteChangePort(80, 8080, UDP));
    // The mapping is still on the router, so releasing the port here would let it be handed out
    // twice.
    EXPECT_TRUE(upnp->portGenerator.isConflict(8080, UDP));
    EXPECT_EQ(Strings{"delete port (192.168.77.10, 80, 8080, udp) failed: -1, UPnPErr: 501"}, root.LogMessages());
}

TEST_F(UpnpProtocol, ForceDeleteRemovesWhoeverOwnsTheMapping)
{
    lumo::sim::AddOtherDeviceMapping(9000, "tcp", 90);
    auto upnp = Started();
    EXPECT_EQ(0, upnp->ForceDeleteChangePort(90, 9000, TCP));
    EXPECT_FALSE(lumo::sim::HasMapping(9000, "tcp"));
    EXPECT_FALSE(upnp->portGenerator.isConflict(9000, TCP));
    // The "*" stands where an ordinary delete names this device's address, which is why the owner
    // doesn't matter.
    EXPECT_EQ(Strings{"upnp-delete * 9000 tcp"}, lumo::sim::Calls());

    // Nothing left to remove (the router answers 714): the goal is reached, no error.
    EXPECT_EQ(0, upnp->ForceDeleteChangePort(90, 9000, TCP));
    EXPECT_EQ(0, upnp->DeleteChangePort(90, 9000, TCP));
    // Only level 3 is ruled out, so a line of another level about the missing mapping is allowed.
    for (const auto &line : root.LogLines())
        EXPECT_NE("3 ", line.substr(0, 2)) << line;
}

TEST_F(UpnpProtocol, OtherDevicesPortsAndOwnMappings)
{
    lumo::sim::AddOtherDeviceMapping(9000, "tcp", 90);
    lumo::sim::AddOtherDeviceMapping(9001, "udp", 91, "192.168.77.30");
    auto upnp = Started();
    // Two mappings exist, but both belong to other devices and don't count.
    EXPECT_FALSE(upnp->IsAnyPortOnRouter());
    int ports[100] = {0};
    // Returns how many ports were found and fills the array from its start; the second argument is
    // the room in it.
    EXPECT_EQ(2, upnp->GetOtherDeviceUsePortNumber(ports, 100));
    EXPECT_EQ(9000, ports[0]);
    EXPECT_EQ(9001, ports[1]);

    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, upnp->AddRandomPort(80, 8080, TCP, status));
    EXPECT_TRUE(upnp->IsAnyPortOnRouter());
    // Still 2, because this device's new mapping on 8080 is left out.
    EXPECT_EQ(2, upnp->GetOtherDeviceUsePortNumber(ports, 100));
}

TEST_F(UpnpProtocol, MappingsAddedInAChildAreSeenByTheParent)
{
    // The child reports through its return code: 10 for a failed init(), 11 for a wrong add
    // result, 0 for success. The parent can then tell which step failed.
    int child = InChild([] {
        RouterPortMapProtocolUpnp upnp(nullptr);
        if (upnp.init() != 0)
            return 10;
        LUMO_ROUTER_PORT_ADD_STATUS status;
        int r = upnp.AddRandomPort(80, 8080, LUMO_PORTMAP_PROTOCOL_TCP, status);
        upnp.clean();
        return r == 0 && status == LUMO_ROUTER_PORT_ADD_SAME_PORT ? 0 : 11;
    });
    ASSERT_EQ(0, child);
    // Shows that the simulated router's table outlives the child and is shared between processes.
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kSelf));

    // Another device's view: the port is taken, so its add lands on a random port.
    RouterPortMapProtocolUpnp other(kOther);
    ASSERT_EQ(0, other.init());
    LUMO_ROUTER_PORT_ADD_STATUS status;
    int port = other.AddRandomPort(80, 8080, TCP, status);
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    EXPECT_TRUE(InRandomRange(port)) << port;
    EXPECT_TRUE(lumo::sim::HasMapping(port, "tcp", kOther));
    other.clean();
}

}  // namespace
