/*
 * Forks a child that answers SSDP searches from inside another network namespace while the test
 * process stays in its own. The parent opens the namespace, forks and waits on a pipe; the child
 * joins the namespace, opens its sockets and writes one byte once they are ready, so a search sent
 * after a successful Start finds them bound. Stop kills and reaps that child, and the destructor
 * calls it too. ExtraAddress is separate: it keeps an added interface address for its own
 * lifetime.
 */
#include "LanResponder.hpp"

#include "Testbed.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace lumoit {

namespace {

int UdpOn(const std::string &address, int port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0)
        return -1;
    return fd;
}

int SilentListener(const std::string &address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address.c_str(), &addr.sin_addr);
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one)) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0)
        return -1;
    return fd;
}

// The child's loop: every M-SEARCH gets one answer per LOCATION from source:1900; connections
// to the silent port are accepted and kept without a byte.
[[noreturn]] void Serve(int search, int answer, int silent, const std::vector<std::string> &locations)
{
    std::vector<int> held;
    for (;;) {
        pollfd p[2] = {{search, POLLIN, 0}, {silent, POLLIN, 0}};
        if (poll(p, silent >= 0 ? 2 : 1, -1) <= 0)
            continue;
        if (silent >= 0 && (p[1].revents & POLLIN)) {
            int c = accept(silent, nullptr, nullptr);
            // The descriptor stays open, since closing it would end the client's wait with an end
            // of stream.
            if (c >= 0)
                held.push_back(c);
        }
        if (!(p[0].revents & POLLIN))
            continue;
        char buf[2048];
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(search, buf, sizeof(buf) - 1, 0, reinterpret_cast<sockaddr *>(&from), &len);
        if (n <= 0 || strncmp(buf, "M-SEARCH", 8) != 0)
            continue;
        // Replies leave through the socket bound to the source address; from the wildcard search
        // socket they would carry whatever address the kernel's routing picks. Two locations give
        // two datagrams to the same searcher.
        for (const std::string &location : locations) {
            std::string reply = "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: "
                                "urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\nUSN: uuid:lan-responder\r\n"
                                "EXT:\r\nSERVER: Linux UPnP/1.1 responder/1\r\nLOCATION: " +
                                location + "\r\n\r\n";
            (void)!sendto(answer, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }
}

}  // namespace

LanResponder::LanResponder(std::string netns, std::string source, std::vector<std::string> locations, int silentPort)
    : netns_(std::move(netns)), source_(std::move(source)), locations_(std::move(locations)), silentPort_(silentPort)
{
}

LanResponder::~LanResponder() { Stop(); }

bool LanResponder::Start(std::string &why)
{
    int ns = open(("/run/netns/" + netns_).c_str(), O_RDONLY | O_CLOEXEC);
    int ready[2];
    if (ns < 0 || pipe2(ready, O_CLOEXEC) != 0) {
        why = "cannot open the namespace " + netns_;
        if (ns >= 0)
            close(ns);
        return false;
    }
    fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
        close(ready[0]);
        // A socket belongs to the namespace it was created in, so setns has to come before the
        // sockets below.
        if (setns(ns, CLONE_NEWNET) != 0)
            _exit(1);
        // Searches reach 239.255.255.250:1900 on the link of the source address.
        int search = UdpOn("0.0.0.0", 1900);
        ip_mreq group{};
        inet_pton(AF_INET, "239.255.255.250", &group.imr_multiaddr);
        inet_pton(AF_INET, source_.c_str(), &group.imr_interface);
        if (search < 0 || setsockopt(search, IPPROTO_IP, IP_ADD_MEMBERSHIP, &group, sizeof(group)) != 0)
            _exit(2);
        int answer = UdpOn(source_, 1900);
        if (answer < 0)
            _exit(3);
        int silent = silentPort_ > 0 ? SilentListener(source_, silentPort_) : -1;
        if (silentPort_ > 0 && silent < 0)
            _exit(4);
        (void)!write(ready[1], "1", 1);
        close(ready[1]);
        Serve(search, answer, silent, locations_);
    }
    close(ns);
    // The parent must drop its write end before reading; otherwise a child that exits early would
    // leave read blocked instead of returning 0.
    close(ready[1]);
    char c = 0;
    bool ok = pid_ > 0 && read(ready[0], &c, 1) == 1;
    close(ready[0]);
    if (!ok) {
        int status = 0;
        // The exit status names the step that failed: 1 namespace, 2 search socket or group, 3
        // answer socket, 4 silent port. When fork itself failed, status stays 0 and the message
        // says step 0.
        if (pid_ > 0)
            waitpid(pid_, &status, 0);
        pid_ = -1;
        why = "the SSDP responder could not start on " + source_ + " (step " +
              std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    }
    return ok;
}

void LanResponder::Stop()
{
    // Makes a second Stop harmless and keeps kill from getting 0 or -1, which would signal many
    // processes at once.
    if (pid_ <= 0)
        return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

ExtraAddress::ExtraAddress(const Testbed &bed, std::string host, std::string ifName, std::string cidr)
    : bed_(bed), host_(std::move(host)), ifName_(std::move(ifName)), cidr_(std::move(cidr))
{
    std::string out;
    // Adding an address the interface already has fails, so ok_ stays false and the destructor
    // leaves the earlier address in place.
    ok_ = bed_.Run(host_, {"ip", "addr", "add", cidr_, "dev", ifName_}, out) == 0;
}

ExtraAddress::~ExtraAddress()
{
    std::string out;
    if (ok_)
        bed_.Run(host_, {"ip", "addr", "del", cidr_, "dev", ifName_}, out);
}

}  // namespace lumoit
