// Kernel modules with per-client use counts shared by every process on the device.
#include "lumoplatform/FileLock.hpp"
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumokmod.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <string>

namespace {

const char kModprobe[] = "/sbin/modprobe";
const char kOwnedKey[] = "owned";       // "1" when this library loaded the module
const char kUserPrefix[] = "user ";     // "user CLIENT" = that client's use count
const size_t kMaxModuleName = 55;       // the kernel's MODULE_NAME_LEN less the NUL

enum class Listed { Yes, No, Unknown };

// A name modprobe takes as a module and never as an option or a path.
bool IsModuleName(const std::string &name)
{
    if (name.empty() || name.size() > kMaxModuleName || name[0] == '-')
        return false;
    for (char c : name)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'))
            return false;
    return true;
}

// The kernel treats "-" and "_" in module names alike.
std::string Canonical(std::string name)
{
    for (char &c : name)
        if (c == '-')
            c = '_';
    return name;
}

Listed InModuleTable(const std::string &name)
{
    std::ifstream in(lumo::RootPath("/proc/modules"));
    if (!in)
        return Listed::Unknown;
    std::string wanted = Canonical(name), line;
    while (std::getline(in, line))
        if (line.compare(0, wanted.size() + 1, wanted + " ") == 0)
            return Listed::Yes;
    return Listed::No;
}

lumo::Section &SectionOf(lumo::SectionFileData &data, const std::string &module)
{
    for (auto &s : data.sections)
        if (s.name == module)
            return s;
    data.sections.push_back(lumo::Section{module, {}});
    return data.sections.back();
}

int Number(const lumo::KeyValues &keys, const std::string &key)
{
    const std::string *v = lumo::FindKey(keys, key);
    return v ? atoi(v->c_str()) : 0;
}

int TotalUsers(const lumo::Section &s)
{
    int total = 0;
    for (const auto &kv : s.keys)
        if (kv.first.compare(0, sizeof(kUserPrefix) - 1, kUserPrefix) == 0)
            total += atoi(kv.second.c_str());
    return total;
}

void SetCount(lumo::Section &s, const std::string &key, int count)
{
    if (count > 0) {
        lumo::SetKey(s.keys, key, std::to_string(count));
        return;
    }
    for (auto it = s.keys.begin(); it != s.keys.end(); ++it)
        if (it->first == key) {
            s.keys.erase(it);
            return;
        }
}

void DropSection(lumo::SectionFileData &data, const std::string &module)
{
    for (auto it = data.sections.begin(); it != data.sections.end(); ++it)
        if (it->name == module) {
            data.sections.erase(it);
            return;
        }
}

// Loads the module unless the kernel has it already; tells whether it is ours to unload.
bool LoadModule(const std::string &module, bool &owned)
{
    if (InModuleTable(module) == Listed::Yes) {
        owned = false;
        return true;
    }
    if (VLIBCExecl(kModprobe, 0, kModprobe, module.c_str(), nullptr) < 0)
        return false;
    // Loaded but absent from a readable table: built into the kernel, nothing to unload.
    owned = InModuleTable(module) != Listed::No;
    return true;
}

bool ValidArguments(const char *szClient, const VLIBSZLIST *pslModules)
{
    if (szClient == nullptr || *szClient == '\0' || pslModules == nullptr ||
        !lumo::IsValidKey(std::string(kUserPrefix) + szClient)) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return false;
    }
    return true;
}

class UsersFile {
public:
    UsersFile() : lock_(lumo::RootPath(LUMO_KMOD_LOCK_FILE))
    {
        ok_ = lock_.Held() && lumo::ReadSectionFile(LUMO_KMOD_STATE_FILE, data_) != lumo::ReadResult::Error;
    }
    bool Ok() const { return ok_; }
    lumo::SectionFileData &Data() { return data_; }
    bool Save() { return lumo::WriteSectionFile(LUMO_KMOD_STATE_FILE, data_, 0644); }

private:
    lumo::FileLock lock_;
    lumo::SectionFileData data_;
    bool ok_ = false;
};

// Takes one module for the client; false when it could not be loaded.
bool Take(lumo::SectionFileData &data, const std::string &userKey, const std::string &module)
{
    if (!IsModuleName(module)) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return false;
    }
    lumo::Section &s = SectionOf(data, module);
    if (TotalUsers(s) == 0) {
        bool owned = false;
        if (!LoadModule(module, owned)) {
            DropSection(data, module);
            return false;
        }
        lumo::SetKey(s.keys, kOwnedKey, owned ? "1" : "0");
    }
    SetCount(s, userKey, Number(s.keys, userKey) + 1);
    return true;
}

// Releases one module for the client; false when its unload failed.
bool Release(lumo::SectionFileData &data, const std::string &userKey, const std::string &module)
{
    lumo::Section &s = SectionOf(data, module);
    int mine = Number(s.keys, userKey);
    if (mine <= 0) {
        if (s.keys.empty())
            DropSection(data, module);
        return true;
    }
    SetCount(s, userKey, mine - 1);
    if (TotalUsers(s) > 0)
        return true;
    bool owned = Number(s.keys, kOwnedKey) == 1;
    DropSection(data, module);
    return !owned || VLIBCExecl(kModprobe, 0, kModprobe, "-r", module.c_str(), nullptr) >= 0;
}

}  // namespace

extern "C" {

int VLIBIptablesModInsert(const char *szClient, const VLIBSZLIST *pslModules)
{
    if (!ValidArguments(szClient, pslModules))
        return -1;
    UsersFile users;
    if (!users.Ok())
        return -1;
    std::string userKey = std::string(kUserPrefix) + szClient;
    bool ok = true;
    for (int i = 0; ok && i < pslModules->nItem; ++i) {
        const char *module = VLIBCSzListGet(pslModules, i);
        ok = module != nullptr && Take(users.Data(), userKey, module);
    }
    // Whatever was taken must be on record, also when a later module failed.
    if (!users.Save())
        return -1;
    return ok ? 0 : -1;
}

int VLIBIptablesModRemove(const char *szClient, const VLIBSZLIST *pslModules)
{
    if (!ValidArguments(szClient, pslModules))
        return -1;
    UsersFile users;
    if (!users.Ok())
        return -1;
    std::string userKey = std::string(kUserPrefix) + szClient;
    // The first failed unload names the error; the following modules are still released.
    int failCode = VLIBC_ERR_NONE, failLine = 0;
    const char *failFile = "";
    for (int i = 0; i < pslModules->nItem; ++i) {
        const char *module = VLIBCSzListGet(pslModules, i);
        if (module != nullptr && !Release(users.Data(), userKey, module) && failCode == VLIBC_ERR_NONE) {
            failCode = VLIBCErrGet();
            failFile = VLIBCErrorGetFile();
            failLine = VLIBCErrorGetLine();
        }
    }
    if (!users.Save())
        return -1;
    if (failCode != VLIBC_ERR_NONE) {
        VLIBCErrSetEx(failCode, failFile, failLine);
        return -1;
    }
    return 0;
}

}  // extern "C"
