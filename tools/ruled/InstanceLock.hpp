// One instance per daemon: an exclusive lock on "<pid file>.lock", held for the daemon's life,
// and the pid file written once the lock is held. The lock lives in its own file because the
// starter removes the pid file before each start; a lock on a removed file would let a second
// instance lock a new one.
#ifndef LUMO_RULED_INSTANCELOCK_HPP
#define LUMO_RULED_INSTANCELOCK_HPP

#include <string>

namespace ruled {

class InstanceLock {
public:
    InstanceLock(const char *name, const char *pidFile) : name_(name), pidFile_(pidFile) {}
    ~InstanceLock();
    InstanceLock(const InstanceLock &) = delete;
    InstanceLock &operator=(const InstanceLock &) = delete;

    // Takes the lock and writes the pid file; false (logged) when another instance holds it or
    // the files cannot be made.
    bool Take();

private:
    std::string name_;
    std::string pidFile_;  // logical
    int fd_ = -1;
};

// Non-blocking hold of the configuration lock for one round: a save that holds it is changing
// the router and the rule file, and the daemon must not put back what the save just removed.
class ConfigLockTry {
public:
    ConfigLockTry();
    ~ConfigLockTry();
    ConfigLockTry(const ConfigLockTry &) = delete;
    ConfigLockTry &operator=(const ConfigLockTry &) = delete;
    // True when another process holds it. A lock file that cannot be opened does not hold the
    // daemon up: no save can hold it either.
    bool Busy() const { return busy_; }

private:
    int fd_ = -1;
    bool busy_ = false;
};

}  // namespace ruled

#endif
