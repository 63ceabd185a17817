// SOAP actions of the UPnP client: the request, its bounded exchange and the reading of the
// answer. Only an answer holding the action's response element is a success; a fault gives
// the router's code; anything else (an error page, garbage) is a bad answer.
#include "UpnpSession.hpp"

#include "lumoplatform/UpnpDescription.hpp"
#include "lumoplatform/lumolog.h"

#include <cstdlib>

namespace lumo {
namespace upnp {

namespace {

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
    std::string body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:" +
                       std::string(action) + " xmlns:u=\"" + service + "\">";
    for (const auto &arg : args)
        body += "<" + arg.first + ">" + Escape(arg.second) + "</" + arg.first + ">";
    return body + "</u:" + action + "></s:Body></s:Envelope>\r\n";
}

struct SoapReply {
    bool response = false;  // the action's response element was there
    bool fault = false;
    SoapValues values;      // text of each element that holds only text, first one of a name
};

// One pass over the elements of the answer.
void ReadSoapBody(const std::string &body, const std::string &responseName, SoapReply &out)
{
    size_t pos = 0;
    while ((pos = body.find('<', pos)) != std::string::npos) {
        char next = pos + 1 < body.size() ? body[pos + 1] : '\0';
        if (next == '/' || next == '?' || next == '!') {
            ++pos;
            continue;
        }
        size_t nameEnd = body.find_first_of(" \t\r\n/>", pos + 1);
        size_t tagEnd = nameEnd == std::string::npos ? nameEnd : body.find('>', nameEnd);
        if (tagEnd == std::string::npos)
            return;
        std::string name = XmlLocalName(body.substr(pos + 1, nameEnd - pos - 1));
        if (name == responseName)
            out.response = true;
        else if (name == "Fault")
            out.fault = true;
        pos = tagEnd + 1;
        if (body[tagEnd - 1] == '/') {
            out.values.emplace(name, std::string());
            continue;
        }
        size_t textEnd = body.find('<', pos);
        if (textEnd == std::string::npos || body.compare(textEnd, 2, "</") != 0)
            continue;
        size_t closeEnd = body.find('>', textEnd);
        if (closeEnd != std::string::npos && XmlLocalName(body.substr(textEnd + 2, closeEnd - textEnd - 2)) == name)
            out.values.emplace(name, DecodeXmlEntities(body.substr(pos, textEnd - pos)));
    }
}

// The router's error code of a fault, or 0 when the answer names none.
int FaultCode(const SoapReply &reply)
{
    auto it = reply.values.find("errorCode");
    if (it == reply.values.end())
        return 0;
    long code = strtol(it->second.c_str(), nullptr, 10);
    return code > 0 && code < 100000 ? static_cast<int>(code) : 0;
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
    int r = HttpPostSoap(session.ControlUrl(), soapAction, Envelope(action, session.ServiceType(), args),
                         Deadline(session.deadlineMs), kMaxSoapAnswerBytes, http, why);
    if (r != 0 && r != LUMO_UPNP_ERR_BAD_ANSWER) {
        session.down = true;
        LUMORouterDebugLog(3, "(%s:%d)UPnP %s at %s failed: %s (%d); no further request to this gateway until the "
                           "next init", LUMO_POS, action, session.ControlUrl(), why.c_str(), r);
        return Remember(pUpnp, r);
    }
    SoapReply reply;
    if (r == 0)
        ReadSoapBody(http.body, std::string(action) + "Response", reply);
    if (r == 0 && http.status == 200 && reply.response) {
        if (values != nullptr)
            *values = std::move(reply.values);
        return Remember(pUpnp, 0);
    }
    int code = r == 0 && reply.fault ? FaultCode(reply) : 0;
    if (code > 0)
        return Remember(pUpnp, code);
    LUMORouterDebugLog(3, "(%s:%d)UPnP %s at %s: the answer (HTTP %d) is neither its response nor a UPnP error%s%s",
                       LUMO_POS, action, session.ControlUrl(), http.status, why.empty() ? "" : ": ", why.c_str());
    return Remember(pUpnp, LUMO_UPNP_ERR_BAD_ANSWER);
}

}  // namespace upnp
}  // namespace lumo
