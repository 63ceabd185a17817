/* Network library of the device platform. The routing table is read from /proc/net/route
 * under the root prefix, so a test can give the device any table. */
#ifndef LUMOPLATFORM_LUMONET_H
#define LUMOPLATFORM_LUMONET_H

#ifdef __cplusplus
extern "C" {
#endif

typedef struct LUMO_NET_IF_INFO {
    char szName[32];
    char szIP[64];       /* IPv4 address text */
    char szMask[64];
    char szMAC[32];      /* "aa:bb:cc:dd:ee:ff" */
    int blUp;
} LUMO_NET_IF_INFO;

/* Address text of the default gateway (IPv4). 0 on success, negative when there is none. */
int LUMONetDefaultGatewayGet(char *szOut, int nSize);
/* Name of the interface of the default route. 0 on success, negative when there is none. */
int LUMONetDefaultGatewayInterfaceGet(char *szOut, int nSize);
/* Address, mask, MAC and state of an interface. 0 or negative. */
int LUMONetIFGetInfoEx(const char *szIfName, int nFlags, LUMO_NET_IF_INFO *pInfo);
/* 1 when the interface is up, 0 when down or missing. */
int LUMONetIsIFUp(const char *szIfName);
/* 1 for a private, loopback, link-local or shared (100.64/10) IPv4 address, 0 otherwise. */
int LUMONetIsPrivateIP(const char *szIP);

#ifdef __cplusplus
}
#endif

#endif
