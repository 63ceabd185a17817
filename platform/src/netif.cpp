// Interface address, mask, MAC and state (getifaddrs for the IPv4 address, ioctl for the rest).
#include "lumoplatform/UniqueFd.hpp"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/vlibc.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using Fd = lumo::UniqueFd;

class IfAddrs {
public:
    IfAddrs()
    {
        if (getifaddrs(&list_) != 0)
            list_ = nullptr;
    }
    ~IfAddrs()
    {
        if (list_ != nullptr)
            freeifaddrs(list_);
    }
    IfAddrs(const IfAddrs &) = delete;
    IfAddrs &operator=(const IfAddrs &) = delete;
    const struct ifaddrs *get() const { return list_; }

private:
    struct ifaddrs *list_ = nullptr;
};

bool ValidName(const char *szIfName)
{
    return szIfName != nullptr && szIfName[0] != '\0' && strlen(szIfName) < IFNAMSIZ;
}

// ifreq for the name; the caller checked that it fits.
struct ifreq RequestFor(const char *szIfName)
{
    struct ifreq req;
    memset(&req, 0, sizeof(req));
    snprintf(req.ifr_name, sizeof(req.ifr_name), "%s", szIfName);
    return req;
}

// 0 with the flags, -1 when the interface does not exist or cannot be asked.
int InterfaceFlags(const char *szIfName, short &flags)
{
    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        VLIBCErrSet(VLIBC_ERR_IO);
        return -1;
    }
    struct ifreq req = RequestFor(szIfName);
    if (ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) {
        VLIBCErrSet(errno == ENODEV ? VLIBC_ERR_NOT_FOUND : VLIBC_ERR_IO);
        return -1;
    }
    flags = req.ifr_flags;
    return 0;
}

// Administratively up and with a carrier: an unplugged cable counts as down.
bool IsUpFlags(short flags)
{
    return (flags & IFF_UP) && (flags & IFF_RUNNING);
}

int HardwareAddress(const char *szIfName, char *szOut, size_t nSize)
{
    Fd sock(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (sock.get() < 0) {
        VLIBCErrSet(VLIBC_ERR_IO);
        return -1;
    }
    struct ifreq req = RequestFor(szIfName);
    if (ioctl(sock.get(), SIOCGIFHWADDR, &req) != 0) {
        VLIBCErrSet(VLIBC_ERR_IO);
        return -1;
    }
    const unsigned char *mac = reinterpret_cast<const unsigned char *>(req.ifr_hwaddr.sa_data);
    snprintf(szOut, nSize, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    return 0;
}

bool AddressText(const struct sockaddr *sa, char *szOut, size_t nSize)
{
    if (sa == nullptr || sa->sa_family != AF_INET)
        return false;
    const struct sockaddr_in *in = reinterpret_cast<const struct sockaddr_in *>(sa);
    return inet_ntop(AF_INET, &in->sin_addr, szOut, static_cast<socklen_t>(nSize)) != nullptr;
}

// The first IPv4 address of the interface with its mask.
bool FindIPv4(const char *szIfName, LUMO_NET_IF_INFO &info)
{
    IfAddrs addrs;
    for (const struct ifaddrs *it = addrs.get(); it != nullptr; it = it->ifa_next) {
        if (it->ifa_name == nullptr || strcmp(it->ifa_name, szIfName) != 0)
            continue;
        if (AddressText(it->ifa_addr, info.szIP, sizeof(info.szIP))) {
            if (!AddressText(it->ifa_netmask, info.szMask, sizeof(info.szMask)))
                info.szMask[0] = '\0';
            return true;
        }
    }
    return false;
}

}  // namespace

extern "C" int LUMONetIFGetInfoEx(const char *szIfName, int nFlags, LUMO_NET_IF_INFO *pInfo)
{
    (void)nFlags;  // no variants yet; callers pass 0
    if (!ValidName(szIfName) || pInfo == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    LUMO_NET_IF_INFO info;
    memset(&info, 0, sizeof(info));
    snprintf(info.szName, sizeof(info.szName), "%s", szIfName);
    short flags = 0;
    if (InterfaceFlags(szIfName, flags) != 0)
        return -1;
    info.blUp = IsUpFlags(flags) ? 1 : 0;
    // Callers want the address the device is reached at: an interface without one is no answer.
    if (!FindIPv4(szIfName, info)) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    if (HardwareAddress(szIfName, info.szMAC, sizeof(info.szMAC)) != 0)
        return -1;
    *pInfo = info;
    return 0;
}

extern "C" int LUMONetIsIFUp(const char *szIfName)
{
    if (!ValidName(szIfName)) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return 0;
    }
    short flags = 0;
    if (InterfaceFlags(szIfName, flags) != 0)
        return 0;
    return IsUpFlags(flags) ? 1 : 0;
}
