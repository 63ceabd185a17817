// Requests to the port-check server: texts of router ports ("-" in front of a UDP port, ","
// between entries), one TCP exchange per text; nothing is read back.
#include "PortConn.hpp"

#include "lumoplatform/lumolog.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

namespace portconn {

namespace {

// Connecting and writing one text may take this long per server address.
const int kExchangeMs = 5000;

// Waits for the events until the deadline; 0 when ready, else the error (ETIMEDOUT on time-out).
int WaitFor(int fd, short events, long long deadline)
{
    for (;;) {
        long long left = deadline - MonotonicMs();
        if (left <= 0)
            return ETIMEDOUT;
        struct pollfd p = {fd, events, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n > 0)
            return 0;
        if (n < 0 && errno != EINTR)
            return errno;
    }
}

// Connects within the deadline; 0 or the error.
int ConnectBounded(int fd, const struct addrinfo *ai, long long deadline)
{
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) == 0)
        return 0;
    if (errno != EINPROGRESS)
        return errno;
    int err = WaitFor(fd, POLLOUT, deadline);
    if (err != 0)
        return err;
    socklen_t len = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
        return errno;
    return err;
}

// Writes the whole text within the deadline; 0 or the error.
int WriteBounded(int fd, const std::string &text, long long deadline)
{
    size_t sent = 0;
    while (sent < text.size()) {
        ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return errno;
        int err = WaitFor(fd, POLLOUT, deadline);
        if (err != 0)
            return err;
    }
    return 0;
}

}  // namespace

long long MonotonicMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::vector<RequestText> RequestTexts(const Batch &batch)
{
    std::vector<RequestText> texts;
    RequestText text;
    int inText = 0;
    for (const BatchRule &rule : batch) {
        const PortTestRecord &r = *rule.record;
        const bool udp = IsUdp(r.szProtocol);
        for (int k = 0; k < LUMO_PF_MAX_PORT_NUM && r.rgSocket[k] != LUMO_PF_SLOT_FREE; ++k) {
            if (r.rgSocket[k] < 0)
                continue;
            if (inText == LUMO_PF_MAX_REQUEST_PORTS) {
                texts.push_back(text);
                text = RequestText();
                inText = 0;
            }
            if (inText > 0)
                text.text += ",";
            if (udp)
                text.text += "-";
            (udp ? text.udp : text.tcp) = true;
            text.text += std::to_string(r.rgRouterPort[k]);
            text.slots.push_back({const_cast<PortTestRecord *>(&r), k});
            ++inText;
        }
    }
    if (inText > 0)
        texts.push_back(text);
    return texts;
}

bool SendRequest(const std::string &text)
{
    for (const struct addrinfo *ai = gServerAddr; ai != nullptr; ai = ai->ai_next) {
        int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
        if (fd < 0) {
            LUMOPFDLog(3, "(%s:%d)create socket failed", LUMO_POS);
            continue;
        }
        long long deadline = MonotonicMs() + kExchangeMs;
        int err = ConnectBounded(fd, ai, deadline);
        if (err != 0) {
            LUMOPFDLog(3, "(%s:%d)connect failed err=%s", LUMO_POS, strerror(err));
            close(fd);
            continue;
        }
        err = WriteBounded(fd, text, deadline);
        close(fd);
        if (err != 0)
            LUMOPFDLog(3, "(%s:%d)send request failed err=%s", LUMO_POS, strerror(err));
        return true;  // the server may hold it even when the write broke off
    }
    LUMOPFDLog(3, "(%s:%d)connect failed", LUMO_POS);
    return false;
}

namespace {

const long long kMinuteMs = 60000;
// The server's end of a request reaches us a round trip after our last answer: room for that.
const long long kGraceMs = 500;

}  // namespace

void RequestPacer::Prune(long long now)
{
    inProgress_.erase(std::remove_if(inProgress_.begin(), inProgress_.end(),
                                     [now](const InProgress &r) { return r.freeAt <= now; }),
                      inProgress_.end());
    sentTimes_.erase(std::remove_if(sentTimes_.begin(), sentTimes_.end(),
                                    [now](long long t) { return now - t >= kMinuteMs; }),
                     sentTimes_.end());
}

long long RequestPacer::WaitMs(long long now)
{
    Prune(now);
    long long wait = 0;
    if (static_cast<int>(inProgress_.size()) >= LUMO_PORTCHECK_REQUESTS_AT_ONCE) {
        long long first = inProgress_.front().freeAt;
        for (const InProgress &r : inProgress_)
            first = std::min(first, r.freeAt);
        wait = first - now;
    }
    if (static_cast<int>(sentTimes_.size()) >= LUMO_PORTCHECK_REQUESTS_PER_MINUTE) {
        long long oldest = *std::min_element(sentTimes_.begin(), sentTimes_.end());
        wait = std::max(wait, oldest + kMinuteMs - now);
    }
    return std::max(wait, 0LL);
}

int RequestPacer::Sent(long long now, bool tcp, bool udp)
{
    // Unanswered, the server ends a request with UDP ports only after the datagrams' repeat, one
    // with TCP ports when its time is up and its last probes have given up.
    long long hold = tcp ? LUMO_PORTCHECK_REQUEST_TIMEOUT_MS + LUMO_PORTCHECK_PROBE_TIMEOUT_MS
                         : LUMO_PORTCHECK_UDP_REPEAT_MS;
    inProgress_.push_back({nextTicket_, now, now + hold + kGraceMs, udp});
    sentTimes_.push_back(now);
    return nextTicket_++;
}

void RequestPacer::Answered(int ticket, long long now)
{
    for (InProgress &r : inProgress_) {
        if (r.ticket != ticket)
            continue;
        // The datagrams' repeat goes out whether or not the first ones arrived.
        long long done = r.udp ? std::max(now, r.sentAt + LUMO_PORTCHECK_UDP_REPEAT_MS) : now;
        r.freeAt = std::min(r.freeAt, done + kGraceMs);
    }
}

RequestPacer &Pacer()
{
    static RequestPacer pacer;
    return pacer;
}

}  // namespace portconn
