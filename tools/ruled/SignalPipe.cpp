// Signal handlers that only set a flag and wake the poll().
#include "SignalPipe.hpp"

#include "lumoplatform/lumolog.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace ruled {

namespace {

volatile sig_atomic_t gStop = 0;  // the signal that ends the daemon, 0 while none came
volatile sig_atomic_t gReload = 0;
volatile sig_atomic_t gStopSender = 0;
int gWakeFd = -1;

void OnSignal(int signo, siginfo_t *info, void *)
{
    int saved = errno;
    if (signo == SIGHUP) {
        gReload = 1;
    } else {
        gStopSender = info != nullptr ? static_cast<sig_atomic_t>(info->si_pid) : 0;
        gStop = signo;
    }
    if (gWakeFd >= 0) {
        char byte = 1;
        ssize_t ignored = write(gWakeFd, &byte, 1);  // a full pipe is already awake
        (void)ignored;
    }
    errno = saved;
}

}  // namespace

bool SignalPipe::Install()
{
    if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        LUMOPFDLog(3, "(%s:%d)pipe2 failed: %m", LUMO_POS);
        return false;
    }
    gWakeFd = fds_[1];
    struct sigaction sa = {};
    sa.sa_sigaction = OnSignal;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    // No SA_RESTART: a wait on the router returns early and the caller asks StopAsked().
    for (int signo : {SIGHUP, SIGTERM, SIGINT}) {
        if (sigaction(signo, &sa, nullptr) != 0) {
            LUMOPFDLog(3, "(%s:%d)sigaction(%d) failed: %m", LUMO_POS, signo);
            return false;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    return true;
}

SignalPipe::~SignalPipe()
{
    gWakeFd = -1;
    for (int fd : fds_)
        if (fd >= 0)
            close(fd);
}

void SignalPipe::WaitUntil(TimePoint until)
{
    while (!gStop && !gReload) {
        TimePoint now = Clock::now();
        if (now >= until)
            return;
        // Sleep in slices of at most an hour so a far deadline never overflows an int.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
        int timeout = static_cast<int>(std::min<long long>(left + 1, 3600 * 1000LL));
        struct pollfd pfd = {fds_[0], POLLIN, 0};
        if (poll(&pfd, 1, timeout) > 0) {
            char buf[64];
            while (read(fds_[0], buf, sizeof(buf)) > 0) {
            }
        }
    }
}

bool SignalPipe::StopAsked() const { return gStop != 0; }

int SignalPipe::StopSignal() const { return gStop; }

pid_t SignalPipe::StopSender() const { return static_cast<pid_t>(gStopSender); }

bool SignalPipe::TakeReload()
{
    if (!gReload)
        return false;
    gReload = 0;
    return true;
}

}  // namespace ruled
