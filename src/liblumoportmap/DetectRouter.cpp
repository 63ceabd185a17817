// The detection run and its result: network checks, database update, both detectors at once,
// and the filling of the caller's record from what the detectors published.
#include "lumoportmap/RouterDetect.h"

#include "ConfLockScope.hpp"

#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/NatpmpDetector.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RouterUpnpDB.h"
#include "lumoportmap/RunningTask.h"
#include "lumoportmap/SSDPEscape.h"
#include "lumoportmap/UpnpDetector.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace {

void CopyText(char *field, const std::string &text) { snprintf(field, LUMO_TEXT_SIZE, "%s", text.c_str()); }

class Progress {
public:
    Progress(LUMO_ROUTER_DETECT_RESULT *result, LUMO_ROUTER_DETECT_CALLBACK callback, void *userData)
        : result_(result), callback_(callback), userData_(userData)
    {
    }
    void Set(int value)
    {
        result_->progress = value;
        Notify();
    }
    void Notify()
    {
        if (callback_ != nullptr)
            callback_(result_, userData_);
    }

private:
    LUMO_ROUTER_DETECT_RESULT *result_;
    LUMO_ROUTER_DETECT_CALLBACK callback_;
    void *userData_;
};

struct Openings {
    bool ssdp = false;
    bool avahi = false;
    void Close()
    {
        if (ssdp)
            DeleteSSDPFwRule();
        if (avahi)
            DeleteAVAHIFwRule();
        ssdp = avahi = false;
    }
};

// The device's own network set-up; false when the run must stop.
bool CheckNetwork(LUMO_ROUTER_DETECT_RESULT *result, Progress &progress)
{
    char buffer[LUMO_TEXT_SIZE] = {0};
    if (checkGwIfEnable(buffer, sizeof(buffer)) != LUMO_NETCHK_ERR_NONE) {
        LUMORouterDebugLog(3, "(%s:%d)Network interface is not enabled", LUMO_POS);
        // Without a gateway interface nothing reaches the internet; the caller learns it.
        result->err = LUMO_LIBLUMOPORTMAP_ERR_CANNOT_CONNECT_TO_WAN;
        return false;
    }
    CopyText(result->szGatewayIF, buffer);
    progress.Set(30);

    char gateway[LUMO_TEXT_SIZE] = {0};
    if (checkDefaultGatewaySetting(gateway, sizeof(gateway)) != LUMO_NETCHK_ERR_NONE) {
        LUMORouterDebugLog(3, "(%s:%d)Gateway setting is not correct", LUMO_POS);
        result->warn |= LUMO_LIBLUMOPORTMAP_DETECT_WARN_GATEWAY;
    }
    CopyText(result->szGatewayIP, gateway);
    progress.Set(40);

    if (checkConnectToWAN() != LUMO_NETCHK_ERR_NONE) {
        LUMORouterDebugLog(3, "(%s:%d)Can not connect to WAN", LUMO_POS);
        result->err = LUMO_LIBLUMOPORTMAP_ERR_CANNOT_CONNECT_TO_WAN;
        return false;
    }
    progress.Set(70);
    LUMO_LIBLUMOPORTMAP_DETECT_WARN hopWarn = LUMO_LIBLUMOPORTMAP_DETECT_WARN_NONE;
    if (checkHopLan2Wan(hopWarn, 3) != LUMO_NETCHK_ERR_NONE) {
        LUMORouterDebugLog(3, "(%s:%d)Network environment settings(hop) may not be correct.", LUMO_POS);
        result->warn |= hopWarn;
    }
    progress.Set(50);
    if (checkDNSSetting() != LUMO_NETCHK_ERR_NONE) {
        LUMORouterDebugLog(3, "(%s:%d)DNS setting may be not correct", LUMO_POS);
        result->err = LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY;
        return false;
    }
    progress.Set(80);
    return true;
}

[[noreturn]] void RunUpnpChild(pid_t parent)
{
    // SIGKILL rather than SIGHUP: a caller that ignores SIGHUP would pass that on to us.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        LUMORouterDebugLog(3, "(%s:%d)prctl(PR_SET_PDEATHSIG, SIGKILL) failed", LUMO_POS);
    if (getppid() != parent)  // the parent ended before the request took effect
        _exit(0);
    UpnpDetector detector;
    detector.Start();
    // Start has released the client; the caller's exit handlers and buffers are not ours.
    _exit(0);
}

void KillAndReap(pid_t child)
{
    kill(child, SIGKILL);
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Waits for the UPnP child until the time limit; true when it was killed for taking too long.
// The limit runs on the monotonic clock: a wall-clock step (NTP setting the time at boot) must
// neither cut the wait short nor stretch it.
bool WaitUpnpChild(pid_t child, std::chrono::steady_clock::time_point start)
{
    for (;;) {
        int status = 0;
        pid_t r = waitpid(child, &status, WNOHANG);
        if (r == 0) {
            if (lumo::journal::StopRequested()) {  // the command is being stopped
                KillAndReap(child);
                return true;
            }
            if (std::chrono::steady_clock::now() - start > std::chrono::seconds(LUMO_DETECT_UPNP_TIMEOUT_SEC)) {
                LUMORouterDebugLog(3, "(%s:%d)upnp no response, timeout", LUMO_POS);
                KillAndReap(child);
                return true;
            }
            sleep(1);
            continue;
        }
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0)
            LUMORouterDebugLog(3, "(%s:%d)parent(natpmp) detect child(upnp) error", LUMO_POS);
        else if (!WIFEXITED(status))
            LUMORouterDebugLog(3, "(%s:%d)strange error, pit_tmp == %d", LUMO_POS, static_cast<int>(r));
        return false;
    }
}

// Steps after the network checks: database, openings, both detectors, filling.
int DetectRouters(LUMO_ROUTER_DETECT_RESULT *result, Openings &openings)
{
    LUMORouterDebugLog(6, "(%s:%d)All network env checks are pass", LUMO_POS);
    if (!RouterUpnpDB::Update())
        LUMORouterDebugLog(3, "(%s:%d)upgrade db fail", LUMO_POS);
    auto start = std::chrono::steady_clock::now();
    openings.ssdp = InsertFwSSDPRule();
    openings.avahi = InsertAVAHIFwRule();

    // Cleared here rather than in the child: a child killed before it got that far must not
    // leave the previous run's findings to be read as this run's.
    UpnpDetector upnpDetector;
    pid_t parent = getpid();
    pid_t child = VLIBCProcFork();
    if (child < 0) {
        LUMORouterDebugLog(3, "(%s:%d)upnp fork error, errno=%s", LUMO_POS, strerror(errno));
        return -1;
    }
    if (child == 0)
        RunUpnpChild(parent);

    char gateway[LUMO_TEXT_SIZE] = {0};
    if (GetGatewayIP(gateway, sizeof(gateway)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetGatewayIP() failed", LUMO_POS);
        KillAndReap(child);  // no detector may outlive the run it belongs to
        return -1;
    }
    NatpmpDetector natpmpDetector;
    bool timedOut = false;
    if (natpmpDetector.Start(gateway) != 1)
        timedOut = WaitUpnpChild(child, start);
    else
        KillAndReap(child);  // a NAT-PMP router answered: the UPnP side is not needed
    if (fillRouterDetectResult(result, timedOut) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)fillRouterDetectResult failed", LUMO_POS);
        return -1;
    }
    return 0;
}

int RuleLimit(LUMO_ROUTER_DETECT_RESULT *result, RouterUpnpDB &db)
{
    int max = -1;
    if (!db.GetMaxRule(max)) {
        LUMORouterDebugLog(3, "(%s:%d)can not get max rule, this router may not in routerdb", LUMO_POS);
        return -1;
    }
    result->nMaxRule = max;
    return 0;
}

void NoSupport(LUMO_ROUTER_DETECT_RESULT *result)
{
    result->supportUpnp = LUMO_ROUTER_SUPPORT_NO;
    result->supportNatpmp = LUMO_ROUTER_SUPPORT_NO;
    result->supportChangePort = LUMO_ROUTER_SUPPORT_NO;
    result->nMaxRule = -1;
}

// A gateway that answers NAT-PMP without being in the AirPort list: its rule limit is the UPnP
// router database's when it knows the router, unknown (-1) otherwise, which is no failure.
int GatewayNatpmpResult(LUMO_ROUTER_DETECT_RESULT *result, RouterUpnpDB &db, bool identified)
{
    result->supportNatpmp = LUMO_ROUTER_SUPPORT_YES;
    result->supportUpnp = LUMO_ROUTER_SUPPORT_NO;
    result->supportChangePort = LUMO_ROUTER_SUPPORT_YES;
    int max = -1;
    result->nMaxRule = identified && db.GetMaxRule(max) ? max : -1;
    return 0;
}

}  // namespace

int fillRouterDetectResult(LUMO_ROUTER_DETECT_RESULT *result, bool blTimeout)
{
    if (result == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)detectResult is NULL", LUMO_POS);
        return -1;
    }
    std::string natpmp = NatpmpDetector::GetSupportNatpmp();
    // A NAT-PMP answer of the gateway itself names no brand: the UPnP description does.
    const bool natpmpOfGateway = NatpmpDetector::GetSource() == "gateway";
    std::string brand, model, version;
    if (natpmp == "yes" && !natpmpOfGateway) {
        CopyText(result->szUserSettingName, NatpmpDetector::GetUserSettingName());
        brand = NatpmpDetector::GetBrand();
        model = NatpmpDetector::GetModel();
        version = NatpmpDetector::GetVersion();
    } else if (UpnpDetector::IsAbleToGetBrandModelVersion()) {
        brand = UpnpDetector::GetBrand();
        model = UpnpDetector::GetModel();
        version = UpnpDetector::GetVersion();
    }
    CopyText(result->szBrand, brand);
    CopyText(result->szModel, model);
    CopyText(result->szVersion, version);
    RouterUpnpDB db(brand, model, version);
    if (blTimeout) {
        NoSupport(result);
        return 0;
    }
    natpmp = NatpmpDetector::GetSupportNatpmp();
    std::string upnp = UpnpDetector::GetSupportUpnp();
    if (natpmp == "yes" && natpmpOfGateway) {
        // The gateway speaks NAT-PMP: it is the protocol used when its UPnP is off. With UPnP on
        // as well, UPnP stays (look-ups, descriptions and the compatibility data need it).
        if (upnp == "no")
            return GatewayNatpmpResult(result, db, !brand.empty());
        natpmp = "no";
    }
    if (natpmp == "yes") {
        result->supportNatpmp = LUMO_ROUTER_SUPPORT_YES;
        result->supportUpnp = LUMO_ROUTER_SUPPORT_NO;
        result->supportChangePort = LUMO_ROUTER_SUPPORT_YES;
        return RuleLimit(result, db);
    }
    if (natpmp != "no") {
        LUMORouterDebugLog(3, "(%s:%d)failed, support natpmp is impossible unknow case", LUMO_POS);
        NoSupport(result);
        return 0;
    }
    result->supportNatpmp = LUMO_ROUTER_SUPPORT_NO;
    std::string changePortText;
    LUMO_ROUTER_SUPPORT changePort = LUMO_ROUTER_SUPPORT_NO;
    if (!db.GetSupportChangePort(changePortText) || VLibSupportStringToEnum(&changePort, changePortText.c_str()) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)get support change port failed", LUMO_POS);
        changePort = LUMO_ROUTER_SUPPORT_NO;
    }
    if (upnp == "yes") {
        CopyText(result->szPfPath, UpnpDetector::GetPfPath());
        result->supportUpnp = LUMO_ROUTER_SUPPORT_YES;
        result->supportChangePort = changePort;
        return RuleLimit(result, db);
    }
    if (upnp == "no") {
        result->supportUpnp = LUMO_ROUTER_SUPPORT_NO;
        result->supportChangePort = changePort;
        result->nMaxRule = -1;
        return 0;
    }
    result->supportUpnp = LUMO_ROUTER_SUPPORT_UNKNOWN;
    result->supportChangePort = LUMO_ROUTER_SUPPORT_UNKNOWN;
    result->nMaxRule = -1;
    return 0;
}

int VLibGetRouterDetectResult(LUMO_ROUTER_DETECT_RESULT *result)
{
    if (result == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, detectResult is NULL", LUMO_POS);
        return -1;
    }
    if (fillRouterDetectResult(result, false) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)fillRouterDetectResult() failed", LUMO_POS);
        return -1;
    }
    return 0;
}

int VLibDetectRouter(LUMO_ROUTER_DETECT_RESULT *result, LUMO_ROUTER_DETECT_CALLBACK callback, void *userData,
                     bool blLock)
{
    LUMORouterDebugLog(6, "(%s:%d)===== Detect Router =====", LUMO_POS);
    if (result == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)detectResult is NULL", LUMO_POS);
        ClearRunningTask(PF_RUNNING_TASK_ROUTER_DETECT);
        return -1;
    }
    memset(result, 0, sizeof(*result));
    Progress progress(result, callback, userData);
    progress.Set(10);

    int ret = -1;
    Openings openings;
    lumo::ConfLockScope lock(blLock);
    if (lock.Conflict()) {
        result->err = lock.Err();
    } else {
        SetRunningTask(PF_RUNNING_TASK_ROUTER_DETECT);
        progress.Set(20);
        if (CheckNetwork(result, progress))
            ret = DetectRouters(result, openings);
    }
    ClearRunningTask(PF_RUNNING_TASK_ROUTER_DETECT);
    lock.Release();
    progress.Notify();
    if (ret == 0)
        result->progress = 100;
    openings.Close();
    return ret;
}
