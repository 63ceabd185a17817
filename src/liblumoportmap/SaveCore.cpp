// The save core: one prepared rule set onto the router in the mode the router supports, the rule
// file rewritten, and the matching rule daemon set to keep it.
#include "../LockFailure.hpp"
#include "SaveSupport.hpp"

#include "lumoportmap/Pinholes.h"
#include "lumoportmap/PortForwardScript.h"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/RouterDB.h"
#include "lumoportmap/RouterRuleConfWriter.h"
#include "lumoportmap/RuleConf.h"
#include "lumoportmap/SaveMappings.hpp"
#include "lumoportmap/RunningTask.h"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumosystemd.h"
#include "lumoplatform/vlibc.h"

#include <ctime>
#include <memory>
#include <unistd.h>
#include <string>

namespace {

struct SaveRun {
    int nRules;
    LUMO_ROUTER_OP_RULE *rgRules;
    LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo;
    LUMO_ROUTER_SAVE_RULE_RESULT *result;
    LUMO_ROUTER_SAVE_RULE_CALLBACK callback;
    void *arg;

    void Progress(int value) const { lumo::ReportProgress(result, callback, arg, value); }
};

// Best effort: a daemon that will not stop must not keep the other from taking over.
void StopAndDisable(const char *szUnit)
{
    if (!LUMOSystemdStop(szUnit) || !LUMOSystemdDisable(szUnit))
        LUMORouterDebugLog(3, "(%s:%d)Failed to stop %s service!", LUMO_POS, szUnit);
}

// A started unit the service manager does not report active within this time did not start.
const int kActiveDeadlineMs = 5000;
const int kActivePollMs = 50;

bool BecomesActive(const char *szUnit)
{
    struct timespec start, now;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (LUMOCSystemdActiveStatusGet(szUnit) == 1)
            return true;
        clock_gettime(CLOCK_MONOTONIC, &now);
        long elapsedMs = (now.tv_sec - start.tv_sec) * 1000L + (now.tv_nsec - start.tv_nsec) / 1000000L;
        if (elapsedMs >= kActiveDeadlineMs) {
            LUMORouterDebugLog(3, "(%s:%d)%s is not active %d ms after its start", LUMO_POS, szUnit, kActiveDeadlineMs);
            return false;
        }
        usleep(kActivePollMs * 1000);
    }
}

// The save reports a daemon that did not start: the router would keep the mappings only until
// their leases end, while the caller believed them kept.
bool StartAndEnable(const char *szUnit)
{
    if (!LUMOSystemdStart(szUnit) || !BecomesActive(szUnit)) {
        LUMORouterDebugLog(3, "(%s:%d)Failed to start %s service!", LUMO_POS, szUnit);
        return false;
    }
    if (!LUMOSystemdEnable(szUnit)) {
        LUMORouterDebugLog(3, "(%s:%d)Failed to enable %s service!", LUMO_POS, szUnit);
        return false;
    }
    return true;
}

bool WriteRuleFile(const SaveRun &run)
{
    RouterRuleConfWriterPrivate ruleConf;
    if (!ruleConf.LoadRules(run.nRules, run.rgRules)) {
        LUMORouterDebugLog(3, "(%s:%d)ruleConf.LoadRules(%d) failed", LUMO_POS, run.nRules);
        return false;
    }
    if (!ruleConf.Sync()) {
        LUMORouterDebugLog(3, "(%s:%d)sync rule to file fail", LUMO_POS);
        return false;
    }
    return true;
}

struct DaemonMode {
    const char *szApplyStep;  // in the apply failure message
    const char *szStage;      // in the stage failure message
    const char *szDaemon;     // keeps the mappings of this mode alive
};

const DaemonMode kNatpmpMode = {"ApplyNatpmpPortmapCommand", "SaveRulesForNatpmp", "natpmpd"};
const DaemonMode kUpnpMode = {"ApplyUpnpPortmapCommand", "SaveRulesForUpnp", "upnpd"};

// NAT-PMP and UPnP: the router first, then the file, then the daemon of the mode. Until the file
// names the outcome, the mappings the save changed are on the journal; a save that ends without
// writing it leaves them to be put back as the file still says.
bool SaveThroughProtocol(const SaveRun &run, RouterPortMapProtocol &protocol, const DaemonMode &mode)
{
    bool ok = false;
    lumo::journal::AtStop(&lumo::KeepRuleDaemonAfterStop);
    lumo::savemap::SaveScope journalled;
    if (PortMappingApplyRules(protocol, run.nRules, run.rgRules, run.addPortInfo, run.result, run.callback, run.arg) !=
        0) {
        LUMORouterDebugLog(3, "(%s:%d)%s(%d) failed", LUMO_POS, mode.szApplyStep, run.nRules);
    } else if (lumo::journal::StopRequested()) {
        LUMORouterDebugLog(3, "(%s:%d)the save was stopped: the rule file stays as it was", LUMO_POS);
    } else if (WriteRuleFile(run)) {
        journalled.Commit();
        StopAndDisable("upnpd");
        StopAndDisable("natpmpd");
        ok = true;
        if (IsAnyRulesEnabled()) {
            ok = StartAndEnable(mode.szDaemon);
            if (ok)
                run.Progress(80);
            else if (run.result != nullptr)
                run.result->err = LUMO_LIBLUMOPORTMAP_ERR_SYSTEM;
        }
    }
    if (!ok)
        LUMORouterDebugLog(3, "(%s:%d)%s() failed", LUMO_POS, mode.szStage);
    return ok;
}

bool SaveRulesForNatpmp(const SaveRun &run)
{
    RouterPortMapProtocolNatpmp protocol;
    return SaveThroughProtocol(run, protocol, kNatpmpMode);
}

bool SaveRulesForUpnp(const SaveRun &run)
{
    RouterPortMapProtocolUpnp protocol(nullptr);
    bool ok = SaveThroughProtocol(run, protocol, kUpnpMode);
    // The same rules over IPv6, where the router offers pinholes; IPv4's outcome stands either way.
    if (ok)
        SyncIPv6Pinholes(nullptr);
    return ok;
}

// The router cannot hold the rules: which limit, told through the result record.
void ReportScriptLimits(const SaveRun &run, RouterDB &db, int nMaxPort, int nPortJob, int nMaxRange, int nRangeJob)
{
    bool blIsSupport = false;
    if (!db.IsSupportPageRange(blIsSupport)) {
        LUMORouterDebugLog(3, "(%s:%d)get is support page range failed", LUMO_POS);
        blIsSupport = false;
    }
    if (run.result == nullptr)
        return;
    LUMO_ROUTER_SAVE_RULE_RESULT &r = *run.result;
    if (nMaxRange == 0 && nMaxPort > 0 && blIsSupport) {
        r.err = LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_COMBO_MAX_PORT;
        r.nMaxPort = nMaxPort;
        LUMORouterDebugLog(3, "(%s:%d)get max range == 0", LUMO_POS);
    } else if (nMaxRange == 0 && nMaxPort > 0) {
        r.err = LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_MAX_PORT;
        r.nMaxPort = nMaxPort;
        LUMORouterDebugLog(3, "(%s:%d)get bl is support page range == 0", LUMO_POS);
    } else if (nMaxRange > 0 && nMaxPort > 0) {
        r.err = LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_RANGE_MAX_PORT;
        r.nMaxPort = nMaxPort;
        r.nMaxRange = nMaxRange;
        LUMORouterDebugLog(3, "(%s:%d)exceed range max port", LUMO_POS);
    } else {
        r.err = LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_MAX_PORT;
        r.nMaxPort = -1;
        LUMORouterDebugLog(3,
                           "(%s:%d)exceed max rule, unknown err, nMaxPort=%d nPortJob=%d nMaxRange=%d nRangeJob=%d "
                           "blIsSupport=%s",
                           LUMO_POS, nMaxPort, nPortJob, nMaxRange, nRangeJob, blIsSupport ? "true" : "false");
    }
}

bool RunScript(const SaveRun &run, RouterRuleConfWriterPrivate &ruleConf)
{
    run.Progress(40);
    // The script removes what the rule file still lists, so the file changes only afterwards.
    if (!PortForwardScript::DeleteRules()) {
        LUMORouterDebugLog(3, "(%s:%d)pfScript.DeleteRules() failed", LUMO_POS);
        return false;
    }
    if (!ruleConf.Sync()) {
        LUMORouterDebugLog(3, "(%s:%d)can not sync rules to file", LUMO_POS);
        return false;
    }
    if (!PortForwardScript::RegenRuleConf()) {
        LUMORouterDebugLog(3, "(%s:%d)pfScript.RegenRuleConf() failed", LUMO_POS);
        return false;
    }
    run.Progress(60);
    if (!PortForwardScript::AddRules()) {
        LUMORouterDebugLog(3, "(%s:%d)pfScript.AddeRules() failed", LUMO_POS);
        return false;
    }
    return true;
}

bool TraditionalSteps(const SaveRun &run, const char *szGwRouterIP)
{
    RouterDB db(szGwRouterIP);
    int nMaxPort = 0, nMaxRange = 0;
    if (!db.GetMaxPorts(nMaxPort)) {
        LUMORouterDebugLog(3, "(%s:%d)can not get max ports", LUMO_POS);
        return false;
    }
    if (!db.GetMaxRange(nMaxRange)) {
        LUMORouterDebugLog(3, "(%s:%d)can not get max range", LUMO_POS);
        return false;
    }
    RouterRuleConfWriterPrivate ruleConf;
    if (!ruleConf.LoadRules(run.nRules, run.rgRules)) {
        LUMORouterDebugLog(3, "(%s:%d)ruleConf.LoadRules(%d) failed", LUMO_POS, run.nRules);
        return false;
    }
    int nPortJob = 0, nRangeJob = 0;
    if (!ruleConf.GetPorts(nPortJob, szGwRouterIP)) {
        LUMORouterDebugLog(3, "(%s:%d)failed to count port job of rules", LUMO_POS);
        return false;
    }
    if (!ruleConf.GetRange(nRangeJob, szGwRouterIP)) {
        LUMORouterDebugLog(3, "(%s:%d)failed to count range job of rules", LUMO_POS);
        return false;
    }
    if (nPortJob <= nMaxPort && nRangeJob <= nMaxRange)
        return RunScript(run, ruleConf);
    ReportScriptLimits(run, db, nMaxPort, nPortJob, nMaxRange, nRangeJob);
    return false;
}

bool SaveRulesForTraditional(const SaveRun &run, const char *szGwRouterIP)
{
    if (TraditionalSteps(run, szGwRouterIP))
        return true;
    LUMORouterDebugLog(3, "(%s:%d)SaveRulesForTraditional() failed", LUMO_POS);
    return false;
}

bool CheckArguments(const char *szGwRouterIP, LUMO_ROUTER_SAVE_RULE_RESULT *result,
                    LUMO_ROUTER_SAVE_RULE_CALLBACK callback)
{
    if (szGwRouterIP == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szGwRouterIP is NULL", LUMO_POS);
        return false;
    }
    if (!BlVLIBIsIpAddr(szGwRouterIP)) {
        LUMORouterDebugLog(3, "(%s:%d)szGwRouterIP=%s is not IP format", LUMO_POS, szGwRouterIP);
        return false;
    }
    if (callback != nullptr && result == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)saveResult is NULL", LUMO_POS);
        return false;
    }
    return true;
}

bool RunMode(const SaveRun &run, const char *szGwRouterIP, bool blUpnpNatpmpOnly)
{
    std::string upnp, natpmp;
    if (!lumo::ReadSupportTexts(upnp, natpmp))
        return false;
    if (natpmp == "yes")
        return SaveRulesForNatpmp(run);
    if (upnp == "yes")
        return SaveRulesForUpnp(run);
    if (blUpnpNatpmpOnly)
        return true;
    return SaveRulesForTraditional(run, szGwRouterIP);
}

}  // namespace

// A save stopped after its rule file and before its daemon ran may have stopped the daemon that
// keeps the rules on the router: the stop path starts the router mode's daemon again when the file
// enables rules and it is not running.
void lumo::KeepRuleDaemonAfterStop()
{
    std::string upnp, natpmp;
    if (!ReadSupportTexts(upnp, natpmp) || !IsAnyRulesEnabled())
        return;
    const char *unit = natpmp == "yes" ? kNatpmpMode.szDaemon : upnp == "yes" ? kUpnpMode.szDaemon : nullptr;
    if (unit == nullptr || LUMOCSystemdActiveStatusGet(unit) == 1)
        return;
    LUMORouterDebugLog(4, "(%s:%d)%s does not run after the stopped save: started again", LUMO_POS, unit);
    StartAndEnable(unit);
}

bool lumo::ReadSupportTexts(std::string &upnp, std::string &natpmp)
{
    RouterConfReader conf;
    if (!conf.GetSupportUpnp(upnp)) {
        LUMORouterDebugLog(3, "(%s:%d)can not get support upnp", LUMO_POS);
        return false;
    }
    if (!conf.GetSupportNatpmp(natpmp)) {
        LUMORouterDebugLog(3, "(%s:%d)can not get support natpmp", LUMO_POS);
        return false;
    }
    return true;
}

int SaveRulesCore(const char *szGwRouterIP, int nRules, LUMO_ROUTER_OP_RULE *rgRules,
                  LUMO_ROUTER_ADD_PORT_INFO_MAP *addPortInfo, bool lock, LUMO_ROUTER_SAVE_RULE_RESULT *result,
                  LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg, bool blUpnpNatpmpOnly)
{
    LUMORouterDebugLog(6, "(%s:%d)===== Save Rule =====", LUMO_POS);
    if (result != nullptr) {
        // A record handed in twice must not carry the last save's outcome.
        result->err = LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN;
        result->nMaxPort = 0;
        result->nMaxRange = 0;
    }
    if (!CheckArguments(szGwRouterIP, result, callback)) {
        if (result != nullptr)
            result->err = LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT;
        return -1;
    }
    const SaveRun run{nRules, rgRules, addPortInfo, result, callback, arg};
    run.Progress(20);
    std::unique_ptr<Locker> locker;
    if (lock) {
        locker = std::make_unique<Locker>(LUMO_PF_CONF_LOCK_FILE);
        if (!locker->IsValid()) {
            LUMORouterDebugLog(3, "(%s:%d)PortForward conflict = %s", LUMO_POS, LUMO_PF_CONF_LOCK_FILE);
            if (result != nullptr)
                result->err = lumo::LastLockFailure();
            return -1;
        }
    }
    if (!RunMode(run, szGwRouterIP, blUpnpNatpmpOnly))
        return -1;
    run.Progress(100);
    return 0;
}
