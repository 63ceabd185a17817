// natpmpd's layer: asks for every kept mapping again before half of its lease has passed, and
// at once for all of them when the gateway's epoch shows that it restarted.
#ifndef LUMO_RULED_NATPMPKEEPER_HPP
#define LUMO_RULED_NATPMPKEEPER_HPP

#include "RuleKeeper.hpp"

#include "lumoportmap/RouterPortMapProtocol.h"

#include <set>
#include <string>

namespace ruled {

class NatpmpKeeper : public RuleKeeper {
public:
    explicit NatpmpKeeper(std::chrono::seconds lease) : lease_(lease) {}

    const char *Name() const override { return "natpmpd"; }
    bool RouterUsesProtocol() const override;
    void SetMappings(const std::vector<KeptMapping> &mappings, TimePoint now) override;
    RoundResult Round(TimePoint now, const StopAsked &stop) override;
    // The epoch is looked at this often at least, so a restart is seen soon.
    Duration Period() const override;

private:
    bool Connect();
    // False when the gateway does not answer; notes a restart.
    bool CheckEpoch(TimePoint now);
    bool Renew(const KeptMapping &m, TimePoint now);
    // The lifetime the gateway granted the mapping just renewed; lease_ when not known.
    std::chrono::seconds GrantedLease(const KeptMapping &m);

    std::chrono::seconds lease_;
    RenewalSchedule schedule_;
    RouterPortMapProtocolNatpmp protocol_;
    bool connected_ = false;
    bool haveEpoch_ = false;
    uint32_t epoch_ = 0;
    TimePoint epochAt_;
    std::set<std::string> refused_;  // keys whose refusal was logged
};

}  // namespace ruled

#endif
