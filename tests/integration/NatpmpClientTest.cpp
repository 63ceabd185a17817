// The libnatpmp client against miniupnpd's NAT-PMP side: mappings as the router lists them and
// as the internet reaches them, a router port held by another host, a gateway that never answers.
#include "ClientFixture.hpp"
#include "NetProbe.hpp"

#include "lumoplatform/lumonatpmp.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumoit {
namespace {

// Each test starts with a zeroed handle and, except where init is meant to fail, calls
// VLibNatpmpInit before using it. In the checks, EXPECT_GT(0, call) means the call must return a
// negative value.
class RealNatpmpClient : public TestbedTest {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        memset(&handle, 0, sizeof(handle));
    }
    bool Reaches(int externalPort, int devicePort)
    {
        return ReachesListener(bed.Namespace("internet"), bed.RouterWanIp(), externalPort, devicePort, &lastProbe);
    }
    // Reads the router's table afresh into rows and looks the mapping up there, so a result should
    // not be used after the next Row call or assignment to rows. Describe(rows) then prints the
    // same table the look-up saw.
    const RouterMapping *Row(const std::string &protocol, int externalPort)
    {
        rows = RouterMappings();
        return FindMapping(rows, protocol, externalPort);
    }

    LUMO_NATPMP_HANDLE handle;
    std::vector<RouterMapping> rows;
    std::string lastProbe;
};

// The add calls return 0 when the router grants the port asked for, and the granted port number
// when it differs. So 19000 for 19000 gives 0, while asking for router port 0 gives a positive
// number, which the later delete has to name.
TEST_F(RealNatpmpClient, MappingsReachTheDeviceAndGoAway)
{
    WillRemove(19000, "TCP");
    WillRemove(19002, "TCP");
    ASSERT_EQ(0, VLibNatpmpInit(&handle));

    ASSERT_EQ(0, VLibNatpmpPortMappingAddRandomPort(&handle, 19000, 19000, "tcp"));
    const RouterMapping *m = Row("TCP", 19000);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(bed.DeviceIp(), m->client);
    EXPECT_EQ(19000, m->internalPort);
    // rfind with position 0 matches at the start only, so this checks that the description begins
    // with NAT-PMP.
    EXPECT_EQ(0u, m->description.rfind("NAT-PMP", 0)) << m->description;
    EXPECT_TRUE(Reaches(19000, 19000)) << lastProbe;

    ASSERT_EQ(0, VLibNatpmpPortMappingAddChangePort(&handle, 19002, 19002, "TCP"));
    ASSERT_NE(nullptr, Row("TCP", 19002)) << Describe(rows);

    // Router port 0: the gateway picks one and says which.
    int granted = VLibNatpmpPortMappingAddRandomPort(&handle, 19001, 0, "udp");
    ASSERT_GT(granted, 0);
    WillRemove(granted, "UDP");
    m = Row("UDP", granted);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(19001, m->internalPort);

    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 19000, 19000, "tcp"));
    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 19002, 19002, "tcp"));
    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 19001, granted, "udp"));
    rows = RouterMappings();
    EXPECT_EQ(nullptr, FindMapping(rows, "TCP", 19000)) << Describe(rows);
    EXPECT_EQ(nullptr, FindMapping(rows, "TCP", 19002)) << Describe(rows);
    EXPECT_EQ(nullptr, FindMapping(rows, "UDP", granted)) << Describe(rows);
    EXPECT_FALSE(Reaches(19000, 19000));
}

// The same taken router port, 19003, is asked for in two ways. The random-port call accepts a
// substitute and returns it; the exact-port call has to fail and leave no mapping for device port
// 19005 behind.
TEST_F(RealNatpmpClient, RouterPortHeldByAnotherHost)
{
    WillRemove(19003, "TCP");
    ASSERT_EQ(0, AddOtherHostMapping(19003, 4446, "TCP"));
    ASSERT_EQ(0, VLibNatpmpInit(&handle));

    int granted = VLibNatpmpPortMappingAddRandomPort(&handle, 19004, 19003, "tcp");
    ASSERT_GT(granted, 0);
    EXPECT_NE(19003, granted);
    WillRemove(granted, "TCP");
    const RouterMapping *m = Row("TCP", granted);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(19004, m->internalPort);
    EXPECT_TRUE(Reaches(granted, 19004)) << lastProbe;
    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 19004, granted, "tcp"));

    // Exactly that port or nothing: the other port the gateway offers is taken back.
    EXPECT_GT(0, VLibNatpmpPortMappingAddChangePort(&handle, 19005, 19003, "tcp"));
    rows = RouterMappings();
    for (const RouterMapping &r : rows)
        EXPECT_FALSE(r.client == bed.DeviceIp() && r.internalPort == 19005) << Describe(rows);
    m = FindMapping(rows, "TCP", 19003);
    ASSERT_NE(nullptr, m);
    // The other host's mapping is registered for the router's LAN address, so this shows that
    // neither request displaced it.
    EXPECT_EQ(bed.RouterLanIp(), m->client);
}

// NAT-PMP removes by device port: a delete naming another router port than the one the device
// port is mapped from must leave that mapping alone.
TEST_F(RealNatpmpClient, DeleteOfAnotherRouterPortKeepsTheMapping)
{
    WillRemove(19010, "TCP");
    ASSERT_EQ(0, VLibNatpmpInit(&handle));
    // VLibNatpmpMappingHeld returns the router port held for a device port, or 0 when there is
    // none; the seconds left are optional and may be null.
    EXPECT_EQ(0, VLibNatpmpMappingHeld(&handle, 19010, "tcp", nullptr));
    ASSERT_EQ(0, VLibNatpmpPortMappingAddRandomPort(&handle, 19010, 19010, "tcp"));
    uint32_t left = 0;
    EXPECT_EQ(19010, VLibNatpmpMappingHeld(&handle, 19010, "tcp", &left));
    EXPECT_GT(left, 0u);
    EXPECT_LE(left, static_cast<uint32_t>(LUMO_NATPMP_LEASE_SECONDS));

    // The delete reports success although it removes nothing: device port 19010 is mapped from
    // 19010, not 19011. The table and the handle's own record are both checked afterwards.
    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 19010, 19011, "tcp"));
    const RouterMapping *m = Row("TCP", 19010);
    ASSERT_NE(nullptr, m) << Describe(rows);
    EXPECT_EQ(19010, m->internalPort);
    EXPECT_EQ(19010, VLibNatpmpMappingHeld(&handle, 19010, "tcp", nullptr));

    EXPECT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 19010, 19010, "tcp"));
    EXPECT_EQ(nullptr, Row("TCP", 19010)) << Describe(rows);
    EXPECT_EQ(0, VLibNatpmpMappingHeld(&handle, 19010, "tcp", nullptr));
}

// A process of the device may hold more than FD_SETSIZE descriptors: the client's socket then
// has a number no fd_set can hold. Run in a child, so a crash shows as its exit status.
TEST_F(RealNatpmpClient, WorksInAProcessHoldingMoreThan1024Descriptors)
{
    // The child's exit status tells which step failed: 10 and 11 the descriptor limit, 12 filling
    // the descriptors, 13 init, 14 add, 15 delete.
    WillRemove(19012, "TCP");
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        struct rlimit lim;
        if (getrlimit(RLIMIT_NOFILE, &lim) != 0)
            _exit(10);
        // Raises the soft limit to at least 2048, and the hard limit only when it is lower. With
        // soft 1024 and hard 4096 the result is 2048 and 4096; with both at 1024 the hard limit
        // must rise too, which needs privilege, or the child exits with 11.
        lim.rlim_cur = std::max<rlim_t>(lim.rlim_cur, 2048);
        if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < lim.rlim_cur)
            lim.rlim_max = lim.rlim_cur;
        if (setrlimit(RLIMIT_NOFILE, &lim) != 0)
            _exit(11);
        int fd = -1;
        // open returns the lowest free number, so keeping each descriptor open fills the table up
        // to 1100. A socket the client opens next then gets a number above 1023, the highest an
        // fd_set holds.
        while ((fd = open("/dev/null", O_RDONLY)) >= 0 && fd < 1100) {
        }
        if (fd < 1100)
            _exit(12);
        LUMO_NATPMP_HANDLE h;
        memset(&h, 0, sizeof(h));
        if (VLibNatpmpInit(&h) != 0)
            _exit(13);
        if (VLibNatpmpPortMappingAddRandomPort(&h, 19012, 19012, "tcp") != 0)
            _exit(14);
        // _exit ends the child without running the fixture's teardown or the remaining tests a
        // second time.
        _exit(VLibNatpmpPortMappingDeleteChangePort(&h, 19012, 19012, "tcp") == 0 ? 0 : 15);
    }
    int status = 0;
    ASSERT_EQ(pid, waitpid(pid, &status, 0));
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    // The child removed its mapping before exiting; the parent confirms that on the router.
    EXPECT_EQ(nullptr, Row("TCP", 19012)) << Describe(rows);
}

// The test root's /proc is replaced so that the default route names the unanswered address. Init
// must fail in under 5 seconds, and the handle it leaves must refuse an add.
TEST_F(RealNatpmpClient, SilentGatewayGivesUpWithinSeconds)
{
    // A gateway address in the LAN where no host answers.
    root.Remove("/proc");
    root.MakeDir("/proc/net");
    root.SetDefaultRoute("192.168.77.99", bed.DeviceIf());
    auto start = std::chrono::steady_clock::now();
    EXPECT_GT(0, VLibNatpmpInit(&handle));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 19006, 19006, "tcp")) << "handle stays unusable";
}

// The bad values are device port 0, router port -1 and protocol icmp. Router port 0 is refused
// only for an exact-port request; the random-port call accepts it as a request for any port.
TEST_F(RealNatpmpClient, BadArgumentsNeverReachTheRouter)
{
    ASSERT_EQ(0, VLibNatpmpInit(&handle));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 0, 19007, "tcp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 19007, -1, "tcp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 19007, 19007, "icmp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddChangePort(&handle, 19007, 0, "tcp")) << "no exact port to ask for";
    EXPECT_GT(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 0, 19007, "tcp"));
    EXPECT_EQ(nullptr, Row("TCP", 19007)) << Describe(rows);
}

}  // namespace
}  // namespace lumoit
