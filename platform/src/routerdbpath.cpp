// Paths inside the router database, and the download location of the router databases.
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumorouterdb.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

const char kUpnpDbName[] = "/router_upnp.db";

}  // namespace

extern "C" {

int LUMOPFRouterDBIsSafeName(const char *szName)
{
    return szName != nullptr && *szName != '\0' && strcmp(szName, ".") != 0 && strcmp(szName, "..") != 0 &&
           strchr(szName, '/') == nullptr;
}

int LUMOPFRouterDBEntryPath(const char *szBrand, const char *szModel, const char *szVersion, const char *szFile,
                            char *szOut, int nOutSize)
{
    if (szBrand == nullptr || szModel == nullptr || szOut == nullptr || nOutSize < 1) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::string path = LUMO_PF_ROUTERDB_DIR;
    for (const char *part : {szBrand, szModel, szVersion, szFile}) {
        if (part == nullptr)
            continue;
        if (!LUMOPFRouterDBIsSafeName(part)) {
            // Names come from routers and downloads; one that would leave its directory is refused.
            LUMOPFDLog(3, "(%s:%d)unsafe router database name [%s] refused", LUMO_POS, part);
            VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
            return -1;
        }
        path += "/";
        path += part;
    }
    if (path.size() >= static_cast<size_t>(nOutSize)) {
        VLIBCErrSet(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    snprintf(szOut, static_cast<size_t>(nOutSize), "%s", path.c_str());
    return 0;
}

// The setting may name the location or the UPnP database file inside it; both give the location.
const char *GetRouterDBPath(void)
{
    thread_local std::string location;
    char value[4096] = {0};
    location = LUMOSettingGet("routerdb_url", value, sizeof(value)) >= 0 ? value : "";
    if (location.size() >= sizeof(kUpnpDbName) - 1 &&
        location.compare(location.size() - (sizeof(kUpnpDbName) - 1), std::string::npos, kUpnpDbName) == 0)
        location.resize(location.size() - (sizeof(kUpnpDbName) - 1));
    while (!location.empty() && location.back() == '/')
        location.pop_back();
    return location.c_str();
}

}  // extern "C"
