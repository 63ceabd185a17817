/* The detection run: network checks, the UPnP router database update, both detectors at once
 * (UPnP in a child process, NAT-PMP in the caller) and their findings combined into a result. */
#ifndef LUMOPORTMAP_ROUTERDETECT_H
#define LUMOPORTMAP_ROUTERDETECT_H

#include <stdint.h>

#include "lumoportmap/LumoTypes.h"
#include "lumoportmap/NetworkCheck.h"
#include "lumoportmap/RouterConfApi.h"

/* The calling process waits at most this long for the UPnP child. */
#define LUMO_DETECT_UPNP_TIMEOUT_SEC 40

typedef struct LUMO_ROUTER_DETECT_RESULT {
    int32_t progress;                   /* 10, 20, 30, 40, 70, 50, 80, then 100 on success */
    LUMO_LIBLUMOPORTMAP_ERR err;
    uint32_t warn;                      /* LUMO_LIBLUMOPORTMAP_DETECT_WARN bits */
    char szGatewayIP[LUMO_TEXT_SIZE];
    char szGatewayIF[LUMO_TEXT_SIZE];
    LUMO_ROUTER_SUPPORT supportUpnp;
    LUMO_ROUTER_SUPPORT supportNatpmp;
    LUMO_ROUTER_SUPPORT supportChangePort;
    char szBrand[LUMO_TEXT_SIZE];
    char szModel[LUMO_TEXT_SIZE];
    char szVersion[LUMO_TEXT_SIZE];
    char szPfPath[LUMO_TEXT_SIZE];
    char szUserSettingName[LUMO_TEXT_SIZE];
    int32_t nMaxRule;                   /* -1 when unknown */
} LUMO_ROUTER_DETECT_RESULT;

typedef void (*LUMO_ROUTER_DETECT_CALLBACK)(LUMO_ROUTER_DETECT_RESULT *result, void *userData);

/** \addtogroup device_api
 * @{ */
/* Finds out what router stands at the default gateway: checks the device's network (gateway
 * interface, the way to the internet, DNS), then asks the gateway over UPnP and NAT-PMP at once.
 * result (the caller's, required) is cleared and filled: the gateway, what the router supports,
 * brand, model, version, warn bits; callback (may be null) hears each progress step with
 * userData. Writes no router.conf: record the router with VLibSetRouterConf. Returns once both
 * sides answered, waiting at most LUMO_DETECT_UPNP_TIMEOUT_SEC for the UPnP side. 0, or -1 with
 * result->err: LUMO_LIBLUMOPORTMAP_ERR_CANNOT_CONNECT_TO_WAN (no gateway interface, no way out),
 * LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY, LUMO_LIBLUMOPORTMAP_ERR_SYSTEM (the lock
 * file cannot be opened), LUMO_LIBLUMOPORTMAP_ERR_CONFLICT (the lock cannot be taken). */
int VLibDetectRouter(LUMO_ROUTER_DETECT_RESULT *result, LUMO_ROUTER_DETECT_CALLBACK callback, void *userData,
                     bool blLock);
/** @} */

int VLibGetRouterDetectResult(LUMO_ROUTER_DETECT_RESULT *result);
int fillRouterDetectResult(LUMO_ROUTER_DETECT_RESULT *result, bool blTimeout);

#endif
