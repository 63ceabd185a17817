// Bad arguments of the exported calls: their own error code, never the value a success leaves,
// and nothing changed. The words for the codes and the per-port outcomes.
#include "support/SaveFixture.hpp"

#include "lumoportmap/RouterConfApi.h"
#include "lumoportmap/TestRules.h"

#include <functional>

using lumotest::kGw;
using lumotest::MakeRule;
using lumotest::SaveTest;

namespace {

// Adapts the save call to the table below: the return value is passed through and the error code
// is copied out of the result record, so a save can stand beside calls that take an error pointer.
int SaveWith(int n, LUMO_ROUTER_RULE *rules, const char *gateway, LUMO_LIBLUMOPORTMAP_ERR &err)
{
    // Zeroed because err is read from it whatever the call did. A refusal that wrote no code would
    // leave 0 here, which is not the bad-argument code, and its case would fail.
    LUMO_ROUTER_SAVE_RULE_RESULT result{};
    int ret = VLibSaveRules(gateway, n, rules, nullptr, true, &result, nullptr, nullptr);
    err = static_cast<LUMO_LIBLUMOPORTMAP_ERR>(result.err);
    return ret;
}

// The starting record for the set-conf cases. Two of them alter a few fields of it before the
// call, so a refusal can be put down to those fields.
LUMO_ROUTER_CONF UpnpConf()
{
    LUMO_ROUTER_CONF conf;
    // Fields that are not filled in below become empty strings, which the case without a
    // connection type relies on.
    memset(&conf, 0, sizeof(conf));
    snprintf(conf.szSupportUpnp, sizeof(conf.szSupportUpnp), "yes");
    snprintf(conf.szSupportNatpmp, sizeof(conf.szSupportNatpmp), "no");
    return conf;
}

}  // namespace

TEST_F(SaveTest, BadArgumentsHaveTheirOwnCodeAndChangeNothing)
{
    const std::string ruleFile = "[1]\nenabled=\"1\"\ns_port=\"22\"\nr_port=\"2222\"\nprotocol name=\"tcp\"\n";
    root.WriteFile(LUMO_PF_RULE_CONF, ruleFile);
    // Taken before the first call, as the baseline for the comparison at the end.
    const std::string routerConf = root.ReadFile("/etc/portforward/router.conf");
    LUMO_ROUTER_RULE good = MakeRule("tcp", "80", "8080");
    // Differs from the good rule in the protocol alone. The next one differs only in its ports:
    // "80-81" is two device ports against the single router port 8080.
    LUMO_ROUTER_RULE badProtocol = MakeRule("sctp", "80", "8080");
    LUMO_ROUTER_RULE badPorts = MakeRule("tcp", "80-81", "8080");
    struct Case {
        const char *what;
        // Hides the different signatures behind one shape, so a single loop can run all the cases.
        std::function<int(LUMO_LIBLUMOPORTMAP_ERR &)> call;
    };
    const Case cases[] = {
        {"save: null rules", [&](LUMO_LIBLUMOPORTMAP_ERR &e) { return SaveWith(1, nullptr, kGw, e); }},
        {"save: negative count", [&](LUMO_LIBLUMOPORTMAP_ERR &e) { return SaveWith(-1, &good, kGw, e); }},
        {"save: protocol", [&](LUMO_LIBLUMOPORTMAP_ERR &e) { return SaveWith(1, &badProtocol, kGw, e); }},
        {"save: ports", [&](LUMO_LIBLUMOPORTMAP_ERR &e) { return SaveWith(1, &badPorts, kGw, e); }},
        {"save: gateway", [&](LUMO_LIBLUMOPORTMAP_ERR &e) { return SaveWith(1, &good, "gateway", e); }},
        {"test: null rules", [&](LUMO_LIBLUMOPORTMAP_ERR &e) { return VLibTestRules(1, nullptr, &e, true); }},
        {"test: negative count", [&](LUMO_LIBLUMOPORTMAP_ERR &e) { return VLibTestRules(-2, &good, &e, true); }},
        {"get conf: null record", [&](LUMO_LIBLUMOPORTMAP_ERR &e) { return VLibGetRouterConf(kGw, nullptr, &e, true); }},
        {"set conf: null record",
         [&](LUMO_LIBLUMOPORTMAP_ERR &e) { return VLibSetRouterConf(kGw, nullptr, &e, true, LUMO_PF_ROUTER_CONF_FILE); }},
        {"set conf: gateway",
         [&](LUMO_LIBLUMOPORTMAP_ERR &e) {
             LUMO_ROUTER_CONF conf = UpnpConf();
             return VLibSetRouterConf("", &conf, &e, true, LUMO_PF_ROUTER_CONF_FILE);
         }},
        {"set conf: no support text",
         [&](LUMO_LIBLUMOPORTMAP_ERR &e) {
             LUMO_ROUTER_CONF conf = UpnpConf();
             // UPnP support still says "yes", so one filled support field does not make up for the
             // empty other one.
             conf.szSupportNatpmp[0] = '\0';
             return VLibSetRouterConf(kGw, &conf, &e, true, LUMO_PF_ROUTER_CONF_FILE);
         }},
        {"set conf: script router without a connection type",
         [&](LUMO_LIBLUMOPORTMAP_ERR &e) {
             LUMO_ROUTER_CONF conf = UpnpConf();
             // With both supports at "no" and a port given, the connection type is what is left
             // empty.
             snprintf(conf.szSupportUpnp, sizeof(conf.szSupportUpnp), "no");
             snprintf(conf.szConnPort, sizeof(conf.szConnPort), "80");
             return VLibSetRouterConf(kGw, &conf, &e, true, LUMO_PF_ROUTER_CONF_FILE);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Preset to a code other than the expected one, so a call that returns -1 without setting
        // err still fails its case.
        LUMO_LIBLUMOPORTMAP_ERR err = LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN;
        EXPECT_EQ(-1, c.call(err));
        EXPECT_EQ(LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT, err);
    }
    // Compared once after the loop: a change made by any case shows here, but the failure does not
    // name the case.
    EXPECT_EQ(ruleFile, root.ReadFile(LUMO_PF_RULE_CONF));
    EXPECT_EQ(routerConf, root.ReadFile("/etc/portforward/router.conf"));
    EXPECT_EQ(std::vector<std::string>{}, lumo::sim::Calls());
    EXPECT_EQ(std::vector<std::string>{}, Systemctl());
}

TEST(ErrorTexts, EveryCodeAndStatusHasWordsAndOthersAreUnknown)
{
    // 11 is left out on purpose: it is a gap inside the range and is tested below with the unknown
    // values.
    for (int v : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12, 13, 14}) {
        std::string text = VLibErrString(static_cast<LUMO_LIBLUMOPORTMAP_ERR>(v));
        EXPECT_NE("unknown error", text) << v;
        EXPECT_FALSE(text.empty()) << v;
    }
    EXPECT_STREQ("bad argument", VLibErrString(LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT));
    EXPECT_STREQ("the configuration lock could not be taken", VLibErrString(LUMO_LIBLUMOPORTMAP_ERR_CONFLICT));
    for (int v : {11, -1, 15})
        EXPECT_STREQ("unknown error", VLibErrString(static_cast<LUMO_LIBLUMOPORTMAP_ERR>(v))) << v;

    // 4 and -1 lie just past the two ends of the known statuses 0 to 3.
    const std::pair<int, const char *> statuses[] = {
        {0, "none"}, {1, "same port"}, {2, "changed port"}, {3, "failed"}, {4, "unknown status"}, {-1, "unknown status"}};
    for (const auto &s : statuses)
        EXPECT_STREQ(s.second, VLibAddStatusString(static_cast<LUMO_ROUTER_PORT_ADD_STATUS>(s.first))) << s.first;
}
