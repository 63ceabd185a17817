// State of the simulated router, shared through a locked file (see SimRouter.hpp).
#ifndef LUMOPLATFORM_SIM_SIMSTATE_HPP
#define LUMOPLATFORM_SIM_SIMSTATE_HPP

#include "lumoplatform/SimRouter.hpp"

#include <json/json.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace lumo {
namespace sim {
namespace detail {

struct Quirk {
    AddQuirk add = AddQuirk::None;
    int addTimes = -1;  // adds left that the quirk applies to; -1: all
    bool lookupFails = false;
    bool deleteFails = false;
    // Calls of each kind until the one that answers too late (1: the next); 0: none.
    int slowAdd = 0, slowLookup = 0, slowDelete = 0;
    bool natpmpAddFails = false;
    int natpmpGrant = 0;  // 0: none
};

struct Ipv6State {
    std::string localAddress;  // "": the device has no global IPv6 address
    bool service = true;
    bool firewallEnabled = true;
    bool inboundAllowed = true;
    int leaseCap = 86400;
    int nextId = 1;
    std::vector<Pinhole> pinholes;
};

struct State {
    bool upnpPresent = true;
    bool natpmpPresent = true;
    int upnpInitDelayMs = 0;
    std::string brand = kDefaultBrand;
    std::string model = kDefaultModel;
    std::string version = kDefaultVersion;
    std::string externalIP = kDefaultExternalIP;
    std::string localAddress = kDefaultLocalAddress;
    std::string routerAddress = kDefaultRouterAddress;
    int conflictCode = kDefaultConflictCode;
    int ruleLimit = -1;
    int natpmpLifetimeCap = 0;
    bool listingRefused = false;  // the UPnP table walk gets no answer a client can read  // NAT-PMP grants at most this lifetime; 0 what is asked
    long long bootTime = 0;  // wall-clock second of the last start; 0: 1000 s before the first epoch query
    std::vector<Mapping> table;
    std::vector<Mapping> pending;        // made, but not yet visible to a lookup
    std::map<std::string, Quirk> quirks;  // by QuirkKey
    Ipv6State ipv6;
    // Calls of this transaction, appended to the journal file (the state file holds none).
    std::vector<std::string> calls;
};

// Seconds a fresh router has been up at its first NAT-PMP epoch query.
const long long kFreshUptime = 1000;

// Loads the state under the lock, runs fn and writes the state back. False when the state
// could not be read or written (the platform error is set).
bool Transact(const std::function<void(State &)> &fn);
// Same without writing back.
bool Inspect(const std::function<void(const State &)> &fn);
void RemoveState();
std::vector<std::string> JournalLines();
void ClearJournal();

// "TCP"/"UDP" for "tcp"/"udp" in any case, "" for anything else.
std::string NormalProtocol(const std::string &protocol);
bool SameProtocol(const std::string &a, const std::string &b);
std::string QuirkKey(int port, const std::string &protocol);
Quirk QuirkOf(const State &state, int port, const std::string &protocol);

// The IPv6 part of the state file.
Json::Value Ipv6ToJson(const Ipv6State &state);
Ipv6State Ipv6FromJson(const Json::Value &value);

// Index of the table entry of (external port, protocol), or -1.
int FindMapping(const std::vector<Mapping> &table, int externalPort, const std::string &protocol);
// Whether one more mapping fits under the rule limit.
bool HasRoom(const State &state);

}  // namespace detail
}  // namespace sim
}  // namespace lumo

#endif
