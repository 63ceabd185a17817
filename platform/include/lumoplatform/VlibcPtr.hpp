// Owners of the system library's string lists and hashes.
#ifndef LUMOPLATFORM_VLIBCPTR_HPP
#define LUMOPLATFORM_VLIBCPTR_HPP

#include "lumoplatform/vlibc.h"

#include <memory>

namespace lumo {

struct SzListDeleter {
    void operator()(VLIBSZLIST *p) const { VLIBCSzListFree(p); }
};
using SzListPtr = std::unique_ptr<VLIBSZLIST, SzListDeleter>;

struct SzHashDeleter {
    void operator()(VLIBSZHASH *p) const { VLIBCSzHashFree(p); }
};
using SzHashPtr = std::unique_ptr<VLIBSZHASH, SzHashDeleter>;

}  // namespace lumo

#endif
