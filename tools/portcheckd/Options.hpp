// Command line of portcheckd.
#ifndef PORTCHECKD_OPTIONS_HPP
#define PORTCHECKD_OPTIONS_HPP

#include "lumoportmap/PortCheckProtocol.h"

#include <string>

namespace portcheck {

struct Options {
    std::string listenAddress = "0.0.0.0";
    int port = 82;
    int maxPorts = LUMO_PORTCHECK_MAX_PORTS;                          // ports one request may name
    int maxClientConnections = LUMO_PORTCHECK_REQUESTS_AT_ONCE;      // one address, in progress at once
    int maxClientRequests = LUMO_PORTCHECK_REQUESTS_PER_MINUTE;      // one address, per minute
    int maxNetworkConnections = 16;  // one network (/24, /56), in progress at once
    int maxConnections = 512;        // requests in progress at once, all clients
    int maxProbes = 1024;            // TCP probes in flight at once, all clients
    int readTimeoutMs = 5000;        // for the whole request text to arrive
    int probeTimeoutMs = LUMO_PORTCHECK_PROBE_TIMEOUT_MS;      // for one TCP connection to be taken
    int requestTimeoutMs = LUMO_PORTCHECK_REQUEST_TIMEOUT_MS;  // for all probes of one request
    bool verbose = false;
};

enum class ParseOutcome { Run, Help, Version, Error };

// Fills `options` from the arguments; on Error, `error` says what was wrong.
ParseOutcome ParseOptions(int argc, char **argv, Options &options, std::string &error);
const char *HelpText();

}  // namespace portcheck

#endif
