// Owners of the system library's string lists and hashes.
#ifndef LUMOPLATFORM_VLIBCPTR_HPP
#define LUMOPLATFORM_VLIBCPTR_HPP

#include "lumoplatform/vlibc.h"

#include <memory>

namespace lumo {

// SzListPtr comes with vlibc.h.
struct SzHashDeleter {
    void operator()(VLIBSZHASH *p) const { VLIBCSzHashFree(p); }
};
using SzHashPtr = std::unique_ptr<VLIBSZHASH, SzHashDeleter>;

}  // namespace lumo

#endif
