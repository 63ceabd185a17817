// Root prefix and the settings file.
#include "lumoplatform/lumopath.h"
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumolog.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct SettingDefault {
    const char *key;
    const char *value;
};

// Server names default to names that never resolve; accounts default to empty.
const SettingDefault kDefaults[] = {
    {"test_wan_ip", "8.8.8.8"},
    {"wan_fqdn", "www1.lumora.example,www2.lumora.example,www3.lumora.example"},
    {"portcheck_host", "portcheck.lumora.example"},
    // TCP port of the port-check server, and the seconds a batch of five rules waits for it.
    {"portcheck_port", "82"},
    {"portcheck_wait_seconds", "55"},
    {"external_ip_server", "checkip.lumora.example"},
    {"routerdb_url", "http://routerdb.lumora.example"},
    // Base64 public key that router database bundles must be signed with; none is built in.
    {"routerdb_sign_key", ""},
    {"report_server", "report.lumora.example"},
    {"upload_user", ""},
    {"upload_password", ""},
    {"upnp_igd_url", ""},
    // The rule daemons: lifetime natpmpd asks for, period of upnpd's look at the router's table.
    {"natpmp_lease_seconds", "3600"},
    {"upnp_check_seconds", "300"},
    // Deadline of one call to the router (UPnP request, NAT-PMP exchange), in milliseconds.
    {"router_call_deadline_ms", "3000"},
    // Deadline of one whole router database download (milliseconds).
    {"routerdb_download_deadline_ms", "30000"},
    // Lease of each IPv6 pinhole the saved rules open (seconds); the rule daemon renews at half.
    {"upnp_pinhole_lease_seconds", "3600"},
};

const SettingDefault *FindDefault(const std::string &key)
{
    for (const auto &d : kDefaults)
        if (key == d.key)
            return &d;
    return nullptr;
}

}  // namespace

namespace lumo {

std::string RootPrefix()
{
    const char *root = getenv("LUMO_PF_ROOT");
    if (root == nullptr)
        return std::string();
    std::string prefix(root);
    while (!prefix.empty() && prefix.back() == '/')
        prefix.pop_back();
    return prefix;
}

bool HasDotDotComponent(const std::string &path)
{
    for (size_t pos = 0; pos <= path.size();) {
        size_t end = path.find('/', pos);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(pos, end - pos, "..") == 0)
            return true;
        pos = end + 1;
    }
    return false;
}

std::string RootPath(const std::string &path)
{
    // A ".." would climb out of the root prefix; the empty path it gives instead opens nothing.
    if (HasDotDotComponent(path)) {
        LUMOPFDLog(3, "(%s:%d)path [%s] with a \"..\" component refused", LUMO_POS, path.c_str());
        return std::string();
    }
    if (path.empty() || path[0] != '/')
        return path;
    return RootPrefix() + path;
}

std::string SettingGet(const std::string &key)
{
    SectionFileData data;
    if (ReadSectionFile(LUMO_PF_SETTINGS_FILE, data) == ReadResult::Ok) {
        if (const std::string *value = FindKey(data.globals, key))
            return *value;
    }
    const SettingDefault *d = FindDefault(key);
    return d ? std::string(d->value) : std::string();
}

std::vector<std::pair<std::string, std::string>> SettingDefaults()
{
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto &d : kDefaults)
        out.emplace_back(d.key, d.value);
    return out;
}

}  // namespace lumo

extern "C" {

int LUMOPathGet(const char *szPath, char *szOut, int nOutSize)
{
    if (szPath == nullptr || szOut == nullptr || nOutSize < 1)
        return -1;
    std::string resolved = lumo::RootPath(szPath);
    if (resolved.empty() || resolved.size() >= static_cast<size_t>(nOutSize))
        return -1;
    snprintf(szOut, static_cast<size_t>(nOutSize), "%s", resolved.c_str());
    return 0;
}

int LUMOSettingGet(const char *szKey, char *szOut, int nOutSize)
{
    if (szKey == nullptr || szOut == nullptr || nOutSize < 1)
        return -1;
    std::string key(szKey);
    lumo::SectionFileData data;
    const std::string *fromFile = nullptr;
    if (lumo::ReadSectionFile(LUMO_PF_SETTINGS_FILE, data) == lumo::ReadResult::Ok)
        fromFile = lumo::FindKey(data.globals, key);
    const SettingDefault *d = FindDefault(key);
    if (fromFile == nullptr && d == nullptr)
        return -1;
    std::string value = fromFile ? *fromFile : std::string(d->value);
    snprintf(szOut, static_cast<size_t>(nOutSize), "%s", value.c_str());
    return static_cast<int>(value.size());
}

}  // extern "C"
