// The tester's firewall changes: redirect rules with their undo list, accept rules for the
// port-check server, and the NAT kernel modules.
#include "PortConn.hpp"

#include "lumoplatform/lumofwnat.h"
#include "lumoplatform/lumolog.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>

namespace portconn {

namespace {

const char kIptables[] = "/sbin/iptables";
const char kConntrack[] = "/usr/sbin/conntrack";

bool gNatModLoaded = false;
bool gServerRulesInPlace = false;

}  // namespace

int RunRedirectRule(const char *op, const char *protocol, const std::string &serverHost, const char *hoskPort,
                    const char *localPort)
{
    const char *argv[18] = {kIptables, "-t", "nat", op, "PREROUTING"};
    int n = 5;
    if (strcmp(op, "-I") == 0)
        argv[n++] = "1";
    for (const char *word : {"-p", protocol, "-s", serverHost.c_str(), "--dport", hoskPort, "-j", "REDIRECT",
                             "--to-ports", localPort})
        argv[n++] = word;
    argv[n] = nullptr;
    return VLIBCExecv(kIptables, const_cast<char *const *>(argv), 1);
}

void DeleteRedirectRules(VLIBSZLIST *undo, const std::string &serverHost)
{
    if (undo == nullptr)
        return;
    for (int i = 0; i + 2 < undo->nItem; i += 3) {
        const char *protocol = VLIBCSzListGet(undo, i);
        const char *hosk = VLIBCSzListGet(undo, i + 1);
        const char *local = VLIBCSzListGet(undo, i + 2);
        if (RunRedirectRule("-D", protocol, serverHost, hosk, local) != 0) {
            LUMOPFDLog(3, "(%s:%d)iptables op fail. CMD=[%s -t nat -D PREROUTING -p %s -s %s --dport %s -j REDIRECT "
                          "--to-ports %s].",
                       LUMO_POS, kIptables, protocol, serverHost.c_str(), hosk, local);
            break;
        }
    }
    VLIBCSzListRemoveAll(undo);
}

void SetServerAcceptRules(const std::vector<std::string> &addresses, bool add)
{
    if (add == gServerRulesInPlace)
        return;
    const char *op = add ? "-I" : "-D";
    bool failed = false;
    const char *lastAddress = "";
    for (const std::string &address : addresses) {
        const char *argv[] = {kIptables, op, "INPUT_FIREWALL", "-s", address.c_str(), "-j", "ACCEPT", nullptr};
        if (VLIBCExecv(kIptables, const_cast<char *const *>(argv), 1) != 0)
            failed = true;
        lastAddress = address.c_str();
    }
    gServerRulesInPlace = add;
    if (failed)
        LUMOPFDLog(3, "(%s:%d)iptables op fail. CMD=[%s %s %s %s %s %s %s].", LUMO_POS, kIptables, op,
                   "INPUT_FIREWALL", "-s", lastAddress, "-j", "ACCEPT");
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
    if (gNatModLoaded)
        return true;
    if (LUMOIptablesNATModLoad(LUMO_PF_TEST_NAT_CLIENT) != 0) {
        LUMOPFDLog(3, "(%s:%d)start nat module failed", LUMO_POS);
        LUMOPFDLog(3, "(%s:%d)FirewallNatMod load failed", LUMO_POS);
        return false;
    }
    gNatModLoaded = true;
    return true;
}

void UnloadNatModule()
{
    if (!gNatModLoaded)
        return;
    if (LUMOIptablesNATModUnload(LUMO_PF_TEST_NAT_CLIENT) != 0) {
        LUMOPFDLog(3, "(%s:%d)stop nat module failed", LUMO_POS);
        LUMOPFDLog(3, "(%s:%d)FirewallNatMod unload failed", LUMO_POS);
        return;
    }
    gNatModLoaded = false;
}

}  // namespace portconn
