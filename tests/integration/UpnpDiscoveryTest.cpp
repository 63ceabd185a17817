// SSDP discovery on the testbed when other hosts answer: with miniupnpd frozen, a second host on
// the LAN link (or the gateway's address itself) answers the searches with chosen LOCATIONs, and
// description servers run in the router's namespace. Only the gateway may become the router.
#include "ClientFixture.hpp"
#include "FakeIgd.hpp"
#include "FarSide.hpp"
#include "LanResponder.hpp"

#include "lumoplatform/lumoupnp.h"

#include <signal.h>

#include <fstream>
#include <memory>

namespace lumoit {
namespace {

const char kOther[] = "192.168.77.50";
const int kDescPort = 8191;
const int kSilentPort = 8192;

// miniupnpd stopped (SIGSTOP) for the object's life: the gateway itself answers nothing.
class FrozenMiniupnpd {
public:
    // Takes the pid from the daemon's pidfile and compares the process name before stopping it,
    // because an outdated pidfile may name another process that has since been given the number.
    explicit FrozenMiniupnpd(const Testbed &bed)
    {
        std::ifstream in(bed.Env("MINIUPNPD_PIDFILE"));
        in >> pid_;
        std::ifstream comm("/proc/" + std::to_string(pid_) + "/comm");
        std::string name;
        comm >> name;
        // Evaluated left to right: for a pid of 0 or below kill() would address a group of
        // processes, so that is sorted out first. Any failure sets -1, which makes Frozen() false
        // and keeps the destructor from signalling.
        if (pid_ <= 0 || name != "miniupnpd" || kill(pid_, SIGSTOP) != 0)
            pid_ = -1;
    }
    // Runs also when an ASSERT leaves the test. Without SIGCONT the daemon would stay stopped for
    // whatever uses the router next.
    ~FrozenMiniupnpd()
    {
        if (pid_ > 0)
            kill(pid_, SIGCONT);
    }
    bool Frozen() const { return pid_ > 0; }

private:
    pid_t pid_ = -1;
};

std::string Url(const std::string &host, int port, const std::string &path)
{
    return "http://" + host + ":" + std::to_string(port) + path;
}

std::string WithBrand(const std::string &brand)
{
    std::string desc = FakeIgd::DefaultDescription();
    // Has to match the default description letter for letter: without a match find() gives npos
    // and replace() throws. The new brand goes in as raw XML.
    const std::string from = "<manufacturer>Fake &amp; Co</manufacturer>";
    return desc.replace(desc.find(from), from.size(), "<manufacturer>" + brand + "</manufacturer>");
}

struct Server {
    std::string host;  // "gateway" or kOther
    std::string body;
};

class DiscoveryAmongOtherHosts : public TestbedTest {
protected:
    void SetUp() override
    {
        TestbedTest::SetUp();
        if (IsSkipped())
            return;
        gateway = bed.RouterLanIp();
        // Short call deadline: a description that never comes costs this much.
        root.WriteFile("/etc/portforward/settings.conf", "router_call_deadline_ms=\"800\"\n");
        memset(&upnp, 0, sizeof(upnp));
    }
    void TearDown() override
    {
        LUMOUpnpCleanup(&upnp);
        TestbedTest::TearDown();
    }
    std::string Host(const std::string &name) const { return name == "gateway" ? gateway : name; }

    std::string gateway;
    LUMO_UPnP_t upnp;
};

TEST_F(DiscoveryAmongOtherHosts, OnlyTheGatewaysAnswersMakeTheRouter)
{
    const std::string desc = "/rootDesc.xml";
    std::string controlElsewhere = FakeIgd::DefaultDescription();
    // Relative URLs of a UPnP description are resolved against URLBase. Placed before the first
    // device element, it moves the control path /ctl/IPConn to port 8191 of kOther, while the
    // description itself still comes from the gateway.
    controlElsewhere.insert(controlElsewhere.find("<device>"), "<URLBase>" + Url(kOther, kDescPort, "/") + "</URLBase>");
    struct {
        const char *name;
        std::string answerer;              // who answers the searches
        std::vector<std::string> locations;
        std::vector<Server> servers;       // description servers on port kDescPort
        bool silentOnGateway;              // the gateway's kSilentPort accepts and never answers
        std::string descUrl;               // what the client reads; "" when it finds no router
        // Compared when descUrl is set. It shows whose description was read: kOther serves Rogue,
        // the gateway Fake & Co.
        std::string brand;
        std::string logged;
    } cases[] = {
        {"another LAN host is not the router",
         kOther,
         {Url(kOther, kDescPort, desc)},
         {{kOther, WithBrand("Rogue")}},
         false,
         "",
         "",
         std::string("ignoring the SSDP answer of ") + kOther + ": not the gateway 192.168.77.1"},
        {"the gateway's LOCATION on another host is read from the gateway",
         "gateway",
         {Url(kOther, kDescPort, desc)},
         {{kOther, WithBrand("Rogue")}, {"gateway", FakeIgd::DefaultDescription()}},
         false,
         Url("192.168.77.1", kDescPort, desc),
         "Fake & Co",
         "the gateway's SSDP answer names LOCATION " + Url(kOther, kDescPort, desc) + " on another host: reading " +
             Url("192.168.77.1", kDescPort, desc) + " instead"},
        {"a description that never comes leaves the next candidate its own time",
         "gateway",
         {Url(kOther, kSilentPort, "/slow.xml"), Url(kOther, kDescPort, desc)},
         {{"gateway", FakeIgd::DefaultDescription()}},
         true,
         Url("192.168.77.1", kDescPort, desc),
         "Fake & Co",
         ""},
        {"a control URL on another host is refused",
         "gateway",
         {Url("192.168.77.1", kDescPort, desc)},
         {{"gateway", controlElsewhere}},
         false,
         "",
         "",
         Url("192.168.77.1", kDescPort, desc) + " puts its control URL " + Url(kOther, kDescPort, "/ctl/IPConn") +
             " on another host than the gateway 192.168.77.1"},
    };
    // Has to come before the first search: the real daemon would otherwise answer for the gateway
    // with its own LOCATION and decide the outcome.
    FrozenMiniupnpd frozen(bed);
    ASSERT_TRUE(frozen.Frozen());
    // Puts kOther on the router's LAN interface, so one namespace can answer under both addresses.
    // Objects are destroyed in reverse order, so the address goes before the daemon wakes.
    ExtraAddress other(bed, "router", bed.Env("ROUTER_LAN_IF"), std::string(kOther) + "/24");
    ASSERT_TRUE(other.Ok());
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string why;
        // Owned by one round of the loop: its servers go at the end and free kDescPort for the
        // next case.
        std::vector<std::unique_ptr<FarHttp>> servers;
        for (const Server &s : c.servers) {
            servers.emplace_back(new FarHttp(bed.Namespace("router"), Host(s.host), kDescPort));
            servers.back()->Serve(desc, s.body);
            ASSERT_TRUE(servers.back()->Start(why)) << why;
        }
        // Started after the servers, so that a LOCATION is not handed out before its description
        // can be fetched.
        LanResponder answerer(bed.Namespace("router"), Host(c.answerer), c.locations,
                              c.silentOnGateway ? kSilentPort : 0);
        ASSERT_TRUE(answerer.Start(why)) << why;
        // Without this a line logged in an earlier case could satisfy the check of this one.
        root.ClearLog();
        root.Remove("/var/lib/portforward/upnp_gateways.conf");

        int r = LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, bed.DeviceIf().c_str(), &upnp);
        if (c.descUrl.empty()) {
            EXPECT_EQ(-1, r);
        } else {
            ASSERT_EQ(0, r);
            EXPECT_EQ(c.descUrl, upnp.szDescURL);
            EXPECT_EQ(c.brand, upnp.model.szBrand);
        }
        if (!c.logged.empty()) {
            EXPECT_TRUE(root.Logged(c.logged));
        }
        // Ends the session inside the loop, so that the next case begins with a zeroed record as
        // the first did.
        LUMOUpnpCleanup(&upnp);
        memset(&upnp, 0, sizeof(upnp));
    }
}

}  // namespace
}  // namespace lumoit
