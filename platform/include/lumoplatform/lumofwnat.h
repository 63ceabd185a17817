/* Firewall library of the device platform: the kernel modules that nat-table rules (such as
 * REDIRECT) need, taken on behalf of a named client through the kernel-module library
 * (lumokmod.h), so clients share them and a module the kernel already had stays loaded. */
#ifndef LUMOPLATFORM_LUMOFWNAT_H
#define LUMOPLATFORM_LUMOFWNAT_H

#ifdef __cplusplus
extern "C" {
#endif

/* Takes the NAT modules for the client; 0, or negative (whatever was taken is released). */
int LUMOIptablesNATModLoad(const char *szClient);
/* Releases the client's NAT modules in the reverse order; 0 or negative. */
int LUMOIptablesNATModUnload(const char *szClient);

#ifdef __cplusplus
}

#include <string>
#include <vector>

namespace lumo {
/* The NAT module names in load order (for a journal entry of the hold). */
std::vector<std::string> NatModuleNames();
}  // namespace lumo
#endif

#endif
