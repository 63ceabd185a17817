// Exclusive advisory lock on a lock file, held for the life of the object. For the platform's
// own small state files that several processes update (read, change, write under the lock).
#ifndef LUMOPLATFORM_FILELOCK_HPP
#define LUMOPLATFORM_FILELOCK_HPP

#include <string>

namespace lumo {

class FileLock {
public:
    // realPath is already resolved under the root. Blocks until the lock is held; the file is
    // created (mode 0600) when missing and never followed through a symbolic link.
    explicit FileLock(const std::string &realPath);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;

    // False (platform error set) when the file could not be opened or locked.
    bool Held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

}  // namespace lumo

#endif
