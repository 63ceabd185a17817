// Fixture of the client tests: a temporary root whose /proc is the real one (the device
// namespace's routing table), and removal of every mapping a test made.
#ifndef LUMO_TESTS_INTEGRATION_CLIENTFIXTURE_HPP
#define LUMO_TESTS_INTEGRATION_CLIENTFIXTURE_HPP

#include "RouterTable.hpp"
#include "Testbed.hpp"
#include "TestRoot.hpp"

#include <unistd.h>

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
    void UseIgdUrl(const std::string &url)
    {
        root.WriteFile("/etc/portforward/settings.conf", "upnp_igd_url=\"" + url + "\"\n");
    }

    Testbed &bed = Testbed::Get();

private:
    std::vector<std::pair<int, std::string>> made_;
};

}  // namespace lumoit

#endif
