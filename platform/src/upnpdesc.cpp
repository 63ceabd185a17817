// A small reader for UPnP description documents: just enough XML (elements, text, entities,
// CDATA, comments, processing instructions) to take the root device's identity texts.
#include "lumoplatform/UpnpDescription.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumo {
namespace {

// Takes manufacturer, model name and model number out of a UPnP description in one forward pass.
// ParseUpnpDeviceIdentity checks the input and gives the document to a fresh IdentityReader, whose
// Read alternates between stretches of text and markup. Tags maintain a stack of open element
// names, and Text uses that stack to decide whether a piece belongs to a wanted field. Plain text
// first goes through DecodeXmlEntities, which turns numeric references into UTF-8 with AppendUtf8;
// CDATA is taken as it stands.
void AppendUtf8(std::string &out, unsigned long cp)
{
    if (cp == 0 || cp > 0x10FFFF)
        return;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Longest entity read: "&#x10FFFF;" and the named ones fit.
const size_t kMaxEntityLength = 10;

}  // namespace

std::string XmlLocalName(const std::string &name)
{
    size_t colon = name.rfind(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Works in one pass from left to right and does not look again at what it decoded: "&amp;lt;"
// gives "&lt;", not "<". An "&" that starts no known entity is copied as it is, and reading goes
// on with the next character.
std::string DecodeXmlEntities(const std::string &raw)
{
    static const struct {
        const char *name;
        char value;
    } kNamed[] = {{"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
    std::string out;
    size_t i = 0;
    while (i < raw.size()) {
        // Only a short stretch is searched for the ";": a text of many "&" stays linear.
        size_t semi = std::string::npos;
        if (raw[i] == '&') {
            // The window counts the "&" itself, so the ";" may stand at most 10 characters after
            // it.
            size_t window = std::min(raw.size() - i, kMaxEntityLength + 1);
            const void *found = memchr(raw.data() + i, ';', window);
            semi = found ? static_cast<size_t>(static_cast<const char *>(found) - raw.data()) : std::string::npos;
        }
        if (semi == std::string::npos) {
            out += raw[i++];
            continue;
        }
        std::string entity = raw.substr(i + 1, semi - i - 1);
        bool decoded = false;
        if (entity.size() > 1 && entity[0] == '#') {
            bool hex = entity[1] == 'x' || entity[1] == 'X';
            const char *digits = entity.c_str() + (hex ? 2 : 1);
            char *end = nullptr;
            unsigned long cp = strtoul(digits, &end, hex ? 16 : 10);
            // There must be something after the "#" or "#x", and the number must use all of it:
            // "&#65;" gives "A", while "&#6x;" stays as text. A number that AppendUtf8 drops, such
            // as 0, still counts as decoded and vanishes.
            if (*digits != '\0' && end != nullptr && *end == '\0') {
                AppendUtf8(out, cp);
                decoded = true;
            }
        } else {
            for (const auto &named : kNamed) {
                if (entity == named.name) {
                    out += named.value;
                    decoded = true;
                    break;
                }
            }
        }
        if (decoded)
            i = semi + 1;
        else
            out += raw[i++];
    }
    return out;
}

namespace {

std::string Trim(const std::string &text)
{
    const char *space = " \t\r\n";
    size_t first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(space);
    return text.substr(first, last - first + 1);
}

// Holds the state of one pass and never resets it, so each document needs its own object.
class IdentityReader {
public:
    IdentityReader(const char *xml, size_t len) : doc_(xml, len) {}

    bool Read(UpnpDeviceIdentity &out)
    {
        // Each round moves pos_ forward or ends the loop. Markup gives false when a construct is
        // not closed, a tag has no name or an end tag does not match.
        while (pos_ < doc_.size()) {
            if (doc_[pos_] != '<') {
                size_t next = doc_.find('<', pos_);
                if (next == std::string::npos)
                    next = doc_.size();
                Text(DecodeXmlEntities(doc_.substr(pos_, next - pos_)));
                pos_ = next;
            } else if (!Markup()) {
                break;
            }
        }
        // A document cut short keeps what it said; one whose elements do not nest is not trusted.
        if (!sawRootDevice_ || (mismatched_ && !doneRootDevice_))
            return false;
        // Trimming waits until the pieces are joined, so blanks between two pieces of a field
        // survive.
        out.manufacturer = Trim(manufacturer_);
        out.modelName = Trim(modelName_);
        out.modelNumber = Trim(modelNumber_);
        return true;
    }

private:
    bool StartsWith(const char *prefix) const { return doc_.compare(pos_, strlen(prefix), prefix) == 0; }

    // Skips to just after the terminator; false when it is missing.
    bool SkipPast(const char *terminator)
    {
        size_t end = doc_.find(terminator, pos_);
        if (end == std::string::npos)
            return false;
        pos_ = end + strlen(terminator);
        return true;
    }

    bool Markup()
    {
        // The order counts: comments and CDATA also begin with "<!" and may hold a ">", so they
        // are tested before the general case, which stops at the first ">".
        if (StartsWith("<!--"))
            return SkipPast("-->");
        if (StartsWith("<![CDATA[")) {
            size_t start = pos_ + 9;
            size_t end = doc_.find("]]>", start);
            if (end == std::string::npos)
                return false;
            Text(doc_.substr(start, end - start));
            pos_ = end + 3;
            return true;
        }
        if (StartsWith("<?"))
            return SkipPast("?>");
        if (StartsWith("<!"))
            return SkipPast(">");
        if (StartsWith("</"))
            return EndTag();
        return StartTag();
    }

    // The end of a tag, ignoring '>' inside quoted attribute values.
    size_t TagEnd(size_t from) const
    {
        char quote = 0;
        for (size_t i = from; i < doc_.size(); ++i) {
            char c = doc_[i];
            if (quote != 0) {
                if (c == quote)
                    quote = 0;
            } else if (c == '"' || c == '\'') {
                quote = c;
            } else if (c == '>') {
                return i;
            }
        }
        return std::string::npos;
    }

    bool StartTag()
    {
        size_t end = TagEnd(pos_ + 1);
        if (end == std::string::npos)
            return false;
        size_t nameEnd = doc_.find_first_of(" \t\r\n/>", pos_ + 1);
        std::string name = XmlLocalName(doc_.substr(pos_ + 1, nameEnd - pos_ - 1));
        bool selfClosing = doc_[end - 1] == '/';
        pos_ = end + 1;
        if (name.empty())
            return false;
        // An element closed within its own tag stays off the stack, since no end tag will take it
        // off again. So "<device/>" under root does not count as a root device.
        if (!selfClosing) {
            stack_.push_back(name);
            if (stack_.size() == 2 && stack_[0] == "root" && name == "device")
                sawRootDevice_ = true;
        }
        return true;
    }

    bool EndTag()
    {
        size_t end = doc_.find('>', pos_);
        if (end == std::string::npos)
            return false;
        std::string name = Trim(XmlLocalName(doc_.substr(pos_ + 2, end - pos_ - 2)));
        pos_ = end + 1;
        // After a wrong end tag the stack no longer tells where the reader is, so reading stops.
        // Read still accepts the result if the root device was closed before.
        if (stack_.empty() || stack_.back() != name) {
            mismatched_ = true;
            return false;
        }
        stack_.pop_back();
        // Only the first root device counts.
        if (stack_.size() == 1 && name == "device")
            doneRootDevice_ = true;
        return true;
    }

    // Depth 3 means a direct child of the root device. The manufacturer of an embedded device lies
    // deeper, for example at depth 5 as root, device, deviceList, device, manufacturer, and is
    // passed over.
    void Text(const std::string &text)
    {
        if (doneRootDevice_ || stack_.size() != 3 || stack_[0] != "root" || stack_[1] != "device")
            return;
        const std::string &field = stack_[2];
        // The text is appended because a field can arrive in pieces: "AB<!-- x -->12" comes as
        // "AB" and "12" and gives "AB12".
        if (field == "manufacturer")
            manufacturer_ += text;
        else if (field == "modelName")
            modelName_ += text;
        else if (field == "modelNumber")
            modelNumber_ += text;
    }

    std::string doc_;
    size_t pos_ = 0;
    std::vector<std::string> stack_;
    bool sawRootDevice_ = false;
    bool doneRootDevice_ = false;
    bool mismatched_ = false;
    std::string manufacturer_;
    std::string modelName_;
    std::string modelNumber_;
};

}  // namespace

bool ParseUpnpDeviceIdentity(const char *xml, size_t len, UpnpDeviceIdentity &out)
{
    // Cleared before any test, so after a false return out holds nothing from an earlier call.
    out = UpnpDeviceIdentity();
    if (xml == nullptr || len > kMaxUpnpDescriptionBytes)
        return false;
    return IdentityReader(xml, len).Read(out);
}

}  // namespace lumo
