/* Router configuration file of the port-forward support library.
 *
 * /etc/portforward/router.conf is a section file with one section per gateway address. Lists
 * are LUMO_PF_CONF chains (lumopf.h), released with LUMOPFConfFree.
 */
#ifndef LUMOPLATFORM_LUMOPFCONF_H
#define LUMOPLATFORM_LUMOPFCONF_H

#include "lumoplatform/lumopf.h"

#define LUMO_PF_ROUTER_CONF "/etc/portforward/router.conf"

#ifdef __cplusplus
extern "C" {
#endif

/* Every section of /etc/portforward/router.conf in file order; null when the file is missing,
 * cannot be read or holds no section (the platform error tells which). */
LUMO_PF_CONF *LUMOPFGwRouterConfGet(void);

/* Writes the list as the section file at szPath (a logical path), replacing it whole and
 * atomically: on failure the previous file stays as it was and no temporary file is left.
 * Missing parent directories are created. 0 or negative. */
int LUMOPFConfSet(const LUMO_PF_CONF *pConf, const char *szPath);

#ifdef __cplusplus
}
#endif

#endif
