// Rule-file access of the port-forward support library: section files as LUMO_PF_CONF chains.
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumopf.h"

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

namespace {

// Section files are read whole and turned into singly linked records, one per section, with the
// section's keys in a hash owned by the record. The getters differ only in which file and ID list
// they pass to LoadChain; LUMOPFRuleBuildByPath goes the other way, copying a chain into section
// data and writing it out. A returned chain belongs to the caller, who releases it with
// LUMOPFConfFree, which frees each hash before its record and accepts null.
void FreeChain(LUMO_PF_CONF *p)
{
    while (p) {
        LUMO_PF_CONF *next = p->pNext;
        VLIBCSzHashFree(p->pHash);
        free(p);
        p = next;
    }
}

// Gives a complete record or null: if storing a key fails, the half-filled hash and record are
// freed here, as no chain holds them yet.
LUMO_PF_CONF *NewRecord(const lumo::Section &s)
{
    lumo::PfConfNewResult result;
    LUMO_PF_CONF *rec = lumo::NewPfConfRecord(s.name.c_str(), result);
    if (rec == nullptr)
        return nullptr;
    for (const auto &kv : s.keys) {
        if (VLIBCSzHashSetValue(&rec->pHash, kv.first.c_str(), kv.second.c_str()) < 0) {
            VLIBCSzHashFree(rec->pHash);
            free(rec);
            return nullptr;
        }
    }
    return rec;
}

// Splits at commas without trimming blanks; empty pieces are dropped and duplicates collapse, so
// "3,,7,3" gives {"3", "7"}.
std::set<std::string> SplitIdList(const char *szIdList)
{
    std::set<std::string> ids;
    std::string list(szIdList);
    size_t pos = 0;
    // With "3,7" the last piece starts at 2 and ends at size 3, so pos becomes 4 and the loop
    // stops.
    while (pos <= list.size()) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos)
            comma = list.size();
        std::string id = list.substr(pos, comma - pos);
        if (!id.empty())
            ids.insert(id);
        pos = comma + 1;
    }
    return ids;
}

// Builds the chain of the selected sections (all when szIdList is null), in file order.
LUMO_PF_CONF *LoadChain(const char *szPath, const char *szIdList)
{
    if (szPath == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    lumo::SectionFileData data;
    if (lumo::ReadSectionFile(szPath, data) != lumo::ReadResult::Ok)
        return nullptr;
    std::set<std::string> ids;
    if (szIdList != nullptr)
        ids = SplitIdList(szIdList);
    LUMO_PF_CONF *head = nullptr;
    LUMO_PF_CONF *tail = nullptr;
    for (const auto &s : data.sections) {
        // An empty but non-null list selects nothing, unlike null. IDs with no matching section
        // are skipped silently.
        if (szIdList != nullptr && ids.count(s.name) == 0)
            continue;
        LUMO_PF_CONF *rec = NewRecord(s);
        if (rec == nullptr) {
            // A partial chain is never returned: the records built so far are released first.
            FreeChain(head);
            VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
            return nullptr;
        }
        (tail ? tail->pNext : head) = rec;
        tail = rec;
    }
    if (head == nullptr)
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
    return head;
}

}  // namespace

// The result tells which allocation failed. Only the NoRecord path sets an error code here.
LUMO_PF_CONF *lumo::NewPfConfRecord(const char *section, PfConfNewResult &result)
{
    // Zeroed memory leaves pNext null, so a new record already ends a chain.
    LUMO_PF_CONF *rec = static_cast<LUMO_PF_CONF *>(calloc(1, sizeof(LUMO_PF_CONF)));
    if (rec == nullptr) {
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        result = PfConfNewResult::NoRecord;
        return nullptr;
    }
    rec->pHash = VLIBCSzHashAlloc(1024);
    if (rec->pHash == nullptr) {
        free(rec);
        result = PfConfNewResult::NoHash;
        return nullptr;
    }
    // A name longer than szSection is cut to fit; null becomes an empty name.
    snprintf(rec->szSection, sizeof(rec->szSection), "%s", section ? section : "");
    result = PfConfNewResult::Ok;
    return rec;
}

extern "C" {

LUMO_PF_CONF *LUMOPFRuleGet(void) { return LoadChain(LUMO_PF_RULE_CONF, nullptr); }
LUMO_PF_CONF *LUMOPFTestRuleGet(void) { return LoadChain(LUMO_PF_TEST_RULE_CONF, nullptr); }
LUMO_PF_CONF *LUMOPFRuleGetByIdList(const char *szIdList) { return LoadChain(LUMO_PF_RULE_CONF, szIdList); }
LUMO_PF_CONF *LUMOPFTestRuleGetByIdList(const char *szIdList)
{
    return LoadChain(LUMO_PF_TEST_RULE_CONF, szIdList);
}
LUMO_PF_CONF *LUMOPFRuleGetByPath(const char *szPath) { return LoadChain(szPath, nullptr); }

void LUMOPFConfFree(LUMO_PF_CONF *pConf) { FreeChain(pConf); }

int LUMOPFIsValidPortNo(int nPort) { return nPort >= 1 && nPort <= 65535; }

}  // extern "C"

// The chain is only read and stays the caller's. A null chain is accepted and writes data without
// sections.
extern "C" int LUMOPFRuleBuildByPath(const LUMO_PF_CONF *pConf, const char *szPath)
{
    if (szPath == nullptr || *szPath == '\0') {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    lumo::SectionFileData data;
    for (const LUMO_PF_CONF *p = pConf; p; p = p->pNext) {
        lumo::Section s{p->szSection, {}};
        for (int i = 0; i < VLIBCSzHashCount(p->pHash); ++i)
            s.keys.emplace_back(VLIBCSzHashKeyAt(p->pHash, i), VLIBCSzHashValueAt(p->pHash, i));
        data.sections.push_back(std::move(s));
    }
    return lumo::WriteSectionFile(szPath, data) ? 0 : -1;
}
