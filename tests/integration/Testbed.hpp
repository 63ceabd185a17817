// The simulated home network for integration tests. main() builds it once (tests/testbed/testbed.sh
// with its own prefix) and moves the whole test process into the device namespace, so the
// library runs exactly as on the device; the router and internet sides are reached through
// `ip netns exec` or a child that joins their namespace.
#ifndef LUMO_TESTS_INTEGRATION_TESTBED_HPP
#define LUMO_TESTS_INTEGRATION_TESTBED_HPP

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace lumoit {

class Testbed {
public:
    static Testbed &Get();

    // Builds the network and enters the device namespace; false with Why() when it cannot.
    bool Start();
    // Leaves the device namespace and removes the network (kept with LUMO_IT_KEEP_TESTBED=1).
    void Stop();

    bool Available() const { return available_; }
    const std::string &Why() const { return why_; }

    // A value of `testbed.sh env` (LUMO_TESTBED_...), e.g. Env("ROUTER_WAN_IP").
    std::string Env(const std::string &key) const;
    std::string DeviceIp() const { return Env("DEVICE_IP"); }
    std::string DeviceIf() const { return Env("DEVICE_IF"); }
    std::string RouterLanIp() const { return Env("ROUTER_LAN_IP"); }
    std::string RouterWanIp() const { return Env("ROUTER_WAN_IP"); }
    std::string IgdUrl() const { return Env("IGD_URL"); }
    // Namespace name of "device", "router" or "internet".
    std::string Namespace(const std::string &host) const;

    // Restarts miniupnpd with an empty table, as a router reboot does; false with the reason.
    bool RestartRouter(std::string &why) const;
    // Restarts miniupnpd, empty, in one of the configurations of `testbed.sh reconfigure-router`
    // ("default", "igd-v1", "secure-mode-off", "upnp-only", "natpmp-only", "deny-range").
    bool ReconfigureRouter(const std::string &config, std::string &why) const;

    // Runs a program in a host's namespace (argv[0] a path or a name on PATH); exit status.
    int Run(const std::string &host, const std::vector<std::string> &argv, std::string &out,
            std::string *err = nullptr) const;

private:
    Testbed() = default;
    int Script(const std::string &command, std::string &out, std::string &err) const;

    bool available_ = false;
    std::string why_ = "testbed not started";
    std::string prefix_;
    std::map<std::string, std::string> env_;
    int hostNetns_ = -1;
    bool started_ = false;
};

}  // namespace lumoit

// First statement of every test that needs the network.
#define LUMO_REQUIRE_TESTBED()                                   \
    do {                                                         \
        if (!::lumoit::Testbed::Get().Available())               \
            GTEST_SKIP() << ::lumoit::Testbed::Get().Why();      \
    } while (0)

#endif
