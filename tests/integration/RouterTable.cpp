/*
 * Runs command-line tools on the testbed's hosts and turns their text output into values the tests
 * can compare. Mappings are added and removed through one upnpc wrapper, and an add counts as done
 * only once the table, listed again from the device, shows it. Nothing is cached, so each listing
 * is a fresh query.
 */
#include "RouterTable.hpp"

#include "Testbed.hpp"

#include <cstdio>
#include <sstream>

namespace lumoit {

namespace {

// Returns what Run returns and drops the error text; callers here ignore the result and judge by
// the output or the table.
int Upnpc(const std::string &host, std::vector<std::string> args, std::string &out)
{
    args.insert(args.begin(), {"/usr/bin/upnpc", "-u", Testbed::Get().IgdUrl()});
    std::string err;
    return Testbed::Get().Run(host, args, out, &err);
}

}  // namespace

// Lines that don't parse as a mapping are skipped, so a listing that failed without output looks
// the same as an empty table.
std::vector<RouterMapping> RouterMappings()
{
    std::string out;
    Upnpc("device", {"-l"}, out);
    // " 0 TCP 18081->192.168.77.1:4444  'libminiupnpc' '' 604800"
    std::vector<RouterMapping> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        int index = 0, ext = 0, in = 0, used = 0;
        char proto[8] = {0}, client[64] = {0};
        // The widths 7 and 63 leave room for the terminator. %n isn't counted, hence 5, and the
        // space before it moves `used` past the padding to the opening quote of the description.
        if (sscanf(line.c_str(), " %d %7s %d->%63[0-9.]:%d %n", &index, proto, &ext, client, &in, &used) != 5)
            continue;
        if (std::string(proto) != "TCP" && std::string(proto) != "UDP")
            continue;
        RouterMapping r;
        r.protocol = proto;
        r.externalPort = ext;
        r.client = client;
        r.internalPort = in;
        std::string rest = line.substr(static_cast<size_t>(used));
        if (rest.size() >= 2 && rest[0] == '\'') {
            size_t close = rest.find('\'', 1);
            // For 'libminiupnpc' the closing quote is at 13, so 12 characters are taken from 1.
            // Without a closing quote the rest of the line is taken.
            r.description = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        }
        rows.push_back(r);
    }
    return rows;
}

// The result points into `rows`, so it lasts only as long as that vector stays unchanged. The
// protocol match is case-sensitive: pass "TCP", not "tcp".
const RouterMapping *FindMapping(const std::vector<RouterMapping> &rows, const std::string &protocol,
                                 int externalPort)
{
    for (const RouterMapping &r : rows)
        if (r.protocol == protocol && r.externalPort == externalPort)
            return &r;
    return nullptr;
}

std::string Describe(const std::vector<RouterMapping> &rows)
{
    std::string out = "router table:";
    for (const RouterMapping &r : rows)
        out += " [" + r.protocol + " " + std::to_string(r.externalPort) + "->" + r.client + ":" +
               std::to_string(r.internalPort) + " '" + r.description + "']";
    return out;
}

namespace {

// Maps externalPort from `host` to its address `client`; 0 when the router's table shows it so.
int AddMappingWithUpnpc(const std::string &host, const std::string &client, int externalPort, int internalPort,
                        const std::string &protocol)
{
    std::string out;
    // upnpc takes the internal port first, the reverse of this function's parameters: external
    // 18701 to internal 4444 is passed as 4444 18701.
    Upnpc(host, {"-a", client, std::to_string(internalPort), std::to_string(externalPort), protocol}, out);
    // upnpc exits 0 even when the router refused; the table tells.
    std::vector<RouterMapping> rows = RouterMappings();
    const RouterMapping *m = FindMapping(rows, protocol, externalPort);
    // Client and internal port must match too, since the external port may already be held by
    // another host's mapping.
    return m && m->client == client && m->internalPort == internalPort ? 0 : -1;
}

}  // namespace

int AddOtherHostMapping(int externalPort, int internalPort, const std::string &protocol)
{
    return AddMappingWithUpnpc("router", Testbed::Get().RouterLanIp(), externalPort, internalPort, protocol);
}

int AddDeviceMappingWithUpnpc(int externalPort, int internalPort, const std::string &protocol)
{
    return AddMappingWithUpnpc("device", Testbed::Get().DeviceIp(), externalPort, internalPort, protocol);
}

void RemoveMappingEverywhere(int externalPort, const std::string &protocol)
{
    std::string out;
    // The owner isn't known here, so both hosts ask in turn.
    for (const char *host : {"device", "router"})
        Upnpc(host, {"-d", std::to_string(externalPort), protocol}, out);
}

std::string FetchDescription()
{
    std::string out;
    Testbed::Get().Run("device", {"/usr/bin/curl", "-s", "-m", "3", Testbed::Get().IgdUrl()}, out);
    return out;
}

// The opening tag must match exactly, without attributes. A missing or unclosed element gives an
// empty string, as an empty element does.
std::string FirstElementText(const std::string &xml, const std::string &tag)
{
    std::string open = "<" + tag + ">", close = "</" + tag + ">";
    size_t start = xml.find(open);
    if (start == std::string::npos)
        return std::string();
    start += open.size();
    size_t end = xml.find(close, start);
    return end == std::string::npos ? std::string() : xml.substr(start, end - start);
}

}  // namespace lumoit
