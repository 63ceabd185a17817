/*
 * Takes the configuration lock during construction when asked, and keeps the failure reason for
 * the caller.
 */
#include "ConfLockScope.hpp"

#include "../LockFailure.hpp"

#include "lumoplatform/lumolog.h"

namespace lumo {

ConfLockScope::ConfLockScope(bool take)
{
    if (!take)
        return;
    lock_.reset(new Locker(LUMO_PF_CONF_LOCK_FILE));
    if (lock_->IsValid())
        return;
    // Only a failed attempt replaces the UNKNOWN default of err_.
    err_ = LastLockFailure();
    LUMORouterDebugLog(3, "(%s:%d)PortForward conflict = %s", LUMO_POS, LUMO_PF_CONF_LOCK_FILE);
}

}  // namespace lumo
