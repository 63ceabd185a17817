// Syntax version reported by the installed router-script tool.
#include "TestRoot.hpp"

#include "lumoportmap/RouterDB.h"

namespace {

using lumotest::RootTest;

const char kTool[] = "/usr/lumo/bin/lumoportforward";

class SyntaxVersionTest : public RootTest {};

TEST_F(SyntaxVersionTest, LastSyntaxVersionLineWins)
{
    // A line counts only if it starts with "syntax version" in exactly this case and has a "="
    // later; the number after the "=" is taken, so "syntax version: 3 = 5" gives 5.
    struct Case {
        const char *output;
        int expected;
    } cases[] = {
        {"lumoportforward 2.1\nsyntax version = 4\n", 4},
        {"syntax version=3\nsyntax version=  7\n", 7},
        {"syntax version: 3 = 5\n", 5},
        {"syntax version 9\n", -1},  // no "=" after the key
        {"Syntax version = 4\n", -1},
        {" syntax version = 4\n", -1},
        {"version = 4\n", -1},
        {"", -1},
        {"syntax version = 6", 6},  // last line without newline
    };
    for (const auto &c : cases) {
        root.InstallRecorder(kTool, c.output);
        EXPECT_EQ(c.expected, IGetCurrSyntaxVersion()) << c.output;
    }
    auto calls = root.Calls(kTool);
    // Stops the test here if the tool never ran, since calls[0] needs an element.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ("--version", calls[0]);
}

TEST_F(SyntaxVersionTest, MissingToolGivesMinusOne)
{
    // No recorder is installed, and the result equals that of unusable output; the log tells them
    // apart.
    EXPECT_EQ(-1, IGetCurrSyntaxVersion());
    EXPECT_TRUE(root.Logged("popen lumoportforward error"));
}

}  // namespace
