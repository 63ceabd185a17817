// Finding the gateway: an SSDP search from the gateway interface in which only the default
// gateway's answers count and that ends as soon as it answers, or a description URL (the setting,
// or the one remembered from the last discovery). The description is read once, bounded, and
// parsed by miniupnpc.
#include "UpnpSession.hpp"

#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/UniqueFd.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"

#include <miniupnpc/igd_desc_parse.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace lumo {
namespace upnp {

namespace {

// Long enough for a router busy with other work; the search ends early when the gateway answers.
const int kDiscoveryWindowMs = 2000;
// A search is sent again when nothing answered this soon (datagrams get lost).
const int kResendAfterMs = 300;
const unsigned char kSearchTtl = 2;
const size_t kMaxCandidates = 4;
const char *const kSearchTargets[] = {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                                      "urn:schemas-upnp-org:device:InternetGatewayDevice:2"};
// Description URLs that discovery found, by gateway and interface: sections "GATEWAY IFNAME",
// key "url".
const char *const kRememberedFile = "/var/lib/portforward/upnp_gateways.conf";

using Socket = lumo::UniqueFd;

bool HasConnectionService(const Session &session)
{
    return session.data.first.servicetype[0] != '\0' && session.urls.controlURL != nullptr &&
           session.urls.controlURL[0] != '\0';
}

// The interface's IPv4 address: the search is sent from, and answered to, that address.
bool InterfaceAddress(const char *szIfName, std::string &addr)
{
    LUMO_NET_IF_INFO info;
    if (LUMONetIFGetInfoEx(szIfName, 0, &info) != 0)
        return false;
    addr = info.szIP;
    return true;
}

std::string DefaultGateway()
{
    char gateway[64] = {0};
    return LUMONetDefaultGatewayGet(gateway, sizeof(gateway)) == 0 ? gateway : "";
}

// A UDP socket on the first free port of the search range, which the discovery firewall rules
// open for the answers. No SO_REUSEADDR: two searches never share a port.
int OpenSearchSocket(const struct in_addr &ifAddr, int &port)
{
    for (port = LUMO_UPNP_SEARCH_PORT_LOW; port <= LUMO_UPNP_SEARCH_PORT_HIGH; ++port) {
        int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return -1;
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof(sin));
        sin.sin_family = AF_INET;
        sin.sin_port = htons(static_cast<uint16_t>(port));
        sin.sin_addr = ifAddr;
        unsigned char ttl = kSearchTtl;
        if (bind(fd, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifAddr, sizeof(ifAddr)) == 0 &&
            setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof(ttl)) == 0)
            return fd;
        close(fd);
    }
    return -1;
}

void SendSearches(int fd)
{
    struct sockaddr_in to;
    memset(&to, 0, sizeof(to));
    to.sin_family = AF_INET;
    to.sin_port = htons(1900);
    inet_pton(AF_INET, "239.255.255.250", &to.sin_addr);
    for (const char *target : kSearchTargets) {
        std::string msg = std::string("M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\nST: ") + target +
                          "\r\nMAN: \"ssdp:discover\"\r\nMX: 1\r\n\r\n";
        sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<struct sockaddr *>(&to), sizeof(to));
    }
}

// The LOCATION of an SSDP answer, or "".
std::string Location(const std::string &datagram)
{
    size_t pos = 0;
    while ((pos = datagram.find("\r\n", pos)) != std::string::npos) {
        pos += 2;
        if (strncasecmp(datagram.c_str() + pos, "LOCATION:", 9) != 0)
            continue;
        size_t end = datagram.find("\r\n", pos);
        std::string value = datagram.substr(pos + 9, end == std::string::npos ? std::string::npos : end - pos - 9);
        size_t first = value.find_first_not_of(" \t");
        size_t last = value.find_last_not_of(" \t");
        return first == std::string::npos ? std::string() : value.substr(first, last - first + 1);
    }
    return std::string();
}

bool HostIs(const std::string &url, const std::string &address)
{
    HttpUrl parsed;
    return !address.empty() && ParseHttpUrl(url, parsed) && parsed.host == address;
}

// The description URL to read for an SSDP answer of the gateway, or "" when there is none. The
// answer decides where the device connects to, so a LOCATION naming another host (another LAN
// device, a mesh node) is read from the gateway's own address instead, on the same port and path.
std::string GatewayLocation(const std::string &location, const std::string &gateway)
{
    HttpUrl parsed;
    if (!ParseHttpUrl(location, parsed)) {
        LUMORouterDebugLog(4, "(%s:%d)the gateway's SSDP answer names LOCATION %s, not an http URL with an address",
                           LUMO_POS, location.c_str());
        return std::string();
    }
    if (parsed.host == gateway)
        return location;
    std::string url = "http://" + gateway + ":" + std::to_string(parsed.port) + parsed.path;
    LUMORouterDebugLog(4, "(%s:%d)the gateway's SSDP answer names LOCATION %s on another host: reading %s instead",
                       LUMO_POS, location.c_str(), url.c_str());
    return url;
}

// Only the gateway's answers count: another UPnP device on the LAN is never taken as the router.
// Each ignored sender is logged once.
bool FromGateway(const char *source, const std::string &gateway, std::vector<std::string> &ignored)
{
    if (gateway == source)
        return true;
    if (std::find(ignored.begin(), ignored.end(), source) == ignored.end()) {
        ignored.push_back(source);
        LUMORouterDebugLog(6, "(%s:%d)ignoring the SSDP answer of %s: not the gateway %s", LUMO_POS, source,
                           gateway.c_str());
    }
    return false;
}

// Description URLs the gateway's answers offer; the search ends when one names the gateway itself.
std::vector<std::string> Search(int fd, const std::string &gateway)
{
    std::vector<std::string> found;
    std::vector<std::string> ignored;
    Deadline window(kDiscoveryWindowMs);
    SendSearches(fd);
    bool resent = false;
    while (!window.Passed()) {
        int wait = window.LeftMs();
        if (!resent && found.empty())
            wait = std::min(wait, std::max(1, kResendAfterMs - (kDiscoveryWindowMs - window.LeftMs())));
        struct pollfd p = {fd, POLLIN, 0};
        int r = poll(&p, 1, wait);
        if (r == 0 && !resent && found.empty()) {
            SendSearches(fd);
            resent = true;
        }
        if (r <= 0)
            continue;
        char buf[2048];
        struct sockaddr_in from;
        socklen_t fromLen = sizeof(from);
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, reinterpret_cast<struct sockaddr *>(&from), &fromLen);
        if (n <= 0)
            continue;
        char source[INET_ADDRSTRLEN] = {0};
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof(source));
        if (!FromGateway(source, gateway, ignored))
            continue;
        std::string location = Location(std::string(buf, static_cast<size_t>(n)));
        std::string url = location.empty() ? location : GatewayLocation(location, gateway);
        if (url.empty() || std::find(found.begin(), found.end(), url) != found.end())
            continue;
        if (url == location) {
            found.insert(found.begin(), url);
            break;
        }
        if (found.size() < kMaxCandidates)
            found.push_back(url);
    }
    return found;
}

// A description read from the gateway must keep its control URL there: the SOAP calls that map
// the device's ports go to that URL.
bool ControlOnGateway(const Session &session, const std::string &url, const std::string &gateway)
{
    if (gateway.empty() || HostIs(session.urls.controlURL, gateway))
        return true;
    LUMORouterDebugLog(3, "(%s:%d)%s puts its control URL %s on another host than the gateway %s", LUMO_POS,
                       url.c_str(), session.urls.controlURL, gateway.c_str());
    return false;
}

void ReadUrls(Session &session, const std::string &url)
{
    FreeUPNPUrls(&session.urls);
    memset(&session.urls, 0, sizeof(session.urls));
    GetUPNPUrls(&session.urls, &session.data, url.c_str(), 0);
}

// The state the connection service reports; "" when it would not say.
std::string ConnectionStatus(Session &session)
{
    SoapValues values;
    int r = SoapCall(nullptr, session, "GetStatusInfo", {}, &values);
    return r == 0 ? values["NewConnectionStatus"] : std::string();
}

// Of two WAN connection services (a DSL modem's PPP one beside an IP one, or two lines), the
// connected one carries the traffic; miniupnpc puts the first one listed first. 0, or the
// failure that ended the session.
int ChooseConnectedService(Session &session, const std::string &url, const std::string &gateway)
{
    if (session.data.second.servicetype[0] == '\0' || ConnectionStatus(session) == "Connected")
        return session.down ? LUMO_UPNP_ERR_SESSION_DOWN : 0;
    if (session.down)
        return LUMO_UPNP_ERR_SESSION_DOWN;
    std::swap(session.data.first, session.data.second);
    ReadUrls(session, url);
    bool usable = HasConnectionService(session) && (gateway.empty() || HostIs(session.urls.controlURL, gateway));
    if (usable && ConnectionStatus(session) == "Connected") {
        LUMORouterDebugLog(6, "(%s:%d)%s: the second connection service %s is the connected one", LUMO_POS,
                           url.c_str(), session.ServiceType());
        return 0;
    }
    if (session.down)
        return LUMO_UPNP_ERR_SESSION_DOWN;
    // Neither says it is connected: the first listed, as a router with one line would be used.
    std::swap(session.data.first, session.data.second);
    ReadUrls(session, url);
    return 0;
}

// `gateway`: when not empty, the address the control URL must name.
int LoadDescription(const std::string &url, const Deadline &deadline, Session &session, std::string &lanAddr,
                    std::string &descXml, bool quiet, const std::string &gateway = std::string())
{
    HttpReply reply;
    std::string why;
    ++session.requests;
    int r = HttpGet(session.http, url, deadline, kMaxDescriptionBytes, reply, why);
    if (r == 0 && (reply.status != 200 || reply.body.empty())) {
        why = "HTTP " + std::to_string(reply.status);
        r = LUMO_UPNP_ERR_BAD_ANSWER;
    }
    if (r != 0) {
        LUMORouterDebugLog(quiet ? 6 : 3, "(%s:%d)cannot read the gateway description %s: %s (%d)", LUMO_POS,
                           url.c_str(), why.c_str(), r);
        return r;
    }
    memset(&session.data, 0, sizeof(session.data));
    parserootdesc(reply.body.data(), static_cast<int>(reply.body.size()), &session.data);
    ReadUrls(session, url);
    if (!HasConnectionService(session)) {
        LUMORouterDebugLog(quiet ? 6 : 3, "(%s:%d)%s describes no WAN connection service", LUMO_POS, url.c_str());
        return LUMO_UPNP_ERR_BAD_ANSWER;
    }
    if (!ControlOnGateway(session, url, gateway))
        return LUMO_UPNP_ERR_BAD_ANSWER;
    r = ChooseConnectedService(session, url, gateway);
    if (r != 0)
        return r;
    lanAddr = reply.localAddress;
    descXml = std::move(reply.body);
    session.gateway = url;
    return 0;
}

std::string RememberedKey(const std::string &gateway, const char *szIfName)
{
    return gateway + " " + szIfName;
}

std::string RememberedGatewayUrl(const std::string &gateway, const char *szIfName)
{
    SectionFileData data;
    if (gateway.empty() || ReadSectionFile(kRememberedFile, data) != ReadResult::Ok)
        return std::string();
    for (const Section &s : data.sections) {
        const std::string *url = s.name == RememberedKey(gateway, szIfName) ? FindKey(s.keys, "url") : nullptr;
        // Only the gateway's own address is taken from the file.
        if (url != nullptr && HostIs(*url, gateway))
            return *url;
    }
    return std::string();
}

void RememberGatewayUrl(const std::string &gateway, const char *szIfName, const std::string &url)
{
    SectionFileData data;
    if (ReadSectionFile(kRememberedFile, data) == ReadResult::Error)
        data = SectionFileData();
    std::string key = RememberedKey(gateway, szIfName);
    for (Section &s : data.sections) {
        if (s.name != key)
            continue;
        const std::string *old = FindKey(s.keys, "url");
        if (old != nullptr && *old == url)
            return;
        SetKey(s.keys, "url", url);
        key.clear();
    }
    if (!key.empty())
        data.sections.push_back(Section{key, {{"url", url}}});
    if (!WriteSectionFile(kRememberedFile, data))
        LUMORouterDebugLog(4, "(%s:%d)cannot remember the gateway description URL in %s", LUMO_POS, kRememberedFile);
}

}  // namespace

int LoadRememberedGateway(const char *szIfName, Session &session, std::string &lanAddr, std::string &descXml)
{
    if (szIfName == nullptr || szIfName[0] == '\0')
        return 1;
    // The URL found last time, when the gateway still serves it: no search window to wait out.
    std::string gateway = DefaultGateway();
    std::string remembered = gateway.empty() ? std::string() : RememberedGatewayUrl(gateway, szIfName);
    if (remembered.empty())
        return 1;
    return LoadDescription(remembered, Deadline(session.deadlineMs), session, lanAddr, descXml, true, gateway) == 0
               ? 0
               : 1;
}

int SearchGateway(const char *szIfName, Session &session, std::string &lanAddr, std::string &descXml)
{
    std::string ifAddr;
    if (szIfName == nullptr || szIfName[0] == '\0' || !InterfaceAddress(szIfName, ifAddr)) {
        LUMORouterDebugLog(3, "(%s:%d)no IPv4 address on interface %s for UPnP discovery", LUMO_POS,
                           szIfName ? szIfName : "(null)");
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    std::string gateway = DefaultGateway();
    if (gateway.empty()) {
        LUMORouterDebugLog(3, "(%s:%d)no default gateway to discover on %s", LUMO_POS, szIfName);
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    struct in_addr bindAddr;
    inet_pton(AF_INET, ifAddr.c_str(), &bindAddr);
    int port = 0;
    Socket sock(OpenSearchSocket(bindAddr, port));
    if (sock.get() < 0) {
        LUMORouterDebugLog(3, "(%s:%d)no free UPnP search port in %d-%d", LUMO_POS, LUMO_UPNP_SEARCH_PORT_LOW,
                           LUMO_UPNP_SEARCH_PORT_HIGH);
        return LUMO_UPNP_ERR_TRANSPORT;
    }
    std::vector<std::string> candidates = Search(sock.get(), gateway);
    if (candidates.empty()) {
        LUMORouterDebugLog(3, "(%s:%d)no UPnP gateway answered on %s (%s:%d)", LUMO_POS, szIfName, ifAddr.c_str(),
                           port);
        return LUMO_UPNP_ERR_TIMEOUT;
    }
    // Each candidate has a deadline of its own: one that trickles its description does not use up
    // the time of the next. There are at most kMaxCandidates of them.
    int r = LUMO_UPNP_ERR_BAD_ANSWER;
    for (const std::string &url : candidates) {
        r = LoadDescription(url, Deadline(session.deadlineMs), session, lanAddr, descXml, false, gateway);
        if (r == 0) {
            RememberGatewayUrl(gateway, szIfName, url);
            return 0;
        }
    }
    LUMORouterDebugLog(3, "(%s:%d)no Internet Gateway Device among the UPnP answers on %s", LUMO_POS, szIfName);
    return r;
}

int DiscoverGateway(const char *szIfName, Session &session, std::string &lanAddr, std::string &descXml)
{
    if (LoadRememberedGateway(szIfName, session, lanAddr, descXml) == 0)
        return 0;
    return SearchGateway(szIfName, session, lanAddr, descXml);
}

int LoadGatewayFromUrl(const std::string &url, Session &session, std::string &lanAddr, std::string &descXml)
{
    return LoadDescription(url, Deadline(session.deadlineMs), session, lanAddr, descXml, false);
}

}  // namespace upnp
}  // namespace lumo
