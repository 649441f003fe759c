// The string-table resource of a Windows library file, read through the
// system's resource API without running any of the library's code.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <vector>

#include "standin/loader/string_resource.h"
#include "standin/runtime/host_error.h"

namespace wd {
namespace {

std::string utf8(const wchar_t* s, int n) {
    if (n <= 0) return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, s, n, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, s, n, out.data(), bytes, nullptr, nullptr);
    return out;
}

BOOL CALLBACK add_block(HMODULE, LPCWSTR, LPWSTR name, LONG_PTR out) {
    if (IS_INTRESOURCE(name))
        reinterpret_cast<std::vector<int>*>(out)->push_back(static_cast<int>(reinterpret_cast<ULONG_PTR>(name)));
    return TRUE;
}

BOOL CALLBACK add_language(HMODULE, LPCWSTR, LPCWSTR, WORD language, LONG_PTR out) {
    reinterpret_cast<std::vector<int>*>(out)->push_back(language);
    return TRUE;
}

struct Module {
    HMODULE h = nullptr;
    ~Module() {
        if (h) FreeLibrary(h);
    }
};

}  // namespace

StringResource read_string_resource(const std::filesystem::path& library_file) {
    Module m;
    m.h = LoadLibraryExW(library_file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    if (!m.h) raise(ErrorId::FileError, "'" + library_file.string() + "' is not a library file of this platform.");
    // The blocks of the string table, and the languages of the first one.
    std::vector<int> blocks;
    EnumResourceNamesW(m.h, MAKEINTRESOURCEW(6), add_block, reinterpret_cast<LONG_PTR>(&blocks));
    if (blocks.empty()) raise(ErrorId::FileError, "'" + library_file.string() + "' carries no string resource.");
    std::vector<int> languages;
    EnumResourceLanguagesW(m.h, MAKEINTRESOURCEW(6), MAKEINTRESOURCEW(blocks.front()), add_language,
                           reinterpret_cast<LONG_PTR>(&languages));
    StringResource r;
    r.type = 6;
    r.block = blocks.front();
    r.language = languages.empty() ? 0 : languages.front();
    for (int id = (r.block - 1) * 16; id < r.block * 16; ++id) {
        const wchar_t* text = nullptr;
        // With no buffer, LoadStringW points at the resource's own text.
        const int n = LoadStringW(m.h, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&text), 0);
        r.strings[id] = utf8(text, n);
    }
    return r;
}

}  // namespace wd
