// Pieces of the port connection tester shared by its files (internal linkage in spirit: only
// the tester uses them).
#ifndef LUMOPORTMAP_SRC_TESTPORTCONN_PORTCONN_HPP
#define LUMOPORTMAP_SRC_TESTPORTCONN_PORTCONN_HPP

#include "lumoportmap/PortConnTest.h"
#include "lumoplatform/VlibcPtr.hpp"
#include "lumoplatform/vlibc.h"

#include <memory>
#include <netdb.h>
#include <set>
#include <string>
#include <vector>

// Process-wide state of the tester (one test at a time per process).
extern struct addrinfo *gServerAddr;
extern int nextTestPort;

namespace portconn {

// One rule of the current batch with the index of its entry in the caller's array.
struct BatchRule {
    std::unique_ptr<PortTestRecord> record;
    int index = 0;
};
using Batch = std::vector<BatchRule>;

long long MonotonicMs();
bool IsTcp(const char *protocol);
bool IsUdp(const char *protocol);

// Opens the rule's test sockets and their redirect rules (recorded in undo); null (logged) on
// failure, with every socket of the rule closed.
std::unique_ptr<PortTestRecord> MakeTestPorts(LUMO_PF_CONF *rule, const std::string &serverHost, VLIBSZLIST *undo);
void CloseRecordSockets(PortTestRecord &record);
// The (protocol in lower case, device port) pairs a rule tests; empty for a rule whose ports
// cannot be read (it fails when its test ports are made).
using DevicePortSet = std::set<std::pair<std::string, int>>;
DevicePortSet DevicePorts(LUMO_PF_CONF *rule);

// The request texts for the open slots of the batch, at most LUMO_PF_MAX_REQUEST_PORTS ports each.
std::vector<std::string> RequestTexts(const Batch &batch);
// Sends one text to the first server address that takes a connection.
void SendRequest(const std::string &text);
// Waits for the server's answers until every slot is answered or the time is up.
void WaitForAnswers(Batch &batch, lumo_test_connection *rgOutStatus, int nOutStatus, int waitSeconds);

// Firewall state of one test: the redirect rules' undo list, the server accept rules and the NAT
// modules.
// One redirect rule: op "-I" inserts it first in PREROUTING, "-D" deletes it. The iptables result.
int RunRedirectRule(const char *op, const char *protocol, const std::string &serverHost, const char *hoskPort,
                    const char *localPort);
// Deletes the recorded rules in order, stopping at the first that fails, and empties the list.
void DeleteRedirectRules(VLIBSZLIST *undo, const std::string &serverHost);
void SetServerAcceptRules(const std::vector<std::string> &addresses, bool add);
bool LoadNatModule();
void UnloadNatModule();

}  // namespace portconn

#endif
