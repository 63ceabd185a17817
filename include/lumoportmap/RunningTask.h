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

/** \addtogroup device_api
 * @{ */
/* Takes the configuration lock for the caller (waiting while another holds it), for a run of
 * calls made with lock false. Its descriptor, or -1; release it with VLibLumoPortMapUnLock. */
int VLibLumoPortMapLock();
/* Releases a descriptor of VLibLumoPortMapLock: the descriptor itself when negative, else 0. */
int VLibLumoPortMapUnLock(int descriptor);
/* Which long task (compatibility test, rule test, save, detection) a live process runs now,
 * into *enTask (LUMO_LIBLUMOPORTMAP_TASK_NONE when none). 0, or -1 for a null pointer. */
int VLibGetLibLumoPortMapRunningTask(LUMO_LIBLUMOPORTMAP_TASK *enTask);
/** @} */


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
