// Every element-wise operation computed as the run-time computes it (kept
// pending, fused with its pending operands, read late) against one operation
// at a time (each operand computed and held first): the same bits, on one
// thread and on four, with the operands kept or released before the result
// is read, and the operands' storage unchanged by either.
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "host/host_functions.h"
#include "standin/functions/host_functions.h"
#include "standin/runtime/expression/expression.h"
#include "standin/runtime/threads.h"
#include "test_support.h"

namespace wd::test {
namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
const double nan = std::numeric_limits<double>::quiet_NaN();

// Shapes either side of the smallest result kept pending (4096), of a
// block (512 elements: 4095 and 4097 are a value short of and past 8
// blocks) and of the threshold of a parallel pass (65536 elements of work:
// 32767 and 32769 elements of a two-node expression), and one large enough
// for several grains of every pass.
const Shape shapes[] = {Shape(63, 65), Shape(17, 241), Shape({7, 31, 151}), Shape(3, 10923), Shape(7, 10001)};

// What an operand is.
enum class Kind {
    Doubles,          // real doubles with zeros of both signs, NaN, infinities, negatives
    Logical,          // 0 and 1 kept as bytes
    Uint8,            // 0..255 kept as bytes
    Two,              // the scalar 2 (a power of 2 squares)
    Scalar,           // the scalar -0.75
    Complex,          // stored real and imaginary doubles
    Pending,          // d .* 1.5 - 0.25, not computed yet (at the larger sizes)
    PendingPositive,  // abs(d) .* 1.5 + 0.25: no negative value but NaN
    PendingComplex,   // d + i*e, not computed yet
    PendingReal,      // f .* (1.5 - 0i), f finite: a pending complex product whose imaginary parts are all zero
};
const Kind kinds[] = {Kind::Doubles,        Kind::Logical,    Kind::Uint8,   Kind::Two,
                      Kind::Scalar,         Kind::Complex,    Kind::Pending, Kind::PendingPositive,
                      Kind::PendingComplex, Kind::PendingReal};

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::Doubles: return "doubles";
        case Kind::Logical: return "logical bytes";
        case Kind::Uint8: return "uint8 bytes";
        case Kind::Two: return "2";
        case Kind::Scalar: return "-0.75";
        case Kind::Complex: return "complex";
        case Kind::Pending: return "pending";
        case Kind::PendingPositive: return "pending, positive";
        case Kind::PendingComplex: return "pending complex";
        case Kind::PendingReal: return "pending complex, real";
    }
    return "?";
}

// The stored values every operand of one shape is made from.
struct Sources {
    Shape shape;
    std::vector<double> d, e, f;  // f without NaN or infinities
    std::vector<std::uint8_t> logical, u8;

    explicit Sources(const Shape& s) : shape(s) {
        const std::size_t n = s.numel();
        std::mt19937_64 g(n);
        std::normal_distribution<double> normal(0, 3);
        const double specials[] = {0.0, -0.0, nan, inf, -inf, 1.0, -1.0, 0.5};
        auto fill = [&](std::vector<double>& v) {
            v.resize(n);
            for (double& x : v) x = g() % 12 == 0 ? specials[g() % std::size(specials)] : normal(g);
        };
        fill(d);
        fill(e);
        f.resize(n);
        for (double& x : f) x = normal(g);
        logical.resize(n);
        u8.resize(n);
        for (std::size_t i = 0; i < n; ++i) {
            logical[i] = g() % 2;
            u8[i] = static_cast<std::uint8_t>(g() % 4 == 0 ? (g() % 2) * 255 : g() % 256);
        }
    }
};

// An operand of a kind, as a fresh array; the stored arrays it reads are
// kept in `held` (the caller's, to keep or release).
mxArray* make(Kind kind, const Sources& s, std::vector<Owned>& held) {
    auto doubles = [&](const std::vector<double>& v) {
        held.push_back(hold(create_double(s.shape, v)));
        return held.back().get();
    };
    auto bytes = [&](mxClassID cls, const std::vector<std::uint8_t>& v) {
        held.push_back(hold(create_bytes(cls, s.shape)));
        std::memcpy(held.back()->re->bytes(), v.data(), v.size());
        return held.back().get();
    };
    switch (kind) {
        case Kind::Doubles: return doubles(s.d);
        case Kind::Logical: return bytes(mxLOGICAL_CLASS, s.logical);
        case Kind::Uint8: return bytes(mxUINT8_CLASS, s.u8);
        case Kind::Two: return mlfScalar(2);
        case Kind::Scalar: return mlfScalar(-0.75);
        case Kind::Complex: {
            mxArray* c = doubles(s.d);
            c->im = Buffer::copy_of(s.e.data(), s.e.size());
            return c;
        }
        case Kind::Pending: return mclMinus(mclTimes(doubles(s.d), mlfScalar(1.5)), mlfScalar(0.25));
        case Kind::PendingPositive: return mclPlus(mclTimes(mlfAbs(doubles(s.d)), mlfScalar(1.5)), mlfScalar(0.25));
        case Kind::PendingComplex: return mclPlus(doubles(s.d), mclTimes(mlfSqrt(mlfScalar(-1)), doubles(s.e)));
        case Kind::PendingReal: {
            mxArray* c = mlfScalar(1.5);
            c->make_complex();
            c->writable_imag()[0] = -0.0;
            return mclTimes(doubles(s.f), c);
        }
    }
    return nullptr;
}

// The same operand one operation at a time: computed and held first.
mxArray* make_computed(Kind kind, const Sources& s, std::vector<Owned>& held) {
    mxArray* a = make(kind, s, held);
    if (!a->temporary()) return a;
    mxArray* v = mclGetUninitializedArray();
    mlfAssign(&v, a);
    held.push_back(hold(v));
    return v;
}

struct Operation {
    const char* name;
    std::function<mxArray*(mxArray*, mxArray*)> apply;  // b null for one operand
    bool binary;
};

const Operation operations[] = {
    {"plus", mclPlus, true},
    {"minus", mclMinus, true},
    {"times", mclTimes, true},
    {"rdivide", mclRdivide, true},
    {"power", mlfPower, true},
    {"lt", mclLt, true},
    {"le", mclLe, true},
    {"gt", mclGt, true},
    {"ge", mclGe, true},
    {"eq", [](mxArray* a, mxArray* b) { return expression::apply(expression::Op::Eq, a, b); }, true},
    {"abs", [](mxArray* a, mxArray*) { return mlfAbs(a); }, false},
    {"cos", [](mxArray* a, mxArray*) { return mlfCos(a); }, false},
    {"exp", [](mxArray* a, mxArray*) { return mlfExp(a); }, false},
    {"log", [](mxArray* a, mxArray*) { return mlfLog(a); }, false},
    {"sqrt", [](mxArray* a, mxArray*) { return mlfSqrt(a); }, false},
    {"floor", [](mxArray* a, mxArray*) { return mlfFloor(a); }, false},
    {"uminus", [](mxArray* a, mxArray*) { return mclUminus(a); }, false},
    {"double", [](mxArray* a, mxArray*) { return mlfDouble(a); }, false},
    {"uint8", [](mxArray* a, mxArray*) { return mlfUint8(a); }, false},
};

// In test names and messages: the operation's name.
void PrintTo(const Operation& op, std::ostream* os) { *os << op.name; }

// How a result is read.
enum class Reader {
    Whole,  // assigned to a variable
    Sum,    // sum(r): a pending value taken block by block
    Part,   // r(1001:3100): a pending value's part stays pending
    Angle,  // angle(r): the phases of a pending value stay pending
    Plane,  // s(:,:,2) = r into a stack: written in place
    Mask,   // t(r > 0) = 7: a pending mask taken part by part
};
const Reader readers[] = {Reader::Whole, Reader::Sum, Reader::Part, Reader::Angle, Reader::Plane, Reader::Mask};

const char* reader_name(Reader r) {
    switch (r) {
        case Reader::Whole: return "assigned";
        case Reader::Sum: return "sum";
        case Reader::Part: return "a part";
        case Reader::Angle: return "angle";
        case Reader::Plane: return "a plane";
        case Reader::Mask: return "a mask";
    }
    return "?";
}

// The value a reader makes of r (spent), computed and held.
Owned read(Reader reader, mxArray* r) {
    const Shape shape = r->shape;
    switch (reader) {
        case Reader::Whole: break;
        case Reader::Sum: r = mlfSum(r, nullptr); break;
        case Reader::Part:
            if (shape.numel() < 3100) break;
            r = mclArrayRef1(r, mlfColon(mlfScalar(1001), mlfScalar(3100), nullptr));
            break;
        case Reader::Angle: r = mlfAngle(r); break;
        case Reader::Plane: {
            if (shape.ndims() > 2) break;
            mxArray* s = mclGetUninitializedArray();
            mlfAssign(&s, mlfZeros(mlfScalar(static_cast<double>(shape.rows())),
                                   mlfScalar(static_cast<double>(shape.cols())), mlfScalar(3), nullptr));
            mlfIndexAssign(&s, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(2), r);
            return hold(s);
        }
        case Reader::Mask: {
            mxArray* t = mclGetUninitializedArray();
            mlfAssign(&t, mlfZeros(mlfScalar(static_cast<double>(shape.numel())), mlfScalar(1), nullptr));
            mclArrayAssign1(&t, mlfScalar(7), mclGt(r, mlfScalar(0)));
            return hold(t);
        }
    }
    mxArray* v = mclGetUninitializedArray();
    mlfAssign(&v, r);
    return hold(v);
}

// A result, or the error that made it.
struct Outcome {
    Owned value;
    bool failed = false;
    std::string error;
};

// The same bits, element by element (a NaN may stand for any NaN).
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::memcmp(&a[i], &b[i], sizeof(double)) != 0 && !(std::isnan(a[i]) && std::isnan(b[i]))) return false;
    return true;
}

std::vector<double> imag_values(const mxArray* a) {
    const double* p = a->imag_data();
    return p ? std::vector<double>(p, p + a->numel()) : std::vector<double>{};
}

void expect_same(const Outcome& got, const Outcome& want) {
    ASSERT_EQ(got.failed, want.failed) << (got.failed ? got.error : want.error);
    if (want.failed) {
        EXPECT_EQ(got.error, want.error);
        return;
    }
    const mxArray* g = got.value.get();
    const mxArray* w = want.value.get();
    ASSERT_EQ(g->shape, w->shape);
    ASSERT_EQ(g->cls, w->cls);
    ASSERT_EQ(g->complex(), w->complex());
    EXPECT_TRUE(same_bits(values(g), values(w))) << "real parts";
    EXPECT_TRUE(same_bits(imag_values(g), imag_values(w))) << "imaginary parts";
}

std::vector<Form> forms(const std::vector<Owned>& held) {
    std::vector<Form> f;
    for (const Owned& h : held) f.push_back(storage_form(h.get()));
    return f;
}

template <class F>
Outcome outcome(F&& f) {
    Outcome o;
    try {
        o.value = f();
    } catch (const HostError& e) {
        o.failed = true;
        o.error = e.what();
    }
    return o;
}

// Arrays made after the operands are released, over the memory they had:
// bytes and doubles that are not the operands' values.
std::vector<Owned> fill_released_memory(const Shape& shape) {
    std::vector<Owned> junk;
    for (int k = 0; k < 3; ++k) {
        junk.push_back(hold(create_bytes(mxUINT8_CLASS, shape)));
        std::memset(junk.back()->re->bytes(), 0x5a, shape.numel());
        junk.push_back(hold(create(mxDOUBLE_CLASS, shape)));
        std::fill(junk.back()->re->data(), junk.back()->re->data() + shape.numel(), -12345.0);
    }
    return junk;
}

class Differential : public ::testing::TestWithParam<Operation> {
protected:
    void SetUp() override { register_host_functions(); }
    EveryThreadCountRuns threads_;

    // The operation on operands of those kinds, read by `reader`: one
    // operation at a time on one thread, then as the run-time does it on one
    // and four threads, the operands kept (their storage checked after) or
    // released before the result is read.
    void expect_case(const Operation& op, const Sources& s, Kind ka, Kind kb, Reader reader) {
        set_thread_limit(1);
        std::vector<Owned> ref_held;
        const Outcome want = outcome([&] {
            mxArray* a = make_computed(ka, s, ref_held);
            mxArray* b = op.binary ? make_computed(kb, s, ref_held) : nullptr;
            std::vector<Form> before = forms(ref_held);
            mxArray* r = mclGetUninitializedArray();
            mlfAssign(&r, op.apply(a, b));
            ref_held.push_back(hold(r));
            before.push_back(storage_form(r));
            Owned value = read(reader, r);
            EXPECT_EQ(forms(ref_held), before) << "one at a time changed an operand's storage";
            return value;
        });
        ref_held.clear();
        for (int threads : {1, 4}) {
            for (bool release : {false, true}) {
                SCOPED_TRACE(std::to_string(threads) + (release ? " threads, operands released" : " threads"));
                set_thread_limit(threads);
                std::vector<Owned> held, junk;
                const Outcome got = outcome([&] {
                    mxArray* a = make(ka, s, held);
                    mxArray* b = op.binary ? make(kb, s, held) : nullptr;
                    const std::vector<Form> before = forms(held);
                    mxArray* r = op.apply(a, b);
                    if (release) {
                        held.clear();
                        junk = fill_released_memory(s.shape);
                    }
                    Owned value = read(reader, r);
                    if (!release) {
                        EXPECT_EQ(forms(held), before) << "an operand's storage changed";
                    }
                    return value;
                });
                expect_same(got, want);
                ++comparisons_;
            }
        }
    }

    std::size_t comparisons_ = 0;
};

// Every operation on every kind of operand (and pair of kinds) at every
// size, the result assigned.
TEST_P(Differential, EveryKindOfOperandAtEverySize) {
    const Operation& op = GetParam();
    for (const Shape& shape : shapes) {
        const Sources s(shape);
        for (Kind ka : kinds)
            for (Kind kb : kinds) {
                if (!op.binary && kb != Kind::Doubles) continue;
                SCOPED_TRACE(std::string(op.name) + " of " + kind_name(ka) + (op.binary ? " and " : "") +
                             (op.binary ? kind_name(kb) : "") + " on " + shape.str());
                expect_case(op, s, ka, kb, Reader::Whole);
            }
    }
    std::printf("%s: %zu comparisons\n", GetParam().name, comparisons_);
}

// Every way a result is read, with each kind of first operand (and a
// pending second one), at every size.
TEST_P(Differential, EveryWayOfReadingTheResult) {
    const Operation& op = GetParam();
    for (const Shape& shape : shapes) {
        const Sources s(shape);
        for (Reader reader : readers)
            for (Kind ka : kinds) {
                SCOPED_TRACE(std::string(op.name) + " of " + kind_name(ka) + (op.binary ? " and pending" : "") +
                             " on " + shape.str() + ", read as " + reader_name(reader));
                expect_case(op, s, ka, Kind::Pending, reader);
            }
    }
    std::printf("%s: %zu comparisons\n", GetParam().name, comparisons_);
}

INSTANTIATE_TEST_SUITE_P(Operations, Differential, ::testing::ValuesIn(operations),
                         [](const ::testing::TestParamInfo<Operation>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace wd::test
