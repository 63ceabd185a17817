/*
 * Decides whether a client's request may start, counting requests in progress overall, per address
 * and per network, and admissions per address over a sliding minute. Callers pass the time in
 * milliseconds, which must come from one clock that does not run backwards. Each admission is to
 * be matched by one Finished call for the same address, and Sweep has to be called now and then to
 * drop idle addresses.
 */
#include "ClientTable.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace portcheck {

namespace {
const long long kMinuteMs = 60000;
const int kIpv4NetworkBytes = 3;  // /24
const int kIpv6NetworkBytes = 7;  // /56
}  // namespace

// Any family but AF_INET is read as IPv6, so callers must pass one of the two.
Address Address::FromSockaddr(const struct sockaddr_storage &ss)
{
    Address a;
    if (ss.ss_family == AF_INET) {
        const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(&ss);
        memcpy(a.bytes, &sin->sin_addr, 4);
        return a;
    }
    const struct sockaddr_in6 *sin6 = reinterpret_cast<const struct sockaddr_in6 *>(&ss);
    // A socket serving both families reports an IPv4 peer as ::ffff:a.b.c.d. Taking the last four
    // bytes gives that host one entry however it connects.
    if (IN6_IS_ADDR_V4MAPPED(&sin6->sin6_addr)) {
        memcpy(a.bytes, sin6->sin6_addr.s6_addr + 12, 4);
        return a;
    }
    a.family = AF_INET6;
    memcpy(a.bytes, sin6->sin6_addr.s6_addr, 16);
    return a;
}

socklen_t Address::ToSockaddr(int port, struct sockaddr_storage &out) const
{
    memset(&out, 0, sizeof(out));
    if (family == AF_INET) {
        struct sockaddr_in *sin = reinterpret_cast<struct sockaddr_in *>(&out);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(static_cast<uint16_t>(port));
        memcpy(&sin->sin_addr, bytes, 4);
        return sizeof(*sin);
    }
    struct sockaddr_in6 *sin6 = reinterpret_cast<struct sockaddr_in6 *>(&out);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    memcpy(sin6->sin6_addr.s6_addr, bytes, 16);
    return sizeof(*sin6);
}

Address Address::Network() const
{
    Address n = *this;
    int keep = family == AF_INET ? kIpv4NetworkBytes : kIpv6NetworkBytes;
    memset(n.bytes + keep, 0, sizeof(n.bytes) - static_cast<size_t>(keep));
    return n;
}

// The first byte, 4 or 6, keeps the families apart. The key is binary and may contain zero bytes,
// so it is not for printing.
std::string Address::Key() const
{
    std::string key(1, static_cast<char>(family == AF_INET ? 4 : 6));
    key.append(reinterpret_cast<const char *>(bytes), family == AF_INET ? 4 : 16);
    return key;
}

std::string Address::Text() const
{
    char text[INET6_ADDRSTRLEN];
    return inet_ntop(family, bytes, text, sizeof(text)) ? text : "?";
}

const char *AdmissionText(Admission a)
{
    switch (a) {
    case Admission::Admitted:
        return "admitted";
    case Admission::ServerBusy:
        return "server busy";
    case Admission::TooManyAtOnce:
        return "too many requests at once";
    case Admission::TooManyFromNetwork:
        return "too many requests at once from its network";
    case Admission::TooManyPerMinute:
        return "too many requests per minute";
    }
    return "?";
}

// Times are appended in order, so the oldest is in front and the loop can stop at the first recent
// one. An admission exactly 60000 ms old no longer counts.
void ClientTable::Prune(Client &c, long long nowMs)
{
    while (!c.recent.empty() && nowMs - c.recent.front() >= kMinuteMs)
        c.recent.pop_front();
}

// Nothing is counted until every check has passed, so a refusal leaves the counters as they were.
// The total is checked first, before the address gets an entry, so a full server does not grow the
// table here.
Admission ClientTable::Admit(const Address &address, long long nowMs)
{
    if (total_ >= limits_.maxTotal)
        return Admission::ServerBusy;
    Client &c = clients_[address.Key()];
    Prune(c, nowMs);
    if (c.active >= limits_.maxPerClient)
        return Admission::TooManyAtOnce;
    // Uses find so that a refusal creates no network entry; Sweep does not visit this map.
    auto network = networks_.find(address.Network().Key());
    if (network != networks_.end() && network->second >= limits_.maxPerNetwork)
        return Admission::TooManyFromNetwork;
    if (static_cast<int>(c.recent.size()) >= limits_.maxPerMinute)
        return Admission::TooManyPerMinute;
    c.recent.push_back(nowMs);
    ++c.active;
    ++networks_[address.Network().Key()];
    ++total_;
    return Admission::Admitted;
}

// A call for an address with nothing in progress is ignored, which keeps the counts from going
// negative. A second call for one request would release the slot of another from that address.
void ClientTable::Finished(const Address &address)
{
    auto it = clients_.find(address.Key());
    if (it == clients_.end() || it->second.active <= 0)
        return;
    --it->second.active;
    --total_;
    auto network = networks_.find(address.Network().Key());
    if (network != networks_.end() && --network->second <= 0)
        networks_.erase(network);
}

// With refusals at 0, 10, 20 and 61 seconds, the first returns true with 1, the next two return
// false, and the last returns true with 3. The output is left untouched on false.
bool ClientTable::NoteRefusal(const Address &address, long long nowMs, int &refusedSinceLog)
{
    Client &c = clients_[address.Key()];
    ++c.refusedSinceLog;
    if (c.lastRefusalLog >= 0 && nowMs - c.lastRefusalLog < kMinuteMs)
        return false;
    refusedSinceLog = c.refusedSinceLog;
    c.refusedSinceLog = 0;
    c.lastRefusalLog = nowMs;
    return true;
}

void ClientTable::Sweep(long long nowMs)
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client &c = it->second;
        Prune(c, nowMs);
        // An address with a recently logged refusal is kept, as a fresh entry would log again
        // within the same minute.
        bool quiet = c.lastRefusalLog < 0 || nowMs - c.lastRefusalLog >= kMinuteMs;
        if (c.active == 0 && c.recent.empty() && quiet)
            it = clients_.erase(it);
        else
            ++it;
    }
}

}  // namespace portcheck
