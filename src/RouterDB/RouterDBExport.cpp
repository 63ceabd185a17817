// Exported wrappers of the router database operations.
#include "lumoportmap/RouterDB.h"

#include "lumoplatform/lumolog.h"

// Checks the pointer argument and forwards to RouterDB's operations, turning their bool into an
// int. A null pointer gives -1, a failed operation 0 and success 1, so callers must compare with 1
// or test for above zero.
int VLibGetRouterDBList(LUMO_ROUTERDB_LIST **list)
{
    if (list == nullptr) {
        LUMOPFDLog(3, "(%s:%d)pplRouterDBList is NULL", LUMO_POS);
        return -1;
    }
    return RouterDB::List(list) ? 1 : 0;
}

int VLibFreeRouterDBList(LUMO_ROUTERDB_LIST *list)
{
    if (list == nullptr) {
        LUMOPFDLog(3, "(%s:%d)plRouterDBList is NULL", LUMO_POS);
        return -1;
    }
    return RouterDB::FreeList(list) ? 1 : 0;
}

int VLibUpdateRouterDBList(int *version)
{
    if (version == nullptr) {
        LUMOPFDLog(3, "(%s:%d)pnVersion is NULL", LUMO_POS);
        return -1;
    }
    return RouterDB::Update(*version) ? 1 : 0;
}
