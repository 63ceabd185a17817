// The port-check server: one thread, one epoll loop, nothing blocking. Each connection's
// request is read within a deadline, then its ports are reached at the connection's peer:
// TCP probes take turns over all requests within a global budget, UDP datagrams go out from
// one socket.
#ifndef PORTCHECKD_SERVER_HPP
#define PORTCHECKD_SERVER_HPP

#include "Options.hpp"

namespace portcheck {

// Runs until SIGTERM or SIGINT; the exit status (0, or 1 when the server cannot start).
int RunServer(Options options);

}  // namespace portcheck

#endif
