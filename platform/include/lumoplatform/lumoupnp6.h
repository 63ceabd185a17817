/* IPv6 firewall control of the UPnP router (WANIPv6FirewallControl): inbound pinholes towards
 * this device's global IPv6 address. Over IPv6 there is no translation: a pinhole opens the
 * device's own port to the internet.
 *
 * The caller zero-fills a LUMO_UPnP_t of its own for this client and releases it with
 * LUMOUpnpCleanup (lumoupnp.h); LUMOUpnpErrGet and LUMOUpnpRequestCount work on it as on the
 * IPv4 client's record. Every call has the deadline of the IPv4 client (router_call_deadline_ms)
 * and reads a bounded answer. */
#ifndef LUMOPLATFORM_LUMOUPNP6_H
#define LUMOPLATFORM_LUMOUPNP6_H

#include "lumoplatform/lumoupnp.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Why IPv6 pinholes cannot be opened: the positive results of LUMOUpnp6Init. */
#define LUMO_UPNP6_NO_ADDRESS 1    /* the device has no global IPv6 address on the interface */
#define LUMO_UPNP6_NO_GATEWAY 2    /* no IPv6 default route on the interface */
#define LUMO_UPNP6_NO_SERVICE 3    /* the gateway answers no search, or offers no IPv6 firewall control */
#define LUMO_UPNP6_DISALLOWED 4    /* the router's IPv6 firewall is off or allows no inbound pinholes */

/* The longest lease the service may be asked for (seconds). */
#define LUMO_UPNP6_MAX_LEASE 86400
#define LUMO_UPNP6_UNIQUE_ID_SIZE 32

/* Finds the router's IPv6 firewall control from szIfName: the description URL remembered for
 * the IPv6 gateway, else an SSDP search to ff02::c on the interface that counts only the
 * gateway's answers, whose description must be on the interface's own network. The requests
 * then leave from the device's global address, which szLanAddr of the record holds (routers
 * take pinholes only for the address that asks). 0: ready; a positive LUMO_UPNP6_* reason,
 * with its text in szWhy; negative on bad arguments. */
int LUMOUpnp6Init(const char *szIfName, LUMO_UPnP_t *pUpnp, char *szWhy, int nWhySize);
/* Opens the device's port nPort ("tcp" or "udp") to any remote host for nLeaseSeconds (cut to
 * 1..LUMO_UPNP6_MAX_LEASE). 0 with the router's UniqueID in szUniqueId; the router's UPnP error
 * code; or a negative LUMO_UPNP_ERR_* code. */
int LUMOUpnp6PinholeAdd(LUMO_UPnP_t *pUpnp, int nPort, const char *szProtocol, int nLeaseSeconds, char *szUniqueId,
                        int nIdSize);
/* Renews a pinhole for nLeaseSeconds; 0, the router's code (704: no such pinhole), or negative. */
int LUMOUpnp6PinholeUpdate(LUMO_UPnP_t *pUpnp, const char *szUniqueId, int nLeaseSeconds);
/* Closes a pinhole; 0, the router's code (704: no such pinhole), or negative. */
int LUMOUpnp6PinholeDelete(LUMO_UPnP_t *pUpnp, const char *szUniqueId);

/* The router's code for a pinhole it does not hold. */
#define LUMO_UPNP6_ERR_NO_SUCH_ENTRY 704

#ifdef __cplusplus
}
#endif

#endif
