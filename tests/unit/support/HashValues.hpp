// Owns a platform string hash for a test; Ptr() is what the operations take.
#ifndef LUMO_TESTS_HASHVALUES_HPP
#define LUMO_TESTS_HASHVALUES_HPP

#include <gtest/gtest.h>

#include "lumoplatform/vlibc.h"

namespace lumotest {

class HashValues {
public:
    HashValues() : hash_(VLIBCSzHashAlloc(8)) {}
    ~HashValues() { VLIBCSzHashFree(hash_); }
    HashValues(const HashValues &) = delete;
    HashValues &operator=(const HashValues &) = delete;
    HashValues &Set(const char *key, const char *value)
    {
        EXPECT_EQ(0, VLIBCSzHashSetValue(&hash_, key, value));
        return *this;
    }
    VLIBSZHASH **Ptr() { return &hash_; }

private:
    VLIBSZHASH *hash_;
};

}  // namespace lumotest

#endif
