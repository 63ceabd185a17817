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
    // Text of an argument element of the body ("" when absent).
    std::string Arg(const std::string &name) const;
};

struct SoapAnswer {
    int errorCode = 0;                                        // 0: success
    std::vector<std::pair<std::string, std::string>> values;  // output arguments
};

class FakeIgd {
public:
    using Script = std::function<SoapAnswer(const SoapRequest &)>;
    explicit FakeIgd(Script script);
    ~FakeIgd();
    FakeIgd(const FakeIgd &) = delete;
    FakeIgd &operator=(const FakeIgd &) = delete;

    bool Ok() const { return listenFd_ >= 0; }
    std::string DescriptionUrl() const;
    std::vector<SoapRequest> Requests() const;
    std::vector<std::string> Actions() const;

private:
    void Serve();
    void Handle(int fd);

    Script script_;
    int listenFd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<SoapRequest> requests_;
    std::thread thread_;
};

}  // namespace lumoit

#endif
