// The device's address as the internet sees it, from the external-address check server: an
// HTTP GET whose answer is the caller's address as text. libcurl, bounded in time and size.
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumonet.h"
#include "lumoplatform/lumonetwan.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/ReservedNames.hpp"
#include "lumoplatform/SectionFile.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

// Asks the configured server for the device's address, over IPv4 and IPv6 separately, and keeps
// the answers in a state file. LUMOStartGetExternalIP does the network work and writes the file;
// LUMOGetExternalIP and LUMOGetExternalIPv6 only read it, so they report what the last run stored.
// LUMOExternalIPGet queries IPv4 directly and leaves the file alone. The family picks both the
// connection type and the text check, so an answer of the other family is refused.
enum class Family { V4, V6 };

// "checkip.example", "checkip.example:8080" or a whole URL.
std::string ServerUrl()
{
    std::string server = lumo::SettingGet("external_ip_server");
    if (server.find("://") != std::string::npos)
        return server;
    return "http://" + server + "/";
}

struct Answer {
    std::string body;
    bool tooLong = false;
};

// curl may deliver one answer in several pieces, so the limit applies to the sum; an answer of
// exactly the maximum still passes. Returning less than len makes curl abort with a write error.
size_t OnData(char *data, size_t size, size_t count, void *user)
{
    Answer *answer = static_cast<Answer *>(user);
    size_t len = size * count;
    if (answer->body.size() + len > LUMO_EXTERNAL_IP_MAX_ANSWER) {
        answer->tooLong = true;
        return 0;  // ends the transfer
    }
    answer->body.append(data, len);
    return len;
}

// A line end after the address would make inet_pton refuse it. For " ab\n" begin is 1 and the last
// kept position 2, so 2 characters remain.
std::string Trimmed(const std::string &text)
{
    const char *space = " \t\r\n";
    size_t begin = text.find_first_not_of(space);
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(space) - begin + 1);
}

bool IsAddressOf(Family family, const std::string &text)
{
    // Sized for IPv6, the larger of the two results; only the return value matters.
    unsigned char buf[sizeof(struct in6_addr)];
    return inet_pton(family == Family::V4 ? AF_INET : AF_INET6, text.c_str(), buf) == 1;
}

struct CurlDeleter {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};

// One GET over the given address family; the answer must be one address of that family.
bool Query(Family family, std::string &address)
{
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        return false;
    }
    const std::string url = ServerUrl();
    if (lumo::UrlHostNeverResolves(url)) {
        LUMORouterDebugLog(3, "(%s:%d)external address server %s is a reserved name that never resolves "
                           "(set external_ip_server)", LUMO_POS, url.c_str());
        VLIBCErrSet(VLIBC_ERR_NETWORK);
        return false;
    }
    Answer answer;
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // ServerUrl passes on whatever scheme the setting names, so the choice is limited here.
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed and then fails the test for status 200.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    // Bypasses every proxy, those from the environment included: through a proxy the server would
    // see the proxy's address.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Keeps curl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(LUMO_EXTERNAL_IP_TIMEOUT_MS));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(LUMO_EXTERNAL_IP_CONNECT_TIMEOUT_MS));
    // The server reports the address the connection came from, so the connection itself must use
    // the wanted family.
    curl_easy_setopt(c, CURLOPT_IPRESOLVE, family == Family::V4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    const char *name = family == Family::V4 ? "IPv4" : "IPv6";
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Tested before rc, because the aborted transfer also leaves an error in rc and would be
    // reported as a network failure.
    if (answer.tooLong) {
        LUMORouterDebugLog(3, "(%s:%d)external address server %s answered more than %d bytes", LUMO_POS, url.c_str(),
                           LUMO_EXTERNAL_IP_MAX_ANSWER);
        VLIBCErrSet(VLIBC_ERR_PROTOCOL);
        return false;
    }
    if (rc != CURLE_OK) {
        LUMORouterDebugLog(3, "(%s:%d)external %s address query of %s failed: %s", LUMO_POS, name, url.c_str(),
                           curl_easy_strerror(rc));
        VLIBCErrSet(rc == CURLE_OPERATION_TIMEDOUT ? VLIBC_ERR_TIMEOUT : VLIBC_ERR_NETWORK);
        return false;
    }
    std::string text = Trimmed(answer.body);
    // curl returns CURLE_OK for HTTP error pages too, so the status needs its own test.
    if (status != 200 || !IsAddressOf(family, text)) {
        LUMORouterDebugLog(3, "(%s:%d)external address server %s gave no %s address (HTTP %ld)", LUMO_POS,
                           url.c_str(), name, status);
        VLIBCErrSet(VLIBC_ERR_PROTOCOL);
        return false;
    }
    // The server sees the device from the internet: a private, shared or reserved address in its
    // answer is a broken server or a proxy in between, never the device's public address.
    if (!LUMOIsExternalIP(text.c_str())) {
        LUMORouterDebugLog(3, "(%s:%d)external address server %s answered %s, which is not a public address",
                           LUMO_POS, url.c_str(), text.c_str());
        VLIBCErrSet(VLIBC_ERR_PROTOCOL);
        return false;
    }
    // Set only after every check, so after a failure the caller's string is unchanged.
    address = text;
    return true;
}

const char kKeyV4[] = "ipv4";
const char kKeyV6[] = "ipv6";

int StoredAddress(const char *key, Family family, char *szOut, int nSize)
{
    if (szOut == nullptr || nSize < 1) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return -1;
    }
    // Emptied first, so a failed lookup leaves an empty string and no stale text.
    szOut[0] = '\0';
    lumo::SectionFileData data;
    if (lumo::ReadSectionFile(LUMO_EXTERNAL_IP_STATE_FILE, data) != lumo::ReadResult::Ok)
        return -1;
    const std::string *value = lumo::FindKey(data.globals, key);
    // The file lives under /tmp: only a public address of the family is handed out.
    if (value == nullptr || !IsAddressOf(family, *value) || !LUMOIsExternalIP(value->c_str())) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    // An address cut short would be another address.
    if (value->size() >= static_cast<size_t>(nSize)) {
        VLIBCErrSet(VLIBC_ERR_BUFFER_TOO_SMALL);
        return -1;
    }
    // The check above guarantees the fit: a 15-character address needs nSize of at least 16.
    snprintf(szOut, static_cast<size_t>(nSize), "%s", value->c_str());
    return 0;
}

}  // namespace

extern "C" {

// Runs the queries one after the other, so it can block for two full timeouts. A failed query
// stores an empty value over the old address, which StoredAddress then rejects, so no outdated
// address is handed out. One address found is enough for 0, provided the file could be written.
int LUMOStartGetExternalIP(void)
{
    std::string v4, v6;
    bool found4 = Query(Family::V4, v4);
    bool found6 = Query(Family::V6, v6);
    lumo::SectionFileData data;
    lumo::SetKey(data.globals, kKeyV4, v4);
    lumo::SetKey(data.globals, kKeyV6, v6);
    if (!lumo::WriteSectionFile(LUMO_EXTERNAL_IP_STATE_FILE, data))
        return -1;
    return found4 || found6 ? 0 : -1;
}

int LUMOGetExternalIP(char *szOut, int nSize) { return StoredAddress(kKeyV4, Family::V4, szOut, nSize); }

int LUMOGetExternalIPv6(char *szOut, int nSize) { return StoredAddress(kKeyV6, Family::V6, szOut, nSize); }

// The caller owns the returned string and releases it with free(). nullptr means failure.
char *LUMOExternalIPGet(void)
{
    std::string v4;
    if (!Query(Family::V4, v4))
        return nullptr;
    char *copy = strdup(v4.c_str());
    if (copy == nullptr)
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
    return copy;
}

}  // extern "C"
