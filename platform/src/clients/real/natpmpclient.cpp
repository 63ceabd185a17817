// NAT-PMP client over libnatpmp, toward the default gateway. Every exchange opens its own
// socket and gives up after a few seconds, so a silent gateway never blocks a caller for long.
#include "CallDeadline.hpp"
#include "NatpmpGrants.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonatpmp.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/vlibc.h"

#include <natpmp.h>

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <strings.h>
#include <poll.h>

namespace {

// Handle words: [0] marks an initialised handle, [1] holds the gateway (network order), [2] the
// lifetime adds ask for (0: LUMO_NATPMP_LEASE_SECONDS).
const uint32_t kHandleMagic = 0x4C4E504Du;  // "LNPM"
const int kWordMagic = 0;
const int kWordGateway = 1;
const int kWordLease = 2;


// Result when the gateway never answered within the budget.
const int kNoAnswer = NATPMP_TRYAGAIN;

class Client {
public:
    Client() { memset(&natpmp_, 0, sizeof(natpmp_)); }
    ~Client()
    {
        if (open_)
            closenatpmp(&natpmp_);
    }
    Client(const Client &) = delete;
    Client &operator=(const Client &) = delete;

    int Open(in_addr_t gateway)
    {
        int r = initnatpmp(&natpmp_, 1, gateway);
        open_ = r == 0;
        return r;
    }
    natpmp_t *get() { return &natpmp_; }

private:
    natpmp_t natpmp_;
    bool open_ = false;
};

bool HandleGateway(const LUMO_NATPMP_HANDLE *pHandle, in_addr_t &gateway)
{
    if (pHandle == nullptr || pHandle->rgWords[kWordMagic] != kHandleMagic)
        return false;
    gateway = static_cast<in_addr_t>(pHandle->rgWords[kWordGateway]);
    return true;
}

std::string GatewayText(in_addr_t gateway)
{
    char text[INET_ADDRSTRLEN] = {0};
    struct in_addr addr;
    addr.s_addr = gateway;
    inet_ntop(AF_INET, &addr, text, sizeof(text));
    return text;
}

// Waits for the answer to the pending request, letting libnatpmp resend on its schedule.
int AwaitResponse(natpmp_t *n, natpmpresp_t &response)
{
    // One deadline per exchange; libnatpmp resends from 250 ms, doubling, inside it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(lumo::RouterCallDeadlineMs());
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return kNoAnswer;
        struct timeval timeout;
        if (getnatpmprequesttimeout(n, &timeout) < 0)
            return NATPMP_ERR_NOPENDINGREQ;
        long long wait = static_cast<long long>(timeout.tv_sec) * 1000000LL + timeout.tv_usec;
        if (wait < 0)
            wait = 0;
        if (wait > left.count())
            wait = left.count();
        // poll, not select: a descriptor number past FD_SETSIZE must not overrun an fd_set.
        struct pollfd pfd = {n->s, POLLIN, 0};
        int waitMs = static_cast<int>((wait + 999) / 1000);
        if (poll(&pfd, 1, waitMs) < 0 && errno != EINTR)
            return NATPMP_ERR_RECVFROM;
        int r = readnatpmpresponseorretry(n, &response);
        if (r != NATPMP_TRYAGAIN)
            return r;
    }
}

// One mapping request (lifetime 0 removes); 0 with the answer, else the libnatpmp error.
int MappingExchange(in_addr_t gateway, int protocol, int privatePort, int publicPort, uint32_t lifetime,
                    natpmpresp_t &response)
{
    Client client;
    int r = client.Open(gateway);
    if (r < 0)
        return r;
    r = sendnewportmappingrequest(client.get(), protocol, static_cast<uint16_t>(privatePort),
                                  static_cast<uint16_t>(publicPort), lifetime);
    if (r < 0)
        return r;
    return AwaitResponse(client.get(), response);
}

// One public-address request; 0 with the answer, else the libnatpmp error.
int PublicAddressExchange(in_addr_t gateway, natpmpresp_t &response)
{
    Client client;
    int r = client.Open(gateway);
    if (r >= 0)
        r = sendpublicaddressrequest(client.get());
    if (r >= 0)
        r = AwaitResponse(client.get(), response);
    return r;
}

int ProtocolCode(const char *szProtocol)
{
    if (szProtocol != nullptr && strcasecmp(szProtocol, "tcp") == 0)
        return NATPMP_PROTOCOL_TCP;
    if (szProtocol != nullptr && strcasecmp(szProtocol, "udp") == 0)
        return NATPMP_PROTOCOL_UDP;
    return 0;
}

struct Request {
    in_addr_t gateway = 0;
    int protocol = 0;
    uint32_t lease = LUMO_NATPMP_LEASE_SECONDS;
};

// Checks handle, ports and protocol; false (logged) when unusable. A router port of 0 lets
// the gateway choose.
bool CheckRequest(const char *szWhat, const LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort,
                  const char *szProtocol, Request &req)
{
    if (!HandleGateway(pHandle, req.gateway)) {
        LUMORouterDebugLog(3, "(%s:%d)%s: NAT-PMP handle is not initialised", LUMO_POS, szWhat);
        return false;
    }
    if (pHandle->rgWords[kWordLease] != 0)
        req.lease = pHandle->rgWords[kWordLease];
    req.protocol = ProtocolCode(szProtocol);
    if (req.protocol == 0 || nHoskPort < 1 || nHoskPort > 65535 || nRouterPort < 0 || nRouterPort > 65535) {
        LUMORouterDebugLog(3, "(%s:%d)%s: bad ports (%d, %d) or protocol %s", LUMO_POS, szWhat, nHoskPort,
                           nRouterPort, szProtocol ? szProtocol : "(null)");
        return false;
    }
    return true;
}

// The external port granted (and recorded), or a negative libnatpmp error (logged). An
// answer that grants external port 0 maps nothing.
int RequestMapping(const Request &req, int nHoskPort, int nRouterPort, const char *szProtocol)
{
    natpmpresp_t response;
    int r = MappingExchange(req.gateway, req.protocol, nHoskPort, nRouterPort, req.lease, response);
    if (r < 0) {
        LUMORouterDebugLog(3, "(%s:%d)NAT-PMP mapping (%d, %d, %s) at %s failed: %d", LUMO_POS, nHoskPort, nRouterPort,
                           szProtocol, GatewayText(req.gateway).c_str(), r);
        return r;
    }
    int granted = response.pnu.newportmapping.mappedpublicport;
    if (granted == 0 || response.pnu.newportmapping.lifetime == 0) {
        LUMORouterDebugLog(3, "(%s:%d)NAT-PMP gateway %s granted no mapping for (%d, %d, %s): external port %d, "
                           "lifetime %u", LUMO_POS, GatewayText(req.gateway).c_str(), nHoskPort, nRouterPort, szProtocol,
                           granted, static_cast<unsigned>(response.pnu.newportmapping.lifetime));
        return NATPMP_ERR_UNDEFINEDERROR;
    }
    lumo::natpmp::RecordGrant(GatewayText(req.gateway), req.protocol, nHoskPort, granted,
                              response.pnu.newportmapping.lifetime);
    return granted;
}

// Removes this device's mapping of the internal port; the gateway ignores the external port.
int RemoveMapping(const Request &req, int nHoskPort, const char *szProtocol)
{
    natpmpresp_t response;
    int r = MappingExchange(req.gateway, req.protocol, nHoskPort, 0, 0, response);
    if (r < 0)
        LUMORouterDebugLog(3, "(%s:%d)NAT-PMP removal of (%d, %s) at %s failed: %d", LUMO_POS, nHoskPort, szProtocol,
                           GatewayText(req.gateway).c_str(), r);
    else
        lumo::natpmp::DropGrant(GatewayText(req.gateway), req.protocol, nHoskPort);
    return r < 0 ? r : 0;
}

}  // namespace

extern "C" int VLibNatpmpInit(LUMO_NATPMP_HANDLE *pHandle)
{
    if (pHandle == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)NAT-PMP handle is NULL", LUMO_POS);
        return NATPMP_ERR_INVALIDARGS;
    }
    memset(pHandle, 0, sizeof(*pHandle));
    char gatewayText[64] = {0};
    struct in_addr gateway;
    if (LUMONetDefaultGatewayGet(gatewayText, sizeof(gatewayText)) != 0 ||
        inet_pton(AF_INET, gatewayText, &gateway) != 1) {
        LUMORouterDebugLog(3, "(%s:%d)no default gateway for NAT-PMP[0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
        return NATPMP_ERR_CANNOTGETGATEWAY;
    }
    // Ask for the public address once: a gateway that does not speak NAT-PMP costs one wait
    // here instead of one per mapping.
    natpmpresp_t response;
    int r = PublicAddressExchange(gateway.s_addr, response);
    if (r < 0) {
        LUMORouterDebugLog(3, "(%s:%d)NAT-PMP gateway %s does not answer: %d", LUMO_POS, gatewayText, r);
        return r;
    }
    pHandle->rgWords[kWordMagic] = kHandleMagic;
    pHandle->rgWords[kWordGateway] = gateway.s_addr;
    return 0;
}

extern "C" int VLibNatpmpPortMappingAddRandomPort(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort,
                                                  const char *szProtocol)
{
    Request req;
    if (!CheckRequest("add", pHandle, nHoskPort, nRouterPort, szProtocol, req))
        return NATPMP_ERR_INVALIDARGS;
    int granted = RequestMapping(req, nHoskPort, nRouterPort, szProtocol);
    if (granted < 0)
        return granted;
    return granted == nRouterPort ? 0 : granted;
}

extern "C" int VLibNatpmpPortMappingAddChangePort(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort,
                                                  const char *szProtocol)
{
    Request req;
    if (!CheckRequest("add", pHandle, nHoskPort, nRouterPort, szProtocol, req))
        return NATPMP_ERR_INVALIDARGS;
    if (nRouterPort < 1) {
        LUMORouterDebugLog(3, "(%s:%d)add: router port %d cannot be asked for exactly", LUMO_POS, nRouterPort);
        return NATPMP_ERR_INVALIDARGS;
    }
    // A gateway answers with the device's existing mapping of the internal port, and a removal
    // goes by internal port: only a mapping this very request created may be taken back.
    bool heldBefore = lumo::natpmp::GrantHeld(GatewayText(req.gateway), req.protocol, nHoskPort);
    int granted = RequestMapping(req, nHoskPort, nRouterPort, szProtocol);
    if (granted < 0)
        return granted;
    if (granted != nRouterPort) {
        LUMORouterDebugLog(3, "(%s:%d)NAT-PMP granted port %d instead of %d for (%d, %s)%s", LUMO_POS, granted,
                           nRouterPort, nHoskPort, szProtocol,
                           heldBefore ? ": the device's mapping of that port from before, kept" : "");
        if (!heldBefore)
            RemoveMapping(req, nHoskPort, szProtocol);
        return NATPMP_ERR_UNDEFINEDERROR;
    }
    return 0;
}

extern "C" int VLibNatpmpPortMappingDeleteChangePort(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort,
                                                     const char *szProtocol)
{
    Request req;
    if (!CheckRequest("delete", pHandle, nHoskPort, nRouterPort, szProtocol, req))
        return NATPMP_ERR_INVALIDARGS;
    // The gateway removes whatever the device port is mapped from; a mapping known to come from
    // another router port belongs to another rule (or a renewal moved it) and stays.
    int held = lumo::natpmp::HeldExternalPort(GatewayText(req.gateway), req.protocol, nHoskPort, nullptr);
    if (held > 0 && nRouterPort > 0 && held != nRouterPort) {
        LUMORouterDebugLog(6, "(%s:%d)NAT-PMP mapping of (%d, %s) is from router port %d, not %d: kept", LUMO_POS,
                           nHoskPort, szProtocol, held, nRouterPort);
        return 0;
    }
    return RemoveMapping(req, nHoskPort, szProtocol);
}

extern "C" int VLibNatpmpMappingHeld(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, const char *szProtocol,
                                     uint32_t *pnSecondsLeft)
{
    Request req;
    if (!CheckRequest("held", pHandle, nHoskPort, 0, szProtocol, req))
        return NATPMP_ERR_INVALIDARGS;
    return lumo::natpmp::HeldExternalPort(GatewayText(req.gateway), req.protocol, nHoskPort, pnSecondsLeft);
}

extern "C" int VLibNatpmpLeaseSet(LUMO_NATPMP_HANDLE *pHandle, uint32_t nSeconds)
{
    in_addr_t gateway;
    if (!HandleGateway(pHandle, gateway) || nSeconds == 0) {
        LUMORouterDebugLog(3, "(%s:%d)NAT-PMP lease %u on an uninitialised handle or of 0 s", LUMO_POS, nSeconds);
        return NATPMP_ERR_INVALIDARGS;
    }
    pHandle->rgWords[kWordLease] = nSeconds;
    return 0;
}

namespace {

// The gateway's answer to a public-address request, logged when there is none.
int AskPublicAddress(in_addr_t gateway, natpmpresp_t &response)
{
    int r = PublicAddressExchange(gateway, response);
    if (r < 0)
        LUMORouterDebugLog(3, "(%s:%d)NAT-PMP gateway %s does not answer: %d", LUMO_POS, GatewayText(gateway).c_str(),
                           r);
    return r;
}

}  // namespace

extern "C" int VLibNatpmpEpochGet(LUMO_NATPMP_HANDLE *pHandle, uint32_t *pnEpoch)
{
    in_addr_t gateway;
    if (!HandleGateway(pHandle, gateway) || pnEpoch == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)epoch: NAT-PMP handle is not initialised", LUMO_POS);
        return NATPMP_ERR_INVALIDARGS;
    }
    // Every answer carries the epoch; the public-address request is the smallest that has one.
    natpmpresp_t response;
    int r = AskPublicAddress(gateway, response);
    if (r < 0)
        return r;
    *pnEpoch = response.epoch;
    return 0;
}

extern "C" int VLibNatpmpPublicAddressGet(LUMO_NATPMP_HANDLE *pHandle, char *szOut, int nSize)
{
    in_addr_t gateway;
    if (!HandleGateway(pHandle, gateway) || szOut == nullptr || nSize < 1) {
        LUMORouterDebugLog(3, "(%s:%d)public address: bad parameter or NAT-PMP handle not initialised", LUMO_POS);
        return NATPMP_ERR_INVALIDARGS;
    }
    szOut[0] = '\0';
    natpmpresp_t response;
    int r = AskPublicAddress(gateway, response);
    if (r < 0)
        return r;
    char text[INET_ADDRSTRLEN] = {0};
    if (inet_ntop(AF_INET, &response.pnu.publicaddress.addr, text, sizeof(text)) == nullptr ||
        strlen(text) >= static_cast<size_t>(nSize)) {
        LUMORouterDebugLog(3, "(%s:%d)buffer of %d too small for the gateway's public address", LUMO_POS, nSize);
        return NATPMP_ERR_INVALIDARGS;
    }
    snprintf(szOut, static_cast<size_t>(nSize), "%s", text);
    return 0;
}
