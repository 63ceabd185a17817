// State behind LUMO_UPnP_t::pPriv for the UPnP client, and the helpers its files share.
// miniupnpc parses the description and the answers; the requests go through libcurl, bounded
// by the call's deadline.
#ifndef LUMOPLATFORM_REAL_UPNPSESSION_HPP
#define LUMOPLATFORM_REAL_UPNPSESSION_HPP

#include "HttpClient.hpp"
#include "SoapReader.hpp"

#include "lumoplatform/lumoupnp.h"

#include <miniupnpc/miniupnpc.h>

#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace lumo {
namespace upnp {

// What the client reads at most: a description, and one SOAP answer.
const size_t kMaxDescriptionBytes = 64 * 1024;
const size_t kMaxSoapAnswerBytes = 32 * 1024;

struct MappingEntry {
    int externalPort = 0;
    std::string protocol;
    int internalPort = 0;
    std::string internalClient;
    std::string description;
    int leaseDuration = 0;
};

using MappingKey = std::pair<int, std::string>;  // external port, "TCP"/"UDP"

// The router's table as this session knows it: the mappings it made, looked up or read, kept up
// to date by its own adds and deletes. Complete once a walk went from index 0 to the end (a
// caller's walk, or a bounded read a save asked for where it costs less than its look-ups):
// then adds need no look-up first and questions about the whole table need no second walk.
// The session never walks on its own: a change costs what it changes, not the table's size.
struct TableKnowledge {
    bool complete = false;
    std::map<MappingKey, MappingEntry> known;
    // Ports the router said hold no mapping (a look-up answered 714, or this session deleted the
    // mapping): an add right after needs no second look-up.
    std::set<MappingKey> absent;
    // A walk in progress through LUMOUpnpPortMappingGet, in index order.
    int nextIndex = 0;
    std::map<MappingKey, MappingEntry> walking;
};

// The gateway found by LUMOUpnpInit2: its control URLs and parsed description.
struct Session {
    UPNPUrls urls;
    IGDdatas data;
    int deadlineMs = 0;      // of every call
    bool down = false;       // a transport failure ended the session
    int requests = 0;        // requests sent since init
    std::string gateway;     // description URL, for messages
    TableKnowledge table;
    HttpHandle http;         // every request of the session goes through it
    Session()
    {
        memset(&urls, 0, sizeof(urls));
        memset(&data, 0, sizeof(data));
    }
    ~Session() { FreeUPNPUrls(&urls); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // Requests go to the WAN connection service, unless the session serves another service of
    // the same device (the IPv6 firewall control).
    std::string serviceControlUrl;
    std::string serviceType;
    const char *ControlUrl() const { return serviceControlUrl.empty() ? urls.controlURL : serviceControlUrl.c_str(); }
    const char *ServiceType() const { return serviceType.empty() ? data.first.servicetype : serviceType.c_str(); }
};

// UPnP error codes the client acts on.
const int kErrNoSuchEntry = 714;             // NoSuchEntryInArray
const int kErrInvalidIndex = 713;            // SpecifiedArrayIndexInvalid
const int kErrConflict = 718;                // ConflictInMappingEntry
const int kErrOnlyPermanentLeases = 725;     // OnlyPermanentLeasesSupported
const int kErrInvalidArgs = 402;             // Invalid Args

// The session of an initialised record, else null (nothing logged).
Session *SessionOf(LUMO_UPnP_t *pUpnp);
// "TCP" or "UDP" for "tcp"/"udp" in any case, else null.
const char *ProtocolText(const char *szProtocol);
bool ValidPort(int nPort);
// Keeps the router's answer for LUMOUpnpErrGet and passes it on.
int Remember(LUMO_UPnP_t *pUpnp, int nResult);
// Text of a result for messages.
const char *ResultText(int r);
// True for failures that the transport logged already (and for a session that ended).
bool TransportFailure(int r);

using SoapArgs = std::vector<std::pair<std::string, std::string>>;

// One SOAP action: 0 when the router answered with the action's response (values filled),
// the router's UPnP error code, or a negative LUMO_UPNP_ERR_* code. Remembered for
// LUMOUpnpErrGet. A transport failure is logged here and ends the session.
int SoapCall(LUMO_UPnP_t *pUpnp, Session &session, const char *action, const SoapArgs &args, SoapValues *values);

// Each returns 0, a UPnP error code or a negative code, remembered for LUMOUpnpErrGet.
int GetSpecificEntry(LUMO_UPnP_t *pUpnp, Session &session, int nExternalPort, const char *szProtocol,
                     MappingEntry &entry);
int GetGenericEntry(LUMO_UPnP_t *pUpnp, Session &session, int nIndex, MappingEntry &entry);

// Every mapping of the router, from the session's complete table or by a walk (which then
// completes it). 0, or -1 when the router would not list it (logged).
int WalkMappings(LUMO_UPnP_t *pUpnp, const std::function<void(const MappingEntry &)> &visit);
// Reads the table from index 0 with at most nMaxRequests requests: 1 when it was read whole (the
// session's table is complete), 0 when it did not end within the bound (the entries read are
// known), negative when the router would not list it (logged).
int ReadTableWithin(LUMO_UPnP_t *pUpnp, Session &session, int nMaxRequests);

// Fills the session from discovery (the remembered URL first) or from a description URL; 0 or
// a negative code (logged). Discovery takes at most its window and one call deadline.
int DiscoverGateway(const char *szIfName, Session &session, std::string &lanAddr, std::string &descXml);
// The two halves of DiscoverGateway: the remembered URL (0, or 1 when none is remembered or it
// no longer serves a gateway; nothing logged as an error), and the search (0 or a negative code).
int LoadRememberedGateway(const char *szIfName, Session &session, std::string &lanAddr, std::string &descXml);
int SearchGateway(const char *szIfName, Session &session, std::string &lanAddr, std::string &descXml);
int LoadGatewayFromUrl(const std::string &url, Session &session, std::string &lanAddr, std::string &descXml);

}  // namespace upnp
}  // namespace lumo

#endif
