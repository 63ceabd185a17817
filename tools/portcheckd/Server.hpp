// The port-check server: one thread, one epoll loop, nothing blocking. Each connection's
// request is read within a deadline, then its ports are reached at the connection's peer, from
// the address the connection came in on: TCP probes take turns over all requests within a
// global budget, UDP datagrams go out from a socket of the request's own.
#ifndef PORTCHECKD_SERVER_HPP
#define PORTCHECKD_SERVER_HPP

#include "Options.hpp"

#include <string>
#include <sys/socket.h>

namespace portcheck {

// The socket address to listen on for an IPv4 or IPv6 address text.
socklen_t ListenSockaddr(const std::string &address, int port, struct sockaddr_storage &out);

// Runs until SIGTERM or SIGINT; the exit status (0, or 1 when the server cannot start).
int RunServer(Options options);

}  // namespace portcheck

#endif
