/* Rule application: saving a rule set onto the router at the gateway (UPnP, NAT-PMP or the
 * router script), the capacity check, removal of stale mappings, random remapping of taken router
 * ports, and the merge of the user's rules with the rules that services set. */
#ifndef LUMOPORTMAP_SAVERULES_H
#define LUMOPORTMAP_SAVERULES_H

#include <map>
#include <stdint.h>

#include "lumoportmap/LumoTypes.h"
#include "lumoportmap/RouterPortMapProtocol.h"
#include "lumoportmap/ServiceDesc.h"

#define LUMO_PF_DELETE_RULE_CONF "/etc/portforward/delete_rule.conf"

/* Progress (20, 40, 60, 80, 100) and outcome of a save. */
typedef struct LUMO_ROUTER_SAVE_RULE_RESULT {
    int32_t progress;
    int32_t err;        /* LUMO_LIBLUMOPORTMAP_ERR */
    int32_t nMaxPort;   /* the router's maximum with the capacity errors, or -1 */
    int32_t nMaxRange;  /* the router's maximum of port ranges */
} LUMO_ROUTER_SAVE_RULE_RESULT;

/* Called right after progress changed, when both a result record and a callback were given. */
typedef void (*LUMO_ROUTER_SAVE_RULE_CALLBACK)(LUMO_ROUTER_SAVE_RULE_RESULT *result, void *arg);

/* Outcome of one device port of a save. */
typedef struct LUMO_ROUTER_ADD_PORT_INFO {
    LUMO_ROUTER_PORT_ADD_STATUS status;  /* LUMO_ROUTER_PORT_ADD_NONE: left as it was */
    int32_t routerPort;                  /* the router port the rule asked for */
    int32_t remapPort;                   /* the router port mapped in the end */
    int32_t ruleIndex;                   /* index of the rule in the caller's array; rules of services,
                                            kept from the rule file, count on after the caller's */
} LUMO_ROUTER_ADD_PORT_INFO;

/* (device port, protocol), ordered by port then protocol, to the port's outcome. Two rules that
 * forward one device port share its entry, which holds the later rule's outcome; the rule file
 * lists both with their router ports. */
typedef std::map<LUMO_ROUTER_HOSK_PORT_KEY, LUMO_ROUTER_ADD_PORT_INFO> LUMO_ROUTER_ADD_PORT_INFO_MAP;

/* ---- applying rules through UPnP and NAT-PMP ---- */
int PortMappingApplyRules(RouterPortMapProtocol &protocol, int nRules, LUMO_ROUTER_OP_RULE *rgRules,
                          LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, LUMO_ROUTER_SAVE_RULE_RESULT *result,
                          LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg);
int IsExceedMaxRule(bool &blExceed, int &nMaxRule, RouterPortMapProtocol &protocol, int nRules,
                    const LUMO_ROUTER_OP_RULE *rgRules);
int SetAddPortInfo(LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, int ruleIndex, int hoskPort,
                   LUMO_PORTMAP_PROTOCOL protocol, int routerPort, LUMO_ROUTER_PORT_ADD_STATUS status, int remapPort);
int ClearDeletedRules(RouterPortMapProtocol &protocol);
int VLibNatpmpPortMappingDeleteRules(RouterPortMapProtocol &protocol, int nOldRules, LUMO_ROUTER_OP_RULE *rgOldOpRules,
                                     int nRules, const LUMO_ROUTER_OP_RULE *rgOpRules);
void DeletePortPairs(RouterPortMapProtocol &protocol, const std::list<LUMO_ROUTER_PORT_PAIR> &pairs,
                     LUMO_PORTMAP_PROTOCOL enProtocol);

/* ---- save core ---- */
int SaveRulesCore(const char *szGwRouterIP, int nRules, LUMO_ROUTER_OP_RULE *rgRules,
                  LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, bool lock, LUMO_ROUTER_SAVE_RULE_RESULT *result,
                  LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg, bool blUpnpNatpmpOnly);

/* ---- system-set rules, re-apply and hibernation refresh ---- */
int LoadRuleConfMergeSysSetRules(LUMO_ROUTER_OP_RULE *&out, int &nOut, LUMO_ROUTER_OP_RULE *rgOpRules, int nOpRules);
int GetSysSetOpRules(LUMO_ROUTER_OP_RULE *&rgSysSetOpRules, int &n);
int MarkDeleteOnUserSettingRules(LUMO_ROUTER_OP_RULE *rgRuleConfOpRules, int nRuleConfOpRules);
int TransferEnableFlagToSysSetOpRules(LUMO_ROUTER_OP_RULE *rgSysSetOpRules, int nSysSetOpRules,
                                      const LUMO_ROUTER_OP_RULE *rgOpRules, int nOpRules);
int VLibLoadRuleConfAndApply(int enAction, const char *szOriginGwIfIP);
int VLibHibernationRefreshNatpmpRouter(LUMO_ROUTER_RULE *rgRules, int nRules);
int RemoveAllRules(RouterPortMapProtocol &protocol, int n, LUMO_ROUTER_OP_RULE *ops);
int AddAllRules(RouterPortMapProtocol &protocol, int n, LUMO_ROUTER_OP_RULE *ops);

/* ---- save entry points and timed worker ---- */
/** \addtogroup device_api
 * @{ */
/* Saves the user's rule set (nRules rules of rgRules, the caller's, only read; null with 0 rules)
 * onto the router at szGwRouterIP (an IPv4 address text) as router.conf describes it: UPnP or
 * NAT-PMP mappings, kept by the rule daemon that is started for them, or the router script.
 * The rule file then holds these rules with their final router ports, and the rules of the
 * device's services, which stay. A user's rules carry no service name: a rule with one is
 * refused (services set theirs with VLibLumoPortMapRulesSet). Protocols are "tcp" or "udp" in
 * any case. addPortInfo (may be null) receives each device port's outcome; result (may be null,
 * required with a callback) its progress (20 to 100, each step also told to callback with arg)
 * and error. 0, or -1 with result->err: LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT (nothing changed),
 * LUMO_LIBLUMOPORTMAP_ERR_CONFLICT, LUMO_LIBLUMOPORTMAP_ERR_SYSTEM (a file, or a rule daemon that
 * did not start: the router and the rule file hold the rules then),
 * LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_MAX_RULE and the router-script limits (with nMaxPort and
 * nMaxRange), LUMO_LIBLUMOPORTMAP_ERR_PORTMAP_PROTOCOL_INIT_FAILED. */
int VLibSaveRules(const char *szGwRouterIP, int nRules, LUMO_ROUTER_RULE *rgRules,
                  LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, bool lock, LUMO_ROUTER_SAVE_RULE_RESULT *result,
                  LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg);
/** @} */

int SaveRules(const char *szGwRouterIP, int nRules, LUMO_ROUTER_OP_RULE *rgRules,
              LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, bool lock, LUMO_ROUTER_SAVE_RULE_RESULT *result,
              LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg, bool blUpnpNatpmpOnly);
/* 0, -1, or -2 when the worker did not end within nTimeout seconds (it is killed). */
int SaveRulesWithTimeout(const char *szGwRouterIP, int nRules, LUMO_ROUTER_OP_RULE *rgRules, bool lock, int nTimeout);
/** \addtogroup device_api
 * @{ */
/* Records the user's rule set in the rule file as VLibSaveRules would, without touching the
 * router or the daemons; named rules are refused alike. 0 or -1. */
int VLibForceSaveRules(LUMO_ROUTER_RULE *rgRules, int nRules, bool lock);
/** @} */


#endif
