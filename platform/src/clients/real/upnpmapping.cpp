// Port mappings of one external port: add, look up, delete, and the walk by index.
#include "UpnpSession.hpp"

#include "lumoplatform/lumolog.h"

#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdio>
#include <string>

using lumo::upnp::MappingEntry;
using lumo::upnp::Session;

namespace {

// A week, the longest lease IGD version 2 accepts; the rule daemon renews long before.
const char *const kLeaseSeconds = "604800";
const char *const kPermanentLease = "0";

const char *ErrText(int r)
{
    const char *text = strupnperror(r);
    return text ? text : "unknown";
}

struct Args {
    Session *session = nullptr;
    const char *protocol = nullptr;
};

// Checks the common arguments; false (logged) when they are unusable.
bool CheckArgs(const char *szFunction, int nExternalPort, const char *szProtocol, LUMO_UPnP_t *pUpnp, Args &args)
{
    args.session = lumo::upnp::SessionOf(pUpnp);
    args.protocol = lumo::upnp::ProtocolText(szProtocol);
    if (args.session == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)%s: UPnP client is not initialised", LUMO_POS, szFunction);
        return false;
    }
    if (args.protocol == nullptr || !lumo::upnp::ValidPort(nExternalPort)) {
        LUMORouterDebugLog(3, "(%s:%d)%s: bad port %d or protocol %s", LUMO_POS, szFunction, nExternalPort,
                           szProtocol ? szProtocol : "(null)");
        return false;
    }
    return true;
}

int AddWithLease(const Session &session, const std::string &ext, const std::string &in, const char *szClient,
                 const char *szProtocol, const char *szLease)
{
    return UPNP_AddPortMapping(session.ControlUrl(), session.ServiceType(), ext.c_str(), in.c_str(), szClient,
                               LUMO_UPNP_MAPPING_DESCRIPTION, szProtocol, nullptr, szLease);
}

}  // namespace

extern "C" int LUMOUpnpPortMappingAdd(const char *szClient, int nExternalPort, int nInternalPort,
                                      const char *szProtocol, LUMO_UPnP_t *pUpnp)
{
    Args args;
    if (!CheckArgs("add", nExternalPort, szProtocol, pUpnp, args))
        return -1;
    if (szClient == nullptr || szClient[0] == '\0' || !lumo::upnp::ValidPort(nInternalPort)) {
        LUMORouterDebugLog(3, "(%s:%d)add: bad client %s or internal port %d", LUMO_POS,
                           szClient ? szClient : "(null)", nInternalPort);
        return -1;
    }
    // Some gateways silently hand an external port over to the newest request: never take
    // one that another device holds.
    MappingEntry held;
    if (lumo::upnp::GetSpecificEntry(*args.session, nExternalPort, args.protocol, held) == 0 &&
        held.internalClient != szClient) {
        lumo::upnp::Remember(pUpnp, lumo::upnp::kErrConflict);
        LUMORouterDebugLog(6, "(%s:%d)external port %d/%s is held by %s:%d", LUMO_POS, nExternalPort,
                           args.protocol, held.internalClient.c_str(), held.internalPort);
        return LUMO_UPNP_ERR_CONFLICT;
    }
    std::string ext = std::to_string(nExternalPort), in = std::to_string(nInternalPort);
    int r = AddWithLease(*args.session, ext, in, szClient, args.protocol, kLeaseSeconds);
    if (r == lumo::upnp::kErrOnlyPermanentLeases)
        r = AddWithLease(*args.session, ext, in, szClient, args.protocol, kPermanentLease);
    lumo::upnp::Remember(pUpnp, r);
    if (r == UPNPCOMMAND_SUCCESS)
        return 0;
    if (r == lumo::upnp::kErrConflict) {
        LUMORouterDebugLog(6, "(%s:%d)external port %d/%s is held by another mapping", LUMO_POS, nExternalPort,
                           args.protocol);
        return LUMO_UPNP_ERR_CONFLICT;
    }
    LUMORouterDebugLog(3, "(%s:%d)AddPortMapping(%d -> %s:%d %s) failed: %d (%s)", LUMO_POS, nExternalPort, szClient,
                       nInternalPort, args.protocol, r, ErrText(r));
    return -1;
}

extern "C" int LUMOUpnpIsPortMapFound(const char *szClient, int nExternalPort, const char *szProtocol,
                                      LUMO_UPnP_t *pUpnp)
{
    Args args;
    if (!CheckArgs("find", nExternalPort, szProtocol, pUpnp, args))
        return 1;
    MappingEntry entry;
    int r = lumo::upnp::Remember(pUpnp, lumo::upnp::GetSpecificEntry(*args.session, nExternalPort, args.protocol,
                                                                     entry));
    if (r == lumo::upnp::kErrNoSuchEntry)
        return 0;
    if (r != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetSpecificPortMappingEntry(%d %s) failed: %d (%s)", LUMO_POS, nExternalPort,
                           args.protocol, r, ErrText(r));
        return 1;
    }
    // Another device's mapping on that port is neither ours nor a free port.
    return (szClient == nullptr || entry.internalClient == szClient) ? 2 : 1;
}

extern "C" int LUMOUpnpPortMappingDelete(const char *szClient, int nExternalPort, const char *szProtocol,
                                         LUMO_UPnP_t *pUpnp)
{
    Args args;
    if (!CheckArgs("delete", nExternalPort, szProtocol, pUpnp, args))
        return -1;
    if (szClient != nullptr) {
        MappingEntry entry;
        int r = lumo::upnp::Remember(pUpnp, lumo::upnp::GetSpecificEntry(*args.session, nExternalPort,
                                                                         args.protocol, entry));
        if (r != 0) {
            LUMORouterDebugLog(r == lumo::upnp::kErrNoSuchEntry ? 6 : 3,
                               "(%s:%d)no mapping of %d/%s to delete: %d (%s)", LUMO_POS, nExternalPort,
                               args.protocol, r, ErrText(r));
            return -1;
        }
        if (entry.internalClient != szClient) {
            LUMORouterDebugLog(3, "(%s:%d)mapping of %d/%s belongs to %s, not %s: kept", LUMO_POS, nExternalPort,
                               args.protocol, entry.internalClient.c_str(), szClient);
            return -1;
        }
    }
    int r = lumo::upnp::Remember(pUpnp, UPNP_DeletePortMapping(args.session->ControlUrl(),
                                                               args.session->ServiceType(),
                                                               std::to_string(nExternalPort).c_str(),
                                                               args.protocol, nullptr));
    if (r != UPNPCOMMAND_SUCCESS) {
        LUMORouterDebugLog(3, "(%s:%d)DeletePortMapping(%d %s) failed: %d (%s)", LUMO_POS, nExternalPort,
                           args.protocol, r, ErrText(r));
        return -1;
    }
    return 0;
}

extern "C" int LUMOUpnpPortMappingGet(int nIndex, LUMO_UPnP_t *pUpnp, LUMO_UPNP_PORTMAP_ENTRY *pEntry)
{
    Session *session = lumo::upnp::SessionOf(pUpnp);
    if (session == nullptr || pEntry == nullptr || nIndex < 0) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter or UPnP client not initialised (index %d)", LUMO_POS, nIndex);
        return -1;
    }
    MappingEntry entry;
    int r = lumo::upnp::Remember(pUpnp, lumo::upnp::GetGenericEntry(*session, nIndex, entry));
    if (r != 0)
        return r == lumo::upnp::kErrInvalidIndex || r == lumo::upnp::kErrNoSuchEntry ? 1 : -1;
    memset(pEntry, 0, sizeof(*pEntry));
    pEntry->nExternalPort = entry.externalPort;
    snprintf(pEntry->szProtocol, sizeof(pEntry->szProtocol), "%s", entry.protocol.c_str());
    pEntry->nInternalPort = entry.internalPort;
    snprintf(pEntry->szInternalClient, sizeof(pEntry->szInternalClient), "%s", entry.internalClient.c_str());
    snprintf(pEntry->szDescription, sizeof(pEntry->szDescription), "%s", entry.description.c_str());
    pEntry->nLeaseDuration = entry.leaseDuration;
    return 0;
}
