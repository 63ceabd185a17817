// Names that never resolve: the top-level domains "example" and "invalid" are reserved for that
// (RFC 2606, RFC 6761), and the built-in server settings use them. A request to such a name is
// refused before any look-up, so an unconfigured device (or a test) sends no DNS query for it.
#ifndef LUMOPLATFORM_RESERVEDNAMES_HPP
#define LUMOPLATFORM_RESERVEDNAMES_HPP

#include <string>

namespace lumo {

bool IsNeverResolvedName(const std::string &host);
// The same for the host of a URL; false for a URL without a host.
bool UrlHostNeverResolves(const std::string &url);

}  // namespace lumo

#endif
