// Address tests: private addresses (unreachable from the internet) and public ones (that can be
// the device's address as the internet sees it). Every caller that must decide whether an address
// is public uses LUMOIsExternalIP, so the external-address query, the router's reported address and
// the network checks agree.
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumonetwan.h"

#include <arpa/inet.h>
#include <cstdint>

namespace {

struct Block {
    uint32_t network;
    int prefix;
};

// RFC 1918 private, loopback, link-local and the carrier-grade NAT shared range (RFC 6598).
const Block kPrivateBlocks[] = {
    {0x0A000000u, 8},   // 10.0.0.0/8
    {0xAC100000u, 12},  // 172.16.0.0/12
    {0xC0A80000u, 16},  // 192.168.0.0/16
    {0x7F000000u, 8},   // 127.0.0.0/8
    {0xA9FE0000u, 16},  // 169.254.0.0/16
    {0x64400000u, 10},  // 100.64.0.0/10
};

bool InBlock(uint32_t addr, const Block &block)
{
    uint32_t mask = block.prefix == 0 ? 0 : ~0u << (32 - block.prefix);
    return (addr & mask) == block.network;
}

bool IsPublicV6(const struct in6_addr &a)
{
    const unsigned char *b = a.s6_addr;
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_MULTICAST(&a) || IN6_IS_ADDR_SITELOCAL(&a))
        return false;
    if ((b[0] & 0xFE) == 0xFC)  // unique local fc00::/7
        return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8)  // documentation 2001:db8::/32
        return false;
    return true;
}

}  // namespace

extern "C" int LUMONetIsPrivateIP(const char *szIP)
{
    if (szIP == nullptr)
        return 0;
    struct in_addr in;
    if (inet_pton(AF_INET, szIP, &in) != 1)
        return 0;
    uint32_t addr = ntohl(in.s_addr);
    for (const Block &block : kPrivateBlocks)
        if (InBlock(addr, block))
            return 1;
    return 0;
}

extern "C" int LUMOIsExternalIP(const char *szIP)
{
    if (szIP == nullptr)
        return 0;
    struct in_addr a4;
    if (inet_pton(AF_INET, szIP, &a4) == 1) {
        uint32_t addr = ntohl(a4.s_addr);
        // Private and shared blocks, "this network" 0/8, multicast, reserved and broadcast 224/3.
        return !LUMONetIsPrivateIP(szIP) && (addr >> 24) != 0 && addr < 0xE0000000u;
    }
    struct in6_addr a6;
    if (inet_pton(AF_INET6, szIP, &a6) == 1) {
        if (IN6_IS_ADDR_V4MAPPED(&a6)) {
            char v4[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &a6.s6_addr[12], v4, sizeof(v4));
            return LUMOIsExternalIP(v4);
        }
        return IsPublicV6(a6) ? 1 : 0;
    }
    return 0;
}
