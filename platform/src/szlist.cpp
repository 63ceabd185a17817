// String list with a count callers read directly.
#include "lumoplatform/vlibc.h"

#include <cstdlib>
#include <cstring>

namespace {
// Keeps copies of strings in an array that doubles when full; nItem counts the entries in use and
// nAlloc the room. Push makes the copies and Remove, RemoveAll and Free release them, so the list
// owns its texts and a pointer from VLIBCSzListGet ends with its entry. A list made without
// capacity has no array until the first push, which works because realloc on null allocates.
bool Grow(VLIBSZLIST *pList)
{
    int nNew = pList->nAlloc > 0 ? pList->nAlloc * 2 : 16;
    void *p = realloc(pList->rgszItem, sizeof(char *) * static_cast<size_t>(nNew));
    if (p == nullptr)
        return false;
    pList->rgszItem = static_cast<char **>(p);
    pList->nAlloc = nNew;
    return true;
}
}  // namespace

extern "C" {

VLIBSZLIST *VLIBCSzListAlloc(int nCapacity)
{
    VLIBSZLIST *pList = static_cast<VLIBSZLIST *>(calloc(1, sizeof(VLIBSZLIST)));
    if (pList == nullptr) {
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        return nullptr;
    }
    if (nCapacity > 0) {
        pList->rgszItem = static_cast<char **>(calloc(static_cast<size_t>(nCapacity), sizeof(char *)));
        if (pList->rgszItem == nullptr) {
            free(pList);
            VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
            return nullptr;
        }
        pList->nAlloc = nCapacity;
    }
    return pList;
}

void VLIBCSzListFree(VLIBSZLIST *pList)
{
    if (pList == nullptr)
        return;
    VLIBCSzListRemoveAll(pList);
    free(pList->rgszItem);
    free(pList);
}

const char *VLIBCSzListGet(const VLIBSZLIST *pList, int nIndex)
{
    if (pList == nullptr || nIndex < 0 || nIndex >= pList->nItem)
        return nullptr;
    return pList->rgszItem[nIndex];
}

int VLIBCSzListPush(VLIBSZLIST **ppList, const char *szText)
{
    if (ppList == nullptr || szText == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    if (*ppList == nullptr && (*ppList = VLIBCSzListAlloc(16)) == nullptr)
        return -1;
    VLIBSZLIST *pList = *ppList;
    char *copy = strdup(szText);
    // The copy is made before the array grows, and nItem changes only after both worked, so a
    // failure leaves the entries as they were. free accepts the null of a failed strdup.
    if (copy == nullptr || (pList->nItem >= pList->nAlloc && !Grow(pList))) {
        free(copy);
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    pList->rgszItem[pList->nItem++] = copy;
    return 0;
}

int VLIBCSzListRemove(VLIBSZLIST *pList, int nIndex)
{
    if (pList == nullptr || nIndex < 0 || nIndex >= pList->nItem) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    free(pList->rgszItem[nIndex]);
    // Closes the gap and keeps the order. With 5 entries and index 1, the 3 pointers behind it
    // move down; for the last entry nothing moves.
    memmove(&pList->rgszItem[nIndex], &pList->rgszItem[nIndex + 1],
            sizeof(char *) * static_cast<size_t>(pList->nItem - nIndex - 1));
    --pList->nItem;
    return 0;
}

int VLIBCSzListRemoveAll(VLIBSZLIST *pList)
{
    if (pList == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    for (int i = 0; i < pList->nItem; ++i)
        free(pList->rgszItem[i]);
    // The array and nAlloc stay, so the emptied list can be filled again without a new allocation.
    pList->nItem = 0;
    return 0;
}

}  // extern "C"
