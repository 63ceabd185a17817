// HTTP/1.1 exchanges with a gateway over libcurl: every call bounded by one deadline (connect,
// send and answer together) and every answer by a size cap. miniupnpc's own transport bounds
// each receive but not the call, so a router that trickles its answer would hold a caller for
// as long as it liked.
#ifndef LUMOPLATFORM_REAL_HTTPCLIENT_HPP
#define LUMOPLATFORM_REAL_HTTPCLIENT_HPP

#include <chrono>
#include <cstddef>
#include <string>

namespace lumo {
namespace upnp {

class Deadline {
public:
    explicit Deadline(int ms) : at_(std::chrono::steady_clock::now() + std::chrono::milliseconds(ms)) {}
    // Milliseconds left, 0 once passed.
    int LeftMs() const;
    bool Passed() const { return LeftMs() <= 0; }

private:
    std::chrono::steady_clock::time_point at_;
};

struct HttpReply {
    int status = 0;
    std::string body;
    std::string localAddress;  // our end of the connection, as the gateway sees it
};

struct HttpUrl {
    std::string host;  // numeric address
    int port = 80;
    std::string path;  // from the first "/"
};

// Only http:// with a numeric host: a gateway is named by its address, and a name would
// need a look-up that no deadline bounds. A URL holding a control character or a space (a
// LOCATION or control URL of a broken or hostile router) is refused too, so that nothing of it
// can end the request line.
bool ParseHttpUrl(const std::string &url, HttpUrl &out);

// One libcurl easy handle: the requests of one session go through it, so they share its
// settings and, where a gateway keeps connections open, its connection.
class HttpHandle {
public:
    HttpHandle();
    ~HttpHandle();
    HttpHandle(const HttpHandle &) = delete;
    HttpHandle &operator=(const HttpHandle &) = delete;
    // The libcurl handle (a CURL *), null when libcurl could not make one.
    void *Native() const { return curl_; }

private:
    void *curl_ = nullptr;
};

// 0 with the reply, or LUMO_UPNP_ERR_TIMEOUT, LUMO_UPNP_ERR_TOO_LARGE, LUMO_UPNP_ERR_TRANSPORT
// (no connection, or it broke off) or LUMO_UPNP_ERR_BAD_ANSWER (not HTTP). Nothing is logged;
// what describes the failure is put in `why`.
int HttpGet(const std::string &url, const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why);
int HttpPostSoap(const std::string &url, const std::string &soapAction, const std::string &body,
                 const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why);
// The same through a session's handle.
int HttpGet(HttpHandle &handle, const std::string &url, const Deadline &deadline, size_t cap, HttpReply &reply,
            std::string &why);
int HttpPostSoap(HttpHandle &handle, const std::string &url, const std::string &soapAction, const std::string &body,
                 const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why);

}  // namespace upnp
}  // namespace lumo

#endif
