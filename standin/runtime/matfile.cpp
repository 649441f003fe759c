/*
 * Saves named arrays to MAT-files and loads them back, using either the host's own level-5 code or
 * libmatio, which is opened at run time through a table of function pointers. A save checks its
 * variables, writes through an OutputFile, reads a temporary back to compare the variable names,
 * and then commits it. A load opens and identifies the file in CheckedFile, then goes through
 * mat5::File or, when own() is null, through libmatio with from_matvar building the arrays. The C
 * entry points at the end turn a null-terminated argument list into calls of save_mat and
 * load_mat_named. The library table, its name and the flag that forces libmatio are shared by the
 * whole process.
 */
#include "standin/runtime/matfile.h"

#if !defined(WD_MAT_LEVEL5)  // that build's MAT-file layer is matfile/level5.cpp
#include <dlfcn.h>
#include <fcntl.h>
#include <matio.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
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
#include "standin/runtime/matfile/reader.h"
#include "standin/runtime/matfile/writer.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/services.h"

#if !defined(WD_MAT_LEVEL5)
namespace wd {
namespace {

// libmatio, opened the first time a file needs it: the host's own level-5
// layer writes every file and reads the plain ones, so most processes never
// load libmatio and the libraries behind it (HDF5 and its network stack).
struct Matio {
    // Each field takes its type from the matio.h declaration, so calls through the table are
    // type-checked although the addresses come from dlsym.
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

// Guards matio_name and the filling of matio_functions. Readers of the finished table go through
// matio_loaded and take no lock.
std::mutex matio_mutex;
std::string matio_name = WD_MATIO_SONAME;
Matio matio_functions;
// Null until the table is complete, then the address of matio_functions. Code that dereferences it
// without a check relies on matio() having succeeded before.
std::atomic<const Matio*> matio_loaded{nullptr};
std::atomic<bool> matio_always{false};

// The functions of libmatio, loaded when first asked for. When the library
// cannot be loaded, the error begins with `failing` ("Unable to read file
// 'x.mat'") and ends with `instead`, what else the user can do.
const Matio& matio(const std::string& failing, const std::string& instead) {
    // The acquire load pairs with the release store at the end: a thread that sees the pointer
    // also sees the filled table.
    if (const Matio* m = matio_loaded.load(std::memory_order_acquire)) return *m;
    std::lock_guard<std::mutex> lock(matio_mutex);
    // Another thread may have finished loading while this one waited for the lock. Without the
    // second look the table would be overwritten while others call through it.
    if (const Matio* m = matio_loaded.load(std::memory_order_acquire)) return *m;
    // RTLD_NOW resolves the library's symbols here, so an unresolved one gives the error below and
    // not a crash at some later call. RTLD_LOCAL keeps its symbols out of later global lookups.
    void* lib = ::dlopen(matio_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    // The text is copied at once because the buffer dlerror returns may be overwritten by a later
    // dl call.
    std::string why = lib ? "" : ::dlerror();
    Matio m{};
    // Once a failure is noted the remaining lookups return at once, so the message names the first
    // missing symbol.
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
    // Raising here leaves matio_loaded null, so the next call tries again, perhaps under a name
    // set by use_mat_library in between.
    if (!why.empty()) {
        if (lib) ::dlclose(lib);
        raise(ErrorId::FileError, failing + ": it needs the MAT-file library " + matio_name +
                                      ", which cannot be loaded (" + why + "). Install libmatio" + instead +
                                      ", and try again.");
    }
    m.LogInitFunc("wavedenoise", [](int, char*) {});  // failures are reported as host errors
    // The table is filled before its address is published. In the other order a thread on the
    // lock-free path could call a null pointer.
    matio_functions = m;
    matio_loaded.store(&matio_functions, std::memory_order_release);
    return matio_functions;
}

// Only objects libmatio made are freed, so it is loaded by then.
struct MatVarDeleter {
    void operator()(matvar_t* v) const { matio_loaded.load()->VarFree(v); }
};
using MatVar = std::unique_ptr<matvar_t, MatVarDeleter>;

// The result of Close is dropped here. Where it matters, at the end of a save, save_mat releases
// the pointer and calls Close itself.
struct MatFileCloser {
    void operator()(mat_t* m) const { matio_loaded.load()->Close(m); }
};
using MatFile = std::unique_ptr<mat_t, MatFileCloser>;

// Owned storage for the data handed to matio while a variable is written.
struct Staging {
    // The variables made by to_matvar point into this storage, so it must outlive them. The splits
    // are held by pointer because libmatio is given the address of the struct itself, which stays
    // put when the vector grows.
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::vector<std::uint16_t>> chars;
    std::vector<std::unique_ptr<mat_complex_split_t>> splits;
    std::vector<std::vector<matvar_t*>> cells;
};

// Describes one array to libmatio mostly without copying: with MAT_F_DONT_COPY_DATA the result
// borrows from the array or from st, and both must live until the variable is written and freed.
// Cells are built by recursion, their elements unnamed.
MatVar to_matvar(const Matio& mio, const std::string& name, const mxArray* a, Staging& st) {
    std::vector<std::size_t> dims = a->shape.dims();
    const int rank = static_cast<int>(dims.size());
    const std::size_t n = a->numel();
    matvar_t* v = nullptr;
    switch (a->cls) {
        case mxDOUBLE_CLASS:
            if (a->complex()) {
                auto split = std::make_unique<mat_complex_split_t>();
                // The casts only satisfy libmatio's non-const pointers; the data is read for
                // writing to the file and not changed.
                split->Re = const_cast<double*>(a->widened_real());
                split->Im = const_cast<double*>(a->imag_data());
                v = mio.VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, rank, dims.data(), split.get(),
                                  MAT_F_DONT_COPY_DATA | MAT_F_COMPLEX);
                // Moving the unique_ptr does not move the struct, so the address v already holds
                // stays valid.
                st.splits.push_back(std::move(split));
            } else {
                v = mio.VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, rank, dims.data(),
                                  const_cast<double*>(a->widened_real()), MAT_F_DONT_COPY_DATA);
            }
            break;
        case mxUINT8_CLASS:
        case mxLOGICAL_CLASS: {
            // Logical and uint8 arrays both go out as bytes. MAT_F_LOGICAL is what tells them
            // apart when the file is read, as from_matvar does with isLogical.
            auto& b = st.bytes.emplace_back(n);
            if (n) read_bytes(a, 0, n, b.data());
            v = mio.VarCreate(name.c_str(), MAT_C_UINT8, MAT_T_UINT8, rank, dims.data(), b.data(),
                              MAT_F_DONT_COPY_DATA | (a->cls == mxLOGICAL_CLASS ? MAT_F_LOGICAL : 0));
            break;
        }
        case mxCHAR_CLASS: {
            auto& c = st.chars.emplace_back(n);
            // Each character becomes one 16-bit unit, matching the MAT_T_UINT16 given below.
            for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint16_t>(real_value(a, i));
            v = mio.VarCreate(name.c_str(), MAT_C_CHAR, MAT_T_UINT16, rank, dims.data(), c.data(),
                              MAT_F_DONT_COPY_DATA);
            break;
        }
        case mxCELL_CLASS: {
            // One slot more than there are elements, left null, so data() points at real storage
            // even for a cell with no elements.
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
            // No cell was made to take over the elements, so they are still owned here and are
            // freed one by one.
            if (!v)
                for (matvar_t* e : elems) mio.VarFree(e);
            break;
        }
        default: raise(ErrorId::BadArgument, "Variable '" + name + "' cannot be saved: it holds no value.");
    }
    if (!v) raise(ErrorId::FileError, "Unable to prepare variable '" + name + "' for writing.");
    return MatVar(v);
}

// Builds a new array from a variable libmatio has read, copying the values, so the matvar_t can be
// freed afterwards. The file name is passed down the recursion into cells for the error messages.
mxArray* from_matvar(const matvar_t* v, const std::string& file) {
    std::vector<std::size_t> dims(v->dims, v->dims + v->rank);
    const Shape shape(dims);
    const std::size_t n = shape.numel();
    if (v->class_type == MAT_C_CELL) {
        mxArray* cell = create_cell(shape);
        auto** elems = static_cast<matvar_t**>(v->data);
        // A cell whose data pointer is null, or an element that is null, leaves the slot as
        // create_cell made it.
        for (std::size_t i = 0; i < n && elems; ++i)
            if (elems[i]) set_cell(cell, i, from_matvar(elems[i], file));
        return cell;
    }
    // An element with no content at all (an empty cell element) is [].
    if (v->class_type == MAT_C_EMPTY) return create(mxDOUBLE_CLASS, Shape(0, 0));
    // The classes and values the host's own reader gives (reader.h).
    mxClassID cls = mxDOUBLE_CLASS;
    // The order of the tests matters: a logical variable can have the class uint8, so its flag is
    // looked at before the class. Numeric classes not named here stay double, so an int16 variable
    // holding -5 comes back as the double -5, and complex uint8 values become complex doubles.
    if (v->class_type == MAT_C_CHAR) cls = mxCHAR_CLASS;
    else if (v->isLogical) cls = mxLOGICAL_CLASS;
    else if (v->class_type == MAT_C_UINT8 && !v->isComplex) cls = mxUINT8_CLASS;
    else if (v->class_type == MAT_C_STRUCT || v->class_type == MAT_C_SPARSE || v->class_type == MAT_C_FUNCTION ||
             v->class_type == MAT_C_OBJECT || v->class_type == MAT_C_OPAQUE)
        raise(ErrorId::FileError, "Variable '" + std::string(v->name ? v->name : "") + "' in '" + file +
                                      "' is of a class this host cannot read.");
    // Only char and logical variables can fail this test, since a complex uint8 was left as double
    // above.
    if (v->isComplex && cls != mxDOUBLE_CLASS)
        raise(ErrorId::FileError, "Unable to read MAT-file '" + file + "': variable '" +
                                      std::string(v->name ? v->name : "") + "' is marked complex, which a " +
                                      class_name(cls) + " array cannot be. File might be corrupt.");
    mxArray* a = create(cls, shape);
    // Converts one part, real or imaginary, to doubles. The switch goes by data_type, the type of
    // the elements in memory, and not by the class of the variable, since the two can differ.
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
                // A double holds integers exactly up to 2^53, so larger 64-bit values are rounded:
                // 9007199254740993 becomes 9007199254740992.
                case MAT_T_INT64: x = static_cast<double>(static_cast<const std::int64_t*>(data)[i]); break;
                case MAT_T_UINT64: x = static_cast<double>(static_cast<const std::uint64_t*>(data)[i]); break;
                case MAT_T_UTF8: x = static_cast<const std::uint8_t*>(data)[i]; break;
                case MAT_T_UTF16: x = static_cast<const std::uint16_t*>(data)[i]; break;
                case MAT_T_UTF32: x = static_cast<const std::uint32_t*>(data)[i]; break;
                default: raise(ErrorId::FileError, "Unsupported data type in '" + file + "'.");
            }
            // Logical values are reduced to 0 or 1, so a stored 7 becomes 1. A uint8 variable held
            // in another type goes through convert_value, while one held as bytes is in range
            // already.
            out[i] = cls == mxLOGICAL_CLASS                                ? (x != 0 ? 1 : 0)
                     : cls == mxUINT8_CLASS && v->data_type != MAT_T_UINT8 ? convert_value(mxUINT8_CLASS, x)
                                                                           : x;
        }
    };
    if (n && v->data) {
        if (v->isComplex) {
            const auto* split = static_cast<const mat_complex_split_t*>(v->data);
            // The buffer needs no clearing, as read_part writes all n values of it.
            a->im = Buffer::uninitialized(n);
            read_part(split->Re, a->re->data());
            read_part(split->Im, a->im->data());
        } else {
            read_part(v->data, a->re->data());
        }
    } else if (n) {
        // The shape promises n values but there is no data, so the array is filled with zeros.
        std::memset(a->re->data(), 0, n * sizeof(double));
    }
    return a;
}

// A file read through its descriptor.
class DescriptorSource final : public mat5::FileSource {
public:
    // The descriptor is borrowed: whoever opened it closes it, and must do so after the last read
    // through this source.
    DescriptorSource(int fd, std::uint64_t size) : FileSource(size), fd_(fd) {}

protected:
    // pread takes its own offset and does not move the file position, so reads can come in any
    // order. Only an interrupted call is repeated; a short count or an error is handed back to the
    // caller.
    long long read_at(std::uint64_t at, void* to, std::size_t n) override {
        for (;;) {
            const ssize_t got = ::pread(fd_, to, n, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            return got;
        }
    }

private:
    int fd_;
};

std::string describe(const std::filesystem::path& p) { return p.string(); }

// A MAT-file opened for reading. A level-5 file's layout is checked, and its
// values read, by the host's own reader (matfile/reader.h); libmatio reads a
// level 7.3 file, and, for the tests, any file when always_use_mat_library
// says so. libmatio reads the file through the descriptor that was checked,
// so a file replaced meanwhile (a writer renaming a new one into place) is
// not half old and half new.
class CheckedFile {
public:
    explicit CheckedFile(const std::filesystem::path& path) : shown_(describe(path)), path_(path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);  // a FIFO must not block the open
        if (fd_ < 0) {
            // Saved before the messages are built, because building them may change errno.
            const int e = errno;
            if (e == ENOENT)
                raise(ErrorId::FileError, "Unable to read file '" + shown_ + "': No such file or directory.");
            raise(ErrorId::FileError,
                  "Unable to read file '" + shown_ + "': " + std::generic_category().message(e) + ".");
        }
        // The destructor does not run for an object whose constructor throws, so the handler below
        // has to close the descriptor itself.
        try {
            struct stat st {};
            if (::fstat(fd_, &st) != 0)
                raise(ErrorId::FileError,
                      "Unable to read file '" + shown_ + "': " + std::generic_category().message(errno) + ".");
            if (!S_ISREG(st.st_mode))
                raise(ErrorId::FileError, "Unable to read file '" + shown_ + "': it is not a regular file.");
            unsigned char header[mat5::header_bytes] = {};
            // A failed read counts as zero bytes and a short one as the bytes it got, so
            // read_header is told how much of the zeroed buffer really came from the file.
            const ssize_t got = ::pread(fd_, header, sizeof header, 0);
            const mat5::Header h = mat5::read_header(header, got > 0 ? static_cast<std::size_t>(got) : 0);
            source_ = std::make_unique<DescriptorSource>(fd_, static_cast<std::uint64_t>(st.st_size));
            if (h.kind == mat5::Header::level5) {
                // Built even when libmatio is forced: own() then hides it, but holds() still uses
                // it to look up and check variables.
                file_ = std::make_unique<mat5::File>(*source_, shown_, h.swap);
            } else if (h.kind == mat5::Header::level73 && mat5::holds_hdf5(*source_)) {
                open_matio();  // HDF5 files, which libhdf5 checks as it reads
            } else {
                raise(ErrorId::FileError, "Unable to read file '" + shown_ + "': not a MAT-file (level 5 or 7.3).");
            }
        } catch (...) {
            // The reader works through the descriptor, so it goes before the descriptor is closed.
            file_.reset();
            ::close(fd_);
            throw;
        }
    }
    // Both readers are released first, then the descriptor they were opened on.
    ~CheckedFile() {
        mat_.reset();
        file_.reset();
        ::close(fd_);
    }
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    // The host's reader of the level-5 file; null when libmatio reads it.
    mat5::File* own() const { return file_ && !matio_always.load() ? file_.get() : nullptr; }

    // Opens the file in libmatio at the first request. A level 7.3 file was opened by the
    // constructor, so this matters for a level-5 file when libmatio is forced.
    mat_t* get() {
        if (!mat_) open_matio();
        return mat_.get();
    }
    const Matio& functions() {
        get();
        // The call to get() comes first because it makes sure the library is loaded; before that
        // the pointer may be null.
        return *matio_loaded.load();
    }
    const std::string& shown() const { return shown_; }

    // Whether the file holds a variable of that name (the first one counts),
    // raising when it does and the host cannot hold it.
    bool holds(const std::string& name) const {
        // True means only that libmatio has to be asked, so callers still have to handle a null
        // result from VarRead.
        if (!file_) return true;  // libmatio says
        const mat5::Variable* v = file_->find(name);
        if (v) file_->check_readable(*v);
        return v != nullptr;
    }

private:
    void open_matio() {
        const Matio& mio = matio("Unable to read file '" + shown_ + "'",
                                 ", or save the file in level-5 form (MATLAB: save -v7; scipy: savemat)");
        // This name leads to the file already open on fd_, whatever stands at the path by now. The
        // path is tried only if that fails, for example where /proc is not mounted.
        mat_t* m = mio.Open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), MAT_ACC_RDONLY);
        if (!m) m = mio.Open(path_.string().c_str(), MAT_ACC_RDONLY);
        if (!m) raise(ErrorId::FileError, "Unable to read file '" + shown_ + "': not a MAT-file, or unreadable.");
        mat_.reset(m);
    }

    std::string shown_;
    std::filesystem::path path_;
    int fd_ = -1;
    MatFile mat_;
    // file_ is built on this source, so it is declared before file_ and destroyed after it.
    std::unique_ptr<DescriptorSource> source_;
    std::unique_ptr<mat5::File> file_;
};

// Writes the level-5 file through a descriptor, in blocks of 64 KB; false
// and the errno of the write that failed when it cannot.
class FileSink {
public:
    explicit FileSink(int fd) : fd_(fd) { buffer_.reserve(capacity); }
    bool put(const void* p, std::size_t n) {
        // Makes room before adding. With 65,000 bytes held, 1,000 more would exceed 65,536, so the
        // 65,000 are written and the 1,000 start a new block.
        if (buffer_.size() + n > capacity && !flush()) return false;
        // A piece as large as the buffer is written directly. The buffer is empty at this point,
        // either from the start or after the flush above, so the order of the bytes is kept.
        if (n >= capacity) return write_all(p, n);
        const auto* c = static_cast<const unsigned char*>(p);
        buffer_.insert(buffer_.end(), c, c + n);
        return true;
    }
    // Must be called after the last put, or the tail of the file stays in the buffer. The buffer
    // is emptied even when the write fails, so a failed flush cannot be retried.
    bool flush() {
        const bool ok = write_all(buffer_.data(), buffer_.size());
        buffer_.clear();
        return ok;
    }
    int error() const { return error_; }

private:
    static constexpr std::size_t capacity = 64 * 1024;
    bool write_all(const void* p, std::size_t n) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        for (std::size_t done = 0; done < n;) {
            const ssize_t put = ::write(fd_, static_cast<const char*>(p) + done, n - done);
            if (put < 0 && errno == EINTR) continue;
            if (put <= 0) {
                // A write that takes nothing and reports no error is treated as a full disk;
                // repeating it could loop forever.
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

}  // namespace

bool mat_library_loaded() { return matio_loaded.load() != nullptr; }

// Has an effect only before the library is loaded, since matio() looks at the name just then. The
// previous name is returned so that the caller can put it back.
std::string use_mat_library(const std::string& name) {
    std::lock_guard<std::mutex> lock(matio_mutex);
    return std::exchange(matio_name, name);
}

// Acts on both directions: own() returns null for loads, and save_mat takes its libmatio branch.
void always_use_mat_library(bool on) { matio_always.store(on); }

// "data" becomes "data.mat", while "data.txt" stays as it is. Anything after a last dot counts as
// an extension, so "run.1" is left alone too.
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
    // Done for the whole list before the output is opened, so a variable that cannot be saved
    // fails before any file is touched.
    for (const auto& [name, a] : vars) mat5::check_saveable(name, a);
    // Whatever fails, the temporary goes and the file at path stays as it
    // was; a FIFO or the null device is written through, other devices are
    // refused (output_file.h).
    platform::OutputFile out(path, platform::OutputFile::Sync::fast);
    const std::filesystem::path dir = out.folder();
    // e: the errno of the write that failed, when one is known.
    auto incomplete = [&](int e) {
        struct statvfs fs {};
        // Less than 64 KB available counts as full, whatever errno says: 10 free blocks of 4,096
        // bytes are 40,960 and count, 20 blocks are 81,920 and do not. This finds a full disk even
        // when the failed write left no useful errno. A stream has no folder space to check.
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
        // In these two cases the reason comes from OutputFile, as advice about the folder would
        // not fit.
        if (out.refused() || out.streaming())
            raise(ErrorId::FileError, "Unable to write file '" + shown + "': " + out.why() + ".");
        raise(ErrorId::FileError, "Unable to write file '" + shown + "': cannot create a file in '" + dir.string() +
                                      "'. Check that the folder exists and is writable.");
    }
    // What the write left in errno (libmatio may have seen no failure).
    int write_errno = 0;
    // The host's own writer is used when writes() accepts the list and libmatio is not forced.
    if (mat5::writes(vars) && !matio_always.load()) {
        FileSink sink(out.fd());
        // The last bytes are still in the sink when write_file returns, so the save counts as good
        // only if the flush succeeds as well.
        const bool ok =
            mat5::write_file(vars, [&sink](const void* p, std::size_t n) { return sink.put(p, n); }) && sink.flush();
        write_errno = sink.error();
        if (!ok) incomplete(write_errno);
    } else {  // dimensions or sizes beyond the level-5 layer's 32-bit fields
        if (out.streaming())
            raise(ErrorId::FileError, "Unable to write file '" + shown +
                                          "': variables this large are written by libmatio, which needs a regular "
                                          "file. Name a file, or save smaller variables.");
        const Matio& mio = matio("Unable to write file '" + shown + "'", ", or save smaller variables");
        // Declared before the variables and the file, so on leaving the block the file is closed
        // first, then the variables are freed, and the storage they point into goes last.
        Staging st;
        std::vector<MatVar> prepared;
        // All variables are converted before the file is created, so a conversion error is raised
        // with nothing yet written by libmatio.
        for (const auto& [name, a] : vars) prepared.push_back(to_matvar(mio, name, a, st));
        MatFile m(mio.CreateVer(out.temporary().string().c_str(), nullptr, MAT_FT_MAT5));
        if (!m)
            raise(ErrorId::FileError, "Unable to write file '" + shown + "': cannot create a file in '" + dir.string() +
                                          "'. Check that the folder exists and is writable.");
        // VarWrite returns only success or failure, so errno is cleared first to keep an old value
        // from being reported as the cause.
        errno = 0;
        for (auto& v : prepared)
            if (mio.VarWrite(m.get(), v.get(), MAT_COMPRESSION_NONE) != 0) {
                // Taken before the file is closed, since closing may change errno.
                const int e = errno;
                m.reset();
                incomplete(e);
            }
        // The pointer is released so that the deleter does not close the file a second time, and
        // Close is checked because buffered data may fail to be written only then.
        if (mio.Close(m.release()) != 0) incomplete(errno);
        write_errno = errno;
    }
    // Not every failed write is seen (a full disk can leave a short file
    // behind a successful close): the file must hold what was written. (A
    // stream cannot be read back; its writes were all seen.)
    if (!out.streaming()) {
        // Kept from the writing step, because the calls below set errno for reasons of their own.
        const int e = write_errno;
        const int fd = ::open(out.temporary().c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) incomplete(e);
        bool whole = false;
        try {
            struct stat st {};
            unsigned char header[mat5::header_bytes] = {};
            if (::fstat(fd, &st) == 0 && ::pread(fd, header, sizeof header, 0) == sizeof header &&
                mat5::read_header(header, sizeof header).kind == mat5::Header::level5) {
                DescriptorSource source(fd, static_cast<std::uint64_t>(st.st_size));
                const mat5::File written(source, shown, false);
                // Compares the number of variables, then the names in order; the values themselves
                // are not compared. The loop runs only when the counts agree, so the index stays
                // in range for both lists.
                whole = written.variables().size() == vars.size();
                for (std::size_t i = 0; whole && i < vars.size(); ++i)
                    whole = written.variables()[i].name == vars[i].first;
            }
        } catch (const HostError&) {
            // A file the reader rejects, such as one cut short, is reported as an incomplete
            // write, with the cause taken from the writing step and not from the reader.
            whole = false;
        }
        ::close(fd);
        if (!whole) incomplete(e);
    }
    // For an ordinary file the new contents take their place at path here, after the check above
    // has passed. Failures for lack of space or a lost reader get the same wording as failed
    // writes.
    if (!out.commit()) {
        if (out.error() == ENOSPC || out.error() == EFBIG || out.error() == EDQUOT || out.error() == EPIPE)
            incomplete(out.error());
        raise(ErrorId::FileError, "Unable to write file '" + shown + "': " + out.why() + ".");
    }
}

// Returns the variables with their names; the caller owns the arrays.
std::vector<std::pair<std::string, mxArray*>> load_mat(const std::filesystem::path& path) {
    CheckedFile m(path);
    if (mat5::File* own = m.own()) return own->load_all();
    // Held by Owned until the end, so an error at a later variable releases the arrays already
    // made.
    std::vector<std::pair<std::string, Owned>> held;
    const Matio& mio = m.functions();
    while (matvar_t* info = mio.VarReadNextInfo(m.get())) {
        MatVar hold_info(info);
        const std::string name = info->name ? info->name : "";
        // As the host's reader: the first variable of each name.
        if (std::any_of(held.begin(), held.end(), [&](const auto& h) { return h.first == name; })) continue;
        // For a level-5 file this raises before libmatio reads a variable the host cannot hold,
        // and skips a name the host's reader does not find.
        if (!m.holds(name)) continue;
        MatVar full(mio.VarRead(m.get(), name.c_str()));
        if (!full) raise(ErrorId::FileError, "Unable to read variable '" + name + "' from '" + m.shown() + "'.");
        held.emplace_back(name, Owned(from_matvar(full.get(), m.shown())));
    }
    std::vector<std::pair<std::string, mxArray*>> out;
    out.reserve(held.size());
    for (auto& [name, a] : held) out.emplace_back(name, a.release());
    return out;
}

// The result has one entry for each name, in the order asked, and null for a variable that was not
// found. The caller owns the arrays.
std::vector<mxArray*> load_mat_named(const std::filesystem::path& path, const std::vector<std::string>& names) {
    CheckedFile m(path);
    if (mat5::File* own = m.own()) return own->load_named(names);
    std::vector<Owned> held;
    held.reserve(names.size());
    for (const std::string& name : names) {
        // The empty entry is added first, so the positions still match the names when the loop
        // skips one.
        held.emplace_back();
        if (!m.holds(name)) continue;
        // The names may come in another order than in the file, so each search starts from the
        // beginning.
        m.functions().Rewind(m.get());
        MatVar v(m.functions().VarRead(m.get(), name.c_str()));
        if (v) held.back().reset(from_matvar(v.get(), m.shown()));
    }
    std::vector<mxArray*> out;
    // With the space reserved, push_back cannot throw, so no array is lost between its release and
    // its place in the result.
    out.reserve(held.size());
    for (Owned& a : held) out.push_back(a.release());
    return out;
}

}  // namespace wd
#endif

using namespace wd;

extern "C" {

// Takes pairs of a name and an array after the mode, ended by a null name; without that null the
// loop would read past the arguments. The only mode accepted is "w".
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
            // va_end has to come before raise, because the exception leaves the function without
            // reaching the call below.
            va_end(ap);
            raise(ErrorId::UndefinedVariable, std::string("Variable '") + n + "' not found.");
        }
        // The arrays are borrowed for the save and not consumed; of the arguments, file alone is
        // consumed.
        vars.emplace_back(n, v);
    }
    va_end(ap);
    save_mat(in_current_folder(mat_file_name(name)), vars);
    consume(file);
}

// Takes pairs of a name and the address of a variable, ended by a null name. A variable the file
// does not hold is left as it was, with no error.
void mclLoadConditional(mxArray* file, ...) {
    const std::string name = to_string(file);
    std::vector<std::string> names;
    std::vector<mxArray**> places;
    va_list ap;
    va_start(ap, file);
    for (const char* n = va_arg(ap, const char*); n; n = va_arg(ap, const char*)) {
        names.emplace_back(n);
        // Filled in step with names, so one index serves names, places and the loaded values.
        places.push_back(va_arg(ap, mxArray**));
    }
    va_end(ap);
    // Everything is loaded before the first assignment, so an error while reading leaves all the
    // caller's variables unchanged.
    auto values = load_mat_named(in_current_folder(mat_file_name(name)), names);
    for (std::size_t i = 0; i < names.size(); ++i)
        if (values[i]) mlfAssign(places[i], values[i]);
    consume(file);
}

}  // extern "C"
