// The two builds of the matrix variant functions compute the same values: the SWEEP
// operator, quadratic forms and products, the packed kernels with two builds, the
// positive-definite ridge and the eigen routines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "numeric/cholesky.h"
#include "numeric/eigen.h"
#include "numeric/packed_kernels.h"
#include "numeric/sweep.h"
#include "numeric/variants.h"
#include "tests/numeric/numeric_test_support.h"
#include "tests/numeric/packed_support.h"
#include "tests/support/variant_agreement.h"

namespace {

using Values = std::vector<double>;

// Sizes around the lane widths (2 and 4) and their blocks.
constexpr int SIZES[] = {1, 2, 3, 5, 8, 9, 17};

// The seed fixes the generator, so a given n and seed yield the same matrix on each run; callers
// copy the result to give both builds equal input.
Values packedPositiveDefinite(int n, uint64_t seed)
{
    std::mt19937_64 generator(seed);
    return packLower(randomPositiveDefinite(n, generator));
}

// The values lie in [-2, 2) with both signs, so sums over them can cancel; comparisons therefore
// need a magnitude taken from the terms and not from the result.
Values randomValues(size_t count, uint64_t seed)
{
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> value(-2.0, 2.0);
    Values v(count);
    for (double& x : v) x = value(generator);
    return v;
}

// The vector is taken by value, so the caller's signed input stays as it was and can still be
// passed to the kernels.
Values absolute(Values v)
{
    for (double& x : v) x = std::fabs(x);
    return v;
}

// The tests below call the full build directly or select it by feature word, so they may run only
// where the processor supports it. A skip in SetUp keeps the test body from starting at all.
class MatrixVariants : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    }
};

// The sweeps over k = 0 to n - 1 work in place on one matrix per build, each starting from the
// previous result. A difference at an early pivot is thus carried on, and one comparison after the
// last sweep is enough.
TEST_F(MatrixVariants, SweepsAreIdentical)
{
    struct Case {
        const char* name;
        double tol;
        int missingAt;  // packed index set missing, or -1
    };
    const Case cases[] = {{"all pivots", 1e-12, -1}, {"missing element", 1e-12, 0}, {"every pivot refused", 1e300, -1}};
    for (const Case& c : cases) {
        for (int n : SIZES) {
            Values g = packedPositiveDefinite(n, static_cast<uint64_t>(n));
            // The last packed element is the diagonal element of the last row. For n > 1 the
            // sweeps therefore start on pivots that were present at the outset; for n = 1 the
            // missing value is the only pivot.
            if (c.missingAt >= 0) g[static_cast<size_t>(numPackedSize(n) - 1)] = MISSING_DOT;
            // The copy is made after the missing value is set, so both builds start from identical
            // bits.
            Values f = g;
            std::string flagsG(static_cast<size_t>(n), NUM_UNSWEPT), flagsF = flagsG;
            // The builds take turns with this one scratch array; its contents are not compared.
            Values work(static_cast<size_t>(n));
            for (int k = 0; k < n; ++k) {
                generic::numSweep(g.data(), k, n, flagsG.data(), work.data(), c.tol);
                full::numSweep(f.data(), k, n, flagsF.data(), work.data(), c.tol);
            }
            // No sums: one rounding per element in both builds.
            EXPECT_TRUE(arraysAgree(g.data(), f.data(), g.size(), 0.0, 0.0)) << c.name << " n=" << n;
            // The flags are compared as well as the numbers, so the builds must also leave the
            // same record of which pivots were swept.
            EXPECT_EQ(flagsG, flagsF);
        }
    }
}

// Tolerances here scale with the sum of the absolute terms. The forms are sums that the builds may
// add in different orders, and where terms cancel, the rounding error follows the size of the
// terms, not that of the result.
TEST_F(MatrixVariants, QuadraticFormsAndProductElementsAgree)
{
    for (int n : SIZES) {
        const Values A = packedPositiveDefinite(n, 7u + static_cast<uint64_t>(n));
        const Values B = packedPositiveDefinite(n, 99u + static_cast<uint64_t>(n));
        for (int stride : {1, 3}) {
            // With stride 3 only x[0], x[3], ... up to x[3(n - 1)] belong to the form. The places
            // between hold other random values, so a kernel that ignored the stride would read the
            // wrong numbers.
            Values x = randomValues(static_cast<size_t>(n * stride), static_cast<uint64_t>(n * stride));
            // Against the double sum over the full matrix, in long double.
            long double reference = 0.0L;
            double magnitude = 0.0;
            for (int i = 0; i < n; ++i)
                for (int j = 0; j < n; ++j) {
                    // Only the lower triangle is stored, so an element above the diagonal is read
                    // from its mirror image: i = 1, j = 3 reads index (3, 1).
                    const double a = A[static_cast<size_t>(i >= j ? numPackedIndex(i, j) : numPackedIndex(j, i))];
                    const double term = x[static_cast<size_t>(i * stride)] * a * x[static_cast<size_t>(j * stride)];
                    reference += term;
                    magnitude += std::fabs(term);
                }
            const double g = generic::numQuadraticForm(x.data(), A.data(), n, stride);
            EXPECT_TRUE(buildsAgree(g, full::numQuadraticForm(x.data(), A.data(), n, stride), magnitude, 4)) << n;
            // The reference is tied to the generic build only; the check before it links the full
            // build to the same value. The allowance grows with n because the kernel's roundings
            // add up over longer sums, while the reference is summed in long double.
            EXPECT_TRUE(buildsAgree(g, static_cast<double>(reference), magnitude, 4.0 * n)) << n;
            // Element 0 is used at either stride and for n = 1 too, so the missing value enters
            // the form in every case.
            x[0] = MISSING_DOT;
            EXPECT_TRUE(buildsAgree(generic::numQuadraticForm(x.data(), A.data(), n, stride),
                                    full::numQuadraticForm(x.data(), A.data(), n, stride), 0.0));
        }
        for (int i = 0; i < n; ++i)
            for (int j = 0; j < n; ++j) {
                // The element is the sum over t of A(i,t) B(j,t), and this adds up the absolute
                // values of the same terms, mirroring the indices where t lies past the diagonal.
                double magnitude = 0.0;
                for (int t = 0; t < n; ++t)
                    magnitude += std::fabs(A[static_cast<size_t>(i >= t ? numPackedIndex(i, t) : numPackedIndex(t, i))] *
                                           B[static_cast<size_t>(j >= t ? numPackedIndex(j, t) : numPackedIndex(t, j))]);
                // The kernel gets the start of each packed row together with the row's number. The
                // pointer alone would not say where the stored row ends at the diagonal, after
                // which the elements have to come from later rows.
                const double* rowA = A.data() + numPackedRowStart(i);
                const double* rowB = B.data() + numPackedRowStart(j);
                EXPECT_TRUE(buildsAgree(generic::numSymmetricProductElement(rowA, i, rowB, j, n),
                                        full::numSymmetricProductElement(rowA, i, rowB, j, n), magnitude, 4))
                    << n << " " << i << " " << j;
            }
    }
}

// The zero tolerances leave no allowance for a different order of summation, unlike the quadratic
// forms above.
TEST_F(MatrixVariants, TriangularTimesMatrixIsIdentical)
{
    for (int n : SIZES) {
        for (int m : {1, 4, 7}) {
            const Values L = randomValues(static_cast<size_t>(numPackedSize(n)), 5u + static_cast<uint64_t>(n));
            Values X = randomValues(static_cast<size_t>(n * m), 11u + static_cast<uint64_t>(m));
            // A missing value in the last element puts its propagation under the same exact
            // comparison as the ordinary numbers; with n = m = 1 it is the whole input.
            X[static_cast<size_t>(n * m - 1)] = MISSING_DOT;
            Values g(static_cast<size_t>(n * m)), f(g.size());
            generic::numTriangularTimesMatrix(L.data(), X.data(), g.data(), n, m);
            full::numTriangularTimesMatrix(L.data(), X.data(), f.data(), n, m);
            EXPECT_TRUE(arraysAgree(g.data(), f.data(), g.size(), 0.0, 0.0)) << n << "x" << m;
        }
    }
}

// The packed kernels with two builds, each run by both builds on the same inputs; the
// magnitude is the generic result on the absolute values of the inputs.
TEST_F(MatrixVariants, PackedKernelsAgree)
{
    for (int n : SIZES) {
        const size_t packed = static_cast<size_t>(numPackedSize(n));
        const Values S = packedPositiveDefinite(n, 3u + static_cast<uint64_t>(n));
        const Values L = randomValues(packed, 13u + static_cast<uint64_t>(n));
        // One value past the n x n block: the column dot below starts one place in.
        const Values D = randomValues(static_cast<size_t>(n * n) + 1, 17u + static_cast<uint64_t>(n));
        // The length 3n serves the strided calls below: at stride 3 the last element read is 3(n -
        // 1).
        const Values x = randomValues(static_cast<size_t>(3 * n), 19u + static_cast<uint64_t>(n));
        const Values y = randomValues(static_cast<size_t>(n), 23u + static_cast<uint64_t>(n));
        const int rows = 3;
        const Values X = randomValues(static_cast<size_t>(rows * n), 29u + static_cast<uint64_t>(n));
        std::vector<uint32_t> profile(static_cast<size_t>(n));
        // The row counts for n = 5 are 1, 1, 2, 2, 3. They never exceed i + 1, so each stays
        // within the stored part of its row of the lower triangle.
        for (int i = 0; i < n; ++i) profile[static_cast<size_t>(i)] = static_cast<uint32_t>(1 + i / 2);
        // With all signs removed nothing cancels, so the generic kernel run on these copies
        // returns the sum of the absolute terms, the scale against which rounding differences are
        // judged.
        const Values aS = absolute(S), aL = absolute(L), aD = absolute(D), ax = absolute(x), ay = absolute(y),
                     aX = absolute(X);

        EXPECT_TRUE(buildsAgree(generic::numTraceOfProduct(S.data(), L.data(), n),
                                full::numTraceOfProduct(S.data(), L.data(), n),
                                generic::numTraceOfProduct(aS.data(), aL.data(), n)));
        for (int stride : {1, 3}) {
            EXPECT_TRUE(buildsAgree(generic::numDenseQuadraticForm(x.data(), D.data(), n, stride),
                                    full::numDenseQuadraticForm(x.data(), D.data(), n, stride),
                                    generic::numDenseQuadraticForm(ax.data(), aD.data(), n, stride)));
        }
        EXPECT_TRUE(buildsAgree(generic::numTraceCongruence(D.data(), S.data(), n, n),
                                full::numTraceCongruence(D.data(), S.data(), n, n),
                                generic::numTraceCongruence(aD.data(), aS.data(), n, n)));
        EXPECT_TRUE(buildsAgree(generic::numBilinearForm(x.data(), y.data(), S.data(), static_cast<uint32_t>(n)),
                                full::numBilinearForm(x.data(), y.data(), S.data(), static_cast<uint32_t>(n)),
                                generic::numBilinearForm(ax.data(), ay.data(), aS.data(), static_cast<uint32_t>(n))));
        // The second column ends at index 1 + (n - 1)n. For n = 1 that is 1, the extra value of D;
        // for n = 2 it is 3, still inside the block.
        EXPECT_TRUE(buildsAgree(generic::numColumnDot(D.data(), D.data() + 1, n, n),
                                full::numColumnDot(D.data(), D.data() + 1, n, n),
                                generic::numColumnDot(aD.data(), aD.data() + 1, n, n), 0.0));
        // The two strides differ except at n = 3, so a kernel that swapped them would read other
        // elements.
        EXPECT_TRUE(buildsAgree(generic::numDotTwoStrides(x.data(), D.data(), n, 3, n),
                                full::numDotTwoStrides(x.data(), D.data(), n, 3, n), 0.0, 0.0));

        const uint32_t* profiles[] = {nullptr, profile.data()};
        for (const uint32_t* rowCount : profiles) {
            // The congruence overwrites its second argument, so each run needs its own copy of S,
            // the absolute one included. The scratch array is shared because the runs follow one
            // another.
            Values g = S, f = S, gAbs = aS, work(static_cast<size_t>(n * n));
            generic::numCongruenceLowerProfile(L.data(), g.data(), n, work.data(), rowCount);
            full::numCongruenceLowerProfile(L.data(), f.data(), n, work.data(), rowCount);
            generic::numCongruenceLowerProfile(aL.data(), gAbs.data(), n, work.data(), rowCount);
            // One magnitude, the largest element of the absolute result, serves the whole
            // triangle; small elements are not held to their own relative error.
            EXPECT_TRUE(arraysAgree(g.data(), f.data(), packed, largestMagnitude(gAbs.data(), packed))) << n;
        }
        {
            Values g = S, f = S, gAbs = aS, work(static_cast<size_t>(n * n));
            generic::numCongruenceLower(L.data(), g.data(), n, work.data());
            full::numCongruenceLower(L.data(), f.data(), n, work.data());
            generic::numCongruenceLower(aL.data(), gAbs.data(), n, work.data());
            EXPECT_TRUE(arraysAgree(g.data(), f.data(), packed, largestMagnitude(gAbs.data(), packed))) << n;
        }
        for (int a : {0, 2}) {
            const size_t outer = static_cast<size_t>(numPackedSize(rows));
            // The targets start at 1 and not 0, so the builds must also treat the previous
            // contents alike. The absolute run starts at 1 too, which brings that starting value
            // into the magnitude.
            Values g(outer, 1.0), f(outer, 1.0), gAbs(outer, 1.0);
            generic::numOuterCongruence(X.data(), S.data(), g.data(), rows, static_cast<uint32_t>(n), a);
            full::numOuterCongruence(X.data(), S.data(), f.data(), rows, static_cast<uint32_t>(n), a);
            generic::numOuterCongruence(aX.data(), aS.data(), gAbs.data(), rows, static_cast<uint32_t>(n), a);
            EXPECT_TRUE(arraysAgree(g.data(), f.data(), outer, largestMagnitude(gAbs.data(), outer))) << n;
        }
        {
            // The products are added to what is already there; starting at 0.5 would expose a
            // build that overwrote the target instead.
            Values g(packed, 0.5), f(packed, 0.5);
            generic::numAccumulateCrossProducts(X.data(), rows, n, g.data());
            full::numAccumulateCrossProducts(X.data(), rows, n, f.data());
            EXPECT_TRUE(arraysAgree(g.data(), f.data(), packed, 0.0, 0.0)) << n;
        }
    }
}

TEST_F(MatrixVariants, RidgesAreIdentical)
{
    struct Case {
        const char* name;
        bool definite;
        bool missing;
    };
    const Case cases[] = {{"definite", true, false}, {"indefinite", false, false}, {"missing element", false, true}};
    for (const Case& c : cases) {
        for (int n : SIZES) {
            std::mt19937_64 generator(static_cast<uint64_t>(n) + 41u);
            Values g = packLower(c.definite ? randomPositiveDefinite(n, generator) : ref::randomSymmetric(n, generator));
            // Element 0 is the first diagonal element and exists for every n.
            if (c.missing) g[0] = MISSING_DOT;
            Values f = g;
            // Both builds draw on this one pool, so the count of live allocations at the end
            // covers the two of them, for definite, indefinite and missing input alike.
            packed::CountingPool pool;
            const double rg = generic::numRidgeForPositiveDefinite(pool.pool(), g.data(), n, 1e-6);
            const double rf = full::numRidgeForPositiveDefinite(pool.pool(), f.data(), n, 1e-6);
            EXPECT_TRUE(buildsAgree(rg, rf, 0.0, 0.0)) << c.name << " n=" << n;
            // The matrix is passed as writable, so its contents after the call are compared along
            // with the returned ridge.
            EXPECT_TRUE(arraysAgree(g.data(), f.data(), g.size(), 0.0, 0.0)) << c.name << " n=" << n;
            if (c.definite) {
                // A matrix that is already positive definite needs no ridge, so the result must be
                // exactly 0. Checking the generic result is enough, since the full one was
                // compared with it above.
                EXPECT_EQ(rg, 0.0);
            }
            if (c.missing) {
                EXPECT_TRUE(engIsMissing(rg));
            }
            EXPECT_EQ(pool.live, 0);
        }
    }
}

// The eigen driver runs the tridiagonalization, the inverse iteration, the cluster basis
// and the sign pass of the build the word chooses.
TEST_F(MatrixVariants, EigenRoutinesAgree)
{
    struct Case {
        const char* name;
        std::vector<double> eigenvalues;  // empty: a random symmetric matrix
    };
    // The repeated eigenvalues are the hard cases: any orthonormal basis of their space is a valid
    // answer. With five equal eigenvalues the matrix is twice the identity up to rounding, and the
    // whole basis is open to choice.
    const Case cases[] = {
        {"random", {}},
        {"triple cluster", {3.0, 3.0, 3.0, 1.0, 0.5, -2.0}},
        {"all equal", {2.0, 2.0, 2.0, 2.0, 2.0}},
        {"spread", {1e3, 10.0, 1.0, 0.1, 1e-3, -5.0, 7.0, 0.0, 2.0}},
    };
    for (const Case& c : cases) {
        std::mt19937_64 generator(2024);
        const int n = c.eigenvalues.empty() ? 11 : static_cast<int>(c.eigenvalues.size());
        ref::Matrix M;
        if (c.eigenvalues.empty()) {
            M = ref::randomSymmetric(n, generator);
        } else {
            ref::Vector values(n, 1);
            for (int i = 0; i < n; ++i) values(i, 0) = c.eigenvalues[static_cast<size_t>(i)];
            M = ref::withEigenvalues(values, generator);
        }
        const Values A = packLower(M);
        const size_t un = static_cast<size_t>(n);
        struct Run {
            Values values, vectors, tridiagonal;
            int code;
        };
        // The routines are called here without a build's namespace, and the feature word in force
        // during the call selects the build. The scope object must therefore outlive both calls.
        auto run = [&](uint32_t word) {
            FeatureWordScope scope(word);
            Run r{Values(un), Values(un * un), Values(3 * un), 0};
            Values destroyed = A, work(9 * un);
            r.code = numSymmetricEigen(n, destroyed.data(), r.values.data(), n, r.vectors.data(), work.data());
            // The driver has used up its copy of the matrix, so the separate tridiagonalization
            // needs a fresh one.
            Values again = A;
            numTridiagonalize(n, again.data(), r.tridiagonal.data());
            return r;
        };
        const Run g = run(ENG_CPU_SSE2 | ENG_CPU_SSE3);
        const Run f = run(ENG_CPU_FULL_VECTOR_SET);
        // The largest element times n bounds the row sums, and so the size of every eigenvalue.
        // Errors are measured against this and not against each eigenvalue: in the spread case 0
        // and 1e-3 stand beside 1e3, and a relative test on them would be far too strict.
        const double norm = largestMagnitude(A.data(), A.size()) * n;
        EXPECT_EQ(g.code, f.code) << c.name;
        EXPECT_TRUE(arraysAgree(g.tridiagonal.data(), f.tridiagonal.data(), 2 * un, norm, 64)) << c.name;
        EXPECT_TRUE(arraysAgree(g.values.data(), f.values.data(), un, norm, 64)) << c.name;
        // Unit vectors; in a cluster the echelon basis fixes them.
        EXPECT_TRUE(arraysAgree(g.vectors.data(), f.vectors.data(), un * un, 1.0, 1e4)) << c.name;
    }
}

}  // namespace
