// Port strings: "80, 443-445" style lists of single ports and ranges.
#include "lumoportmap/PortList.h"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopf.h"
#include "lumoplatform/vlibc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace {

// Reads port texts into integers and writes ports back as text. Parsing splits the text at commas
// and sends each item to a range reader or a single reader, which add ports to one sink. The array
// helpers go over the same text twice, first without an array to count, then with an array of that
// size to fill. Writing adds one port at a time to a growing text that may end in an open range,
// which the caller must close. Pairs of device and router ports are matched by position.
struct PortSink {
    int *ports;     // null: count only
    int capacity;
    // Counts ports in both modes; when an array is given it is also the index of the next free
    // slot.
    int count;
    int lastLow;    // bounds of the range read last, for the append failure message
    int lastHigh;
};

// The port test on the wide value, before anything narrows it.
bool IsPortNumber(long value) { return value >= 1 && value <= 65535 && LUMOPFIsValidPortNo(static_cast<int>(value)); }

bool AppendPort(PortSink &sink, int port)
{
    if (sink.ports != nullptr) {
        // Tested before the write, so a full array is never overrun; the counting pass has no
        // array and skips this limit.
        if (sink.count >= sink.capacity) {
            LUMORouterDebugLog(3, "(%s:%d)out of rgPorts size cPorts=%d", LUMO_POS, sink.count);
            return false;
        }
        sink.ports[sink.count] = port;
    }
    ++sink.count;
    return true;
}

// Items between commas, empty ones skipped.
std::vector<std::string> SplitItems(const char *text)
{
    std::vector<std::string> items;
    std::string copy(text);
    size_t pos = 0;
    // The bound is inclusive because a trailing comma leaves pos equal to the size: "80," gives
    // "80", then one last pass that finds nothing and ends the loop.
    while (pos <= copy.size()) {
        size_t comma = copy.find(',', pos);
        if (comma == std::string::npos)
            comma = copy.size();
        // "80,,443" gives two items, but a blank between commas has length 1 and is kept, so the
        // single reader later rejects it. Leading blanks as in " 443" may stay, since strtol skips
        // them.
        if (comma > pos)
            items.push_back(copy.substr(pos, comma - pos));
        pos = comma + 1;
    }
    return items;
}

// Appends both bounds and what lies between them, in the order written: "443-445" gives 443, 444,
// 445 and "445-443" gives the reverse. Ports added before a full array stops the loop stay in the
// sink.
bool AppendRange(PortSink &sink, const std::string &item)
{
    // Read as "%d-%d" would, but wide: a bound that overflows an int must not wrap into a port.
    const char *p = item.c_str();
    // The zeros matter: a bound that cannot be read stays 0 and fails the port test, so "80-" is
    // rejected. "-80" reads as the number -80 and fails too.
    long low = 0, high = 0;
    if (ReadLeadingNumber(p, low, &p) && *p == '-')
        ReadLeadingNumber(p + 1, high, nullptr);
    bool valid = IsPortNumber(low) && IsPortNumber(high);
    // Reset to 0 on a bad range, so a later message does not show bounds from an earlier item.
    sink.lastLow = valid ? static_cast<int>(low) : 0;
    sink.lastHigh = valid ? static_cast<int>(high) : 0;
    if (!valid) {
        LUMORouterDebugLog(3, "(%s:%d)invalid port range [%ld-%ld]", LUMO_POS, low, high);
        return false;
    }
    int step = low <= high ? 1 : -1;
    // The end test sits after the append so that the last port is included and "80-80" still gives
    // one port. Both bounds passed the port test, so a step of 1 or -1 is sure to land on high.
    for (int port = static_cast<int>(low);; port += step) {
        if (!AppendPort(sink, port)) {
            LUMORouterDebugLog(3, "(%s:%d)AppendPort(%ld-%ld, %d) failed", LUMO_POS, low, high, port);
            return false;
        }
        if (port == high)
            break;
    }
    return true;
}

bool AppendSingle(PortSink &sink, const std::string &item)
{
    // Text without a leading number leaves this 0, which is no valid port; characters after the
    // number are ignored.
    long port = 0;
    ReadLeadingNumber(item.c_str(), port, nullptr);
    if (!IsPortNumber(port)) {
        LUMORouterDebugLog(3, "(%s:%d)invalid port no [%s]", LUMO_POS, item.c_str());
        return false;
    }
    if (!AppendPort(sink, static_cast<int>(port))) {
        // The bounds shown belong to the latest range before this item, or are 0-0 when there was
        // none.
        LUMORouterDebugLog(3, "(%s:%d)AppendPort(%d-%d, %d) failed", LUMO_POS, sink.lastLow, sink.lastHigh,
                           static_cast<int>(port));
        return false;
    }
    return true;
}

struct Side {
    std::string text;
    bool inRange = false;
    // Zero or less means that nothing has been written yet, which UpdateStrPorts uses to leave out
    // the separator.
    int lastPort = -1;
};

// Completes a text that ends in an open dash: "80-" with lastPort 82 becomes "80-82". Call it
// once, after the last port.
void CloseRange(Side &side)
{
    if (side.inRange)
        side.text += std::to_string(side.lastPort);
}

// A cut port list would name other ports ("1000-1010" cut to "1000-10"): it must fit whole.
bool Fits(const std::string &text, int outSize, const char *what)
{
    // Strictly less, to leave room for the terminator: "80, 443" has 7 characters and needs a size
    // of 8. The size must be positive, as the cast would turn a negative one into a huge limit.
    if (text.size() < static_cast<size_t>(outSize))
        return true;
    LUMORouterDebugLog(3, "(%s:%d)%s port list of %d characters does not fit in %d", LUMO_POS, what,
                       static_cast<int>(text.size()), outSize - 1);
    return false;
}

void CopyWhole(char *out, int outSize, const std::string &text)
{
    snprintf(out, static_cast<size_t>(outSize), "%s", text.c_str());
}

}  // namespace

// Reads a decimal number at the start of the text, after optional blanks and a sign. Without
// digits it returns false and leaves value alone, so callers set their default first; end is still
// set, to the start of the text.
bool ReadLeadingNumber(const char *text, long &value, const char **end)
{
    // strtol saturates at LONG_MIN/LONG_MAX on overflow, which no port test accepts.
    char *stop = nullptr;
    long v = strtol(text, &stop, 10);
    if (end != nullptr)
        *end = stop;
    if (stop == text)
        return false;
    value = v;
    return true;
}

// Returns the number of ports, or -1 as soon as one item is bad. A null array only counts and
// ignores capacity. After -1 the array may already hold the ports of earlier items, so its content
// must not be used.
int LumoParsePorts(int *ports, int capacity, const char *text)
{
    if (text == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, NULL == szPort", LUMO_POS);
        return -1;
    }
    std::vector<std::string> items = SplitItems(text);
    // Reached for an empty text and for one made of commas alone; a successful parse therefore
    // gives at least one port.
    if (items.empty()) {
        LUMORouterDebugLog(3, "(%s:%d)invalid port format", LUMO_POS);
        return -1;
    }
    PortSink sink{ports, capacity, 0, 0, 0};
    for (const std::string &item : items) {
        bool ok = item.find('-') != std::string::npos ? AppendRange(sink, item) : AppendSingle(sink, item);
        if (!ok)
            return -1;
    }
    return sink.count;
}

int CountPorts(const char *text) { return LumoParsePorts(nullptr, 0, text); }

// Allocates room for exactly the ports the text names and returns their number, but does not fill
// the array: the caller runs LumoParsePorts with that number as capacity, then frees it with
// LumoFreePortsArray.
int LumoAllocPortsArray(int **ports, const char *text)
{
    if (ports == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)pRgPorts is NULL", LUMO_POS);
        return -1;
    }
    if (text == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szPort is NULL", LUMO_POS);
        return -1;
    }
    // A text that does not parse returns before the output pointer is written, so callers start
    // with a null pointer to be able to free it on any path.
    int nPorts = CountPorts(text);
    if (nPorts < 0) {
        LUMORouterDebugLog(3, "(%s:%d)CountPorts(%s) failed, nPorts=%d", LUMO_POS, text, nPorts);
        return -1;
    }
    *ports = nullptr;
    if (nPorts == 0)
        return 0;
    *ports = static_cast<int *>(malloc(sizeof(int) * static_cast<size_t>(nPorts)));
    if (*ports == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)rgPorts malloc failed", LUMO_POS);
        return -1;
    }
    return nPorts;
}

void LumoFreePortsArray(int *ports) { free(ports); }

// Replaces the list only when the whole text was read. Otherwise the list keeps its old content
// and the log is the one sign of it, since the result is 0 either way.
int ParsePorts(std::list<int> &ports, const char *text)
{
    int *rgPorts = nullptr;
    int nPorts = LumoAllocPortsArray(&rgPorts, text);
    if (nPorts < 0) {
        LUMORouterDebugLog(3, "(%s:%d)LumoParsePorts(%s) failed, nPorts=%d", LUMO_POS, text ? text : "(null)",
                           nPorts);
    } else if (LumoParsePorts(rgPorts, nPorts, text) < 0) {
        LUMORouterDebugLog(3, "(%s:%d)LumoParsePorts(%s) failed", LUMO_POS, text);
    } else {
        ports.clear();
        ports.insert(ports.end(), rgPorts, rgPorts + nPorts);
    }
    LumoFreePortsArray(rgPorts);
    return 0;
}

int VLibParsePorts(std::list<int> &ports, const char *text) { return ParsePorts(ports, text); }

namespace {

bool ParseWhole(std::list<int> &ports, const char *text)
{
    int *rgPorts = nullptr;
    int nPorts = LumoAllocPortsArray(&rgPorts, text);
    // The second pass must give the same count as the first, otherwise the copy below would take
    // in unfilled slots.
    bool ok = nPorts >= 0 && LumoParsePorts(rgPorts, nPorts, text) == nPorts;
    if (ok)
        ports.assign(rgPorts, rgPorts + nPorts);
    else
        LUMOPFDLog(3, "(%s:%d)port list [%s] cannot be read", LUMO_POS, text);
    LumoFreePortsArray(rgPorts);
    return ok;
}

}  // namespace

int ParsePorts(std::list<LUMO_ROUTER_PORT_PAIR> *&pairs, const char *hoskPorts, const char *routerPorts)
{
    if (hoskPorts == nullptr) {
        LUMOPFDLog(3, "(%s:%d)szHoskPorts is NULL", LUMO_POS);
        return -1;
    }
    if (routerPorts == nullptr) {
        LUMOPFDLog(3, "(%s:%d)szRouterPorts is NULL", LUMO_POS);
        return -1;
    }
    // The caller owns this list. It is created before the texts are read, so the pointer is
    // already set when a later step returns -1.
    pairs = new (std::nothrow) std::list<LUMO_ROUTER_PORT_PAIR>();
    if (pairs == nullptr) {
        LUMOPFDLog(3, "(%s:%d)new list<LUMO_ROUTER_PORT_PAIR> failed", LUMO_POS);
        return -1;
    }
    // Unlike the list form, a text that does not parse fails here: a rule without readable
    // ports must not pass as a rule of no ports.
    std::list<int> routerSet, hoskSet;
    if (!ParseWhole(routerSet, routerPorts) || !ParseWhole(hoskSet, hoskPorts))
        return -1;
    // Both are lists, so repeated ports count: "80,80" has size 2. Equal sizes also keep the
    // router iterator in bounds in the loop below.
    if (routerSet.size() != hoskSet.size()) {
        LUMOPFDLog(3, "(%s:%d)routerPortSet size(%d) != hoskPortSet size(%d)", LUMO_POS,
                   static_cast<int>(routerSet.size()), static_cast<int>(hoskSet.size()));
        return -1;
    }
    auto r = routerSet.begin();
    for (auto h = hoskSet.begin(); h != hoskSet.end(); ++h, ++r)
        pairs->push_back(LUMO_ROUTER_PORT_PAIR{*h, *r});
    return 0;
}

// First port of the range left open at the end of the text ("..., 80-").
int OpenRangeStart(const std::string &text)
{
    // Makes sense only while a range is open. In "80, 1000-" the last blank before the dash
    // precedes 1000, and strtol stops at the dash; without a blank the number starts at 0.
    size_t dash = text.find_last_of('-');
    size_t sep = text.find_last_of(' ', dash);
    size_t begin = (sep == std::string::npos) ? 0 : sep + 1;
    return static_cast<int>(strtol(text.c_str() + begin, nullptr, 10));
}

// Adds one port to the text, with the state kept by the caller between calls. Ports 80, 81, 82,
// 443 give "80", "80-", "80-" again, then "80-82, 443". An invalid port returns -1 and changes
// nothing.
int UpdateStrPorts(std::string &text, bool &inRange, int &lastPort, int port, bool forceBreak)
{
    if (!LUMOPFIsValidPortNo(port)) {
        LUMORouterDebugLog(3, "(%s:%d)LUMOPFIsValidPortNo(%d) failed", LUMO_POS, port);
        return -1;
    }
    if (lastPort <= 0) {
        text += std::to_string(port);
    } else if ((port == lastPort + 1 || port == lastPort - 1) && !forceBreak &&
               // A range keeps one direction: 80, 81, 80 must not collapse into "80-80".
               (!inRange || (port - lastPort) == (lastPort > OpenRangeStart(text) ? 1 : -1))) {
        // The dash is written once; further ports of the same run change only lastPort, and the
        // end is written when the run breaks or the caller closes it.
        if (!inRange) {
            text += "-";
            inRange = true;
        }
    } else {
        if (inRange)
            text += std::to_string(lastPort);
        text += ", " + std::to_string(port);
        inRange = false;
    }
    lastPort = port;
    return 0;
}

// An empty list gives an empty string. On any -1 the output buffer is left as it was.
int ToPorts(char *out, int outSize, const std::list<int> &ports)
{
    if (outSize < 1) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, nOutPorts=%d", LUMO_POS, outSize);
        return -1;
    }
    if (out == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)Bad parameter, szOutPorts is NULL", LUMO_POS);
        return -1;
    }
    Side side;
    for (int port : ports) {
        if (UpdateStrPorts(side.text, side.inRange, side.lastPort, port, false) < 0) {
            LUMORouterDebugLog(3, "(%s:%d)UpdateStrPorts for port failed, (%s, %d, %d, %d)", LUMO_POS,
                               side.text.c_str(), side.inRange, side.lastPort, port);
            return -1;
        }
    }
    CloseRange(side);
    if (!Fits(side.text, outSize, "the"))
        return -1;
    CopyWhole(out, outSize, side.text);
    return 0;
}

// A size of zero or less means that side is not wanted, and its pointer may then be null. Both
// texts are built anyway, because the device side decides where the router side breaks.
int ToPorts(char *outHoskPorts, int hoskSize, char *outRouterPorts, int routerSize,
            const std::list<LUMO_ROUTER_PORT_PAIR> &pairs)
{
    if (hoskSize > 0 && outHoskPorts == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szOutHoskPorts is NULL", LUMO_POS);
        return -1;
    }
    if (routerSize > 0 && outRouterPorts == nullptr) {
        LUMORouterDebugLog(3, "(%s:%d)szOutRouterPorts is NULL", LUMO_POS);
        return -1;
    }
    Side hosk, router;
    for (const LUMO_ROUTER_PORT_PAIR &pair : pairs) {
        if (UpdateStrPorts(hosk.text, hosk.inRange, hosk.lastPort, pair.inHoskPort, false) < 0) {
            LUMORouterDebugLog(3, "(%s:%d)UpdateStrPorts for hosk port failed, (%s, %d, %d, %d)", LUMO_POS,
                               hosk.text.c_str(), hosk.inRange, hosk.lastPort, pair.inHoskPort);
            return -1;
        }
        // The router range may only grow while the device range grows, so both texts stay aligned.
        bool forceBreak = !hosk.inRange;
        // The device port must be added first, as its range state sets forceBreak. Pairs 80/8080,
        // 81/8081, 90/8082 give "80-81, 90" and "8080-8081, 8082", although 8082 follows 8081.
        if (UpdateStrPorts(router.text, router.inRange, router.lastPort, pair.routerPort, forceBreak) < 0) {
            LUMORouterDebugLog(3, "(%s:%d)UpdateStrPorts for router port failed, (%s, %d, %d, %d, %d)", LUMO_POS,
                               router.text.c_str(), router.inRange, router.lastPort, pair.routerPort, forceBreak);
            return -1;
        }
    }
    CloseRange(hosk);
    CloseRange(router);
    // Both sides are measured before either is copied, so a text that is too long leaves both
    // buffers untouched.
    if ((hoskSize > 0 && !Fits(hosk.text, hoskSize, "device")) ||
        (routerSize > 0 && !Fits(router.text, routerSize, "router")))
        return -1;
    if (hoskSize > 0)
        CopyWhole(outHoskPorts, hoskSize, hosk.text);
    if (routerSize > 0)
        CopyWhole(outRouterPorts, routerSize, router.text);
    return 0;
}

// Returns string literals, which the caller must not free; a value that matches neither case gives
// an empty string, not null.
const char *ToProtocolString(LUMO_PORTMAP_PROTOCOL protocol)
{
    switch (protocol) {
    case LUMO_PORTMAP_PROTOCOL_TCP: return "tcp";
    case LUMO_PORTMAP_PROTOCOL_UDP: return "udp";
    }
    LUMORouterDebugLog(3, "(%s:%d)non support protocol enum", LUMO_POS);
    return "";
}

std::string JoinSzList(const VLIBSZLIST *list)
{
    std::string text;
    if (list == nullptr)
        return text;
    // A null entry counts as empty and may leave a double comma, as in "80,,443", which SplitItems
    // skips.
    for (int i = 0; i < list->nItem; ++i)
        AppendCommaText(text, list->rgszItem[i] ? list->rgszItem[i] : "");
    return text;
}

// The item may itself be a comma list, so whole port lists can be chained. No comma is added while
// the text is still empty.
void AppendCommaText(std::string &text, const std::string &item)
{
    if (!text.empty())
        text += ",";
    text += item;
}
