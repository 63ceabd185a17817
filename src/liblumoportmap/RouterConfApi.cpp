// Reading and writing the router configuration record of a gateway, and the support texts.
#include "lumoportmap/RouterConfApi.h"

#include "ConfLockScope.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumosystemd.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/RouterConfReader.h"
#include "lumoportmap/RouterConfWriter.h"
#include "lumoportmap/RouterDB.h"
#include "lumoportmap/RouterUpnpDB.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// Lets callers pass no error record at all.
void SetErr(LUMO_LIBLUMOPORTMAP_ERR *err, LUMO_LIBLUMOPORTMAP_ERR value)
{
    if (err != nullptr)
        *err = value;
}

// The gateway address every record operation checks before it takes the lock.
bool IsGatewayAddress(const char *gatewayIP)
{
    if (gatewayIP == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szGwRouterIP is NULL", LUMO_POS);
        return false;
    }
    if (!BlVLIBIsIpAddr(gatewayIP)) {
        LUMORouterDebugLog(3, "(%s:%d)szGwRouterIP=%s is not IP format", LUMO_POS, gatewayIP);
        return false;
    }
    return true;
}

// False means another holder has the lock; the scope's own error code then replaces the default
// the caller set.
bool LockTaken(const lumo::ConfLockScope &scope, LUMO_LIBLUMOPORTMAP_ERR *err)
{
    if (scope.Conflict()) {
        SetErr(err, scope.Err());
        return false;
    }
    return true;
}

// A text into a record field; false (logged) when it does not fit whole.
bool CopyField(char *out, const std::string &value, const char *copyFailedName)
{
    // The terminating zero needs a place too, so the longest text that fits has LUMO_TEXT_SIZE - 1
    // characters. The field is left untouched on refusal.
    if (value.size() >= LUMO_TEXT_SIZE) {
        LUMORouterDebugLog(3, "(%s:%d)snprintf %s failed", LUMO_POS, copyFailedName);
        return false;
    }
    // The bound is the constant and not the real size of out, so only fields of LUMO_TEXT_SIZE
    // characters may be passed in.
    snprintf(out, LUMO_TEXT_SIZE, "%s", value.c_str());
    return true;
}

// All five values are required: the first that is missing or too long ends the read with -1.
// Fields already copied stay filled, and VLibGetRouterConf clears them.
int ReadIdentity(RouterConfReader &reader, LUMO_ROUTER_CONF *conf)
{
    // Pairs each reader getter with the field it fills, so a new text value needs only one more
    // row.
    struct {
        bool (RouterConfReader::*get)(std::string &);
        char *out;
        const char *name;      // in "get %s failed"
        const char *copyName;  // in "snprintf %s failed"
    } fields[] = {
        {&RouterConfReader::GetBrand, conf->szBrand, "brand", "brand"},
        {&RouterConfReader::GetModel, conf->szModel, "model", "model"},
        {&RouterConfReader::GetVersion, conf->szVersion, "version", "version"},
        {&RouterConfReader::GetSupportUpnp, conf->szSupportUpnp, "support upnp", "szSupportUpnp"},
        {&RouterConfReader::GetSupportNatpmp, conf->szSupportNatpmp, "support natpmp", "szSupportNatpmp"},
    };
    for (const auto &f : fields) {
        std::string value;
        if (!(reader.*f.get)(value)) {
            LUMORouterDebugLog(3, "(%s:%d)get %s failed", LUMO_POS, f.name);
            return -1;
        }
        if (!CopyField(f.out, value, f.copyName))
            return -1;
    }
    return 0;
}

// Unlike the identity, these values are optional. A getter that fails leaves its field as the
// caller zeroed it; only a value too long for its field is an error.
int ReadAccount(RouterConfReader &reader, LUMO_ROUTER_CONF *conf)
{
    struct {
        bool (RouterConfReader::*get)(std::string &);
        char *out;
        const char *copyName;
    } fields[] = {
        {&RouterConfReader::GetConnType, conf->szConnType, "szConnType"},
        {&RouterConfReader::GetConnPort, conf->szConnPort, "szConnPort"},
        {&RouterConfReader::GetUser, conf->szUser, "szUser"},
        {&RouterConfReader::GetPass, conf->szPass, "szPass"},
    };
    for (const auto &f : fields) {
        std::string value;
        if ((reader.*f.get)(value) && !CopyField(f.out, value, f.copyName))
            return -1;
    }
    return 0;
}

// Returns 0 when the record was read, 1 when there is none for this gateway, and -1 when one
// exists but cannot be read in full. Expects conf zeroed and the lock already handled by the
// caller.
int ReadConf(const char *gatewayIP, LUMO_ROUTER_CONF *conf)
{
    if (!VLIBCFileExist(LUMO_PF_ROUTER_CONF_FILE)) {
        LUMORouterDebugLog(3, "(%s:%d)file=%s not exists", LUMO_POS, LUMO_PF_ROUTER_CONF_FILE);
        return 1;
    }
    RouterConfReader reader(gatewayIP);
    bool exists = false;
    if (!reader.IsSectionExist(exists)) {
        LUMORouterDebugLog(3, "(%s:%d)file=%s has wrong format, try to unlink it", LUMO_POS, LUMO_PF_ROUTER_CONF_FILE);
        // A file that cannot be parsed is removed entirely, with the sections of other gateways,
        // and the caller sees the same 1 as for a missing record.
        unlink(lumo::RootPath(LUMO_PF_ROUTER_CONF_FILE).c_str());
        return 1;
    }
    if (!exists)
        return 1;
    if (ReadIdentity(reader, conf) != 0)
        return -1;
    conf->blSupportChangePort = reader.IsSupportChangePort();
    // Either protocol is enough to take this branch. Such a router gets its rule limit from the
    // UPnP database, looked up by the identity just read, and returns without reading an account,
    // so the connection and login fields stay empty.
    if (strcmp(conf->szSupportUpnp, "yes") == 0 || strcmp(conf->szSupportNatpmp, "yes") == 0) {
        RouterUpnpDB db(conf->szBrand, conf->szModel, conf->szVersion);
        int max = -1;
        if (!db.GetMaxRule(max)) {
            LUMORouterDebugLog(3, "(%s:%d)get max rule fail", LUMO_POS);
            return -1;
        }
        // The record carries the limit as text.
        snprintf(conf->szMaxRule, sizeof(conf->szMaxRule), "%d", max);
        return 0;
    }
    return ReadAccount(reader, conf);
}

// Stops the rule daemon of every protocol the router does not support.
void StopUnusedDaemons(bool upnp, bool natpmp)
{
    // A daemon that does not stop is only logged, because the record is already written by then. A
    // script router supports neither protocol, so both daemons are stopped for it.
    if (!upnp && !LUMOSystemdStop("upnpd"))
        LUMORouterDebugLog(3, "(%s:%d)Failed to stop upnpd service!", LUMO_POS);
    if (!natpmp && !LUMOSystemdStop("natpmpd"))
        LUMORouterDebugLog(3, "(%s:%d)Failed to stop natpmpd service!", LUMO_POS);
}

// The setters only report whether they took a value; this is the step that puts them into the file
// at path.
bool Sync(RouterConfWriter &writer, const char *path)
{
    if (!writer.Sync(path)) {
        LUMORouterDebugLog(3, "(%s:%d)sync config failed", LUMO_POS);
        return false;
    }
    return true;
}

// A router reached through UPnP or NAT-PMP.
int WritePortMapRouter(RouterConfWriter &writer, const LUMO_ROUTER_CONF *conf, bool natpmp, const char *path)
{
    // With NAT-PMP the answer is yes without a lookup, even if the router also supports UPnP. Only
    // a UPnP-only router is looked up in the database.
    std::string changePort = "yes";
    if (!natpmp) {
        RouterUpnpDB db(conf->szBrand, conf->szModel, conf->szVersion);
        if (!db.GetSupportChangePort(changePort)) {
            LUMORouterDebugLog(3, "(%s:%d)get support change port fail", LUMO_POS);
            // A failed lookup is saved as not supported, since an empty text does not equal yes,
            // and the write goes on.
            changePort.clear();
        }
    }
    if (!writer.SetSupportChangePort(changePort == "yes"))
        LUMORouterDebugLog(3, "(%s:%d)save support change port failed", LUMO_POS);
    return Sync(writer, path) ? 0 : -1;
}

// A router driven by a router script, or one whose rules are only recorded.
int WriteScriptRouter(RouterConfWriter &writer, const char *gatewayIP, const LUMO_ROUTER_CONF *conf, const char *path,
                      LUMO_LIBLUMOPORTMAP_ERR *err)
{
    // A password without a user is not kept.
    bool hasUser = conf->szUser[0] != '\0';
    if (!writer.SetUserPass(hasUser ? conf->szUser : "", hasUser ? conf->szPass : "")) {
        LUMORouterDebugLog(3, "(%s:%d)save user/pass failed", LUMO_POS);
        return -1;
    }
    // The connection type and port are mandatory here, and both are checked before the first Sync,
    // so a refused record does not reach the file.
    if (conf->szConnType[0] == '\0') {
        LUMORouterDebugLog(3, "(%s:%d)conntype shall not be empty", LUMO_POS);
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (conf->szConnPort[0] == '\0') {
        LUMORouterDebugLog(3, "(%s:%d)connport shall not be empty", LUMO_POS);
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (!writer.SetConnType(conf->szConnType) || !writer.SetConnPort(conf->szConnPort)) {
        LUMORouterDebugLog(3, "(%s:%d)save config failed", LUMO_POS);
        return -1;
    }
    // The descriptor is the one of the router written now, not of the section this write
    // replaces: the database reads the file, so the section goes first.
    if (!writer.SetSupportChangePort(false))
        LUMORouterDebugLog(3, "(%s:%d)save support change port failed", LUMO_POS);
    // Written first with change-port support off, so that the database below finds the new
    // router's section in the file.
    if (!Sync(writer, path))
        return -1;
    RouterDB db(gatewayIP);
    bool changePort = false;
    // No answer counts as no support; the file already says so and needs no second write.
    if (!db.IsSupportChangePort(changePort)) {
        LUMORouterDebugLog(3, "(%s:%d)db.IsSupportChangePort() failed", LUMO_POS);
        changePort = false;
    }
    // Only a positive answer needs the second write. If the value cannot be set, that is logged
    // and the file keeps the earlier no; if the file cannot be written, the call fails.
    if (changePort) {
        if (!writer.SetSupportChangePort(true))
            LUMORouterDebugLog(3, "(%s:%d)save support change port failed", LUMO_POS);
        else if (!Sync(writer, path))
            return -1;
    }
    // The record is on file by now, so a -1 from the checks below reports a router that cannot be
    // driven and does not take the record back.
    int syntax = 0;
    if (!db.GetSyntaxVersion(syntax)) {
        LUMORouterDebugLog(3, "(%s:%d)can not get router syntax version", LUMO_POS);
        return -1;
    }
    // Only a newer syntax is refused: with a current version of 4, a router description of version
    // 5 fails, while 4 and 3 pass.
    if (syntax > IGetCurrSyntaxVersion()) {
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_ROUTERDB_SYNTAX_VERSION_ERROR);
        LUMORouterDebugLog(3, "(%s:%d)syntax version and routerdb version is mis-mtached", LUMO_POS);
        return -1;
    }
    return 0;
}

// Checks the support texts, sets the fields common to all routers, then leaves the rest and the
// Sync to the function for the router's kind. The caller has checked the arguments and dealt with
// the lock.
int WriteConf(const char *gatewayIP, const LUMO_ROUTER_CONF *conf, const char *path, LUMO_LIBLUMOPORTMAP_ERR *err)
{
    if (conf->szSupportUpnp[0] == '\0') {
        LUMORouterDebugLog(3, "(%s:%d)support_upnp shall not be empty", LUMO_POS);
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (conf->szSupportNatpmp[0] == '\0') {
        LUMORouterDebugLog(3, "(%s:%d)support_natpmp shall not be empty", LUMO_POS);
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    RouterConfWriter writer(false);
    if (!writer.SetBrandModelVersion(conf->szBrand, conf->szModel, conf->szVersion)) {
        LUMORouterDebugLog(3, "(%s:%d)save config failed", LUMO_POS);
        return -1;
    }
    if (!writer.SetSupportUpnp(conf->szSupportUpnp)) {
        LUMORouterDebugLog(3, "(%s:%d)save support upnp failed", LUMO_POS);
        return -1;
    }
    if (!writer.SetSupportNatpmp(conf->szSupportNatpmp)) {
        LUMORouterDebugLog(3, "(%s:%d)save support natpmp failed", LUMO_POS);
        return -1;
    }
    // Only the exact text yes counts. A router marked unknown for both protocols is therefore
    // written as a script router and must bring a connection type and port.
    bool upnp = strcmp(conf->szSupportUpnp, "yes") == 0;
    bool natpmp = strcmp(conf->szSupportNatpmp, "yes") == 0;
    int ret = upnp || natpmp ? WritePortMapRouter(writer, conf, natpmp, path)
                             : WriteScriptRouter(writer, gatewayIP, conf, path, err);
    // The daemons are left running when the write fails, since the router has not been changed
    // over.
    if (ret != 0)
        return ret;
    StopUnusedDaemons(upnp, natpmp);
    return 0;
}

// Expects desc zeroed by the caller and fills in only what differs from that.
int ReadDesc(const char *gatewayIP, LUMO_ROUTER_DESC *desc)
{
    RouterConfReader reader(gatewayIP);
    bool exists = false;
    if (!reader.IsSectionExist(exists)) {
        LUMORouterDebugLog(3, "(%s:%d)szGwRouterIP=%s cause IsSectionExist() failed", LUMO_POS, gatewayIP);
        return -1;
    }
    // A gateway without a section is no error: the caller gets 0 and an all-zero description.
    if (!exists)
        return 0;
    std::string upnp, natpmp;
    if (!reader.GetSupportUpnp(upnp)) {
        LUMORouterDebugLog(3, "(%s:%d)critical error, can not get support upnp", LUMO_POS);
        return -1;
    }
    if (!reader.GetSupportNatpmp(natpmp)) {
        LUMORouterDebugLog(3, "(%s:%d)critical error, can not get support natpmp", LUMO_POS);
        return -1;
    }
    // Both texts must be exactly no before the router database is asked. With yes or unknown in
    // either, change-port support stays false in the description.
    if (upnp == "no" && natpmp == "no") {
        RouterDB db(gatewayIP);
        bool changePort = false;
        // Here a failed lookup is an error, whereas WriteScriptRouter takes it as no support.
        if (!db.IsSupportChangePort(changePort)) {
            LUMORouterDebugLog(3, "(%s:%d)get support change port failed", LUMO_POS);
            return -1;
        }
        desc->blSupportChangePort = changePort;
    }
    return 0;
}

}  // namespace

// A value outside the enum is logged and written as no, still with a return of 0. A buffer too
// small for the text gets it cut: size 3 turns yes into ye.
int VLibSupportEnumToString(char *out, int size, LUMO_ROUTER_SUPPORT value)
{
    if (out == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szOut is NULL", LUMO_POS);
        return -1;
    }
    if (size < 1)
        return -1;
    const char *text = "no";
    switch (value) {
    case LUMO_ROUTER_SUPPORT_YES:
        text = "yes";
        break;
    case LUMO_ROUTER_SUPPORT_NO:
        break;
    case LUMO_ROUTER_SUPPORT_UNKNOWN:
        text = "unknown";
        break;
    default:
        LUMORouterDebugLog(3, "(%s:%d)non-support enum case", LUMO_POS);
        break;
    }
    snprintf(out, static_cast<size_t>(size), "%s", text);
    return 0;
}

// The comparison is exact, so Yes with a capital is logged and becomes LUMO_ROUTER_SUPPORT_NO.
// That still returns 0; -1 is only for null arguments.
int VLibSupportStringToEnum(LUMO_ROUTER_SUPPORT *out, const char *text)
{
    if (text == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szSupport is NULL", LUMO_POS);
        return -1;
    }
    if (out == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)pEnSupport is NULL", LUMO_POS);
        return -1;
    }
    if (strcmp(text, "no") == 0) {
        *out = LUMO_ROUTER_SUPPORT_NO;
    } else if (strcmp(text, "yes") == 0) {
        *out = LUMO_ROUTER_SUPPORT_YES;
    } else if (strcmp(text, "unknown") == 0) {
        *out = LUMO_ROUTER_SUPPORT_UNKNOWN;
    } else {
        LUMORouterDebugLog(3, "(%s:%d)non-support szSupport=%s", LUMO_POS, text);
        *out = LUMO_ROUTER_SUPPORT_NO;
    }
    return 0;
}

// Returns what ReadConf returns: 0, 1 for no record, or -1. The error code starts as unknown and
// is not reset on success, so it has meaning only after a failure.
int VLibGetRouterConf(const char *gatewayIP, LUMO_ROUTER_CONF *conf, LUMO_LIBLUMOPORTMAP_ERR *err, bool lock)
{
    SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN);
    if (conf == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)routerConf is NULL", LUMO_POS);
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    // Cleared before the address check, so a caller that ignores the result finds an empty record
    // and not old data.
    memset(conf, 0, sizeof(*conf));
    if (!IsGatewayAddress(gatewayIP)) {
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    // The scope has to live until the return so that it covers the whole read, including the
    // removal of a malformed file.
    lumo::ConfLockScope scope(lock);
    if (!LockTaken(scope, err))
        return -1;
    int ret = ReadConf(gatewayIP, conf);
    if (ret != 0)
        memset(conf, 0, sizeof(*conf));  // nothing half read reaches the caller
    return ret;
}

// The error code starts as a system error, which is what the caller sees for a failed setter or
// Sync; bad arguments, a lock conflict and a syntax mismatch set their own.
int VLibSetRouterConf(const char *gatewayIP, const LUMO_ROUTER_CONF *conf, LUMO_LIBLUMOPORTMAP_ERR *err, bool lock,
                      const char *path)
{
    SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_SYSTEM);
    if (conf == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)routerConf is NULL", LUMO_POS);
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    if (!IsGatewayAddress(gatewayIP)) {
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    // Checked before the lock is taken, like the other arguments, so a bad call does not hold up
    // other users of the configuration.
    if (path == nullptr || path[0] == '\0') {
        LUMORouterDebugLog(3, "(%s:%d)path is NULL or empty", LUMO_POS);
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    lumo::ConfLockScope scope(lock);
    if (!LockTaken(scope, err))
        return -1;
    return WriteConf(gatewayIP, conf, path, err);
}

// Follows the same order as VLibGetRouterConf: preset error, cleared output, address check, lock,
// read. After a failure in ReadDesc the preset system error stands.
int VLibGetRouterDesc(const char *gatewayIP, LUMO_ROUTER_DESC *desc, LUMO_LIBLUMOPORTMAP_ERR *err, bool lock)
{
    SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_SYSTEM);
    if (desc == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)routerDesc is NULL", LUMO_POS);
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    memset(desc, 0, sizeof(*desc));
    if (!IsGatewayAddress(gatewayIP)) {
        SetErr(err, LUMO_LIBLUMOPORTMAP_ERR_BAD_ARGUMENT);
        return -1;
    }
    lumo::ConfLockScope scope(lock);
    if (!LockTaken(scope, err))
        return -1;
    return ReadDesc(gatewayIP, desc);
}
