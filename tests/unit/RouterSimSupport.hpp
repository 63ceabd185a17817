// Helpers for tests that run on the simulated router and the fake firewall programs.
#ifndef LUMO_TESTS_ROUTERSIMSUPPORT_HPP
#define LUMO_TESTS_ROUTERSIMSUPPORT_HPP

#include "TestRoot.hpp"

#include "lumoplatform/SimRouter.hpp"

#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lumotest {

const char kModuleList[] = "/usr/lumo/etc.defaults/iptables_modules_list";

// The kernel-module list, and recorders for /sbin/iptables and /sbin/modprobe.
inline void InstallFirewallFakes(const TestRoot &root, const std::string &core = "a b", const std::string &common = "c")
{
    root.WriteFile(kModuleList, "KERNEL_MODULES_CORE=\"" + core + "\"\nKERNEL_MODULES_COMMON=\"" + common + "\"\n");
    root.InstallRecorder("/sbin/iptables");
    root.InstallRecorder("/sbin/modprobe");
}

// A recorder that fails (exit 1) when its arguments are exactly `failing`.
inline void InstallFailingRecorder(const TestRoot &root, const std::string &logical, const std::string &failing)
{
    std::string name = logical.substr(logical.find_last_of('/') + 1);
    root.InstallProgram(logical, "echo \"$*\" >> \"" + root.Path("/calls/" + name + ".log") + "\"\n" +
                                     "[ \"$*\" = \"" + failing + "\" ] && exit 1\nexit 0");
}

// Runs fn in a forked child; its exit status (fn's result), or -1 when it did not exit.
template <class Fn>
int InChild(Fn fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0)
        _exit(fn());
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The simulated router's journal lines that start with the text.
inline std::vector<std::string> CallsStartingWith(const std::string &start)
{
    std::vector<std::string> out;
    for (const auto &c : lumo::sim::Calls())
        if (c.compare(0, start.size(), start) == 0)
            out.push_back(c);
    return out;
}

// Messages of the log that start with the text.
inline std::vector<std::string> MessagesStartingWith(const TestRoot &root, const std::string &start)
{
    std::vector<std::string> out;
    for (const auto &m : root.LogMessages())
        if (m.compare(0, start.size(), start) == 0)
            out.push_back(m);
    return out;
}

// The ways a UPnP client start fails on the simulated router, each with the one error it logs.
struct ClientStartFailure {
    const char *name;
    void (*arrange)(const TestRoot &);
    const char *message;
};
inline std::vector<ClientStartFailure> ClientStartFailures()
{
    return {
        {"no local address", [](const TestRoot &) { lumo::sim::SetLocalAddress(""); },
         "Fail to get IP address of interface responding to default gateway."},
        {"no default route", [](const TestRoot &r) { r.WriteFile("/proc/net/route", "Iface\tDestination\n"); },
         "Fail to get interface corresponding to gateway."},
        {"no UPnP router", [](const TestRoot &) { lumo::sim::SetUpnpPresent(false); }, "Fail to init Upnp"},
    };
}

// Fixture: a fresh root with a default route on eth0, the firewall fakes and a default router.
class RouterSimTest : public RootTest {
protected:
    void SetUp() override
    {
        root.SetDefaultRoute("192.168.77.1", "eth0");
        InstallFirewallFakes(root);
        lumo::sim::Reset();
    }
};

}  // namespace lumotest

#endif
