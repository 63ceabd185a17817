// DNS servers of the resolver configuration (/etc/resolv.conf under the root prefix).
#include "lumoplatform/lumonetwan.h"
#include "lumoplatform/lumopath.h"

#include <fstream>
#include <sstream>
#include <string>

extern "C" int LUMONetDNSListGet(VLIBSZLIST **ppList)
{
    if (ppList == nullptr) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    std::ifstream in(lumo::RootPath(LUMO_RESOLV_CONF));
    if (!in) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    if (*ppList == nullptr && (*ppList = VLIBCSzListAlloc(4)) == nullptr) {
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        return -1;
    }
    int count = 0;
    // The resolver reads at most a few lines of a few hundred bytes; so do we.
    std::string line;
    for (int lines = 0; lines < 4096 && std::getline(in, line); ++lines) {
        std::istringstream words(line);
        std::string keyword, address;
        if (!(words >> keyword >> address) || keyword != "nameserver")
            continue;
        if (VLIBCSzListPush(ppList, address.c_str()) < 0) {
            VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
            return -1;
        }
        ++count;
    }
    return count;
}
