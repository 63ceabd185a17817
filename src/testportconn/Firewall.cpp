// The tester's firewall changes: redirect rules, accept rules for the port-check server and the
// NAT kernel modules, each on the journal before it is made, so a tester that is stopped or
// killed leaves nothing open once its changes are undone or swept.
#include "PortConn.hpp"

#include "lumoplatform/FwRules.hpp"
#include "lumoplatform/Journal.hpp"
#include "lumoplatform/lumofwnat.h"
#include "lumoplatform/lumolog.h"

#include <arpa/inet.h>
#include <cstring>
#include <map>
#include <mutex>
#include <netinet/in.h>

namespace portconn {

namespace {

const char kIptables[] = "/sbin/iptables";
const char kConntrack[] = "/usr/sbin/conntrack";

std::mutex gMutex;
long gNatModHold = 0;
std::vector<long> gServerRules;
bool gServerRulesInPlace = false;
// Journal entries of the redirect rules this process holds, by rule text.
std::map<std::string, std::vector<long>> gRedirects;

lumo::fw::Rule RedirectRule(const char *protocol, const std::string &serverHost, const char *hoskPort,
                            const char *localPort)
{
    return lumo::fw::Rule{"nat",
                          "PREROUTING",
                          {"-p", protocol, "-s", serverHost, "--dport", hoskPort, "-j", "REDIRECT", "--to-ports",
                           localPort}};
}

lumo::fw::Rule ServerAcceptRule(const std::string &address)
{
    return lumo::fw::Rule{"filter", "INPUT_FIREWALL", {"-s", address, "-j", "ACCEPT"}};
}

int InsertRedirect(const lumo::fw::Rule &rule)
{
    std::vector<long> ids;
    if (!lumo::fw::OpenSet({rule}, ids))
        return -1;
    std::lock_guard<std::mutex> guard(gMutex);
    std::vector<long> &held = gRedirects[lumo::fw::Text(rule, "")];
    held.insert(held.end(), ids.begin(), ids.end());
    return 0;
}

int DeleteRedirect(const lumo::fw::Rule &rule)
{
    std::vector<long> ids;
    {
        std::lock_guard<std::mutex> guard(gMutex);
        auto it = gRedirects.find(lumo::fw::Text(rule, ""));
        if (it != gRedirects.end()) {
            ids.swap(it->second);
            gRedirects.erase(it);
        }
    }
    bool ok = ids.empty() ? lumo::fw::RemoveUnclaimed({rule}) : lumo::fw::CloseSet(ids);
    return ok ? 0 : -1;
}

}  // namespace

int RunRedirectRule(const char *op, const char *protocol, const std::string &serverHost, const char *hoskPort,
                    const char *localPort)
{
    lumo::fw::Rule rule = RedirectRule(protocol, serverHost, hoskPort, localPort);
    return strcmp(op, "-I") == 0 ? InsertRedirect(rule) : DeleteRedirect(rule);
}

void DeleteRedirectRules(VLIBSZLIST *undo, const std::string &serverHost)
{
    if (undo == nullptr)
        return;
    // Every rule of the list is tried: one that cannot be deleted must not keep the others
    // open (it stays on the journal for the next sweep).
    for (int i = 0; i + 2 < undo->nItem; i += 3) {
        const char *protocol = VLIBCSzListGet(undo, i);
        const char *hosk = VLIBCSzListGet(undo, i + 1);
        const char *local = VLIBCSzListGet(undo, i + 2);
        if (RunRedirectRule("-D", protocol, serverHost, hosk, local) != 0)
            LUMOPFDLog(3, "(%s:%d)iptables op fail. CMD=[%s -t nat -D PREROUTING -p %s -s %s --dport %s -j REDIRECT "
                          "--to-ports %s].",
                       LUMO_POS, kIptables, protocol, serverHost.c_str(), hosk, local);
    }
    VLIBCSzListRemoveAll(undo);
}

void SetServerAcceptRules(const std::vector<std::string> &addresses, bool add)
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (add == gServerRulesInPlace)
        return;
    const char *op = add ? "-I" : "-D";
    bool ok = true;
    if (add) {
        std::vector<lumo::fw::Rule> rules;
        for (const std::string &address : addresses)
            rules.push_back(ServerAcceptRule(address));
        ok = lumo::fw::OpenSet(rules, gServerRules);
    } else {
        ok = lumo::fw::CloseSet(gServerRules);
    }
    gServerRulesInPlace = add && ok;
    if (!ok)
        LUMOPFDLog(3, "(%s:%d)iptables op fail. CMD=[%s %s %s %s %s %s %s].", LUMO_POS, kIptables, op,
                   "INPUT_FIREWALL", "-s", addresses.empty() ? "" : addresses.back().c_str(), "-j", "ACCEPT");
}

// An earlier test's entry (of this process or another, up to 30 s old) would steer the server's
// new datagrams to the local port that test redirected to, when the server sends them from the
// same source port again. Not every device has conntrack: without it, nothing is done.
void ForgetServerUdpFlows()
{
    if (!VLIBCFileExist(kConntrack))
        return;
    for (const struct addrinfo *ai = gServerAddr; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET)
            continue;
        char address[INET_ADDRSTRLEN];
        const struct sockaddr_in *sin = reinterpret_cast<const struct sockaddr_in *>(ai->ai_addr);
        if (inet_ntop(AF_INET, &sin->sin_addr, address, sizeof(address)) == nullptr)
            continue;
        const char *argv[] = {kConntrack, "-D", "-p", "udp", "-s", address, nullptr};
        // Exit status 1 only says that there was no entry to remove.
        VLIBCExecv(kConntrack, const_cast<char *const *>(argv), 1);
    }
}

bool LoadNatModule()
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (gNatModHold != 0)
        return true;
    std::vector<std::string> hold = {LUMO_PF_TEST_NAT_CLIENT};
    for (const std::string &name : lumo::NatModuleNames())
        hold.push_back(name);
    if (!lumo::journal::Record(lumo::journal::kKindModules, hold, &gNatModHold,
                               []() { return LUMOIptablesNATModLoad(LUMO_PF_TEST_NAT_CLIENT) == 0; })) {
        gNatModHold = 0;
        LUMOPFDLog(3, "(%s:%d)start nat module failed", LUMO_POS);
        LUMOPFDLog(3, "(%s:%d)FirewallNatMod load failed", LUMO_POS);
        return false;
    }
    return true;
}

void UnloadNatModule()
{
    std::lock_guard<std::mutex> guard(gMutex);
    if (gNatModHold == 0)
        return;
    if (!lumo::journal::Undo(gNatModHold)) {
        LUMOPFDLog(3, "(%s:%d)stop nat module failed", LUMO_POS);
        LUMOPFDLog(3, "(%s:%d)FirewallNatMod unload failed", LUMO_POS);
        return;
    }
    gNatModHold = 0;
}

}  // namespace portconn
