// MAT-files that lie about their contents, are cut short or cannot be
// written whole: each is refused with a clear error, nothing is read past
// what the file holds, and a failed write keeps the previous file.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include "scratch_folder.h"
#include "standin/platform/platform.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/matfile.h"
#include "standin/runtime/services.h"
#include "test_support.h"
#include "tests/windows/mat_samples.h"

namespace fs = std::filesystem;
using namespace wd;
using namespace wd::test;

namespace {

// Level-5 MAT-file bytes, built element by element.
using mat_samples::Bytes;
using mat_samples::compressed;
using namespace mat_samples;  // the data types and classes
constexpr std::uint32_t cSTRUCT = 2;

const Writer le;
void put32(Bytes& b, std::uint32_t v) { le.put(b, v, 4); }
Bytes element(std::uint32_t type, const Bytes& data) { return le.element(type, data); }
Bytes header() { return le.header(); }
// Dimensions and data are written as given, with no check of one against the other. The cases
// below depend on that to declare more than they store.
Bytes var(std::uint32_t cls, std::vector<std::int32_t> dims, const std::string& name, const Bytes& rest) {
    return le.var(cls, 0, std::move(dims), name, {rest});
}
Bytes doubles(std::initializer_list<double> v) { return le.doubles(v); }
// The header takes 128 bytes, so the first variable's tag starts at offset 128 and its byte count
// at 132. Cases that patch a finished file rely on these offsets.
Bytes file_of(std::initializer_list<Bytes> vars) {
    Bytes b = header();
    for (const Bytes& v : vars) b.insert(b.end(), v.begin(), v.end());
    return b;
}

class MatFiles : public test::ScratchTest {
protected:
    void SetUp() override {
        ScratchTest::SetUp();
        dir = root();
    }
    fs::path write(const std::string& name, const Bytes& b) {
        const fs::path p = dir / name;
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before a caller loads it. An existing file of that name is replaced.
        std::ofstream(p, std::ios::binary)
            .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
        return p;
    }
    std::vector<std::string> listing() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
        // Directory iteration has no defined order, so the names are sorted to make the list
        // comparable.
        std::sort(names.begin(), names.end());
        return names;
    }
    fs::path dir;
};

// The message of the error a load raises, or "" when it loads.
std::string load_error(const fs::path& p) {
    try {
        for (auto& [name, a] : load_mat(p)) destroy(a);
    } catch (const HostError& e) {
        // The kind of error is checked here, so every test that goes through this helper also
        // requires a FileError, whatever message it looks for.
        EXPECT_EQ(e.id(), ErrorId::FileError) << e.what();
        return e.what();
    }
    return "";
}

std::string load_named_error(const fs::path& p, const std::vector<std::string>& names) {
    try {
        // A name the file lacks gives a null entry rather than an error, so "" means that nothing
        // was refused, not that every name was found.
        for (mxArray* a : load_mat_named(p, names)) destroy(a);
    } catch (const HostError& e) {
        return e.what();
    }
    return "";
}

struct Hostile {
    const char* name;
    // The bytes are built when the test reaches the row, not when the table is initialized. The
    // message is a part of the expected text, not the whole.
    std::function<Bytes()> bytes;
    const char* message;
};

// Files that declare more than they hold, in every way a MAT-file can.
const Hostile hostile_files[] = {
    {"char_longer_than_stored",
     [] {
         // 255 * 11 = 2805 characters of two bytes each make the 5610 bytes in the message,
         // against 11 stored.
         return file_of({var(cCHAR, {255, 11}, "c", element(miUINT16, Bytes(11, 'a')))});
     },
     "variable 'c' declares 255 x 11 values (5610 bytes) but stores 11 bytes"},
    {"char_of_a_million_rows",
     [] {
         return file_of({var(cCHAR, {1000000, 11}, "c", element(miUINT16, Bytes(22, 'a')))});
     },
     "declares 1000000 x 11 values"},
    {"cell_with_fewer_elements",
     [] {
         // The cell declares three elements and holds one, so the reader runs out of data when it
         // looks for the second.
         return file_of({var(cCELL, {1, 3}, "k", var(cDOUBLE, {1, 1}, "", doubles({1})))});
     },
     "it ends inside the elements of variable 'k'"},
    {"double_larger_than_the_file",
     [] {
         // The declared size is 300000000 * 8 = 2400000000 bytes, while three doubles store 24.
         // The reader has to compare the two before it allocates.
         return file_of({var(cDOUBLE, {300000000, 1}, "x", doubles({1, 2, 3}))});
     },
     "variable 'x' declares 300000000 x 1 values (2400000000 bytes) but stores 24 bytes"},
    {"complex_without_imaginary_part",
     [] {
         Bytes flags;
         // The variable is assembled by hand because the flags word needs the complex bit, 0x0800.
         // Flags, dimensions 1 x 2, name and real part are all sound, and the data ends where the
         // imaginary part should begin.
         put32(flags, cDOUBLE | 0x0800);
         put32(flags, 0);
         Bytes d;
         put32(d, 1);
         put32(d, 2);
         Bytes c = element(miUINT32, flags);
         for (const Bytes& e : {element(miINT32, d), element(miINT8, Bytes{'z'}), doubles({1, 2})})
             c.insert(c.end(), e.begin(), e.end());
         return file_of({element(miMATRIX, c)});
     },
     "it ends inside the values of variable 'z'"},
    {"element_past_the_end",
     [] {
         Bytes b = file_of({var(cDOUBLE, {1, 1}, "x", doubles({1}))});
         b[128 + 4] = 0xff;  // the variable's byte count
         return b;
     },
     "a variable declares"},
    {"negative_dimension",
     [] {
         return file_of({var(cDOUBLE, {-1, 2}, "x", doubles({1, 2}))});
     },
     "has a negative dimension"},
    {"dimensions_that_overflow",
     [] {
         // The product of the three dimensions is near 2 to the power 93, beyond 64 bits.
         // Multiplied without a check it would wrap to a wrong count.
         return file_of({var(cDOUBLE, {2147483647, 2147483647, 2147483647}, "x", doubles({1}))});
     },
     "declares more values than any array can hold"},
    {"cells_nested_without_end",
     [] {
         Bytes inner = var(cDOUBLE, {1, 1}, "", doubles({1}));
         // Forty cells are wrapped around one double, past the limit of 32. Only the outermost,
         // made when i is 39, gets a name, since elements of a cell have none.
         for (int i = 0; i < 40; ++i) inner = var(cCELL, {1, 1}, i == 39 ? "k" : "", inner);
         return file_of({inner});
     },
     "nested more than 32 deep"},
    {"compressed_claiming_a_huge_variable",
     [] {
         Bytes v = var(cDOUBLE, {1, 1}, "x", doubles({1}));
         // The count in bytes 4 to 7 becomes 0x7fffffff, or 2147483647, before compression. The
         // compressed data is thus intact, and the false size appears only once it is inflated.
         v[4] = 0xff, v[5] = 0xff, v[6] = 0xff, v[7] = 0x7f;
         return file_of({compressed(v)});
     },
     "declares more than its data can hold"},
    {"compressed_cut_short",
     [] {
         Bytes c = compressed(var(cDOUBLE, {1, 100}, "x", element(miDOUBLE, Bytes(800, 1))));
         Bytes b = file_of({c});
         // Twenty bytes are cut off the end, and the outer count is lowered to match: the size
         // without the 8-byte tag and the lost 20 is c.size() - 28. The file's own structure then
         // agrees, and only the compressed stream is incomplete.
         b.resize(b.size() - 20);
         b[128 + 4] = static_cast<unsigned char>(c.size() - 28);
         b[128 + 5] = static_cast<unsigned char>((c.size() - 28) >> 8);
         return b;
     },
     "a compressed variable is damaged or cut short"},
    {"header_only_half",
     [] {
         Bytes b = header();
         b.resize(100);
         return b;
     },
     "not a MAT-file"},
    {"not_a_mat_file", [] { return Bytes(200, 'x'); }, "not a MAT-file"},
};

TEST_F(MatFiles, HostileFilesAreRefusedWithoutReadingPastTheirData) {
    for (const Hostile& h : hostile_files) {
        SCOPED_TRACE(h.name);
        const fs::path p = write(std::string(h.name) + ".mat", h.bytes());
        EXPECT_NE(load_error(p).find(h.message), std::string::npos) << load_error(p);
        // The load by name must refuse the files too. The list covers the variable names used in
        // the table, because a name that is missing from a file would give no error.
        EXPECT_NE(load_named_error(p, {"x", "c", "k", "z"}), "");
    }
}

// A file the host wrote, cut at every length short of its own, never loads.
TEST_F(MatFiles, EveryTruncationOfAGoodFileIsRefused) {
    const fs::path good = dir / "good.mat";
    std::vector<double> sample(150);
    for (std::size_t i = 0; i < sample.size(); ++i) sample[i] = 0.001 * static_cast<double>(i + 1);
    Array vv = hold(create_double(Shape(150, 1), sample));
    Array s1 = scalar(0.25);
    Array label = text("sample");
    save_mat(good, {{"vv", vv.get()}, {"s1", s1.get()}, {"label", label.get()}});
    std::ifstream in(good, std::ios::binary);
    const Bytes all((std::istreambuf_iterator<char>(in)), {});
    // The whole file must load first, or the refusals below would prove nothing about the cuts.
    ASSERT_EQ(load_error(good), "");
    // A cut between variables loses the later ones but leaves a sound file.
    std::vector<std::size_t> boundaries;
    // The walk goes from tag to tag: past the header, each variable has 8 bytes of tag, whose
    // second word counts the bytes that follow. It records the starts 128, second and third
    // variable, but not the end of the file.
    for (std::size_t at = 128; at < all.size();) {
        boundaries.push_back(at);
        std::uint32_t bytes;
        std::memcpy(&bytes, &all[at + 4], 4);
        at += 8 + bytes;
    }
    ASSERT_EQ(boundaries.size(), 3u);
    for (std::size_t n = 0; n < all.size(); ++n) {
        // A cut at a recorded start leaves complete variables, or just the header at 128, so it is
        // no damage a reader could notice.
        if (std::find(boundaries.begin(), boundaries.end(), n) != boundaries.end()) continue;
        const fs::path cut = write("cut.mat", Bytes(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(n)));
        EXPECT_NE(load_error(cut), "") << "cut at " << n << " of " << all.size() << " loads";
    }
}

// What a sound file holds still loads: other byte order, compressed
// variables, empty arrays, and classes the host cannot read where nobody
// asks for them.
TEST_F(MatFiles, SoundFilesOfEveryLayoutLoad) {
    const fs::path p =
        write("mixed.mat",
              file_of({compressed(var(cDOUBLE, {1, 3}, "vv", doubles({0.1, 0.2, 0.3}))),
                       var(cDOUBLE, {0, 0}, "e", Bytes{}), var(cSTRUCT, {1, 1}, "st", Bytes{}),
                       var(cCELL, {1, 2}, "k",
                           [] {
                               Bytes b = var(cDOUBLE, {1, 1}, "", doubles({4}));
                               // A matrix element with no contents stands for an empty cell, so
                               // the 1 x 2 cell is complete with one double and this.
                               Bytes c = element(miMATRIX, {});
                               b.insert(b.end(), c.begin(), c.end());
                               return b;
                           }()),
                       var(cDOUBLE, {1, 1}, "s1", doubles({0.5})), var(cDOUBLE, {2, 1, 2}, "d3", doubles({1, 2, 3, 4})),
                       var(cDOUBLE, {1, 3}, "small", element(miUINT8, {7, 0, 255}))}));
    // Results follow the order of the names asked for, not that of the file, with null for
    // "absent". The struct "st" is not asked for and must not spoil the load; asking for it below
    // gives an error.
    std::vector<mxArray*> got = load_mat_named(p, {"vv", "s1", "k", "absent", "d3", "small"});
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(values(got[0]), (std::vector<double>{0.1, 0.2, 0.3}));
    EXPECT_EQ(values(got[1]), (std::vector<double>{0.5}));
    ASSERT_NE(got[2], nullptr);
    EXPECT_EQ(got[2]->numel(), 2u);
    EXPECT_EQ(got[3], nullptr);
    ASSERT_NE(got[4], nullptr);
    EXPECT_EQ(got[4]->shape, Shape({2, 1, 2}));
    EXPECT_EQ(values(got[4]), (std::vector<double>{1, 2, 3, 4}));
    ASSERT_NE(got[5], nullptr);  // a double array stored as bytes
    EXPECT_EQ(got[5]->cls, mxDOUBLE_CLASS);
    EXPECT_EQ(values(got[5]), (std::vector<double>{7, 0, 255}));
    for (mxArray* a : got) destroy(a);
    EXPECT_NE(load_named_error(p, {"st"}).find("is of a class this host cannot read"), std::string::npos);

    // The same variable written big-endian.
    Bytes be = header();
    // Bytes 124 and 125 hold the version and 126 and 127 the byte-order mark. "MI" in this order
    // tells the reader that the numbers are big-endian.
    be[124] = 0x01, be[125] = 0x00, be[126] = 'M', be[127] = 'I';
    auto be32 = [&](std::uint32_t w) {
        for (int i = 3; i >= 0; --i) be.push_back(static_cast<unsigned char>(w >> (8 * i)));
    };
    // The 72 bytes are four sub-elements with 8-byte tags: flags 8 + 8, dimensions 8 + 8, name 8 +
    // 8 and values 8 + 16. A change to any of them needs a new total.
    for (std::uint32_t w : {std::uint32_t{miMATRIX}, 72u, std::uint32_t{miUINT32}, 8u, std::uint32_t{cDOUBLE}, 0u,
                            std::uint32_t{miINT32}, 8u, 1u, 2u, std::uint32_t{miINT8}, 1u})
        be32(w);
    // The name has a declared length of 1 but fills 8 bytes, since sub-elements are padded to a
    // multiple of 8.
    be.insert(be.end(), {'x', 0, 0, 0, 0, 0, 0, 0});
    be32(miDOUBLE);
    be32(16);
    for (double d : {1.5, -2.0}) {
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        for (int i = 7; i >= 0; --i) be.push_back(static_cast<unsigned char>(bits >> (8 * i)));
    }
    const fs::path bp = write("big-endian.mat", be);
    std::vector<mxArray*> x = load_mat_named(bp, {"x"});
    EXPECT_EQ(values(x[0]), (std::vector<double>{1.5, -2}));
    for (mxArray* a : x) destroy(a);
}

TEST_F(MatFiles, WhatIsNotARegularFileIsRefusedAtOnce) {
    const fs::path fifo = dir / "fifo.mat";
    // Opening a FIFO for reading blocks while nobody writes to it, so the loader must look at the
    // file type first. Otherwise this test would hang instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_NE(load_error(fifo).find("it is not a regular file"), std::string::npos);
    fs::create_directory(dir / "folder.mat");
    EXPECT_NE(load_error(dir / "folder.mat"), "");
    EXPECT_NE(load_error(dir / "absent.mat").find("No such file or directory"), std::string::npos);
}

// Runs f in a child process whose files may not grow past `limit` bytes, as
// on a disk that fills up; returns the child's exit status.
int with_file_size_limit(rlim_t limit, const std::function<int()>& f) {
    // The limit applies to a whole process and an ordinary one cannot raise its hard limit again,
    // so a child takes it. The child leaves by _exit, which skips the exit handlers and stream
    // buffers it inherited from the test program.
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
        const rlimit rl{limit, limit};
        ::setrlimit(RLIMIT_FSIZE, &rl);
        ::_exit(f());
    }
    int st = 0;
    ::waitpid(pid, &st, 0);
    // Death by a signal is reported as 100 plus its number, which keeps a crash apart from the
    // statuses 0, 1 and 2 that the caller's function returns.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 100 + WTERMSIG(st);
}

TEST_F(MatFiles, AWriteTheDiskCannotHoldFailsAndKeepsThePreviousFile) {
    const fs::path target = dir / "minimiza2.mat";
    Array small = scalar(1);
    save_mat(target, {{"s1", small.get()}});
    const auto before = fs::file_size(target);
    // The vv written below holds 20000 * 8 = 160000 bytes of values, more than any of these
    // limits. At 100 the write already fails within the 128-byte header, and at the others among
    // the values.
    for (rlim_t limit : {rlim_t{100}, rlim_t{4096}, rlim_t{50000}}) {
        SCOPED_TRACE(limit);
        // Expectations recorded in the child would be lost with it, so the outcome travels as an
        // exit status: 0 for the right error, 1 for a save that returned normally, 2 for a wrong
        // message.
        const int status = with_file_size_limit(limit, [&] {
            Array vv = zeros({20000, 1});
            try {
                save_mat(target, {{"vv", vv.get()}, {"s1", vv.get()}});
            } catch (const HostError& e) {
                const std::string m = e.what();
                return m.find("Unable to write file '" + target.string() + "'") != std::string::npos &&
                               m.find("the previous file is unchanged") != std::string::npos
                           ? 0
                           : 2;
            }
            return 1;  // reported as success
        });
        EXPECT_EQ(status, 0) << (status == 1 ? "the failed write was reported as success" : "wrong message");
        EXPECT_EQ(listing(), std::vector<std::string>{"minimiza2.mat"}) << "a temporary was left";
        EXPECT_EQ(fs::file_size(target), before);
        // Equal size alone does not prove the old contents, so the file is loaded again and its
        // value compared.
        std::vector<mxArray*> back = load_mat_named(target, {"s1"});
        EXPECT_EQ(values(back[0]), std::vector<double>{1});
        for (mxArray* a : back) destroy(a);
    }
}

// A variable the memory cannot hold as a host array (its values become
// doubles, eight times the bytes of a uint8 one) is refused before libmatio
// reads it.
TEST_F(MatFiles, AVariableTheMemoryCannotHoldIsRefusedBeforeItIsRead) {
    // These are 4096 * 4096 = 16777216 bytes, or 16 MB. As doubles they take eight times that, the
    // 128 MB named in the message.
    const Bytes zeros(std::size_t{4096} * 4096, 0);
    const fs::path p = write("big.mat", file_of({compressed(var(cUINT8, {4096, 4096}, "x", element(miUINT8, zeros)))}));
    // Zeros compress to under 1 MB, so the size of the file gives no hint. The refusal has to come
    // from the declared dimensions.
    ASSERT_LT(fs::file_size(p), 1u << 20);
    // What the process holds now, and 64 MB more: not the 128 MB the doubles need.
    platform::set_memory_budget(0);
    std::uint64_t held = 0;
    {
        std::ifstream statm("/proc/self/statm");
        std::uint64_t size = 0, pages = 0;
        // The second field of statm is the resident size in pages, so it is multiplied by the page
        // size to get bytes.
        statm >> size >> pages;
        held = pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    }
    platform::set_memory_budget(held + (std::uint64_t{64} << 20));
    std::string message;
    // The starting value differs from the expected one, so a load that raises nothing fails the
    // check below.
    ErrorId id = ErrorId::Internal;
    try {
        for (mxArray* a : load_mat_named(p, {"x"})) destroy(a);
    } catch (const HostError& e) {
        message = e.what();
        id = e.id();
    }
    // The budget is process-wide, so it is lifted before the checks. The reload at the end needs
    // that as well, and shows that the budget alone caused the refusal.
    platform::set_memory_budget(0);
    EXPECT_EQ(id, ErrorId::OutOfMemory);
    EXPECT_NE(message.find("Variable 'x' in '" + p.string() + "' is 4096 x 4096 and needs 128 MB of memory as doubles"),
              std::string::npos)
        << message;
    std::vector<mxArray*> back = load_mat_named(p, {"x"});  // without the budget it loads
    ASSERT_NE(back[0], nullptr);
    EXPECT_EQ(back[0]->numel(), 4096u * 4096u);
    for (mxArray* a : back) destroy(a);
}

// What a fit's objective meets when the exchange file is deleted or
// replaced between two of its evaluations: a host error that says what is
// wrong with the file, or a value, never a crash.
TEST_F(MatFiles, AnExchangeFileDeletedOrReplacedGivesAHostError) {
    const fs::path exchange = dir / "minimiza2.mat";
    Array vv = matrix(2, 1, {0.1, 0.2}), s1 = scalar(0.01), name = text("abc");
    save_mat(exchange, {{"vv", vv.get()}, {"s1", s1.get()}});
    std::ifstream in(exchange, std::ios::binary);
    // The sound file is kept as bytes so that each case can start from the same contents.
    const Bytes good((std::istreambuf_iterator<char>(in)), {});
    struct Case {
        const char* name;
        std::function<void()> change;
        const char* says;  // empty: a value
    };
    const Case cases[] = {
        {"deleted", [&] { fs::remove(exchange); }, "minimiza2.mat': No such file or directory."},
        {"garbage", [&] { write("minimiza2.mat", Bytes(300, 7)); }, "not a MAT-file"},
        {"cut_in_half", [&] { write("minimiza2.mat", Bytes(good.begin(), good.begin() + good.size() / 2)); },
         "File might be corrupt"},
        {"a_folder",
         [&] {
             fs::remove(exchange);
             fs::create_directory(exchange);
         },
         "it is not a regular file"},
        {"a_fifo",
         [&] {
             fs::remove(exchange);
             ::mkfifo(exchange.c_str(), 0600);
         },
         "it is not a regular file"},
        {"without_s1",
         [&] {
             // The file is sound but lacks a variable, so the error is about an undefined name,
             // not about the file.
             save_mat(exchange, {{"vv", vv.get()}});
         },
         "Undefined function or variable 's1'."},
        {"sample_of_text",
         [&] {
             // Text in place of numbers counts as a value: the call must succeed, which the empty
             // message below stands for.
             save_mat(exchange, {{"vv", name.get()}, {"s1", s1.get()}});
         },
         ""},
        {"lying_about_its_size",
         [&] {
             write("minimiza2.mat", file_of({var(cDOUBLE, {300000000, 1}, "vv", doubles({1}))}));
         },
         "declares 300000000 x 1 values"},
    };
    // rayfit is given no path, so the current folder decides which exchange file it reads. The old
    // folder is restored after the loop, which has no assertion that could leave early.
    const fs::path before = current_folder();
    set_current_folder(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // The case before may have left a folder or a FIFO under this name. Writing to a folder
        // fails and opening a FIFO for writing would block, so whatever is there goes before the
        // good file is written again.
        fs::remove_all(exchange, ec);
        write("minimiza2.mat", good);
        c.change();
        Array x2 = scalar(0.04), w = scalar(0.5);
        const Call r = call("rayfit", 1, {x2.get(), w.get()});
        if (*c.says == '\0') {
            EXPECT_TRUE(r.ok) << r.message;
        } else {
            EXPECT_FALSE(r.ok);
            EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
        }
    }
    set_current_folder(before);
}

}  // namespace
