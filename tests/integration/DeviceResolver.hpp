// Runs code with the device's own resolver configuration: a child process in a mount namespace
// of its own, where the root's /etc/resolv.conf and /etc/hosts are bound over the system's
// (what `ip netns exec` does with /etc/netns), so name look-ups go to the testbed's DNS server
// and nothing else. Proxy settings of the environment are dropped, so no HTTP client of the
// child is sent anywhere but where the settings point.
#ifndef LUMO_TESTS_INTEGRATION_DEVICERESOLVER_HPP
#define LUMO_TESTS_INTEGRATION_DEVICERESOLVER_HPP

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace lumoit {

// fn(int fd) writes its outcome to fd; the child's exit status comes back (-1 when it died),
// or 90-93 when the resolver scope could not be made.
template <class Fn>
int WithDeviceResolver(const std::string &rootDir, int fd, Fn fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0)
            _exit(90);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            _exit(91);
        if (mount((rootDir + "/etc/resolv.conf").c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
            _exit(92);
        if (mount((rootDir + "/etc/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0)
            _exit(93);
        for (const char *var : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            unsetenv(var);
        setenv("no_proxy", "*", 1);
        _exit(fn(fd));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lumoit

#endif
