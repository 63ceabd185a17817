/* State of port forwarding for the administration pages: addresses, whether the router
 * configuration belongs to the current gateway, whether its protocol answers, and which router
 * ports are in use. Each query keeps no state, takes no lock and changes nothing on the router. */
#ifndef LUMOPORTMAP_STATUSAPI_H
#define LUMOPORTMAP_STATUSAPI_H

int VLibGetGatewayIP(char *out, int size);
/* The address of this device's interface toward the default gateway. 0 or -1. */
int VLibGetInterfaceIP(char *out, int size);
/* The external address the UPnP router reports. 0 or -1; -1 (and out emptied) also when the router
 * reports an address that cannot be public (0.0.0.0, private, shared 100.64/10, reserved). */
int VLibGetUpnpRouterExternalIP(char *out, int size);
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

#endif
