// The router-script tool: each step is one run of the tool with one option.
#include "lumoportmap/PortForwardScript.h"

#include <cstdio>

#include "lumoplatform/lumolog.h"
#include "lumoplatform/vlibc.h"

namespace {

// Runs the tool to its end; 0 or more from the exec call counts as success.
bool RunTool(const char *szOption)
{
    char szProgram[4096];
    snprintf(szProgram, sizeof(szProgram), "%s%s", LUMO_PF_SCRIPT_DIR, LUMO_PF_SCRIPT_NAME);
    char *const argv[] = {szProgram, const_cast<char *>(szOption), nullptr};
    return VLIBCExecv(szProgram, argv, 1) >= 0;
}

}  // namespace

bool PortForwardScript::IsAlive() { return VLIBCIsProcAlive(LUMO_PF_SCRIPT_NAME) == 1; }

bool PortForwardScript::AddRules()
{
    if (!RunTool("--add")) {
        LUMOPFDLog(3, "(%s:%d)execute %s --add failed", LUMO_POS, LUMO_PF_SCRIPT_NAME);
        return false;
    }
    return true;
}

bool PortForwardScript::DeleteRules()
{
    if (!RunTool("--delete")) {
        LUMOPFDLog(3, "(%s:%d)execute %s --delete failed", LUMO_POS, LUMO_PF_SCRIPT_NAME);
        return false;
    }
    return true;
}

bool PortForwardScript::RegenRuleConf()
{
    if (!RunTool("--regenerate_rule_conf")) {
        LUMOPFDLog(3, "(%s:%d)execute %s --regenerate_rule_conf failed", LUMO_POS, LUMO_PF_SCRIPT_NAME);
        return false;
    }
    return true;
}
