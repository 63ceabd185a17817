// Single-instance lock, pid file and the round's hold of the configuration lock.
#include "InstanceLock.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/RunningTask.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace ruled {

namespace {

// O_NOFOLLOW: /var/run and /tmp may hold a planted link.
int OpenLock(const std::string &logical)
{
    return open(lumo::RootPath(logical).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
}

bool TryLock(int fd)
{
    int r;
    do {
        r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    return r == 0;
}

}  // namespace

bool InstanceLock::Take()
{
    std::string lockFile = pidFile_ + ".lock";
    fd_ = OpenLock(lockFile);
    if (fd_ < 0) {
        LUMOPFDLog(3, "(%s:%d)%s: cannot open %s: %m", LUMO_POS, name_.c_str(), lockFile.c_str());
        return false;
    }
    if (!TryLock(fd_)) {
        LUMOPFDLog(3, "(%s:%d)%s: another %s runs (pid %d); this one ends", LUMO_POS, name_.c_str(), name_.c_str(),
                   VLIBCReadPidFile(pidFile_.c_str()));
        close(fd_);
        fd_ = -1;
        return false;
    }
    std::string pid = std::to_string(getpid()) + "\n";
    if (VLIBCFileWriteAtomic(pidFile_.c_str(), pid.data(), pid.size(), 0644) != 0) {
        LUMOPFDLog(3, "(%s:%d)%s: cannot write %s[0x%04X %s:%d]", LUMO_POS, name_.c_str(), pidFile_.c_str(),
                   VLIBC_ERR_TRIPLE);
        close(fd_);
        fd_ = -1;
        return false;
    }
    return true;
}

InstanceLock::~InstanceLock()
{
    if (fd_ < 0)
        return;
    // Still holding the lock, so the file removed is ours and not a successor's.
    unlink(lumo::RootPath(pidFile_).c_str());
    close(fd_);
}

ConfigLockTry::ConfigLockTry()
{
    fd_ = OpenLock(LUMO_PF_CONF_LOCK_FILE);
    if (fd_ >= 0 && !TryLock(fd_)) {
        busy_ = true;
        close(fd_);
        fd_ = -1;
    }
}

ConfigLockTry::~ConfigLockTry()
{
    if (fd_ >= 0)
        close(fd_);
}

}  // namespace ruled
