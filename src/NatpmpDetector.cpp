// NAT-PMP detection: the gateway in the multicast DNS service's AirPort list, or else the gateway
// answering a NAT-PMP request itself.
#include "lumoportmap/NatpmpDetector.h"

#include "DetectorTask.hpp"
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonatpmp.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumosystemd.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/RouterUpnpDB.h"

#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

// The list names a few devices; anything much larger is not the service's.
const size_t kAirportListCap = 64 * 1024;

// The list lies in /tmp, where any user can write: only the one the multicast DNS service
// (root) wrote counts, so a planted list can neither make nor unmake a NAT-PMP router.
bool WaitForAirportList()
{
    for (int i = 0; i < LUMO_AIRPORT_LIST_CHECKS; ++i) {
        if (VLIBCFileTrusted(SZF_AIRPORT_LIST))
            return true;
        sleep(1);
    }
    return false;
}

// The keys of the list's section for the gateway; false when it has none or cannot be read.
bool GatewaySection(const char *szGatewayIP, lumo::KeyValues &keys)
{
    std::string text;
    if (lumo::ReadTrustedFile(SZF_AIRPORT_LIST, kAirportListCap, text) != lumo::ReadResult::Ok)
        return false;
    for (const lumo::Section &s : lumo::ParseSectionText(text).sections) {
        if (s.name == szGatewayIP) {
            keys = s.keys;
            return true;
        }
    }
    return false;
}

// Steps with the task open: 1 found in the database, 0 failure (logged), -1 failure that leaves
// the support unset.
int Detect(Ovra::Task &task, const char *szGatewayIP)
{
    if (unlink(lumo::RootPath(SZF_AIRPORT_LIST).c_str()) != 0)
        LUMORouterDebugLog(3, "(%s:%d)remove SZF_AIRPORT_LIST=%s failed", LUMO_POS, SZF_AIRPORT_LIST);
    if (LUMOCSystemdActiveStatusGet(LUMO_MDNS_SERVICE) == 1 && !LUMOSystemdRestart(LUMO_MDNS_SERVICE)) {
        LUMORouterDebugLog(3, "(%s:%d)call LUMOSystemdRestart error", LUMO_POS);
        return -1;
    }
    if (!WaitForAirportList()) {
        task.setProperty("support_natpmp", "no");
        return 0;
    }
    lumo::KeyValues section;
    if (!GatewaySection(szGatewayIP, section)) {
        LUMORouterDebugLog(3, "(%s:%d)Failed to Get Section [%s], so that target router is not natpmp", LUMO_POS,
                           szGatewayIP);
        task.setProperty("support_natpmp", "no");
        return 0;
    }
    const std::string *name = lumo::FindKey(section, "name");
    task.setProperty("natpmp_user_setting_name", name ? *name : "");
    task.setProperty("natpmp_brand", "AirPort");
    task.setProperty("natpmp_model", "");
    task.setProperty("natpmp_version", "");
    RouterUpnpDB db("AirPort", "", "");
    std::string support;
    if (!db.GetSupport(support)) {
        LUMORouterDebugLog(3, "(%s:%d)Failed to query router upnp db", LUMO_POS);
        task.setProperty("support_natpmp", "no");
        return 0;
    }
    task.setProperty("support_natpmp", support);
    return 1;
}

// Any NAT-PMP router, not only an AirPort: the client's start is a public-address request to the
// gateway, bounded by the router call deadline.
bool GatewayAnswersNatpmp(const char *szGatewayIP)
{
    LUMO_NATPMP_HANDLE handle;
    memset(&handle, 0, sizeof(handle));
    if (VLibNatpmpInit(&handle) != 0)
        return false;
    LUMORouterDebugLog(6, "(%s:%d)gateway %s answers NAT-PMP", LUMO_POS, szGatewayIP);
    return true;
}

}  // namespace

NatpmpDetector::NatpmpDetector()
{
    if (!lumo::ClearDetectorTask(LUMO_NATPMP_DETECTOR_TASK))
        LUMORouterDebugLog(3, "(%s:%d)memory is not enough", LUMO_POS);
}

NatpmpDetector::~NatpmpDetector() = default;

int NatpmpDetector::Start(const char *szGatewayIP)
{
    std::unique_ptr<Ovra::Task> task;
    int result = -1;
    if (szGatewayIP == nullptr || szGatewayIP[0] == '\0') {
        LUMORouterDebugLog(3, "(%s:%d)szGatewayIP is NULL or empty", LUMO_POS);
    } else if (!(task = lumo::OpenDetectorTask(LUMO_NATPMP_DETECTOR_TASK))) {
        LUMORouterDebugLog(3, "(%s:%d)memory is not enough", LUMO_POS);
    } else {
        task->remove();
        task->beginUpdate();
        result = Detect(*task, szGatewayIP);
    }
    if (result == 1) {
        task->endUpdate();
        return 1;
    }
    if (task && GatewayAnswersNatpmp(szGatewayIP)) {
        task->setProperty("support_natpmp", "yes");
        task->setProperty("natpmp_source", "gateway");
        task->endUpdate();
        return 0;
    }
    // The daemon of a protocol the router does not speak has nothing to do.
    if (!LUMOCSystemdStop("natpmpd"))
        LUMORouterDebugLog(3, "(%s:%d)Failed to stop natpmpd service!", LUMO_POS);
    if (task)
        task->endUpdate();
    return 0;
}

std::string NatpmpDetector::GetStr(const std::string &name)
{
    return lumo::DetectorTaskText(LUMO_NATPMP_DETECTOR_TASK, name);
}

std::string NatpmpDetector::GetSupportNatpmp() { return GetStr("support_natpmp"); }
std::string NatpmpDetector::GetUserSettingName() { return GetStr("natpmp_user_setting_name"); }
std::string NatpmpDetector::GetBrand() { return GetStr("natpmp_brand"); }
std::string NatpmpDetector::GetModel() { return GetStr("natpmp_model"); }
std::string NatpmpDetector::GetVersion() { return GetStr("natpmp_version"); }
std::string NatpmpDetector::GetSource() { return GetStr("natpmp_source"); }
