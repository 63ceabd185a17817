/*
 * Answers NAT-PMP datagrams on one thread: Serve decodes each request, records it under the mutex
 * and sends a reply to its sender. Public address requests get a fixed answer, while other opcodes
 * go to the script. Multi-byte fields are big-endian, which the Get and Put helpers handle byte by
 * byte.
 */
#include "FakeNatpmp.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumoit {

namespace {

uint16_t Get16(const unsigned char *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
uint32_t Get32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 |
           p[3];
}
void Put16(unsigned char *p, unsigned v)
{
    p[0] = static_cast<unsigned char>(v >> 8);
    p[1] = static_cast<unsigned char>(v);
}
void Put32(unsigned char *p, uint32_t v)
{
    Put16(p, v >> 16);
    Put16(p + 2, v & 0xFFFF);
}

}  // namespace

// If the port cannot be bound, for example because it is taken, Ok() is false and no thread
// starts.
FakeNatpmp::FakeNatpmp(Script script) : script_(std::move(script))
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_port = htons(5351);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && bind(fd_, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) != 0) {
        close(fd_);
        fd_ = -1;
    }
    if (fd_ >= 0)
        thread_ = std::thread([this] { Serve(); });
}

FakeNatpmp::~FakeNatpmp()
{
    // Serve sees the flag within about 50 ms when idle; the socket is closed only after the thread
    // has ended.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

std::vector<NatpmpRequest> FakeNatpmp::Requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

void FakeNatpmp::Serve()
{
    while (!stop_) {
        struct pollfd p = {fd_, POLLIN, 0};
        if (poll(&p, 1, 50) != 1)
            continue;
        unsigned char in[64];
        struct sockaddr_in from;
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(fd_, in, sizeof(in), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
        // Too short a datagram, or one whose version byte is not 0, gets neither answer nor
        // record.
        if (n < 2 || in[0] != 0)
            continue;
        NatpmpRequest req;
        req.opcode = in[1];
        // Ports and lifetime need the full 12 bytes; a shorter request keeps zeros there but is
        // still recorded and answered.
        if (req.opcode != 0 && n >= 12) {
            req.internalPort = Get16(in + 4);
            req.externalPort = Get16(in + 6);
            req.lifetime = Get32(in + 8);
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(req);
        }
        unsigned char out[16] = {0};
        // A reply's opcode is the request's plus 128, so 1 is answered with 129.
        out[1] = static_cast<unsigned char>(128 + req.opcode);
        Put32(out + 4, 1000);  // seconds since the gateway's epoch
        size_t size = 12;
        if (req.opcode == 0) {
            Put32(out + 8, 0xCB007107);  // 203.0.113.7
        } else {
            // Runs without the mutex. The script decides result, external port and lifetime; the
            // internal port is echoed from the request.
            NatpmpAnswer a = script_(req);
            Put16(out + 2, static_cast<unsigned>(a.result));
            Put16(out + 8, static_cast<unsigned>(req.internalPort));
            Put16(out + 10, static_cast<unsigned>(a.externalPort));
            Put32(out + 12, a.lifetime);
            size = 16;
        }
        sendto(fd_, out, size, 0, reinterpret_cast<struct sockaddr *>(&from), len);
    }
}

}  // namespace lumoit
