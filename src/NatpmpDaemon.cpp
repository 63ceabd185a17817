// Control of the NAT-PMP rule daemon.
#include "lumoportmap/NatpmpDaemon.h"

#include "RuleDaemon.hpp"
#include "lumoportmap/UpnpDaemon.h"

namespace {

// Start and Stop both work from this one description; IsAlive asks for the process by name and
// does not use it.
const RuleDaemon kNatpmpd = {LUMO_NATPMPD_NAME, LUMO_NATPMPD_DIR, LUMO_NATPMPD_PID_FILE, LUMO_UPNPD_NAME};

}  // namespace

bool NatpmpDaemon::IsAlive() { return VLIBCIsProcAlive(LUMO_NATPMPD_NAME) != 0; }

bool NatpmpDaemon::Start() { return StartRuleDaemon(kNatpmpd); }

bool NatpmpDaemon::Stop() { return StopRuleDaemon(kNatpmpd); }
