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

int VLibSupportEnumToString(char *out, int size, LUMO_ROUTER_SUPPORT value);
int VLibSupportStringToEnum(LUMO_ROUTER_SUPPORT *out, const char *text);
/* 0 filled; 1 no configuration for the gateway (record all zero); -1 failure. */
int VLibGetRouterConf(const char *gatewayIP, LUMO_ROUTER_CONF *conf, LUMO_LIBLUMOPORTMAP_ERR *err, bool lock);
/* Replaces the file at path (logical) with the current gateway's section; stops the rule daemon
 * of a protocol the router does not support. 0 or -1. */
int VLibSetRouterConf(const char *gatewayIP, const LUMO_ROUTER_CONF *conf, LUMO_LIBLUMOPORTMAP_ERR *err, bool lock,
                      const char *path);
int VLibGetRouterDesc(const char *gatewayIP, LUMO_ROUTER_DESC *desc, LUMO_LIBLUMOPORTMAP_ERR *err, bool lock);

#endif
