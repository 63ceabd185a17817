// When the rule daemons talk to the router: the renewal time of each mapping, the growing pause
// after a router that did not answer, and the NAT-PMP test for a router that restarted.
#ifndef LUMO_RULED_SCHEDULE_HPP
#define LUMO_RULED_SCHEDULE_HPP

#include "KeptRules.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <vector>

namespace ruled {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::milliseconds;

// A mapping must be asked for again before half of its lease has passed: 40% leaves room for a
// lost answer and a retry inside the first half.
Duration RenewalInterval(std::chrono::seconds lease);

class RenewalSchedule {
public:
    // Takes the mappings of a new read: added ones are due at once, removed ones are forgotten,
    // unchanged ones keep their time.
    void Update(const std::vector<KeptMapping> &mappings, TimePoint now);
    // The mappings due at `now`, in the order of the rule file.
    std::vector<KeptMapping> Due(TimePoint now) const;
    void Renewed(const KeptMapping &m, TimePoint next);
    // Everything due at once (the router lost its table).
    void AllDue(TimePoint now);
    // The earliest time a mapping is due; TimePoint::max() when nothing is kept.
    TimePoint Next() const;
    bool Empty() const { return order_.empty(); }

private:
    std::vector<KeptMapping> order_;
    std::map<std::string, TimePoint> due_;  // by KeptMapping::Key()
};

// Pause before the next try after a round the router did not answer: first, then doubling up
// to cap; Reset() once it answers again.
class Backoff {
public:
    Backoff(Duration first, Duration cap) : first_(first), cap_(cap), next_(first) {}
    Duration Next();
    void Reset() { next_ = first_; }

private:
    Duration first_;
    Duration cap_;
    Duration next_;
};

// True when a NAT-PMP epoch shows a restart of the gateway since the previous answer: a
// gateway's clock may run up to 1/8 slower than ours, plus 2 s of rounding.
bool GatewayRestarted(uint32_t previousEpoch, Duration elapsed, uint32_t epoch);

}  // namespace ruled

#endif
