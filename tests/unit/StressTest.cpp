// The simulations of the relay daemon and of rule saves, on the simulated router.
#include "SaveFixture.hpp"

#include "lumoportmap/Stress.h"

#include <sys/wait.h>

using lumotest::DeviceMappings;
using lumotest::Mapped;
using lumotest::StoredRules;
using Strings = std::vector<std::string>;

namespace {

// Device ports of this device's TCP mappings: the relay asks for no particular router port.
std::set<int> MappedDevicePorts()
{
    std::set<int> out;
    for (const auto &m : DeviceMappings())
        if (std::get<1>(m) == "tcp")
            out.insert(std::get<2>(m));
    return out;
}

}  // namespace

class StressTest : public lumotest::SaveTest {};

TEST_F(StressTest, SaveSimulationMapsItsThreeRules)
{
    EXPECT_EQ(0, saveRulesSimulate());
    EXPECT_EQ((Mapped{{80, "tcp", 80}, {81, "tcp", 81}, {5000, "tcp", 5000}, {5001, "tcp", 5001}, {50000, "tcp", 22}}),
              DeviceMappings());
    RouterConf("no", "no", "no");
    EXPECT_EQ(1, saveRulesSimulate());
    EXPECT_TRUE(root.Logged("[Error] Non supported db type router(1)"));
}

TEST_F(StressTest, RelaySimulationsSetAndResetTheRelayPorts)
{
    const int ports[] = {80, 443};
    EXPECT_EQ(0, rulesSetSimulate(ports, 2));
    EXPECT_EQ((std::set<int>{80, 443}), MappedDevicePorts());
    EXPECT_EQ(0, rulesSetSimulate(nullptr, 0));
    EXPECT_EQ(Mapped{}, DeviceMappings());
    EXPECT_EQ(-1, rulesSetSimulate(nullptr, 1));
    EXPECT_TRUE(root.Logged("[Error] parameter tcpPorts is NULL"));

    // A request cut off at once, then the whole sequence in a child: it ends with port 80 alone.
    int early = lumorelaydRulesSetSimulate();
    EXPECT_EQ(0, early);
    int status = -1;
    pid_t child = waitpid(-1, &status, 0);
    ASSERT_GT(child, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(0, WEXITSTATUS(status));
    EXPECT_EQ(-1, waitpid(-1, nullptr, WNOHANG)) << "nothing else left to reap";
    ASSERT_EQ(1u, DeviceMappings().size());
    int routerPort = std::get<0>(*DeviceMappings().begin());
    EXPECT_EQ((std::set<int>{80}), MappedDevicePorts());
    EXPECT_EQ((Strings{"on tcp 80 -> " + std::to_string(routerPort) + " orbitlink"}), StoredRules());
}
