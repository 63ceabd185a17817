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

// One request text and the slots whose router ports it names.
struct RequestText {
    std::string text;
    std::vector<std::pair<PortTestRecord *, int>> slots;
    bool tcp = false;  // names a TCP port (the server holds it until its probes end)
    bool udp = false;  // names a UDP port (the server holds it until the datagrams' repeat)
};
// The request texts for the open slots of the batch, at most LUMO_PF_MAX_REQUEST_PORTS ports each.
std::vector<RequestText> RequestTexts(const Batch &batch);
// Sends one text to the first server address that takes a connection; false when none did.
bool SendRequest(const std::string &text);

// How many requests this device has in progress at the server and started in the last minute,
// as the server counts them, so that no request is sent that the server would refuse. A request
// counts from its sending until the server is done with it: its ports all answered (and, with
// UDP ports, the datagrams' repeat gone out), or else the server's time for a request passed.
class RequestPacer {
public:
    // Milliseconds until another request may go out; 0: now.
    long long WaitMs(long long now);
    // A request went out; its ticket.
    int Sent(long long now, bool tcp, bool udp);
    // Every port of the request was answered at the time.
    void Answered(int ticket, long long now);

private:
    struct InProgress {
        int ticket;
        long long sentAt, freeAt;
        bool udp;
    };
    void Prune(long long now);
    std::vector<InProgress> inProgress_;
    std::vector<long long> sentTimes_;  // within the last minute
    int nextTicket_ = 1;
};
// The tester's pacer: the server's counts outlive one test of this process.
RequestPacer &Pacer();

// Sends the batch's texts as the pacer allows and waits for the server's answers until every
// slot is answered or the wait (counted from the last text sent) is up.
void AskAndWait(Batch &batch, std::vector<RequestText> texts, lumo_test_connection *rgOutStatus, int nOutStatus,
                int waitSeconds);

// Firewall state of one test: the redirect rules' undo list, the server accept rules and the NAT
// modules.
// One redirect rule: op "-I" inserts it first in PREROUTING, "-D" deletes it. The iptables result.
int RunRedirectRule(const char *op, const char *protocol, const std::string &serverHost, const char *hoskPort,
                    const char *localPort);
// Deletes the recorded rules in order, each one tried even after a failure, and empties the list.
void DeleteRedirectRules(VLIBSZLIST *undo, const std::string &serverHost);
void SetServerAcceptRules(const std::vector<std::string> &addresses, bool add);
// Removes the connection-tracking entries of UDP flows from the port-check server's addresses
// (gServerAddr), when the device has the conntrack program.
void ForgetServerUdpFlows();
bool LoadNatModule();
void UnloadNatModule();

}  // namespace portconn

#endif
