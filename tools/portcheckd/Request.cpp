/*
 * Checks a client's request text strictly and turns it into a list of distinct ports, or into a
 * reason fit for the log. ParseRequest splits the text at commas and hands each number to
 * ParsePort; client text quoted in a reason goes through LogSafe first. Nothing is kept between
 * calls.
 */
#include "Request.hpp"

#include <algorithm>

namespace portcheck {

namespace {

// A port number: 1 to 65535 in plain decimal, no sign, no leading zero.
bool ParsePort(const std::string &digits, int &port)
{
    // At most five digits keep the value at 99999 or less, so it cannot overflow an int; "65536"
    // passes here and fails the range test after the loop.
    if (digits.empty() || digits.size() > 5 || digits[0] == '0')
        return false;
    int value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535)
        return false;
    port = value;
    return true;
}

}  // namespace

std::string LogSafe(const std::string &raw, size_t limit)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < raw.size() && i < limit; ++i) {
        unsigned char c = static_cast<unsigned char>(raw[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\' && c != '"') {
            out += static_cast<char>(c);
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
        }
    }
    return out;
}

ParseResult ParseRequest(const std::string &raw, int maxPorts, std::vector<PortEntry> &out, std::string &why)
{
    out.clear();
    std::string text = raw;
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    if (text.empty()) {
        why = "empty request";
        return ParseResult::Empty;
    }
    std::vector<PortEntry> entries;
    size_t pos = 0;
    for (;;) {
        size_t comma = text.find(',', pos);
        // A comma at the end leaves one more, empty item, so "80," is malformed just as ",80" is.
        std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        PortEntry e;
        e.udp = !item.empty() && item[0] == '-';
        if (!ParsePort(e.udp ? item.substr(1) : item, e.port)) {
            why = "bad entry \"" + LogSafe(item, 16) + "\"";
            return ParseResult::Malformed;
        }
        // Repeats are removed before the count is checked: "80,80,-80" makes two entries, TCP 80
        // and UDP 80.
        if (std::find(entries.begin(), entries.end(), e) == entries.end())
            entries.push_back(e);
        if (static_cast<int>(entries.size()) > maxPorts) {
            why = "more than " + std::to_string(maxPorts) + " ports";
            return ParseResult::TooManyPorts;
        }
        if (comma == std::string::npos)
            break;
        pos = comma + 1;
    }
    out = std::move(entries);
    return ParseResult::Ok;
}

}  // namespace portcheck
