// Small helpers shared by the rule-application files of src/liblumoportmap.
#ifndef LUMOPORTMAP_SRC_SAVESUPPORT_HPP
#define LUMOPORTMAP_SRC_SAVESUPPORT_HPP

#include "lumoportmap/OperationRules.h"
#include "lumoportmap/SaveRules.h"

#include <string>

namespace lumo {

// Owns an operation-rule array made by the library (CreateOperationRulesArray and friends).
struct OpRuleArray {
    LUMO_ROUTER_OP_RULE *ops = nullptr;
    int n = 0;
    OpRuleArray() = default;
    ~OpRuleArray() { FreeOperationRulesArray(ops, n); }
    OpRuleArray(const OpRuleArray &) = delete;
    OpRuleArray &operator=(const OpRuleArray &) = delete;
};

// Progress goes into the record when there is one; the callback hears of it when given too.
inline void ReportProgress(LUMO_ROUTER_SAVE_RULE_RESULT *result, LUMO_ROUTER_SAVE_RULE_CALLBACK callback, void *arg,
                           int progress)
{
    if (result == nullptr)
        return;
    result->progress = progress;
    if (callback != nullptr)
        callback(result, arg);
}

// The router configuration's two support texts ("yes", "no", ...); false, logged, when unreadable.
bool ReadSupportTexts(std::string &upnp, std::string &natpmp);

// The stop path's check that the rule daemon of the router's mode runs where the rule file
// enables rules (a save stopped between its rule file and its daemon's start).
void KeepRuleDaemonAfterStop();

inline bool IsLive(const LUMO_ROUTER_OP_RULE &rule) { return rule.blEnable && !rule.blDelete; }

}  // namespace lumo

#endif
