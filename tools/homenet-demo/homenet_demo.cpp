// Drives the library against the router of the simulated home network, one step per run:
//   lumo_homenet_demo gateway
//   lumo_homenet_demo add upnp|natpmp HOSK_PORT ROUTER_PORT tcp|udp
//   lumo_homenet_demo delete upnp|natpmp HOSK_PORT ROUTER_PORT tcp|udp
// It runs in the device namespace; scripts/demo.sh shows the router's table and the traffic.
#include <lumoportmap/liblumoportmap.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

const char *StatusText(LUMO_ROUTER_PORT_ADD_STATUS status)
{
    switch (status) {
    case LUMO_ROUTER_PORT_ADD_NONE: return "none";
    case LUMO_ROUTER_PORT_ADD_SAME_PORT: return "same port";
    case LUMO_ROUTER_PORT_ADD_CHANGED_PORT: return "changed port";
    case LUMO_ROUTER_PORT_ADD_FAILED: return "failed";
    }
    return "?";
}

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
    fprintf(stderr, "usage: lumo_homenet_demo gateway | add|delete upnp|natpmp HOSK_PORT ROUTER_PORT tcp|udp\n");
    return 2;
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
    if (argc != 6 || (strcmp(argv[1], "add") != 0 && strcmp(argv[1], "delete") != 0))
        return Usage();
    return MapStep(argv[1], argv[2], atoi(argv[3]), atoi(argv[4]), argv[5]);
}
