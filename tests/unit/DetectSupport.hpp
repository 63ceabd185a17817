// Helpers of the detection tests: fake ping, traceroute and systemctl programs, a loopback HTTP
// server standing in for the external-address check server, UPnP router database files and a
// child process without any network.
#ifndef LUMO_TESTS_DETECTSUPPORT_HPP
#define LUMO_TESTS_DETECTSUPPORT_HPP

#include "TestRoot.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace lumotest {

const char kPingReply[] =
    "PING 192.168.77.1 (192.168.77.1) 56(84) bytes of data.\n"
    "64 bytes from 192.168.77.1: icmp_seq=1 ttl=64 time=0.05 ms\n"
    "\n--- 192.168.77.1 ping statistics ---\n"
    "3 packets transmitted, 3 received, 0% packet loss, time 2002ms\n";
const char kPingLost[] =
    "PING 8.8.8.8 (8.8.8.8) 56(84) bytes of data.\n"
    "\n--- 8.8.8.8 ping statistics ---\n"
    "3 packets transmitted, 0 received, 100% packet loss, time 2030ms\n";
const char kTraceGood[] =
    " 1  192.168.77.1  0.061 ms  0.010 ms  0.009 ms\n"
    " 2  100.128.77.2  0.030 ms  0.016 ms  0.015 ms\n";

// /bin/ping that records its arguments and answers with `reply` (exit 0) for every address
// except `lostAddress`, for which every probe is lost (exit 1).
inline void InstallFakePing(const TestRoot &root, const std::string &lostAddress = "")
{
    root.WriteFile("/calls/ping.reply", kPingReply);
    root.WriteFile("/calls/ping.lost", kPingLost);
    root.InstallProgram("/bin/ping", "echo \"$*\" >> \"" + root.Path("/calls/ping.log") +
                                         "\"\n"
                                         "for a in \"$@\"; do last=\"$a\"; done\n"
                                         "if [ \"$last\" = \"" +
                                         lostAddress + "\" ]; then cat \"" + root.Path("/calls/ping.lost") +
                                         "\"; exit 1; fi\n"
                                         "cat \"" +
                                         root.Path("/calls/ping.reply") + "\"");
}

inline void InstallFakeTraceroute(const TestRoot &root, const std::string &output = kTraceGood)
{
    root.InstallRecorder("/bin/traceroute", output, 0);
}

// Turns the service manager to systemd mode with a recording /bin/systemctl. "is-active avahi"
// answers `avahiActive`; "restart avahi" writes `airportList` as the AirPort list (when given).
inline void InstallFakeSystemctl(const TestRoot &root, bool avahiActive, const std::string &airportList = "")
{
    root.MakeDir("/run/systemd/system");
    std::string list = root.Path("/calls/airport.list");
    root.WriteFile("/calls/airport.list", airportList);
    root.InstallProgram("/bin/systemctl",
                        "echo \"$*\" >> \"" + root.Path("/calls/systemctl.log") +
                            "\"\n"
                            "case \"$1 $2\" in\n"
                            "  \"is-active avahi\") exit " +
                            std::string(avahiActive ? "0" : "3") +
                            " ;;\n"
                            "  \"restart avahi\") [ -s \"" +
                            list + "\" ] && cp \"" + list + "\" \"" + root.Path("/tmp/airport.tcp.local") +
                            "\"; exit 0 ;;\n"
                            "esac\nexit 0");
}

inline void WriteUpnpDb(const TestRoot &root, const std::string &content)
{
    root.WriteFile("/var/lib/portforward/router_upnp.db", content);
}

// A loopback HTTP server that answers every request with the same response; the port it
// listens on is Port(). Stops with the object.
class LoopbackHttp {
public:
    explicit LoopbackHttp(std::string response) : response_(std::move(response))
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(addr);
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) != 0 || listen(fd_, 8) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            ADD_FAILURE() << "loopback server: " << strerror(errno);
            return;
        }
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~LoopbackHttp()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            close(fd_);
    }
    static std::string Ok(const std::string &body)
    {
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }
    int Port() const { return port_; }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

private:
    void Serve()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            char buf[2048];
            pollfd q{c, POLLIN, 0};
            if (poll(&q, 1, 2000) > 0)
                (void)!recv(c, buf, sizeof(buf), 0);
            (void)!send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    std::string response_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A loopback port nobody listens on.
inline int ClosedLoopbackPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr));
    getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
    close(fd);
    return ntohs(addr.sin_port);
}

// Runs fn in a child process inside a new, empty network namespace (nothing but its loopback,
// brought up), so that name look-ups beyond /etc/hosts fail at once without a packet leaving.
// Its result, or -1. Needs root: callers skip otherwise.
template <class Fn>
int WithoutNetwork(Fn fn)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(99);
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct ifreq ifr {};
        snprintf(ifr.ifr_name, sizeof(ifr.ifr_name), "lo");
        if (fd < 0 || ioctl(fd, SIOCGIFFLAGS, &ifr) != 0)
            _exit(98);
        ifr.ifr_flags |= IFF_UP;
        if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
            _exit(97);
        close(fd);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace lumotest

#endif
