// The shared core of the rule daemons: options, the single-instance lock and pid file, signals,
// reading the rule file at start and on SIGHUP, and the loop of rounds with a capped back-off.
#ifndef LUMO_RULED_DAEMONCORE_HPP
#define LUMO_RULED_DAEMONCORE_HPP

#include "InstanceLock.hpp"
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

// Held by a keeper around one change of the router (an add, a renewal, taking back what a stopped
// save left): the configuration lock, taken without waiting. Not granted while a save holds it;
// the keeper then leaves the change to a later round, which comes soon. Walks and look-ups take
// no lock, so a save waits for one change at most.
class ConfigHoldForChange {
public:
    ConfigHoldForChange();
    ConfigHoldForChange(const ConfigHoldForChange &) = delete;
    ConfigHoldForChange &operator=(const ConfigHoldForChange &) = delete;
    bool Granted() const { return !lock_.Busy(); }

private:
    ConfigLockTry lock_;
};

// Whether router.conf has a section for the current gateway that supports UPnP (or NAT-PMP).
bool GatewayRouterSupports(bool upnp);

}  // namespace ruled

#endif
