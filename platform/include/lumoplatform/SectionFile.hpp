// Section files in memory, for the platform's own modules. Paths are logical.
#ifndef LUMOPLATFORM_SECTIONFILE_HPP
#define LUMOPLATFORM_SECTIONFILE_HPP

#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace lumo {

using KeyValues = std::vector<std::pair<std::string, std::string>>;

struct Section {
    std::string name;
    KeyValues keys;
};

struct SectionFileData {
    KeyValues globals;              // bare key="value" lines before the first section
    std::vector<Section> sections;  // in file order; names may repeat
    int dropped = 0;                // lines of the text read that the writer could not have made
};

// Refused: the path holds something other than a regular file (a link, a FIFO, a device) or
// more than the cap; it is logged, reads see no data and an update replaces it.
enum class ReadResult { Ok, Missing, Error, Refused };

// The most a section file may hold; more is refused rather than read.
const size_t kSectionFileCap = 16 * 1024 * 1024;

// Parses text with the writer's grammar (IsValidSectionName, IsValidKey): other lines, and the
// keys under a section name that is not valid, are skipped and counted in dropped.
SectionFileData ParseSectionText(const std::string &text);
std::string FormatSectionText(const SectionFileData &data);

// Reads a whole regular file (a real path) of at most cap bytes, opened without following a
// link and without blocking. The platform error is set unless Ok.
ReadResult ReadRegularFileReal(const std::string &realPath, size_t cap, std::string &out);

ReadResult ReadSectionFile(const std::string &logicalPath, SectionFileData &out);
// A file that any local user could have planted (a logical path under /tmp): read only when it is
// a regular file, not a link, owned by root (or this process's user) and writable by nobody else;
// otherwise Refused, logged once. Missing, Error (also above cap) as ReadRegularFileReal.
ReadResult ReadTrustedFile(const std::string &logicalPath, size_t cap, std::string &out);
// False, with the platform error set, when a name or key is not writable or the write fails.
// Lines dropped when data was read (data.dropped) are reported once here, as a warning.
bool WriteSectionFile(const std::string &logicalPath, const SectionFileData &data, mode_t mode = 0644);

// Atomic replace: temporary file in the same directory, fsync, rename. Creates missing
// parent directories. The path here is already resolved (a real path).
// Writes all bytes to a descriptor, retrying short writes and interruptions.
bool WriteAllFd(int fd, const void *data, size_t len);

bool AtomicWriteReal(const std::string &realPath, const std::string &content, mode_t mode);

// Creates a directory (a real path) and its missing parents, mode 0755. True when it exists.
bool MakeDirsReal(const std::string &realDir);
// The same for the directory that holds a file.
bool MakeParentDirsReal(const std::string &realPath);

bool IsValidSectionName(const std::string &name);
bool IsValidKey(const std::string &key);

const std::string *FindKey(const KeyValues &keys, const std::string &key);
void SetKey(KeyValues &keys, const std::string &key, const std::string &value);

}  // namespace lumo

#endif
