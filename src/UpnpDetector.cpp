// UPnP detection, run in a process of its own by the detection run; findings go to the task.
#include "lumoportmap/UpnpDetector.h"

#include "DetectorTask.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumorouterdb.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/RouterDB.h"
#include "lumoportmap/RouterUpnpDB.h"

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// One record for the whole process, reached through lumoUpnp by Start, Detect and the exit
// handler.
LUMO_UPnP_t gUpnpRecord;

void CleanupAtExit() { LUMOUpnpCleanup(lumoUpnp); }

void RegisterExitHandler()
{
    // The flag turns true only when atexit accepts the handler, so repeated runs register it once
    // and a refused registration is tried again.
    static bool registered = false;
    if (!registered)
        registered = atexit(CleanupAtExit) == 0;
}

// The router-database name of a fitting router-script entry, when its descriptor exists (after
// one database update at most).
void PublishPfPath(Ovra::Task &task, RouterUpnpDB &db)
{
    std::string pfpath;
    if (!db.GetPfpath(pfpath) || pfpath.empty())
        return;
    // A terminated copy is split, which leaves pfpath whole for the property written further down.
    std::vector<char> name(pfpath.begin(), pfpath.end());
    name.push_back('\0');
    std::string brand, model, version;
    if (!SplitRouterName(name.data(), brand, model, version)) {
        LUMORouterDebugLog(3, "(%s:%d)split router name failed", LUMO_POS);
        // A failed split may have filled some of the parts; clearing all three keeps a half-read
        // name out of the path.
        brand.clear();
        model.clear();
        version.clear();
    }
    char desc[4096] = {0};
    // Names from a download: an unsafe one makes no path (and so no descriptor).
    bool havePath = LUMOPFRouterDBEntryPath(brand.c_str(), model.c_str(), version.c_str(), LUMO_PF_ROUTERDB_DESC_FILE,
                                            desc, sizeof(desc)) == 0;
    if (havePath && VLIBCFileExist(desc)) {
        task.setProperty("upnp_pfpath", pfpath);
        return;
    }
    // A failed update is only logged, because the second look for the descriptor decides whether
    // the property is set.
    int dbVersion = 0;
    if (!RouterDB::Update(dbVersion))
        LUMORouterDebugLog(3, "(%s:%d)update router db failed", LUMO_POS);
    if (havePath && VLIBCFileExist(desc))
        task.setProperty("upnp_pfpath", pfpath);
    else
        LUMORouterDebugLog(3, "(%s:%d)pfPath does not exist", LUMO_POS);
}

// Steps after the task is open; the support property is always written.
int Detect(Ovra::Task &task)
{
    // The result is 1 only when the support query succeeds, whatever text it gives; each earlier
    // way out writes "no" and returns 0.
    char iface[1024] = {0};
    if (LUMONetDefaultGatewayInterfaceGet(iface, sizeof(iface)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)Fail to get interface corresponding to gateway.", LUMO_POS);
        task.setProperty("support_upnp", "no");
        return 0;
    }
    // Registered before the init call, so an exit during or after it still runs the cleanup.
    RegisterExitHandler();
    if (LUMOUpnpInit2(LUMO_UPNP_LOCAL_PORT, iface, lumoUpnp) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)init UPnP faild", LUMO_POS);
        task.setProperty("support_upnp", "no");
        return 0;
    }
    // strnlen stops at the field size, so a name that fills its field without a terminating zero
    // is not read past the end.
    std::string brand(lumoUpnp->model.szBrand, strnlen(lumoUpnp->model.szBrand, sizeof(lumoUpnp->model.szBrand)));
    std::string model(lumoUpnp->model.szModel, strnlen(lumoUpnp->model.szModel, sizeof(lumoUpnp->model.szModel)));
    std::string version(lumoUpnp->model.szVersion,
                        strnlen(lumoUpnp->model.szVersion, sizeof(lumoUpnp->model.szVersion)));
    LUMORouterDebugLog(6, "(%s:%d)Detected brand=%s model=%s version=%s", LUMO_POS, brand.c_str(), model.c_str(),
                       version.c_str());
    // One known part is enough to go on: an empty brand with a model set still counts as detected.
    if (brand.empty() && model.empty() && version.empty()) {
        task.setProperty("support_upnp", "no");
        return 0;
    }
    // The identity is written before the database is asked, so it stays available when the support
    // query fails and support_upnp becomes "no".
    task.setProperty("router_model", model);
    task.setProperty("router_brand", brand);
    task.setProperty("router_version", version);
    task.setProperty("able_get_brand_model_version", "yes");

    RouterUpnpDB db(brand, model, version);
    PublishPfPath(task, db);
    std::string support;
    if (!db.GetSupport(support)) {
        LUMORouterDebugLog(3, "(%s:%d)query router upnp db failed", LUMO_POS);
        task.setProperty("support_upnp", "no");
        return 0;
    }
    task.setProperty("support_upnp", support);
    return 1;
}

}  // namespace

LUMO_UPnP_t *lumoUpnp = &gUpnpRecord;

// The task is cleared on construction, not in Start, so making another detector also affects
// findings that an earlier one left under the same task name.
UpnpDetector::UpnpDetector() { lumo::ClearDetectorTask(LUMO_UPNP_DETECTOR_TASK); }

UpnpDetector::~UpnpDetector() = default;

// Runs one detection and passes on the result of Detect. Findings travel through the named task
// rather than through members, which is how the getters can read them from another process.
int UpnpDetector::Start()
{
    std::unique_ptr<Ovra::Task> task = lumo::OpenDetectorTask(LUMO_UPNP_DETECTOR_TASK);
    if (!task) {
        LUMOUpnpCleanup(lumoUpnp);
        return 0;
    }
    // Old properties go first and the shared record is zeroed, so neither an earlier task nor an
    // earlier run can supply values to this one.
    task->remove();
    task->beginUpdate();
    memset(lumoUpnp, 0, sizeof(*lumoUpnp));
    int result = Detect(*task);
    // The update is ended and the task object released before the UPnP cleanup, which runs on
    // success and failure alike.
    task->endUpdate();
    task.reset();
    LUMOUpnpCleanup(lumoUpnp);
    return result;
}

std::string UpnpDetector::GetStr(const std::string &name)
{
    return lumo::DetectorTaskText(LUMO_UPNP_DETECTOR_TASK, name);
}

std::string UpnpDetector::GetSupportUpnp()
{
    // The debug file overrides the stored finding for this getter only; the others still read the
    // task.
    if (VLIBCFileTrusted(LUMO_DEBUG_UPNP_NOT_IN_DB))
        return "unknown";
    return GetStr("support_upnp");
}

std::string UpnpDetector::GetBrand() { return GetStr("router_brand"); }
std::string UpnpDetector::GetModel() { return GetStr("router_model"); }
std::string UpnpDetector::GetVersion() { return GetStr("router_version"); }
std::string UpnpDetector::GetPfPath() { return GetStr("upnp_pfpath"); }
// Detect writes this property only after finding a name part, so any text other than "yes", also
// none at all, means false.
bool UpnpDetector::IsAbleToGetBrandModelVersion() { return GetStr("able_get_brand_model_version") == "yes"; }
