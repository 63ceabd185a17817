// The command-line tool, run as a program: output and exit status.
#include "TestRoot.hpp"

#include "lumoportmap/CommandLine.h"

#include <string>
#include <vector>

using lumotest::RootTest;

namespace {

// What one run of the tool leaves behind. The two streams are kept apart so a test can tell a
// result from a complaint.
struct Result {
    int status;
    std::string out;
    std::string err;
};

// Takes the list by value because the program path is put in front of it. Callers pass only the
// real arguments.
Result RunTool(std::vector<std::string> args)
{
    args.insert(args.begin(), LUMO_CMD_PATH);
    Result r;
    r.status = lumotest::RunCapture(args, r.out, &r.err);
    return r;
}

// The first line carries the path the tool was started with, since the tool prints its own
// argv[0]. The in-process test below sees another name there for that reason.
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
           "\t--is-any-port-on-upnp-router\n"
           "\t--check-nat\n"
           "\t--get-pinholes\n";
}

}  // namespace

class CommandLineTest : public RootTest {};

// These runs end with status 255, which is the -1 returned by main cut to the eight bits a process
// can hand back. An option that needs a value and has none gets the usage text like an unknown
// one; only a call without arguments has the error line in front.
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
        std::string err;  // a failed action says why on standard error
    };
    // One bad port leaves three lines, innermost first: the port check, then the count, then the
    // parse that called it.
    const std::string badAbc = "lumoportmap: invalid port no [abc]\nlumoportmap: CountPorts(abc) failed, nPorts=-1\n"
                               "lumoportmap: LumoParsePorts(abc) failed, nPorts=-1\n";
    // A range may run downwards, so 500-498 gives 500, 499, 498. Options are accepted with one
    // dash or shortened, and a later --help does not displace the action already given. In the
    // other direction neighbours are joined: 80,82,83,90 becomes 80, 82-83, 90. Ten ports are the
    // limit there, so the eleventh, at index 10, is reported on standard output and standard error
    // stays empty.
    const Case cases[] = {
        {{"--parse-ports=500-498"}, "500\n499\n498\n", ""},
        {{"--parse-ports", "80,81-82"}, "80\n81\n82\n", ""},
        {{"-parse-ports", "80", "--help"}, "80\n", ""},
        {{"--parse", "443"}, "443\n", ""},
        {{"--parse-ports=abc"}, "", badAbc},
        {{"--parse-ports=70000"}, "", "lumoportmap: invalid port no [70000]\nlumoportmap: CountPorts(70000) failed, "
                                      "nPorts=-1\nlumoportmap: LumoParsePorts(70000) failed, nPorts=-1\n"},
        {{"--parse-ports=0"}, "", "lumoportmap: invalid port no [0]\nlumoportmap: CountPorts(0) failed, "
                                  "nPorts=-1\nlumoportmap: LumoParsePorts(0) failed, nPorts=-1\n"},
        // 2^32 + 80: a number that an int would wrap into port 80
        {{"--parse-ports=4294967376"}, "", "lumoportmap: invalid port no [4294967376]\nlumoportmap: "
                                           "CountPorts(4294967376) failed, nPorts=-1\nlumoportmap: "
                                           "LumoParsePorts(4294967376) failed, nPorts=-1\n"},
        {{"--to-ports-string=80,82,83,90"}, "80, 82-83, 90\n", ""},
        {{"--to-ports-string=80,81,82"}, "80-82\n", ""},
        {{"--to-ports-string=1,2,3,4,5,6,7,8,9,10"}, "1-10\n", ""},
        {{"--to-ports-string=1,2,3,4,5,6,7,8,9,10,11"}, "out of range, i=10 MAX=10\n", ""},
        {{"--to-ports-string=80,x"}, "", "lumoportmap: invalid port no [x]\n"},
        {{"--to-ports-string=80,4294967377"}, "", "lumoportmap: invalid port no [4294967377]\n"},
    };
    for (const Case &c : cases) {
        Result r = RunTool(c.args);
        // Failed actions also exit with 0 here, so the error text is the only sign that separates
        // them from successes.
        EXPECT_EQ(0, r.status) << c.args[0];
        EXPECT_EQ(c.out, r.out) << c.args[0];
        EXPECT_EQ(c.err, r.err) << c.args[0];
    }
}

// A cut argument is another argument: "1234" cut to "123" would be a port nobody gave.
TEST_F(CommandLineTest, LongArgumentIsRefusedWhole)
{
    // The digits sit at indexes 1020 to 1023. A buffer of 1023 characters would lose just the "4"
    // and leave a believable 123.
    std::string arg(2000, ',');
    arg.replace(1020, 4, "1234");
    Result r = RunTool({"--parse-ports", arg});
    EXPECT_EQ(0, r.status);
    EXPECT_EQ("", r.out);
    EXPECT_EQ("lumoportmap: argument of 2000 characters is longer than 1023, refused\n", r.err);

    // The longest argument accepted: 1019 commas plus four digits. The empty items between the
    // commas are skipped.
    Result fits = RunTool({"--parse-ports", std::string(1019, ',') + "1234"});  // 1023 characters
    EXPECT_EQ("1234\n", fits.out);
    EXPECT_EQ("", fits.err);
}

// A program may call the tool's main twice; the second call must not rerun the first action.
TEST_F(CommandLineTest, SecondInProcessCallStartsClean)
{
    // The names live in std::string objects because main takes writable char pointers, which
    // string literals cannot supply. The pointer arrays end in a null, as a real argv does.
    std::string first[] = {"lumoportmap", "--parse-ports=80"};
    std::string second[] = {"lumoportmap"};
    char *argv1[] = {&first[0][0], &first[1][0], nullptr};
    char *argv2[] = {&second[0][0], nullptr};
    testing::internal::CaptureStdout();
    int status1 = LumoPortMapMain(2, argv1);
    int status2 = LumoPortMapMain(1, argv2);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(0, status1);
    // Called in-process, main's own -1 is visible, not the 255 seen from outside.
    EXPECT_EQ(-1, status2);
    // rfind from position 0 matches only at the start of the text. Had the first action run again,
    // a second 80 would stand before the error line.
    EXPECT_EQ(0u, out.rfind("80\nError: no such action\nUsage: lumoportmap\n", 0)) << out;
    // The chosen action is kept in a global, which is how it could leak from one call into the
    // next.
    EXPECT_EQ(0, gACT);
}

// Codes 3 and 11 fall between named ones and print as plain numbers. Having words in VLibErrString
// does not imply a name here: 3 has words there and none here.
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
        // Reading the captured text also ends the capture, so each case starts its own.
        testing::internal::CaptureStdout();
        printErr(c.code);
        EXPECT_EQ(c.line, testing::internal::GetCapturedStdout());
    }
}

TEST(CommandLinePrint, RulesArray)
{
    // Zeroed so that fields left unset print as empty text and enable as 0. The second rule
    // depends on this, having only a service name.
    LUMO_ROUTER_RULE rules[2] = {};
    snprintf(rules[0].szID, sizeof(rules[0].szID), "a");
    rules[0].blEnable = true;
    snprintf(rules[0].szProtocol, sizeof(rules[0].szProtocol), "tcp");
    snprintf(rules[0].szRouterPorts, sizeof(rules[0].szRouterPorts), "8080");
    snprintf(rules[0].szHoskPorts, sizeof(rules[0].szHoskPorts), "80");
    snprintf(rules[1].szServiceName, sizeof(rules[1].szServiceName), "web");
    testing::internal::CaptureStdout();
    PrintRulesArr(rules, 2);
    // A count of zero must add nothing, not even a heading. Both calls share one capture, so extra
    // text would break the comparison.
    PrintRulesArr(rules, 0);
    EXPECT_EQ("[0]\nruleId=a\nenable=1\nprotocol=tcp\nrouter port=8080\nhosk port=80\nservice id=\nservice name=\n"
              "[1]\nruleId=\nenable=0\nprotocol=\nrouter port=\nhosk port=\nservice id=\nservice name=web\n",
              testing::internal::GetCapturedStdout());
}
