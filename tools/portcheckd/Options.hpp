// Command line of portcheckd.
#ifndef PORTCHECKD_OPTIONS_HPP
#define PORTCHECKD_OPTIONS_HPP

#include <string>

namespace portcheck {

struct Options {
    std::string listenAddress = "0.0.0.0";
    int port = 82;
    int maxPorts = 125;              // ports one request may name
    int maxClientConnections = 4;    // requests of one client address in progress at once
    int maxClientRequests = 30;      // requests of one client address per minute
    int maxConnections = 512;        // requests in progress at once, all clients
    int maxProbes = 1024;            // TCP probes in flight at once, all clients
    int readTimeoutMs = 5000;        // for the whole request text to arrive
    int probeTimeoutMs = 3000;       // for one TCP connection to be taken
    int requestTimeoutMs = 30000;    // for all probes of one request
    bool verbose = false;
};

enum class ParseOutcome { Run, Help, Version, Error };

// Fills `options` from the arguments; on Error, `error` says what was wrong.
ParseOutcome ParseOptions(int argc, char **argv, Options &options, std::string &error);
const char *HelpText();

}  // namespace portcheck

#endif
