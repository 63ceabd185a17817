// Waiting for the port-check server's answers on every open test socket of a batch. poll, not
// select: a batch may hold more than FD_SETSIZE descriptors, or descriptors above it.
#include "PortConn.hpp"

#include "lumoplatform/lumolog.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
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

// Whether an answer came from the port-check server. Redirected traffic keeps its source
// address, so anything else is another host that found the test port, and proves nothing.
bool FromServer(const struct sockaddr_in &peer)
{
    for (const struct addrinfo *ai = gServerAddr; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET)
            continue;
        const struct sockaddr_in *server = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
        if (server->sin_addr.s_addr == peer.sin_addr.s_addr)
            return true;
    }
    char text[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, text, sizeof(text));
    LUMOPFDLog(4, "(%s:%d)answer from %s, not from the port-check server, ignored", LUMO_POS, text);
    return false;
}

enum class Answer { Server, Stranger, Failed };

// Takes one answer off a readable socket.
Answer TakeAnswer(const PortTestRecord &r, int fd)
{
    struct sockaddr_in peer;
    socklen_t len = sizeof(peer);
    memset(&peer, 0, sizeof(peer));
    if (IsUdp(r.szProtocol)) {
        char buf[kDatagramSize];
        if (recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&peer), &len) < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return Answer::Stranger;  // nothing there after all: keep waiting
            LUMOPFDLog(3, "(%s:%d)recvfrom < 0", LUMO_POS);
            return Answer::Failed;
        }
    } else {
        int conn = accept4(fd, reinterpret_cast<struct sockaddr *>(&peer), &len, SOCK_CLOEXEC);
        if (conn < 0) {
            if (errno == EAGAIN || errno == EINTR)
                return Answer::Stranger;
            LUMOPFDLog(3, "(%s:%d)connfd < 0", LUMO_POS);
            return Answer::Failed;
        }
        close(conn);
    }
    return peer.sin_family == AF_INET && FromServer(peer) ? Answer::Server : Answer::Stranger;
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

namespace {

// Takes the answers off every readable socket.
void TakeAnswers(Batch &batch, const std::vector<struct pollfd> &fds, const std::vector<Slot> &slots)
{
    for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0)
            continue;
        PortTestRecord &r = *slots[i].record;
        int k = slots[i].k;
        if (r.rgSocket[k] != fds[i].fd)
            continue;  // closed already by an answer to the same port
        Answer answer = TakeAnswer(r, fds[i].fd);
        if (answer == Answer::Stranger)
            continue;
        if (answer == Answer::Failed) {
            close(fds[i].fd);
            r.rgSocket[k] = LUMO_PF_SLOT_FAILED;
        }
        MarkAnswered(batch, r.szProtocol, r.rgRouterPort[k]);
    }
}

bool AllAnswered(const RequestText &text)
{
    for (const auto &slot : text.slots)
        if (slot.first->rgSocket[slot.second] >= 0)
            return false;
    return true;
}

}  // namespace

void AskAndWait(Batch &batch, std::vector<RequestText> texts, lumo_test_connection *rgOutStatus, int nOutStatus,
                int waitSeconds)
{
    const long long waitMs = static_cast<long long>(waitSeconds) * 1000;
    long long deadline = MonotonicMs() + waitMs;
    RequestPacer &pacer = Pacer();
    std::vector<int> tickets(texts.size(), 0);  // of texts sent and not yet all answered
    size_t next = 0;                             // the first text not sent yet
    std::vector<struct pollfd> fds;
    std::vector<Slot> slots;
    for (;;) {
        long long now = MonotonicMs();
        for (; next < texts.size() && pacer.WaitMs(now) == 0; ++next, now = MonotonicMs()) {
            if (SendRequest(texts[next].text))
                tickets[next] = pacer.Sent(now, texts[next].tcp, texts[next].udp);
            // Every port gets the whole wait from the moment it was asked for.
            deadline = std::max(deadline, now + waitMs);
        }
        Watched(batch, fds, slots);
        if (fds.empty())
            return;
        const bool allSent = next >= texts.size();
        long long timeout = allSent ? deadline - now : std::max(1LL, pacer.WaitMs(now));
        int n = timeout > 0 ? poll(fds.data(), fds.size(), static_cast<int>(std::min(timeout, 3600000LL))) : 0;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            LUMOPFDLog(3, "(%s:%d)select error, reason=%m", LUMO_POS);
            return;
        }
        if (n == 0) {
            if (allSent && MonotonicMs() >= deadline) {
                LUMOPFDLog(6, "(%s:%d)Timeout: port forward test", LUMO_POS);
                return;
            }
            continue;
        }
        TakeAnswers(batch, fds, slots);
        now = MonotonicMs();
        for (size_t t = 0; t < texts.size(); ++t) {
            if (tickets[t] != 0 && AllAnswered(texts[t])) {
                pacer.Answered(tickets[t], now);
                tickets[t] = 0;
            }
        }
        SyncStatuses(batch, rgOutStatus, nOutStatus);
    }
}

}  // namespace portconn
