// Router configuration file: the gateway sections of router.conf as a LUMO_PF_CONF chain.
#include "lumoplatform/lumopfconf.h"

extern "C" {

LUMO_PF_CONF *LUMOPFGwRouterConfGet(void) { return LUMOPFRuleGetByPath(LUMO_PF_ROUTER_CONF); }

// The file holds the password only in its sealed form (the key lives in secret.key, 0600), so
// the usual 0644 lets unprivileged readers of the router settings work.
int LUMOPFConfSet(const LUMO_PF_CONF *pConf, const char *szPath) { return LUMOPFRuleBuildByPath(pConf, szPath); }

}  // extern "C"
