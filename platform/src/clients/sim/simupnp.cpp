// UPnP IGD client functions answered by the simulated router (see SimRouter.hpp).
#include "SimState.hpp"

#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumoupnp.h"
#include "lumoplatform/vlibc.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstring>

using lumo::sim::Mapping;
using lumo::sim::detail::State;

namespace {

// UPnP error codes of the IGD port-mapping actions.
const int kInvalidArgs = 402;
const int kActionFailed = 501;
const int kNotAuthorized = 606;
const int kInvalidIndex = 713;
const int kNoSuchEntry = 714;
const int kNoPortMapsAvailable = 728;

// pPriv of a record whose session ended after an answer that came too late.
char gSessionDown;

// The session calls run this before touching router state. It separates a record that was never
// opened (bad parameter, nLastErr left alone) from one whose session timed out (session-down code
// stored in nLastErr).
bool Ready(LUMO_UPnP_t *pUpnp)
{
    // The null test has to come first, since the later tests and the nLastErr write go through the
    // pointer.
    if (pUpnp == nullptr || pUpnp->blInit == 0) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return false;
    }
    // Only the address of gSessionDown matters here; its value is never read.
    if (pUpnp->pPriv == &gSessionDown) {
        pUpnp->nLastErr = LUMO_UPNP_ERR_SESSION_DOWN;
        VLIBCErrSet(VLIBC_ERR_NETWORK);
        return false;
    }
    return true;
}

// Counts the call down on the pair's slow-answer counter; true for the call that is slow.
bool TakeSlow(State &s, const char *call, int port, const std::string &protocol)
{
    // find is used rather than operator[], so asking about a pair without quirks adds no entry for
    // it.
    auto it = s.quirks.find(lumo::sim::detail::QuirkKey(port, protocol));
    if (it == s.quirks.end())
        return false;
    lumo::sim::detail::Quirk &q = it->second;
    // The reference makes the countdown below change the stored quirk. Any text other than "add"
    // or "lookup" counts on the delete counter, so a misspelt call name would land there silently.
    int &counter = strcmp(call, "add") == 0 ? q.slowAdd : strcmp(call, "lookup") == 0 ? q.slowLookup : q.slowDelete;
    // A counter of 3 goes to 2 and 1 with false, then to 0 with true. After that it stays at 0 and
    // the first test answers false, so one setting makes exactly one call slow.
    return counter > 0 && --counter == 0;
}

// The client's view of a call that answered too late: its session is over.
void EndSession(LUMO_UPnP_t *pUpnp)
{
    // blInit stays 1 on purpose of the marker test: Ready then answers session down instead of bad
    // parameter. A successful LUMOUpnpInit2 clears the mark again.
    pUpnp->pPriv = &gSessionDown;
    // The timeout code is readable until the next call that goes through Ready, which replaces it
    // with the session-down code.
    pUpnp->nLastErr = LUMO_UPNP_ERR_TIMEOUT;
    VLIBCErrSet(VLIBC_ERR_NETWORK);
}

bool ValidPort(int port) { return port >= 1 && port <= 65535; }

// What the client hands back for a router answer: 0, the conflict code, or negative (the
// UPnP code itself stays readable through LUMOUpnpErrGet).
int ClientResult(int upnpCode, int conflictCode)
{
    // With a conflict code of 718, an answer of 718 is returned as it is, while 728 becomes -1.
    // Delete passes 0 as conflict code, so each nonzero answer becomes -1 there.
    if (upnpCode == 0 || (conflictCode != 0 && upnpCode == conflictCode))
        return upnpCode;
    return -1;
}

// Building a std::string from a null pointer is undefined, so optional texts pass through here
// before they are joined or normalised.
const char *Text(const char *s) { return s ? s : "*"; }

// The journal keeps the protocol as the caller wrote it, not the normalised form: a delete of port
// 80 without a client reads "upnp-delete * 80 TCP".
std::string Journal(const char *action, const char *client, int port, const char *protocol)
{
    return std::string(action) + " " + Text(client) + " " + std::to_string(port) + " " + Text(protocol);
}

// Copies a whole text or nothing: a cut address would be a wrong one.
int CopyWhole(const std::string &text, char *szOut, int nSize)
{
    // The terminator needs a byte too: a text of 15 characters fits a buffer of 16 but is refused
    // for one of 15.
    if (szOut == nullptr || nSize < 1 || text.empty() || text.size() >= static_cast<size_t>(nSize)) {
        // An empty text is reported as not found even if the buffer is also unusable; a null
        // buffer for a real text counts as too small.
        VLIBCErrSet(text.empty() ? VLIBC_ERR_NOT_FOUND : VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    snprintf(szOut, static_cast<size_t>(nSize), "%s", text.c_str());
    return 0;
}

// The add quirk of the pair for this add, counting it down when it is limited.
lumo::sim::detail::Quirk TakeAddQuirk(State &s, int port, const std::string &protocol)
{
    auto it = s.quirks.find(lumo::sim::detail::QuirkKey(port, protocol));
    if (it == s.quirks.end())
        return lumo::sim::detail::Quirk();
    // The copy is taken before the countdown, so the add that uses up the last count still gets
    // the quirk. With addTimes at 1, this add is affected, the stored quirk becomes None and the
    // next add runs normally.
    lumo::sim::detail::Quirk now = it->second;
    // An addTimes of 0 is not counted down, so such a quirk stays until it is changed elsewhere.
    if (it->second.addTimes > 0 && --it->second.addTimes == 0)
        it->second.add = lumo::sim::AddQuirk::None;
    return now;
}

// Returns a UPnP code, 0 for success, and must run inside a Transact callback because it edits the
// lists. The order of the checks decides which code wins: bad arguments first, then a refusal by
// quirk, then conflict, then a full table.
int AddMapping(State &s, const char *szClient, int nExternalPort, int nInternalPort, const std::string &protocol)
{
    if (szClient == nullptr || *szClient == '\0' || !ValidPort(nExternalPort) || !ValidPort(nInternalPort) ||
        protocol.empty())
        return kInvalidArgs;
    // Taken after the argument check, so an invalid add uses up no count; an add that then ends in
    // a conflict or a full table does.
    auto quirk = TakeAddQuirk(s, nExternalPort, protocol);
    if (quirk.add == lumo::sim::AddQuirk::Refuse)
        return kActionFailed;
    Mapping m{nExternalPort, protocol, nInternalPort, szClient, "sim"};
    int at = lumo::sim::detail::FindMapping(s.table, nExternalPort, protocol);
    // A pair still waiting in pending conflicts for every client, including the one that asked for
    // it. This keeps a pair from being queued twice, or stored in the table and then appended
    // again when a lookup moves the pending entry over.
    if (at < 0 && lumo::sim::detail::FindMapping(s.pending, nExternalPort, protocol) >= 0)
        return s.conflictCode;
    // The same client may add its pair again, which replaces the entry below; only a different
    // client gets the conflict.
    if (at >= 0 && s.table[static_cast<size_t>(at)].internalClient != szClient)
        return s.conflictCode;
    // Only a new pair needs room, so a client can still renew its own mapping when the table is
    // full.
    if (at < 0 && !lumo::sim::detail::HasRoom(s))
        return kNoPortMapsAvailable;
    switch (quirk.add) {
    // Nothing is stored, and an entry this client already had for the pair keeps its old internal
    // port.
    case lumo::sim::AddQuirk::ReportSuccessNoMap:
        return 0;
    case lumo::sim::AddQuirk::ShowOnSecondLookup:
        // The old entry has to go, or the pair would be in both lists and appear twice once the
        // pending one is moved to the table.
        if (at >= 0)
            s.table.erase(s.table.begin() + at);
        s.pending.push_back(m);
        return 0;
    default:
        break;
    }
    if (at >= 0)
        s.table[static_cast<size_t>(at)] = m;
    else
        s.table.push_back(m);
    // The table has already been changed at this point, so a caller told of a failure can still
    // find its mapping by a lookup.
    return quirk.add == lumo::sim::AddQuirk::ReportFailureButMap ? kActionFailed : 0;
}

// Returns 2 for a mapping of this client (of any client if szClient is null), 1 for an error or
// another client's mapping, and 0 when the router shows none. upnpErr carries the router's own
// code separately, so another client's mapping gives 1 with upnpErr 0.
int LookUp(State &s, const char *szClient, int nExternalPort, const std::string &protocol, int &upnpErr)
{
    upnpErr = kNoSuchEntry;
    if (!ValidPort(nExternalPort) || protocol.empty()) {
        upnpErr = kInvalidArgs;
        return 1;
    }
    // Tested before the pending list, so a lookup made to fail does not bring a hidden mapping
    // into view.
    if (lumo::sim::detail::QuirkOf(s, nExternalPort, protocol).lookupFails) {
        upnpErr = kActionFailed;
        return 1;
    }
    int pending = lumo::sim::detail::FindMapping(s.pending, nExternalPort, protocol);
    if (pending >= 0) {  // the router shows it from now on, but not to this lookup
        // Appended without a search for duplicates, relying on AddMapping not to leave a pair in
        // both lists. The push comes before the erase because it reads the pending element.
        s.table.push_back(s.pending[static_cast<size_t>(pending)]);
        s.pending.erase(s.pending.begin() + pending);
        return 0;
    }
    int at = lumo::sim::detail::FindMapping(s.table, nExternalPort, protocol);
    if (at < 0)
        return 0;
    upnpErr = 0;
    // Another device's mapping on that port is neither this client's nor a free port.
    return szClient == nullptr || s.table[static_cast<size_t>(at)].internalClient == szClient ? 2 : 1;
}

// Both lists are searched, so a mapping that no lookup has shown yet can be deleted too. A null
// szClient skips the owner test and removes the pair whoever holds it.
int DeleteMapping(State &s, const char *szClient, int nExternalPort, const std::string &protocol)
{
    if (!ValidPort(nExternalPort) || protocol.empty())
        return kInvalidArgs;
    // Answered before either list is searched, so the mapping stays in place.
    if (lumo::sim::detail::QuirkOf(s, nExternalPort, protocol).deleteFails)
        return kActionFailed;
    for (auto *list : {&s.table, &s.pending}) {
        int at = lumo::sim::detail::FindMapping(*list, nExternalPort, protocol);
        if (at < 0)
            continue;
        if (szClient != nullptr && (*list)[static_cast<size_t>(at)].internalClient != szClient)
            return kNotAuthorized;
        list->erase(list->begin() + at);
        return 0;
    }
    return kNoSuchEntry;
}

}  // namespace

extern "C" {

// Opens the record in two state calls with the configured delay between them. Whether the router
// is present is judged in the second call, so a change made during the wait counts.
int LUMOUpnpInit2(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp)
{
    if (pUpnp == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int delayMs = 0;
    if (!lumo::sim::detail::Inspect([&](const State &s) { delayMs = s.upnpInitDelayMs; }))
        return -1;
    // The sleep stands outside both callbacks, so the wait is not part of a state transaction.
    if (delayMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    int result = -1;
    bool ok = lumo::sim::detail::Transact([&](State &s) {
        // Journalled before the checks, so an attempt that finds no router is recorded as well.
        s.calls.push_back("upnp-init " + std::to_string(nLocalPort) + " " + Text(szIfName));
        if (!s.upnpPresent || szIfName == nullptr || *szIfName == '\0')
            return;
        pUpnp->blInit = 1;
        snprintf(pUpnp->model.szBrand, sizeof(pUpnp->model.szBrand), "%s", s.brand.c_str());
        snprintf(pUpnp->model.szModel, sizeof(pUpnp->model.szModel), "%s", s.model.c_str());
        snprintf(pUpnp->model.szVersion, sizeof(pUpnp->model.szVersion), "%s", s.version.c_str());
        snprintf(pUpnp->szLanAddr, sizeof(pUpnp->szLanAddr), "%s", s.localAddress.c_str());
        snprintf(pUpnp->szDescURL, sizeof(pUpnp->szDescURL), "http://%s:5000/rootDesc.xml", s.routerAddress.c_str());
        pUpnp->nLastErr = 0;
        // Besides starting clean, this removes the ended-session mark, so a record that timed out
        // becomes usable again.
        pUpnp->pPriv = nullptr;
        result = 0;
    });
    if (!ok)
        return -1;
    if (result < 0)
        VLIBCErrSet(VLIBC_ERR_NETWORK);
    return result;
}

// The simulated router remembers no description URL: only the setting's URL is known.
int LUMOUpnpInitKnown(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp)
{
    // Returns 1 for "no URL known", apart from the -1 of a failed init. The record is zeroed in
    // that case, so Ready rejects it.
    if (lumo::SettingGet("upnp_igd_url").empty()) {
        if (pUpnp != nullptr)
            memset(pUpnp, 0, sizeof(*pUpnp));
        return 1;
    }
    return LUMOUpnpInit2(nLocalPort, szIfName, pUpnp);
}

int LUMOUpnpInitSearch(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp)
{
    return LUMOUpnpInit2(nLocalPort, szIfName, pUpnp);
}

// Nothing is freed: the marks this client puts in pPriv are addresses of static objects. nLastErr
// is kept and can still be read afterwards.
int LUMOUpnpCleanup(LUMO_UPnP_t *pUpnp)
{
    if (pUpnp == nullptr)
        return -1;
    pUpnp->blInit = 0;
    pUpnp->pPriv = nullptr;
    return 0;
}

int LUMOUpnpDefaultGatewayInterfaceAddressGet(char *szOut, int nSize)
{
    std::string address;
    if (!lumo::sim::detail::Inspect([&](const State &s) { address = s.localAddress; }))
        return -1;
    return CopyWhole(address, szOut, nSize);
}

int LUMOUpnpPortMappingAdd(const char *szClient, int nExternalPort, int nInternalPort, const char *szProtocol,
                           LUMO_UPnP_t *pUpnp)
{
    if (!Ready(pUpnp))
        return -1;
    int result = -1, conflictCode = LUMO_UPNP_ERR_CONFLICT;
    bool slow = false;
    // The normalised form is used for matching in the table and the quirks, while the journal
    // below keeps the caller's text.
    std::string protocol = lumo::sim::detail::NormalProtocol(Text(szProtocol));
    bool ok = lumo::sim::detail::Transact([&](State &s) {
        // Read in the same transaction as the add, so ClientResult compares the answer with the
        // very code AddMapping could have returned.
        conflictCode = s.conflictCode;
        s.calls.push_back(std::string("upnp-add ") + Text(szClient) + " " + std::to_string(nExternalPort) + " " +
                          std::to_string(nInternalPort) + " " + Text(szProtocol));
        result = AddMapping(s, szClient, nExternalPort, nInternalPort, protocol);
        // Counted after the add has run: a slow add has already changed the table although its
        // caller sees a timeout. Rejected adds count down as well.
        slow = TakeSlow(s, "add", nExternalPort, protocol);
    });
    if (!ok)
        return -1;
    if (slow) {
        EndSession(pUpnp);
        return -1;
    }
    // Keeps the exact code the return value may hide: a refused add returns -1 and leaves 501
    // here.
    pUpnp->nLastErr = result;
    return ClientResult(result, conflictCode);
}

// Returns LookUp's 0, 1 or 2. An unusable session, a failed state call and a slow answer all give
// 1, so that no failure is mistaken for the 0 of a port without a mapping.
int LUMOUpnpIsPortMapFound(const char *szClient, int nExternalPort, const char *szProtocol, LUMO_UPnP_t *pUpnp)
{
    if (!Ready(pUpnp))
        return 1;
    int result = 1, upnpErr = kActionFailed;
    bool slow = false;
    std::string protocol = lumo::sim::detail::NormalProtocol(Text(szProtocol));
    bool ok = lumo::sim::detail::Transact([&](State &s) {
        s.calls.push_back(Journal("upnp-lookup", szClient, nExternalPort, szProtocol));
        result = LookUp(s, szClient, nExternalPort, protocol, upnpErr);
        // The lookup has done its work by now, so even a slow one moves a pending mapping into the
        // table.
        slow = TakeSlow(s, "lookup", nExternalPort, protocol);
    });
    if (!ok)
        return 1;
    if (slow) {
        EndSession(pUpnp);
        return 1;
    }
    pUpnp->nLastErr = upnpErr;
    return result;
}

int LUMOUpnpIsPortMapFoundTo(const char *szClient, int nExternalPort, int nInternalPort, const char *szProtocol,
                             LUMO_UPnP_t *pUpnp)
{
    // This is the only journalled and quirk-counted part of the call; the second read below just
    // fetches the internal port.
    int found = LUMOUpnpIsPortMapFound(szClient, nExternalPort, szProtocol, pUpnp);
    if (found != 2)
        return found;
    // Stays -1, which is no valid port, if the mapping disappears between the two state calls. A
    // mapping to port 80 asked about with 443 likewise ends as 1.
    int internalPort = -1;
    std::string protocol = lumo::sim::detail::NormalProtocol(Text(szProtocol));
    if (!lumo::sim::detail::Inspect([&](const State &s) {
            int at = lumo::sim::detail::FindMapping(s.table, nExternalPort, protocol);
            if (at >= 0)
                internalPort = s.table[static_cast<size_t>(at)].internalPort;
        }))
        return 1;
    return internalPort == nInternalPort ? 2 : 1;
}

// The simulated client keeps no knowledge of the table: every question reaches the router.
int LUMOUpnpIsPortMapKnownTo(const char *szClient, int nExternalPort, int nInternalPort, const char *szProtocol,
                             LUMO_UPnP_t *pUpnp)
{
    return LUMOUpnpIsPortMapFoundTo(szClient, nExternalPort, nInternalPort, szProtocol, pUpnp);
}

// Whole when the table (and its end) fits in the bound, as a walk would find it.
int LUMOUpnpTableReadWithin(LUMO_UPnP_t *pUpnp, int nMaxRequests)
{
    // A negative bound must be stopped here, because the cast below would turn it into a huge
    // unsigned number.
    if (!Ready(pUpnp) || nMaxRequests < 0)
        return -1;
    size_t entries = 0;
    if (!lumo::sim::detail::Inspect([&](const State &s) { entries = s.table.size(); }))
        return -1;
    // Three entries take four requests, the fourth one meeting the end: a bound of 4 gives 1 and a
    // bound of 3 gives 0.
    return entries + 1 <= static_cast<size_t>(nMaxRequests) ? 1 : 0;
}

int LUMOUpnpPortMappingDelete(const char *szClient, int nExternalPort, const char *szProtocol, LUMO_UPnP_t *pUpnp)
{
    if (!Ready(pUpnp))
        return -1;
    int result = -1;
    bool slow = false;
    std::string protocol = lumo::sim::detail::NormalProtocol(Text(szProtocol));
    bool ok = lumo::sim::detail::Transact([&](State &s) {
        s.calls.push_back(Journal("upnp-delete", szClient, nExternalPort, szProtocol));
        result = DeleteMapping(s, szClient, nExternalPort, protocol);
        // As with the add, the entry is already gone when a slow delete reports its timeout.
        slow = TakeSlow(s, "delete", nExternalPort, protocol);
    });
    if (!ok)
        return -1;
    if (slow) {
        EndSession(pUpnp);
        return -1;
    }
    pUpnp->nLastErr = result;
    // Deleting a missing pair returns -1, with 714 left in nLastErr to tell it from other
    // failures.
    return ClientResult(result, 0);
}

// Meant for a walk from index 0 upwards: 0 delivers an entry, 1 means the index is outside the
// table, and -1 is a failure. The entry is copied out of the callback first, and pEntry is written
// only on success.
int LUMOUpnpPortMappingGet(int nIndex, LUMO_UPnP_t *pUpnp, LUMO_UPNP_PORTMAP_ENTRY *pEntry)
{
    if (!Ready(pUpnp) || pEntry == nullptr)
        return -1;
    Mapping m;
    bool found = false, refused = false;
    if (!lumo::sim::detail::Inspect([&](const State &s) {
            refused = s.listingRefused;
            // The sign is tested before the cast, so a negative index cannot pass as a large
            // unsigned one.
            if (nIndex >= 0 && static_cast<size_t>(nIndex) < s.table.size()) {
                m = s.table[static_cast<size_t>(nIndex)];
                found = true;
            }
        }))
        return -1;
    // A refused listing wins over the index, so it is never reported as the end of the table.
    if (refused) {
        pUpnp->nLastErr = LUMO_UPNP_ERR_BAD_ANSWER;
        return -1;
    }
    if (!found) {
        pUpnp->nLastErr = kInvalidIndex;
        return 1;
    }
    memset(pEntry, 0, sizeof(*pEntry));
    pEntry->nExternalPort = m.externalPort;
    snprintf(pEntry->szProtocol, sizeof(pEntry->szProtocol), "%s", m.protocol.c_str());
    pEntry->nInternalPort = m.internalPort;
    snprintf(pEntry->szInternalClient, sizeof(pEntry->szInternalClient), "%s", m.internalClient.c_str());
    snprintf(pEntry->szDescription, sizeof(pEntry->szDescription), "%s", m.description.c_str());
    pEntry->nLeaseDuration = m.leaseDuration;
    pUpnp->nLastErr = 0;
    return 0;
}

// Returns 0 for found, 1 for no entry and -1 for failure, unlike the 2/1/0 of
// LUMOUpnpIsPortMapFound. Only the table is read: a pending mapping is neither reported nor moved,
// and the slow-answer counters are left alone.
int LUMOUpnpPortMappingLookUp(int nExternalPort, const char *szProtocol, LUMO_UPnP_t *pUpnp,
                              LUMO_UPNP_PORTMAP_ENTRY *pEntry)
{
    if (!Ready(pUpnp) || pEntry == nullptr)
        return -1;
    std::string protocol = lumo::sim::detail::NormalProtocol(Text(szProtocol));
    Mapping m;
    int result = -1, upnpErr = kActionFailed;
    bool ok = lumo::sim::detail::Transact([&](State &s) {
        s.calls.push_back(Journal("upnp-lookup", nullptr, nExternalPort, szProtocol));
        if (!ValidPort(nExternalPort) || protocol.empty()) {
            upnpErr = kInvalidArgs;
            return;
        }
        // Leaves the starting values in place, so the caller gets -1 with kActionFailed in
        // nLastErr.
        if (lumo::sim::detail::QuirkOf(s, nExternalPort, protocol).lookupFails)
            return;
        int at = lumo::sim::detail::FindMapping(s.table, nExternalPort, protocol);
        if (at < 0) {
            upnpErr = kNoSuchEntry;
            result = 1;
            return;
        }
        m = s.table[static_cast<size_t>(at)];
        upnpErr = 0;
        result = 0;
    });
    if (!ok)
        return -1;
    pUpnp->nLastErr = upnpErr;
    if (result == 0) {
        memset(pEntry, 0, sizeof(*pEntry));
        pEntry->nExternalPort = m.externalPort;
        snprintf(pEntry->szProtocol, sizeof(pEntry->szProtocol), "%s", m.protocol.c_str());
        pEntry->nInternalPort = m.internalPort;
        snprintf(pEntry->szInternalClient, sizeof(pEntry->szInternalClient), "%s", m.internalClient.c_str());
        snprintf(pEntry->szDescription, sizeof(pEntry->szDescription), "%s", m.description.c_str());
        pEntry->nLeaseDuration = m.leaseDuration;
    }
    return result;
}

int LUMOUpnpIsAnyPortOnRouter(LUMO_UPnP_t *pUpnp)
{
    if (!Ready(pUpnp))
        return -1;
    int result = 0;
    // The address stored in the record at init decides which mappings count as this device's own.
    std::string self = pUpnp->szLanAddr;
    if (!lumo::sim::detail::Inspect([&](const State &s) {
            // Once result is -1, the result == 0 test in the loop keeps a matching entry from
            // turning the refusal into a 1.
            if (s.listingRefused)
                result = -1;
            for (const auto &m : s.table)
                if (result == 0 && m.internalClient == self)
                    result = 1;
        }))
        return -1;
    return result;
}

int LUMOUpnpGetOtherDeviceUsedPorts(LUMO_UPnP_t *pUpnp, int *rgPorts, int nCapacity)
{
    // A null array is accepted with a capacity of 0, which is how a caller asks for the total
    // alone.
    if (!Ready(pUpnp) || (rgPorts == nullptr && nCapacity > 0))
        return -1;
    int count = 0;
    bool refused = false;
    std::string self = pUpnp->szLanAddr;
    if (!lumo::sim::detail::Inspect([&](const State &s) {
            refused = s.listingRefused;
            for (const auto &m : s.table) {
                if (m.internalClient == self)
                    continue;
                // Counting goes on past the capacity. With five foreign entries, an array of three
                // receives three ports and returns 3, while a null array returns 5. A port mapped
                // for both TCP and UDP is listed twice, once per entry.
                if (count < nCapacity)
                    rgPorts[count] = m.externalPort;
                ++count;
            }
        }) ||
        refused)
        return -1;
    // As the real client: what was written, or the total without an array.
    return rgPorts == nullptr ? count : std::min(count, nCapacity);
}

int LUMOUpnpGatewayExternalIPGet(char *szOut, int nSize, LUMO_UPnP_t *pUpnp)
{
    if (!Ready(pUpnp))
        return -1;
    std::string address;
    if (!lumo::sim::detail::Inspect([&](const State &s) { address = s.externalIP; }))
        return -1;
    return CopyWhole(address, szOut, nSize);
}

// Does not go through Ready, so the code stays readable after the session has ended or been
// cleaned up.
int LUMOUpnpErrGet(LUMO_UPnP_t *pUpnp) { return pUpnp ? pUpnp->nLastErr : -1; }

// Not a pure question: on an ended session, Ready replaces the stored timeout code with session
// down and sets the library error.
int LUMOUpnpSessionUsable(LUMO_UPnP_t *pUpnp) { return Ready(pUpnp) ? 1 : 0; }

// The simulated router counts no requests per session (its call journal tells what reached
// it): always negative.
int LUMOUpnpRequestCount(LUMO_UPnP_t *pUpnp)
{
    (void)pUpnp;
    return -1;
}

}  // extern "C"
