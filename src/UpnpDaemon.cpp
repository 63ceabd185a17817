// Control of the UPnP rule daemon.
#include "lumoportmap/UpnpDaemon.h"

#include "RuleDaemon.hpp"
#include "lumoportmap/NatpmpDaemon.h"

namespace {

const RuleDaemon kUpnpd = {LUMO_UPNPD_NAME, LUMO_UPNPD_DIR, LUMO_UPNPD_PID_FILE, LUMO_NATPMPD_NAME};

}  // namespace

// A process matching the debug command line makes this false even while the daemon runs; otherwise
// only an answer of exactly 1 counts as alive.
bool UpnpDaemon::IsAlive()
{
    if (VLIBCIsProcAlive(LUMO_UPNPD_DEBUG_CMDLINE))
        return false;
    return VLIBCIsProcAlive(LUMO_UPNPD_NAME) == 1;
}

bool UpnpDaemon::Start() { return StartRuleDaemon(kUpnpd); }

bool UpnpDaemon::Stop() { return StopRuleDaemon(kUpnpd); }
