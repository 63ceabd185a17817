// What each client address may still do: requests in progress and requests in the last minute.
#ifndef PORTCHECKD_CLIENTTABLE_HPP
#define PORTCHECKD_CLIENTTABLE_HPP

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

namespace portcheck {

enum class Admission { Admitted, ServerBusy, TooManyAtOnce, TooManyPerMinute };
const char *AdmissionText(Admission a);

class ClientTable {
public:
    ClientTable(int maxTotal, int maxPerClient, int maxPerMinute)
        : maxTotal_(maxTotal), maxPerClient_(maxPerClient), maxPerMinute_(maxPerMinute)
    {
    }

    // Admits a new request of the address at the time, or says why not. Refusals do not count
    // against the address's minute.
    Admission Admit(uint32_t address, long long nowMs);
    // A request admitted before has ended.
    void Finished(uint32_t address);
    // Notes a refusal; true when it should be logged now (the first in a minute), with the
    // number of refusals since the last logged one.
    bool NoteRefusal(uint32_t address, long long nowMs, int &refusedSinceLog);
    // Forgets addresses with nothing in progress and nothing left to remember.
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

    int maxTotal_, maxPerClient_, maxPerMinute_;
    int total_ = 0;
    std::unordered_map<uint32_t, Client> clients_;
};

std::string AddressText(uint32_t networkOrder);

}  // namespace portcheck

#endif
