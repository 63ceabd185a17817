// Why the last lock of this thread could not be taken: the lock file could not be opened (a
// system fault, e.g. no /tmp) or the lock itself was refused (a conflict).
#ifndef LUMOPORTMAP_SRC_LOCKFAILURE_HPP
#define LUMOPORTMAP_SRC_LOCKFAILURE_HPP

#include "lumoportmap/LumoTypes.h"

namespace lumo {

// LUMO_LIBLUMOPORTMAP_ERR_SYSTEM or LUMO_LIBLUMOPORTMAP_ERR_CONFLICT; set by lock_file and Locker.
LUMO_LIBLUMOPORTMAP_ERR LastLockFailure();
void SetLastLockFailure(LUMO_LIBLUMOPORTMAP_ERR err);

}  // namespace lumo

#endif
