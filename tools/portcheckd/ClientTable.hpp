// What each client address, and each client network, may still do: requests in progress and
// requests in the last minute. A network is the /24 of an IPv4 address or the /56 of an IPv6
// one (what one household or one provider customer usually holds), so many addresses of one
// network cannot take every slot of the server.
#ifndef PORTCHECKD_CLIENTTABLE_HPP
#define PORTCHECKD_CLIENTTABLE_HPP

#include <cstdint>
#include <deque>
#include <string>
#include <sys/socket.h>
#include <unordered_map>

namespace portcheck {

// An IPv4 or IPv6 address (an IPv4-mapped IPv6 address is taken as the IPv4 one).
struct Address {
    sa_family_t family = AF_INET;
    uint8_t bytes[16] = {0};  // IPv4: the first four, network order

    static Address FromSockaddr(const struct sockaddr_storage &ss);
    // The socket address of this address and the port (0: any).
    socklen_t ToSockaddr(int port, struct sockaddr_storage &out) const;
    // The address with everything but the network (/24 or /56) cleared.
    Address Network() const;
    std::string Key() const;
    std::string Text() const;
};

enum class Admission { Admitted, ServerBusy, TooManyAtOnce, TooManyFromNetwork, TooManyPerMinute };
const char *AdmissionText(Admission a);

struct ClientLimits {
    int maxTotal = 512;       // in progress, all clients
    int maxPerClient = 4;     // in progress, one address
    int maxPerNetwork = 16;   // in progress, one network
    int maxPerMinute = 30;    // admitted in the last minute, one address
};

class ClientTable {
public:
    explicit ClientTable(const ClientLimits &limits) : limits_(limits) {}

    // Admits a new request of the address at the time, or says why not. Refusals do not count
    // against the address's minute.
    Admission Admit(const Address &address, long long nowMs);
    // A request admitted before has ended.
    void Finished(const Address &address);
    // Notes a refusal; true when it should be logged now (the first in a minute), with the
    // number of refusals since the last logged one.
    bool NoteRefusal(const Address &address, long long nowMs, int &refusedSinceLog);
    // Forgets addresses and networks with nothing in progress and nothing left to remember.
    void Sweep(long long nowMs);

    int InProgress() const { return total_; }
    size_t Addresses() const { return clients_.size(); }

private:
    struct Client {
        int active = 0;
        std::deque<long long> recent;  // admission times within the last minute
        long long lastRefusalLog = -1;
        int refusedSinceLog = 0;
    };
    static void Prune(Client &c, long long nowMs);

    ClientLimits limits_;
    int total_ = 0;
    std::unordered_map<std::string, Client> clients_;
    std::unordered_map<std::string, int> networks_;  // requests in progress per network
};

}  // namespace portcheck

#endif
