// The request text of the port-check protocol: router ports joined by ",", a "-" in front of a
// UDP port ("80,-53,443"), at most 125 entries, no addresses.
#ifndef PORTCHECKD_REQUEST_HPP
#define PORTCHECKD_REQUEST_HPP

#include "lumoportmap/PortCheckProtocol.h"

#include <string>
#include <vector>

namespace portcheck {

struct PortEntry {
    int port = 0;
    bool udp = false;
    bool operator==(const PortEntry &o) const { return port == o.port && udp == o.udp; }
};

// The most ports one request may name.
const int kProtocolMaxPorts = LUMO_PORTCHECK_MAX_PORTS;
// A request text longer than this, line end included, is refused without being read further
// (125 entries of "-65535" and their commas, with room for a line end).
const size_t kMaxRequestBytes = LUMO_PORTCHECK_MAX_REQUEST_BYTES;

// The text of a request part for the log: printable ASCII as it is, anything else as \xHH, so
// no client byte can forge a line or a terminal sequence. At most `limit` bytes of the input.
std::string LogSafe(const std::string &raw, size_t limit);

enum class ParseResult { Ok, Empty, Malformed, TooManyPorts };

// Parses a whole request text (a trailing "\n" or "\r\n" is allowed). Repeated entries are
// kept once. On anything but Ok, `out` is empty and `why` names the fault.
ParseResult ParseRequest(const std::string &text, int maxPorts, std::vector<PortEntry> &out, std::string &why);

}  // namespace portcheck

#endif
