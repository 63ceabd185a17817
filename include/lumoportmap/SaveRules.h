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
    int32_t ruleIndex;                   /* position of the rule in the applied array */
} LUMO_ROUTER_ADD_PORT_INFO;

/* (device port, protocol), ordered by port then protocol, to the port's outcome. */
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
int VLibSaveRules(const char *szGwRouterIP, int nRules, LUMO_ROUTER_RULE *rgRules,
                  LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, bool lock, LUMO_ROUTER_SAVE_RULE_RESULT *result,
                  LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg);
int SaveRules(const char *szGwRouterIP, int nRules, LUMO_ROUTER_OP_RULE *rgRules,
              LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, bool lock, LUMO_ROUTER_SAVE_RULE_RESULT *result,
              LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg, bool blUpnpNatpmpOnly);
/* 0, -1, or -2 when the worker did not end within nTimeout seconds (it is killed). */
int SaveRulesWithTimeout(const char *szGwRouterIP, int nRules, LUMO_ROUTER_OP_RULE *rgRules, bool lock, int nTimeout);
int VLibForceSaveRules(LUMO_ROUTER_RULE *rgRules, int nRules, bool lock);

#endif
