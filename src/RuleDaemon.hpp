// Start, reload and stop of the two rule daemons (upnpd, natpmpd), which share one procedure.
// Only UpnpDaemon.cpp and NatpmpDaemon.cpp include this; everything here has internal linkage,
// so each daemon's messages carry its own module name.
#ifndef LUMOPORTMAP_SRC_RULEDAEMON_HPP
#define LUMOPORTMAP_SRC_RULEDAEMON_HPP

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <ctime>
#include <unistd.h>

#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumoproc.h"
#include "lumoplatform/vlibc.h"

namespace {

// Created once a daemon was started or signalled, for other programs of the device to see.
const char *const kProgressFile = "/tmp/pfProgress";

struct RuleDaemon {
    const char *szName;       // process name
    const char *szDir;        // program directory, with the trailing "/"
    const char *szPidFile;    // written by the daemon itself
    const char *szOtherName;  // the other rule daemon: only one of the two may run
};

void RemoveFile(const char *szLogical)
{
    // A missing file is the goal here, not an error.
    unlink(lumo::RootPath(szLogical).c_str());
}

bool Runs(const char *szName) { return VLIBCIsProcAlive(szName) == 1; }

void StopByName(const char *szName) { VLIBCKill(szName, 1); }

void MarkProgress()
{
    if (VLIBCFileTouch(kProgressFile) < 0)
        LUMOPFDLog(4, "(%s:%d)create %s failed[0x%04X %s:%d]", LUMO_POS, kProgressFile, VLIBC_ERR_TRIPLE);
}

// How long a daemon may take from its start to its pid file; it writes the file once it holds
// its instance lock, before it talks to any router.
const int kStartDeadlineMs = 5000;
const int kStartPollMs = 20;

long MonotonicMs()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// True once the pid file names the started process; false (logged) when that process ended
// first or the deadline passed: a daemon that cannot take its lock or write its pid file ends
// at once, and must not pass for one that runs.
bool WaitForPidFile(const RuleDaemon &daemon, pid_t pid)
{
    const long deadline = MonotonicMs() + kStartDeadlineMs;
    for (;;) {
        if (VLIBCReadPidFile(daemon.szPidFile) == pid && VLIBCProcAlive(pid))
            return true;
        if (!VLIBCProcAlive(pid)) {
            LUMOPFDLog(3, "(%s:%d)%s (pid %d) ended before it wrote %s", LUMO_POS, daemon.szName,
                       static_cast<int>(pid), lumo::RootPath(daemon.szPidFile).c_str());
            return false;
        }
        if (MonotonicMs() >= deadline) {
            LUMOPFDLog(3, "(%s:%d)%s (pid %d) wrote no %s within %d ms", LUMO_POS, daemon.szName,
                       static_cast<int>(pid), lumo::RootPath(daemon.szPidFile).c_str(), kStartDeadlineMs);
            return false;
        }
        usleep(kStartPollMs * 1000);
    }
}

bool StartDaemon(const RuleDaemon &daemon)
{
    RemoveFile(daemon.szPidFile);
    char szProgram[4096];
    snprintf(szProgram, sizeof(szProgram), "%s%s", daemon.szDir, daemon.szName);
    int pid = VLIBCExec(szProgram, 0, 0, 0, 0);
    if (pid == -1) {
        LUMOPFDLog(3, "(%s:%d)exec %s daemon failed", LUMO_POS, daemon.szName);
        return false;
    }
    return WaitForPidFile(daemon, static_cast<pid_t>(pid));
}

bool HupDaemon(const RuleDaemon &daemon, pid_t pid)
{
    if (kill(pid, SIGHUP) != 0) {
        LUMOPFDLog(3, "(%s:%d)send SIGHUP to %s failed errno=%m", LUMO_POS, daemon.szName);
        return false;
    }
    return true;
}

// The pid file's pid, or 0 when there is none usable. A pid file can outlive its daemon and
// its pid be reused by another program, which SIGHUP would usually terminate: a live process
// that is not this daemon makes the pid unusable. A dead pid is left to the signal to report.
pid_t DaemonPid(const RuleDaemon &daemon)
{
    int pid = VLIBCReadPidFile(daemon.szPidFile);
    if (pid <= 0)
        return 0;
    if (VLIBCProcAlive(pid) && !VLIBCProcNameMatch(pid, daemon.szName))
        return 0;
    return pid;
}

bool ReloadOrRestart(const RuleDaemon &daemon)
{
    pid_t pid = DaemonPid(daemon);
    if (pid > 0) {
        if (!HupDaemon(daemon, pid)) {
            LUMOPFDLog(3, "(%s:%d)HupDaemon() %s failed", LUMO_POS, daemon.szName);
            return false;
        }
        return true;
    }
    StopByName(daemon.szName);
    if (!StartDaemon(daemon)) {
        LUMOPFDLog(3, "(%s:%d)StartDaemon() failed", LUMO_POS);
        LUMOPFDLog(3, "(%s:%d)RestartDaemon() %s failed", LUMO_POS, daemon.szName);
        return false;
    }
    return true;
}

bool StartRuleDaemon(const RuleDaemon &daemon)
{
    bool running = Runs(daemon.szName);
    RemoveFile(kProgressFile);
    if (VLIBCIsProcAlive(daemon.szOtherName) != 0)
        StopByName(daemon.szOtherName);
    if (running) {
        if (!ReloadOrRestart(daemon))
            return false;
    } else if (!StartDaemon(daemon)) {
        LUMOPFDLog(3, "(%s:%d)StartDaemon() %s failed", LUMO_POS, daemon.szName);
        return false;
    }
    MarkProgress();
    return true;
}

bool StopRuleDaemon(const RuleDaemon &daemon)
{
    if (VLIBCIsProcAlive(daemon.szName) != 0)
        StopByName(daemon.szName);
    return true;
}

}  // namespace

#endif
