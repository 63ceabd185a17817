// Router database update: download of the database bundle and its installation in one step.
//
// The bundle is a section file: the bare key "version" is the database version; each section
// [entry] (keys "brand", "model", "version", "router.des" and optionally "router.script", the
// file contents) becomes one entry directory, each section [generic] (keys "brand", "model",
// "version") the generic file of a model. The new tree is built beside the live one and
// swapped in with one rename, so readers see the old database or the whole new one.
//
// The bundle carries code (router scripts) that runs against the router, so nothing is
// installed unless routerdb.bundle.sig, the base64 text of an Ed25519 detached signature over
// the exact bundle bytes, verifies under the key of the setting routerdb_sign_key. The bytes
// that were checked are the bytes that are parsed; the file is not read a second time.
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumorouterdb.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <ftw.h>
#include <sodium.h>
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

const char kSignKeySetting[] = "routerdb_sign_key";

std::string TrimSpace(const std::string &text)
{
    const char kSpace[] = " \t\r\n";
    size_t begin = text.find_first_not_of(kSpace);
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(kSpace) - begin + 1);
}

// Base64 (original alphabet, padded) of exactly `size` bytes; surrounding white space ignored.
bool DecodeExact(const std::string &text, unsigned char *out, size_t size)
{
    std::string b64 = TrimSpace(text);
    size_t len = 0;
    const char *end = nullptr;
    return sodium_base642bin(out, size, b64.data(), b64.size(), nullptr, &len, &end,
                             sodium_base64_VARIANT_ORIGINAL) == 0 &&
           end == b64.data() + b64.size() && len == size;
}

// The public key of the setting; logs and sets the platform error when it is unusable.
bool LoadSignKey(unsigned char (&key)[crypto_sign_PUBLICKEYBYTES])
{
    std::string text = lumo::SettingGet(kSignKeySetting);
    if (TrimSpace(text).empty()) {
        LUMOPFDLog(3, "(%s:%d)router database signing key not set", LUMO_POS);
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return false;
    }
    if (!DecodeExact(text, key, sizeof(key))) {
        LUMOPFDLog(3, "(%s:%d)router database signing key malformed", LUMO_POS);
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return false;
    }
    return true;
}

bool VerifyBundle(const std::string &bundle, const std::string &sigText,
                  const unsigned char (&key)[crypto_sign_PUBLICKEYBYTES])
{
    unsigned char sig[crypto_sign_BYTES];
    if (!DecodeExact(sigText, sig, sizeof(sig))) {
        LUMOPFDLog(3, "(%s:%d)router database bundle signature malformed", LUMO_POS);
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return false;
    }
    if (crypto_sign_verify_detached(sig, reinterpret_cast<const unsigned char *>(bundle.data()), bundle.size(),
                                    key) != 0) {
        LUMOPFDLog(3, "(%s:%d)router database bundle signature check failed", LUMO_POS);
        VLIBCErrSet(VLIBC_ERR_PERMISSION);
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

// The version of the live database from its ".version" file; -1 when there is none to compare
// with (no database yet, or a file that does not say).
int InstalledVersion(const std::string &realLive)
{
    std::string text;
    if (lumo::ReadRegularFileReal(realLive + "/" + LUMO_PF_ROUTERDB_VERSION_FILE, 4096, text) != lumo::ReadResult::Ok)
        return -1;
    int version = -1;
    return ParseVersion(lumo::ParseSectionText(text), version) ? version : -1;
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

// Downloads bundle and signature (into memory: an aborted download leaves nothing behind) and
// hands out the bundle bytes once they verify.
bool FetchVerifiedBundle(std::string &bundle)
{
    if (sodium_init() < 0) {
        LUMOPFDLog(3, "(%s:%d)libsodium cannot start, router database not updated", LUMO_POS);
        VLIBCErrSet(VLIBC_ERR_IO);
        return false;
    }
    unsigned char key[crypto_sign_PUBLICKEYBYTES];
    if (!LoadSignKey(key))
        return false;
    std::string sig;
    if (!lumo::RouterDBDownload(LUMO_PF_ROUTERDB_BUNDLE, lumo::kRouterDbBundleMaxBytes, bundle) ||
        !lumo::RouterDBDownload(LUMO_PF_ROUTERDB_BUNDLE_SIG, lumo::kRouterDbSignatureMaxBytes, sig))
        return false;
    return VerifyBundle(bundle, sig, key);
}

}  // namespace

extern "C" int LUMOPFRouterDBUpdate(void)
{
    std::string realParent = lumo::RootPath(kDbParent);
    std::string realLive = lumo::RootPath(LUMO_PF_ROUTERDB_DIR);
    if (!lumo::MakeDirsReal(realParent)) {
        LUMOPFDLog(3, "(%s:%d)cannot make %s, errno=%d", LUMO_POS, kDbParent, errno);
        VLIBCErrSet(VLIBC_ERR_IO);
        return -1;
    }
    std::string bundleText;
    if (!FetchVerifiedBundle(bundleText))
        return -1;

    lumo::SectionFileData bundle = lumo::ParseSectionText(bundleText);
    int version = -1;
    if (!ParseVersion(bundle, version)) {
        LUMOPFDLog(3, "(%s:%d)router database bundle without a valid version, refused", LUMO_POS);
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return -1;
    }
    // The version is inside the signed bytes, so an older bundle, validly signed, is a replay.
    int installed = InstalledVersion(realLive);
    if (installed >= 0 && version <= installed) {
        LUMOPFDLog(3, "(%s:%d)router database bundle version %d is not newer than the installed version %d, refused",
                   LUMO_POS, version, installed);
        VLIBCErrSet(VLIBC_ERR_FORMAT);
        return -1;
    }
    TempPath tree;
    // mkdtemp makes the tree 0700; the live database is readable by every program of the device.
    if (!MakeTemp(realParent + "/.routerdb.XXXXXX", true, tree) || chmod(tree.path.c_str(), 0755) != 0 ||
        !BuildTree(tree.path, bundle, version)) {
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
