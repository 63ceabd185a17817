// The NAT kernel modules of the firewall library, over the shared kernel-module use counts.
#include "lumoplatform/lumofwnat.h"
#include "lumoplatform/lumokmod.h"
#include "lumoplatform/VlibcPtr.hpp"
#include "lumoplatform/vlibc.h"

#include <iterator>
#include <memory>

namespace {

// Load order: the NAT core, its iptables table, then the REDIRECT target.
const char *const kNatModules[] = {"nf_nat", "iptable_nat", "xt_REDIRECT"};

using SzList = lumo::SzListPtr;

SzList NatModules(bool reversed)
{
    const int n = static_cast<int>(sizeof(kNatModules) / sizeof(kNatModules[0]));
    SzList list(VLIBCSzListAlloc(n));
    if (!list)
        return nullptr;
    for (int i = 0; i < n; ++i) {
        VLIBSZLIST *raw = list.get();
        if (VLIBCSzListPush(&raw, kNatModules[reversed ? n - 1 - i : i]) < 0)
            return nullptr;
    }
    return list;
}

}  // namespace

std::vector<std::string> lumo::NatModuleNames()
{
    return std::vector<std::string>(std::begin(kNatModules), std::end(kNatModules));
}

extern "C" {

int LUMOIptablesNATModLoad(const char *szClient)
{
    SzList modules = NatModules(false);
    if (!modules)
        return -1;
    if (VLIBIptablesModInsert(szClient, modules.get()) == 0)
        return 0;
    // The modules taken before the one that failed are released again.
    SzList reversed = NatModules(true);
    if (reversed)
        VLIBIptablesModRemove(szClient, reversed.get());
    return -1;
}

int LUMOIptablesNATModUnload(const char *szClient)
{
    SzList modules = NatModules(true);
    if (!modules)
        return -1;
    return VLIBIptablesModRemove(szClient, modules.get()) == 0 ? 0 : -1;
}

}  // extern "C"
