// Rule file writer: collects sections in memory and replaces the rule file in one write.
#include "lumoportmap/RouterRuleConfWriter.h"

#include <cstring>
#include <list>
#include <string>

#include "FieldText.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/RuleConf.h"

namespace {

// Builds a linked list of rule sections in memory and hands the whole list over for writing in one
// call. Both LoadRules() variants turn an array into AddRule() calls, which append at the tail;
// Sync() then passes on the list from its head. One variant takes ports as text, the other takes
// operation rules with port pairs and leaves out the deleted ones. WriteOpRulesToRuleConf() runs
// load and sync in that order and does not reach the write when the load fails.
const char *const kJobAddPort = "PF add port";
const char *const kJobAddRange = "PF add range";

bool CountJobs(int &nJobs, const LUMO_PF_CONF *pHead, const std::string &szGwRouterIP, const char *szJobName)
{
    // A negative count is the failure answer; zero jobs is a success.
    nJobs = LUMOPFCountJobNumber(pHead, szGwRouterIP.c_str(), szJobName);
    return nJobs >= 0;
}

// A rule the router did not take while a router port was left to the save (0, "any") has no
// router port to write. It is stored as not on the router, the device port standing for "any":
// a disabled rule of a service comes back at the next save and asks for any port again.
bool LeftToTheSave(const LUMO_ROUTER_OP_RULE &rule)
{
    if (!rule.blAddFail || !rule.blEnable)
        return false;
    // The list pointer is followed unchecked, so the caller must rule out null first, as
    // LoadRules() does.
    for (const auto &pair : *rule.portPairList)
        if (pair.routerPort < 1)
            return true;
    return false;
}

}  // namespace

RouterRuleConfWriter::RouterRuleConfWriter() : pHead(nullptr), pTail(nullptr) {}

// The writer owns its sections from the head on, so they last only as long as it does.
RouterRuleConfWriter::~RouterRuleConfWriter() { PF_CONF::FreeConf(pHead); }

bool RouterRuleConfWriter::AddRule(const std::string &id, bool enable, const std::string &routerPorts,
                                   const std::string &hoskPorts, const std::string &protocol,
                                   const std::string &serviceID, const std::string &serviceName)
{
    LUMO_PF_CONF *rec =
        PF_CONF::AppendRule(pTail, id, enable, routerPorts, hoskPorts, protocol, serviceID, serviceName);
    if (rec == nullptr)
        return false;
    // The first section becomes both head and tail; later ones only move the tail. A failed append
    // returns before this and leaves both pointers as they were.
    if (pHead == nullptr)
        pHead = rec;
    pTail = rec;
    return true;
}

bool RouterRuleConfWriter::AddRule(int id, bool enable, const std::string &routerPorts,
                                   const std::string &hoskPorts, const std::string &protocol,
                                   const std::string &serviceID, const std::string &serviceName)
{
    return AddRule(std::to_string(id), enable, routerPorts, hoskPorts, protocol, serviceID, serviceName);
}

bool RouterRuleConfWriter::LoadRules(int nRules, LUMO_ROUTER_RULE *rules)
{
    if (nRules > 0 && rules == nullptr) {
        LUMOPFDLog(3, "(%s:%d)rgRules is NULL, but nRules=%d", LUMO_POS, nRules);
        return false;
    }
    for (int i = 0; i < nRules; ++i) {
        const LUMO_ROUTER_RULE &rule = rules[i];
        std::string protocol = FieldText(rule.szProtocol);
        std::string routerPorts = FieldText(rule.szRouterPorts);
        std::string hoskPorts = FieldText(rule.szHoskPorts);
        // Only a rule with all three texts empty is skipped here; one with a protocol but no ports
        // still goes to AddRule().
        if (protocol.empty() && routerPorts.empty() && hoskPorts.empty()) {
            LUMOPFDLog(3, "(%s:%d)rule=[%d], protocol, and port should not be empty, skip this rule", LUMO_POS, i);
            continue;
        }
        // The ID comes from the array position, not from a running count: when the second of three
        // rules is skipped, the IDs written are 1 and 3.
        if (!AddRule(i + 1, rule.blEnable, routerPorts, hoskPorts, protocol, FieldText(rule.szServiceID),
                     FieldText(rule.szServiceName)))
            LUMOPFDLog(3, "(%s:%d)add rule(%d) failed, skip this rule", LUMO_POS, i);
    }
    return true;
}

bool RouterRuleConfWriter::Sync(const std::string &path)
{
    if (path.empty())
        return false;
    // With no rule added the head is null and is passed on as such.
    return LUMOPFRuleBuildByPath(pHead, path.c_str()) >= 0;
}

bool RouterRuleConfWriter::Sync()
{
    if (!Sync(LUMO_PF_RULE_CONF)) {
        LUMOPFDLog(3, "(%s:%d)save config failed", LUMO_POS);
        return false;
    }
    return true;
}

bool RouterRuleConfWriterPrivate::LoadRules(int nOpRules, LUMO_ROUTER_OP_RULE *rgOpRules)
{
    if (nOpRules > 0 && rgOpRules == nullptr) {
        LUMOPFDLog(3, "(%s:%d)rgOpRules is NULL, but nOpRules=%d", LUMO_POS, nOpRules);
        return false;
    }
    for (int i = 0; i < nOpRules; ++i) {
        const LUMO_ROUTER_OP_RULE &rule = rgOpRules[i];
        // A deleted rule still uses up its position, so the rules after it keep the IDs their
        // places in the array give.
        if (rule.blDelete)
            continue;
        char szHoskPorts[LUMO_TEXT_SIZE] = {0};
        char szRouterPorts[LUMO_TEXT_SIZE] = {0};
        bool blEnable = rule.blEnable;
        std::list<LUMO_ROUTER_PORT_PAIR> pairs;
        if (rule.portPairList != nullptr) {
            // Works on a copy: the ports filled in below go to the file only, and the caller's
            // list keeps its 0 for "any".
            pairs = *rule.portPairList;
            if (LeftToTheSave(rule)) {
                blEnable = false;
                // Only the open router ports are filled in: device port 8080 with router port 0 is
                // stored as 8080 to 8080, while 8081 with router port 9000 in the same rule stays
                // as it is.
                for (auto &pair : pairs)
                    if (pair.routerPort < 1)
                        pair.routerPort = pair.inHoskPort;
                // front() has an element here, since LeftToTheSave() is true only after it found a
                // pair.
                LUMOPFDLog(4, "(%s:%d)rule %d (%d/%s) is not on the router: stored disabled", LUMO_POS, i + 1,
                           pairs.front().inHoskPort, ToProtocolString(rule.protocol));
            }
        }
        if (rule.portPairList == nullptr ||
            ToPorts(szHoskPorts, sizeof(szHoskPorts), szRouterPorts, sizeof(szRouterPorts), pairs) < 0) {
            // Skipping would save a rule file without this rule and report success.
            LUMOPFDLog(3, "(%s:%d)ToPorts(rgOpRules[%d]) failed", LUMO_POS, i);
            return false;
        }
        const char *szProtocol = ToProtocolString(rule.protocol);
        if (szProtocol == nullptr || *szProtocol == '\0') {
            LUMOPFDLog(3, "(%s:%d)ToProtocolString([%d])=%d failed, skip this rule", LUMO_POS, i,
                       static_cast<int>(rule.protocol));
            continue;
        }
        if (!AddRule(i + 1, blEnable, szRouterPorts, szHoskPorts, szProtocol, FieldText(rule.szServiceID),
                     FieldText(rule.szServiceName)))
            LUMOPFDLog(3, "(%s:%d)add rule(%d) failed, skip this rule", LUMO_POS, i);
    }
    return true;
}

bool RouterRuleConfWriterPrivate::GetPorts(int &nJobs, const std::string &szGwRouterIP)
{
    // Counts over the sections in memory and not over the file, so the rules must be loaded first.
    return CountJobs(nJobs, pHead, szGwRouterIP, kJobAddPort);
}

bool RouterRuleConfWriterPrivate::GetRange(int &nJobs, const std::string &szGwRouterIP)
{
    return CountJobs(nJobs, pHead, szGwRouterIP, kJobAddRange);
}

int WriteOpRulesToRuleConf(int nOpRules, LUMO_ROUTER_OP_RULE *rgOpRules)
{
    RouterRuleConfWriterPrivate ruleConf;
    // A failed load returns before the sync, so a partly filled list does not replace the rule
    // file.
    if (!ruleConf.LoadRules(nOpRules, rgOpRules)) {
        LUMOPFDLog(3, "(%s:%d)ruleConf.LoadRules(%d) failed", LUMO_POS, nOpRules);
        return -1;
    }
    if (!ruleConf.Sync()) {
        LUMOPFDLog(3, "(%s:%d)sync rule to file fail", LUMO_POS);
        return -1;
    }
    return 0;
}
