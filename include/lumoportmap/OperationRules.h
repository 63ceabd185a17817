/* Conversions between rules and operation rules, and operation-rule arrays. */
#ifndef LUMOPORTMAP_OPERATIONRULES_H
#define LUMOPORTMAP_OPERATIONRULES_H

#include "lumoportmap/LumoTypes.h"

int ToProtocolEnum(LUMO_PORTMAP_PROTOCOL &protocol, const char *szProtocol);
int CreateOperationRulesArray(LUMO_ROUTER_OP_RULE *&out, int &nOut, const LUMO_ROUTER_RULE *rules, int nRules);
void FreeOperationRulesArray(LUMO_ROUTER_OP_RULE *ops, int n);
int CloneOpRule(LUMO_ROUTER_OP_RULE &out, const LUMO_ROUTER_OP_RULE &in);
int MergeOperationRulesArray(LUMO_ROUTER_OP_RULE *&out, int &nOut, const LUMO_ROUTER_OP_RULE *rgRuleConfOpRules,
                             int nRuleConfOpRules, const LUMO_ROUTER_OP_RULE *rgOpRules, int nOpRules);
int WriteRouterRules(int &cRules, LUMO_ROUTER_OP_RULE *rgRules, int nRules, const LUMO_ROUTER_OP_RULE *rgOpRules,
                     int nOpRules);
int IsRuleInRulesByCheckPorts(const LUMO_ROUTER_OP_RULE &rule, int n, const LUMO_ROUTER_OP_RULE *ops);
int GenerateRule(LUMO_ROUTER_RULE &out, int index, const LUMO_ROUTER_OP_RULE &in);
int IsEmpty(bool &empty, LUMO_ROUTER_OP_RULE *ops, int n);
int MarkAllOpRulesNoRedoAndDelete(const char *szServiceName, LUMO_ROUTER_OP_RULE *ops, int n);
/** \addtogroup device_api
 * @{ */
/* Frees a rule array the library handed out (VLibGetRulesArrFromRuleConf and the like); null
 * does nothing. 0. */
int VLibFreeRulesArr(LUMO_ROUTER_RULE *rules);
/* The default gateway's IPv4 address text into out (the caller's, size bytes). 0 or -1. */
int GetGatewayIP(char *out, int size);
/** @} */


#endif
