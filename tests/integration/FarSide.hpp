// Servers on the internet side of the testbed for the detection tests: a DNS server (dnsmasq)
// that answers the maker's server names with the internet host's address, and a small HTTP
// server that answers "/ip" with the caller's address (the external-address check) and serves
// files such as the UPnP router database. Both run in the internet namespace and are stopped
// by their objects.
#ifndef LUMO_TESTS_INTEGRATION_FARSIDE_HPP
#define LUMO_TESTS_INTEGRATION_FARSIDE_HPP

#include <sys/types.h>

#include <map>
#include <string>

namespace lumoit {

// dnsmasq answering every name under `domain` with `address`.
class FarDns {
public:
    // netns: the namespace to run in; stateDir: where its pid file goes.
    FarDns(std::string netns, std::string stateDir, std::string domain, std::string address);
    ~FarDns();
    bool Start(std::string &why);
    void Stop();

private:
    std::string netns_, stateDir_, domain_, address_;
    pid_t pid_ = -1;
};

// HTTP/1.0 server on address:port of the internet namespace.
class FarHttp {
public:
    FarHttp(std::string netns, std::string address, int port);
    ~FarHttp();
    // path -> body; "/ip" is always the caller's address.
    void Serve(const std::string &path, const std::string &body) { files_[path] = body; }
    // Files are then sent one byte every `ms` milliseconds (a server that never goes idle).
    void Trickle(int ms) { trickleMs_ = ms; }
    bool Start(std::string &why);
    void Stop();
    std::string Url() const { return "http://" + address_ + ":" + std::to_string(port_); }

private:
    std::string netns_;
    std::string address_;
    int port_;
    std::map<std::string, std::string> files_;
    int trickleMs_ = 0;
    pid_t pid_ = -1;
};

// True when a DNS server answers a query for `name` at address:53 within the time limit.
bool DnsAnswers(const std::string &address, const std::string &name, int timeoutMs);

}  // namespace lumoit

#endif
