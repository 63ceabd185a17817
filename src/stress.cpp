// Simulations of the relay daemon and of rule saves against the current router.
#include "lumoportmap/Stress.h"

#include "lumoportmap/OperationRules.h"
#include "lumoportmap/RelayRules.h"
#include "lumoportmap/SaveRules.h"

#include "lumoplatform/lumolog.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Plays two users of the port-mapping library against the current router: a relay service that
// sets its list of TCP ports over and over, and a save of three complete rules. The relay run uses
// two child processes in turn, the first killed wherever it has got to, the second going through a
// fixed sequence of port lists. Both paths detect the router first and go on only when that gives
// 0.
const int kPorts1[] = {80, 443, 5000};
const int kPorts2[] = {80, 443, 5000, 5001};
const int kPorts3[] = {80};

// The length comes from the array's type, so list and count cannot disagree; a plain pointer does
// not compile here.
template <size_t N>
int SetPorts(const int (&ports)[N])
{
    return rulesSetSimulate(ports, static_cast<int>(N));
}

// The second child's sequence: the first step that fails ends it with its result.
int RelaySequence()
{
    // The order covers a first set, a reset, the same set again, one port more (5001) and last a
    // cut down to port 80 alone.
    int ret;
    if ((ret = SetPorts(kPorts1)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)[Fail] rules set for rgTcpPorts1 failed (0)", LUMO_POS);
        return ret;
    }
    if ((ret = rulesSetSimulate(nullptr, 0)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)[Fail] rules set for reset failed", LUMO_POS);
        return ret;
    }
    if ((ret = SetPorts(kPorts1)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)[Fail] rules set for rgTcpPorts1 failed", LUMO_POS);
        return ret;
    }
    if ((ret = SetPorts(kPorts2)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)[Fail] rules set for rgTcpPorts2 failed", LUMO_POS);
        return ret;
    }
    if ((ret = SetPorts(kPorts3)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)[Fail] rules set for rgTcpPorts3 failed", LUMO_POS);
        return ret;
    }
    return 0;
}

void FillRule(LUMO_ROUTER_RULE &rule, const char *id, const char *hosk, const char *router)
{
    // Zeroing first leaves the text fields that are not set here, such as the service id and name,
    // as empty strings.
    memset(&rule, 0, sizeof(rule));
    snprintf(rule.szID, sizeof(rule.szID), "%s", id);
    rule.blEnable = true;
    rule.blForceDelete = true;
    snprintf(rule.szProtocol, sizeof(rule.szProtocol), "tcp");
    snprintf(rule.szHoskPorts, sizeof(rule.szHoskPorts), "%s", hosk);
    snprintf(rule.szRouterPorts, sizeof(rule.szRouterPorts), "%s", router);
}

}  // namespace

// Sends all the ports as TCP rules in one request, with one result slot per rule. A null array is
// refused when ports are counted; null with 0 is the empty request that the relay simulation uses
// as its reset.
int rulesSetSimulate(const int *tcpPorts, int count)
{
    if (tcpPorts == nullptr && count > 0) {
        LUMORouterDebugLog(3, "(%s:%d)[Error] parameter tcpPorts is NULL\n", LUMO_POS);
        return -1;
    }
    std::vector<LUMO_PORTMAP_RULE> rules;
    for (int i = 0; i < count; ++i)
        rules.push_back(LUMO_PORTMAP_RULE{tcpPorts[i], LUMO_PORTMAP_PROTOCOL_TCP, 0});
    std::vector<LUMO_RULE_SET_RESULT> results(rules.size(), LUMO_RULE_SET_RESULT{0, false});
    switch (VLibLumoPortMapRouterDetect()) {
    case 0: break;
    case 1: LUMORouterDebugLog(3, "(%s:%d)[Error] Non supported db type router\n", LUMO_POS); return -1;
    case 2: LUMORouterDebugLog(3, "(%s:%d)[Error] busy, can not get lock\n", LUMO_POS); return -1;
    default: LUMORouterDebugLog(3, "(%s:%d)[Error] unkown error\n", LUMO_POS); return -1;
    }
    return VLibLumoPortMapRulesSet(results.data(), count, "orbitlink", rules.data(), count);
}

int lumorelaydRulesSetSimulate()
{
    // A child inherits stdio text that is not yet written and could write it a second time, so the
    // buffers are emptied before forking.
    fflush(nullptr);
    pid_t cut = fork();
    if (cut < 0) {
        LUMORouterDebugLog(3, "(%s:%d)[Error] fork error[0]\n", LUMO_POS);
        return -1;
    }
    if (cut == 0) {
        SetPorts(kPorts1);
        rulesSetSimulate(nullptr, 0);
        SetPorts(kPorts1);
        _exit(0);
    }
    // Cut the request off wherever it is, and reap it so nothing is left behind.
    kill(cut, SIGKILL);
    // This wait has no time limit, so the first child is gone before the second one starts.
    waitpid(cut, nullptr, 0);
    pid_t child = fork();
    if (child < 0) {
        LUMORouterDebugLog(3, "(%s:%d)[Error] fork error[1]\n", LUMO_POS);
        return -1;
    }
    // An exit status holds eight bits, so a result of -1 leaves the child as 255.
    if (child == 0)
        _exit(RelaySequence() & 0xff);
    int status = 0;
    if (waitpid(child, &status, WNOHANG) == child && WIFEXITED(status))
        return WEXITSTATUS(status);
    return 0;
}

// A failed detection returns its own code here, such as 1 or 2, where rulesSetSimulate turns each
// into -1.
int saveRulesSimulate()
{
    LUMO_ROUTER_RULE rules[3];
    FillRule(rules[0], "0", "80,81", "80,81");
    FillRule(rules[1], "1", "5000,5001", "5000,5001");
    FillRule(rules[2], "2", "22", "50000");
    int ret = VLibLumoPortMapRouterDetect();
    switch (ret) {
    case 0: break;
    case 1: LUMORouterDebugLog(3, "(%s:%d)[Error] Non supported db type router(1)\n", LUMO_POS); return ret;
    case 2: LUMORouterDebugLog(3, "(%s:%d)[Error] busy, can not get lock(1)\n", LUMO_POS); return ret;
    default: LUMORouterDebugLog(3, "(%s:%d)[Error] unkown error(1)\n", LUMO_POS); return ret;
    }
    char gateway[512] = {0};
    if (GetGatewayIP(gateway, sizeof(gateway)) != 0) {
        LUMORouterDebugLog(3, "(%s:%d)GetGatewayIP() failed", LUMO_POS);
        return -1;
    }
    ret = VLibSaveRules(gateway, 3, rules, nullptr, true, nullptr, nullptr, nullptr);
    // Only a negative result is logged as a failure; whatever the save gives goes back to the
    // caller unchanged.
    if (ret < 0)
        LUMORouterDebugLog(3, "(%s:%d)SaveRules() failed", LUMO_POS);
    return ret;
}
