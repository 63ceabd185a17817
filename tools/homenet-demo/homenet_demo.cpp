// Drives the library against the router of the simulated home network, one step per run:
//   lumo_homenet_demo gateway
//   lumo_homenet_demo add upnp|natpmp HOSK_PORT ROUTER_PORT tcp|udp
//   lumo_homenet_demo delete upnp|natpmp HOSK_PORT ROUTER_PORT tcp|udp
//   lumo_homenet_demo save [ID:tcp|udp:HOSK_PORTS:ROUTER_PORTS ...]   (the device's rule set)
// It runs in the device namespace; scripts/demo.sh shows the router's table and the traffic.
#include <lumoportmap/liblumoportmap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char *StatusText(LUMO_ROUTER_PORT_ADD_STATUS status) { return VLibAddStatusString(status); }

std::unique_ptr<RouterPortMapProtocol> MakeProtocol(const std::string &kind)
{
    if (kind == "upnp")
        return std::unique_ptr<RouterPortMapProtocol>(new RouterPortMapProtocolUpnp(nullptr));
    if (kind == "natpmp")
        return std::unique_ptr<RouterPortMapProtocol>(new RouterPortMapProtocolNatpmp());
    return nullptr;
}

int Usage()
{
    fprintf(stderr, "usage: lumo_homenet_demo gateway | add|delete upnp|natpmp HOSK_PORT ROUTER_PORT tcp|udp\n"
                    "       lumo_homenet_demo save [ID:tcp|udp:HOSK_PORTS:ROUTER_PORTS ...]\n");
    return 2;
}

// "web:tcp:8080:8080" into a rule; false when it has not four parts.
bool ParseRule(const std::string &text, LUMO_ROUTER_RULE &rule)
{
    std::string parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        size_t end = i < 3 ? text.find(':', pos) : text.size();
        if (end == std::string::npos)
            return false;
        parts[i] = text.substr(pos, end - pos);
        pos = end + 1;
    }
    memset(&rule, 0, sizeof(rule));
    snprintf(rule.szID, sizeof(rule.szID), "%s", parts[0].c_str());
    rule.blEnable = true;
    snprintf(rule.szProtocol, sizeof(rule.szProtocol), "%s", parts[1].c_str());
    snprintf(rule.szHoskPorts, sizeof(rule.szHoskPorts), "%s", parts[2].c_str());
    snprintf(rule.szRouterPorts, sizeof(rule.szRouterPorts), "%s", parts[3].c_str());
    return true;
}

void SaveProgress(LUMO_ROUTER_SAVE_RULE_RESULT *result, void *)
{
    printf("  progress %d%%\n", result->progress);
}

// Saves the rule set onto the router the gateway's router configuration names, as the device's
// administration pages do, and prints what became of each device port.
int SaveStep(int argc, char *argv[])
{
    std::vector<LUMO_ROUTER_RULE> rules(static_cast<size_t>(argc));
    for (int i = 0; i < argc; ++i)
        if (!ParseRule(argv[i], rules[static_cast<size_t>(i)]))
            return Usage();
    char gateway[64] = {0};
    if (GetGatewayIP(gateway, sizeof(gateway)) != 0) {
        printf("no default gateway\n");
        return 1;
    }
    LUMO_ROUTER_ADD_PORT_INFO_MAP info;
    LUMO_ROUTER_SAVE_RULE_RESULT result = {};
    int ret = VLibSaveRules(gateway, argc, rules.data(), &info, true, &result, SaveProgress, nullptr);
    if (ret < 0) {
        printf("save failed: %s\n", VLibErrString(static_cast<LUMO_LIBLUMOPORTMAP_ERR>(result.err)));
        return 1;
    }
    for (const auto &entry : info)
        printf("  device port %d/%s: router port %d, %s\n", entry.first.first, ToProtocolString(entry.first.second),
               entry.second.remapPort, StatusText(entry.second.status));
    printf("saved %d rule(s)\n", argc);
    // The outcome has one entry per device port; the rule file shows every rule, also two that
    // forward one device port.
    LUMO_ROUTER_RULE *saved = nullptr;
    int nSaved = 0;
    if (VLibGetRulesArrFromRuleConf(&nSaved, &saved, nullptr, true, nullptr) != 0) {
        printf("the rule file cannot be read\n");
        return 1;
    }
    for (int i = 0; i < nSaved; ++i)
        printf("  rule %s: %s %s -> router %s%s\n", saved[i].szID, saved[i].szProtocol, saved[i].szHoskPorts,
               saved[i].szRouterPorts, saved[i].blEnable ? "" : " (disabled)");
    VLibFreeRulesArr(saved);
    return 0;
}

int ShowGateway()
{
    char gateway[64] = {0};
    if (GetGatewayIP(gateway, sizeof(gateway)) != 0) {
        printf("no default gateway\n");
        return 1;
    }
    printf("default gateway: %s\n", gateway);
    return 0;
}

int MapStep(const std::string &step, const std::string &kind, int hosk, int router, const std::string &proto)
{
    LUMO_PORTMAP_PROTOCOL protocol;
    if (ToProtocolEnum(protocol, proto.c_str()) != 0)
        return Usage();
    std::unique_ptr<RouterPortMapProtocol> pm = MakeProtocol(kind);
    if (!pm)
        return Usage();
    if (pm->init() < 0) {
        printf("%s: init failed\n", kind.c_str());
        return 1;
    }
    if (kind == "upnp") {
        const UPnP_model &m = static_cast<RouterPortMapProtocolUpnp *>(pm.get())->upnp.model;
        printf("%s: router %s / %s / %s\n", kind.c_str(), m.szBrand, m.szModel, m.szVersion);
    }
    int ret = 0;
    if (step == "add") {
        LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_NONE;
        int r = pm->AddRandomPort(hosk, router, protocol, status);
        int mapped = r > 0 ? r : router;
        printf("%s: add device port %d, router port %d (%s): %s, router port %d\n", kind.c_str(), hosk, router,
               proto.c_str(), StatusText(status), r < 0 ? -1 : mapped);
        ret = r < 0 ? 1 : 0;
    } else {
        int r = pm->DeleteChangePort(hosk, router, protocol);
        printf("%s: delete device port %d, router port %d (%s): %s\n", kind.c_str(), hosk, router, proto.c_str(),
               r < 0 ? "failed" : "done");
        ret = r < 0 ? 1 : 0;
    }
    pm->clean();
    return ret;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 2 && strcmp(argv[1], "gateway") == 0)
        return ShowGateway();
    if (argc >= 2 && strcmp(argv[1], "save") == 0)
        return SaveStep(argc - 2, argv + 2);
    if (argc != 6 || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "delete") != 0))
        return Usage();
    return MapStep(argv[1], argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
}
