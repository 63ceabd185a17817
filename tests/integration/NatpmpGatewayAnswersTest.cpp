// How the NAT-PMP client reads answers a real gateway may give and miniupnpd does not: the
// device's existing mapping for an exact-port request, and a grant of external port 0. A
// scripted gateway on the device namespace's loopback.
#include "FakeNatpmp.hpp"
#include "Testbed.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumonatpmp.h"
#include "lumoportmap/RouterPortMapProtocol.h"

#include <map>
#include <mutex>

namespace lumoit {
namespace {

// A gateway as the protocol describes it: a request for an internal port that is mapped
// already gets that mapping back; a taken external port gets the next free one; lifetime 0
// removes by internal port.
class ScriptedGateway {
public:
    bool grantZero = false;
    unsigned lifetimeCap = 0;  // grants last at most this long (0: as asked)

    NatpmpAnswer Answer(const NatpmpRequest &r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        NatpmpAnswer a;
        if (r.lifetime == 0) {
            mine_.erase(r.internalPort);
            return a;
        }
        a.lifetime = lifetimeCap != 0 && lifetimeCap < r.lifetime ? lifetimeCap : r.lifetime;
        if (grantZero)
            return a;
        auto it = mine_.find(r.internalPort);
        if (it != mine_.end()) {
            a.externalPort = it->second;
            return a;
        }
        int port = r.externalPort;
        while (Taken(port))
            ++port;
        mine_[r.internalPort] = port;
        a.externalPort = port;
        return a;
    }
    void HoldForOtherHost(int port) { other_.push_back(port); }
    std::map<int, int> Mine()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return mine_;
    }

private:
    bool Taken(int port) const
    {
        for (const auto &m : mine_)
            if (m.second == port)
                return true;
        for (int p : other_)
            if (p == port)
                return true;
        return false;
    }
    std::mutex mutex_;
    std::map<int, int> mine_;  // internal -> external
    std::vector<int> other_;
};

class NatpmpGatewayAnswers : public lumotest::RootTest {
protected:
    void SetUp() override
    {
        LUMO_REQUIRE_TESTBED();  // the device namespace's loopback, where port 5351 is ours
        root.SetDefaultRoute("127.0.0.1", "lo");
        root.WriteFile("/etc/portforward/settings.conf", "router_call_deadline_ms=\"500\"\n");
        fake.reset(new FakeNatpmp([this](const NatpmpRequest &r) { return gateway.Answer(r); }));
        ASSERT_TRUE(fake->Ok());
        ASSERT_EQ(0, VLibNatpmpInit(&handle));
    }
    size_t Removals(int internalPort) const
    {
        size_t n = 0;
        for (const auto &r : fake->Requests())
            n += r.opcode != 0 && r.lifetime == 0 && r.internalPort == internalPort;
        return n;
    }

    ScriptedGateway gateway;
    std::unique_ptr<FakeNatpmp> fake;
    LUMO_NATPMP_HANDLE handle{};
};

TEST_F(NatpmpGatewayAnswers, ExactPortRequestAnsweredWithTheExistingMappingKeepsIt)
{
    ASSERT_EQ(0, VLibNatpmpPortMappingAddRandomPort(&handle, 5000, 5000, "tcp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddChangePort(&handle, 5000, 6000, "tcp"));
    EXPECT_EQ(0u, Removals(5000)) << "a removal would have taken the existing mapping";
    EXPECT_EQ((std::map<int, int>{{5000, 5000}}), gateway.Mine());
    // Once removed, it is no longer this device's: a later mismatch is taken back.
    ASSERT_EQ(0, VLibNatpmpPortMappingDeleteChangePort(&handle, 5000, 5000, "tcp"));
    gateway.HoldForOtherHost(6000);
    EXPECT_GT(0, VLibNatpmpPortMappingAddChangePort(&handle, 5000, 6000, "tcp"));
    EXPECT_EQ(2u, Removals(5000));
    EXPECT_TRUE(gateway.Mine().empty());
}

TEST_F(NatpmpGatewayAnswers, MappingCreatedByAFailedExactPortRequestIsTakenBack)
{
    gateway.HoldForOtherHost(6100);
    RouterPortMapProtocolNatpmp protocol;
    protocol.natpmpHandle = handle;
    LUMO_ROUTER_PORT_ADD_STATUS status;
    EXPECT_GT(0, protocol.AddChangePort(5100, 6100, LUMO_PORTMAP_PROTOCOL_TCP, status));
    EXPECT_EQ(1u, Removals(5100));
    EXPECT_TRUE(gateway.Mine().empty()) << "no stray mapping on 6101";
}

// RFC 6886 lets a gateway grant less than asked; what the client reports is what it granted.
TEST_F(NatpmpGatewayAnswers, AShortenedLifetimeIsTheOneReported)
{
    gateway.lifetimeCap = 5;
    ASSERT_EQ(0, VLibNatpmpLeaseSet(&handle, 20));
    ASSERT_EQ(0, VLibNatpmpPortMappingAddChangePort(&handle, 5300, 5300, "tcp"));
    uint32_t left = 0;
    EXPECT_EQ(5300, VLibNatpmpMappingHeld(&handle, 5300, "tcp", &left));
    EXPECT_GE(left, 4u);
    EXPECT_LE(left, 5u);
    EXPECT_EQ(0, VLibNatpmpMappingHeld(&handle, 5300, "udp", &left));
}

TEST_F(NatpmpGatewayAnswers, GrantOfExternalPortZeroIsAFailure)
{
    gateway.grantZero = true;
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 5200, 5200, "tcp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddRandomPort(&handle, 5200, 0, "udp"));
    EXPECT_GT(0, VLibNatpmpPortMappingAddChangePort(&handle, 5200, 5200, "tcp"));
    RouterPortMapProtocolNatpmp protocol;
    protocol.natpmpHandle = handle;
    LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_NONE;
    EXPECT_GT(0, protocol.AddRandomPort(5200, 5200, LUMO_PORTMAP_PROTOCOL_TCP, status));
    EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, status);
}

}  // namespace
}  // namespace lumoit
