// Firewall openings for discovery traffic: iptables rules in INPUT_FIREWALL plus the kernel
// modules their matching needs.
#include "lumoportmap/SSDPEscape.h"

#include "lumoplatform/FwRules.hpp"
#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumokmod.h"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Opens and closes the firewall for discovery replies and holds the kernel modules the rules need.
// The Insert functions load the modules first and then add the rules; the Delete functions go the
// other way round. Every opening leaves its journal ids on a per-process stack, and a closing pops
// the newest entry and undoes exactly those ids. SSDP and mDNS have separate rule stacks but share
// the one for module holds, so each successful Insert needs one matching Delete.
const int kModuleListSize = 4096;
const int kListCapacity = 1024;

struct SzListFree {
    void operator()(VLIBSZLIST *p) const { VLIBCSzListFree(p); }
};
using SzList = std::unique_ptr<VLIBSZLIST, SzListFree>;

using lumo::fw::Rule;

// The match is taken by value, so the target can be appended without touching the caller's list:
// {"-p", "udp"} becomes -p udp -j ACCEPT in INPUT_FIREWALL.
Rule AcceptRule(std::vector<std::string> match)
{
    match.push_back("-j");
    match.push_back("ACCEPT");
    return Rule{"filter", "INPUT_FIREWALL", match};
}

std::string SearchPortRange()
{
    char text[32];
    // iptables reads "low:high" as a range that includes both ends.
    snprintf(text, sizeof(text), "%d:%d", PORT_UPNP_MSEARCH_LOW, PORT_UPNP_MSEARCH_HIGH);
    return text;
}

std::string PortText(int port)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", port);
    return text;
}

// The rules that match on a source port accept only the gateway: a source port is the
// sender's choice, and any host could otherwise reach every port of the device through it.
bool SsdpRules(std::vector<Rule> &rules)
{
    char gateway[64] = {0};
    if (LUMONetDefaultGatewayGet(gateway, sizeof(gateway)) < 0 || gateway[0] == '\0') {
        LUMOPFDLog(3, "(%s:%d)no default gateway: the discovery opening is not made", LUMO_POS);
        return false;
    }
    // LogSsdpRuleFailure picks its message by position in this list, so a change of order or
    // number has to be made there too.
    rules = {AcceptRule({"-p", "udp", "--dport", SearchPortRange()}),
             AcceptRule({"-s", gateway, "-p", "udp", "--sport", SearchPortRange()}),
             AcceptRule({"-p", "tcp", "--dport", PortText(MINI_SERVER_PORT_DETECT)}),
             AcceptRule({"-s", gateway, "-p", "tcp", "--sport", PortText(MINI_SERVER_PORT_DETECT)})};
    return true;
}

std::vector<Rule> MdnsRules() { return {AcceptRule({"-p", "udp", "--dport", PortText(PORT_MDNS)})}; }

// This process's open sets, newest last; a closing takes back the newest of its kind.
std::mutex gOpenMutex;
// An inner vector stands for one opening. Rule sets may hold several ids, a module hold has
// exactly one.
std::vector<std::vector<long>> gSsdpOpen, gMdnsOpen, gModuleHolds;

bool PopNewest(std::vector<std::vector<long>> &stack, std::vector<long> &ids)
{
    // The mutex covers the stack alone; the slower firewall and module work happens after it is
    // released. An empty stack leaves ids as it was.
    std::lock_guard<std::mutex> guard(gOpenMutex);
    if (stack.empty())
        return false;
    ids = stack.back();
    stack.pop_back();
    return true;
}

void Push(std::vector<std::vector<long>> &stack, const std::vector<long> &ids)
{
    std::lock_guard<std::mutex> guard(gOpenMutex);
    stack.push_back(ids);
}

// Opens (szOp "-I") or closes ("-D") a rule set of this process.
bool OpenOrClose(const char *szOp, std::vector<std::vector<long>> &stack, const std::vector<Rule> &rules,
                 int &failedIndex)
{
    failedIndex = -1;
    // Anything other than "-I" is handled as a closing.
    if (strcmp(szOp, "-I") == 0) {
        std::vector<long> ids;
        // A failed opening is not pushed, so a later closing cannot pop a set that was never
        // opened.
        if (!lumo::fw::OpenSet(rules, ids, &failedIndex))
            return false;
        Push(stack, ids);
        return true;
    }
    std::vector<long> ids;
    if (PopNewest(stack, ids))
        return lumo::fw::CloseSet(ids, &failedIndex);
    // With no opening of this process on the stack there are no ids to go by, so the removal is
    // asked for by the rules themselves.
    return lumo::fw::RemoveUnclaimed(rules, &failedIndex);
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
        // After the last name end is npos, and a search from there finds nothing, which ends the
        // loop. For "a b" the names are cut at 0 and 2; runs of blanks and an empty value yield no
        // empty names.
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
    // Logged here, so callers just test for null.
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
    // Modules come out in the opposite order to their loading, because one loaded later may depend
    // on an earlier one: a, b, c becomes c, b, a. An empty list runs no iteration and still
    // succeeds.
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
    // The core modules are listed before the common ones, and this order is the load order. When
    // the second key fails, the names of the first are already in the list, so a caller must
    // discard it on -1.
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
    // The journal entry starts with the client name, followed by the modules in load order.
    std::vector<std::string> hold = {LUMO_FW_MODULE_CLIENT};
    for (int i = 0; i < modules->nItem; ++i)
        hold.push_back(VLIBCSzListGet(modules.get(), i));
    long id = 0;
    // On record before the count goes up: a process killed while holding the modules has its
    // hold released by the next sweep.
    bool loaded = lumo::journal::Record(lumo::journal::kKindModules, hold, &id, [&]() {
        if (VLIBIptablesModInsert(LUMO_FW_MODULE_CLIENT, modules.get()) == 0)
            return true;
        // A failed insert may have loaded some of the modules, so the whole list is removed again
        // in reverse. The outcome stays false whether or not this removal works.
        SzList reversed = AllocList();
        if (reversed && ReversedModuleNames(reversed.get()))
            VLIBIptablesModRemove(LUMO_FW_MODULE_CLIENT, reversed.get());
        return false;
    });
    if (!loaded) {
        LUMOPFDLog(3, "(%s:%d)VLIBIptablesModInsert(%s) failed", LUMO_POS, LUMO_FW_MODULE_CLIENT);
        return false;
    }
    // Pushed once the load has succeeded, so a failed one leaves UnloadFwModule nothing to pop.
    Push(gModuleHolds, {id});
    return true;
}

bool UnloadFwModule()
{
    std::vector<long> ids;
    if (PopNewest(gModuleHolds, ids)) {
        // LoadFwModule pushes vectors of one id, so index 0 exists.
        if (!lumo::journal::Undo(ids[0])) {
            LUMOPFDLog(3, "(%s:%d)VLIBIptablesModRemove(%s) failed", LUMO_POS, LUMO_FW_MODULE_CLIENT);
            return false;
        }
        return true;
    }
    // Nothing held by this process (a load that failed): nothing to release.
    return true;
}

bool InsertOrDeleteSSDPFwRule(const char *szOp)
{
    if (szOp == nullptr)
        return false;
    std::vector<Rule> rules;
    if (!SsdpRules(rules))
        return false;
    int failedIndex = -1;
    if (OpenOrClose(szOp, gSsdpOpen, rules, failedIndex))
        return true;
    // A failure that names no rule leaves -1, which would turn into a huge index as size_t; it is
    // reported under the first rule instead.
    LogSsdpRuleFailure(failedIndex < 0 ? 0 : static_cast<size_t>(failedIndex), -1, szOp);
    return false;
}

bool InsertOrDeleteAVAHIFwRule(const char *szOp)
{
    if (szOp == nullptr)
        return false;
    int failedIndex = -1;
    if (OpenOrClose(szOp, gMdnsOpen, MdnsRules(), failedIndex))
        return true;
    LUMOPFDLog(3, "(%s:%d)%d=/sbin/iptables %s %d(--dport) failed", LUMO_POS, -1, szOp, PORT_MDNS);
    return false;
}

bool InsertFwSSDPRule()
{
    // A failed load has released what it took.
    if (!LoadFwModule()) {
        LUMOPFDLog(3, "(%s:%d)LoadFwModule() failed", LUMO_POS);
        return false;
    }
    if (!InsertOrDeleteSSDPFwRule("-I")) {
        LUMOPFDLog(3, "(%s:%d)InsertOrDeleteSSDPFwRule(-I) failed", LUMO_POS);
        // Gives back the hold taken just above, so a failed call leaves none behind.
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
    // Released even when the rules could not be removed, to keep the number of holds even with the
    // loads; the result is true only if both steps worked.
    if (!UnloadFwModule()) {
        LUMOPFDLog(3, "(%s:%d)%s", LUMO_POS, "UnloadFwModule() failed");
        return false;
    }
    return deleted;
}

bool InsertAVAHIFwRule()
{
    // A failed load has released what it took.
    if (!LoadFwModule()) {
        LUMOPFDLog(3, "(%s:%d)LoadFwModule() failed", LUMO_POS);
        return false;
    }
    if (!InsertOrDeleteAVAHIFwRule("-I")) {
        LUMOPFDLog(3, "(%s:%d)InsertOrDeleteAVAHIFwRule(-I) failed", LUMO_POS);
        // The hold just pushed is normally the newest on the shared stack, so this pops the one
        // taken above.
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
    // May pop a hold that an SSDP opening took. Holds are taken under the same client name, so
    // what matters is that loads and unloads balance, not which of them is undone.
    if (!UnloadFwModule()) {
        LUMOPFDLog(3, "(%s:%d)%s", LUMO_POS, "UnloadFwModule() failed");
        return false;
    }
    return deleted;
}
