// Router names of the router database: "brand: model(version)" and generic "brand: model".
#include "lumoportmap/RouterDB.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumorouterdb.h"
#include "lumoplatform/vlibc.h"

#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

const char kSeparator[] = ": ";

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};
using CharPtr = std::unique_ptr<char, FreeDeleter>;

std::string Cut(const std::string &text, size_t max) { return text.substr(0, max); }

// Version of a generic entry, from the file "generic" of its brand and model.
bool ReadGenericVersion(const std::string &brand, const std::string &model, std::string &version)
{
    char path[4096];
    if (LUMOPFRouterDBEntryPath(brand.c_str(), model.c_str(), nullptr, LUMO_PF_ROUTERDB_GENERIC_FILE, path,
                                sizeof(path)) < 0)
        return false;
    char value[1024] = {0};
    if (VLIBCFileGetKeyValue(path, "version", value, sizeof(value), 0) <= 0)
        return false;
    version = value;
    return true;
}

// A copy of the name and the place of the brand separator in it; null (logged) when there is
// no copy or no separator.
char *SplitAtSeparator(const char *name, CharPtr &copy)
{
    copy.reset(name ? strdup(name) : nullptr);
    if (!copy) {
        LUMOPFDLog(3, "(%s:%d)Error, szRouter is NULL after strdup", LUMO_POS);
        return nullptr;
    }
    char *sep = strstr(copy.get(), kSeparator);
    if (sep == nullptr)
        LUMOPFDLog(3, "(%s:%d)incorrect information", LUMO_POS);
    return sep;
}

}  // namespace

bool SplitRouterName(char *name, std::string &brand, std::string &model, std::string &version)
{
    CharPtr copy;
    char *sep = SplitAtSeparator(name, copy);
    if (sep == nullptr)
        return false;
    *sep = '\0';
    std::string outBrand = Cut(copy.get(), 511);
    char *rest = sep + strlen(kSeparator);
    char *paren = strchr(rest, '(');
    std::string outModel, outVersion;
    if (paren != nullptr) {
        *paren = '\0';
        outModel = Cut(rest, 511);
        outVersion = Cut(paren + 1, 1023);
        size_t close = outVersion.find_last_of(')');
        if (close != std::string::npos)
            outVersion.resize(close);
    } else {
        outModel = Cut(rest, 511);
        if (!ReadGenericVersion(outBrand, outModel, outVersion)) {
            LUMOPFDLog(3, "(%s:%d)incorrect information", LUMO_POS);
            return false;
        }
    }
    brand = outBrand;
    model = outModel;
    version = outVersion;
    return true;
}

bool IsGenericRouterName(bool &generic, char *name)
{
    CharPtr copy;
    char *sep = SplitAtSeparator(name, copy);
    if (sep == nullptr)
        return false;
    generic = strchr(sep + strlen(kSeparator), '(') == nullptr;
    return true;
}
