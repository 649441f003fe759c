/*
 * Reads a library's string table by parsing the ELF file as plain bytes. The whole file is loaded
 * into memory, the section headers are searched by name, and the section found is decoded as a
 * header followed by length-prefixed UTF-16 strings. Offsets taken from the file are compared with
 * its size before the bytes they name are copied.
 */
#include "standin/loader/string_resource.h"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "host/library_record.h"
#include "standin/runtime/host_error.h"

namespace wd {
namespace {

std::vector<char> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) raise(ErrorId::FileError, "Unable to read library file '" + p.string() + "'.");
    return std::vector<char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

template <class Ehdr, class Shdr>
bool find_section(const std::vector<char>& f, const char* wanted, std::size_t& offset, std::size_t& size) {
    if (f.size() < sizeof(Ehdr)) return false;
    Ehdr eh;
    std::memcpy(&eh, f.data(), sizeof eh);
    if (eh.e_shoff == 0 || eh.e_shstrndx >= eh.e_shnum) return false;
    // Copies header i out of the buffer instead of casting a pointer to it, since the file's
    // offsets need not suit the alignment of Shdr.
    auto section = [&](std::size_t i, Shdr& sh) {
        const std::size_t at = eh.e_shoff + i * eh.e_shentsize;
        if (at + sizeof(Shdr) > f.size()) return false;
        std::memcpy(&sh, f.data() + at, sizeof sh);
        return true;
    };
    Shdr names;
    if (!section(eh.e_shstrndx, names)) return false;
    // Section names are offsets into the names section, so that header had to be read first. A
    // name that starts past the end of the file skips its section, while an unreadable header ends
    // the search.
    for (std::size_t i = 0; i < eh.e_shnum; ++i) {
        Shdr sh;
        if (!section(i, sh)) return false;
        const std::size_t name_at = names.sh_offset + sh.sh_name;
        if (name_at >= f.size()) continue;
        const char* name = f.data() + name_at;
        if (std::strncmp(name, wanted, f.size() - name_at) == 0) {
            if (sh.sh_offset + sh.sh_size > f.size()) return false;
            offset = sh.sh_offset;
            size = sh.sh_size;
            return true;
        }
    }
    return false;
}

// Code units below 0x80 take one byte, those below 0x800 two and the rest three. For example,
// 0x00E9 becomes C3 A9 and 0x20AC becomes E2 82 AC.
std::string utf8(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        const auto cp = static_cast<std::uint32_t>(c);
        if (cp < 0x80) out += static_cast<char>(cp);
        else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

}  // namespace

StringResource read_string_resource(const std::filesystem::path& library_file) {
    const std::vector<char> f = read_file(library_file);
    if (f.size() < EI_NIDENT || std::memcmp(f.data(), ELFMAG, SELFMAG) != 0)
        raise(ErrorId::FileError, "'" + library_file.string() + "' is not a library file of this platform.");
    std::size_t offset = 0, size = 0;
    // The class byte selects the header layout, so both 32-bit and 64-bit files can be read
    // whatever the width of this program.
    const bool found = f[EI_CLASS] == ELFCLASS64
                           ? find_section<Elf64_Ehdr, Elf64_Shdr>(f, WD_STRING_RESOURCE_SECTION, offset, size)
                           : find_section<Elf32_Ehdr, Elf32_Shdr>(f, WD_STRING_RESOURCE_SECTION, offset, size);
    if (!found || size < sizeof(wdStringResourceHeader))
        raise(ErrorId::FileError, "'" + library_file.string() + "' carries no string resource.");
    wdStringResourceHeader h;
    std::memcpy(&h, f.data() + offset, sizeof h);
    // Eight bytes are compared for seven letters, so the terminating zero is part of the mark.
    if (std::memcmp(h.magic, "WDSTRTB", 8) != 0)
        raise(ErrorId::FileError, "The string resource of '" + library_file.string() + "' is damaged.");
    StringResource r;
    r.type = h.type;
    r.block = h.block;
    r.language = h.language;
    std::size_t at = offset + sizeof h;
    const std::size_t end = offset + size;
    for (int i = 0; i < h.string_count; ++i) {
        std::uint16_t len;
        // A string that would run past the section ends the loop, and those already read are kept.
        if (at + 2 > end) break;
        std::memcpy(&len, f.data() + at, 2);
        at += 2;
        // The length counts 16-bit units, hence two bytes for each.
        if (at + 2u * len > end) break;
        std::u16string s(len, u'\0');
        std::memcpy(s.data(), f.data() + at, 2u * len);
        at += 2u * len;
        // Blocks are numbered from 1 and hold 16 ids each: entry 3 of block 7 gets id 6 * 16 + 3 =
        // 99. A zero length still uses up its id and stores an empty text.
        r.strings[(h.block - 1) * 16 + i] = utf8(s);
    }
    return r;
}

}  // namespace wd
