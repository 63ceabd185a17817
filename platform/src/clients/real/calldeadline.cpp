// The deadline of one call to the router, from the settings.
#include "CallDeadline.hpp"

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"

#include <cstdlib>

namespace lumo {

namespace {
// Turns the "router_call_deadline_ms" setting into a deadline in milliseconds; it is read anew on
// each call, and 3000 stands in for unusable text.
const int kDefaultMs = 3000;
const int kMinMs = 100;
const int kMaxMs = 60000;
}  // namespace

int RouterCallDeadlineMs()
{
    std::string text = SettingGet("router_call_deadline_ms");
    char *end = nullptr;
    long ms = strtol(text.c_str(), &end, 10);
    // "5s" leaves end on the 's' and is refused; an overflowing number comes back as LONG_MAX or
    // LONG_MIN and fails the range.
    if (text.empty() || *end != '\0' || ms < kMinMs || ms > kMaxMs) {
        LUMORouterDebugLog(4, "(%s:%d)router_call_deadline_ms=\"%s\" is not %d-%d: %d used", LUMO_POS, text.c_str(),
                           kMinMs, kMaxMs, kDefaultMs);
        return kDefaultMs;
    }
    return static_cast<int>(ms);
}

}  // namespace lumo
