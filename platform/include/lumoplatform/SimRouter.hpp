// Control of the simulated router that stands behind the UPnP (lumoupnp.h) and NAT-PMP
// (lumonatpmp.h) client functions in the test build (liblumoportmap_sim.so).
//
// The router's state (settings, quirks, mapping table) lives in the file
// /tmp/lumo_sim_router.json under the root prefix, its call journal beside it, and every call, of the clients or of this
// control API, reads and writes it under the lock /tmp/lumo_sim_router.lock. So each test root
// starts with a fresh default router, and a forked child or a program started by the test
// (the command-line tool linked against the simulation) talks to the same router as the test.
//
// Protocol arguments here are "tcp" or "udp" in any case. The client calls answer as the real
// clients do; the UPnP error code the router gave stays readable through LUMOUpnpErrGet:
//   add      0; the conflict code (2001 unless changed) when another client holds the external
//            port; otherwise negative, with the router's code 728 for a full table (rule limit),
//            402 for bad arguments, 501 for a refusal. An add by the owner of an existing
//            mapping replaces it.
//   lookup   2 when the mapping exists and belongs to the client (any owner for a null client),
//            0 when it is absent (code 714), 1 when it belongs to another client or the lookup
//            fails.
//   delete   0, or negative: code 714 no such mapping, 606 another client's mapping (when a
//            client is named), 501 a refusal by the delete quirk.
//   list     0 per entry in table order, 1 past the end (code 713).
// NAT-PMP mappings belong to the local address. A NAT-PMP request for an internal port this
// device has mapped already gets that mapping back (a renewal); otherwise the router grants the
// asked port when it is free, else the next free port above it (wrapping to 1024); a request for
// port 0 lets the router choose, starting at the internal port. The add-change call fails
// (mapping nothing) when the grant is not the asked port. A NAT-PMP delete removes this device's
// mapping of the internal port and protocol and succeeds also when there is none, as the
// protocol does.
#ifndef LUMOPLATFORM_SIMROUTER_HPP
#define LUMOPLATFORM_SIMROUTER_HPP

#include <string>
#include <vector>

namespace lumo {
namespace sim {

#define LUMO_SIM_ROUTER_STATE_FILE "/tmp/lumo_sim_router.json"
#define LUMO_SIM_ROUTER_LOCK_FILE "/tmp/lumo_sim_router.lock"
// The call journal, one line per call, appended to (so a call costs the same all test long).
#define LUMO_SIM_ROUTER_JOURNAL_FILE "/tmp/lumo_sim_router.calls"

// Defaults of a fresh router.
extern const char *const kDefaultLocalAddress;   // "192.168.77.10": this device's address
extern const char *const kDefaultRouterAddress;  // "192.168.77.1"
extern const char *const kDefaultExternalIP;     // "203.0.113.7"
extern const char *const kDefaultBrand;          // "SimNet"
extern const char *const kDefaultModel;          // "SimRouter 1"
extern const char *const kDefaultVersion;        // "1.0"
const int kDefaultConflictCode = 2001;

struct Mapping {
    int externalPort = 0;
    std::string protocol;        // as the router reports it ("TCP", "UDP"; tests may plant any text)
    int internalPort = 0;
    std::string internalClient;  // address of the device that owns the mapping
    std::string description;
    int leaseDuration = 0;       // seconds left as the table reports them; 0 permanent (also after an add)
};

// What the router does with a UPnP add of one (external port, protocol).
enum class AddQuirk {
    None,
    ReportFailureButMap,  // answers 501, yet the mapping is made
    ReportSuccessNoMap,   // answers 0, yet nothing is mapped
    ShowOnSecondLookup,   // answers 0 and maps, but the first lookup afterwards still misses it
    Refuse,               // answers 501 and maps nothing
};

// Back to a fresh default router (the state file is removed).
void Reset();

// Presence: a router without UPnP makes LUMOUpnpInit2 fail; without NAT-PMP, VLibNatpmpInit.
void SetUpnpPresent(bool present);
void SetNatpmpPresent(bool present);
// LUMOUpnpInit2 answers only after this many milliseconds (a router slow to answer discovery),
// without holding the router's lock meanwhile, so other clients go on. 0: at once.
void SetUpnpInitDelay(int ms);

// The device description's manufacturer, model name and model number.
void SetModel(const std::string &brand, const std::string &model, const std::string &version);
// "" makes LUMOUpnpGatewayExternalIPGet fail.
void SetExternalIP(const std::string &address);
// This device's address toward the router; "" makes LUMOUpnpDefaultGatewayInterfaceAddressGet fail.
void SetLocalAddress(const std::string &address);

// A mapping held by another device (internal client other than the local address).
void AddOtherDeviceMapping(int externalPort, const std::string &protocol, int internalPort,
                           const std::string &client = "192.168.77.20");
// Any table entry exactly as given (e.g. a protocol text "tcp" as some routers report it).
void PlantMapping(const Mapping &mapping);

// The quirk applies to the next `times` UPnP adds of that pair (-1: to all of them).
void SetAddQuirk(int externalPort, const std::string &protocol, AddQuirk quirk, int times = -1);
// Lookups of that mapping answer 1 (neither present nor absent).
void SetLookupFails(int externalPort, const std::string &protocol, bool fails);
// UPnP deletes (501) and NAT-PMP deletes (negative) of that router port fail.
void SetDeleteFails(int externalPort, const std::string &protocol, bool fails);
// The nth UPnP call of that kind ("add", "lookup" or "delete") on that router port from now on
// (1: the next one) answers too late: the router does what was asked, but the client's call
// misses its deadline (LUMO_UPNP_ERR_TIMEOUT) and its session is down, so every later call of
// that client record fails at once (LUMO_UPNP_ERR_SESSION_DOWN) until the next init. 0 clears.
void SetSlowAnswer(const std::string &call, int externalPort, const std::string &protocol, int nth = 1);
// Answer of a UPnP add on an external port another client holds (2001 by default).
void SetConflictCode(int code);
// The UPnP table walk gets an answer that is no UPnP one (as an HTML "501 Not Implemented"):
// listing calls fail with LUMO_UPNP_ERR_BAD_ANSWER while the session stays usable; look-ups work.
void SetListingRefused(bool refused);
// At most n mappings on the router; further adds fail (UPnP 728, NAT-PMP negative). -1: no limit.
void SetRuleLimit(int n);

// NAT-PMP: grants last at most that many seconds (RFC 6886 lets a gateway shorten what is
// asked), as VLibNatpmpMappingHeld tells; 0: the lifetime asked.
void SetNatpmpLifetimeCap(int seconds);
// NAT-PMP: a request for that router port is granted the other port instead.
void SetNatpmpGrant(int askedPort, const std::string &protocol, int grantedPort);
// NAT-PMP: requests for that router port fail.
void SetNatpmpAddFails(int askedPort, const std::string &protocol, bool fails);
// The router restarts: its whole table (every device's mappings) is gone and the NAT-PMP epoch
// (seconds since start, 1000 on a fresh router and counting with the clock) starts again at 0.
void Restart();
// The router's clock moves on by that many seconds (its NAT-PMP epoch grows by as much), for
// tests whose own clock is simulated too.
void PassTime(int seconds);

// IPv6 pinholes (lumoupnp6.h). The device has no global IPv6 address until one is set; the
// router offers the IPv6 firewall control with its firewall on and inbound pinholes allowed.
struct Pinhole {
    std::string id;
    std::string internalClient;
    int port = 0;
    std::string protocol;  // "TCP" or "UDP"
    int leaseSeconds = 0;  // as granted: the router cuts longer leases to its cap
};
// The device's global IPv6 address ("" none: LUMOUpnp6Init answers LUMO_UPNP6_NO_ADDRESS).
void SetIPv6Address(const std::string &address);
void SetPinholeService(bool present);
void SetPinholeFirewall(bool enabled, bool inboundAllowed);
void SetPinholeLeaseCap(int seconds);
std::vector<Pinhole> Pinholes();
// The router restarts its IPv6 firewall: every pinhole is gone (Restart() does the same).
void ForgetPinholes();

// The table in router order, pending (not yet visible) mappings left out.
std::vector<Mapping> Mappings();
// True when the table holds that mapping (of that client, when one is named).
bool HasMapping(int externalPort, const std::string &protocol, const std::string &client = "");

// Journal of the client calls that reach the router, one line each, oldest first:
//   "upnp-init PORT IFNAME", "upnp-add CLIENT EXT INT PROTO", "upnp-lookup CLIENT EXT PROTO",
//   "upnp-delete CLIENT EXT PROTO" (CLIENT "*" for none), "natpmp-init",
//   "natpmp-add-random HOSK ROUTER PROTO", "natpmp-add-change HOSK ROUTER PROTO",
//   "natpmp-delete HOSK ROUTER PROTO", "natpmp-epoch", "upnp6-init IFNAME" (not without a global IPv6
//   address), "upnp6-add PORT PROTO LEASE", "upnp6-update ID LEASE", "upnp6-delete ID". Protocols as the caller gave them. Listing the
//   table, address and error queries are not journalled.
std::vector<std::string> Calls();
void ClearCalls();

}  // namespace sim
}  // namespace lumo

#endif
