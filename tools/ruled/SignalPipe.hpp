// SIGHUP, SIGTERM and SIGINT as flags and a self-pipe, so the daemon sleeps in poll() until the
// next round or a signal, and a long router call can be cut short between two requests.
#ifndef LUMO_RULED_SIGNALPIPE_HPP
#define LUMO_RULED_SIGNALPIPE_HPP

#include "Schedule.hpp"

#include <sys/types.h>

namespace ruled {

class SignalPipe {
public:
    // Installs the handlers (one instance per process).
    bool Install();
    ~SignalPipe();

    // Sleeps until `until` or a signal.
    void WaitUntil(TimePoint until);
    bool StopAsked() const;
    // The signal that asked the daemon to end and the process that sent it (0: the kernel).
    int StopSignal() const;
    pid_t StopSender() const;
    // True once per SIGHUP received (several pending count as one).
    bool TakeReload();

private:
    int fds_[2] = {-1, -1};
};

}  // namespace ruled

#endif
