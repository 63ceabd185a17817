/* Notification service of the device platform.
 *
 * A notification is a message tag (the name of the message text of the notification service)
 * and the variables of that text. The service writes it to syslog and appends one line to
 * LUMO_NOTIFY_LOG_FILE (under the root prefix):
 *
 *   <tag> <name>="<value>" <name>="<value>" ...
 *
 * Values are quoted with \" \\ \n \r \t escaped, so a notification is always one line. Tags and
 * variable names must be non-empty and free of blanks, control characters, '=' and '"'.
 */
#ifndef LUMOPLATFORM_LUMONOTIFY_H
#define LUMOPLATFORM_LUMONOTIFY_H

#include "lumoplatform/vlibc.h"

#define LUMO_NOTIFY_LOG_FILE "/var/log/portforward/notify.log"

#ifdef __cplusplus
extern "C" {
#endif

/* Sends the notification szTag with the variables of *ppValues (ppValues or *ppValues may be
 * null: no variables). 0 when sent, negative on failure (platform error set). */
int LUMOSysNotifySendNotifiction(const char *szTag, VLIBSZHASH **ppValues);

#ifdef __cplusplus
}
#endif

#endif
