// Cursor over the sections of the rule file or the test-rule file.
#include "lumoportmap/RuleConf.h"

#include "lumoplatform/lumolog.h"

// Walks a linked list of rule sections that the reader owns until its destructor frees it.
// StartNextRule() loads the list and puts the cursor on the first section, NextRule() moves it on,
// and the getters pass the section under the cursor to PF_CONF. A loop therefore reads first and
// advances afterwards.
RouterRuleConfReader::RouterRuleConfReader(bool blTestRule) : pHead(nullptr), pCurrent(nullptr), blTestRule(blTestRule)
{
}

RouterRuleConfReader::~RouterRuleConfReader() { LUMOPFConfFree(pHead); }

bool RouterRuleConfReader::StartNextRule()
{
    // Loaded once: a later call only rewinds and does not see changes made to the file since.
    if (pHead == nullptr)
        pHead = blTestRule ? LUMOPFTestRuleGet() : LUMOPFRuleGet();
    if (pHead == nullptr)
        return false;
    pCurrent = pHead;
    return true;
}

bool RouterRuleConfReader::NextRule()
{
    if (pCurrent == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)next rule failed", LUMO_POS);
        return false;
    }
    // Past the last section the cursor is null, so another call fails above until StartNextRule()
    // rewinds.
    pCurrent = pCurrent->pNext;
    return pCurrent != nullptr;
}

bool RouterRuleConfReader::GetRulesNumber(int &n)
{
    // Counts from the head and leaves the cursor alone; before a load the count is 0, still with
    // success.
    n = 0;
    for (LUMO_PF_CONF *p = pHead; p; p = p->pNext)
        ++n;
    return true;
}

bool RouterRuleConfReader::GetRuleID(std::string &id) { return PF_CONF::GetRuleID(id, pCurrent); }
bool RouterRuleConfReader::IsRuleEnable(bool &enable) { return PF_CONF::IsRuleEnable(enable, pCurrent); }
bool RouterRuleConfReader::GetRuleServiceID(std::string &serviceID)
{
    return PF_CONF::GetRuleServiceID(serviceID, pCurrent);
}
bool RouterRuleConfReader::GetRuleServiceName(std::string &serviceName)
{
    return PF_CONF::GetRuleServiceName(serviceName, pCurrent);
}
bool RouterRuleConfReader::GetRulePort(std::string &routerPorts, std::string &hoskPorts)
{
    return PF_CONF::GetRulePort(routerPorts, hoskPorts, pCurrent);
}
bool RouterRuleConfReader::GetRuleProtocol(std::string &protocol) { return PF_CONF::GetRuleProtocol(protocol, pCurrent); }

bool RouterRuleConfReader::GetRuleInfo(bool &enable, std::string &routerPorts, std::string &hoskPorts,
                                       std::string &protocol, std::string &serviceID)
{
    if (!PF_CONF::IsRuleEnable(enable, pCurrent) || !PF_CONF::GetRuleProtocol(protocol, pCurrent)) {
        LUMORouterDebugLog(3, "(%s:%d)get rule protocol failed", LUMO_POS);
        return false;
    }
    if (!PF_CONF::GetRulePort(routerPorts, hoskPorts, pCurrent)) {
        LUMORouterDebugLog(3, "(%s:%d)get rule port failed", LUMO_POS);
        return false;
    }
    // The service ID is optional: its result is ignored and the rule still counts as read.
    PF_CONF::GetRuleServiceID(serviceID, pCurrent);
    return true;
}
