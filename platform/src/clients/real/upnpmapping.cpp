// Port mappings of one external port: add, look up, delete, and the walk by index.
#include "UpnpSession.hpp"

#include "lumoplatform/lumolog.h"

#include <cstdio>
#include <string>

using lumo::upnp::MappingEntry;
using lumo::upnp::MappingKey;
using lumo::upnp::Session;
using lumo::upnp::TableKnowledge;

namespace {

// A week, the longest lease IGD version 2 accepts; the rule daemon renews long before.
const char *const kLeaseSeconds = "604800";
const char *const kPermanentLease = "0";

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
    // A session that ended answers nothing, not even from what it knew.
    if (args.session->down) {
        lumo::upnp::Remember(pUpnp, LUMO_UPNP_ERR_SESSION_DOWN);
        return false;
    }
    return true;
}

MappingKey KeyOf(int nExternalPort, const char *szProtocol) { return MappingKey(nExternalPort, szProtocol); }

// What the session knows of the mapping, or null.
const MappingEntry *Known(const Session &session, const MappingKey &key)
{
    auto it = session.table.known.find(key);
    return it == session.table.known.end() ? nullptr : &it->second;
}

void Learn(Session &session, const MappingEntry &entry)
{
    MappingKey key = KeyOf(entry.externalPort, entry.protocol.c_str());
    session.table.absent.erase(key);
    session.table.known[key] = entry;
}

void Forget(Session &session, const MappingKey &key)
{
    session.table.known.erase(key);
    session.table.absent.insert(key);
}

// True when the session knows that no mapping holds the port.
bool KnownFree(const Session &session, const MappingKey &key)
{
    if (session.table.known.count(key) != 0)
        return false;
    return session.table.complete || session.table.absent.count(key) != 0;
}

int AddWithLease(LUMO_UPnP_t *pUpnp, Session &session, int nExternalPort, int nInternalPort, const char *szClient,
                 const char *szProtocol, const char *szLease)
{
    return lumo::upnp::SoapCall(pUpnp, session, "AddPortMapping",
                                {{"NewRemoteHost", ""},
                                 {"NewExternalPort", std::to_string(nExternalPort)},
                                 {"NewProtocol", szProtocol},
                                 {"NewInternalPort", std::to_string(nInternalPort)},
                                 {"NewInternalClient", szClient},
                                 {"NewEnabled", "1"},
                                 {"NewPortMappingDescription", LUMO_UPNP_MAPPING_DESCRIPTION},
                                 {"NewLeaseDuration", szLease}},
                                nullptr);
}

int AddMapping(LUMO_UPnP_t *pUpnp, Session &session, int nExternalPort, int nInternalPort, const char *szClient,
               const char *szProtocol)
{
    int r = AddWithLease(pUpnp, session, nExternalPort, nInternalPort, szClient, szProtocol, kLeaseSeconds);
    // 725 says only permanent leases are taken; IGD version 1 routers that know no leases at all
    // answer 402 (invalid arguments) to one. Either way the permanent lease is what they take.
    if (r == lumo::upnp::kErrOnlyPermanentLeases || r == lumo::upnp::kErrInvalidArgs)
        r = AddWithLease(pUpnp, session, nExternalPort, nInternalPort, szClient, szProtocol, kPermanentLease);
    if (r == 0) {
        MappingEntry made;
        made.externalPort = nExternalPort;
        made.protocol = szProtocol;
        made.internalPort = nInternalPort;
        made.internalClient = szClient;
        made.description = LUMO_UPNP_MAPPING_DESCRIPTION;
        Learn(session, made);
    }
    return r;
}

int DeleteMapping(LUMO_UPnP_t *pUpnp, Session &session, int nExternalPort, const char *szProtocol)
{
    int r = lumo::upnp::SoapCall(pUpnp, session, "DeletePortMapping",
                                 {{"NewRemoteHost", ""},
                                  {"NewExternalPort", std::to_string(nExternalPort)},
                                  {"NewProtocol", szProtocol}},
                                 nullptr);
    if (r == 0 || r == lumo::upnp::kErrNoSuchEntry)
        Forget(session, KeyOf(nExternalPort, szProtocol));
    return r;
}

// The mapping on the router now: 0 (entry filled and learnt), a UPnP code (714: none), or
// negative.
int LookUp(LUMO_UPnP_t *pUpnp, Session &session, int nExternalPort, const char *szProtocol, MappingEntry &entry)
{
    int r = lumo::upnp::GetSpecificEntry(pUpnp, session, nExternalPort, szProtocol, entry);
    if (r == 0)
        Learn(session, entry);
    else if (r == lumo::upnp::kErrNoSuchEntry)
        Forget(session, KeyOf(nExternalPort, szProtocol));
    return r;
}

int Conflict(LUMO_UPnP_t *pUpnp, int nExternalPort, const char *szProtocol, const MappingEntry *held)
{
    lumo::upnp::Remember(pUpnp, lumo::upnp::kErrConflict);
    if (held != nullptr)
        LUMORouterDebugLog(6, "(%s:%d)external port %d/%s is held by %s:%d", LUMO_POS, nExternalPort, szProtocol,
                           held->internalClient.c_str(), held->internalPort);
    else
        LUMORouterDebugLog(6, "(%s:%d)external port %d/%s is held by another mapping", LUMO_POS, nExternalPort,
                           szProtocol);
    return LUMO_UPNP_ERR_CONFLICT;
}

// This device's mapping of the port forwards to another device port. Some routers refuse any
// add on an existing entry, so it goes first; a router that will not remove it fails the add.
int Replace(LUMO_UPnP_t *pUpnp, Session &session, int nExternalPort, int nInternalPort, const char *szClient,
            const char *szProtocol, int nOldInternalPort)
{
    int r = DeleteMapping(pUpnp, session, nExternalPort, szProtocol);
    if (r != 0 && r != lumo::upnp::kErrNoSuchEntry) {
        if (!lumo::upnp::TransportFailure(r))
            LUMORouterDebugLog(3, "(%s:%d)cannot replace the mapping %d/%s -> %s:%d: delete failed: %d (%s)", LUMO_POS,
                               nExternalPort, szProtocol, szClient, nOldInternalPort, r, lumo::upnp::ResultText(r));
        return r;
    }
    return AddMapping(pUpnp, session, nExternalPort, nInternalPort, szClient, szProtocol);
}

// After the router answered 718: whose mapping holds the port decides.
int AfterConflict(LUMO_UPnP_t *pUpnp, Session &session, int nExternalPort, int nInternalPort, const char *szClient,
                  const char *szProtocol)
{
    MappingEntry held;
    int r = LookUp(pUpnp, session, nExternalPort, szProtocol, held);
    if (r != 0 || held.internalClient != szClient)
        return r < 0 ? r : Conflict(pUpnp, nExternalPort, szProtocol, r == 0 ? &held : nullptr);
    if (held.internalPort == nInternalPort)
        return lumo::upnp::Remember(pUpnp, 0);  // already as asked
    r = Replace(pUpnp, session, nExternalPort, nInternalPort, szClient, szProtocol, held.internalPort);
    return r == lumo::upnp::kErrConflict ? Conflict(pUpnp, nExternalPort, szProtocol, nullptr) : r;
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
    Session &session = *args.session;
    // Some gateways silently hand an external port over to the newest request: never take
    // one that another device holds. The session's table answers without asking the router
    // when it holds the port or was read whole; otherwise the port is looked up.
    MappingEntry looked;
    const MappingEntry *held = Known(session, KeyOf(nExternalPort, args.protocol));
    int r = 0;
    if (held == nullptr && !KnownFree(session, KeyOf(nExternalPort, args.protocol))) {
        r = LookUp(pUpnp, session, nExternalPort, args.protocol, looked);
        if (lumo::upnp::TransportFailure(r))
            return -1;
        held = r == 0 ? &looked : nullptr;
    }
    if (held != nullptr && held->internalClient != szClient)
        return Conflict(pUpnp, nExternalPort, args.protocol, held);
    if (held != nullptr && held->internalPort != nInternalPort)
        r = Replace(pUpnp, session, nExternalPort, nInternalPort, szClient, args.protocol, held->internalPort);
    else
        r = AddMapping(pUpnp, session, nExternalPort, nInternalPort, szClient, args.protocol);
    if (r == lumo::upnp::kErrConflict)
        r = AfterConflict(pUpnp, session, nExternalPort, nInternalPort, szClient, args.protocol);
    if (r == 0 || r == LUMO_UPNP_ERR_CONFLICT)
        return r;
    if (!lumo::upnp::TransportFailure(r))
        LUMORouterDebugLog(3, "(%s:%d)AddPortMapping(%d -> %s:%d %s) failed: %d (%s)", LUMO_POS, nExternalPort,
                           szClient, nInternalPort, args.protocol, r, lumo::upnp::ResultText(r));
    return -1;
}

// The look-up behind both finding calls: 2, 0 or 1 as lumoupnp.h says.
static int FindMapping(const char *szClient, int nExternalPort, const int *pInternalPort, const char *szProtocol,
                       LUMO_UPnP_t *pUpnp)
{
    Args args;
    if (!CheckArgs("find", nExternalPort, szProtocol, pUpnp, args))
        return 1;
    MappingEntry entry;
    int r = LookUp(pUpnp, *args.session, nExternalPort, args.protocol, entry);
    if (r == lumo::upnp::kErrNoSuchEntry)
        return 0;
    if (r != 0) {
        if (!lumo::upnp::TransportFailure(r))
            LUMORouterDebugLog(3, "(%s:%d)GetSpecificPortMappingEntry(%d %s) failed: %d (%s)", LUMO_POS,
                               nExternalPort, args.protocol, r, lumo::upnp::ResultText(r));
        return 1;
    }
    // Another device's mapping on that port is neither ours nor a free port; nor is ours when
    // it forwards to another device port than the one asked about.
    if (szClient != nullptr && entry.internalClient != szClient)
        return 1;
    return pInternalPort == nullptr || entry.internalPort == *pInternalPort ? 2 : 1;
}

extern "C" int LUMOUpnpIsPortMapKnownTo(const char *szClient, int nExternalPort, int nInternalPort,
                                        const char *szProtocol, LUMO_UPnP_t *pUpnp)
{
    Args args;
    if (!CheckArgs("find", nExternalPort, szProtocol, pUpnp, args))
        return 1;
    const Session &session = *args.session;
    MappingKey key = KeyOf(nExternalPort, args.protocol);
    const MappingEntry *known = Known(session, key);
    if (known == nullptr && KnownFree(session, key))
        return 0;
    if (known == nullptr)
        return FindMapping(szClient, nExternalPort, &nInternalPort, szProtocol, pUpnp);
    if (szClient != nullptr && known->internalClient != szClient)
        return 1;
    return known->internalPort == nInternalPort ? 2 : 1;
}

extern "C" int LUMOUpnpTableReadWithin(LUMO_UPnP_t *pUpnp, int nMaxRequests)
{
    Session *session = lumo::upnp::SessionOf(pUpnp);
    if (session == nullptr || nMaxRequests < 0) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter or UPnP client not initialised (at most %d requests)", LUMO_POS,
                           nMaxRequests);
        return -1;
    }
    return lumo::upnp::ReadTableWithin(pUpnp, *session, nMaxRequests);
}

extern "C" int LUMOUpnpIsPortMapFound(const char *szClient, int nExternalPort, const char *szProtocol,
                                      LUMO_UPnP_t *pUpnp)
{
    return FindMapping(szClient, nExternalPort, nullptr, szProtocol, pUpnp);
}

extern "C" int LUMOUpnpIsPortMapFoundTo(const char *szClient, int nExternalPort, int nInternalPort,
                                        const char *szProtocol, LUMO_UPnP_t *pUpnp)
{
    return FindMapping(szClient, nExternalPort, &nInternalPort, szProtocol, pUpnp);
}

extern "C" int LUMOUpnpPortMappingDelete(const char *szClient, int nExternalPort, const char *szProtocol,
                                         LUMO_UPnP_t *pUpnp)
{
    Args args;
    if (!CheckArgs("delete", nExternalPort, szProtocol, pUpnp, args))
        return -1;
    Session &session = *args.session;
    // A mapping this session made or read as this client's needs no look-up first.
    const MappingEntry *known = Known(session, KeyOf(nExternalPort, args.protocol));
    if (szClient != nullptr && known == nullptr && KnownFree(session, KeyOf(nExternalPort, args.protocol))) {
        lumo::upnp::Remember(pUpnp, lumo::upnp::kErrNoSuchEntry);
        LUMORouterDebugLog(6, "(%s:%d)no mapping of %d/%s to delete", LUMO_POS, nExternalPort, args.protocol);
        return -1;
    }
    if (szClient != nullptr && (known == nullptr || known->internalClient != szClient)) {
        MappingEntry entry;
        int r = LookUp(pUpnp, session, nExternalPort, args.protocol, entry);
        if (r != 0) {
            if (!lumo::upnp::TransportFailure(r))
                LUMORouterDebugLog(r == lumo::upnp::kErrNoSuchEntry ? 6 : 3,
                                   "(%s:%d)no mapping of %d/%s to delete: %d (%s)", LUMO_POS, nExternalPort,
                                   args.protocol, r, lumo::upnp::ResultText(r));
            return -1;
        }
        if (entry.internalClient != szClient) {
            LUMORouterDebugLog(3, "(%s:%d)mapping of %d/%s belongs to %s, not %s: kept", LUMO_POS, nExternalPort,
                               args.protocol, entry.internalClient.c_str(), szClient);
            return -1;
        }
    }
    int r = DeleteMapping(pUpnp, session, nExternalPort, args.protocol);
    if (r != 0) {
        if (!lumo::upnp::TransportFailure(r))
            LUMORouterDebugLog(3, "(%s:%d)DeletePortMapping(%d %s) failed: %d (%s)", LUMO_POS, nExternalPort,
                               args.protocol, r, lumo::upnp::ResultText(r));
        return -1;
    }
    return 0;
}

// Entries read in index order from 0 are gathered into the session's table, so a caller's
// walk serves the session's later questions too.
static int FollowWalk(Session &session, int nIndex, int r, const MappingEntry &entry)
{
    TableKnowledge &t = session.table;
    if (nIndex == 0) {
        t.walking.clear();
        t.nextIndex = 0;
    }
    if (nIndex != t.nextIndex || r < 0) {
        t.nextIndex = -1;  // not a walk in order: nothing to learn
        return r;
    }
    MappingKey key(entry.externalPort, entry.protocol);
    bool repeated = r == 0 && t.walking.count(key) != 0;
    if (r == 0 && !repeated) {
        t.walking.emplace(key, entry);
        ++t.nextIndex;
        return 0;
    }
    if (repeated)
        LUMORouterDebugLog(4, "(%s:%d)router repeats mapping %d/%s at index %d: table read as ending there", LUMO_POS,
                           entry.externalPort, entry.protocol.c_str(), nIndex);
    // Routers end lists with various codes; one that answers nothing at index 0 but 713/714
    // has refused the listing rather than reported an empty table.
    if (repeated || nIndex > 0 || r == lumo::upnp::kErrInvalidIndex || r == lumo::upnp::kErrNoSuchEntry) {
        t.known = std::move(t.walking);
        t.walking.clear();
        t.complete = true;
    }
    t.nextIndex = -1;
    return 1;
}

extern "C" int LUMOUpnpPortMappingGet(int nIndex, LUMO_UPnP_t *pUpnp, LUMO_UPNP_PORTMAP_ENTRY *pEntry)
{
    Session *session = lumo::upnp::SessionOf(pUpnp);
    if (session == nullptr || pEntry == nullptr || nIndex < 0) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter or UPnP client not initialised (index %d)", LUMO_POS, nIndex);
        return -1;
    }
    MappingEntry entry;
    int r = lumo::upnp::GetGenericEntry(pUpnp, *session, nIndex, entry);
    if (r < 0 && !lumo::upnp::TransportFailure(r))
        LUMORouterDebugLog(3, "(%s:%d)GetGenericPortMappingEntry(%d) failed: %d (%s)", LUMO_POS, nIndex, r,
                           lumo::upnp::ResultText(r));
    // Only an answer of the router ends a walk; a transport failure fails it. Past the first
    // entry, an answer that is no UPnP error (an empty HTTP 500) is how some routers end it.
    if (r == LUMO_UPNP_ERR_BAD_ANSWER && nIndex > 0)
        r = lumo::upnp::kErrInvalidIndex;
    r = FollowWalk(*session, nIndex, r, entry);
    if (r != 0)
        return r < 0 ? -1 : 1;
    memset(pEntry, 0, sizeof(*pEntry));
    pEntry->nExternalPort = entry.externalPort;
    snprintf(pEntry->szProtocol, sizeof(pEntry->szProtocol), "%s", entry.protocol.c_str());
    pEntry->nInternalPort = entry.internalPort;
    snprintf(pEntry->szInternalClient, sizeof(pEntry->szInternalClient), "%s", entry.internalClient.c_str());
    snprintf(pEntry->szDescription, sizeof(pEntry->szDescription), "%s", entry.description.c_str());
    pEntry->nLeaseDuration = entry.leaseDuration;
    return 0;
}

extern "C" int LUMOUpnpPortMappingLookUp(int nExternalPort, const char *szProtocol, LUMO_UPnP_t *pUpnp,
                                         LUMO_UPNP_PORTMAP_ENTRY *pEntry)
{
    Args args;
    if (pEntry == nullptr || !CheckArgs("look-up", nExternalPort, szProtocol, pUpnp, args))
        return -1;
    MappingEntry entry;
    int r = LookUp(pUpnp, *args.session, nExternalPort, args.protocol, entry);
    if (r == lumo::upnp::kErrNoSuchEntry)
        return 1;
    if (r != 0) {
        if (!lumo::upnp::TransportFailure(r))
            LUMORouterDebugLog(3, "(%s:%d)GetSpecificPortMappingEntry(%d %s) failed: %d (%s)", LUMO_POS,
                               nExternalPort, args.protocol, r, lumo::upnp::ResultText(r));
        return -1;
    }
    memset(pEntry, 0, sizeof(*pEntry));
    pEntry->nExternalPort = nExternalPort;
    snprintf(pEntry->szProtocol, sizeof(pEntry->szProtocol), "%s", args.protocol);
    pEntry->nInternalPort = entry.internalPort;
    snprintf(pEntry->szInternalClient, sizeof(pEntry->szInternalClient), "%s", entry.internalClient.c_str());
    snprintf(pEntry->szDescription, sizeof(pEntry->szDescription), "%s", entry.description.c_str());
    pEntry->nLeaseDuration = entry.leaseDuration;
    return 0;
}
