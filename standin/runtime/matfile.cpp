#include "standin/runtime/matfile.h"

#include <matio.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <random>
#include <system_error>

#include "host/runtime.h"
#include "standin/runtime/operands.h"
#include "standin/runtime/services.h"

namespace wd {
namespace {

struct MatVarDeleter {
    void operator()(matvar_t* v) const { Mat_VarFree(v); }
};
using MatVar = std::unique_ptr<matvar_t, MatVarDeleter>;

struct MatFileCloser {
    void operator()(mat_t* m) const { Mat_Close(m); }
};
using MatFile = std::unique_ptr<mat_t, MatFileCloser>;

// Owned storage for the data handed to matio while a variable is written.
struct Staging {
    std::vector<std::vector<std::uint8_t>> bytes;
    std::vector<std::vector<std::uint16_t>> chars;
    std::vector<std::unique_ptr<mat_complex_split_t>> splits;
    std::vector<std::vector<matvar_t*>> cells;
};

MatVar to_matvar(const std::string& name, const mxArray* a, Staging& st) {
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
                v = Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, rank, dims.data(), split.get(),
                                  MAT_F_DONT_COPY_DATA | MAT_F_COMPLEX);
                st.splits.push_back(std::move(split));
            } else {
                v = Mat_VarCreate(name.c_str(), MAT_C_DOUBLE, MAT_T_DOUBLE, rank, dims.data(),
                                  const_cast<double*>(a->real_data()), MAT_F_DONT_COPY_DATA);
            }
            break;
        case mxUINT8_CLASS:
        case mxLOGICAL_CLASS: {
            auto& b = st.bytes.emplace_back(n);
            for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(a->real_data()[i]);
            v = Mat_VarCreate(name.c_str(), MAT_C_UINT8, MAT_T_UINT8, rank, dims.data(), b.data(),
                              MAT_F_DONT_COPY_DATA | (a->cls == mxLOGICAL_CLASS ? MAT_F_LOGICAL : 0));
            break;
        }
        case mxCHAR_CLASS: {
            auto& c = st.chars.emplace_back(n);
            for (std::size_t i = 0; i < n; ++i) c[i] = static_cast<std::uint16_t>(a->real_data()[i]);
            v = Mat_VarCreate(name.c_str(), MAT_C_CHAR, MAT_T_UINT16, rank, dims.data(), c.data(), MAT_F_DONT_COPY_DATA);
            break;
        }
        case mxCELL_CLASS: {
            auto& elems = st.cells.emplace_back(n + 1, nullptr);
            for (std::size_t i = 0; i < n; ++i) {
                const mxArray* e = a->cells[i];
                if (e) elems[i] = to_matvar("", e, st).release();
                else elems[i] = Mat_VarCreate("", MAT_C_DOUBLE, MAT_T_DOUBLE, 2, std::vector<std::size_t>{0, 0}.data(), nullptr, 0);
            }
            // matio frees the elements with the cell.
            v = Mat_VarCreate(name.c_str(), MAT_C_CELL, MAT_T_CELL, rank, dims.data(), elems.data(), 0);
            if (!v)
                for (matvar_t* e : elems) Mat_VarFree(e);
            break;
        }
        default:
            raise(ErrorId::BadArgument, "Variable '" + name + "' cannot be saved: it holds no value.");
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
    mxClassID cls = mxDOUBLE_CLASS;
    if (v->class_type == MAT_C_CHAR) cls = mxCHAR_CLASS;
    else if (v->isLogical) cls = mxLOGICAL_CLASS;
    else if (v->class_type == MAT_C_UINT8) cls = mxUINT8_CLASS;
    else if (v->class_type == MAT_C_STRUCT || v->class_type == MAT_C_SPARSE || v->class_type == MAT_C_FUNCTION ||
             v->class_type == MAT_C_OBJECT || v->class_type == MAT_C_OPAQUE || v->class_type == MAT_C_EMPTY)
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

std::string describe(const std::filesystem::path& p) { return p.string(); }

MatFile open_for_reading(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(path, ec))
        raise(ErrorId::FileError, "Unable to read file '" + describe(path) + "': No such file or directory.");
    mat_t* m = Mat_Open(path.string().c_str(), MAT_ACC_RDONLY);
    if (!m) raise(ErrorId::FileError, "Unable to read file '" + describe(path) + "': not a MAT-file, or unreadable.");
    return MatFile(m);
}

void silence_matio() {
    static bool done = [] {
        Mat_LogInitFunc("wavedenoise", [](int, char*) {});
        return true;
    }();
    (void)done;
}

}  // namespace

std::filesystem::path mat_file_name(const std::string& name) {
    std::filesystem::path p(name);
    if (!p.has_extension()) p += ".mat";
    return p;
}

void save_mat(const std::filesystem::path& path, const std::vector<std::pair<std::string, const mxArray*>>& vars) {
    silence_matio();
    std::filesystem::path dir = path.parent_path();
    std::random_device rd;
    const std::filesystem::path tmp =
        (dir.empty() ? std::filesystem::path(".") : dir) /
        ("." + path.filename().string() + ".tmp" + std::to_string(rd() % 1000000u));
    {
        Staging st;
        std::vector<MatVar> prepared;
        for (const auto& [name, a] : vars) prepared.push_back(to_matvar(name, a, st));
        MatFile m(Mat_CreateVer(tmp.string().c_str(), nullptr, MAT_FT_MAT5));
        if (!m)
            raise(ErrorId::FileError, "Unable to write file '" + describe(path) + "': cannot create a file in '" +
                                          (dir.empty() ? std::string(".") : dir.string()) +
                                          "'. Check that the folder exists and is writable.");
        for (auto& v : prepared)
            if (Mat_VarWrite(m.get(), v.get(), MAT_COMPRESSION_NONE) != 0) {
                m.reset();
                std::error_code ec;
                std::filesystem::remove(tmp, ec);
                raise(ErrorId::FileError, "Unable to write file '" + describe(path) + "': writing '" +
                                              std::string(v->name) + "' failed (disk full?).");
            }
        if (Mat_Close(m.release()) != 0) {
            std::error_code ec;
            std::filesystem::remove(tmp, ec);
            raise(ErrorId::FileError, "Unable to write file '" + describe(path) + "'.");
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        std::error_code ignored;
        std::filesystem::remove(tmp, ignored);
        raise(ErrorId::FileError, "Unable to write file '" + describe(path) + "': " + ec.message() + ".");
    }
}

std::vector<std::pair<std::string, mxArray*>> load_mat(const std::filesystem::path& path) {
    silence_matio();
    MatFile m = open_for_reading(path);
    std::vector<std::pair<std::string, mxArray*>> out;
    try {
        while (matvar_t* info = Mat_VarReadNextInfo(m.get())) {
            MatVar hold(info);
            const std::string name = info->name ? info->name : "";
            MatVar full(Mat_VarRead(m.get(), name.c_str()));
            if (!full) raise(ErrorId::FileError, "Unable to read variable '" + name + "' from '" + describe(path) + "'.");
            out.emplace_back(name, from_matvar(full.get(), describe(path)));
        }
    } catch (...) {
        for (auto& [n, a] : out) destroy(a);
        throw;
    }
    return out;
}

std::vector<mxArray*> load_mat_named(const std::filesystem::path& path, const std::vector<std::string>& names) {
    silence_matio();
    MatFile m = open_for_reading(path);
    std::vector<mxArray*> out(names.size(), nullptr);
    try {
        for (std::size_t i = 0; i < names.size(); ++i) {
            Mat_Rewind(m.get());
            MatVar v(Mat_VarRead(m.get(), names[i].c_str()));
            if (v) out[i] = from_matvar(v.get(), describe(path));
        }
    } catch (...) {
        for (mxArray* a : out) destroy(a);
        throw;
    }
    return out;
}

}  // namespace wd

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
