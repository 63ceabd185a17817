// Helpers for tests that run on the simulated router and the fake firewall programs.
#ifndef LUMO_TESTS_ROUTERSIMSUPPORT_HPP
#define LUMO_TESTS_ROUTERSIMSUPPORT_HPP

#include "TestRoot.hpp"

#include "lumoplatform/SimRouter.hpp"

#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace lumotest {

const char kModuleList[] = "/usr/lumo/etc.defaults/iptables_modules_list";

// A stateful /sbin/iptables: every call is recorded (calls/iptables.log), the rules it holds are
// kept one per line as "TABLE CHAIN WORDS..." (calls/iptables.rules) so -C, -I and -D answer
// as a firewall does, and a call whose arguments match a line of calls/iptables.fail (a shell
// pattern) fails.
inline void InstallFakeIptables(const TestRoot &root)
{
    const std::string log = root.Path("/calls/iptables.log");
    const std::string rules = root.Path("/calls/iptables.rules");
    const std::string fail = root.Path("/calls/iptables.fail");
    root.WriteFile("/calls/iptables.rules", "");
    root.WriteFile("/calls/iptables.fail", "");
    root.InstallProgram("/sbin/iptables",
                        "echo \"$*\" >> \"" + log + "\"\n"
                        "while IFS= read -r pattern; do case \"$*\" in $pattern) exit 1 ;; esac; done < \"" +
                            fail + "\"\n"
                        "table=filter\n"
                        "if [ \"$1\" = -t ]; then table=$2; shift 2; fi\n"
                        "op=$1; chain=$2; shift 2\n"
                        "rule=\"$table $chain $*\"\n"
                        "case $op in\n"
                        "-C) grep -qxF -- \"$rule\" \"" + rules + "\"; exit $? ;;\n"
                        "-I) { echo \"$rule\"; cat \"" + rules + "\"; } > \"" + rules + ".new\" ;;\n"
                        "-D) grep -qxF -- \"$rule\" \"" + rules + "\" || exit 1\n"
                        "    awk -v r=\"$rule\" '$0 == r && !d { d = 1; next } { print }' \"" + rules + "\" > \"" +
                            rules + ".new\" ;;\n"
                        "*) exit 0 ;;\n"
                        "esac\n"
                        "mv \"" + rules + ".new\" \"" + rules + "\"");
}

// Makes the fake iptables fail for arguments matching the pattern (plain text: exactly these).
inline void FailIptablesCall(const TestRoot &root, const std::string &args)
{
    std::ofstream(root.Path("/calls/iptables.fail"), std::ios::app) << args << "\n";
}

// The rules the fake iptables holds, "TABLE CHAIN WORDS...", newest first within the file.
inline std::vector<std::string> FakeFirewallRules(const TestRoot &root)
{
    std::vector<std::string> lines;
    std::ifstream in(root.Path("/calls/iptables.rules"));
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The calls of the fake iptables that changed something (-I and -D), with the filter table's
// "-t filter " left out.
inline std::vector<std::string> FirewallChanges(const TestRoot &root)
{
    const std::string filter = "-t filter ";
    std::vector<std::string> out;
    for (std::string call : root.Calls("/sbin/iptables")) {
        if (call.compare(0, filter.size(), filter) == 0)
            call = call.substr(filter.size());
        size_t op = call.compare(0, 3, "-t ") == 0 ? call.find(' ', 3) + 1 : 0;
        if (call.compare(op, 3, "-I ") == 0 || call.compare(op, 3, "-D ") == 0)
            out.push_back(call);
    }
    return out;
}

// The kernel-module list, the fake iptables and a recorder for /sbin/modprobe. Discovery
// openings also need a default route (they name the gateway).
inline void InstallFirewallFakes(const TestRoot &root, const std::string &core = "a b", const std::string &common = "c")
{
    root.WriteFile(kModuleList, "KERNEL_MODULES_CORE=\"" + core + "\"\nKERNEL_MODULES_COMMON=\"" + common + "\"\n");
    InstallFakeIptables(root);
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
