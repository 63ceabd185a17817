// The shared core of the rule daemons: options, the single-instance lock and pid file, signals,
// reading the rule file at start and on SIGHUP, and the loop of rounds with a capped back-off.
#ifndef LUMO_RULED_DAEMONCORE_HPP
#define LUMO_RULED_DAEMONCORE_HPP

#include "RuleKeeper.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace ruled {

struct DaemonSpec {
    const char *name;      // "upnpd"
    const char *pidFile;   // logical path, "/var/run/upnpd.pid"
    const char *summary;   // one line for --help
    const char *settings;  // the settings it reads, for --help
    std::function<std::unique_ptr<RuleKeeper>()> makeKeeper;
};

// main() of a rule daemon: 0 on a normal end, 1 when it could not run (or --once failed),
// 2 for a bad command line.
int RunRuleDaemon(int argc, char **argv, const DaemonSpec &spec);

// A setting that is a number of seconds; the default (logged once) when it is absent, not a
// number or outside [min, max].
std::chrono::seconds SettingSeconds(const char *key, long fallback, long min, long max);

// Called by a keeper right before it changes the router: true while the round holds the
// configuration lock (taken at the first such call and held to the end of the round), false
// when a save holds it; the keeper then leaves that change to the next round. Walks and look-ups
// need no lock, so a save never waits for them.
bool HoldConfigForChange();

// Whether router.conf has a section for the current gateway that supports UPnP (or NAT-PMP).
bool GatewayRouterSupports(bool upnp);

}  // namespace ruled

#endif
