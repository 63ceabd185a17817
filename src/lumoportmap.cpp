// The developer command-line tool: one option, one library operation, plain output.
#include "lumoportmap/CommandLine.h"

#include "lumoplatform/lumolog.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/Version.h"
#include "lumoportmap/TestFuncs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>
#include <string>
#include <syslog.h>
#include <vector>

// Turns one command-line option into one library call and prints the outcome. The option table
// maps each name to an action number; LumoPortMapMain scans a single option, keeps its number in
// gACT, copies its argument and hands both to the dispatcher, which runs the matching test
// function while logged errors are captured. tmpACT holds the raw scan result and gACT only an
// accepted one; both are cleared before a scan.
int tmpACT = 0;
int gACT = 0;

namespace {

// getopt hands these numbers back as an option's val, so they must be distinct, above 0 and no
// greater than ACT_MAX, the upper bound LumoPortMapMain checks. A new action numbered 19 has to
// raise ACT_MAX as well.
enum Action {
    ACT_HELP = 1,
    ACT_START_TEST = 2,
    ACT_STOP_TEST = 3,
    ACT_UPLOAD_TEST = 4,
    ACT_GET_LIST = 5,
    ACT_UPDATE_LIST = 6,
    ACT_PARSE_PORTS = 7,
    ACT_TO_PORTS_STRING = 8,
    ACT_SET_RULES = 9,
    ACT_TEST_RULES = 10,
    ACT_GET_ROUTER_PORT = 11,
    ACT_DETECT_INIT = 12,
    ACT_GEN_RULES_WITH_SERVICES = 13,
    ACT_GEN_TEST_RULES_BY_SERVICES = 14,
    ACT_GET_SERVICES_PF_STATUS = 15,
    ACT_IS_ANY_PORT_ON_UPNP_ROUTER = 16,
    ACT_CHECK_NAT = 17,
    ACT_GET_PINHOLES = 18,
    ACT_MAX = 18
};

// Rows stand in the order of the usage text, not of the action numbers: detect-init is number 12
// but comes seventh. Look a row up by val, not by index. The closing zero row tells getopt where
// to stop.
const struct option kOptions[] = {
    {"help", no_argument, nullptr, ACT_HELP},
    {"start-test", no_argument, nullptr, ACT_START_TEST},
    {"stop-test", no_argument, nullptr, ACT_STOP_TEST},
    {"upload-test", no_argument, nullptr, ACT_UPLOAD_TEST},
    {"get-list", no_argument, nullptr, ACT_GET_LIST},
    {"update-list", no_argument, nullptr, ACT_UPDATE_LIST},
    {"detect-init", no_argument, nullptr, ACT_DETECT_INIT},
    {"parse-ports", required_argument, nullptr, ACT_PARSE_PORTS},
    {"to-ports-string", required_argument, nullptr, ACT_TO_PORTS_STRING},
    {"set-rules", required_argument, nullptr, ACT_SET_RULES},
    {"test-rules", required_argument, nullptr, ACT_TEST_RULES},
    {"get-router-port", required_argument, nullptr, ACT_GET_ROUTER_PORT},
    {"gen-rules-with-services", required_argument, nullptr, ACT_GEN_RULES_WITH_SERVICES},
    {"gen-test-rules-by-services", required_argument, nullptr, ACT_GEN_TEST_RULES_BY_SERVICES},
    {"get-services-pf-status", required_argument, nullptr, ACT_GET_SERVICES_PF_STATUS},
    {"is-any-port-on-upnp-router", no_argument, nullptr, ACT_IS_ANY_PORT_ON_UPNP_ROUTER},
    {"check-nat", no_argument, nullptr, ACT_CHECK_NAT},
    {"get-pinholes", no_argument, nullptr, ACT_GET_PINHOLES},
    {nullptr, 0, nullptr, 0},
};

// Leaves out the closing zero row, whose null name must not reach printf. The number is kept by
// hand: a new row that is not counted here is missed by usage and TakesArgument.
const int kOptionCount = 18;

// An option without a row here, such as parse-ports, gets the general text. Each text brings its
// own line break and usage adds another, so a blank line follows these options.
const char *ArgumentSyntax(const char *name)
{
    struct Syntax {
        const char *name;
        const char *text;
    };
    static const Syntax kSyntax[] = {
        {"set-rules", " [[szServicename];[port];[\"tcp\"|\"udp\"|\"all\"];[port];....]\n"},
        {"test-rules", " [hoskPorts];[routerPorts];[\"tcp\"|\"udp\"|\"all\"];[hoskPorts];....]\n"},
        {"get-router-port", " [ports];[\"tcp\"|\"udp\"|\"all\"];[ports];....]\n"},
        {"gen-rules-with-services",
         " [remove service id 1],[remove service id 2]...;[add service id 1],[add service id 2],....\n"},
        {"gen-test-rules-by-services", " [test service id 1],[test service id 2]...\n"},
        {"get-services-pf-status", " [query service id 1],[query service id 2]...\n"},
    };
    for (const Syntax &s : kSyntax)
        if (strcmp(s.name, name) == 0)
            return s.text;
    return " [argument]\n";
}

bool TakesArgument(int action)
{
    for (int i = 0; i < kOptionCount; ++i)
        if (kOptions[i].val == action)
            return kOptions[i].has_arg == required_argument;
    return false;
}

// Each action gives 0, or -1 when it failed (a text with no port fails to parse).
int ActionParsePorts(const char *arg)
{
    std::list<int> ports;
    if (TestFuncVLibParsePorts(ports, arg) == 0)
        for (int port : ports)
            printf("%d\n", port);
    // A parse that reports 0 but leaves the list empty still counts as failed, because the result
    // is taken from the list.
    return ports.empty() ? -1 : 0;
}

int ActionToPortsString(const char *arg)
{
    char out[1024] = {0};
    if (TestFuncToPorts(out, sizeof(out), arg) != 0)
        return -1;
    printf("%s\n", out);
    return 0;
}

int Dispatch(int action, const char *arg)
{
    switch (action) {
    case ACT_PARSE_PORTS: return ActionParsePorts(arg);
    case ACT_TO_PORTS_STRING: return ActionToPortsString(arg);
    case ACT_START_TEST: return TestFuncStartTest();
    case ACT_STOP_TEST: return TestFuncStopTest();
    case ACT_UPLOAD_TEST: return TestFuncUploadTest();
    case ACT_DETECT_INIT: return TestFuncDetectInit();
    case ACT_SET_RULES: return TestFuncSetRulesAfterDetect(arg);
    case ACT_TEST_RULES: return TestFuncTestRules(arg);
    case ACT_GET_ROUTER_PORT: return TestFuncGetRouterPort(arg);
    case ACT_IS_ANY_PORT_ON_UPNP_ROUTER: return TestFuncIsAnyPortOnUpnpRouter();
    case ACT_CHECK_NAT: return TestFuncCheckNat();
    case ACT_GET_PINHOLES: return TestFuncGetPinholes();
    case ACT_GET_LIST: return TestFuncGetList();
    case ACT_UPDATE_LIST: return TestFuncUpdateList();
    case ACT_GEN_RULES_WITH_SERVICES: return TestFuncGenRulesWithServices(arg);
    case ACT_GEN_TEST_RULES_BY_SERVICES: return TestFuncGenTestRulesByServices(arg);
    case ACT_GET_SERVICES_PF_STATUS: return TestFuncGetServicesPfStatus(arg);
    default: return 0;  // the parser hands out only the table's actions
    }
}

// The log sinks are seen on few machines: what an action logs at error level is shown on
// standard error as well, without the "(module:line)" position.
void ShowOnStderr(const std::vector<std::string> &messages)
{
    for (const std::string &m : messages) {
        // A message such as "(rules:42)no router" is cut after the first closing bracket and shown
        // as "no router"; one that does not start with a bracket, or never closes it, is shown
        // whole.
        size_t close = m.find(')');
        bool positioned = !m.empty() && m[0] == '(' && close != std::string::npos;
        fprintf(stderr, "lumoportmap: %s\n", positioned ? m.c_str() + close + 1 : m.c_str());
    }
}

// Only a failed action shows what it logged: on the way to a success the library logs
// expected refusals too (no configuration yet, a router port the router keeps for itself).
int DispatchShowingErrors(int action, const char *arg)
{
    lumo::LogCaptureBegin(LOG_ERR);
    int ret = Dispatch(action, arg);
    // Standard output may be buffered while standard error is not, so flushing here puts what the
    // action printed ahead of its error messages.
    fflush(stdout);
    std::vector<std::string> messages = lumo::LogCaptureEnd();
    if (ret != 0)
        ShowOnStderr(messages);
    return 0;
}

// An argument cut to the buffer would be another argument ("1234" cut to "123" is another
// port): it is refused whole.
bool CopyArgument(char *out, size_t size, const char *arg)
{
    size_t len = strlen(arg);
    // The terminating null needs a place too: with a buffer of 1024, an argument of 1023
    // characters fits and one of 1024 is refused.
    if (len < size) {
        snprintf(out, size, "%s", arg);
        return true;
    }
    lumo::LogCaptureBegin(LOG_ERR);
    LUMORouterDebugLog(LOG_ERR, "(%s:%d)argument of %d characters is longer than %d, refused", LUMO_POS,
                       static_cast<int>(len), static_cast<int>(size) - 1);
    ShowOnStderr(lumo::LogCaptureEnd());
    return false;
}

}  // namespace

void usage(const char *szProgramName)
{
    printf("Usage: %s\n", szProgramName ? szProgramName : "");
    for (int i = 0; i < kOptionCount; ++i) {
        printf("\t--%s", kOptions[i].name);
        if (kOptions[i].has_arg == required_argument)
            printf("%s", ArgumentSyntax(kOptions[i].name));
        printf("\n");
    }
}

// The code is the index into the names, so their order is fixed and the bound of 10 has to grow
// with the table. Code 2 prints the CONFLICT name; 3, 11 and -1 print as unknown.
void printErr(int code)
{
    static const char *const kNames[] = {
        "LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN",
        "LUMO_LIBLUMOPORTMAP_ERR_SYSTEM",
        "LUMO_LIBLUMOPORTMAP_ERR_CONFLICT",
        nullptr,  // 3 is printed as unknown
        "LUMO_LIBLUMOPORTMAP_ERR_DNS_SETTING_NO_RESOLVE_ABILITY",
        "LUMO_LIBLUMOPORTMAP_ERR_HOPS_LAN2WAN_OUT_OF_RANGE",
        "LUMO_LIBLUMOPORTMAP_ERR_ROUTERDB_SYNTAX_VERSION_ERROR",
        "LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_MAX_RULE",
        "LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_MAX_PORT",
        "LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_COMBO_MAX_PORT",
        "LUMO_LIBLUMOPORTMAP_ERR_PF_EXCEED_SINGLE_RANGE_MAX_PORT",
    };
    if (code >= 0 && code <= 10 && kNames[code] != nullptr)
        printf("err= %s\n", kNames[code]);
    else
        printf("unknown err=%d\n", code);
}

void PrintRulesArr(const LUMO_ROUTER_RULE *rules, int nRules)
{
    for (int i = 0; rules != nullptr && i < nRules; ++i) {
        const LUMO_ROUTER_RULE &r = rules[i];
        printf("[%d]\n", i);
        printf("ruleId=%s\n", r.szID);
        printf("enable=%d\n", r.blEnable ? 1 : 0);
        printf("protocol=%s\n", r.szProtocol);
        printf("router port=%s\n", r.szRouterPorts);
        printf("hosk port=%s\n", r.szHoskPorts);
        printf("service id=%s\n", r.szServiceID);
        printf("service name=%s\n", r.szServiceName);
    }
}

// Reads a comma-separated text into numbers, checks them and lets ToPorts write them to out. One
// bad piece refuses the whole text: "80,70000" gives -1 and ToPorts is not called.
int TestFuncToPorts(char *out, int outSize, const char *text)
{
    const int kMaxPorts = 10;
    char *copy = text ? strdup(text) : nullptr;
    if (copy == nullptr)
        return -1;
    int numbers[kMaxPorts];
    int count = 0;
    char *save = nullptr;
    // strtok_r treats a run of commas as one separator, so "80,,443" gives two pieces. An empty
    // text gives none, and ToPorts then receives an empty list.
    for (char *piece = strtok_r(copy, ",", &save); piece != nullptr; piece = strtok_r(nullptr, ",", &save)) {
        // Checked before storing, so an eleventh piece stops here instead of being written past
        // the end of numbers.
        if (count == kMaxPorts) {
            printf("out of range, i=%d MAX=%d\n", kMaxPorts, kMaxPorts);
            free(copy);
            return -1;
        }
        // Zero is outside the accepted range, so a piece for which the reader stores nothing is
        // refused as well.
        long number = 0;
        ReadLeadingNumber(piece, number, nullptr);
        if (number < 1 || number > 65535) {
            // piece points into copy, so it has to be logged before copy is freed.
            LUMORouterDebugLog(3, "(%s:%d)invalid port no [%s]", LUMO_POS, piece);
            free(copy);
            return -1;
        }
        numbers[count++] = static_cast<int>(number);
    }
    free(copy);
    std::list<int> ports(numbers, numbers + count);
    if (ToPorts(out, outSize, ports) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)ToPorts() failed", LUMO_POS);
        return -1;
    }
    return 0;
}

int TestFuncVLibParsePorts(std::list<int> &ports, const char *text) { return VLibParsePorts(ports, text); }

// Acts on one option only, since getopt is called once. No option, an unknown one and help all
// print the usage and return -1.
int LumoPortMapMain(int argc, char *argv[])
{
    // Outside the action table, so the usage text keeps its options.
    if (argc == 2 && strcmp(argv[1], "--version") == 0) {
        printf("lumoportmap %s\n", LUMOPORTMAP_VERSION);
        return 0;
    }
    char szArg[1024];
    memset(szArg, 0, sizeof(szArg));
    optind = 0;  // a fresh scan also on a second call in the same process
    opterr = 1;
    tmpACT = 0;
    gACT = 0;
    // This variant also takes long options with a single dash, so -get-list works like --get-list.
    // With no option on the line it gives -1, which leaves gACT at 0 for the check further down.
    int ret = getopt_long_only(argc, argv, "", kOptions, nullptr);
    tmpACT = ret;
    const char *program = argc > 0 ? argv[0] : "lumoportmap";
    if (ret != -1) {
        // Catches help (1), which needs only the usage text, and the '?' (63) that getopt gives
        // for an unknown option or a missing argument.
        if (ret > ACT_MAX || ret <= ACT_HELP) {
            usage(program);
            return -1;
        }
        gACT = ret;
        if (TakesArgument(ret) && !CopyArgument(szArg, sizeof(szArg), optarg ? optarg : ""))
            return 0;
    }
    if (gACT == 0 || gACT == ACT_HELP) {
        printf("Error: no such action\n");
        usage(program);
        return -1;
    }
    return DispatchShowingErrors(gACT, szArg);
}
