// natpmpd: keeps the device's saved rules on a NAT-PMP router by renewing their leases.
#include "DaemonCore.hpp"
#include "NatpmpKeeper.hpp"

#include "lumoportmap/NatpmpDaemon.h"

int main(int argc, char **argv)
{
    ruled::DaemonSpec spec;
    spec.name = LUMO_NATPMPD_NAME;
    spec.pidFile = LUMO_NATPMPD_PID_FILE;
    spec.summary = "The device's NAT-PMP rule daemon: renews the mappings of the saved rules before their lease ends.";
    spec.settings = "natpmp_lease_seconds (lifetime asked for each mapping, default 3600)";
    spec.makeKeeper = [] {
        return std::make_unique<ruled::NatpmpKeeper>(ruled::SettingSeconds("natpmp_lease_seconds", 3600, 2, 86400));
    };
    return ruled::RunRuleDaemon(argc, argv, spec);
}
