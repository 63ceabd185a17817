// Bounded HTTP exchanges with a gateway over libcurl (see HttpClient.hpp).
#include "HttpClient.hpp"

#include "lumoplatform/lumoupnp.h"

#include <curl/curl.h>

#include <arpa/inet.h>
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <netinet/in.h>
#include <strings.h>

namespace lumo {
namespace upnp {

// Runs single HTTP GETs and SOAP POSTs and hands back status, body and local address, or an error
// code with its reason in why. The public calls all end in Exchange, which checks URL, action and
// deadline before it touches the libcurl handle, then sets that handle up from scratch. During the
// transfer OnHeader and OnBody count into an Intake on Exchange's stack, and ResultOf turns a
// failure into a code. A Deadline is a fixed point on the steady clock, so time spent before a
// request shortens the timeouts libcurl gets.
int Deadline::LeftMs() const
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

namespace {

// A gateway on the LAN accepts a connection at once; one that does not within this long is not
// going to answer in the rest of the deadline either.
const int kConnectLimitMs = 3000;

// What one answer may bring: its head lines and its body, each within the cap.
struct Intake {
    size_t cap = 0;
    size_t headBytes = 0;
    // libcurl reports a callback that stopped the transfer as a plain write error; this flag lets
    // ResultOf tell that the cap was the cause.
    bool tooLarge = false;
    std::string body;
};

size_t OnBody(char *data, size_t size, size_t count, void *user)
{
    auto *in = static_cast<Intake *>(user);
    size_t n = size * count;
    // Compares with the room left, and min keeps the unsigned subtraction from wrapping. With a
    // cap of 1000 and 900 bytes held, a piece of 100 fits and one of 101 ends the transfer.
    if (n > in->cap - std::min(in->cap, in->body.size())) {
        in->tooLarge = true;
        return 0;  // libcurl stops the transfer
    }
    in->body.append(data, n);
    return n;
}

// Called for each head line, the status line included. The text is dropped and only its length
// counts, so an endless head stops at the cap too.
size_t OnHeader(char *, size_t size, size_t count, void *user)
{
    auto *in = static_cast<Intake *>(user);
    size_t n = size * count;
    in->headBytes += n;
    if (in->headBytes > in->cap) {
        in->tooLarge = true;
        return 0;
    }
    return n;
}

// Keeps CR, LF and blanks out of text that goes into the request line or a header, where they
// would end it early and start another. Empty text passes, as a GET's action needs.
bool HasControlOrSpace(const std::string &text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up are negative and would pass for control
        // characters without the cast.
        unsigned char u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
    });
}

void InitLibcurlOnce()
{
    static std::once_flag once;
    // The global set-up has to come before the first easy handle, and call_once makes threads that
    // arrive together wait for it.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct HeaderList {
    curl_slist *list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    bool Add(const std::string &line)
    {
        // On failure append returns null and leaves the old list as it was, so list must keep its
        // value for the destructor to free.
        curl_slist *next = curl_slist_append(list, line.c_str());
        if (next == nullptr)
            return false;
        list = next;
        return true;
    }
};

int ResultOf(CURLcode rc, const Intake &in, std::string &why)
{
    // Tested ahead of rc, since a stop by OnBody or OnHeader would otherwise fall to the default
    // and look like a transport error.
    if (in.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
        why = "answer larger than " + std::to_string(in.cap) + " bytes";
        return LUMO_UPNP_ERR_TOO_LARGE;
    }
    why = curl_easy_strerror(rc);
    switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
        why = "no answer in time";
        return LUMO_UPNP_ERR_TIMEOUT;
    // Something answered, but not in HTTP/1.x: a broken server, not a broken connection.
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
        why = "not an HTTP answer: " + why;
        return LUMO_UPNP_ERR_BAD_ANSWER;
    default:
        return LUMO_UPNP_ERR_TRANSPORT;
    }
}

// The settings every request has; false when libcurl refused one of them.
bool SetCommon(CURL *c, const std::string &url, const Deadline &deadline, Intake &in)
{
    long left = deadline.LeftMs();
    bool ok = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http") == CURLE_OK &&
              curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http") == CURLE_OK;
    // A 3xx answer goes back to the caller as a status; the request never moves to a host that
    // ParseHttpUrl has not checked.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    // "*" matches every host, so a proxy named in the environment cannot take over a request meant
    // for the LAN.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Without this libcurl may use SIGALRM for timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, left);
    // With 10000 ms left the connection gets 3000; with 1200 left it gets 1200.
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, std::min<long>(left, kConnectLimitMs));
    // Acts on the length the server declares, before the body arrives; OnBody covers answers that
    // declare none.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(in.cap));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &in);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &in);
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, nullptr);
    return ok;
}

// A null body makes a GET, any other a POST. reply is written only on success and why only on
// failure.
int Exchange(HttpHandle &handle, const std::string &url, const std::string &soapAction, const std::string *body,
             const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why)
{
    HttpUrl parsed;
    if (!ParseHttpUrl(url, parsed)) {
        why = "unusable URL " + url;
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    if (HasControlOrSpace(soapAction)) {
        why = "unusable SOAP action " + soapAction;
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    // libcurl reads a timeout of 0 as "none".
    if (deadline.Passed()) {
        why = "no answer in time";
        return LUMO_UPNP_ERR_TIMEOUT;
    }
    CURL *c = static_cast<CURL *>(handle.Native());
    if (c == nullptr) {
        why = "libcurl has no handle";
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    // The previous exchange left pointers to its own Intake and perhaps a POST body in the handle;
    // both must go before it is used again.
    curl_easy_reset(c);
    Intake in;
    in.cap = cap;
    HeaderList headers;
    // A router speaking HTTP/1.0 or keeping connections half-open still ends its answer by
    // closing; no router needs "Expect: 100-continue" for a body this small.
    bool ok = SetCommon(c, url, deadline, in) && headers.Add("Connection: close") && headers.Add("Expect:");
    // POSTFIELDS switches the request to POST and is not copied by libcurl, so body has to stay
    // unchanged until the transfer ends.
    if (ok && body != nullptr) {
        ok = headers.Add("Content-Type: text/xml; charset=\"utf-8\"") &&
             headers.Add("SOAPAction: \"" + soapAction + "\"") &&
             curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size())) == CURLE_OK &&
             curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->c_str()) == CURLE_OK;
    }
    if (!ok || curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list) != CURLE_OK) {
        why = "libcurl refused the request settings";
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    CURLcode rc = curl_easy_perform(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);  // the list dies with this call
    // An HTTP error status is no failure here: a 500 carrying a SOAP fault returns 0, with the
    // status and body for the caller to judge.
    if (rc != CURLE_OK || in.tooLarge)
        return ResultOf(rc, in, why);
    reply = HttpReply();
    long status = 0;
    char *local = nullptr;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (curl_easy_getinfo(c, CURLINFO_LOCAL_IP, &local) == CURLE_OK && local != nullptr)
        reply.localAddress = local;
    reply.status = static_cast<int>(status);
    reply.body = std::move(in.body);
    return 0;
}

}  // namespace

// A failed curl_easy_init leaves curl_ null, which the destructor allows for.
HttpHandle::HttpHandle()
{
    InitLibcurlOnce();
    curl_ = curl_easy_init();
}

HttpHandle::~HttpHandle()
{
    if (curl_ != nullptr)
        curl_easy_cleanup(static_cast<CURL *>(curl_));
}

bool ParseHttpUrl(const std::string &url, HttpUrl &out)
{
    if (url.size() < 8 || strncasecmp(url.c_str(), "http://", 7) != 0 || HasControlOrSpace(url))
        return false;
    size_t slash = url.find('/', 7);
    std::string authority = url.substr(7, slash == std::string::npos ? std::string::npos : slash - 7);
    out.path = slash == std::string::npos ? "/" : url.substr(slash);
    std::string portText;
    // An IPv6 host has colons of its own, so the port is looked for only after the closing
    // bracket.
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
    // A bare trailing colon leaves portText empty and keeps port 80.
    if (!portText.empty()) {
        char *end = nullptr;
        long port = strtol(portText.c_str(), &end, 10);
        if (*end != '\0' || port < 1 || port > 65535)
            return false;
        out.port = static_cast<int>(port);
    }
    // Sized for the larger IPv6 form so either parse fits; only the verdict is used, not the
    // bytes.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(AF_INET, out.host.c_str(), buf) == 1 || inet_pton(AF_INET6, out.host.c_str(), buf) == 1;
}

int HttpGet(HttpHandle &handle, const std::string &url, const Deadline &deadline, size_t cap, HttpReply &reply,
            std::string &why)
{
    return Exchange(handle, url, std::string(), nullptr, deadline, cap, reply, why);
}

int HttpPostSoap(HttpHandle &handle, const std::string &url, const std::string &soapAction, const std::string &body,
                 const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why)
{
    return Exchange(handle, url, soapAction, &body, deadline, cap, reply, why);
}

// Makes a handle for this one request and frees it on return; a caller with several can pass its
// own to the other overload.
int HttpGet(const std::string &url, const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why)
{
    HttpHandle handle;
    return HttpGet(handle, url, deadline, cap, reply, why);
}

int HttpPostSoap(const std::string &url, const std::string &soapAction, const std::string &body,
                 const Deadline &deadline, size_t cap, HttpReply &reply, std::string &why)
{
    HttpHandle handle;
    return HttpPostSoap(handle, url, soapAction, body, deadline, cap, reply, why);
}

}  // namespace upnp
}  // namespace lumo
