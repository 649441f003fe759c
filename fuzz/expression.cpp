// The run-time's element-wise operations as chains: an input is a small
// program over a stack of operands (doubles, logical and uint8 values kept
// as bytes, scalars, complex arrays and scalars, now and then one of another
// shape), element-wise operations, angle, and a last read of the result
// (assigned, summed, a part, a mask, a plane). The program runs twice: as the
// run-time runs it (temporaries kept pending, fused, read late, on the thread
// count the input picks, the operands released before the read when it says
// so) and one operation at a time (every result assigned first, on one
// thread). Both must give the same bits or the same error, leave the
// operands stored as they were, and leave nothing behind.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "host/host_functions.h"
#include "host/runtime.h"
#include "standin/functions/host_functions.h"
#include "standin/runtime/context.h"
#include "standin/runtime/expression/expression.h"
#include "standin/runtime/host_error.h"
#include "standin/runtime/threads.h"

using namespace wd;

namespace {

using fuzz::Program;

// Small numbers with the awkward ones among them.
double number(Program& prog) {
    const std::uint8_t b = prog.byte();
    switch (b) {
        case 249: return 0.49999999999999994;
        case 250: return std::nan("");
        case 251: return INFINITY;
        case 252: return -INFINITY;
        case 253: return 1e300;
        case 254: return -0.0;
        case 255: return 2.5;
        default: return static_cast<double>(b % 16) / 2 - 3;
    }
}

// Sizes either side of the smallest result kept pending (4096: 4095 and
// 4097 elements, a value short of and past 8 blocks of 512), and past a
// parallel pass of a two-node expression (65536 elements of work).
const Shape shapes[] = {Shape(1, 1), Shape(3, 5), Shape(63, 65), Shape(17, 241), Shape(7, 1301), Shape(181, 182)};

// The values of the stored operands, made once per input from its seed.
struct Sources {
    Shape shape, other;
    std::vector<double> d, e;
    std::vector<std::uint8_t> logical, u8;
};

Sources sources(const Shape& shape, std::uint32_t seed) {
    Sources s;
    s.shape = shape;
    s.other = Shape(shape.cols(), shape.rows() + 1);
    const std::size_t n = shape.numel();
    std::mt19937_64 g(seed);
    std::normal_distribution<double> normal(0, 3);
    const double specials[] = {0.0, -0.0, NAN, INFINITY, -INFINITY, 1e300, 1e14, 0.5, -1.0, 255.5};
    auto fill = [&](std::vector<double>& v) {
        v.resize(n);
        for (double& x : v) x = g() % 10 == 0 ? specials[g() % std::size(specials)] : normal(g);
    };
    fill(s.d);
    fill(s.e);
    s.logical.resize(n);
    s.u8.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        s.logical[i] = g() % 2;
        s.u8[i] = static_cast<std::uint8_t>(g() % 256);
    }
    return s;
}

// One run of a program. Stored operands are the run's own (held), results
// are temporaries, or variables when every operation is computed at once.
class Run {
public:
    Run(const Sources& s, bool one_at_a_time) : s_(s), one_at_a_time_(one_at_a_time) {}
    ~Run() { clear(); }

    void push_operand(std::uint8_t kind, Program& prog) {
        switch (kind % 8) {
            case 0: push(stored_doubles(s_.d)); break;
            case 1: push(stored_bytes(mxLOGICAL_CLASS)); break;
            case 2: push(stored_bytes(mxUINT8_CLASS)); break;
            case 3: push(mlfScalar(number(prog))); break;
            case 4: {
                mxArray* c = stored_doubles(s_.d);
                c->im = Buffer::copy_of(s_.e.data(), s_.e.size());
                push(c);
                break;
            }
            case 5: {
                mxArray* c = mlfScalar(number(prog));
                c->make_complex();
                c->writable_imag()[0] = number(prog);
                push(c);
                break;
            }
            case 6: push(stored_doubles(s_.e)); break;
            default: {  // another shape: the operations refuse it
                held_.push_back(hold(create_zeros(mxDOUBLE_CLASS, s_.other)));
                push(held_.back().get());
                break;
            }
        }
    }

    void apply(std::uint8_t which) {
        using expression::Op;
        static constexpr Op binary[] = {Op::Plus, Op::Minus, Op::Times, Op::Rdivide, Op::Power,
                                        Op::Lt,   Op::Le,    Op::Gt,    Op::Ge,      Op::Eq};
        static constexpr Op unary[] = {Op::Abs, Op::Cos, Op::Exp, Op::Log, Op::Sqrt, Op::Floor, Op::Negate};
        const std::size_t k = which % (std::size(binary) + std::size(unary) + 4);
        if (k < std::size(binary)) {
            if (stack_.size() < 2) return;
            mxArray* b = pop();
            mxArray* a = pop();
            push(result(expression::apply(binary[k], a, b)));
            return;
        }
        if (stack_.empty()) return;
        mxArray* a = pop();
        const std::size_t u = k - std::size(binary);
        if (u < std::size(unary)) push(result(expression::apply(unary[u], a)));
        else if (u == std::size(unary)) push(result(mlfDouble(a)));
        else if (u == std::size(unary) + 1) push(result(mlfUint8(a)));
        else if (u == std::size(unary) + 2) push(result(mlfAngle(a)));
        else push(result(mclMtimes(a, mlfScalar(-2))));
    }

    // The top of the stack read as `how` says, computed and held.
    Owned read(std::uint8_t how) {
        if (stack_.empty()) return nullptr;
        mxArray* r = pop();
        const Shape shape = r->shape;
        switch (how % 5) {
            case 1: r = mlfSum(r, nullptr); break;
            case 2:
                if (shape.numel() >= 2048)
                    r = mclArrayRef1(
                        r, mlfColon(mlfScalar(101), mlfScalar(static_cast<double>(shape.numel() - 7)), nullptr));
                break;
            case 3: {
                mxArray* t = mclGetUninitializedArray();
                mlfAssign(&t, mlfZeros(mlfScalar(static_cast<double>(shape.numel())), mlfScalar(1), nullptr));
                Owned held = hold(t);
                mclArrayAssign1(&t, mlfScalar(7), mclGt(r, mlfScalar(0)));
                held.release();
                return hold(t);
            }
            case 4: {
                if (shape.ndims() > 2 || r->cls != mxDOUBLE_CLASS) break;
                mxArray* t = mclGetUninitializedArray();
                mlfAssign(&t, mlfZeros(mlfScalar(static_cast<double>(shape.rows())),
                                       mlfScalar(static_cast<double>(shape.cols())), mlfScalar(2), nullptr));
                Owned held = hold(t);
                mlfIndexAssign(&t, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(2), r);
                held.release();
                return hold(t);
            }
            default: break;
        }
        mxArray* v = mclGetUninitializedArray();
        mlfAssign(&v, r);
        return hold(v);
    }

    std::vector<Form> forms() const {
        std::vector<Form> f;
        for (const Owned& h : held_) f.push_back(storage_form(h.get()));
        return f;
    }

    // Releases the stored operands: only the values on the stack hold their
    // buffers now (a stored operand still on it as a temporary sharing them).
    void release_operands() {
        for (mxArray*& a : stack_)
            if (!a->temporary()) a = shallow_copy(a);
        held_.clear();
    }

    void clear() {
        for (mxArray* a : stack_) consume(a);
        stack_.clear();
        held_.clear();
    }

private:
    void push(mxArray* a) { stack_.push_back(a); }
    mxArray* pop() {
        mxArray* a = stack_.back();
        stack_.pop_back();
        return a;
    }
    mxArray* stored_doubles(const std::vector<double>& v) {
        held_.push_back(hold(create_double(s_.shape, v)));
        return held_.back().get();
    }
    mxArray* stored_bytes(mxClassID cls) {
        held_.push_back(hold(create_bytes(cls, s_.shape)));
        const std::vector<std::uint8_t>& v = cls == mxLOGICAL_CLASS ? s_.logical : s_.u8;
        if (!v.empty()) std::memcpy(held_.back()->re->bytes(), v.data(), v.size());
        return held_.back().get();
    }
    // One operation at a time: the result is a variable's value at once.
    mxArray* result(mxArray* r) {
        if (!one_at_a_time_) return r;
        mxArray* v = mclGetUninitializedArray();
        mlfAssign(&v, r);
        held_.push_back(hold(v));
        return v;
    }

    const Sources& s_;
    bool one_at_a_time_;
    std::vector<mxArray*> stack_;
    std::vector<Owned> held_;
};

struct Outcome {
    bool failed = false;
    std::string error;
    mxClassID cls = mxUNKNOWN_CLASS;
    Shape shape;
    std::vector<double> re, im;
};

// The program on `s`: steps of (what, argument) byte pairs, then the read.
Outcome run(const std::uint8_t* data, std::size_t size, const Sources& s, bool one_at_a_time, bool release,
            std::uint8_t how) {
    Outcome o;
    Program prog(data, size);
    try {
        CallBoundary boundary;
        push_context();
        {
            Run r(s, one_at_a_time);
            for (int steps = 0; steps < 20 && prog.more(); ++steps) {
                const std::uint8_t what = prog.byte(), arg = prog.byte();
                if (what % 3 == 0) r.push_operand(arg, prog);
                else r.apply(arg);
            }
            const std::vector<Form> before = r.forms();
            std::vector<Owned> junk;
            if (release) {
                r.release_operands();
                // Over the memory the operands had: bytes and doubles that are not theirs.
                for (int k = 0; k < 2; ++k) {
                    junk.push_back(hold(create_bytes(mxUINT8_CLASS, s.shape)));
                    std::memset(junk.back()->re->bytes(), 0x5a, s.shape.numel());
                    junk.push_back(hold(create(mxDOUBLE_CLASS, s.shape)));
                    std::fill(junk.back()->re->data(), junk.back()->re->data() + s.shape.numel(), -12345.0);
                }
            }
            Owned value = r.read(how);
            if (!release && r.forms() != before) {
                std::fprintf(stderr, "an operand's storage changed\n");
                std::abort();
            }
            if (value) {
                o.cls = value->cls;
                o.shape = value->shape;
                o.re.resize(value->numel());
                read_real(value.get(), 0, o.re.size(), o.re.data());
                if (value->im) o.im.assign(value->imag_data(), value->imag_data() + value->numel());
            }
        }
        pop_context();
        boundary.commit();
    } catch (const HostError& e) {
        o.failed = true;
        o.error = e.what();
    }
    return o;
}

bool same(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::enter_private_directory("wd-fuzz-expression");
    register_host_functions();
    set_busy_check(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const Shape& shape = shapes[data[0] % std::size(shapes)];
    const int threads = data[1] % 2 ? 4 : 1;
    const bool release = data[1] & 2;
    const std::uint8_t how = data[2];
    // The stored values of each shape, made once; the input's fourth byte
    // picks one of two sets.
    static std::vector<Sources> made;
    if (made.empty())
        for (std::uint32_t seed : {1u, 2u})
            for (const Shape& sh : shapes) made.push_back(sources(sh, seed));
    const Sources& s = made[(data[3] % 2) * std::size(shapes) + data[0] % std::size(shapes)];
    const std::size_t before = live_arrays();
    set_thread_limit(1);
    const Outcome want = run(data + 4, size - 4, s, true, false, how);
    set_thread_limit(threads);
    const Outcome got = run(data + 4, size - 4, s, false, release, how);
    set_thread_limit(1);
    fuzz::expect_no_arrays_left(before);
    const bool agree = got.failed == want.failed && got.error == want.error && got.cls == want.cls &&
                       got.shape == want.shape && same(got.re, want.re) && same(got.im, want.im);
    if (!agree) {
        std::fprintf(stderr, "fused and one at a time differ (%s, %d threads%s): %s / %s, %s %s / %s %s\n",
                     shape.str().c_str(), threads, release ? ", operands released" : "",
                     got.failed ? got.error.c_str() : "value", want.failed ? want.error.c_str() : "value",
                     class_name(got.cls).c_str(), got.shape.str().c_str(), class_name(want.cls).c_str(),
                     want.shape.str().c_str());
        for (std::size_t i = 0, shown = 0; i < got.re.size() && i < want.re.size() && shown < 5; ++i)
            if (!same({got.re[i]}, {want.re[i]}))
                std::fprintf(stderr, "  element %zu: %.17g against %.17g\n", i, got.re[i], want.re[i]), ++shown;
        std::abort();
    }
    return 0;
}
