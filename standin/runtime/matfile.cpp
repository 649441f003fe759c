#include "standin/runtime/matfile.h"

#if !defined(WD_MAT_LEVEL5)  // that build's MAT-file layer is matfile_level5.cpp
#include <dlfcn.h>
#include <fcntl.h>
#include <matio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <type_traits>
#include <utility>

#include "host/runtime.h"
#include "standin/platform/output_file.h"
#include "standin/platform/platform.h"
#include "standin/runtime/matfile_level5.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/services.h"

#if !defined(WD_MAT_LEVEL5)
namespace wd {
namespace {

// libmatio, opened the first time a file needs it: the host's own level-5
// layer writes every file and reads the plain ones, so most processes never
// load libmatio and the libraries behind it (HDF5 and its network stack).
struct Matio {
    decltype(&Mat_Open) Open;
    decltype(&Mat_Close) Close;
    decltype(&Mat_CreateVer) CreateVer;
    decltype(&Mat_Rewind) Rewind;
    decltype(&Mat_VarCreate) VarCreate;
    decltype(&Mat_VarFree) VarFree;
    decltype(&Mat_VarRead) VarRead;
    decltype(&Mat_VarReadNextInfo) VarReadNextInfo;
    decltype(&Mat_VarWrite) VarWrite;
    decltype(&Mat_LogInitFunc) LogInitFunc;
};

std::mutex matio_mutex;
std::string matio_name = WD_MATIO_SONAME;
Matio matio_functions;
std::atomic<const Matio*> matio_loaded{nullptr};
std::atomic<bool> matio_always{false};

// The functions of libmatio, loaded when first asked for. When the library
// cannot be loaded, the error begins with `failing` ("Unable to read file
// 'x.mat'") and ends with `instead`, what else the user can do.
const Matio& matio(const std::string& failing, const std::string& instead) {
    if (const Matio* m = matio_loaded.load(std::memory_order_acquire)) return *m;
    std::lock_guard<std::mutex> lock(matio_mutex);
    if (const Matio* m = matio_loaded.load(std::memory_order_acquire)) return *m;
    void* lib = ::dlopen(matio_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    std::string why = lib ? "" : ::dlerror();
    Matio m{};
    auto get = [&](auto& fn, const char* symbol) {
        if (!lib || !why.empty()) return;
        void* p = ::dlsym(lib, symbol);
        if (p) fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(p);
        else why = std::string("it has no ") + symbol;
    };
    get(m.Open, "Mat_Open");
    get(m.Close, "Mat_Close");
    get(m.CreateVer, "Mat_CreateVer");
    get(m.Rewind, "Mat_Rewind");
    get(m.VarCreate, "Mat_VarCreate");
    get(m.VarFree, "Mat_VarFree");
    get(m.VarRead, "Mat_VarRead");
    get(m.VarReadNextInfo, "Mat_VarReadNextInfo");
    get(m.VarWrite, "Mat_VarWrite");
    get(m.LogInitFunc, "Mat_LogInitFunc");
    if (!why.empty()) {
        if (lib) ::dlclose(lib);
        raise(ErrorId::FileError, failing + ": it needs the MAT-file library " + matio_name +
                                      ", which cannot be loaded (" + why + "). Install libmatio" + instead +
                                      ", and try again.");
    }
    m.LogInitFunc("wavedenoise", [](int, char*) {});  // failures are reported as host errors
    matio_functions = m;
    matio_loaded.store(&matio_functions, std::memory_order_release);
    return matio_functions;
}

// Only objects libmatio made are freed, so it is loaded by then.
struct MatVarDeleter {
    void operator()(matvar_t* v) const { matio_loaded.load()->VarFree(v); }
};
using MatVar = std::unique_ptr<matvar_t, MatVarDeleter>;

struct MatFileCloser {
    void operator()(mat_t* m) const { matio_loaded.load()->Close(m); }
};
using MatFile = std::unique_ptr<mat_t, MatFileCloser>;

// Owned storage for the data handed to matio while a variable is written.
struct Staging {
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::vector<std::uint16_t>> chars;
    std::vector<std::unique_ptr<mat_complex_split_t>> splits;
    std::vector<std::vector<matvar_t*>> cells;
};

MatVar to_matvar(const Matio& mio, const std::string& name, const mxArray* a, Staging& st) {
    std::vector<std::size_t> dims = a->shape.dims();
    const int rank = static_cast<int>(dims.size());
    const std::size_t n = a->numel();
    matvar_t* v = nullptr;
    switch (a->cls) {
        case mxDOUBLE_CLASS:
            if (a->complex()) {
                auto split = std::make_unique<mat_complex_split_t>();
                split->Re = const_cast<double*>(a->real_data());
                split->Im = const_cast<double*>(a->imag_data());
                v = mio.VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, rank, dims.data(), split.get(),
                                  MAT_F_DONT_COPY_DATA | MAT_F_COMPLEX);
                st.splits.push_back(std::move(split));
            } else {
                v = mio.VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, rank, dims.data(),
                                  const_cast<double*>(a->real_data()), MAT_F_DONT_COPY_DATA);
            }
            break;
        case mxUINT8_CLASS:
        case mxLOGICAL_CLASS: {
            auto& b = st.bytes.emplace_back(n);
            for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(a->real_data()[i]);
            v = mio.VarCreate(name.c_str(), MAT_C_UINT8, MAT_T_UINT8, rank, dims.data(), b.data(),
                              MAT_F_DONT_COPY_DATA | (a->cls == mxLOGICAL_CLASS ? MAT_F_LOGICAL : 0));
            break;
        }
        case mxCHAR_CLASS: {
            auto& c = st.chars.emplace_back(n);
            for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint16_t>(a->real_data()[i]);
            v = mio.VarCreate(name.c_str(), MAT_C_CHAR, MAT_T_UINT16, rank, dims.data(), c.data(),
                              MAT_F_DONT_COPY_DATA);
            break;
        }
        case mxCELL_CLASS: {
            auto& elems = st.cells.emplace_back(n + 1, nullptr);
            for (std::size_t i = 0; i < n; ++i) {
                const mxArray* e = a->cells[i];
                if (e) elems[i] = to_matvar(mio, "", e, st).release();
                else
                    elems[i] = mio.VarCreate("", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, std::vector<std::size_t>{0, 0}.data(),
                                             nullptr, 0);
            }
            // matio frees the elements with the cell.
            v = mio.VarCreate(name.c_str(), MAT_C_CELL, MAT_T_CELL, rank, dims.data(), elems.data(), 0);
            if (!v)
                for (matvar_t* e : elems) mio.VarFree(e);
            break;
        }
        default: raise(ErrorId::BadArgument, "Variable '" + name + "' cannot be saved: it holds no value.");
    }
    if (!v) raise(ErrorId::FileError, "Unable to prepare variable '" + name + "' for writing.");
    return MatVar(v);
}

mxArray* from_matvar(const matvar_t* v, const std::string& file) {
    std::vector<std::size_t> dims(v->dims, v->dims + v->rank);
    const Shape shape(dims);
    const std::size_t n = shape.numel();
    if (v->class_type == MAT_C_CELL) {
        mxArray* cell = create_cell(shape);
        auto** elems = static_cast<matvar_t**>(v->data);
        for (std::size_t i = 0; i < n && elems; ++i)
            if (elems[i]) set_cell(cell, i, from_matvar(elems[i], file));
        return cell;
    }
    // An element with no content at all (an empty cell element) is [].
    if (v->class_type == MAT_C_EMPTY) return create(mxDOUBLE_CLASS, Shape(0, 0));
    mxClassID cls = mxDOUBLE_CLASS;
    if (v->class_type == MAT_C_CHAR) cls = mxCHAR_CLASS;
    else if (v->isLogical) cls = mxLOGICAL_CLASS;
    else if (v->class_type == MAT_C_UINT8) cls = mxUINT8_CLASS;
    else if (v->class_type == MAT_C_STRUCT || v->class_type == MAT_C_SPARSE || v->class_type == MAT_C_FUNCTION ||
             v->class_type == MAT_C_OBJECT || v->class_type == MAT_C_OPAQUE)
        raise(ErrorId::FileError, "Variable '" + std::string(v->name ? v->name : "") + "' in '" + file +
                                      "' is of a class this host cannot read.");
    mxArray* a = create(cls, shape);
    auto read_part = [&](const void* data, double* out) {
        for (std::size_t i = 0; i < n; ++i) {
            double x = 0;
            switch (v->data_type) {
                case MAT_T_DOUBLE: x = static_cast<const double*>(data)[i]; break;
                case MAT_T_SINGLE: x = static_cast<const float*>(data)[i]; break;
                case MAT_T_INT8: x = static_cast<const std::int8_t*>(data)[i]; break;
                case MAT_T_UINT8: x = static_cast<const std::uint8_t*>(data)[i]; break;
                case MAT_T_INT16: x = static_cast<const std::int16_t*>(data)[i]; break;
                case MAT_T_UINT16: x = static_cast<const std::uint16_t*>(data)[i]; break;
                case MAT_T_INT32: x = static_cast<const std::int32_t*>(data)[i]; break;
                case MAT_T_UINT32: x = static_cast<const std::uint32_t*>(data)[i]; break;
                case MAT_T_INT64: x = static_cast<double>(static_cast<const std::int64_t*>(data)[i]); break;
                case MAT_T_UINT64: x = static_cast<double>(static_cast<const std::uint64_t*>(data)[i]); break;
                case MAT_T_UTF8: x = static_cast<const std::uint8_t*>(data)[i]; break;
                case MAT_T_UTF16: x = static_cast<const std::uint16_t*>(data)[i]; break;
                case MAT_T_UTF32: x = static_cast<const std::uint32_t*>(data)[i]; break;
                default: raise(ErrorId::FileError, "Unsupported data type in '" + file + "'.");
            }
            out[i] = x;
        }
    };
    if (n && v->data) {
        if (v->isComplex) {
            const auto* split = static_cast<const mat_complex_split_t*>(v->data);
            a->im = Buffer::uninitialized(n);
            read_part(split->Re, a->re->data());
            read_part(split->Im, a->im->data());
        } else {
            read_part(v->data, a->re->data());
        }
    } else if (n) {
        std::memset(a->re->data(), 0, n * sizeof(double));
    }
    return a;
}

// ---------------------------------------------------------------------------
// The layout of a level-5 MAT-file, checked before the host or libmatio reads it.
//
// libmatio trusts what a variable declares: a variable that declares more
// values than it stores is read past its data, and a file cut short loads
// with zeros for what is missing. So before anything is read, every tag of
// the file is walked and each variable's declared size is held against the
// bytes the file has for it. Only the tags are read from an uncompressed
// file; a compressed variable is inflated (into a buffer the run-time's
// allocation limit bounds) and walked the same way.

enum MatType : std::uint32_t {
    miINT8 = 1,
    miUINT8 = 2,
    miINT16 = 3,
    miUINT16 = 4,
    miINT32 = 5,
    miUINT32 = 6,
    miSINGLE = 7,
    miDOUBLE = 9,
    miINT64 = 12,
    miUINT64 = 13,
    miMATRIX = 14,
    miCOMPRESSED = 15,
    miUTF8 = 16,
    miUTF16 = 17,
    miUTF32 = 18,
};

enum MatClass : std::uint32_t { mxCELL = 1, mxCHAR = 4, mxDOUBLE = 6, mxUINT8 = 9, mxUINT64 = 15 };

constexpr int max_cell_depth = 32;
constexpr std::uint64_t max_rank = 1024;

std::uint64_t element_size(std::uint32_t type) {
    switch (type) {
        case miINT8:
        case miUINT8:
        case miUTF8: return 1;
        case miINT16:
        case miUINT16:
        case miUTF16: return 2;
        case miINT32:
        case miUINT32:
        case miSINGLE:
        case miUTF32: return 4;
        case miDOUBLE:
        case miINT64:
        case miUINT64: return 8;
        default: return 0;
    }
}

std::uint32_t byte_swapped(std::uint32_t v) { return __builtin_bswap32(v); }

// Bytes of the file (read through a small window: the tags of a variable
// lie close together) or of an inflated variable.
class Bytes {
public:
    Bytes(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    Bytes(const unsigned char* data, std::uint64_t size) : mem_(data), size_(size) {}
    std::uint64_t size() const { return size_; }
    bool in_file() const { return mem_ == nullptr; }

    // False when the file cannot be read there.
    bool read(std::uint64_t at, void* to, std::size_t n) {
        if (mem_) {
            std::memcpy(to, mem_ + at, n);
            return true;
        }
        if (n > sizeof window_) {  // a compressed variable's data: read whole
            for (std::size_t done = 0; done < n;) {
                const ssize_t got =
                    ::pread(fd_, static_cast<unsigned char*>(to) + done, n - done, static_cast<off_t>(at + done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                done += static_cast<std::size_t>(got);
            }
            return true;
        }
        if (at < window_at_ || at + n > window_at_ + window_len_) {
            window_at_ = at;
            window_len_ = 0;
            while (window_len_ < n) {
                const ssize_t got = ::pread(fd_, window_ + window_len_, sizeof window_ - window_len_,
                                            static_cast<off_t>(at + window_len_));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0) return false;
                window_len_ += static_cast<std::size_t>(got);
            }
        }
        std::memcpy(to, window_ + (at - window_at_), n);
        return true;
    }

private:
    int fd_ = -1;
    const unsigned char* mem_ = nullptr;
    std::uint64_t size_ = 0;
    unsigned char window_[4096];
    std::uint64_t window_at_ = 0;
    std::size_t window_len_ = 0;
};

struct Tag {
    std::uint32_t type = 0;
    std::uint64_t bytes = 0;  // of data
    std::uint64_t data = 0;   // where the data start
    std::uint64_t next = 0;   // where the next element starts
};

// One variable at the top level of the file.
struct VariableLayout {
    std::string name;
    // An array the host reads itself, as libmatio would: a real or complex
    // double, uint8, logical or char array, not compressed, in this machine's
    // byte order, its values stored as doubles, bytes and 16-bit characters
    // (or, for text, one byte a character: ASCII as UTF-8, anything else is
    // left to libmatio). Its class, dimensions, where each part's values
    // start and the type they are stored as.
    bool plain = false;
    mxClassID cls = mxDOUBLE_CLASS;
    std::vector<std::size_t> dims;
    std::uint64_t parts_at[2] = {0, 0};
    std::uint32_t stored_as = 0;
    bool complex = false;
    bool readable = true;          // a class this host reads
    std::string shape;             // "300 x 400"
    std::uint64_t host_bytes = 0;  // of the host arrays it becomes (every value a double)
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

class LayoutCheck {
public:
    explicit LayoutCheck(const std::string& file) : file_(file) {}

    // Every variable of the file, in file order; raises on any damage.
    std::vector<VariableLayout> walk(int fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) unreadable(std::generic_category().message(errno));
        if (!S_ISREG(st.st_mode)) unreadable("it is not a regular file");
        Bytes file(fd, static_cast<std::uint64_t>(st.st_size));
        unsigned char header[128];
        if (file.size() < sizeof header || !file.read(0, header, sizeof header))
            damaged("it is shorter than a MAT-file header");
        if (header[126] == 'I' && header[127] == 'M') swap_ = false;
        else if (header[126] == 'M' && header[127] == 'I') swap_ = true;
        else damaged("its header is not that of a MAT-file");
        std::vector<VariableLayout> vars;
        for (std::uint64_t at = sizeof header; at < file.size();) {
            const Tag t = tag(file, at, file.size(), "a variable");
            VariableLayout v;
            if (t.type == miMATRIX) {
                v = matrix(file, t.data, t.data + t.bytes, 0, "");
            } else if (t.type == miCOMPRESSED) {
                v = compressed(file, t);
                at = t.data + t.bytes;  // compressed data are not padded
                vars.push_back(std::move(v));
                continue;
            } else {
                at = t.next;  // not a variable: libmatio skips it too
                continue;
            }
            vars.push_back(std::move(v));
            at = t.next;
        }
        return vars;
    }

private:
    [[noreturn]] void unreadable(const std::string& why) {
        raise(ErrorId::FileError, "Unable to read file '" + file_ + "': " + why + ".");
    }
    [[noreturn]] void damaged(const std::string& why) {
        raise(ErrorId::FileError, "Unable to read MAT-file '" + file_ + "': " + why + ". File might be corrupt.");
    }
    std::string in(const std::string& var) const { return var.empty() ? "" : " of variable '" + var + "'"; }

    std::uint32_t word(const unsigned char* p) const {
        std::uint32_t v;
        std::memcpy(&v, p, 4);
        return swap_ ? byte_swapped(v) : v;
    }

    Tag tag(Bytes& b, std::uint64_t at, std::uint64_t end, const std::string& what) {
        unsigned char raw[8];
        if (end < at || end - at < 8 || !b.read(at, raw, 8)) damaged("it ends inside " + what);
        const std::uint32_t first = word(raw);
        Tag t;
        if (first >> 16) {  // small element: up to four bytes inside the tag
            t.type = first & 0xffff;
            t.bytes = first >> 16;
            if (t.bytes > 4) damaged("the tag of " + what + " is damaged");
            t.data = at + 4;
            t.next = at + 8;
            return t;
        }
        t.type = first;
        t.bytes = word(raw + 4);
        t.data = at + 8;
        if (t.bytes > end - t.data)
            damaged(what + " declares " + std::to_string(t.bytes) + " bytes but the file holds only " +
                    std::to_string(end - t.data) + " more");
        t.next = std::min(end, t.data + ((t.bytes + 7) & ~std::uint64_t{7}));
        return t;
    }

    VariableLayout compressed(Bytes& file, const Tag& t) {
        std::vector<unsigned char> packed(static_cast<std::size_t>(t.bytes));
        if (!packed.empty() && !file.read(t.data, packed.data(), packed.size()))
            damaged("a compressed variable cannot be read");
        z_stream z{};
        if (inflateInit(&z) != Z_OK) unreadable("cannot start decompressing it");
        struct End {
            z_stream* z;
            ~End() { inflateEnd(z); }
        } end{&z};
        z.next_in = packed.data();
        z.avail_in = static_cast<uInt>(packed.size());
        unsigned char head[8];
        z.next_out = head;
        z.avail_out = sizeof head;
        int rc = inflate(&z, Z_SYNC_FLUSH);
        if (z.avail_out != 0) damaged("a compressed variable is damaged or cut short");
        const std::uint32_t type = word(head), bytes = word(head + 4);
        if (type != miMATRIX) damaged("a compressed element does not hold a variable");
        // Deflate expands at most about 1032 to 1: a larger claim is false.
        if (bytes > 1100 * (t.bytes + 64)) damaged("a compressed variable declares more than its data can hold");
        // Inflated into the run-time's memory, so the run-time's limit applies.
        const std::size_t total = 8 + static_cast<std::size_t>(bytes);
        std::shared_ptr<Buffer> space = Buffer::uninitialized((total + 7) / 8);
        auto* out = reinterpret_cast<unsigned char*>(space->data());
        std::memcpy(out, head, 8);
        z.next_out = out + 8;
        z.avail_out = static_cast<uInt>(bytes);
        rc = rc == Z_STREAM_END ? rc : inflate(&z, Z_FINISH);
        if (z.avail_out != 0 || (rc != Z_STREAM_END && rc != Z_BUF_ERROR && rc != Z_OK))
            damaged("a compressed variable is damaged or cut short");
        Bytes inflated(out, total);
        const Tag inner = tag(inflated, 0, total, "a compressed variable");
        return matrix(inflated, inner.data, inner.data + inner.bytes, 0, "");
    }

    // The content of one miMATRIX element, [begin, end).
    VariableLayout matrix(Bytes& b, std::uint64_t begin, std::uint64_t end, int depth, const std::string& outer) {
        VariableLayout v;
        if (begin == end) return v;  // an empty element: an empty array
        if (depth > max_cell_depth) damaged("cells are nested more than " + std::to_string(max_cell_depth) + " deep");
        const std::string what = outer.empty() ? "a variable" : "an element of variable '" + outer + "'";
        const Tag flags = tag(b, begin, end, what);
        unsigned char f[8];
        if (flags.type != miUINT32 || flags.bytes != 8 || !b.read(flags.data, f, 8))
            damaged("the array flags of " + what + " are damaged");
        const std::uint32_t cls = word(f) & 0xff;
        const bool complex = (word(f) & 0x0800) != 0;

        const Tag dims = tag(b, flags.next, end, what);
        if (dims.type != miINT32 || dims.bytes % 4 != 0 || dims.bytes < 8 || dims.bytes / 4 > max_rank)
            damaged("the dimensions of " + what + " are damaged");
        std::uint64_t numel = 1;
        std::string shape;
        std::vector<std::size_t> sizes;
        for (std::uint64_t k = 0; k < dims.bytes / 4; ++k) {
            unsigned char d[4];
            if (!b.read(dims.data + 4 * k, d, 4)) damaged("the dimensions of " + what + " cannot be read");
            const auto n = static_cast<std::int32_t>(word(d));
            if (n < 0) damaged(what + " has a negative dimension");
            shape += (k ? " x " : "") + std::to_string(n);
            sizes.push_back(static_cast<std::size_t>(n));
            if (__builtin_mul_overflow(numel, static_cast<std::uint64_t>(n), &numel))
                damaged(what + " declares more values than any array can hold");
        }

        const Tag name = tag(b, dims.next, end, what);
        if (name.type != miINT8 && name.type != miUINT8) damaged("the name of " + what + " is damaged");
        if (outer.empty()) {
            v.name.resize(static_cast<std::size_t>(name.bytes));
            if (name.bytes && !b.read(name.data, v.name.data(), v.name.size()))
                damaged("the name of a variable cannot be read");
            v.name.resize(std::strlen(v.name.c_str()));
        }
        const std::string label = outer.empty() ? "variable '" + v.name + "'" : what;
        const std::string owner = outer.empty() ? v.name : outer;
        v.shape = shape;

        if (cls == mxCELL) {
            std::uint64_t at = name.next;
            for (std::uint64_t i = 0; i < numel; ++i) {
                const Tag e = tag(b, at, end, "the elements of " + label);
                if (e.type != miMATRIX) damaged("an element of " + label + " is not an array");
                const VariableLayout inner = matrix(b, e.data, e.data + e.bytes, depth + 1, owner);
                if (!inner.readable) v.readable = false;
                v.host_bytes = saturating_add(v.host_bytes, saturating_add(inner.host_bytes, sizeof(void*)));
                at = e.next;
            }
            return v;
        }
        if (cls != mxCHAR && (cls < mxDOUBLE || cls > mxUINT64)) {
            v.readable = false;  // struct, object, sparse, function handle, ...
            return v;
        }
        const bool logical = (word(f) & 0x0200) != 0;
        // The stored type of each part of an array the host reads itself.
        std::uint32_t own_type = 0;
        if (cls == mxDOUBLE && !logical) own_type = miDOUBLE, v.cls = mxDOUBLE_CLASS;
        else if (cls == mxUINT8 && !complex) own_type = miUINT8, v.cls = logical ? mxLOGICAL_CLASS : mxUINT8_CLASS;
        else if (cls == mxCHAR && !complex && !logical) own_type = miUINT16, v.cls = mxCHAR_CLASS;
        v.plain = own_type && b.in_file() && depth == 0 && !swap_;
        v.complex = complex;
        v.dims = sizes;
        std::uint64_t at = name.next;
        for (int part = 0; part < (complex ? 2 : 1); ++part) {
            if (at >= end && numel == 0) break;
            const Tag data = tag(b, at, end, "the values of " + label);
            const std::uint64_t size = element_size(data.type);
            if (size == 0) damaged("the values of " + label + " are of an unknown type");
            std::uint64_t need = 0;
            if (__builtin_mul_overflow(numel, size, &need) || need > data.bytes)
                damaged(label + " declares " + shape + " values (" + (need ? std::to_string(need) : "too many") +
                        " bytes) but stores " + std::to_string(data.bytes) + " bytes");
            const bool ascii = cls == mxCHAR && data.type == miUTF8 && data.bytes == numel;
            if (data.type != own_type && !ascii) v.plain = false;
            v.parts_at[part] = data.data;
            v.stored_as = data.type;
            at = data.next;
        }
        v.host_bytes = numel > UINT64_MAX / 16 ? UINT64_MAX : numel * sizeof(double) * (complex ? 2 : 1);
        return v;
    }

    const std::string& file_;
    bool swap_ = false;
};

std::string describe(const std::filesystem::path& p) { return p.string(); }

// A MAT-file opened for reading, its layout checked. libmatio reads the file
// through the descriptor that was checked, so a file replaced meanwhile (a
// writer renaming a new one into place) is not half old and half new.
class CheckedFile {
public:
    explicit CheckedFile(const std::filesystem::path& path) : shown_(describe(path)) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the open
        if (fd_ < 0) {
            const int e = errno;
            if (e == ENOENT)
                raise(ErrorId::FileError, "Unable to read file '" + shown_ + "': No such file or directory.");
            raise(ErrorId::FileError,
                  "Unable to read file '" + shown_ + "': " + std::generic_category().message(e) + ".");
        }
        unsigned char header[128] = {};
        const ssize_t got = ::pread(fd_, header, sizeof header, 0);
        struct stat st {};
        if (::fstat(fd_, &st) == 0 && !S_ISREG(st.st_mode)) {
            ::close(fd_);
            raise(ErrorId::FileError, "Unable to read file '" + shown_ + "': it is not a regular file.");
        }
        // Level 7.3 files are HDF5 files, which libhdf5 checks as it reads.
        const bool hdf5 = got == static_cast<ssize_t>(sizeof header) && header[124] == 0 && header[125] == 2;
        const bool level5 = got == static_cast<ssize_t>(sizeof header) &&
                            ((header[126] == 'I' && header[127] == 'M') || (header[126] == 'M' && header[127] == 'I'));
        // The version libmatio accepts for a level-5 file, in the file's byte order.
        version5_ = level5 && (header[126] == 'I' ? header[124] == 0x00 && header[125] == 0x01
                                                  : header[124] == 0x01 && header[125] == 0x00);
        try {
            if (level5 && !hdf5) {
                layout_ = LayoutCheck(shown_).walk(fd_);
                checked_ = true;
            } else if (!hdf5) {
                raise(ErrorId::FileError, "Unable to read file '" + shown_ + "': not a MAT-file (level 5 or 7.3).");
            }
            path_ = path;
            if (!checked_) open_matio();  // a checked file only when a variable needs libmatio
        } catch (...) {
            ::close(fd_);
            throw;
        }
    }
    ~CheckedFile() {
        mat_.reset();
        ::close(fd_);
    }
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    mat_t* get() {
        if (!mat_) open_matio();
        return mat_.get();
    }
    const Matio& functions() {
        get();
        return *matio_loaded.load();
    }
    const std::string& shown() const { return shown_; }

    // Whether the host reads every variable of the file itself.
    bool all_plain() const {
        if (!checked_ || !version5_ || matio_always.load()) return false;
        for (const VariableLayout& v : layout_)
            if (!v.plain) return false;
        return true;
    }

    // The variable of that name (the first one) as an array when the host
    // reads it itself; null when libmatio has to (which text stored as UTF-8
    // only shows once it is read).
    mxArray* read_plain(const std::string& name) const {
        const VariableLayout* v = nullptr;
        for (const VariableLayout& l : layout_)
            if (l.name == name) {
                v = &l;
                break;
            }
        if (!v || !v->plain || matio_always.load()) return nullptr;
        const std::size_t n = Shape(v->dims).numel();
        // A file of another version is libmatio's to refuse, but for the real
        // double matrices read here before libmatio would open the file.
        if (!version5_ && !(v->cls == mxDOUBLE_CLASS && !v->complex && n > 0)) return nullptr;
        Owned a(create(v->cls, Shape(v->dims)));
        if (n == 0) return a.release();
        auto read = [&](std::uint64_t at, void* to, std::size_t bytes) {
            for (std::size_t done = 0; done < bytes;) {
                const ssize_t got =
                    ::pread(fd_, static_cast<char*>(to) + done, bytes - done, static_cast<off_t>(at + done));
                if (got < 0 && errno == EINTR) continue;
                if (got <= 0)
                    raise(ErrorId::FileError, "Unable to read variable '" + name + "' from '" + shown_ + "'.");
                done += static_cast<std::size_t>(got);
            }
        };
        if (v->cls == mxDOUBLE_CLASS) {
            read(v->parts_at[0], a.get()->re->data(), n * sizeof(double));
            if (v->complex) {
                a.get()->im = Buffer::uninitialized(n);
                read(v->parts_at[1], a.get()->im->data(), n * sizeof(double));
            }
        } else if (v->cls == mxCHAR_CLASS && v->stored_as == miUTF8) {
            std::vector<std::uint8_t> text(n);
            read(v->parts_at[0], text.data(), n);
            if (std::any_of(text.begin(), text.end(), [](std::uint8_t c) { return c >= 0x80; })) return nullptr;
            std::copy(text.begin(), text.end(), a.get()->re->data());
        } else if (v->cls == mxCHAR_CLASS) {
            std::vector<std::uint16_t> units(n);
            read(v->parts_at[0], units.data(), n * sizeof(std::uint16_t));
            std::copy(units.begin(), units.end(), a.get()->re->data());
        } else {  // uint8 and logical: the stored bytes, as libmatio hands them over
            std::vector<std::uint8_t> bytes(n);
            read(v->parts_at[0], bytes.data(), n);
            std::copy(bytes.begin(), bytes.end(), a.get()->re->data());
        }
        return a.release();
    }

    // Whether the file holds a variable of that name (the first one counts),
    // raising when it does and its class cannot be read.
    bool holds(const std::string& name) const {
        if (!checked_) return true;  // libmatio says
        for (const VariableLayout& v : layout_)
            if (v.name == name) {
                if (!v.readable)
                    raise(ErrorId::FileError,
                          "Variable '" + name + "' in '" + shown_ + "' is of a class this host cannot read.");
                // Refused before it is read: its values become doubles.
                if (v.host_bytes >= (std::uint64_t{16} << 20) && !platform::allocation_fits(v.host_bytes)) {
                    const auto have = platform::memory_available();
                    raise(ErrorId::OutOfMemory,
                          "Variable '" + name + "' in '" + shown_ + "' is " + v.shape + " and needs " +
                              platform::memory_text(v.host_bytes) + " of memory as doubles" +
                              (have ? "; " + platform::memory_text(*have) + " are available" : "") + ".");
                }
                return true;
            }
        return false;
    }

    const std::vector<VariableLayout>& layout() const { return layout_; }

private:
    void open_matio() {
        const Matio& mio = matio("Unable to read file '" + shown_ + "'",
                                 ", or save the file uncompressed in level-5 form (MATLAB: save -v6; scipy: savemat)");
        mat_t* m = mio.Open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), MAT_ACC_RDONLY);
        if (!m) m = mio.Open(path_.string().c_str(), MAT_ACC_RDONLY);
        if (!m) raise(ErrorId::FileError, "Unable to read file '" + shown_ + "': not a MAT-file, or unreadable.");
        mat_.reset(m);
    }

    std::string shown_;
    std::filesystem::path path_;
    int fd_ = -1;
    MatFile mat_;
    std::vector<VariableLayout> layout_;
    bool checked_ = false;
    bool version5_ = false;
};

// Writes the level-5 file through a descriptor, in blocks of 64 KB; false
// and the errno of the write that failed when it cannot.
class FileSink {
public:
    explicit FileSink(int fd) : fd_(fd) { buffer_.reserve(capacity); }
    bool put(const void* p, std::size_t n) {
        if (buffer_.size() + n > capacity && !flush()) return false;
        if (n >= capacity) return write_all(p, n);
        const auto* c = static_cast<const unsigned char*>(p);
        buffer_.insert(buffer_.end(), c, c + n);
        return true;
    }
    bool flush() {
        const bool ok = write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    int error() const { return error_; }

private:
    static constexpr std::size_t capacity = 64 * 1024;
    bool write_all(const void* p, std::size_t n) {
        for (std::size_t done = 0; done < n;) {
            const ssize_t put = ::write(fd_, static_cast<const char*>(p) + done, n - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                error_ = put < 0 ? errno : ENOSPC;
                return false;
            }
            done += static_cast<std::size_t>(put);
        }
        return true;
    }
    int fd_;
    std::vector<unsigned char> buffer_;
    int error_ = 0;
};

// Refuses, before any file is made, an array of a class no MAT-file holds
// (a cell element is named "").
void check_saveable(const std::string& name, const mxArray* a) {
    switch (a->cls) {
        case mxDOUBLE_CLASS:
        case mxUINT8_CLASS:
        case mxLOGICAL_CLASS:
        case mxCHAR_CLASS: break;
        case mxCELL_CLASS:
            for (const mxArray* e : a->cells)
                if (e) check_saveable("", e);
            break;
        default: raise(ErrorId::BadArgument, "Variable '" + name + "' cannot be saved: it holds no value.");
    }
}

}  // namespace

bool mat_library_loaded() { return matio_loaded.load() != nullptr; }

std::string use_mat_library(const std::string& name) {
    std::lock_guard<std::mutex> lock(matio_mutex);
    return std::exchange(matio_name, name);
}

void always_use_mat_library(bool on) { matio_always.store(on); }

std::filesystem::path mat_file_name(const std::string& name) {
    std::filesystem::path p(name);
    if (!p.has_extension()) p += ".mat";
    return p;
}

void save_mat(const std::filesystem::path& path, const std::vector<std::pair<std::string, const mxArray*>>& vars) {
    // Begun, the write and the rename (or the removal of the temporary) end
    // before a stop signal ends the process.
    const platform::UninterruptedSection section;
    const std::string shown = describe(path);
    for (const auto& [name, a] : vars) check_saveable(name, a);
    // Whatever fails, the temporary goes and the file at path stays as it
    // was; a FIFO or the null device is written through, other devices are
    // refused (output_file.h).
    platform::OutputFile out(path, platform::OutputFile::Sync::fast);
    const std::filesystem::path dir = out.folder();
    // e: the errno of the write that failed, when one is known.
    auto incomplete = [&](int e) {
        struct statvfs fs {};
        const bool full = !out.streaming() && ::statvfs(dir.c_str(), &fs) == 0 && fs.f_bavail * fs.f_frsize < 65536;
        const std::string why = full || e == ENOSPC         ? std::string("No space left on device")
                                : e == EFBIG || e == EDQUOT ? std::generic_category().message(e)
                                : e == EPIPE                ? std::generic_category().message(e)
                                                            : std::string("the data could not all be written");
        raise(ErrorId::FileError, "Unable to write file '" + shown + "': " + why +
                                      (e == EPIPE ? ": the reading process went away."
                                                  : ". Free some space or choose another folder; the previous file "
                                                    "is unchanged."));
    };
    if (!out.ok()) {
        if (out.refused() || out.streaming())
            raise(ErrorId::FileError, "Unable to write file '" + shown + "': " + out.why() + ".");
        raise(ErrorId::FileError, "Unable to write file '" + shown + "': cannot create a file in '" + dir.string() +
                                      "'. Check that the folder exists and is writable.");
    }
    // What the write left in errno (libmatio may have seen no failure).
    int write_errno = 0;
    if (level5::writes(vars) && !matio_always.load()) {
        FileSink sink(out.fd());
        const bool ok =
            level5::write_file(vars, [&sink](const void* p, std::size_t n) { return sink.put(p, n); }) && sink.flush();
        write_errno = sink.error();
        if (!ok) incomplete(write_errno);
    } else {  // dimensions or sizes beyond the level-5 layer's 32-bit fields
        if (out.streaming())
            raise(ErrorId::FileError, "Unable to write file '" + shown +
                                          "': variables this large are written by libmatio, which needs a regular "
                                          "file. Name a file, or save smaller variables.");
        const Matio& mio = matio("Unable to write file '" + shown + "'", ", or save smaller variables");
        Staging st;
        std::vector<MatVar> prepared;
        for (const auto& [name, a] : vars) prepared.push_back(to_matvar(mio, name, a, st));
        MatFile m(mio.CreateVer(out.temporary().string().c_str(), nullptr, MAT_FT_MAT5));
        if (!m)
            raise(ErrorId::FileError, "Unable to write file '" + shown + "': cannot create a file in '" + dir.string() +
                                          "'. Check that the folder exists and is writable.");
        errno = 0;
        for (auto& v : prepared)
            if (mio.VarWrite(m.get(), v.get(), MAT_COMPRESSION_NONE) != 0) {
                const int e = errno;
                m.reset();
                incomplete(e);
            }
        if (mio.Close(m.release()) != 0) incomplete(errno);
        write_errno = errno;
    }
    // Not every failed write is seen (a full disk can leave a short file
    // behind a successful close): the file must hold what was written. (A
    // stream cannot be read back; its writes were all seen.)
    if (!out.streaming()) {
        const int e = write_errno;
        const int fd = ::open(out.temporary().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) incomplete(e);
        std::vector<VariableLayout> written;
        try {
            written = LayoutCheck(shown).walk(fd);
        } catch (const HostError&) {
            ::close(fd);
            incomplete(e);
        }
        ::close(fd);
        bool whole = written.size() == vars.size();
        for (std::size_t i = 0; whole && i < vars.size(); ++i) whole = written[i].name == vars[i].first;
        if (!whole) incomplete(e);
    }
    if (!out.commit()) {
        if (out.error() == ENOSPC || out.error() == EFBIG || out.error() == EDQUOT || out.error() == EPIPE)
            incomplete(out.error());
        raise(ErrorId::FileError, "Unable to write file '" + shown + "': " + out.why() + ".");
    }
}

std::vector<std::pair<std::string, mxArray*>> load_mat(const std::filesystem::path& path) {
    CheckedFile m(path);
    std::vector<std::pair<std::string, Owned>> held;
    bool own = m.all_plain();
    if (own) {
        // As libmatio reads by name: the first variable of each name.
        for (const VariableLayout& v : m.layout()) {
            if (!m.holds(v.name)) continue;
            Owned a(m.read_plain(v.name));
            if (!a) {  // text that is not ASCII: libmatio reads the file
                own = false;
                held.clear();
                break;
            }
            held.emplace_back(v.name, std::move(a));
        }
    }
    if (!own) {
        const Matio& mio = m.functions();
        while (matvar_t* info = mio.VarReadNextInfo(m.get())) {
            MatVar hold_info(info);
            const std::string name = info->name ? info->name : "";
            if (!m.holds(name)) continue;
            MatVar full(mio.VarRead(m.get(), name.c_str()));
            if (!full) raise(ErrorId::FileError, "Unable to read variable '" + name + "' from '" + m.shown() + "'.");
            held.emplace_back(name, Owned(from_matvar(full.get(), m.shown())));
        }
    }
    std::vector<std::pair<std::string, mxArray*>> out;
    out.reserve(held.size());
    for (auto& [name, a] : held) out.emplace_back(name, a.release());
    return out;
}

std::vector<mxArray*> load_mat_named(const std::filesystem::path& path, const std::vector<std::string>& names) {
    CheckedFile m(path);
    std::vector<Owned> held;
    held.reserve(names.size());
    for (const std::string& name : names) {
        held.emplace_back();
        if (!m.holds(name)) continue;
        if (mxArray* a = m.read_plain(name)) {
            held.back().reset(a);
            continue;
        }
        m.functions().Rewind(m.get());
        MatVar v(m.functions().VarRead(m.get(), name.c_str()));
        if (v) held.back().reset(from_matvar(v.get(), m.shown()));
    }
    std::vector<mxArray*> out;
    out.reserve(held.size());
    for (Owned& a : held) out.push_back(a.release());
    return out;
}

}  // namespace wd
#endif

using namespace wd;

extern "C" {

void mlfSave(mxArray* file, const char* mode, ...) {
    const std::string name = to_string(file);
    if (!mode || std::string(mode) != "w")
        raise(ErrorId::BadArgument, std::string("Unsupported save mode '") + (mode ? mode : "") + "'.");
    std::vector<std::pair<std::string, const mxArray*>> vars;
    va_list ap;
    va_start(ap, mode);
    for (const char* n = va_arg(ap, const char*); n; n = va_arg(ap, const char*)) {
        mxArray* v = va_arg(ap, mxArray*);
        if (!v || is_marker(v)) {
            va_end(ap);
            raise(ErrorId::UndefinedVariable, std::string("Variable '") + n + "' not found.");
        }
        vars.emplace_back(n, v);
    }
    va_end(ap);
    save_mat(in_current_folder(mat_file_name(name)), vars);
    consume(file);
}

void mclLoadConditional(mxArray* file, ...) {
    const std::string name = to_string(file);
    std::vector<std::string> names;
    std::vector<mxArray**> places;
    va_list ap;
    va_start(ap, file);
    for (const char* n = va_arg(ap, const char*); n; n = va_arg(ap, const char*)) {
        names.emplace_back(n);
        places.push_back(va_arg(ap, mxArray**));
    }
    va_end(ap);
    auto values = load_mat_named(in_current_folder(mat_file_name(name)), names);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (values[i]) mlfAssign(places[i], values[i]);
    consume(file);
}

}  // extern "C"
