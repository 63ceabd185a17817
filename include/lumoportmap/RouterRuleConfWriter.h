/* Writing the rule file: rules are collected into a section list and written out whole, numbered
 * afresh by their position ("1", "2", ...). */
#ifndef LUMOPORTMAP_ROUTERRULECONFWRITER_H
#define LUMOPORTMAP_ROUTERRULECONFWRITER_H

#include <string>

#include "lumoplatform/lumopf.h"
#include "lumoportmap/LumoTypes.h"

class RouterRuleConfWriter {
public:
    RouterRuleConfWriter();
    ~RouterRuleConfWriter();
    RouterRuleConfWriter(const RouterRuleConfWriter &) = delete;
    RouterRuleConfWriter &operator=(const RouterRuleConfWriter &) = delete;

    bool AddRule(const std::string &id, bool enable, const std::string &routerPorts, const std::string &hoskPorts,
                 const std::string &protocol, const std::string &serviceID, const std::string &serviceName);
    /* The identifier is written in decimal. */
    bool AddRule(int id, bool enable, const std::string &routerPorts, const std::string &hoskPorts,
                 const std::string &protocol, const std::string &serviceID, const std::string &serviceName);
    /* Adds the rules as sections "1", "2", ... by position; a rule whose protocol and both port
     * texts are empty is skipped (its number stays unused). False only for a missing array. */
    bool LoadRules(int nRules, LUMO_ROUTER_RULE *rules);
    /* Writes the collected sections as the file at path, replacing it (an empty list empties it). */
    bool Sync(const std::string &path);
    /* Sync(LUMO_PF_RULE_CONF). */
    bool Sync();

protected:
    LUMO_PF_CONF *pHead;
    LUMO_PF_CONF *pTail;
};

/* The writer for routers driven by a router script: loads operation rules and counts the router
 * jobs the collected rules need. */
class RouterRuleConfWriterPrivate : public RouterRuleConfWriter {
public:
    using RouterRuleConfWriter::LoadRules;
    /* One section per operation rule not withdrawn (blDelete), numbered by position. */
    bool LoadRules(int nOpRules, LUMO_ROUTER_OP_RULE *rgOpRules);
    /* Router-script jobs "PF add port" / "PF add range" needed on the router at szGwRouterIP.
     * nJobs receives the platform's count even when it is negative (failure). */
    bool GetPorts(int &nJobs, const std::string &szGwRouterIP);
    bool GetRange(int &nJobs, const std::string &szGwRouterIP);
};

/* Rewrites the rule file from operation rules (withdrawn rules left out). 0 or -1. */
int WriteOpRulesToRuleConf(int nOpRules, LUMO_ROUTER_OP_RULE *rgOpRules);

#endif
