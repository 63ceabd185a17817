// Fixture for tests of rule saving on the simulated router: router.conf for the gateway, rule-file
// sections, a systemd service manager whose systemctl only records what it is asked.
#ifndef LUMO_TESTS_SAVEFIXTURE_HPP
#define LUMO_TESTS_SAVEFIXTURE_HPP

#include "../RouterSimSupport.hpp"
#include "OpRules.hpp"

#include "lumoplatform/SimRouter.hpp"
#include "lumoplatform/lumosystemd.h"
#include "lumoportmap/RouterUpnpDB.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/SaveRules.h"

#include <algorithm>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace lumotest {

const char kGw[] = "192.168.77.1";
const char kDevice[] = "192.168.77.10";
const char kOtherHost[] = "192.168.77.20";

// One [id] section of a rule file.
inline std::string RuleSection(int id, const std::string &protocol, const std::string &hosk,
                               const std::string &router, bool enabled = true, const std::string &service = "")
{
    std::string s = "[" + std::to_string(id) + "]\nenabled=\"" + (enabled ? "1" : "0") + "\"\ns_port=\"" + hosk +
                    "\"\nr_port=\"" + router + "\"\nprotocol name=\"" + protocol + "\"\n";
    if (!service.empty())
        s += "service=\"" + service + "\"\n";
    return s;
}

// (router port, protocol in lower case, device port) of this device's mappings, sorted.
using Mapped = std::set<std::tuple<int, std::string, int>>;

inline Mapped DeviceMappings()
{
    Mapped out;
    for (const auto &m : lumo::sim::Mappings()) {
        if (m.internalClient != kDevice)
            continue;
        std::string proto = m.protocol;
        std::transform(proto.begin(), proto.end(), proto.begin(), ::tolower);
        out.insert({m.externalPort, proto, m.internalPort});
    }
    return out;
}

inline std::vector<std::string> Journal(const std::string &start)
{
    std::vector<std::string> out;
    for (const auto &call : lumo::sim::Calls())
        if (call.compare(0, start.size(), start) == 0)
            out.push_back(call);
    return out;
}

// The simulated router's journal without the NAT-PMP protocol's start-up write test (TCP
// device ports 1024-1033 added and removed again).
inline std::vector<std::string> NatpmpWork()
{
    std::vector<std::string> out;
    for (const auto &call : lumo::sim::Calls()) {
        int port = 0;
        if (sscanf(call.c_str(), "natpmp-%*s %d", &port) == 1 && port >= 1024 && port < 1034)
            continue;
        out.push_back(call);
    }
    return out;
}

class SaveTest : public RouterSimTest {
protected:
    void SetUp() override
    {
        RouterSimTest::SetUp();
        root.MakeDir(LUMO_SYSTEMD_RUNTIME_DIR);
        // Every unit starts and stops; the relay daemon is not running.
        InstallFailingRecorder(root, LUMO_SYSTEMCTL, "is-active lumorelayd");
        RouterConf("yes", "no");
        MaxRule(100);
    }

    void RouterConf(const std::string &upnp, const std::string &natpmp, const std::string &changePort = "yes") const
    {
        root.WriteFile("/etc/portforward/router.conf",
                       std::string("[") + kGw + "]\nbrand=\"SimNet\"\nmodel=\"SimRouter 1\"\nversion=\"1.0\"\n" +
                           "support_router_upnp=\"" + upnp + "\"\nsupport_router_natpmp=\"" + natpmp +
                           "\"\nsupport_change_port=\"" + changePort + "\"\n");
    }

    void MaxRule(int max) const
    {
        root.WriteFile(LUMO_UPNP_DB_DOWNLOADED, "[SimNet/SimRouter 1/1.0]\nmax=\"" + std::to_string(max) + "\"\n");
    }

    std::vector<std::string> Systemctl() const { return root.Calls(LUMO_SYSTEMCTL); }

    // The service manager calls of a save that ends with `daemon` running.
    static std::vector<std::string> DaemonCalls(const std::string &daemon)
    {
        std::vector<std::string> calls = {"stop upnpd", "disable upnpd", "stop natpmpd", "disable natpmpd"};
        if (!daemon.empty()) {
            calls.push_back("start " + daemon);
            calls.push_back("is-active " + daemon);  // the save waits for it to run
            calls.push_back("enable " + daemon);
        }
        return calls;
    }

    std::vector<std::string> ErrorMessages() const
    {
        std::vector<std::string> out;
        for (const auto &line : root.LogLines())
            if (line.compare(0, 2, "3 ") == 0)
                out.push_back(StripPosition(line.substr(2)));
        return out;
    }
};

}  // namespace lumotest

#endif
