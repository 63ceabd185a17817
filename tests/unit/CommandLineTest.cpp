// The command-line tool, run as a program: output and exit status.
#include "TestRoot.hpp"

#include "lumoportmap/CommandLine.h"

#include <string>
#include <vector>

using lumotest::RootTest;

namespace {

struct Result {
    int status;
    std::string out;
};

Result RunTool(std::vector<std::string> args)
{
    args.insert(args.begin(), LUMO_CMD_PATH);
    Result r;
    r.status = lumotest::RunCapture(args, r.out);
    return r;
}

std::string Usage()
{
    return std::string("Usage: ") + LUMO_CMD_PATH + "\n"
           "\t--help\n"
           "\t--start-test\n"
           "\t--stop-test\n"
           "\t--upload-test\n"
           "\t--get-list\n"
           "\t--update-list\n"
           "\t--detect-init\n"
           "\t--parse-ports [argument]\n\n"
           "\t--to-ports-string [argument]\n\n"
           "\t--set-rules [[szServicename];[port];[\"tcp\"|\"udp\"|\"all\"];[port];....]\n\n"
           "\t--test-rules [hoskPorts];[routerPorts];[\"tcp\"|\"udp\"|\"all\"];[hoskPorts];....]\n\n"
           "\t--get-router-port [ports];[\"tcp\"|\"udp\"|\"all\"];[ports];....]\n\n"
           "\t--gen-rules-with-services [remove service id 1],[remove service id 2]...;[add service id 1],[add "
           "service id 2],....\n\n"
           "\t--gen-test-rules-by-services [test service id 1],[test service id 2]...\n\n"
           "\t--get-services-pf-status [query service id 1],[query service id 2]...\n\n"
           "\t--is-any-port-on-upnp-router\n";
}

}  // namespace

class CommandLineTest : public RootTest {};

TEST_F(CommandLineTest, UsageAndErrors)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{}, "Error: no such action\n" + Usage()},
        {{"--help"}, Usage()},
        {{"-help"}, Usage()},
        {{"--no-such-option"}, Usage()},
        {{"--parse-ports"}, Usage()},
    };
    for (const Case &c : cases) {
        Result r = RunTool(c.args);
        EXPECT_EQ(255, r.status);
        EXPECT_EQ(c.out, r.out);
    }
}

TEST_F(CommandLineTest, PortStringActions)
{
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{"--parse-ports=500-498"}, "500\n499\n498\n"},
        {{"--parse-ports", "80,81-82"}, "80\n81\n82\n"},
        {{"-parse-ports", "80", "--help"}, "80\n"},
        {{"--parse", "443"}, "443\n"},
        {{"--parse-ports=abc"}, ""},
        {{"--to-ports-string=80,82,83,90"}, "80, 82-83, 90\n"},
        {{"--to-ports-string=80,81,82"}, "80-82\n"},
        {{"--to-ports-string=1,2,3,4,5,6,7,8,9,10"}, "1-10\n"},
        {{"--to-ports-string=1,2,3,4,5,6,7,8,9,10,11"}, "out of range, i=10 MAX=10\n"},
        {{"--to-ports-string=80,x"}, ""},
    };
    for (const Case &c : cases) {
        Result r = RunTool(c.args);
        EXPECT_EQ(0, r.status) << c.args[0];
        EXPECT_EQ(c.out, r.out) << c.args[0];
    }
}

TEST_F(CommandLineTest, LongArgumentIsCut)
{
    std::string arg(2000, ',');
    arg.replace(1020, 4, "1234");  // the item straddles the 1023-character cut
    Result r = RunTool({"--parse-ports", arg});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("123\n", r.out);
}

TEST(CommandLinePrint, ErrorNames)
{
    struct Case {
        int code;
        const char *line;
    };
    const Case cases[] = {
        {0, "err= LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN\n"},
        {2, "err= LUMO_LIBLUMOPORTMAP_ERR_CONFLICT\n"},
        {3, "unknown err=3\n"},
        {10, "err= LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_RANGE_MAX_PORT\n"},
        {11, "unknown err=11\n"},
        {-1, "unknown err=-1\n"},
    };
    for (const Case &c : cases) {
        testing::internal::CaptureStdout();
        printErr(c.code);
        EXPECT_EQ(c.line, testing::internal::GetCapturedStdout());
    }
}

TEST(CommandLinePrint, RulesArray)
{
    LUMO_ROUTER_RULE rules[2] = {};
    snprintf(rules[0].szID, sizeof(rules[0].szID), "a");
    rules[0].blEnable = true;
    snprintf(rules[0].szProtocol, sizeof(rules[0].szProtocol), "tcp");
    snprintf(rules[0].szRouterPorts, sizeof(rules[0].szRouterPorts), "8080");
    snprintf(rules[0].szHoskPorts, sizeof(rules[0].szHoskPorts), "80");
    snprintf(rules[1].szServiceName, sizeof(rules[1].szServiceName), "web");
    testing::internal::CaptureStdout();
    PrintRulesArr(rules, 2);
    PrintRulesArr(rules, 0);
    EXPECT_EQ("[0]\nruleId=a\nenable=1\nprotocol=tcp\nrouter port=8080\nhosk port=80\nservice id=\nservice name=\n"
              "[1]\nruleId=\nenable=0\nprotocol=\nrouter port=\nhosk port=\nservice id=\nservice name=web\n",
              testing::internal::GetCapturedStdout());
}
