// Router names of the router database, found from its directory layout.
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumorouterdb.h"

#include <algorithm>
#include <dirent.h>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

// Subdirectories of a directory, sorted. Links are never followed, so nothing
// outside the database is listed.
std::vector<std::string> ListDirectories(const std::string &realDir)
{
    std::vector<std::string> names;
    DIR *dir = opendir(realDir.c_str());
    if (dir == nullptr)
        return names;
    while (struct dirent *e = readdir(dir)) {
        std::string name = e->d_name;
        if (!LUMOPFRouterDBIsSafeName(name.c_str()))
            continue;
        struct stat st;
        if (lstat((realDir + "/" + name).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            names.push_back(name);
    }
    closedir(dir);
    std::sort(names.begin(), names.end());
    return names;
}

bool IsRegularFile(const std::string &realPath)
{
    struct stat st;
    return lstat(realPath.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A name is split at the first ": " and, in the model part, at the first "(": a brand holding
// ": " or a model holding "(" cannot be named, so such entries are left out of the list.
bool Nameable(const std::string &brand, const std::string &model)
{
    if (brand.find(": ") != std::string::npos || model.find('(') != std::string::npos) {
        LUMOPFDLog(4, "(%s:%d)router database entry [%s/%s] cannot be named, skipped", LUMO_POS, brand.c_str(),
                   model.c_str());
        return false;
    }
    return true;
}

void CollectModel(const std::string &realModelDir, const std::string &brand, const std::string &model,
                  std::vector<std::string> &names)
{
    if (!Nameable(brand, model))
        return;
    if (IsRegularFile(realModelDir + "/" + LUMO_PF_ROUTERDB_GENERIC_FILE))
        names.push_back(brand + ": " + model);
    for (const auto &version : ListDirectories(realModelDir))
        if (IsRegularFile(realModelDir + "/" + version + "/" + LUMO_PF_ROUTERDB_DESC_FILE))
            names.push_back(brand + ": " + model + "(" + version + ")");
}

}  // namespace

extern "C" int RouterDBList(VLIBSZLIST **ppList)
{
    if (ppList == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (*ppList == nullptr && (*ppList = VLIBCSzListAlloc(1024)) == nullptr) {
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    std::string root = lumo::RootPath(LUMO_PF_ROUTERDB_DIR);
    std::vector<std::string> names;
    for (const auto &brand : ListDirectories(root))
        for (const auto &model : ListDirectories(root + "/" + brand))
            CollectModel(root + "/" + brand + "/" + model, brand, model, names);
    for (const auto &name : names) {
        if (VLIBCSzListPush(ppList, name.c_str()) < 0) {
            VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
            return -1;
        }
    }
    return static_cast<int>(names.size());
}
