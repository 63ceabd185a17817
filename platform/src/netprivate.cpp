// Private-address test: addresses that cannot be reached from the internet.
#include "lumoplatform/lumonet.h"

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
