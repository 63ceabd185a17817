// Service manager: systemctl when systemd runs, the device's own daemon control otherwise.
#include "lumoplatform/lumosystemd.h"

#include "lumoplatform/FileLock.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/lumoproc.h"
#include "lumoplatform/vlibc.h"
// The two rule daemons are the library's own; without systemd their classes start and stop them
// exactly as other programs of the device do.
#include "lumoportmap/NatpmpDaemon.h"
#include "lumoportmap/UpnpDaemon.h"

#include <cctype>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <string>
#include <sys/stat.h>

namespace {

// Controls services by unit name for C callers, choosing the way anew on each call. An exported
// function that takes a unit checks the name first and then asks LUMOSystemdBooted. If it says
// yes, the full unit name goes to systemctl as an argument; if not, BaseName shortens it and the
// work is done here. On that second path a table supplies the functions of the own daemons, other
// services are found by process name or pid file, and the enabled state is a key in a file.
const size_t kMaxUnitName = 255;

// Names that systemctl takes as a unit, never as an option or a path.
bool ValidUnitName(const char *szUnit)
{
    if (szUnit == nullptr || szUnit[0] == '\0' || szUnit[0] == '-' || strlen(szUnit) > kMaxUnitName)
        return false;
    for (const char *p = szUnit; *p != '\0'; ++p)
        if (!isalnum(static_cast<unsigned char>(*p)) && strchr(":_.@-", *p) == nullptr)
            return false;
    return true;
}

bool CheckName(const char *szUnit)
{
    if (ValidUnitName(szUnit))
        return true;
    VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
    LUMOPFDLog(3, "(%s:%d)invalid service unit name \"%.64s\"[0x%04X %s:%d]", LUMO_POS,
               szUnit == nullptr ? "" : szUnit, VLIBC_ERR_TRIPLE);
    return false;
}

// The unit's name without a ".service" suffix: the name of its process and pid file.
std::string BaseName(const char *szUnit)
{
    std::string name = szUnit;
    const std::string suffix = ".service";
    // The size test is strict, so a name that is only ".service" is kept and the result is never
    // empty. "foo.service" gives "foo"; "foo.timer" stays whole.
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        name.erase(name.size() - suffix.size());
    return name;
}

// systemctl VERB UNIT run to its end: its exit status, or negative when it cannot run. What it
// prints ("active", hints) is read and dropped, never mixed into the caller's output.
int Systemctl(const char *szVerb, const char *szUnit)
{
    char *argv[] = {const_cast<char *>("systemctl"), const_cast<char *>(szVerb), const_cast<char *>(szUnit), nullptr};
    FILE *out = VLIBCPopenv(LUMO_SYSTEMCTL, "r", argv);
    if (out == nullptr)
        return -1;
    char buf[256];
    // Reading to the end of the output comes before the close, so systemctl is neither blocked on
    // a full pipe nor left without a reader while it still has text to write.
    while (fread(buf, 1, sizeof(buf), out) > 0) {
    }
    int status = VLIBCPclose(out);
    // 127 is taken to mean that the program could not be executed. It becomes -1, because
    // SystemctlQuery reads a positive status as a plain "no".
    if (status == 127) {
        VLIBCErrSet(VLIBC_ERR_EXEC);
        return -1;
    }
    if (status > 0)
        VLIBCErrSet(VLIBC_ERR_EXIT_STATUS);
    return status;
}

bool SystemctlOk(const char *szVerb, const char *szUnit)
{
    if (Systemctl(szVerb, szUnit) == 0)
        return true;
    LUMOPFDLog(3, "(%s:%d)systemctl %s %s failed[0x%04X %s:%d]", LUMO_POS, szVerb, szUnit, VLIBC_ERR_TRIPLE);
    return false;
}

// is-active and is-enabled answer with their exit status: only a program that could not run
// leaves the answer unknown.
int SystemctlQuery(const char *szVerb, const char *szUnit)
{
    int status = Systemctl(szVerb, szUnit);
    if (status == 0)
        return 1;
    if (status < 0) {
        LUMOPFDLog(3, "(%s:%d)systemctl %s %s failed[0x%04X %s:%d]", LUMO_POS, szVerb, szUnit, VLIBC_ERR_TRIPLE);
        return -1;
    }
    return 0;
}

struct OwnDaemon {
    const char *szName;
    bool (*start)();
    bool (*stop)();
    bool (*isAlive)();
};

const OwnDaemon kOwnDaemons[] = {
    {LUMO_UPNPD_NAME, UpnpDaemon::Start, UpnpDaemon::Stop, UpnpDaemon::IsAlive},
    {LUMO_NATPMPD_NAME, NatpmpDaemon::Start, NatpmpDaemon::Stop, NatpmpDaemon::IsAlive},
};

// The match is exact, so the name must already be without its ".service" suffix. Null means the
// service is not one of the own daemons; a found entry is static and needs no freeing.
const OwnDaemon *FindOwnDaemon(const std::string &name)
{
    for (const auto &daemon : kOwnDaemons)
        if (name == daemon.szName)
            return &daemon;
    return nullptr;
}

bool StartWithoutSystemd(const std::string &name)
{
    if (const OwnDaemon *daemon = FindOwnDaemon(name))
        return daemon->start();
    VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
    LUMOPFDLog(3, "(%s:%d)cannot start %s without systemd[0x%04X %s:%d]", LUMO_POS, name.c_str(), VLIBC_ERR_TRIPLE);
    return false;
}

bool StopWithoutSystemd(const std::string &name)
{
    if (const OwnDaemon *daemon = FindOwnDaemon(name))
        return daemon->stop();
    // A process that is not running counts as stopped. Only the answer 0 says so; any other answer
    // goes on to the kill.
    if (VLIBCIsProcAlive(name.c_str()) == 0)
        return true;
    if (VLIBCKill(name.c_str(), 1) < 0) {
        LUMOPFDLog(3, "(%s:%d)stop %s failed[0x%04X %s:%d]", LUMO_POS, name.c_str(), VLIBC_ERR_TRIPLE);
        return false;
    }
    return true;
}

// Gives 1 or 0 and never -1: any answer but 1 from the process lookup counts as not active.
int ActiveWithoutSystemd(const std::string &name)
{
    if (const OwnDaemon *daemon = FindOwnDaemon(name))
        return daemon->isAlive() ? 1 : 0;
    return VLIBCIsProcAlive(name.c_str()) == 1 ? 1 : 0;
}

// Like systemctl reload: only a running service is told to reread its configuration.
bool ReloadWithoutSystemd(const std::string &name)
{
    if (const OwnDaemon *daemon = FindOwnDaemon(name)) {
        if (daemon->isAlive())
            return daemon->start();  // signals the running daemon (SIGHUP)
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        LUMOPFDLog(3, "(%s:%d)reload %s failed: not running[0x%04X %s:%d]", LUMO_POS, name.c_str(), VLIBC_ERR_TRIPLE);
        return false;
    }
    std::string pidFile = "/var/run/" + name + ".pid";
    int pid = VLIBCReadPidFile(pidFile.c_str());
    // A stale pid file may name another program by now, which SIGHUP would usually end.
    if (pid <= 0 || !VLIBCProcNameMatch(pid, name.c_str())) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        LUMOPFDLog(3, "(%s:%d)reload %s failed: not running[0x%04X %s:%d]", LUMO_POS, name.c_str(), VLIBC_ERR_TRIPLE);
        return false;
    }
    if (kill(pid, SIGHUP) != 0) {
        LUMOPFDLog(3, "(%s:%d)send SIGHUP to %s failed errno=%m", LUMO_POS, name.c_str());
        return false;
    }
    return true;
}

std::string EnabledLockPath() { return lumo::RootPath(std::string(LUMO_SERVICE_ENABLED_FILE) + ".lock"); }

bool SetEnabledState(const std::string &name, bool blEnabled)
{
    // The lock lasts until the function returns, so it covers the write. If it is not held, the ||
    // leaves the write untried and the call fails. Only the record changes here: nothing is
    // started or stopped.
    lumo::FileLock lock(EnabledLockPath());
    if (!lock.Held() ||
        VLIBCFileSetKeyValue(LUMO_SERVICE_ENABLED_FILE, name.c_str(), blEnabled ? "enabled" : "disabled", 0) < 0) {
        LUMOPFDLog(3, "(%s:%d)%s %s failed[0x%04X %s:%d]", LUMO_POS, blEnabled ? "enable" : "disable", name.c_str(),
                   VLIBC_ERR_TRIPLE);
        return false;
    }
    return true;
}

// Gives 1 only when the stored text is exactly "enabled". Another value, or none returned, counts
// as not enabled (0); -1 is kept for a failed read of the file.
int EnabledStateWithoutSystemd(const std::string &name)
{
    char szValue[32] = "";
    int rc = VLIBCFileGetKeyValue(LUMO_SERVICE_ENABLED_FILE, name.c_str(), szValue, sizeof(szValue), 0);
    if (rc < 0) {
        LUMOPFDLog(3, "(%s:%d)read %s failed[0x%04X %s:%d]", LUMO_POS, LUMO_SERVICE_ENABLED_FILE, VLIBC_ERR_TRIPLE);
        return -1;
    }
    return rc > 0 && strcmp(szValue, "enabled") == 0 ? 1 : 0;
}

bool Start(const char *szUnit)
{
    if (!CheckName(szUnit))
        return false;
    return LUMOSystemdBooted() ? SystemctlOk("start", szUnit) : StartWithoutSystemd(BaseName(szUnit));
}

bool Stop(const char *szUnit)
{
    if (!CheckName(szUnit))
        return false;
    return LUMOSystemdBooted() ? SystemctlOk("stop", szUnit) : StopWithoutSystemd(BaseName(szUnit));
}

}  // namespace

extern "C" {

// lstat does not follow a link, so the path itself must be a directory. A missing path or any
// other failure gives false, and callers then take the way without systemd.
bool LUMOSystemdBooted(void)
{
    struct stat st;
    return lstat(lumo::RootPath(LUMO_SYSTEMD_RUNTIME_DIR).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool LUMOSystemdStart(const char *szUnit) { return Start(szUnit); }

bool LUMOSystemdStop(const char *szUnit) { return Stop(szUnit); }

bool LUMOCSystemdStop(const char *szUnit) { return Stop(szUnit); }

bool LUMOSystemdRestart(const char *szUnit)
{
    if (!CheckName(szUnit))
        return false;
    if (LUMOSystemdBooted())
        return SystemctlOk("restart", szUnit);
    std::string name = BaseName(szUnit);
    // A failed stop ends the restart, so no start is tried over a process that may still be
    // running.
    return StopWithoutSystemd(name) && StartWithoutSystemd(name);
}

bool LUMOSystemdEnable(const char *szUnit)
{
    if (!CheckName(szUnit))
        return false;
    return LUMOSystemdBooted() ? SystemctlOk("enable", szUnit) : SetEnabledState(BaseName(szUnit), true);
}

bool LUMOSystemdDisable(const char *szUnit)
{
    if (!CheckName(szUnit))
        return false;
    return LUMOSystemdBooted() ? SystemctlOk("disable", szUnit) : SetEnabledState(BaseName(szUnit), false);
}

bool LUMOCSystemdReload(const char *szUnit)
{
    if (!CheckName(szUnit))
        return false;
    return LUMOSystemdBooted() ? SystemctlOk("reload", szUnit) : ReloadWithoutSystemd(BaseName(szUnit));
}

// Gives 1 for active, 0 for not active and -1 for a refused name or a systemctl that could not
// run. As -1 is also true in a plain C condition, callers must compare with 1.
int LUMOCSystemdActiveStatusGet(const char *szUnit)
{
    if (!CheckName(szUnit))
        return -1;
    return LUMOSystemdBooted() ? SystemctlQuery("is-active", szUnit) : ActiveWithoutSystemd(BaseName(szUnit));
}

int LUMOCSystemdEnabledStatusGet(const char *szUnit)
{
    if (!CheckName(szUnit))
        return -1;
    return LUMOSystemdBooted() ? SystemctlQuery("is-enabled", szUnit) : EnabledStateWithoutSystemd(BaseName(szUnit));
}

}  // extern "C"
