// The configuration lock: one advisory whole-file lock shared by every process of the device.
#include "lumoportmap/RunningTask.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"

#include <cerrno>
#include <cstring>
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
    int fdLock = path ? OpenLockFile(path) : -1;
    if (fdLock < 0) {
        LUMOPFDLog(3, "(%s:%d)can not open lock file=%s, fdLock=%d", LUMO_POS, path ? path : "(null)", fdLock);
        descriptor = -1;
        return false;
    }
    int nFlockRet = FlockRetrying(fdLock);
    if (nFlockRet != 0) {
        LUMOPFDLog(3, "(%s:%d)can not flock file=%s, nFlockRet=%d err=%s", LUMO_POS, path, nFlockRet,
                   strerror(errno));
        close(fdLock);
        descriptor = -1;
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
