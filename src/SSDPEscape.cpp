// Firewall openings for discovery traffic: iptables rules in INPUT_FIREWALL plus the kernel
// modules their matching needs.
#include "lumoportmap/SSDPEscape.h"

#include "lumoplatform/lumokmod.h"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

const char kIptables[] = "/sbin/iptables";
const int kExecFlags = 187;
const int kModuleListSize = 4096;
const int kListCapacity = 1024;

struct SzListFree {
    void operator()(VLIBSZLIST *p) const { VLIBCSzListFree(p); }
};
using SzList = std::unique_ptr<VLIBSZLIST, SzListFree>;

// One iptables rule of a set: protocol, port option and port text after "INPUT_FIREWALL".
struct FwRule {
    const char *protocol;
    const char *portOption;
    std::string port;
};

int RunIptables(const char *szOp, const FwRule &rule)
{
    return VLIBCExecl(kIptables, kExecFlags, kIptables, szOp, "INPUT_FIREWALL", "-p", rule.protocol,
                      rule.portOption, rule.port.c_str(), "-j", "ACCEPT", nullptr);
}

std::string SearchPortRange()
{
    char text[32];
    snprintf(text, sizeof(text), "%d:%d", PORT_UPNP_MSEARCH_LOW, PORT_UPNP_MSEARCH_HIGH);
    return text;
}

std::string PortText(int port)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", port);
    return text;
}

std::vector<FwRule> SsdpRules()
{
    return {{"udp", "--dport", SearchPortRange()},
            {"udp", "--sport", SearchPortRange()},
            {"tcp", "--dport", PortText(MINI_SERVER_PORT_DETECT)},
            {"tcp", "--sport", PortText(MINI_SERVER_PORT_DETECT)}};
}

void LogSsdpRuleFailure(size_t index, int result, const char *szOp)
{
    switch (index) {
    case 0:
        LUMOPFDLog(3, "(%s:%d)%d=/sbin/iptables %s PORT_UPNP_MSEARCH_LOW-PORT_UPNP_MSEARCH_HIGH(--dport) failed",
                   LUMO_POS, result, szOp);
        break;
    case 1:
        LUMOPFDLog(3, "(%s:%d)%d=/sbin/iptables %s PORT_UPNP_MSEARCH_LOW-PORT_UPNP_MSEARCH_HIGH(--sport) failed",
                   LUMO_POS, result, szOp);
        break;
    case 2:
        LUMOPFDLog(3, "(%s:%d)%d=/sbin/iptables %s MINI_SERVER_PORT_DETECT(--dport) failed", LUMO_POS, result,
                   szOp);
        break;
    default:
        LUMOPFDLog(3, "(%s:%d)%d=/sbin/iptables %s MINI_SERVER_PORT_DETECT(--sport) failed", LUMO_POS, result,
                   szOp);
        break;
    }
}

// Splits a space-separated value and appends each name; false after a failed append.
bool AppendModuleNames(VLIBSZLIST *pslModNames, const char *szKey, const char *szValue)
{
    std::string value = szValue;
    size_t pos = 0;
    while ((pos = value.find_first_not_of(" \t", pos)) != std::string::npos) {
        size_t end = value.find_first_of(" \t", pos);
        std::string name = value.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        if (VLIBCSzListPush(&pslModNames, name.c_str()) < 0) {
            LUMOPFDLog(3, "(%s:%d)Fail to insert string into list(%s)[0x%04X %s:%d]", LUMO_POS, szKey,
                       VLIBC_ERR_TRIPLE);
            return false;
        }
        pos = end;
    }
    return true;
}

bool ReadModuleKey(VLIBSZLIST *pslModNames, const char *szKey)
{
    std::vector<char> value(kModuleListSize, '\0');
    // The list must name both keys (an empty value is fine): a missing file or key is a
    // broken installation, not an empty module list.
    if (VLIBCFileGetKeyValue(LUMO_IPTABLES_MODULES_LIST, szKey, value.data(), kModuleListSize, 0) <= 0) {
        LUMOPFDLog(3, "(%s:%d)VLIBCFileGetKeyValue(%s) failed[0x%04X %s:%d]", LUMO_POS, szKey, VLIBC_ERR_TRIPLE);
        return false;
    }
    return AppendModuleNames(pslModNames, szKey, value.data());
}

SzList AllocList()
{
    SzList list(VLIBCSzListAlloc(kListCapacity));
    if (!list)
        LUMOPFDLog(3, "(%s:%d)VLIBCSzListAlloc(BUFSIZ) failed[0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
    return list;
}

// The load order reversed into pslOut; false (logged) on any failure.
bool ReversedModuleNames(VLIBSZLIST *pslOut)
{
    SzList loadOrder = AllocList();
    if (!loadOrder)
        return false;
    if (GetIptableModulesName(loadOrder.get()) < 0) {
        LUMOPFDLog(3, "(%s:%d)%s", LUMO_POS, "get modules name for load failed");
        return false;
    }
    for (int i = loadOrder->nItem - 1; i >= 0; --i) {
        const char *name = VLIBCSzListGet(loadOrder.get(), i);
        if (name == nullptr) {
            LUMOPFDLog(3, "(%s:%d)Got NULL list element i=%d[0x%04X %s:%d]", LUMO_POS, i, VLIBC_ERR_TRIPLE);
            return false;
        }
        if (VLIBCSzListPush(&pslOut, name) < 0) {
            LUMOPFDLog(3, "(%s:%d)Fail to insert string=%s into list[0x%04X %s:%d]", LUMO_POS, name,
                       VLIBC_ERR_TRIPLE);
            return false;
        }
    }
    return true;
}

}  // namespace

int GetIptableModulesName(VLIBSZLIST *pslModNames)
{
    if (pslModNames == nullptr) {
        LUMOPFDLog(3, "(%s:%d)pslModNames is NULL", LUMO_POS);
        return -1;
    }
    if (!ReadModuleKey(pslModNames, "KERNEL_MODULES_CORE") || !ReadModuleKey(pslModNames, "KERNEL_MODULES_COMMON"))
        return -1;
    return 0;
}

bool LoadFwModule()
{
    SzList modules = AllocList();
    if (!modules)
        return false;
    if (GetIptableModulesName(modules.get()) < 0) {
        LUMOPFDLog(3, "(%s:%d)GetIptableModulesName(pslModNames) failed[0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
        return false;
    }
    if (VLIBIptablesModInsert(LUMO_FW_MODULE_CLIENT, modules.get()) < 0) {
        LUMOPFDLog(3, "(%s:%d)VLIBIptablesModInsert(%s) failed", LUMO_POS, LUMO_FW_MODULE_CLIENT);
        return false;
    }
    return true;
}

bool UnloadFwModule()
{
    SzList modules = AllocList();
    if (!modules)
        return false;
    if (!ReversedModuleNames(modules.get())) {
        LUMOPFDLog(3, "(%s:%d)GetIptableModulesName(pslModNames) failed[0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
        return false;
    }
    if (VLIBIptablesModRemove(LUMO_FW_MODULE_CLIENT, modules.get()) < 0) {
        LUMOPFDLog(3, "(%s:%d)VLIBIptablesModRemove(%s) failed", LUMO_POS, LUMO_FW_MODULE_CLIENT);
        return false;
    }
    return true;
}

bool InsertOrDeleteSSDPFwRule(const char *szOp)
{
    if (szOp == nullptr)
        return false;
    const std::vector<FwRule> rules = SsdpRules();
    const bool inserting = strcmp(szOp, "-I") == 0;
    for (size_t i = 0; i < rules.size(); ++i) {
        int result = RunIptables(szOp, rules[i]);
        if (result < 0) {
            LogSsdpRuleFailure(i, result, szOp);
            // An opening is whole or not at all: a failed one must not leave ports open, nor
            // add copies of its first rules each time it is retried.
            for (size_t j = i; inserting && j-- > 0;)
                if (RunIptables("-D", rules[j]) < 0)
                    LogSsdpRuleFailure(j, -1, "-D");
            return false;
        }
    }
    return true;
}

bool InsertOrDeleteAVAHIFwRule(const char *szOp)
{
    if (szOp == nullptr)
        return false;
    int result = RunIptables(szOp, FwRule{"udp", "--dport", PortText(PORT_MDNS)});
    if (result < 0) {
        LUMOPFDLog(3, "(%s:%d)%d=/sbin/iptables %s %d(--dport) failed", LUMO_POS, result, szOp, PORT_MDNS);
        return false;
    }
    return true;
}

bool InsertFwSSDPRule()
{
    if (!LoadFwModule()) {
        LUMOPFDLog(3, "(%s:%d)LoadFwModule() failed", LUMO_POS);
        UnloadFwModule();
        return false;
    }
    if (!InsertOrDeleteSSDPFwRule("-I")) {
        LUMOPFDLog(3, "(%s:%d)InsertOrDeleteSSDPFwRule(-I) failed", LUMO_POS);
        UnloadFwModule();
        return false;
    }
    return true;
}

bool DeleteSSDPFwRule()
{
    bool deleted = InsertOrDeleteSSDPFwRule("-D");
    if (!deleted)
        LUMOPFDLog(3, "(%s:%d)%s", LUMO_POS, "InsertOrDeleteSSDPFwRule(-D) failed");
    if (!UnloadFwModule()) {
        LUMOPFDLog(3, "(%s:%d)%s", LUMO_POS, "UnloadFwModule() failed");
        return false;
    }
    return deleted;
}

bool InsertAVAHIFwRule()
{
    if (!LoadFwModule()) {
        LUMOPFDLog(3, "(%s:%d)LoadFwModule() failed", LUMO_POS);
        UnloadFwModule();
        return false;
    }
    if (!InsertOrDeleteAVAHIFwRule("-I")) {
        LUMOPFDLog(3, "(%s:%d)InsertOrDeleteAVAHIFwRule(-I) failed", LUMO_POS);
        UnloadFwModule();
        return false;
    }
    return true;
}

bool DeleteAVAHIFwRule()
{
    bool deleted = InsertOrDeleteAVAHIFwRule("-D");
    if (!deleted)
        LUMOPFDLog(3, "(%s:%d)%s", LUMO_POS, "InsertOrDeleteAVAHIFwRule(-D) failed");
    if (!UnloadFwModule()) {
        LUMOPFDLog(3, "(%s:%d)%s", LUMO_POS, "UnloadFwModule() failed");
        return false;
    }
    return deleted;
}
