// Firewall service definitions, read from the definitions file.
#include "lumoplatform/lumofw.h"

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

// Reads firewall service definitions from a section file and offers them as an opaque list or as
// section names. Both enumerations read the file anew through LoadDefinitions, which has MakeEntry
// check and convert each section. A list from LUMOFwServiceEnum belongs to the caller until
// LUMOFwServiceFree, and records found in it by LUMOFWServiceFind end with it. Entries are held by
// pointer because each record points at strings inside its own entry, which must not move as the
// vector grows.
struct LUMOFW_SERVICES {
    struct Entry {
        std::string section;
        std::string service;
        LUMOFW_SERVICE record{};
        ~Entry() { VLIBCSzListFree(record.pPortList); }
    };
    std::vector<std::unique_ptr<Entry>> entries;
};

namespace {

// The whole text must be a decimal number: "80x" fails at the x and an overflow fails through
// errno. A null text is allowed, so the result of FindKey can be passed in directly.
bool ParseInt(const std::string *text, long &out)
{
    if (text == nullptr || text->empty())
        return false;
    // strtol leaves errno alone on success, so an old value would look like an overflow.
    errno = 0;
    char *end = nullptr;
    out = strtol(text->c_str(), &end, 10);
    return errno == 0 && *end == '\0';
}

std::string Trim(const std::string &text)
{
    size_t b = text.find_first_not_of(" \t");
    if (b == std::string::npos)
        return "";
    size_t e = text.find_last_not_of(" \t");
    return text.substr(b, e - b + 1);
}

// The port texts of "80, 5000-5001"; false when an item is empty.
bool SplitPorts(const std::string &ports, std::vector<std::string> &out)
{
    // "80, 5000-5001" gives "80" and "5000-5001". For "80," pos ends up equal to the length, where
    // substr still returns an empty text, so the trailing comma is refused. Whether an item is a
    // valid port is not checked here.
    size_t pos = 0;
    while (true) {
        size_t comma = ports.find(',', pos);
        std::string item = Trim(ports.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos));
        if (item.empty())
            return false;
        out.push_back(item);
        if (comma == std::string::npos)
            return true;
        pos = comma + 1;
    }
}

std::unique_ptr<LUMOFW_SERVICES::Entry> MakeEntry(const lumo::Section &section)
{
    const std::string *service = lumo::FindKey(section.keys, "service");
    const std::string *ports = lumo::FindKey(section.keys, "ports");
    long enable = 0, mask = 0;
    std::vector<std::string> portTexts;
    // The tests run left to right, so ports is known to be non-null before SplitPorts reads it.
    // The mask must be 1 to 3, which also makes the later cast to unsigned lossless.
    if (service == nullptr || service->empty() || !ParseInt(lumo::FindKey(section.keys, "enable"), enable) ||
        !ParseInt(lumo::FindKey(section.keys, "protocol"), mask) || mask < 1 || mask > 3 || ports == nullptr ||
        !SplitPorts(*ports, portTexts)) {
        LUMOPFDLog(4, "(%s:%d)firewall section [%s] of %s is malformed, left out", LUMO_POS, section.name.c_str(),
                   LUMO_FW_SERVICE_FILE);
        return nullptr;
    }
    auto entry = std::make_unique<LUMOFW_SERVICES::Entry>();
    entry->section = section.name;
    entry->service = *service;
    // From here on the entry owns the list, so the early returns below release it through the
    // destructor.
    entry->record.pPortList = VLIBCSzListAlloc(static_cast<int>(portTexts.size()));
    if (entry->record.pPortList == nullptr)
        return nullptr;
    for (const auto &text : portTexts)
        if (VLIBCSzListPush(&entry->record.pPortList, text.c_str()) < 0)
            return nullptr;
    // These point at the entry's own copies because the section data is gone once LoadDefinitions
    // returns. The two strings must not change after this.
    entry->record.szSectionName = entry->section.c_str();
    entry->record.szServiceName = entry->service.c_str();
    entry->record.nEnable = enable != 0 ? 1 : 0;
    entry->record.nProtocolMask = static_cast<uint32_t>(mask);
    return entry;
}

// The well-formed definitions, first of each section name, in file order.
int LoadDefinitions(LUMOFW_SERVICES &out)
{
    lumo::SectionFileData data;
    lumo::ReadResult r = lumo::ReadSectionFile(LUMO_FW_SERVICE_FILE, data);
    if (r == lumo::ReadResult::Error)
        return -1;
    // A missing file gives 0 definitions and not -1, though the error code is set.
    if (r == lumo::ReadResult::Missing) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return 0;
    }
    std::set<std::string> seen;
    for (const auto &section : data.sections) {
        // The name is noted before the section is checked, so a malformed first section also hides
        // a later good one of the same name.
        if (!seen.insert(section.name).second)
            continue;
        if (auto entry = MakeEntry(section))
            out.entries.push_back(std::move(entry));
    }
    return static_cast<int>(out.entries.size());
}

}  // namespace

extern "C" {

// Returns the number of definitions, disabled ones included, 0 when there are none, or -1.
// *ppServices is non-null only for a positive result.
int LUMOFwServiceEnum(LUMOFW_SERVICES **ppServices)
{
    if (ppServices == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    *ppServices = nullptr;
    auto services = std::unique_ptr<LUMOFW_SERVICES>(new (std::nothrow) LUMOFW_SERVICES);
    if (!services) {
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    int n = LoadDefinitions(*services);
    if (n <= 0) {
        if (n == 0)
            VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return n;
    }
    *ppServices = services.release();
    return n;
}

// Appends to the list in *ppList, or allocates one when it is null. The list is the caller's even
// after -1, when it may hold part of the names. No match gives 0.
int LUMOFwSectionNameEnum(const char *szServiceName, VLIBSZLIST **ppList)
{
    if (szServiceName == nullptr || ppList == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    LUMOFW_SERVICES services;
    if (LoadDefinitions(services) < 0)
        return -1;
    if (*ppList == nullptr && (*ppList = VLIBCSzListAlloc(8)) == nullptr)
        return -1;
    int n = 0;
    for (const auto &entry : services.entries) {
        if (entry->service != szServiceName)
            continue;
        if (VLIBCSzListPush(ppList, entry->section.c_str()) < 0)
            return -1;
        ++n;
    }
    return n;
}

// Section names are unique within a list, so the first match is the only one.
const LUMOFW_SERVICE *LUMOFWServiceFind(const LUMOFW_SERVICES *pServices, const char *szSectionName)
{
    if (pServices == nullptr || szSectionName == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    for (const auto &entry : pServices->entries)
        if (entry->section == szSectionName)
            return &entry->record;
    VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
    return nullptr;
}

// Null is allowed, as delete ignores it.
void LUMOFwServiceFree(LUMOFW_SERVICES *pServices) { delete pServices; }

}  // extern "C"
