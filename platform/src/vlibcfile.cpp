// C section-file calls over the in-memory section file.
#include "lumoplatform/FileLock.hpp"
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using lumo::ReadResult;
using lumo::SectionFileData;

namespace {

// Sets the error and yields -1 in one call, so a parameter check can end with a single return.
int BadParam()
{
    VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
    return -1;
}

// The lock of one file's read-change-write, beside the file.
class UpdateLock {
public:
    // The suffix goes on before the path is mapped: "/etc/a.conf" is locked through
    // RootPath("/etc/a.conf.update.lock"). szPath must not be null, so callers check it before
    // they build the lock.
    explicit UpdateLock(const char *szPath) : lock_(lumo::RootPath(std::string(szPath) + ".update.lock")) {}
    bool Held() const { return lock_.Held(); }

private:
    lumo::FileLock lock_;
};

// True only for ENOENT. Any other lstat failure counts as present, so the caller goes on and meets
// the real error. Links are not followed: a dangling link is present too.
bool Absent(const char *szPath)
{
    struct stat st;
    return lstat(lumo::RootPath(szPath).c_str(), &st) != 0 && errno == ENOENT;
}

// Loads the file for an update; a missing file is an empty one.
bool LoadForUpdate(const char *szPath, SectionFileData &data)
{
    return lumo::ReadSectionFile(szPath, data) != ReadResult::Error;
}

// Gives the first section of that name, or null. The pointer leads into data and is good only
// while data lives and its sections are unchanged.
const lumo::Section *FindSection(const SectionFileData &data, const char *szSection)
{
    for (const auto &s : data.sections)
        if (s.name == szSection)
            return &s;
    return nullptr;
}

// Removal on a file: a missing file or nothing removed is success without a write.
template <typename Remove> int RemoveWhere(const char *szPath, Remove remove)
{
    if (Absent(szPath))
        return 0;  // nothing to remove, and no lock file made for it
    // Taken before the read and held until return, so another update that takes the same lock
    // cannot change the file between this read and the write.
    UpdateLock lock(szPath);
    if (!lock.Held())
        return -1;
    SectionFileData data;
    ReadResult r = lumo::ReadSectionFile(szPath, data);
    // The file can still vanish between the check above and this read.
    if (r == ReadResult::Missing)
        return 0;
    if (r == ReadResult::Error)
        return -1;
    // The callback reports whether it changed data; without a change the file is not rewritten.
    if (!remove(data))
        return 0;
    return lumo::WriteSectionFile(szPath, data) ? 0 : -1;
}

// Cuts a value that does not fit and still returns 1: "hello" into a buffer of 4 gives "hel" and
// the terminating zero. nSize must be at least 1, which the callers check.
int CopyOut(const std::string &value, char *szBuf, int nSize)
{
    snprintf(szBuf, static_cast<size_t>(nSize), "%s", value.c_str());
    return 1;
}

}  // namespace

extern "C" {

int VLIBCFileExist(const char *szPath)
{
    if (szPath == nullptr)
        return 0;
    struct stat st;
    // Follows links, unlike Absent: a link whose target is gone counts as not existing.
    return stat(lumo::RootPath(szPath).c_str(), &st) == 0 ? 1 : 0;
}

int VLIBCFileTouch(const char *szPath)
{
    if (szPath == nullptr)
        return BadParam();
    // Marker files live in world-writable places: a link, FIFO or device planted there is
    // replaced by a regular file rather than followed, waited on or written.
    std::string real = lumo::RootPath(szPath);
    // O_NOFOLLOW turns a link into ELOOP, and O_NONBLOCK turns a FIFO without a reader into ENXIO
    // instead of a wait. Without O_TRUNC an existing regular file keeps its content.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    int fd = open(real.c_str(), flags, 0644);
    struct stat st;
    // Two ways to meet something planted: the open was refused with one of those errors, or it
    // succeeded on something that is not a regular file, such as a FIFO with a reader. Other
    // failures, such as EACCES, skip the replacement and are reported below.
    if (fd < 0 ? (errno == ELOOP || errno == ENXIO) : (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode))) {
        if (fd >= 0)
            close(fd);
        // O_EXCL makes the second open fail if something new appears at the path after the unlink.
        fd = (unlink(real.c_str()) == 0) ? open(real.c_str(), flags | O_EXCL, 0644) : -1;
    }
    if (fd < 0) {
        VLIBCErrSet(VLIBC_ERR_IO);
        return -1;
    }
    close(fd);
    return 0;
}

int VLIBCFileGetKeyValue(const char *szPath, const char *szKey, char *szBuf, int nSize, int nFlags)
{
    (void)nFlags;
    if (szPath == nullptr || szKey == nullptr || szBuf == nullptr || nSize < 1)
        return BadParam();
    SectionFileData data;
    ReadResult r = lumo::ReadSectionFile(szPath, data);
    // A missing file is no error here: its data is empty, so the lookup ends in "not found" and 0.
    // Found is 1.
    if (r == ReadResult::Error)
        return -1;
    const std::string *value = lumo::FindKey(data.globals, szKey);
    if (value == nullptr) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return 0;
    }
    return CopyOut(*value, szBuf, nSize);
}

int VLIBCFileSetKeyValue(const char *szPath, const char *szKey, const char *szValue, int nFlags)
{
    (void)nFlags;
    if (szPath == nullptr || szKey == nullptr || szValue == nullptr || !lumo::IsValidKey(szKey))
        return BadParam();
    UpdateLock lock(szPath);
    SectionFileData data;
    // Without the lock the file is not even read. The lock lasts until return, so it also covers
    // the write.
    if (!lock.Held() || !LoadForUpdate(szPath, data))
        return -1;
    lumo::SetKey(data.globals, szKey, szValue);
    return lumo::WriteSectionFile(szPath, data) ? 0 : -1;
}

int VLIBCFileRemoveKey(const char *szPath, const char *szKey)
{
    if (szPath == nullptr || szKey == nullptr)
        return BadParam();
    // Removes the first match only. The break is needed because erase invalidates the iterator,
    // and the size comparison tells RemoveWhere whether to write.
    return RemoveWhere(szPath, [szKey](SectionFileData &data) {
        size_t before = data.globals.size();
        for (auto it = data.globals.begin(); it != data.globals.end(); ++it) {
            if (it->first == szKey) {
                data.globals.erase(it);
                break;
            }
        }
        return data.globals.size() != before;
    });
}

int VLIBCFileGetSection(const char *szPath, const char *szSection, VLIBSZHASH **ppHash)
{
    if (szPath == nullptr || szSection == nullptr || ppHash == nullptr)
        return BadParam();
    SectionFileData data;
    ReadResult r = lumo::ReadSectionFile(szPath, data);
    if (r == ReadResult::Error)
        return -1;
    const lumo::Section *s = FindSection(data, szSection);
    if (s == nullptr) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return 0;
    }
    // A null *ppHash gets a new hash, which is the caller's from then on, even if setting a value
    // fails below and leaves it half filled. A hash passed in is added to, not emptied.
    if (*ppHash == nullptr && (*ppHash = VLIBCSzHashAlloc(1024)) == nullptr)
        return -1;
    for (const auto &kv : s->keys)
        if (VLIBCSzHashSetValue(ppHash, kv.first.c_str(), kv.second.c_str()) < 0)
            return -1;
    return 1;
}

// Returns 0 for found and -1 both for an error and for an absent value, unlike
// VLIBCFileGetKeyValue with its 1 and 0.
int VLIBCFileGetSectionValue(const char *szPath, const char *szSection, const char *szKey, char *szBuf, int nSize)
{
    if (szPath == nullptr || szSection == nullptr || szKey == nullptr || szBuf == nullptr || nSize < 1)
        return BadParam();
    SectionFileData data;
    if (lumo::ReadSectionFile(szPath, data) == ReadResult::Error)
        return -1;
    const lumo::Section *s = FindSection(data, szSection);
    const std::string *value = s ? lumo::FindKey(s->keys, szKey) : nullptr;
    if (value == nullptr) {
        VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
        return -1;
    }
    CopyOut(*value, szBuf, nSize);
    return 0;
}

// Replaces the whole section rather than merging: keys of the old one that are not in pHash are
// lost. Success is 1, not 0.
int VLIBCFileAddSection(const char *szPath, const char *szSection, const VLIBSZHASH *pHash, int nFlags)
{
    (void)nFlags;
    if (szPath == nullptr || szSection == nullptr || !lumo::IsValidSectionName(szSection))
        return BadParam();
    UpdateLock lock(szPath);
    SectionFileData data;
    if (!lock.Held() || !LoadForUpdate(szPath, data))
        return -1;
    lumo::Section fresh{szSection, {}};
    for (int i = 0; i < VLIBCSzHashCount(pHash); ++i)
        fresh.keys.emplace_back(VLIBCSzHashKeyAt(pHash, i), VLIBCSzHashValueAt(pHash, i));
    bool replaced = false;
    // The first section of that name is overwritten in place, which keeps its position in the
    // file; a new name goes to the end.
    for (auto &s : data.sections) {
        if (s.name == szSection) {
            s = fresh;
            replaced = true;
            break;
        }
    }
    if (!replaced)
        data.sections.push_back(fresh);
    return lumo::WriteSectionFile(szPath, data) ? 1 : -1;
}

int VLIBCFileRemoveSection(const char *szPath, const char *szSection)
{
    if (szPath == nullptr || szSection == nullptr)
        return BadParam();
    return RemoveWhere(szPath, [szSection](SectionFileData &data) {
        size_t before = data.sections.size();
        // erase returns the next element, so neighbours of the same name are not skipped: removing
        // "a" from a, a, b leaves b.
        for (auto it = data.sections.begin(); it != data.sections.end();)
            it = (it->name == szSection) ? data.sections.erase(it) : it + 1;
        return data.sections.size() != before;
    });
}

int VLIBCFileEnumSection(const char *szPath, VLIBSZLIST **ppList)
{
    if (szPath == nullptr || ppList == nullptr)
        return BadParam();
    SectionFileData data;
    // A missing file is a failure here, not an empty list.
    if (lumo::ReadSectionFile(szPath, data) != ReadResult::Ok)
        return -1;
    if (*ppList == nullptr && (*ppList = VLIBCSzListAlloc(1024)) == nullptr)
        return -1;
    for (const auto &s : data.sections)
        if (VLIBCSzListPush(ppList, s.name.c_str()) < 0)
            return -1;
    // Counts the file's sections, not the list's entries, which may include some the caller
    // already had.
    return static_cast<int>(data.sections.size());
}

int VLIBCFileRemove(const char *szPath)
{
    if (szPath == nullptr)
        return BadParam();
    // Nothing there: as if removed before any update that is under way (no lock file made).
    if (Absent(szPath))
        return 0;
    std::string real = lumo::RootPath(szPath);
    // Without the lock, an update that had already read the file could write it back after the
    // unlink.
    UpdateLock lock(szPath);
    if (!lock.Held())
        return -1;
    // ENOENT means the file went after the check above, which is the wanted result.
    if (unlink(real.c_str()) != 0 && errno != ENOENT) {
        // Keeps unlink's errno for the caller, whatever the calls in between do to it.
        int err = errno;
        VLIBCErrSet(VLIBC_ERR_IO);
        errno = err;
        return -1;
    }
    return 0;
}

int VLIBCFileWriteAtomic(const char *szPath, const char *szData, size_t nLen, int nMode)
{
    if (szPath == nullptr || (szData == nullptr && nLen > 0))
        return BadParam();
    // The length counts, not a terminating zero, so zero bytes inside the data are kept. Null data
    // with length 0 writes an empty file.
    std::string content = szData ? std::string(szData, nLen) : std::string();
    return lumo::AtomicWriteReal(lumo::RootPath(szPath), content, static_cast<mode_t>(nMode)) ? 0 : -1;
}

}  // extern "C"
