// The protocol layer of a rule daemon: what upnpd and natpmpd do with the router in one round.
// The shared core (RuleDaemon.hpp) reads the rule file, waits, handles signals and backs off.
#ifndef LUMO_RULED_RULEKEEPER_HPP
#define LUMO_RULED_RULEKEEPER_HPP

#include "KeptRules.hpp"
#include "Schedule.hpp"

#include <functional>
#include <vector>

namespace ruled {

// Asked between two router calls: true once the daemon is to end.
using StopAsked = std::function<bool()>;

struct RoundResult {
    bool routerAnswered = false;  // false: the core retries after a growing pause
    int failed = 0;               // mappings that could not be set this round
    TimePoint next;               // when the keeper wants its next round (router answered)
};

class RuleKeeper {
public:
    virtual ~RuleKeeper() = default;
    // The daemon's name ("upnpd"), for messages.
    virtual const char *Name() const = 0;
    // Whether router.conf says the router of the current gateway is driven by this protocol.
    virtual bool RouterUsesProtocol() const = 0;
    // The mappings of a fresh read of the rule file (at start and on SIGHUP).
    virtual void SetMappings(const std::vector<KeptMapping> &mappings, TimePoint now) = 0;
    virtual RoundResult Round(TimePoint now, const StopAsked &stop) = 0;
    // Longest pause between two rounds (also the cap of the retry pause).
    virtual Duration Period() const = 0;
};

}  // namespace ruled

#endif
