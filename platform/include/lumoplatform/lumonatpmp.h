/* NAT-PMP client of the device platform, toward the default gateway. No call blocks longer
 * than a few seconds. Protocol arguments are "tcp" or "udp". */
#ifndef LUMOPLATFORM_LUMONATPMP_H
#define LUMOPLATFORM_LUMONATPMP_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Ten 32-bit words, zero-filled by the caller. */
typedef struct LUMO_NATPMP_HANDLE {
    uint32_t rgWords[10];
} LUMO_NATPMP_HANDLE;

/* Lifetime asked for each mapping; the rule daemon renews mappings before they end. */
#define LUMO_NATPMP_LEASE_SECONDS 3600

int VLibNatpmpInit(LUMO_NATPMP_HANDLE *pHandle);
/* Negative failure; 0 the router port was granted as asked; positive: the other external port granted. */
int VLibNatpmpPortMappingAddRandomPort(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort,
                                       const char *szProtocol);
/* Negative failure (also when the router grants another port than asked). */
int VLibNatpmpPortMappingAddChangePort(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort,
                                       const char *szProtocol);
/* Removes this device's mapping of the device port to the router port. NAT-PMP removes by
 * device port: a mapping of the device port known to hold another router port is left alone
 * (0). 0 or negative. */
int VLibNatpmpPortMappingDeleteChangePort(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort,
                                          const char *szProtocol);
/* The router port this device holds for the device port, as far as the client made or renewed
 * it (NAT-PMP cannot list a gateway's mappings): the port, 0 when none is known, negative for
 * bad arguments. *pnSecondsLeft (may be null) receives the lifetime the gateway granted that is
 * left. */
int VLibNatpmpMappingHeld(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, const char *szProtocol,
                          uint32_t *pnSecondsLeft);
/* Lifetime that later adds through this handle ask for (kept in the handle; an init resets it to
 * LUMO_NATPMP_LEASE_SECONDS). 0, or negative for an uninitialised handle or a lifetime of 0. */
int VLibNatpmpLeaseSet(LUMO_NATPMP_HANDLE *pHandle, uint32_t nSeconds);
/* The gateway's seconds since its start (the NAT-PMP epoch) into *pnEpoch: 0, or negative when
 * the gateway does not answer. A value lower than expected means the gateway restarted and has
 * lost its mappings. */
int VLibNatpmpEpochGet(LUMO_NATPMP_HANDLE *pHandle, uint32_t *pnEpoch);
/* The external (public) address the gateway says it has, as text into szOut: 0, or negative
 * when the gateway does not answer or szOut (nSize) cannot hold the address. */
int VLibNatpmpPublicAddressGet(LUMO_NATPMP_HANDLE *pHandle, char *szOut, int nSize);

#ifdef __cplusplus
}
#endif

#endif
