// The command's --get-pinholes: the IPv6 pinholes of the saved rules.
#include "lumoportmap/TestFuncs.h"

#include "lumoportmap/StatusApi.h"

#include <cstdio>
#include <vector>

int TestFuncGetPinholes()
{
    char reason[256] = {0};
    int unavailable = VLibGetIPv6PinholeUnavailableReason(reason, sizeof(reason));
    if (unavailable < 0)
        return -1;
    if (unavailable == 1) {
        printf("ipv6 pinholes: unavailable (%s)\n", reason);
        return 0;
    }
    // Two protocols of every port at most.
    std::vector<LUMO_IPV6_PINHOLE_STATUS> list(2 * 65536);
    int n = VLibGetIPv6PinholeStatus(list.data(), static_cast<int>(list.size()));
    if (n < 0)
        return -1;
    for (int i = 0; i < n; ++i)
        printf("[%d] (%d, %s) = %s %d\n", i, list[i].hoskPort, list[i].protocol == LUMO_PORTMAP_PROTOCOL_UDP ? "udp" : "tcp",
               VLibPinholeStateString(list[i].state), list[i].nSecondsLeft);
    return 0;
}
