// One rule out of a rule-file section, and section lists to and from rule arrays.
#include "lumoportmap/RuleConf.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstdlib>
#include <strings.h>

namespace {

// Each single-value reader runs this first, since the lookup in Value dereferences the section
// without a test of its own.
bool CheckConf(LUMO_PF_CONF *pConf)
{
    if (pConf == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)pConf shall not be NULL", LUMO_POS);
        return false;
    }
    if (pConf->pHash == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)section shall not be empty", LUMO_POS);
        return false;
    }
    return true;
}

// The getters take null to mean that the key is missing and copy the text into a std::string
// before returning.
const char *Value(LUMO_PF_CONF *pConf, const char *key) { return VLIBCSzHashGetValue(pConf->pHash, key); }

void CopyText(char *dst, const std::string &src) { snprintf(dst, LUMO_TEXT_SIZE, "%s", src.c_str()); }

// The values of one section, read fresh for each section.
struct RuleFields {
    bool enable = false;
    std::string serviceID, serviceName, routerPorts, hoskPorts, protocol, id;
};

// Stops at the first value that cannot be read, so the fields are complete only when this returns
// true.
bool ReadFields(RuleFields &f, LUMO_PF_CONF *p)
{
    if (!PF_CONF::IsRuleEnable(f.enable, p)) {
        LUMORouterDebugLog(3, "(%s:%d)IsRuleEnable() failed", LUMO_POS);
        return false;
    }
    if (!PF_CONF::GetRuleServiceID(f.serviceID, p)) {
        LUMORouterDebugLog(3, "(%s:%d)GetRuleServiceID() failed", LUMO_POS);
        return false;
    }
    // The result can be ignored: this getter fails only on a bad section, which the calls before
    // it have ruled out, and a missing name reads as empty.
    PF_CONF::GetRuleServiceName(f.serviceName, p);
    if (!PF_CONF::GetRulePort(f.routerPorts, f.hoskPorts, p)) {
        LUMORouterDebugLog(3, "(%s:%d)GetRulePort() failed", LUMO_POS);
        return false;
    }
    // The rule records hold port lists in fixed fields; a cut list would name other ports.
    for (const std::string *ports : {&f.routerPorts, &f.hoskPorts}) {
        // The terminating zero needs one place, so a list of exactly LUMO_TEXT_SIZE characters is
        // already too long.
        if (ports->size() >= LUMO_TEXT_SIZE) {
            LUMORouterDebugLog(3, "(%s:%d)rule [%s]: port list of %d characters does not fit in %d", LUMO_POS,
                               p->szSection, static_cast<int>(ports->size()), LUMO_TEXT_SIZE - 1);
            return false;
        }
    }
    if (!PF_CONF::GetRuleProtocol(f.protocol, p)) {
        LUMORouterDebugLog(3, "(%s:%d)GetRuleProtocol() failed", LUMO_POS);
        return false;
    }
    if (!PF_CONF::GetRuleID(f.id, p)) {
        LUMORouterDebugLog(3, "(%s:%d)GetRuleID() failed", LUMO_POS);
        return false;
    }
    return true;
}

// The ID and protocol come separately from the fields because a section for "all" is written
// twice, with different values for these two.
void WriteRecord(LUMO_ROUTER_RULE &r, const RuleFields &f, const std::string &id, const std::string &protocol)
{
    CopyText(r.szID, id);
    r.blEnable = f.enable;
    // No key of the section is read for this flag, so rules from a file start without it.
    r.blForceDelete = false;
    CopyText(r.szProtocol, protocol);
    CopyText(r.szRouterPorts, f.routerPorts);
    CopyText(r.szHoskPorts, f.hoskPorts);
    CopyText(r.szServiceID, f.serviceID);
    CopyText(r.szServiceName, f.serviceName);
}

bool IsProtocol(const std::string &p, const char *name) { return strcasecmp(p.c_str(), name) == 0; }

// Counting pass: "all" makes two rules, "tcp" and "udp" one each.
bool CountRules(int &count, LUMO_PF_CONF *list)
{
    // Sections with "all", "tcp" and "udp" add 2, 1 and 1, giving 4 records. An unknown protocol
    // fails the whole list, so nothing is allocated for it.
    count = 0;
    for (LUMO_PF_CONF *p = list; p; p = p->pNext) {
        std::string protocol;
        if (!PF_CONF::GetRuleProtocol(protocol, p)) {
            LUMORouterDebugLog(3, "(%s:%d)GetRuleProtocol() failed", LUMO_POS);
            return false;
        }
        if (IsProtocol(protocol, "all")) {
            count += 2;
        } else if (IsProtocol(protocol, "tcp") || IsProtocol(protocol, "udp")) {
            count += 1;
        } else {
            LUMORouterDebugLog(3, "(%s:%d)[%d] unknow protocol=%s", LUMO_POS, count, protocol.c_str());
            return false;
        }
    }
    return true;
}

// Second pass over the same list. It must sort protocols just as CountRules does, or the records
// would not match the allocated number; on false the array may be partly filled.
bool FillRules(LUMO_ROUTER_RULE *arr, int nRules, LUMO_PF_CONF *list)
{
    int i = 0;
    for (LUMO_PF_CONF *p = list; p; p = p->pNext) {
        RuleFields f;
        if (!ReadFields(f, p))
            return false;
        bool all = IsProtocol(f.protocol, "all");
        // A section for "all" needs two free places: with nRules at 3 and i at 2, "tcp" still fits
        // but "all" is refused before anything is written.
        if (i >= nRules || (all && i + 1 >= nRules)) {
            LUMORouterDebugLog(3, "(%s:%d)critical error out of array=%d i=%d", LUMO_POS, nRules, i);
            return false;
        }
        if (all) {
            // A section named web becomes web.tcp and web.udp with the same ports and service, so
            // the two rules keep different IDs.
            WriteRecord(arr[i++], f, f.id + ".tcp", "tcp");
            WriteRecord(arr[i++], f, f.id + ".udp", "udp");
        } else if (IsProtocol(f.protocol, "tcp") || IsProtocol(f.protocol, "udp")) {
            // The protocol keeps the case it has in the file; ToProtocolEnum later accepts either
            // case.
            WriteRecord(arr[i++], f, f.id, f.protocol);
        } else {
            LUMORouterDebugLog(3, "(%s:%d)[%d]  unknow protocol=%s", LUMO_POS, i, f.protocol.c_str());
            return false;
        }
    }
    return true;
}

}  // namespace

// The ID is the section name itself, not a key within the section, so an empty name is an error.
bool PF_CONF::GetRuleID(std::string &id, LUMO_PF_CONF *pConf)
{
    if (!CheckConf(pConf))
        return false;
    if (pConf->szSection[0] == '\0') {
        LUMORouterDebugLog(3, "(%s:%d)section name shall not be empty", LUMO_POS);
        return false;
    }
    id = pConf->szSection;
    return true;
}

bool PF_CONF::IsRuleEnable(bool &enable, LUMO_PF_CONF *pConf)
{
    if (!CheckConf(pConf))
        return false;
    const char *v = Value(pConf, "enabled");
    if (v == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)get rule enable failed", LUMO_POS);
        return false;
    }
    // Only the exact text 1 enables a rule. Other text, such as yes, reads successfully as
    // disabled, whereas a missing key is a failure.
    enable = std::string(v) == "1";
    return true;
}

// Only the presence of a value is checked here; whether the protocol is a known one is decided by
// CountRules and FillRules.
bool PF_CONF::GetRuleProtocol(std::string &protocol, LUMO_PF_CONF *pConf)
{
    if (!CheckConf(pConf))
        return false;
    const char *v = Value(pConf, "protocol name");
    if (v == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)get protocol failed", LUMO_POS);
        return false;
    }
    protocol = v;
    return true;
}

// s_port supplies hoskPorts and r_port supplies routerPorts. Both are looked up before either
// output is set, so a failure leaves both arguments as they were.
bool PF_CONF::GetRulePort(std::string &routerPorts, std::string &hoskPorts, LUMO_PF_CONF *pConf)
{
    if (!CheckConf(pConf))
        return false;
    const char *s = Value(pConf, "s_port");
    if (s == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)get rule src port failed", LUMO_POS);
        return false;
    }
    const char *r = Value(pConf, "r_port");
    if (r == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)get rule router port failed", LUMO_POS);
        return false;
    }
    routerPorts = r;
    hoskPorts = s;
    return true;
}

bool PF_CONF::GetRuleServiceID(std::string &serviceID, LUMO_PF_CONF *pConf)
{
    if (!CheckConf(pConf))
        return false;
    const char *v = Value(pConf, "service_id");
    // The key is optional: without it the ID is empty and the call still succeeds.
    serviceID = v ? v : "";
    return true;
}

bool PF_CONF::GetRuleServiceName(std::string &serviceName, LUMO_PF_CONF *pConf)
{
    if (!CheckConf(pConf))
        return false;
    const char *v = Value(pConf, "service");
    // Optional like the service ID, so false can only mean an unusable section.
    serviceName = v ? v : "";
    return true;
}

// Reads one section into separate values. Outputs are set as the steps succeed, so after a failure
// the earlier ones may already have changed. Unlike ReadFields, it sets no limit on the length of
// the port lists.
bool PF_CONF::GetRuleInfo(std::string &id, bool &enable, std::string &routerPorts, std::string &hoskPorts,
                          std::string &protocol, std::string &serviceID, std::string &text, LUMO_PF_CONF *pConf)
{
    (void)text;  // part of the interface; nothing is read into it
    if (pConf == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)pConf is NULL", LUMO_POS);
        return false;
    }
    if (!GetRuleID(id, pConf)) {
        LUMORouterDebugLog(3, "(%s:%d)get rule id failed", LUMO_POS);
        return false;
    }
    if (!IsRuleEnable(enable, pConf) || !GetRuleProtocol(protocol, pConf)) {
        LUMORouterDebugLog(3, "(%s:%d)get rule protocol failed", LUMO_POS);
        return false;
    }
    if (!GetRulePort(routerPorts, hoskPorts, pConf)) {
        LUMORouterDebugLog(3, "(%s:%d)get rule port failed", LUMO_POS);
        return false;
    }
    // A missing service ID is no error, and the section has already passed the same check in the
    // calls above.
    GetRuleServiceID(serviceID, pConf);
    return true;
}

// Counts first, then fills an array of that size. The caller passes a null array pointer and owns
// the result; on failure neither the pointer nor nRules is changed.
bool PF_CONF::ToArray(int &nRules, LUMO_ROUTER_RULE **rules, LUMO_PF_CONF *list)
{
    if (rules == nullptr || *rules != nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)pRgRules is NULL or *pRgRules is not NULL", LUMO_POS);
        return false;
    }
    // An empty list succeeds with a count of 0 and leaves the array pointer null.
    if (list == nullptr) {
        nRules = 0;
        return true;
    }
    int count = 0;
    if (!CountRules(count, list))
        return false;
    // Asking calloc for zero records may give null, which the next test would take for a lack of
    // memory.
    LUMO_ROUTER_RULE *arr = static_cast<LUMO_ROUTER_RULE *>(calloc(count > 0 ? count : 1, sizeof(LUMO_ROUTER_RULE)));
    if (arr == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)pArr is NULL", LUMO_POS);
        return false;
    }
    if (!FillRules(arr, count, list)) {
        // A plain free is enough even when half filled, since the records hold their text in their
        // own fields.
        free(arr);
        return false;
    }
    // The outputs are set last, when every record has been written.
    nRules = count;
    *rules = arr;
    return true;
}

// Builds a section with the keys the getters above read and returns it as the new tail, to be
// passed to the next call. A null tail starts a list, and the caller must keep that first record
// as its head.
LUMO_PF_CONF *PF_CONF::AppendRule(LUMO_PF_CONF *tail, const std::string &id, bool enable,
                                  const std::string &routerPorts, const std::string &hoskPorts,
                                  const std::string &protocol, const std::string &serviceID,
                                  const std::string &serviceName)
{
    lumo::PfConfNewResult result;
    LUMO_PF_CONF *rec = lumo::NewPfConfRecord(id.c_str(), result);
    if (rec == nullptr) {
        if (result == lumo::PfConfNewResult::NoRecord)
            LUMORouterDebugLog(3, "(%s:%d)malloc failed", LUMO_POS);
        else
            LUMORouterDebugLog(3, "(%s:%d)hash malloc failed", LUMO_POS);
        return nullptr;
    }
    // The chain stops at the first value that cannot be stored, so one failure gives one message.
    bool ok = true;
    if (VLIBCSzHashSetValue(&rec->pHash, "enabled", enable ? "1" : "0") < 0) {
        LUMORouterDebugLog(3, "(%s:%d)set enable failed", LUMO_POS);
        ok = false;
    } else if (VLIBCSzHashSetValue(&rec->pHash, "s_port", hoskPorts.c_str()) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)set src port failed", LUMO_POS);
        ok = false;
    } else if (VLIBCSzHashSetValue(&rec->pHash, "r_port", routerPorts.c_str()) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)set router port failed", LUMO_POS);
        ok = false;
    } else if (VLIBCSzHashSetValue(&rec->pHash, "protocol name", protocol.c_str()) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)set protocol=%s failed", LUMO_POS, protocol.c_str());
        ok = false;
    } else if (VLIBCSzHashSetValue(&rec->pHash, "service_id", serviceID.c_str()) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)set serviceid=%s failed", LUMO_POS, serviceID.c_str());
        ok = false;
    } else if (VLIBCSzHashSetValue(&rec->pHash, "service", serviceName.c_str()) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)set service name=%s failed", LUMO_POS, serviceName.c_str());
        ok = false;
    }
    if (!ok) {
        // The table is freed before the record that holds its pointer. The record is not linked
        // yet, so the caller's list is unchanged.
        VLIBCSzHashFree(rec->pHash);
        free(rec);
        return nullptr;
    }
    // Only the last record may be passed as tail, because its next pointer is overwritten and
    // anything behind it would be cut off.
    if (tail != nullptr)
        tail->pNext = rec;
    return rec;
}

// Releases the whole list through LUMOPFConfFree; the result is true in every case and says
// nothing about the list.
bool PF_CONF::FreeConf(LUMO_PF_CONF *list)
{
    LUMOPFConfFree(list);
    return true;
}

bool PF_CONF::FreeArray(LUMO_ROUTER_RULE *rules)
{
    if (rules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)pConfHead is NULL", LUMO_POS);
        return false;
    }
    free(rules);
    return false;
}
