// The string-table resource that marks the kind of library for the host:
// block 7 (strings 96 to 111), language 1033, strings 100 and 101 set.
//
// On ELF platforms it is carried in a section of its own, which the host
// reads from the file without running library code; a Windows build carries
// the same block as a resource script.
#include <array>
#include <cstddef>
#include <string_view>

#include "host/library_record.h"

#if defined(__ELF__)

namespace {

constexpr std::u16string_view string_100 = u"MATLAB R11 native";
constexpr std::u16string_view string_101 = u"not inlined";
constexpr std::size_t block_words = 16 + string_100.size() + string_101.size();

// The block's sixteen strings, each a 16-bit length followed by its characters.
constexpr std::array<uint16_t, block_words> block_strings() {
    std::array<uint16_t, block_words> w{};
    std::size_t at = 0;
    for (int id = 96; id < 112; ++id) {
        const std::u16string_view s = id == 100 ? string_100 : id == 101 ? string_101 : std::u16string_view{};
        w[at++] = static_cast<uint16_t>(s.size());
        for (char16_t c : s) w[at++] = static_cast<uint16_t>(c);
    }
    return w;
}

struct StringBlock {
    wdStringResourceHeader header;
    std::array<uint16_t, block_words> strings;
};

[[gnu::section(WD_STRING_RESOURCE_SECTION), gnu::used]] const StringBlock string_block = {
    {{'W', 'D', 'S', 'T', 'R', 'T', 'B', '\0'}, 6, 7, 1033, 16},
    block_strings(),
};

}  // namespace

#endif
