/* Configuration lock and running-task registry. */
#ifndef LUMOPORTMAP_RUNNINGTASK_H
#define LUMOPORTMAP_RUNNINGTASK_H

#include "lumoportmap/LumoTypes.h"

#define LUMO_PF_CONF_LOCK_FILE "/tmp/routerconf.lock"
#define LUMO_PF_RUNNING_TASK_FILE "/tmp/pfRunningTask"
#define LUMO_PF_RUNNING_TASK_LOCK_FILE "/tmp/pfRunningTask.lock"

extern const char *SZ_TASK_COMPATIBILITY_TEST;
extern const char *SZ_TASK_SAVE_RULE;
extern const char *SZ_TASK_TEST_RULE;
extern const char *SZ_TASK_ROUTER_DETECT;

int VLibLumoPortMapLock();
int VLibLumoPortMapUnLock(int descriptor);
int VLibGetLibLumoPortMapRunningTask(LUMO_LIBLUMOPORTMAP_TASK *enTask);

bool lock_file(const char *path, int &descriptor);
int unlock_file(int &descriptor);

void SetRunningTask(PF_RUNNING_TASK enTask);
void ClearRunningTask(PF_RUNNING_TASK enTask);
int GetRunningTask(PF_RUNNING_TASK enTask);

/* Scope guard for a lock file: exclusive lock from construction to destruction. */
class Locker {
public:
    explicit Locker(const char *path);
    ~Locker();
    Locker(const Locker &) = delete;
    Locker &operator=(const Locker &) = delete;
    bool IsValid() const { return fd >= 0; }

private:
    int32_t fd;
};

#endif
