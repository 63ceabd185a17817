// Descriptor summary of the router that router.conf names for a gateway.
#include "lumoportmap/RouterDB.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopfconf.h"
#include "lumoplatform/lumorouterdb.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

namespace {

using ConfPtr = lumo::PfConfPtr;
using ScriptPtr = lumo::RouterScriptPtr;

// Builds the JSON descriptor that RouterDB's getters read. GetRouterDesc finds the gateway's
// section in router.conf and loads the matching descriptor with it. Summarise walks the
// descriptor's sections and lets ReadPage fold each port or range page into one Summary, which
// ToJson converts. The flags start true because every page can only clear them: a feature counts
// as supported only if no page that was read lacks it.
struct Summary {
    int syntaxVersion = 0;
    int maxPort = 0;
    int maxRange = 0;
    int pages = 0;
    bool tcp = true, udp = true, both = true, changePort = true, pageRange = true, rangeRange = true;
};

// Case is ignored. Null, meaning the key is absent, and any other text count as no range support.
bool IsRangeKind(const char *value)
{
    return value != nullptr && (strcasecmp(value, "single") == 0 || strcasecmp(value, "multi") == 0);
}

void ReadPage(const VLIBSZHASH *hash, bool portPage, Summary &s)
{
    ++s.pages;
    // For the protocols only the presence of the key counts; its value is not looked at.
    s.tcp = s.tcp && VLIBCSzHashGetValue(hash, "tcp") != nullptr;
    s.udp = s.udp && VLIBCSzHashGetValue(hash, "udp") != nullptr;
    s.both = s.both && VLIBCSzHashGetValue(hash, "tcp_udp") != nullptr;
    const char *change = VLIBCSzHashGetValue(hash, "change router port");
    s.changePort = s.changePort && change != nullptr && strcasecmp(change, "yes") == 0;
    const char *max = VLIBCSzHashGetValue(hash, "max rule");
    // The maximum is not combined across pages: with two port pages saying 20 and 32, the later 32
    // stays. A page without the key keeps the earlier number.
    if (max != nullptr)
        (portPage ? s.maxPort : s.maxRange) = static_cast<int>(strtol(max, nullptr, 10));
    // Port and range pages have separate range flags, so a page affects only the flag of its own
    // kind.
    bool range = IsRangeKind(VLIBCSzHashGetValue(hash, "support range"));
    (portPage ? s.pageRange : s.rangeRange) = (portPage ? s.pageRange : s.rangeRange) && range;
}

// A null descriptor is allowed: the loop does not run and the defaults are returned with pages at
// 0.
Summary Summarise(const LUMO_PF_CONF *desc)
{
    Summary s;
    for (const LUMO_PF_CONF *p = desc; p; p = p->pNext) {
        if (p->pHash == nullptr)
            continue;
        // Section names must match exactly, case included, unlike the values compared in ReadPage.
        // Sections with other names are skipped.
        if (strcmp(p->szSection, "global") == 0) {
            const char *v = VLIBCSzHashGetValue(p->pHash, "syntax version");
            if (v != nullptr)
                s.syntaxVersion = static_cast<int>(strtol(v, nullptr, 10));
        } else if (strcmp(p->szSection, "PF port page") == 0) {
            ReadPage(p->pHash, true, s);
        } else if (strcmp(p->szSection, "PF range page") == 0) {
            ReadPage(p->pHash, false, s);
        }
    }
    return s;
}

Json::Value ToJson(const Summary &s)
{
    // With no page read the flags still hold their initial true, so each is combined with this to
    // come out false. The numbers need no such step, as they start at 0.
    bool any = s.pages > 0;
    Json::Value v(Json::objectValue);
    v["syntaxVersion"] = s.syntaxVersion;
    v["supportTCP"] = s.tcp && any;
    v["supportUDP"] = s.udp && any;
    v["supportALL"] = s.both && any;
    v["supportChPort"] = s.changePort && any;
    v["supportPageRange"] = s.pageRange && any;
    v["supportRangeRange"] = s.rangeRange && any;
    v["max_port_rule"] = s.maxPort;
    v["max_range_rule"] = s.maxRange;
    return v;
}

}  // namespace

bool RouterDB::GetRouterDesc()
{
    ConfPtr routerConf(LUMOPFGwRouterConfGet());
    if (!routerConf) {
        LUMOPFDLog(3, "(%s:%d)get router conf failed", LUMO_POS);
        return false;
    }
    // Points into routerConf, which therefore has to stay alive until the load call below has used
    // it. The first matching section wins.
    const LUMO_PF_CONF *section = nullptr;
    for (const LUMO_PF_CONF *p = routerConf.get(); p && section == nullptr; p = p->pNext)
        if (mGatewayIP == p->szSection)
            section = p;
    if (section == nullptr || section->pHash == nullptr) {
        LUMOPFDLog(3, "(%s:%d)pRouterConf shall not be NULL", LUMO_POS);
        return false;
    }
    LUMO_PF_CONF *descRaw = nullptr;
    LUMO_ROUTER_SCRIPT *opsRaw = nullptr;
    int r = LUMOPFRouterDBLoadDescAndOpsByIp(section, &descRaw, &opsRaw);
    // Both results are owned before r is checked, so whatever the call handed out is released on
    // failure too. Only the descriptor is used here; ops is held just to be freed.
    ConfPtr desc(descRaw);
    ScriptPtr ops(opsRaw);
    if (r < 0) {
        LUMOPFDLog(3, "(%s:%d)get desc and script failed", LUMO_POS);
        return false;
    }
    // Assigned only after every step has succeeded, so a failed call leaves mDesc and mLoaded
    // unchanged.
    mDesc = ToJson(Summarise(desc.get()));
    mLoaded = true;
    return true;
}
