// upnpd's layer: looks at the router's table every check period, puts back the mappings of the
// kept rules that are missing, renews those whose lease ends before the next look, and leaves
// every other host's mapping alone.
#ifndef LUMO_RULED_UPNPKEEPER_HPP
#define LUMO_RULED_UPNPKEEPER_HPP

#include "RuleKeeper.hpp"

#include "lumoportmap/RouterPortMapProtocol.h"

#include <map>
#include <memory>
#include <string>

namespace ruled {

class UpnpKeeper : public RuleKeeper {
public:
    explicit UpnpKeeper(std::chrono::seconds checkPeriod) : period_(checkPeriod) {}
    ~UpnpKeeper() override;

    const char *Name() const override { return "upnpd"; }
    bool RouterUsesProtocol() const override;
    void SetMappings(const std::vector<KeptMapping> &mappings, TimePoint now) override;
    RoundResult Round(TimePoint now, const StopAsked &stop) override;
    Duration Period() const override { return period_; }

private:
    bool Connect();
    void Disconnect();
    enum class TableRead { Whole, NotListed, Silent };
    TableRead ReadTable(std::map<std::string, LUMO_UPNP_PORTMAP_ENTRY> &table);
    bool LookUpKept(std::map<std::string, LUMO_UPNP_PORTMAP_ENTRY> &table);
    // After a failed change: whether the router still answers, from one exchange at most.
    bool RouterStillAnswers();
    // The table, or the kept mappings by look-ups where the router will not list it; false
    // when the router does not answer.
    bool ReadKept(std::map<std::string, LUMO_UPNP_PORTMAP_ENTRY> &table);
    enum class Outcome { Kept, Held, Failed };
    Outcome Keep(const KeptMapping &m, const std::map<std::string, LUMO_UPNP_PORTMAP_ENTRY> &table);

    Duration period_;
    std::vector<KeptMapping> mappings_;
    std::unique_ptr<RouterPortMapProtocolUpnp> protocol_;  // kept while the router answers
    std::map<std::string, std::string> heldBy_;             // key -> other host, logged once
    // The running round's stop question, asked between two exchanges of a walk or of look-ups.
    const StopAsked *stop_ = nullptr;
    bool Stopping() const { return stop_ != nullptr && (*stop_)(); }
    bool walkRefusedLogged_ = false;
};

}  // namespace ruled

#endif
