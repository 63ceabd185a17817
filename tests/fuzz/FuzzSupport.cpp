#include "FuzzSupport.hpp"

#include "lumoplatform/SectionFile.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

// The library logs every refused input to syslog; millions of runs must not flood the
// machine's log, so the fuzz programs keep syslog to themselves.
extern "C" void openlog(const char *, int, int) {}
extern "C" void syslog(int, const char *, ...) {}

namespace lumofuzz {

const std::string &PrivateRoot()
{
    static const std::string root = [] {
        char tmpl[] = "/tmp/lumofuzz.XXXXXX";
        if (mkdtemp(tmpl) == nullptr)
            Fail("mkdtemp");
        setenv("LUMO_PF_ROOT", tmpl, 1);
        unsetenv("LUMO_PF_LOG_FILE");
        return std::string(tmpl);
    }();
    return root;
}

void WriteUnderRoot(const std::string &logical, const std::string &content)
{
    std::string real = PrivateRoot() + logical;
    if (!lumo::MakeParentDirsReal(real))
        Fail("mkdir");
    int fd = open(real.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || !lumo::WriteAllFd(fd, content.data(), content.size()))
        Fail("write");
    close(fd);
}

void Fail(const char *what)
{
    fprintf(stderr, "fuzz check failed: %s\n", what);
    abort();
}

}  // namespace lumofuzz
