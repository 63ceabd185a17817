// Another host on the device's LAN for the discovery tests: in the router's namespace it answers
// every SSDP search from a chosen source address (a second address on the router's LAN link, or
// the gateway's own while miniupnpd is frozen) with chosen LOCATIONs, and can hold a TCP port
// that accepts connections and never answers (a description that never comes).
#ifndef LUMO_TESTS_INTEGRATION_LANRESPONDER_HPP
#define LUMO_TESTS_INTEGRATION_LANRESPONDER_HPP

#include <sys/types.h>

#include <string>
#include <vector>

namespace lumoit {

class LanResponder {
public:
    // netns: the router's namespace; source: the address the answers come from.
    LanResponder(std::string netns, std::string source, std::vector<std::string> locations, int silentPort = 0);
    ~LanResponder();
    LanResponder(const LanResponder &) = delete;
    LanResponder &operator=(const LanResponder &) = delete;
    bool Start(std::string &why);
    void Stop();

private:
    std::string netns_, source_;
    std::vector<std::string> locations_;
    int silentPort_;
    pid_t pid_ = -1;
};

class Testbed;

// A second address on an interface of a testbed host, removed again by the destructor.
class ExtraAddress {
public:
    ExtraAddress(const Testbed &bed, std::string host, std::string ifName, std::string cidr);
    ~ExtraAddress();
    bool Ok() const { return ok_; }

private:
    const Testbed &bed_;
    std::string host_, ifName_, cidr_;
    bool ok_ = false;
};

}  // namespace lumoit

#endif
