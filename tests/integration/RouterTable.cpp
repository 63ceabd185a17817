#include "RouterTable.hpp"

#include "Testbed.hpp"

#include <regex>
#include <sstream>

namespace lumoit {

namespace {

int Upnpc(const std::string &host, std::vector<std::string> args, std::string &out)
{
    args.insert(args.begin(), {"/usr/bin/upnpc", "-u", Testbed::Get().IgdUrl()});
    std::string err;
    return Testbed::Get().Run(host, args, out, &err);
}

}  // namespace

std::vector<RouterMapping> RouterMappings()
{
    std::string out;
    Upnpc("device", {"-l"}, out);
    // " 0 TCP 18081->192.168.77.1:4444  'libminiupnpc' '' 604800"
    static const std::regex row(R"(^\s*\d+\s+(TCP|UDP)\s+(\d+)->([0-9.]+):(\d+)\s+'([^']*)')");
    std::vector<RouterMapping> rows;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (!std::regex_search(line, m, row))
            continue;
        RouterMapping r;
        r.protocol = m[1];
        r.externalPort = std::stoi(m[2]);
        r.client = m[3];
        r.internalPort = std::stoi(m[4]);
        r.description = m[5];
        rows.push_back(r);
    }
    return rows;
}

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

int AddOtherHostMapping(int externalPort, int internalPort, const std::string &protocol)
{
    std::string out;
    Upnpc("router", {"-a", Testbed::Get().RouterLanIp(), std::to_string(internalPort), std::to_string(externalPort),
                     protocol},
          out);
    // upnpc exits 0 even when the router refused; the table tells.
    const RouterMapping *m = FindMapping(RouterMappings(), protocol, externalPort);
    return m && m->client == Testbed::Get().RouterLanIp() ? 0 : -1;
}

void RemoveMappingEverywhere(int externalPort, const std::string &protocol)
{
    std::string out;
    for (const char *host : {"device", "router"})
        Upnpc(host, {"-d", std::to_string(externalPort), protocol}, out);
}

std::string FetchDescription()
{
    std::string out;
    Testbed::Get().Run("device", {"/usr/bin/curl", "-s", "-m", "3", Testbed::Get().IgdUrl()}, out);
    return out;
}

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
