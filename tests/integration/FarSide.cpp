/*
 * Runs a DNS server and an HTTP server as child processes in another network namespace, and offers
 * a DNS probe. Each Start forks its server and returns true for a new child only once that is
 * ready: dnsmasq is probed until it answers, and the HTTP child reports through a pipe when it
 * listens. Stop, also called by the destructors and after a failed start, ends the child through
 * StopChild.
 */
#include "FarSide.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

namespace lumoit {

namespace {

// Sends SIGTERM and allows about a second (50 waits of 20 ms) before SIGKILL. The child is reaped
// either way, and the caller's pid becomes -1, so a second stop does nothing.
void StopChild(pid_t &pid)
{
    // kill with 0 or -1 would reach a whole group of processes, so a child that was not started
    // must be left out here.
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Each label is preceded by its length: "a.example" becomes 1, "a", 7, "example", then the closing
// zero. Labels must not exceed 63 bytes, the limit of DNS.
std::vector<unsigned char> DnsQuery(const std::string &name)
{
    // The query's identifier comes first, and a server copies it into its reply; DnsAnswers checks
    // for that first byte, 0x12.
    std::vector<unsigned char> q = {0x12, 0x34, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
    size_t start = 0;
    while (start <= name.size()) {
        size_t dot = name.find('.', start);
        std::string label = name.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        q.push_back(static_cast<unsigned char>(label.size()));
        q.insert(q.end(), label.begin(), label.end());
        if (dot == std::string::npos)
            break;
        start = dot + 1;
    }
    q.insert(q.end(), {0, 0, 1, 0, 1});  // end of name, type A, class IN
    return q;
}

// The HTTP server's loop, in the child that joined the internet namespace.
[[noreturn]] void ServeHttp(int listener, const std::map<std::string, std::string> &files, int trickleMs)
{
    for (;;) {
        sockaddr_in peer{};
        socklen_t len = sizeof(peer);
        int c = accept(listener, reinterpret_cast<sockaddr *>(&peer), &len);
        if (c < 0)
            continue;
        std::string request;
        char buf[1024];
        // Reading ends at the blank line, at 8192 bytes or after 2 seconds of silence; what has
        // come by then is evaluated.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 8192) {
            pollfd p{c, POLLIN, 0};
            if (poll(&p, 1, 2000) <= 0)
                break;
            ssize_t n = recv(c, buf, sizeof(buf), 0);
            if (n <= 0)
                break;
            request.append(buf, static_cast<size_t>(n));
        }
        // For "GET /ip HTTP/1.0" the second space is at 7, so 3 characters from 4 on give "/ip".
        // Other methods leave the path empty.
        std::string path;
        if (request.compare(0, 4, "GET ") == 0)
            path = request.substr(4, request.find(' ', 4) - 4);
        std::string status = "200 OK", body;
        char ip[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &peer.sin_addr, ip, sizeof(ip));
        // "/ip" is tested before the files, so an entry of that name would not be served; it
        // returns the address the client is seen to come from.
        auto it = files.find(path);
        if (path == "/ip")
            body = std::string(ip) + "\n";
        else if (it != files.end())
            body = it->second;
        else
            status = "404 Not Found";
        std::string response = "HTTP/1.0 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        // "/ip" is sent at once even when trickling is on. MSG_NOSIGNAL turns a client's hang-up
        // into an error, where SIGPIPE would end the server.
        if (trickleMs <= 0 || path == "/ip") {
            (void)!send(c, response.data(), response.size(), MSG_NOSIGNAL);
        } else {
            for (char byte : response) {
                if (send(c, &byte, 1, MSG_NOSIGNAL) != 1)
                    break;
                std::this_thread::sleep_for(std::chrono::milliseconds(trickleMs));
            }
        }
        close(c);
    }
}

}  // namespace

// Shows that a server is up, not that the name exists: a reply with an error code counts too. The
// query leaves from the caller's own network namespace.
bool DnsAnswers(const std::string &address, const std::string &name, int timeoutMs)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<unsigned char> query = DnsQuery(name);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(53);
    inet_pton(AF_INET, address.c_str(), &to.sin_addr);
    // One try waits up to 200 ms and is followed by a 100 ms pause, so the last one may end a
    // little after the deadline.
    while (std::chrono::steady_clock::now() < deadline) {
        // With a new socket for each try, a late reply to an earlier one is not taken for this
        // one's.
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        bool answered = false;
        if (sendto(fd, query.data(), query.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof(to)) >= 0) {
            pollfd p{fd, POLLIN, 0};
            unsigned char reply[512];
            answered = poll(&p, 1, 200) > 0 && recv(fd, reply, sizeof(reply), 0) > 12 && reply[0] == 0x12;
        }
        close(fd);
        if (answered)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

FarDns::FarDns(std::string netns, std::string stateDir, std::string domain, std::string address)
    : netns_(std::move(netns)), stateDir_(std::move(stateDir)), domain_(std::move(domain)), address_(std::move(address))
{
}

FarDns::~FarDns() { Stop(); }

bool FarDns::Start(std::string &why)
{
    // A child started before is kept and not probed again.
    if (pid_ > 0)
        return true;
    // The --address option answers for the domain and all names below it, which is why "probe."
    // plus the domain can be asked. The empty configuration, --no-resolv and --no-hosts keep the
    // host's settings out, and staying in the foreground keeps pid_ the process to stop.
    std::vector<std::string> args = {"/usr/sbin/ip",
                                     "netns",
                                     "exec",
                                     netns_,
                                     "/usr/sbin/dnsmasq",
                                     "--keep-in-foreground",
                                     "--conf-file=/dev/null",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--bind-interfaces",
                                     "--listen-address=" + address_,
                                     "--address=/" + domain_ + "/" + address_,
                                     "--pid-file=" + stateDir_ + "/dnsmasq.pid",
                                     "--user=root"};
    // Checked before the fork, since a missing program would otherwise show only as a probe that
    // times out.
    if (access("/usr/sbin/dnsmasq", X_OK) != 0) {
        why = "/usr/sbin/dnsmasq is not installed (package dnsmasq)";
        return false;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        // Standard error is left open, so messages of ip and dnsmasq stay visible.
        int null = open("/dev/null", O_RDWR);
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        // Reached only when execv fails; _exit skips the exit handlers inherited from the test
        // process.
        _exit(127);
    }
    if (pid_ < 0 || !DnsAnswers(address_, "probe." + domain_, 5000)) {
        why = "dnsmasq does not answer at " + address_;
        Stop();
        return false;
    }
    return true;
}

void FarDns::Stop() { StopChild(pid_); }

FarHttp::FarHttp(std::string netns, std::string address, int port)
    : netns_(std::move(netns)), address_(std::move(address)), port_(port)
{
}

FarHttp::~FarHttp() { Stop(); }

// The fork gives the child its own copy of files_ and trickleMs_, so they must be set before the
// start; later changes do not reach a running server.
bool FarHttp::Start(std::string &why)
{
    int ns = open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    int ready[2];
    if (ns < 0 || pipe2(ready, O_CLOEXEC) != 0) {
        why = "cannot open the internet namespace";
        if (ns >= 0)
            close(ns);
        return false;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, address_.c_str(), &addr.sin_addr);
        int one = 1;
        int fd = -1;
        // setns has to come first, because a socket belongs to the namespace in which it was
        // created.
        if (setns(ns, CLONE_NEWNET) != 0 || (fd = socket(AF_INET, SOCK_STREAM, 0)) < 0 ||
            setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
            bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0)
            _exit(1);
        (void)!write(ready[1], "1", 1);
        close(ready[1]);
        ServeHttp(fd, files_, trickleMs_);
    }
    close(ns);
    // Once the parent's writing end is closed, a child that exits early makes the read below
    // return 0; with it open the read would block for ever.
    close(ready[1]);
    char c = 0;
    bool ok = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!ok) {
        why = "the HTTP server could not listen on " + address_ + ":" + std::to_string(port_);
        Stop();
    }
    return ok;
}

void FarHttp::Stop() { StopChild(pid_); }

}  // namespace lumoit
