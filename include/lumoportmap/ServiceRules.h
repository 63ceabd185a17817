/* Rules made from the device's services: the rule set after services are removed and added,
 * test rules per service, and how each service is forwarded. None of these touches the router
 * or the rule file; rule arrays are released with VLibFreeRulesArr. */
#ifndef LUMOPORTMAP_SERVICERULES_H
#define LUMOPORTMAP_SERVICERULES_H

#include <list>
#include <string>

#include "lumoportmap/LumoTypes.h"
#include "lumoportmap/ServiceDesc.h"

/* One enabled rule of the given protocol forwarding hoskPorts; each device port keeps the router
 * port that a rule without service name already gives it, else the same number. 0 or -1. */
int GenerateRule(LUMO_ROUTER_RULE &rule, const std::string &id, const std::string &serviceId,
                 const std::list<int> &hoskPorts, LUMO_PORTMAP_PROTOCOL protocol,
                 const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &t);
/* The same, with index in decimal as the identifier. */
int GenerateRule(LUMO_ROUTER_RULE &rule, int index, const std::string &serviceId, const std::list<int> &hoskPorts,
                 LUMO_PORTMAP_PROTOCOL protocol, const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &t);

/* The rule file's user rules without the ports of removeServices and of addServices, followed by
 * one rule per protocol per section of addServices. Identifiers are the array positions.
 * 0 (rules null and nRules 0 when there is nothing) or -1 (rules null, nRules 0). */
int VLibGetRulesArrWithServiceArray(LUMO_ROUTER_RULE *&rules, int &nRules, const char **removeServices, int nRemove,
                                    const char **addServices, int nAdd);
/* Appends one status per service: per section, per port, the router port forwarding to it or -1.
 * 0 or -1 (entries appended before a failure stay). */
int VLibGetServicePfStatus(std::list<LumoRouterServicePfStatus> &out, const char **services, int nServices);
/* Rules "<service>.tcp" and "<service>.udp" forwarding each service's ports, for reachability
 * tests. 0 (rules null and nRules 0 when there is nothing) or -1. */
int VLibGenTestRulesByServices(LUMO_ROUTER_RULE *&rules, int &nRules, const char **services, int nServices);

#endif
