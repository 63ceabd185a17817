/* Network library of the device platform: the DNS servers of the resolver configuration and the
 * device's address as the internet sees it.
 *
 * The external address comes from the external-address check server (setting
 * external_ip_server: a host name, host:port or a whole http(s) URL), whose answer to an HTTP GET
 * is the caller's address as text. Every query is bounded: LUMO_EXTERNAL_IP_TIMEOUT_MS overall,
 * at most LUMO_EXTERNAL_IP_MAX_ANSWER bytes read, no redirects, no proxy. */
#ifndef LUMOPLATFORM_LUMONETWAN_H
#define LUMOPLATFORM_LUMONETWAN_H

#include "lumoplatform/vlibc.h"

#define LUMO_RESOLV_CONF "/etc/resolv.conf"
/* Outcome of the last LUMOStartGetExternalIP: key="value" lines "ipv4" and "ipv6". */
#define LUMO_EXTERNAL_IP_STATE_FILE "/tmp/pfExternalIP"
#define LUMO_EXTERNAL_IP_TIMEOUT_MS 5000
#define LUMO_EXTERNAL_IP_CONNECT_TIMEOUT_MS 3000
#define LUMO_EXTERNAL_IP_MAX_ANSWER 256

#ifdef __cplusplus
extern "C" {
#endif

/* Pushes the "nameserver" addresses of /etc/resolv.conf (under the root) into *ppList, allocated
 * when null, in file order. Their count, or negative when the file cannot be read. */
int LUMONetDNSListGet(VLIBSZLIST **ppList);

/* Asks the check server for the IPv4 and the IPv6 external address and keeps the outcome for
 * LUMOGetExternalIP and LUMOGetExternalIPv6. 0 when either address was found, negative otherwise. */
int LUMOStartGetExternalIP(void);
/* The address found by the last LUMOStartGetExternalIP: 0 with the text, negative when none. */
int LUMOGetExternalIP(char *szOut, int nSize);
int LUMOGetExternalIPv6(char *szOut, int nSize);

/* Asks the check server now for the IPv4 address. A malloc'd text the caller frees, or null. */
char *LUMOExternalIPGet(void);
/* 1 for a public (globally routable) IPv4 or IPv6 address text, 0 otherwise. */
int LUMOIsExternalIP(const char *szIP);

#ifdef __cplusplus
}
#endif

#endif
