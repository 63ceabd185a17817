/* Network library of the device platform. The routing table is read from /proc/net/route
 * under the root prefix, so a test can give the device any table. */
#ifndef LUMOPLATFORM_LUMONET_H
#define LUMOPLATFORM_LUMONET_H

#ifdef __cplusplus
extern "C" {
#endif

/* Address text of the default gateway (IPv4). 0 on success, negative when there is none. */
int LUMONetDefaultGatewayGet(char *szOut, int nSize);

#ifdef __cplusplus
}
#endif

#endif
