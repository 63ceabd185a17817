// The configuration lock of an exported operation that takes a lock argument.
#ifndef LUMOPORTMAP_SRC_CONFLOCKSCOPE_HPP
#define LUMOPORTMAP_SRC_CONFLOCKSCOPE_HPP

#include "lumoportmap/RunningTask.h"

#include <memory>

namespace lumo {

// take false: the caller holds the lock already. Conflict() is true when it was asked for and
// could not be taken (logged as a conflict once).
class ConfLockScope {
public:
    explicit ConfLockScope(bool take);
    bool Conflict() const { return lock_ && !lock_->IsValid(); }
    // What a caller reports when Conflict(): a lock file that cannot be opened is a system
    // fault, a lock refused a conflict.
    LUMO_LIBLUMOPORTMAP_ERR Err() const { return err_; }
    void Release() { lock_.reset(); }

private:
    std::unique_ptr<Locker> lock_;
    LUMO_LIBLUMOPORTMAP_ERR err_ = LUMO_LIBLUMOPORTMAP_ERR_UNKNOWN;
};

}  // namespace lumo

#endif
