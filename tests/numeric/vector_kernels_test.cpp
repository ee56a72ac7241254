// Vector kernels against closed forms and Eigen, and the floating-point bracket: its
// fault priority, and the caller's environment intact after it.
#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "host/missing.h"
#include "numeric/vector_kernels.h"
#include "tests/numeric/numeric_test_support.h"

namespace {

// Tolerances below are multiples of this spacing between 1 and the next double.
constexpr double EPS = DBL_EPSILON;

// The starts and steps used in these tests are whole numbers or short binary fractions, so the
// elements are exact and results can be compared with ==.
std::vector<double> sequence(int n, double start, double step)
{
    std::vector<double> v(n);
    for (int i = 0; i < n; ++i) v[i] = start + step * i;
    return v;
}

// MXCSR fields: flags (bits 0-5), denormals-are-zero (6), masks (7-12), rounding
// (13-14), flush to zero (15).
constexpr unsigned MXCSR_INEXACT = 0x20;
// All six mask bits and nothing else: no exception traps, rounding is to nearest, denormals are
// kept and no flag is set. This is also the value expected inside the bracket.
constexpr unsigned MXCSR_ALL_MASKED = 0x1F80;
constexpr unsigned MXCSR_DENORMALS_ARE_ZERO = 0x40;
constexpr unsigned MXCSR_ROUND_UP = 0x4000;
constexpr unsigned MXCSR_FLUSH_TO_ZERO = 0x8000;

// Puts the caller in an environment unlike the default one: rounding upwards, flush to
// zero and denormals-are-zero on, the inexact flag already set (so that inexact
// arithmetic on the caller's side changes nothing). Restored on destruction.
class UnusualEnvironment {
public:
    // The register is read before the body changes it, so the flags already raised are saved
    // together with the control bits.
    UnusualEnvironment() : saved_(_mm_getcsr())
    {
        _mm_setcsr(MXCSR_ALL_MASKED | MXCSR_ROUND_UP | MXCSR_FLUSH_TO_ZERO | MXCSR_DENORMALS_ARE_ZERO | MXCSR_INEXACT);
    }
    // Being a destructor, this also runs when a failed ASSERT leaves the test early, so later
    // tests do not inherit the odd rounding.
    ~UnusualEnvironment() { _mm_setcsr(saved_); }

private:
    unsigned saved_;
};

// Real double operations that raise the exceptions named in `which`.
enum RaisedBy : unsigned { RAISE_OVERFLOW = 1, RAISE_DIVIDE_BY_ZERO = 2, RAISE_INVALID = 4, RAISE_UNDERFLOW = 8 };

// Bits may be combined, and the operations then run one after another in a single call. With
// exceptions masked, each leaves just its status flag behind and the next one still runs.
void raiseBy(unsigned which)
{
    // The operands are volatile so that the compiler cannot work out the results beforehand, which
    // would leave the processor's flags unset.
    volatile double big = 1e308, tiny = 1e-308, zero = 0.0, one = 1.0;
    volatile double result = 0.0;
    if (which & RAISE_OVERFLOW) result = big * big;
    if (which & RAISE_DIVIDE_BY_ZERO) result = one / zero;
    if (which & RAISE_INVALID) result = zero / zero;
    // The product is about 1e-616, far below the smallest denormal, so it underflows.
    if (which & RAISE_UNDERFLOW) result = tiny * tiny;
    (void)result;
}

TEST(NumAxpy, ZeroFactor)
{
    // In place, y is left untouched (not even NaN in x reaches it).
    std::vector<double> y = sequence(5, 1.0, 1.0);
    // Zero times NaN is NaN, so a kernel that did multiply by the zero factor would spoil y.
    std::vector<double> x(5, std::numeric_limits<double>::quiet_NaN());
    numAxpy(y.data(), y.data(), x.data(), 5, 0.0);
    EXPECT_EQ(y, sequence(5, 1.0, 1.0));
    // Apart, y is copied into z, element by element and as a block.
    for (int n : {5, 12, 13, 40}) {
        std::vector<double> source = sequence(n, 2.0, 0.5);
        // The filler -1 occurs nowhere in the source, so an element left uncopied would show.
        std::vector<double> z(n, -1.0);
        std::vector<double> nan(n, std::numeric_limits<double>::quiet_NaN());
        numAxpy(z.data(), source.data(), nan.data(), n, 0.0);
        EXPECT_EQ(z, source) << n;
    }
}

TEST(NumAxpy, ValuesOnEveryPath)
{
    for (int n : {1, 2, 3, 4, 17, 40}) {
        std::vector<double> y = sequence(n, 1.0, 2.0);
        std::vector<double> x = sequence(n, -3.0, 1.0);
        std::vector<double> expected(n);
        // Halves of small whole numbers are exact, so the result does not depend on whether
        // product and sum are rounded separately or together.
        for (int i = 0; i < n; ++i) expected[i] = y[i] + 0.5 * x[i];
        std::vector<double> z(n, 0.0);
        // The separate destination comes first because the in-place call below overwrites y, which
        // both need as input.
        numAxpy(z.data(), y.data(), x.data(), n, 0.5);
        EXPECT_EQ(z, expected) << "apart, n=" << n;
        numAxpy(y.data(), y.data(), x.data(), n, 0.5);
        EXPECT_EQ(y, expected) << "in place, n=" << n;
    }
}

TEST(NumAxpy, NaNFactorPropagates)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int n : {1, 3, 8}) {
        std::vector<double> y = sequence(n, 1.0, 1.0);
        std::vector<double> x = sequence(n, 1.0, 1.0);
        std::vector<double> z(n, 0.0);
        // NaN is not equal to zero, so the shortcut for a zero factor must not catch it: every
        // element has to come out as NaN instead of a copy of y.
        numAxpy(z.data(), y.data(), x.data(), n, nan);
        for (double v : z) EXPECT_TRUE(std::isnan(v)) << n;
        numAxpy(y.data(), y.data(), x.data(), n, nan);
        for (double v : y) EXPECT_TRUE(std::isnan(v)) << n;
    }
}

// Zero and negative counts both mean an empty vector. The factor is not zero in the calls that
// take one, so it is the count alone that keeps y unchanged.
TEST(NumAxpy, NonPositiveCountDoesNothing)
{
    std::vector<double> y = {1.0, 2.0, 3.0};
    std::vector<double> x = {1.0, 1.0, 1.0};
    numAxpy(y.data(), y.data(), x.data(), 0, 2.0);
    numAxpy(y.data(), y.data(), x.data(), -3, 2.0);
    numAdd(y.data(), y.data(), x.data(), -1);
    numAxpyInPlace(y.data(), x.data(), 0, 2.0);
    EXPECT_EQ(y, (std::vector<double>{1.0, 2.0, 3.0}));
}

TEST(NumAdd, InPlaceAndApart)
{
    for (int n : {1, 2, 3, 9, 33}) {
        std::vector<double> y = sequence(n, 0.25, 3.0);
        std::vector<double> x = sequence(n, -7.0, 0.5);
        std::vector<double> expected(n);
        for (int i = 0; i < n; ++i) expected[i] = y[i] + x[i];
        std::vector<double> z(n, 0.0);
        numAdd(z.data(), y.data(), x.data(), n);
        EXPECT_EQ(z, expected) << n;
        // Source and destination may be the same array, as each element depends on its own index
        // alone.
        numAdd(y.data(), y.data(), x.data(), n);
        EXPECT_EQ(y, expected) << n;
    }
}

TEST(NumAxpyInPlace, Values)
{
    for (int n : {1, 2, 3, 21}) {
        std::vector<double> y = sequence(n, 5.0, -1.0);
        std::vector<double> x = sequence(n, 1.0, 1.0);
        // The kernel overwrites y, so the starting values are kept to work out the expected ones.
        std::vector<double> unchanged = y;
        numAxpyInPlace(y.data(), x.data(), n, 0.0);
        EXPECT_EQ(y, unchanged);
        numAxpyInPlace(y.data(), x.data(), n, -2.0);
        for (int i = 0; i < n; ++i) EXPECT_EQ(y[i], unchanged[i] - 2.0 * x[i]) << n;
    }
}

TEST(FloatingPointBracket, RaisesTheFirstOfOverflowDivideByZeroInvalid)
{
    struct Case {
        unsigned raised;
        uint32_t code;
    };
    // Overflow outranks division by zero, which outranks an invalid operation. Underflow alone
    // gives code 0, the same as no fault.
    const Case cases[] = {
        {RAISE_OVERFLOW | RAISE_DIVIDE_BY_ZERO | RAISE_INVALID, EXCEPTION_FLT_OVERFLOW},
        {RAISE_OVERFLOW | RAISE_DIVIDE_BY_ZERO, EXCEPTION_FLT_OVERFLOW},
        {RAISE_OVERFLOW | RAISE_INVALID, EXCEPTION_FLT_OVERFLOW},
        {RAISE_DIVIDE_BY_ZERO | RAISE_INVALID, EXCEPTION_FLT_DIVIDE_BY_ZERO},
        {RAISE_INVALID, EXCEPTION_FLT_INVALID_OPERATION},
        {RAISE_UNDERFLOW, 0},
        {0, 0},
    };
    for (const Case& c : cases) {
        // The exceptions are masked while the inner function runs, so it completes, and the code
        // reported afterwards reflects everything raised in it.
        EXPECT_EQ(faultCodeOf([&] { numBracketed([&] { raiseBy(c.raised); }); }), c.code) << c.raised;
    }
}

TEST(FloatingPointBracket, CallRunsInTheDefaultEnvironment)
{
    UnusualEnvironment unusual;
    unsigned inside = 0;
    numBracketed([&] { inside = _mm_getcsr(); });
    // The whole register is compared, so this also shows that the inexact flag set by the caller
    // is not visible inside.
    EXPECT_EQ(inside, MXCSR_ALL_MASKED);
}

TEST(FloatingPointBracket, CallersEnvironmentIsIntactAfterwards)
{
    UnusualEnvironment unusual;
    const unsigned before = _mm_getcsr();
    const unsigned raisedByCall[] = {0, RAISE_UNDERFLOW, RAISE_INVALID, RAISE_OVERFLOW | RAISE_DIVIDE_BY_ZERO};
    for (unsigned raised : raisedByCall) {
        // faultCodeOf catches the fault, so the loop goes on and the register can be read after
        // calls that fault as well as after those that do not.
        faultCodeOf([&] { numBracketed([&] { raiseBy(raised); }); });
        // The status bits are part of the comparison: overflow or invalid flags raised inside must
        // not leak out to the caller.
        EXPECT_EQ(_mm_getcsr(), before) << raised;
    }
}

TEST(FloatingPointBracket, FaultsOfTheBlasItself)
{
    const double big = 1e308;
    // Twice 1e308 exceeds the largest double, about 1.8e308, so one addition is enough to
    // overflow.
    std::vector<double> y = {big, big, big};
    std::vector<double> x = {big, big, big};
    EXPECT_EQ(faultCodeOf([&] { numAxpyInPlace(y.data(), x.data(), 3, 1.0); }), EXCEPTION_FLT_OVERFLOW);
    // The call before may have stored infinities in y, and infinity plus a finite number raises no
    // overflow, so the values are set afresh.
    y.assign(3, big);
    EXPECT_EQ(faultCodeOf([&] { numAdd(y.data(), y.data(), x.data(), 3); }), EXCEPTION_FLT_OVERFLOW);
    // A dot product of one element still goes through the BLAS and the bracket.
    const double inf = std::numeric_limits<double>::infinity();
    const double zero = 0.0;
    // Infinity times zero has no value and raises the invalid flag.
    EXPECT_EQ(faultCodeOf([&] { numDotBlas(&inf, &zero, 1); }), EXCEPTION_FLT_INVALID_OPERATION);
    std::vector<double> a = {1.0, inf, 2.0, 3.0};
    std::vector<double> b = {1.0, 0.0, 2.0, 3.0};
    EXPECT_EQ(faultCodeOf([&] { numDotBlas(a.data(), b.data(), 4); }), EXCEPTION_FLT_INVALID_OPERATION);
}

TEST(FloatingPointBracket, ShortPathsRunUnderTheCallersEnvironment)
{
    UnusualEnvironment unusual;
    const unsigned before = _mm_getcsr();
    // Rounding upwards, 1 + 1e-17 is the next double above 1 on the short paths; the
    // bracketed BLAS path rounds to nearest and gives 1.
    const double next = std::nextafter(1.0, 2.0);
    // Lengths 1 and 2 take the short path, and 3 is the first to reach the bracketed one.
    for (int n : {1, 2, 3}) {
        std::vector<double> y(n, 1.0);
        // This is far below half the spacing above 1, so rounding to nearest drops it. It is also
        // a normal number, so the flush modes do not touch it.
        std::vector<double> x(n, 1e-17);
        numAxpyInPlace(y.data(), x.data(), n, 1.0);
        EXPECT_EQ(y[0], n <= 2 ? next : 1.0) << n;
        // The short path's addition is inexact, but that flag was already set by the caller, so
        // the register can be compared as a whole.
        EXPECT_EQ(_mm_getcsr(), before) << n;
    }
}

TEST(NumDotBlas, Values)
{
    EXPECT_EQ(numDotBlas(nullptr, nullptr, 0), 0.0);
    std::vector<double> x = sequence(37, 1.0, 1.0);
    std::vector<double> y(37, 2.0);
    // Twice the sum of 1 to 37 is 37 * 38 = 1406, and every partial sum is a whole number, so the
    // result is exact in whatever order the terms are added.
    EXPECT_EQ(numDotBlas(x.data(), y.data(), 37), 37.0 * 38.0);
    EXPECT_EQ(numDotBlas(x.data(), y.data(), 1), 2.0);
}

TEST(NumSum, Values)
{
    EXPECT_EQ(numSum(nullptr, 0), 0.0);
    EXPECT_EQ(numSum(nullptr, -4), 0.0);
    // Running through consecutive lengths covers the possible remainders of a kernel that works in
    // blocks. Sums of small whole numbers are exact, whatever the grouping.
    for (int n = 1; n <= 41; ++n) {
        std::vector<double> x = sequence(n, 1.0, 1.0);
        EXPECT_EQ(numSum(x.data(), n), n * (n + 1) / 2.0) << n;
    }
    std::mt19937_64 generator(7);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    std::vector<double> x(10007);
    long double reference = 0.0L;
    // Values of both signs largely cancel, so the rounding error is measured against the sum of
    // magnitudes and not against the small result.
    double absoluteSum = 0.0;
    for (double& v : x) {
        v = unit(generator);
        reference += v;
        absoluteSum += std::fabs(v);
    }
    // This is a hundredth of the usual worst-case bound n * eps * sum of |x| for adding one value
    // after another.
    EXPECT_LE(std::fabs(numSum(x.data(), 10007) - static_cast<double>(reference)), 10007 * EPS * absoluteSum / 100);
}

TEST(NumScale, InPlaceAndApart)
{
    std::vector<double> src = sequence(19, -4.0, 0.75);
    std::vector<double> dst(19, 0.0);
    numScale(dst.data(), src.data(), 19, -2.0);
    for (int i = 0; i < 19; ++i) EXPECT_EQ(dst[i], src[i] * -2.0);
    numScale(src.data(), src.data(), 19, 0.0);
    // Negative elements times zero give -0.0, which compares equal to 0.0, so the sign of the zero
    // is not tested.
    for (double v : src) EXPECT_EQ(v, 0.0);
}

TEST(NumPackedRankOneUpdate, DocumentedExample)
{
    std::vector<double> q(6, 0.0);
    const double s[] = {1.0, 0.0, 2.0};
    // The return value 1 reports that the update was carried out. The rows of s s' are (1), (0, 0)
    // and (2, 0, 4).
    EXPECT_EQ(numPackedRankOneUpdate(s, 3, 1.0, q.data()), 1);
    EXPECT_EQ(q, (std::vector<double>{1.0, 0.0, 0.0, 2.0, 0.0, 4.0}));
}

TEST(NumPackedRankOneUpdate, NothingDoneForMissingOrZeroWeights)
{
    const std::vector<double> original = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    // The missing value comes after a usable element, so an update that stopped on reaching it
    // would already have changed the first row.
    const double withMissing[] = {1.0, MISSING_DOT, 2.0};
    const double plain[] = {1.0, 0.5, 2.0};
    struct Case {
        const double* s;
        double a;
    };
    // Negative zero counts as zero here, and a missing weight is treated like a zero one: nothing
    // is added and 0 is returned.
    const Case cases[] = {{withMissing, 1.0}, {plain, 0.0}, {plain, MISSING_DOT}, {plain, -0.0}};
    for (const Case& c : cases) {
        std::vector<double> q = original;
        EXPECT_EQ(numPackedRankOneUpdate(c.s, 3, c.a, q.data()), 0);
        EXPECT_EQ(q, original);
    }
}

TEST(NumPackedRankOneUpdate, AgreesWithEigen)
{
    std::mt19937_64 generator(11);
    for (int n : {1, 2, 3, 7, 12}) {
        const ref::Matrix q = randomPositiveDefinite(n, generator);
        ref::Vector s = randomMatrix(n, 1, generator);
        // A zero element leaves its own row of the packed matrix unchanged, a case that random
        // values would hardly ever hit.
        if (n > 2) s[1] = 0.0;
        std::vector<double> packed = packLower(q);
        ASSERT_EQ(numPackedRankOneUpdate(s.data(), n, -0.75, packed.data()), 1);
        const ref::Matrix expected = q - 0.75 * s * s.transpose();
        EXPECT_LE((unpackSymmetric(packed, n) - expected).maxAbs(), 8 * EPS * n) << n;
    }
}

// The plain update, for every row length its short paths cover and one beyond: each
// sum takes s_j (a s_i) in the order of the rows, so a reference written the same way
// in the test gives the same bits; a zero element leaves its row of the matrix alone.
TEST(NumPackedRankOneUpdatePlain, SameSumsAsRowByRowArithmetic)
{
    std::mt19937_64 generator(23);
    std::uniform_real_distribution<double> uniform(-3.0, 3.0);
    for (int n = 1; n <= 6; ++n) {
        std::vector<double> s(static_cast<size_t>(n));
        for (double& v : s) v = uniform(generator);
        if (n >= 3) s[1] = 0.0;
        std::vector<double> q(static_cast<size_t>(n * (n + 1) / 2));
        for (double& v : q) v = uniform(generator);
        std::vector<double> expected = q;
        const double a = -0.7;
        // The row start moves on by i + 1 before i is increased, giving 0, 1, 3, 6 and so on.
        for (int i = 0, at = 0; i < n; at += i + 1, ++i)
            for (int j = 0; j <= i && s[i] != 0.0; ++j) expected[at + j] = s[j] * (a * s[i]) + expected[at + j];
        ASSERT_TRUE(numPackedRankOneUpdatePlain(s.data(), n, a, q.data())) << n;
        // No tolerance is allowed, so the grouping s[j] * (a * s[i]) in the reference matters:
        // (s[j] * a) * s[i] could round differently.
        EXPECT_EQ(q, expected) << n;
    }
}

TEST(NumPackedRankOneUpdatePlain, MissingValuesAndOverflow)
{
    for (int n = 1; n <= 6; ++n) {
        const std::vector<double> original(static_cast<size_t>(n * (n + 1) / 2), 1.0);
        // A missing value anywhere in the row, or a missing or zero factor: nothing changes.
        for (int k = 0; k < n; ++k) {
            std::vector<double> s(static_cast<size_t>(n), 2.0);
            s[static_cast<size_t>(k)] = MISSING_DOT;
            std::vector<double> q = original;
            // True means that no sum went out of range, so a skipped update also returns true.
            // numPackedRankOneUpdate differs: it returns 0 when it skips.
            EXPECT_TRUE(numPackedRankOneUpdatePlain(s.data(), n, 1.0, q.data()));
            EXPECT_EQ(q, original) << n << " " << k;
        }
        const std::vector<double> twos(static_cast<size_t>(n), 2.0);
        for (double a : {0.0, MISSING_DOT}) {
            std::vector<double> q = original;
            EXPECT_TRUE(numPackedRankOneUpdatePlain(twos.data(), n, a, q.data()));
            EXPECT_EQ(q, original) << n;
        }
        // A NaN that is no missing value is arithmetic: the sums it reaches are no numbers.
        std::vector<double> s = twos;
        s[static_cast<size_t>(n - 1)] = std::numeric_limits<double>::quiet_NaN();
        // The case below relies on the two kinds of NaN being told apart: a missing value stops
        // the update, while this one is computed with.
        ASSERT_FALSE(engIsMissing(s[static_cast<size_t>(n - 1)]));
        std::vector<double> q = original;
        EXPECT_FALSE(numPackedRankOneUpdatePlain(s.data(), n, 1.0, q.data())) << n;
        EXPECT_TRUE(std::isnan(q.back())) << n;
        // An element near the top of the range overflows its square, which stays infinite.
        s = twos;
        // Only the last diagonal element overflows, as 1e200 squared is beyond the range. The
        // others in that row are about 2e200 and stay finite.
        s[static_cast<size_t>(n - 1)] = 1e200;
        q = original;
        // False reports the overflow after the fact: the matrix has already been updated and is
        // not put back.
        EXPECT_FALSE(numPackedRankOneUpdatePlain(s.data(), n, 1.0, q.data())) << n;
        EXPECT_EQ(q.back(), std::numeric_limits<double>::infinity()) << n;
        if (n > 1) {
            EXPECT_EQ(q.front(), 1.0 + 2.0 * 2.0) << n;  // the first row did not overflow
        }
    }
}

TEST(NumDot, FixedSummationOrder)
{
    // Pairs are summed first, then added in order; an odd last product comes alone.
    const double x3[] = {1.0, 2.0, 3.0};
    const double ones[] = {1.0, 1.0, 1.0, 1.0, 1.0};
    EXPECT_EQ(numDot(x3, ones, 3), 6.0);
    // Left to right, 1e16 + 1 rounds back to 1e16 twice; paired, the ones survive.
    const double x4[] = {1e16, 0.0, 1.0, 1.0};
    // Doubles near 1e16 are 2 apart, so 1e16 + 2 is exact, while 1e16 + 1 is a tie that rounds
    // back down.
    EXPECT_EQ(numDot(x4, ones, 4), 1e16 + 2.0);
    const double x5[] = {1e16, 0.0, 1.0, 1.0, 1.0};
    // The lone last product is added at the very end, where 1e16 + 3 is again a tie and goes to
    // 1e16 + 4.
    EXPECT_EQ(numDot(x5, ones, 5), (1e16 + (1.0 + 1.0)) + 1.0);
    EXPECT_EQ(numDot(x5, ones, 0), 0.0);
}

TEST(NumDot, AgreesWithEigen)
{
    std::mt19937_64 generator(3);
    for (int n : {1, 2, 7, 8, 9, 16, 101}) {
        ref::Vector x = randomMatrix(n, 1, generator);
        ref::Vector y = randomMatrix(n, 1, generator);
        EXPECT_LE(std::fabs(numDot(x.data(), y.data(), n) - x.dot(y)), 4 * EPS * n) << n;
    }
}

TEST(SymmetricRowDots, AgreeWithEigen)
{
    std::mt19937_64 generator(5);
    for (int n : {1, 2, 3, 6, 9}) {
        const ref::Matrix s = randomPositiveDefinite(n, generator);
        std::vector<double> packed = packLower(s);
        ref::Vector x = randomMatrix(n, 1, generator);
        const ref::Vector product = s * x;
        const int stride = 3;
        // The gaps hold NaN, so reading one of them would make the difference NaN and the
        // comparison below would fail.
        std::vector<double> strided(static_cast<std::size_t>(n) * stride, std::numeric_limits<double>::quiet_NaN());
        for (int j = 0; j < n; ++j) strided[static_cast<std::size_t>(j) * stride] = x[j];
        for (int k = 0; k < n; ++k) {
            // A packed row holds just the columns up to k. The rest of row k is found by symmetry
            // in column k of the later rows, so the pointer must lie within the full packed
            // matrix.
            const double* row = packed.data() + k * (k + 1) / 2;
            double tolerance = 8 * EPS * n * s.row(k).absSum();
            EXPECT_LE(std::fabs(numSymmetricRowDot(row, k, x.data(), n) - product[k]), tolerance) << n << " " << k;
            EXPECT_LE(std::fabs(numSymmetricRowDotStrided(row, k, strided.data(), stride, n) - product[k]), tolerance) << n << " " << k;
        }
        // k at or beyond n behaves as k = n - 1 (the caller passes the last row).
        const double* last = packed.data() + (n - 1) * n / 2;
        EXPECT_EQ(numSymmetricRowDot(last, n + 4, x.data(), n), numSymmetricRowDot(last, n - 1, x.data(), n));
    }
}

TEST(NumDotStrided, ReadsEveryStrideTh)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double x[] = {1.0, nan, 2.0, nan, 3.0};
    const double y[] = {4.0, 5.0, 6.0};
    // Elements 0, 2 and 4 of x are used, giving 4 + 10 + 18 = 32. A NaN from between them would
    // spoil the sum.
    EXPECT_EQ(numDotStrided(x, 2, y, 3), 4.0 + 10.0 + 18.0);
    EXPECT_EQ(numDotStrided(x, 2, y, 0), 0.0);
}

}  // namespace
