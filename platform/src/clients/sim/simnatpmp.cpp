// NAT-PMP client functions answered by the simulated router (see SimRouter.hpp).
#include "SimState.hpp"

#include "lumoplatform/lumonatpmp.h"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstring>
#include <ctime>

using lumo::sim::Mapping;
using lumo::sim::detail::State;

namespace {

// Answers the NAT-PMP client calls from the shared simulated state instead of a network. A handle
// must pass init first, which stores the mark that Ready checks; the handle otherwise holds just
// the lease asked for, and mappings live in the state. Both add calls run through Request, which
// journals the call, asks GrantedPort for an external port and lets the caller's function accept
// or refuse it. Delete and the held query find this device's mapping by internal port and
// protocol.
const uint32_t kInitMark = 0x4C4E504Du;  // set in word 0 by a successful init
const int kFirstDynamicPort = 1024;      // where the router's own port choice wraps to
const int kWordLease = 2;                // lifetime asked by later adds (not simulated: no clock)

bool Ready(const LUMO_NATPMP_HANDLE *pHandle)
{
    if (pHandle == nullptr || pHandle->rgWords[0] != kInitMark) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return false;
    }
    return true;
}

// The lower bound lets a caller admit 0 where it means "no port preferred".
bool InRange(int port, int low) { return port >= low && port <= 65535; }

std::string Journal(const char *action, int hosk, int router, const char *protocol)
{
    // The protocol is logged as the caller wrote it, before any upper-casing, and null as "*". A
    // delete of 5000 to 5001 reads "natpmp-delete 5000 5001 tcp".
    return std::string(action) + " " + std::to_string(hosk) + " " + std::to_string(router) + " " +
           (protocol ? protocol : "*");
}

bool IsFree(const State &s, int port, const std::string &protocol)
{
    // Pending mappings hold their port too, although lookups don't show them yet.
    return lumo::sim::detail::FindMapping(s.table, port, protocol) < 0 &&
           lumo::sim::detail::FindMapping(s.pending, port, protocol) < 0;
}

// This device's mapping of the internal port, which a new request gets back.
int OwnMapping(const State &s, int hoskPort, const std::string &protocol)
{
    // Returns the external port of the first match in table order, or 0 for none, which no valid
    // mapping uses. The client address has to match, so another device's mapping of the same
    // internal port is not taken for ours.
    for (size_t i = 0; i < s.table.size(); ++i) {
        const Mapping &m = s.table[i];
        if (m.internalClient == s.localAddress && m.internalPort == hoskPort &&
            lumo::sim::detail::SameProtocol(m.protocol, protocol))
            return m.externalPort;
    }
    return 0;
}

int NextFreePort(const State &s, int from, const std::string &protocol)
{
    // A start outside 1024 to 65535 begins at 1024. Internal port 22 with no preference therefore
    // tries 1024 first, and a taken 65535 leads to 65536, which also restarts at 1024.
    int port = InRange(from, kFirstDynamicPort) ? from : kFirstDynamicPort;
    // The count covers each port of the range once, 64512 tries, so the loop ends even when all
    // are taken.
    for (int tries = 0; tries <= 65535 - kFirstDynamicPort; ++tries) {
        if (IsFree(s, port, protocol))
            return port;
        port = port >= 65535 ? kFirstDynamicPort : port + 1;
    }
    return -1;
}

// The external port the router grants for a request, or -1 when it has none to give.
int GrantedPort(const State &s, int hoskPort, int routerPort, const std::string &protocol)
{
    // The order matters. An existing mapping is returned before the room check, so a renewal works
    // on a full router. A forced grant comes before the asked port, and if the forced port is
    // taken the normal choice applies.
    int own = OwnMapping(s, hoskPort, protocol);
    if (own > 0)
        return own;
    if (!lumo::sim::detail::HasRoom(s))
        return -1;
    int forced = lumo::sim::detail::QuirkOf(s, routerPort, protocol).natpmpGrant;
    if (forced > 0 && IsFree(s, forced, protocol))
        return forced;
    if (routerPort > 0 && IsFree(s, routerPort, protocol))
        return routerPort;
    // With 5000 asked and taken, the search goes on at 5001. With 0 asked, it starts at the
    // internal port.
    return NextFreePort(s, routerPort > 0 ? routerPort + 1 : hoskPort, protocol);
}

void Map(State &s, int externalPort, int hoskPort, const std::string &protocol)
{
    // GrantedPort gives either our own port or a free one, so an entry found here is ours and must
    // not be added twice.
    if (lumo::sim::detail::FindMapping(s.table, externalPort, protocol) >= 0)
        return;  // this device's mapping, renewed
    s.table.push_back(Mapping{externalPort, protocol, hoskPort, s.localAddress, "NAT-PMP"});
}

// Shared by both adds: validation, journal and the router's grant.
template <class OnGrant>
int Request(const char *action, LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort, const char *szProtocol,
            int lowestRouterPort, OnGrant onGrant)
{
    if (!Ready(pHandle))
        return -1;
    // Null becomes an empty string, which, like an unknown protocol, is refused inside the
    // transaction.
    std::string protocol = lumo::sim::detail::NormalProtocol(szProtocol ? szProtocol : "");
    int result = -1;
    bool ok = lumo::sim::detail::Transact([&](State &s) {
        // Journalled before validation, so refused requests show up in the call list as well. A
        // handle that was never initialised does not get this far.
        s.calls.push_back(Journal(action, nHoskPort, nRouterPort, szProtocol));
        // An early return leaves result at -1, which becomes the protocol error below. The quirk
        // is looked up by the router port asked for, not by the one granted.
        if (!InRange(nHoskPort, 1) || !InRange(nRouterPort, lowestRouterPort) || protocol.empty() ||
            lumo::sim::detail::QuirkOf(s, nRouterPort, protocol).natpmpAddFails)
            return;
        int granted = GrantedPort(s, nHoskPort, nRouterPort, protocol);
        if (granted > 0)
            result = onGrant(s, granted, protocol);
    });
    if (!ok || result < 0) {
        VLIBCErrSet(VLIBC_ERR_PROTOCOL);
        return -1;
    }
    return result;
}

}  // namespace

extern "C" {

int VLibNatpmpInit(LUMO_NATPMP_HANDLE *pHandle)
{
    if (pHandle == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    bool present = false;
    // The call is journalled even when the router is set absent.
    if (!lumo::sim::detail::Transact([&](State &s) {
            s.calls.push_back("natpmp-init");
            present = s.natpmpPresent;
        }) ||
        !present) {
        VLIBCErrSet(VLIBC_ERR_NETWORK);
        return -1;
    }
    // The handle is written only after success, so a failed init leaves it as it was. Clearing it
    // also drops a lease set earlier: VLibNatpmpLeaseSet has to follow init.
    memset(pHandle, 0, sizeof(*pHandle));
    pHandle->rgWords[0] = kInitMark;
    return 0;
}

int VLibNatpmpPortMappingAddRandomPort(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort,
                                       const char *szProtocol)
{
    // The lower bound of 0 allows a request without a preferred port. The result is 0 when the
    // asked port was granted, otherwise the granted port: asking 5000 and getting 5001 returns
    // 5001.
    return Request("natpmp-add-random", pHandle, nHoskPort, nRouterPort, szProtocol, 0,
                   [&](State &s, int granted, const std::string &protocol) {
                       Map(s, granted, nHoskPort, protocol);
                       return granted == nRouterPort ? 0 : granted;
                   });
}

int VLibNatpmpPortMappingAddChangePort(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort,
                                       const char *szProtocol)
{
    return Request("natpmp-add-change", pHandle, nHoskPort, nRouterPort, szProtocol, 1,
                   [&](State &s, int granted, const std::string &protocol) {
                       // The check comes before Map, so a refused grant leaves no mapping behind.
                       // This also refuses when the internal port is already mapped from another
                       // router port.
                       if (granted != nRouterPort)
                           return -1;  // another port than asked is of no use here
                       Map(s, granted, nHoskPort, protocol);
                       return 0;
                   });
}

int VLibNatpmpPortMappingDeleteChangePort(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, int nRouterPort,
                                          const char *szProtocol)
{
    if (!Ready(pHandle))
        return -1;
    std::string protocol = lumo::sim::detail::NormalProtocol(szProtocol ? szProtocol : "");
    int result = -1;
    bool ok = lumo::sim::detail::Transact([&](State &s) {
        s.calls.push_back(Journal("natpmp-delete", nHoskPort, nRouterPort, szProtocol));
        if (!InRange(nHoskPort, 1) || protocol.empty() ||
            lumo::sim::detail::QuirkOf(s, nRouterPort, protocol).deleteFails)
            return;
        // NAT-PMP removes by internal port; removing what is not there is a success. As the real
        // client, a mapping of the internal port from another router port is left alone.
        int own = OwnMapping(s, nHoskPort, protocol);
        // A router port of 0 skips this test and removes the mapping whatever its external port.
        if (own > 0 && nRouterPort > 0 && own != nRouterPort) {
            result = 0;
            return;
        }
        // Walking backwards keeps the indexes still to visit valid after an erase. Planted entries
        // can give one internal port several external ones, and all of them go.
        for (size_t i = s.table.size(); i-- > 0;) {
            const Mapping &m = s.table[i];
            if (m.internalClient == s.localAddress && m.internalPort == nHoskPort &&
                lumo::sim::detail::SameProtocol(m.protocol, protocol))
                s.table.erase(s.table.begin() + static_cast<long>(i));
        }
        result = 0;
    });
    if (!ok || result < 0) {
        VLIBCErrSet(VLIBC_ERR_PROTOCOL);
        return -1;
    }
    return 0;
}

int VLibNatpmpMappingHeld(LUMO_NATPMP_HANDLE *pHandle, int nHoskPort, const char *szProtocol,
                          uint32_t *pnSecondsLeft)
{
    if (!Ready(pHandle))
        return -1;
    std::string protocol = lumo::sim::detail::NormalProtocol(szProtocol ? szProtocol : "");
    if (!InRange(nHoskPort, 1) || protocol.empty()) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int held = 0, cap = 0;
    // Reading is enough here: nothing is journalled, so this query does not appear in the call
    // list.
    if (!lumo::sim::detail::Inspect([&](const State &s) {
            held = OwnMapping(s, nHoskPort, protocol);
            cap = s.natpmpLifetimeCap;
        }))
        return -1;
    // No clock per mapping: a held mapping has the whole lifetime granted.
    uint32_t asked = pHandle->rgWords[kWordLease] != 0 ? pHandle->rgWords[kWordLease] : LUMO_NATPMP_LEASE_SECONDS;
    // The cap only shortens: with 7200 asked, a cap of 3600 reports 3600, a cap of 9000 reports
    // 7200, and 0 means no cap. When nothing is held, the output is left untouched and 0 is
    // returned.
    if (held > 0 && pnSecondsLeft != nullptr)
        *pnSecondsLeft = cap > 0 && static_cast<uint32_t>(cap) < asked ? static_cast<uint32_t>(cap) : asked;
    return held;
}

}  // extern "C"

extern "C" {

int VLibNatpmpLeaseSet(LUMO_NATPMP_HANDLE *pHandle, uint32_t nSeconds)
{
    // Zero is refused because a zero word stands for "use the default lease".
    if (!Ready(pHandle) || nSeconds == 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    pHandle->rgWords[kWordLease] = nSeconds;
    return 0;
}

int VLibNatpmpEpochGet(LUMO_NATPMP_HANDLE *pHandle, uint32_t *pnEpoch)
{
    if (!Ready(pHandle) || pnEpoch == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    bool present = false;
    long long now = static_cast<long long>(time(nullptr));
    long long boot = 0;
    if (!lumo::sim::detail::Transact([&](State &s) {
            s.calls.push_back("natpmp-epoch");
            present = s.natpmpPresent;
            // The first query fixes the boot time and saves it, so later queries count up from
            // 1000 instead of repeating it.
            if (s.bootTime == 0)
                s.bootTime = now - lumo::sim::detail::kFreshUptime;
            boot = s.bootTime;
        }) ||
        !present) {
        VLIBCErrSet(VLIBC_ERR_NETWORK);
        return -1;
    }
    *pnEpoch = static_cast<uint32_t>(now > boot ? now - boot : 0);
    return 0;
}

int VLibNatpmpPublicAddressGet(LUMO_NATPMP_HANDLE *pHandle, char *szOut, int nSize)
{
    if (!Ready(pHandle) || szOut == nullptr || nSize < 1) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    bool present = false;
    std::string address;
    // The address needs room for its terminator: 11 characters want an nSize of at least 12. One
    // that does not fit is an error and is never cut short.
    if (!lumo::sim::detail::Transact([&](State &s) {
            s.calls.push_back("natpmp-public-address");
            present = s.natpmpPresent;
            address = s.externalIP;
        }) ||
        !present || address.empty() || address.size() >= static_cast<size_t>(nSize)) {
        VLIBCErrSet(VLIBC_ERR_NETWORK);
        return -1;
    }
    snprintf(szOut, static_cast<size_t>(nSize), "%s", address.c_str());
    return 0;
}

}  // extern "C"
