// Helpers for tests that act as a host: build arrays, load the library,
// call functions by name and read the results.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "host/runtime.h"
#include "standin/loader/loader.h"
#include "standin/runtime/array.h"
#include "standin/runtime/context.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/threads.h"
#include "tests/scratch_folder.h"

namespace wd::test {

using Array = Owned;

inline Array matrix(std::size_t rows, std::size_t cols, std::initializer_list<double> column_major) {
    return hold(create_double(Shape(rows, cols), std::span<const double>(column_major.begin(), column_major.size())));
}
inline Array row(std::initializer_list<double> v) { return matrix(1, v.size(), v); }
inline Array scalar(double v) { return hold(create_scalar(v)); }
inline Array text(const std::string& s) { return hold(create_string(s)); }
inline Array of_class(mxClassID cls, Array a) {
    a->cls = cls;
    return a;
}
inline Array zeros(std::vector<std::size_t> dims) { return hold(create_zeros(mxDOUBLE_CLASS, Shape(std::move(dims)))); }

inline std::vector<double> values(const mxArray* a) {
    std::vector<double> v(a->numel());
    read_real(a, 0, v.size(), v.data());  // as stored: bytes stay bytes
    return v;
}

// While it lives, every count of threads runs its passes for real, whatever
// else the machine is doing; the default limit and the check come back after.
struct EveryThreadCountRuns {
    EveryThreadCountRuns() { set_busy_check(false); }
    ~EveryThreadCountRuns() {
        set_busy_check(true);
        set_thread_limit(available_cores());
    }
    EveryThreadCountRuns(const EveryThreadCountRuns&) = delete;
    EveryThreadCountRuns& operator=(const EveryThreadCountRuns&) = delete;
};

inline std::filesystem::path build_folder() {
    const char* bin = std::getenv("WAVEDENOISE_BIN");
    return bin ? std::filesystem::path(bin) : program_folder();
}

inline std::filesystem::path library_file() { return build_folder() / WD_LIBRARY_FILE_NAME; }

// The library loaded once for a whole test program.
inline LoadedLibrary& library() {
    static LoadedLibrary lib(library_file());
    return lib;
}

// Result of a call by name: outputs (owned) or the error.
struct Call {
    std::vector<Array> out;
    bool ok = true;
    std::string identifier, message;
    const mxArray* operator[](std::size_t i) const { return out.at(i).get(); }
};

inline Call call(const std::string& name, int nlhs, std::vector<const mxArray*> in) {
    std::vector<mxArray*> plhs(static_cast<std::size_t>(std::max(nlhs, 1)), nullptr);
    std::vector<mxArray*> prhs;
    for (const mxArray* a : in) prhs.push_back(const_cast<mxArray*>(a));
    Call c;
    const CallOutcome o = library().try_call(name, nlhs, plhs.data(), static_cast<int>(prhs.size()), prhs.data());
    c.ok = o.ok;
    c.identifier = o.identifier;
    c.message = o.message;
    for (mxArray* a : plhs) c.out.push_back(hold(a));
    return c;
}

// Runs each test of a library that writes to the current directory (the
// denoiser's exchange file minimiza2.mat) in a directory of its own, removed
// afterwards, with the library's global vv cleared.
class InScratchFolder : public ScratchTest {
protected:
    void SetUp() override {
        library();
        ScratchTest::SetUp();
        dir_ = root();
        in_dir_.emplace(dir_);
    }
    void TearDown() override {
        in_dir_.reset();
        ScratchTest::TearDown();
        mlfClear(library().global("vv"), nullptr);
    }
    std::filesystem::path dir_;
    std::optional<ScopedCurrentPath> in_dir_;
};

}  // namespace wd::test
