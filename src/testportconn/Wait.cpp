// Waiting for the port-check server's answers on every open test socket of a batch. poll, not
// select: a batch may hold more than FD_SETSIZE descriptors, or descriptors above it.
#include "PortConn.hpp"

#include "lumoplatform/lumolog.h"

#include <cerrno>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace portconn {

namespace {

const size_t kDatagramSize = 4096;

struct Slot {
    PortTestRecord *record;
    int k;
};

// Every open socket of the batch, with the slot it belongs to.
void Watched(Batch &batch, std::vector<struct pollfd> &fds, std::vector<Slot> &slots)
{
    fds.clear();
    slots.clear();
    for (BatchRule &rule : batch) {
        PortTestRecord &r = *rule.record;
        for (int k = 0; k < LUMO_PF_MAX_PORT_NUM && r.rgSocket[k] != LUMO_PF_SLOT_FREE; ++k) {
            if (r.rgSocket[k] >= 0) {
                fds.push_back({r.rgSocket[k], POLLIN, 0});
                slots.push_back({&r, k});
            }
        }
    }
}

// Takes the server's answer off a readable socket; false when that failed.
bool TakeAnswer(const PortTestRecord &r, int fd)
{
    if (IsUdp(r.szProtocol)) {
        char buf[kDatagramSize];
        if (recvfrom(fd, buf, sizeof(buf), 0, nullptr, nullptr) < 0) {
            LUMOPFDLog(3, "(%s:%d)recvfrom < 0", LUMO_POS);
            return false;
        }
        return true;
    }
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
        LUMOPFDLog(3, "(%s:%d)connfd < 0", LUMO_POS);
        return false;
    }
    close(conn);
    return true;
}

// One answer reaches the router port for every rule of the batch that tests it.
void MarkAnswered(Batch &batch, const char *protocol, int routerPort)
{
    for (BatchRule &rule : batch) {
        PortTestRecord &r = *rule.record;
        if (strcasecmp(r.szProtocol, protocol) != 0)
            continue;
        for (int k = 0; k < LUMO_PF_MAX_PORT_NUM && r.rgSocket[k] != LUMO_PF_SLOT_FREE; ++k) {
            if (r.rgSocket[k] >= 0 && r.rgRouterPort[k] == routerPort) {
                close(r.rgSocket[k]);
                r.rgSocket[k] = LUMO_PF_SLOT_ANSWERED;
            }
        }
    }
}

LUMO_PF_RULE_STATUS RecordStatus(const PortTestRecord &r)
{
    bool open = false;
    for (int k = 0; k < LUMO_PF_MAX_PORT_NUM && r.rgSocket[k] != LUMO_PF_SLOT_FREE; ++k) {
        if (r.rgSocket[k] == LUMO_PF_SLOT_FAILED)
            return LUMO_PF_RULE_STATUS_FAIL;
        if (r.rgSocket[k] >= 0)
            open = true;
    }
    return open ? LUMO_PF_RULE_STATUS_WAITING : LUMO_PF_RULE_STATUS_YES;
}

void SyncStatuses(Batch &batch, lumo_test_connection *rgOutStatus, int nOutStatus)
{
    for (BatchRule &rule : batch) {
        // The rule's own entry as the hint: two rules of one name keep their own verdicts.
        if (SyncRuleStatusWithFindIndex(rgOutStatus, nOutStatus, rule.record->szRuleID, RecordStatus(*rule.record),
                                        rule.index) < 0)
            LUMOPFDLog(3, "(%s:%d)sync status to %s=ruleStatus failed", LUMO_POS, rule.record->szRuleID);
    }
}

}  // namespace

void WaitForAnswers(Batch &batch, lumo_test_connection *rgOutStatus, int nOutStatus, int waitSeconds)
{
    const long long deadline = MonotonicMs() + static_cast<long long>(waitSeconds) * 1000;
    std::vector<struct pollfd> fds;
    std::vector<Slot> slots;
    for (;;) {
        Watched(batch, fds, slots);
        if (fds.empty())
            return;
        long long left = deadline - MonotonicMs();
        int n = left > 0 ? poll(fds.data(), fds.size(), static_cast<int>(left)) : 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            LUMOPFDLog(3, "(%s:%d)select error, reason=%m", LUMO_POS);
            return;
        }
        if (n == 0) {
            LUMOPFDLog(6, "(%s:%d)Timeout: port forward test", LUMO_POS);
            return;
        }
        for (size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].revents == 0)
                continue;
            PortTestRecord &r = *slots[i].record;
            int k = slots[i].k;
            if (r.rgSocket[k] != fds[i].fd)
                continue;  // closed already by an answer to the same port
            if (!TakeAnswer(r, fds[i].fd)) {
                close(fds[i].fd);
                r.rgSocket[k] = LUMO_PF_SLOT_FAILED;
            }
            MarkAnswered(batch, r.szProtocol, r.rgRouterPort[k]);
        }
        SyncStatuses(batch, rgOutStatus, nOutStatus);
    }
}

}  // namespace portconn
