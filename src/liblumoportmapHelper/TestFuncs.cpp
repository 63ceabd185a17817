// The command-line tool's actions over the library: parse the option's argument, call one
// operation, print the outcome on standard output.
#include "lumoportmap/TestFuncs.h"

#include "lumoportmap/CommandLine.h"
#include "lumoportmap/OperationRules.h"
#include "lumoportmap/PortConnTest.h"
#include "lumoportmap/PortList.h"
#include "lumoportmap/RelayRules.h"
#include "lumoportmap/RouterDB.h"
#include "lumoportmap/ServiceRules.h"
#include "lumoportmap/StatusApi.h"
#include "lumoportmap/TestRules.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

const int kMaxServices = 100;

// Bad input is also said on standard error, in words, for a user of the command.
void Complain(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void Complain(const char *fmt, ...)
{
    fflush(stdout);
    va_list args;
    va_start(args, fmt);
    fputs("lumoportmap: ", stderr);
    vfprintf(stderr, fmt, args);
    fputs("\n", stderr);
    va_end(args);
}

// A service list "a,b,c": empty items vanish, names past the hundredth are dropped.
struct ServiceList {
    std::vector<std::string> names;
    std::vector<const char *> ptrs;

    explicit ServiceList(const std::string &text)
    {
        size_t pos = 0;
        while (pos <= text.size()) {
            size_t end = text.find(',', pos);
            if (end == std::string::npos)
                end = text.size();
            std::string item = text.substr(pos, end - pos);
            pos = end + 1;
            if (item.empty())
                continue;
            if (static_cast<int>(names.size()) == kMaxServices) {
                printf("error: out of max\n");
                Complain("at most %d services: \"%s\" is left out", kMaxServices, item.c_str());
                continue;
            }
            names.push_back(item.substr(0, 1023));
        }
        for (const std::string &n : names)
            ptrs.push_back(n.c_str());
    }
    const char **Data() { return ptrs.empty() ? nullptr : ptrs.data(); }
    int Count() const { return static_cast<int>(ptrs.size()); }
    void Print() const
    {
        for (const std::string &n : names)
            printf("\t%s\n", n.c_str());
    }
};

struct RulesArr {
    LUMO_ROUTER_RULE *rules = nullptr;
    int n = 0;
    RulesArr() = default;
    RulesArr(const RulesArr &) = delete;
    RulesArr &operator=(const RulesArr &) = delete;
    ~RulesArr() { VLibFreeRulesArr(rules); }
};

// The rules an operation made, or its name and "failed".
int PrintRules(int ret, const RulesArr &r, const char *szOperation)
{
    if (ret != 0) {
        printf("%s() failed\n", szOperation);
        return -1;
    }
    PrintRulesArr(r.rules, r.n);
    return 0;
}

void PrintPairs(const char *szProto, const std::list<LUMO_ROUTER_PORT_PAIR> &pairs)
{
    if (pairs.empty())
        return;
    printf("\t %s:\n", szProto);
    for (const LUMO_ROUTER_PORT_PAIR &p : pairs)
        printf("\t (%d, %d)\n", p.inHoskPort, p.routerPort);
}

}  // namespace

namespace {

// "REMOVE;ADD" split as the standard tokenizer does (empty items vanish, so "web;;media" removes
// web and adds media); an argument that begins with ";" has only the services to add.
void SplitRemoveAdd(const std::string &arg, std::string &remove, std::string &add)
{
    std::vector<std::string> items;
    for (size_t pos = 0; pos <= arg.size();) {
        size_t end = arg.find(';', pos);
        if (end == std::string::npos)
            end = arg.size();
        if (end > pos)
            items.push_back(arg.substr(pos, end - pos));
        pos = end + 1;
    }
    remove.clear();
    add.clear();
    if (!arg.empty() && arg[0] == ';') {
        if (!items.empty())
            add = items[0];
        return;
    }
    if (!items.empty())
        remove = items[0];
    if (items.size() > 1)
        add = items[1];
}

}  // namespace

int TestFuncGenRulesWithServices(const char *szArg)
{
    std::string removeText, addText;
    SplitRemoveAdd(szArg ? szArg : "", removeText, addText);
    ServiceList remove(removeText);
    ServiceList add(addText);
    printf("remove services:\n");
    remove.Print();
    printf("add services:\n");
    add.Print();
    RulesArr r;
    return PrintRules(
        VLibGetRulesArrWithServiceArray(r.rules, r.n, remove.Data(), remove.Count(), add.Data(), add.Count()), r,
        "VLibGetRulesArrWithServiceArray");
}

int TestFuncGenTestRulesByServices(const char *szArg)
{
    ServiceList services(szArg ? szArg : "");
    printf("query services:\n");
    services.Print();
    RulesArr r;
    return PrintRules(VLibGenTestRulesByServices(r.rules, r.n, services.Data(), services.Count()), r,
                      "VLibGenTestRulesByServices");
}

int TestFuncGetServicesPfStatus(const char *szArg)
{
    ServiceList services(szArg ? szArg : "");
    printf("query services:\n");
    services.Print();
    std::list<LumoRouterServicePfStatus> status;
    if (VLibGetServicePfStatus(status, services.Data(), services.Count()) != 0) {
        printf("VLibGetServicePfStatus() failed\n");
        return -1;
    }
    for (const LumoRouterServicePfStatus &s : status) {
        printf("[service]: %s\n", s.service.c_str());
        for (const LumoRouterServiceIdPfStatus &id : s.listServiceIdPfStatus) {
            printf("\t[serviceId]: %s\n", id.serviceId.c_str());
            PrintPairs("TCP", id.listTCP);
            PrintPairs("UDP", id.listUDP);
        }
    }
    return 0;
}

int TestFuncGetList()
{
    LUMO_ROUTERDB_LIST *list = nullptr;
    int ret = VLibGetRouterDBList(&list);
    if (ret < 0) {
        printErr(0);
        return -1;
    }
    printf("success\n");
    for (const LUMO_ROUTERDB_LIST *p = list; p != nullptr; p = p->pNext)
        printf("{%s, %s, %s, %d}\n", p->szBrand, p->szModel, p->szVersion, p->blGeneric ? 1 : 0);
    if (list != nullptr)
        VLibFreeRouterDBList(list);
    return 0;
}

int TestFuncUpdateList()
{
    int version = -1;
    if (VLibUpdateRouterDBList(&version) < 0) {
        printErr(0);
        return -1;
    }
    printf("success:\n");
    printf("version=%d\n", version);
    return 0;
}

namespace {

const int kMaxArgRules = 9;

// The items of an argument split at ";" (empty items vanish), handed out one by one.
class Items {
public:
    explicit Items(const char *text)
    {
        std::string s = text ? text : "";
        size_t pos = 0;
        while (pos <= s.size()) {
            size_t end = s.find(';', pos);
            if (end == std::string::npos)
                end = s.size();
            if (end > pos)
                items_.push_back(s.substr(pos, end - pos));
            pos = end + 1;
        }
    }
    // The next item, or null when there is none.
    const char *Next() { return next_ < items_.size() ? items_[next_++].c_str() : nullptr; }

private:
    std::vector<std::string> items_;
    size_t next_ = 0;
};

// "tcp" or "udp" exactly; anything else is reported and refused.
bool ProtocolOf(const char *text, LUMO_PORTMAP_PROTOCOL &protocol)
{
    if (strcmp(text, "tcp") == 0) {
        protocol = LUMO_PORTMAP_PROTOCOL_TCP;
        return true;
    }
    if (strcmp(text, "udp") == 0) {
        protocol = LUMO_PORTMAP_PROTOCOL_UDP;
        return true;
    }
    printf("err: unknown protocol=%s", text);
    Complain("unknown protocol \"%s\": tcp or udp", text);
    return false;
}

// One port number where one port is meant. A list ("5000,5001"), a range ("5000-5002"), a word
// or a number past the port range is refused with the reason: it is never narrowed or cut.
bool OnePort(const char *text, const char *what, long low, int &out)
{
    errno = 0;
    char *end = nullptr;
    long value = strtol(text, &end, 10);
    const char *rest = end;
    while (*rest == ' ')
        ++rest;
    if (end == text || *rest != '\0') {
        bool list = end != text && (*rest == ',' || *rest == '-');
        Complain(list ? "%s \"%s\" is a list or a range: one port is meant here" : "%s \"%s\" is not a number", what,
                 text);
        return false;
    }
    if (errno == ERANGE || value < low || value > 65535) {
        Complain("%s %s is out of range (%ld-65535)", what, text, low);
        return false;
    }
    out = static_cast<int>(value);
    return true;
}

// Results go by device port and protocol: two wishes for one of them cannot both be answered.
bool WantedOnce(const LUMO_PORTMAP_RULE *rules, int count)
{
    for (int i = 0; i < count; ++i)
        for (int j = 0; j < i; ++j)
            if (rules[j].inHoskPort == rules[i].inHoskPort && rules[j].protocol == rules[i].protocol) {
                Complain("device port %d/%s is wanted twice: one rule per device port", rules[i].inHoskPort,
                         ToProtocolString(rules[i].protocol));
                return false;
            }
    return true;
}

// The wanted ports of --set-rules ("port;preferred router port;protocol", withPrefer) and of
// --get-router-port ("port;protocol"), each echoed as it is read; at most nine.
bool ReadPortRules(Items &items, const char *first, bool withPrefer, LUMO_PORTMAP_RULE (&rules)[kMaxArgRules],
                   int &count)
{
    for (const char *port = first; port != nullptr; port = items.Next()) {
        LUMO_PORTMAP_RULE rule = {};
        printf(withPrefer ? "hoskPort:%s, " : "ports:%s", port);
        if (!OnePort(port, "device port", 1, rule.inHoskPort))
            return false;
        if (withPrefer) {
            const char *prefer = items.Next();
            if (prefer == nullptr) {
                Complain("device port %s has no preferred router port and protocol", port);
                return false;
            }
            printf("preferRouterPort:%s, ", prefer);
            if (!OnePort(prefer, "preferred router port", 0, rule.preferRouterPort))
                return false;
        }
        const char *protocol = items.Next();
        printf(withPrefer ? "szProtocol:%s\n" : " szProtocol:%s\n", protocol ? protocol : "NULL");
        if (protocol == nullptr)
            Complain("port %s has no protocol", port);
        if (protocol == nullptr || !ProtocolOf(protocol, rule.protocol))
            return false;
        if (count == kMaxArgRules) {
            printf("out of buf size\n");
            Complain("at most %d ports", kMaxArgRules);
            return false;
        }
        rules[count++] = rule;
    }
    return true;
}

// Progress shown while a long action runs, only when the output is a terminal: one line that
// is rewritten and erased again before the action prints its result.
class TerminalProgress {
public:
    TerminalProgress() : on_(isatty(STDOUT_FILENO) == 1) {}
    ~TerminalProgress() { Clear(); }
    TerminalProgress(const TerminalProgress &) = delete;
    TerminalProgress &operator=(const TerminalProgress &) = delete;
    bool On() const { return on_; }
    void Show(const char *what, int percent)
    {
        if (!on_)
            return;
        printf("\r\033[K%s ... %d%%", what, percent);
        fflush(stdout);
        shown_ = true;
    }
    void Clear()
    {
        if (on_ && shown_) {
            printf("\r\033[K");
            fflush(stdout);
        }
        shown_ = false;
    }

private:
    bool on_;
    bool shown_ = false;
};

void DetectProgress(LUMO_ROUTER_DETECT_RESULT *result, void *userData)
{
    if (result != nullptr && userData != nullptr)
        static_cast<TerminalProgress *>(userData)->Show("detecting the router", result->progress);
}

int DetectAndPrint()
{
    TerminalProgress progress;
    int ret = LumoPortMapRouterDetectWithProgress(progress.On() ? DetectProgress : nullptr, &progress);
    progress.Clear();
    if (ret == 0) {
        printf("initialize done: upnp/natpmp\n");
        PrintNatWarning();
    }
    else if (ret == 1)
        printf("initialize done: manual\n");
    else
        printf("initialize failed: %d\n", ret);
    return ret;
}

// Counts the rules the rule-status file already holds a verdict for.
int FinishedRules(const std::vector<std::string> &ids)
{
    int done = 0;
    for (const std::string &id : ids) {
        char value[LUMO_TEXT_SIZE] = {0};
        if (VLIBCFileGetKeyValue(LUMO_PF_STATUS_RULE_FILE, id.c_str(), value, sizeof(value), 0) > 0 &&
            (strcmp(value, "yes") == 0 || strcmp(value, "fail") == 0))
            ++done;
    }
    return done;
}

// While a rule test runs on a terminal, a child shows how many rules have their verdict.
class RuleTestWatcher {
public:
    explicit RuleTestWatcher(const std::vector<std::string> &ids)
    {
        if (isatty(STDOUT_FILENO) != 1 || ids.empty())
            return;
        // The child dies with the command (a parent-death signal), never loops on alone.
        pid_ = VLIBCProcFork();
        if (pid_ != 0)
            return;
        TerminalProgress progress;
        for (;;) {
            progress.Show("testing rules from the internet", FinishedRules(ids) * 100 / static_cast<int>(ids.size()));
            usleep(300 * 1000);
        }
    }
    ~RuleTestWatcher()
    {
        if (pid_ <= 0)
            return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        printf("\r\033[K");
        fflush(stdout);
    }
    RuleTestWatcher(const RuleTestWatcher &) = delete;
    RuleTestWatcher &operator=(const RuleTestWatcher &) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace

void testUpnpCompatibilityProgressCB(const LUMO_ROUTER_TEST_COMPATIBILITY_RESULT *result, void *)
{
    if (result == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)pCompatibilityResult is NULL", LUMO_POS);
        return;
    }
    switch (result->progress) {
    case 10: printf("going to get locked ...\n"); break;
    case 20: printf("going to init upnp ...\n"); break;
    case 30: printf("going to add rules ...\n"); break;
    case 60: printf("going to test max rules ...\n"); break;
    case 100: printf("done\n"); break;
    default: printf("unknow progress=%d", result->progress); break;
    }
    fflush(stdout);
}

int TestFuncStartTest()
{
    LUMO_ROUTER_TEST_COMPATIBILITY_RESULT result;
    memset(&result, 0, sizeof(result));
    if (VLibTestUpnpCompatibility(&result, testUpnpCompatibilityProgressCB, nullptr, true) < 0) {
        printErr(result.err);
        return -1;
    }
    printf("success:\n");
    printf("szBrand=%s\n", result.record.szBrand);
    printf("szModel=%s\n", result.record.szModel);
    printf("szVersion=%s\n", result.record.szVersion);
    printf("szSupport=%s\n", result.record.szSupport);
    printf("nMaxRules=%d\n", result.record.nMaxRules);
    return 0;
}

namespace {

// The outcome of an operation without an error code of its own.
int PrintOutcome(int ret)
{
    if (ret < 0) {
        printErr(0);
        return -1;
    }
    printf("success\n");
    return 0;
}

}  // namespace

int TestFuncStopTest() { return PrintOutcome(VLibStopTestUpnpCompatibility()); }

int TestFuncUploadTest() { return PrintOutcome(VLibUploadCompatibilityResult()); }

int TestFuncDetectInit()
{
    int ret = DetectAndPrint();
    return ret == 0 || ret == 1 ? 0 : -1;
}

int TestFuncIsAnyPortOnUpnpRouter()
{
    printf("%s\n", VLibIsAnyPortOnUPnPRouter() ? "true" : "false");
    return 0;
}

int TestFuncSetRules(const char *szArg)
{
    Items items(szArg);
    const char *service = items.Next();
    if (service == nullptr) {
        printf("Wrong format: %s", szArg ? szArg : "");
        Complain("nothing to do in \"%s\"", szArg ? szArg : "");
        return -1;
    }
    printf("service name=%s\n", service);
    LUMO_PORTMAP_RULE rules[kMaxArgRules];
    int count = 0;
    if (!ReadPortRules(items, items.Next(), true, rules, count) || !WantedOnce(rules, count))
        return -1;
    LUMO_RULE_SET_RESULT results[kMaxArgRules];
    memset(results, 0, sizeof(results));
    if (VLibLumoPortMapRulesSet(results, count, service, rules, count) < 0) {
        printf("VLibLumoPortMapRulesSet() failed, try to forcibly set rule.conf\n");
        if (VLibLumoPortMapRulesConfigSet(service, rules, count) < 0)
            printf("VLibLumoPortMapRulesConfigSet() failed\n");
        else
            printf("VLibLumoPortMapRulesConfigSet() done\n");
        return -1;
    }
    for (int i = 0; i < count; ++i)
        printf("[%d](%d ,%d, %s) = %s\n", i, rules[i].inHoskPort, results[i].routerPort,
               ToProtocolString(rules[i].protocol), results[i].blSuccess ? "success" : "fail");
    return 0;
}

int TestFuncTestRules(const char *szArg)
{
    Items items(szArg);
    const char *first = items.Next();
    if (first == nullptr) {
        printf("Wrong format: %s", szArg ? szArg : "");
        Complain("nothing to do in \"%s\"", szArg ? szArg : "");
        return -1;
    }
    LUMO_ROUTER_RULE rules[kMaxArgRules + 1];
    memset(rules, 0, sizeof(rules));
    int count = 0;
    for (const char *hosk = first; hosk != nullptr; hosk = items.Next()) {
        LUMO_ROUTER_RULE &rule = rules[count];
        snprintf(rule.szID, sizeof(rule.szID), "%d", count);
        printf("hoskPorts:%s", hosk);
        snprintf(rule.szHoskPorts, sizeof(rule.szHoskPorts), "%s", hosk);
        const char *router = items.Next();
        printf(" routerPorts:%s", router ? router : "NULL");
        snprintf(rule.szRouterPorts, sizeof(rule.szRouterPorts), "%s", router ? router : "");
        const char *protocol = router ? items.Next() : nullptr;
        printf(" szProtocol:%s\n", protocol ? protocol : "NULL");
        if (protocol == nullptr)
            Complain("rule %d (device ports %s) needs router ports and a protocol", count, hosk);
        LUMO_PORTMAP_PROTOCOL enProtocol;
        if (protocol == nullptr || !ProtocolOf(protocol, enProtocol))
            return -1;
        snprintf(rule.szProtocol, sizeof(rule.szProtocol), "%s",
                 enProtocol == LUMO_PORTMAP_PROTOCOL_TCP ? "TCP" : "UDP");
        rule.blEnable = true;
        if (++count > kMaxArgRules) {
            printf("out of buf size\n");
            Complain("at most %d rules", kMaxArgRules);
            return -1;
        }
    }
    if (VLibTestRulesInit() != 0) {
        printf("VLibTestRulesInit() failed\n");
        return -1;
    }
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i)
        ids.push_back(rules[i].szID);
    int ret;
    {
        RuleTestWatcher watcher(ids);
        ret = VLibTestRules(count, rules, nullptr, true);
    }
    if (ret != 0) {
        printf("LumoPortConnTestInit() failed");
        return -1;
    }
    for (int i = 0; i < count; ++i)
        printf("[%d] (%s; %s; %s) = %s\n", i, rules[i].szHoskPorts, rules[i].szRouterPorts, rules[i].szProtocol,
               ToTestRulesString(rules[i].testStatus));
    return 0;
}

int TestFuncGetRouterPort(const char *szArg)
{
    Items items(szArg);
    const char *first = items.Next();
    if (first == nullptr) {
        printf("Wrong format: %s", szArg ? szArg : "");
        Complain("nothing to do in \"%s\"", szArg ? szArg : "");
        return -1;
    }
    LUMO_PORTMAP_RULE rules[kMaxArgRules];
    int count = 0;
    if (!ReadPortRules(items, first, false, rules, count))
        return -1;
    int routerPorts[kMaxArgRules];
    if (VLibLumoPortMapGetRouterPort(routerPorts, count, rules, count, nullptr) != 0) {
        printf("VLibLumoPortMapGetRouterPort() failed\n");
        return -1;
    }
    for (int i = 0; i < count; ++i)
        printf("[%d](%d ,%d, %s)\n", i, rules[i].inHoskPort, routerPorts[i], ToProtocolString(rules[i].protocol));
    return 0;
}

int TestFuncSetRulesAfterDetect(const char *szArg)
{
    int ret = DetectAndPrint();
    if (ret != 0)
        return ret == 1 ? 0 : -1;  // a manual router is an answer, not a failure
    return TestFuncSetRules(szArg);
}
