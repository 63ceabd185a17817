// The router zoo, scripted part: the whole save path against personalities of routers seen in
// the field. For each: a rule set with one router port held by another LAN host, a changed set
// (a rule moved) and an empty save. Whatever the router's habits, the device's rules are mapped
// or the save says which ports failed; another host's mapping is never taken; nothing is
// reported mapped that the router does not hold. The gateway is a scripted one on loopback.
#include "FakeIgd.hpp"
#include "TestRoot.hpp"

#include "lumoplatform/lumosystemd.h"
#include "lumoplatform/lumoupnp.h"
#include "lumoportmap/SaveRules.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <ostream>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>

namespace lumoit {
namespace {

const char *const kSelf = "127.0.0.1";
const char *const kOther = "192.168.1.50";
const char *const kIp1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const char *const kIp2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
const char *const kPpp1 = "urn:schemas-upnp-org:service:WANPPPConnection:1";
const char *const kIgd1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const char *const kIgd2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";

// Habits of one router.
struct Personality {
    const char *name;
    const char *deviceType;
    std::vector<IgdService> services;
    std::string connectedPath;  // the service whose line is up (the others say Disconnected)
    Framing framing = Framing::Length;
    int delayMs = 0;
    bool handsOver = false;     // an add on another host's port takes it over, no 718
    bool mapsNothing = false;   // every add answered with success, nothing kept
    bool lowerCase = false;     // protocols listed as "tcp"/"udp"
    bool pads = false;          // every value wrapped in white space and new lines
    int leaseError = 0;         // answered to an add with a lease other than 0 (725, 402)
    bool walk501 = false;       // the table walk answered with HTTP 501; look-ups work
    bool walkEnds500 = false;   // the table ends with an empty HTTP 500 instead of 713
    bool externalZero = false;  // the external address is 0.0.0.0
};

Personality Base(const char *name)
{
    Personality p;
    p.name = name;
    p.deviceType = kIgd1;
    p.services = {{kIp1, "/ctl/IPConn"}};
    p.connectedPath = "/ctl/IPConn";
    return p;
}

std::vector<Personality> Personalities()
{
    std::vector<Personality> all;
    all.push_back(Base("WanIpConnection1"));
    Personality p = Base("Igd2WithWanIpConnection2Only");
    p.deviceType = kIgd2;
    p.services = {{kIp2, "/ctl/IPConn"}};
    all.push_back(p);
    p = Base("WanPppConnection1OnlyDsl");
    p.services = {{kPpp1, "/ctl/PPPConn"}};
    p.connectedPath = "/ctl/PPPConn";
    all.push_back(p);
    p = Base("TwoWanServicesFirstDisconnected");
    p.services = {{kIp1, "/ctl/IPConn"}, {kPpp1, "/ctl/PPPConn"}};
    p.connectedPath = "/ctl/PPPConn";
    all.push_back(p);
    p = Base("HandsOverHeldPortsWithout718");
    p.handsOver = true;
    all.push_back(p);
    p = Base("AnswersEveryAddAndMapsNothing");
    p.mapsNothing = true;
    all.push_back(p);
    // Both habits at once: a held port listed as "tcp" must still read as held.
    p = Base("ListsProtocolsInLowerCaseAndHandsOverHeldPorts");
    p.lowerCase = true;
    p.handsOver = true;
    all.push_back(p);
    p = Base("PadsValues");
    p.pads = true;
    all.push_back(p);
    p = Base("BareLfHttp");
    p.framing = Framing::BareLf;
    all.push_back(p);
    p = Base("ChunkedHttp");
    p.framing = Framing::Chunked;
    all.push_back(p);
    p = Base("OnlyPermanentLeases725");
    p.leaseError = 725;
    all.push_back(p);
    p = Base("LeaseAnswered402");
    p.leaseError = 402;
    all.push_back(p);
    p = Base("TableWalkAnsweredHttp501");
    p.walk501 = true;
    all.push_back(p);
    p = Base("TableEndsWithEmptyHttp500");
    p.walkEnds500 = true;
    all.push_back(p);
    p = Base("OneSecondPerAnswer");
    p.delayMs = 1000;
    all.push_back(p);
    p = Base("ExternalAddressZero");
    p.externalZero = true;
    all.push_back(p);
    return all;
}

void PrintTo(const Personality &p, std::ostream *os) { *os << p.name; }

SoapAnswer Error(int code)
{
    SoapAnswer a;
    a.errorCode = code;
    return a;
}

SoapAnswer RawHttp(const std::string &reply)
{
    SoapAnswer a;
    a.delivery = Delivery::Raw;
    a.raw = reply;
    return a;
}

// (protocol, external port, client, internal port)
using Row = std::tuple<std::string, int, std::string, int>;
using Table = std::set<Row>;

// The router's tables (one per connection service) and its answers, as the personality has it.
class ZooRouter {
public:
    explicit ZooRouter(const Personality &p) : p_(p) {}

    void Put(const std::string &path, const Row &row)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rows_[path].push_back(row);
    }
    Table Held(const std::string &path)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return Table(rows_[path].begin(), rows_[path].end());
    }

    SoapAnswer Answer(const SoapRequest &r)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Row> &rows = rows_[r.path];
        int ext = atoi(r.Arg("NewExternalPort").c_str());
        std::string proto = r.Arg("NewProtocol");
        auto at = std::find_if(rows.begin(), rows.end(),
                               [&](const Row &row) { return std::get<1>(row) == ext && std::get<0>(row) == proto; });
        if (r.action == "GetStatusInfo") {
            SoapAnswer a;
            a.values = {{"NewConnectionStatus", r.path == p_.connectedPath ? "Connected" : "Disconnected"},
                        {"NewLastConnectionError", "ERROR_NONE"},
                        {"NewUptime", "100"}};
            return Padded(a);
        }
        if (r.action == "GetExternalIPAddress") {
            SoapAnswer a;
            a.values = {{"NewExternalIPAddress", p_.externalZero ? "0.0.0.0" : "203.0.113.9"}};
            return Padded(a);
        }
        if (r.action == "AddPortMapping")
            return Add(r, rows, at, ext, proto);
        if (r.action == "DeletePortMapping") {
            if (at == rows.end())
                return Error(714);
            rows.erase(at);
            return SoapAnswer();
        }
        if (r.action == "GetSpecificPortMappingEntry")
            return at == rows.end() ? Error(714) : Values(*at, false);
        if (r.action == "GetGenericPortMappingEntry") {
            if (p_.walk501)
                return RawHttp("HTTP/1.1 501 Not Implemented\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            size_t index = static_cast<size_t>(atoi(r.Arg("NewPortMappingIndex").c_str()));
            if (index < rows.size())
                return Values(rows[index], true);
            if (p_.walkEnds500)
                return RawHttp("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            return Error(713);
        }
        return Error(401);
    }

private:
    SoapAnswer Add(const SoapRequest &r, std::vector<Row> &rows, std::vector<Row>::iterator at, int ext,
                   const std::string &proto)
    {
        if (p_.leaseError != 0 && r.Arg("NewLeaseDuration") != "0")
            return Error(p_.leaseError);
        if (p_.mapsNothing)
            return SoapAnswer();
        Row row(proto, ext, r.Arg("NewInternalClient"), atoi(r.Arg("NewInternalPort").c_str()));
        if (at != rows.end() && std::get<2>(*at) != std::get<2>(row) && !p_.handsOver)
            return Error(718);
        if (at != rows.end())
            *at = row;
        else
            rows.push_back(row);
        return SoapAnswer();
    }
    SoapAnswer Values(const Row &row, bool withKey) const
    {
        SoapAnswer a;
        std::string proto = std::get<0>(row);
        if (p_.lowerCase)
            proto = proto == "TCP" ? "tcp" : "udp";
        if (withKey) {
            a.values.emplace_back("NewExternalPort", std::to_string(std::get<1>(row)));
            a.values.emplace_back("NewProtocol", proto);
        }
        a.values.emplace_back("NewInternalPort", std::to_string(std::get<3>(row)));
        a.values.emplace_back("NewInternalClient", std::get<2>(row));
        a.values.emplace_back("NewEnabled", "1");
        a.values.emplace_back("NewPortMappingDescription", "zoo");
        a.values.emplace_back("NewLeaseDuration", "0");
        return Padded(a);
    }
    SoapAnswer Padded(SoapAnswer a) const
    {
        if (p_.pads)
            for (auto &v : a.values)
                v.second = "\n    " + v.second + "  \n";
        return a;
    }

    Personality p_;
    std::mutex mutex_;
    std::map<std::string, std::vector<Row>> rows_;
};

struct RuleSpec {
    const char *protocol;
    const char *hosk;
    const char *router;
};

class RouterZoo : public lumotest::RootTest, public ::testing::WithParamInterface<Personality> {
protected:
    void SetUp() override
    {
        const Personality &p = GetParam();
        router.reset(new ZooRouter(p));
        igd.reset(new FakeIgd([this](const SoapRequest &r) { return router->Answer(r); }));
        ASSERT_TRUE(igd->Ok());
        igd->SetDescription(Delivery::Normal, FakeIgd::Description(p.deviceType, p.services));
        igd->SetFraming(p.framing);
        igd->SetAnswerDelayMs(p.delayMs);
        root.SetDefaultRoute(kSelf, "lo");
        root.WriteFile("/etc/portforward/settings.conf", "upnp_igd_url=\"" + igd->DescriptionUrl() + "\"\n");
        root.InstallRecorder("/sbin/iptables");
        root.InstallRecorder("/sbin/modprobe");
        root.WriteFile("/usr/lumo/etc.defaults/iptables_modules_list",
                       "KERNEL_MODULES_CORE=\"x_core\"\nKERNEL_MODULES_COMMON=\"x_common\"\n");
        root.MakeDir(LUMO_SYSTEMD_RUNTIME_DIR);
        // A systemd that reports a started rule daemon active, the relay daemon not running.
        root.InstallProgram(LUMO_SYSTEMCTL, "[ \"$*\" = \"is-active lumorelayd\" ] && exit 3\nexit 0");
        root.WriteFile("/etc/portforward/router.conf",
                       std::string("[") + kSelf +
                           "]\nbrand=\"Zoo\"\nmodel=\"Scripted IGD\"\nversion=\"1\"\nsupport_router_upnp=\"yes\"\n"
                           "support_router_natpmp=\"no\"\nsupport_change_port=\"yes\"\n");
        root.WriteFile("/var/lib/portforward/router_upnp.db", "[Zoo/Scripted IGD/1]\nmax=\"128\"\n");
        // Another LAN host holds the router port of the second rule.
        for (const IgdService &s : p.services)
            router->Put(s.controlPath, other);
    }

    // Saves the rules; the outcome of each (device port, protocol).
    int Save(const std::vector<RuleSpec> &specs, LUMO_ROUTER_ADD_PORT_INFO_MAP &map)
    {
        std::vector<LUMO_ROUTER_RULE> rules;
        for (const RuleSpec &s : specs) {
            LUMO_ROUTER_RULE r;
            memset(&r, 0, sizeof(r));
            r.blEnable = true;
            snprintf(r.szProtocol, sizeof(r.szProtocol), "%s", s.protocol);
            snprintf(r.szHoskPorts, sizeof(r.szHoskPorts), "%s", s.hosk);
            snprintf(r.szRouterPorts, sizeof(r.szRouterPorts), "%s", s.router);
            rules.push_back(r);
        }
        map.clear();
        return VLibSaveRules(kSelf, static_cast<int>(rules.size()), rules.data(), &map, true, nullptr, nullptr,
                             nullptr);
    }

    Table Held() { return router->Held(GetParam().connectedPath); }

    // What the save reported mapped is held by the router for this device, another host's
    // mapping is still there, and nothing else of this device is on the router. The router
    // ports of the mapped rules, by device port.
    std::map<int, int> CheckOutcome(const LUMO_ROUTER_ADD_PORT_INFO_MAP &map, const std::string &when)
    {
        Table held = Held();
        EXPECT_EQ(1u, held.count(other)) << when << ": another host's mapping was taken";
        Table expected{other};
        std::map<int, int> mapped;
        for (const auto &kv : map) {
            const LUMO_ROUTER_ADD_PORT_INFO &info = kv.second;
            std::string proto = kv.first.second == LUMO_PORTMAP_PROTOCOL_TCP ? "TCP" : "UDP";
            // NONE: a mapping of the last save the router still held, left as it was.
            if (info.status == LUMO_ROUTER_PORT_ADD_SAME_PORT || info.status == LUMO_ROUTER_PORT_ADD_CHANGED_PORT ||
                info.status == LUMO_ROUTER_PORT_ADD_NONE) {
                int port = info.status == LUMO_ROUTER_PORT_ADD_CHANGED_PORT ? info.remapPort : info.routerPort;
                expected.emplace(proto, port, kSelf, kv.first.first);
                mapped[kv.first.first] = port;
            }
        }
        EXPECT_EQ(expected, held) << when << ": what the save reported against what the router holds";
        return mapped;
    }

    const Row other{"TCP", 18701, kOther, 4444};
    std::unique_ptr<ZooRouter> router;
    std::unique_ptr<FakeIgd> igd;
};

TEST_P(RouterZoo, RuleSetThenAChangedOneThenNone)
{
    const Personality &p = GetParam();
    LUMO_ROUTER_ADD_PORT_INFO_MAP map;
    int r = Save({{"tcp", "8700", "18700"}, {"tcp", "8701", "18701"}, {"udp", "8702", "18702"}}, map);
    EXPECT_EQ(0, r);
    std::map<int, int> mapped = CheckOutcome(map, "first save");
    if (p.mapsNothing) {
        // Nothing is held, so nothing is reported mapped: each port is reported failed.
        EXPECT_TRUE(mapped.empty());
        EXPECT_EQ(3u, map.size());
        for (const auto &kv : map)
            EXPECT_EQ(LUMO_ROUTER_PORT_ADD_FAILED, kv.second.status) << kv.first.first;
    } else {
        EXPECT_EQ((std::map<int, int>{{8700, 18700}, {8702, 18702}}),
                  (std::map<int, int>{{8700, mapped[8700]}, {8702, mapped[8702]}}));
        ASSERT_EQ(1u, mapped.count(8701)) << "the rule whose port another host holds was not moved";
        EXPECT_NE(18701, mapped[8701]);
        EXPECT_GE(mapped[8701], 49152) << "moved to a random port";
    }

    // The first rule moves, the second goes.
    r = Save({{"tcp", "8700", "18710"}, {"udp", "8702", "18702"}}, map);
    EXPECT_EQ(0, r);
    mapped = CheckOutcome(map, "changed save");
    if (!p.mapsNothing) {
        EXPECT_EQ((std::map<int, int>{{8700, 18710}, {8702, 18702}}), mapped);
    }

    r = Save({}, map);
    EXPECT_EQ(0, r);
    EXPECT_EQ(Table{other}, Held()) << "the empty save left this device's mappings";

    // The address the router gives is the one the library reports, and 0.0.0.0 is none.
    LUMO_UPnP_t upnp;
    memset(&upnp, 0, sizeof(upnp));
    ASSERT_EQ(0, LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, "lo", &upnp));
    char external[64] = {0};
    int got = LUMOUpnpGatewayExternalIPGet(external, sizeof(external), &upnp);
    if (p.externalZero) {
        EXPECT_GT(0, got) << external;
    } else {
        EXPECT_EQ(0, got);
        EXPECT_STREQ("203.0.113.9", external);
    }
    LUMOUpnpCleanup(&upnp);
    for (const SoapRequest &req : igd->Requests()) {
        std::string proto = req.Arg("NewProtocol");
        EXPECT_TRUE(proto.empty() || proto == "TCP" || proto == "UDP") << req.action << " sent " << proto;
    }
}

INSTANTIATE_TEST_SUITE_P(Personality, RouterZoo, ::testing::ValuesIn(Personalities()),
                         [](const ::testing::TestParamInfo<Personality> &info) { return info.param.name; });

}  // namespace
}  // namespace lumoit
