// Port lists: parsing never crashes, and what formats parses back to the same ports (or the
// formatting fails); the same for device/router pairs.
#include "FuzzSupport.hpp"

#include "lumoportmap/PortList.h"

#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

namespace {

// Turns port text into numbers with a counting pass followed by a filling pass, then sends
// accepted lists through two round trips. One formats the list and parses it back; the other pairs
// the list with its own reverse and does so for two texts at once. A formatter that reports
// failure ends its check early, so only text it claims to have written is compared.
std::vector<int> ParseAll(const char *text, bool &ok)
{
    std::vector<int> ports;
    int n = CountPorts(text);
    ok = n >= 0;
    if (!ok)
        return ports;
    ports.resize(static_cast<size_t>(n));
    LUMO_FUZZ_CHECK(LumoParsePorts(ports.data(), n, text) == n);
    for (int port : ports)
        LUMO_FUZZ_CHECK(port >= 1 && port <= 65535);
    return ports;
}

void CheckListRoundTrip(const std::vector<int> &ports)
{
    char out[LUMO_TEXT_SIZE];
    if (ToPorts(out, sizeof(out), std::list<int>(ports.begin(), ports.end())) != 0)
        return;
    bool ok = false;
    std::vector<int> back = ParseAll(out, ok);
    // An empty list has no valid text form: what it formats to must be refused, so ok has to be
    // false.
    LUMO_FUZZ_CHECK(ports.empty() ? !ok : ok);
    LUMO_FUZZ_CHECK(ports.empty() || back == ports);
}

void CheckPairRoundTrip(const std::vector<int> &ports)
{
    if (ports.empty())
        return;
    std::list<LUMO_ROUTER_PORT_PAIR> pairs;
    // Ports 80, 81, 82 become 80/82, 81/81, 82/80, so the two sides run in opposite directions.
    for (size_t i = 0; i < ports.size(); ++i)
        pairs.push_back(LUMO_ROUTER_PORT_PAIR{ports[i], ports[ports.size() - 1 - i]});
    char hosk[LUMO_TEXT_SIZE], router[LUMO_TEXT_SIZE];
    if (ToPorts(hosk, sizeof(hosk), router, sizeof(router), pairs) != 0)
        return;
    std::list<LUMO_ROUTER_PORT_PAIR> *back = nullptr;
    LUMO_FUZZ_CHECK(ParsePorts(back, hosk, router) == 0);
    LUMO_FUZZ_CHECK(back->size() == pairs.size());
    auto b = back->begin();
    for (const auto &p : pairs) {
        LUMO_FUZZ_CHECK(b->inHoskPort == p.inHoskPort && b->routerPort == p.routerPort);
        ++b;
    }
    delete back;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size > 4096)  // port texts live in fields of 1024 characters
        return 0;
    // The parser gets c_str(), so it sees the input only up to the first zero byte.
    std::string text(reinterpret_cast<const char *>(data), size);
    bool ok = false;
    std::vector<int> ports = ParseAll(text.c_str(), ok);
    // Ranges expand: the seven characters "1-65535" already stand for 65535 ports.
    if (!ok || ports.size() > 20000)
        return 0;
    CheckListRoundTrip(ports);
    CheckPairRoundTrip(ports);
    return 0;
}
