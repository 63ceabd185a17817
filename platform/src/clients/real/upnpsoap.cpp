// SOAP actions of the UPnP client: the request, its bounded exchange and the reading of the
// answer. Only an answer holding the action's response element is a success; a fault gives
// the router's code; anything else (an error page, garbage) is a bad answer.
#include "SoapReader.hpp"
#include "UpnpSession.hpp"

#include "lumoplatform/lumolog.h"

namespace lumo {
namespace upnp {

namespace {

// Sends one SOAP action to the gateway and turns the answer into a result code. SoapCall builds
// the envelope, posts it within the session's deadline and size limit, then sorts the outcome: 0
// with the values handed over, the router's own positive fault code, or a LUMO_UPNP_ERR_ code.
// Each outcome passes through Remember, so the client record holds the latest one. The session's
// down flag outlives the call: once it is set here, later calls return without sending.
std::string Escape(const std::string &text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string Envelope(const char *action, const char *service, const SoapArgs &args)
{
    // Only argument values are escaped. The action, service and argument names go in as they are,
    // so they must already be fit for XML.
    std::string body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                       std::string(action) + " xmlns:u=\"" + service + "\">";
    for (const auto &arg : args)
        body += "<" + arg.first + ">" + Escape(arg.second) + "</" + arg.first + ">";
    return body + "</u:" + action + "></s:Body></s:Envelope>\r\n";
}

}  // namespace

int SoapCall(LUMO_UPnP_t *pUpnp, Session &session, const char *action, const SoapArgs &args, SoapValues *values)
{
    if (session.down)
        return Remember(pUpnp, LUMO_UPNP_ERR_SESSION_DOWN);
    std::string soapAction = std::string(session.ServiceType()) + "#" + action;
    HttpReply http;
    std::string why;
    ++session.requests;
    int r = HttpPostSoap(session.http, session.ControlUrl(), soapAction, Envelope(action, session.ServiceType(), args),
                         Deadline(session.deadlineMs), kMaxSoapAnswerBytes, http, why);
    // A bad answer does not mark the session down: it falls through to the end, and the next
    // action is still sent.
    if (r != 0 && r != LUMO_UPNP_ERR_BAD_ANSWER) {
        session.down = true;
        LUMORouterDebugLog(3, "(%s:%d)UPnP %s at %s failed: %s (%d); no further request to this gateway until the "
                           "next init", LUMO_POS, action, session.ControlUrl(), why.c_str(), r);
        return Remember(pUpnp, r);
    }
    SoapReply reply;
    if (r == 0)
        ReadSoapAnswer(http.body, std::string(action) + "Response", reply);
    if (r == 0 && http.status == 200 && reply.response) {
        if (values != nullptr)
            *values = std::move(reply.values);
        return Remember(pUpnp, 0);
    }
    // A fault counts at whatever HTTP status it came with. One without a positive code becomes 0
    // here and ends as a bad answer, so it is not mistaken for success.
    int code = r == 0 && reply.fault ? FaultCode(reply) : 0;
    if (code > 0)
        return Remember(pUpnp, code);
    LUMORouterDebugLog(3, "(%s:%d)UPnP %s at %s: the answer (HTTP %d) is neither its response nor a UPnP error%s%s",
                       LUMO_POS, action, session.ControlUrl(), http.status, why.empty() ? "" : ": ", why.c_str());
    return Remember(pUpnp, LUMO_UPNP_ERR_BAD_ANSWER);
}

}  // namespace upnp
}  // namespace lumo
