// UPnP IGD client over miniupnpc: set-up, release and the gateway's own facts.
#include "CallDeadline.hpp"
#include "UpnpSession.hpp"

#include "lumoplatform/UpnpDescription.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"


#include <cstdio>
#include <memory>
#include <new>

using lumo::upnp::Session;

namespace {

// Overwrites pPriv without freeing it, so a session the record still owns must be released first,
// as Init does.
void ClearRecord(LUMO_UPnP_t *pUpnp)
{
    pUpnp->blInit = 0;
    memset(&pUpnp->model, 0, sizeof(pUpnp->model));
    pUpnp->szLanAddr[0] = '\0';
    pUpnp->szDescURL[0] = '\0';
    pUpnp->nLastErr = 0;
    pUpnp->pPriv = nullptr;
}

// Fills in what it can: a missing or unusable description leaves the model zeroed by ClearRecord
// and does not fail the set-up. Long names are cut to the field sizes.
void FillModel(const std::string &descXml, UPnP_model &model)
{
    lumo::UpnpDeviceIdentity identity;
    if (descXml.empty())
        return;  // the failed read was logged
    if (!lumo::ParseUpnpDeviceIdentity(descXml.data(), descXml.size(), identity)) {
        LUMORouterDebugLog(4, "(%s:%d)gateway description names no device", LUMO_POS);
        return;
    }
    snprintf(model.szBrand, sizeof(model.szBrand), "%s", identity.manufacturer.c_str());
    snprintf(model.szModel, sizeof(model.szModel), "%s", identity.modelName.c_str());
    snprintf(model.szVersion, sizeof(model.szVersion), "%s", identity.modelNumber.c_str());
}

}  // namespace

namespace {

// Where LUMOUpnpInit* find the gateway when the setting names no description URL.
enum class Find { RememberedThenSearch, RememberedOnly, SearchOnly };

// Equals the 1 that LoadRememberedGateway returns, both when nothing is remembered and when the
// remembered URL no longer loads.
const int kNoKnownGateway = 1;

// Builds the session in a local owner and hands it to the record only at the end, so a failed
// set-up leaves blInit 0 and pPriv null. The record must be zeroed or set up earlier, since blInit
// is read before it is cleared.
int Init(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp, Find how)
{
    if (pUpnp == nullptr || nLocalPort < 0 || nLocalPort > 65535) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter: record=%p local port=%d", LUMO_POS, static_cast<void *>(pUpnp),
                           nLocalPort);
        return -1;
    }
    if (pUpnp->blInit)
        LUMOUpnpCleanup(pUpnp);
    ClearRecord(pUpnp);

    std::unique_ptr<Session> session(new (std::nothrow) Session());
    if (!session) {
        LUMORouterDebugLog(3, "(%s:%d)out of memory", LUMO_POS);
        return -1;
    }
    session->deadlineMs = lumo::RouterCallDeadlineMs();
    std::string url = lumo::SettingGet("upnp_igd_url");
    std::string lanAddr, descXml;
    int r = 0;
    // A URL in the setting overrides `how`: even the remembered-only and search-only variants then
    // read that URL and nothing else.
    if (!url.empty())
        r = lumo::upnp::LoadGatewayFromUrl(url, *session, lanAddr, descXml);
    else if (how == Find::RememberedOnly)
        r = lumo::upnp::LoadRememberedGateway(szIfName, *session, lanAddr, descXml);
    else if (how == Find::SearchOnly)
        r = lumo::upnp::SearchGateway(szIfName, *session, lanAddr, descXml);
    else
        r = lumo::upnp::DiscoverGateway(szIfName, *session, lanAddr, descXml);
    // Not knowing a gateway is an expected outcome here, so it is returned as 1 without an error
    // being recorded. The url.empty() test keeps failures of a configured URL out of this case.
    if (r == kNoKnownGateway && how == Find::RememberedOnly && url.empty())
        return kNoKnownGateway;
    if (r != 0) {
        // The detailed code is recorded before the return value reduces it to -1.
        lumo::upnp::Remember(pUpnp, r);
        return -1;
    }

    snprintf(pUpnp->szLanAddr, sizeof(pUpnp->szLanAddr), "%s", lanAddr.c_str());
    snprintf(pUpnp->szDescURL, sizeof(pUpnp->szDescURL), "%s",
             session->urls.rootdescURL ? session->urls.rootdescURL : url.c_str());
    FillModel(descXml, pUpnp->model);
    // Released only after the last use of the session above; from here LUMOUpnpCleanup is
    // responsible for deleting it.
    pUpnp->pPriv = session.release();
    pUpnp->blInit = 1;
    LUMORouterDebugLog(7, "(%s:%d)UPnP gateway %s (%s/%s/%s), local address %s", LUMO_POS, pUpnp->szDescURL,
                       pUpnp->model.szBrand, pUpnp->model.szModel, pUpnp->model.szVersion, pUpnp->szLanAddr);
    return 0;
}

}  // namespace

extern "C" int LUMOUpnpInit2(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp)
{
    return Init(nLocalPort, szIfName, pUpnp, Find::RememberedThenSearch);
}

// Returns 1 when no remembered gateway works, so a caller can tell that from a failure (-1) and go
// on to LUMOUpnpInitSearch. No search is sent.
extern "C" int LUMOUpnpInitKnown(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp)
{
    return Init(nLocalPort, szIfName, pUpnp, Find::RememberedOnly);
}

extern "C" int LUMOUpnpInitSearch(int nLocalPort, const char *szIfName, LUMO_UPnP_t *pUpnp)
{
    return Init(nLocalPort, szIfName, pUpnp, Find::SearchOnly);
}

// Can be repeated: the first call clears blInit, so a second one deletes nothing. The model, the
// addresses and nLastErr stay readable afterwards.
extern "C" int LUMOUpnpCleanup(LUMO_UPnP_t *pUpnp)
{
    if (pUpnp == nullptr)
        return -1;
    if (pUpnp->blInit)
        delete static_cast<Session *>(pUpnp->pPriv);
    pUpnp->pPriv = nullptr;
    pUpnp->blInit = 0;
    return 0;
}

extern "C" int LUMOUpnpErrGet(LUMO_UPnP_t *pUpnp)
{
    return pUpnp == nullptr ? -1 : pUpnp->nLastErr;
}

// A session marked down still exists and still needs LUMOUpnpCleanup; it merely counts as unusable
// here.
extern "C" int LUMOUpnpSessionUsable(LUMO_UPnP_t *pUpnp)
{
    Session *session = lumo::upnp::SessionOf(pUpnp);
    return session != nullptr && !session->down ? 1 : 0;
}

// Reads of the description count as well as SOAP calls, so the number is above 0 right after a
// successful set-up.
extern "C" int LUMOUpnpRequestCount(LUMO_UPnP_t *pUpnp)
{
    Session *session = lumo::upnp::SessionOf(pUpnp);
    return session == nullptr ? -1 : session->requests;
}

extern "C" int LUMOUpnpGatewayExternalIPGet(char *szOut, int nSize, LUMO_UPnP_t *pUpnp)
{
    Session *session = lumo::upnp::SessionOf(pUpnp);
    if (szOut == nullptr || nSize < 1 || session == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter or UPnP client not initialised", LUMO_POS);
        return -1;
    }
    lumo::upnp::SoapValues values;
    int r = lumo::upnp::SoapCall(pUpnp, *session, "GetExternalIPAddress", {}, &values);
    // Read before r is checked, which is fine because a failed call leaves an empty string, and
    // the test below refuses it.
    std::string external = values["NewExternalIPAddress"];
    // 0.0.0.0 is how routers without a WAN address (not connected yet) answer.
    if (r != 0 || external.size() >= 64 || !BlVLIBIsIpAddr(external.c_str()) || external == "0.0.0.0") {
        // Transport failures are left out of this log line, but they still return -1 like the
        // rest.
        if (!lumo::upnp::TransportFailure(r))
            LUMORouterDebugLog(3, "(%s:%d)GetExternalIPAddress failed: %d (%s) '%s'", LUMO_POS, r,
                               lumo::upnp::ResultText(r), external.c_str());
        return -1;
    }
    if (external.size() >= static_cast<size_t>(nSize)) {
        LUMORouterDebugLog(3, "(%s:%d)buffer of %d too small for %s", LUMO_POS, nSize, external.c_str());
        return -1;
    }
    snprintf(szOut, static_cast<size_t>(nSize), "%s", external.c_str());
    return 0;
}

// Needs no UPnP session: it looks up the interface of the default route and returns this device's
// own address on it, not the router's.
extern "C" int LUMOUpnpDefaultGatewayInterfaceAddressGet(char *szOut, int nSize)
{
    if (szOut == nullptr || nSize < 1) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter", LUMO_POS);
        return -1;
    }
    char ifName[64] = {0};
    if (LUMONetDefaultGatewayInterfaceGet(ifName, sizeof(ifName)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)no default gateway interface[0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
        return -1;
    }
    LUMO_NET_IF_INFO info;
    if (LUMONetIFGetInfoEx(ifName, 0, &info) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)no address on %s[0x%04X %s:%d]", LUMO_POS, ifName, VLIBC_ERR_TRIPLE);
        return -1;
    }
    if (strlen(info.szIP) >= static_cast<size_t>(nSize)) {
        LUMORouterDebugLog(3, "(%s:%d)buffer of %d too small for %s", LUMO_POS, nSize, info.szIP);
        return -1;
    }
    snprintf(szOut, static_cast<size_t>(nSize), "%s", info.szIP);
    return 0;
}
