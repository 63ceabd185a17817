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

// "GATEWAY PROTOCOL INTERNAL" -> "EXTERNAL EXPIRY"
std::string Key(const std::string &gateway, int protocol, int internalPort)
{
    return gateway + " " + std::to_string(protocol) + " " + std::to_string(internalPort);
}

bool Live(const std::string &value, time_t now)
{
    size_t space = value.find(' ');
    return space != std::string::npos && strtoll(value.c_str() + space + 1, nullptr, 10) > now;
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
    time_t now = time(nullptr);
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
    return value != nullptr && Live(*value, time(nullptr));
}

int HeldExternalPort(const std::string &gateway, int protocol, int internalPort, uint32_t *secondsLeft)
{
    SectionFileData data;
    FileLock lock(RootPath(kGrantsLock));
    if (!lock.Held() || ReadSectionFile(kGrantsFile, data) != ReadResult::Ok)
        return 0;
    const std::string *value = FindKey(data.globals, Key(gateway, protocol, internalPort));
    time_t now = time(nullptr);
    if (value == nullptr || !Live(*value, now))
        return 0;
    long long external = strtoll(value->c_str(), nullptr, 10);
    if (external < 1 || external > 65535)
        return 0;
    if (secondsLeft != nullptr)
        *secondsLeft = static_cast<uint32_t>(strtoll(value->c_str() + value->find(' ') + 1, nullptr, 10) - now);
    return static_cast<int>(external);
}

void RecordGrant(const std::string &gateway, int protocol, int internalPort, int externalPort, uint32_t lifetime)
{
    Update([&](KeyValues &grants, time_t now) {
        SetKey(grants, Key(gateway, protocol, internalPort),
               std::to_string(externalPort) + " " + std::to_string(static_cast<long long>(now) + lifetime));
        return true;
    });
}

void DropGrant(const std::string &gateway, int protocol, int internalPort)
{
    Update([&](KeyValues &grants, time_t) {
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
