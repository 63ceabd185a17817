// Atomic file copy: temporary file beside the destination, fsync, then rename or link.
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumofile.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Closes the descriptor on every way out.
struct Fd {
    // A negative value means there is nothing to close.
    int fd;
    explicit Fd(int f) : fd(f) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    // A copy would close the same descriptor twice.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// "a.txt" gives ".", "/a.txt" gives "/" and "/etc/a.txt" gives "/etc".
std::string ParentOf(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// write() may take only part of the buffer, so the inner loop continues at done until the block is
// out. Only end of file on the source counts as success.
bool CopyData(int from, int to)
{
    char buf[65536];
    for (;;) {
        ssize_t n = read(from, buf, sizeof(buf));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        ssize_t done = 0;
        while (done < n) {
            ssize_t w = write(to, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0)
                return false;
            done += w;
        }
    }
}

// Flushes the directory so that the new name survives a power loss. Errors are ignored because the
// copy is already in place.
void SyncDir(const std::string &dir)
{
    Fd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d.fd >= 0)
        fsync(d.fd);
}

int Fail(int code)
{
    VLIBCErrSet(code);
    return -1;
}

}  // namespace

extern "C" int LUMOFileCopy(const char *szSource, const char *szDestination, const LUMO_FILE_COPY_OPTIONS *pOptions)
{
    if (szSource == nullptr || szDestination == nullptr || *szSource == '\0' || *szDestination == '\0')
        return Fail(VLIBC_ERR_BAD_PARAMETER);
    LUMO_FILE_COPY_OPTIONS defaults = {1, 0, 0, 0};
    const LUMO_FILE_COPY_OPTIONS &opts = pOptions ? *pOptions : defaults;
    std::string src = lumo::RootPath(szSource);
    std::string dst = lumo::RootPath(szDestination);

    Fd in(open(src.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    if (in.fd < 0)
        return Fail(errno == ENOENT ? VLIBC_ERR_NOT_FOUND : VLIBC_ERR_IO);
    // Tested on the open descriptor, so the file that is checked is the one that is copied.
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return Fail(VLIBC_ERR_BAD_PARAMETER);
    std::string dir = ParentOf(dst);
    if (opts.blCreateDirs && !lumo::MakeDirsReal(dir))
        return Fail(VLIBC_ERR_IO);

    // Neither rename() nor link() works across file systems, so the temporary file must sit beside
    // the destination.
    std::string tmpl = dst + ".tmpXXXXXX";
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int outFd = mkostemp(tmp.data(), O_CLOEXEC);
    if (outFd < 0)
        return Fail(errno == EACCES ? VLIBC_ERR_PERMISSION : VLIBC_ERR_IO);
    bool ok;
    {
        Fd out(outFd);
        // mkostemp creates the file as 0600, so a mode is set in either case. The mask drops the
        // file type: 0100755 becomes 0755.
        mode_t mode = opts.blPreserveMode ? (st.st_mode & 07777) : 0644;
        ok = fchmod(out.fd, mode) == 0 && CopyData(in.fd, out.fd) && fsync(out.fd) == 0;
        // Closed by hand because close() can still report a write error, which the destructor
        // would lose.
        ok = close(out.fd) == 0 && ok;
        // Keeps the destructor from closing that number again, which another thread may have been
        // given meanwhile.
        out.fd = -1;
    }
    int code = VLIBC_ERR_IO;
    if (ok) {
        // rename replaces whatever sits at the destination (a planted link included) without
        // following it; link refuses an existing destination.
        if (opts.blOverwrite) {
            ok = rename(tmp.data(), dst.c_str()) == 0;
        } else {
            ok = link(tmp.data(), dst.c_str()) == 0;
            if (!ok && errno == EEXIST)
                code = VLIBC_ERR_BAD_PARAMETER;
        }
    }
    // After a successful rename() the temporary name is gone. After link() it is a second name for
    // the same file and has to be removed.
    if (!ok || !opts.blOverwrite)
        unlink(tmp.data());
    if (!ok)
        return Fail(code);
    SyncDir(dir);
    return 0;
}
