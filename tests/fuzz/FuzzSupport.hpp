// Shared by the fuzz targets: a private root for the library's files, and a hard stop that
// libFuzzer reports as a crash with the input that caused it.
#ifndef LUMO_FUZZ_SUPPORT_HPP
#define LUMO_FUZZ_SUPPORT_HPP

#include <string>

namespace lumofuzz {

// Makes a temporary directory, sets LUMO_PF_ROOT to it and returns it (once per process).
const std::string &PrivateRoot();

// Writes content to a logical path under the private root (plain write, no fsync).
void WriteUnderRoot(const std::string &logical, const std::string &content);

[[noreturn]] void Fail(const char *what);

}  // namespace lumofuzz

#define LUMO_FUZZ_CHECK(cond)                                                                      \
    do {                                                                                           \
        if (!(cond))                                                                               \
            lumofuzz::Fail(#cond);                                                                 \
    } while (0)

#endif
