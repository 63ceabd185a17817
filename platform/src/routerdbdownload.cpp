// Downloads from the router database location with libcurl: only http and https, the whole
// transfer bounded in time (connection and name look-up included) and the answer in size, and
// the bytes kept in memory, so an aborted or oversized download leaves no file anywhere.
#include "lumoplatform/ReservedNames.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumorouterdb.h"

#include <curl/curl.h>
#include <strings.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

// Fetches one named file from the configured location into the caller's string. The URL must pass
// the scheme and reserved-name checks before a libcurl handle is created; libcurl then feeds the
// answer piece by piece to a callback that enforces the size cap. Success means a complete
// transfer with status 200. Each failure is logged, sets a platform error code and leaves the
// string empty.
const long kDefaultDeadlineMs = 30000;
const long kMinDeadlineMs = 100;
const long kMaxDeadlineMs = 600000;
const long kConnectMs = 10000;
const char kDeadlineSetting[] = "routerdb_download_deadline_ms";

long DeadlineMs()
{
    std::string text = lumo::SettingGet(kDeadlineSetting);
    if (text.empty())
        return kDefaultDeadlineMs;
    char *end = nullptr;
    long ms = strtol(text.c_str(), &end, 10);
    // An out-of-range value is replaced by the default, not clamped: "50" gives 30000, as does
    // "5s" because of its trailing letter.
    if (*end != '\0' || ms < kMinDeadlineMs || ms > kMaxDeadlineMs) {
        LUMOPFDLog(4, "(%s:%d)%s=\"%s\" is not %ld-%ld: %ld used", LUMO_POS, kDeadlineSetting, text.c_str(),
                   kMinDeadlineMs, kMaxDeadlineMs, kDefaultDeadlineMs);
        return kDefaultDeadlineMs;
    }
    return ms;
}

struct Sink {
    std::string *body;
    size_t cap;
    bool tooLong = false;
};

size_t OnData(char *data, size_t size, size_t count, void *user)
{
    Sink *sink = static_cast<Sink *>(user);
    size_t len = size * count;
    // Checked before appending, so the body never exceeds the cap; an answer of exactly cap bytes
    // still passes. The flag records the reason, since libcurl itself would only report a write
    // error.
    if (sink->body->size() + len > sink->cap) {
        sink->tooLong = true;
        return 0;  // ends the transfer
    }
    sink->body->append(data, len);
    return len;
}

struct CurlDeleter {
    void operator()(CURL *curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

namespace lumo {

bool IsHttpUrl(const std::string &url)
{
    return strncasecmp(url.c_str(), "http://", 7) == 0 || strncasecmp(url.c_str(), "https://", 8) == 0;
}

bool RouterDBDownload(const char *szName, size_t cap, std::string &body)
{
    body.clear();
    const std::string url = std::string(GetRouterDBPath()) + "/" + szName;
    // The location is a setting: anything but an http or https URL (an option, a file, another
    // scheme) is refused before any request.
    if (!IsHttpUrl(url)) {
        LUMOPFDLog(3, "(%s:%d)download %s refused: routerdb_url is not an http or https URL", LUMO_POS, url.c_str());
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return false;
    }
    if (UrlHostNeverResolves(url)) {
        LUMOPFDLog(3, "(%s:%d)download %s failed: its host is a reserved name that never resolves (set routerdb_url)",
                   LUMO_POS, url.c_str());
        VLIBCErrSet(VLIBC_ERR_NETWORK);
        return false;
    }
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) {
        LUMOPFDLog(3, "(%s:%d)download %s failed: no memory", LUMO_POS, url.c_str());
        VLIBCErrSet(VLIBC_ERR_NO_MEMORY);
        return false;
    }
    Sink sink{&body, cap};
    CURL *c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are limited separately, so a server cannot send the download to another scheme.
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
    // The asterisk turns proxies off for every host, including those set in the environment.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    // Keeps libcurl from using signals for its timeouts, which matters in a program with threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, DeadlineMs());
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, kConnectMs);
    // Stops early when the server announces too large a size; OnData covers answers whose length
    // is not known beforehand.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(cap));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Must come before the general error test: otherwise a transfer ended by OnData would be
    // reported as a network error instead of a format error.
    if (sink.tooLong || rc == CURLE_FILESIZE_EXCEEDED) {
        LUMOPFDLog(3, "(%s:%d)download %s failed: more than %zu bytes", LUMO_POS, url.c_str(), cap);
        VLIBCErrSet(VLIBC_ERR_FORMAT);
    } else if (rc != CURLE_OK) {
        LUMOPFDLog(3, "(%s:%d)download %s failed: %s", LUMO_POS, url.c_str(), curl_easy_strerror(rc));
        VLIBCErrSet(rc == CURLE_OPERATION_TIMEDOUT ? VLIBC_ERR_TIMEOUT : VLIBC_ERR_NETWORK);
    } else if (status != 200) {
        LUMOPFDLog(3, "(%s:%d)download %s failed: HTTP %ld", LUMO_POS, url.c_str(), status);
        VLIBCErrSet(status == 404 ? VLIBC_ERR_NOT_FOUND : VLIBC_ERR_PROTOCOL);
    } else {
        return true;
    }
    // Drops partial data or the text of an HTTP error page, so callers never see it as content.
    body.clear();
    return false;
}

}  // namespace lumo
