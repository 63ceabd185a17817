// Files in world-writable places (/tmp) that steer the library: the test markers and the
// multicast DNS service's AirPort list. Any local user can create a file there, so one counts
// only when it is a regular file (no link followed) owned by root, or by the user this process
// runs as, and writable by nobody else.
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lumo {

namespace {

bool Trusted(const struct stat &st)
{
    return S_ISREG(st.st_mode) && (st.st_uid == 0 || st.st_uid == geteuid()) &&
           (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

// The descriptor of a trusted file in fd, or the reason it is not one.
ReadResult OpenTrusted(const std::string &logicalPath, int &fd)
{
    std::string real = RootPath(logicalPath);
    fd = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return ReadResult::Missing;
    }
    if (fd < 0 && errno != ELOOP) {
        VLIBCErrSet(errno == EACCES ? VLIBC_ERR_PERMISSION : VLIBC_ERR_IO);
        return ReadResult::Error;
    }
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && Trusted(st))
        return ReadResult::Ok;
    LUMOPFDLog(4, "(%s:%d)%s is not a file of root writable only by its owner, ignored", LUMO_POS,
               logicalPath.c_str());
    if (fd >= 0)
        close(fd);
    fd = -1;
    VLIBCErrSet(VLIBC_ERR_PERMISSION);
    return ReadResult::Refused;
}

ReadResult ReadTrustedFile(const std::string &logicalPath, size_t cap, std::string &out)
{
    out.clear();
    int fd = -1;
    ReadResult r = OpenTrusted(logicalPath, fd);
    if (r != ReadResult::Ok)
        return r;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0 || out.size() + static_cast<size_t>(n) > cap) {
            close(fd);
            if (n == 0)
                return ReadResult::Ok;
            out.clear();
            VLIBCErrSet(n < 0 ? VLIBC_ERR_IO : VLIBC_ERR_FORMAT);
            return ReadResult::Error;
        }
        out.append(buf, static_cast<size_t>(n));
    }
}

}  // namespace lumo

extern "C" int VLIBCFileTrusted(const char *szPath)
{
    if (szPath == nullptr)
        return 0;
    int fd = -1;
    if (lumo::OpenTrusted(szPath, fd) != lumo::ReadResult::Ok)
        return 0;
    close(fd);
    return 1;
}
