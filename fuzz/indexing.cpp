// The run-time's indexing, concatenation and shape operations with arbitrary
// shapes, classes and subscripts. An input is a small program: each step
// makes an array, indexes one (with one, two or three subscripts: colons,
// scalars, position vectors, logical masks, ranges), assigns into one,
// concatenates two or three, or takes a transpose, diagonal or zeros. Every
// step must end in a result or a host error, and nothing may be left behind.
// A reference that reads every subscript one by one checks what indexing
// returns.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/runtime.h"
#include "standin/runtime/context.h"
#include "standin/runtime/host_error.h"

using namespace wd;

namespace {

using fuzz::Program;

// Small numbers with the awkward ones among them: 0, negatives,
// fractions, NaN, infinities, a huge one.
double number(Program& prog) {
    const std::uint8_t b = prog.byte();
    switch (b) {
        case 250: return std::nan("");
        case 251: return INFINITY;
        case 252: return -INFINITY;
        case 253: return 1e300;
        case 254: return -0.5;
        case 255: return 2.5;
        default: return static_cast<double>(b % 12) - 1;
    }
}

mxClassID class_of(std::uint8_t b) {
    static constexpr mxClassID classes[] = {mxDOUBLE_CLASS, mxLOGICAL_CLASS, mxUINT8_CLASS, mxCHAR_CLASS};
    return classes[b % 4];
}

// An array of up to four dimensions of up to four elements each.
mxArray* make_array(Program& prog) {
    const mxClassID cls = class_of(prog.byte());
    std::vector<std::size_t> dims(1 + prog.byte() % 4);
    for (std::size_t& d : dims) d = prog.byte() % 5;
    if (dims.size() == 1) dims.push_back(1);
    mxArray* a = create_zeros(cls, Shape(dims));
    for (std::size_t i = 0; i < a->numel(); ++i) {
        double v = number(prog);
        if (cls != mxDOUBLE_CLASS) v = std::isfinite(v) ? std::fabs(std::floor(v)) : 0;
        if (cls == mxLOGICAL_CLASS) v = v != 0;
        a->re->data()[i] = v;
    }
    return a;
}

mxArray* make_index(Program& prog) {
    switch (prog.byte() % 5) {
        case 0: return mlfCreateColonIndex();
        case 1: return mlfScalar(number(prog));
        case 2: {
            mxArray* v = create_zeros(mxDOUBLE_CLASS, Shape(1, prog.byte() % 5));
            for (std::size_t i = 0; i < v->numel(); ++i) v->re->data()[i] = number(prog);
            return v;
        }
        case 3: return make_array(prog);
        default: {
            mxArray* a = mlfScalar(number(prog));
            mxArray* b = mlfScalar(number(prog));
            return prog.byte() % 2 ? mlfColon(a, b, nullptr) : mlfColon(a, b, mlfScalar(number(prog)));
        }
    }
}

// The positions a subscript selects within an extent, read one by one; empty
// when the run-time must refuse it.
std::optional<std::vector<std::size_t>> positions(const mxArray* idx, std::size_t extent) {
    std::vector<std::size_t> out;
    if (idx->colon) {
        for (std::size_t k = 0; k < extent; ++k) out.push_back(k);
        return out;
    }
    if (!is_numeric(idx->cls)) return std::nullopt;
    for (std::size_t i = 0; i < idx->numel(); ++i) {
        const double v = idx->widened_real()[i];
        if (idx->cls == mxLOGICAL_CLASS) {
            if (v != 0) out.push_back(i);
            continue;
        }
        if (!(v >= 1) || v != std::floor(v) || v > 1e15) return std::nullopt;
        out.push_back(static_cast<std::size_t>(v) - 1);
    }
    for (std::size_t p : out)
        if (p >= extent) return std::nullopt;
    return out;
}

// What a(i1, ..., ik) holds, element by element in column-major order; empty
// when the run-time must refuse it. Not known (unchecked) when a subscript
// selects nothing.
struct Expected {
    bool known = true;
    std::optional<std::vector<double>> values;
};

Expected reference_ref(const mxArray* a, const std::vector<mxArray*>& idx) {
    const std::size_t k = idx.size();
    std::vector<std::size_t> ext(k, 1), stride(k, 1);
    for (std::size_t d = 0; d < k; ++d) ext[d] = a->shape[d];
    for (std::size_t d = k; d < a->shape.ndims(); ++d) ext[k - 1] *= a->shape[d];
    for (std::size_t d = 1; d < k; ++d) stride[d] = stride[d - 1] * ext[d - 1];
    std::vector<std::vector<std::size_t>> pos;
    for (std::size_t d = 0; d < k; ++d) {
        if (!idx[d]->colon && idx[d]->numel() == 0) return {false, {}};
        auto p = positions(idx[d], ext[d]);
        if (!p) return {true, std::nullopt};
        pos.push_back(*p);
    }
    std::vector<double> out;
    std::vector<std::size_t> at(k, 0);
    for (const auto& p : pos)
        if (p.empty()) return {false, {}};
    for (;;) {
        std::size_t off = 0;
        for (std::size_t d = 0; d < k; ++d) off += pos[d][at[d]] * stride[d];
        out.push_back(a->widened_real()[off]);
        std::size_t d = 0;
        while (d < k && ++at[d] == pos[d].size()) at[d++] = 0;
        if (d == k) return {true, out};
    }
}

constexpr std::size_t slots = 4;

void step(Program& prog, mxArray* (&var)[slots]) {
    mxArray*& a = var[prog.byte() % slots];
    mxArray* b = var[prog.byte() % slots];
    mxArray* c = var[prog.byte() % slots];
    switch (prog.byte() % 8) {
        case 0: mlfAssign(&a, make_array(prog)); break;
        case 1: {  // reference
            if (!a) break;
            std::vector<mxArray*> idx(1 + prog.byte() % 3);
            for (mxArray*& i : idx) i = make_index(prog);
            // The subscripts are handed over to the run-time: keep what the
            // reference needs before they go.
            std::vector<mxArray*> kept;
            for (mxArray* i : idx)
                kept.push_back(
                    i->colon ? i : create_double(i->shape, std::span<const double>(i->widened_real(), i->numel())));
            for (std::size_t d = 0; d < idx.size(); ++d)
                if (!idx[d]->colon) kept[d]->cls = idx[d]->cls;
            for (mxArray* k : kept) keep(k);
            const auto expected = reference_ref(a, kept);
            mxArray* r = nullptr;
            try {
                r = idx.size() == 1   ? mlfIndexRef(a, "(?)", idx[0])
                    : idx.size() == 2 ? mlfIndexRef(a, "(?,?)", idx[0], idx[1])
                                      : mlfIndexRef(a, "(?,?,?)", idx[0], idx[1], idx[2]);
            } catch (const HostError& e) {
                // Refused what it should give (running out of the budget aside:
                // the program may have grown its arrays up to it).
                if (e.id() != ErrorId::OutOfMemory && expected.known && expected.values) {
                    std::fprintf(stderr, "refused: %s\nthe array is %s of class %d; subscripts:\n", e.what(),
                                 a->shape.str().c_str(), static_cast<int>(a->cls));
                    for (const mxArray* k : kept) {
                        std::fprintf(stderr, "  %s",
                                     k->colon ? ":" : (k->shape.str() + " class " + std::to_string(k->cls)).c_str());
                        for (std::size_t i = 0; !k->colon && i < k->numel(); ++i)
                            std::fprintf(stderr, " %g", k->widened_real()[i]);
                        std::fprintf(stderr, "\n");
                    }
                    std::abort();
                }
                for (mxArray* k : kept)
                    if (!k->colon) destroy(k);
                throw;
            }
            for (mxArray* k : kept)
                if (!k->colon) destroy(k);
            if (expected.known) {
                if (!expected.values || expected.values->size() != r->numel()) std::abort();
                const std::vector<double>& e = *expected.values;
                for (std::size_t i = 0; i < r->numel(); ++i)
                    if (!(r->widened_real()[i] == e[i] || (std::isnan(r->widened_real()[i]) && std::isnan(e[i]))))
                        std::abort();
            }
            mlfAssign(&var[prog.byte() % slots], r);
            break;
        }
        case 2: {  // assignment, growing the array when it reaches beyond it
            std::vector<mxArray*> idx(1 + prog.byte() % 3);
            for (mxArray*& i : idx) i = make_index(prog);
            mxArray* v = prog.byte() % 2 ? mlfScalar(number(prog)) : make_array(prog);
            if (idx.size() == 1) mlfIndexAssign(&a, "(?)", idx[0], v);
            else if (idx.size() == 2) mlfIndexAssign(&a, "(?,?)", idx[0], idx[1], v);
            else mlfIndexAssign(&a, "(?,?,?)", idx[0], idx[1], idx[2], v);
            break;
        }
        case 3:
        case 4: {  // concatenation of two or three
            if (!b || !c) break;
            const bool three = prog.byte() % 2;
            const std::size_t n = b->numel() + c->numel() + (three ? b->numel() : 0);
            mxArray* r = prog.byte() % 2 ? (three ? mlfHorzcat(b, c, b, nullptr) : mlfHorzcat(b, c, nullptr))
                                         : (three ? mlfVertcat(b, c, b, nullptr) : mlfVertcat(b, c, nullptr));
            if (r->numel() != n) std::abort();
            mlfAssign(&a, r);
            break;
        }
        case 5:
            if (b) mlfAssign(&a, mlfCtranspose(b));
            break;
        case 6:
            if (b) mlfAssign(&a, mlfDiag(b, prog.byte() % 2 ? mlfScalar(number(prog)) : nullptr));
            break;
        case 7: {
            const std::uint8_t k = prog.byte() % 3;
            mxArray* r = k == 0   ? mlfZeros(mlfScalar(number(prog)), nullptr)
                         : k == 1 ? mlfZeros(mlfScalar(number(prog)), mlfScalar(number(prog)), nullptr)
                                  : mlfZeros(make_index(prog), nullptr);
            mlfAssign(&a, r);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_private_directory("wd-fuzz-indexing");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::size_t before = live_arrays();
    Program prog(data, size);
    mxArray* var[slots] = {};
    try {
        CallBoundary boundary;
        push_context();
        for (int steps = 0; steps < 24 && prog.more(); ++steps) step(prog, var);
        for (mxArray*& v : var) mlfClear(&v, nullptr);
        pop_context();
        boundary.commit();
    } catch (const HostError&) {
        // The boundary freed everything the program made.
    }
    fuzz::expect_no_arrays_left(before);
    return 0;
}
