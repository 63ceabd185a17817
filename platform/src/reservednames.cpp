// Host names of reserved top-level domains that never resolve.
#include "lumoplatform/ReservedNames.hpp"

#include <curl/curl.h>

#include <memory>
#include <strings.h>

namespace lumo {

namespace {

// Decides without any DNS query whether a host is, or lies under, "example" or "invalid", ignoring
// case. For a URL, libcurl extracts the host, which then goes through the same name check.
bool EndsWithLabel(const std::string &name, const char *tld)
{
    std::string suffix = std::string(".") + tld;
    if (strcasecmp(name.c_str(), tld) == 0)
        return true;
    // The size test keeps the pointer inside the string; the dot in the suffix makes "a.invalid"
    // match but not "myinvalid".
    return name.size() > suffix.size() && strcasecmp(name.c_str() + name.size() - suffix.size(), suffix.c_str()) == 0;
}

struct UrlDeleter {
    void operator()(CURLU *u) const { curl_url_cleanup(u); }
};

}  // namespace

bool IsNeverResolvedName(const std::string &host)
{
    std::string name = host;
    if (!name.empty() && name.back() == '.')
        name.pop_back();
    return EndsWithLabel(name, "example") || EndsWithLabel(name, "invalid");
}

bool UrlHostNeverResolves(const std::string &url)
{
    std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
    char *host = nullptr;
    // A URL that cannot be parsed counts as not reserved.
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_DEFAULT_SCHEME) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || host == nullptr)
        return false;
    bool reserved = IsNeverResolvedName(host);
    curl_free(host);
    return reserved;
}

}  // namespace lumo
