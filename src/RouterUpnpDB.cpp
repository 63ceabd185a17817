// UPnP router database queries: user file, then downloaded file, then default file.
#include "lumoportmap/RouterUpnpDB.h"

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumofile.h"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumorouterdb.h"
#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Answers what a router model supports from up to three section files, using one section key that
// the constructor builds from brand, model and version. A query that needs the files first calls
// IsValid(), which may download a lost database, and then Lookup(), which goes through the files
// in this array's order. The yes/no queries share GetYesNo(), which answers for one brand without
// touching the files.
const char *const kCascade[] = {LUMO_UPNP_DB_USER, LUMO_UPNP_DB_DOWNLOADED, LUMO_UPNP_DB_DEFAULT};
const char kLumoraKey[] = "Lumora Inc.//";

std::string MakeKey(const std::string &brand, const std::string &model, const std::string &version)
{
    // These two brands have one section for all models and versions, so both parts stay empty;
    // other brands get the full key, as A/B/1 for brand A, model B, version 1.
    if (brand == "Lumora Inc." || brand == "AirPort")
        return brand + "//";
    return brand + "/" + model + "/" + version;
}

}  // namespace

RouterUpnpDB::RouterUpnpDB(const std::string &brand, const std::string &model, const std::string &version)
    : mKey(MakeKey(brand, model, version))
{
}

bool RouterUpnpDB::Update()
{
    // Fetched into memory within a whole-transfer deadline and a size cap, then written in one
    // atomic step: a slow or aborted download leaves the old database and no file behind.
    std::string body;
    if (!lumo::RouterDBDownload("router_upnp.db", lumo::kRouterUpnpDbMaxBytes, body))
        return false;
    if (body.empty()) {
        // An empty answer is no database; keep the one we have.
        LUMOPFDLog(3, "(%s:%d)download %s/router_upnp.db gave an empty file", LUMO_POS, GetRouterDBPath());
        return false;
    }
    if (!lumo::AtomicWriteReal(lumo::RootPath(LUMO_UPNP_DB_DOWNLOADED), body, 0644)) {
        LUMOPFDLog(3, "(%s:%d)cannot write %s, errno=%d", LUMO_POS, LUMO_UPNP_DB_DOWNLOADED, errno);
        return false;
    }
    return true;
}

bool RouterUpnpDB::IsValid()
{
    const char *path = LUMO_UPNP_DB_DOWNLOADED;
    bool lost = false;
    if (!VLIBCFileExist(path)) {
        lost = true;
    } else {
        FILE *file = fopen(lumo::RootPath(path).c_str(), "re");
        if (file == nullptr) {
            LUMOPFDLog(3, "(%s:%d)fopen(%s) failed", LUMO_POS, path);
        } else {
            // Only a size of 0 counts as lost. A file that cannot be opened or measured starts no
            // download.
            long size = fseek(file, 0, SEEK_END) == 0 ? ftell(file) : -1;
            if (size < 0)
                LUMOPFDLog(3, "(%s:%d)fseek(%s) failed, due to error:%s", LUMO_POS, path, strerror(errno));
            else
                lost = size == 0;
            fclose(file);
        }
    }
    if (lost) {
        LUMOPFDLog(3, "(%s:%d)%s is lost, try to recover ...", LUMO_POS, path);
        // The result is ignored because the user and default files can still answer without the
        // download.
        Update();
    }
    // The key is "//" only when all three parts are empty; a model B alone gives "/B/" and passes.
    if (mKey == "//") {
        LUMOPFDLog(3, "(%s:%d)query brand, model, version shall not empty", LUMO_POS);
        return false;
    }
    return true;
}

// The first file of the cascade that has the key wins.
bool RouterUpnpDB::Lookup(const char *key, std::string &value, bool anyNonZeroMovesOn)
{
    for (const char *path : kCascade) {
        char buf[1024] = {0};
        int r = VLIBCFileGetSectionValue(path, mKey.c_str(), key, buf, sizeof(buf));
        // The flag decides what a positive result means: with it the search moves on, without it
        // the search ends with what the buffer holds.
        if (anyNonZeroMovesOn ? r != 0 : r < 0)
            continue;
        value = buf;
        return true;
    }
    return false;
}

bool RouterUpnpDB::GetYesNo(const char *key, std::string &support)
{
    // Answered ahead of IsValid(), so this key causes no file check and no download.
    if (mKey == kLumoraKey) {
        support = "yes";
        return true;
    }
    if (!IsValid())
        return false;
    // "unknown" stays only when no file has the key. A value found becomes "yes" in any letter
    // case, and "no" for any other text.
    support = "unknown";
    std::string value;
    if (Lookup(key, value, false))
        support = strcasecmp(value.c_str(), "yes") == 0 ? "yes" : "no";
    return true;
}

bool RouterUpnpDB::GetSupport(std::string &support)
{
    if (VLIBCFileTrusted(LUMO_DEBUG_SUPPORT_UNKNOWN)) {
        support = "unknown";
        return true;
    }
    return GetYesNo("support", support);
}

bool RouterUpnpDB::GetSupportChangePort(std::string &support) { return GetYesNo("support_change_port", support); }

bool RouterUpnpDB::GetMaxRule(int &max)
{
    max = -1;
    if (!IsValid())
        return false;
    std::string value;
    if (!Lookup("max", value, true))
        return false;
    // Text that does not start with a number gives 0, still with success; -1 is left for the
    // failed queries above.
    max = static_cast<int>(strtol(value.c_str(), nullptr, 10));
    return true;
}

bool RouterUpnpDB::GetPfpath(std::string &path)
{
    if (!IsValid())
        return false;
    // The caller's path stays unchanged when no file has the key.
    return Lookup("pfpath", path, true);
}
