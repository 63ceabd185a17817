// Service descriptors from the firewall service definitions, and the router-port table.
#include "lumoportmap/ServiceDesc.h"

#include "lumoportmap/PortList.h"

#include "lumoplatform/lumofw.h"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/VlibcPtr.hpp"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstring>
#include <memory>

namespace {

// Turns service names into TCP and UDP port lists taken from the firewall service definitions, and
// maps device ports to router ports for enabled rules. GetServiceDesc loads the definitions once,
// then refills one section list for each service, drops unusable sections and builds descriptors
// either per section or merged per service. The per-section form shares claim bitsets across
// sections and services, so order decides who keeps a port. InitHashTable must fill the table
// before GetRouterPort can find anything in it.
const int kSectionListCapacity = 1024;

struct FwServicesDeleter {
    void operator()(LUMOFW_SERVICES *p) const { LUMOFwServiceFree(p); }
};
using lumo::SzListPtr;
using FwServicesPtr = std::unique_ptr<LUMOFW_SERVICES, FwServicesDeleter>;

// Drops the sections the definitions do not know or mark unusable; the count left.
int RemoveSecNameIfNotInFwSection(const LUMOFW_SERVICES *services, VLIBSZLIST *sections)
{
    // Runs from the end so that a removal does not move entries still to be visited: after index 2
    // is removed, indexes 1 and 0 are unchanged.
    for (int i = sections->nItem - 1; i >= 0; --i) {
        const LUMOFW_SERVICE *record = LUMOFWServiceFind(services, VLIBCSzListGet(sections, i));
        if ((record == nullptr || record->nEnable == 0) && VLIBCSzListRemove(sections, i) < 0)
            return -1;
    }
    return sections->nItem;
}

// The whole text or nothing: the list form of ParsePorts takes a bad text for an empty list,
// which would drop the good ports beside a bad one without a word.
bool ParseProtocolPorts(std::list<int32_t> &ports, const std::string &text, const char *szProto)
{
    // Emptied first, so a text that fails leaves no ports from an earlier use.
    ports.clear();
    int *rgPorts = nullptr;
    int nPorts = LumoAllocPortsArray(&rgPorts, text.c_str());
    bool ok = nPorts >= 0 && LumoParsePorts(rgPorts, nPorts, text.c_str()) == nPorts;
    if (ok)
        ports.assign(rgPorts, rgPorts + nPorts);
    LumoFreePortsArray(rgPorts);
    if (!ok)
        LUMORouterDebugLog(3, "(%s:%d)ParsePorts(%s: %s) failed", LUMO_POS, szProto, text.c_str());
    return ok;
}

// First come, first served: a port already claimed leaves the list, the others claim their bit.
void Claim(std::list<int32_t> &ports, LUMO_PORT_BITSET *claimed)
{
    if (claimed == nullptr)
        return;
    for (auto it = ports.begin(); it != ports.end();) {
        // The port itself is the bit index. Parsed ports run from 1 to 65535, so the bitset needs
        // at least 65536 positions. A port repeated within one list also loses its second entry
        // here.
        if (claimed->test(static_cast<size_t>(*it))) {
            it = ports.erase(it);
        } else {
            claimed->set(static_cast<size_t>(*it));
            ++it;
        }
    }
}

void Push(std::list<LumoRouterServiceDesc> *out, const char *szName, const std::list<int32_t> &tcp,
          const std::list<int32_t> &udp)
{
    // With no output list the caller still gets its ports claimed in the bitsets. A section whose
    // ports were all claimed earlier leaves both lists empty and gets no descriptor.
    if (out == nullptr || (tcp.empty() && udp.empty()))
        return;
    out->push_back(LumoRouterServiceDesc{szName, tcp, udp});
}

// Makes one descriptor per section. If the first section has TCP 80,443 and the next 443,8443, the
// second keeps only 8443. TCP and UDP claims are separate, so the same number can appear under
// both. A bad port text stops the loop, with earlier descriptors already pushed.
bool GetServiceDescByFwSction(std::list<LumoRouterServiceDesc> *out, LUMO_PORT_BITSET *bitsetTCP,
                              LUMO_PORT_BITSET *bitsetUDP, const LUMOFW_SERVICES *services,
                              const VLIBSZLIST *sections)
{
    for (int i = 0; i < sections->nItem; ++i) {
        const char *szSection = VLIBCSzListGet(sections, i);
        std::list<int32_t> tcp, udp;
        const LUMOFW_SERVICE *record = LUMOFWServiceFind(services, szSection);
        if (record == nullptr)
            continue;
        std::string ports = JoinSzList(record->pPortList);
        if ((record->nProtocolMask & LUMO_FW_PROTO_TCP) && !ports.empty()) {
            if (!ParseProtocolPorts(tcp, ports, "tcp"))
                return false;
            Claim(tcp, bitsetTCP);
        }
        if ((record->nProtocolMask & LUMO_FW_PROTO_UDP) && !ports.empty()) {
            if (!ParseProtocolPorts(udp, ports, "udp"))
                return false;
            Claim(udp, bitsetUDP);
        }
        Push(out, szSection, tcp, udp);
    }
    return true;
}

// Makes one descriptor for the whole service by joining the port texts of its sections per
// protocol and parsing each joined text once. No bitset is used, so a port named by two sections
// appears twice.
bool GetServiceDescByFwSctionPushByService(std::list<LumoRouterServiceDesc> *out, const char *szServ,
                                           const LUMOFW_SERVICES *services, const VLIBSZLIST *sections)
{
    if (szServ == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szServ is NULL", LUMO_POS);
        return false;
    }
    std::string tcpText, udpText;
    for (int i = 0; i < sections->nItem; ++i) {
        const LUMOFW_SERVICE *record = LUMOFWServiceFind(services, VLIBCSzListGet(sections, i));
        if (record == nullptr)
            continue;
        std::string ports = JoinSzList(record->pPortList);
        if (ports.empty())
            continue;
        if (record->nProtocolMask & LUMO_FW_PROTO_TCP)
            AppendCommaText(tcpText, ports);
        if (record->nProtocolMask & LUMO_FW_PROTO_UDP)
            AppendCommaText(udpText, ports);
    }
    std::list<int32_t> tcp, udp;
    // A protocol without ports must skip the parser, which treats an empty text as an error.
    if (!tcpText.empty() && !ParseProtocolPorts(tcp, tcpText, "tcp"))
        return false;
    if (!udpText.empty() && !ParseProtocolPorts(udp, udpText, "udp"))
        return false;
    Push(out, szServ, tcp, udp);
    return true;
}

// The usable sections of a service into sections; their number, 0 to skip the service, -1 to fail.
// The list is allocated already, so the enumeration fills it in place.
int GetFwSectionByServName(const char *szServ, const LUMOFW_SERVICES *services, VLIBSZLIST *sections)
{
    // The same list serves one service after another, so sections of the previous one must go
    // first.
    VLIBCSzListRemoveAll(sections);
    int n = szServ == nullptr ? -1 : LUMOFwSectionNameEnum(szServ, &sections);
    if (n < 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetFwSectionByServName(%s) failed", LUMO_POS, szServ ? szServ : "(null)");
        // A service whose sections cannot be listed is skipped, so the remaining services still
        // get their descriptors.
        return 0;
    }
    if (n == 0)
        return 0;
    n = RemoveSecNameIfNotInFwSection(services, sections);
    if (n < 0)
        LUMORouterDebugLog(3, "(%s:%d)RemoveSecNameIfNotInFwSection() failed", LUMO_POS);
    return n;
}

}  // namespace

// Returns -1 on failure, 1 when an output list was given and is still empty at the end, else 0.
// New descriptors are added behind whatever the list already holds. The bitsets matter only with
// bySection.
int GetServiceDesc(std::list<LumoRouterServiceDesc> *out, LUMO_PORT_BITSET *bitsetTCP, LUMO_PORT_BITSET *bitsetUDP,
                   const char **services, int nServices, bool bySection)
{
    if (services == nullptr || nServices <= 0)
        return 0;
    SzListPtr sectionList(VLIBCSzListAlloc(kSectionListCapacity));
    if (!sectionList) {
        LUMORouterDebugLog(3, "(%s:%d)VLIBCSzListAlloc Error, [0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
        return -1;
    }
    LUMOFW_SERVICES *rawServices = nullptr;
    if (LUMOFwServiceEnum(&rawServices) <= 0) {
        LUMORouterDebugLog(3, "(%s:%d)Failed to enum firewall section, [0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
        // The owning pointer takes over only after this check, so the failing path has to free the
        // definitions by hand.
        LUMOFwServiceFree(rawServices);
        return -1;
    }
    FwServicesPtr fw(rawServices);
    for (int i = 0; i < nServices; ++i) {
        int n = GetFwSectionByServName(services[i], fw.get(), sectionList.get());
        if (n < 0)
            return -1;
        if (n == 0)
            continue;
        if (bySection && !GetServiceDescByFwSction(out, bitsetTCP, bitsetUDP, fw.get(), sectionList.get())) {
            LUMORouterDebugLog(3, "(%s:%d)GetServiceDescByFwSction() failed", LUMO_POS);
            return -1;
        }
        if (!bySection && !GetServiceDescByFwSctionPushByService(out, services[i], fw.get(), sectionList.get())) {
            LUMORouterDebugLog(3, "(%s:%d)GetServiceDescByFwSctionPushByService() failed", LUMO_POS);
            return -1;
        }
    }
    return out != nullptr && out->empty() ? 1 : 0;
}

// Adds the port pairs of enabled, undeleted rules, keyed by device port and protocol. When two
// rules share a key, the later one replaces both router port and service name. On -1, entries of
// earlier rules stay in the table.
int InitHashTable(LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &out, const LUMO_ROUTER_OP_RULE *rgOpRules, int nOpRules)
{
    if (nOpRules < 1)
        return 0;
    if (rgOpRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgOpRules is NULL", LUMO_POS);
        return -1;
    }
    for (int i = 0; i < nOpRules; ++i) {
        const LUMO_ROUTER_OP_RULE &rule = rgOpRules[i];
        // Skipped before the list check, so a disabled or deleted rule may have no pair list.
        if (!rule.blEnable || rule.blDelete)
            continue;
        if (rule.portPairList == nullptr) {
            LUMORouterDebugLog(3, "(%s:%d)rgOpRules[%d].portPairList is NULL", LUMO_POS, i);
            return -1;
        }
        for (const auto &pair : *rule.portPairList) {
            LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE_FIELD &field = out[{pair.inHoskPort, rule.protocol}];
            field.routerPort = pair.routerPort;
            snprintf(field.szServiceName, sizeof(field.szServiceName), "%s", rule.szServiceName);
        }
    }
    return 0;
}

// Returns -1 when the key is unknown or belongs to another service; a null serviceName accepts
// whichever service holds it. The lookup uses find, so a miss adds no entry.
int GetRouterPort(int hoskPort, LUMO_PORTMAP_PROTOCOL protocol, const LUMO_ROUTER_ENABLE_HOSK_PORT_TABLE &t,
                  const char *serviceName)
{
    auto it = t.find({hoskPort, protocol});
    if (it == t.end())
        return -1;
    if (serviceName != nullptr && strcmp(it->second.szServiceName, serviceName) != 0)
        return -1;
    return it->second.routerPort;
}
