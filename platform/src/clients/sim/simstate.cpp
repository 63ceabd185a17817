// The simulated router's state file: JSON, read and written whole under a file lock so that
// forked children and other programs of a test share one router.
#include "SimState.hpp"

#include "lumoplatform/FileLock.hpp"
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <json/json.h>

#include <cctype>
#include <fcntl.h>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace lumo {
namespace sim {

// Keeps the simulated router in a JSON state file and its call history in a separate journal, both
// guarded by one lock file. Transact takes the lock, loads the state, runs the caller's function
// on it, appends the recorded calls and saves; Inspect does the same without writing. Nothing is
// cached between calls, so each one sees what other processes saved. The conversions to and from
// JSON must name the same fields, and the lookups at the end work on a loaded state.
const char *const kDefaultLocalAddress = "192.168.77.10";
const char *const kDefaultRouterAddress = "192.168.77.1";
const char *const kDefaultExternalIP = "203.0.113.7";
const char *const kDefaultBrand = "SimNet";
const char *const kDefaultModel = "SimRouter 1";
const char *const kDefaultVersion = "1.0";

namespace detail {
namespace {

Json::Value MappingsToJson(const std::vector<Mapping> &mappings)
{
    // Made an array up front, so that an empty table is written as [] and not as null.
    Json::Value out(Json::arrayValue);
    for (const auto &m : mappings) {
        Json::Value v;
        v["externalPort"] = m.externalPort;
        v["protocol"] = m.protocol;
        v["internalPort"] = m.internalPort;
        v["internalClient"] = m.internalClient;
        v["description"] = m.description;
        v["leaseDuration"] = m.leaseDuration;
        out.append(v);
    }
    return out;
}

std::vector<Mapping> MappingsFromJson(const Json::Value &in)
{
    std::vector<Mapping> out;
    for (const auto &v : in) {
        Mapping m;
        m.externalPort = v.get("externalPort", 0).asInt();
        m.protocol = v.get("protocol", "").asString();
        m.internalPort = v.get("internalPort", 0).asInt();
        m.internalClient = v.get("internalClient", "").asString();
        m.description = v.get("description", "").asString();
        m.leaseDuration = v.get("leaseDuration", 0).asInt();
        out.push_back(m);
    }
    return out;
}

// A new State field has to be added here and in FromJson. Each transaction passes through both, so
// a field missing from either falls back to its default at the next load.
Json::Value ToJson(const State &s)
{
    Json::Value v;
    v["upnpPresent"] = s.upnpPresent;
    v["natpmpPresent"] = s.natpmpPresent;
    v["upnpInitDelayMs"] = s.upnpInitDelayMs;
    v["brand"] = s.brand;
    v["model"] = s.model;
    v["version"] = s.version;
    v["externalIP"] = s.externalIP;
    v["localAddress"] = s.localAddress;
    v["routerAddress"] = s.routerAddress;
    v["conflictCode"] = s.conflictCode;
    v["ruleLimit"] = s.ruleLimit;
    v["natpmpLifetimeCap"] = s.natpmpLifetimeCap;
    v["listingRefused"] = s.listingRefused;
    v["bootTime"] = static_cast<Json::Int64>(s.bootTime);
    v["table"] = MappingsToJson(s.table);
    v["pending"] = MappingsToJson(s.pending);
    Json::Value quirks(Json::objectValue);
    for (const auto &kv : s.quirks) {
        Json::Value q;
        // Stored as a number, so renumbering AddQuirk changes the meaning of saved files.
        q["add"] = static_cast<int>(kv.second.add);
        q["addTimes"] = kv.second.addTimes;
        q["lookupFails"] = kv.second.lookupFails;
        q["deleteFails"] = kv.second.deleteFails;
        q["slowAdd"] = kv.second.slowAdd;
        q["slowLookup"] = kv.second.slowLookup;
        q["slowDelete"] = kv.second.slowDelete;
        q["natpmpAddFails"] = kv.second.natpmpAddFails;
        q["natpmpGrant"] = kv.second.natpmpGrant;
        quirks[kv.first] = q;
    }
    v["quirks"] = quirks;
    v["ipv6"] = Ipv6ToJson(s.ipv6);
    return v;
}

State FromJson(const Json::Value &v)
{
    // Starts from the defaults and uses them for absent keys, so a file naming just a few fields
    // still loads.
    State s;
    s.upnpPresent = v.get("upnpPresent", true).asBool();
    s.natpmpPresent = v.get("natpmpPresent", true).asBool();
    s.upnpInitDelayMs = v.get("upnpInitDelayMs", 0).asInt();
    s.brand = v.get("brand", s.brand).asString();
    s.model = v.get("model", s.model).asString();
    s.version = v.get("version", s.version).asString();
    s.externalIP = v.get("externalIP", s.externalIP).asString();
    s.localAddress = v.get("localAddress", s.localAddress).asString();
    s.routerAddress = v.get("routerAddress", s.routerAddress).asString();
    s.conflictCode = v.get("conflictCode", s.conflictCode).asInt();
    s.ruleLimit = v.get("ruleLimit", s.ruleLimit).asInt();
    s.natpmpLifetimeCap = v.get("natpmpLifetimeCap", s.natpmpLifetimeCap).asInt();
    s.listingRefused = v.get("listingRefused", s.listingRefused).asBool();
    s.bootTime = v.get("bootTime", 0).asInt64();
    // Reading an absent key of a const value gives a JSON null, which iterates as empty. A file
    // without tables or quirks needs no special case.
    s.table = MappingsFromJson(v["table"]);
    s.pending = MappingsFromJson(v["pending"]);
    s.ipv6 = Ipv6FromJson(v["ipv6"]);
    const Json::Value &quirks = v["quirks"];
    for (const auto &name : quirks.getMemberNames()) {
        const Json::Value &q = quirks[name];
        Quirk quirk;
        quirk.add = static_cast<AddQuirk>(q.get("add", 0).asInt());
        // Absent means -1, every add, the same as in a new Quirk.
        quirk.addTimes = q.get("addTimes", -1).asInt();
        quirk.lookupFails = q.get("lookupFails", false).asBool();
        quirk.deleteFails = q.get("deleteFails", false).asBool();
        quirk.slowAdd = q.get("slowAdd", 0).asInt();
        quirk.slowLookup = q.get("slowLookup", 0).asInt();
        quirk.slowDelete = q.get("slowDelete", 0).asInt();
        quirk.natpmpAddFails = q.get("natpmpAddFails", false).asBool();
        quirk.natpmpGrant = q.get("natpmpGrant", 0).asInt();
        s.quirks[name] = quirk;
    }
    return s;
}

std::string StatePath() { return lumo::RootPath(LUMO_SIM_ROUTER_STATE_FILE); }
std::string JournalPath() { return lumo::RootPath(LUMO_SIM_ROUTER_JOURNAL_FILE); }

// The journal only grows, so it is appended to, never rewritten: each call costs the same
// however long a test runs.
bool AppendCalls(const std::vector<std::string> &calls)
{
    // Without calls the journal is not even created, so programming the router leaves no trace in
    // it.
    if (calls.empty())
        return true;
    std::string text;
    for (const auto &c : calls)
        text += c + "\n";
    // O_NOFOLLOW makes the open fail if the journal path is a symbolic link.
    int fd = open(JournalPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0)
        return false;
    bool ok = lumo::WriteAllFd(fd, text.data(), text.size());
    close(fd);
    return ok;
}

// A missing file is a fresh router.
bool Load(State &out)
{
    std::ifstream in(StatePath(), std::ios::binary);
    // Defaults are not written here; the file appears with the first Transact.
    if (!in) {
        out = State();
        return true;
    }
    std::stringstream text;
    text << in.rdbuf();
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    const std::string content = text.str();
    // A file that exists but is empty, or holds something other than an object, is a format error
    // and not a fresh router.
    if (!reader->parse(content.data(), content.data() + content.size(), &root, &errors) || !root.isObject()) {
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return false;
    }
    out = FromJson(root);
    return true;
}

bool Save(const State &state)
{
    Json::StreamWriterBuilder builder;
    builder["indentation"] = " ";
    return lumo::AtomicWriteReal(StatePath(), Json::writeString(builder, ToJson(state)) + "\n", 0644);
}

}  // namespace

bool Transact(const std::function<void(State &)> &fn)
{
    // The lock is held until return, across load, change and save, so two processes can't
    // overwrite each other's update.
    lumo::FileLock lock(lumo::RootPath(LUMO_SIM_ROUTER_LOCK_FILE));
    State state;
    if (!lock.Held() || !Load(state))
        return false;
    // The function must work on the State it is given. The change of a Transact nested inside it
    // would be lost at best, as the outer copy is saved last.
    fn(state);
    bool journalled = AppendCalls(state.calls);
    // Save comes first in the expression so that it runs even if the journal failed. A false
    // result therefore does not prove that the state is unchanged.
    return Save(state) && journalled;
}

bool Inspect(const std::function<void(const State &)> &fn)
{
    // Takes the same lock as writers, so the function sees the state between transactions, not in
    // the middle of one.
    lumo::FileLock lock(lumo::RootPath(LUMO_SIM_ROUTER_LOCK_FILE));
    State state;
    if (!lock.Held() || !Load(state))
        return false;
    fn(state);
    return true;
}

void RemoveState()
{
    // The lock file itself stays, since other processes may be waiting on it. With the state gone,
    // the next load gives the defaults.
    lumo::FileLock lock(lumo::RootPath(LUMO_SIM_ROUTER_LOCK_FILE));
    unlink(StatePath().c_str());
    unlink(JournalPath().c_str());
}

std::vector<std::string> JournalLines()
{
    lumo::FileLock lock(lumo::RootPath(LUMO_SIM_ROUTER_LOCK_FILE));
    std::vector<std::string> lines;
    // A missing journal reads as no lines.
    std::ifstream in(JournalPath());
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

void ClearJournal()
{
    lumo::FileLock lock(lumo::RootPath(LUMO_SIM_ROUTER_LOCK_FILE));
    // The router state is kept; the next recorded call creates the journal again.
    unlink(JournalPath().c_str());
}

std::string NormalProtocol(const std::string &protocol)
{
    std::string upper;
    // The cast is needed because toupper is undefined for negative char values.
    for (char c : protocol)
        upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
    return upper == "TCP" || upper == "UDP" ? upper : std::string();
}

bool SameProtocol(const std::string &a, const std::string &b)
{
    // Compares any text, not just the two known protocols, so two equal unknown names match here
    // although NormalProtocol would empty both.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (toupper(static_cast<unsigned char>(a[i])) != toupper(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string QuirkKey(int port, const std::string &protocol)
{
    // Port 5000 with "tcp" or "TCP" gives "5000/TCP". Unknown protocols share the key "5000/".
    return std::to_string(port) + "/" + NormalProtocol(protocol);
}

Quirk QuirkOf(const State &state, int port, const std::string &protocol)
{
    auto it = state.quirks.find(QuirkKey(port, protocol));
    // Returns a copy, so using up a counter has to be done on state.quirks itself.
    return it == state.quirks.end() ? Quirk() : it->second;
}

int FindMapping(const std::vector<Mapping> &table, int externalPort, const std::string &protocol)
{
    // External port and protocol together are the key: TCP and UDP of one port are separate
    // entries.
    for (size_t i = 0; i < table.size(); ++i)
        if (table[i].externalPort == externalPort && SameProtocol(table[i].protocol, protocol))
            return static_cast<int>(i);
    return -1;
}

bool HasRoom(const State &state)
{
    // A negative limit means none, and 0 admits nothing. Pending mappings and those of other
    // devices count: with a limit of 2, one visible and one pending entry fill the router.
    return state.ruleLimit < 0 || static_cast<int>(state.table.size() + state.pending.size()) < state.ruleLimit;
}

}  // namespace detail
}  // namespace sim
}  // namespace lumo
