// upnpd: keeps the device's saved rules on a UPnP IGD router.
#include "DaemonCore.hpp"
#include "UpnpKeeper.hpp"

#include "lumoportmap/UpnpDaemon.h"

// Fills a spec with the UPnP daemon's names, help texts and keeper factory, then hands it to the
// shared runner, whose result becomes the exit status.
int main(int argc, char **argv)
{
    ruled::DaemonSpec spec;
    spec.name = LUMO_UPNPD_NAME;
    spec.pidFile = LUMO_UPNPD_PID_FILE;
    spec.summary = "The device's UPnP rule daemon: puts back the mappings of the saved rules that the router lost.";
    spec.settings = "upnp_check_seconds (period of the look at the router's table, default 300), upnp_igd_url";
    spec.makeKeeper = [] {
        // With a period of 300, Keep renews a non-zero lease once 600 seconds or less remain;
        // spec.settings quotes the same default, so change both together.
        return std::make_unique<ruled::UpnpKeeper>(ruled::SettingSeconds("upnp_check_seconds", 300, 1, 86400));
    };
    return ruled::RunRuleDaemon(argc, argv, spec);
}
