// The simulated router's IPv6 firewall control behind the lumoupnp6.h functions, and its control.
#include "SimState.hpp"

#include "lumoplatform/lumoupnp6.h"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <strings.h>

namespace lumo {
namespace sim {

using detail::Ipv6State;
using detail::State;

namespace detail {

// The keys must stay the same as those read by Ipv6FromJson. nextId is saved along with the
// pinholes so that ids go on from where they stopped after a reload.
Json::Value Ipv6ToJson(const Ipv6State &state)
{
    Json::Value v;
    v["localAddress"] = state.localAddress;
    v["service"] = state.service;
    v["firewallEnabled"] = state.firewallEnabled;
    v["inboundAllowed"] = state.inboundAllowed;
    v["leaseCap"] = state.leaseCap;
    v["nextId"] = state.nextId;
    // Typed as an array from the start, so an empty list is written as [] and not as null.
    Json::Value list(Json::arrayValue);
    for (const Pinhole &p : state.pinholes) {
        Json::Value e;
        e["id"] = p.id;
        e["internalClient"] = p.internalClient;
        e["port"] = p.port;
        e["protocol"] = p.protocol;
        e["leaseSeconds"] = p.leaseSeconds;
        list.append(e);
    }
    v["pinholes"] = list;
    return v;
}

// Missing keys fall back to defaults, so a partial object still loads: service, firewall and
// inbound count as on, and ids start at 1.
Ipv6State Ipv6FromJson(const Json::Value &v)
{
    Ipv6State s;
    // JsonCpp's get with a key is meant for objects, so any other non-null value has to be turned
    // away before the reads below.
    if (!v.isObject())
        return s;
    s.localAddress = v.get("localAddress", "").asString();
    s.service = v.get("service", true).asBool();
    s.firewallEnabled = v.get("firewallEnabled", true).asBool();
    s.inboundAllowed = v.get("inboundAllowed", true).asBool();
    // The default comes from the freshly built state itself, so the struct remains the one place
    // that defines it.
    s.leaseCap = v.get("leaseCap", s.leaseCap).asInt();
    s.nextId = v.get("nextId", 1).asInt();
    for (const auto &e : v["pinholes"]) {
        Pinhole p;
        p.id = e.get("id", "").asString();
        p.internalClient = e.get("internalClient", "").asString();
        p.port = e.get("port", 0).asInt();
        p.protocol = e.get("protocol", "").asString();
        p.leaseSeconds = e.get("leaseSeconds", 0).asInt();
        s.pinholes.push_back(p);
    }
    return s;
}

}  // namespace detail

// An empty address makes LUMOUpnp6Init answer that the device has no global address.
void SetIPv6Address(const std::string &address)
{
    detail::Transact([&](State &s) { s.ipv6.localAddress = address; });
}

// Unlike the firewall switches, this is also checked by add, update and delete, so it affects
// records that are already open. Stored pinholes are kept.
void SetPinholeService(bool present)
{
    detail::Transact([&](State &s) { s.ipv6.service = present; });
}

// Only LUMOUpnp6Init looks at these two values; a record opened earlier can still add pinholes
// after they change.
void SetPinholeFirewall(bool enabled, bool inboundAllowed)
{
    detail::Transact([&](State &s) {
        s.ipv6.firewallEnabled = enabled;
        s.ipv6.inboundAllowed = inboundAllowed;
    });
}

// The cap is applied when a lease is granted or updated, so pinholes already stored keep their
// lease.
void SetPinholeLeaseCap(int seconds)
{
    detail::Transact([&](State &s) { s.ipv6.leaseCap = seconds; });
}

// Hands out a copy taken within the state call, so the caller can keep it while the state changes.
std::vector<Pinhole> Pinholes()
{
    std::vector<Pinhole> out;
    detail::Inspect([&](const State &s) { out = s.ipv6.pinholes; });
    return out;
}

// nextId is not reset, so an id held from before gets "no such entry" and cannot hit a pinhole
// added later.
void ForgetPinholes()
{
    detail::Transact([](State &s) { s.ipv6.pinholes.clear(); });
}

}  // namespace sim
}  // namespace lumo

using lumo::sim::Pinhole;
using lumo::sim::detail::State;

namespace {

// Records of this client carry this mark in pPriv, so the IPv4 client's records are not taken.
char gPinholeMark;

bool Ready(const LUMO_UPnP_t *pUpnp) { return pUpnp != nullptr && pUpnp->blInit && pUpnp->pPriv == &gPinholeMark; }

// Returns the code unchanged so that a caller can set result and reason in one statement. The text
// is optional and is cut to fit the buffer.
int Why(int code, char *szWhy, int nWhySize, const char *text)
{
    if (szWhy != nullptr && nWhySize > 0)
        snprintf(szWhy, static_cast<size_t>(nWhySize), "%s", text);
    return code;
}

// The request is first held between 1 and the protocol maximum, then the router's cap is applied
// last and wins. With a cap of 600, a request for 0 becomes 1 and one above 600 gets no more than
// 600.
int Lease(const State &s, int asked)
{
    int lease = asked < 1 ? 1 : asked > LUMO_UPNP6_MAX_LEASE ? LUMO_UPNP6_MAX_LEASE : asked;
    return lease > s.ipv6.leaseCap ? s.ipv6.leaseCap : lease;
}

// The id must not be null, since it is compared as text; OnPinhole checks that first. The iterator
// is good only within the same transaction and until the list changes.
std::vector<Pinhole>::iterator Find(State &s, const char *id)
{
    for (auto it = s.ipv6.pinholes.begin(); it != s.ipv6.pinholes.end(); ++it)
        if (it->id == id)
            return it;
    return s.ipv6.pinholes.end();
}

// A call on one pinhole: journalled, then fn on it; 704 when the router has none of that id.
int OnPinhole(LUMO_UPnP_t *pUpnp, const char *szUniqueId, const std::string &journal,
              const std::function<void(State &, std::vector<Pinhole>::iterator)> &fn)
{
    if (!Ready(pUpnp) || szUniqueId == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int result = -1;
    bool ok = lumo::sim::detail::Transact([&](State &s) {
        // Journalled before the service and id checks, so calls that fail on those are recorded
        // too.
        s.calls.push_back(journal);
        if (!s.upnpPresent || !s.ipv6.service) {
            result = LUMO_UPNP_ERR_TRANSPORT;
            return;
        }
        auto it = Find(s, szUniqueId);
        if (it == s.ipv6.pinholes.end()) {
            result = LUMO_UPNP6_ERR_NO_SUCH_ENTRY;
            return;
        }
        // Nothing uses the iterator after fn, which allows the delete to erase the element through
        // it.
        fn(s, it);
        result = 0;
    });
    pUpnp->nLastErr = result;
    return ok ? result : -1;
}

}  // namespace

extern "C" {

int LUMOUpnp6Init(const char *szIfName, LUMO_UPnP_t *pUpnp, char *szWhy, int nWhySize)
{
    if (szIfName == nullptr || *szIfName == '\0' || pUpnp == nullptr)
        return -1;
    // Zeroed before the checks below, so each refusal leaves a record that Ready rejects.
    memset(pUpnp, 0, sizeof(*pUpnp));
    int result = -1;
    bool ok = lumo::sim::detail::Transact([&](State &s) {
        // Without a global address the real client sends nothing: neither is anything journalled.
        if (s.ipv6.localAddress.empty()) {
            result = Why(LUMO_UPNP6_NO_ADDRESS, szWhy, nWhySize, "the device has no global IPv6 address");
            return;
        }
        s.calls.push_back(std::string("upnp6-init ") + szIfName);
        // The order decides which reason is given when several apply. The two firewall cases share
        // one code and differ only in the text.
        if (!s.upnpPresent || !s.ipv6.service)
            result = Why(LUMO_UPNP6_NO_SERVICE, szWhy, nWhySize, "the router offers no IPv6 firewall control");
        else if (!s.ipv6.firewallEnabled)
            result = Why(LUMO_UPNP6_DISALLOWED, szWhy, nWhySize, "the router's IPv6 firewall is off: nothing needs opening");
        else if (!s.ipv6.inboundAllowed)
            result = Why(LUMO_UPNP6_DISALLOWED, szWhy, nWhySize, "the router allows no inbound IPv6 pinholes");
        else {
            // This address is later stored as the internal client of each pinhole added through
            // the record.
            snprintf(pUpnp->szLanAddr, sizeof(pUpnp->szLanAddr), "%s", s.ipv6.localAddress.c_str());
            pUpnp->blInit = 1;
            pUpnp->pPriv = &gPinholeMark;
            result = 0;
        }
    });
    return ok ? result : -1;
}

int LUMOUpnp6PinholeAdd(LUMO_UPnP_t *pUpnp, int nPort, const char *szProtocol, int nLeaseSeconds, char *szUniqueId,
                        int nIdSize)
{
    std::string protocol = lumo::sim::detail::NormalProtocol(szProtocol ? szProtocol : "");
    // The minimum id size is demanded up front, so a pinhole is not created whose id the caller
    // could not receive whole.
    if (!Ready(pUpnp) || nPort < 1 || nPort > 65535 || protocol.empty() || szUniqueId == nullptr ||
        nIdSize < LUMO_UPNP6_UNIQUE_ID_SIZE) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    int result = -1;
    bool ok = lumo::sim::detail::Transact([&](State &s) {
        // Records the lease as asked for, before Lease limits it, and the protocol in its
        // normalised form.
        s.calls.push_back("upnp6-add " + std::to_string(nPort) + " " + protocol + " " + std::to_string(nLeaseSeconds));
        if (!s.upnpPresent || !s.ipv6.service) {
            result = LUMO_UPNP_ERR_TRANSPORT;
            return;
        }
        Pinhole p;
        // Ids are running numbers as text: with nextId at 1 the pinhole gets "1" and the next one
        // "2". There is no search for an equal pinhole, so adding the same port twice gives two
        // entries with separate ids.
        p.id = std::to_string(s.ipv6.nextId++);
        p.internalClient = pUpnp->szLanAddr;
        p.port = nPort;
        p.protocol = protocol;
        // The granted lease may be shorter than the one asked for, and the caller is not told; it
        // shows only in the stored pinhole.
        p.leaseSeconds = Lease(s, nLeaseSeconds);
        s.ipv6.pinholes.push_back(p);
        snprintf(szUniqueId, static_cast<size_t>(nIdSize), "%s", p.id.c_str());
        result = 0;
    });
    pUpnp->nLastErr = result;
    return ok ? result : -1;
}

int LUMOUpnp6PinholeUpdate(LUMO_UPnP_t *pUpnp, const char *szUniqueId, int nLeaseSeconds)
{
    // The journal text is built before OnPinhole can reject a null id, hence the empty string in
    // its place. The new lease passes the same limits as in an add.
    return OnPinhole(pUpnp, szUniqueId, "upnp6-update " + std::string(szUniqueId ? szUniqueId : "") + " " +
                                            std::to_string(nLeaseSeconds),
                     [&](State &s, std::vector<Pinhole>::iterator it) { it->leaseSeconds = Lease(s, nLeaseSeconds); });
}

int LUMOUpnp6PinholeDelete(LUMO_UPnP_t *pUpnp, const char *szUniqueId)
{
    // A second delete of the same id finds nothing and returns the no-such-entry code.
    return OnPinhole(pUpnp, szUniqueId, "upnp6-delete " + std::string(szUniqueId ? szUniqueId : ""),
                     [](State &s, std::vector<Pinhole>::iterator it) { s.ipv6.pinholes.erase(it); });
}

}  // extern "C"
