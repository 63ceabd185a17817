// How the miniupnpc client reads router answers that miniupnpd never gives: a scripted gateway
// on loopback (no root, no namespaces) reached through the configured description URL.
#include "FakeIgd.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumoupnp.h"

#include <cstring>
#include <memory>

namespace lumoit {
namespace {

const char *const kSelf = "127.0.0.1";  // our address toward a gateway on loopback
const char *const kOther = "192.168.1.50";

// Builds the answer to a look-up or to one step of the table walk. With externalPort left at 0 the
// router port is missing from the answer, as in a reply to GetSpecificPortMappingEntry, where the
// caller named the port itself. Walk answers pass it, for example 18204.
SoapAnswer Entry(const std::string &client, int internalPort, const std::string &protocol = "TCP",
                 int externalPort = 0)
{
    SoapAnswer a;
    if (externalPort != 0)
        a.values.emplace_back("NewExternalPort", std::to_string(externalPort));
    a.values.emplace_back("NewProtocol", protocol);
    a.values.emplace_back("NewInternalPort", std::to_string(internalPort));
    a.values.emplace_back("NewInternalClient", client);
    a.values.emplace_back("NewEnabled", "1");
    a.values.emplace_back("NewPortMappingDescription", "other");
    a.values.emplace_back("NewLeaseDuration", "0");
    return a;
}

SoapAnswer Error(int code)
{
    SoapAnswer a;
    a.errorCode = code;
    return a;
}

class UpnpClientAnswers : public lumotest::RootTest {
protected:
    // Zeroed because Init2 and the clean-up in TearDown are both handed this plain record, and
    // TearDown runs even when a test stopped before its set-up.
    void SetUp() override { memset(&upnp, 0, sizeof(upnp)); }
    void TearDown() override { LUMOUpnpCleanup(&upnp); }
    // Starts the gateway and sets the client up through its URL.
    void Start(FakeIgd::Script script)
    {
        // The order matters: the description URL is known once the gateway runs, and the settings
        // file must hold it before Init2 reads the configuration, or the client would not be led
        // to this gateway.
        igd.reset(new FakeIgd(std::move(script)));
        ASSERT_TRUE(igd->Ok());
        root.WriteFile("/etc/portforward/settings.conf", "upnp_igd_url=\"" + igd->DescriptionUrl() + "\"\n");
        ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    }
    // The requests about single ports: these gateways refuse to list their table (606), so a
    // session's first add tries one walk and then looks each port up.
    std::vector<SoapRequest> PortRequests() const
    {
        // A filtered copy of the gateway's log, which runs on across sessions. A test that wants
        // the share of one call takes the size before it.
        std::vector<SoapRequest> out;
        for (const SoapRequest &r : igd->Requests())
            if (r.action != "GetGenericPortMappingEntry")
                out.push_back(r);
        return out;
    }
    std::vector<std::string> Actions() const
    {
        std::vector<std::string> out;
        for (const SoapRequest &r : PortRequests())
            out.push_back(r.action);
        return out;
    }

    LUMO_UPnP_t upnp;
    std::unique_ptr<FakeIgd> igd;
};

using Strings = std::vector<std::string>;

TEST_F(UpnpClientAnswers, IdentityAndAddressFromTheConfiguredDescription)
{
    Start([](const SoapRequest &r) {
        SoapAnswer a;
        if (r.action == "GetExternalIPAddress")
            a.values.emplace_back("NewExternalIPAddress", "203.0.113.9");
        return a;
    });
    // The description writes this name with an XML entity for the ampersand, so the check also
    // shows that the client decodes it.
    EXPECT_STREQ("Fake & Co", upnp.model.szBrand) << "the root device's, not the embedded one's";
    EXPECT_STREQ("Scripted IGD", upnp.model.szModel);
    EXPECT_STREQ("0.9", upnp.model.szVersion);
    EXPECT_STREQ(kSelf, upnp.szLanAddr);
    char external[16];
    ASSERT_EQ(0, LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp));
    EXPECT_STREQ("203.0.113.9", external);
}

TEST_F(UpnpClientAnswers, GatewayWithoutAnExternalAddress)
{
    // The call succeeds as SOAP and its value is empty, so the failure expected below must come
    // from the client looking at the value, not from a router error.
    Start([](const SoapRequest &r) {
        SoapAnswer a;
        if (r.action == "GetExternalIPAddress")
            a.values.emplace_back("NewExternalIPAddress", "");
        return a;
    });
    char external[64];
    EXPECT_GT(0, LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp));
}

TEST_F(UpnpClientAnswers, PermanentLeaseOnlyRouterGetsASecondAdd)
{
    // Refuses a lease other than 0 with 725, which in UPnP means that permanent mappings alone are
    // supported. The first add asks for 604800 seconds (7 x 24 x 3600, one week) and fails; the
    // second asks for 0 and passes.
    Start([](const SoapRequest &r) {
        if (r.action == "GetSpecificPortMappingEntry")
            return Error(714);
        if (r.action == "GetGenericPortMappingEntry")
            return Error(606);
        if (r.action == "AddPortMapping" && r.Arg("NewLeaseDuration") != "0")
            return Error(725);
        return SoapAnswer();
    });
    ASSERT_EQ(0, LUMOUpnpPortMappingAdd(kSelf, 18200, 8200, "udp", &upnp));
    EXPECT_EQ(0, LUMOUpnpErrGet(&upnp));
    auto requests = PortRequests();
    ASSERT_EQ((Strings{"GetSpecificPortMappingEntry", "AddPortMapping", "AddPortMapping"}), Actions());
    EXPECT_EQ("604800", requests[1].Arg("NewLeaseDuration"));
    EXPECT_EQ("0", requests[2].Arg("NewLeaseDuration"));
    // Starts at 1 because requests[0] is the look-up. Both adds must be alike apart from the
    // lease, and the protocol given as udp goes out in capitals.
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ("18200", requests[i].Arg("NewExternalPort"));
        EXPECT_EQ("8200", requests[i].Arg("NewInternalPort"));
        EXPECT_EQ("UDP", requests[i].Arg("NewProtocol"));
        EXPECT_EQ(kSelf, requests[i].Arg("NewInternalClient"));
        EXPECT_EQ(LUMO_UPNP_MAPPING_DESCRIPTION, requests[i].Arg("NewPortMappingDescription"));
    }
}

TEST_F(UpnpClientAnswers, AddErrorsOfTheRouter)
{
    int addError = 0;
    Start([&addError](const SoapRequest &r) {
        if (r.action == "GetSpecificPortMappingEntry")
            return Error(714);
        if (r.action == "GetGenericPortMappingEntry")
            return Error(606);
        return r.action == "AddPortMapping" ? Error(addError) : SoapAnswer();
    });
    // One look-up, one add, no retry; after 718 a second look-up asks whose mapping holds the
    // port (this device's would be replaced). Each case in a new session: a session that was
    // told the port is free does not ask again.
    struct Case {
        int routerError;
        int result;
        size_t requests;
    } cases[] = {{718, LUMO_UPNP_ERR_CONFLICT, 3}, {501, -1, 2}, {606, -1, 2}, {724, -1, 2}};
    for (const Case &c : cases) {
        addError = c.routerError;
        ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
        // The log holds 0, 3, 5 and 7 single-port requests before the four cases, so it is the
        // difference that belongs to the case.
        size_t before = PortRequests().size();
        EXPECT_EQ(c.result, LUMOUpnpPortMappingAdd(kSelf, 18201, 8201, "tcp", &upnp)) << c.routerError;
        // The router's own code stays readable where the result is a plain -1. After 718 it must
        // also survive the second look-up, which this script answers with 714.
        EXPECT_EQ(c.routerError, LUMOUpnpErrGet(&upnp));
        EXPECT_EQ(before + c.requests, PortRequests().size()) << c.routerError;
    }
}

TEST_F(UpnpClientAnswers, PortOfAnotherClientIsNeverAskedFor)
{
    Start([](const SoapRequest &r) {
        // Whatever port is asked about is held by kOther. The script would accept an add or a
        // delete, so a refusal can come from the client alone.
        if (r.action == "GetSpecificPortMappingEntry")
            return Entry(kOther, 8202);
        if (r.action == "GetGenericPortMappingEntry")
            return Error(606);
        return SoapAnswer();
    });
    EXPECT_EQ(LUMO_UPNP_ERR_CONFLICT, LUMOUpnpPortMappingAdd(kSelf, 18202, 8202, "tcp", &upnp));
    // No answer of this script carries 718: the client found the conflict by its look-up and
    // reports it under the router's code for it.
    EXPECT_EQ(718, LUMOUpnpErrGet(&upnp));
    // The same entry gives 1 or 2 depending on the client named: 2 when that client holds the
    // port, 1 when it is held but not by that client.
    EXPECT_EQ(1, LUMOUpnpIsPortMapFound(kSelf, 18202, "tcp", &upnp));
    EXPECT_EQ(2, LUMOUpnpIsPortMapFound(kOther, 18202, "tcp", &upnp));
    EXPECT_GT(0, LUMOUpnpPortMappingDelete(kSelf, 18202, "tcp", &upnp));
    EXPECT_EQ((Strings{"GetSpecificPortMappingEntry", "GetSpecificPortMappingEntry", "GetSpecificPortMappingEntry",
                       "GetSpecificPortMappingEntry"}),
              Actions())
        << "neither an add nor a delete reached the router";

    // Without a client the delete goes out as asked.
    EXPECT_EQ(0, LUMOUpnpPortMappingDelete(nullptr, 18202, "tcp", &upnp));
    EXPECT_EQ("DeletePortMapping", Actions().back());
    EXPECT_EQ("18202", igd->Requests().back().Arg("NewExternalPort"));
    EXPECT_EQ("TCP", igd->Requests().back().Arg("NewProtocol"));
}

TEST_F(UpnpClientAnswers, LookupOutcomes)
{
    int lookupError = 0;
    Start([&lookupError](const SoapRequest &r) {
        if (r.action == "GetSpecificPortMappingEntry")
            return lookupError != 0 ? Error(lookupError) : Entry(kSelf, 8203);
        return SoapAnswer();
    });
    // Just 714 (no such entry) may be read as a free port, result 0. After 501 or 402 the state is
    // unknown, and 1 keeps a caller from taking the port for free. The case with error 0 finds
    // this client's own entry, result 2.
    struct Case {
        int routerError;
        int found;
    } cases[] = {{0, 2}, {714, 0}, {501, 1}, {402, 1}};
    for (const Case &c : cases) {
        lookupError = c.routerError;
        EXPECT_EQ(c.found, LUMOUpnpIsPortMapFound(kSelf, 18203, "tcp", &upnp)) << c.routerError;
        EXPECT_EQ(c.routerError, LUMOUpnpErrGet(&upnp));
    }
}

TEST_F(UpnpClientAnswers, TableWalkEndsAndRefusals)
{
    // Two entries, then the end as some routers say it (402 instead of 713).
    int refuseFirst = 0;
    Start([&refuseFirst](const SoapRequest &r) {
        if (r.action != "GetGenericPortMappingEntry")
            return SoapAnswer();
        int index = std::stoi(r.Arg("NewPortMappingIndex"));
        // Hits index 0 alone, where the code decides between a table that is refused (606) and one
        // that is empty (713).
        if (index == 0 && refuseFirst != 0)
            return Error(refuseFirst);
        if (index == 0)
            return Entry(kSelf, 8204, "TCP", 18204);
        if (index == 1)
            return Entry(kOther, 8205, "UDP", 18205);
        return Error(402);
    });
    LUMO_UPNP_PORTMAP_ENTRY e;
    ASSERT_EQ(0, LUMOUpnpPortMappingGet(1, &upnp, &e));
    EXPECT_EQ(18205, e.nExternalPort);
    EXPECT_STREQ("UDP", e.szProtocol);
    EXPECT_EQ(8205, e.nInternalPort);
    EXPECT_STREQ(kOther, e.szInternalClient);
    EXPECT_NE(0, LUMOUpnpPortMappingGet(2, &upnp, &e));
    int ports[2] = {0, 0};
    EXPECT_EQ(1, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, ports, 2));
    EXPECT_EQ(18205, ports[0]);
    EXPECT_EQ(1, LUMOUpnpIsAnyPortOnRouter(&upnp));

    // A router that will not list anything has not said "no mappings". (A new session: the
    // first one keeps the table it read.)
    refuseFirst = 606;
    ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    EXPECT_GT(0, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, ports, 2));
    EXPECT_GT(0, LUMOUpnpIsAnyPortOnRouter(&upnp));
    // The same session is asked again: its refused walk left no table behind, so this one goes to
    // the router and gets 713 at index 0, the regular end before a first entry.
    refuseFirst = 713;
    EXPECT_EQ(0, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, ports, 2)) << "an empty table";
    ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    EXPECT_EQ(0, LUMOUpnpIsAnyPortOnRouter(&upnp));
}

// Answers that are no SOAP at all. A router ending its table with an empty HTTP 500 (not 713)
// has listed it whole; one answering the walk with an HTML "501 Not Implemented" does not list
// it, stays usable, and answers look-ups of single ports.
TEST_F(UpnpClientAnswers, TableWalkAnsweredWithoutSoap)
{
    // While false, the walk gives one entry and then a 500 without a body. When true, index 0
    // already gets the HTML page. Look-ups of single ports are answered by SOAP in both states.
    bool notImplemented = false;
    Start([&notImplemented](const SoapRequest &r) {
        SoapAnswer raw;
        raw.delivery = Delivery::Raw;
        if (r.action == "GetSpecificPortMappingEntry")
            return r.Arg("NewExternalPort") == "18206" ? Entry(kOther, 8206) : Error(714);
        if (r.action != "GetGenericPortMappingEntry")
            return SoapAnswer();
        if (notImplemented) {
            const std::string page = "<html><body>501 Not Implemented</body></html>\n";
            raw.raw = "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/html\r\nConnection: close\r\n"
                      "Content-Length: " +
                      std::to_string(page.size()) + "\r\n\r\n" + page;
            return raw;
        }
        if (std::stoi(r.Arg("NewPortMappingIndex")) == 0)
            return Entry(kOther, 8206, "TCP", 18206);
        // Without a body there is no UPnP error code to read. It comes at index 1, after an entry
        // was delivered, and is taken for the end.
        raw.raw = "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
        return raw;
    });
    int ports[2] = {0, 0};
    EXPECT_EQ(1, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, ports, 2));
    EXPECT_EQ(18206, ports[0]);
    LUMO_UPNP_PORTMAP_ENTRY e;
    EXPECT_EQ(0, LUMOUpnpPortMappingGet(0, &upnp, &e));
    EXPECT_EQ(1, LUMOUpnpPortMappingGet(1, &upnp, &e)) << "the end of the table";

    notImplemented = true;
    ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    EXPECT_GT(0, LUMOUpnpPortMappingGet(0, &upnp, &e));
    EXPECT_EQ(LUMO_UPNP_ERR_BAD_ANSWER, LUMOUpnpErrGet(&upnp));
    // A bad answer to the walk must not close the session, or the look-ups below would fail
    // without being sent.
    EXPECT_EQ(1, LUMOUpnpSessionUsable(&upnp));
    ASSERT_EQ(0, LUMOUpnpPortMappingLookUp(18206, "tcp", &upnp, &e));
    // Entry() was given no router port for this answer, so the number must come from the question.
    EXPECT_EQ(18206, e.nExternalPort);
    EXPECT_STREQ("TCP", e.szProtocol);
    EXPECT_EQ(8206, e.nInternalPort);
    EXPECT_STREQ(kOther, e.szInternalClient);
    // 1 says that the router has no such mapping (714). It is kept apart from the negative result
    // for a question that cannot be put at all, such as port 0.
    EXPECT_EQ(1, LUMOUpnpPortMappingLookUp(18207, "udp", &upnp, &e));
    EXPECT_GT(0, LUMOUpnpPortMappingLookUp(0, "tcp", &upnp, &e));
}

}  // namespace
}  // namespace lumoit
