// Fixed text fields of the records that cross the library's interface may lack their
// terminating zero: they are read only up to their size.
#ifndef LUMOPORTMAP_SRC_FIELDTEXT_HPP
#define LUMOPORTMAP_SRC_FIELDTEXT_HPP

#include <cstring>
#include <string>

template <size_t N> std::string FieldText(const char (&field)[N]) { return std::string(field, strnlen(field, N)); }

#endif
