// Section-file reader: whatever it accepts, the writer can write and reads back the same.
#include "FuzzSupport.hpp"

#include "lumoplatform/SectionFile.hpp"

#include <cstddef>
#include <cstdint>

// Parses the raw bytes, checks the accepted names and keys, then formats the result and parses it
// again; both parsed forms must agree.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string text(reinterpret_cast<const char *>(data), size);
    lumo::SectionFileData first = lumo::ParseSectionText(text);
    for (const auto &kv : first.globals)
        LUMO_FUZZ_CHECK(lumo::IsValidKey(kv.first));
    for (const auto &s : first.sections) {
        LUMO_FUZZ_CHECK(lumo::IsValidSectionName(s.name));
        for (const auto &kv : s.keys)
            LUMO_FUZZ_CHECK(lumo::IsValidKey(kv.first));
    }
    lumo::SectionFileData second = lumo::ParseSectionText(lumo::FormatSectionText(first));
    // Only the second parse must drop nothing: raw input may hold refused lines, but the writer's
    // own output may not.
    LUMO_FUZZ_CHECK(second.dropped == 0);
    LUMO_FUZZ_CHECK(second.globals == first.globals);
    // Equal counts come first because the loop indexes both lists with one range.
    LUMO_FUZZ_CHECK(second.sections.size() == first.sections.size());
    for (size_t i = 0; i < first.sections.size(); ++i) {
        LUMO_FUZZ_CHECK(second.sections[i].name == first.sections[i].name);
        LUMO_FUZZ_CHECK(second.sections[i].keys == first.sections[i].keys);
    }
    return 0;
}
