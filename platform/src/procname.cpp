// Does a pid still belong to the program a pid file was written for?
#include "lumoplatform/lumoproc.h"
#include "lumoplatform/vlibc.h"

#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

// Tells whether a pid runs the named program by reading its /proc entries. The kernel's short name
// is compared first, then the file name of the first argument. A file that can't be opened reads
// as empty text, which never equals the non-empty name required.
std::string ReadProc(pid_t pid, const char *entry)
{
    std::string path = "/proc/" + std::to_string(pid) + "/" + entry;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::string();
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof(buf))) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

std::string Comm(pid_t pid)
{
    std::string comm = ReadProc(pid, "comm");
    while (!comm.empty() && comm.back() == '\n')
        comm.pop_back();
    return comm;
}

std::string Argv0Basename(pid_t pid)
{
    std::string cmdline = ReadProc(pid, "cmdline");
    // Arguments are separated by NUL bytes, so "/usr/sbin/foo\0-d\0" gives "/usr/sbin/foo" here
    // and "foo" below.
    std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    size_t slash = argv0.find_last_of('/');
    return slash == std::string::npos ? argv0 : argv0.substr(slash + 1);
}

}  // namespace

extern "C" int VLIBCProcNameMatch(pid_t pid, const char *szName)
{
    if (pid <= 0 || szName == nullptr || *szName == '\0' || !VLIBCProcAlive(pid))
        return 0;
    std::string name(szName);
    // The kernel keeps at most 15 characters of comm.
    std::string comm = Comm(pid);
    // A longer name is cut the same way: "portforward-daemon" is compared as "portforward-dae".
    if (!comm.empty() && comm == name.substr(0, 15))
        return 1;
    return Argv0Basename(pid) == name ? 1 : 0;
}
