// The simulated router behind the UPnP and NAT-PMP client functions: the answers the library's
// tests rely on, its quirks, and one router shared by forked processes.
#include "RouterSimSupport.hpp"

#include "lumoplatform/lumonatpmp.h"
#include "lumoplatform/lumoupnp.h"

#include <algorithm>
#include <cstring>

namespace {

using lumo::sim::AddQuirk;
using lumotest::InChild;

// The address the simulated router reports for this device. Mappings to it count as the device's
// own.
const char kSelf[] = "192.168.77.10";
// The client that AddOtherDeviceMapping uses for its entries, so the tests can look for it by
// name.
const char kOther[] = "192.168.77.20";

// Gives each test an initialised UPnP record on the simulated router. Because of that, the journal
// already holds one init call when a test body starts.
class SimRouter : public lumotest::RouterSimTest {
protected:
    void SetUp() override
    {
        RouterSimTest::SetUp();
        memset(&upnp, 0, sizeof(upnp));
        ASSERT_EQ(0, LUMOUpnpInit2(55002, "eth0", &upnp));
    }
    void TearDown() override { LUMOUpnpCleanup(&upnp); }

    // Takes the external port first and the internal one second. It passes the library's answer on
    // unchanged: 0 for success, a positive code for a conflict with another client, negative for
    // other failures.
    int Add(int ext, int in, const char *proto = "tcp", const char *client = kSelf)
    {
        return LUMOUpnpPortMappingAdd(client, ext, in, proto, &upnp);
    }
    // Answers 2 when the mapping belongs to the client, 0 when the port is free, and 1 when
    // another client holds it or the lookup could not be done.
    int Found(int ext, const char *proto = "tcp", const char *client = kSelf)
    {
        return LUMOUpnpIsPortMapFound(client, ext, proto, &upnp);
    }

    // Besides the router's data, this record gives access to the last error code, so
    // LUMOUpnpErrGet() must be read before another call on it can change the code.
    LUMO_UPnP_t upnp;
};

TEST_F(SimRouter, InitFillsTheRecordFromTheRouter)
{
    EXPECT_NE(0, upnp.blInit);
    EXPECT_STREQ(lumo::sim::kDefaultBrand, upnp.model.szBrand);
    EXPECT_STREQ(lumo::sim::kDefaultModel, upnp.model.szModel);
    EXPECT_STREQ(lumo::sim::kDefaultVersion, upnp.model.szVersion);
    EXPECT_STREQ(kSelf, upnp.szLanAddr);
    EXPECT_EQ(std::vector<std::string>{"upnp-init 55002 eth0"}, lumo::sim::Calls());

    // The record filled in SetUp keeps the old values, so a second one is initialised to see the
    // new model.
    lumo::sim::SetModel("Lumora Inc.", "LX-9", "2.1");
    LUMO_UPnP_t other;
    memset(&other, 0, sizeof(other));
    ASSERT_EQ(0, LUMOUpnpInit2(55002, "eth0", &other));
    EXPECT_STREQ("Lumora Inc.", other.model.szBrand);
    EXPECT_STREQ("LX-9", other.model.szModel);
    EXPECT_STREQ("2.1", other.model.szVersion);
}

TEST_F(SimRouter, AbsentRouterFailsInitAndUninitialisedRecordsAreRefused)
{
    lumo::sim::SetUpnpPresent(false);
    LUMO_UPnP_t none;
    memset(&none, 0, sizeof(none));
    EXPECT_LT(LUMOUpnpInit2(55002, "eth0", &none), 0);
    EXPECT_EQ(0, none.blInit);
    EXPECT_LT(LUMOUpnpPortMappingAdd(kSelf, 80, 80, "tcp", &none), 0);
    // Without a usable record the lookup answers 1 and not 0, so a caller does not take an unknown
    // port for a free one.
    EXPECT_EQ(1, LUMOUpnpIsPortMapFound(kSelf, 80, "tcp", &none));
    EXPECT_LT(LUMOUpnpIsAnyPortOnRouter(&none), 0);
    EXPECT_TRUE(lumo::sim::Mappings().empty());

    lumo::sim::SetNatpmpPresent(false);
    LUMO_NATPMP_HANDLE handle{};
    EXPECT_LT(VLibNatpmpInit(&handle), 0);
    // The handle never became usable because the init before it failed, so the add must fail as
    // well.
    EXPECT_LT(VLibNatpmpPortMappingAddRandomPort(&handle, 80, 80, "tcp"), 0);
}

TEST_F(SimRouter, AddsLookupsAndDeletesAnswerLikeAnIgd)
{
    EXPECT_EQ(0, Add(8080, 80));
    EXPECT_EQ(2, Found(8080));
    // Protocol names match in either case.
    EXPECT_EQ(2, Found(8080, "TCP"));
    EXPECT_EQ(0, Found(8080, "udp"));     // per protocol
    EXPECT_EQ(1, Found(8080, "tcp", kOther));  // another client's: neither its own nor free
    // A null client asks about the port whoever owns it, so 2 here means only that a mapping
    // exists.
    EXPECT_EQ(2, Found(8080, "tcp", nullptr));
    EXPECT_EQ(0, Add(8080, 81));          // the owner replaces its mapping
    ASSERT_EQ(1u, lumo::sim::Mappings().size());
    // The second add changed the internal port from 80 to 81 in the same entry, hence a table of
    // one.
    EXPECT_EQ(81, lumo::sim::Mappings()[0].internalPort);
    // The protocol was given as "tcp", but the table stores it in capitals.
    EXPECT_EQ("TCP", lumo::sim::Mappings()[0].protocol);

    // A conflict comes back as the positive code itself, not as a negative value with the code
    // kept in the record.
    EXPECT_EQ(2001, Add(8080, 80, "tcp", kOther));
    // Refused because the mapping belongs to the other address. It must still be in place for the
    // owner's delete below to succeed.
    EXPECT_LT(LUMOUpnpPortMappingDelete(kOther, 8080, "tcp", &upnp), 0);
    EXPECT_EQ(606, LUMOUpnpErrGet(&upnp));
    EXPECT_EQ(0, LUMOUpnpPortMappingDelete(kSelf, 8080, "tcp", &upnp));
    // Deleting a second time finds no entry, which gives a code different from the refusal above.
    EXPECT_LT(LUMOUpnpPortMappingDelete(kSelf, 8080, "tcp", &upnp), 0);
    EXPECT_EQ(714, LUMOUpnpErrGet(&upnp));
    EXPECT_EQ(0, Found(8080));
    EXPECT_EQ(714, LUMOUpnpErrGet(&upnp));

    EXPECT_LT(Add(0, 80), 0);
    EXPECT_EQ(402, LUMOUpnpErrGet(&upnp));
    EXPECT_LT(Add(80, 80, "icmp"), 0);
}

TEST_F(SimRouter, ConflictCodeAndRuleLimitAreProgrammable)
{
    lumo::sim::AddOtherDeviceMapping(8080, "tcp", 80);
    // The conflict code when nothing else has been set. The next lines swap it for another, for
    // callers that must cope with either.
    EXPECT_EQ(2001, Add(8080, 80));
    lumo::sim::SetConflictCode(718);
    EXPECT_EQ(718, Add(8080, 80));
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kOther));

    // The other device's mapping counts towards the limit. It and 9000 fill the table of two, so
    // 9001 is turned away.
    lumo::sim::SetRuleLimit(2);
    EXPECT_EQ(0, Add(9000, 90));
    EXPECT_LT(Add(9001, 91), 0);
    EXPECT_EQ(728, LUMOUpnpErrGet(&upnp));
    EXPECT_EQ(0, Add(9000, 92));  // replacing an own mapping needs no room
    EXPECT_EQ(2u, lumo::sim::Mappings().size());
}

TEST_F(SimRouter, AddQuirks)
{
    // Quirks are tied to an external port and protocol, so four of them can sit side by side
    // without touching each other.
    lumo::sim::SetAddQuirk(8001, "tcp", AddQuirk::ReportFailureButMap);
    lumo::sim::SetAddQuirk(8002, "tcp", AddQuirk::ReportSuccessNoMap);
    lumo::sim::SetAddQuirk(8003, "tcp", AddQuirk::ShowOnSecondLookup);
    // The last argument limits the quirk to one add.
    lumo::sim::SetAddQuirk(8004, "tcp", AddQuirk::Refuse, 1);

    EXPECT_LT(Add(8001, 1), 0);
    EXPECT_EQ(501, LUMOUpnpErrGet(&upnp));
    // The add reported failure, yet the mapping is there. Only a lookup afterwards can tell.
    EXPECT_EQ(2, Found(8001));

    EXPECT_EQ(0, Add(8002, 2));
    EXPECT_EQ(0, Found(8002));

    EXPECT_EQ(0, Add(8003, 3));
    // Looks into the simulator directly, which does not use up a lookup. The entry stays hidden
    // for the first Found() and shows at the second.
    EXPECT_FALSE(lumo::sim::HasMapping(8003, "tcp"));
    EXPECT_EQ(0, Found(8003));
    EXPECT_EQ(2, Found(8003));

    EXPECT_LT(Add(8004, 4), 0);
    EXPECT_EQ(0, Found(8004));
    EXPECT_EQ(0, Add(8004, 4));  // the refusal was for one add only
    EXPECT_EQ(2, Found(8004));
}

TEST_F(SimRouter, LookupAndDeleteFailures)
{
    ASSERT_EQ(0, Add(8080, 80));
    lumo::sim::SetLookupFails(8080, "tcp", true);
    // The mapping exists and is our own, but a failed lookup gives the same 1 as a port held by
    // another client.
    EXPECT_EQ(1, Found(8080));
    lumo::sim::SetDeleteFails(8080, "tcp", true);
    EXPECT_LT(LUMOUpnpPortMappingDelete(kSelf, 8080, "tcp", &upnp), 0);
    EXPECT_EQ(501, LUMOUpnpErrGet(&upnp));
    // The delete that failed left the table as it was.
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp"));
    lumo::sim::SetDeleteFails(8080, "tcp", false);
    // A null client deletes without naming an owner. The lookup failure set above is still active
    // and does not affect deletes.
    EXPECT_EQ(0, LUMOUpnpPortMappingDelete(nullptr, 8080, "tcp", &upnp));
}

TEST_F(SimRouter, TableWalkOtherDevicesAndOwnPorts)
{
    lumo::sim::AddOtherDeviceMapping(7000, "udp", 70);
    // Planting stores the entry exactly as written, so its protocol stays in small letters, unlike
    // the entries made by an add.
    lumo::sim::PlantMapping({7001, "tcp", 71, "192.168.77.30", "lower-case router"});
    // Two mappings exist, but neither is ours, so the answer is still 0.
    EXPECT_EQ(0, LUMOUpnpIsAnyPortOnRouter(&upnp));
    ASSERT_EQ(0, Add(8080, 80));
    EXPECT_EQ(1, LUMOUpnpIsAnyPortOnRouter(&upnp));

    LUMO_UPNP_PORTMAP_ENTRY entry;
    std::vector<std::string> seen;
    int index = 0;
    // Indexes run from 0 without gaps, and the first non-zero answer ends the walk. Each mapping
    // is met once as long as nothing changes the table meanwhile.
    while (LUMOUpnpPortMappingGet(index, &upnp, &entry) == 0) {
        seen.push_back(std::to_string(entry.nExternalPort) + "/" + entry.szProtocol + "/" + entry.szInternalClient);
        ++index;
    }
    EXPECT_EQ((std::vector<std::string>{"7000/UDP/192.168.77.20", "7001/tcp/192.168.77.30",
                                        "8080/TCP/192.168.77.10"}),
              seen);
    // The three entries have indexes 0 to 2, so 3 is the first one past the end.
    EXPECT_EQ(1, LUMOUpnpPortMappingGet(3, &upnp, &entry));

    int ports[4] = {0};
    // Our own 8080 is left out, which leaves two ports. Protocol spelling makes no difference to
    // what is counted.
    EXPECT_EQ(2, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, ports, 4));
    EXPECT_EQ(7000, ports[0]);
    EXPECT_EQ(7001, ports[1]);
    int one[1] = {0};
    // What fitted, so that a caller looping to the result stays inside its array; the total
    // comes without an array.
    EXPECT_EQ(1, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, one, 1));
    EXPECT_EQ(7000, one[0]);
    EXPECT_EQ(2, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, nullptr, 0));
}

TEST_F(SimRouter, AddressesAndExternalIp)
{
    // Holds the longest dotted IPv4 address, 15 characters, and its closing null.
    char address[16];
    ASSERT_EQ(0, LUMOUpnpDefaultGatewayInterfaceAddressGet(address, sizeof(address)));
    EXPECT_STREQ(kSelf, address);
    // The address has 13 characters and needs 14 bytes with its null, so 8 are too few and the
    // call must fail.
    char tiny[8];
    EXPECT_LT(LUMOUpnpDefaultGatewayInterfaceAddressGet(tiny, sizeof(tiny)), 0);  // never a cut address
    char external[64];
    ASSERT_EQ(0, LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp));
    EXPECT_STREQ(lumo::sim::kDefaultExternalIP, external);

    // An empty address stands for a router that has none to give, and the call fails instead of
    // returning an empty text.
    lumo::sim::SetExternalIP("");
    EXPECT_LT(LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp), 0);
    lumo::sim::SetLocalAddress("");
    EXPECT_LT(LUMOUpnpDefaultGatewayInterfaceAddressGet(address, sizeof(address)), 0);
}

TEST_F(SimRouter, OneRouterAcrossFork)
{
    // The child makes its own record, because memory changed after a fork is not seen by the
    // parent; only the router's state is shared. The two non-zero results tell a failed init (1)
    // from a failed add (2).
    int child = InChild([] {
        LUMO_UPnP_t mine;
        memset(&mine, 0, sizeof(mine));
        if (LUMOUpnpInit2(55002, "eth0", &mine) != 0)
            return 1;
        return LUMOUpnpPortMappingAdd(kSelf, 9000, 90, "udp", &mine) == 0 ? 0 : 2;
    });
    ASSERT_EQ(0, child);
    EXPECT_TRUE(lumo::sim::HasMapping(9000, "udp", kSelf));
    EXPECT_EQ(2, Found(9000, "udp"));

    // The child's mapping already fills a table of one, so the parent's add below is refused
    // because of what another process did.
    lumo::sim::SetRuleLimit(1);
    EXPECT_EQ(0, InChild([] { return lumo::sim::Mappings().size() == 1u ? 0 : 1; }));
    EXPECT_LT(Add(9001, 91), 0);
    EXPECT_EQ(728, LUMOUpnpErrGet(&upnp));
}

TEST_F(SimRouter, NatpmpGrantsAskedPortOrAnother)
{
    LUMO_NATPMP_HANDLE handle{};
    EXPECT_LT(VLibNatpmpPortMappingAddRandomPort(&handle, 80, 80, "tcp"), 0);  // not initialised
    ASSERT_EQ(0, VLibNatpmpInit(&handle));

    // For the random-port add, 0 means that the asked port was granted, a positive value is the
    // different port granted instead, and a negative one is failure.
    EXPECT_EQ(0, VLibNatpmpPortMappingAddRandomPort(&handle, 80, 8080, "tcp"));
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp", kSelf));
    EXPECT_EQ(0, VLibNatpmpPortMappingAddRandomPort(&handle, 80, 8080, "tcp"));  // renewal

    lumo::sim::AddOtherDeviceMapping(9000, "tcp", 90);
    // 9000 is held by the other device, so the next free port is granted and returned.
    EXPECT_EQ(9001, VLibNatpmpPortMappingAddRandomPort(&handle, 90, 9000, "tcp"));
    EXPECT_EQ(0, VLibNatpmpPortMappingAddChangePort(&handle, 91, 9100, "udp"));
    // This variant takes the asked port or fails. The check after it makes sure that it did not
    // quietly map 9002, the next port free after 9001.
    EXPECT_LT(VLibNatpmpPortMappingAddChangePort(&handle, 92, 9000, "tcp"), 0);
    EXPECT_FALSE(lumo::sim::HasMapping(9002, "tcp"));

    int chosen = VLibNatpmpPortMappingAddRandomPort(&handle, 5000, 0, "udp");
    EXPECT_EQ(5000, chosen);  // port 0: the router chooses, starting at the internal port

    // Makes the router answer a request for 6000 with 40000, a port a search from 6000 upwards
    // would not reach first.
    lumo::sim::SetNatpmpGrant(6000, "tcp", 40000);
    EXPECT_EQ(40000, VLibNatpmpPortMappingAddRandomPort(&handle, 60, 6000, "tcp"));
    lumo::sim::SetNatpmpAddFails(6100, "tcp", true);
    EXPECT_LT(VLibNatpmpPortMappingAddRandomPort(&handle, 61, 6100, "tcp"), 0);

    // The delete must name the granted port 40000, not the 6000 that was asked for.
    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 60, 40000, "tcp"));
    EXPECT_FALSE(lumo::sim::HasMapping(40000, "tcp"));
    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 60, 40000, "tcp"));  // nothing left: still fine
    lumo::sim::SetDeleteFails(8080, "tcp", true);
    EXPECT_LT(VLibNatpmpPortMappingDeleteChangePort(&handle, 80, 8080, "tcp"), 0);
    EXPECT_TRUE(lumo::sim::HasMapping(8080, "tcp"));
    EXPECT_TRUE(lumo::sim::HasMapping(9000, "tcp", kOther));

    // A limit equal to the present number of mappings makes the table full, so any new one is
    // refused.
    lumo::sim::SetRuleLimit(static_cast<int>(lumo::sim::Mappings().size()));
    EXPECT_LT(VLibNatpmpPortMappingAddRandomPort(&handle, 70, 7000, "tcp"), 0);
}

TEST_F(SimRouter, JournalNamesEveryRouterCall)
{
    // Drops the init call made by SetUp, so that the list below starts with this test's own calls.
    lumo::sim::ClearCalls();
    Add(8080, 80);
    Found(8080);
    // The journal writes a null client as "*".
    LUMOUpnpPortMappingDelete(nullptr, 8080, "tcp", &upnp);
    LUMO_NATPMP_HANDLE handle{};
    VLibNatpmpInit(&handle);
    VLibNatpmpPortMappingAddRandomPort(&handle, 80, 0, "udp");
    VLibNatpmpPortMappingAddChangePort(&handle, 81, 81, "tcp");
    VLibNatpmpPortMappingDeleteChangePort(&handle, 81, 81, "tcp");
    // The journal holds what was asked, not what was granted: the random add appears with port 0,
    // and protocols keep the spelling of the caller.
    EXPECT_EQ((std::vector<std::string>{"upnp-add 192.168.77.10 8080 80 tcp", "upnp-lookup 192.168.77.10 8080 tcp",
                                        "upnp-delete * 8080 tcp", "natpmp-init", "natpmp-add-random 80 0 udp",
                                        "natpmp-add-change 81 81 tcp", "natpmp-delete 81 81 tcp"}),
              lumo::sim::Calls());
}

// A long test must not slow the router down: the state rewritten on each call stays the size
// of the router's table, the journal is only appended to.
TEST_F(SimRouter, StateRewrittenPerCallDoesNotGrowWithTheJournal)
{
    auto stateSize = [this] { return root.ReadFile(LUMO_SIM_ROUTER_STATE_FILE).size(); };
    ASSERT_EQ(0, Add(8080, 80));
    ASSERT_EQ(0, LUMOUpnpPortMappingDelete(kSelf, 8080, "tcp", &upnp));
    // Measured after one add and delete, so the table is as empty as it will be after the loop.
    // Any difference in size can then come only from something that grows per call.
    size_t after1 = stateSize();
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(0, Add(8080, 80));
        ASSERT_EQ(0, LUMOUpnpPortMappingDelete(kSelf, 8080, "tcp", &upnp));
    }
    EXPECT_EQ(after1, stateSize());
    auto calls = lumo::sim::Calls();
    // One round before the loop and 200 inside it, each with an add and a delete, make 201 * 2 =
    // 402. The init calls are taken out of the count.
    ASSERT_EQ(402u, calls.size() - std::count(calls.begin(), calls.end(), "upnp-init 55002 eth0"));
    EXPECT_EQ("upnp-delete 192.168.77.10 8080 tcp", calls.back());
    lumo::sim::ClearCalls();
    EXPECT_TRUE(lumo::sim::Calls().empty());
}

TEST_F(SimRouter, NatpmpEpochCountsUpAndARestartEmptiesTheTable)
{
    LUMO_NATPMP_HANDLE h = {};
    uint32_t epoch = 0;
    // Both calls need an initialised handle and refuse this one, which is only zeroed.
    EXPECT_EQ(-1, VLibNatpmpEpochGet(&h, &epoch));
    EXPECT_EQ(-1, VLibNatpmpLeaseSet(&h, 10));
    ASSERT_EQ(0, VLibNatpmpInit(&h));
    // A lease of 0 is refused; in NAT-PMP a lifetime of 0 asks for a mapping to be deleted.
    EXPECT_EQ(-1, VLibNatpmpLeaseSet(&h, 0));
    EXPECT_EQ(0, VLibNatpmpLeaseSet(&h, 10));
    ASSERT_EQ(0, VLibNatpmpEpochGet(&h, &epoch));
    EXPECT_GE(epoch, 1000u);
    // The range allows for a little real time passing between the router's start and the question.
    EXPECT_LE(epoch, 1002u);
    // Moves the router's clock on without waiting. The check below asks for at least 60 more,
    // since real time may add to it.
    lumo::sim::PassTime(60);
    uint32_t later = 0;
    ASSERT_EQ(0, VLibNatpmpEpochGet(&h, &later));
    EXPECT_GE(later, epoch + 60);

    ASSERT_EQ(0, VLibNatpmpPortMappingAddChangePort(&h, 80, 8080, "tcp"));
    // Gives the table an entry of another device as well, so the restart is seen to drop both
    // kinds.
    lumo::sim::AddOtherDeviceMapping(9000, "TCP", 90);
    lumo::sim::Restart();
    EXPECT_TRUE(lumo::sim::Mappings().empty());
    ASSERT_EQ(0, VLibNatpmpEpochGet(&h, &epoch));
    // The count starts again near 0. In NAT-PMP such a fall tells a client that the router lost
    // its mappings and they must be made again.
    EXPECT_LE(epoch, 2u);
}

TEST_F(SimRouter, TableReportsPlantedLeases)
{
    // The last value is the lease, planted because Add() has no way to ask for one.
    lumo::sim::PlantMapping({8080, "TCP", 80, kSelf, "x", 120});
    LUMO_UPNP_PORTMAP_ENTRY e;
    ASSERT_EQ(0, LUMOUpnpPortMappingGet(0, &upnp, &e));
    EXPECT_EQ(120, e.nLeaseDuration);
    // An add starts the mapping again, permanent here.
    ASSERT_EQ(0, Add(8080, 80));
    // The add replaced the planted entry of the same port and owner, so index 0 is still the one
    // to read.
    ASSERT_EQ(0, LUMOUpnpPortMappingGet(0, &upnp, &e));
    EXPECT_EQ(0, e.nLeaseDuration);
}

TEST_F(SimRouter, ResetGivesAFreshRouter)
{
    Add(8080, 80);
    // Set to show that a reset undoes switches as well as clearing the table and journal: the init
    // at the end succeeds only if the router is present again.
    lumo::sim::SetUpnpPresent(false);
    lumo::sim::Reset();
    EXPECT_TRUE(lumo::sim::Mappings().empty());
    EXPECT_TRUE(lumo::sim::Calls().empty());
    LUMO_UPnP_t again;
    memset(&again, 0, sizeof(again));
    EXPECT_EQ(0, LUMOUpnpInit2(55002, "eth0", &again));
}

}  // namespace
