// The real clients refuse unusable records and handles before any traffic; no network needed.
#include "lumoplatform/lumonatpmp.h"
#include "lumoplatform/lumoupnp.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Hands zeroed records, null pointers and out-of-range ports to the UPnP and NAT-PMP clients and
// expects a refusal, judged by the return value. EXPECT_GT(0, x) demands a negative x; cleaning a
// zeroed record is the one call that must succeed. The two tests share no state.
TEST(RealClientArguments, UninitialisedUpnpRecord)
{
    LUMO_UPnP_t upnp;
    memset(&upnp, 0, sizeof(upnp));
    LUMO_UPNP_PORTMAP_ENTRY entry;
    char text[64];
    int ports[4];
    EXPECT_GT(0, LUMOUpnpPortMappingAdd("192.168.77.10", 18100, 8100, "tcp", &upnp));
    // The lookup answers 1 here, not a negative value, so a caller that tests for less than zero
    // would miss this refusal.
    EXPECT_EQ(1, LUMOUpnpIsPortMapFound("192.168.77.10", 18100, "tcp", &upnp));
    EXPECT_GT(0, LUMOUpnpPortMappingDelete("192.168.77.10", 18100, "tcp", &upnp));
    EXPECT_GT(0, LUMOUpnpPortMappingDelete(nullptr, 18100, "tcp", &upnp));
    EXPECT_NE(0, LUMOUpnpPortMappingGet(0, &upnp, &entry));
    EXPECT_GT(0, LUMOUpnpIsAnyPortOnRouter(&upnp));
    EXPECT_GT(0, LUMOUpnpGetOtherDeviceUsedPorts(&upnp, ports, 4));
    EXPECT_GT(0, LUMOUpnpGatewayExternalIPGet(text, sizeof(text), &upnp));
    EXPECT_EQ(0, LUMOUpnpCleanup(&upnp)) << "cleaning an unused record is harmless";

    EXPECT_GT(0, LUMOUpnpInit2(55002, "lo", nullptr));
    // -1 and 65536 lie just outside the 16-bit port range of 0 to 65535.
    EXPECT_GT(0, LUMOUpnpInit2(-1, "lo", &upnp));
    EXPECT_GT(0, LUMOUpnpInit2(65536, "lo", &upnp));
    // The refused calls must leave the zero from memset in place.
    EXPECT_EQ(0, upnp.blInit);
    EXPECT_GT(0, LUMOUpnpCleanup(nullptr));
    EXPECT_GT(0, LUMOUpnpErrGet(nullptr));
    EXPECT_GT(0, LUMOUpnpDefaultGatewayInterfaceAddressGet(nullptr, 16));
}

TEST(RealClientArguments, UninitialisedNatpmpHandle)
{
    LUMO_NATPMP_HANDLE handle;
    memset(&handle, 0, sizeof(handle));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 18100, 18100, "tcp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddChangePort(&handle, 18100, 18100, "tcp"));
    EXPECT_GT(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 18100, 18100, "tcp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(nullptr, 18100, 18100, "tcp"));
    EXPECT_GT(0, VLibNatpmpInit(nullptr));
}

}  // namespace
