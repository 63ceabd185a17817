// Checks of the device's network set-up: real ping, traceroute and resolver calls, classified
// by their output.
#include "lumoportmap/NetworkCheck.h"

#include "lumoplatform/ChildStatus.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumonetwan.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// Runs checks of the route to the internet and turns what ping, traceroute, the routing table and
// name look-ups report into LUMO_NETCHK_ERR_ codes. Tools are started through one helper whose
// output is read line by line, and small classifiers judge each line or hop. The probe address and
// the name list are globals that LoadNetCheckSettings refills, so a check loads them before it
// uses them. The DNS check relies on the WAN check for that loading, then resolves the names in
// child processes, which keeps a hanging resolver from blocking the caller past a deadline.
char SZRG_TEST_WAN_IP[64] = "8.8.8.8";
// One name per slot. An empty slot means there is nothing to check, and checkDNSSetting skips it.
char gWANFQDNList[LUMO_WAN_FQDN_COUNT][LUMO_WAN_FQDN_SIZE] = {};

namespace {

// fgets hands over a longer line in pieces, and each piece is then judged as a line of its own.
const int kLineSize = 1024;
// Caps the lines kept as hops. The verdict needs just the first two.
const int kMaxHops = 10;
// The resolver has its own time-outs; this bounds the whole DNS check whatever they are.
const int kResolveDeadlineMs = 15000;

// Lets a unique_ptr own a tool's stream, so an early return still closes it with the call that
// matches VLIBCPopenv. A null stream is never passed here, because unique_ptr skips its deleter
// for null.
struct PipeCloser {
    void operator()(FILE *stream) const { VLIBCPclose(stream); }
};

// A /tmp marker counts only when no other user could have planted it.
bool Trusted(const char *marker) { return VLIBCFileTrusted(marker) != 0; }

// Runs a tool with its standard output as a stream; null (logged) when it cannot start.
FILE *OpenTool(const char *path, const std::vector<std::string> &args)
{
    // The entries point into path and args without copying, so both must outlive the VLIBCPopenv
    // call. The callers' temporary lists live until OpenTool has returned.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    // The null entry marks the end of the argument list; without it the reader of argv would run
    // past the vector.
    argv.push_back(nullptr);
    FILE *stream = VLIBCPopenv(path, "r", argv.data());
    if (stream == nullptr)
        LUMORouterDebugLog(3, "(%s:%d)lumo popen failed: %s[0x%04X %s:%d]", LUMO_POS, lumo::RootPath(path).c_str(),
                           VLIBC_ERR_TRIPLE);
    return stream;
}

bool Contains(const char *line, const char *text) { return strstr(line, text) != nullptr; }

// Judges one line by itself. A line that matches nothing gives LUMO_NETCHK_ERR_NONE, which means
// "no error seen here" and not "the host answered"; pingHost tracks replies separately.
int ClassifyPingLine(const char *line)
{
    if (strcmp(line, "ping: sendto: Network is unreachable\n") == 0)
        return LUMO_NETCHK_ERR_UNREACHABLE;
    if (Contains(line, "ping: bad address"))
        return LUMO_NETCHK_ERR_BAD_ADDRESS;
    // iputils ends the line with ", time ...", busybox with the newline.
    if (Contains(line, "100% packet loss\n") || Contains(line, "100% packet loss,"))
        return LUMO_NETCHK_ERR_PACKET_LOSS;
    return LUMO_NETCHK_ERR_NONE;
}

// None covers both the empty string ReadHops stores for a silent hop and text that is not an
// address.
enum class HopKind { Private, Public, None };

HopKind Classify(const std::string &ip)
{
    if (!BlVLIBIsIpAddr(ip.c_str()))
        return HopKind::None;
    return LUMONetIsPrivateIP(ip.c_str()) ? HopKind::Private : HopKind::Public;
}

bool IsUnreachableMark(const char *line)
{
    // Traceroute prints such marks after a hop's time when a router reports that it cannot pass
    // the packet on.
    static const char *const kMarks[] = {"!A", "!H", "!T", "!Q", "!U", "!N", "!P", "?"};
    for (const char *mark : kMarks)
        if (Contains(line, mark))
            return true;
    return false;
}

// Reads traceroute's hops; a code other than 0 ends the check at once.
int ReadHops(FILE *stream, std::vector<std::string> &hops)
{
    char line[kLineSize];
    // The size is tested before fgets, so no further line is consumed once the list is full.
    while (static_cast<int>(hops.size()) < kMaxHops && fgets(line, sizeof(line), stream) != nullptr) {
        if (Contains(line, "traceroute to"))
            continue;
        if (Contains(line, "traceroute: sendto: Network is unreachable"))
            return LUMO_NETCHK_ERR_NETWORK_DOWN;
        if (IsUnreachableMark(line)) {
            line[strcspn(line, "\n")] = '\0';  // one log line
            LUMORouterDebugLog(3, "(%s:%d)LUMO_NETCHK_ERR_UNREACHABLE err msg = %s", LUMO_POS, line);
            return LUMO_NETCHK_ERR_UNREACHABLE;
        }
        int hop = 0, a = 0, b = 0, c = 0, d = 0;
        if (sscanf(line, " %d%*[^0-9]%d.%d.%d.%d", &hop, &a, &b, &c, &d) == 5) {
            char ip[32];
            snprintf(ip, sizeof(ip), "%d.%d.%d.%d", a, b, c, d);
            hops.emplace_back(ip);
        } else {
            LUMORouterDebugLog(3, "(%s:%d)can't get ip from traceroute", LUMO_POS);
            // A silent hop keeps its place as an empty string. Dropping it would shift the later
            // hops, and ClassifyHops would judge the third router as the second.
            hops.emplace_back();
        }
    }
    return LUMO_NETCHK_ERR_NONE;
}

int ClassifyHops(const std::vector<std::string> &hops, LUMO_LIBLUMOPORTMAP_DETECT_WARN &warn)
{
    LUMORouterDebugLog(6, "(%s:%d)szLevelIP[0]:%s", LUMO_POS, hops[0].c_str());
    LUMORouterDebugLog(6, "(%s:%d)szLevelIP[1]:%s", LUMO_POS, hops[1].c_str());
    HopKind first = Classify(hops[0]);
    if (first == HopKind::None)
        LUMORouterDebugLog(3, "(%s:%d)Not ip addr format: %s", LUMO_POS, hops[0].c_str());
    switch (Classify(hops[1])) {
    case HopKind::None:
        LUMORouterDebugLog(3, "(%s:%d)Not ip addr format: %s", LUMO_POS, hops[1].c_str());
        return LUMO_NETCHK_ERR_FAILED;
    case HopKind::Public:
        return first == HopKind::Private ? LUMO_NETCHK_ERR_NONE : LUMO_NETCHK_ERR_FAILED;
    case HopKind::Private:
        // The warning changes only when both hops are private; in the other cases the caller's
        // value stays.
        if (first == HopKind::Private)
            warn = LUMO_LIBLUMOPORTMAP_DETECT_WARN_PRIVATE_SECOND_HOP;
        return LUMO_NETCHK_ERR_FAILED;
    }
    return LUMO_NETCHK_ERR_FAILED;
}

// Splits "a,b,c" into the fixed list; spaces around names are dropped.
void LoadFqdnList(const std::string &setting)
{
    // Clears names of an earlier load, which a shorter list would otherwise leave in the later
    // slots.
    memset(gWANFQDNList, 0, sizeof(gWANFQDNList));
    size_t start = 0;
    // With "a," the second round starts at 2, which equals the size. substr allows that position
    // and gives an empty name, and the missing comma then ends the loop.
    for (int i = 0; i < LUMO_WAN_FQDN_COUNT && start <= setting.size(); ++i) {
        size_t comma = setting.find(',', start);
        std::string name = setting.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        size_t b = name.find_first_not_of(' ');
        // For " ab " the first non-blank is at 1 and the last at 2, so two characters are kept. A
        // name of blanks only becomes empty.
        name = b == std::string::npos ? std::string() : name.substr(b, name.find_last_not_of(' ') - b + 1);
        // The strict comparison leaves room for the terminator. A name that is too long still uses
        // up its slot, which stays empty.
        if (name.size() < LUMO_WAN_FQDN_SIZE)
            snprintf(gWANFQDNList[i], LUMO_WAN_FQDN_SIZE, "%s", name.c_str());
        else
            LUMORouterDebugLog(3, "(%s:%d)server name too long, not checked: %s", LUMO_POS, name.c_str());
        if (comma == std::string::npos)
            break;
        start = comma + 1;
    }
}

// The child of one name: resolves it and leaves without running the parent's exit handlers.
[[noreturn]] void ResolveInChild(const char *name)
{
    char ip[1024];
    // The address is thrown away; the exit code alone tells WaitResolvers the outcome, and 0 is
    // the only one it counts as resolved.
    _exit(resolveFQDNToIP(ip, sizeof(ip), name) == 0 ? 0 : 1);
}

// Waits for the given children until the deadline, then kills those left (counted as failed).
// The number of children that failed.
int WaitResolvers(std::vector<pid_t> pids)
{
    int failed = 0;
    // The steady clock keeps the limit right when the system time is changed during the wait.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kResolveDeadlineMs);
    while (!pids.empty()) {
        for (size_t i = 0; i < pids.size();) {
            int status = 0;
            // WNOHANG lets one sweep look at each child, so a slow look-up does not hold up the
            // collection of the others.
            pid_t r = waitpid(pids[i], &status, WNOHANG);
            if (r == 0) {
                ++i;
                continue;
            }
            // Leaves i unchanged, so the interrupted wait is repeated for the same child.
            if (r < 0 && errno == EINTR)
                continue;
            // A child whose status is lost (reaped by someone else) proved nothing.
            if (r < 0)
                LUMORouterDebugLog(3, "(%s:%d)waitpid failed", LUMO_POS);
            if (r < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                ++failed;
            // The next child moves into position i, which is why i is not advanced here.
            pids.erase(pids.begin() + static_cast<long>(i));
        }
        if (pids.empty())
            break;
        // Checked after a full sweep, so a child that ended just in time is still judged by its
        // own status. With one child exiting 0, one exiting 1 and one hanging, the result is 2.
        if (std::chrono::steady_clock::now() >= deadline) {
            for (pid_t pid : pids) {
                LUMORouterDebugLog(3, "(%s:%d)name resolution of child %d timed out", LUMO_POS, static_cast<int>(pid));
                kill(pid, SIGKILL);
                // Collects the killed child so that it does not stay behind as a zombie. Its
                // status is not needed, since it counts as failed anyway.
                waitpid(pid, nullptr, 0);
                ++failed;
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return failed;
}

}  // namespace

int LoadNetCheckSettings()
{
    // Loaded before the probe address is checked, so the names are refreshed even when this
    // function returns -1.
    LoadFqdnList(lumo::SettingGet("wan_fqdn"));
    std::string probe = lumo::SettingGet("test_wan_ip");
    // The probe goes to ping and traceroute as an argument: only an address may go there.
    if (!BlVLIBIsIpAddr(probe.c_str()) || probe.size() >= sizeof(SZRG_TEST_WAN_IP)) {
        LUMORouterDebugLog(3, "(%s:%d)test_wan_ip=%s is not an IPv4 address", LUMO_POS, probe.c_str());
        // An address from an earlier load must not stay in use after the setting has been
        // rejected.
        SZRG_TEST_WAN_IP[0] = '\0';
        return -1;
    }
    snprintf(SZRG_TEST_WAN_IP, sizeof(SZRG_TEST_WAN_IP), "%s", probe.c_str());
    return 0;
}

int pingHost(const char *szAddress)
{
    // An address is the only argument from outside: nothing else may reach ping's options.
    if (szAddress == nullptr || !BlVLIBIsIpAddr(szAddress)) {
        LUMORouterDebugLog(3, "(%s:%d)Ping %s: not an IPv4 address", LUMO_POS, szAddress ? szAddress : "(null)");
        return LUMO_NETCHK_ERR_BAD_ADDRESS;
    }
    // Sends three requests and lets ping run for at most three seconds in all.
    std::unique_ptr<FILE, PipeCloser> stream(OpenTool(LUMO_PING_PATH, {"-c", "3", "-w", "3", szAddress}));
    if (!stream)
        return LUMO_NETCHK_ERR_FAILED;
    int code = LUMO_NETCHK_ERR_NONE;
    bool replied = false;
    char line[kLineSize];
    while (fgets(line, sizeof(line), stream.get()) != nullptr) {
        // Remembers a reply from any line, since one answer among three requests is enough to show
        // that the host is reachable.
        replied = replied || Contains(line, "bytes from");
        if ((code = ClassifyPingLine(line)) != LUMO_NETCHK_ERR_NONE)
            break;
    }
    // Closed by hand because the exit status is needed. release() gives up ownership first, or
    // PipeCloser would close the stream a second time.
    int status = VLIBCPclose(stream.release());
    if (status < 0)
        LUMORouterDebugLog(3, "(%s:%d)Ping %s got an unknown error", LUMO_POS, szAddress);
    // ping reports its own errors (no route, no permission) on standard error and exits
    // non-zero: without any answer that is no success.
    if (status != 0 && code == LUMO_NETCHK_ERR_NONE && !replied) {
        LUMORouterDebugLog(3, "(%s:%d)Ping %s got no answer, exit status %d", LUMO_POS, szAddress, status);
        code = LUMO_NETCHK_ERR_UNREACHABLE;
    }
    return code;
}

// Takes the first line of the routing table that is a default route through a gateway and copies
// its interface name. Returns -1 when there is none, with szIF left empty if the arguments were
// valid.
int getDefaultGatewayIF(char *szIF, int n)
{
    if (szIF == nullptr || n < 1)
        return -1;
    szIF[0] = '\0';
    std::string path = lumo::RootPath("/proc/net/route");
    FILE *file = fopen(path.c_str(), "re");
    if (file == nullptr) {
        int err = errno;
        LUMORouterDebugLog(3, "(%s:%d)%s (%d) Failed to open /proc/net/route, errno=[%s/%d]", LUMO_POS, LUMO_MODULE,
                           __LINE__, strerror(err), err);
        return -1;
    }
    std::unique_ptr<FILE, int (*)(FILE *)> closer(file, fclose);
    char line[kLineSize];
    if (fgets(line, sizeof(line), file) == nullptr)  // header
        return -1;
    while (fgets(line, sizeof(line), file) != nullptr) {
        char iface[64];
        unsigned long dest = 0, gateway = 0, mask = 0;
        unsigned int flags = 0;
        int refcnt = 0, use = 0, metric = 0, mtu = 0, window = 0, irtt = 0;
        // All eleven columns must convert; a line of another shape is passed over. The width 63
        // leaves room for the terminator in iface.
        if (sscanf(line, "%63s%lx%lx%X%d%d%d%lx%d%d%d", iface, &dest, &gateway, &flags, &refcnt, &use, &metric, &mask,
                   &mtu, &window, &irtt) != 11)
            continue;
        // 0x1 marks a route that is up and 0x2 one that uses a gateway. Destination and mask both
        // 0 match every address, so flags 0003 with two zero columns is accepted, while flags 0001
        // is not.
        if ((flags & 0x1) && (flags & 0x2) && dest == 0 && mask == 0) {
            snprintf(szIF, static_cast<size_t>(n), "%s", iface);
            return 0;
        }
    }
    return -1;
}

// The interface name is written before the debug markers are looked at, so szIF can hold a name
// even when an error is returned.
int checkGwIfEnable(char *szIF, int n)
{
    if (szIF == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szIF is NULL", LUMO_POS);
        return LUMO_NETCHK_ERR_FAILED;
    }
    if (getDefaultGatewayIF(szIF, n) != 0 || Trusted(LUMO_DEBUG_GWIF_MISSING)) {
        LUMORouterDebugLog(3, "(%s:%d)cant not get default gateway interface", LUMO_POS);
        return LUMO_NETCHK_ERR_NO_GATEWAY_IF;
    }
    if (!LUMONetIsIFUp(szIF) || Trusted(LUMO_DEBUG_GWIF_DOWN)) {
        LUMORouterDebugLog(3, "(%s:%d)default gateway interface is not up", LUMO_POS);
        return LUMO_NETCHK_ERR_NETWORK_DOWN;
    }
    return LUMO_NETCHK_ERR_NONE;
}

// The gateway must be known, well formed and answer a ping before its address is handed out. On
// any error the caller's buffer is left untouched.
int checkDefaultGatewaySetting(char *szOutGatewayIP, int n)
{
    if (szOutGatewayIP == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, szOutGatewayIP is NULL", LUMO_POS);
        return LUMO_NETCHK_ERR_FAILED;
    }
    char gateway[16] = {0};
    bool usable = false;
    if (LUMONetDefaultGatewayGet(gateway, sizeof(gateway)) != 0)
        LUMORouterDebugLog(3, "(%s:%d)cannot get gateway router ip", LUMO_POS);
    else if (!BlVLIBIsIpAddr(gateway) || strcmp(gateway, "0.0.0.0") == 0)
        LUMORouterDebugLog(3, "(%s:%d)error gateway router ip: %s", LUMO_POS, gateway);
    else
        usable = !Trusted(LUMO_DEBUG_GW_MISSING);
    if (!usable) {
        LUMORouterDebugLog(3, "(%s:%d)get default gateway fail", LUMO_POS);
        return LUMO_NETCHK_ERR_NO_GATEWAY_ADDRESS;
    }
    LUMORouterDebugLog(7, "(%s:%d)get default gateway ip=%s\n", LUMO_POS, gateway);
    int code = Trusted(LUMO_DEBUG_GW_NO_ANSWER) ? static_cast<int>(LUMO_NETCHK_ERR_FAILED) : pingHost(gateway);
    if (code != LUMO_NETCHK_ERR_NONE) {
        LUMORouterDebugLog(3, "(%s:%d)can't connect to default gateway", LUMO_POS);
        return code;
    }
    if (n > 0)
        snprintf(szOutGatewayIP, static_cast<size_t>(n), "%s", gateway);
    return LUMO_NETCHK_ERR_NONE;
}

int checkHasExternalIP()
{
    // The returned text belongs to this function and is released with free on every path.
    std::unique_ptr<char, void (*)(void *)> address(LUMOExternalIPGet(), free);
    if (!address || !LUMOIsExternalIP(address.get()))
        return LUMO_NETCHK_ERR_NO_EXTERNAL_IP;
    return LUMO_NETCHK_ERR_NONE;
}

int checkConnectToWAN()
{
    if (Trusted(LUMO_DEBUG_WAN_DOWN))
        return LUMO_NETCHK_ERR_FAILED;
    if (LoadNetCheckSettings() != 0)
        return LUMO_NETCHK_ERR_FAILED;
    // A failed ping does not settle the matter, since hosts and firewalls on the way may drop echo
    // requests; an external address on the device then decides.
    if (pingHost(SZRG_TEST_WAN_IP) == LUMO_NETCHK_ERR_NONE)
        return LUMO_NETCHK_ERR_NONE;
    return checkHasExternalIP();
}

int checkHopLan2Wan(LUMO_LIBLUMOPORTMAP_DETECT_WARN &warn, int nMaxRequestLevel)
{
    // Set before the first return so that the caller never reads an undefined warning.
    // ClassifyHops replaces it when both hops are private.
    warn = LUMO_LIBLUMOPORTMAP_DETECT_WARN_HOPS;
    if (nMaxRequestLevel >= MAX_REQUEST_LEVEL || nMaxRequestLevel < 1) {
        LUMORouterDebugLog(3, "(%s:%d)nMaxRequestLevel:%d, out range of MAX_REQUEST_LEVEL=%d ", LUMO_POS,
                           nMaxRequestLevel, MAX_REQUEST_LEVEL);
        return LUMO_NETCHK_ERR_FAILED;
    }
    if (LoadNetCheckSettings() != 0)
        return LUMO_NETCHK_ERR_FAILED;
    // -n keeps the hops numeric, which the parsing in ReadHops depends on, and -m limits how far
    // the trace goes.
    std::unique_ptr<FILE, PipeCloser> stream(
        OpenTool(LUMO_TRACEROUTE_PATH, {"-n", "-I", "-m", std::to_string(nMaxRequestLevel), SZRG_TEST_WAN_IP}));
    if (!stream)
        return LUMO_NETCHK_ERR_FAILED;
    std::vector<std::string> hops;
    int code = ReadHops(stream.get(), hops);
    if (code == LUMO_NETCHK_ERR_NONE && hops.size() < 2) {
        LUMORouterDebugLog(3, "(%s:%d)Can't parse traceroute output correctly, nLevel=%d", LUMO_POS,
                           static_cast<int>(hops.size()));
        code = LUMO_NETCHK_ERR_FAILED;
    } else if (code == LUMO_NETCHK_ERR_NONE) {
        code = ClassifyHops(hops, warn);
    }
    // The exit status is only logged. The verdict comes from the lines read, and ReadHops may have
    // stopped before traceroute was done.
    if (VLIBCPclose(stream.release()) != 0)
        LUMORouterDebugLog(3, "(%s:%d)traceroute %s got an unknown error, errno=0x%X", LUMO_POS, SZRG_TEST_WAN_IP,
                           VLIBCErrGet());
    return code;
}

int resolveFQDNToIP(char *dst, int n, const char *name)
{
    if (dst == nullptr || name == nullptr || n < 1)
        return -1;
    struct hostent *host = gethostbyname(name);
    if (host == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)fail to resolve FQDN:%s", LUMO_POS, name);
        return -1;
    }
    // Only the first address is used, and it must be IPv4 because inet_ntop below reads it as four
    // bytes.
    if (host->h_addrtype != AF_INET || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)fail to resolve FQDN:%s, resolve to none IP", LUMO_POS, name);
        return -1;
    }
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, host->h_addr_list[0], text, sizeof(text)) == nullptr)
        return -1;
    snprintf(dst, static_cast<size_t>(n), "%s", text);
    return 0;
}

int checkDNSSetting()
{
    if (Trusted(LUMO_DEBUG_DNS_FAIL))
        return LUMO_NETCHK_ERR_FAILED;
    // Besides testing the connection, this call fills gWANFQDNList, so it has to stay ahead of the
    // loop over the names.
    if (checkConnectToWAN() != LUMO_NETCHK_ERR_NONE)
        return LUMO_NETCHK_ERR_NO_WAN;
    std::unique_ptr<VLIBSZLIST, void (*)(VLIBSZLIST *)> servers(VLIBCSzListAlloc(1024), VLIBCSzListFree);
    if (!servers) {
        LUMORouterDebugLog(3, "(%s:%d)Fail to alloc list", LUMO_POS);
        return LUMO_NETCHK_ERR_FAILED;
    }
    VLIBSZLIST *list = servers.get();
    if (LUMONetDNSListGet(&list) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)get dns failed ", LUMO_POS);
        return LUMO_NETCHK_ERR_FAILED;
    }
    // LUMONetDNSListGet gets the address of the pointer and may change it. Releasing first keeps
    // reset from freeing the old block, which may be the very list now being adopted.
    servers.release();
    servers.reset(list);
    lumo::ChildStatusKept keepStatus;  // the resolvers' exit statuses are the answer
    std::vector<pid_t> children;
    for (const char *name : gWANFQDNList) {
        if (name[0] == '\0')
            continue;
        pid_t pid = VLIBCProcFork();
        if (pid < 0) {
            LUMORouterDebugLog(3, "(%s:%d)fork error", LUMO_POS);
            // Leaves the loop and not the function, because the children already started still
            // have to be waited for.
            break;
        }
        // ResolveInChild does not return, so the child never goes on to fork resolvers of its own.
        if (pid == 0)
            ResolveInChild(name);
        children.push_back(pid);
    }
    // One failed name is enough for LUMO_NETCHK_ERR_DNS. With no names configured there are no
    // children, the wait ends at once and the check passes.
    return WaitResolvers(children) > 0 ? LUMO_NETCHK_ERR_DNS : LUMO_NETCHK_ERR_NONE;
}
