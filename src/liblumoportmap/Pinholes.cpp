// The saved rules over IPv6: one pinhole in the router's IPv6 firewall per device port and
// protocol of each enabled rule. There is no translation over IPv6, so the device port is the
// one opened and the router port plays no part. Pinhole identifiers live in pinholes.conf, so
// that a later save or the rule daemon can renew or close them.
#include "lumoportmap/Pinholes.h"

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/UpnpRecord.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumoupnp6.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/StatusApi.h"

#include "SaveSupport.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>

namespace {

using Key = std::pair<int, std::string>;  // device port, "tcp"/"udp"

// One pinhole as pinholes.conf records it. An empty id means no pinhole is known for the key, so
// Keep goes straight to Open and Close has nothing to do. The id outlives a failed renewal, which
// lets the next sync try the same pinhole again.
struct Entry {
    std::string id;
    std::string client;  // the device address the pinhole is for
    int lease = 0;
    long long renewed = 0;  // wall-clock second of the last add or renewal
    std::string state;      // "open", "failed" or "unavailable"
};

// Read whole from pinholes.conf and written back whole by a sync. The defaults, unavailable with
// no reason and no entries, are also what ReadStore returns when the file cannot be read.
struct Store {
    bool available = false;
    std::string reason;
    std::map<Key, Entry> entries;
};

const char kAvailable[] = "available";
const char kUnavailable[] = "unavailable";

std::string SectionName(const Key &k) { return k.second + " " + std::to_string(k.first); }

// The first match wins. The pointer leads into kv, so it must not outlive it.
const std::string *Find(const lumo::KeyValues &kv, const char *key)
{
    for (const auto &p : kv)
        if (p.first == key)
            return &p.second;
    return nullptr;
}

// A missing key and an empty value look the same to the caller.
std::string Value(const lumo::KeyValues &kv, const char *key)
{
    const std::string *v = Find(kv, key);
    return v != nullptr ? *v : std::string();
}

// Reverses SectionName: the name "udp 5353" gives the key (5353, "udp"). The key is written only
// once the whole name has passed.
bool ParseKey(const std::string &name, Key &key)
{
    size_t space = name.find(' ');
    if (space == std::string::npos)
        return false;
    std::string protocol = name.substr(0, space);
    char *end = nullptr;
    long port = strtol(name.c_str() + space + 1, &end, 10);
    // strtol has to stop at the end of the name, so "tcp 80x" is refused here; "tcp " has no
    // digits, yields 0 and fails the range test instead.
    if ((protocol != "tcp" && protocol != "udp") || *end != '\0' || port < 1 || port > 65535)
        return false;
    key = Key(static_cast<int>(port), protocol);
    return true;
}

Store ReadStore()
{
    Store store;
    lumo::SectionFileData data;
    if (lumo::ReadSectionFile(LUMO_PF_PINHOLES_FILE, data) != lumo::ReadResult::Ok)
        return store;
    store.available = Value(data.globals, "state") == kAvailable;
    store.reason = Value(data.globals, "reason");
    for (const lumo::Section &s : data.sections) {
        Key key;
        if (!ParseKey(s.name, key)) {
            LUMORouterDebugLog(4, "(%s:%d)pinholes.conf: section [%s] skipped", LUMO_POS, s.name.c_str());
            continue;
        }
        Entry e;
        e.id = Value(s.keys, "unique_id");
        e.client = Value(s.keys, "internal_client");
        // A missing or non-numeric lease or renewal time becomes 0 rather than an error, so one
        // bad value does not cost the entry its id.
        e.lease = atoi(Value(s.keys, "lease").c_str());
        e.renewed = atoll(Value(s.keys, "renewed").c_str());
        e.state = Value(s.keys, "state");
        store.entries[key] = e;
    }
    return store;
}

bool WriteStore(const Store &store)
{
    lumo::SectionFileData data;
    data.globals = {{"state", store.available ? kAvailable : kUnavailable}, {"reason", store.reason}};
    for (const auto &kv : store.entries) {
        const Entry &e = kv.second;
        data.sections.push_back(lumo::Section{SectionName(kv.first),
                                              {{"port", std::to_string(kv.first.first)},
                                               {"protocol", kv.first.second},
                                               {"unique_id", e.id},
                                               {"internal_client", e.client},
                                               {"lease", std::to_string(e.lease)},
                                               {"renewed", std::to_string(e.renewed)},
                                               {"state", e.state}}});
    }
    if (!lumo::WriteSectionFile(LUMO_PF_PINHOLES_FILE, data)) {
        LUMORouterDebugLog(3, "(%s:%d)cannot write %s[0x%04X %s:%d]", LUMO_POS, LUMO_PF_PINHOLES_FILE,
                           VLIBC_ERR_TRIPLE);
        return false;
    }
    return true;
}

// Every device port and protocol of the rule file's enabled rules.
bool Wishes(std::map<Key, bool> &out)
{
    // The map keeps one key per device port and protocol, so two enabled rules that share both ask
    // for a single pinhole. A false return means the file was unreadable, which must stay distinct
    // from an empty result: an empty set makes the sync close everything it has recorded.
    lumo::OpRuleArray rules;
    if (GetOpRulesArrFromRuleConf(rules.ops, rules.n) != 0)
        return false;
    for (int i = 0; i < rules.n; ++i) {
        const LUMO_ROUTER_OP_RULE &op = rules.ops[i];
        if (!op.blEnable || op.blDelete || op.portPairList == nullptr)
            continue;
        for (const LUMO_ROUTER_PORT_PAIR &pair : *op.portPairList)
            out[Key(pair.inHoskPort, op.protocol == LUMO_PORTMAP_PROTOCOL_UDP ? "udp" : "tcp")] = true;
    }
    return true;
}

// An empty, non-numeric, zero or negative setting falls back to 3600 seconds; larger values are
// capped at LUMO_UPNP6_MAX_LEASE.
int LeaseSetting()
{
    long lease = strtol(lumo::SettingGet("upnp_pinhole_lease_seconds").c_str(), nullptr, 10);
    if (lease < 1)
        lease = 3600;
    return static_cast<int>(std::min<long>(lease, LUMO_UPNP6_MAX_LEASE));
}

using Client = lumo::UpnpRecord;

// Needs a client that LUMOUpnp6Init has prepared. The entry takes the new id, address, lease and
// time only on success.
bool Open(Client &client, const Key &key, int lease, Entry &e)
{
    char id[LUMO_UPNP6_UNIQUE_ID_SIZE] = {0};
    int r = LUMOUpnp6PinholeAdd(client.get(), key.first, key.second.c_str(), lease, id, sizeof(id));
    if (r != 0) {
        LUMORouterDebugLog(3, "(%s:%d)IPv6 pinhole (%d, %s) failed: %d", LUMO_POS, key.first, key.second.c_str(), r);
        e.state = "failed";
        // Without an id the next sync opens afresh instead of renewing a pinhole that was never
        // made.
        e.id.clear();
        return false;
    }
    e.id = id;
    e.client = client.get()->szLanAddr;
    e.lease = lease;
    e.renewed = static_cast<long long>(time(nullptr));
    e.state = "open";
    return true;
}

// A pinhole for the device's current address, renewed; opened again when the router lost it.
void Keep(Client &client, const Key &key, int lease, Entry &e)
{
    // Renewal only makes sense while the pinhole points at the address the device has now; after
    // an address change the old one is deleted and a new one opened.
    if (!e.id.empty() && e.client == client.get()->szLanAddr) {
        int r = LUMOUpnp6PinholeUpdate(client.get(), e.id.c_str(), lease);
        if (r == 0) {
            e.lease = lease;
            e.renewed = static_cast<long long>(time(nullptr));
            e.state = "open";
            return;
        }
        // Only the answer that the entry no longer exists leads on to Open. After other errors the
        // pinhole may still be there, so the id is kept for the next attempt and no second pinhole
        // is requested.
        if (r != LUMO_UPNP6_ERR_NO_SUCH_ENTRY) {
            LUMORouterDebugLog(3, "(%s:%d)IPv6 pinhole (%d, %s) not renewed: %d", LUMO_POS, key.first,
                               key.second.c_str(), r);
            e.state = "failed";
            return;
        }
        LUMORouterDebugLog(5, "(%s:%d)IPv6 pinhole (%d, %s) lost by the router: opened again", LUMO_POS, key.first,
                           key.second.c_str());
    } else if (!e.id.empty()) {
        LUMOUpnp6PinholeDelete(client.get(), e.id.c_str());  // for an address the device no longer has
    }
    Open(client, key, lease, e);
}

// True when the pinhole is gone (closed now, or the router no longer had it).
bool Close(Client &client, const Key &key, const Entry &e)
{
    // Nothing was ever opened under this entry, so it counts as gone and the caller may drop it.
    if (e.id.empty())
        return true;
    int r = LUMOUpnp6PinholeDelete(client.get(), e.id.c_str());
    if (r == 0 || r == LUMO_UPNP6_ERR_NO_SUCH_ENTRY)
        return true;
    LUMORouterDebugLog(3, "(%s:%d)IPv6 pinhole (%d, %s) not closed: %d", LUMO_POS, key.first, key.second.c_str(), r);
    return false;
}

// Records that the router cannot be used, without any router traffic. Ids are left alone, since
// pinholes opened earlier may still exist and have to be renewed or closed later.
void MarkUnavailable(Store &store, const std::map<Key, bool> &wishes, const std::string &why)
{
    store.available = false;
    store.reason = why;
    // An unwanted entry goes only if it has no id. For example, tcp 80 with an id stays although
    // no rule wants it, so that a later sync can close it, while tcp 81 without one is erased.
    for (auto it = store.entries.begin(); it != store.entries.end();)
        it = wishes.count(it->first) == 0 && it->second.id.empty() ? store.entries.erase(it) : std::next(it);
    for (const auto &w : wishes)
        store.entries[w.first].state = kUnavailable;
}

// Half of the shortest lease among the open entries, so a renewal comes well before expiry: leases
// of 3600 and 600 give 300. It is -1 when nothing is open. The figure counts from now, which fits
// because the sync asks right after renewing.
int RenewDue(const Store &store)
{
    int due = -1;
    for (const auto &kv : store.entries)
        if (kv.second.state == "open" && (due < 0 || kv.second.lease / 2 < due))
            due = kv.second.lease / 2;
    return due;
}

}  // namespace

// Brings the router in line with the rule file and stores the result. A pinhole that fails does
// not change the return value; its state in pinholes.conf tells. The result is -1 only when the
// rule file cannot be read or pinholes.conf cannot be written.
int SyncIPv6Pinholes(int *pnRenewInSeconds)
{
    if (pnRenewInSeconds != nullptr)
        *pnRenewInSeconds = -1;
    std::map<Key, bool> wishes;
    if (!Wishes(wishes)) {
        LUMORouterDebugLog(3, "(%s:%d)IPv6 pinholes: the rule file cannot be read", LUMO_POS);
        return -1;
    }
    Store store = ReadStore();
    if (wishes.empty() && store.entries.empty())
        return 0;  // nothing to open, nothing to close: no router traffic
    char iface[64] = {0};
    Client client;
    char why[256] = {0};
    // The comma expression fills in the reason before yielding the error code, so both kinds of
    // failure reach the branch below with a text in why.
    int r = LUMONetDefaultGatewayInterfaceGet(iface, sizeof(iface)) != 0
                ? (snprintf(why, sizeof(why), "no default gateway interface"), LUMO_UPNP6_NO_GATEWAY)
                : LUMOUpnp6Init(iface, client.get(), why, sizeof(why));
    if (r != 0) {
        // Logged only when the outcome differs from the stored one, so a daemon that repeats the
        // sync does not repeat the message.
        if (store.available || store.reason != why)
            LUMORouterDebugLog(4, "(%s:%d)IPv6 ports are not opened: %s", LUMO_POS, why);
        MarkUnavailable(store, wishes, why);
        return WriteStore(store) ? 0 : -1;
    }
    int lease = LeaseSetting();
    // Entries no rule wants are closed first. One that cannot be closed stays in the store with
    // its id, and the next sync tries again.
    for (auto it = store.entries.begin(); it != store.entries.end();)
        it = wishes.count(it->first) == 0 && Close(client, it->first, it->second) ? store.entries.erase(it)
                                                                                   : std::next(it);
    // Indexing the map creates a blank entry for a new key; its empty id makes Keep open the
    // pinhole.
    for (const auto &w : wishes)
        Keep(client, w.first, lease, store.entries[w.first]);
    store.available = true;
    store.reason.clear();
    if (pnRenewInSeconds != nullptr)
        *pnRenewInSeconds = RenewDue(store);
    // The file is the only place the ids survive this call, so a failed write is an error even
    // when the router did everything asked.
    return WriteStore(store) ? 0 : -1;
}

// Answers from pinholes.conf alone, without asking the router. Entries come in key order, by port
// and then tcp before udp; those beyond capacity are left out. Returns the number of records
// filled.
int VLibGetIPv6PinholeStatus(LUMO_IPV6_PINHOLE_STATUS *out, int capacity)
{
    if (out == nullptr || capacity < 0) {
        LUMORouterDebugLog(3, "(%s:%d)pinholeStatus is NULL or capacity %d", LUMO_POS, capacity);
        return -1;
    }
    Store store = ReadStore();
    long long now = static_cast<long long>(time(nullptr));
    int n = 0;
    for (const auto &kv : store.entries) {
        if (n == capacity)
            break;
        const Entry &e = kv.second;
        LUMO_IPV6_PINHOLE_STATUS &s = out[n++];
        memset(&s, 0, sizeof(s));
        s.hoskPort = kv.first.first;
        s.protocol = kv.first.second == "udp" ? LUMO_PORTMAP_PROTOCOL_UDP : LUMO_PORTMAP_PROTOCOL_TCP;
        // The store-wide flag comes first: while IPv6 is unavailable, an entry still marked open
        // is not reported as open.
        s.state = !store.available        ? LUMO_IPV6_PINHOLE_UNAVAILABLE
                  : e.state == "open"     ? LUMO_IPV6_PINHOLE_OPEN
                                          : LUMO_IPV6_PINHOLE_FAILED;
        // Renewed at 1000 with a lease of 3600 and read at 1600, a pinhole has 3000 seconds left.
        // The clamp below turns an expired lease into 0 and limits the excess when the wall clock
        // was set back.
        long long left = s.state == LUMO_IPV6_PINHOLE_OPEN ? e.renewed + e.lease - now : 0;
        s.nSecondsLeft = static_cast<int>(std::max(0LL, std::min<long long>(left, LUMO_UPNP6_MAX_LEASE)));
    }
    return n;
}

// Returns 0 with an empty text when IPv6 is available, 1 with the reason when it is not, and -1
// for a bad buffer. A reason longer than the buffer is cut.
int VLibGetIPv6PinholeUnavailableReason(char *out, int size)
{
    if (out == nullptr || size < 1) {
        LUMORouterDebugLog(3, "(%s:%d)reason buffer is NULL", LUMO_POS);
        return -1;
    }
    out[0] = '\0';
    Store store = ReadStore();
    if (store.available)
        return 0;
    snprintf(out, static_cast<size_t>(size), "%s", store.reason.empty() ? "no save has tried IPv6 yet" : store.reason.c_str());
    return 1;
}

const char *VLibPinholeStateString(LUMO_IPV6_PINHOLE_STATE state)
{
    switch (state) {
    case LUMO_IPV6_PINHOLE_OPEN: return "open";
    case LUMO_IPV6_PINHOLE_FAILED: return "failed";
    default: return "unavailable";
    }
}
