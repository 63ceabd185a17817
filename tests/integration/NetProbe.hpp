// Reachability from the far side: a listener in this (the device) namespace and a TCP client
// that connects from another namespace, as a peer on the internet would.
#ifndef LUMO_TESTS_INTEGRATION_NETPROBE_HPP
#define LUMO_TESTS_INTEGRATION_NETPROBE_HPP

#include <string>

namespace lumoit {

// True when a connection from the namespace `fromNs` to addr:port reaches a listener on
// listenPort here, and a token sent through it arrives. Bounded by a few seconds.
bool ReachesListener(const std::string &fromNs, const std::string &addr, int port, int listenPort,
                     std::string *detail = nullptr);

}  // namespace lumoit

#endif
