// Status queries: addresses, the configuration's gateway, the configured protocol, mapped ports.
#include "lumoportmap/StatusApi.h"

#include "lumoplatform/UpnpRecord.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumonetwan.h"
#include "lumoplatform/lumoupnp.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RouterConfApi.h"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/RouterPortMapProtocol.h"
#include "lumoportmap/RouterUpnpDB.h"
#include "lumoportmap/SSDPEscape.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

// Lets a unique_ptr hand its list back to the library's own free function, so the early returns in
// VLibGetPfConfStatus need no cleanup of their own.
struct ListDeleter {
    void operator()(VLIBSZLIST *list) const { VLIBCSzListFree(list); }
};

// Calls clean() of an initialised protocol object on every way out.
class ProtocolSession {
public:
    // init() runs inside the constructor and a negative result leaves Ok() false, so callers test
    // Ok() before using the protocol. The destructor calls clean() whichever way init() went.
    explicit ProtocolSession(RouterPortMapProtocol &protocol) : protocol_(protocol), ok_(protocol.init() >= 0) {}
    ~ProtocolSession() { protocol_.clean(); }
    bool Ok() const { return ok_; }

private:
    // Held by reference, not owned: the protocol object has to be declared before the session, so
    // that it is destroyed after it and clean() still has a live object.
    RouterPortMapProtocol &protocol_;
    bool ok_;
};

}  // namespace

int VLibGetGatewayIP(char *out, int size) { return GetGatewayIP(out, size); }

// Looks up the interface that carries the default gateway, then copies that interface's address.
// On -1 the buffer is left as it was.
int VLibGetInterfaceIP(char *out, int size)
{
    if (out == nullptr)
        return -1;
    char iface[16] = {0};
    if (LUMONetDefaultGatewayInterfaceGet(iface, sizeof(iface)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)failed to get default gateway interface[0x%04X %s:%d]", LUMO_POS,
                           VLIBC_ERR_TRIPLE);
        return -1;
    }
    LUMO_NET_IF_INFO info;
    memset(&info, 0, sizeof(info));
    if (LUMONetIFGetInfoEx(iface, 0, &info) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)failed to get net info[0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
        return -1;
    }
    // A negative size becomes 0 here; cast directly to size_t it would turn into a huge limit.
    // With 0 nothing is written, and a short buffer gets a truncated address, yet both return 0.
    snprintf(out, static_cast<size_t>(size > 0 ? size : 0), "%s", info.szIP);
    return 0;
}

int UpnpRouterReportedIP(char *out, int size)
{
    if (out == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szExternalIP is NULL", LUMO_POS);
        return -1;
    }
    char iface[1024] = {0};
    if (LUMONetDefaultGatewayInterfaceGet(iface, sizeof(iface)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)Fail to get interface corresponding to gateway.", LUMO_POS);
        return -1;
    }
    // Both objects live until the return, so they span the initialisation and the query.
    // Destruction runs in reverse order: the record goes first, the opening last.
    SsdpFwOpening opening;
    lumo::UpnpRecord upnp;
    int ret = -1;
    if (LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, iface, upnp.get()) < 0)
        LUMORouterDebugLog(3, "(%s:%d)Fail to initalize libupnp.", LUMO_POS);
    else if (LUMOUpnpGatewayExternalIPGet(out, size, upnp.get()) < 0)
        LUMORouterDebugLog(3, "(%s:%d)Fail to get external IP.", LUMO_POS);
    else
        ret = 0;
    // Drops whatever a failed query may have left behind; the size test keeps the terminator from
    // being written into a buffer of no length.
    if (ret != 0 && size > 0)
        out[0] = '\0';
    return ret;
}

int VLibGetUpnpRouterExternalIP(char *out, int size)
{
    if (UpnpRouterReportedIP(out, size) != 0)
        return -1;
    if (!LUMOIsExternalIP(out)) {
        // 0.0.0.0 (no WAN link yet) or a private address (behind another NAT) is not the
        // device's public address.
        LUMORouterDebugLog(3, "(%s:%d)router reports external IP %s, which is not a public address", LUMO_POS, out);
        if (size > 0)
            out[0] = '\0';
        return -1;
    }
    return 0;
}

int VLibInitGetExternalIP() { return LUMOStartGetExternalIP(); }

int VLibGetExternalIP(char *out, int size) { return LUMOGetExternalIP(out, size); }

int VLibGetExternalIPv6(char *out, int size) { return LUMOGetExternalIPv6(out, size); }

// Compares the router configuration with the present gateway. Returns 0 when the first section
// names it, 2 when it names another address, 1 when the file is absent or has no section, and -1
// on an error.
int VLibGetPfConfStatus()
{
    if (!VLIBCFileExist(LUMO_PF_ROUTER_CONF_FILE))
        return 1;
    std::unique_ptr<VLIBSZLIST, ListDeleter> sections(VLIBCSzListAlloc(512));
    if (!sections) {
        LUMORouterDebugLog(3, "(%s:%d)VLIBCSzListAlloc(ppList) failed", LUMO_POS);
        return -1;
    }
    // The enumeration takes the address of the list pointer and so may change it. Ownership is
    // given up for the call and whatever pointer comes back is adopted, before the count is
    // checked, so the failure return frees the right list.
    VLIBSZLIST *list = sections.release();
    int count = VLIBCFileEnumSection(LUMO_PF_ROUTER_CONF_FILE, &list);
    sections.reset(list);
    if (count < 0) {
        LUMORouterDebugLog(3, "(%s:%d)VLIBCFileEnumSection(router conf) failed", LUMO_POS);
        return -1;
    }
    if (sections->nItem == 0)
        return 1;
    const char *first = VLIBCSzListGet(sections.get(), 0);
    if (first == nullptr || !BlVLIBIsIpAddr(first)) {
        LUMORouterDebugLog(3, "(%s:%d)IP in router.conf not valid", LUMO_POS);
        return -1;
    }
    // Room for the longest dotted IPv4 text, 15 characters, and its terminator.
    char gateway[16] = {0};
    if (GetGatewayIP(gateway, sizeof(gateway)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetGatewayIP() failed", LUMO_POS);
        return -1;
    }
    return strcmp(first, gateway) == 0 ? 0 : 2;
}

// Passes on any nonzero result of VLibGetPfConfStatus, then tries the configured protocol: 0 when
// it initialises, 3 when it does not. A -1 covers unreadable settings as well as a router with
// neither protocol enabled.
int VLibGetPfProtocolEnableStatus()
{
    int status = VLibGetPfConfStatus();
    if (status != 0)
        return status;
    char gateway[46] = {0};
    if (GetGatewayIP(gateway, sizeof(gateway)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)can not get gateway ip", LUMO_POS);
        return -1;
    }
    RouterConfReader reader(gateway);
    bool exists = false;
    if (!reader.IsSectionExist(exists) || !exists)
        return -1;
    bool upnp = false, natpmp = false;
    if (!reader.GetSupportUpnp(upnp)) {
        LUMORouterDebugLog(3, "(%s:%d)critical error, can not get support upnp", LUMO_POS);
        return -1;
    }
    if (!reader.GetSupportNatpmp(natpmp)) {
        LUMORouterDebugLog(3, "(%s:%d)critical error, can not get support natpmp", LUMO_POS);
        return -1;
    }
    std::unique_ptr<RouterPortMapProtocol> protocol;
    // NAT-PMP wins when both are enabled; UPnP is then not tried, even if NAT-PMP fails to
    // initialise.
    if (natpmp) {
        protocol.reset(new (std::nothrow) RouterPortMapProtocolNatpmp());
    } else if (upnp) {
        protocol.reset(new (std::nothrow) RouterPortMapProtocolUpnp(nullptr));
    } else {
        LUMOPFDLog(3, "(%s:%d)Neither upnp or natpmp is supported.", LUMO_POS);
        return -1;
    }
    if (!protocol)
        return -1;
    // Initialising is itself the test, so a success is cleaned up at once and no mapping is read
    // or changed here.
    if (protocol->init() < 0)
        return 3;
    protocol->clean();
    return 0;
}

// False means either that no port was found or that the protocol could not be initialised; only
// the log tells them apart.
bool VLibIsAnyPortOnUPnPRouter()
{
    RouterPortMapProtocolUpnp protocol(nullptr);
    ProtocolSession session(protocol);
    if (!session.Ok()) {
        LUMORouterDebugLog(3, "(%s:%d)portmapProtocol.init() failed", LUMO_POS);
        return false;
    }
    return protocol.IsAnyPortOnRouter();
}

// Returns 0 for an empty address, an unreadable or absent section, an unknown router, UPnP not
// enabled or a failed initialisation, so 0 does not prove that other devices use no ports.
int VLibGetOtherDeviceUsedPortNumber(const char *gatewayIP, int *ports, int capacity)
{
    if (gatewayIP == nullptr || gatewayIP[0] == '\0') {
        LUMORouterDebugLog(3, "(%s:%d)szGwRouterIP is empty", LUMO_POS);
        return 0;
    }
    RouterConfReader reader(gatewayIP);
    bool exists = false;
    bool readable = reader.IsSectionExist(exists);
    if (!readable)
        LUMORouterDebugLog(3, "(%s:%d)IsSectionExist() failed", LUMO_POS);
    else if (!exists)
        LUMORouterDebugLog(3, "(%s:%d)gatway ip=%s not existed", LUMO_POS, gatewayIP);
    if (!readable || !exists) {
        LUMORouterDebugLog(3, "(%s:%d)get support upnp, natpmp failed", LUMO_POS);
        return 0;
    }
    std::string upnp, natpmp;
    // A text that cannot be read is only logged; the decision is left to the exact comparison with
    // "yes" below.
    if (!reader.GetSupportUpnp(upnp))
        LUMORouterDebugLog(3, "(%s:%d)can not find support upnp", LUMO_POS);
    if (!reader.GetSupportNatpmp(natpmp))
        LUMORouterDebugLog(3, "(%s:%d)can not find support natpmp", LUMO_POS);
    bool isUpnp = upnp == "yes";

    RouterConfReader identity(gatewayIP);
    std::string brand, model, version;
    bool known = true;
    // The database lookup needs brand, model and version together, so the first one missing ends
    // the chain.
    if (!identity.GetBrand(brand)) {
        LUMORouterDebugLog(3, "(%s:%d)fail to get brand", LUMO_POS);
        known = false;
    } else if (!identity.GetModel(model)) {
        LUMORouterDebugLog(3, "(%s:%d)fail to get model", LUMO_POS);
        known = false;
    } else if (!identity.GetVersion(version)) {
        LUMORouterDebugLog(3, "(%s:%d)fail to get version", LUMO_POS);
        known = false;
    } else {
        RouterUpnpDB db(brand, model, version);
        int max = -1;
        // Only the success of this lookup matters: it shows that the database knows the router,
        // and the number itself is not used afterwards.
        if (!db.GetMaxRule(max)) {
            LUMORouterDebugLog(3, "(%s:%d)get max rule fail", LUMO_POS);
            known = false;
        }
    }
    if (!known) {
        // A router the UPnP router database does not know is not queried.
        LUMORouterDebugLog(3, "(%s:%d)get max rule fail", LUMO_POS);
        return 0;
    }
    if (!isUpnp)
        return 0;
    RouterPortMapProtocolUpnp protocol(nullptr);
    ProtocolSession session(protocol);
    if (!session.Ok()) {
        LUMORouterDebugLog(3, "(%s:%d)portmapUpnp.init() failed", LUMO_POS);
        return 0;
    }
    // A negative count is logged and still returned, so callers must check the sign before using
    // it as a length.
    int count = protocol.GetOtherDeviceUsePortNumber(ports, capacity);
    if (count < 0)
        LUMORouterDebugLog(3, "(%s:%d)nOtherDeviceUsedPorts=%d", LUMO_POS, count);
    return count;
}
