// Section files: parsing, formatting and atomic replacement.
#include "lumoplatform/SectionFile.hpp"
#include "lumoplatform/lumolog.h"
#include "lumoplatform/lumopath.h"
#include "lumoplatform/vlibc.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumo {
namespace {

// Newlines are not stripped, because callers pass text already cut at them; stripping "\r" lets
// files with CRLF line ends parse like any other. Text of blanks alone gives an empty string.
std::string Trim(const std::string &s)
{
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

// Reads a quoted value starting after the opening quote; stops at the closing quote.
std::string Unescape(const std::string &s, size_t pos)
{
    std::string out;
    for (size_t i = pos; i < s.size(); ++i) {
        char c = s[i];
        if (c == '"')
            break;
        // A backslash takes the next character with it, so \" does not end the value. A backslash
        // that is the last character has no partner and is kept as it stands.
        if (c == '\\' && i + 1 < s.size()) {
            char n = s[++i];
            switch (n) {
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            default: out += n; break;  // \" and \\ and anything else: the character itself
            }
            continue;
        }
        out += c;
    }
    return out;
}

// Inverse of Unescape. Raw newlines must not reach the file, since ParseSectionText cuts lines at
// them before it looks at quotes; the value a"b is written as a\"b.
std::string Escape(const std::string &s)
{
    std::string out;
    out.reserve(s.size() + 2);
    for (char c : s) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default: out += c; break;
        }
    }
    return out;
}

bool ParseKeyLine(const std::string &line, std::string &key, std::string &value)
{
    // The first "=" divides the line, so a value may hold more of them: a=b=c gives key "a" and
    // value "b=c".
    size_t eq = line.find('=');
    if (eq == std::string::npos)
        return false;
    key = Trim(line.substr(0, eq));
    if (key.empty())
        return false;
    std::string rest = line.substr(eq + 1);
    size_t start = rest.find_first_not_of(" \t");
    // Quotes preserve blanks at the ends of a value, and text after the closing quote is ignored.
    // Unquoted values are accepted too, trimmed and without escapes; the next rewrite quotes them.
    if (start != std::string::npos && rest[start] == '"')
        value = Unescape(rest, start + 1);
    else
        value = Trim(rest);
    return true;
}

// Syncing the directory makes a finished rename survive a power loss. Failures are ignored,
// because the new file is already in place by then.
void SyncDirectoryOf(const std::string &realPath)
{
    size_t slash = realPath.find_last_of('/');
    std::string dir = (slash == std::string::npos) ? "." : (slash == 0 ? "/" : realPath.substr(0, slash));
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        fsync(fd);
        close(fd);
    }
}

}  // namespace

// write may take only part of the data, so the loop continues from what is done. A result of 0
// counts as failure, which keeps the loop from spinning.
bool WriteAllFd(int fd, const void *data, size_t len)
{
    const char *p = static_cast<const char *>(data);
    size_t done = 0;
    while (done < len) {
        ssize_t n = write(fd, p + done, len - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// Creates missing ancestors first by recursion: for /a/b/c with only /a present, the calls go down
// to /a, then make /a/b and /a/b/c. An existing path that is not a directory gives false.
bool MakeDirsReal(const std::string &realDir)
{
    if (realDir.empty() || realDir == "/")
        return true;
    struct stat st;
    if (stat(realDir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    size_t slash = realDir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirsReal(realDir.substr(0, slash)))
        return false;
    // EEXIST counts as success because another process may create the directory between the stat
    // and this call.
    return mkdir(realDir.c_str(), 0755) == 0 || errno == EEXIST;
}

bool MakeParentDirsReal(const std::string &realPath)
{
    size_t slash = realPath.find_last_of('/');
    return slash == std::string::npos || slash == 0 || MakeDirsReal(realPath.substr(0, slash));
}

// These characters would end or split the header line when read back. An empty name passes, so
// "[]" is a section of its own.
bool IsValidSectionName(const std::string &name)
{
    return name.find_first_of("]=\n\r") == std::string::npos && name.find('\0') == std::string::npos;
}

// The comparison with Trim refuses keys with blanks at the ends: the parser trims keys, so they
// would read back under a different name.
bool IsValidKey(const std::string &key)
{
    // A leading "#" or ";" would read back as a comment.
    return !key.empty() && key[0] != '#' && key[0] != ';' &&
           key.find_first_of("[]=\n\r") == std::string::npos && key.find('\0') == std::string::npos &&
           Trim(key) == key;
}

// The result points into the container, so adding keys may invalidate it. Null means absent, which
// differs from a present but empty value.
const std::string *FindKey(const KeyValues &keys, const std::string &key)
{
    for (const auto &kv : keys)
        if (kv.first == key)
            return &kv.second;
    return nullptr;
}

// Replacing in place keeps the key's position. When a file repeats a key, the last value wins at
// the first position: a=1, b=2, a=3 becomes a=3, b=2.
void SetKey(KeyValues &keys, const std::string &key, const std::string &value)
{
    for (auto &kv : keys) {
        if (kv.first == key) {
            kv.second = value;
            return;
        }
    }
    keys.emplace_back(key, value);
}

SectionFileData ParseSectionText(const std::string &text)
{
    // One grammar with the writer: a line the writer could not have made is dropped (and counted),
    // so that the next rewrite of the file succeeds instead of failing on it forever.
    SectionFileData data;
    // Keys go to the unnamed part until the first header. Null means that the enclosing section
    // was dropped, and its keys are counted as dropped with it.
    KeyValues *current = &data.globals;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = Trim(text.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#' || line[0] == ';')
            continue;
        if (line[0] == '[' && line.back() == ']') {
            std::string name = line.substr(1, line.size() - 2);
            if (IsValidSectionName(name)) {
                data.sections.push_back(Section{name, {}});
                // Taken after the push, because growing the container may move the sections
                // already in it.
                current = &data.sections.back().keys;
            } else {
                current = nullptr;  // the keys under a dropped section belong to no other one
                ++data.dropped;
            }
            continue;
        }
        std::string key, value;
        if (current != nullptr && ParseKeyLine(line, key, value) && IsValidKey(key))
            SetKey(*current, key, value);
        else
            ++data.dropped;
    }
    return data;
}

// The unnamed part must come first, as keys after a header would belong to that section. Comments
// and blank lines are not held in the data, so a rewrite loses them.
std::string FormatSectionText(const SectionFileData &data)
{
    std::string out;
    auto appendKeys = [&out](const KeyValues &keys) {
        for (const auto &kv : keys)
            out += kv.first + "=\"" + Escape(kv.second) + "\"\n";
    };
    appendKeys(data.globals);
    for (const auto &s : data.sections) {
        out += "[" + s.name + "]\n";
        appendKeys(s.keys);
    }
    return out;
}

namespace {

// Anyone may plant a link in a world-writable directory (the device's /tmp): there a link is
// never followed. Elsewhere a link is the administrator's or the package's own doing.
bool InWorldWritablePlace(const std::string &realPath)
{
    std::string tmp = RootPath("/tmp/");
    if (realPath.compare(0, tmp.size(), tmp) == 0)
        return true;
    size_t slash = realPath.find_last_of('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : realPath.substr(0, slash);
    struct stat st;
    // A directory that cannot be examined counts as world-writable, so doubt leads to the stricter
    // open.
    return stat(dir.c_str(), &st) != 0 || (st.st_mode & S_IWOTH) != 0;
}

}  // namespace

// The text is filled only for Ok; every other result leaves it empty and sets the platform error.
ReadResult ReadRegularFileReal(const std::string &realPath, size_t cap, std::string &out)
{
    out.clear();
    // No wait on a FIFO or device, and no link followed where anyone may have planted it.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (InWorldWritablePlace(realPath) ? O_NOFOLLOW : 0);
    int fd = open(realPath.c_str(), flags);
    if (fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) {
            VLIBCErrSet(VLIBC_ERR_NOT_FOUND);
            return ReadResult::Missing;
        }
        if (errno == ELOOP) {
            LUMOPFDLog(3, "(%s:%d)%s is a symbolic link, refused", LUMO_POS, realPath.c_str());
            VLIBCErrSet(VLIBC_ERR_FORMAT);
            return ReadResult::Refused;
        }
        VLIBCErrSet(errno == EACCES ? VLIBC_ERR_PERMISSION : VLIBC_ERR_IO);
        return ReadResult::Error;
    }
    struct stat st;
    ReadResult result = ReadResult::Ok;
    // The checks use the open descriptor, not the path, so they apply to the very file that is
    // read even if the path is replaced meanwhile.
    if (fstat(fd, &st) != 0) {
        result = ReadResult::Error;
    } else if (S_ISDIR(st.st_mode)) {
        result = ReadResult::Error;  // nothing to replace: a write would fail on it too
    } else if (!S_ISREG(st.st_mode)) {
        LUMOPFDLog(3, "(%s:%d)%s is not a regular file, refused", LUMO_POS, realPath.c_str());
        result = ReadResult::Refused;
    } else {
        char buf[8192];
        for (;;) {
            ssize_t n = read(fd, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                result = ReadResult::Error;
                break;
            }
            if (n == 0)
                break;
            // Tested before appending, so the text never exceeds the cap, while a file of exactly
            // that size passes. With a cap of 10000, reads of 8192 and 1808 bytes are accepted;
            // one more byte is refused.
            if (out.size() + static_cast<size_t>(n) > cap) {
                LUMOPFDLog(3, "(%s:%d)%s is larger than %zu bytes, refused", LUMO_POS, realPath.c_str(), cap);
                result = ReadResult::Refused;
                break;
            }
            out.append(buf, static_cast<size_t>(n));
        }
    }
    close(fd);
    if (result != ReadResult::Ok) {
        out.clear();
        VLIBCErrSet(result == ReadResult::Refused ? VLIBC_ERR_FORMAT : VLIBC_ERR_IO);
    }
    return result;
}

// Any result but Ok leaves the data empty, so check it before writing back, or a read failure
// would turn into an emptied file.
ReadResult ReadSectionFile(const std::string &logicalPath, SectionFileData &out)
{
    std::string text;
    out = SectionFileData();
    ReadResult r = ReadRegularFileReal(RootPath(logicalPath), kSectionFileCap, text);
    if (r == ReadResult::Ok)
        out = ParseSectionText(text);
    return r;
}

// All names and keys are checked before the file is touched, so a refusal leaves it unchanged. No
// lock is taken here; a read, change and write sequence needs one around it.
bool WriteSectionFile(const std::string &logicalPath, const SectionFileData &data, mode_t mode)
{
    auto keysValid = [](const KeyValues &keys) {
        for (const auto &kv : keys)
            if (!IsValidKey(kv.first))
                return false;
        return true;
    };
    if (!keysValid(data.globals)) {
        VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
        return false;
    }
    for (const auto &s : data.sections) {
        if (!IsValidSectionName(s.name) || !keysValid(s.keys)) {
            VLIBCErrSet(VLIBC_ERR_BAD_PARAMETER);
            return false;
        }
    }
    // The lines skipped while parsing are absent from the new content, so this write makes their
    // loss permanent.
    if (data.dropped > 0)
        LUMOPFDLog(4, "(%s:%d)%s: %d unreadable lines dropped", LUMO_POS, logicalPath.c_str(), data.dropped);
    return AtomicWriteReal(RootPath(logicalPath), FormatSectionText(data), mode);
}

bool AtomicWriteReal(const std::string &realPath, const std::string &content, mode_t mode)
{
    if (realPath.empty() || !MakeParentDirsReal(realPath)) {
        VLIBCErrSet(VLIBC_ERR_IO);
        return false;
    }
    // The temporary file lies beside the target because rename works only within one filesystem.
    std::string tmpl = realPath + ".tmpXXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) {
        VLIBCErrSet(errno == EACCES ? VLIBC_ERR_PERMISSION : VLIBC_ERR_IO);
        return false;
    }
    // fchmod sets the exact mode whatever the umask. The fsync must precede the rename, or a crash
    // could leave the final name on incomplete data.
    bool ok = fchmod(fd, mode) == 0 && WriteAllFd(fd, content.data(), content.size()) && fsync(fd) == 0;
    // close stands first so that it runs even after a failure; its own error also prevents the
    // rename.
    ok = (close(fd) == 0) && ok;
    // rename replaces a link planted at the final path instead of following it.
    if (!ok || rename(name.data(), realPath.c_str()) != 0) {
        unlink(name.data());
        VLIBCErrSet(VLIBC_ERR_IO);
        return false;
    }
    SyncDirectoryOf(realPath);
    return true;
}

}  // namespace lumo
