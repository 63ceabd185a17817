// Shared helpers of the miniupnpc client: record access, arguments, single-entry queries.
#include "UpnpSession.hpp"

#include "lumoplatform/lumolog.h"

#include <miniupnpc/upnpcommands.h>
#include <miniupnpc/upnperrors.h>

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace lumo {
namespace upnp {

namespace {

// Routers that always answer an entry would make a walk endless: no home router holds more.
const int kMaxTableEntries = 1024;

int ToInt(const char *szText)
{
    return szText[0] == '\0' ? 0 : static_cast<int>(strtol(szText, nullptr, 10));
}

}  // namespace

Session *SessionOf(LUMO_UPnP_t *pUpnp)
{
    if (pUpnp == nullptr || !pUpnp->blInit || pUpnp->pPriv == nullptr)
        return nullptr;
    return static_cast<Session *>(pUpnp->pPriv);
}

const char *ProtocolText(const char *szProtocol)
{
    if (szProtocol == nullptr)
        return nullptr;
    if (strcasecmp(szProtocol, "tcp") == 0)
        return "TCP";
    if (strcasecmp(szProtocol, "udp") == 0)
        return "UDP";
    return nullptr;
}

bool ValidPort(int nPort)
{
    return nPort >= 1 && nPort <= 65535;
}

int Remember(LUMO_UPnP_t *pUpnp, int nResult)
{
    if (pUpnp != nullptr)
        pUpnp->nLastErr = nResult;
    return nResult;
}

int GetSpecificEntry(const Session &session, int nExternalPort, const char *szProtocol, MappingEntry &entry)
{
    char extPort[8], intClient[64] = {0}, intPort[8] = {0}, desc[96] = {0}, enabled[8] = {0},
                     lease[24] = {0};
    snprintf(extPort, sizeof(extPort), "%d", nExternalPort);
    int r = UPNP_GetSpecificPortMappingEntry(session.ControlUrl(), session.ServiceType(), extPort, szProtocol,
                                             nullptr, intClient, intPort, desc, enabled, lease);
    if (r != UPNPCOMMAND_SUCCESS)
        return r;
    entry.externalPort = nExternalPort;
    entry.protocol = szProtocol;
    entry.internalPort = ToInt(intPort);
    entry.internalClient = intClient;
    entry.description = desc;
    entry.leaseDuration = ToInt(lease);
    return 0;
}

int GetGenericEntry(const Session &session, int nIndex, MappingEntry &entry)
{
    char index[16], extPort[8] = {0}, intClient[64] = {0}, intPort[8] = {0}, protocol[8] = {0},
                    desc[96] = {0}, enabled[8] = {0}, rHost[72] = {0}, duration[24] = {0};
    snprintf(index, sizeof(index), "%d", nIndex);
    int r = UPNP_GetGenericPortMappingEntry(session.ControlUrl(), session.ServiceType(), index, extPort, intClient,
                                            intPort, protocol, desc, enabled, rHost, duration);
    if (r != UPNPCOMMAND_SUCCESS)
        return r;
    entry.externalPort = ToInt(extPort);
    entry.protocol = protocol;
    entry.internalPort = ToInt(intPort);
    entry.internalClient = intClient;
    entry.description = desc;
    entry.leaseDuration = ToInt(duration);
    return 0;
}

int WalkMappings(LUMO_UPnP_t *pUpnp, const std::function<void(const MappingEntry &)> &visit)
{
    Session *session = SessionOf(pUpnp);
    if (session == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)UPnP client is not initialised", LUMO_POS);
        return -1;
    }
    for (int index = 0; index < kMaxTableEntries; ++index) {
        MappingEntry entry;
        int r = Remember(pUpnp, GetGenericEntry(*session, index, entry));
        if (r == 0) {
            visit(entry);
            continue;
        }
        // The end of the table is 713 by the standard; routers answer it with other errors
        // too. Only a router that lists nothing at all has refused the query.
        if (index == 0 && r != kErrInvalidIndex && r != kErrNoSuchEntry) {
            LUMORouterDebugLog(3, "(%s:%d)GetGenericPortMappingEntry(0) failed: %d (%s)", LUMO_POS, r,
                               strupnperror(r) ? strupnperror(r) : "unknown");
            return -1;
        }
        return 0;
    }
    LUMORouterDebugLog(4, "(%s:%d)mapping table walk stopped after %d entries", LUMO_POS, kMaxTableEntries);
    return 0;
}

}  // namespace upnp
}  // namespace lumo
