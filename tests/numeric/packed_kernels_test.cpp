/*
 * Checks the packed-matrix kernels by evaluating the same formula twice, once by the kernel on
 * flat arrays and once with dense Matrix arithmetic. Symmetric and triangular operands go through
 * packLower, which stores the lower triangle row by row, while general ones go through rowMajor.
 * Results come back through unpackSymmetric or fromRowMajor, and the norm of the difference is
 * bounded. Many kernels overwrite or add to an argument, so tests pack it afresh before reusing
 * it. A few small cases compare against literal values instead.
 */
#include <gtest/gtest.h>

#include <vector>

#include "numeric/packed_kernels.h"
#include "packed_support.h"

using packed::Matrix;
using packed::Vector;

namespace {

// An absolute bound, applied to a scalar difference or to the norm of a whole difference matrix,
// so it depends on the operands staying small in order and magnitude.
constexpr double EPS = 1e-13;

class PackedKernels : public ::testing::Test {
protected:
    // The seed is fixed and googletest builds a new fixture for each test, so a test's matrices
    // don't depend on which other tests ran before it.
    std::mt19937_64 rng{314159};
    static constexpr int N = 7;

    Matrix symmetric() { return packed::randomSymmetric(N, rng); }
    Matrix lowerTriangular() { return randomMatrix(N, N, rng).lowerTriangle(); }
};

TEST_F(PackedKernels, Traces)
{
    const Matrix A = symmetric(), B = symmetric();
    const std::vector<double> a = packLower(A), b = packLower(B);
    EXPECT_NEAR(numTracePacked(a.data(), N), A.trace(), EPS);
    // For symmetric A and B the trace of A B is the sum of all elementwise products, so an
    // off-diagonal element, stored once in packed form, has to count twice.
    EXPECT_NEAR(numTraceOfProduct(a.data(), b.data(), N), (A * B).trace(), EPS);
    // An order of zero or below is an empty sum and gives exactly 0.
    EXPECT_EQ(numTracePacked(a.data(), 0), 0.0);
    EXPECT_EQ(numTraceOfProduct(a.data(), b.data(), -1), 0.0);
}

TEST_F(PackedKernels, CongruenceTransforms)
{
    const Matrix S = symmetric(), L = lowerTriangular(), P = symmetric();
    const std::vector<double> l = packLower(L), p = packLower(P);
    // Scratch for one full N by N product; the middle factor s is replaced by the result.
    std::vector<double> work(N * N);

    std::vector<double> s = packLower(S);
    numCongruenceLower(l.data(), s.data(), N, work.data());
    EXPECT_LE((unpackSymmetric(s, N) - L * S * L.transpose()).norm(), EPS);

    s = packLower(S);
    numCongruenceLowerTransposed(l.data(), s.data(), N, work.data());
    EXPECT_LE((unpackSymmetric(s, N) - L.transpose() * S * L).norm(), EPS);
    // After this kernel, work holds the half product L' S in row-major order, and that content is
    // checked as an output too.
    EXPECT_LE((packed::fromRowMajor(work, N, N) - L.transpose() * S).norm(), EPS);

    s = packLower(S);
    numCongruenceSymmetric(p.data(), s.data(), N, work.data());
    EXPECT_LE((unpackSymmetric(s, N) - P * S * P).norm(), EPS);
    EXPECT_LE((packed::fromRowMajor(work, N, N) - P * S).norm(), EPS);
}

// A profile keeps the last rowCount[i] elements of row i and zeroes the rest.
TEST_F(PackedKernels, ProfileCongruences)
{
    const Matrix S = symmetric(), L = lowerTriangular();
    const std::vector<double> l = packLower(L);
    std::vector<double> work(N * N);
    const std::vector<uint32_t> profiles[] = {
        {1, 2, 3, 4, 5, 6, 7},     // full rows
        {9, 9, 9, 9, 9, 9, 9},     // longer than the rows: full
        {1, 1, 1, 1, 1, 1, 1},     // the diagonal only
        {1, 2, 1, 3, 2, 6, 1},     // a skyline
    };
    for (const auto& rowCount : profiles) {
        // The reference factor has the dropped elements set to zero, while the kernels get the
        // full l and must ignore what lies outside the profile. Row i keeps columns from i + 1 -
        // rowCount[i]: in the skyline, row 3 with count 3 keeps columns 1 to 3, and row 2 with
        // count 1 keeps its diagonal. A count of 9 is cut to i + 1, so the row starts at column 0.
        Matrix Lp = Matrix::zero(N, N);
        for (int i = 0; i < N; ++i)
            for (int j = 0; j <= i; ++j)
                if (j >= i + 1 - static_cast<int>(std::min<uint32_t>(rowCount[i], i + 1))) Lp(i, j) = L(i, j);

        std::vector<double> s = packLower(S);
        numCongruenceLowerProfile(l.data(), s.data(), N, work.data(), rowCount.data());
        // The count of row 3 is 4, 9, 1 and 3 in the four profiles, so printing it identifies the
        // one that failed.
        EXPECT_LE((unpackSymmetric(s, N) - Lp * S * Lp.transpose()).norm(), EPS) << rowCount[3];

        s = packLower(S);
        numCongruenceLowerTransposedProfile(l.data(), s.data(), N, work.data(), rowCount.data());
        EXPECT_LE((unpackSymmetric(s, N) - Lp.transpose() * S * Lp).norm(), EPS) << rowCount[3];
    }
}

TEST_F(PackedKernels, TriangularProductsInPlace)
{
    // The rows of L are (1), (2, 3) and (4, 5, 6). The last row of L L' is 4*1 = 4, 4*2 + 5*3 = 23
    // and 16 + 25 + 36 = 77.
    std::vector<double> example{1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
    numLowerTimesTranspose(example.data(), 3);
    EXPECT_EQ(example, (std::vector<double>{1.0, 2.0, 13.0, 4.0, 23.0, 77.0}));

    const Matrix L = lowerTriangular();
    std::vector<double> l = packLower(L);
    numLowerTimesTranspose(l.data(), N);
    EXPECT_LE((unpackSymmetric(l, N) - L * L.transpose()).norm(), EPS);
    // The previous call replaced the factor with its product, so it is packed again.
    l = packLower(L);
    numTransposeTimesLower(l.data(), N);
    EXPECT_LE((unpackSymmetric(l, N) - L.transpose() * L).norm(), EPS);
}

TEST_F(PackedKernels, ProductsWithDenseMatrices)
{
    // The sizes 4, 7 and 3 all differ, so exchanged dimensions show up in the result.
    const int m = 4;
    const Matrix X = randomMatrix(m, N, rng), L = lowerTriangular(), S = symmetric();
    const std::vector<double> x = packed::rowMajor(X), l = packLower(L), s = packLower(S);

    std::vector<double> R(m * N);
    numMatrixTimesLower(x.data(), l.data(), R.data(), m, N);
    EXPECT_LE((packed::fromRowMajor(R, m, N) - X * L).norm(), EPS);

    std::vector<double> dense(N * N);
    numSymmetricTimesLower(s.data(), l.data(), dense.data(), N);
    EXPECT_LE((packed::fromRowMajor(dense, N, N) - S * L).norm(), EPS);

    const Matrix Y = randomMatrix(N, 3, rng);
    const std::vector<double> y = packed::rowMajor(Y);
    std::vector<double> product(m * 3);
    numMatrixProduct(x.data(), y.data(), product.data(), m, N, 3);
    EXPECT_LE((packed::fromRowMajor(product, m, 3) - X * Y).norm(), EPS);
}

TEST_F(PackedKernels, SymmetricProducts)
{
    const Matrix A = symmetric(), B = symmetric();
    const std::vector<double> a = packLower(A), b = packLower(B);
    // A B is in general not symmetric and needs all N * N elements; A A and A B + B A are
    // symmetric and fit in N (N + 1) / 2 = 28.
    std::vector<double> dense(N * N), p(N * (N + 1) / 2);
    numSymmetricProduct(a.data(), b.data(), dense.data(), N);
    EXPECT_LE((packed::fromRowMajor(dense, N, N) - A * B).norm(), EPS);
    numSymmetricSquare(a.data(), p.data(), N);
    EXPECT_LE((unpackSymmetric(p, N) - A * A).norm(), EPS);
    // p still holds the square from the call before, so the kernel must overwrite it, not add to
    // it.
    numSymmetrizedProduct(a.data(), b.data(), p.data(), N);
    EXPECT_LE((unpackSymmetric(p, N) - (A * B + B * A)).norm(), EPS);
}

TEST_F(PackedKernels, VectorForms)
{
    const Matrix S = symmetric();
    const std::vector<double> s = packLower(S);
    const Vector x = randomMatrix(N, 1, rng), z = randomMatrix(N, 1, rng);
    // x sits at every third element and the gaps hold 99, so a kernel that ignores the stride
    // gives a wrong result.
    std::vector<double> strided(3 * N, 99.0);
    for (int i = 0; i < N; ++i) strided[3 * i] = x[i];

    std::vector<double> y(N);
    numSymmetricTimesVectorStrided(strided.data(), s.data(), y.data(), 3, N);
    EXPECT_LE((Vector::column(y.data(), N) - S * x).norm(), EPS);

    const Matrix D = randomMatrix(N, N, rng);
    const std::vector<double> d = packed::rowMajor(D);
    EXPECT_NEAR(numDenseQuadraticForm(strided.data(), d.data(), N, 3), x.dot(D * x), EPS);

    // Zero elements of x are skipped; a NaN in a skipped row's product must not leak.
    Vector xz = x;
    xz[2] = 0.0;
    std::vector<double> withNan = s;
    // Element (2, 2), at packed index 5, enters the form only as x[2] * S(2, 2) * z[2]. Zero times
    // NaN is still NaN, so the result stays a number only if that term is skipped, not multiplied
    // out.
    withNan[packed::index(2, 2)] = NAN;
    EXPECT_NEAR(numBilinearForm(xz.data(), z.data(), s.data(), N), xz.dot(S * z), EPS);
    Vector zz = z;
    zz[2] = 0.0;
    EXPECT_FALSE(std::isnan(numBilinearForm(xz.data(), zz.data(), withNan.data(), N)));

    // In a row-major matrix a column is a start offset plus a stride of the row length, so d + 1
    // and d + 4 with stride N are columns 1 and 4.
    EXPECT_NEAR(numColumnDot(d.data() + 1, d.data() + 4, N, N), D.col(1).dot(D.col(4)), EPS);
    EXPECT_NEAR(numDotTwoStrides(strided.data(), d.data() + 2, N, 3, N), x.dot(D.col(2)), EPS);
}

TEST_F(PackedKernels, CongruencesWithDenseFactors)
{
    const int rows = 5;
    const Matrix S = symmetric();
    const std::vector<double> s = packLower(S);
    Matrix X = randomMatrix(rows, N, rng);
    X(1, 3) = 0.0;  // skipped element
    const std::vector<double> x = packed::rowMajor(X);

    // This kernel takes the factor transposed, N by rows, unlike the two below, which take X
    // itself.
    EXPECT_NEAR(numTraceCongruence(packed::rowMajor(X.transpose()).data(), s.data(), N, rows),
                (X * S * X.transpose()).trace(), EPS);

    const Matrix R0 = symmetric().block(0, 0, rows, rows);
    std::vector<double> r = packLower(R0);
    // A final argument of 0 replaces r with the product; other values scale the product and add it
    // to r. Starting from a nonzero R0 tells the two apart.
    numOuterCongruence(x.data(), s.data(), r.data(), rows, N, 0);
    EXPECT_LE((unpackSymmetric(r, rows) - X * S * X.transpose()).norm(), EPS);
    r = packLower(R0);
    numOuterCongruence(x.data(), s.data(), r.data(), rows, N, -2);
    EXPECT_LE((unpackSymmetric(r, rows) - (R0 - 2.0 * X * S * X.transpose())).norm(), EPS);

    const Matrix T = packed::randomSymmetric(rows, rng);
    const std::vector<double> t = packLower(T);
    std::vector<double> work(rows);
    std::vector<double> inner = packLower(S);
    // Same convention for the last argument, with the product now of order N and a work vector of
    // just rows elements.
    numInnerCongruence(x.data(), t.data(), inner.data(), rows, N, work.data(), 0);
    EXPECT_LE((unpackSymmetric(inner, N) - X.transpose() * T * X).norm(), EPS);
    inner = packLower(S);
    numInnerCongruence(x.data(), t.data(), inner.data(), rows, N, work.data(), 3);
    EXPECT_LE((unpackSymmetric(inner, N) - (S + 3.0 * X.transpose() * T * X)).norm(), EPS);
}

TEST_F(PackedKernels, CrossProductAccumulation)
{
    const int rows = 6, cols = 4;
    const Matrix X = randomMatrix(rows, cols, rng);
    const std::vector<double> x = packed::rowMajor(X);
    const Matrix P0 = packed::randomSymmetric(cols, rng), Q0 = packed::randomSymmetric(rows, rng);
    // Both targets start nonzero, since these kernels add to what is there: X' X has order 4 and X
    // X' order 6.
    std::vector<double> p = packLower(P0), q = packLower(Q0);
    numAccumulateCrossProducts(x.data(), rows, cols, p.data());
    EXPECT_LE((unpackSymmetric(p, cols) - (P0 + X.transpose() * X)).norm(), EPS);
    numAccumulateRowProducts(x.data(), rows, cols, q.data());
    EXPECT_LE((unpackSymmetric(q, rows) - (Q0 + X * X.transpose())).norm(), EPS);
}

TEST_F(PackedKernels, RankOneUpdates)
{
    const Matrix Q0 = symmetric();
    Vector v = randomMatrix(N, 1, rng);
    v[1] = 0.0;
    std::vector<double> q = packLower(Q0);
    // A zero weight returns 0 and leaves q untouched, hence the exact comparison; an applied
    // update returns 1.
    EXPECT_EQ(numPackedRankOneAdd(v.data(), N, 0.0, q.data()), 0);
    EXPECT_EQ(q, packLower(Q0));
    EXPECT_EQ(numPackedRankOneAdd(v.data(), N, -1.5, q.data()), 1);
    EXPECT_LE((unpackSymmetric(q, N) - (Q0 - 1.5 * v * v.transpose())).norm(), EPS);
    q = packLower(Q0);
    EXPECT_EQ(numPackedOuterAdd(v.data(), N, q.data()), 1);
    EXPECT_LE((unpackSymmetric(q, N) - (Q0 + v * v.transpose())).norm(), EPS);

    const Matrix R0 = randomMatrix(N, 3, rng);
    const Vector w = randomMatrix(3, 1, rng);
    std::vector<double> r = packed::rowMajor(R0);
    numDenseRankOneAdd(v.data(), w.data(), r.data(), N, 3);
    EXPECT_LE((packed::fromRowMajor(r, N, 3) - (R0 + v * w.transpose())).norm(), EPS);
}

TEST(PackedRowColumn, IndexToRowAndColumn)
{
    // Inverts k = row (row + 1) / 2 + column. Row 99 starts at 4950, so 5049 is its last element,
    // the diagonal, and 5050 opens row 100.
    struct Case {
        int k, row, column;
    } cases[] = {{0, 0, 0}, {1, 1, 0}, {2, 1, 1}, {3, 2, 0}, {9, 3, 3}, {10, 4, 0}, {5049, 99, 99}, {5050, 100, 0}};
    for (const Case& c : cases) {
        // Neither start value occurs in the table, so an output left unwritten fails the check.
        int column = -1;
        uint32_t row = 999;
        EXPECT_EQ(numPackedRowColumn(c.k, &column, &row), c.row) << c.k;
        EXPECT_EQ(row, static_cast<uint32_t>(c.row)) << c.k;
        EXPECT_EQ(column, c.column) << c.k;
    }
}

}  // namespace
