// SWEEP, quadratic forms and packed products against worked examples and Eigen.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "numeric/sweep.h"
#include "tests/numeric/numeric_test_support.h"

namespace {


// Compares the first a.size() elements, so b must be at least as long as a. Two empty vectors give
// 0.
double maxAbsDifference(const std::vector<double>& a, const std::vector<double>& b)
{
    double worst = 0.0;
    for (std::size_t i = 0; i < a.size(); ++i) worst = std::max(worst, std::fabs(a[i] - b[i]));
    return worst;
}

// One call of numSweep on a shared 3 by 3 matrix: the pivot index, the tolerance, and the packed
// storage and flags that must result. An empty result means that the storage stays as it was.
struct SweepCase {
    int k;
    double tol;
    std::vector<double> expected;  // empty: refused
    std::string expectedFlags;
};

// The packed input stands for rows (4), (1, -2), (0.5, 0.25, 3). Sweeping pivot 0 turns 4 into
// 1/4, divides the rest of its row and column by 4, and takes a product off every other element:
// -2 - 1 * 1 / 4 = -2.25 and 3 - 0.5 * 0.5 / 4 = 2.9375.
TEST(NumSweep, DocumentedExamples)
{
    const std::vector<double> a = {4.0, 1.0, -2.0, 0.5, 0.25, 3.0};
    // The pivot must lie strictly beyond the tolerance: 4 passes 3.9 but not 4.0. A negative
    // tolerance admits negative pivots in the same way, so -2 passes -1e-12 but not -2.0. A NaN
    // tolerance refuses neither sign.
    const SweepCase cases[] = {
        {0, 3.9, {0.25, 0.25, -2.25, 0.125, 0.125, 2.9375}, "100"},
        {0, 4.0, {}, "000"},
        {1, 1e-12, {}, "000"},  // a negative pivot is refused under a non-negative tolerance
        {1, -1e-12, {4.5, 0.5, -0.5, 0.625, -0.125, 3.03125}, "010"},
        {1, -2.0, {}, "000"},
        {1, std::numeric_limits<double>::quiet_NaN(), {4.5, 0.5, -0.5, 0.625, -0.125, 3.03125}, "010"},
    };
    for (const SweepCase& c : cases) {
        std::vector<double> matrix = a;
        std::string flags = "000";
        // The value 99 marks the work space, so that a refused call can be shown to have left it
        // unwritten.
        std::vector<double> work(3, 99.0);
        numSweep(matrix.data(), c.k, 3, flags.data(), work.data(), c.tol);
        // Exact comparison is possible because every expected value is a short binary fraction.
        EXPECT_EQ(matrix, c.expected.empty() ? a : c.expected) << c.k << " " << c.tol;
        EXPECT_EQ(flags, c.expectedFlags) << c.k << " " << c.tol;
        if (c.expected.empty()) {
            EXPECT_EQ(work, std::vector<double>(3, 99.0));
        }
    }
}

// Neither the sign of the tolerance nor a NaN tolerance lets such a pivot through, although NaN
// accepts a finite negative pivot in the examples above.
TEST(NumSweep, APivotThatIsNotAFiniteNumberIsRefusedUnderEveryTolerance)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double missing = std::bit_cast<double>(0xFFFFD10000000000ull);
    for (double pivot : {nan, inf, -inf, missing}) {
        for (double tol : {1e-12, -1e-12, 0.0, nan}) {
            SCOPED_TRACE(std::to_string(pivot) + " " + std::to_string(tol));
            // Index 2 is the diagonal of row 1 in packed storage, which is the pivot that k = 1
            // selects.
            std::vector<double> matrix = {4.0, 1.0, pivot, 0.5, 0.25, 3.0};
            const std::vector<double> original = matrix;
            std::string flags = "000";
            std::vector<double> work(3, 99.0);
            numSweep(matrix.data(), 1, 3, flags.data(), work.data(), tol);
            EXPECT_EQ(flags, "000");
            // A NaN never equals itself, so comparing the vectors with == would fail even on an
            // untouched matrix.
            EXPECT_EQ(std::memcmp(matrix.data(), original.data(), sizeof(double) * matrix.size()), 0);  // bit for bit
            EXPECT_EQ(work, std::vector<double>(3, 99.0));
        }
    }
}

// Negative zero compares equal to zero but has its sign bit set. The pivot has to be refused
// whether that tolerance is taken as negative or as zero, since its reciprocal would be infinite.
TEST(NumSweep, ZeroPivotIsRefusedEvenUnderANegativeZeroTolerance)
{
    std::vector<double> matrix = {0.0, 1.0, 2.0};
    std::string flags = "00";
    std::vector<double> work(2);
    numSweep(matrix.data(), 0, 2, flags.data(), work.data(), -0.0);
    EXPECT_EQ(flags, "00");
    EXPECT_EQ(matrix, (std::vector<double>{0.0, 1.0, 2.0}));
}

// The packed storage after sweeping the pivots W holds at (i, j), i >= j, element (j, i)
// of G: G(W, W) = A(W, W)^-1, G(V, V) = A(V, V) - A(V, W) A(W, W)^-1 A(W, V),
// G(W, V) = A(W, W)^-1 A(W, V) and G(V, W) = -A(V, W) A(W, W)^-1.
std::vector<double> expectedSweptStorage(const ref::Matrix& a, const std::vector<int>& swept)
{
    const int n = a.rows();
    std::vector<int> unswept;
    for (int i = 0; i < n; ++i) {
        if (std::find(swept.begin(), swept.end(), i) == swept.end()) unswept.push_back(i);
    }
    // All four blocks are built from this one inverse, so the reference never sweeps and shares no
    // arithmetic with the function under test.
    const ref::Matrix wwInverse = a.select(swept, swept).inverse();
    ref::Matrix g(n, n);
    g.setSelection(swept, swept, wwInverse);
    g.setSelection(unswept, unswept,
                   a.select(unswept, unswept) - a.select(unswept, swept) * wwInverse * a.select(swept, unswept));
    g.setSelection(swept, unswept, wwInverse * a.select(swept, unswept));
    g.setSelection(unswept, swept, -a.select(unswept, swept) * wwInverse);
    std::vector<double> packed;
    for (int i = 0; i < n; ++i) {
        // The indices are swapped because G is not symmetric between swept and unswept pivots. In
        // the examples, with pivot 1 swept, place (1, 0) holds G(0, 1) = -1 / -2 = 0.5, while
        // place (2, 1) holds G(1, 2) = 0.25 / -2 = -0.125, without the change of sign.
        for (int j = 0; j <= i; ++j) packed.push_back(g(j, i));
    }
    return packed;
}

TEST(NumSweep, PartialSweepMatchesTheBlockFormulas)
{
    std::mt19937_64 generator(9);
    const int n = 9;
    ref::Matrix a = randomPositiveDefinite(n, generator);
    std::vector<double> packed = packLower(a);
    std::string flags(n, '0');
    std::vector<double> work(n);
    // Pivot 3 is swept first and again last, with 7 and 1 in between. The second pass undoes the
    // first even though the other pivots have moved on, which leaves just 1 and 7 swept.
    for (int k : {3, 7, 1, 3}) numSweep(packed.data(), k, n, flags.data(), work.data(), 1e-12);
    EXPECT_EQ(flags, "010000010");
    EXPECT_LE(maxAbsDifference(packed, expectedSweptStorage(a, {1, 7})), 1e-13);
}

TEST(NumSweep, SweepingTwiceRestoresTheMatrix)
{
    std::mt19937_64 generator(13);
    const int n = 7;
    ref::Matrix a = randomPositiveDefinite(n, generator);
    const std::vector<double> original = packLower(a);
    for (int k = 0; k < n; ++k) {
        std::vector<double> packed = original;
        std::string flags(n, '0');
        // Only the flag is set; the matrix itself is not swept there. That is enough to change the
        // sign used between the two pivots, and the second pass must undo it all the same. With n
        // = 7 the neighbour is never k itself.
        flags[(k + 2) % n] = '1';  // a swept neighbour exercises the sign convention
        const std::string originalFlags = flags;
        std::vector<double> work(n);
        numSweep(packed.data(), k, n, flags.data(), work.data(), 0.0);
        // The first pass leaves the reciprocal of a positive pivot in its place. That is still
        // positive, so a zero tolerance accepts it again.
        numSweep(packed.data(), k, n, flags.data(), work.data(), 0.0);
        EXPECT_EQ(flags, originalFlags) << k;
        EXPECT_LE(maxAbsDifference(packed, original), 1e-13) << k;
    }
}

TEST(NumSweep, SweepingEveryPivotGivesTheInverse)
{
    std::mt19937_64 generator(17);
    for (int n : {1, 2, 5, 12}) {
        ref::Matrix a = randomPositiveDefinite(n, generator);
        std::vector<double> packed = packLower(a);
        std::string flags(n, '0');
        std::vector<double> work(n);
        // Pivots go from last to first here and from first to last on the way back, as the result
        // must not depend on their order. With nothing left unswept, G is the plain inverse, which
        // is symmetric, so the swapped storage makes no difference.
        for (int k = n - 1; k >= 0; --k) numSweep(packed.data(), k, n, flags.data(), work.data(), 1e-12);
        EXPECT_EQ(flags, std::string(n, '1'));
        EXPECT_LE(maxAbsDifference(packed, packLower(a.inverse())), 1e-14 * n) << n;
        // And every pivot again returns to the start.
        for (int k = 0; k < n; ++k) numSweep(packed.data(), k, n, flags.data(), work.data(), 1e-12);
        EXPECT_EQ(flags, std::string(n, '0'));
        EXPECT_LE(maxAbsDifference(packed, packLower(a)), 1e-13 * n) << n;
    }
}

TEST(NumQuadraticForm, StridedVectorAgainstEigen)
{
    std::mt19937_64 generator(19);
    // A count of zero gives zero, and null pointers are allowed with it.
    EXPECT_EQ(numQuadraticForm(nullptr, nullptr, 0, 1), 0.0);
    for (int n : {1, 2, 6, 11}) {
        ref::Matrix a = randomPositiveDefinite(n, generator);
        // Both mirrored corners are set, so the matrix stays symmetric. For n = 1 they are the
        // same element, and the form becomes -0.5 x^2, a negative value.
        a(n - 1, 0) = a(0, n - 1) = -0.5;
        std::vector<double> packed = packLower(a);
        ref::Vector x = randomMatrix(n, 1, generator);
        // Every other element: the ones between must not be read.
        std::vector<double> strided(2 * n, std::numeric_limits<double>::quiet_NaN());
        for (int i = 0; i < n; ++i) strided[2 * i] = x[i];
        double expected = x.dot(a * x);
        // The form adds up n * n products, so the allowance grows with n * n.
        EXPECT_LE(std::fabs(numQuadraticForm(strided.data(), packed.data(), n, 2) - expected), 1e-14 * n * n) << n;
        EXPECT_LE(std::fabs(numQuadraticForm(x.data(), packed.data(), n, 1) - expected), 1e-14 * n * n) << n;
    }
}

TEST(PackedTimesDense, AgreeWithEigen)
{
    std::mt19937_64 generator(23);
    for (int n : {1, 3, 8}) {
        for (int m : {1, 4}) {
            ref::Matrix s = randomPositiveDefinite(n, generator);
            // The same packed storage serves both products below: one reads it as the lower
            // triangle with zeros above, the other as the full symmetric matrix.
            ref::Matrix l = s.lowerTriangle();
            ref::Matrix x = randomMatrix(n, m, generator);
            const std::vector<double> xRows = ref::rowMajor(x);
            std::vector<double> packedS = packLower(s);
            std::vector<double> result(static_cast<std::size_t>(n) * m, std::numeric_limits<double>::quiet_NaN());

            numTriangularTimesMatrix(packedS.data(), xRows.data(), result.data(), n, m);
            EXPECT_LE(maxAbsDifference(result, ref::rowMajor(l * x)), 1e-13 * n) << n << "x" << m;

            std::fill(result.begin(), result.end(), std::numeric_limits<double>::quiet_NaN());
            numSymmetricTimesMatrix(packedS.data(), xRows.data(), result.data(), n, m);
            EXPECT_LE(maxAbsDifference(result, ref::rowMajor(s * x)), 1e-13 * n) << n << "x" << m;
        }
    }
}

TEST(NumSymmetricProductElement, AgreesWithEigen)
{
    std::mt19937_64 generator(29);
    for (int n : {1, 2, 5, 9}) {
        ref::Matrix a = randomPositiveDefinite(n, generator);
        ref::Matrix b = randomPositiveDefinite(n, generator);
        std::vector<double> packedA = packLower(a);
        std::vector<double> packedB = packLower(b);
        ref::Matrix product = a * b;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                // Element (i, j) is the sum over k of A(i, k) B(k, j). As B is symmetric, that is
                // row i of A times row j of B, which is why both arguments point to row starts.
                double value = numSymmetricProductElement(packedA.data() + numPackedRowStart(i), i, packedB.data() + numPackedRowStart(j), j, n);
                EXPECT_LE(std::fabs(value - product(i, j)), 1e-13 * n * n) << n << " " << i << " " << j;
            }
        }
    }
}

TEST(NumTriangularColumnDot, AgreesWithEigen)
{
    std::mt19937_64 generator(31);
    for (int n : {1, 2, 7}) {
        ref::Matrix l = randomPositiveDefinite(n, generator).lowerTriangle();
        std::vector<double> packed = packLower(l);
        ref::Vector x = randomMatrix(n, 1, generator);
        ref::Vector expected = l.transpose() * x;
        for (int j = 0; j < n; ++j) {
            // The pointer starts at the diagonal, and the column then runs down through later
            // rows, whose distance grows by one each time: column 1 lies at indices 2, 4, 7.
            double value = numTriangularColumnDot(packed.data() + numPackedIndex(j, j), j, x.data(), n);
            EXPECT_LE(std::fabs(value - expected[j]), 1e-13 * n) << n << " " << j;
        }
        // The last column has a single element, so there is one product, no sum, and an exact
        // result.
        EXPECT_EQ(numTriangularColumnDot(packed.data() + numPackedIndex(n - 1, n - 1), n - 1, x.data(), n), l(n - 1, n - 1) * x[n - 1]);
    }
    EXPECT_EQ(numTriangularColumnDot(nullptr, 0, nullptr, 0), 0.0);
}

TEST(PackedConvention, Indices)
{
    EXPECT_EQ(numPackedIndex(0, 0), 0);
    EXPECT_EQ(numPackedIndex(3, 3), 3 * 6 / 2);  // diagonal of row i at i(i + 3)/2
    // Row 4 starts after 4 * 5 / 2 = 10 elements, and column 1 is one further.
    EXPECT_EQ(numPackedIndex(4, 1), 11);
    EXPECT_EQ(numPackedRowStart(5), 15);
    EXPECT_EQ(numPackedSize(9), 45);
}

}  // namespace
