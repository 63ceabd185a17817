// The configuration lock: one advisory whole-file lock shared by every process of the device.
#include "lumoportmap/RunningTask.h"

#include "../LockFailure.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"

#include <cerrno>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

// O_NOFOLLOW: a link planted at the lock path must not make us create or lock another file.
int OpenLockFile(const char *path)
{
    return open(lumo::RootPath(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

int FlockRetrying(int fd)
{
    int ret;
    do {
        ret = flock(fd, LOCK_EX);
    } while (ret != 0 && errno == EINTR);
    return ret;
}

}  // namespace

bool lock_file(const char *path, int &descriptor)
{
    descriptor = -1;
    if (path == nullptr) {
        lumo::SetLastLockFailure(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM);
        LUMOPFDLog(3, "(%s:%d)can not open lock file=%s, fdLock=%d", LUMO_POS, "(null)", -1);
        return false;
    }
    // The message names the file as opened (under the root) and why it failed.
    const std::string real = lumo::RootPath(path);
    int fdLock = OpenLockFile(path);
    if (fdLock < 0) {
        lumo::SetLastLockFailure(LUMO_LIBLUMOPORTMAP_ERR_SYSTEM);
        LUMOPFDLog(3, "(%s:%d)can not open lock file=%s, fdLock=%d err=%s", LUMO_POS, real.c_str(), fdLock,
                   strerror(errno));
        return false;
    }
    int nFlockRet = FlockRetrying(fdLock);
    if (nFlockRet != 0) {
        lumo::SetLastLockFailure(LUMO_LIBLUMOPORTMAP_ERR_CONFLICT);
        LUMOPFDLog(3, "(%s:%d)can not flock file=%s, nFlockRet=%d err=%s", LUMO_POS, real.c_str(), nFlockRet,
                   strerror(errno));
        close(fdLock);
        return false;
    }
    descriptor = fdLock;
    return true;
}

int unlock_file(int &descriptor)
{
    if (descriptor < 0)
        return descriptor;
    flock(descriptor, LOCK_UN);
    int ret = close(descriptor);
    descriptor = -1;
    return ret;
}

int VLibLumoPortMapLock()
{
    int descriptor = -1;
    lock_file(LUMO_PF_CONF_LOCK_FILE, descriptor);
    return descriptor;
}

int VLibLumoPortMapUnLock(int descriptor)
{
    return unlock_file(descriptor);
}
