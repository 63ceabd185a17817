// Random router ports: range, taken ports, the moving start, and the router's table.
#include "RouterSimSupport.hpp"

#include "lumoportmap/RandomPortGenerator.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <set>

namespace {

// These tests pin how a generator picks a router port: it searches from a stored offset, skips
// ports occupied for the asked protocol and leaves the offset just past its pick. They set
// startOffset directly to make a search predictable and read occupiedPorts to see what was
// recorded. The last two tests fill that set from a simulated router's mapping table, which needs
// an initialised UPnP client.
const LUMO_PORTMAP_PROTOCOL TCP = LUMO_PORTMAP_PROTOCOL_TCP;
const LUMO_PORTMAP_PROTOCOL UDP = LUMO_PORTMAP_PROTOCOL_UDP;

TEST(RandomPortGenerator, RangeConstants)
{
    EXPECT_EQ(49152, RandomPortGenerator::RANDOM_PORT_BEGIN);
    // 49152 + 16384 is 65536, one past the highest port, so offsets 0 to 16383 reach 49152 to
    // 65535.
    EXPECT_EQ(16384, RandomPortGenerator::RANDOM_PORT_RANGE);
    const int32_t *begin = &RandomPortGenerator::RANDOM_PORT_BEGIN;  // exported data, not only a constant
    EXPECT_EQ(49152, *begin);
}

TEST(RandomPortGenerator, ConstructionReseedsWithTheTime)
{
    // The start follows from the time in seconds; retried when the second turns meanwhile.
    for (int attempt = 0; attempt < 5; ++attempt) {
        time_t before = time(nullptr);
        RandomPortGenerator generator;
        time_t after = time(nullptr);
        if (before != after)
            continue;
        // Seeding again with the same second repeats the constructor's sequence, so the next
        // rand() must give its offset. This holds while the constructor draws a single number
        // after seeding.
        srand(static_cast<unsigned>(before));
        EXPECT_EQ(rand() % 16384, generator.startOffset);
        EXPECT_TRUE(generator.occupiedPorts.empty());
        return;
    }
    FAIL() << "the clock kept turning";
}

TEST(RandomPortGenerator, SearchStartsAtTheOffsetSkipsTakenPortsAndMovesOn)
{
    RandomPortGenerator g;
    g.startOffset = 100;
    g.addOccupiedPort(49252, TCP);
    g.addOccupiedPort(49253, TCP);
    // Offsets 100 and 101 are taken, so offset 102 gives 49152 + 102 = 49254 and the next search
    // starts at 103.
    EXPECT_EQ(49254, g.genPort(TCP));
    EXPECT_EQ(103, g.startOffset);
    EXPECT_EQ(49255, g.genPort(TCP));  // never the same port twice in a row
    g.startOffset = 100;
    EXPECT_EQ(49252, g.genPort(UDP));  // taken for TCP only
    EXPECT_FALSE(g.isConflict(49254, TCP));  // a port handed out is not recorded
}

TEST(RandomPortGenerator, SearchWrapsAtTheEndOfTheRange)
{
    RandomPortGenerator g;
    g.startOffset = 16383;
    // Offset 16383 is the last one, 49152 + 16383 = 65535; the search then goes on at offset 0.
    EXPECT_EQ(65535, g.genPort(TCP));
    EXPECT_EQ(49152, g.genPort(TCP));
    g.startOffset = 16383;
    g.addOccupiedPort(65535, TCP);
    EXPECT_EQ(49152, g.genPort(TCP));
}

TEST(RandomPortGenerator, FullRangeGivesNoPortAndKeepsTheOffset)
{
    RandomPortGenerator g;
    for (int port = 49152; port <= 65535; ++port)
        g.addOccupiedPort(port, TCP);
    int offset = g.startOffset;
    EXPECT_EQ(-1, g.genPort(TCP));
    EXPECT_EQ(offset, g.startOffset);
    // Ports are taken per protocol, so a range full for TCP still leaves UDP ports to give.
    int udp = g.genPort(UDP);
    EXPECT_GE(udp, 49152);
    EXPECT_LE(udp, 65535);
}

TEST(RandomPortGenerator, PortsAreFreeDistinctAndInRange)
{
    RandomPortGenerator g;
    std::set<int> taken;
    // Every seventh port is 2341 of the 16384, which leaves 14043 free. The 3000 draws below
    // therefore cannot come round to a port already handed out, wherever the search starts.
    for (int port = 49152; port <= 65535; port += 7) {
        g.addOccupiedPort(port, TCP);
        taken.insert(port);
    }
    std::set<int> handedOut;
    for (int i = 0; i < 3000; ++i) {
        int port = g.genPort(TCP);
        ASSERT_GE(port, 49152);
        ASSERT_LE(port, 65535);
        ASSERT_EQ(0u, taken.count(port)) << port;
        ASSERT_TRUE(handedOut.insert(port).second) << port << " twice before the range wrapped";
    }
}

TEST(RandomPortGenerator, OccupiedSet)
{
    RandomPortGenerator g;
    EXPECT_EQ(0, g.addOccupiedPort(8080, TCP));
    // Adding a pair again succeeds without a second entry, so the single deletion below empties
    // the set.
    EXPECT_EQ(0, g.addOccupiedPort(8080, TCP));
    EXPECT_EQ(1u, g.occupiedPorts.size());
    EXPECT_TRUE(g.isConflict(8080, TCP));
    EXPECT_FALSE(g.isConflict(8080, UDP));
    EXPECT_EQ(-1, g.delOccupiedPort(8080, UDP));
    EXPECT_EQ(0, g.delOccupiedPort(8080, TCP));
    EXPECT_EQ(-1, g.delOccupiedPort(8080, TCP));
    EXPECT_TRUE(g.occupiedPorts.empty());
}

class RandomPortGeneratorRouter : public lumotest::RouterSimTest {};

TEST_F(RandomPortGeneratorRouter, TakesEveryMappingOfTheRouter)
{
    lumo::sim::AddOtherDeviceMapping(7000, "udp", 70);
    lumo::sim::AddOtherDeviceMapping(7001, "tcp", 71);
    lumo::sim::PlantMapping({7002, "tcp", 72, "192.168.77.30", "reports lower case"});
    lumo::sim::PlantMapping({7003, "TCP", 73, "192.168.77.10", "this device's"});
    LUMO_UPnP_t upnp;
    memset(&upnp, 0, sizeof(upnp));
    ASSERT_EQ(0, LUMOUpnpInit2(55002, "eth0", &upnp));

    RandomPortGenerator g;
    EXPECT_EQ(0, g.addOccupiedPort(&upnp));
    // Mappings count whichever device they point to. The protocol text decides the key: 7003's
    // "TCP" is expected as TCP, 7002's lower-case "tcp" as UDP.
    std::set<std::pair<int, LUMO_PORTMAP_PROTOCOL>> expected = {
        {7000, UDP}, {7001, TCP}, {7002, UDP}, {7003, TCP}};
    EXPECT_EQ(expected, g.occupiedPorts);
    LUMOUpnpCleanup(&upnp);
}

TEST_F(RandomPortGeneratorRouter, NeedsAnInitialisedClient)
{
    RandomPortGenerator g;
    EXPECT_EQ(-1, g.addOccupiedPort(static_cast<LUMO_UPnP_t *>(nullptr)));
    EXPECT_TRUE(root.Logged("pLumoUpnp is empty"));
    LUMO_UPnP_t upnp;
    memset(&upnp, 0, sizeof(upnp));
    EXPECT_EQ(-1, g.addOccupiedPort(&upnp));
    EXPECT_TRUE(root.Logged("pLumoUpnp has not initialized"));
}

}  // namespace
