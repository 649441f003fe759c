/*
 * Saves and loads level-5 MAT-files by path, joining the file system to the walker, reader and
 * writer of mat5. Both loads go through with_file, which checks the path, opens a stream, judges
 * the header and hands a mat5::File over that stream to a callback. Saving checks the variables
 * and their sizes before it opens the output, so a refusal at that stage touches no file; then it
 * writes and commits. When WD_MAT_LEVEL5 is defined, the same functions also serve as the MAT-file
 * functions of namespace wd.
 */
#include "standin/runtime/matfile/level5.h"

#include <fstream>
#include <limits>
#include <system_error>

#include "standin/platform/output_file.h"
#include "standin/platform/platform.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/matfile/reader.h"
#include "standin/runtime/matfile/writer.h"

namespace wd::level5 {
namespace {

// A file read through the standard library's streams.
class StreamSource final : public mat5::FileSource {
public:
    StreamSource(std::ifstream& in, std::uint64_t size) : FileSource(size), in_(in) {}

protected:
    // An earlier read that met the end of the file leaves eofbit and failbit set, and a stream in
    // that state refuses to read, so the state is cleared first. The result is the count read,
    // which may be short of n, or 0 at the end of the file, or -1 on failure.
    long long read_at(std::uint64_t at, void* to, std::size_t n) override {
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(at));
        in_.read(static_cast<char*>(to), static_cast<std::streamsize>(n));
        const std::streamsize got = in_.gcount();
        return got > 0 ? static_cast<long long>(got) : in_.eof() ? 0 : -1;
    }

private:
    std::ifstream& in_;
};

// The stream, the source and the File live only as long as this call, so what the callback returns
// must not refer to them.
template <class Read>
auto with_file(const std::filesystem::path& path, Read read) {
    std::error_code ec;
    const std::string file = path.string();
    if (!std::filesystem::exists(path, ec))
        raise(ErrorId::FileError, "Unable to read file '" + file + "': No such file or directory.");
    if (!std::filesystem::is_regular_file(path, ec))
        raise(ErrorId::FileError, "Unable to read file '" + file + "': it is not a regular file.");
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::ifstream in(path, std::ios::binary);
    // ec holds the outcome of file_size here, since each of these calls sets it afresh.
    if (ec || !in) raise(ErrorId::FileError, "Unable to read file '" + file + "': it cannot be opened.");
    unsigned char header[mat5::header_bytes] = {};
    in.read(reinterpret_cast<char*>(header), sizeof header);
    // A file shorter than the header gives a short count; read_header then finds no version and
    // the file is refused below as not a MAT-file.
    const mat5::Header h = mat5::read_header(header, static_cast<std::size_t>(in.gcount()));
    StreamSource source(in, static_cast<std::uint64_t>(size));
    // A header of version 7.3 without the HDF5 signature behind it falls through to the plain
    // refusal below.
    if (h.kind == mat5::Header::level73 && mat5::holds_hdf5(source))
        raise(ErrorId::FileError, "Unable to read file '" + file +
                                      "': it is a MAT-file of level 7.3 (HDF5), which this build cannot read. "
                                      "Save it in level-5 form (MATLAB: save -v7; scipy: savemat) and try again.");
    if (h.kind != mat5::Header::level5)
        raise(ErrorId::FileError, "Unable to read file '" + file + "': not a MAT-file (level 5 or 7.3).");
    mat5::File f(source, file, h.swap);
    return read(f);
}

}  // namespace

void save_mat(const std::filesystem::path& path, const std::vector<std::pair<std::string, const mxArray*>>& vars) {
    for (const auto& [name, a] : vars) mat5::check_saveable(name, a);
    // The set is tested as a whole first; the variables are then tried one at a time to name one
    // that is too large by itself.
    if (!mat5::writes(vars))
        for (const auto& [name, a] : vars)
            if (!mat5::writes({{name, a}}))
                raise(ErrorId::FileError, "Variable '" + name + "' is too large for a MAT-file of this format.");
    // The temporary goes on any failure and the file at path stays as it
    // was; a FIFO or the null device is written through, other devices are
    // refused (output_file.h).
    platform::OutputFile out(path, platform::OutputFile::Sync::fast);
    auto fail = [&](const std::string& why) {
        raise(ErrorId::FileError, "Unable to write file '" + path.string() + "': " + why);
    };
    if (!out.ok()) {
        if (out.refused() || out.streaming()) fail(out.why() + ".");
        fail("cannot create a file in '" + out.folder().string() + "'. Check that the folder exists and is writable.");
    }
    if (!mat5::write_file(vars, [&out](const void* p, std::size_t n) { return out.write(p, n); }))
        fail("writing failed (disk full?).");
    if (!out.commit()) fail(out.why() + ".");
}

std::vector<std::pair<std::string, mxArray*>> load_mat(const std::filesystem::path& path) {
    return with_file(path, [](mat5::File& f) { return f.load_all(); });
}

std::vector<mxArray*> load_mat_named(const std::filesystem::path& path, const std::vector<std::string>& names) {
    return with_file(path, [&](mat5::File& f) { return f.load_named(names); });
}

}  // namespace wd::level5

#if defined(WD_MAT_LEVEL5)
// This build's MAT-file layer: the functions of matfile.h.
#include "standin/runtime/matfile.h"

namespace wd {

void save_mat(const std::filesystem::path& path, const std::vector<std::pair<std::string, const mxArray*>>& vars) {
    const platform::UninterruptedSection section;  // a stop signal waits for the write to end
    level5::save_mat(path, vars);
}

std::vector<std::pair<std::string, mxArray*>> load_mat(const std::filesystem::path& path) {
    return level5::load_mat(path);
}

std::vector<mxArray*> load_mat_named(const std::filesystem::path& path, const std::vector<std::string>& names) {
    return level5::load_mat_named(path, names);
}

std::filesystem::path mat_file_name(const std::string& name) {
    std::filesystem::path p(name);
    // For example, "run" becomes "run.mat", while "run.v2" already has an extension and stays as
    // it is.
    if (!p.has_extension()) p += ".mat";
    return p;
}

}  // namespace wd
#endif
