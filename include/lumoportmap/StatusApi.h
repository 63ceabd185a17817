/* State of port forwarding for the administration pages: addresses, whether the router
 * configuration belongs to the current gateway, whether its protocol answers, and which router
 * ports are in use. Each query keeps no state, takes no lock and changes nothing on the router. */
#ifndef LUMOPORTMAP_STATUSAPI_H
#define LUMOPORTMAP_STATUSAPI_H

#include "lumoportmap/LumoTypes.h"

int VLibGetGatewayIP(char *out, int size);
/* The address of this device's interface toward the default gateway. 0 or -1. */
int VLibGetInterfaceIP(char *out, int size);
/* The external address the UPnP router reports. 0 or -1; -1 (and out emptied) also when the router
 * reports an address that cannot be public (0.0.0.0, private, shared 100.64/10, reserved). */
int VLibGetUpnpRouterExternalIP(char *out, int size);
/* The address the UPnP router says it has, whatever it is (0.0.0.0, private, shared): the answer the
 * double-NAT check compares. 0 or -1 (out emptied). */
int UpnpRouterReportedIP(char *out, int size);
/* Asks the external-address check server now and keeps its answer for the two readers below. */
int VLibInitGetExternalIP();
/* The kept external IPv4 / IPv6 address. 0 or -1; only a public address is ever given. */
int VLibGetExternalIP(char *out, int size);
int VLibGetExternalIPv6(char *out, int size);
/* 0 configuration of the current gateway, 1 none, 2 of another gateway, -1 failure. */
int VLibGetPfConfStatus();
/* 0 the configured protocol answers, 3 it does not; else VLibGetPfConfStatus's 1 or 2, or -1. */
int VLibGetPfProtocolEnableStatus();
bool VLibIsAnyPortOnUPnPRouter();
/* Router ports that other devices hold on a UPnP router known to the UPnP router database,
 * written to ports (at most capacity): their count; 0 when that does not apply or cannot be
 * found out; negative when the router query failed. */
int VLibGetOtherDeviceUsedPortNumber(const char *gatewayIP, int *ports, int capacity);

/* Whether forwarded ports can be reached from the internet: the router's own external address
 * compared with the address the internet sees for this device. */
typedef enum LUMO_NAT_VERDICT {
    LUMO_NAT_UNKNOWN = 0, /* either address is missing */
    LUMO_NAT_DIRECT,      /* both equal and public: mappings on the router are reachable */
    LUMO_NAT_DOUBLE,      /* both public but different: another NAT stands in front of the router */
    LUMO_NAT_CARRIER,     /* the router's external address is the provider's shared 100.64.0.0/10 */
    LUMO_NAT_PRIVATE      /* the router's external address is in another non-public range */
} LUMO_NAT_VERDICT;

typedef struct LUMO_NAT_CHECK_RESULT {
    char szRouterExternalIP[64]; /* empty when the router did not say */
    char szPublicIP[64];         /* empty when the external-address check gave no public address */
    LUMO_NAT_VERDICT verdict;
} LUMO_NAT_CHECK_RESULT;

/* Asks the router for its external address over the protocol its recorded configuration names
 * (UPnP first, then NAT-PMP; without a configuration the router is not asked), and the
 * external-address check server for the public one; each query is bounded like the other
 * status queries (router_call_deadline_ms, the check server's time limit). Fills *result and
 * returns 0 with a verdict (LUMO_NAT_UNKNOWN when an address is missing); -1 for a NULL result. */
int VLibCheckNat(LUMO_NAT_CHECK_RESULT *result);
/* The verdict for two address texts (NULL or empty: missing), as VLibCheckNat gives it. */
LUMO_NAT_VERDICT VLibNatVerdictOf(const char *routerExternalIP, const char *publicIP);
/* "direct", "double-nat", "carrier-nat", "private-nat" or "unknown". The text is static. */
const char *VLibNatVerdictString(LUMO_NAT_VERDICT verdict);
/* Runs VLibCheckNat into *result and records its verdict and addresses in the gateway's
 * section of router.conf (keys nat_verdict, nat_router_external_ip, nat_public_ip). The caller
 * holds the configuration lock. 0, or -1 when nothing could be recorded. */
int VLibRecordNatVerdict(const char *gatewayIP, LUMO_NAT_CHECK_RESULT *result);

/* IPv6 pinholes of the saved rules (see Pinholes.h). */
typedef enum LUMO_IPV6_PINHOLE_STATE {
    LUMO_IPV6_PINHOLE_OPEN = 0,
    LUMO_IPV6_PINHOLE_FAILED,
    LUMO_IPV6_PINHOLE_UNAVAILABLE
} LUMO_IPV6_PINHOLE_STATE;

typedef struct LUMO_IPV6_PINHOLE_STATUS {
    int hoskPort;
    LUMO_PORTMAP_PROTOCOL protocol;
    LUMO_IPV6_PINHOLE_STATE state;
    int nSecondsLeft; /* of an open pinhole's lease; 0 otherwise */
} LUMO_IPV6_PINHOLE_STATUS;

/* The pinholes of the last save or rule-daemon round, at most capacity of them, by port and
 * protocol: their count, or -1 for a NULL array or a negative capacity. Reads pinholes.conf only. */
int VLibGetIPv6PinholeStatus(LUMO_IPV6_PINHOLE_STATUS *out, int capacity);
/* 1 with the reason in out when IPv6 pinholes cannot be opened (no global address, no IPv6
 * firewall control, pinholes not allowed, or no save tried yet); 0 when they can; -1 bad arguments. */
int VLibGetIPv6PinholeUnavailableReason(char *out, int size);
/* "open", "failed" or "unavailable". The text is static. */
const char *VLibPinholeStateString(LUMO_IPV6_PINHOLE_STATE state);

#endif
