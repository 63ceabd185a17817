// Fixture of the client tests: a temporary root whose /proc is the real one (the device
// namespace's routing table), and removal of every mapping a test made.
#ifndef LUMO_TESTS_INTEGRATION_CLIENTFIXTURE_HPP
#define LUMO_TESTS_INTEGRATION_CLIENTFIXTURE_HPP

#include "RouterTable.hpp"
#include "Testbed.hpp"
#include "TestRoot.hpp"

#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace lumoit {

class TestbedTest : public lumotest::RootTest {
protected:
    void SetUp() override
    {
        LUMO_REQUIRE_TESTBED();
        rmdir(root.Path("/proc/net").c_str());
        rmdir(root.Path("/proc").c_str());
        ASSERT_EQ(0, symlink("/proc", root.Path("/proc").c_str()));
    }
    void TearDown() override
    {
        for (const auto &m : made_)
            RemoveMappingEverywhere(m.first, m.second);
    }
    // Removed after the test, whoever holds it then.
    void WillRemove(int externalPort, const std::string &protocol) { made_.emplace_back(externalPort, protocol); }
    // The device's real iptables under the root for the discovery openings; kernel modules are
    // left alone (/sbin/modprobe is a recorder), since they belong to the host's kernel.
    void UseDeviceFirewall()
    {
        root.MakeDir("/sbin");
        ASSERT_EQ(0, symlink(bed.Env("DEVICE_IPTABLES").c_str(), root.Path("/sbin/iptables").c_str()));
        root.InstallRecorder("/sbin/modprobe");
        root.WriteFile("/usr/lumo/etc.defaults/iptables_modules_list",
                       "KERNEL_MODULES_CORE=\"x_core\"\nKERNEL_MODULES_COMMON=\"x_common\"\n");
    }
    // The rules of INPUT_FIREWALL as `iptables -S` prints them, without the chain line, sorted.
    std::vector<std::string> ChainRules() const
    {
        std::string out;
        bed.Run("device", {bed.Env("DEVICE_IPTABLES"), "-S", bed.Env("DEVICE_FW_CHAIN")}, out);
        std::vector<std::string> rules;
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line))
            if (line.compare(0, 3, "-A ") == 0)
                rules.push_back(line);
        std::sort(rules.begin(), rules.end());
        return rules;
    }
    void UseIgdUrl(const std::string &url)
    {
        root.WriteFile("/etc/portforward/settings.conf", "upnp_igd_url=\"" + url + "\"\n");
    }

    Testbed &bed = Testbed::Get();

private:
    std::vector<std::pair<int, std::string>> made_;
};

// A testbed test that runs the device's real firewall commands: INPUT_FIREWALL must be empty
// before and after it.
class DeviceFirewallTest : public TestbedTest {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        if (IsSkipped())
            return;
        UseDeviceFirewall();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(ChainRules().empty()) << "INPUT_FIREWALL is not empty at the start";
    }
    void TearDown() override
    {
        if (!IsSkipped()) {
            EXPECT_TRUE(ChainRules().empty()) << "an opening was left behind";
        }
        TestbedTest::TearDown();
    }
};

}  // namespace lumoit

#endif
