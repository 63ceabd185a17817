// A rule's test ports: one local socket per port and the nat rule that redirects the port-check
// server's traffic for the rule's device port onto it.
#include "PortConn.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoportmap/PortList.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

int nextTestPort = 65535;

namespace portconn {

namespace {

const int kListenBacklog = 128;

struct PortsFree {
    void operator()(int *p) const { LumoFreePortsArray(p); }
};
using Ports = std::unique_ptr<int, PortsFree>;

// Expands a port text; the count, or -1 (logged with the role's name).
int ExpandPorts(Ports &out, const char *text, const char *role)
{
    int *raw = nullptr;
    int n = LumoAllocPortsArray(&raw, text);
    out.reset(raw);
    if (n < 0) {
        LUMOPFDLog(3, "(%s:%d)AllocPortsArray(%s) for %s port failed, ret=%d", LUMO_POS, text, role, n);
        return -1;
    }
    if (LumoParsePorts(raw, n, text) != n) {
        LUMOPFDLog(3, "(%s:%d)ParsePorts(%s) for %s port failed", LUMO_POS, text, role);
        return -1;
    }
    return n;
}

// Local test ports are taken downwards from nextTestPort and not used again at once: the
// device's connection tracking keeps steering an earlier test's late datagrams (the server's
// repeat) to the local port they went to, which must not be another rule's socket by then.
// Below the registered ports the count starts over at the top.
const int kLowestTestPort = 1024;

bool BindTo(int fd, int port)
{
    struct sockaddr_in sin;
    memset(&sin, 0, sizeof(sin));
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_ANY);
    sin.sin_port = htons(static_cast<uint16_t>(port));
    return bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0;
}

// Binds to the wildcard address on the highest free port at or below nextTestPort.
int BindTestPort(int fd)
{
    if (nextTestPort < kLowestTestPort || nextTestPort > 65535)
        nextTestPort = 65535;
    const int start = nextTestPort, span = 65536 - kLowestTestPort;
    for (int i = 0; i < span; ++i) {
        int p = start - i < kLowestTestPort ? start - i + span : start - i;
        if (BindTo(fd, p)) {
            nextTestPort = p > kLowestTestPort ? p - 1 : 65535;
            return p;
        }
    }
    nextTestPort = 65535;
    LUMOPFDLog(3, "(%s:%d)bind port failed", LUMO_POS);
    return -1;
}

std::string Decimal(int n)
{
    char text[16];
    snprintf(text, sizeof(text), "%d", n);
    return text;
}

// Redirects the server's traffic for the device port onto the local test port and records the
// rule for its deletion. False (logged) on failure.
bool MakePortReady(const char *protocol, int hoskPort, int localPort, const std::string &serverHost,
                   VLIBSZLIST *undo)
{
    if (hoskPort < 1 || localPort < 1) {
        LUMOPFDLog(3, "(%s:%d)Bad parameter", LUMO_POS);
        LUMOPFDLog(3, "(%s:%d)make port ready failed", LUMO_POS);
        return false;
    }
    std::string hosk = Decimal(hoskPort), local = Decimal(localPort);
    if (RunRedirectRule("-I", protocol, serverHost, hosk.c_str(), local.c_str()) < 0) {
        LUMOPFDLog(3, "(%s:%d)iptable add rule failed", LUMO_POS);
        LUMOPFDLog(3, "(%s:%d)make port ready failed", LUMO_POS);
        return false;
    }
    // The rule is in place: it must be on the undo list even if recording fails half way.
    VLIBSZLIST *list = undo;
    if (VLIBCSzListPush(&list, protocol) < 0 || VLIBCSzListPush(&list, hosk.c_str()) < 0 ||
        VLIBCSzListPush(&list, local.c_str()) < 0) {
        LUMOPFDLog(3, "(%s:%d)failed to alloc list. [0x%04X %s:%d]", LUMO_POS, VLIBC_ERR_TRIPLE);
        RunRedirectRule("-D", protocol, serverHost, hosk.c_str(), local.c_str());
        return false;
    }
    return true;
}

// Opens, binds and (TCP) listens one test socket; its descriptor and local port, or -1.
int OpenTestSocket(bool tcp, int &localPort)
{
    int fd = socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        LUMOPFDLog(3, "(%s:%d)create socket failed :%m", LUMO_POS);
        LUMOPFDLog(3, "(%s:%d)listen socket failed", LUMO_POS);
        return -1;
    }
    localPort = BindTestPort(fd);
    if (localPort < 0) {
        LUMOPFDLog(3, "(%s:%d)listen socket failed", LUMO_POS);
        close(fd);
        return -1;
    }
    if (tcp && listen(fd, kListenBacklog) != 0) {
        LUMOPFDLog(3, "(%s:%d)listen socket failed :%m", LUMO_POS);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

bool IsTcp(const char *protocol) { return strcasecmp(protocol, "tcp") == 0; }
bool IsUdp(const char *protocol) { return strcasecmp(protocol, "udp") == 0; }

void CloseRecordSockets(PortTestRecord &record)
{
    for (int k = 0; k < LUMO_PF_MAX_PORT_NUM && record.rgSocket[k] != LUMO_PF_SLOT_FREE; ++k) {
        if (record.rgSocket[k] >= 0) {
            close(record.rgSocket[k]);
            record.rgSocket[k] = LUMO_PF_SLOT_ANSWERED;
        }
    }
}

DevicePortSet DevicePorts(LUMO_PF_CONF *rule)
{
    DevicePortSet ports;
    const char *hoskText = VLIBCSzHashGetValue(rule->pHash, "s_port");
    const char *protocol = VLIBCSzHashGetValue(rule->pHash, "protocol name");
    if (hoskText == nullptr || protocol == nullptr)
        return ports;
    std::string name = protocol;
    for (char &c : name)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    // Only texts of a port list's characters: anything else is refused (and logged) when the
    // rule's test ports are made, and needs no batch of its own.
    if (*hoskText == '\0' || strspn(hoskText, "0123456789,-") != strlen(hoskText))
        return ports;
    int *raw = nullptr;
    int n = LumoAllocPortsArray(&raw, hoskText);
    Ports hosk(raw);
    if (n <= 0 || LumoParsePorts(raw, n, hoskText) != n)
        return ports;
    for (int k = 0; k < n; ++k)
        ports.insert({name, raw[k]});
    return ports;
}

std::unique_ptr<PortTestRecord> MakeTestPorts(LUMO_PF_CONF *rule, const std::string &serverHost, VLIBSZLIST *undo)
{
    const char *routerText = VLIBCSzHashGetValue(rule->pHash, "r_port");
    const char *hoskText = VLIBCSzHashGetValue(rule->pHash, "s_port");
    const char *protocol = VLIBCSzHashGetValue(rule->pHash, "protocol name");
    if (routerText == nullptr || hoskText == nullptr || protocol == nullptr) {
        LUMOPFDLog(3, "(%s:%d)Error rule", LUMO_POS);
        return nullptr;
    }
    Ports routerPorts, hoskPorts;
    int nRouter = ExpandPorts(routerPorts, routerText, "router");
    if (nRouter < 0)
        return nullptr;
    int nHosk = ExpandPorts(hoskPorts, hoskText, "hosk");
    if (nHosk < 0)
        return nullptr;
    if (nRouter != nHosk) {
        LUMOPFDLog(3, "(%s:%d)Error, router port numbers (%d) not equal hosk port numbers (%d)", LUMO_POS, nRouter,
                   nHosk);
        return nullptr;
    }
    std::unique_ptr<PortTestRecord> record(new (std::nothrow) PortTestRecord);
    if (!record) {
        LUMOPFDLog(3, "(%s:%d)malloc failed", LUMO_POS);
        return nullptr;
    }
    snprintf(record->szRuleID, sizeof(record->szRuleID), "%s", rule->szSection);
    snprintf(record->szProtocol, sizeof(record->szProtocol), "%s", protocol);
    record->pNext = nullptr;
    for (int k = 0; k < LUMO_PF_MAX_PORT_NUM; ++k) {
        record->rgSocket[k] = LUMO_PF_SLOT_FREE;
        record->rgRouterPort[k] = 0;
    }
    const bool tcp = IsTcp(protocol);
    for (int k = 0; k < nRouter; ++k) {
        if (k >= LUMO_PF_MAX_PORT_NUM) {
            LUMOPFDLog(3, "(%s:%d)nFd=%d out of LUMO_PF_MAX_PORT_NUM", LUMO_POS, k);
            CloseRecordSockets(*record);
            return nullptr;
        }
        int localPort = 0;
        int fd = OpenTestSocket(tcp, localPort);
        if (fd < 0 || !MakePortReady(protocol, hoskPorts.get()[k], localPort, serverHost, undo)) {
            if (fd >= 0)
                close(fd);
            CloseRecordSockets(*record);
            return nullptr;
        }
        record->rgSocket[k] = fd;
        record->rgRouterPort[k] = routerPorts.get()[k];
    }
    return record;
}

}  // namespace portconn
