/* Checks of the device's own network set-up before a router detection: gateway interface,
 * gateway, internet, the hops toward the internet and name resolution. Each check returns a
 * LUMO_NETCHK_ERR code. Marker files under /tmp force single checks to fail, for trying the
 * user interface's paths on a healthy network. */
#ifndef LUMOPORTMAP_NETWORKCHECK_H
#define LUMOPORTMAP_NETWORKCHECK_H

typedef enum LUMO_NETCHK_ERR {
    LUMO_NETCHK_ERR_NONE = 0,
    LUMO_NETCHK_ERR_FAILED = 1,
    LUMO_NETCHK_ERR_NO_GATEWAY_ADDRESS = 2,
    LUMO_NETCHK_ERR_NO_GATEWAY_IF = 3,
    LUMO_NETCHK_ERR_NETWORK_DOWN = 4,
    LUMO_NETCHK_ERR_UNREACHABLE = 5,
    LUMO_NETCHK_ERR_PACKET_LOSS = 6,
    LUMO_NETCHK_ERR_NO_WAN = 7,
    LUMO_NETCHK_ERR_DNS = 8,
    LUMO_NETCHK_ERR_BAD_ADDRESS = 10,
    LUMO_NETCHK_ERR_NO_EXTERNAL_IP = 11
} LUMO_NETCHK_ERR;

typedef enum LUMO_LIBLUMOPORTMAP_DETECT_WARN {
    LUMO_LIBLUMOPORTMAP_DETECT_WARN_NONE = 0,
    LUMO_LIBLUMOPORTMAP_DETECT_WARN_GATEWAY = 1,
    LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS = 2,
    LUMO_LIBLUMOPORTMAP_DETECT_WARN_PRIVATE_SECOND_HOP = 4
} LUMO_LIBLUMOPORTMAP_DETECT_WARN;

#define LUMO_DEBUG_GWIF_MISSING "/tmp/debug_pf_ui_gwif_0"
#define LUMO_DEBUG_GWIF_DOWN "/tmp/debug_pf_ui_gwif_1"
#define LUMO_DEBUG_GW_MISSING "/tmp/debug_pf_ui_gw_0"
#define LUMO_DEBUG_GW_NO_ANSWER "/tmp/debug_pf_ui_gw_1"
#define LUMO_DEBUG_WAN_DOWN "/tmp/debug_pf_ui_wan_0"
#define LUMO_DEBUG_DNS_FAIL "/tmp/debug_pf_ui_dns_0"

#define LUMO_PING_PATH "/bin/ping"
#define LUMO_TRACEROUTE_PATH "/bin/traceroute"

/* Hop limits of checkHopLan2Wan stay below this (traceroute is given one digit). */
#define MAX_REQUEST_LEVEL 10
#define LUMO_WAN_FQDN_COUNT 3
#define LUMO_WAN_FQDN_SIZE 256

/* The public IPv4 address probed for internet reachability (setting test_wan_ip) and the
 * names of the maker's servers that the DNS check resolves (setting wan_fqdn: the download,
 * external-address and port-check servers, comma separated). The checks that use them load
 * them from the settings first; an empty entry of the list is not resolved. */
extern char SZRG_TEST_WAN_IP[64];
extern char gWANFQDNList[LUMO_WAN_FQDN_COUNT][LUMO_WAN_FQDN_SIZE];
/* Loads both from the settings: 0, or -1 when test_wan_ip is not an IPv4 address. */
int LoadNetCheckSettings();

int getDefaultGatewayIF(char *szIF, int n);
int checkGwIfEnable(char *szIF, int n);
int checkDefaultGatewaySetting(char *szOutGatewayIP, int n);
int checkHasExternalIP();
int checkConnectToWAN();
int checkHopLan2Wan(LUMO_LIBLUMOPORTMAP_DETECT_WARN &warn, int nMaxRequestLevel);
int resolveFQDNToIP(char *dst, int n, const char *name);
int checkDNSSetting();
int pingHost(const char *szAddress);

#endif
