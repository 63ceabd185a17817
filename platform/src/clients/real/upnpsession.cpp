// Shared helpers of the miniupnpc client: record access, arguments, single-entry queries.
#include "UpnpSession.hpp"

#include "lumoplatform/lumolog.h"

#include <miniupnpc/upnperrors.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace lumo {
namespace upnp {

namespace {

int ToInt(const std::string &text)
{
    return text.empty() ? 0 : static_cast<int>(strtol(text.c_str(), nullptr, 10));
}

std::string Value(const SoapValues &values, const char *name)
{
    auto it = values.find(name);
    return it == values.end() ? std::string() : it->second;
}

void FillEntry(const SoapValues &values, MappingEntry &entry)
{
    entry.internalPort = ToInt(Value(values, "NewInternalPort"));
    entry.internalClient = Value(values, "NewInternalClient");
    entry.description = Value(values, "NewPortMappingDescription");
    entry.leaseDuration = ToInt(Value(values, "NewLeaseDuration"));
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

const char *ResultText(int r)
{
    switch (r) {
    case LUMO_UPNP_ERR_TIMEOUT:
        return "no answer in time";
    case LUMO_UPNP_ERR_TOO_LARGE:
        return "answer too large";
    case LUMO_UPNP_ERR_TRANSPORT:
        return "connection failed";
    case LUMO_UPNP_ERR_BAD_ANSWER:
        return "not a UPnP answer";
    case LUMO_UPNP_ERR_SESSION_DOWN:
        return "gateway stopped answering";
    default:
        break;
    }
    const char *text = strupnperror(r);
    return text ? text : "unknown";
}

bool TransportFailure(int r)
{
    return r == LUMO_UPNP_ERR_TIMEOUT || r == LUMO_UPNP_ERR_TOO_LARGE || r == LUMO_UPNP_ERR_TRANSPORT ||
           r == LUMO_UPNP_ERR_SESSION_DOWN;
}

int GetSpecificEntry(LUMO_UPnP_t *pUpnp, Session &session, int nExternalPort, const char *szProtocol,
                     MappingEntry &entry)
{
    SoapValues values;
    int r = SoapCall(pUpnp, session, "GetSpecificPortMappingEntry",
                     {{"NewRemoteHost", ""}, {"NewExternalPort", std::to_string(nExternalPort)},
                      {"NewProtocol", szProtocol}},
                     &values);
    if (r != 0)
        return r;
    entry.externalPort = nExternalPort;
    entry.protocol = szProtocol;
    FillEntry(values, entry);
    return 0;
}

int GetGenericEntry(LUMO_UPnP_t *pUpnp, Session &session, int nIndex, MappingEntry &entry)
{
    SoapValues values;
    int r = SoapCall(pUpnp, session, "GetGenericPortMappingEntry", {{"NewPortMappingIndex", std::to_string(nIndex)}},
                     &values);
    if (r != 0)
        return r;
    entry.externalPort = ToInt(Value(values, "NewExternalPort"));
    // Routers list "tcp" as well as "TCP": the table is keyed, and looked up, in upper case.
    std::string listed = Value(values, "NewProtocol");
    const char *protocol = ProtocolText(listed.c_str());
    entry.protocol = protocol != nullptr ? protocol : listed;
    FillEntry(values, entry);
    return 0;
}

namespace {

enum class ReadEnd { Whole, Bound, Failed };

// Entries from index 0 until the router ends the list or nMaxRequests were sent. A router that
// repeats an entry has shown all it will: the table is read as ending there.
ReadEnd ReadFromStart(LUMO_UPnP_t *pUpnp, Session &session, int nMaxRequests, std::map<MappingKey, MappingEntry> &seen)
{
    for (int index = 0; index < nMaxRequests; ++index) {
        MappingEntry entry;
        int r = GetGenericEntry(pUpnp, session, index, entry);
        // Some routers end their list with an answer that is no UPnP error (an empty HTTP 500):
        // past the first entry, that is the end of the table.
        if (r == LUMO_UPNP_ERR_BAD_ANSWER && index > 0) {
            LUMORouterDebugLog(6, "(%s:%d)mapping table read as ending at index %d", LUMO_POS, index);
            return ReadEnd::Whole;
        }
        if (r < 0) {
            if (!TransportFailure(r))
                LUMORouterDebugLog(3, "(%s:%d)mapping table walk failed at index %d: %d (%s)", LUMO_POS, index, r,
                                   ResultText(r));
            return ReadEnd::Failed;
        }
        // The end of the table is 713 by the standard; routers answer it with other codes
        // too. Only a router that lists nothing at all has refused the query.
        if (r > 0 && index == 0 && r != kErrInvalidIndex && r != kErrNoSuchEntry) {
            LUMORouterDebugLog(3, "(%s:%d)GetGenericPortMappingEntry(0) failed: %d (%s)", LUMO_POS, r, ResultText(r));
            return ReadEnd::Failed;
        }
        if (r > 0)
            return ReadEnd::Whole;
        MappingKey key(entry.externalPort, entry.protocol);
        if (seen.count(key) != 0) {
            LUMORouterDebugLog(4, "(%s:%d)router repeats mapping %d/%s at index %d: table read as ending there",
                               LUMO_POS, entry.externalPort, entry.protocol.c_str(), index);
            return ReadEnd::Whole;
        }
        seen.emplace(key, entry);
    }
    return ReadEnd::Bound;
}

}  // namespace

int ReadTableWithin(LUMO_UPnP_t *pUpnp, Session &session, int nMaxRequests)
{
    if (session.down) {
        Remember(pUpnp, LUMO_UPNP_ERR_SESSION_DOWN);
        return -1;
    }
    if (session.table.complete)
        return 1;
    std::map<MappingKey, MappingEntry> seen;
    ReadEnd end = ReadFromStart(pUpnp, session, std::min(nMaxRequests, LUMO_UPNP_MAX_TABLE_ENTRIES + 1), seen);
    if (end == ReadEnd::Failed)
        return -1;
    if (end == ReadEnd::Whole) {
        session.table.known = std::move(seen);
        session.table.complete = true;
        return 1;
    }
    // What was read is there now; the rest stays unknown.
    for (auto &kv : seen)
        session.table.known[kv.first] = std::move(kv.second);
    return 0;
}

int WalkMappings(LUMO_UPnP_t *pUpnp, const std::function<void(const MappingEntry &)> &visit)
{
    Session *session = SessionOf(pUpnp);
    if (session == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)UPnP client is not initialised", LUMO_POS);
        return -1;
    }
    if (session->down) {
        Remember(pUpnp, LUMO_UPNP_ERR_SESSION_DOWN);
        return -1;
    }
    if (!session->table.complete) {
        std::map<MappingKey, MappingEntry> seen;
        ReadEnd end = ReadFromStart(pUpnp, *session, LUMO_UPNP_MAX_TABLE_ENTRIES, seen);
        if (end == ReadEnd::Failed)
            return -1;
        if (end == ReadEnd::Bound)
            LUMORouterDebugLog(4, "(%s:%d)mapping table walk stopped after %d entries", LUMO_POS,
                               LUMO_UPNP_MAX_TABLE_ENTRIES);
        for (const auto &kv : seen)
            visit(kv.second);
        // A table cut at the limit is not all of it: later questions walk again.
        if (end == ReadEnd::Whole) {
            session->table.known = std::move(seen);
            session->table.complete = true;
        }
        return 0;
    }
    for (const auto &kv : session->table.known)
        visit(kv.second);
    return 0;
}

}  // namespace upnp
}  // namespace lumo
