/*
 * Tests a forwarded port end to end: the calling process listens, and a forked child joins the
 * other namespace, connects and sends a token. The listener is open before the fork, so the child
 * cannot connect too early. The parent waits for a connection or the child's exit, whichever comes
 * first, and succeeds only if the bytes received equal the token.
 */
#include "NetProbe.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lumoit {

namespace {

const int kConnectMs = 2000;
const int kAcceptMs = 3000;

// Owns one descriptor and closes it on every return path; -1 means none. Copying is disabled
// because two owners would close the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

int Listen(int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    // Lets the port be bound again while connections of an earlier probe are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0 || listen(fd, 4) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// In the child: join the namespace, connect, send the token. Exit status 0 when sent.
[[noreturn]] void ConnectAndSend(const std::string &ns, const std::string &addr, int port, const std::string &token)
{
    int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0 || setns(nsFd, CLONE_NEWNET) != 0)
        _exit(10);
    // Non-blocking, so that poll limits the connect to 2 seconds; a blocking connect to an address
    // that drops packets would wait far longer.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    if (fd < 0 || inet_pton(AF_INET, addr.c_str(), &sin.sin_addr) != 1)
        _exit(11);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0 && errno != EINPROGRESS)
        _exit(12);
    struct pollfd p = {fd, POLLOUT, 0};
    int soErr = 0;
    socklen_t len = sizeof(soErr);
    // poll also reports a refused connection as ready, so SO_ERROR decides whether the connect
    // succeeded.
    if (poll(&p, 1, kConnectMs) != 1 || getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0 || soErr != 0)
        _exit(13);
    if (write(fd, token.data(), token.size()) != static_cast<ssize_t>(token.size()))
        _exit(14);
    close(fd);
    _exit(0);
}

std::string ReadToken(int listenFd)
{
    struct pollfd p = {listenFd, POLLIN, 0};
    if (poll(&p, 1, kAcceptMs) != 1)
        return std::string();
    Fd conn(accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC));
    if (conn.get() < 0)
        return std::string();
    std::string got;
    char buf[64];
    struct pollfd c = {conn.get(), POLLIN, 0};
    // Reads until the client closes, since a stream may deliver the token in pieces. The time
    // limit applies to each wait, not to the whole read.
    while (poll(&c, 1, kAcceptMs) == 1) {
        ssize_t n = read(conn.get(), buf, sizeof(buf));
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    return got;
}

}  // namespace

bool ReachesListener(const std::string &fromNs, const std::string &addr, int port, int listenPort,
                     std::string *detail)
{
    Fd listener(Listen(listenPort));
    if (listener.get() < 0) {
        if (detail)
            *detail = "cannot listen on port " + std::to_string(listenPort);
        return false;
    }
    // The process id and port set this token apart from those of other probes.
    std::string token = "lumo-probe-" + std::to_string(getpid()) + "-" + std::to_string(port);
    pid_t pid = fork();
    if (pid == 0)
        ConnectAndSend(fromNs, addr, port, token);
    // A client that cannot connect ends at once; the accept wait is then cut short.
    std::string got;
    int status = 0;
    struct pollfd p = {listener.get(), POLLIN, 0};
    // At most 30 waits of 100 ms, with a check after each whether the client has ended.
    for (int waited = 0; waited < kAcceptMs; waited += 100) {
        if (poll(&p, 1, 100) == 1) {
            got = ReadToken(listener.get());
            break;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            // The client may connect, send and exit between the poll and waitpid; its connection
            // is then still queued, so one last look without waiting picks it up.
            if (poll(&p, 1, 0) == 1)
                got = ReadToken(listener.get());
            break;
        }
    }
    if (pid > 0)
        waitpid(pid, &status, 0);
    // For example, "client exit 13, received ''" means the connection was refused or timed out; -1
    // means the client did not exit normally.
    if (detail)
        *detail = "client exit " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ", received '" +
                  got + "'";
    return got == token;
}

}  // namespace lumoit
