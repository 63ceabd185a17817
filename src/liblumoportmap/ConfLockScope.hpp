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
    void Release() { lock_.reset(); }

private:
    std::unique_ptr<Locker> lock_;
};

}  // namespace lumo

#endif
