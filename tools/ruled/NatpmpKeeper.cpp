// natpmpd's rounds over the NAT-PMP port-mapping protocol object.
#include "NatpmpKeeper.hpp"

#include "DaemonCore.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoportmap/SaveMappings.hpp"

#include <algorithm>
#include <cstring>

namespace ruled {

namespace {

const Duration kLongestPeriod(60 * 1000);

}  // namespace

Duration NatpmpKeeper::Period() const { return std::min(RenewalInterval(lease_), kLongestPeriod); }

bool NatpmpKeeper::RouterUsesProtocol() const { return GatewayRouterSupports(false); }

void NatpmpKeeper::SetMappings(const std::vector<KeptMapping> &mappings, TimePoint now)
{
    schedule_.Update(mappings, now);
    refused_.clear();
}

bool NatpmpKeeper::Connect()
{
    if (connected_)
        return true;
    // The handle alone, without the object's init(): its write test maps and removes ten
    // ports, which would remove a kept mapping of one of those device ports.
    if (VLibNatpmpInit(&protocol_.natpmpHandle) < 0)
        return false;
    if (VLibNatpmpLeaseSet(&protocol_.natpmpHandle, static_cast<uint32_t>(lease_.count())) < 0)
        return false;
    // The last epoch stays: a reboot usually shows as a silent gateway first, and its epoch
    // must still be compared with the one before.
    connected_ = true;
    return true;
}

bool NatpmpKeeper::CheckEpoch(TimePoint now)
{
    uint32_t epoch = 0;
    if (VLibNatpmpEpochGet(&protocol_.natpmpHandle, &epoch) < 0) {
        connected_ = false;
        return false;
    }
    if (haveEpoch_ &&
        GatewayRestarted(epoch_, std::chrono::duration_cast<Duration>(now - epochAt_), epoch)) {
        LUMOPFDLog(4, "(%s:%d)the gateway restarted (up %u s, was %u s); every mapping is asked for again", LUMO_POS,
                   epoch, epoch_);
        schedule_.AllDue(now);
    }
    haveEpoch_ = true;
    epoch_ = epoch;
    epochAt_ = now;
    return true;
}

bool NatpmpKeeper::Renew(const KeptMapping &m, TimePoint now)
{
    LUMO_ROUTER_PORT_ADD_STATUS status = LUMO_ROUTER_PORT_ADD_NONE;
    if (protocol_.AddChangePort(m.hoskPort, m.routerPort, m.protocol, status) != 0) {
        if (refused_.insert(m.Key()).second)
            LUMOPFDLog(3, "(%s:%d)%s: the gateway does not grant the router port", LUMO_POS, m.Describe().c_str());
        return false;
    }
    if (refused_.erase(m.Key()))
        LUMOPFDLog(6, "(%s:%d)%s: granted again", LUMO_POS, m.Describe().c_str());
    std::chrono::seconds granted = GrantedLease(m);
    LUMOPFDLog(7, "(%s:%d)%s: renewed for %lld s", LUMO_POS, m.Describe().c_str(),
               static_cast<long long>(granted.count()));
    schedule_.Renewed(m, now + RenewalInterval(granted));
    return true;
}

// A gateway may grant less than asked (RFC 6886): the renewal goes by what it granted.
std::chrono::seconds NatpmpKeeper::GrantedLease(const KeptMapping &m)
{
    uint32_t left = 0;
    if (VLibNatpmpMappingHeld(&protocol_.natpmpHandle, m.hoskPort, m.ProtocolText(), &left) != m.routerPort ||
        left == 0)
        return lease_;
    return std::min(lease_, std::chrono::seconds(left));
}

RoundResult NatpmpKeeper::Round(TimePoint now, const StopAsked &stop)
{
    RoundResult result;
    if (schedule_.Empty()) {
        result.routerAnswered = true;
        result.next = now + Period();
        return result;
    }
    if (!Connect() || !CheckEpoch(now))
        return result;
    result.routerAnswered = true;
    // Mappings a stopped save left that no rule names go, while no save runs.
    if (lumo::savemap::AnyStale(lumo::savemap::Via::Natpmp)) {
        ConfigHoldForChange hold;
        if (hold.Granted())
            lumo::savemap::TakeBackStaleNatpmp(&protocol_.natpmpHandle, stop);
    }
    for (const KeptMapping &m : schedule_.Due(now)) {
        if (stop())
            break;
        bool renewed = false;
        {
            ConfigHoldForChange hold;
            // A save changing the gateway's mappings: the due ones stay due, asked again soon.
            if (!hold.Granted())
                break;
            renewed = Renew(m, now);
        }
        if (renewed)
            continue;
        ++result.failed;
        // Silence in the middle of the round: one wait per round, not one per mapping; the
        // mapping stays due for the retry.
        if (!CheckEpoch(now)) {
            result.routerAnswered = false;
            return result;
        }
        // A refusal: asked again at the next renewal time, when the port may be free.
        schedule_.Renewed(m, now + RenewalInterval(lease_));
    }
    result.next = std::min(schedule_.Next(), now + Period());
    return result;
}

}  // namespace ruled
