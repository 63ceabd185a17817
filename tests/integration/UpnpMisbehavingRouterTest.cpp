// The UPnP client and the UPnP protocol object against routers that misbehave: answers that
// trickle, never come, are too large, are not SOAP, tables that never end or break off, and a
// router that refuses any add on an existing entry. A scripted gateway on loopback.
#include "FakeIgd.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumoupnp.h"
#include "lumoportmap/RouterPortMapProtocol.h"
#include "lumoportmap/UpnpCompatibility.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>

namespace lumoit {
namespace {

const char *const kSelf = "127.0.0.1";
const char *const kOther = "192.168.1.50";
// Short, so that the cases stay quick; the bounds below leave room for a loaded machine.
const int kDeadlineMs = 400;
// 400 + 600 = 1000 ms. A series of calls that each waited out the deadline would pass this limit
// with the third.
const int kBoundMs = kDeadlineMs + 600;

SoapAnswer Error(int code)
{
    SoapAnswer a;
    a.errorCode = code;
    return a;
}

// The text is the whole HTTP reply, so a caller supplies the status line and headers too, or
// leaves them out on purpose.
SoapAnswer Raw(const std::string &reply)
{
    SoapAnswer a;
    a.delivery = Delivery::Raw;
    a.raw = reply;
    return a;
}

SoapAnswer Delivered(Delivery d)
{
    SoapAnswer a;
    a.delivery = d;
    return a;
}

// A router table kept by the script, answering as miniupnpd does in secure mode unless a case
// changes it.
class ScriptedRouter {
public:
    // ext and proto together are the key; in and client are what an add may change.
    struct Row {
        int ext;
        std::string proto;
        int in;
        std::string client;
    };

    // 718 to any add on an existing entry, the owner's own included.
    std::atomic<bool> conflictOnExisting{false};
    // Another client's entry is handed over to the newest add without a 718.
    std::atomic<bool> handOver{false};
    // No answer to anything.
    std::atomic<bool> silent{false};
    std::atomic<int> deleteError{0};

    // Fills the table directly, past the rules for adds. It does not look for an entry with the
    // same key, and Find() returns the first match, so callers pass distinct keys.
    void Put(int ext, const std::string &proto, int in, const std::string &client)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.push_back(Row{ext, proto, in, client});
    }
    std::vector<Row> Rows()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return rows_;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_.clear();
    }

    // The gateway calls this while the test may read or change the table, hence the lock around
    // all but the silent case. A change is in the table before its success is returned, so later
    // requests see it.
    SoapAnswer Answer(const SoapRequest &r)
    {
        if (silent)
            return Delivered(Delivery::Silent);
        std::lock_guard<std::mutex> lock(mutex_);
        int ext = atoi(r.Arg("NewExternalPort").c_str());
        std::string proto = r.Arg("NewProtocol");
        // Stays valid until its last use: the lock keeps other changes out, and the push_back runs
        // just when no entry was found.
        auto at = Find(ext, proto);
        if (r.action == "AddPortMapping") {
            // An existing entry is overwritten for the same client; another client gets 718, or
            // takes it over when handOver is set. conflictOnExisting outranks both and refuses the
            // add whoever asks.
            bool foreign = at != rows_.end() && at->client != r.Arg("NewInternalClient");
            if (at != rows_.end() && (conflictOnExisting || (foreign && !handOver)))
                return Error(718);
            Row row{ext, proto, atoi(r.Arg("NewInternalPort").c_str()), r.Arg("NewInternalClient")};
            // Overwritten in place, so the entry keeps its index in the table walk; new entries go
            // to the end.
            if (at != rows_.end())
                *at = row;
            else
                rows_.push_back(row);
            return SoapAnswer();
        }
        if (r.action == "DeletePortMapping") {
            if (deleteError != 0)
                return Error(deleteError);
            if (at == rows_.end())
                return Error(714);
            rows_.erase(at);
            return SoapAnswer();
        }
        // The caller already named port and protocol, so the answer leaves them out. A walk asks
        // by index and needs them.
        if (r.action == "GetSpecificPortMappingEntry")
            return at == rows_.end() ? Error(714) : Values(*at, false);
        if (r.action == "GetGenericPortMappingEntry") {
            // Indexes count from 0 and the first one past the last row gives 713, so a walk over n
            // rows takes n + 1 requests.
            size_t index = static_cast<size_t>(atoi(r.Arg("NewPortMappingIndex").c_str()));
            return index < rows_.size() ? Values(rows_[index], true) : Error(713);
        }
        SoapAnswer a;
        if (r.action == "GetExternalIPAddress")
            a.values.emplace_back("NewExternalIPAddress", "203.0.113.9");
        return a;
    }

private:
    // The caller must hold mutex_, and for as long as it uses the iterator.
    std::vector<Row>::iterator Find(int ext, const std::string &proto)
    {
        for (auto it = rows_.begin(); it != rows_.end(); ++it)
            if (it->ext == ext && it->proto == proto)
                return it;
        return rows_.end();
    }
    static SoapAnswer Values(const Row &row, bool withKey)
    {
        SoapAnswer a;
        if (withKey) {
            a.values.emplace_back("NewExternalPort", std::to_string(row.ext));
            a.values.emplace_back("NewProtocol", row.proto);
        }
        a.values.emplace_back("NewInternalPort", std::to_string(row.in));
        a.values.emplace_back("NewInternalClient", row.client);
        a.values.emplace_back("NewEnabled", "1");
        a.values.emplace_back("NewPortMappingDescription", "x");
        a.values.emplace_back("NewLeaseDuration", "0");
        return a;
    }

    std::mutex mutex_;
    std::vector<Row> rows_;
};

long long MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// StartGateway() brings up the gateway and its settings, Start() adds a session in upnp, and
// StartTable() does the same with the table as script. Tests whose set-up must fail, or that leave
// the set-up to another object, stop at the first.
class MisbehavingRouter : public lumotest::RootTest {
protected:
    void SetUp() override
    {
        memset(&upnp, 0, sizeof(upnp));
        // The protocol object finds its interface through the default route.
        root.SetDefaultRoute("127.0.0.1", "lo");
    }
    void TearDown() override { LUMOUpnpCleanup(&upnp); }
    void StartGateway(FakeIgd::Script script)
    {
        igd.reset(new FakeIgd(std::move(script)));
        ASSERT_TRUE(igd->Ok());
        root.WriteFile("/etc/portforward/settings.conf", "upnp_igd_url=\"" + igd->DescriptionUrl() +
                                                             "\"\nrouter_call_deadline_ms=\"" +
                                                             std::to_string(kDeadlineMs) + "\"\n");
    }
    void Start(FakeIgd::Script script)
    {
        StartGateway(std::move(script));
        ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    }
    void StartTable()
    {
        Start([this](const SoapRequest &r) { return table.Answer(r); });
    }
    size_t Count(const std::string &action) const
    {
        size_t n = 0;
        // Adds 1 for a match and 0 otherwise, over the gateway's whole life and so across
        // sessions.
        for (const auto &a : igd->Actions())
            n += a == action;
        return n;
    }

    LUMO_UPnP_t upnp;
    std::unique_ptr<FakeIgd> igd;
    ScriptedRouter table;
};

TEST_F(MisbehavingRouter, TrickledOrOversizedDescriptionFailsInitInTime)
{
    struct Case {
        const char *what;
        Delivery delivery;
        // Filled for the oversized case alone: 300 x 1024 = 307200 characters inside an XML
        // comment, so the description stays well formed and its size is all that is wrong with it.
        std::string body;
        int error;
    } cases[] = {
        {"trickled", Delivery::Trickle, "", LUMO_UPNP_ERR_TIMEOUT},
        {"never sent", Delivery::Silent, "", LUMO_UPNP_ERR_TIMEOUT},
        {"oversized", Delivery::Normal,
         FakeIgd::DefaultDescription() + "<!--" + std::string(300 * 1024, 'x') + "-->", LUMO_UPNP_ERR_TOO_LARGE},
    };
    // Not Start(), which asserts that the set-up succeeds.
    StartGateway([](const SoapRequest &) { return SoapAnswer(); });
    for (const Case &c : cases) {
        igd->SetDescription(c.delivery, c.body);
        auto start = std::chrono::steady_clock::now();
        EXPECT_GT(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp)) << c.what;
        // Trickled data keeps arriving, so a timeout restarted by each read would not end the
        // call. The deadline has to span the whole transfer.
        EXPECT_LT(MsSince(start), kBoundMs) << c.what;
        EXPECT_EQ(c.error, LUMOUpnpErrGet(&upnp)) << c.what;
        EXPECT_EQ(0, upnp.blInit) << c.what;
    }
}

TEST_F(MisbehavingRouter, TrickledSilentOrOversizedAnswerFailsTheCallInTime)
{
    // Atomic because it is set here and read where the gateway answers. The values follow the case
    // table below: 0 trickled, 1 silent, 2 oversized.
    std::atomic<int> mode{0};
    Start([&mode](const SoapRequest &) {
        switch (mode.load()) {
        case 0: {
            SoapAnswer a;
            a.values.emplace_back("NewExternalIPAddress", "203.0.113.9");
            a.delivery = Delivery::Trickle;
            return a;
        }
        case 1:
            return Delivered(Delivery::Silent);
        default:
            // 200 x 1024 = 204800 blanks without a Content-Length, so the header does not give the
            // size away and the client has to stop while reading.
            return Raw("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n\r\n" + std::string(200 * 1024, ' '));
        }
    });
    struct Case {
        const char *what;
        int error;
    } cases[] = {{"trickled", LUMO_UPNP_ERR_TIMEOUT}, {"silent", LUMO_UPNP_ERR_TIMEOUT},
                 {"oversized", LUMO_UPNP_ERR_TOO_LARGE}};
    for (int i = 0; i < 3; ++i) {
        mode = i;
        // A timeout takes the session down, so each case opens another. That works in every mode,
        // because the script answers actions and the description is served apart from it.
        ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
        char external[64];
        auto start = std::chrono::steady_clock::now();
        EXPECT_GT(0, LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp)) << cases[i].what;
        EXPECT_LT(MsSince(start), kBoundMs) << cases[i].what;
        EXPECT_EQ(cases[i].error, LUMOUpnpErrGet(&upnp)) << cases[i].what;
    }
}

TEST_F(MisbehavingRouter, RouterGoingSilentEndsTheSessionUntilTheNextInit)
{
    StartTable();
    ASSERT_EQ(0, LUMOUpnpPortMappingAdd(kSelf, 18300, 8300, "tcp", &upnp));
    table.silent = true;
    auto start = std::chrono::steady_clock::now();
    // This call waits for the deadline. Those after it must fail at once from the state of the
    // session.
    EXPECT_GT(0, LUMOUpnpPortMappingAdd(kSelf, 18301, 8301, "tcp", &upnp));
    EXPECT_EQ(LUMO_UPNP_ERR_TIMEOUT, LUMOUpnpErrGet(&upnp));
    size_t asked = igd->Requests().size();
    LUMO_UPNP_PORTMAP_ENTRY e;
    char external[64];
    EXPECT_GT(0, LUMOUpnpPortMappingAdd(kSelf, 18302, 8302, "tcp", &upnp));
    EXPECT_GT(0, LUMOUpnpPortMappingDelete(kSelf, 18300, "tcp", &upnp));
    EXPECT_GT(0, LUMOUpnpPortMappingDelete(nullptr, 18300, "tcp", &upnp));
    // 1 and not 0: a session that is down cannot say that the port is free.
    EXPECT_EQ(1, LUMOUpnpIsPortMapFound(kSelf, 18300, "tcp", &upnp));
    EXPECT_GT(0, LUMOUpnpPortMappingGet(0, &upnp, &e));
    EXPECT_GT(0, LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp));
    EXPECT_GT(0, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, nullptr, 0));
    // Sets the later failures apart from the first one, which was a timeout: here the router was
    // not asked at all.
    EXPECT_EQ(LUMO_UPNP_ERR_SESSION_DOWN, LUMOUpnpErrGet(&upnp));
    EXPECT_EQ(asked, igd->Requests().size()) << "nothing more was sent to a router that stopped answering";
    EXPECT_LT(MsSince(start), kBoundMs) << "one deadline for the whole series";

    table.silent = false;
    ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    EXPECT_EQ(0, LUMOUpnpPortMappingAdd(kSelf, 18302, 8302, "tcp", &upnp));
}

TEST_F(MisbehavingRouter, ProtocolSaveAgainstARouterGoingSilentMidwayEndsInOneDeadline)
{
    StartTable();
    RouterPortMapProtocolUpnp protocol(kSelf);
    ASSERT_EQ(0, protocol.init());
    // Rules 0 to 4 are answered, rule 5 meets the silence and waits for the deadline, and rules 6
    // to 19 must fail without waiting. If each of the 15 waited, that would be 15 x 400 = 6000 ms.
    const int kRules = 20, kAnswered = 5;
    int mapped = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kRules; ++i) {
        if (i == kAnswered)
            table.silent = true;
        LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_NONE;
        int r = protocol.AddRandomPort(8400 + i, 18400 + i, LUMO_PORTMAP_PROTOCOL_TCP, status);
        // 0 means the wanted port and a positive result the number of a replacement, so both count
        // as mapped.
        if (r >= 0)
            ++mapped;
        else
            EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);
    }
    long long spent = MsSince(start);
    EXPECT_EQ(kAnswered, mapped);
    EXPECT_LT(spent, kBoundMs) << "the adds after the router fell silent failed at once";
    RecordProperty("silent_router_20_adds_ms", std::to_string(spent));
    protocol.clean();
}

TEST_F(MisbehavingRouter, AnswersThatAreNotSoapAreFailures)
{
    std::string reply;
    Start([&reply](const SoapRequest &r) {
        // The look-up gets a proper 714, so the add is sent and its failure is due to its own
        // reply.
        if (r.action == "GetSpecificPortMappingEntry")
            return Error(714);
        return Raw(reply);
    });
    const std::string okHead = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nConnection: close\r\n\r\n";
    // Four ways to miss: an HTTP error, a body that is no XML, a web page under status 200, and
    // text without a status line. Status 200 alone must not pass for success.
    const char *answers[] = {
        "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot found",
        "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ngarbage",
        "HTTP/1.1 200 OK\r\n\r\n<html><body>Router login</body></html>",
        "<html>no HTTP at all</html>",
    };
    // One session serves all four answers: a bad reply fails its call without taking the session
    // down, so the next add still reports BAD_ANSWER.
    for (const char *answer : answers) {
        reply = answer;
        EXPECT_GT(0, LUMOUpnpPortMappingAdd(kSelf, 18500, 8500, "tcp", &upnp)) << answer;
        EXPECT_EQ(LUMO_UPNP_ERR_BAD_ANSWER, LUMOUpnpErrGet(&upnp)) << answer;
        EXPECT_GT(0, LUMOUpnpPortMappingDelete(nullptr, 18500, "tcp", &upnp)) << answer;
        char external[64];
        EXPECT_GT(0, LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp)) << answer;
    }
    // The response of another action is not this action's.
    reply = okHead + "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
                     "<u:GetStatusInfoResponse xmlns:u=\"urn:x\"></u:GetStatusInfoResponse></s:Body></s:Envelope>";
    // The reply is well-formed SOAP under status 200, but its element belongs to GetStatusInfo, so
    // the client has to compare it with the action it called.
    EXPECT_GT(0, LUMOUpnpPortMappingAdd(kSelf, 18500, 8500, "tcp", &upnp));
    // The protocol object's force delete keeps the port in its set when the router did not say yes.
    RouterPortMapProtocolUpnp protocol(kSelf);
    ASSERT_EQ(0, protocol.init());
    // Entered by hand, because no add can succeed against this script.
    protocol.portGenerator.addOccupiedPort(18500, LUMO_PORTMAP_PROTOCOL_TCP);
    reply = answers[0];
    EXPECT_GT(0, protocol.ForceDeleteChangePort(8500, 18500, LUMO_PORTMAP_PROTOCOL_TCP));
    // The router may still hold the mapping, so the port must go on counting as taken.
    EXPECT_TRUE(protocol.portGenerator.isConflict(18500, LUMO_PORTMAP_PROTOCOL_TCP));
    protocol.clean();
}

TEST_F(MisbehavingRouter, BrokenTableWalkFailsInsteadOfEnding)
{
    Start([](const SoapRequest &r) {
        if (r.action != "GetGenericPortMappingEntry")
            return SoapAnswer();
        // Index 0 works and the connection is closed on the next, so the break comes after the
        // client has read a valid entry.
        if (r.Arg("NewPortMappingIndex") != "0")
            return Delivered(Delivery::Close);
        SoapAnswer a;
        a.values = {{"NewExternalPort", "18600"}, {"NewProtocol", "TCP"}, {"NewInternalPort", "8600"},
                    {"NewInternalClient", kOther}};
        return a;
    });
    LUMO_UPNP_PORTMAP_ENTRY e;
    EXPECT_EQ(0, LUMOUpnpPortMappingGet(0, &upnp, &e));
    EXPECT_GT(0, LUMOUpnpPortMappingGet(1, &upnp, &e)) << "a transport error is not the end of the table";
    ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    // One foreign entry was read before the break. A result of 1 would pass a partial count off as
    // the whole.
    EXPECT_GT(0, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, nullptr, 0));
    ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    EXPECT_GT(0, LUMOUpnpIsAnyPortOnRouter(&upnp));
    // The protocol object reads no table to start; a save's bounded read fails as the walk did.
    RouterPortMapProtocolUpnp protocol(kSelf);
    size_t before = Count("GetGenericPortMappingEntry");
    ASSERT_EQ(0, protocol.init());
    EXPECT_EQ(before, Count("GetGenericPortMappingEntry"));
    // The bound of 10 is not what stops this read: its second request already fails.
    EXPECT_FALSE(protocol.ReadTableWithin(10));
    protocol.clean();
}

TEST_F(MisbehavingRouter, TableWalkStopsAtARepeatedEntryAndAtTheLimit)
{
    bool distinct = false;
    Start([&distinct](const SoapRequest &r) {
        if (r.action != "GetGenericPortMappingEntry")
            return SoapAnswer();
        // Without distinct each index gives port 20000, a router that repeats one entry for ever.
        // With it index n gives 20000 + n, entries that all differ and have no end.
        int port = 20000 + (distinct ? atoi(r.Arg("NewPortMappingIndex").c_str()) : 0);
        SoapAnswer a;
        a.values = {{"NewExternalPort", std::to_string(port)}, {"NewProtocol", "TCP"}, {"NewInternalPort", "80"},
                    {"NewInternalClient", kOther}};
        return a;
    });
    EXPECT_EQ(1, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, nullptr, 0));
    EXPECT_EQ(2u, Count("GetGenericPortMappingEntry")) << "the second answer repeated the first";

    RouterPortMapProtocolUpnp protocol(kSelf);
    ASSERT_EQ(0, protocol.init());
    EXPECT_TRUE(protocol.ReadTableWithin(10)) << "a repeat ends the table";
    // Two from the walk above and two from the protocol object's session, which reads the table
    // for itself.
    EXPECT_EQ(4u, Count("GetGenericPortMappingEntry"));
    protocol.clean();

    distinct = true;
    ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    // The limit ends the walk with the entries read so far and is not an error. The bound of
    // ReadTableWithin() below is stricter: a table without a seen end makes it return false.
    EXPECT_EQ(LUMO_UPNP_MAX_TABLE_ENTRIES, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, nullptr, 0));
    size_t before = Count("GetGenericPortMappingEntry");
    RouterPortMapProtocolUpnp endless(kSelf);
    ASSERT_EQ(0, endless.init());
    EXPECT_EQ(before, Count("GetGenericPortMappingEntry")) << "init reads no table";
    EXPECT_FALSE(endless.ReadTableWithin(25));
    EXPECT_EQ(before + 25, Count("GetGenericPortMappingEntry")) << "a bounded read stops at its bound";
    endless.clean();
}

TEST_F(MisbehavingRouter, OtherDevicePortsFitTheCallersArray)
{
    for (int i = 0; i < 3; ++i)
        table.Put(18700 + i, "TCP", 80, kOther);
    table.Put(18710, "TCP", 8710, kSelf);
    StartTable();
    // -7 marks the slot behind the third and must survive the call that is given room for three.
    int ports[4] = {0, 0, 0, -7};
    EXPECT_EQ(3, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, nullptr, 0)) << "the total";
    // With an array the result is the number of ports written, here 2 of 3. The null array with
    // size 0 above returned the total, so a caller can ask how much room is needed.
    EXPECT_EQ(2, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, ports, 2));
    EXPECT_EQ(18700, ports[0]);
    EXPECT_EQ(18701, ports[1]);
    EXPECT_EQ(0, ports[2]);
    EXPECT_EQ(3, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, ports, 3));
    EXPECT_EQ(-7, ports[3]);
}

TEST_F(MisbehavingRouter, OwnMappingWithAnotherDevicePortIsReplaced)
{
    // Even the owner's add gets 718 on an existing entry, so the old mapping has to be deleted
    // before the new one can be made.
    table.conflictOnExisting = true;
    table.Put(40000, "TCP", 40000, kSelf);
    StartTable();
    RouterPortMapProtocolUpnp protocol(kSelf);
    ASSERT_EQ(0, protocol.init());
    LUMO_ROUTER_PORT_ADD_STATUS status;
    ASSERT_EQ(0, protocol.AddChangePort(41000, 40000, LUMO_PORTMAP_PROTOCOL_TCP, status));
    auto rows = table.Rows();
    ASSERT_EQ(1u, rows.size());
    EXPECT_EQ(41000, rows[0].in) << "the router forwards to the device port asked for";

    // A router that will not let the old mapping go: the add fails and says so.
    table.deleteError = 501;
    // The delete is refused, so the old entry stays and blocks the add of 42000. Success here
    // would hide that the router still forwards to 41000.
    EXPECT_GT(0, protocol.AddChangePort(42000, 40000, LUMO_PORTMAP_PROTOCOL_TCP, status));
    EXPECT_EQ(41000, table.Rows()[0].in);
    // The same device port again is already what was asked.
    EXPECT_EQ(0, protocol.AddChangePort(41000, 40000, LUMO_PORTMAP_PROTOCOL_TCP, status));
    protocol.clean();
}

// A mapping costs the same requests whatever else the router holds: the port asked for is
// looked up, added and checked; no walk of the table.
TEST_F(MisbehavingRouter, AddCostsTheSameWithAHundredForeignMappings)
{
    std::vector<std::vector<std::string>> seen;
    // Declared outside the loop, because a gateway's script holds a pointer to its router.
    ScriptedRouter routers[2];
    // Round 0 has no foreign mapping, round 1 has 100 on ports 20000 to 20099, clear of the 18810
    // asked for.
    for (int k = 0; k < 2; ++k) {
        int foreign = k * 100;
        SCOPED_TRACE(foreign);
        ScriptedRouter *router = &routers[k];
        for (int i = 0; i < foreign; ++i)
            router->Put(20000 + i, "TCP", 80, kOther);
        StartGateway([router](const SoapRequest &r) { return router->Answer(r); });
        RouterPortMapProtocolUpnp protocol(kSelf);
        ASSERT_EQ(0, protocol.init());
        LUMO_ROUTER_PORT_ADD_STATUS status;
        ASSERT_EQ(0, protocol.AddRandomPort(8810, 18810, LUMO_PORTMAP_PROTOCOL_TCP, status));
        EXPECT_EQ(LUMO_ROUTER_PORT_ADD_SAME_PORT, status);
        // Called before the actions are taken, so the comparison below also shows that it sends
        // nothing.
        protocol.clean();
        seen.push_back(igd->Actions());
        igd.reset();  // before its router goes
    }
    EXPECT_EQ((std::vector<std::string>{"GetSpecificPortMappingEntry", "AddPortMapping",
                                        "GetSpecificPortMappingEntry"}),
              seen[0]);
    EXPECT_EQ(seen[0], seen[1]);
}

// Once a bounded read got the whole table, the session answers from it: an add costs the add and
// its check, a delete one request, and another device's port is refused without asking.
TEST_F(MisbehavingRouter, TableReadWholeSparesTheLookUps)
{
    table.Put(18800, "TCP", 80, kOther);
    StartTable();
    RouterPortMapProtocolUpnp protocol(kSelf);
    ASSERT_EQ(0, protocol.init());
    EXPECT_FALSE(protocol.ReadTableWithin(1)) << "two requests needed: the entry and the end";
    EXPECT_TRUE(protocol.ReadTableWithin(2));
    size_t before = igd->Requests().size();
    LUMO_ROUTER_PORT_ADD_STATUS status;
    // In the list below this call accounts for the first look-up, the add of 18810 for the
    // AddPortMapping and the look-up after it, and the delete for the last entry.
    EXPECT_GT(0, protocol.AddChangePort(8800, 18800, LUMO_PORTMAP_PROTOCOL_TCP, status));
    ASSERT_EQ(0, protocol.AddRandomPort(8810, 18810, LUMO_PORTMAP_PROTOCOL_TCP, status));
    // Answered from the table in memory, which the add and the delete keep up to date: neither of
    // the two questions shows in the list of requests.
    EXPECT_TRUE(protocol.HoldsMapping(8810, 18810, LUMO_PORTMAP_PROTOCOL_TCP));
    ASSERT_EQ(0, protocol.DeleteChangePort(8810, 18810, LUMO_PORTMAP_PROTOCOL_TCP));
    EXPECT_FALSE(protocol.HoldsMapping(8810, 18810, LUMO_PORTMAP_PROTOCOL_TCP));
    auto requests = igd->Requests();
    std::vector<std::string> actions;
    for (size_t i = before; i < requests.size(); ++i)
        actions.push_back(requests[i].action);
    // The refused add still checks the router's table after it, as every add does.
    EXPECT_EQ((std::vector<std::string>{"GetSpecificPortMappingEntry", "AddPortMapping", "GetSpecificPortMappingEntry",
                                        "DeletePortMapping"}),
              actions);
    int ports[1] = {0};
    EXPECT_EQ(1, protocol.GetOtherDeviceUsePortNumber(ports, 1));
    EXPECT_EQ(18800, ports[0]);
    EXPECT_EQ(requests.size(), igd->Requests().size()) << "served from the table read";
    protocol.clean();
}

// A router that hands another device's port over to the newest add without a 718: the look-up
// before the add shows the port held, so no add for it reaches the router.
TEST_F(MisbehavingRouter, PortHandedOverWithoutConflictIsNeverAskedFor)
{
    table.handOver = true;
    table.Put(18900, "TCP", 80, kOther);
    StartTable();
    RouterPortMapProtocolUpnp protocol(kSelf);
    ASSERT_EQ(0, protocol.init());
    LUMO_ROUTER_PORT_ADD_STATUS status;
    // A replacement comes back as its port number, where the wanted port gives 0 and SAME_PORT.
    int port = protocol.AddRandomPort(8900, 18900, LUMO_PORTMAP_PROTOCOL_TCP, status);
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_CHANGED_PORT, status);
    EXPECT_GE(port, 49152);
    for (const auto &r : igd->Requests()) {
        // The requests are checked as well as the table, because a takeover that was undone later
        // would leave no trace in the rows.
        if (r.action == "AddPortMapping") {
            EXPECT_NE("18900", r.Arg("NewExternalPort"));
        }
    }
    auto rows = table.Rows();
    ASSERT_EQ(2u, rows.size());
    EXPECT_EQ(kOther, rows[0].client) << "the other device keeps its mapping";
    EXPECT_EQ(port, rows[1].ext);
    EXPECT_EQ(kSelf, rows[1].client);
    protocol.clean();
}

// The compatibility test against a router that is slow once, and against one that cannot look
// a port up: no verdict from a run whose session went down, nothing of the test left on the
// router, and none of the device's own mappings lost.
class CompatibilityAgainstScriptedRouter : public MisbehavingRouter {
protected:
    void SetUp() override
    {
        MisbehavingRouter::SetUp();
        // A downloaded database is present, so no lookup tries to fetch one.
        root.WriteFile("/var/lib/portforward/router_upnp.db", "[Other/Router/1]\nsupport=\"no\"\n");
    }
    // Answers from the table, except the nth request that `slow` picks, which never comes.
    void StartSlowOnce(std::function<bool(const SoapRequest &)> slow, int nth)
    {
        // slow is asked first, so seen_ counts matching requests alone. The nth of them is dropped
        // and later ones are answered again. A dropped request does not reach the table, so a
        // dropped add is not carried out.
        StartGateway([this, slow, nth](const SoapRequest &r) {
            if (slow(r) && ++seen_ == nth)
                return Delivered(Delivery::Silent);
            return table.Answer(r);
        });
    }
    std::vector<ScriptedRouter::Row> Ours()
    {
        std::vector<ScriptedRouter::Row> out;
        for (const auto &row : table.Rows())
            if (row.client == kSelf)
                out.push_back(row);
        return out;
    }
    int seen_ = 0;
};

bool IsPort(const SoapRequest &r, const char *action, int port)
{
    return r.action == action && r.Arg("NewExternalPort") == std::to_string(port) && r.Arg("NewProtocol") == "TCP";
}

TEST_F(CompatibilityAgainstScriptedRouter, OneSlowAnswerEndsTheRunAndItsMappingsAreRemoved)
{
    struct Case {
        const char *name;
        std::function<bool(const SoapRequest &)> slow;
        // Counted among the requests that slow accepts; 2 passes over the look-up that precedes
        // the add of port 22.
        int nth;
    } cases[] = {
        // Port 22's look-up after its add: the add was made, the look-up never answered.
        {"look-up after the add of port 22", [](const SoapRequest &r) { return IsPort(r, "GetSpecificPortMappingEntry", 22); }, 2},
        // The 33rd add of the capacity test.
        {"capacity step", [](const SoapRequest &r) { return IsPort(r, "AddPortMapping", 32800); }, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Counter and table belong to the fixture and would carry over: with seen_ at 2 from the
        // first case, the next could not meet its first match.
        seen_ = 0;
        table.Clear();
        StartSlowOnce(c.slow, c.nth);
        root.ClearLog();
        LUMO_ROUTER_TEST_COMPATIBILITY_RESULT result;
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(-1, VLibTestUpnpCompatibility(&result, nullptr, nullptr, false));
        EXPECT_LT(MsSince(start), 60000);
        EXPECT_NE(100, result.progress);
        EXPECT_TRUE(root.Logged("the router did not answer in time, test ended"));
        // The session went down during the run, so removing the mappings already made needs
        // working contact with the router again. For port 22 that includes an add whose check was
        // not answered.
        EXPECT_TRUE(Ours().empty()) << Ours().size() << " mappings of the test left on the router";
    }
}

TEST_F(CompatibilityAgainstScriptedRouter, RouterThatCannotLookUpKeepsTheDevicesMappings)
{
    table.Put(80, "TCP", 80, kSelf);
    table.Put(5000, "TCP", 5000, kSelf);
    // 501 leaves open who holds a port. Read as free, it would lead the compatibility test to add
    // and later delete ports 80 and 5000, which are the device's own.
    StartGateway([this](const SoapRequest &r) {
        if (r.action == "GetSpecificPortMappingEntry")
            return Error(501);
        return table.Answer(r);
    });
    LUMO_ROUTER_TEST_COMPATIBILITY_RESULT result;
    VLibTestUpnpCompatibility(&result, nullptr, nullptr, false);
    std::vector<ScriptedRouter::Row> ours = Ours();
    ASSERT_EQ(2u, ours.size()) << "the device's mappings were touched";
    EXPECT_EQ(80, ours[0].ext);
    EXPECT_EQ(5000, ours[1].ext);
    // The requests are searched too, because a mapping that was deleted and put back could leave
    // the same rows.
    for (const auto &r : igd->Requests())
        EXPECT_FALSE(IsPort(r, "AddPortMapping", 80) || IsPort(r, "AddPortMapping", 5000) ||
                     IsPort(r, "DeletePortMapping", 80) || IsPort(r, "DeletePortMapping", 5000))
            << r.action << " " << r.Arg("NewExternalPort");
}

}  // namespace
}  // namespace lumoit
