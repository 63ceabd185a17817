// Renewal times, retry pauses and the NAT-PMP restart test.
#include "Schedule.hpp"

#include <algorithm>

namespace ruled {

Duration RenewalInterval(std::chrono::seconds lease)
{
    // A 7200 s lease gives 2880 s; a lease of 1 s or 0 gets the 500 ms floor, so renewals cannot
    // spin.
    return std::max(Duration(500), std::chrono::duration_cast<Duration>(lease) * 2 / 5);
}

void RenewalSchedule::Update(const std::vector<KeptMapping> &mappings, TimePoint now)
{
    std::map<std::string, TimePoint> due;
    for (const KeptMapping &m : mappings) {
        auto it = due_.find(m.Key());
        // The key leaves out rule and device port, so the whole mapping is compared too; order_
        // must still hold the previous read here.
        bool same = it != due_.end() &&
                    std::any_of(order_.begin(), order_.end(), [&](const KeptMapping &o) { return o == m; });
        due[m.Key()] = same ? it->second : now;
    }
    order_ = mappings;
    due_.swap(due);
}

std::vector<KeptMapping> RenewalSchedule::Due(TimePoint now) const
{
    std::vector<KeptMapping> out;
    // Update() gives every entry of order_ a time, so at() finds it; mappings with equal keys
    // share one.
    for (const KeptMapping &m : order_)
        if (due_.at(m.Key()) <= now)
            out.push_back(m);
    return out;
}

void RenewalSchedule::Renewed(const KeptMapping &m, TimePoint next)
{
    auto it = due_.find(m.Key());
    if (it != due_.end())
        it->second = next;
}

void RenewalSchedule::AllDue(TimePoint now)
{
    for (auto &kv : due_)
        kv.second = now;
}

TimePoint RenewalSchedule::Next() const
{
    TimePoint next = TimePoint::max();
    for (const auto &kv : due_)
        next = std::min(next, kv.second);
    return next;
}

Duration Backoff::Next()
{
    Duration pause = next_;
    // With first 5 s and cap 60 s the pauses run 5, 10, 20, 40, 60, 60.
    next_ = std::min(cap_, next_ * 2);
    return pause;
}

bool GatewayRestarted(uint32_t previousEpoch, Duration elapsed, uint32_t epoch)
{
    // Milliseconds become seconds at 7/8 speed: epoch 100 and 80 s elapsed expect 170, so an
    // answer below 168 means a restart.
    long long expected = static_cast<long long>(previousEpoch) + elapsed.count() * 7 / 8000;
    return static_cast<long long>(epoch) + 2 < expected;
}

}  // namespace ruled
