// Descriptor and script operations of the router that a router.conf section names.
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumorouterdb.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sys/stat.h>

namespace {

int Fail(int code)
{
    VLIBCErrSet(code);
    return -1;
}

// Regular file inside the database; a link planted there is not followed.
bool IsRegularFile(const char *szLogicalPath)
{
    struct stat st;
    return lstat(lumo::RootPath(szLogicalPath).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

extern "C" {

int LUMOPFRouterDBLoadDescAndOpsByIp(const LUMO_PF_CONF *pSection, LUMO_PF_CONF **ppDesc, LUMO_ROUTER_SCRIPT **ppOps)
{
    if (pSection == nullptr || pSection->pHash == nullptr || ppDesc == nullptr || ppOps == nullptr)
        return Fail(VLIBC_ERR_BAD_PARAMETER);
    const char *brand = VLIBCSzHashGetValue(pSection->pHash, "brand");
    const char *model = VLIBCSzHashGetValue(pSection->pHash, "model");
    const char *version = VLIBCSzHashGetValue(pSection->pHash, "version");
    if (brand == nullptr || model == nullptr || version == nullptr)
        return Fail(VLIBC_ERR_NOT_FOUND);

    // One check of the names (and one refusal message); the file names are our own.
    char entryDir[4096];
    if (LUMOPFRouterDBEntryPath(brand, model, version, nullptr, entryDir, sizeof(entryDir)) < 0)
        return -1;
    char descPath[4096 + 32];
    char scriptPath[4096 + 32];
    snprintf(descPath, sizeof(descPath), "%s/%s", entryDir, LUMO_PF_ROUTERDB_DESC_FILE);
    snprintf(scriptPath, sizeof(scriptPath), "%s/%s", entryDir, LUMO_PF_ROUTERDB_SCRIPT_FILE);
    if (!IsRegularFile(descPath))
        return Fail(VLIBC_ERR_NOT_FOUND);
    LUMO_PF_CONF *desc = LUMOPFRuleGetByPath(descPath);
    if (desc == nullptr)
        return -1;

    LUMO_ROUTER_SCRIPT *ops = static_cast<LUMO_ROUTER_SCRIPT *>(calloc(1, sizeof(LUMO_ROUTER_SCRIPT)));
    if (ops == nullptr) {
        LUMOPFConfFree(desc);
        return Fail(VLIBC_ERR_NO_MEMORY);
    }
    snprintf(ops->szEntryDir, sizeof(ops->szEntryDir), "%s", entryDir);
    // The script is optional: a descriptor alone still tells the router's limits.
    if (IsRegularFile(scriptPath))
        ops->pJobs = LUMOPFRuleGetByPath(scriptPath);
    *ppDesc = desc;
    *ppOps = ops;
    return 0;
}

void LUMORouterScriptFree(LUMO_ROUTER_SCRIPT *pOps)
{
    if (pOps == nullptr)
        return;
    LUMOPFConfFree(pOps->pJobs);
    free(pOps);
}

}  // extern "C"
