/*
 * Builds the simulated network through a shell script and moves the caller into the device's
 * network namespace. Start checks the prerequisites, runs the script's "up" and "env", keeps the
 * printed variables in a map and then switches namespace; the address and namespace look-ups read
 * that map, so they give empty strings before it is filled. Stop switches back before it runs
 * "down". Since setns moves only the calling thread, Start has to run before other threads exist;
 * threads created later inherit the namespace.
 */
#include "Testbed.hpp"

#include "TestRoot.hpp"

#include <cstdlib>
#include <fcntl.h>
#include <sched.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace lumoit {

namespace {

const char *const kIp = "/usr/sbin/ip";

bool Executable(const std::string &path)
{
    return access(path.c_str(), X_OK) == 0;
}

// Keeps the end of a script's output as a one-line reason: for the lines a, b, c, d and n = 3 it
// returns "b | c | d". Comparing the sizes first keeps the unsigned subtraction from wrapping when
// there are fewer than n lines.
std::string LastLines(const std::string &text, size_t n)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    std::string out;
    for (size_t i = lines.size() > n ? lines.size() - n : 0; i < lines.size(); ++i)
        out += (out.empty() ? "" : " | ") + lines[i];
    return out;
}

}  // namespace

Testbed &Testbed::Get()
{
    static Testbed testbed;
    return testbed;
}

std::string Testbed::Env(const std::string &key) const
{
    // An unknown key gives an empty string, which a caller can't tell from a variable that is set
    // but empty.
    auto it = env_.find("LUMO_TESTBED_" + key);
    return it == env_.end() ? std::string() : it->second;
}

std::string Testbed::Namespace(const std::string &host) const
{
    // Any name other than "device" and "router" selects the internet side.
    return Env("NS_" + std::string(host == "device" ? "DEVICE" : host == "router" ? "ROUTER" : "INTERNET"));
}

int Testbed::Script(const std::string &command, std::string &out, std::string &err) const
{
    return lumotest::RunCapture({"/bin/bash", LUMO_TESTBED_SCRIPT, command}, out, &err);
}

bool Testbed::Start()
{
    if (geteuid() != 0) {
        why_ = "integration tests need root: they build network namespaces (run as root, as CI does)";
        return false;
    }
    if (access(LUMO_TESTBED_SCRIPT, R_OK) != 0) {
        why_ = std::string("the testbed script is missing: ") + LUMO_TESTBED_SCRIPT;
        return false;
    }
    for (const char *tool : {kIp, "/usr/bin/upnpc", "/usr/sbin/miniupnpd"}) {
        if (!Executable(tool)) {
            why_ = std::string(tool) + " is not installed (packages iproute2, miniupnpc, miniupnpd-iptables)";
            return false;
        }
    }
    const char *prefix = getenv("LUMO_TESTBED_PREFIX");
    // An empty variable counts as unset. The chosen prefix goes back into the environment, where
    // child processes can inherit it.
    prefix_ = prefix && *prefix ? prefix : "lumoit";
    setenv("LUMO_TESTBED_PREFIX", prefix_.c_str(), 1);

    std::string out, err;
    started_ = true;  // "up" removes what a failed build leaves, "down" whatever it left
    if (Script("up", out, err) != 0) {
        why_ = "the testbed could not be built: " + LastLines(err, 3);
        return false;
    }
    if (Script("env", out, err) != 0) {
        why_ = "testbed.sh env failed: " + LastLines(err, 2);
        return false;
    }
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        // Splits at the first '=', so "KEY=a=b" stores "a=b" under KEY; lines without '=' are
        // skipped.
        size_t eq = line.find('=');
        if (eq != std::string::npos)
            env_[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // Opened before the switch, because afterwards this path would name the device namespace and
    // there would be no way back. If a later step fails, the descriptor stays open for Stop to
    // close.
    hostNetns_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int deviceNs = open(("/run/netns/" + Namespace("device")).c_str(), O_RDONLY | O_CLOEXEC);
    if (hostNetns_ < 0 || deviceNs < 0 || setns(deviceNs, CLONE_NEWNET) != 0) {
        why_ = "cannot enter the device namespace " + Namespace("device");
        if (deviceNs >= 0)
            close(deviceNs);
        return false;
    }
    close(deviceNs);
    available_ = true;
    return true;
}

void Testbed::Stop()
{
    if (hostNetns_ >= 0) {
        // Back home first: teardown ends every process left in the namespaces, this one too.
        if (setns(hostNetns_, CLONE_NEWNET) != 0)
            perror("setns back to the host namespace");
        close(hostNetns_);
        hostNetns_ = -1;
    }
    available_ = false;
    const char *keep = getenv("LUMO_IT_KEEP_TESTBED");
    // Only the exact value "1" keeps the network, and by now this process has already left the
    // device namespace.
    if (!started_ || (keep && std::string(keep) == "1"))
        return;
    std::string out, err;
    if (Script("down", out, err) != 0)
        fprintf(stderr, "testbed down failed: %s\n", err.c_str());
}

bool Testbed::RestartRouter(std::string &why) const
{
    std::string out;
    if (Script("restart-router", out, why) == 0)
        return true;
    why = LastLines(why, 3);
    return false;
}

bool Testbed::ReconfigureRouter(const std::string &config, std::string &why) const
{
    std::string out;
    if (lumotest::RunCapture({"/bin/bash", LUMO_TESTBED_SCRIPT, "reconfigure-router", config}, out, &why) == 0)
        return true;
    why = LastLines(why, 3);
    return false;
}

int Testbed::Run(const std::string &host, const std::vector<std::string> &argv, std::string &out,
                 std::string *err) const
{
    // The program's arguments follow "ip netns exec" and the namespace name, so a non-zero status
    // can also come from ip itself, for example when the namespace does not exist.
    std::vector<std::string> full = {kIp, "netns", "exec", Namespace(host)};
    full.insert(full.end(), argv.begin(), argv.end());
    return lumotest::RunCapture(full, out, err);
}

}  // namespace lumoit
