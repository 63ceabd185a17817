/* Once-only notifications: each tag is sent once, then remembered until the next rule save
 * re-arms them all. */
#ifndef LUMOPORTMAP_NOTIFICATION_H
#define LUMOPORTMAP_NOTIFICATION_H

#include "lumoplatform/vlibc.h"

#define LUMO_PF_NOTIFIED_TAG_FILE "/etc/portforward/pf_notified_tag"

/* Sends notification szTag with its text variables (passed on unchanged) unless it was sent
 * since the last reset. 0 when sent now or before, -1 on failure (nothing recorded). */
int VLibPfSendNotification(const char *szTag, VLIBSZHASH **ppValues);
/* Forgets every sent notification. 0 or -1. */
int VLibIPfResetNotification();

#endif
