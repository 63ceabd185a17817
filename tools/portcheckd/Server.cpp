/*
 * Runs the whole life of a port check on one epoll loop. An admitted connection becomes a ConnItem
 * that collects text; once the text is complete, a RequestItem replaces it, takes over its
 * admission, sends the UDP datagrams and queues for TCP probes, each a ProbeItem. items_ owns
 * these objects, timers_ orders their deadlines, and turns_ holds the requests with probes left to
 * start. EndConn, EndProbe and MaybeFinish may free what they are given, so a caller must not
 * touch it afterwards. Start has to succeed before Loop runs.
 */
#include "Server.hpp"

#include "ClientTable.hpp"
#include "Log.hpp"
#include "Request.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <deque>
#include <memory>
#include <netinet/in.h>
#include <set>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace portcheck {

namespace {

const char kDatagram[] = "lumoportcheck\n";
const int kUdpResendMs = 1000;
const int kHoldMs = 1000;           // a reached TCP port gets this long to close its side first
const int kAcceptPauseMs = 100;     // after running out of descriptors
// Also the longest time the loop sleeps, since the next sweep bounds every wait.
const int kSweepMs = 10000;
// Kept out of the budget for connections and probes; the listener, the epoll set and the signal
// descriptor come out of it.
const int kFdReserve = 16;

// Milliseconds on the monotonic clock, so setting the system time moves no deadline; 5 s and
// 250000000 ns give 5250.
long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Base of everything that has an event or a deadline. Loop and OnTimeout read kind to pick the
// cast, and the virtual destructor lets Destroy delete through this type.
struct Item {
    enum Kind { Listener, Signals, Conn, Probe, Request } kind;
    explicit Item(Kind k) : kind(k) {}
    virtual ~Item() = default;
    int fd = -1;
    long long deadline = 0;  // 0: none
    uint64_t id = 0;         // never reused, so a late event cannot reach a newer item
};

struct RequestItem;

struct ConnItem : Item {
    ConnItem() : Item(Conn) {}
    Address client, local;
    std::string text;
};

// The request pointer does not own; it stays valid because MaybeFinish keeps a request alive while
// tcpInFlight is above zero.
struct ProbeItem : Item {
    ProbeItem() : Item(Probe) {}
    RequestItem *request = nullptr;
    int port = 0;
    bool holding = false;  // connected; waiting for the peer to close
};

// The inherited fd stays -1, so a request gets no epoll events of its own: its deadline and the
// end of its probes move it on.
struct RequestItem : Item {
    RequestItem() : Item(Request) {}
    ~RequestItem() override
    {
        if (udpFd >= 0)
            close(udpFd);
    }
    Address client;
    Address local;  // where the request came in: every probe and datagram leaves from there
    // The request's own UDP socket: a fresh source port per request, so a device's connection
    // tracking cannot steer the datagrams to where an earlier test's went.
    int udpFd = -1;
    std::vector<int> tcpPorts, udpPorts;
    // Index of the first TCP port not yet started; a request is in turns_ only while this is below
    // tcpPorts.size().
    size_t nextTcp = 0;
    int tcpInFlight = 0;
    bool udpResent = false;
    long long started = 0;
    // Each TCP port ends up in exactly one of the first five counts. udpSent counts datagrams over
    // both rounds, so two UDP ports give up to 4.
    int reached = 0, refused = 0, noAnswer = 0, failed = 0, dropped = 0, udpSent = 0;
};

class Server {
public:
    explicit Server(const Options &o) : opt_(o), clients_(Limits(o)) {}
    ~Server();
    bool Start();
    void Loop();

private:
    void SetDeadline(Item *item, long long deadline);
    void Watch(Item *item, uint32_t events, bool add);
    void Destroy(Item *item);
    void Adopt(Item *item);

    void Accept();
    static ClientLimits Limits(const Options &o);
    void Refuse(int fd, const Address &client, const char *why);
    void OnConn(ConnItem *c, uint32_t events);
    void EndConn(ConnItem *c, const std::string &why);
    void StartRequest(ConnItem *c);
    void SendUdp(RequestItem *r);
    int OpenFrom(const Address &local, int type);
    void RunProbes();
    void StartProbe(RequestItem *r, int port);
    void OnProbe(ProbeItem *p, uint32_t events);
    void EndProbe(ProbeItem *p);
    void MaybeFinish(RequestItem *r);
    void OnTimeout(Item *item);

    Options opt_;
    ClientTable clients_;
    int epfd_ = -1;
    Item listener_{Item::Listener}, signals_{Item::Signals};
    bool acceptPaused_ = false;
    long long acceptResume_ = 0, nextSweep_ = 0;
    bool stop_ = false;
    int probesInFlight_ = 0;
    std::deque<RequestItem *> turns_;  // requests with TCP probes still to start
    // Ordered by deadline, so the first entry is the next one due. An entry must match its item's
    // deadline field, or SetDeadline could not find it to erase; change deadlines only through
    // that method.
    std::set<std::pair<long long, Item *>> timers_;
    std::unordered_map<uint64_t, Item *> items_;
    uint64_t nextId_ = 3;  // 1 and 2: the listener and the signals
    unsigned long long served_ = 0, refusedTotal_ = 0;
};

Server::~Server()
{
    // Requests close their UDP socket in their own destructor, so only the common fd is closed
    // here.
    for (auto &entry : items_) {
        if (entry.second->fd >= 0)
            close(entry.second->fd);
        delete entry.second;
    }
    for (int fd : {listener_.fd, signals_.fd, epfd_})
        if (fd >= 0)
            close(fd);
}

ClientLimits Server::Limits(const Options &o)
{
    ClientLimits l;
    l.maxTotal = o.maxConnections;
    l.maxPerClient = o.maxClientConnections;
    l.maxPerNetwork = o.maxNetworkConnections;
    l.maxPerMinute = o.maxClientRequests;
    return l;
}

// Descriptors for every connection (and its request's UDP socket) and probe the limits allow,
// or smaller limits.
void FitDescriptorLimit(Options &o)
{
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return;
    // Two descriptors per connection, one per probe: the defaults of 512 and 1024 need 2 * 512 +
    // 1024 + 16 = 2064.
    rlim_t need = 2 * static_cast<rlim_t>(o.maxConnections) + static_cast<rlim_t>(o.maxProbes) + kFdReserve;
    if (rl.rlim_cur < need) {
        // The soft limit may rise as far as the hard limit without privileges, so it goes to the
        // need or to that ceiling.
        rl.rlim_cur = rl.rlim_max == RLIM_INFINITY || rl.rlim_max >= need ? need : rl.rlim_max;
        setrlimit(RLIMIT_NOFILE, &rl);
        // Read back because the raise may have failed; what follows must use the limit really in
        // force.
        getrlimit(RLIMIT_NOFILE, &rl);
    }
    if (rl.rlim_cur >= need)
        return;
    // A third goes to probes and the rest, halved, to connections. A limit of 1024 leaves 1008:
    // 336 probes and 336 connections, which with the reserve use exactly 1024. Both are at least
    // 1, and neither option is ever raised.
    long avail = static_cast<long>(rl.rlim_cur) - kFdReserve;
    int probes = static_cast<int>(avail / 3 > 1 ? avail / 3 : 1);
    int conns = static_cast<int>((avail - probes) / 2 > 1 ? (avail - probes) / 2 : 1);
    Log("descriptor limit %ld is below what the limits need (%ld): --max-connections %d and --max-probes %d used",
        static_cast<long>(rl.rlim_cur), static_cast<long>(need), conns < o.maxConnections ? conns : o.maxConnections,
        probes < o.maxProbes ? probes : o.maxProbes);
    if (conns < o.maxConnections)
        o.maxConnections = conns;
    if (probes < o.maxProbes)
        o.maxProbes = probes;
}

// On failure, the descriptors opened so far stay in their fields and the destructor closes them.
bool Server::Start()
{
    signal(SIGPIPE, SIG_IGN);
    struct sockaddr_storage at;
    socklen_t atLen = ListenSockaddr(opt_.listenAddress, opt_.port, at);
    epfd_ = epoll_create1(EPOLL_CLOEXEC);
    listener_.fd = socket(at.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (epfd_ < 0 || listener_.fd < 0) {
        Log("cannot create sockets: %s", strerror(errno));
        return false;
    }
    int one = 1, zero = 0;
    setsockopt(listener_.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    if (at.ss_family == AF_INET6)  // "::" takes IPv4 clients as well, whatever the system default
        setsockopt(listener_.fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof(zero));
    if (bind(listener_.fd, reinterpret_cast<struct sockaddr *>(&at), atLen) != 0 ||
        listen(listener_.fd, 1024) != 0) {
        Log("cannot listen on %s:%d: %s", opt_.listenAddress.c_str(), opt_.port, strerror(errno));
        return false;
    }
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGTERM);
    sigaddset(&mask, SIGINT);
    // A signal must be blocked to be read from the signalfd; unblocked, its default action would
    // end the process before Loop could log and leave.
    sigprocmask(SIG_BLOCK, &mask, nullptr);
    signals_.fd = signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals_.fd < 0) {
        Log("cannot watch signals: %s", strerror(errno));
        return false;
    }
    // The ids come before Watch, which copies them into the epoll data; Adopt starts at 3, so they
    // never clash.
    listener_.id = 1;
    signals_.id = 2;
    Watch(&listener_, EPOLLIN, true);
    Watch(&signals_, EPOLLIN, true);
    nextSweep_ = NowMs() + kSweepMs;
    Log("listening on %s port %d (ports per request %d, per client %d at once and %d a minute, per network %d at "
        "once, %d requests and %d TCP probes at once)",
        opt_.listenAddress.c_str(), opt_.port, opt_.maxPorts, opt_.maxClientConnections, opt_.maxClientRequests,
        opt_.maxNetworkConnections, opt_.maxConnections, opt_.maxProbes);
    return true;
}

// Registers the id rather than the pointer, so Loop can tell that an item is gone. Events are
// level-triggered: whatever a handler leaves unread is reported again.
void Server::Watch(Item *item, uint32_t events, bool add)
{
    struct epoll_event ev;
    memset(&ev, 0, sizeof(ev));
    ev.events = events;
    ev.data.u64 = item->id;
    epoll_ctl(epfd_, add ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, item->fd, &ev);
}

// Replaces the item's deadline, with 0 for none. The old entry is erased first, while the field
// still holds the value it was stored under.
void Server::SetDeadline(Item *item, long long deadline)
{
    if (item->deadline != 0)
        timers_.erase({item->deadline, item});
    item->deadline = deadline;
    if (deadline != 0)
        timers_.insert({deadline, item});
}

void Server::Destroy(Item *item)
{
    // The timer entry holds the raw pointer, so it has to go before the delete.
    SetDeadline(item, 0);
    if (item->fd >= 0)
        close(item->fd);  // also leaves the epoll set
    items_.erase(item->id);
    delete item;
}

// Hands ownership to items_ and gives the id that Watch will register, so it must be called before
// Watch.
void Server::Adopt(Item *item)
{
    item->id = nextId_++;
    items_[item->id] = item;
}

// For clients that were not admitted, hence no Finished call here. The client gets no reply, just
// the close; NoteRefusal decides whether this refusal is logged and supplies the count.
void Server::Refuse(int fd, const Address &client, const char *why)
{
    close(fd);
    ++refusedTotal_;
    int count = 0;
    if (clients_.NoteRefusal(client, NowMs(), count))
        Log("client %s refused: %s (%d refused since the last report)", client.Text().c_str(), why, count);
}

void Server::Accept()
{
    for (;;) {
        struct sockaddr_storage peer;
        socklen_t len = sizeof(peer);
        int fd = accept4(listener_.fd, reinterpret_cast<struct sockaddr *>(&peer), &len,
                         SOCK_NONBLOCK | SOCK_CLOEXEC);
        // An empty queue is the normal way out of the loop; after other errors the listener is
        // reported again if clients are still waiting.
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                // Out of descriptors: stop taking connections for a moment rather than spin.
                Log("accept: %s; pausing for %d ms", strerror(errno), kAcceptPauseMs);
                // With no events asked for, the listener stays in the epoll set but is quiet; left
                // as it was, it would wake the loop at once again and again. Loop turns it back on
                // at acceptResume_.
                Watch(&listener_, 0, false);
                acceptPaused_ = true;
                acceptResume_ = NowMs() + kAcceptPauseMs;
            }
            return;
        }
        struct sockaddr_storage local;
        socklen_t localLen = sizeof(local);
        // The local address is needed even when listening on a wildcard: it tells which address
        // this client reached, and the probes leave from that one.
        if ((peer.ss_family != AF_INET && peer.ss_family != AF_INET6) ||
            getsockname(fd, reinterpret_cast<struct sockaddr *>(&local), &localLen) != 0) {
            close(fd);
            continue;
        }
        Address client = Address::FromSockaddr(peer);
        // An admission must be given back with exactly one Finished call, made by EndConn for a
        // refused request or by MaybeFinish for one that ran.
        Admission a = clients_.Admit(client, NowMs());
        if (a != Admission::Admitted) {
            Refuse(fd, client, AdmissionText(a));
            continue;
        }
        ConnItem *c = new ConnItem;
        c->fd = fd;
        c->client = client;
        c->local = Address::FromSockaddr(local);
        Adopt(c);
        Watch(c, EPOLLIN | EPOLLRDHUP, true);
        SetDeadline(c, NowMs() + opt_.readTimeoutMs);
        if (opt_.verbose)
            Log("client %s connected", client.Text().c_str());
    }
}

void Server::EndConn(ConnItem *c, const std::string &why)
{
    ++refusedTotal_;
    Log("client %s: request refused: %s", c->client.Text().c_str(), why.c_str());
    // Finished needs the address inside c, so it comes before Destroy.
    clients_.Finished(c->client);
    Destroy(c);
}

// Reads until the line end, the end of the stream, an error or no more data for now. Each path
// that ends the connection returns at once, since c is gone by then.
void Server::OnConn(ConnItem *c, uint32_t events)
{
    (void)events;
    char buf[512];
    for (;;) {
        ssize_t n = read(c->fd, buf, sizeof(buf));
        if (n > 0) {
            c->text.append(buf, static_cast<size_t>(n));
            size_t nl = c->text.find('\n');
            // The limit holds for the text up to its line end, however the bytes arrived.
            size_t length = nl != std::string::npos ? nl + 1 : c->text.size();
            if (length > kMaxRequestBytes) {
                EndConn(c, "longer than " + std::to_string(kMaxRequestBytes) + " bytes");
                return;
            }
            if (nl != std::string::npos) {
                // Bytes after the first line end are thrown away, so a connection carries one
                // request.
                c->text.resize(nl + 1);
                StartRequest(c);
                return;
            }
            continue;
        }
        // A client that closes its sending side without a line end has finished its text too; if
        // it sent nothing, the parser refuses it as empty.
        if (n == 0) {
            StartRequest(c);
            return;
        }
        if (errno == EAGAIN || errno == EINTR)
            return;
        EndConn(c, std::string("read failed: ") + strerror(errno));
        return;
    }
}

// Turns a complete text into a request, or ends the connection with the parser's reason.
void Server::StartRequest(ConnItem *c)
{
    std::vector<PortEntry> entries;
    std::string why;
    if (ParseRequest(c->text, opt_.maxPorts, entries, why) != ParseResult::Ok) {
        EndConn(c, why);
        return;
    }
    RequestItem *r = new RequestItem;
    r->client = c->client;
    r->local = c->local;
    r->started = NowMs();
    for (const PortEntry &e : entries)
        (e.udp ? r->udpPorts : r->tcpPorts).push_back(e.port);
    // The connection's work is done; the admission now belongs to the request.
    Destroy(c);
    Adopt(r);
    // With UDP ports the first deadline is the resend, 1000 ms after the start, and OnTimeout then
    // sets the final one; without them the final one applies from the beginning.
    SetDeadline(r, r->started + (r->udpPorts.empty() ? opt_.requestTimeoutMs : kUdpResendMs));
    SendUdp(r);
    if (!r->tcpPorts.empty())
        turns_.push_back(r);
    RunProbes();
    // Needed for a request whose probes all ended inside connect, as no later event would finish
    // it. r is still valid, because RunProbes ends no request.
    MaybeFinish(r);
}

// A socket of the type bound to the local address (any port), or -1.
int Server::OpenFrom(const Address &local, int type)
{
    int fd = socket(local.family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    if (type == SOCK_STREAM)  // the port is chosen at connect: bind does not use one up per probe
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof(one));
    struct sockaddr_storage from;
    // Port 0 lets the system choose the source port.
    socklen_t len = local.ToSockaddr(0, from);
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&from), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void Server::SendUdp(RequestItem *r)
{
    if (r->udpPorts.empty())
        return;
    // The second round reuses the socket of the first, so both datagrams leave from the same port;
    // if opening failed the first time, it is tried again.
    if (r->udpFd < 0)
        r->udpFd = OpenFrom(r->local, SOCK_DGRAM);
    if (r->udpFd < 0) {
        Log("client %s: no UDP socket: %s", r->client.Text().c_str(), strerror(errno));
        return;
    }
    struct sockaddr_storage to;
    for (int port : r->udpPorts) {
        socklen_t len = r->client.ToSockaddr(port, to);
        // The size leaves out the terminating null byte. A failed send is merely not counted, and
        // the other ports still get theirs.
        if (sendto(r->udpFd, kDatagram, sizeof(kDatagram) - 1, 0, reinterpret_cast<struct sockaddr *>(&to), len) >=
            0)
            ++r->udpSent;
    }
}

// Starts one port per request in turn, so a long list cannot hold up a short one: with 80 and 81
// queued for one request and 443 for the next, the order is 80, 443, 81. It stops when the probe
// budget is used up and is called again after each batch of events.
void Server::RunProbes()
{
    while (probesInFlight_ < opt_.maxProbes && !turns_.empty()) {
        RequestItem *r = turns_.front();
        turns_.pop_front();
        StartProbe(r, r->tcpPorts[r->nextTcp++]);
        if (r->nextTcp < r->tcpPorts.size())
            turns_.push_back(r);
    }
}

// A probe that fails at once is only counted: it makes no ProbeItem and takes nothing from the
// budget.
void Server::StartProbe(RequestItem *r, int port)
{
    int fd = OpenFrom(r->local, SOCK_STREAM);
    if (fd < 0) {
        ++r->failed;
        return;
    }
    struct sockaddr_storage to;
    socklen_t len = r->client.ToSockaddr(port, to);  // only ever the requester
    int ret = connect(fd, reinterpret_cast<struct sockaddr *>(&to), len);
    // An immediate success goes the same way as a pending connect, since the socket is then
    // reported writable and OnProbe counts it.
    if (ret != 0 && errno != EINPROGRESS) {
        if (errno == ECONNREFUSED)
            ++r->refused;
        else
            ++r->failed;
        close(fd);
        return;
    }
    ProbeItem *p = new ProbeItem;
    p->fd = fd;
    p->request = r;
    p->port = port;
    Adopt(p);
    ++probesInFlight_;
    ++r->tcpInFlight;
    Watch(p, EPOLLOUT, true);
    SetDeadline(p, NowMs() + opt_.probeTimeoutMs);
}

void Server::EndProbe(ProbeItem *p)
{
    RequestItem *r = p->request;
    --probesInFlight_;
    --r->tcpInFlight;
    // r was copied out of p beforehand because this frees p; both counters are already down, so
    // MaybeFinish sees whether this was the last probe.
    Destroy(p);
    MaybeFinish(r);
}

// Called twice for a port that is reached: first with the result of the connect, then when the
// peer closes or sends something.
void Server::OnProbe(ProbeItem *p, uint32_t events)
{
    if (p->holding) {
        EndProbe(p);  // the peer closed (or sent something): done
        return;
    }
    (void)events;
    int err = 0;
    socklen_t len = sizeof(err);
    // Writable only means that the connect is over; SO_ERROR tells how it ended.
    getsockopt(p->fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) {
        // Other errors, such as an unreachable host, count as no answer together with timeouts.
        if (err == ECONNREFUSED)
            ++p->request->refused;
        else
            ++p->request->noAnswer;
        EndProbe(p);
        return;
    }
    ++p->request->reached;
    // Let the device close first, so the closing state stays on its side.
    p->holding = true;
    // A connected socket is nearly always writable, so keeping EPOLLOUT would end the hold at
    // once.
    Watch(p, EPOLLIN | EPOLLRDHUP, false);
    // Replaces the connect deadline. A held probe still counts against the budget, for up to
    // another 1000 ms.
    SetDeadline(p, NowMs() + kHoldMs);
}

// Ends the request once no TCP port is waiting or in flight and the UDP resend is done; otherwise
// does nothing, so it may be called after any step. A request with UDP ports therefore lasts at
// least until its resend.
void Server::MaybeFinish(RequestItem *r)
{
    bool tcpDone = r->nextTcp >= r->tcpPorts.size() && r->tcpInFlight == 0;
    bool udpDone = r->udpPorts.empty() || r->udpResent;
    if (!tcpDone || !udpDone)
        return;
    ++served_;
    Log("client %s: %zu tcp (%d reached, %d refused, %d no answer, %d failed, %d dropped), %zu udp (%d datagrams) in "
        "%lld ms",
        r->client.Text().c_str(), r->tcpPorts.size(), r->reached, r->refused, r->noAnswer, r->failed,
        r->dropped, r->udpPorts.size(), r->udpSent, NowMs() - r->started);
    clients_.Finished(r->client);
    Destroy(r);
}

// Loop has already cleared the item's deadline, so a case that wants another one must set it.
void Server::OnTimeout(Item *item)
{
    switch (item->kind) {
    case Item::Conn:
        EndConn(static_cast<ConnItem *>(item), "not complete within " + std::to_string(opt_.readTimeoutMs) + " ms");
        break;
    case Item::Probe: {
        ProbeItem *p = static_cast<ProbeItem *>(item);
        // A held probe was counted as reached when it connected; running out of hold time adds
        // nothing.
        if (!p->holding)
            ++p->request->noAnswer;
        EndProbe(p);
        break;
    }
    case Item::Request: {
        RequestItem *r = static_cast<RequestItem *>(item);
        if (!r->udpPorts.empty() && !r->udpResent) {
            // UDP may be lost on the way: every datagram goes out a second time.
            SendUdp(r);
            r->udpResent = true;
            // Counted from the start of the request, so the resend does not lengthen the total
            // time.
            SetDeadline(r, r->started + opt_.requestTimeoutMs);
            MaybeFinish(r);
            return;
        }
        // Out of time: probes not started are dropped; those in flight end by their own deadline.
        SetDeadline(r, 0);
        // With 10 ports and nextTcp at 6, 4 are dropped. Moving nextTcp to the end leaves only the
        // probes in flight for MaybeFinish to wait for.
        r->dropped += static_cast<int>(r->tcpPorts.size() - r->nextTcp);
        r->nextTcp = r->tcpPorts.size();
        // The request must leave the queue, or RunProbes would index past its ports or use it
        // after it was freed.
        for (auto it = turns_.begin(); it != turns_.end(); ++it)
            if (*it == r) {
                turns_.erase(it);
                break;
            }
        MaybeFinish(r);
        break;
    }
    default:
        break;
    }
}

void Server::Loop()
{
    std::vector<struct epoll_event> events(256);
    while (!stop_) {
        long long now = NowMs();
        // Sleeps until the earliest of the sweep, the first deadline and the end of an accept
        // pause; one already past gives a wait of 0.
        long long next = nextSweep_;
        if (!timers_.empty() && timers_.begin()->first < next)
            next = timers_.begin()->first;
        if (acceptPaused_ && acceptResume_ < next)
            next = acceptResume_;
        int wait = next > now ? static_cast<int>(next - now) : 0;
        int n = epoll_wait(epfd_, events.data(), static_cast<int>(events.size()), wait);
        // An interrupted wait is no error: n is -1, the event loop is skipped and the timers still
        // run.
        if (n < 0 && errno != EINTR) {
            Log("epoll_wait: %s", strerror(errno));
            return;
        }
        for (int i = 0; i < n; ++i) {
            uint64_t id = events[static_cast<size_t>(i)].data.u64;
            uint32_t ev = events[static_cast<size_t>(i)].events;
            Item *item = id == listener_.id ? &listener_ : id == signals_.id ? &signals_ : nullptr;
            if (item == nullptr) {
                // An earlier event of this batch may have ended the item.
                auto it = items_.find(id);
                if (it == items_.end())
                    continue;
                item = it->second;
            }
            if (item == &listener_)
                Accept();
            else if (item == &signals_) {
                struct signalfd_siginfo si;
                if (read(signals_.fd, &si, sizeof(si)) == static_cast<ssize_t>(sizeof(si))) {
                    Log("signal %u: stopping", si.ssi_signo);
                    stop_ = true;
                }
            } else if (item->kind == Item::Conn)
                OnConn(static_cast<ConnItem *>(item), ev);
            else if (item->kind == Item::Probe)
                OnProbe(static_cast<ProbeItem *>(item), ev);
        }
        now = NowMs();
        // The first entry is looked up anew each time, because OnTimeout may add or remove others.
        // Clearing the deadline first takes the entry out, so the loop moves forward.
        while (!timers_.empty() && timers_.begin()->first <= now) {
            Item *item = timers_.begin()->second;
            SetDeadline(item, 0);
            OnTimeout(item);
        }
        // Probes that ended above gave back budget but started nothing themselves; waiting
        // requests get it here.
        RunProbes();
        if (acceptPaused_ && now >= acceptResume_) {
            acceptPaused_ = false;
            Watch(&listener_, EPOLLIN, false);
        }
        if (now >= nextSweep_) {
            clients_.Sweep(now);
            nextSweep_ = now + kSweepMs;
        }
    }
    // The refused count covers both clients turned away at accept and requests ended by EndConn.
    Log("served %llu requests, refused %llu", served_, refusedTotal_);
}

}  // namespace

socklen_t ListenSockaddr(const std::string &address, int port, struct sockaddr_storage &out)
{
    Address a;
    if (inet_pton(AF_INET, address.c_str(), a.bytes) != 1) {
        a.family = AF_INET6;
        if (inet_pton(AF_INET6, address.c_str(), a.bytes) != 1)
            a.family = AF_INET;  // refused by the options already; the wildcard then
    }
    return a.ToSockaddr(port, out);
}

// Takes the options by value so the limits can be lowered on its own copy. That must happen before
// the Server is built, as its constructor copies them and derives the client limits from them.
int RunServer(Options options)
{
    FitDescriptorLimit(options);
    Server server(options);
    if (!server.Start())
        return 1;
    server.Loop();
    return 0;
}

}  // namespace portcheck
