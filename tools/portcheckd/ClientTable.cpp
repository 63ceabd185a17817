#include "ClientTable.hpp"

#include <arpa/inet.h>

namespace portcheck {

namespace {
const long long kMinuteMs = 60000;
}

const char *AdmissionText(Admission a)
{
    switch (a) {
    case Admission::Admitted:
        return "admitted";
    case Admission::ServerBusy:
        return "server busy";
    case Admission::TooManyAtOnce:
        return "too many requests at once";
    case Admission::TooManyPerMinute:
        return "too many requests per minute";
    }
    return "?";
}

void ClientTable::Prune(Client &c, long long nowMs)
{
    while (!c.recent.empty() && nowMs - c.recent.front() >= kMinuteMs)
        c.recent.pop_front();
}

Admission ClientTable::Admit(uint32_t address, long long nowMs)
{
    if (total_ >= maxTotal_)
        return Admission::ServerBusy;
    Client &c = clients_[address];
    Prune(c, nowMs);
    if (c.active >= maxPerClient_)
        return Admission::TooManyAtOnce;
    if (static_cast<int>(c.recent.size()) >= maxPerMinute_)
        return Admission::TooManyPerMinute;
    c.recent.push_back(nowMs);
    ++c.active;
    ++total_;
    return Admission::Admitted;
}

void ClientTable::Finished(uint32_t address)
{
    auto it = clients_.find(address);
    if (it == clients_.end() || it->second.active <= 0)
        return;
    --it->second.active;
    --total_;
}

bool ClientTable::NoteRefusal(uint32_t address, long long nowMs, int &refusedSinceLog)
{
    Client &c = clients_[address];
    ++c.refusedSinceLog;
    if (c.lastRefusalLog >= 0 && nowMs - c.lastRefusalLog < kMinuteMs)
        return false;
    refusedSinceLog = c.refusedSinceLog;
    c.refusedSinceLog = 0;
    c.lastRefusalLog = nowMs;
    return true;
}

void ClientTable::Sweep(long long nowMs)
{
    for (auto it = clients_.begin(); it != clients_.end();) {
        Client &c = it->second;
        Prune(c, nowMs);
        bool quiet = c.lastRefusalLog < 0 || nowMs - c.lastRefusalLog >= kMinuteMs;
        if (c.active == 0 && c.recent.empty() && quiet)
            it = clients_.erase(it);
        else
            ++it;
    }
}

std::string AddressText(uint32_t networkOrder)
{
    struct in_addr a;
    a.s_addr = networkOrder;
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &a, text, sizeof(text)) ? text : "?";
}

}  // namespace portcheck
