// Router-script jobs that a rule list needs on the router at a gateway.
//
// Counted per item of each enabled rule's router ports ("r_port"): a single port is one
// "PF add port" job; a range is one "PF add range" job when the descriptor has a range page,
// else one "PF add port" job per port of the range. A rule for both protocols ("all") needs
// each job twice unless every page of the descriptor takes both protocols at once ("tcp_udp").
// Disabled rules add nothing to the router.
#include "lumoplatform/lumopf.h"
#include "lumoplatform/lumopfconf.h"
#include "lumoplatform/lumorouterdb.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <strings.h>

namespace {

using ConfPtr = lumo::PfConfPtr;
using ScriptPtr = lumo::RouterScriptPtr;

struct PageInfo {
    bool hasRangePage = false;
    bool allPagesBothProtocols = true;
    int pages = 0;
};

struct JobCount {
    long ports = 0;
    long ranges = 0;
};

int Fail(int code)
{
    VLIBCErrSet(code);
    return -1;
}

PageInfo ReadPages(const LUMO_PF_CONF *desc)
{
    PageInfo info;
    for (const LUMO_PF_CONF *p = desc; p; p = p->pNext) {
        bool portPage = strcmp(p->szSection, "PF port page") == 0;
        bool rangePage = strcmp(p->szSection, "PF range page") == 0;
        if ((!portPage && !rangePage) || p->pHash == nullptr)
            continue;
        ++info.pages;
        info.hasRangePage = info.hasRangePage || rangePage;
        if (VLIBCSzHashGetValue(p->pHash, "tcp_udp") == nullptr)
            info.allPagesBothProtocols = false;
    }
    if (info.pages == 0)
        info.allPagesBothProtocols = false;
    return info;
}

bool ParsePort(const std::string &text, int &port)
{
    size_t b = text.find_first_not_of(" \t");
    size_t e = text.find_last_not_of(" \t");
    if (b == std::string::npos)
        return false;
    std::string digits = text.substr(b, e - b + 1);
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 5)
        return false;
    port = atoi(digits.c_str());
    return LUMOPFIsValidPortNo(port) != 0;
}

// Adds the jobs of one port item ("80" or "5000-5010") times the protocol factor.
bool CountItem(const std::string &item, const PageInfo &pages, int factor, JobCount &count)
{
    size_t dash = item.find('-');
    int first = 0, last = 0;
    if (dash == std::string::npos) {
        if (!ParsePort(item, first))
            return false;
        count.ports += factor;
        return true;
    }
    if (!ParsePort(item.substr(0, dash), first) || !ParsePort(item.substr(dash + 1), last) || last < first)
        return false;
    if (first == last)
        count.ports += factor;
    else if (pages.hasRangePage)
        count.ranges += factor;
    else
        count.ports += static_cast<long>(last - first + 1) * factor;
    return true;
}

bool CountRule(const LUMO_PF_CONF *rule, const PageInfo &pages, JobCount &count)
{
    if (rule->pHash == nullptr)
        return false;
    const char *enabled = VLIBCSzHashGetValue(rule->pHash, "enabled");
    const char *ports = VLIBCSzHashGetValue(rule->pHash, "r_port");
    const char *protocol = VLIBCSzHashGetValue(rule->pHash, "protocol name");
    if (enabled == nullptr || ports == nullptr || protocol == nullptr)
        return false;
    if (strcmp(enabled, "1") != 0)
        return true;
    int factor = (strcasecmp(protocol, "all") == 0 && !pages.allPagesBothProtocols) ? 2 : 1;
    std::string text(ports);
    if (text.find_first_not_of(" \t") == std::string::npos)
        return true;  // no router port, nothing to add
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        if (comma == std::string::npos)
            comma = text.size();
        if (!CountItem(text.substr(pos, comma - pos), pages, factor, count))
            return false;
        pos = comma + 1;
    }
    return true;
}

const LUMO_PF_CONF *FindSection(const LUMO_PF_CONF *list, const char *name)
{
    for (const LUMO_PF_CONF *p = list; p; p = p->pNext)
        if (strcmp(p->szSection, name) == 0)
            return p;
    return nullptr;
}

}  // namespace

extern "C" int LUMOPFCountJobNumber(const LUMO_PF_CONF *pConf, const char *szGwRouterIP, const char *szJobName)
{
    if (szGwRouterIP == nullptr || szJobName == nullptr)
        return Fail(VLIBC_ERR_BAD_PARAMETER);
    bool portJobs = strcmp(szJobName, "PF add port") == 0;
    if (!portJobs && strcmp(szJobName, "PF add range") != 0)
        return Fail(VLIBC_ERR_BAD_PARAMETER);

    ConfPtr routerConf(LUMOPFGwRouterConfGet());
    if (!routerConf)
        return -1;
    const LUMO_PF_CONF *section = FindSection(routerConf.get(), szGwRouterIP);
    if (section == nullptr)
        return Fail(VLIBC_ERR_NOT_FOUND);
    LUMO_PF_CONF *descRaw = nullptr;
    LUMO_ROUTER_SCRIPT *opsRaw = nullptr;
    if (LUMOPFRouterDBLoadDescAndOpsByIp(section, &descRaw, &opsRaw) < 0)
        return -1;
    ConfPtr desc(descRaw);
    ScriptPtr ops(opsRaw);

    PageInfo pages = ReadPages(desc.get());
    JobCount count;
    for (const LUMO_PF_CONF *rule = pConf; rule; rule = rule->pNext)
        if (!CountRule(rule, pages, count))
            return Fail(VLIBC_ERR_FORMAT);
    long n = portJobs ? count.ports : count.ranges;
    return n > 0x7fffffff ? Fail(VLIBC_ERR_FORMAT) : static_cast<int>(n);
}
