// A scripted Internet Gateway Device on 127.0.0.1 for the answers a real router rarely gives
// (OnlyPermanentLeasesSupported, a conflict the router reports itself, a table it will not list).
// It serves one description and answers each SOAP action from a script; it records requests.
#ifndef LUMO_TESTS_INTEGRATION_FAKEIGD_HPP
#define LUMO_TESTS_INTEGRATION_FAKEIGD_HPP

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumoit {

struct SoapRequest {
    std::string action;  // e.g. "AddPortMapping"
    std::string body;
    std::string path;    // of the request line: which service was asked
    // Text of an argument element of the body ("" when absent).
    std::string Arg(const std::string &name) const;
};

// How an answer reaches the client.
enum class Delivery {
    Normal,
    Trickle,  // one byte every trickleMs
    Silent,   // nothing, until the client gives up and closes
    Close,    // the connection is closed without an answer
    Raw,      // `raw` is sent as it stands (a whole HTTP answer, or garbage)
};

struct SoapAnswer {
    int errorCode = 0;                                        // 0: success
    std::vector<std::pair<std::string, std::string>> values;  // output arguments
    Delivery delivery = Delivery::Normal;
    int trickleMs = 200;
    std::string raw;
};

// How the gateway's HTTP server frames its SOAP answers.
enum class Framing {
    Length,   // CRLF lines and a Content-Length
    BareLf,   // LF-only lines
    Chunked,  // Transfer-Encoding: chunked, in small chunks
};

// A connection service of a described gateway.
struct IgdService {
    std::string type;  // "urn:schemas-upnp-org:service:WANIPConnection:1"
    std::string controlPath;
};

class FakeIgd {
public:
    using Script = std::function<SoapAnswer(const SoapRequest &)>;
    explicit FakeIgd(Script script);
    // Listening on another local address than 127.0.0.1 (one of this namespace's).
    FakeIgd(Script script, const std::string &address);
    ~FakeIgd();
    FakeIgd(const FakeIgd &) = delete;
    FakeIgd &operator=(const FakeIgd &) = delete;

    bool Ok() const { return listenFd_ >= 0; }
    // How the description is served from now on (its body: the built-in one unless `body`).
    void SetDescription(Delivery delivery, const std::string &body = std::string());
    static std::string DefaultDescription();
    // A description of the device type ("urn:...:device:InternetGatewayDevice:2") whose WAN
    // connection device lists these services in this order.
    static std::string Description(const std::string &deviceType, const std::vector<IgdService> &services);
    void SetFraming(Framing framing);
    // Every answer waits this long first.
    void SetAnswerDelayMs(int ms);
    std::string DescriptionUrl() const;
    std::vector<SoapRequest> Requests() const;
    std::vector<std::string> Actions() const;
    int DescriptionFetches() const;

private:
    void Serve();
    void Handle(int fd);
    void Deliver(int fd, const SoapAnswer &how, const std::string &reply);

    std::string Frame(int status, const std::string &body) const;

    Script script_;
    std::string address_ = "127.0.0.1";
    std::atomic<Framing> framing_{Framing::Length};
    std::atomic<int> delayMs_{0};
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SoapRequest> requests_;
    SoapAnswer description_;
    int descriptionFetches_ = 0;
    std::thread thread_;
};

}  // namespace lumoit

#endif
