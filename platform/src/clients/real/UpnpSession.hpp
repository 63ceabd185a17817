// State behind LUMO_UPnP_t::pPriv for the miniupnpc client, and the helpers its files share.
#ifndef LUMOPLATFORM_REAL_UPNPSESSION_HPP
#define LUMOPLATFORM_REAL_UPNPSESSION_HPP

#include "lumoplatform/lumoupnp.h"

#include <miniupnpc/miniupnpc.h>

#include <cstring>
#include <functional>
#include <string>

namespace lumo {
namespace upnp {

// The gateway found by LUMOUpnpInit2: its control URLs and parsed description.
struct Session {
    UPNPUrls urls;
    IGDdatas data;
    Session()
    {
        memset(&urls, 0, sizeof(urls));
        memset(&data, 0, sizeof(data));
    }
    ~Session() { FreeUPNPUrls(&urls); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    const char *ControlUrl() const { return urls.controlURL; }
    const char *ServiceType() const { return data.first.servicetype; }
};

struct MappingEntry {
    int externalPort = 0;
    std::string protocol;
    int internalPort = 0;
    std::string internalClient;
    std::string description;
    int leaseDuration = 0;
};

// UPnP error codes the client acts on.
const int kErrNoSuchEntry = 714;             // NoSuchEntryInArray
const int kErrInvalidIndex = 713;            // SpecifiedArrayIndexInvalid
const int kErrConflict = 718;                // ConflictInMappingEntry
const int kErrOnlyPermanentLeases = 725;     // OnlyPermanentLeasesSupported

// The session of an initialised record, else null (nothing logged).
Session *SessionOf(LUMO_UPnP_t *pUpnp);
// "TCP" or "UDP" for "tcp"/"udp" in any case, else null.
const char *ProtocolText(const char *szProtocol);
bool ValidPort(int nPort);
// Keeps the router's answer for LUMOUpnpErrGet and passes it on.
int Remember(LUMO_UPnP_t *pUpnp, int nResult);

// Each returns 0, a UPnP error code or a negative miniupnpc code.
int GetSpecificEntry(const Session &session, int nExternalPort, const char *szProtocol, MappingEntry &entry);
int GetGenericEntry(const Session &session, int nIndex, MappingEntry &entry);

// Hands every mapping of the router to the visitor. 0 when the table was read to its end,
// -1 when the router would not list it (logged).
int WalkMappings(LUMO_UPnP_t *pUpnp, const std::function<void(const MappingEntry &)> &visit);

// Fills the session from discovery or from the configured description URL; 0 or -1 (logged).
int DiscoverGateway(const char *szIfName, Session &session, std::string &lanAddr, std::string &descXml);
int LoadGatewayFromUrl(const std::string &url, Session &session, std::string &lanAddr, std::string &descXml);
// The description document behind a URL; empty on failure (logged).
std::string FetchDescription(const char *szUrl, unsigned int scopeId);

}  // namespace upnp
}  // namespace lumo

#endif
