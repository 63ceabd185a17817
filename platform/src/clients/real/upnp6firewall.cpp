// The router's IPv6 firewall control (WANIPv6FirewallControl): found by an SSDP search over
// IPv6 that counts only the IPv6 gateway's answers, then asked over the device's global address,
// since routers open pinholes only for the address that asks.
#include "UpnpSession.hpp"

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/UniqueFd.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumoupnp6.h"

#include "CallDeadline.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace lumo {
namespace upnp {

namespace {

const char kFirewallService[] = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
const char kRouteFile[] = "/proc/net/ipv6_route";
// Description URLs the IPv6 search found, by gateway and interface: sections "GATEWAY IFNAME".
const char kRememberedFile[] = "/var/lib/portforward/upnp6_gateways.conf";
// The window bounds the whole search. With a resend after every 300 ms, requests go out at about
// 0, 300, 600, 900 and 1200 ms, so one lost datagram does not fail the search.
const int kSearchWindowMs = 1500;
const int kResendAfterMs = 300;
const size_t kMaxRouteFileBytes = 256 * 1024;

using Socket = lumo::UniqueFd;

// addr has no initial value and means something only once GlobalAddress has returned true.
// prefixLen is in bits, 0 to 128.
struct Address6 {
    struct in6_addr addr;
    int prefixLen = 0;
};

// Works by exclusion: an address that is in none of the listed ranges counts as global.
// StartSession applies it to the local end of the connection too, not just to the interface's
// address.
bool IsGlobal(const struct in6_addr &a)
{
    if (IN6_IS_ADDR_UNSPECIFIED(&a) || IN6_IS_ADDR_LOOPBACK(&a) || IN6_IS_ADDR_LINKLOCAL(&a) ||
        IN6_IS_ADDR_SITELOCAL(&a) || IN6_IS_ADDR_MULTICAST(&a) || IN6_IS_ADDR_V4MAPPED(&a))
        return false;
    // Clearing the lowest bit covers both halves of the range with one comparison: 0xFD & 0xFE
    // gives 0xFC and is refused, while 0x20 stays 0x20 and passes.
    return (a.s6_addr[0] & 0xFE) != 0xFC;  // unique local fc00::/7 is not reachable from the internet
}

// Counts the one bits of the netmask, which equals the prefix length because the ones are
// contiguous: ffff:ffff:ffff:ffff:: has eight bytes of eight ones, so 64.
int PrefixLength(const struct sockaddr *mask)
{
    // Without a usable mask the strictest length is assumed: with 128 bits, SamePrefix matches
    // nothing but the interface's own address.
    if (mask == nullptr || mask->sa_family != AF_INET6)
        return 128;
    const unsigned char *b = reinterpret_cast<const struct sockaddr_in6 *>(mask)->sin6_addr.s6_addr;
    int bits = 0;
    for (int i = 0; i < 16; ++i)
        bits += __builtin_popcount(b[i]);
    return bits;
}

// The interface's first global IPv6 address, with its on-link prefix length.
bool GlobalAddress(const char *szIfName, Address6 &out)
{
    struct ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0)
        return false;
    // Frees the list on every way out, including the return from inside the loop. It is set up
    // only after getifaddrs succeeded, since a failed call leaves no list to free.
    std::unique_ptr<struct ifaddrs, void (*)(struct ifaddrs *)> guard(list, freeifaddrs);
    for (struct ifaddrs *i = list; i != nullptr; i = i->ifa_next) {
        // getifaddrs lists one entry per address, and ifa_addr is null for an entry without one,
        // so that test has to come before the family is read.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET6 || strcmp(i->ifa_name, szIfName) != 0)
            continue;
        const struct in6_addr &a = reinterpret_cast<const struct sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
        if (!IsGlobal(a))
            continue;
        // The address is copied out because `a` refers into the list, which the guard frees on
        // return.
        out.addr = a;
        out.prefixLen = PrefixLength(i->ifa_netmask);
        return true;
    }
    return false;
}

// Reads the form the kernel's routing table uses: 32 hex digits without colons, most significant
// byte first, so "fe80...01" puts 0xfe in byte 0 and 0x01 in byte 15. When it returns false, out
// may be partly written.
bool ParseHex128(const std::string &hex, struct in6_addr &out)
{
    if (hex.size() != 32)
        return false;
    for (int i = 0; i < 16; ++i) {
        char byte[3] = {hex[2 * i], hex[2 * i + 1], '\0'};
        char *end = nullptr;
        unsigned long v = strtoul(byte, &end, 16);
        // strtoul stops at the first character that is no hex digit, so anything but the
        // terminator here means a bad pair, such as "0g".
        if (*end != '\0')
            return false;
        out.s6_addr[i] = static_cast<unsigned char>(v);
    }
    return true;
}

// The next hop of the IPv6 default route on the interface, from the routing table.
bool DefaultGateway6(const char *szIfName, struct in6_addr &gateway)
{
    // A /proc file reports no size: read it in pieces, up to a cap.
    std::unique_ptr<FILE, int (*)(FILE *)> f(fopen(RootPath(kRouteFile).c_str(), "re"), fclose);
    if (!f)
        return false;
    std::string text;
    char buf[4096];
    size_t n;
    // The size is tested before each read, so the text can pass the cap by less than one buffer.
    while (text.size() < kMaxRouteFileBytes && (n = fread(buf, 1, sizeof(buf), f.get())) > 0)
        text.append(buf, n);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        // A last line without a newline moves pos to the end of the text, which ends the loop
        // after that line.
        pos = end == std::string::npos ? text.size() : end + 1;
        char dest[33] = {0}, nexthop[33] = {0}, iface[IF_NAMESIZE + 1] = {0};
        unsigned destLen = 0;
        // The widths are one less than the buffers, leaving room for the terminator. Suppressed
        // fields (source, its prefix length, metric, counters and flags) are not counted, so a
        // complete line yields 4.
        if (sscanf(line.c_str(), "%32s %x %*32s %*x %32s %*x %*x %*x %*x %16s", dest, &destLen, nexthop, iface) != 4)
            continue;
        struct in6_addr d, hop;
        // A default route has prefix length 0 and an all-zero destination. An all-zero next hop
        // means a route without a gateway, so it is skipped. The first match in table order wins;
        // metrics are not compared.
        if (destLen != 0 || strcmp(iface, szIfName) != 0 || !ParseHex128(dest, d) || !IN6_IS_ADDR_UNSPECIFIED(&d) ||
            !ParseHex128(nexthop, hop) || IN6_IS_ADDR_UNSPECIFIED(&hop))
            continue;
        gateway = hop;
        return true;
    }
    return false;
}

// Gives the same text for the same address each time, which RememberedKey relies on to find its
// section again. INET6_ADDRSTRLEN holds the longest form.
std::string Text(const struct in6_addr &a)
{
    char text[INET6_ADDRSTRLEN] = {0};
    inet_ntop(AF_INET6, &a, text, sizeof(text));
    return text;
}

// Compares whole bytes first and then the bits left over: for 60 bits, seven full bytes and then
// the upper four bits of the eighth. With 0 bits every pair matches.
bool SamePrefix(const struct in6_addr &a, const struct in6_addr &b, int bits)
{
    for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
        // For a remainder of 4 bits, 0xFF << 4 is 0xFF0, and the cast keeps the low byte, 0xF0.
        unsigned char mask = bits >= 8 ? 0xFF : static_cast<unsigned char>(0xFF << (8 - bits));
        if ((a.s6_addr[i] & mask) != (b.s6_addr[i] & mask))
            return false;
    }
    return true;
}

// A description URL the gateway named: it must point at the gateway itself or at an address of
// the interface's own network (the router's global LAN address), never elsewhere.
bool AcceptableHost(const std::string &url, const struct in6_addr &gateway, const Address6 &own)
{
    // The host must be a literal IPv6 address. inet_pton refuses names, so a description URL can't
    // send the device to whatever a name resolves to.
    HttpUrl parsed;
    struct in6_addr host;
    if (!ParseHttpUrl(url, parsed) || inet_pton(AF_INET6, parsed.host.c_str(), &host) != 1)
        return false;
    // The exact match comes first because a link-local gateway address would fail IsGlobal.
    // Otherwise the prefix decides: with an own address of 2001:db8:1:2::10/64, the host
    // 2001:db8:1:2::1 is accepted and 2001:db8:1:3::1 is not.
    return memcmp(&host, &gateway, sizeof(host)) == 0 || (IsGlobal(host) && SamePrefix(host, own.addr, own.prefixLen));
}

// A UDP socket on the first free port of the search range (the one the discovery openings cover).
int OpenSearchSocket6(unsigned ifIndex)
{
    // Each port gets a fresh socket, because a failure may come after bind and a bound socket
    // can't move to the next port. When socket() itself fails, another port would not help, so the
    // loop gives up.
    for (int port = LUMO_UPNP_SEARCH_PORT_LOW; port <= LUMO_UPNP_SEARCH_PORT_HIGH; ++port) {
        int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        struct sockaddr_in6 sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin6_family = AF_INET6;
        sin.sin6_port = htons(static_cast<uint16_t>(port));
        int on = 1, hops = 2;
        // IPV6_V6ONLY must be set before bind. It keeps this socket off the IPv4 side of the port,
        // so an IPv4 search, which uses the same range, can hold the same port number at the same
        // time.
        if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof(on)) == 0 &&
            bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0 &&
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &ifIndex, sizeof(ifIndex)) == 0 &&
            setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, &hops, sizeof(hops)) == 0)
            return fd;
        close(fd);
    }
    return -1;
}

// The result of sendto is not looked at: Search6 sends again while its window lasts, and a search
// that never gets out ends like one without an answer.
void SendSearch6(int fd, unsigned ifIndex)
{
    std::string request = std::string("M-SEARCH * HTTP/1.1\r\nHOST: [FF02::C]:1900\r\nST: ") + kFirewallService +
                          "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n";
    struct sockaddr_in6 to;
    memset(&to, 0, sizeof(to));
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(1900);
    // ff02::c is a link-local group that exists on every link, so the scope id has to say which
    // interface is meant.
    to.sin6_scope_id = ifIndex;
    inet_pton(AF_INET6, "ff02::c", &to.sin6_addr);
    sendto(fd, request.data(), request.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
}

// The LOCATION header of an SSDP answer, or "".
std::string LocationOf(const std::string &datagram)
{
    // Splits at line feeds alone, so answers with bare "\n" endings are read too; the "\r" of a
    // normal ending is trimmed with the trailing blanks. The first LOCATION line decides.
    size_t pos = 0;
    while (pos < datagram.size()) {
        size_t end = datagram.find('\n', pos);
        std::string line = datagram.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
        pos = end == std::string::npos ? datagram.size() : end + 1;
        if (line.size() > 9 && strncasecmp(line.c_str(), "LOCATION:", 9) == 0) {
            size_t b = line.find_first_not_of(" \t", 9);
            size_t e = line.find_last_not_of(" \t\r");
            return b == std::string::npos ? std::string() : line.substr(b, e - b + 1);
        }
    }
    return std::string();
}

// Searches for the firewall service; the first acceptable LOCATION from the gateway, or "".
std::string Search6(unsigned ifIndex, const struct in6_addr &gateway, const Address6 &own)
{
    Socket sock(OpenSearchSocket6(ifIndex));
    if (sock.get() < 0) {
        LUMORouterDebugLog(3, "(%s:%d)no IPv6 search socket: %s", LUMO_POS, strerror(errno));
        return std::string();
    }
    Deadline window(kSearchWindowMs);
    // Starting at the resend interval makes the first pass send at once, so the loop needs no
    // separate first request.
    int sinceSend = kResendAfterMs;
    while (!window.Passed()) {
        if (sinceSend >= kResendAfterMs) {
            SendSearch6(sock.get(), ifIndex);
            sinceSend = 0;
        }
        int wait = std::min(window.LeftMs(), kResendAfterMs - sinceSend);
        struct pollfd p = {sock.get(), POLLIN, 0};
        auto before = std::chrono::steady_clock::now();
        int ready = poll(&p, 1, wait);
        // Adds the time poll really took, not the time asked for, since an answer ends the wait
        // early. After an ignored answer at 120 ms, the next request is still due 180 ms later, so
        // chatty neighbours can't put off the resend.
        sinceSend += static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - before)
                                          .count());
        if (ready <= 0)
            continue;
        char buf[2048];
        struct sockaddr_in6 from;
        socklen_t len = sizeof(from);
        ssize_t n = recvfrom(sock.get(), buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &len);
        if (n <= 0 || from.sin6_family != AF_INET6)
            continue;
        // Only the 16 address bytes are compared, not port or scope. The router must therefore
        // answer from the very address that the default route names as next hop.
        if (memcmp(&from.sin6_addr, &gateway, sizeof(gateway)) != 0) {
            LUMORouterDebugLog(7, "(%s:%d)IPv6 search: answer of %s ignored, the gateway is %s", LUMO_POS,
                               Text(from.sin6_addr).c_str(), Text(gateway).c_str());
            continue;
        }
        std::string location = LocationOf(std::string(buf, static_cast<size_t>(n)));
        // The first acceptable URL ends the search without waiting out the window. An unacceptable
        // one is logged and the search goes on, as a later answer may name a better address.
        if (AcceptableHost(location, gateway, own))
            return location;
        LUMORouterDebugLog(4, "(%s:%d)IPv6 search: the gateway named '%s', which is not on the interface's network",
                           LUMO_POS, location.c_str());
    }
    return std::string();
}

// The interface is part of the key because link-local gateway addresses repeat between networks:
// fe80::1 on eth0 and fe80::1 on eth1 can be two routers.
std::string RememberedKey(const struct in6_addr &gateway, const char *szIfName)
{
    return Text(gateway) + " " + szIfName;
}

// A file that can't be read, a missing section and a missing key all give "", which StartSession
// takes as a reason to search. The URL is returned unchecked; the caller must pass it through
// AcceptableHost.
std::string RememberedUrl(const std::string &key)
{
    SectionFileData data;
    if (ReadSectionFile(kRememberedFile, data) != ReadResult::Ok)
        return std::string();
    for (const Section &s : data.sections)
        if (s.name == key)
            for (const auto &kv : s.keys)
                if (kv.first == "url")
                    return kv.second;
    return std::string();
}

// Reads the file, changes one section and writes everything back, so the entries of other gateways
// and interfaces are kept.
void RememberUrl(const std::string &key, const std::string &url)
{
    SectionFileData data;
    ReadSectionFile(kRememberedFile, data);
    for (Section &s : data.sections)
        if (s.name == key) {
            s.keys = {{"url", url}};
            WriteSectionFile(kRememberedFile, data);
            return;
        }
    data.sections.push_back(Section{key, {{"url", url}}});
    WriteSectionFile(kRememberedFile, data);
}

// Hands its code back unchanged so that callers can set the reason and return in one statement. A
// null or empty buffer means the reason is not wanted; a long reason is cut to fit.
int Unavailable(int code, char *szWhy, int nWhySize, const std::string &why)
{
    if (szWhy != nullptr && nWhySize > 0)
        snprintf(szWhy, static_cast<size_t>(nWhySize), "%s", why.c_str());
    return code;
}

// Both parts are needed for a call: the service type names the action's service and the control
// URL is where it is posted. LoadDescription zeroes the data before parsing, so an absent service
// shows as an empty type.
bool HasFirewallService(const Session &session)
{
    return session.data.IPv6FC.servicetype[0] != '\0' && session.urls.controlURL_6FC != nullptr &&
           session.urls.controlURL_6FC[0] != '\0';
}

// Loads the description at url into the session and points the session at the firewall service.
int LoadFirewall(const std::string &url, Session &session, std::string &lanAddr)
{
    std::string descXml;
    // The loader also requires a WAN connection service in the description, and may ask it for its
    // status, before the firewall service is looked at here.
    int r = LoadGatewayFromUrl(url, session, lanAddr, descXml);
    if (r != 0)
        return r;
    if (!HasFirewallService(session))
        return LUMO_UPNP_ERR_BAD_ANSWER;
    // Set only on success, because StartSession may call this again with the same session after a
    // remembered URL failed, and that second load must start out on the connection service.
    session.serviceControlUrl = session.urls.controlURL_6FC;
    session.serviceType = session.data.IPv6FC.servicetype;
    return 0;
}

// The IP protocol numbers, which AddPinhole takes in place of names. Null and any other name give
// 0, which LUMOUpnp6PinholeAdd refuses.
int ProtocolNumber(const char *szProtocol)
{
    if (szProtocol != nullptr && strcasecmp(szProtocol, "tcp") == 0)
        return 6;
    if (szProtocol != nullptr && strcasecmp(szProtocol, "udp") == 0)
        return 17;
    return 0;
}

// Keeps the lease between 1 and LUMO_UPNP6_MAX_LEASE: 0 and negative values become 1 second,
// larger ones the maximum.
int ClampLease(int seconds) { return seconds < 1 ? 1 : seconds > LUMO_UPNP6_MAX_LEASE ? LUMO_UPNP6_MAX_LEASE : seconds; }

// Checks IDs from the router and from callers alike. Digits only, so "42" passes and "-1" does
// not, and short enough that the ID and its terminator fit in LUMO_UPNP6_UNIQUE_ID_SIZE bytes.
bool ValidId(const char *szUniqueId)
{
    if (szUniqueId == nullptr || szUniqueId[0] == '\0' || strlen(szUniqueId) >= LUMO_UPNP6_UNIQUE_ID_SIZE)
        return false;
    for (const char *c = szUniqueId; *c; ++c)
        if (*c < '0' || *c > '9')
            return false;
    return true;
}

// Inbound pinholes need the firewall on (else there is nothing to open) and allowing them.
int CheckFirewallStatus(LUMO_UPnP_t *pUpnp, Session &session, char *szWhy, int nWhySize)
{
    SoapValues values;
    int r = SoapCall(pUpnp, session, "GetFirewallStatus", {}, &values);
    // Every failure of the call becomes LUMO_UPNP6_NO_SERVICE; the underlying result survives only
    // in the reason text.
    if (r != 0)
        return Unavailable(LUMO_UPNP6_NO_SERVICE, szWhy, nWhySize,
                           "the router does not answer GetFirewallStatus (" + std::string(ResultText(r)) + ")");
    if (values["FirewallEnabled"] == "0")
        return Unavailable(LUMO_UPNP6_DISALLOWED, szWhy, nWhySize,
                           "the router's IPv6 firewall is off: nothing needs opening");
    // Anything but "1" refuses, including an answer that lacks the value. A missing
    // FirewallEnabled, by contrast, does not stop the check above.
    if (values["InboundPinholeAllowed"] != "1")
        return Unavailable(LUMO_UPNP6_DISALLOWED, szWhy, nWhySize, "the router allows no inbound IPv6 pinholes");
    return 0;
}

// Goes from local facts to network traffic: address and default route are checked before anything
// is sent. Returns 0 with the session pointed at the firewall service, or a LUMO_UPNP6_* code with
// the reason in szWhy.
int StartSession(const char *szIfName, LUMO_UPnP_t *pUpnp, Session &session, std::string &lanAddr, char *szWhy,
                 int nWhySize)
{
    Address6 own;
    if (!GlobalAddress(szIfName, own))
        return Unavailable(LUMO_UPNP6_NO_ADDRESS, szWhy, nWhySize,
                           std::string("the device has no global IPv6 address on ") + szIfName);
    struct in6_addr gateway;
    if (!DefaultGateway6(szIfName, gateway))
        return Unavailable(LUMO_UPNP6_NO_GATEWAY, szWhy, nWhySize, std::string("no IPv6 default route on ") + szIfName);
    unsigned ifIndex = if_nametoindex(szIfName);
    std::string key = RememberedKey(gateway, szIfName);
    std::string url = RememberedUrl(key);
    // Evaluated left to right, so a remembered URL is contacted only after it passes
    // AcceptableHost again; the interface's prefix may have changed since it was stored. Any
    // failure falls through to a search.
    if (url.empty() || !AcceptableHost(url, gateway, own) || LoadFirewall(url, session, lanAddr) != 0) {
        url = Search6(ifIndex, gateway, own);
        if (url.empty())
            return Unavailable(LUMO_UPNP6_NO_SERVICE, szWhy, nWhySize,
                               "the IPv6 gateway " + Text(gateway) + " answered no search for " + kFirewallService);
        int r = LoadFirewall(url, session, lanAddr);
        if (r != 0)
            return Unavailable(LUMO_UPNP6_NO_SERVICE, szWhy, nWhySize,
                               url + " offers no IPv6 firewall control (" + ResultText(r) + ")");
        // Stored only after the description loaded, so a URL that offers no firewall control is
        // not remembered.
        RememberUrl(key, url);
    }
    // lanAddr is the local end of the connection that read the description. It becomes
    // InternalClient in AddPinhole, so a link-local one, as when the URL names a link-local
    // gateway, can't be used.
    struct in6_addr local;
    if (inet_pton(AF_INET6, lanAddr.c_str(), &local) != 1 || !IsGlobal(local))
        return Unavailable(LUMO_UPNP6_NO_SERVICE, szWhy, nWhySize,
                           "the router's IPv6 control at " + url + " is not reached from a global address");
    return CheckFirewallStatus(pUpnp, session, szWhy, nWhySize);
}

}  // namespace

}  // namespace upnp
}  // namespace lumo

using lumo::upnp::Session;

// Returns 0, -1 for a bad parameter or lack of memory, or a code from StartSession; szWhy is
// written only in that last case. The record must be zeroed or set up earlier, as blInit is read
// first.
extern "C" int LUMOUpnp6Init(const char *szIfName, LUMO_UPnP_t *pUpnp, char *szWhy, int nWhySize)
{
    if (szIfName == nullptr || szIfName[0] == '\0' || pUpnp == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter", LUMO_POS);
        return -1;
    }
    // The old session has to be freed before the memset wipes the only pointer to it.
    if (pUpnp->blInit)
        LUMOUpnpCleanup(pUpnp);
    memset(pUpnp, 0, sizeof(*pUpnp));
    std::unique_ptr<Session> session(new (std::nothrow) Session());
    if (!session) {
        LUMORouterDebugLog(3, "(%s:%d)out of memory", LUMO_POS);
        return -1;
    }
    session->deadlineMs = lumo::RouterCallDeadlineMs();
    // The record holds the session while the firewall status is asked, so the call is counted.
    pUpnp->pPriv = session.get();
    pUpnp->blInit = 1;
    std::string lanAddr;
    int r = lumo::upnp::StartSession(szIfName, pUpnp, *session, lanAddr, szWhy, nWhySize);
    // The unique_ptr still owns the session, so the record lets go of it before a failure return
    // destroys it. Otherwise a later LUMOUpnpCleanup would delete it a second time.
    pUpnp->pPriv = nullptr;
    pUpnp->blInit = 0;
    if (r != 0)
        return r;
    snprintf(pUpnp->szLanAddr, sizeof(pUpnp->szLanAddr), "%s", lanAddr.c_str());
    snprintf(pUpnp->szDescURL, sizeof(pUpnp->szDescURL), "%s", session->gateway.c_str());
    // Ownership passes to the record here, and LUMOUpnpCleanup deletes the session.
    pUpnp->pPriv = session.release();
    pUpnp->blInit = 1;
    return 0;
}

extern "C" int LUMOUpnp6PinholeAdd(LUMO_UPnP_t *pUpnp, int nPort, const char *szProtocol, int nLeaseSeconds,
                                   char *szUniqueId, int nIdSize)
{
    Session *session = lumo::upnp::SessionOf(pUpnp);
    int protocol = lumo::upnp::ProtocolNumber(szProtocol);
    // The minimum nIdSize matches the limit in ValidId, so an accepted ID is never cut when it is
    // copied out.
    if (session == nullptr || !lumo::upnp::ValidPort(nPort) || protocol == 0 || szUniqueId == nullptr ||
        nIdSize < LUMO_UPNP6_UNIQUE_ID_SIZE) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter or IPv6 firewall client not initialised", LUMO_POS);
        return -1;
    }
    // Emptied before the call so that a failure from here on leaves no stale ID with the caller.
    szUniqueId[0] = '\0';
    lumo::upnp::SoapValues values;
    int r = lumo::upnp::SoapCall(pUpnp, *session, "AddPinhole",
                                 {{"RemoteHost", ""},
                                  {"RemotePort", "0"},
                                  {"InternalClient", pUpnp->szLanAddr},
                                  {"InternalPort", std::to_string(nPort)},
                                  {"Protocol", std::to_string(protocol)},
                                  {"LeaseTime", std::to_string(lumo::upnp::ClampLease(nLeaseSeconds))}},
                                 &values);
    if (r != 0)
        return r;
    // A missing UniqueID reads as an empty string, which ValidId refuses, so a successful call
    // without an ID is still reported as a bad answer.
    const std::string &id = values["UniqueID"];
    if (!lumo::upnp::ValidId(id.c_str())) {
        LUMORouterDebugLog(3, "(%s:%d)AddPinhole answered the unusable UniqueID '%.40s'", LUMO_POS, id.c_str());
        return lumo::upnp::Remember(pUpnp, LUMO_UPNP_ERR_BAD_ANSWER);
    }
    snprintf(szUniqueId, static_cast<size_t>(nIdSize), "%s", id.c_str());
    return 0;
}

// Takes the ID that LUMOUpnp6PinholeAdd gave out. The lease is clamped in the same way as there,
// and no answer values are wanted, only the result.
extern "C" int LUMOUpnp6PinholeUpdate(LUMO_UPnP_t *pUpnp, const char *szUniqueId, int nLeaseSeconds)
{
    Session *session = lumo::upnp::SessionOf(pUpnp);
    if (session == nullptr || !lumo::upnp::ValidId(szUniqueId)) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter or IPv6 firewall client not initialised", LUMO_POS);
        return -1;
    }
    return lumo::upnp::SoapCall(
        pUpnp, *session, "UpdatePinhole",
        {{"UniqueID", szUniqueId}, {"NewLeaseTime", std::to_string(lumo::upnp::ClampLease(nLeaseSeconds))}}, nullptr);
}

// The ID is checked before it goes into the request, so an empty or non-numeric one fails with -1
// and no call is made.
extern "C" int LUMOUpnp6PinholeDelete(LUMO_UPnP_t *pUpnp, const char *szUniqueId)
{
    Session *session = lumo::upnp::SessionOf(pUpnp);
    if (session == nullptr || !lumo::upnp::ValidId(szUniqueId)) {
        LUMORouterDebugLog(3, "(%s:%d)bad parameter or IPv6 firewall client not initialised", LUMO_POS);
        return -1;
    }
    return lumo::upnp::SoapCall(pUpnp, *session, "DeletePinhole", {{"UniqueID", szUniqueId}}, nullptr);
}
