/* Testing an array of rules from the internet (see PortConnTest.h). */
#ifndef LUMOPORTMAP_TESTRULES_H
#define LUMOPORTMAP_TESTRULES_H

#include "lumoportmap/LumoTypes.h"

/** \addtogroup device_api
 * @{ */
/* Creates the empty rule-status file; run once before VLibTestRules. 0 or -1. */
int VLibTestRulesInit(void);
/* Tests every rule of the array (the caller's; only testStatus is written), disabled ones too,
 * and sets each testStatus. 0, or -1 with the reason at pErr (may be null):
 * LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT for a negative count or a null array,
 * LUMO_LIBLUMOPORTMAP_ERR_SYSTEM when the lock file cannot be opened,
 * LUMO_LIBLUMOPORTMAP_ERR_CONFLICT when the configuration lock cannot be taken,
 * LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY when the
 * port-check server cannot be resolved. With blLock the call holds the configuration lock. */
int VLibTestRules(int nRules, LUMO_ROUTER_RULE *rgRules, LUMO_LIBLUMOPORTMAP_ERR *pErr, bool blLock);
/* "not test", "disabled", "ok", "fail", or "unknown(error)". */
const char *ToTestRulesString(LUMO_TEST_RULE_STATUS enStatus);
/** @} */


#endif
