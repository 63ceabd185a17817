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
};

enum class ReadResult { Ok, Missing, Error };

// Parses text; malformed lines are skipped (a stray line must not lose the rest of a file).
SectionFileData ParseSectionText(const std::string &text);
std::string FormatSectionText(const SectionFileData &data);

ReadResult ReadSectionFile(const std::string &logicalPath, SectionFileData &out);
// False, with the platform error set, when a name or key is not writable or the write fails.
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
