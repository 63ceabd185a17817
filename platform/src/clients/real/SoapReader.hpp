// Reading a SOAP answer of a gateway. miniupnpc's reply parser gives the text of each element
// that holds only text; what it leaves to its caller (is this the action's response or a fault,
// white space around values, entities) is done here.
#ifndef LUMOPLATFORM_REAL_SOAPREADER_HPP
#define LUMOPLATFORM_REAL_SOAPREADER_HPP

#include <map>
#include <string>

namespace lumo {
namespace upnp {

using SoapValues = std::map<std::string, std::string>;

struct SoapReply {
    bool response = false;  // an element of the response's name starts somewhere in the body
    bool fault = false;     // a Fault element does
    // Text of each element holding only text, by local name: the first of a name in the
    // document, trimmed of white space, entities decoded. Nothing inside a comment counts.
    SoapValues values;
};

// `responseName` is the local name of the action's response ("AddPortMappingResponse").
void ReadSoapAnswer(const std::string &body, const std::string &responseName, SoapReply &out);

// The router's error code of a fault (its errorCode), or 0 when the answer names none.
int FaultCode(const SoapReply &reply);

}  // namespace upnp
}  // namespace lumo

#endif
