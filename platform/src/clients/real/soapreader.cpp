// SOAP answers read with miniupnpc's reply parser (see SoapReader.hpp).
#include "SoapReader.hpp"

#include "lumoplatform/UpnpDescription.hpp"

#include <miniupnpc/upnpreplyparse.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

namespace lumo {
namespace upnp {

namespace {

struct ParsedValues {
    NameValueParserData data;
    ParsedValues(const std::string &body)
    {
        memset(&data, 0, sizeof(data));
        ParseNameValue(body.data(), static_cast<int>(std::min<size_t>(body.size(), INT_MAX)), &data);
    }
    ~ParsedValues() { ClearNameValueList(&data); }
    ParsedValues(const ParsedValues &) = delete;
    ParsedValues &operator=(const ParsedValues &) = delete;
};

const char *const kSpace = " \t\r\n";

std::string Trimmed(const std::string &text)
{
    size_t start = text.find_first_not_of(kSpace);
    if (start == std::string::npos)
        return std::string();
    return text.substr(start, text.find_last_not_of(kSpace) - start + 1);
}

// Where the markup that starts at `pos` ("<!--", "<![CDATA[", "<?", "<!", "</") ends, or npos.
size_t SkipMarkup(const std::string &body, size_t pos)
{
    if (body.compare(pos, 4, "<!--") == 0) {
        size_t end = body.find("-->", pos + 4);
        return end == std::string::npos ? end : end + 3;
    }
    if (body.compare(pos, 9, "<![CDATA[") == 0) {
        size_t end = body.find("]]>", pos + 9);
        return end == std::string::npos ? end : end + 3;
    }
    size_t end = body.find('>', pos + 1);
    return end == std::string::npos ? end : end + 1;
}

// Local names of the elements that start in the body, outside comments and CDATA.
std::set<std::string> StartedElements(const std::string &body)
{
    std::set<std::string> names;
    size_t pos = 0;
    while ((pos = body.find('<', pos)) != std::string::npos) {
        char next = pos + 1 < body.size() ? body[pos + 1] : '\0';
        if (next == '!' || next == '?' || next == '/') {
            pos = SkipMarkup(body, pos);
            continue;
        }
        size_t nameEnd = body.find_first_of(" \t\r\n/>", pos + 1);
        if (nameEnd == std::string::npos)
            break;  // a tag cut off: no element
        names.insert(XmlLocalName(body.substr(pos + 1, nameEnd - pos - 1)));
        pos = nameEnd;
    }
    return names;
}

}  // namespace

void ReadSoapAnswer(const std::string &body, const std::string &responseName, SoapReply &out)
{
    out = SoapReply();
    std::set<std::string> started = StartedElements(body);
    out.response = started.count(responseName) != 0;
    out.fault = started.count("Fault") != 0;
    ParsedValues parsed(body);
    // The parser's list runs from the last element to the first: the first of a name wins.
    for (const NameValue *nv = parsed.data.l_head; nv != nullptr; nv = nv->l_next)
        out.values[nv->name] = Trimmed(DecodeXmlEntities(nv->value));
}

int FaultCode(const SoapReply &reply)
{
    auto it = reply.values.find("errorCode");
    if (it == reply.values.end())
        return 0;
    long code = strtol(it->second.c_str(), nullptr, 10);
    return code > 0 && code < 100000 ? static_cast<int>(code) : 0;
}

}  // namespace upnp
}  // namespace lumo
