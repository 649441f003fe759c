// Where the run-time's values live: planes of a stack shared until written,
// writes in place when nothing else holds the values, and large blocks kept
// for reuse within what a call needs.
#include <cmath>
#include <cstring>
#include <iterator>

#include "host/host_functions.h"
#include "standin/functions/host_functions.h"
#include "test_support.h"

namespace wd::test {
namespace {

constexpr std::size_t side = 64;  // a plane of 4096 values: shared, and fused
constexpr std::size_t plane = side * side;

// A side x side x planes stack whose value k is k, held as a variable is.
mxArray* counting_stack(std::size_t planes) {
    mxArray* s = create(mxDOUBLE_CLASS, Shape({side, side, planes}));
    double* p = s->writable_real();
    for (std::size_t k = 0; k < s->numel(); ++k) p[k] = static_cast<double>(k);
    keep(s);
    return s;
}

mxArray* plane_of(mxArray* stack, double p) {
    return mlfIndexRef(stack, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(p));
}

bool counts_from(const mxArray* a, std::size_t first) {
    const double* p = a->widened_real();
    for (std::size_t k = 0; k < a->numel(); ++k)
        if (p[k] != static_cast<double>(first + k)) return false;
    return true;
}

TEST(Views, ConsecutiveSelectionsShareTheStackAndOthersAreCopied) {
    Array stack = hold(counting_stack(3));
    const double* base = stack->widened_real();
    struct Case {
        const char* what;
        mxArray* (*select)(mxArray*);
        bool shared;
        std::size_t first, count;
    } cases[] = {
        {"x(:,:,2)", [](mxArray* x) { return plane_of(x, 2); }, true, plane, plane},
        {"x(:,:,2:3)",
         [](mxArray* x) {
             return mlfIndexRef(x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(),
                                mlfColon(mlfScalar(2), mlfScalar(3), nullptr));
         },
         true, plane, 2 * plane},
        {"x(:)", [](mxArray* x) { return mclArrayRef1(x, mlfCreateColonIndex()); }, true, 0, 3 * plane},
        {"x(:,17:40)",
         [](mxArray* x) {
             return mlfIndexRef(x, "(?,?)", mlfCreateColonIndex(), mlfColon(mlfScalar(17), mlfScalar(40), nullptr));
         },
         true, 16 * side, 24 * side},
        {"x(1:63,:,1)",
         [](mxArray* x) {
             return mlfIndexRef(x, "(?,?,?)", mlfColon(mlfScalar(1), mlfScalar(63), nullptr), mlfCreateColonIndex(),
                                mlfScalar(1));
         },
         false, 0, 63 * side},
        {"x(:,:,[1 3])",
         [](mxArray* x) {
             return mlfIndexRef(x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(),
                                mlfHorzcat(mlfScalar(1), mlfScalar(3), nullptr));
         },
         false, 0, 2 * plane},
        {"x(5:20) (too few values to share)",
         [](mxArray* x) { return mclArrayRef1(x, mlfColon(mlfScalar(5), mlfScalar(20), nullptr)); }, false, 4, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Array r = hold(c.select(stack.get()));
        ASSERT_EQ(r->numel(), c.count);
        EXPECT_EQ(r->widened_real() == base + c.first, c.shared);
        if (c.shared) {
            EXPECT_TRUE(counts_from(r.get(), c.first));
        }
    }
    // The second plane of x(1:63,:,1) starts at x(1,2).
    Array cut = hold(mlfIndexRef(stack.get(), "(?,?,?)", mlfColon(mlfScalar(1), mlfScalar(63), nullptr),
                                 mlfCreateColonIndex(), mlfScalar(1)));
    EXPECT_EQ(cut->widened_real()[63], static_cast<double>(side));
}

TEST(Views, AWriteToEitherSideLeavesTheOtherAsItWas) {
    // The stack written while a plane of it is held.
    mxArray* x = counting_stack(3);
    Array v = hold(plane_of(x, 2));
    mlfIndexAssign(&x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(2), mlfScalar(-1));
    Array held = hold(x);
    EXPECT_TRUE(counts_from(v.get(), plane));
    EXPECT_EQ(x->widened_real()[plane], -1);
    EXPECT_EQ(x->widened_real()[plane - 1], static_cast<double>(plane - 1));

    // The plane written while the stack is held.
    mxArray* w = nullptr;
    mlfAssign(&w, plane_of(x, 3));
    mclArrayAssign1(&w, mlfScalar(-2), mlfScalar(1));
    Array held_w = hold(w);
    EXPECT_EQ(w->widened_real()[0], -2);
    EXPECT_EQ(x->widened_real()[2 * plane], static_cast<double>(2 * plane));

    // An element-wise result never takes the storage of a plane that is shared.
    mxArray* y = nullptr;
    mlfAssign(&y, mclTimes(plane_of(x, 3), mlfScalar(2)));
    Array held_y = hold(y);
    EXPECT_EQ(y->widened_real()[1], 2.0 * static_cast<double>(2 * plane + 1));
    EXPECT_EQ(x->widened_real()[2 * plane + 1], static_cast<double>(2 * plane + 1));
}

TEST(Views, WritesGoInPlaceWhenNothingElseHoldsTheValues) {
    mxArray* x = counting_stack(3);
    const double* storage = x->widened_real();
    // x(:,:,2) = x(:,:,1) .* 2: the plane read is released before the write.
    mlfIndexAssign(&x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(2),
                   mclTimes(plane_of(x, 1), mlfScalar(2)));
    EXPECT_EQ(x->widened_real(), storage);
    EXPECT_EQ(x->widened_real()[plane + 5], 10);

    // x = x(:,:,2:3) keeps the storage; its planes are then written in place,
    // and growing it moves the planes to the front of the same storage.
    mlfAssign(&x, mlfIndexRef(x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(),
                              mlfColon(mlfScalar(2), mlfScalar(3), nullptr)));
    EXPECT_EQ(x->widened_real(), storage + plane);
    mlfIndexAssign(&x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(1), mlfScalar(7));
    EXPECT_EQ(x->widened_real(), storage + plane);
    mlfIndexAssign(&x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(3), mlfScalar(9));
    Array held = hold(x);
    ASSERT_EQ(x->shape, Shape({side, side, 3}));
    const double* p = x->widened_real();
    EXPECT_EQ(p, storage);
    EXPECT_EQ(p[0], 7);
    EXPECT_EQ(p[plane - 1], 7);
    EXPECT_EQ(p[plane], static_cast<double>(2 * plane));
    EXPECT_EQ(p[2 * plane - 1], static_cast<double>(3 * plane - 1));
    EXPECT_EQ(p[2 * plane], 9);
}

TEST(Views, APlaneKeptInAVariableDoesNotKeepItsReleasedStack) {
    mxArray* x = counting_stack(3);
    mlfAssign(&x, plane_of(x, 3));
    Array held = hold(x);
    EXPECT_FALSE(x->re->is_view());
    EXPECT_EQ(x->shape, Shape(side, side));
    EXPECT_TRUE(counts_from(x, 2 * plane));
}

TEST(Views, AngleOfAComplexTemporaryTakesItsStorageAndGivesTheSameBits) {
    register_host_functions();
    // cv + sqrt(-1)*ch with zeros of both signs, so that every quadrant and
    // the signed zeros of atan2 appear.
    Array cv = hold(counting_stack(1)), ch = hold(counting_stack(1));
    double* r = cv->writable_real();
    double* i = ch->writable_real();
    for (std::size_t k = 0; k < plane; ++k) {
        r[k] = (k % 3 == 0 ? -0.0 : std::pow(-1.0, static_cast<double>(k % 5))) * static_cast<double>(k % 7);
        i[k] = (k % 4 == 0 ? -0.0 : std::pow(-1.0, static_cast<double>(k % 3))) * static_cast<double>(k % 11);
    }
    Array unit = hold(mlfSqrt(scalar(-1).get()));
    Array z = hold(mclPlus(cv.get(), mclMtimes(unit.get(), ch.get())));
    ASSERT_TRUE(z->complex());
    Array by_copy = hold(mlfAngle(z.get()));  // a held input: read only
    EXPECT_TRUE(z->complex());

    mxArray* t = mclPlus(cv.get(), mclMtimes(unit.get(), ch.get()));
    const double* storage = t->widened_real();
    Array in_place = hold(mlfAngle(t));
    EXPECT_EQ(in_place->widened_real(), storage);
    EXPECT_FALSE(in_place->complex());
    EXPECT_EQ(in_place->shape, z->shape);
    EXPECT_EQ(std::memcmp(in_place->widened_real(), by_copy->widened_real(), plane * sizeof(double)), 0);
}

TEST(Views, APendingMaskSelectsWithoutBeingComputedWhole) {
    // x(x > t) = v over more values than one part of the mask, with the
    // selected positions on both sides of a part's edge.
    const std::size_t n = 3 * 65536 + 17;
    mxArray* x = create_zeros(mxDOUBLE_CLASS, Shape(n, 1));
    double* p = x->writable_real();
    const std::size_t marked[] = {0, 65535, 65536, 131071, 131072, n - 1};
    for (std::size_t k : marked) p[k] = 2;
    keep(x);
    Array one = scalar(1);
    mclArrayAssign1(&x, mlfScalar(-1), mclGe(x, one.get()));
    Array held = hold(x);
    const double* q = x->widened_real();
    EXPECT_EQ(q, p);  // written in place: the mask let go of x before the write
    std::size_t changed = 0;
    for (std::size_t k = 0; k < n; ++k) changed += q[k] == -1;
    EXPECT_EQ(changed, std::size(marked));
    for (std::size_t k : marked) EXPECT_EQ(q[k], -1);
    // The same mask as a reference.
    Array picked = hold(mclArrayRef1(x, mclLt(x, scalar(0).get())));
    EXPECT_EQ(picked->shape, Shape(std::size(marked), 1));
}

TEST(Blocks, KeptOnlyUpToThePeakOfTheCallOrTheCallBefore) {
    release_cached_blocks();
    const std::size_t mib = (std::size_t{1} << 20) / sizeof(double);
    const BlockUsage start = block_usage();
    push_context();
    {
        // A released block is kept, and a dirty one given out again as zeros.
        Array a = hold(create(mxDOUBLE_CLASS, Shape(2 * mib, 1)));
        std::memset(a->writable_real(), 0xff, 2 * mib * sizeof(double));
    }
    EXPECT_GE(block_usage().cached, 2 * mib * sizeof(double));
    {
        Array z = hold(create_zeros(mxDOUBLE_CLASS, Shape(2 * mib, 1)));
        EXPECT_EQ(block_usage().cached, 0u);
        const double* p = z->widened_real();
        bool zero = true;
        for (std::size_t k = 0; k < z->numel(); ++k) zero &= p[k] == 0;
        EXPECT_TRUE(zero);
    }
    {
        // A larger block: the kept one goes rather than grow the total.
        Array b = hold(create(mxDOUBLE_CLASS, Shape(5 * mib, 1)));
        const BlockUsage u = block_usage();
        EXPECT_EQ(u.cached, 0u);
        EXPECT_GE(u.in_use, start.in_use + 5 * mib * sizeof(double));
    }
    pop_context();
    // The next call may reuse what this one used at its peak, no more.
    BlockUsage u = block_usage();
    EXPECT_EQ(u.in_use, start.in_use);
    EXPECT_GE(u.cached, 5 * mib * sizeof(double));
    EXPECT_LE(u.cached, 7 * mib * sizeof(double));
    push_context();
    {
        Array reused = hold(create(mxDOUBLE_CLASS, Shape(5 * mib, 1)));
        EXPECT_EQ(block_usage().cached, u.cached - 5 * mib * sizeof(double));
    }
    pop_context();
    // A call of small arrays only: what the large one needed goes back.
    push_context();
    Array small = hold(create(mxDOUBLE_CLASS, Shape(100, 1)));
    small.reset();
    pop_context();
    EXPECT_EQ(block_usage().cached, 0u);

    Array again = hold(create(mxDOUBLE_CLASS, Shape(2 * mib, 1)));
    again.reset();
    release_cached_blocks();
    EXPECT_EQ(block_usage().cached, 0u);
}

TEST(Blocks, AStackGrownPlaneByPlaneKeepsItsValues) {
    const std::size_t big = 512;  // planes of 2 MiB
    mxArray* x = nullptr;
    for (int k = 1; k <= 6; ++k)
        mlfIndexAssign(&x, "(?,?,?)", mlfCreateColonIndex(), mlfCreateColonIndex(), mlfScalar(k),
                       mclPlus(create_zeros(mxDOUBLE_CLASS, Shape(big, big)), mlfScalar(k)));
    Array held = hold(x);
    ASSERT_EQ(x->shape, Shape({big, big, 6}));
    const double* p = x->widened_real();
    for (std::size_t k = 0; k < 6; ++k) {
        EXPECT_EQ(p[k * big * big], static_cast<double>(k + 1));
        EXPECT_EQ(p[(k + 1) * big * big - 1], static_cast<double>(k + 1));
    }
}

}  // namespace
}  // namespace wd::test
