// Router database update: download of the database bundle and its installation in one step.
//
// The bundle is a section file: the bare key "version" is the database version; each section
// [entry] (keys "brand", "model", "version", "router.des" and optionally "router.script", the
// file contents) becomes one entry directory, each section [generic] (keys "brand", "model",
// "version") the generic file of a model. The new tree is built beside the live one and
// swapped in with one rename, so readers see the old database or the whole new one.
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumorouterdb.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char kDbParent[] = "/var/lib/portforward";

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// Removes a tree without following links inside it.
void RemoveTree(const std::string &realPath)
{
    struct stat st;
    if (lstat(realPath.c_str(), &st) == 0)
        nftw(realPath.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

// Owns a temporary file or directory (real path) and removes it on every way out.
struct TempPath {
    std::string path;
    bool dir = false;
    ~TempPath()
    {
        if (path.empty())
            return;
        if (dir)
            RemoveTree(path);
        else
            unlink(path.c_str());
    }
};

bool MakeTemp(const std::string &realTemplate, bool dir, TempPath &out)
{
    std::vector<char> name(realTemplate.begin(), realTemplate.end());
    name.push_back('\0');
    if (dir) {
        if (mkdtemp(name.data()) == nullptr)
            return false;
    } else {
        int fd = mkostemp(name.data(), O_CLOEXEC);
        if (fd < 0)
            return false;
        close(fd);
    }
    out.path = name.data();
    out.dir = dir;
    return true;
}

bool Download(const std::string &realOut)
{
    std::string url = std::string(GetRouterDBPath()) + "/" + LUMO_PF_ROUTERDB_BUNDLE;
    if (VLIBCExecl("/usr/bin/wget", 187, "/usr/bin/wget", url.c_str(), "-T", "30", "-t", "2", "-O", realOut.c_str(),
                   (char *)nullptr) != 0) {
        LUMOPFDLog(3, "(%s:%d)download %s failed[0x%04X %s:%d]", LUMO_POS, url.c_str(), VLIBC_ERR_TRIPLE);
        return false;
    }
    return true;
}

bool ParseVersion(const lumo::SectionFileData &bundle, int &version)
{
    const std::string *text = lumo::FindKey(bundle.globals, "version");
    if (text == nullptr || text->empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = strtol(text->c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < 0 || v > 0x7fffffff)
        return false;
    version = static_cast<int>(v);
    return true;
}

struct NameKeys {
    const std::string *brand;
    const std::string *model;
    const std::string *version;
};

bool GetNames(const lumo::Section &s, NameKeys &names)
{
    names.brand = lumo::FindKey(s.keys, "brand");
    names.model = lumo::FindKey(s.keys, "model");
    names.version = lumo::FindKey(s.keys, "version");
    if (names.brand == nullptr || names.model == nullptr || names.version == nullptr) {
        LUMOPFDLog(3, "(%s:%d)router database bundle: section [%s] without brand, model or version", LUMO_POS,
                   s.name.c_str());
        return false;
    }
    return true;
}

// Writes one [entry] or [generic] section into the tree at realTree; unknown sections are
// left out so that later bundle versions can add some.
bool WriteSection(const std::string &realTree, const lumo::Section &s)
{
    bool entry = s.name == "entry";
    if (!entry && s.name != "generic")
        return true;
    NameKeys names;
    if (!GetNames(s, names))
        return false;
    char logical[4096];
    if (LUMOPFRouterDBEntryPath(names.brand->c_str(), names.model->c_str(), entry ? names.version->c_str() : nullptr,
                                nullptr, logical, sizeof(logical)) < 0)
        return false;
    // The logical path starts with the live database directory; the tree is its stand-in.
    std::string dir = realTree + (logical + sizeof(LUMO_PF_ROUTERDB_DIR) - 1);
    if (!entry) {
        lumo::SectionFileData generic;
        generic.globals.emplace_back("version", *names.version);
        return lumo::AtomicWriteReal(dir + "/" + LUMO_PF_ROUTERDB_GENERIC_FILE, lumo::FormatSectionText(generic),
                                     0644);
    }
    const std::string *desc = lumo::FindKey(s.keys, LUMO_PF_ROUTERDB_DESC_FILE);
    if (desc == nullptr) {
        LUMOPFDLog(3, "(%s:%d)router database bundle: entry [%s/%s/%s] without descriptor", LUMO_POS,
                   names.brand->c_str(), names.model->c_str(), names.version->c_str());
        return false;
    }
    if (!lumo::AtomicWriteReal(dir + "/" + LUMO_PF_ROUTERDB_DESC_FILE, *desc, 0644))
        return false;
    const std::string *script = lumo::FindKey(s.keys, LUMO_PF_ROUTERDB_SCRIPT_FILE);
    return script == nullptr || lumo::AtomicWriteReal(dir + "/" + LUMO_PF_ROUTERDB_SCRIPT_FILE, *script, 0644);
}

bool BuildTree(const std::string &realTree, const lumo::SectionFileData &bundle, int version)
{
    for (const auto &s : bundle.sections)
        if (!WriteSection(realTree, s))
            return false;
    lumo::SectionFileData versionFile;
    versionFile.globals.emplace_back("version", std::to_string(version));
    return lumo::AtomicWriteReal(realTree + "/" + LUMO_PF_ROUTERDB_VERSION_FILE,
                                 lumo::FormatSectionText(versionFile), 0644);
}

// Puts the new tree in place of the live one. Afterwards realTree names the old tree (or
// nothing), which the caller removes.

bool SwapIn(const std::string &realTree, const std::string &realLive)
{
    struct stat st;
    if (lstat(realLive.c_str(), &st) != 0)
        return rename(realTree.c_str(), realLive.c_str()) == 0;
    if (renameat2(AT_FDCWD, realTree.c_str(), AT_FDCWD, realLive.c_str(), RENAME_EXCHANGE) == 0)
        return true;
    if (errno != EINVAL && errno != ENOSYS)
        return false;
    // File systems without exchange: move the old tree aside first (a short gap for readers).
    std::string aside = realTree + ".old";
    if (rename(realLive.c_str(), aside.c_str()) != 0)
        return false;
    if (rename(realTree.c_str(), realLive.c_str()) != 0) {
        rename(aside.c_str(), realLive.c_str());
        return false;
    }
    RemoveTree(aside);
    return true;
}

}  // namespace

extern "C" int LUMOPFRouterDBUpdate(void)
{
    std::string realParent = lumo::RootPath(kDbParent);
    std::string realLive = lumo::RootPath(LUMO_PF_ROUTERDB_DIR);
    mkdir(realParent.c_str(), 0755);
    TempPath bundleFile;
    if (!MakeTemp(realParent + "/" + LUMO_PF_ROUTERDB_BUNDLE + ".tmpXXXXXX", false, bundleFile)) {
        LUMOPFDLog(3, "(%s:%d)cannot make a temporary file in %s, errno=%d", LUMO_POS, kDbParent, errno);
        VLIBCErrSet(VLIBC_ERR_IO);
        return -1;
    }
    if (!Download(bundleFile.path))
        return -1;

    lumo::SectionFileData bundle;
    int version = -1;
    // The bundle was written by wget at the real path; read it there.
    std::string logicalBundle = std::string(kDbParent) + bundleFile.path.substr(realParent.size());
    if (lumo::ReadSectionFile(logicalBundle, bundle) != lumo::ReadResult::Ok || !ParseVersion(bundle, version)) {
        LUMOPFDLog(3, "(%s:%d)router database bundle without a valid version, refused", LUMO_POS);
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return -1;
    }
    TempPath tree;
    if (!MakeTemp(realParent + "/.routerdb.XXXXXX", true, tree) || !BuildTree(tree.path, bundle, version)) {
        LUMOPFDLog(3, "(%s:%d)router database bundle version %d cannot be installed", LUMO_POS, version);
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return -1;
    }
    if (!SwapIn(tree.path, realLive)) {
        LUMOPFDLog(3, "(%s:%d)cannot put the new router database in place, errno=%d", LUMO_POS, errno);
        VLIBCErrSet(VLIBC_ERR_IO);
        return -1;
    }
    return version;
}
