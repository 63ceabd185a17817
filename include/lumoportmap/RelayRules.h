/* Router ports for a named service of the device (first of all the remote-access relay
 * "orbitlink"): the service hands over the device ports it needs, the library merges them into
 * the recorded rules as system-set rules of that service, applies the set and reports which
 * router port each device port got. */
#ifndef LUMOPORTMAP_RELAYRULES_H
#define LUMOPORTMAP_RELAYRULES_H

#include <stdint.h>

#include "lumoportmap/LumoTypes.h"
#include "lumoportmap/RouterDetect.h"

/* One port a service needs. */
typedef struct LUMO_PORTMAP_RULE {
    int32_t inHoskPort;           /* device port, 1 or more */
    LUMO_PORTMAP_PROTOCOL protocol;
    int32_t preferRouterPort;     /* wished router port when nobody forwards the port yet; <= 0 none */
} LUMO_PORTMAP_RULE;

/* The outcome for one wanted port, position by position with the LUMO_PORTMAP_RULE array. */
typedef struct LUMO_RULE_SET_RESULT {
    int32_t routerPort;           /* router port forwarding to the device port for this service, or -1 */
    bool blSuccess;               /* routerPort >= 1 */
} LUMO_RULE_SET_RESULT;

/* Whether port forwarding of the current gateway is set up, and how. */
enum {
    INIT_STATE_UNKNOWN = 0,
    INIT_STATE_NOT_INITIALIZED = 1, /* no router configuration for the gateway */
    INIT_STATE_UPNP_NATPMP = 2,     /* NAT-PMP, or UPnP with change-port support: rules can be set */
    INIT_STATE_MANUAL = 3           /* anything else: rules cannot be set */
};

/** \addtogroup device_api
 * @{ */
/* 0 usable for service rules (UPnP or NAT-PMP); 1 not (manual router, no change-port support);
 * 2 busy; -1 failure. Detects and records the router when the gateway has no configuration. */
int VLibLumoPortMapRouterDetect();
/* Replaces the service's rules by the given ports and saves the set onto the router. 0 success,
 * 1 not initialised, 2 busy, -2 the save timed out, -1 other failure. */
int VLibLumoPortMapRulesSet(LUMO_RULE_SET_RESULT *results, int nResults, const char *serviceName,
                            const LUMO_PORTMAP_RULE *rules, int nRules);
/** @} */

/* The same merge, recorded in the rule file only; the router is not touched. 0, 2 busy, -1. */
int VLibLumoPortMapRulesConfigSet(const char *serviceName, const LUMO_PORTMAP_RULE *rules, int nRules);
/* Position i of routerPorts: the router port of an enabled rule of serviceName (any owner when
 * null) forwarding to rules[i], or -1. 0 or -1. */
int VLibLumoPortMapGetRouterPort(int *routerPorts, int nRouterPorts, const LUMO_PORTMAP_RULE *rules, int nRules,
                                 const char *serviceName);

/* VLibLumoPortMapRouterDetect with the detection's progress handed to callback (may be null). */
int LumoPortMapRouterDetectWithProgress(LUMO_ROUTER_DETECT_CALLBACK callback, void *userData);

int GetInitState(int &state);
/* The rule file's rules without the service's old rules, then the service's new ones; the
 * merged array belongs to the caller (FreeOperationRulesArray). 0 or -1. */
int GetMixedRules(LUMO_ROUTER_OP_RULE *&out, int &nOut, const char *serviceName, const LUMO_PORTMAP_RULE *rules,
                  int nRules);
/* Enables other services' disabled system-set rules whose device port nobody forwards any more,
 * on the router port this service used for it. 0 or -1. */
int EnableNonServiceNameSysSetOpRules(const char *serviceName, LUMO_ROUTER_OP_RULE *ops, int nOps);

#endif
