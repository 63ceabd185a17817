// Exclusive flock on a lock file for the platform's shared state files.
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/FileLock.hpp"
#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo {

FileLock::FileLock(const std::string &realPath)
{
    MakeParentDirsReal(realPath);
    fd_ = open(realPath.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        VLIBCErrSet(errno == EACCES ? VLIBC_ERR_PERMISSION : VLIBC_ERR_IO);
        return;
    }
    while (flock(fd_, LOCK_EX) != 0) {
        if (errno == EINTR)
            continue;
        close(fd_);
        fd_ = -1;
        VLIBCErrSet(VLIBC_ERR_IO);
        return;
    }
}

FileLock::~FileLock()
{
    if (fd_ >= 0)
        close(fd_);  // closing the last descriptor releases the lock
}

}  // namespace lumo
