/* The saved rules over IPv6: pinholes in the router's IPv6 firewall (WANIPv6FirewallControl),
 * one per device port and protocol of each enabled rule, towards the device's global address. */
#ifndef LUMOPORTMAP_PINHOLES_H
#define LUMOPORTMAP_PINHOLES_H

/* Pinhole identifiers and state: globals state ("available"/"unavailable") and reason, one
 * section "PROTO PORT" per pinhole with unique_id, internal_client, lease, renewed, state. */
#define LUMO_PF_PINHOLES_FILE "/var/lib/portforward/pinholes.conf"

/* Makes the router's pinholes match the rule file's enabled rules: opens what is missing
 * (lease: the setting upnp_pinhole_lease_seconds, at most one day), renews what is kept (and opens
 * again what the router lost), closes what no rule asks for. Without a global IPv6 address, an
 * IPv6 gateway or a router that offers and allows inbound pinholes, one log line says why and
 * nothing is opened. *pnRenewInSeconds (may be NULL) gets the seconds until the first pinhole is
 * due for renewal (half its lease), -1 for none. 0, or -1 when the rule file or pinholes.conf
 * cannot be read or written. A save's IPv4 outcome never depends on it. */
int SyncIPv6Pinholes(int *pnRenewInSeconds);

#endif
