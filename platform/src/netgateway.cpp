// Default gateway and its interface from the routing table (/proc/net/route under the root prefix).
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

struct DefaultRoute {
    std::string iface;
    unsigned long gateway = 0;
};

const unsigned kRouteUp = 0x0001;
const unsigned kRouteGateway = 0x0002;

// The first usable default route: destination 0, mask 0, up, with a gateway. The kernel lists
// routes of one prefix by ascending metric, so the first is the one it uses.
bool FindDefaultRoute(DefaultRoute &out)
{
    std::ifstream in(lumo::RootPath("/proc/net/route"));
    if (!in) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return false;
    }
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
        if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask))
            continue;
        unsigned long d = strtoul(dest.c_str(), nullptr, 16);
        unsigned long g = strtoul(gateway.c_str(), nullptr, 16);
        unsigned long f = strtoul(flags.c_str(), nullptr, 16);
        unsigned long m = strtoul(mask.c_str(), nullptr, 16);
        if (d == 0 && m == 0 && (f & kRouteUp) && (f & kRouteGateway) && g != 0) {
            out.iface = iface;
            out.gateway = g;
            return true;
        }
    }
    VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
    return false;
}

// A cut interface name or address would name something else: refuse instead.
int CopyWhole(const std::string &text, char *szOut, int nSize)
{
    if (text.size() >= static_cast<size_t>(nSize)) {
        VLIBCErrSet(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    snprintf(szOut, static_cast<size_t>(nSize), "%s", text.c_str());
    return 0;
}

}  // namespace

extern "C" int LUMONetDefaultGatewayGet(char *szOut, int nSize)
{
    if (szOut == nullptr || nSize < 1) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    DefaultRoute route;
    if (!FindDefaultRoute(route))
        return -1;
    struct in_addr addr;
    addr.s_addr = static_cast<in_addr_t>(route.gateway);  // the table holds network byte order
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &addr, text, sizeof(text)) == nullptr) {
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return -1;
    }
    return CopyWhole(text, szOut, nSize);
}

extern "C" int LUMONetDefaultGatewayInterfaceGet(char *szOut, int nSize)
{
    if (szOut == nullptr || nSize < 1) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    szOut[0] = '\0';
    DefaultRoute route;
    if (!FindDefaultRoute(route))
        return -1;
    return CopyWhole(route.iface, szOut, nSize);
}
