/*
 * Checks three routines on matrices packed as the rows of their lower triangle: Cholesky
 * factorisation, inversion of a lower triangular matrix, and the search for a ridge that makes a
 * symmetric matrix positive definite. Small cases have hand-worked answers; larger ones are built
 * dense from seeded random numbers, packed, run through the routine and compared with a dense
 * reference. Failure cases also pin what the caller's arrays hold afterwards. Several ridge tests
 * read the floating-point exception flags, state shared by the whole thread, so they clear the
 * flags first and read them before doing other arithmetic.
 */
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <cstring>
#include <vector>

#include "host/missing.h"
#include "numeric/cholesky.h"
#include "numeric/eigen.h"
#include "packed_support.h"

using packed::Matrix;
using packed::Vector;

namespace {

constexpr double TOL = NUM_DEFAULT_PIVOT_TOLERANCE;

bool sameBits(const std::vector<double>& a, const std::vector<double>& b)
{
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Applied to the diagonal of a factor L and doubled, this gives log det(L L'), since the
// determinant is the squared product of that diagonal.
double sumOfLogs(const Vector& v)
{
    double sum = 0.0;
    for (int i = 0; i < v.rows(); ++i) sum += std::log(v[i]);
    return sum;
}

TEST(CholeskyPacked, TwoByTwoInPlace)
{
    packed::CountingPool pool;
    // The packed form of [[4, 2], [2, 2]]. The factor is sqrt(4) = 2, 2/2 = 1 and sqrt(2 - 1*1) =
    // 1, so the log-determinant is 2 (log 2 + log 1) = log 4.
    std::vector<double> A{4.0, 2.0, 2.0}, scratch(2);
    double logDet = -1.0;
    EXPECT_EQ(numCholeskyPacked(pool.pool(), TOL, A.data(), 2, scratch.data(), &logDet, true), 2);
    EXPECT_EQ(A, (std::vector<double>{2.0, 1.0, 1.0}));
    EXPECT_DOUBLE_EQ(logDet, std::log(4.0));
    EXPECT_EQ(pool.live, 0);
}

TEST(CholeskyPacked, RandomPositiveDefiniteMatchesEigen)
{
    std::mt19937_64 rng(11);
    for (int n : {1, 3, 8, 25}) {
        const Matrix B = randomMatrix(n, n, rng);
        // Adding the identity puts every eigenvalue at 1 or above, up to rounding, so the matrix
        // has full rank and the returned rank must be n.
        const Matrix M = B * B.transpose() + Matrix::identity(n);
        const Matrix expectedL = ref::choleskyLower(M);
        const double expectedLogDet = 2.0 * sumOfLogs(expectedL.diagonal());

        packed::CountingPool pool;
        // Both modes must give the same rank and log-determinant; they differ in whether the
        // factor replaces A or A keeps its exact bits.
        for (bool inPlace : {true, false}) {
            std::vector<double> A = packLower(M);
            const std::vector<double> original = A;
            std::vector<double> scratch(n);
            double logDet = 0.0;
            ASSERT_EQ(numCholeskyPacked(pool.pool(), TOL, A.data(), n, scratch.data(), &logDet, inPlace), n);
            EXPECT_NEAR(logDet, expectedLogDet, 1e-12 * n);
            if (inPlace) {
                EXPECT_LE((packed::lower(A, n) - expectedL).norm(), 1e-12 * n) << n;
            } else {
                EXPECT_TRUE(sameBits(A, original)) << n;
            }
            // In both modes scratch ends up holding the diagonal of the input, unrounded, so exact
            // equality is right here.
            for (int i = 0; i < n; ++i) EXPECT_EQ(scratch[i], M(i, i));
        }
        EXPECT_EQ(pool.live, 0);
    }
}

// Row and column 2 repeat row and column 1: rank 5, a zero column 2 in the factor,
// and the log-determinant of the matrix without row and column 2.
TEST(CholeskyPacked, SemiDefiniteRepeatedRow)
{
    std::mt19937_64 rng(3);
    Matrix G = randomMatrix(6, 6, rng);
    // Equal rows in G give equal rows and columns in G G', which makes row 2 of M depend on row 1.
    G.setRow(2, G.row(1));
    const Matrix M = G * G.transpose();

    std::vector<int> keep{0, 1, 3, 4, 5};
    Matrix reduced(5, 5);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 5; ++j) reduced(i, j) = M(keep[i], keep[j]);
    const Matrix reducedL = ref::choleskyLower(reduced);
    const double expectedLogDet = 2.0 * sumOfLogs(reducedL.diagonal());

    packed::CountingPool pool;
    for (bool inPlace : {true, false}) {
        std::vector<double> A = packLower(M);
        std::vector<double> scratch(6);
        double logDet = 0.0;
        EXPECT_EQ(numCholeskyPacked(pool.pool(), TOL, A.data(), 6, scratch.data(), &logDet, inPlace), 5);
        EXPECT_NEAR(logDet, expectedLogDet, 1e-10);
        // Only the in-place call leaves a factor in A to inspect.
        if (!inPlace) continue;
        const Matrix L = packed::lower(A, 6);
        // The dependent pivot is zero only up to rounding, yet the factor must hold exact zeros in
        // the whole column. The product checked below still rebuilds M, because that column had
        // nothing left to contribute.
        EXPECT_EQ(L(2, 2), 0.0);
        for (int i = 3; i < 6; ++i) EXPECT_EQ(L(i, 2), 0.0) << i;
        EXPECT_LE((L * L.transpose() - M).norm(), 1e-12 * M.norm());
    }
    EXPECT_EQ(pool.live, 0);
}

TEST(CholeskyPacked, ZeroRowAndColumn)
{
    // Row 1 is skipped with a zero column. The last pivot is sqrt(5 - 1*1) = 2, so the
    // log-determinant is 2 (log 2 + log 2) = log 16.
    const Matrix M(3, 3, {4.0, 0.0, 2.0, 0.0, 0.0, 0.0, 2.0, 0.0, 5.0});
    std::vector<double> A = packLower(M), scratch(3);
    double logDet = 0.0;
    packed::CountingPool pool;
    EXPECT_EQ(numCholeskyPacked(pool.pool(), TOL, A.data(), 3, scratch.data(), &logDet, true), 2);
    EXPECT_EQ(A, (std::vector<double>{2.0, 0.0, 0.0, 1.0, 0.0, 2.0}));
    EXPECT_DOUBLE_EQ(logDet, std::log(16.0));
}

// With a negative tolerance a zero pivot counts toward the rank; the log-determinant
// stays that of the nonzero pivots (here 2 log 2) and raises no fault.
TEST(CholeskyPacked, ZeroPivotUnderNegativeTolerance)
{
    for (bool inPlace : {true, false}) {
        // The second pivot is exactly 1 - 1*1 = 0, so no rounding blurs the case.
        std::vector<double> A{4.0, 2.0, 1.0}, scratch(2);
        double logDet = 0.0;
        packed::CountingPool pool;
        // Neither a rank nor the -1 of a failed copy, so a call that never finished would show.
        int rank = -2;
        const auto factor = [&] { rank = numCholeskyPacked(pool.pool(), -TOL, A.data(), 2, scratch.data(), &logDet, inPlace); };
        EXPECT_EQ(faultCodeOf(factor), 0u);
        EXPECT_EQ(rank, 2);
        EXPECT_DOUBLE_EQ(logDet, std::log(4.0));
        EXPECT_EQ(pool.live, 0);
    }
}

TEST(CholeskyPacked, EmptyMatrixAndFailedCopy)
{
    packed::CountingPool pool;
    double logDet = 5.0;
    // With n = 0 null arrays are accepted, and the log-determinant is 0, the logarithm of an empty
    // product.
    EXPECT_EQ(numCholeskyPacked(pool.pool(), TOL, nullptr, 0, nullptr, &logDet, false), 0);
    EXPECT_EQ(logDet, 0.0);

    std::vector<double> A{4.0, 2.0, 2.0}, scratch(2, -7.0);
    // Factoring out of place needs a working copy. When its allocation fails the result is -1, and
    // logDet, A and scratch must keep the values set here.
    pool.failAfter = 0;
    logDet = 5.0;
    EXPECT_EQ(numCholeskyPacked(pool.pool(), TOL, A.data(), 2, scratch.data(), &logDet, false), -1);
    EXPECT_EQ(logDet, 5.0);
    EXPECT_EQ(A, (std::vector<double>{4.0, 2.0, 2.0}));
    EXPECT_EQ(scratch, (std::vector<double>{-7.0, -7.0}));
    EXPECT_EQ(pool.live, 0);
}

TEST(InvertPacked, SmallExamples)
{
    std::vector<double> work(3);
    // For [[2, 0], [1, 4]] the inverse has 1/2 and 1/4 on the diagonal and -1/(2*4) = -0.125 below
    // it.
    std::vector<double> L{2.0, 1.0, 4.0};
    EXPECT_EQ(numInvertPacked(TOL, L.data(), 2, work.data()), 0);
    EXPECT_EQ(L, (std::vector<double>{0.5, -0.125, 0.25}));

    // The diagonal is 2, 1e-13, 5. Column 0 is already scaled by 1/2 (1 to 0.5, 3 to 1.5) when the
    // second pivot is refused, so after -1 the array is a mixture and no longer the input.
    std::vector<double> singular{2.0, 1.0, 1e-13, 3.0, 4.0, 5.0};
    EXPECT_EQ(numInvertPacked(TOL, singular.data(), 3, work.data()), -1);
    EXPECT_EQ(singular, (std::vector<double>{0.5, 0.5, 1e-13, 1.5, 4.0, 5.0}));

    EXPECT_EQ(numInvertPacked(TOL, nullptr, 0, nullptr), 0);
}

TEST(InvertPacked, RandomLowerTriangularMatchesEigen)
{
    std::mt19937_64 rng(17);
    for (int n : {1, 4, 13}) {
        Matrix L = randomMatrix(n, n, rng).lowerTriangle();
        for (int i = 0; i < n; ++i) L(i, i) += 2.0;
        std::vector<double> P = packLower(L), work(n);
        ASSERT_EQ(numInvertPacked(TOL, P.data(), n, work.data()), 0);
        EXPECT_LE((packed::lower(P, n) - L.inverse()).norm(), 1e-13 * n) << n;
    }
}

TEST(RidgeForPositiveDefinite, NegativeScalar)
{
    packed::CountingPool pool;
    // Ten rounds reach only 1e-6 (4^10 - 1)/3 = 0.349525, short of 0.376, so an eleventh is
    // needed.
    std::vector<double> A{-0.376};
    const double ridge = numRidgeForPositiveDefinite(pool.pool(), A.data(), 1, NUM_RIDGE_START);
    // Eleven rounds: 1e-6 (4^11 - 1)/3 = 1.398101, widened by 5%.
    EXPECT_NEAR(ridge, 1.46800605, 1e-12);
    EXPECT_EQ(A[0], -0.376 + ridge);
    EXPECT_EQ(pool.live, 0);
}

TEST(RidgeForPositiveDefinite, PositiveDefiniteIsLeftAlone)
{
    std::mt19937_64 rng(23);
    const Matrix B = randomMatrix(6, 6, rng);
    // The smallest eigenvalue is about 0.1 or more, so no shift is needed: the result is exactly 0
    // and A is not rewritten.
    std::vector<double> A = packLower(B * B.transpose() + 0.1 * Matrix::identity(6));
    const std::vector<double> original = A;
    packed::CountingPool pool;
    EXPECT_EQ(numRidgeForPositiveDefinite(pool.pool(), A.data(), 6, NUM_RIDGE_START), 0.0);
    EXPECT_TRUE(sameBits(A, original));
    EXPECT_EQ(pool.live, 0);
}

// The ridge is the first rung of the ladder that makes the matrix definite: the rung
// before it leaves the smallest eigenvalue at or below about zero.
TEST(RidgeForPositiveDefinite, IndefiniteMatrixBecomesDefinite)
{
    std::mt19937_64 rng(29);
    for (int n : {2, 5, 12}) {
        const Matrix M = packed::randomSymmetric(n, rng) - 0.5 * Matrix::identity(n);
        // The reference eigenvalues are in descending order, so the last is the smallest. The
        // assertion below confirms that this matrix really needs a ridge.
        const double smallest = ref::symmetricEigen(M).values[n - 1];
        ASSERT_LT(smallest, 0.0);
        std::vector<double> A = packLower(M);
        packed::CountingPool pool;
        const double ridge = numRidgeForPositiveDefinite(pool.pool(), A.data(), n, NUM_RIDGE_START);
        ASSERT_FALSE(engIsMissing(ridge));
        // Takes off the 5% widening to recover the total shift at which the search stopped.
        const double total = ridge / 1.05;
        // Solves total = start (4^k - 1)/3 for k, the number of rounds; a total on the ladder
        // gives a whole number.
        const double rounds = std::log2(3.0 * total / NUM_RIDGE_START + 1.0) / 2.0;
        EXPECT_NEAR(rounds, std::round(rounds), 1e-9);
        EXPECT_GT(smallest + total, 0.0);
        // Each total is four times the one before plus the start, so (total - start)/4 is the
        // previous rung: (1.398101 - 1e-6)/4 = 0.349525.
        EXPECT_LE(smallest + (total - NUM_RIDGE_START) / 4.0, 1e-6);
        // Only the diagonal may change, and by the full widened ridge.
        EXPECT_LE((unpackSymmetric(A, n) - M - ridge * Matrix::identity(n)).norm(), 1e-15 * n);
        EXPECT_EQ(pool.live, 0);
    }
}

// A missing element must never pass for positive definite: the search gives up.
TEST(RidgeForPositiveDefinite, MissingElementGivesUp)
{
    // Positions 0 and 2 lie on the diagonal, 1 and 4 below it.
    for (int position : {0, 1, 2, 4}) {
        std::vector<double> A{2.0, 0.5, 3.0, 0.1, 0.2, 4.0};
        A[position] = MISSING_DOT;
        const std::vector<double> original = A;
        packed::CountingPool pool;
        EXPECT_TRUE(engIsMissing(numRidgeForPositiveDefinite(pool.pool(), A.data(), 3, NUM_RIDGE_START))) << position;
        EXPECT_TRUE(sameBits(A, original));
        EXPECT_EQ(pool.live, 0);
    }
}

// A huge off-diagonal element over the small shifts of the first rungs overflows in
// the trials; the ridge found leaves the caller's flags as they were, those the caller
// had raised included (the rounding of the ridge itself may add the inexact flag). The
// matrix [[0, h], [h, 0]] has the eigenvalues +-h, so the ridge is the first rung whose
// total passes h.
TEST(RidgeForPositiveDefinite, OverflowingTrialsLeaveTheCallersFlags)
{
    constexpr double h = 1e200;
    for (const int callerFlags : {0, FE_DIVBYZERO, FE_INEXACT | FE_UNDERFLOW}) {
        std::vector<double> A{0.0, h, 0.0};
        packed::CountingPool pool;
        std::feclearexcept(FE_ALL_EXCEPT);
        std::feraiseexcept(callerFlags);
        const double ridge = numRidgeForPositiveDefinite(pool.pool(), A.data(), 2, NUM_RIDGE_START);
        // Read straight after the call, since the logarithms and divisions below could raise flags
        // of their own. Inexact is masked on both sides.
        EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT & ~FE_INEXACT), callerFlags & ~FE_INEXACT) << callerFlags;
        std::feclearexcept(FE_ALL_EXCEPT);
        ASSERT_FALSE(engIsMissing(ridge));
        const double total = ridge / 1.05;
        const double rounds = std::log2(3.0 * total / NUM_RIDGE_START + 1.0) / 2.0;
        EXPECT_NEAR(rounds, std::round(rounds), 1e-9);
        EXPECT_GT(total, h);
        EXPECT_LE((total - NUM_RIDGE_START) / 4.0, h);
        EXPECT_EQ(A[0], ridge);
        EXPECT_EQ(A[2], ridge);
        EXPECT_EQ(pool.live, 0);
    }
}

// Overflows of the function's own work stay raised, those of its trials do not. The
// diagonal matrix diag(1.7e308, -1e307) needs a ridge above 1e307, and 1.7e308 plus
// such a ridge passes the largest double: the addition to A overflows.
TEST(RidgeForPositiveDefinite, AnOverflowingRidgeLeavesTheOverflowRaised)
{
    std::vector<double> A{1.7e308, 0.0, -1e307};
    packed::CountingPool pool;
    std::feclearexcept(FE_ALL_EXCEPT);
    const double ridge = numRidgeForPositiveDefinite(pool.pool(), A.data(), 2, NUM_RIDGE_START);
    // Saved before the assertions, whose own arithmetic could alter the flags.
    const int raised = std::fetestexcept(FE_OVERFLOW);
    std::feclearexcept(FE_ALL_EXCEPT);
    ASSERT_FALSE(engIsMissing(ridge));
    EXPECT_GT(ridge, 1e307);
    // An infinite diagonal element is not reported as a failure: the ridge itself is finite and is
    // still returned.
    EXPECT_EQ(A[0], INFINITY);
    EXPECT_EQ(A[2], -1e307 + ridge);
    EXPECT_NE(raised, 0);
    EXPECT_EQ(pool.live, 0);
}

// A reduction to tridiagonal form that overflows: its overflow stays raised, whatever
// the search then finds; the caller's flags stay raised as well.
TEST(RidgeForPositiveDefinite, AnOverflowingReductionLeavesTheOverflowRaised)
{
    constexpr double h = 1.5e308;
    const std::vector<double> original{1.0, h, 1.0, h, h, 1.0};
    std::vector<double> reduced = original;
    std::vector<double> work(3 * 3);
    std::feclearexcept(FE_ALL_EXCEPT);
    // Runs the reduction alone on a copy to prove that it overflows for this matrix; otherwise the
    // check after the search would show nothing.
    numTridiagonalize(3, reduced.data(), work.data());
    const int reductionOverflows = std::fetestexcept(FE_OVERFLOW);
    std::feclearexcept(FE_ALL_EXCEPT);
    ASSERT_NE(reductionOverflows, 0);

    std::vector<double> A = original;
    packed::CountingPool pool;
    std::feraiseexcept(FE_INEXACT);
    // The result is ignored on purpose: only the flags are pinned here, not what the search finds.
    numRidgeForPositiveDefinite(pool.pool(), A.data(), 3, NUM_RIDGE_START);
    const int raised = std::fetestexcept(FE_OVERFLOW | FE_INEXACT);
    std::feclearexcept(FE_ALL_EXCEPT);
    EXPECT_EQ(raised, FE_OVERFLOW | FE_INEXACT);
    EXPECT_EQ(pool.live, 0);
}

TEST(RidgeForPositiveDefinite, SearchesThatCannotEnd)
{
    // Each case must return missing and leave A alone. For -1.7e308 the rungs step from about
    // 6.3e307 to beyond the largest double, so none is large enough. The tiny start is the
    // smallest positive double, and a quarter of it rounds to 0. An empty matrix also yields
    // missing, not a ridge of 0.
    struct Case {
        const char* what;
        double element;
        int n;
        double start;
    } cases[] = {
        {"infinite negative element", -INFINITY, 1, NUM_RIDGE_START},
        {"huge negative element", -1.7e308, 1, NUM_RIDGE_START},
        {"zero start", -1.0, 1, 0.0},
        {"negative start", -1.0, 1, -1e-6},
        {"not-a-number start", -1.0, 1, NAN},
        {"infinite start", -1.0, 1, INFINITY},
        {"start vanishing when quartered", -1.0, 1, 4.9406564584124654e-324},
        {"empty matrix", -1.0, 0, NUM_RIDGE_START},
    };
    for (const Case& c : cases) {
        std::vector<double> A{c.element};
        packed::CountingPool pool;
        EXPECT_TRUE(engIsMissing(numRidgeForPositiveDefinite(pool.pool(), A.data(), c.n, c.start))) << c.what;
        EXPECT_TRUE(c.element != c.element || A[0] == c.element) << c.what;
        EXPECT_EQ(pool.live, 0) << c.what;
    }
}

TEST(RidgeForPositiveDefinite, FailedAllocation)
{
    std::vector<double> A{-1.0};
    packed::CountingPool pool;
    // Even a 1 by 1 search allocates. Failure gives the same missing result as a search that gives
    // up, so callers cannot tell the two apart by the return value.
    pool.failAfter = 0;
    EXPECT_TRUE(engIsMissing(numRidgeForPositiveDefinite(pool.pool(), A.data(), 1, NUM_RIDGE_START)));
    EXPECT_EQ(A[0], -1.0);
}

}  // namespace
