/* Service manager of the device platform.
 *
 * With systemd running (the directory /run/systemd/system exists under the root, as sd_booted()
 * decides) every operation runs "/bin/systemctl VERB UNIT" through the exec helper.
 *
 * Without it (containers, the simulated home network) the device's own rule daemons "upnpd" and
 * "natpmpd" are started, reloaded and stopped through their programs and pid files; the enabled
 * state of every unit is kept in LUMO_SERVICE_ENABLED_FILE; other units are reported active by
 * whether a process of their name runs, stopped by name, and reloaded with SIGHUP to the pid of
 * /var/run/UNIT.pid. Other units cannot be started without systemd.
 *
 * A unit is named by its name, with or without ".service": letters, digits and ":_.@-", not
 * starting with "-". Any other name is refused with an error and changes nothing.
 */
#ifndef LUMOPLATFORM_LUMOSYSTEMD_H
#define LUMOPLATFORM_LUMOSYSTEMD_H

#include <stdbool.h>

#define LUMO_SYSTEMD_RUNTIME_DIR "/run/systemd/system"
#define LUMO_SYSTEMCTL "/bin/systemctl"
/* key="value" lines: the unit name, then "enabled" or "disabled". */
#define LUMO_SERVICE_ENABLED_FILE "/etc/portforward/service_enabled.conf"

#ifdef __cplusplus
extern "C" {
#endif

/* True when systemd manages this system. */
bool LUMOSystemdBooted(void);

/* Each true on success. */
bool LUMOSystemdStart(const char *szUnit);
bool LUMOSystemdStop(const char *szUnit);
bool LUMOSystemdRestart(const char *szUnit);
bool LUMOSystemdEnable(const char *szUnit);
bool LUMOSystemdDisable(const char *szUnit);
bool LUMOCSystemdStop(const char *szUnit);
bool LUMOCSystemdReload(const char *szUnit);

/* 1 when the unit is active, 0 when it is not, -1 when that cannot be told (bad name, the
 * service manager cannot run). */
int LUMOCSystemdActiveStatusGet(const char *szUnit);
/* 1 when the unit is enabled, 0 when it is not, -1 when that cannot be told. */
int LUMOCSystemdEnabledStatusGet(const char *szUnit);

#ifdef __cplusplus
}
#endif

#endif
