// Rule statuses: their texts, the rule-status file and the caller's status array.
#include "PortConn.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"

#include <cstring>
#include <unistd.h>

// Turns a rule's status into text, stores it in the status file under the rule's ID, then copies
// the status into the caller's array. RuleStatusToString returns null for a status that has no
// text, and SyncRuleStatusWithFindIndex then gives up before writing. LumoPortConnTestInit
// recreates the file, so it has to run before the first status is stored: a later call drops the
// earlier ones.
const char *RuleStatusToString(LUMO_PF_RULE_STATUS enStatus)
{
    const char *text = nullptr;
    switch (enStatus) {
    case LUMO_PF_RULE_STATUS_NOT_TESTED:
        break;
    case LUMO_PF_RULE_STATUS_UNKNOWN:
        text = "";
        break;
    case LUMO_PF_RULE_STATUS_YES:
        text = "yes";
        break;
    case LUMO_PF_RULE_STATUS_FAIL:
        text = "fail";
        break;
    case LUMO_PF_RULE_STATUS_WAITING:
        text = "waiting";
        break;
    case LUMO_PF_RULE_STATUS_NOLISTEN:
        text = "nolisten";
        break;
    default:
        LUMOPFDLog(3, "(%s:%d)convert enum failed", LUMO_POS);
        break;
    }
    if (text == nullptr)
        LUMOPFDLog(3, "(%s:%d)RuleStatusToString() failed", LUMO_POS);
    return text;
}

int SyncRuleStatusWithFindIndex(lumo_test_connection *rgTestConnection, int nTestConnection, const char *szRuleID,
                                LUMO_PF_RULE_STATUS enStatus, int nFindIndex)
{
    // Checked even when the array is null, so such callers still need an index below
    // nTestConnection.
    if (nFindIndex < 0 || nFindIndex >= nTestConnection) {
        LUMOPFDLog(3, "(%s:%d)nFindIndex=%d out of range", LUMO_POS, nFindIndex);
        return -1;
    }
    const char *text = RuleStatusToString(enStatus);
    if (szRuleID == nullptr || text == nullptr ||
        VLIBCFileSetKeyValue(LUMO_PF_STATUS_RULE_FILE, szRuleID, text, 0) < 0) {
        LUMOPFDLog(3, "(%s:%d)set key value failed", LUMO_POS);
        return -1;
    }
    // The file is already updated here; a -1 further down does not undo that.
    if (rgTestConnection == nullptr)
        return 0;
    if (strcmp(rgTestConnection[nFindIndex].szRuleID, szRuleID) == 0) {
        rgTestConnection[nFindIndex].status = enStatus;
        return 0;
    }
    // The index is only a hint: given 2 for a rule that sits at 0, this finds 0. With duplicate
    // IDs the first match is set.
    for (int i = 0; i < nTestConnection; ++i) {
        if (strcmp(rgTestConnection[i].szRuleID, szRuleID) == 0) {
            rgTestConnection[i].status = enStatus;
            return 0;
        }
    }
    LUMOPFDLog(3, "(%s:%d)sync status to rgTestConnection failed", LUMO_POS);
    return -1;
}

int LumoPortConnTestInit(void)
{
    std::string path = lumo::RootPath(LUMO_PF_STATUS_RULE_FILE);
    // touch alone would keep old contents.
    unlink(path.c_str());
    char touch[] = "/bin/touch";
    // touch gets the real path: it knows nothing of the root prefix.
    char *argv[] = {touch, &path[0], nullptr};
    if (VLIBCExecv(touch, argv, 1) != 0) {
        LUMOPFDLog(3, "(%s:%d)touch file=%s failed", LUMO_POS, LUMO_PF_STATUS_RULE_FILE);
        return -1;
    }
    return 0;
}
