/* The router-script tool "lumoportforward", which programs routers listed in the router database. */
#ifndef LUMOPORTMAP_PORTFORWARDSCRIPT_H
#define LUMOPORTMAP_PORTFORWARDSCRIPT_H

#define LUMO_PF_SCRIPT_NAME "lumoportforward"
#define LUMO_PF_SCRIPT_DIR "/usr/lumo/bin/"

/* Stateless: every operation is a function of the class. Each step runs the tool to its end
 * with one option; a save calls DeleteRules, RegenRuleConf, AddRules in that order. */
class PortForwardScript {
public:
    static bool IsAlive();
    static bool AddRules();
    static bool DeleteRules();
    static bool RegenRuleConf();
};

#endif
