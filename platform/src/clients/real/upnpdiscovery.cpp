// Finding the gateway: SSDP search from the gateway interface, or the configured description URL.
#include "UpnpSession.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"

#include <miniupnpc/miniwget.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumo {
namespace upnp {

namespace {

// Long enough for a router busy with other work; detection and status pages wait for it.
const int kDiscoveryDelayMs = 2000;
const unsigned char kSearchTtl = 2;

struct DevListFree {
    void operator()(UPNPDev *list) const { freeUPNPDevlist(list); }
};
using DevList = std::unique_ptr<UPNPDev, DevListFree>;

struct MallocFree {
    void operator()(void *p) const { free(p); }
};

// miniupnpc binds its search socket with SO_REUSEADDR, so two searches on one port would
// share its answers: take a port nobody holds. The gap before miniupnpc binds it is short.
int FreeSearchPort(in_addr_t bindAddr)
{
    for (int port = LUMO_UPNP_SEARCH_PORT_LOW; port <= LUMO_UPNP_SEARCH_PORT_HIGH; ++port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return -1;
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr.s_addr = bindAddr;
        int rc = bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin));
        close(fd);
        if (rc == 0)
            return port;
    }
    return -1;
}

// The interface's IPv4 address: the search is sent from, and answered to, that address.
bool InterfaceAddress(const char *szIfName, std::string &addr)
{
    LUMO_NET_IF_INFO info;
    if (LUMONetIFGetInfoEx(szIfName, 0, &info) != 0)
        return false;
    addr = info.szIP;
    return true;
}

bool HasConnectionService(const Session &session)
{
    return session.data.first.servicetype[0] != '\0' && session.urls.controlURL != nullptr &&
           session.urls.controlURL[0] != '\0';
}

}  // namespace

std::string FetchDescription(const char *szUrl, unsigned int scopeId)
{
    int size = 0, status = 0;
    std::unique_ptr<char, MallocFree> body(static_cast<char *>(miniwget(szUrl, &size, scopeId, &status)));
    if (!body || size <= 0 || status != 200) {
        LUMORouterDebugLog(3, "(%s:%d)cannot read the device description %s (HTTP %d)", LUMO_POS, szUrl, status);
        return std::string();
    }
    return std::string(body.get(), static_cast<size_t>(size));
}

int DiscoverGateway(const char *szIfName, Session &session, std::string &lanAddr, std::string &descXml)
{
    std::string ifAddr;
    if (szIfName == nullptr || szIfName[0] == '\0' || !InterfaceAddress(szIfName, ifAddr)) {
        LUMORouterDebugLog(3, "(%s:%d)no IPv4 address on interface %s for UPnP discovery", LUMO_POS,
                           szIfName ? szIfName : "(null)");
        return -1;
    }
    struct in_addr bindAddr;
    inet_pton(AF_INET, ifAddr.c_str(), &bindAddr);
    int port = FreeSearchPort(bindAddr.s_addr);
    if (port < 0) {
        LUMORouterDebugLog(3, "(%s:%d)no free UPnP search port in %d-%d", LUMO_POS, LUMO_UPNP_SEARCH_PORT_LOW,
                           LUMO_UPNP_SEARCH_PORT_HIGH);
        return -1;
    }
    int error = 0;
    // An empty minissdpd path: answers come from this interface's network, not from a cache.
    DevList devices(upnpDiscover(kDiscoveryDelayMs, ifAddr.c_str(), "", port, 0, kSearchTtl, &error));
    if (!devices) {
        LUMORouterDebugLog(3, "(%s:%d)no UPnP device answered on %s (%s:%d), error %d", LUMO_POS, szIfName,
                           ifAddr.c_str(), port, error);
        return -1;
    }
    char lan[64] = {0};
    int r = UPNP_GetValidIGD(devices.get(), &session.urls, &session.data, lan, sizeof(lan));
    if (r != 1 && r != 2) {
        LUMORouterDebugLog(3, "(%s:%d)no Internet Gateway Device among the UPnP answers on %s (%d)", LUMO_POS,
                           szIfName, r);
        return -1;
    }
    if (r == 2)
        LUMORouterDebugLog(4, "(%s:%d)gateway %s reports its WAN connection down", LUMO_POS,
                           session.urls.rootdescURL);
    lanAddr = lan;
    // miniupnpc keeps no identity texts of the device: read its description once more.
    descXml = FetchDescription(session.urls.rootdescURL, 0);
    return 0;
}

int LoadGatewayFromUrl(const std::string &url, Session &session, std::string &lanAddr, std::string &descXml)
{
    int size = 0, status = 0;
    char lan[64] = {0};
    std::unique_ptr<char, MallocFree> body(
        static_cast<char *>(miniwget_getaddr(url.c_str(), &size, lan, sizeof(lan), 0, &status)));
    if (!body || size <= 0 || status != 200) {
        LUMORouterDebugLog(3, "(%s:%d)cannot read the configured gateway description %s (HTTP %d)", LUMO_POS,
                           url.c_str(), status);
        return -1;
    }
    parserootdesc(body.get(), size, &session.data);
    GetUPNPUrls(&session.urls, &session.data, url.c_str(), 0);
    if (!HasConnectionService(session)) {
        LUMORouterDebugLog(3, "(%s:%d)%s describes no WAN connection service", LUMO_POS, url.c_str());
        return -1;
    }
    lanAddr = lan;
    descXml.assign(body.get(), static_cast<size_t>(size));
    return 0;
}

}  // namespace upnp
}  // namespace lumo
