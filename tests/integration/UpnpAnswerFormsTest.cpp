// The HTTP and SOAP forms real routers answer in, as the UPnP client must read them: line ends,
// transfer codings, interim answers, comments, CDATA, padding, protocols in lower case, and
// URLs that must never reach a request line. A scripted gateway on loopback.
#include "FakeIgd.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumoupnp.h"

#include <cstring>
#include <memory>

namespace lumoit {
namespace {

const char *const kSelf = "127.0.0.1";
const char *const kOther = "192.168.1.50";
const char *const kExternal = "203.0.113.9";

// The reply is the whole HTTP response, status line and headers included, so a test controls every
// byte of it.
SoapAnswer Raw(const std::string &reply)
{
    SoapAnswer a;
    a.delivery = Delivery::Raw;
    a.raw = reply;
    return a;
}

SoapAnswer Error(int code)
{
    SoapAnswer a;
    a.errorCode = code;
    return a;
}

std::string Envelope(const std::string &inner)
{
    return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
           "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
           inner + "</s:Body></s:Envelope>";
}

std::string AddressResponse(const std::string &inner)
{
    return Envelope("<u:GetExternalIPAddressResponse xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">" +
                    inner + "</u:GetExternalIPAddressResponse>");
}

// The head comes without a final line end; eol closes it, follows the length header and makes the
// blank line. The length counts only the body's bytes, so it stays right for any text passed in.
std::string WithLength(const std::string &head, const std::string &eol, const std::string &body)
{
    return head + eol + "Content-Length: " + std::to_string(body.size()) + eol + eol + body;
}

// Cuts the body into pieces of at most 100 bytes, each led by its size in hexadecimal: a body of
// 250 bytes is sent as chunks "64", "64" and "32", then the closing "0". Several chunks make the
// client join pieces, and a size read as decimal would break the answer. The head must already
// hold the Transfer-Encoding header.
std::string Chunked(const std::string &head, const std::string &body)
{
    std::string out = head + "\r\n\r\n";
    for (size_t at = 0; at < body.size(); at += 100) {
        std::string part = body.substr(at, 100);
        char size[16];
        snprintf(size, sizeof(size), "%zx", part.size());
        out += std::string(size) + "\r\n" + part + "\r\n";
    }
    return out + "0\r\n\r\n";
}

// Each test gets its own scripted gateway and client session. The gateway's URL has to be in
// settings.conf before LUMOUpnpInit2 runs, since that is how the client is pointed at it. Start
// does both steps; StartGateway stands alone for a test that must change the device description in
// between.
class UpnpAnswerForms : public lumotest::RootTest {
protected:
    // TearDown cleans up the session even when a test stopped before LUMOUpnpInit2, so the
    // structure must not hold leftover bytes.
    void SetUp() override { memset(&upnp, 0, sizeof(upnp)); }
    void TearDown() override { LUMOUpnpCleanup(&upnp); }
    void StartGateway(FakeIgd::Script script)
    {
        igd.reset(new FakeIgd(std::move(script)));
        ASSERT_TRUE(igd->Ok());
        root.WriteFile("/etc/portforward/settings.conf", "upnp_igd_url=\"" + igd->DescriptionUrl() + "\"\n");
    }
    void Start(FakeIgd::Script script)
    {
        StartGateway(std::move(script));
        ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    }
    std::string ExternalAddress()
    {
        char external[64] = {0};
        // A failed call becomes a text no address can equal, so one string comparison covers both
        // the result code and the value, and a mismatch prints readably.
        return LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp) == 0 ? external : "(failed)";
    }

    LUMO_UPnP_t upnp;
    std::unique_ptr<FakeIgd> igd;
};

TEST_F(UpnpAnswerForms, HttpFormsOfOneAnswer)
{
    const std::string ok = "HTTP/1.1 200 OK";
    const std::string type = "\r\nContent-Type: text/xml; charset=\"utf-8\"";
    const std::string body = AddressResponse("<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>");
    // Each reply carries the same body, so a wrong address can only come from how the client reads
    // the framing. The last case has neither a length nor chunks: the body ends when the
    // connection closes.
    struct Case {
        const char *what;
        std::string reply;
    } cases[] = {
        {"CRLF with a length", WithLength(ok + type, "\r\n", body)},
        {"bare LF line ends", WithLength(ok + "\nContent-Type: text/xml", "\n", body)},
        {"chunked", Chunked(ok + type + "\r\nTransfer-Encoding: chunked", body)},
        {"chunked, padded with spaces", Chunked(ok + type + "\r\nTransfer-Encoding:   chunked  ", body)},
        {"a list of codings ending in chunked", Chunked(ok + type + "\r\nTransfer-Encoding: identity, chunked", body)},
        {"100 Continue first", "HTTP/1.1 100 Continue\r\n\r\n" + WithLength(ok + type, "\r\n", body)},
        {"HTTP/1.0, ended by the close", "HTTP/1.0 200 OK" + type + "\r\n\r\n" + body},
    };
    std::string reply;
    // The reply is captured by reference, so one gateway and one session serve every case; the
    // loop sets the text before each call.
    Start([&reply](const SoapRequest &) { return Raw(reply); });
    for (const Case &c : cases) {
        reply = c.reply;
        EXPECT_EQ(kExternal, ExternalAddress()) << c.what;
        EXPECT_EQ(0, LUMOUpnpErrGet(&upnp)) << c.what;
    }
}

TEST_F(UpnpAnswerForms, SoapFormsOfOneValue)
{
    struct Case {
        const char *what;
        std::string inner;  // inside the response element
        std::string address;
    } cases[] = {
        {"CDATA", "<NewExternalIPAddress><![CDATA[203.0.113.9]]></NewExternalIPAddress>", kExternal},
        {"padded with white space and new lines", "<NewExternalIPAddress>\r\n\t 203.0.113.9 \n</NewExternalIPAddress>",
         kExternal},
        {"an element in a comment before the real one",
         "<!-- <NewExternalIPAddress>198.51.100.1</NewExternalIPAddress> -->"
         "<NewExternalIPAddress>203.0.113.9</NewExternalIPAddress>",
         kExternal},
        {"with a namespace prefix", "<u:NewExternalIPAddress>203.0.113.9</u:NewExternalIPAddress>", kExternal},
        {"only in a comment", "<!-- <NewExternalIPAddress>198.51.100.1</NewExternalIPAddress> -->", "(failed)"},
    };
    std::string inner;
    Start([&inner](const SoapRequest &) {
        return Raw(WithLength("HTTP/1.1 200 OK\r\nContent-Type: text/xml", "\r\n", AddressResponse(inner)));
    });
    for (const Case &c : cases) {
        inner = c.inner;
        EXPECT_EQ(c.address, ExternalAddress()) << c.what;
    }
}

TEST_F(UpnpAnswerForms, ResponseOrFaultInsideACommentDoesNotCount)
{
    std::string body;
    Start([&body](const SoapRequest &r) {
        // Both look-ups get a fixed error, so the body under test goes to the add itself and not
        // to a query the client may make around it.
        if (r.action == "GetSpecificPortMappingEntry")
            return Error(714);
        if (r.action == "GetGenericPortMappingEntry")
            return Error(606);
        return Raw(WithLength("HTTP/1.1 200 OK\r\nContent-Type: text/xml", "\r\n", body));
    });
    // With neither a response element nor a fault outside comments, the client must report a bad
    // answer, neither success nor the commented 718. The padded code must read as 725, and a
    // self-closed response element is a full success.
    struct Case {
        const char *what;
        std::string body;
        int error;
    } cases[] = {
        {"response element only in a comment",
         Envelope("<!-- <u:AddPortMappingResponse xmlns:u=\"urn:x\"></u:AddPortMappingResponse> -->"),
         LUMO_UPNP_ERR_BAD_ANSWER},
        {"error code only in a comment",
         Envelope("<!-- <s:Fault><detail><UPnPError><errorCode>718</errorCode></UPnPError></detail></s:Fault> -->"),
         LUMO_UPNP_ERR_BAD_ANSWER},
        {"a padded error code", Envelope("<s:Fault><detail><UPnPError><errorCode>\n  725 \n</errorCode>"
                                         "</UPnPError></detail></s:Fault>"),
         725},
        {"the response, self-closed", Envelope("<u:AddPortMappingResponse xmlns:u=\"urn:x\"/>"), 0},
    };
    for (const Case &c : cases) {
        body = c.body;
        int r = LUMOUpnpPortMappingAdd(kSelf, 18600, 8600, "tcp", &upnp);
        // The add itself returns only 0 or -1; the reason is read from the session. A bad or
        // refusing answer must still leave that session usable, because the connection worked.
        EXPECT_EQ(c.error == 0 ? 0 : -1, r) << c.what;
        EXPECT_EQ(c.error, LUMOUpnpErrGet(&upnp)) << c.what;
        EXPECT_EQ(1, LUMOUpnpSessionUsable(&upnp)) << c.what << ": an answer, not a broken connection";
        // A fresh session each time, so that no add is answered from what the last one learnt.
        ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    }
}

TEST_F(UpnpAnswerForms, PaddedRouterOwnMappingStaysOurs)
{
    // A router that pads every value: this device's mapping must read as this device's.
    Start([](const SoapRequest &r) {
        SoapAnswer a;
        // Every field is padded, the numbers too: "\n 8601 \n" has to match port 8601 and the
        // padded client has to match kSelf. A comparison of the raw text would take the mapping
        // for another device's and refuse the delete.
        if (r.action == "GetSpecificPortMappingEntry") {
            a.values = {{"NewInternalPort", "\n 8601 \n"},
                        {"NewInternalClient", "\n  127.0.0.1  \n"},
                        {"NewEnabled", " 1 "},
                        {"NewPortMappingDescription", " lumoportmap "},
                        {"NewLeaseDuration", " 0 "}};
        }
        return a;
    });
    EXPECT_EQ(2, LUMOUpnpIsPortMapFoundTo(kSelf, 18601, 8601, "tcp", &upnp));
    EXPECT_EQ(0, LUMOUpnpPortMappingDelete(kSelf, 18601, "tcp", &upnp)) << "ours, so ours to delete";
    // The return value alone would not show that the router was asked; the last recorded action
    // does.
    EXPECT_EQ("DeletePortMapping", igd->Actions().back());
}

TEST_F(UpnpAnswerForms, LowerCaseProtocolsInTheTableAreTheSameProtocols)
{
    // The table lists another host's mapping as "tcp"; the router would hand the port over to
    // any add without a 718.
    Start([](const SoapRequest &r) {
        SoapAnswer a;
        // The table has one entry: index 0 gets the mapping below and any other index an error,
        // which ends a walk.
        if (r.action == "GetGenericPortMappingEntry" && r.Arg("NewPortMappingIndex") != "0")
            return Error(713);
        if (r.action == "GetGenericPortMappingEntry" || r.action == "GetSpecificPortMappingEntry") {
            // The table and the query for a single mapping describe the same entry, so the client
            // finds the other host whichever way it looks.
            a.values = {{"NewExternalPort", "18602"}, {"NewProtocol", "tcp"},
                        {"NewInternalPort", "8602"},  {"NewInternalClient", kOther},
                        {"NewEnabled", "1"},          {"NewPortMappingDescription", "other"},
                        {"NewLeaseDuration", "0"}};
        }
        return a;
    });
    LUMO_UPNP_PORTMAP_ENTRY e;
    ASSERT_EQ(0, LUMOUpnpPortMappingGet(0, &upnp, &e));
    // The router sent "tcp", so the client has to bring the name to upper case when it reads an
    // entry.
    EXPECT_STREQ("TCP", e.szProtocol);
    EXPECT_NE(0, LUMOUpnpPortMappingGet(1, &upnp, &e));
    // The port belongs to kOther, not kSelf, so the add must be refused by the client itself; this
    // gateway would have accepted it.
    EXPECT_EQ(LUMO_UPNP_ERR_CONFLICT, LUMOUpnpPortMappingAdd(kSelf, 18602, 8602, "tcp", &upnp));
    for (const SoapRequest &r : igd->Requests()) {
        EXPECT_NE("AddPortMapping", r.action) << "another host's port was asked for";
        // The table walk asks by index and has no protocol argument. The other requests must say
        // "TCP", although the caller passed "tcp".
        if (r.action != "GetGenericPortMappingEntry") {
            EXPECT_EQ("TCP", r.Arg("NewProtocol"));
        }
    }
    EXPECT_EQ(1, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, nullptr, 0));
}

TEST_F(UpnpAnswerForms, UrlsWithLineBreaksOrNamesNeverReachTheRouter)
{
    // A control URL with a line break would end the request line and add a header of the
    // router's choosing.
    StartGateway([](const SoapRequest &) { return SoapAnswer(); });
    std::string description = FakeIgd::DefaultDescription();
    const std::string control = "<controlURL>/ctl/IPConn</controlURL>";
    size_t at = description.find(control);
    // Without this check, a changed default description would make replace throw instead of
    // failing the test clearly.
    ASSERT_NE(std::string::npos, at);
    description.replace(at, control.size(), "<controlURL>/ctl/IPConn\r\nX-Injected: 1\r\n</controlURL>");
    // The description must be swapped before LUMOUpnpInit2, which reads the control URL from it.
    // Init still succeeds; the refusal comes at the first action, as a transport error.
    igd->SetDescription(Delivery::Normal, description);
    ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    EXPECT_EQ("(failed)", ExternalAddress());
    EXPECT_EQ(LUMO_UPNP_ERR_TRANSPORT, LUMOUpnpErrGet(&upnp));
    EXPECT_TRUE(igd->Requests().empty()) << "no request was sent";

    // A description URL naming a host, holding white space or of another scheme is refused
    // before any look-up or connection.
    const std::string url = igd->DescriptionUrl();
    const std::string byName = "http://localhost:" + url.substr(url.rfind(':') + 1);
    for (const std::string &bad : {byName, url + " X-Injected: 1", std::string("https://127.0.0.1/rootDesc.xml")}) {
        root.WriteFile("/etc/portforward/settings.conf", "upnp_igd_url=\"" + bad + "\"\n");
        // The counter still holds the fetches made earlier in the test, so only the difference
        // across this call matters. The init has to return a negative value and leave the count as
        // it was.
        int fetches = igd->DescriptionFetches();
        EXPECT_GT(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp)) << bad;
        EXPECT_EQ(fetches, igd->DescriptionFetches()) << bad;
    }
}

}  // namespace
}  // namespace lumoit
