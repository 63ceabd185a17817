// Bounded HTTP exchanges with a gateway (see HttpClient.hpp).
#include "HttpClient.hpp"

#include "lumoplatform/UniqueFd.hpp"
#include "lumoplatform/lumoupnp.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

namespace lumo {
namespace upnp {

int Deadline::LeftMs() const
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

namespace {

using Socket = lumo::UniqueFd;

// Waits for the event; 0 ready, else the failure (why filled).
int Await(int fd, short events, const Deadline &deadline, std::string &why)
{
    for (;;) {
        int left = deadline.LeftMs();
        if (left <= 0) {
            why = "no answer in time";
            return LUMO_UPNP_ERR_TIMEOUT;
        }
        struct pollfd p = {fd, events, 0};
        int r = poll(&p, 1, left);
        if (r > 0)
            return 0;
        if (r < 0 && errno != EINTR) {
            why = std::string("poll: ") + strerror(errno);
            return LUMO_UPNP_ERR_TRANSPORT;
        }
    }
}

int Connect(const HttpUrl &url, const Deadline &deadline, int &fdOut, std::string &why)
{
    struct sockaddr_storage ss;
    memset(&ss, 0, sizeof(ss));
    socklen_t len = 0;
    auto *v4 = reinterpret_cast<struct sockaddr_in *>(&ss);
    auto *v6 = reinterpret_cast<struct sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, url.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(url.port));
        len = sizeof(*v4);
    } else if (inet_pton(AF_INET6, url.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(url.port));
        len = sizeof(*v6);
    } else {
        why = "not a numeric address: " + url.host;
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        why = std::string("socket: ") + strerror(errno);
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    fdOut = fd;
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&ss), len) == 0)
        return 0;
    if (errno != EINPROGRESS) {
        why = std::string("connect: ") + strerror(errno);
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    int r = Await(fd, POLLOUT, deadline, why);
    if (r != 0)
        return r;
    int err = 0;
    socklen_t errLen = sizeof(err);
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errLen) != 0 || err != 0) {
        why = std::string("connect: ") + strerror(err != 0 ? err : errno);
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    return 0;
}

int SendAll(int fd, const std::string &data, const Deadline &deadline, std::string &why)
{
    size_t sent = 0;
    while (sent < data.size()) {
        int r = Await(fd, POLLOUT, deadline, why);
        if (r != 0)
            return r;
        ssize_t n = send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0) {
            why = std::string("send: ") + strerror(errno);
            return LUMO_UPNP_ERR_TRANSPORT;
        }
        sent += static_cast<size_t>(n);
    }
    return 0;
}

std::string LocalAddress(int fd)
{
    struct sockaddr_storage ss;
    socklen_t len = sizeof(ss);
    char text[INET6_ADDRSTRLEN] = {0};
    if (getsockname(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return std::string();
    if (ss.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&ss)->sin_addr, text, sizeof(text));
    else if (ss.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_addr, text, sizeof(text));
    return text;
}

// The value of a header in the head (names compared without case), or "".
std::string HeaderValue(const std::string &head, const char *name)
{
    size_t nameLen = strlen(name);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
        size_t start = pos + 2;
        size_t end = head.find("\r\n", start);
        std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.size() > nameLen && line[nameLen] == ':' && strncasecmp(line.c_str(), name, nameLen) == 0) {
            size_t v = line.find_first_not_of(" \t", nameLen + 1);
            return v == std::string::npos ? std::string() : line.substr(v);
        }
        pos = end;
    }
    return std::string();
}

// Decodes a chunked body. False when malformed; `complete` once the last chunk was seen. A
// part still missing is awaited: the size cap bounds what a sender can make us hold.
bool DecodeChunked(const std::string &raw, std::string &out, bool &complete)
{
    complete = false;
    out.clear();
    size_t pos = 0;
    for (;;) {
        size_t lineEnd = raw.find("\r\n", pos);
        if (lineEnd == std::string::npos)
            return true;
        std::string sizeText = raw.substr(pos, lineEnd - pos);
        char *end = nullptr;
        unsigned long size = strtoul(sizeText.c_str(), &end, 16);
        if (end == sizeText.c_str() || (*end != '\0' && *end != ';' && *end != ' '))
            return false;
        if (size == 0) {
            complete = true;
            return true;
        }
        size_t data = lineEnd + 2;
        if (size > raw.size() || raw.size() - data < size + 2)
            return true;
        out.append(raw, data, size);
        pos = data + size + 2;
    }
}

const int kMore = 1;

// kMore while the bytes received so far do not hold a whole answer, 0 once they do (reply
// filled), else the failure.
int Examine(const std::string &data, bool closed, HttpReply &reply, std::string &why)
{
    size_t prefix = std::min<size_t>(data.size(), 7);
    if (data.compare(0, prefix, "HTTP/1.", prefix) != 0) {
        why = "not an HTTP answer";
        return LUMO_UPNP_ERR_BAD_ANSWER;
    }
    size_t headEnd = data.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
        if (!closed)
            return kMore;
        why = data.empty() ? "connection closed without an answer" : "connection closed inside the answer's head";
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    std::string head = data.substr(0, headEnd);
    if (head.compare(0, 7, "HTTP/1.") != 0 || head.size() < 12 || !isdigit(static_cast<unsigned char>(head[9]))) {
        why = "not an HTTP answer";
        return LUMO_UPNP_ERR_BAD_ANSWER;
    }
    reply.status = atoi(head.c_str() + 9);
    std::string raw = data.substr(headEnd + 4);
    bool complete = false;
    if (strcasecmp(HeaderValue(head, "Transfer-Encoding").c_str(), "chunked") == 0) {
        if (!DecodeChunked(raw, reply.body, complete)) {
            why = "malformed chunked body";
            return LUMO_UPNP_ERR_BAD_ANSWER;
        }
    } else {
        std::string length = HeaderValue(head, "Content-Length");
        unsigned long want = length.empty() ? 0 : strtoul(length.c_str(), nullptr, 10);
        complete = length.empty() ? closed : raw.size() >= want;
        if (complete)
            reply.body = length.empty() ? raw : raw.substr(0, want);
    }
    if (complete)
        return 0;
    if (!closed)
        return kMore;
    why = "connection closed before the whole body";
    return LUMO_UPNP_ERR_TRANSPORT;
}

int ReadReply(int fd, const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why)
{
    std::string data;
    char buf[4096];
    for (;;) {
        int r = Await(fd, POLLIN, deadline, why);
        if (r != 0)
            return r;
        ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0) {
            why = std::string("recv: ") + strerror(errno);
            return LUMO_UPNP_ERR_TRANSPORT;
        }
        data.append(buf, static_cast<size_t>(n));
        if (data.size() > cap) {
            why = "answer larger than " + std::to_string(cap) + " bytes";
            return LUMO_UPNP_ERR_TOO_LARGE;
        }
        r = Examine(data, n == 0, reply, why);
        if (r != kMore)
            return r;
    }
}

int Exchange(const std::string &urlText, const std::string &method, const std::string &extraHeaders,
             const std::string &body, const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why)
{
    HttpUrl url;
    if (!ParseHttpUrl(urlText, url)) {
        why = "unusable URL " + urlText;
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    int fd = -1;
    int r = Connect(url, deadline, fd, why);
    Socket sock(fd);
    if (r != 0)
        return r;
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    std::string request = method + " " + url.path + " HTTP/1.1\r\nHost: " + host + ":" + std::to_string(url.port) +
                          "\r\nConnection: close\r\n" + extraHeaders;
    if (method != "GET")
        request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    r = SendAll(sock.get(), request, deadline, why);
    if (r != 0)
        return r;
    reply = HttpReply();
    reply.localAddress = LocalAddress(sock.get());
    return ReadReply(sock.get(), deadline, cap, reply, why);
}

}  // namespace

bool ParseHttpUrl(const std::string &url, HttpUrl &out)
{
    if (url.size() < 8 || strncasecmp(url.c_str(), "http://", 7) != 0)
        return false;
    size_t slash = url.find('/', 7);
    std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    out.path = slash == std::string::npos ? "/" : url.substr(slash);
    std::string portText;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            portText = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            portText = authority.substr(colon + 1);
    }
    out.port = 80;
    if (!portText.empty()) {
        char *end = nullptr;
        long port = strtol(portText.c_str(), &end, 10);
        if (*end != '\0' || port < 1 || port > 65535)
            return false;
        out.port = static_cast<int>(port);
    }
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, out.host.c_str(), buf) == 1 || inet_pton(AF_INET6, out.host.c_str(), buf) == 1;
}

int HttpGet(const std::string &url, const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why)
{
    return Exchange(url, "GET", "", "", deadline, cap, reply, why);
}

int HttpPostSoap(const std::string &url, const std::string &soapAction, const std::string &body,
                 const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why)
{
    std::string headers = "Content-Type: text/xml; charset=\"utf-8\"\r\nSOAPAction: \"" + soapAction + "\"\r\n";
    return Exchange(url, "POST", headers, body, deadline, cap, reply, why);
}

}  // namespace upnp
}  // namespace lumo
