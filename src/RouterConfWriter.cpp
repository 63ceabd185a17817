// Builds the current gateway's section and replaces /etc/portforward/router.conf.
#include "lumoportmap/RouterConfWriter.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumopfconf.h"
#include "lumoplatform/vlibccrypt.h"
#include "lumoportmap/OperationRules.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {
// Collects settings for the current gateway in a list in memory, which reaches the disk only when
// Sync is called. The first setter runs Init, which finds the gateway address and either reloads
// the existing list or starts a new one with a single section. Setters then store text through
// SetValue into mRouterConfCurr, a pointer into the list that mRouterConf owns. Sync does not run
// Init, so a section must exist before it is called.
const char kConfDir[] = "/etc/portforward";
}

RouterConfWriter::RouterConfWriter(bool reloadOld)
    : mReload(reloadOld), mInit(false), mRouterConf(nullptr), mRouterConfCurr(nullptr)
{
}

RouterConfWriter::~RouterConfWriter() { FreeList(); }

// Both pointers are cleared together, because mRouterConfCurr points into the list just freed; the
// null head also makes IsValid false until a section is loaded or created.
void RouterConfWriter::FreeList()
{
    LUMOPFConfFree(mRouterConf);
    mRouterConf = nullptr;
    mRouterConfCurr = nullptr;
}

bool RouterConfWriter::IsValid() { return mRouterConf != nullptr; }

// Runs its work once. With mReload set, a gateway that has no old section falls back to a new one,
// so Init fails only when the gateway address is unknown or no section can be created.
bool RouterConfWriter::Init()
{
    if (mInit)
        return true;
    char gateway[1024] = {0};
    if (GetGatewayIP(gateway, sizeof(gateway)) != 0) {
        LUMOPFDLog(3, "(%s:%d)can not get gateway ip", LUMO_POS);
        return false;
    }
    if (mReload) {
        if (!ReloadOldSection(gateway)) {
            LUMOPFDLog(3, "(%s:%d)reload previous section failed, and try to create a new section.", LUMO_POS);
            if (!CreateNewSection(gateway)) {
                LUMOPFDLog(3, "(%s:%d)create a new section failed", LUMO_POS);
                return false;
            }
        }
    } else if (!CreateNewSection(gateway)) {
        LUMOPFDLog(3, "(%s:%d)create a new section failed", LUMO_POS);
        return false;
    }
    // Set last, so an Init that failed is tried again by the next setter.
    mInit = true;
    return true;
}

// Keeps the whole list on success, so the sections of other gateways are still there when Sync
// writes it. The previous list is dropped before the load, so values set but not synced are lost
// even if the load fails.
bool RouterConfWriter::ReloadOldSection(const std::string &gatewayIP)
{
    FreeList();
    mRouterConf = LUMOPFGwRouterConfGet();
    if (mRouterConf == nullptr) {
        LUMOPFDLog(3, "(%s:%d)get router conf failed", LUMO_POS);
        return false;
    }
    for (LUMO_PF_CONF *p = mRouterConf; p; p = p->pNext) {
        if (gatewayIP == p->szSection) {
            mRouterConfCurr = p;
            return true;
        }
    }
    LUMOPFDLog(3, "(%s:%d)can not find gatway ip = %s session in router.conf", LUMO_POS, gatewayIP.c_str());
    // Without a section for this gateway the rest of the list is discarded too, which keeps
    // IsValid false and makes Sync refuse to write.
    FreeList();
    return false;
}

// The new list holds this one section and nothing else, so the sections of other gateways are not
// part of what Sync writes afterwards.
bool RouterConfWriter::CreateNewSection(const std::string &gatewayIP)
{
    lumo::PfConfNewResult result;
    LUMO_PF_CONF *section = lumo::NewPfConfRecord(gatewayIP.c_str(), result);
    if (section == nullptr) {
        if (result == lumo::PfConfNewResult::NoRecord)
            LUMOPFDLog(3, "(%s:%d)malloc LUMO_PF_CONF failed", LUMO_POS);
        else
            LUMOPFDLog(3, "(%s:%d)hash malloc failed", LUMO_POS);
        return false;
    }
    // The old list is released only once the new section exists; a failed allocation leaves the
    // writer as it was.
    FreeList();
    mRouterConf = section;
    mRouterConfCurr = section;
    return true;
}

// The common path of the setters. It changes memory only, and success here says nothing about the
// file.
bool RouterConfWriter::SetValue(const char *key, const std::string &value)
{
    if (!Init()) {
        LUMOPFDLog(3, "(%s:%d)init failed", LUMO_POS);
        return false;
    }
    // A reload that failed after Init left no section: the writer stays invalid until the
    // caller reloads or creates one.
    if (mRouterConfCurr == nullptr) {
        LUMOPFDLog(3, "(%s:%d)no gateway section to set %s in", LUMO_POS, key);
        return false;
    }
    if (VLIBCSzHashSetValue(&mRouterConfCurr->pHash, key, value.c_str()) < 0) {
        LUMOPFDLog(3, "(%s:%d)set %s failed[0x%04X %s:%d]", LUMO_POS, key, VLIBC_ERR_TRIPLE);
        return false;
    }
    return true;
}

bool RouterConfWriter::SetBrand(const std::string &value) { return SetValue("brand", value); }
bool RouterConfWriter::SetModel(const std::string &value) { return SetValue("model", value); }
bool RouterConfWriter::SetVersion(const std::string &value) { return SetValue("version", value); }
bool RouterConfWriter::SetUser(const std::string &value) { return SetValue("user", value); }
bool RouterConfWriter::SetConnType(const std::string &value) { return SetValue("conn_type", value); }
bool RouterConfWriter::SetConnPort(const std::string &value) { return SetValue("conn_port", value); }

// Stores the three keys that RouterConfReader::GetNatCheck reads, stopping at the first failure.
bool RouterConfWriter::SetNatCheck(const std::string &verdict, const std::string &routerExternalIP,
                                   const std::string &publicIP)
{
    return SetValue("nat_verdict", verdict) && SetValue("nat_router_external_ip", routerExternalIP) &&
           SetValue("nat_public_ip", publicIP);
}

bool RouterConfWriter::SetPass(const std::string &password)
{
    if (!Init()) {
        LUMOPFDLog(3, "(%s:%d)init failed", LUMO_POS);
        return false;
    }
    char sealed[1024] = {0};
    // Zero is the failure result of this call, unlike the negative results tested elsewhere in
    // this class. The encrypted text has to fit in sealed. It is what goes under "pass", so
    // RouterConfReader::GetPass returns the encrypted form.
    if (VLIBCCryptSzEncrypt(password.c_str(), sealed, sizeof(sealed)) == 0) {
        LUMOPFDLog(3, "(%s:%d)Failed to encrypt password.", LUMO_POS);
        return false;
    }
    return SetValue("pass", sealed);
}

bool RouterConfWriter::SetUserPass(const std::string &user, const std::string &password)
{
    if (!Init()) {
        LUMOPFDLog(3, "(%s:%d)init failed", LUMO_POS);
        return false;
    }
    // Steps already done are not undone: if SetPass fails, the new user stays in the section in
    // memory. The caller should look at the result before calling Sync.
    if (!SetUser(user) || !SetPass(password))
        return false;
    // An empty user leaves use_custom_account as it is; it is neither set nor cleared.
    return user.empty() || SetValue("use_custom_account", "on");
}

bool RouterConfWriter::SetBrandModelVersion(const std::string &brand, const std::string &model,
                                            const std::string &version)
{
    // Each setter runs before the results are combined, so one failure does not keep the other two
    // values from being stored.
    bool brandOk = SetBrand(brand);
    bool modelOk = SetModel(model);
    bool versionOk = SetVersion(version);
    return brandOk && modelOk && versionOk;
}

bool RouterConfWriter::SetSupportUpnp(const std::string &support)
{
    if (!SetValue("support_router_upnp", support))
        return false;
    // SetValue has just succeeded, which proves mRouterConfCurr is not null, so it can be used
    // directly. Both "yes" and "unknown" select router_type "upnp"; other texts leave the type
    // alone. A failure here is logged but does not change the result.
    if ((support == "yes" || support == "unknown") &&
        VLIBCSzHashSetValue(&mRouterConfCurr->pHash, "router_type", "upnp") < 0)
        LUMOPFDLog(3, "(%s:%d)set router type failed", LUMO_POS);
    return true;
}

bool RouterConfWriter::SetSupportNatpmp(const std::string &support)
{
    if (!SetValue("support_router_natpmp", support))
        return false;
    // Only "yes" selects "natpmp"; unlike the UPnP setter, "unknown" leaves router_type alone.
    // Both setters write the same key, so when both are given "yes" the one called last decides
    // the type.
    if (support == "yes" && VLIBCSzHashSetValue(&mRouterConfCurr->pHash, "router_type", "natpmp") < 0)
        LUMOPFDLog(3, "(%s:%d)set router type failed", LUMO_POS);
    return true;
}

bool RouterConfWriter::SetSupportChangePort(bool canChange)
{
    // These are the two texts that RouterConfReader::IsSupportChangePort recognises.
    return SetValue("support_change_port", canChange ? "yes" : "no");
}

bool RouterConfWriter::SetMaxRule(int max)
{
    char text[1024];
    snprintf(text, sizeof(text), "%d", max);
    return SetValue("max", text);
}

// The platform writes the file atomically (temporary file, fsync, rename): a failed write
// leaves the previous file whole, and readers never find the file missing.
bool RouterConfWriter::Sync(const char *path)
{
    // Nothing is written without a list, so calling Sync before any setter or load returns false
    // and leaves the file alone.
    if (!IsValid())
        return false;
    if (path == nullptr || *path == '\0') {
        LUMOPFDLog(3, "(%s:%d)path is empty", LUMO_POS);
        return false;
    }
    // An existing directory is the normal case and is accepted through EEXIST. mkdir creates just
    // the last level, so the parent must already be there.
    if (mkdir(lumo::RootPath(kConfDir).c_str(), 0755) != 0 && errno != EEXIST) {
        LUMOPFDLog(3, "(%s:%d)Failed to mkdir %s, errno=%m", LUMO_POS, kConfDir);
        return false;
    }
    if (LUMOPFConfSet(mRouterConf, path) < 0) {
        LUMOPFDLog(3, "(%s:%d)Failed to set %s", LUMO_POS, path);
        return false;
    }
    return true;
}
