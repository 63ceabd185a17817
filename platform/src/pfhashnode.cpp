// Copies of rule records and list building for callers that assemble their own rule lists.
#include "lumoplatform/lumopf.h"

#include <cstdlib>

extern "C" {

LUMO_PF_CONF *LUMOPFHashNodeNew(const LUMO_PF_CONF *pSrc, int nFlags)
{
    (void)nFlags;
    if (pSrc == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return nullptr;
    }
    lumo::PfConfNewResult result;
    LUMO_PF_CONF *rec = lumo::NewPfConfRecord(pSrc->szSection, result);
    if (rec == nullptr)
        return nullptr;
    int n = VLIBCSzHashCount(pSrc->pHash);
    for (int i = 0; i < n; ++i) {
        if (VLIBCSzHashSetValue(&rec->pHash, VLIBCSzHashKeyAt(pSrc->pHash, i), VLIBCSzHashValueAt(pSrc->pHash, i)) <
            0) {
            LUMOPFConfFree(rec);
            return nullptr;
        }
    }
    return rec;
}

int LUMOPFHashNodeAppend(LUMO_PF_CONF **ppHead, LUMO_PF_CONF *pNode)
{
    if (ppHead == nullptr || pNode == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    LUMO_PF_CONF **link = ppHead;
    while (*link != nullptr) {
        if (*link == pNode) {
            // Appending a record that is already in the list would make it a cycle.
            VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
            return -1;
        }
        link = &(*link)->pNext;
    }
    *link = pNode;
    return 0;
}

}  // extern "C"
