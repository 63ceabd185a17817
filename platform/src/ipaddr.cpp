// Address test.
#include "lumoplatform/vlibc.h"

#include <arpa/inet.h>

// Accepts IPv4 or IPv6 literals without name lookup; null yields 0, a match 1.
extern "C" int BlVLIBIsIpAddr(const char *szText)
{
    if (szText == nullptr)
        return 0;
    // Sized for the larger IPv6 form, so both calls can share it.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, szText, buf) == 1 || inet_pton(AF_INET6, szText, buf) == 1;
}
