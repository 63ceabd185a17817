// String hash: ordered, unique keys. Small tables, so a vector is the right structure.
#include "lumoplatform/vlibc.h"

#include <new>
#include <string>
#include <utility>
#include <vector>

// Keeps string pairs in the order they were added and finds a key by walking them from the front.
// Setting a value looks the key up first, which is what keeps keys unique; a known key keeps its
// place and gets the new value. The texts handed out point into the table's own strings, so they
// hold only until the table is changed or freed.
struct VLIBSZHASH {
    std::vector<std::pair<std::string, std::string>> items;
};

namespace {
std::pair<std::string, std::string> *Find(VLIBSZHASH *pHash, const char *szKey)
{
    for (auto &kv : pHash->items)
        if (kv.first == szKey)
            return &kv;
    return nullptr;
}
}  // namespace

extern "C" {

VLIBSZHASH *VLIBCSzHashAlloc(int nCapacity)
{
    VLIBSZHASH *pHash = new (std::nothrow) VLIBSZHASH;
    if (pHash == nullptr) {
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    // The capacity is only a hint, reserved up to 64 pairs: 10 reserves 10, 1000 reserves 64, and
    // 0, a negative number or one above 4096 reserves nothing.
    if (nCapacity > 0 && nCapacity <= 4096)
        pHash->items.reserve(static_cast<size_t>(nCapacity) < 64 ? static_cast<size_t>(nCapacity) : 64);
    return pHash;
}

void VLIBCSzHashFree(VLIBSZHASH *pHash) { delete pHash; }

const char *VLIBCSzHashGetValue(const VLIBSZHASH *pHash, const char *szKey)
{
    if (pHash == nullptr || szKey == nullptr)
        return nullptr;
    for (const auto &kv : pHash->items)
        if (kv.first == szKey)
            return kv.second.c_str();
    return nullptr;
}

int VLIBCSzHashSetValue(VLIBSZHASH **ppHash, const char *szKey, const char *szValue)
{
    if (ppHash == nullptr || szKey == nullptr || szValue == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // A null table is created on first use and stays with the caller, who must free it even if the
    // set below fails.
    if (*ppHash == nullptr && (*ppHash = VLIBCSzHashAlloc(16)) == nullptr)
        return -1;
    // Copying the strings can throw, and an exception must not pass through this C interface.
    try {
        if (auto *kv = Find(*ppHash, szKey))
            kv->second = szValue;
        else
            (*ppHash)->items.emplace_back(szKey, szValue);
    } catch (const std::bad_alloc &) {
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    return 0;
}

int VLIBCSzHashRemove(VLIBSZHASH *pHash, const char *szKey)
{
    if (pHash == nullptr || szKey == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    for (auto it = pHash->items.begin(); it != pHash->items.end(); ++it) {
        if (it->first == szKey) {
            pHash->items.erase(it);
            return 0;
        }
    }
    // An absent key is no error: the result is the same as after a removal.
    return 0;
}

int VLIBCSzHashCount(const VLIBSZHASH *pHash)
{
    return pHash ? static_cast<int>(pHash->items.size()) : 0;
}

// Positions above a removed pair move down by one, so a loop that removes must not step on after a
// removal.
const char *VLIBCSzHashKeyAt(const VLIBSZHASH *pHash, int nIndex)
{
    if (pHash == nullptr || nIndex < 0 || static_cast<size_t>(nIndex) >= pHash->items.size())
        return nullptr;
    return pHash->items[static_cast<size_t>(nIndex)].first.c_str();
}

const char *VLIBCSzHashValueAt(const VLIBSZHASH *pHash, int nIndex)
{
    if (pHash == nullptr || nIndex < 0 || static_cast<size_t>(nIndex) >= pHash->items.size())
        return nullptr;
    return pHash->items[static_cast<size_t>(nIndex)].second.c_str();
}

}  // extern "C"
