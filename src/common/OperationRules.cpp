// Operation rules: the working form of rules while they are applied to the router.
#include "lumoportmap/OperationRules.h"

#include "../FieldText.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/vlibc.h"
#include "lumoportmap/PortList.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <new>

namespace {

// The destination must hold LUMO_TEXT_SIZE bytes; longer text is cut to one character less, and
// the terminating zero is always written.
void CopyText(char *dst, const char *src)
{
    snprintf(dst, LUMO_TEXT_SIZE, "%s", src);
}

// Fills one operation rule from a rule; the record is zero-filled and owns nothing yet.
bool FillOpRule(LUMO_ROUTER_OP_RULE &op, const LUMO_ROUTER_RULE &rule, int index)
{
    op.blEnable = rule.blEnable;
    op.blForceDelete = rule.blForceDelete;
    // The caller's fields are read within their size, also when one lacks its terminating zero.
    const std::string protocol = FieldText(rule.szProtocol);
    const std::string hosk = FieldText(rule.szHoskPorts), router = FieldText(rule.szRouterPorts);
    if (ToProtocolEnum(op.protocol, protocol.c_str()) != 0) {
        LUMOPFDLog(3, "(%s:%d)ToProtocolEnum([%d]=%d) failed", LUMO_POS, index, static_cast<int>(op.protocol));
        return false;
    }
    // The list made here belongs to the record and is released by FreeOperationRulesArray. On
    // failure the record may be half filled, so the caller discards the whole array.
    if (ParsePorts(op.portPairList, hosk.c_str(), router.c_str()) != 0) {
        LUMOPFDLog(3, "(%s:%d)ParsePorts [%d](%s, %s) failed", LUMO_POS, index, hosk.c_str(), router.c_str());
        return false;
    }
    CopyText(op.szServiceID, FieldText(rule.szServiceID).c_str());
    CopyText(op.szServiceName, FieldText(rule.szServiceName).c_str());
    op.blDelete = false;
    return true;
}

// The order of the pairs counts: 80/8080, 81/8081 does not equal 81/8081, 80/8080.
bool SamePairs(const std::list<LUMO_ROUTER_PORT_PAIR> &a, const std::list<LUMO_ROUTER_PORT_PAIR> &b)
{
    if (a.size() != b.size())
        return false;
    // Equal sizes were checked above, so the second iterator cannot run past its end.
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j)
        if (i->inHoskPort != j->inHoskPort || i->routerPort != j->routerPort)
            return false;
    return true;
}

// A null array counts as zero. MergeOperationRulesArray allocates by this number, so the test must
// skip the same records as WriteRouterRules does.
int CountLive(const LUMO_ROUTER_OP_RULE *ops, int n)
{
    int count = 0;
    for (int i = 0; ops != nullptr && i < n; ++i)
        if (!ops[i].blDelete)
            ++count;
    return count;
}

}  // namespace

// Returns 0 on a match; on failure the protocol argument keeps its old value.
int ToProtocolEnum(LUMO_PORTMAP_PROTOCOL &protocol, const char *szProtocol)
{
    // Any case, as the rule file reader takes it.
    if (szProtocol != nullptr && strcasecmp(szProtocol, "tcp") == 0) {
        protocol = LUMO_PORTMAP_PROTOCOL_TCP;
        return 0;
    }
    if (szProtocol != nullptr && strcasecmp(szProtocol, "udp") == 0) {
        protocol = LUMO_PORTMAP_PROTOCOL_UDP;
        return 0;
    }
    LUMOPFDLog(3, "(%s:%d)Bad parameter, szProtocol=%s", LUMO_POS, szProtocol ? szProtocol : "(null)");
    return -1;
}

// Converts all rules or none. The caller passes a null array pointer and, on success, owns the new
// array, which goes back through FreeOperationRulesArray.
int CreateOperationRulesArray(LUMO_ROUTER_OP_RULE *&out, int &nOut, const LUMO_ROUTER_RULE *rules, int nRules)
{
    if (out != nullptr) {
        // The array already there is the caller's: keep it rather than lose it.
        LUMOPFDLog(3, "(%s:%d)Bad parameter, *pRgOutRules is not NULL", LUMO_POS);
        return -1;
    }
    // No rules is a success with a null array. The test comes before the one for a null input, so
    // null with a count of 0 is accepted.
    if (nRules == 0) {
        out = nullptr;
        nOut = 0;
        return 0;
    }
    if (nRules < 0) {
        LUMOPFDLog(3, "(%s:%d)0 > nRules=%d", LUMO_POS, nRules);
        nOut = 0;
        return -1;
    }
    if (rules == nullptr) {
        LUMOPFDLog(3, "(%s:%d)Bad parameter, rgRules is NULL", LUMO_POS);
        nOut = 0;
        return -1;
    }
    // Zero-filled memory gives every record a null list pointer, which the cleanup of a partly
    // filled array relies on.
    LUMO_ROUTER_OP_RULE *ops = static_cast<LUMO_ROUTER_OP_RULE *>(calloc(nRules, sizeof(LUMO_ROUTER_OP_RULE)));
    if (ops == nullptr) {
        LUMOPFDLog(3, "(%s:%d)malloc failed", LUMO_POS);
        nOut = 0;
        return -1;
    }
    for (int i = 0; i < nRules; ++i) {
        if (!FillOpRule(ops[i], rules[i], i)) {
            // The full count is right here: if rule 2 of 5 fails, records 3 and 4 still have null
            // lists, and deleting null does nothing.
            FreeOperationRulesArray(ops, nRules);
            out = nullptr;
            nOut = 0;
            return -1;
        }
    }
    out = ops;
    nOut = nRules;
    return 0;
}

// The count must be that of the allocation, since the lists of records beyond it would not be
// released.
void FreeOperationRulesArray(LUMO_ROUTER_OP_RULE *ops, int n)
{
    if (ops == nullptr)
        return;
    for (int i = 0; i < n; ++i) {
        // The lists are C++ objects and need delete, while the array comes from calloc and needs
        // free.
        delete ops[i].portPairList;
        ops[i].portPairList = nullptr;
    }
    free(ops);
}

// Makes a copy with its own port list, so both records can be freed independently. The target must
// not hold a list yet, as the assignment would overwrite the only pointer to it.
int CloneOpRule(LUMO_ROUTER_OP_RULE &out, const LUMO_ROUTER_OP_RULE &in)
{
    if (out.portPairList != nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)FAILED due to outOpRule.portPairList not empty", LUMO_POS);
        return -1;
    }
    std::list<LUMO_ROUTER_PORT_PAIR> *pairs = new (std::nothrow) std::list<LUMO_ROUTER_PORT_PAIR>();
    if (pairs == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)portPairList is NULL", LUMO_POS);
        return -1;
    }
    // A source without a list gives a copy with an empty list, not a null one.
    if (in.portPairList != nullptr)
        *pairs = *in.portPairList;
    // The assignment copies the source's list pointer too; the next line must replace it, or both
    // records would free the same list.
    out = in;
    out.portPairList = pairs;
    return 0;
}

// Appends the rules not marked deleted, starting at cRules, so successive calls can fill one
// array. The target records from there on must have null lists.
int WriteRouterRules(int &cRules, LUMO_ROUTER_OP_RULE *rgRules, int nRules, const LUMO_ROUTER_OP_RULE *rgOpRules,
                     int nOpRules)
{
    if (nOpRules > 0 && rgOpRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgOpRules is NULL", LUMO_POS);
        return -1;
    }
    if (nRules > 0 && rgRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgRules is NULL", LUMO_POS);
        return -1;
    }
    for (int i = 0; i < nOpRules; ++i) {
        if (rgOpRules[i].blDelete)
            continue;
        // With room for 3 and cRules at 3, another live rule ends the call with -1, while skipped
        // rules need no room.
        if (cRules >= nRules) {
            LUMORouterDebugLog(3, "(%s:%d)out of range, cRules=%d >= nRules=%d", LUMO_POS, cRules, nRules);
            return -1;
        }
        if (CloneOpRule(rgRules[cRules], rgOpRules[i]) != 0) {
            LUMORouterDebugLog(3, "(%s:%d)CloneOpRule() failed", LUMO_POS);
            return -1;
        }
        // Counted only after the clone succeeded, so cRules is the number of finished records even
        // on failure.
        ++cRules;
    }
    return 0;
}

// Joins copies of the live rules, those of the rule file first, and leaves both inputs unchanged.
// Equal rules are not folded: 3 rules with 1 deleted plus 2 live ones give 4.
int MergeOperationRulesArray(LUMO_ROUTER_OP_RULE *&out, int &nOut, const LUMO_ROUTER_OP_RULE *rgRuleConfOpRules,
                             int nRuleConfOpRules, const LUMO_ROUTER_OP_RULE *rgOpRules, int nOpRules)
{
    if (out != nullptr) {
        // The array already there is the caller's: keep it rather than lose it.
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, rgRules is not NULL", LUMO_POS);
        return -1;
    }
    bool bad = false;
    if (nRuleConfOpRules > 0 && rgRuleConfOpRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, 0 < nRuleConfOpRules=%d, but rgRuleConfOpRules is NULL",
                           LUMO_POS, nRuleConfOpRules);
        bad = true;
    } else if (nOpRules > 0 && rgOpRules == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, 0 < nOpRules=%d, but rgOpRules is NULL", LUMO_POS, nOpRules);
        bad = true;
    }
    if (bad) {
        nOut = 0;
        return -1;
    }
    int nLive = CountLive(rgRuleConfOpRules, nRuleConfOpRules) + CountLive(rgOpRules, nOpRules);
    // When every rule is marked deleted the call succeeds, with a null array and a count of 0.
    if (nLive == 0) {
        nOut = 0;
        return 0;
    }
    LUMO_ROUTER_OP_RULE *merged = static_cast<LUMO_ROUTER_OP_RULE *>(calloc(nLive, sizeof(LUMO_ROUTER_OP_RULE)));
    if (merged == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)malloc() failed", LUMO_POS);
        out = nullptr;
        nOut = 0;
        return -1;
    }
    // Shared by both calls, so the second list continues where the first one ended.
    int cRules = 0;
    if (WriteRouterRules(cRules, merged, nLive, rgRuleConfOpRules, nRuleConfOpRules) != 0 ||
        WriteRouterRules(cRules, merged, nLive, rgOpRules, nOpRules) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)WriteRouterRules() failed", LUMO_POS);
        FreeOperationRulesArray(merged, nLive);
        out = nullptr;
        nOut = 0;
        return -1;
    }
    out = merged;
    nOut = nLive;
    return 0;
}

// Returns the index of the first enabled, undeleted rule with the same protocol and port pairs. A
// result of -1 means no match as well as bad input; the flags of the rule being looked for are not
// considered.
int IsRuleInRulesByCheckPorts(const LUMO_ROUTER_OP_RULE &rule, int n, const LUMO_ROUTER_OP_RULE *ops)
{
    if (n < 1 || ops == nullptr)
        return -1;
    for (int i = 0; i < n; ++i) {
        const LUMO_ROUTER_OP_RULE &candidate = ops[i];
        if (!candidate.blEnable || candidate.blDelete)
            continue;
        // Tested inside the loop, so a missing list is logged only when there is a candidate to
        // compare with.
        if (rule.portPairList == nullptr) {
            LUMORouterDebugLog(3, "(%s:%d)rule.portPairList is NULL", LUMO_POS);
            return -1;
        }
        if (candidate.portPairList == nullptr) {
            LUMORouterDebugLog(3, "(%s:%d)rgOpRules[%d].portPairList is NULL", LUMO_POS, i);
            return -1;
        }
        if (candidate.protocol == rule.protocol && SamePairs(*candidate.portPairList, *rule.portPairList))
            return i;
    }
    return -1;
}

// Turns an operation rule back into a text record, with the index as its ID. The ID, flags and
// protocol are written before the ports are checked, so a result of -1 leaves the output partly
// filled.
int GenerateRule(LUMO_ROUTER_RULE &out, int index, const LUMO_ROUTER_OP_RULE &in)
{
    snprintf(out.szID, sizeof(out.szID), "%d", index);
    out.blEnable = in.blEnable;
    out.blForceDelete = in.blForceDelete;
    CopyText(out.szProtocol, ToProtocolString(in.protocol));
    if (in.portPairList == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)inOpRule.portPairList is NULL", LUMO_POS);
        return -1;
    }
    if (ToPorts(out.szHoskPorts, sizeof(out.szHoskPorts), out.szRouterPorts, sizeof(out.szRouterPorts),
                *in.portPairList) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)ToPorts() failed", LUMO_POS);
        return -1;
    }
    CopyText(out.szServiceID, FieldText(in.szServiceID).c_str());
    CopyText(out.szServiceName, FieldText(in.szServiceName).c_str());
    return 0;
}

// Judges by the count alone: an array whose rules are all marked deleted is not empty. On -1 the
// flag is false.
int IsEmpty(bool &empty, LUMO_ROUTER_OP_RULE *ops, int n)
{
    empty = false;
    if (n == 0) {
        empty = true;
        return 0;
    }
    if (ops == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgOpRules is NULL", LUMO_POS);
        return -1;
    }
    return 0;
}

int MarkAllOpRulesNoRedoAndDelete(const char *szServiceName, LUMO_ROUTER_OP_RULE *ops, int n)
{
    if (szServiceName == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szServiceName is NULL", LUMO_POS);
        return -1;
    }
    if (n < 1)
        return 0;
    if (ops == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)pArr is NULL", LUMO_POS);
        return -1;
    }
    // The old flags are overwritten, not added to: 3 for an exact, case-sensitive match of the
    // service name, 1 for the others.
    for (int i = 0; i < n; ++i)
        ops[i].nRedoFlags = FieldText(ops[i].szServiceName) == szServiceName ? 3 : 1;
    return 0;
}

// For flat rule arrays such as those of PF_CONF::ToArray; operation rules also own lists and need
// FreeOperationRulesArray.
int VLibFreeRulesArr(LUMO_ROUTER_RULE *rules)
{
    free(rules);
    return 0;
}

int GetGatewayIP(char *out, int size)
{
    if (out == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szOutGatewayIP is NULL", LUMO_POS);
        return -1;
    }
    // Clears text left from an earlier use of the buffer before the lookup writes to it.
    if (size > 0)
        memset(out, 0, static_cast<size_t>(size));
    if (LUMONetDefaultGatewayGet(out, size) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)cannot get gateway router ip", LUMO_POS);
        return -1;
    }
    if (!BlVLIBIsIpAddr(out) || strcmp(out, "0.0.0.0") == 0) {
        LUMORouterDebugLog(3, "(%s:%d)error gateway router ip: %s", LUMO_POS, out);
        return -1;
    }
    return 0;
}
