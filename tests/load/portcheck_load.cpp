// Load client for portcheckd on loopback: many clients at once, each from its own 127.x.y.z
// address, each asking for its own ports and listening for them on that address. Also an
// optional flooding client that opens many requests at once, and an optional attack from many
// addresses of one network, each asking for four requests of 125 ports whose SYNs are dropped (so
// every probe lasts its whole time). Bounded in count and time; prints one line of figures and
// exits 0 when every well-behaved client got every port.
//
// portcheck_load SERVER_PORT CLIENTS PORTS_PER_CLIENT FIRST_PORT TIMEOUT_MS [FLOOD_CONNECTIONS
//                [ATTACK_ADDRESSES]]
#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

long long NowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Client k speaks from 127.(1 + k / 250).(k % 250).1, each from a network (/24) of its own; the
// flood from 127.3.0.1 (beyond 250 clients, the flood shares the network of client 500); the
// attack from 127.4.0.1 onwards, all of one network.
in_addr_t ClientAddress(int k) { return htonl((127u << 24) | (unsigned(1 + k / 250) << 16) | (unsigned(k % 250) << 8) | 1u); }
in_addr_t FloodAddress() { return htonl((127u << 24) | (3u << 16) | 1u); }
in_addr_t AttackAddress(int a) { return htonl((127u << 24) | (4u << 16) | unsigned(a + 1)); }
// Below the server's and the clients' ports and the ephemeral range; moved on when taken.
const int kAttackPorts = 125, kAttackRequestsEach = 4;
int attackFirstPort = 10000;

bool IsUdpSlot(int i) { return i % 5 == 4; }  // one port in five is UDP

struct Listener {
    int client;
    int slot;
    bool udp;
};

struct Client {
    std::vector<bool> got;
    int missing = 0;
    long long doneAt = 0;
};

sockaddr_in Address(in_addr_t a, int port)
{
    sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = a;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return sin;
}

int BoundSocket(int type, in_addr_t a, int port)
{
    int fd = socket(AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in sin = Address(a, port);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof(sin)) != 0 || (type == SOCK_STREAM && listen(fd, 256) != 0)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Sends one request text from the address; false when the connection or the write failed.
bool SendRequest(in_addr_t from, int serverPort, const std::string &text)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in src = Address(from, 0), dst = Address(htonl(INADDR_LOOPBACK), serverPort);
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
    bool ok = fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&src), sizeof(src)) == 0 &&
              connect(fd, reinterpret_cast<sockaddr *>(&dst), sizeof(dst)) == 0 &&
              send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
    if (fd >= 0)
        close(fd);
    return ok;
}

// Listeners whose accept queue is full and never taken: the kernel drops further SYNs to them, as
// a firewall that drops would. Kept open until the process ends.
bool MakeTarpitsAt(int first, std::vector<int> &fds)
{
    for (int i = 0; i < kAttackPorts; ++i) {
        int l = BoundSocket(SOCK_STREAM, htonl(INADDR_ANY), first + i);
        if (l >= 0)
            fds.push_back(l);
        if (l < 0 || listen(l, 0) != 0)
            return false;
        for (int n = 0; n < 2; ++n) {  // fills the queue; later handshakes are dropped
            int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in to = Address(htonl(INADDR_LOOPBACK), first + i);
            connect(c, reinterpret_cast<sockaddr *>(&to), sizeof(to));
            fds.push_back(c);
        }
    }
    return true;
}

bool MakeTarpits()
{
    for (int first = 10000; first < 20000; first += 1000) {
        std::vector<int> fds;
        if (MakeTarpitsAt(first, fds)) {
            attackFirstPort = first;
            usleep(200000);
            return true;
        }
        for (int fd : fds)
            close(fd);
    }
    return false;
}

// The attack: every address sends its requests at once; the number the server took the text of.
int RunAttack(int nAddresses, int serverPort)
{
    std::string text;
    for (int i = 0; i < kAttackPorts; ++i)
        text += (i ? "," : "") + std::to_string(attackFirstPort + i);
    int sent = 0;
    for (int a = 0; a < nAddresses; ++a)
        for (int r = 0; r < kAttackRequestsEach; ++r)
            sent += SendRequest(AttackAddress(a), serverPort, text) ? 1 : 0;
    return sent;
}

struct Figures {
    int complete = 0, sendFailures = 0, floodSent = 0;
    long long hits = 0, duplicates = 0;
    std::vector<long long> done;  // completion times of complete clients
};

// One worker: clients [first, last) (and the flood when asked); a descriptor limit applies per
// process, so the clients are spread over several.
Figures RunClients(int first, int last, int nPorts, int firstPort, int serverPort, int timeoutMs, int nFlood,
                   int readyFd, int goFd)
{
    Figures fig;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    std::vector<Listener> listeners;
    std::vector<int> fds;
    std::vector<Client> clients(static_cast<size_t>(last - first));
    for (int k = first; k < last; ++k) {
        Client &c = clients[static_cast<size_t>(k - first)];
        c.got.assign(static_cast<size_t>(nPorts), false);
        c.missing = nPorts;
        for (int i = 0; i < nPorts; ++i) {
            bool udp = IsUdpSlot(i);
            int fd = BoundSocket(udp ? SOCK_DGRAM : SOCK_STREAM, ClientAddress(k), firstPort + i);
            if (fd < 0) {
                fprintf(stderr, "cannot listen on client %d port %d: %s\n", k, firstPort + i, strerror(errno));
                _exit(1);
            }
            epoll_event ev;
            ev.events = EPOLLIN;
            ev.data.u64 = listeners.size();
            epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
            listeners.push_back({k - first, i, udp});
            fds.push_back(fd);
        }
    }
    std::string text;
    for (int i = 0; i < nPorts; ++i)
        text += (i ? "," : "") + std::string(IsUdpSlot(i) ? "-" : "") + std::to_string(firstPort + i);
    char byte = 'r';
    if (write(readyFd, &byte, 1) != 1 || read(goFd, &byte, 1) != 1)
        _exit(1);

    const long long start = NowMs();
    // The flood first: it must not delay the others.
    for (int f = 0; f < nFlood; ++f)
        fig.floodSent += SendRequest(FloodAddress(), serverPort, text) ? 1 : 0;
    for (int k = first; k < last; ++k)
        if (!SendRequest(ClientAddress(k), serverPort, text))
            ++fig.sendFailures;
    std::vector<epoll_event> events(1024);
    const int n = last - first;
    while (fig.complete < n && NowMs() - start < timeoutMs) {
        int ready = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int e = 0; e < ready; ++e) {
            size_t idx = events[static_cast<size_t>(e)].data.u64;
            const Listener &l = listeners[idx];
            char buf[64];
            for (;;) {
                if (l.udp) {
                    if (recv(fds[idx], buf, sizeof(buf), 0) < 0)
                        break;
                } else {
                    int c = accept4(fds[idx], nullptr, nullptr, SOCK_CLOEXEC);
                    if (c < 0)
                        break;
                    close(c);
                }
                Client &cl = clients[static_cast<size_t>(l.client)];
                if (cl.got[static_cast<size_t>(l.slot)]) {
                    ++fig.duplicates;
                    continue;
                }
                cl.got[static_cast<size_t>(l.slot)] = true;
                ++fig.hits;
                if (--cl.missing == 0) {
                    fig.done.push_back(NowMs() - start);
                    ++fig.complete;
                }
            }
        }
    }
    for (int fd : fds)
        close(fd);
    close(ep);
    return fig;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 6) {
        fprintf(stderr, "usage: %s SERVER_PORT CLIENTS PORTS_PER_CLIENT FIRST_PORT TIMEOUT_MS [FLOOD]\n", argv[0]);
        return 2;
    }
    const int serverPort = atoi(argv[1]), nClients = atoi(argv[2]), nPorts = atoi(argv[3]),
              firstPort = atoi(argv[4]), timeoutMs = atoi(argv[5]), nFlood = argc > 6 ? atoi(argv[6]) : 0,
              nAttack = argc > 7 ? atoi(argv[7]) : 0;
    if (nClients < 1 || nClients > 60000 || nPorts < 1 || nPorts > 125 || firstPort < 1 ||
        firstPort + nPorts > 65536 || timeoutMs < 1 || timeoutMs > 600000 || nFlood < 0 || nFlood > 1000 ||
        nAttack < 0 || nAttack > 250 || (nAttack > 0 && firstPort < 20000)) {
        fprintf(stderr, "bad arguments\n");
        return 2;
    }
    const int kPerWorker = 25;
    const int nWorkers = (nClients + kPerWorker - 1) / kPerWorker;
    int ready[2], go[2], results[2];
    if (pipe(ready) != 0 || pipe(go) != 0 || pipe(results) != 0)
        return 1;
    // The attack goes first, from a process of its own, and has taken what it could before the
    // well-behaved clients start.
    int attackSent = 0;
    if (nAttack > 0) {
        if (!MakeTarpits()) {
            fprintf(stderr, "cannot set up the dropping ports of the attack: %s\n", strerror(errno));
            return 1;
        }
        attackSent = RunAttack(nAttack, serverPort);
        usleep(300000);
    }
    std::vector<pid_t> pids;
    for (int w = 0; w < nWorkers; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            Figures f = RunClients(w * kPerWorker, std::min(nClients, (w + 1) * kPerWorker), nPorts, firstPort,
                                   serverPort, timeoutMs, w == 0 ? nFlood : 0, ready[1], go[0]);
            std::string line = std::to_string(f.complete) + " " + std::to_string(f.sendFailures) + " " +
                               std::to_string(f.floodSent) + " " + std::to_string(f.hits) + " " +
                               std::to_string(f.duplicates);
            for (long long t : f.done)
                line += " " + std::to_string(t);
            line += "\n";
            // One write per worker; the parent reads until every worker has closed the pipe.
            if (write(results[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                _exit(1);
            _exit(0);
        }
        pids.push_back(pid);
    }
    close(ready[1]);
    close(results[1]);
    char byte;
    for (int w = 0; w < nWorkers; ++w)
        if (read(ready[0], &byte, 1) != 1) {
            fprintf(stderr, "a worker could not set up its listeners\n");
            return 1;
        }
    std::string go_bytes(static_cast<size_t>(nWorkers), 'g');
    if (write(go[1], go_bytes.data(), go_bytes.size()) != static_cast<ssize_t>(go_bytes.size()))
        return 1;
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = read(results[0], buf, sizeof(buf))) > 0;)
        all.append(buf, static_cast<size_t>(n));
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);

    Figures total;
    size_t pos = 0;
    while (pos < all.size()) {
        size_t nl = all.find('\n', pos);
        std::string line = all.substr(pos, nl - pos);
        pos = nl == std::string::npos ? all.size() : nl + 1;
        std::vector<long long> v;
        for (char *p = &line[0], *end; *p; p = end) {
            v.push_back(strtoll(p, &end, 10));
            if (end == p)
                break;
        }
        if (v.size() < 5)
            continue;
        total.complete += static_cast<int>(v[0]);
        total.sendFailures += static_cast<int>(v[1]);
        total.floodSent += static_cast<int>(v[2]);
        total.hits += v[3];
        total.duplicates += v[4];
        total.done.insert(total.done.end(), v.begin() + 5, v.end());
    }
    std::sort(total.done.begin(), total.done.end());
    auto at = [&](double q) {
        return total.done.empty() ? -1LL
                                  : total.done[std::min(total.done.size() - 1, static_cast<size_t>(q * double(total.done.size())))];
    };
    printf("clients=%d ports_per_client=%d complete=%d ports_reached=%lld/%lld duplicates=%lld request_failures=%d "
           "flood_sent=%d/%d attack_sent=%d/%d p50_ms=%lld p99_ms=%lld max_ms=%lld\n",
           nClients, nPorts, total.complete, total.hits, static_cast<long long>(nClients) * nPorts, total.duplicates,
           total.sendFailures, total.floodSent, nFlood, attackSent, nAttack * kAttackRequestsEach, at(0.5), at(0.99),
           total.done.empty() ? -1 : total.done.back());
    return total.complete == nClients && total.sendFailures == 0 ? 0 : 1;
}
