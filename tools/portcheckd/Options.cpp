/*
 * Turns the command line into Options with getopt_long and supplies the help text. The numeric
 * long options come from one table whose row gives the name, the target member and the range, and
 * the row's index becomes the code getopt returns. Parsing stops at the first error, help or
 * version request, with earlier options already stored, so the values are complete only when the
 * outcome is Run. Members not named on the command line keep what the caller put there.
 */
#include "Options.hpp"

#include "Request.hpp"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace portcheck {

namespace {

// The whole text must be a decimal number within the inclusive range; out is left alone on
// failure. strtol skips leading blanks and takes a sign, so " 80" and "+80" pass.
bool ParseInt(const char *text, int low, int high, int &out)
{
    if (text == nullptr || *text == '\0')
        return false;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    // "80x" stops at the x and "abc" at its first letter, so both fail here. A number too large
    // for long is clamped to its limit, which lies above every upper bound in the table below.
    if (*end != '\0' || value < low || value > high)
        return false;
    out = static_cast<int>(value);
    return true;
}

// The member pointer lets one piece of code store into whichever int of Options the row names.
// Both bounds are inclusive.
struct IntOption {
    const char *name;
    int Options::*field;
    int low;
    int high;
};

// A new numeric option needs a row here and an entry in HelpText, which repeats the ranges by
// hand. The range of port is also written out in the 'p' case below, so change the two together.
const IntOption kIntOptions[] = {
    {"port", &Options::port, 1, 65535},
    {"max-ports", &Options::maxPorts, 1, kProtocolMaxPorts},
    {"max-client-connections", &Options::maxClientConnections, 1, 1024},
    {"max-client-requests", &Options::maxClientRequests, 1, 100000},
    {"max-network-connections", &Options::maxNetworkConnections, 1, 65536},
    {"max-connections", &Options::maxConnections, 1, 65536},
    {"max-probes", &Options::maxProbes, 1, 65536},
    {"read-timeout", &Options::readTimeoutMs, 100, 600000},
    {"probe-timeout", &Options::probeTimeoutMs, 100, 600000},
    {"request-timeout", &Options::requestTimeoutMs, 100, 3600000},
};

}  // namespace

ParseOutcome ParseOptions(int argc, char **argv, Options &options, std::string &error)
{
    // Row i gets code 1000 + i, so port is 1000 and max-ports 1001. Character codes stay below
    // that, so the switch can tell the two kinds apart.
    const int kFirstInt = 1000;  // above every short option character
    std::vector<struct option> longOptions = {
        {"listen", required_argument, nullptr, 'l'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
    };
    const int nInt = static_cast<int>(sizeof(kIntOptions) / sizeof(kIntOptions[0]));
    for (int i = 0; i < nInt; ++i)
        longOptions.push_back({kIntOptions[i].name, required_argument, nullptr, kFirstInt + i});
    // getopt_long finds the end of the table by this zeroed entry.
    longOptions.push_back({nullptr, 0, nullptr, 0});

    optind = 0;  // 0: GNU getopt starts over completely, also after an earlier early return
    // Keeps getopt from printing its own messages; the caller gets the text through error.
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, "l:p:vhV", longOptions.data(), nullptr)) != -1) {
        switch (c) {
        case 'l': {
            unsigned char addr[16];
            // Only numeric addresses pass; a host name is refused. The parsed bytes serve as a
            // check alone, and the text itself is stored.
            if (inet_pton(AF_INET, optarg, addr) != 1 && inet_pton(AF_INET6, optarg, addr) != 1) {
                error = std::string("--listen needs an IPv4 or IPv6 address, not \"") + optarg + "\"";
                return ParseOutcome::Error;
            }
            options.listenAddress = optarg;
            break;
        }
        // Only the short form arrives here; --port has a table row and goes through the default
        // branch. Both store into the same member, so the last one given wins.
        case 'p':
            if (!ParseInt(optarg, 1, 65535, options.port)) {
                error = std::string("--port needs a number from 1 to 65535, not \"") + optarg + "\"";
                return ParseOutcome::Error;
            }
            break;
        case 'v':
            options.verbose = true;
            break;
        // Returns at once, so later arguments go unchecked: "--help --port x" gives Help, while
        // "--port x --help" is an error.
        case 'h':
            return ParseOutcome::Help;
        case 'V':
            return ParseOutcome::Version;
        case '?':
            // An unknown short option leaves its character in optopt. An unknown long one leaves 0
            // there, and optind has already moved past it, so its text is the argument before.
            error = optopt ? std::string("unknown option -") + static_cast<char>(optopt)
                           : std::string("unknown option ") + argv[optind - 1];
            return ParseOutcome::Error;
        default: {
            // The other codes have cases of their own, so c is at least 1000 here and the
            // difference is a valid index: 1003 picks row 3, max-client-requests.
            const IntOption &o = kIntOptions[c - kFirstInt];
            if (!ParseInt(optarg, o.low, o.high, options.*o.field)) {
                error = std::string("--") + o.name + " needs a number from " + std::to_string(o.low) + " to " +
                        std::to_string(o.high) + ", not \"" + optarg + "\"";
                return ParseOutcome::Error;
            }
        }
        }
    }
    // GNU getopt normally moves plain arguments behind the options, so one left over is found here
    // even if it stood first.
    if (optind < argc) {
        error = std::string("unexpected argument \"") + argv[optind] + "\"";
        return ParseOutcome::Error;
    }
    return ParseOutcome::Run;
}

// Returns a string literal, so the caller must not free it. Defaults and ranges are typed out in
// the text and do not follow the code, so a changed limit has to be changed here too.
const char *HelpText()
{
    // The text starts right after the parenthesis so that the output has no blank first line, and
    // the raw literal lets quotes stand unescaped.
    return R"(NAME
    portcheckd - port-check server: reaches the ports a device asks for, at that device

SYNOPSIS
    portcheckd [--listen ADDRESS] [--port PORT] [LIMIT OPTIONS] [--verbose]
    portcheckd --help | --version

DESCRIPTION
    portcheckd proves to a device behind a router that the router forwards its ports. It
    listens for TCP connections; each connection carries one request text naming router
    ports. The server then reaches every named port at the address the connection came
    from: a TCP connection for a plain port, one UDP datagram (sent twice, one second
    apart) for a port written with a leading "-". The device counts a port as forwarded
    when the connection or the datagram arrives.

    The server never reaches any other address than the requester's: a request holds ports
    only, and its target is the connection's peer, which a TCP handshake has proved. It is
    no tool to scan or flood third parties.

PROTOCOL
    The client connects, writes the text and closes its side (or ends the text with a
    newline). Entries are decimal ports from 1 to 65535 joined by "," without spaces, for
    example "80,443,-53". At most 125 entries (--max-ports); repeated entries are reached
    once. Nothing is written back. A text that is empty, malformed, longer than 1024 bytes
    (its line end included) or names too many ports is refused whole and nothing is
    reached. Each request's datagrams go out from a source port of its own.

OPTIONS
    -l, --listen ADDRESS
        IPv4 or IPv6 address to listen on (default 0.0.0.0; "::" takes both). Probes and
        datagrams leave from the address the request came in on.
    -p, --port PORT
        TCP port to listen on (default 82).
    -v, --verbose
        Also log every accepted connection.
    -h, --help
        Show this text and exit.
    -V, --version
        Print the version and exit.

LIMIT OPTIONS
    --max-ports N
        Ports one request may name, 1 to 125 (default 125).
    --max-client-connections N
        Requests of one client address in progress at once (default 4); further
        connections of that address are closed at once.
    --max-client-requests N
        Requests of one client address per minute (default 30); further connections in
        that minute are closed at once.
    --max-network-connections N
        Requests in progress at once from one client network, the /24 of an IPv4 address
        or the /56 of an IPv6 one (default 16), so that many addresses of one network
        cannot take every slot.
    --max-connections N
        Requests in progress at once over all clients (default 512).
    --max-probes N
        TCP probes in flight at once over all clients (default 1024); requests take turns,
        so one large request never holds up the others.
    --read-timeout MS
        Time for the whole request text to arrive (default 5000).
    --probe-timeout MS
        Time for one TCP probe to be answered (default 3000).
    --request-timeout MS
        Time for all probes of one request (default 30000); probes not started by then are
        dropped.

LOGGING
    One line per request on standard error (the journal under systemd): the client, the
    ports asked for, and how many TCP ports took the connection, refused it or did not
    answer, and how many UDP datagrams went out. Refused connections are logged once per
    client and minute with a count.

EXIT STATUS
    0 after SIGTERM or SIGINT, 1 when the server cannot start, 2 for bad arguments.

EXAMPLES
    portcheckd --port 8082
    printf '80,443,-53' | nc -q1 SERVER 82
)";
}

}  // namespace portcheck
