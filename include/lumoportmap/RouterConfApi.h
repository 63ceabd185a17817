/* What is settled about the router at a gateway: the router configuration record, the small
 * description record and the support texts "no", "yes" and "unknown". */
#ifndef LUMOPORTMAP_ROUTERCONFAPI_H
#define LUMOPORTMAP_ROUTERCONFAPI_H

#include "lumoportmap/LumoTypes.h"

#define LUMO_PF_ROUTER_CONF_FILE "/etc/portforward/router.conf"

typedef enum LUMO_ROUTER_SUPPORT {
    LUMO_ROUTER_SUPPORT_NO = 0,
    LUMO_ROUTER_SUPPORT_YES = 1,
    LUMO_ROUTER_SUPPORT_UNKNOWN = 2
} LUMO_ROUTER_SUPPORT;

typedef struct LUMO_ROUTER_CONF {
    char szBrand[LUMO_TEXT_SIZE];
    char szModel[LUMO_TEXT_SIZE];
    char szVersion[LUMO_TEXT_SIZE];
    char szSupportUpnp[LUMO_TEXT_SIZE];
    char szSupportNatpmp[LUMO_TEXT_SIZE];
    char szUser[LUMO_TEXT_SIZE];
    char szPass[LUMO_TEXT_SIZE];      /* plain when written; as stored (sealed) when read */
    char szConnType[LUMO_TEXT_SIZE];
    char szConnPort[LUMO_TEXT_SIZE];
    char szMaxRule[LUMO_TEXT_SIZE];   /* filled on read for UPnP and NAT-PMP routers; ignored on write */
    bool blSupportChangePort;
} LUMO_ROUTER_CONF;

typedef struct LUMO_ROUTER_DESC {
    bool blSupportChangePort;
} LUMO_ROUTER_DESC;

/** \addtogroup device_api
 * @{ */
/* Writes the text of a support value ("no", "yes", "unknown") into out (the caller's, size
 * bytes). 0, or -1 for a value without a text or a buffer too small. */
int VLibSupportEnumToString(char *out, int size, LUMO_ROUTER_SUPPORT value);
/* The value of a support text, into *out. 0, or -1 for a text that is none of the three. */
int VLibSupportStringToEnum(LUMO_ROUTER_SUPPORT *out, const char *text);
/* Reads what router.conf records for gatewayIP into conf (the caller's). 0 filled; 1 no
 * configuration for the gateway (record all zero); -1 failure, with *err (err may be null). */
int VLibGetRouterConf(const char *gatewayIP, LUMO_ROUTER_CONF *conf, LUMO_LIBLUMOPORTMAP_ERR *err, bool lock);
/* Records the router at gatewayIP (an IPv4 address text): replaces the file at path (logical;
 * LUMO_PF_ROUTER_CONF_FILE for the one saves read) with the gateway's section and stops the rule
 * daemon of a protocol the router does not support. conf is the caller's and is only read.
 * Required: szSupportUpnp and szSupportNatpmp ("yes", "no" or "unknown"). For a router that
 * speaks neither UPnP nor NAT-PMP (driven by a router script) szConnType and szConnPort are
 * required too, and szUser and szPass are kept (the password sealed). Brand, model and version
 * name the router in the UPnP router database; blSupportChangePort is taken from that database
 * for UPnP routers it knows. 0, or -1 with *err (err may be null):
 * LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT, LUMO_LIBLUMOPORTMAP_ERR_SYSTEM,
 * LUMO_LIBLUMOPORTMAP_ERR_CONFLICT, LUMO_LIBLUMOPORTMAP_ERR_ROUTERDB_SYNTAX_VERSION_ERROR. */
int VLibSetRouterConf(const char *gatewayIP, const LUMO_ROUTER_CONF *conf, LUMO_LIBLUMOPORTMAP_ERR *err, bool lock,
                      const char *path);
/** @} */

int VLibGetRouterDesc(const char *gatewayIP, LUMO_ROUTER_DESC *desc, LUMO_LIBLUMOPORTMAP_ERR *err, bool lock);

#endif
