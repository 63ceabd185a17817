/* Process identity checks of the device platform, beside the process helpers of vlibc.h. */
#ifndef LUMOPLATFORM_LUMOPROC_H
#define LUMOPLATFORM_LUMOPROC_H

#include <sys/types.h>

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when pid is a live process (not a zombie) whose name, the kernel's comm or the basename of
 * argv[0], equals szName; 0 otherwise. Reads the real /proc. Used before signalling a pid read
 * from a pid file, which may be stale and name another program by now. */
int VLIBCProcNameMatch(pid_t pid, const char *szName);

#ifdef __cplusplus
}
#endif

#endif
