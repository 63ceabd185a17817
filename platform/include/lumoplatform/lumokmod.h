/* Kernel-module library of the device platform: loads and unloads the kernel modules that the
 * firewall's rule matching needs, on behalf of named clients.
 *
 * Each client holds a use count per module, kept in /tmp/lumo_kmod_users (under the root)
 * and updated under the lock /tmp/lumo_kmod_users.lock, so several processes can share the
 * modules. A module is loaded with "/sbin/modprobe NAME" when its first user takes it and
 * unloaded with "/sbin/modprobe -r NAME" when its last user releases it, but only when this
 * library loaded it: a module that was already in the kernel's module table (/proc/modules)
 * or is built in stays as it was.
 */
#ifndef LUMOPLATFORM_LUMOKMOD_H
#define LUMOPLATFORM_LUMOKMOD_H

#include "lumoplatform/vlibc.h"

#ifdef __cplusplus
extern "C" {
#endif

#define LUMO_KMOD_STATE_FILE "/tmp/lumo_kmod_users"
#define LUMO_KMOD_LOCK_FILE "/tmp/lumo_kmod_users.lock"

/* Takes the modules of the list, in list order, for the client. Stops at the first module
 * that cannot be loaded (or has an unusable name) and returns negative; the modules taken
 * before it stay taken, so the caller releases the whole list with VLIBIptablesModRemove as
 * after a success. 0 on success. */
int VLIBIptablesModInsert(const char *szClient, const VLIBSZLIST *pslModules);
/* Releases the modules of the list, in list order, for the client; modules the client does
 * not hold are skipped. Every module is tried; negative when any unload failed. */
int VLIBIptablesModRemove(const char *szClient, const VLIBSZLIST *pslModules);

#ifdef __cplusplus
}
#endif

#endif
