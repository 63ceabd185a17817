/* The rule file and the test-rule file: section accessors, readers and the cursor class. */
#ifndef LUMOPORTMAP_RULECONF_H
#define LUMOPORTMAP_RULECONF_H

#include <string>

#include "lumoplatform/lumopf.h"
#include "lumoportmap/LumoTypes.h"

class PF_CONF {
public:
    static bool GetRuleID(std::string &id, LUMO_PF_CONF *pConf);
    static bool IsRuleEnable(bool &enable, LUMO_PF_CONF *pConf);
    static bool GetRuleProtocol(std::string &protocol, LUMO_PF_CONF *pConf);
    static bool GetRulePort(std::string &routerPorts, std::string &hoskPorts, LUMO_PF_CONF *pConf);
    static bool GetRuleServiceID(std::string &serviceID, LUMO_PF_CONF *pConf);
    static bool GetRuleServiceName(std::string &serviceName, LUMO_PF_CONF *pConf);
    static bool GetRuleInfo(std::string &id, bool &enable, std::string &routerPorts, std::string &hoskPorts,
                            std::string &protocol, std::string &serviceID, std::string &text, LUMO_PF_CONF *pConf);
    static bool ToArray(int &nRules, LUMO_ROUTER_RULE **rules, LUMO_PF_CONF *list);
    static LUMO_PF_CONF *AppendRule(LUMO_PF_CONF *tail, const std::string &id, bool enable,
                                    const std::string &routerPorts, const std::string &hoskPorts,
                                    const std::string &protocol, const std::string &serviceID,
                                    const std::string &serviceName);
    static bool FreeConf(LUMO_PF_CONF *list);
    static bool FreeArray(LUMO_ROUTER_RULE *rules);
};

int GetRulesArrFromConfFile(int *nRules, LUMO_ROUTER_RULE **rules, bool ruleConf, char *idList, bool lock,
                            LUMO_LIBLUMOPORTMAP_ERR *err);
/** \addtogroup device_api
 * @{ */
/* The rules of the rule file (all of them, or those whose identifiers idList names, comma
 * separated; may be null) into *rules and their count into *nRules. The array is the library's:
 * free it with VLibFreeRulesArr (null with 0 rules). 0, or -1 with *err (err may be null). */
int VLibGetRulesArrFromRuleConf(int *nRules, LUMO_ROUTER_RULE **rules, char *idList, bool lock,
                                LUMO_LIBLUMOPORTMAP_ERR *err);
/** @} */

int VLibGetRulesArrFromTestRuleConf(int *nRules, LUMO_ROUTER_RULE **rules, char *idList, bool lock,
                                    LUMO_LIBLUMOPORTMAP_ERR *err);
int GetOpRulesArrFromRuleConf(LUMO_ROUTER_OP_RULE *&ops, int &n);
int GetOpRulesArrFromPath(const char *path, LUMO_ROUTER_OP_RULE *&ops, int &n);
bool IsAnyRulesEnabled();

class RouterRuleConfReader {
public:
    explicit RouterRuleConfReader(bool blTestRule);
    ~RouterRuleConfReader();
    RouterRuleConfReader(const RouterRuleConfReader &) = delete;
    RouterRuleConfReader &operator=(const RouterRuleConfReader &) = delete;

    bool StartNextRule();
    bool NextRule();
    bool GetRulesNumber(int &n);
    bool GetRuleID(std::string &id);
    bool IsRuleEnable(bool &enable);
    bool GetRuleServiceID(std::string &serviceID);
    bool GetRuleServiceName(std::string &serviceName);
    bool GetRulePort(std::string &routerPorts, std::string &hoskPorts);
    bool GetRuleProtocol(std::string &protocol);
    bool GetRuleInfo(bool &enable, std::string &routerPorts, std::string &hoskPorts, std::string &protocol,
                     std::string &serviceID);

private:
    LUMO_PF_CONF *pHead;
    LUMO_PF_CONF *pCurrent;
    bool blTestRule;
};

#endif
