// A scripted NAT-PMP gateway on 127.0.0.1:5351 for answers miniupnpd never gives (a grant of
// external port 0, the device's existing mapping for an exact-port request). Only inside the
// testbed's device namespace, whose loopback is the test's own.
#ifndef LUMO_TESTS_INTEGRATION_FAKENATPMP_HPP
#define LUMO_TESTS_INTEGRATION_FAKENATPMP_HPP

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace lumoit {

struct NatpmpRequest {
    int opcode = 0;  // 0 public address, 1 UDP, 2 TCP
    int internalPort = 0;
    int externalPort = 0;
    unsigned lifetime = 0;
};

struct NatpmpAnswer {
    int result = 0;
    int externalPort = 0;
    unsigned lifetime = 0;
};

class FakeNatpmp {
public:
    using Script = std::function<NatpmpAnswer(const NatpmpRequest &)>;
    explicit FakeNatpmp(Script script);
    ~FakeNatpmp();
    FakeNatpmp(const FakeNatpmp &) = delete;
    FakeNatpmp &operator=(const FakeNatpmp &) = delete;

    bool Ok() const { return fd_ >= 0; }
    std::vector<NatpmpRequest> Requests() const;

private:
    void Serve();

    Script script_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<NatpmpRequest> requests_;
    std::thread thread_;
};

}  // namespace lumoit

#endif
