// Whether the router's mappings can be reached from the internet at all: the router's own
// external address against the address the internet sees for this device.
#include "lumoportmap/StatusApi.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonatpmp.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumonetwan.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RouterConfApi.h"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/RouterConfWriter.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const size_t kAddressSize = sizeof(LUMO_NAT_CHECK_RESULT::szRouterExternalIP);

bool ParseV4(const char *text, uint32_t &addr)
{
    struct in_addr in;
    if (text == nullptr || inet_pton(AF_INET, text, &in) != 1)
        return false;
    addr = ntohl(in.s_addr);
    return true;
}

bool IsAddress(const char *text)
{
    unsigned char buf[sizeof(struct in6_addr)];
    return text != nullptr && (inet_pton(AF_INET, text, buf) == 1 || inet_pton(AF_INET6, text, buf) == 1);
}

// 0.0.0.0 (a router that has no WAN address yet), "this network", multicast, reserved and
// broadcast are what a router says when it does not know: no address at all.
bool IsUsableAddress(const char *text)
{
    uint32_t addr = 0;
    if (ParseV4(text, addr))
        return (addr >> 24) != 0 && addr < 0xE0000000u;
    return IsAddress(text);
}

bool IsCarrierGrade(const char *text)
{
    uint32_t addr = 0;
    return ParseV4(text, addr) && (addr & 0xFFC00000u) == 0x64400000u;  // 100.64.0.0/10
}

bool SameAddress(const char *a, const char *b)
{
    unsigned char x[sizeof(struct in6_addr)] = {0}, y[sizeof(struct in6_addr)] = {0};
    if (inet_pton(AF_INET, a, x) == 1)
        return inet_pton(AF_INET, b, y) == 1 && memcmp(x, y, 4) == 0;
    return inet_pton(AF_INET6, a, x) == 1 && inet_pton(AF_INET6, b, y) == 1 && memcmp(x, y, sizeof(x)) == 0;
}

// The router's raw answer: unlike the status call, an address that cannot be public stays, since it
// is what shows the NAT in front of the router.
std::string UpnpExternalAddress()
{
    char out[kAddressSize] = {0};
    return UpnpRouterReportedIP(out, sizeof(out)) == 0 ? std::string(out) : std::string();
}

std::string NatpmpExternalAddress()
{
    LUMO_NATPMP_HANDLE handle;
    memset(&handle, 0, sizeof(handle));
    char out[kAddressSize] = {0};
    if (VLibNatpmpInit(&handle) < 0 || VLibNatpmpPublicAddressGet(&handle, out, sizeof(out)) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)nat check: the NAT-PMP router gave no public address", LUMO_POS);
        return std::string();
    }
    return out;
}

// The router's own external address, asked over the protocols its recorded configuration says
// it speaks, UPnP first. Without a configuration the router is not asked.
std::string RouterExternalAddress()
{
    char gateway[LUMO_TEXT_SIZE] = {0};
    if (GetGatewayIP(gateway, sizeof(gateway)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)nat check: no default gateway", LUMO_POS);
        return std::string();
    }
    RouterConfReader reader(gateway);
    bool exists = false;
    bool upnp = false, natpmp = false;
    if (!reader.IsSectionExist(exists) || !exists) {
        LUMORouterDebugLog(3, "(%s:%d)nat check: no router configuration for gateway %s", LUMO_POS, gateway);
        return std::string();
    }
    reader.GetSupportUpnp(upnp);
    reader.GetSupportNatpmp(natpmp);
    std::string address;
    if (upnp)
        address = UpnpExternalAddress();
    if (address.empty() && natpmp)
        address = NatpmpExternalAddress();
    if (!upnp && !natpmp)
        LUMORouterDebugLog(3, "(%s:%d)nat check: the router speaks neither UPnP nor NAT-PMP", LUMO_POS);
    return address;
}

std::string PublicAddress()
{
    char out[kAddressSize] = {0};
    if (LUMOStartGetExternalIP() < 0 || LUMOGetExternalIP(out, sizeof(out)) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)nat check: the external-address check gave no address", LUMO_POS);
        return std::string();
    }
    return out;
}

}  // namespace

LUMO_NAT_VERDICT VLibNatVerdictOf(const char *routerExternalIP, const char *publicIP)
{
    bool router = IsUsableAddress(routerExternalIP);
    if (router && IsCarrierGrade(routerExternalIP))
        return LUMO_NAT_CARRIER;
    if (router && !LUMOIsExternalIP(routerExternalIP))
        return LUMO_NAT_PRIVATE;
    if (!router || !IsAddress(publicIP) || !LUMOIsExternalIP(publicIP))
        return LUMO_NAT_UNKNOWN;
    return SameAddress(routerExternalIP, publicIP) ? LUMO_NAT_DIRECT : LUMO_NAT_DOUBLE;
}

const char *VLibNatVerdictString(LUMO_NAT_VERDICT verdict)
{
    switch (verdict) {
    case LUMO_NAT_DIRECT: return "direct";
    case LUMO_NAT_DOUBLE: return "double-nat";
    case LUMO_NAT_CARRIER: return "carrier-nat";
    case LUMO_NAT_PRIVATE: return "private-nat";
    default: return "unknown";
    }
}

int VLibCheckNat(LUMO_NAT_CHECK_RESULT *result)
{
    if (result == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)natCheckResult is NULL", LUMO_POS);
        return -1;
    }
    memset(result, 0, sizeof(*result));
    std::string router = RouterExternalAddress();
    std::string pub = PublicAddress();
    // An address the router or the server invented ("0.0.0.0") is no address: the text stays empty.
    if (IsUsableAddress(router.c_str()))
        snprintf(result->szRouterExternalIP, sizeof(result->szRouterExternalIP), "%s", router.c_str());
    if (IsAddress(pub.c_str()) && LUMOIsExternalIP(pub.c_str()))
        snprintf(result->szPublicIP, sizeof(result->szPublicIP), "%s", pub.c_str());
    result->verdict = VLibNatVerdictOf(result->szRouterExternalIP, result->szPublicIP);
    LUMORouterDebugLog(6, "(%s:%d)nat check: router external address '%s', public address '%s': %s", LUMO_POS,
                       result->szRouterExternalIP, result->szPublicIP, VLibNatVerdictString(result->verdict));
    return 0;
}

int VLibRecordNatVerdict(const char *gatewayIP, LUMO_NAT_CHECK_RESULT *result)
{
    if (gatewayIP == nullptr || result == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)gatewayIP or natCheckResult is NULL", LUMO_POS);
        return -1;
    }
    VLibCheckNat(result);
    RouterConfWriter writer(true);
    if (!writer.ReloadOldSection(gatewayIP) ||
        !writer.SetNatCheck(VLibNatVerdictString(result->verdict), result->szRouterExternalIP, result->szPublicIP) ||
        !writer.Sync(LUMO_PF_ROUTER_CONF_FILE)) {
        LUMORouterDebugLog(3, "(%s:%d)can not record the nat verdict of %s", LUMO_POS, gatewayIP);
        return -1;
    }
    return 0;
}
