// Options, the loop of rounds, settings and the router check shared by upnpd and natpmpd.
#include "DaemonCore.hpp"

#include "InstanceLock.hpp"
#include "SignalPipe.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoportmap/Version.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RouterConfReader.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace ruled {

namespace {

// First pause after a round the router did not answer; it doubles up to the keeper's period.
const Duration kFirstRetry(2000);
// A save that holds the configuration lock usually ends within seconds.
const Duration kConfigBusyRetry(5000);

// A change of the running round found a save holding the configuration lock.
bool gSaveMet = false;

struct Options {
    bool once = false;
    bool debug = false;
    bool print = false;
};

void Usage(FILE *out, const DaemonSpec &spec)
{
    fprintf(out,
            "Usage: %s [--once] [--debug] [-p] | --help | --version\n"
            "%s\n"
            "Keeps the enabled rules of /etc/portforward/rule.conf on the router of the current gateway\n"
            "(as /etc/portforward/router.conf describes it). Runs in the foreground and writes %s.\n"
            "SIGHUP reads the rule file again; SIGTERM and SIGINT end it and leave the mappings in place.\n"
            "  --once     one round, then exit (0 when every mapping is on the router)\n"
            "  --debug    one line per round on standard error: what the router did and when the next round is\n"
            "  -p         print the mappings kept after each read of the rule file\n"
            "  --help     this text\n"
            "  --version  the version of %s\n"
            "Settings (/etc/portforward/settings.conf): %s\n",
            spec.name, spec.summary, spec.pidFile, spec.name, spec.settings);
}

// -1 when the daemon runs, else the exit status.
int ParseOptions(int argc, char **argv, const DaemonSpec &spec, Options &opts)
{
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            Usage(stdout, spec);
            return 0;
        }
        if (a == "--version") {
            printf("%s %s\n", spec.name, LUMOPORTMAP_VERSION);
            return 0;
        }
        if (a == "--once")
            opts.once = true;
        else if (a == "--debug")
            opts.debug = true;
        else if (a == "-p")
            opts.print = true;
        else {
            fprintf(stderr, "%s: unknown option %s\n", spec.name, a.c_str());
            Usage(stderr, spec);
            return 2;
        }
    }
    return -1;
}

void PrintMappings(const DaemonSpec &spec, const std::vector<KeptMapping> &mappings)
{
    printf("%s keeps %zu mapping(s)\n", spec.name, mappings.size());
    for (const KeptMapping &m : mappings)
        printf("  %s\n", m.Describe().c_str());
    fflush(stdout);
}

class Daemon {
public:
    Daemon(const DaemonSpec &spec, const Options &opts, SignalPipe &signals)
        : spec_(spec), opts_(opts), signals_(signals), keeper_(spec.makeKeeper()),
          backoff_(kFirstRetry, keeper_->Period())
    {
    }

    int Run();

private:
    void Reload(TimePoint now);
    // One round; the time of the next one. ok: every mapping is on the router.
    TimePoint Round(TimePoint now, bool &ok);

    const DaemonSpec &spec_;
    const Options &opts_;
    SignalPipe &signals_;
    std::unique_ptr<RuleKeeper> keeper_;
    Backoff backoff_;
    std::vector<KeptMapping> mappings_;
    bool haveRules_ = false;      // the rule file was read at least once
    bool silent_ = false;         // the last round found the router silent
    bool notConfigured_ = false;  // router.conf does not name this protocol
};

void Daemon::Reload(TimePoint now)
{
    if (!ReadKeptMappings(mappings_))
        return;
    haveRules_ = true;
    keeper_->SetMappings(mappings_, now);
    LUMOPFDLog(6, "(%s:%d)%s keeps %zu mapping(s)", LUMO_POS, spec_.name, mappings_.size());
    if (opts_.print)
        PrintMappings(spec_, mappings_);
}

TimePoint Daemon::Round(TimePoint now, bool &ok)
{
    ok = false;
    if (!haveRules_)
        Reload(now);  // a rule file that could not be read is tried again each round
    if (!haveRules_)
        return now + keeper_->Period();
    // What killed library callers left in the firewall goes, whatever this round does.
    lumo::journal::SweepDead();
    if (mappings_.empty()) {
        ok = true;
        return now + keeper_->Period();
    }
    bool configured = keeper_->RouterUsesProtocol();
    if (!configured) {
        if (!notConfigured_)
            LUMOPFDLog(4, "(%s:%d)%s: router.conf does not give this protocol for the current gateway; nothing is "
                          "kept until it does",
                       LUMO_POS, spec_.name);
        notConfigured_ = true;
        return now + keeper_->Period();
    }
    notConfigured_ = false;
    gSaveMet = false;
    RoundResult r = keeper_->Round(now, [this] { return signals_.StopAsked(); });
    const bool configBusy = gSaveMet;
    gSaveMet = false;
    if (configBusy && r.routerAnswered) {
        LUMOPFDLog(7, "(%s:%d)%s: a save holds the configuration; round postponed", LUMO_POS, spec_.name);
        return now + std::min(kConfigBusyRetry, keeper_->Period());
    }
    if (!r.routerAnswered) {
        Duration pause = backoff_.Next();
        if (!silent_)
            LUMOPFDLog(3, "(%s:%d)%s: the router does not answer; trying again with growing pauses", LUMO_POS,
                       spec_.name);
        LUMOPFDLog(7, "(%s:%d)%s: next try in %lld ms", LUMO_POS, spec_.name, static_cast<long long>(pause.count()));
        silent_ = true;
        return Clock::now() + pause;
    }
    if (silent_)
        LUMOPFDLog(6, "(%s:%d)%s: the router answers again", LUMO_POS, spec_.name);
    silent_ = false;
    backoff_.Reset();
    ok = r.failed == 0;
    return r.next;
}

int Daemon::Run()
{
    TimePoint now = Clock::now();
    Reload(now);
    LUMOPFDLog(6, "(%s:%d)%s %s started (pid %d)", LUMO_POS, spec_.name, LUMOPORTMAP_VERSION, static_cast<int>(getpid()));
    TimePoint next = now;
    for (;;) {
        if (!opts_.once)
            signals_.WaitUntil(next);
        if (signals_.StopAsked())
            break;
        now = Clock::now();
        if (signals_.TakeReload()) {
            LUMOPFDLog(6, "(%s:%d)%s: SIGHUP, reading the rule file again", LUMO_POS, spec_.name);
            Reload(now);
            next = now;
        }
        if (now < next)
            continue;
        bool ok = false;
        next = Round(now, ok);
        if (opts_.debug)
            fprintf(stderr, "%s: round %s; next in %lld ms\n", spec_.name,
                    ok ? "done, every mapping kept" : "not complete (see the log)",
                    static_cast<long long>(std::chrono::duration_cast<Duration>(next - Clock::now()).count()));
        if (opts_.once)
            return ok ? 0 : 1;
    }
    // Who stopped it goes into the log: a stop by name reaches every process of that name.
    LUMOPFDLog(6, "(%s:%d)%s ends on signal %d from pid %d; the mappings stay on the router", LUMO_POS, spec_.name,
               signals_.StopSignal(), static_cast<int>(signals_.StopSender()));
    return 0;
}

}  // namespace

std::chrono::seconds SettingSeconds(const char *key, long fallback, long min, long max)
{
    std::string text = lumo::SettingGet(key);
    errno = 0;
    char *end = nullptr;
    long value = strtol(text.c_str(), &end, 10);
    if (text.empty() || errno != 0 || end == nullptr || *end != '\0' || value < min || value > max) {
        LUMOPFDLog(4, "(%s:%d)setting %s=\"%s\" is not a number of seconds from %ld to %ld; %ld is used", LUMO_POS,
                   key, text.c_str(), min, max, fallback);
        value = fallback;
    }
    return std::chrono::seconds(value);
}

ConfigHoldForChange::ConfigHoldForChange()
{
    if (lock_.Busy())
        gSaveMet = true;
}

bool GatewayRouterSupports(bool upnp)
{
    char gateway[1024] = {0};
    if (GetGatewayIP(gateway, sizeof(gateway)) != 0)
        return false;
    RouterConfReader reader{std::string(gateway)};
    bool exists = false;
    bool supported = false;
    if (!reader.IsSectionExist(exists) || !exists)
        return false;
    bool read = upnp ? reader.GetSupportUpnp(supported) : reader.GetSupportNatpmp(supported);
    return read && supported;
}

int RunRuleDaemon(int argc, char **argv, const DaemonSpec &spec)
{
    Options opts;
    int status = ParseOptions(argc, argv, spec, opts);
    if (status >= 0)
        return status;
    // Whatever the starter left open (a pipe, a lock it holds) is not the daemon's to keep for
    // its whole life.
    close_range(3, ~0U, 0);
    InstanceLock lock(spec.name, spec.pidFile);
    if (!lock.Take())
        return 1;
    SignalPipe signals;
    if (!signals.Install())
        return 1;
    Daemon daemon(spec, opts, signals);
    return daemon.Run();
}

}  // namespace ruled
