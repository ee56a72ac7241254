#include <bit>
#include <cmath>
#include <gtest/gtest.h>

#include <numbers>
#include <vector>

#include "numeric/eigen.h"
#include "packed_support.h"

using packed::Matrix;
using packed::Vector;

namespace {

struct EigenResult {
    int code;
    std::vector<double> values;
    std::vector<double> vectors;
    std::vector<double> work;
    std::vector<double> destroyed;
    int n;

    Vector vector(int r) const { return Vector::column(vectors.data() + static_cast<size_t>(r) * n, n); }
    const int* tags() const { return reinterpret_cast<const int*>(work.data() + 3 * n); }
};

EigenResult decompose(const Matrix& M, int m)
{
    const int n = static_cast<int>(M.rows());
    EigenResult r{0, std::vector<double>(n), std::vector<double>(static_cast<size_t>(m) * n),
                  std::vector<double>(9 * static_cast<size_t>(n)), packLower(M), n};
    r.code = numSymmetricEigen(n, r.destroyed.data(), r.values.data(), m, m > 0 ? r.vectors.data() : nullptr,
                               r.work.data());
    return r;
}

// Eigenvalues of tridiag(-1, 2, -1) in descending order: 2 - 2 cos(k pi/(n+1)), k = n..1.
std::vector<double> secondDifferenceEigenvalues(int n)
{
    std::vector<double> v(n);
    for (int r = 0; r < n; ++r) v[r] = 2.0 - 2.0 * std::cos((n - r) * std::numbers::pi / (n + 1));
    return v;
}

Matrix secondDifference(int n)
{
    Matrix M = Matrix::zero(n, n);
    for (int i = 0; i < n; ++i) {
        M(i, i) = 2.0;
        if (i > 0) M(i, i - 1) = M(i - 1, i) = -1.0;
    }
    return M;
}

// Every vector: unit length, M v = lambda v, and the sign rule (sum of the elements
// positive unless it is about zero).
void expectEigenpairs(const Matrix& M, const EigenResult& r, int m, double tolerance)
{
    const double scale = std::max(1.0, M.norm());
    for (int k = 0; k < m; ++k) {
        const Vector v = r.vector(k);
        EXPECT_NEAR(v.norm(), 1.0, 1e-12) << "vector " << k;
        EXPECT_LE((M * v - r.values[k] * v).norm(), tolerance * scale) << "vector " << k;
        const double sum = v.sum();
        if (std::fabs(sum) >= 1.053671212772351e-8) {
            EXPECT_GT(sum, 0.0) << "vector " << k;
        }
    }
}

TEST(SymmetricEigenvalues, SecondDifferenceMatchesClosedForm)
{
    for (int n : {2, 3, 7, 20, 64}) {
        const EigenResult r = decompose(secondDifference(n), 0);
        ASSERT_EQ(r.code, EIGEN_OK) << n;
        const std::vector<double> expected = secondDifferenceEigenvalues(n);
        for (int k = 0; k < n; ++k) EXPECT_NEAR(r.values[k], expected[k], 4e-15 * n) << "n=" << n << " k=" << k;
    }
}

TEST(SymmetricEigenvalues, RandomMatricesMatchEigen)
{
    std::mt19937_64 rng(101);
    for (int n : {1, 2, 3, 5, 12, 40}) {
        const Matrix M = packed::randomSymmetric(n, rng);
        const EigenResult r = decompose(M, n);
        ASSERT_EQ(r.code, EIGEN_OK) << n;
        const ref::SymmetricEigen reference = ref::symmetricEigen(M);
        for (int k = 0; k < n; ++k) EXPECT_NEAR(r.values[k], reference.values[k], 1e-13 * n) << "n=" << n << " k=" << k;
        expectEigenpairs(M, r, n, 1e-13 * n);
        // Distinct eigenvalues: the vectors agree with the reference up to sign.
        for (int k = 0; k < n; ++k) EXPECT_NEAR(std::fabs(r.vector(k).dot(reference.vectors.col(k))), 1.0, 1e-10) << n;
    }
}

TEST(SymmetricEigenvalues, LargestEigenvectorOnly)
{
    std::mt19937_64 rng(7);
    const Matrix M = packed::randomSymmetric(15, rng);
    const EigenResult r = decompose(M, 1);
    ASSERT_EQ(r.code, EIGEN_OK);
    EXPECT_NEAR(r.values[0], ref::symmetricEigen(M).values[0], 1e-13);
    expectEigenpairs(M, r, 1, 1e-12);
}

TEST(SymmetricEigenvalues, OneByOne)
{
    std::vector<double> A{-3.25};
    double value = 0.0, vector = 0.0;
    std::vector<double> work(9);
    EXPECT_EQ(numSymmetricEigen(1, A.data(), &value, 1, &vector, work.data()), EIGEN_OK);
    EXPECT_EQ(value, -3.25);
    EXPECT_EQ(vector, 1.0);
    EXPECT_EQ(reinterpret_cast<const int*>(work.data() + 3)[0], 1);
    EXPECT_EQ(A[0], 0.0);
}

TEST(SymmetricEigenvalues, DiagonalMatrixSplitsIntoOneBlockPerRow)
{
    const Matrix M = Matrix::diagonalOf({3.0, 1.0, 4.0, 2.0});
    const EigenResult r = decompose(M, 4);
    ASSERT_EQ(r.code, EIGEN_OK);
    EXPECT_EQ(r.values, (std::vector<double>{4.0, 3.0, 2.0, 1.0}));
    // Blocks are numbered in the order of the diagonal: 3 is block 1, 1 block 2, ...
    EXPECT_EQ(std::vector<int>(r.tags(), r.tags() + 4), (std::vector<int>{3, 1, 4, 2}));
    const int coordinate[4] = {2, 0, 3, 1};
    for (int k = 0; k < 4; ++k) EXPECT_EQ(r.vector(k), Vector::unit(4, coordinate[k])) << k;
}

TEST(SymmetricEigenvalues, ZeroMatrix)
{
    const EigenResult r = decompose(Matrix::zero(5, 5), 0);
    EXPECT_EQ(r.code, EIGEN_OK);
    for (double v : r.values) EXPECT_EQ(v, 0.0);
}

TEST(SymmetricEigenvalues, NoVectorsLeavesTheVectorArrayAlone)
{
    std::vector<double> A = packLower(secondDifference(3));
    std::vector<double> values(3), work(8 * 3);  // 8n suffice without vectors
    std::vector<double> sentinel(9, 42.0);
    EXPECT_EQ(numSymmetricEigen(3, A.data(), values.data(), 0, sentinel.data(), work.data()), EIGEN_OK);
    for (double v : sentinel) EXPECT_EQ(v, 42.0);
}

// A missing element must not hang any stage: QL fails, bisection cannot split a
// NaN interval, inverse iteration gives up on an iterate that is not a number.
TEST(SymmetricEigenvalues, MissingElementEnds)
{
    Matrix M = secondDifference(4);
    M(2, 1) = M(1, 2) = std::nan("");
    const EigenResult r = decompose(M, 4);
    EXPECT_NE(r.code, EIGEN_OK);
}

TEST(SymmetricEigenvalues, BadArguments)
{
    std::vector<double> A(6, 1.0), values(3, 7.0), vectors(9), work(27);
    EXPECT_EQ(numSymmetricEigen(0, A.data(), values.data(), 0, nullptr, work.data()), EIGEN_BAD_ARGUMENTS);
    EXPECT_EQ(numSymmetricEigen(3, A.data(), values.data(), 4, vectors.data(), work.data()), EIGEN_BAD_ARGUMENTS);
    EXPECT_EQ(numSymmetricEigen(3, A.data(), values.data(), -1, vectors.data(), work.data()), EIGEN_BAD_ARGUMENTS);
    EXPECT_EQ(numSymmetricEigen(3, A.data(), values.data(), 1, vectors.data(), nullptr), EIGEN_BAD_ARGUMENTS);
    EXPECT_EQ(numSymmetricEigen(3, A.data(), values.data(), 1, nullptr, work.data()), EIGEN_BAD_ARGUMENTS);
    EXPECT_EQ(numSymmetricEigen(3, nullptr, values.data(), 0, nullptr, work.data()), EIGEN_BAD_ARGUMENTS);
    for (double v : A) EXPECT_EQ(v, 1.0);
    for (double v : values) EXPECT_EQ(v, 7.0);
    // Missing, NaN and infinite elements are refused before anything is touched.
    for (double bad : {std::bit_cast<double>(0xFFFFD10000000000ull), std::nan(""), HUGE_VAL}) {
        A[4] = bad;
        EXPECT_EQ(numSymmetricEigen(3, A.data(), values.data(), 0, nullptr, work.data()), EIGEN_BAD_ARGUMENTS);
        EXPECT_EQ(A[0], 1.0);
        for (double v : values) EXPECT_EQ(v, 7.0);
    }
}

TEST(SymmetricEigenvectors, ElementsSummingToZeroTakeTheSignOfTheFirstDominantOne)
{
    const Matrix M(2, 2, {2.0, 1.0, 1.0, 2.0});
    const EigenResult r = decompose(M, 2);
    ASSERT_EQ(r.code, EIGEN_OK);
    EXPECT_NEAR(r.values[0], 3.0, 1e-15);
    EXPECT_NEAR(r.values[1], 1.0, 1e-15);
    EXPECT_NEAR(r.vector(0)[0], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(r.vector(0)[1], std::sqrt(0.5), 1e-15);
    EXPECT_NEAR(r.vector(1)[0], 0.7071067811865476, 1e-15);
    EXPECT_NEAR(r.vector(1)[1], -0.7071067811865476, 1e-15);
}

TEST(SymmetricEigenvectors, SignPassZeroesNegligibleElementsAndNegates)
{
    // n = 3: elements up to 3.3e-14 count as zero.
    std::vector<double> v{-0.6, 3e-14, -0.8, 0.5, -0.5, 1e-9};
    numEigenvectorSigns(3, 2, v.data());
    EXPECT_EQ(v[0], 0.6);
    EXPECT_EQ(v[1], 0.0);
    EXPECT_EQ(v[2], 0.8);
    // Sum 1e-9 is about zero: 0.5 is the first dominant element, so no negation.
    EXPECT_EQ(v[3], 0.5);
    EXPECT_EQ(v[4], -0.5);
}

// Identity plus a rank-one term: eigenvalue 1 + |u|^2 once and 1 twice. The two
// vectors of the double eigenvalue are an echelon basis of the plane orthogonal to u:
// the first pivot is the coordinate where the plane's projector has its largest
// diagonal, and the second vector is zero there.
TEST(SymmetricEigenvectors, DoubleEigenvalueGetsAnEchelonBasis)
{
    const Vector u(3, 1, {0.3, -1.2, 0.7});
    const Matrix M = Matrix::identity(3) + u * u.transpose();
    const EigenResult r = decompose(M, 3);
    ASSERT_EQ(r.code, EIGEN_OK);
    EXPECT_NEAR(r.values[0], 1.0 + u.squaredNorm(), 1e-14);
    EXPECT_NEAR(r.values[1], 1.0, 1e-14);
    EXPECT_NEAR(r.values[2], 1.0, 1e-14);
    expectEigenpairs(M, r, 3, 1e-14);

    const Matrix projector = Matrix::identity(3) - u * u.transpose() / u.squaredNorm();
    const int pivot = projector.diagonal().argMax();
    EXPECT_EQ(r.vector(2)[pivot], 0.0);
    EXPECT_NE(r.vector(1)[pivot], 0.0);
    EXPECT_NEAR(r.vector(1).dot(r.vector(2)), 0.0, 1e-15);
    EXPECT_NEAR((projector * r.vector(1) - r.vector(1)).norm(), 0.0, 1e-14);
    EXPECT_NEAR((projector * r.vector(2) - r.vector(2)).norm(), 0.0, 1e-14);
}

// A triple eigenvalue: the basis must equal, up to the sign rule, the rows of R from
// a column-pivoted QR of the eigenspace basis (computed independently by Eigen).
TEST(SymmetricEigenvectors, TripleEigenvalueMatchesPivotedQR)
{
    std::mt19937_64 rng(2024);
    const Vector values(6, 1, {5.0, 2.0, 2.0, 2.0, -1.0, 0.5});
    const Matrix M = packed::withEigenvalues(values, rng);
    const EigenResult r = decompose(M, 6);
    ASSERT_EQ(r.code, EIGEN_OK);
    expectEigenpairs(M, r, 6, 1e-13);

    const ref::SymmetricEigen reference = ref::symmetricEigen(M);
    Matrix basis(3, 6);  // rows: a basis of the eigenspace of 2
    int row = 0;
    for (int k = 0; k < 6; ++k)
        if (std::fabs(reference.values[k] - 2.0) < 1e-9) basis.setRow(row++, reference.vectors.col(k).transpose());
    ASSERT_EQ(row, 3);
    const ref::PivotedQR qr = ref::pivotedQR(basis);
    for (int k = 0; k < 3; ++k) {
        Vector expected = qr.echelon.row(k).transpose();
        if (expected.sum() < 0.0) expected = -expected;
        EXPECT_LE((r.vector(1 + k) - expected).norm(), 1e-12) << "member " << k;
    }
    // Echelon: member k is zero at the k coordinates pivoted before it.
    for (int k = 1; k < 3; ++k)
        for (int j = 0; j < k; ++j) EXPECT_EQ(r.vector(1 + k)[qr.pivots[j]], 0.0);
}

TEST(SymmetricEigenvectors, CloseButDistinctEigenvaluesStayOrthogonal)
{
    std::mt19937_64 rng(5);
    const Vector values(5, 1, {3.0, 1.0 + 1e-6, 1.0, 1.0 - 3e-7, -2.0});
    const Matrix M = packed::withEigenvalues(values, rng);
    const EigenResult r = decompose(M, 5);
    ASSERT_EQ(r.code, EIGEN_OK);
    expectEigenpairs(M, r, 5, 1e-13);
    Matrix V(5, 5);
    for (int k = 0; k < 5; ++k) V.setCol(k, r.vector(k));
    EXPECT_LE((V.transpose() * V - Matrix::identity(5)).norm(), 1e-9);
}

TEST(SymmetricEigenvectors, RepeatedEigenvaluesOfSeparateBlocks)
{
    // Two copies of the same 2x2 block: every eigenvalue twice, from separate blocks.
    Matrix M = Matrix::zero(4, 4);
    M.setBlock(0, 0, Matrix(2, 2, {2.0, 1.0, 1.0, 3.0}));
    M.setBlock(2, 2, Matrix(2, 2, {2.0, 1.0, 1.0, 3.0}));
    const EigenResult r = decompose(M, 4);
    ASSERT_EQ(r.code, EIGEN_OK);
    expectEigenpairs(M, r, 4, 1e-14);
    EXPECT_EQ(r.values[0], r.values[1]);
    EXPECT_EQ(r.values[2], r.values[3]);
    // An equal eigenvalue found later goes after the one already placed.
    EXPECT_EQ(std::vector<int>(r.tags(), r.tags() + 4), (std::vector<int>{1, 2, 1, 2}));
    Matrix V(4, 4);
    for (int k = 0; k < 4; ++k) V.setCol(k, r.vector(k));
    EXPECT_LE((V.transpose() * V - Matrix::identity(4)).norm(), 1e-14);
}

// Bisection alone, on the tridiagonal form of the second difference matrix.
TEST(TridiagonalBisection, RangesMatchClosedForm)
{
    const int n = 12;
    const std::vector<double> expected = secondDifferenceEigenvalues(n);  // descending
    struct Case {
        int m;
        int count;
    } cases[] = {{n, n}, {3, 3}, {1, 1}, {-4, 4}, {-n, n}};
    for (const Case& c : cases) {
        std::vector<double> form(3 * n, 0.0), values(n, 0.0), bounds(2 * n);
        std::vector<int> tags(n, 0);
        for (int i = 0; i < n; ++i) {
            form[i] = 2.0;
            form[n + i] = (i > 0) ? -1.0 : 0.0;
            form[2 * n + i] = (i > 0) ? 1.0 : 0.0;
        }
        ASSERT_EQ(numTridiagonalBisection(n, c.m, 0.0, form.data(), values.data(), tags.data(), bounds.data()), c.count)
            << c.m;
        for (int k = 0; k < c.count; ++k) {
            const double want = (c.m > 0) ? expected[k] : expected[n - 1 - k];
            EXPECT_NEAR(values[k], want, 1e-14) << "m=" << c.m << " k=" << k;
            EXPECT_EQ(tags[k], 1);
        }
        EXPECT_EQ(form[2 * n], (c.m > 0) ? 2.0 : 0.0);
    }
}

TEST(TridiagonalQL, DescendingWithTagsAndOrderFlag)
{
    // Two unreduced blocks: rows 0-1 and rows 2-3.
    const int n = 4;
    std::vector<double> form{1.0, 4.0, 2.0, 5.0, 0.0, 0.5, 0.0, 1.0, 0.0, 0.25, 0.0, 1.0};
    std::vector<double> values(n), offdiag(n);
    std::vector<int> tags(n);
    ASSERT_EQ(numTridiagonalQL(n, form.data(), values.data(), tags.data(), offdiag.data()), 0);
    Matrix T = Matrix::diagonalOf({1.0, 4.0, 2.0, 5.0});
    T(1, 0) = T(0, 1) = 0.5;
    T(3, 2) = T(2, 3) = 1.0;
    const Vector reference = ref::symmetricEigen(T).values;
    for (int k = 0; k < n; ++k) EXPECT_NEAR(values[k], reference[k], 1e-14);
    EXPECT_EQ(tags, (std::vector<int>{2, 1, 2, 1}));
    EXPECT_EQ(form[2 * n], 2.0);
}

// The fallback and QL agree on a random form with a split: same values, same tags.
TEST(TridiagonalBisection, AgreesWithQLAcrossBlocks)
{
    const int n = 10;
    std::mt19937_64 rng(77);
    std::uniform_real_distribution<double> u(-2.0, 2.0);
    std::vector<double> form(3 * n, 0.0);
    for (int i = 0; i < n; ++i) {
        form[i] = u(rng);
        form[n + i] = (i == 0 || i == 6) ? 0.0 : u(rng);
        form[2 * n + i] = form[n + i] * form[n + i];
    }
    std::vector<double> saved = form, ql(n), bisection(n), offdiag(n), bounds(2 * n);
    std::vector<int> qlTags(n), bisectionTags(n);
    ASSERT_EQ(numTridiagonalQL(n, form.data(), ql.data(), qlTags.data(), offdiag.data()), 0);
    ASSERT_EQ(numTridiagonalBisection(n, n, 0.0, saved.data(), bisection.data(), bisectionTags.data(), bounds.data()), n);
    for (int k = 0; k < n; ++k) EXPECT_NEAR(ql[k], bisection[k], 1e-14) << k;
    EXPECT_EQ(qlTags, bisectionTags);
}

}  // namespace
