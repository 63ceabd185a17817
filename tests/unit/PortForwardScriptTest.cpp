// The router-script tool: one option per step, results from the tool's exit status.
#include "FakeDaemons.hpp"

#include "lumoportmap/PortForwardScript.h"

using lumotest::DaemonTest;

namespace {

const char *const kTool = "/usr/lumo/bin/lumoportforward";

struct Step {
    const char *option;
    bool (*run)();
};

const Step kSteps[] = {
    {"--add", PortForwardScript::AddRules},
    {"--delete", PortForwardScript::DeleteRules},
    {"--regenerate_rule_conf", PortForwardScript::RegenRuleConf},
};

// Records the argument count and each argument on its own line.
std::string ArgumentRecorder(const std::string &log, int exitCode)
{
    return "{ echo \"$#\"; for a in \"$@\"; do echo \"[$a]\"; done; } >> \"" + log + "\"\nexit " +
           std::to_string(exitCode);
}

}  // namespace

// Runs the tool, so it takes the daemon tests' lock: the alive check below looks for the tool by
// name on the whole machine.
class PortForwardScriptTest : public DaemonTest {};

TEST_F(PortForwardScriptTest, EachStepPassesExactlyOneOption)
{
    for (const auto &step : kSteps) {
        SCOPED_TRACE(step.option);
        root.InstallProgram(kTool, ArgumentRecorder(root.Path("/calls/args.log"), 0));
        root.Remove("/calls/args.log");
        EXPECT_TRUE(step.run());
        EXPECT_EQ("1\n[" + std::string(step.option) + "]\n", root.ReadFile("/calls/args.log"));
    }
    EXPECT_EQ((std::vector<std::string>{}), root.LogMessages());
}

TEST_F(PortForwardScriptTest, FailingOrMissingToolFailsTheStep)
{
    for (bool installed : {true, false}) {
        for (const auto &step : kSteps) {
            SCOPED_TRACE(std::string(step.option) + (installed ? " exits 1" : " missing"));
            root.ClearLog();
            if (installed)
                root.InstallRecorder(kTool, "", 1);
            else
                root.Remove(kTool);
            EXPECT_FALSE(step.run());
            EXPECT_EQ((std::vector<std::string>{"execute lumoportforward " + std::string(step.option) + " failed"}),
                      root.LogMessages());
        }
    }
}

class PortForwardScriptAliveTest : public DaemonTest {};

TEST_F(PortForwardScriptAliveTest, IsAliveFollowsTheToolProcess)
{
    EXPECT_FALSE(PortForwardScript::IsAlive());
    InstallFakeDaemon(kTool);
    pid_t pid = Launch(kTool);
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(PortForwardScript::IsAlive());
    kill(pid, SIGTERM);
    ASSERT_TRUE(WaitFor([&] { return !VLIBCProcAlive(pid); }));
    EXPECT_FALSE(PortForwardScript::IsAlive());
}
