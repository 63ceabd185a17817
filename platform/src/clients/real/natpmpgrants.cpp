// The record of this device's NAT-PMP mappings: a small section file under /var/run (cleared
// at boot, writable by root only), read and replaced under its lock by every client call.
#include "NatpmpGrants.hpp"

#include "lumoplatform/FileLock.hpp"
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"

#include <cstdlib>
#include <ctime>

namespace lumo {
namespace natpmp {

namespace {

const char *const kGrantsFile = "/var/run/lumo_natpmp_grants";
const char *const kGrantsLock = "/var/run/lumo_natpmp_grants.lock";

// "GATEWAY PROTOCOL INTERNAL" -> "EXTERNAL boot:EXPIRY"
std::string Key(const std::string &gateway, int protocol, int internalPort)
{
    return gateway + " " + std::to_string(protocol) + " " + std::to_string(internalPort);
}

// Seconds since boot, suspended time included: a lease runs on at the router while the device
// sleeps, and a wall-clock step must neither end a lease early nor stretch it. The file is cleared
// at boot, so boot-relative times in it stay comparable.
long long BootSeconds()
{
    struct timespec ts;
    clock_gettime(CLOCK_BOOTTIME, &ts);
    return static_cast<long long>(ts.tv_sec);
}

const char kExpiryMark[] = " boot:";

// An entry of the wall-clock format written before has no mark and counts as gone.
bool Live(const std::string &value, long long now)
{
    size_t mark = value.find(kExpiryMark);
    return mark != std::string::npos && strtoll(value.c_str() + mark + sizeof(kExpiryMark) - 1, nullptr, 10) > now;
}

// Reads the record, lets fn change it, writes it back when it changed.
template <class Fn>
void Update(Fn fn)
{
    MakeParentDirsReal(RootPath(kGrantsLock));
    FileLock lock(RootPath(kGrantsLock));
    SectionFileData data;
    if (!lock.Held() || ReadSectionFile(kGrantsFile, data) == ReadResult::Error)
        return;
    long long now = BootSeconds();
    KeyValues kept;
    for (const auto &kv : data.globals)
        if (Live(kv.second, now))
            kept.push_back(kv);
    bool changed = kept.size() != data.globals.size();
    data.globals = std::move(kept);
    changed = fn(data.globals, now) || changed;
    if (changed && !WriteSectionFile(kGrantsFile, data))
        LUMORouterDebugLog(4, "(%s:%d)cannot record the NAT-PMP mappings in %s", LUMO_POS, kGrantsFile);
}

}  // namespace

bool GrantHeld(const std::string &gateway, int protocol, int internalPort)
{
    SectionFileData data;
    FileLock lock(RootPath(kGrantsLock));
    if (!lock.Held() || ReadSectionFile(kGrantsFile, data) != ReadResult::Ok)
        return false;
    const std::string *value = FindKey(data.globals, Key(gateway, protocol, internalPort));
    return value != nullptr && Live(*value, BootSeconds());
}

int HeldExternalPort(const std::string &gateway, int protocol, int internalPort, uint32_t *secondsLeft)
{
    SectionFileData data;
    FileLock lock(RootPath(kGrantsLock));
    if (!lock.Held() || ReadSectionFile(kGrantsFile, data) != ReadResult::Ok)
        return 0;
    const std::string *value = FindKey(data.globals, Key(gateway, protocol, internalPort));
    long long now = BootSeconds();
    if (value == nullptr || !Live(*value, now))
        return 0;
    long long external = strtoll(value->c_str(), nullptr, 10);
    if (external < 1 || external > 65535)
        return 0;
    if (secondsLeft != nullptr) {
        long long expiry = strtoll(value->c_str() + value->find(kExpiryMark) + sizeof(kExpiryMark) - 1, nullptr, 10);
        *secondsLeft = static_cast<uint32_t>(expiry - now);
    }
    return static_cast<int>(external);
}

void RecordGrant(const std::string &gateway, int protocol, int internalPort, int externalPort, uint32_t lifetime)
{
    Update([&](KeyValues &grants, long long now) {
        SetKey(grants, Key(gateway, protocol, internalPort),
               std::to_string(externalPort) + kExpiryMark + std::to_string(now + lifetime));
        return true;
    });
}

void DropGrant(const std::string &gateway, int protocol, int internalPort)
{
    Update([&](KeyValues &grants, long long) {
        std::string key = Key(gateway, protocol, internalPort);
        for (auto it = grants.begin(); it != grants.end(); ++it) {
            if (it->first == key) {
                grants.erase(it);
                return true;
            }
        }
        return false;
    });
}

}  // namespace natpmp
}  // namespace lumo
