// Once-only notifications, remembered in a tag file until the next reset.
#include "lumoportmap/Notification.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonotify.h"
#include "lumoplatform/lumopath.h"

namespace {

const char *const kNotified = "notified";

bool AlreadyNotified(const char *szTag)
{
    if (!VLIBCFileExist(LUMO_PF_NOTIFIED_TAG_FILE))
        return false;
    char szValue[256] = {0};
    int ret = VLIBCFileGetKeyValue(LUMO_PF_NOTIFIED_TAG_FILE, szTag, szValue, sizeof(szValue), 0);
    if (ret < 0) {
        // Better to notify twice than never.
        LUMORouterDebugLog(3, "(%s:%d)Failed to check notified for szTag=%s", LUMO_POS, szTag);
        return false;
    }
    return ret > 0 && strcmp(szValue, kNotified) == 0;
}

}  // namespace

int VLibPfSendNotification(const char *szTag, VLIBSZHASH **ppValues)
{
    if (szTag == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szTag is NULL", LUMO_POS);
        return -1;
    }
    // A tag is remembered as a key of the tag file; one the file cannot hold would go out every time.
    if (!lumo::IsValidKey(szTag)) {
        LUMORouterDebugLog(3, "(%s:%d)szTag=%s is not a valid tag", LUMO_POS, szTag);
        return -1;
    }
    if (AlreadyNotified(szTag))
        return 0;
    if (LUMOSysNotifySendNotifiction(szTag, ppValues) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)Failed to send notification szTag=%s[0x%04X %s:%d]", LUMO_POS, szTag,
                           VLIBC_ERR_TRIPLE);
        return -1;
    }
    // The notification is out; failing to remember it only risks sending it again.
    if (VLIBCFileSetKeyValue(LUMO_PF_NOTIFIED_TAG_FILE, szTag, kNotified, 0) < 0)
        LUMORouterDebugLog(3, "(%s:%d)Failed to set notified for szTag=%s", LUMO_POS, szTag);
    return 0;
}

int VLibIPfResetNotification()
{
    // Under the tag file's update lock, so a sender's update cannot write the old tags back.
    if (VLIBCFileRemove(LUMO_PF_NOTIFIED_TAG_FILE) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)unlink file=%s failed, strerr=%s", LUMO_POS, LUMO_PF_NOTIFIED_TAG_FILE,
                           strerror(errno));
        return -1;
    }
    return 0;
}
