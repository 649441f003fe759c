#include "apps/octave/core/host_bridge.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <new>

#include "standin/loader/loader.h"
#include "standin/platform/platform.h"
#include "standin/runtime/array.h"
#include "standin/runtime/context.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/services.h"

namespace wdoctave {

namespace {

// Never released: the core is built not to unload, and the library's state
// (its constants, the registry entries) lives as long as the Octave session.
wd::LoadedLibrary* library = nullptr;
std::vector<std::string> globals_of_library;

// The library file: WAVEDENOISE_LIBRARY, else the library beside this core.
std::filesystem::path library_file() {
    if (const char* env = std::getenv("WAVEDENOISE_LIBRARY"); env && *env) return env;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&library_file), &info) && info.dli_fname && *info.dli_fname) {
        std::error_code ec;
        auto core = std::filesystem::absolute(info.dli_fname, ec);
        return (ec ? std::filesystem::path(info.dli_fname) : core).parent_path() / WD_LIBRARY_FILE_NAME;
    }
    return WD_LIBRARY_FILE_NAME;
}

template <class F>
std::optional<Failure> failure_of(F&& f) noexcept {
    try {
        f();
        return std::nullopt;
    } catch (...) {
        const wd::HostError e = wd::current_error();
        return Failure{e.identifier(), e.what()};
    }
}

mxClassID class_of(Kind k) {
    switch (k) {
        case Kind::Double: return mxDOUBLE_CLASS;
        case Kind::Uint8: return mxUINT8_CLASS;
        case Kind::Logical: return mxLOGICAL_CLASS;
        case Kind::Char: return mxCHAR_CLASS;
        case Kind::Cell: return mxCELL_CLASS;
    }
    return mxDOUBLE_CLASS;
}

// A host array holding the value; it belongs to the current context.
mxArray* to_host(const Value& v) {
    const wd::Shape shape(v.dims);
    if (v.kind == Kind::Cell) {
        wd::Owned cell(wd::create_cell(shape));
        for (std::size_t i = 0; i < v.cells.size() && i < shape.numel(); ++i)
            wd::set_cell(cell.get(), i, to_host(v.cells[i]));
        return cell.release();
    }
    wd::Owned a(wd::create(class_of(v.kind), shape));
    const std::size_t n = std::min(shape.numel(), v.re.size());
    if (n) std::memcpy(a->writable_real(), v.re.data(), n * sizeof(double));
    if (v.complex) {
        a->make_complex();
        const std::size_t ni = std::min(shape.numel(), v.im.size());
        if (ni) std::memcpy(a->writable_imag(), v.im.data(), ni * sizeof(double));
    }
    return a.release();
}

MaybeValue to_value(const mxArray* a) {
    if (!a || wd::is_marker(a)) return std::nullopt;
    if (a->cls != mxCELL_CLASS && room_for(a->numel() * (a->complex() ? 2 : 1))) wd::raise_out_of_memory();
    Value v;
    v.dims = a->shape.dims();
    const std::size_t n = a->numel();
    switch (a->cls) {
        case mxUINT8_CLASS: v.kind = Kind::Uint8; break;
        case mxLOGICAL_CLASS: v.kind = Kind::Logical; break;
        case mxCHAR_CLASS: v.kind = Kind::Char; break;
        case mxCELL_CLASS: v.kind = Kind::Cell; break;
        default: v.kind = Kind::Double; break;
    }
    if (v.kind == Kind::Cell) {
        v.cells.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            MaybeValue e = i < a->cells.size() ? to_value(a->cells[i]) : std::nullopt;
            v.cells.push_back(e ? std::move(*e) : Value{});
        }
        return v;
    }
    v.re.assign(n, 0.0);
    if (n && a->re) wd::read_real(a, 0, n, v.re.data());  // as stored: bytes are not widened
    if (a->complex()) {
        v.complex = true;
        v.im.assign(a->imag_data(), a->imag_data() + n);
    }
    return v;
}

// Host arrays the adapter created or received, released on every path.
struct HostArrays {
    std::vector<mxArray*> items;
    explicit HostArrays(std::size_t n = 0) : items(n, nullptr) {}
    ~HostArrays() {
        for (mxArray* a : items) wd::destroy(a);
    }
    HostArrays(const HostArrays&) = delete;
    HostArrays& operator=(const HostArrays&) = delete;
};

// The globals bound for one call: set from Octave's values on entry, emptied
// when the binding ends, whatever way the call went.
class GlobalBinding {
public:
    explicit GlobalBinding(const std::vector<MaybeValue>& values) {
        slots_.reserve(globals_of_library.size());
        try {
            for (std::size_t i = 0; i < globals_of_library.size(); ++i) {
                mxArray** slot = library->global(globals_of_library[i]);
                slots_.push_back(slot);
                clear(slot);
                if (slot && i < values.size() && values[i]) {
                    mxArray* a = to_host(*values[i]);
                    wd::make_static(a);
                    *slot = a;
                }
            }
        } catch (...) {
            for (mxArray** slot : slots_) clear(slot);
            throw;
        }
    }
    ~GlobalBinding() {
        for (mxArray** slot : slots_) clear(slot);
    }
    GlobalBinding(const GlobalBinding&) = delete;
    GlobalBinding& operator=(const GlobalBinding&) = delete;

    std::vector<MaybeValue> values() const {
        std::vector<MaybeValue> out;
        for (mxArray** slot : slots_) out.push_back(slot ? to_value(*slot) : std::nullopt);
        return out;
    }

private:
    static void clear(mxArray** slot) {
        if (!slot) return;
        wd::destroy(*slot);
        *slot = nullptr;
    }
    std::vector<mxArray**> slots_;
};

}  // namespace

std::optional<Failure> ensure_library(wd::HostServices& services) noexcept {
    if (library) return std::nullopt;
    return failure_of([&] {
        // Deep binding: the library's run-time references resolve to the host
        // run-time it was linked with, not to the functions of the same names
        // that Octave's own MEX interface exports into the process.
        library = new wd::LoadedLibrary(library_file(), {.deep_binding = true});
        wd::set_services(&services);
        const mexLibraryRecord& rec = library->record();
        for (int i = 0; i < rec.global_count; ++i) globals_of_library.emplace_back(rec.globals[i].name);
    });
}

std::optional<Failure> room_for(std::size_t values) noexcept {
    const std::uint64_t bytes =
        values > UINT64_MAX / sizeof(double) ? UINT64_MAX : std::uint64_t{values} * sizeof(double);
    if (bytes < wd::platform::checked_allocation || wd::platform::allocation_fits(bytes)) return std::nullopt;
    return Failure{wd::identifier(wd::ErrorId::OutOfMemory), std::string(wd::out_of_memory_text)};
}

const std::vector<std::string>& global_names() noexcept { return globals_of_library; }

CallResult call(const std::string& name, int nlhs, const std::vector<Value>& inputs,
                const std::vector<MaybeValue>& globals) noexcept {
    CallResult result;
    const std::size_t before = wd::live_arrays();
    const std::size_t depth = wd::context_depth();
    const std::size_t slots = static_cast<std::size_t>(std::max(nlhs, 1));
    result.failure = failure_of([&] {
        result.outputs.assign(slots, std::nullopt);
        // The call's own context: the inputs, the results and whatever the
        // call leaves behind land here, and all of it goes when the call ends.
        wd::push_context();
        GlobalBinding binding(globals);
        // Hand the globals back on every path, the failing ones included.
        struct Collect {
            const GlobalBinding& binding;
            std::vector<MaybeValue>& into;
            ~Collect() {
                try {
                    into = binding.values();
                } catch (...) {
                    into.clear();
                }
            }
        } collect{binding, result.globals};

        HostArrays in;
        in.items.reserve(inputs.size());
        for (const Value& v : inputs) {
            mxArray* a = to_host(v);
            wd::keep(a);  // the caller's values: the library only reads them
            in.items.push_back(a);
        }
        HostArrays out(slots);
        library->call(name, nlhs, out.items.data(), static_cast<int>(in.items.size()), in.items.data());
        for (std::size_t k = 0; k < slots; ++k) result.outputs[k] = to_value(out.items[k]);
    });
    if (result.failure) result.outputs.assign(slots, std::nullopt);
    if (wd::context_depth() > depth) {
        result.left_behind = wd::arrays_in_current_context();
        wd::unwind_contexts(depth);
    }
    result.lost = static_cast<std::ptrdiff_t>(wd::live_arrays()) - static_cast<std::ptrdiff_t>(before);
    return result;
}

}  // namespace wdoctave
