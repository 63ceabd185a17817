// A whole rule save against a UPnP router that falls silent half-way: the save must end within
// about one call deadline, not minutes. A scripted gateway on loopback stands for the router
// (it answers until a given request, then never again); the rest is the testbed device.
#include "ClientFixture.hpp"
#include "FakeIgd.hpp"
#include "OpRules.hpp"

#include "lumoplatform/lumosystemd.h"
#include "lumoportmap/SaveRules.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

namespace lumoit {
namespace {

const int kRules = 20;
// One request for the walk and two per add give 1 + 5 * 2 = 11, so the 12th request is the first
// one left unanswered. The counts expected at the end of the test depend on this number.
const int kAnsweredRequests = 11;  // the table walk and five adds with their checks

class SilentRouterSave : public TestbedTest {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        // A skip or a fatal failure returns only from the base SetUp, so without this check the
        // gateway would still be set up for a test that is already over.
        if (IsSkipped() || HasFatalFailure())
            return;
        igd.reset(new FakeIgd([this](const SoapRequest &r) { return Answer(r); }));
        ASSERT_TRUE(igd->Ok());
        UseIgdUrl(igd->DescriptionUrl());  // the default call deadline (3000 ms) applies
        root.MakeDir(LUMO_SYSTEMD_RUNTIME_DIR);
        root.InstallProgram(LUMO_SYSTEMCTL, "exit 0");
        root.WriteFile("/etc/portforward/router.conf",
                       "[" + bed.RouterLanIp() + "]\nbrand=\"Scripted\"\nmodel=\"IGD\"\nversion=\"1\"\n"
                       "support_router_upnp=\"yes\"\nsupport_router_natpmp=\"no\"\nsupport_change_port=\"yes\"\n");
    }

    SoapAnswer Answer(const SoapRequest &r)
    {
        // The count goes up before the comparison, so unanswered requests are counted too and the
        // test can tell how many arrived after the silence began.
        if (++answered > kAnsweredRequests) {
            SoapAnswer silent;
            silent.delivery = Delivery::Silent;
            return silent;
        }
        SoapAnswer a;
        // The error on the first table query ends the walk after one request, which the budget of
        // 11 relies on.
        if (r.action == "GetGenericPortMappingEntry" || r.action == "DeletePortMapping")
            a.errorCode = 714;
        if (r.action == "GetSpecificPortMappingEntry") {
            // The check after an add must show the mapping just asked for: external port "18903"
            // without its first digit is "8903", the device port the test gave that rule. An empty
            // port argument would make substr throw.
            a.values = {{"NewInternalPort", r.Arg("NewExternalPort").substr(1)},
                        {"NewInternalClient", bed.DeviceIp()}, {"NewEnabled", "1"}};
        }
        return a;
    }

    std::unique_ptr<FakeIgd> igd;
    std::atomic<int> answered{0};
};

TEST_F(SilentRouterSave, EndsWithinOneCallDeadline)
{
    std::vector<LUMO_ROUTER_RULE> rules(kRules);
    for (int i = 0; i < kRules; ++i) {
        memset(&rules[i], 0, sizeof(rules[i]));
        rules[i].blEnable = 1;
        snprintf(rules[i].szProtocol, sizeof(rules[i].szProtocol), "tcp");
        snprintf(rules[i].szHoskPorts, sizeof(rules[i].szHoskPorts), "%d", 8900 + i);
        snprintf(rules[i].szRouterPorts, sizeof(rules[i].szRouterPorts), "1%d", 8900 + i);
    }
    LUMO_ROUTER_ADD_PORT_INFO_MAP info;
    auto start = std::chrono::steady_clock::now();
    int r = VLibSaveRules(bed.RouterLanIp().c_str(), kRules, rules.data(), &info, true, nullptr, nullptr, nullptr);
    long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    printf("save of %d rules, router silent after %d requests: %lld ms, result %d\n", kRules, kAnsweredRequests, ms,
           r);
    RecordProperty("silent_router_save_ms", static_cast<int>(ms));
    // The 2000 ms are slack on top of the one deadline. If each of the 15 unanswered rules waited
    // out its own 3000 ms, the save would take about 45 s.
    EXPECT_LT(ms, 3000 + 2000) << "one deadline, and no waits for the rules after it";
    int mapped = 0, failed = 0;
    for (const auto &kv : info) {
        mapped += kv.second.status == LUMO_ROUTER_PORT_ADD_SAME_PORT;
        failed += kv.second.status == LUMO_ROUTER_PORT_ADD_FAILED;
    }
    EXPECT_EQ(5, mapped);
    EXPECT_EQ(kRules - 5, failed) << "every rule after the silence is reported failed";
    EXPECT_EQ(static_cast<int>(kAnsweredRequests) + 1, answered.load()) << "one request reached the silent router";
}

}  // namespace
}  // namespace lumoit
