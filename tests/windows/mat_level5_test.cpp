// The host's own level-5 MAT-file layer against libmatio: each reads what
// the other writes, damaged files are refused with a clear message, and the
// host reads plain files as libmatio does without opening it.
#include <gtest/gtest.h>
#include <matio.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "standin/runtime/array.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/matfile.h"
#include "standin/runtime/matfile/level5.h"
#include "tests/scratch_folder.h"

namespace wd {
namespace {

namespace fs = std::filesystem;

class Level5 : public test::ScratchTest {
protected:
    // Only builds a path and creates nothing, so a test can also name a folder that does not
    // exist.
    fs::path file(const std::string& name) const { return root() / name; }
};

// Values are given as doubles whatever the class, so characters and logicals are written as
// numbers. re must not hold more values than dims multiply to, because the copy does not check.
Owned array(mxClassID cls, std::vector<std::size_t> dims, std::vector<double> re, std::vector<double> im = {}) {
    mxArray* a = create(cls, Shape(std::move(dims)));
    std::copy(re.begin(), re.end(), a->re->data());
    // An empty im means a real array; otherwise it should hold as many values as re.
    if (!im.empty()) {
        a->im = Buffer::copy_of(im.data(), im.size());
    }
    return hold(a);
}

Owned cell_of(std::vector<Owned> elements, bool last_unset) {
    // With last_unset the row gets one slot more than there are elements, and the loop never fills
    // it. Two elements give a 1 x 3 cell whose third slot stays null.
    mxArray* c = create_cell(Shape(1, elements.size() + (last_unset ? 1 : 0)));
    // release() hands the array to the cell, so the Owned it came from does not destroy it as
    // well.
    for (std::size_t i = 0; i < elements.size(); ++i) set_cell(c, i, elements[i].release());
    return hold(c);
}

// Descends into cells and extends what with the element number, so a failure names its place. A
// failed ASSERT leaves only this call, and the caller goes on with its next variable.
void expect_same(const mxArray* want, const mxArray* got, const std::string& what) {
    ASSERT_NE(got, nullptr) << what;
    EXPECT_EQ(got->cls, want->cls) << what;
    EXPECT_EQ(got->shape, want->shape) << what;
    if (want->cls == mxCELL_CLASS) {
        ASSERT_EQ(got->cells.size(), want->cells.size()) << what;
        for (std::size_t i = 0; i < want->cells.size(); ++i) {
            if (!want->cells[i]) {  // an unset element travels as []
                ASSERT_NE(got->cells[i], nullptr) << what;
                EXPECT_TRUE(got->cells[i]->shape.empty()) << what;
                continue;
            }
            expect_same(want->cells[i], got->cells[i], what + " element " + std::to_string(i));
        }
        return;
    }
    const std::size_t n = want->numel();
    // Without elements there is nothing to compare, and the data pointers are not touched.
    if (n) {
        // Compares bits and not values, so -0.0 read back as 0.0 is a failure, which EXPECT_EQ on
        // doubles would miss.
        EXPECT_EQ(std::memcmp(got->widened_real(), want->widened_real(), n * sizeof(double)), 0) << what;
    }
    EXPECT_EQ(got->complex(), want->complex()) << what;
    // Imaginary data is read only if both sides have it; a mismatch has already been reported by
    // the line above.
    if (want->complex() && got->complex() && n) {
        EXPECT_EQ(std::memcmp(got->imag_data(), want->imag_data(), n * sizeof(double)), 0) << what;
    }
}

struct Variable {
    std::string name;
    Owned value;
};

// The order matters: the test of named loading takes x as element 0 and mask as element 6, and the
// round-trip test expects variables back in this order.
std::vector<Variable> every_kind() {
    std::vector<Variable> v;
    v.push_back({"x", array(mxDOUBLE_CLASS, {1, 1}, {3.25})});
    // Values that a detour through text or a narrower type would change: 0.1 is inexact, 1e300
    // exceeds float, -0.0 has only its sign bit set and 5e-324 is the smallest denormal.
    v.push_back({"matrix", array(mxDOUBLE_CLASS, {2, 3}, {1, -2, 0.1, 1e300, -0.0, 5e-324})});
    v.push_back({"stack", array(mxDOUBLE_CLASS, {2, 2, 3}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12})});
    v.push_back({"empty", array(mxDOUBLE_CLASS, {0, 0}, {})});
    v.push_back({"none_by_three", array(mxDOUBLE_CLASS, {0, 3}, {})});
    v.push_back({"z", array(mxDOUBLE_CLASS, {1, 2}, {1, 2}, {-1, 0.5})});
    v.push_back({"mask", array(mxLOGICAL_CLASS, {3, 1}, {1, 0, 1})});
    v.push_back({"image", array(mxUINT8_CLASS, {2, 3, 2}, {0, 1, 127, 128, 254, 255, 9, 8, 7, 6, 5, 4})});
    // 0xE9 lies beyond ASCII and 0x20AC does not fit in one byte, so text stored in single bytes
    // would not survive. The final space must not be trimmed.
    v.push_back({"text", array(mxCHAR_CLASS, {1, 6}, {'d', 'b', '2', 0xE9, 0x20AC, ' '})});
    v.push_back({"a_name_longer_than_eight", array(mxDOUBLE_CLASS, {1, 1}, {7})});
    std::vector<Owned> elements;
    elements.push_back(array(mxDOUBLE_CLASS, {1, 2}, {1, 2}));
    elements.push_back(array(mxCHAR_CLASS, {1, 3}, {'s', 'y', 'm'}));
    v.push_back({"cell", cell_of(std::move(elements), true)});
    return v;
}

// The pointers are borrowed, so vars must outlive the result.
std::vector<std::pair<std::string, const mxArray*>> as_pairs(const std::vector<Variable>& vars) {
    std::vector<std::pair<std::string, const mxArray*>> p;
    for (const auto& v : vars) p.emplace_back(v.name, v.value.get());
    return p;
}

using Save = std::function<void(const fs::path&, const std::vector<std::pair<std::string, const mxArray*>>&)>;
using Load = std::function<std::vector<std::pair<std::string, mxArray*>>(const fs::path&)>;

// The host's MAT-file functions with every file going through libmatio.
struct ThroughLibmatio {
    // The switch is global, and the destructor turns it off even when an ASSERT or an exception
    // leaves the scope. It does not bring back an earlier setting, so these guards must not be
    // nested.
    ThroughLibmatio() { always_use_mat_library(true); }
    ~ThroughLibmatio() { always_use_mat_library(false); }
};
// The guard is a named local so that it lasts until the save has finished; an unnamed temporary
// would end before it.
void libmatio_save(const fs::path& f, const std::vector<std::pair<std::string, const mxArray*>>& vars) {
    const ThroughLibmatio through;
    wd::save_mat(f, vars);
}
std::vector<std::pair<std::string, mxArray*>> libmatio_load(const fs::path& f) {
    const ThroughLibmatio through;
    return wd::load_mat(f);
}

TEST_F(Level5, EachLayerReadsWhatTheOtherWrites) {
    const struct {
        const char* what;
        Save save;
        Load load;
    } cases[] = {
        {"level 5 to libmatio", level5::save_mat, libmatio_load},
        {"libmatio to level 5", libmatio_save, level5::load_mat},
        {"level 5 to level 5", level5::save_mat, level5::load_mat},
        {"the host to libmatio", wd::save_mat, libmatio_load},
        {"the host to the host", wd::save_mat, wd::load_mat},
    };
    const std::vector<Variable> vars = every_kind();
    for (const auto& c : cases) {
        const fs::path f = file("all.mat");
        c.save(f, as_pairs(vars));
        auto got = c.load(f);
        std::vector<Owned> held;
        // Ownership is taken before the ASSERT below, which may return early. The raw pointers in
        // got stay valid as long as held does.
        for (auto& [n, a] : got) held.emplace_back(a);
        ASSERT_EQ(got.size(), vars.size()) << c.what;
        for (std::size_t i = 0; i < vars.size(); ++i) {
            EXPECT_EQ(got[i].first, vars[i].name) << c.what;
            expect_same(vars[i].value.get(), got[i].second, std::string(c.what) + ": " + vars[i].name);
        }
    }
}

TEST_F(Level5, NamedLoadTakesTheAskedVariablesAndLeavesAbsentOnesNull) {
    const std::vector<Variable> vars = every_kind();
    const fs::path f = file("minimiza2.mat");
    level5::save_mat(f, as_pairs(vars));
    // Results follow the order of the names asked for and not that of the file, where x comes
    // before mask. An absent name keeps its place as a null pointer, so positions still match.
    auto got = level5::load_mat_named(f, {"mask", "missing", "x"});
    std::vector<Owned> held(got.begin(), got.end());
    ASSERT_EQ(got.size(), 3u);
    expect_same(vars[6].value.get(), got[0], "mask");
    EXPECT_EQ(got[1], nullptr);
    expect_same(vars[0].value.get(), got[2], "x");
}

TEST_F(Level5, SavingReplacesTheFileAndLeavesNoTemporary) {
    const fs::path f = file("out.mat");
    const Owned one = array(mxDOUBLE_CLASS, {1, 1}, {1});
    const Owned two = array(mxDOUBLE_CLASS, {1, 2}, {2, 3});
    level5::save_mat(f, {{"a", one.get()}});
    level5::save_mat(f, {{"b", two.get()}});
    auto got = level5::load_mat(f);
    std::vector<Owned> held;
    for (auto& [n, a] : got) held.emplace_back(a);
    ASSERT_EQ(got.size(), 1u);
    // The second save must replace the contents and not append to them, so a is gone.
    EXPECT_EQ(got[0].first, "b");
    // Counts the entries of the scratch folder. The one allowed is out.mat itself; a temporary
    // left behind by either save would make it two.
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);

    try {
        level5::save_mat(file("no_such_folder") / "out.mat", {{"a", one.get()}});
        ADD_FAILURE() << "saved into a missing folder";
    } catch (const HostError& e) {
        EXPECT_NE(std::string(e.what()).find("Check that the folder exists and is writable."), std::string::npos)
            << e.what();
    }
}

// Builds level-5 files by hand, in either byte order.
class Bytes {
public:
    // Writes the 128-byte header: 124 bytes of text padded with spaces, a 16-bit version and a
    // 16-bit byte-order mark.
    explicit Bytes(bool big_endian) : big_(big_endian) {
        std::string text = "MATLAB 5.0 MAT-file, test";
        text.resize(124, ' ');
        b_.assign(text.begin(), text.end());
        u16(0x0100);
        // The mark reads MI in a big-endian file and IM in a little-endian one, which tells a
        // reader whether to swap bytes.
        if (big_) b_.insert(b_.end(), {'M', 'I'});
        else b_.insert(b_.end(), {'I', 'M'});
    }
    Bytes& u16(std::uint16_t v) { return put(v, 2); }
    Bytes& u32(std::uint32_t v) { return put(v, 4); }
    Bytes& f64(double d) {
        std::uint64_t v;
        // Copies the bit pattern into an integer so that put() can lay out its bytes in either
        // order.
        std::memcpy(&v, &d, 8);
        return put(v, 8);
    }
    Bytes& raw(std::initializer_list<std::uint8_t> bytes) {
        b_.insert(b_.end(), bytes);
        return *this;
    }
    // A matrix element with the given class, dimensions, name and data.
    Bytes& matrix(std::uint32_t cls, std::uint32_t flags, std::vector<std::uint32_t> dims, const std::string& name,
                  std::uint32_t data_type, std::uint32_t data_bytes, const std::function<void(Bytes&)>& data) {
        // The body is collected in a buffer without a file header, because its length has to be
        // written in front of it.
        Bytes body(big_, false);
        // The class goes into the low byte and the flags into the byte above it: class 9 with
        // flags 0x02 is stored as 0x0209.
        body.u32(6).u32(8).u32(cls | (flags << 8)).u32(0);
        // The declared length leaves out padding. Three dimensions declare 12 bytes, and pad()
        // then fills up to the next multiple of 8.
        body.u32(5).u32(static_cast<std::uint32_t>(4 * dims.size()));
        for (auto d : dims) body.u32(d);
        body.pad();
        body.u32(1).u32(static_cast<std::uint32_t>(name.size()));
        body.b_.insert(body.b_.end(), name.begin(), name.end());
        body.pad();
        // Type and length are written as given and not checked against dims or against what data()
        // appends. This is what lets a test declare far more values than it stores.
        body.u32(data_type).u32(data_bytes);
        data(body);
        body.pad();
        // The length covers the padded body but not these 8 bytes of tag, so the next element
        // starts 8 plus that many bytes further on.
        u32(14).u32(static_cast<std::uint32_t>(body.b_.size()));
        b_.insert(b_.end(), body.b_.begin(), body.b_.end());
        return *this;
    }
    void write(const fs::path& f) const {
        // Binary mode prevents newline translation, which would change bytes that happen to equal
        // a line feed.
        std::ofstream out(f, std::ios::binary);
        out.write(reinterpret_cast<const char*>(b_.data()), static_cast<std::streamsize>(b_.size()));
    }
    std::vector<std::uint8_t>& bytes() { return b_; }

private:
    // The second parameter only selects this constructor, which leaves out the file header.
    Bytes(bool big_endian, bool) : big_(big_endian) {}
    Bytes& put(std::uint64_t v, int n) {
        // Takes the lowest byte first, or the highest first for big-endian. 0x0100 becomes 00 01
        // in a little-endian file and 01 00 in a big-endian one.
        for (int i = 0; i < n; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * (big_ ? n - 1 - i : i))));
        return *this;
    }
    // Counts from the start of the buffer, so it aligns within a body. Elements in the file stay
    // aligned too, as the header and each padded body are multiples of 8.
    void pad() {
        while (b_.size() % 8) b_.push_back(0);
    }
    bool big_;
    std::vector<std::uint8_t> b_;
};

// The mi_ codes say how data is stored and the mx_ codes give the class of the array. The two sets
// overlap: 4 is both mi_uint16 and mx_char, and 9 is both mi_double and mx_uint8.
constexpr std::uint32_t mi_uint8 = 2, mi_double = 9, mi_int16 = 3, mi_uint16 = 4, mi_utf8 = 16, mx_double = 6,
                        mx_char = 4, mx_struct = 2, mx_uint8 = 9, mx_cell = 1;

TEST_F(Level5, ReadsBigEndianFilesAndNarrowStorage) {
    Bytes big(true);
    big.matrix(mx_double, 0, {1, 2}, "v", mi_double, 16, [](Bytes& b) { b.f64(1.5).f64(-2); });
    // Doubles stored as 16-bit integers, as MATLAB does when no value is lost.
    big.matrix(mx_double, 0, {1, 3}, "narrow", mi_int16, 6, [](Bytes& b) { b.u16(7).u16(0xFFFF).u16(300); });
    big.write(file("big.mat"));
    auto got = level5::load_mat(file("big.mat"));
    std::vector<Owned> held;
    for (auto& [n, a] : got) held.emplace_back(a);
    ASSERT_EQ(got.size(), 2u);
    expect_same(array(mxDOUBLE_CLASS, {1, 2}, {1.5, -2}).get(), got[0].second, "v");
    expect_same(array(mxDOUBLE_CLASS, {1, 3}, {7, -1, 300}).get(), got[1].second, "narrow");

    Bytes text(false);  // text as UTF-8: "é€" is two characters in five bytes
    text.matrix(mx_char, 0, {1, 2}, "t", mi_utf8, 5, [](Bytes& b) { b.raw({0xC3, 0xA9, 0xE2, 0x82, 0xAC}); });
    text.write(file("text.mat"));
    auto t = level5::load_mat(file("text.mat"));
    std::vector<Owned> held_t;
    for (auto& [n, a] : t) held_t.emplace_back(a);
    ASSERT_EQ(t.size(), 1u);
    expect_same(array(mxCHAR_CLASS, {1, 2}, {0xE9, 0x20AC}).get(), t[0].second, "t");
}

TEST_F(Level5, DamagedOrForeignFilesAreRefusedWithAMessage) {
    auto one_double = [](Bytes& b) { b.f64(1); };
    // message is searched for as a part of the error text, so a row can leave out the file path or
    // other details that vary.
    const struct {
        const char* what;
        std::function<void(const fs::path&)> make;
        const char* message;
    } cases[] = {
        {"not a MAT-file", [](const fs::path& f) { std::ofstream(f) << "hello"; }, "not a MAT-file (level 5 or 7.3)."},
        {"more elements declared than stored",
         [&](const fs::path& f) {
             // 1000 x 1000 doubles need 8000000 bytes, while the element holds one double. The
             // reader has to compare the two instead of filling the array from beyond the data.
             Bytes(false).matrix(mx_double, 0, {1000, 1000}, "big", mi_double, 8, one_double).write(f);
         },
         "variable 'big' declares 1000 x 1000 values (8000000 bytes) but stores 8 bytes. File might be corrupt."},
        {"text declaring more characters than stored",
         [](const fs::path& f) {
             Bytes(false).matrix(mx_char, 0, {1, 9}, "t", mi_utf8, 2, [](Bytes& b) { b.raw({'a', 'b'}); }).write(f);
         },
         "variable 't' declares 1 x 9 characters but stores 2 bytes of UTF-8"},
        {"truncated",
         [&](const fs::path& f) {
             Bytes b(false);
             b.matrix(mx_double, 0, {1, 1}, "cut", mi_double, 8, one_double);
             // The element has 8 bytes of tag and a body of four 16-byte parts, 64 in all. Cutting
             // 12 bytes from the end leaves 52 after the tag, the two numbers in the message.
             b.bytes().resize(b.bytes().size() - 12);
             b.write(f);
         },
         "a variable declares 64 bytes but the file holds only 52 more"},
        {"dimensions whose product overflows",
         [&](const fs::path& f) {
             Bytes(false)
                 .matrix(mx_double, 0, {0x7FFFFFFF, 0x7FFFFFFF, 0x7FFFFFFF}, "huge", mi_double, 8, one_double)
                 .write(f);
         },
         "variable 'huge' declares more values than any array can hold"},
        {"a structure",
         [&](const fs::path& f) {
             Bytes(false).matrix(mx_struct, 0, {1, 1}, "s", mi_double, 8, one_double).write(f);
         },
         "Variable 's' in '"},
        {"compressed and cut short",
         [](const fs::path& f) {
             Bytes b(false);
             // A compressed element of 4 bytes that starts with a valid zlib header but ends
             // before a complete stream.
             b.u32(15).u32(4).raw({0x78, 0x9C, 0, 0});
             b.write(f);
         },
         "a compressed variable is damaged or cut short"},
    };
    for (const auto& c : cases) {
        const fs::path f = file("hostile.mat");
        c.make(f);
        // Runs each damaged file through both entry points, which must refuse it in the same way.
        for (int named = 0; named < 2; ++named) {
            try {
                if (named) {
                    // Includes the name of each damaged matrix, so the loader cannot skip it as
                    // unwanted. zz is in none of the files, so the search is never complete early.
                    auto v = level5::load_mat_named(f, {"zz", "big", "t", "cut", "huge", "s"});
                    // Reached only if the load wrongly succeeds; the arrays are released before
                    // the failure is recorded.
                    for (mxArray* a : v) destroy(a);
                } else {
                    auto v = level5::load_mat(f);
                    for (auto& [n, a] : v) destroy(a);
                }
                ADD_FAILURE() << c.what << ": read as a success";
            } catch (const HostError& e) {
                EXPECT_EQ(e.id(), ErrorId::FileError) << c.what;
                EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
            }
        }
    }
}

// The same file with its variables compressed, one deflated element each.
void write_compressed(const fs::path& f, Bytes plain) {
    const std::vector<std::uint8_t>& all = plain.bytes();
    // The 128-byte header stays uncompressed; only the elements after it are packed.
    std::vector<std::uint8_t> out(all.begin(), all.begin() + 128);
    for (std::size_t at = 128; at < all.size();) {
        std::uint32_t bytes;
        // Reads the length in the machine's own byte order, so plain must be built in that order;
        // a swapped length would send the loop out of bounds.
        std::memcpy(&bytes, &all[at + 4], 4);
        const std::size_t n = 8 + bytes;
        // compressBound gives the largest size the output can need, and compress then replaces
        // packed with the size actually used.
        uLongf packed = compressBound(n);
        std::vector<std::uint8_t> z(packed);
        // The element is deflated together with its own tag, so unpacking yields a complete matrix
        // element.
        ASSERT_EQ(compress(z.data(), &packed, &all[at], n), Z_OK);
        const std::uint32_t tag[2] = {15, static_cast<std::uint32_t>(packed)};
        const auto* t = reinterpret_cast<const std::uint8_t*>(tag);
        out.insert(out.end(), t, t + 8);
        // Takes just the used part of z and adds no padding, so the next tag follows directly, at
        // whatever offset that is.
        out.insert(out.end(), z.begin(), z.begin() + static_cast<std::ptrdiff_t>(packed));
        at += n;
    }
    std::ofstream(f, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
}

using Loaded = std::vector<std::pair<std::string, Owned>>;
// Takes over the raw pointers. A vector of pairs keeps the file order and also repeated names,
// which a map would merge.
Loaded held(std::vector<std::pair<std::string, mxArray*>> vars) {
    Loaded h;
    for (auto& [n, a] : vars) h.emplace_back(n, Owned(a));
    return h;
}

// The host reads level-5 files as libmatio does (every file it writes
// among them, and the same files compressed): the same variables, classes,
// shapes and bits, with one exception: text stored as UTF-8 beyond ASCII,
// which libmatio takes byte by byte and the host decodes.
TEST_F(Level5, TheHostReadsLevel5FilesAsLibmatioDoes) {
    std::vector<Variable> kinds = every_kind();
    wd::save_mat(file("written.mat"), as_pairs(kinds));
    auto none = [](Bytes&) {};
    Bytes plain(false);
    // Flag 0x02 marks the array as logical. The bytes 2 and 255 show whether both readers treat
    // nonzero values other than 1 alike.
    plain.matrix(mx_uint8, 0x02, {1, 3}, "mask", mi_uint8, 3,
                 [](Bytes& b) {
                     b.raw({0, 2, 255});
                 })
        .matrix(mx_uint8, 0, {0, 3}, "bytes", mi_uint8, 0, none)
        .matrix(mx_char, 0, {0, 0}, "t", mi_uint16, 0, none)
        .matrix(mx_double, 0x08, {0, 1}, "z", mi_double, 0, none)
        .matrix(mx_double, 0, {1, 1}, "x", mi_double, 8, [](Bytes& b) { b.f64(1); })
        .matrix(mx_double, 0, {1, 1}, "x", mi_double, 8, [](Bytes& b) { b.f64(2); })  // the first one counts
        .matrix(mx_char, 0, {1, 2}, "u", mi_uint16, 4, [](Bytes& b) { b.u16(0xE9).u16('a'); })
        .matrix(mx_char, 0, {1, 3}, "ascii", mi_utf8, 3, [](Bytes& b) {
            b.raw({'d', 'b', '2'});
        });
    plain.write(file("plain.mat"));
    // A copy, so plain.mat and mixed.mat share their first variables and differ in what is
    // appended here.
    Bytes mixed = plain;
    mixed.matrix(mx_double, 0, {1, 3}, "narrow", mi_int16, 6, [](Bytes& b) { b.u16(7).u16(0xFFFF).u16(300); })
        .matrix(mx_char, 0, {1, 2}, "utf", mi_utf8, 3,
                [](Bytes& b) {
                    b.raw({'a', 0xC3, 0xA9});
                })
        .matrix(mx_cell, 0, {0, 0}, "k", mi_double, 0, none);
    mixed.write(file("mixed.mat"));
    Bytes packed(false);  // libmatio cannot read a compressed complex array without values, as z is
    packed.matrix(mx_uint8, 0x02, {1, 3}, "mask", mi_uint8, 3,
                  [](Bytes& b) {
                      b.raw({0, 2, 255});
                  })
        .matrix(mx_double, 0, {1, 3}, "narrow", mi_int16, 6, [](Bytes& b) { b.u16(7).u16(0xFFFF).u16(300); })
        .matrix(mx_char, 0, {1, 2}, "utf", mi_utf8, 3,
                [](Bytes& b) {
                    b.raw({'a', 0xC3, 0xA9});
                })
        .matrix(mx_char, 0, {1, 2}, "u", mi_uint16, 4, [](Bytes& b) { b.u16(0xE9).u16('a'); })
        .matrix(mx_double, 0, {2, 1}, "x", mi_double, 16, [](Bytes& b) { b.f64(1).f64(-2); });
    write_compressed(file("compressed.mat"), packed);
    Bytes swapped(true);
    swapped.matrix(mx_uint8, 0, {1, 2}, "b", mi_uint8, 2,
                   [](Bytes& b) {
                       b.raw({3, 4});
                   })
        .matrix(mx_double, 0, {1, 1}, "x", mi_double, 8, [](Bytes& b) { b.f64(-0.5); });
    swapped.write(file("swapped.mat"));

    // Names from all five files together, plus one that is in none. For each file many of them are
    // missing, which tests that both readers give null for the same ones.
    const std::vector<std::string> names = {"x",     "matrix", "stack", "empty", "none_by_three",
                                            "z",     "mask",   "image", "text",  "a_name_longer_than_eight",
                                            "bytes", "t",      "u",     "ascii", "narrow",
                                            "utf",   "k",      "b",     "cell",  "absent"};
    // The library may already be open from an earlier test in this process; the check further down
    // then proves nothing and is skipped.
    const bool opened_before = mat_library_loaded();
    // The host's reading first, before anything has opened libmatio.
    const char* const files[] = {"written.mat", "plain.mat", "mixed.mat", "compressed.mat", "swapped.mat"};
    std::vector<Loaded> own;
    std::vector<std::vector<Owned>> own_named;
    for (const char* name : files) {
        // Results are kept and compared later, because reading the same files through libmatio at
        // this point would open it.
        own.push_back(held(wd::load_mat(file(name))));
        own_named.emplace_back();
        for (mxArray* a : wd::load_mat_named(file(name), names)) own_named.back().emplace_back(a);
    }
    if (!opened_before) {
        EXPECT_FALSE(mat_library_loaded()) << "libmatio opened for a level-5 file";
    }
    // The three bytes 'a', 0xC3, 0xA9 decode to two characters, matching the declared 1 x 2.
    const Owned decoded = array(mxCHAR_CLASS, {1, 2}, {'a', 0xE9});
    // From here to the end of the test the same host functions go through libmatio, so this must
    // come after the host's own readings.
    const ThroughLibmatio through;
    for (std::size_t k = 0; k < std::size(files); ++k) {
        SCOPED_TRACE(files[k]);
        const Loaded theirs = held(wd::load_mat(file(files[k])));
        std::vector<Owned> theirs_named;
        for (mxArray* a : wd::load_mat_named(file(files[k]), names)) theirs_named.emplace_back(a);
        ASSERT_EQ(own[k].size(), theirs.size());
        for (std::size_t i = 0; i < theirs.size(); ++i) {
            EXPECT_EQ(own[k][i].first, theirs[i].first);
            // The one expected difference: the host's result is compared with the decoded text and
            // not with libmatio's.
            if (theirs[i].first == "utf") expect_same(decoded.get(), own[k][i].second.get(), "utf");
            else expect_same(theirs[i].second.get(), own[k][i].second.get(), theirs[i].first);
        }
        ASSERT_EQ(own_named[k].size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            // Both must find the variable or both must miss it. The contents are compared only
            // when both found it.
            EXPECT_EQ(own_named[k][i] == nullptr, theirs_named[i] == nullptr) << names[i];
            if (own_named[k][i] && theirs_named[i] && names[i] != "utf")
                expect_same(theirs_named[i].get(), own_named[k][i].get(), names[i]);
        }
    }
}

// A level 7.3 file, written by libmatio (made with the HDF5 library behind it).
void write_level73(const fs::path& f, double a, double b) {
    mat_t* m = Mat_CreateVer(f.c_str(), nullptr, MAT_FT_MAT73);
    ASSERT_NE(m, nullptr);
    double values[2] = {a, b};
    std::size_t dims[2] = {1, 2};
    // MAT_F_DONT_COPY_DATA makes the variable refer to values directly, so that array has to live
    // until the variable is written and freed; Mat_VarFree leaves it alone.
    matvar_t* v = Mat_VarCreate("vv", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, dims, values, MAT_F_DONT_COPY_DATA);
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(Mat_VarWrite(m, v, MAT_COMPRESSION_NONE), 0);
    Mat_VarFree(v);
    Mat_Close(m);
}

// libmatio is opened only for a level 7.3 file; when it cannot be opened,
// such a file gets an error that says so and what to do, and every level-5
// file, compressed or with cells, is written and read as before.
TEST_F(Level5, LibmatioIsOpenedOnlyForTheFilesThatNeedIt) {
    // Once opened, the library counts as loaded for the rest of the process. This test therefore
    // does its work only where no earlier test has used libmatio, for example when it is run
    // alone.
    if (mat_library_loaded()) GTEST_SKIP() << "libmatio was opened by an earlier test of this process";
    // Returns the name in use so far, which is put back below.
    const std::string real = use_mat_library("libwd-no-such-library.so.0");
    const std::vector<Variable> vars = every_kind();
    wd::save_mat(file("all.mat"), as_pairs(vars));
    Bytes plain(false);
    plain.matrix(mx_double, 0, {1, 2}, "vv", mi_double, 16, [](Bytes& b) { b.f64(0.25).f64(-3); });
    write_compressed(file("compressed.mat"), plain);
    // Calls libmatio directly, as this test program links it. The host's own loading is not
    // involved, so mat_library_loaded() must still be false afterwards.
    write_level73(file("hdf5.mat"), 0.25, -3);
    for (const char* name : {"all.mat", "compressed.mat"}) {
        const Loaded got = held(wd::load_mat(file(name)));
        // all.mat must give back every variable, the cell included, and compressed.mat its single
        // one.
        EXPECT_EQ(got.size(), std::string(name) == "all.mat" ? vars.size() : 1u) << name;
    }
    try {
        held(wd::load_mat(file("hdf5.mat")));
        ADD_FAILURE() << "a level 7.3 file read without libmatio";
    } catch (const HostError& e) {
        EXPECT_EQ(e.id(), ErrorId::FileError);
        // The expected text stops at the bracket because the reason after it comes from the system
        // and varies.
        EXPECT_NE(std::string(e.what()).find("Unable to read file '" + file("hdf5.mat").string() +
                                             "': it needs the MAT-file library libwd-no-such-library.so.0, which "
                                             "cannot be loaded ("),
                  std::string::npos)
            << e.what();
    }
    EXPECT_FALSE(mat_library_loaded());

    // After the failed attempt the same file must load once the name is right, so the failure may
    // not be remembered.
    use_mat_library(real);
    Loaded back = held(wd::load_mat(file("hdf5.mat")));
    EXPECT_TRUE(mat_library_loaded());
    ASSERT_EQ(back.size(), 1u);
    expect_same(array(mxDOUBLE_CLASS, {1, 2}, {0.25, -3}).get(), back[0].second.get(), "vv");
}

}  // namespace
}  // namespace wd
