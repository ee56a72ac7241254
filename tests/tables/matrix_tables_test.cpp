// The values of the matrix tables: the inverse by sweeping against the exact inverse
// of the 3 x 3 Hilbert matrix and against inverses worked out by hand for pivots that
// cannot be swept, the cells of a row with and without swept-out positions, and
// correlations computed from the covariance by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "host/missing.h"
#include "tables/tables.h"

namespace {

// Packs the lower triangle of a dense symmetric matrix row by row.
std::vector<double> pack(const std::vector<std::vector<double>>& dense)
{
    std::vector<double> packed;
    for (size_t i = 0; i < dense.size(); ++i)
        for (size_t j = 0; j <= i; ++j) packed.push_back(dense[i][j]);
    return packed;
}

std::vector<double> invert(std::vector<double> packed, int32_t n, double tolerance = 1.110223024625157e-12)
{
    std::vector<char> flags(static_cast<size_t>(n));
    std::vector<double> work(2 * static_cast<size_t>(n));
    tabInvertBySweeping(packed.data(), n, tolerance, flags.data(), work.data());
    return packed;
}

const std::vector<std::vector<double>> kHilbert = {
    {1.0, 1.0 / 2, 1.0 / 3}, {1.0 / 2, 1.0 / 3, 1.0 / 4}, {1.0 / 3, 1.0 / 4, 1.0 / 5}};
const std::vector<std::vector<double>> kHilbertInverse = {{9, -36, 30}, {-36, 192, -180}, {30, -180, 180}};

bool missing(double v) { return engIsMissing(v); }

TEST(MatrixTableValues, InverseOfTheHilbertMatrix)
{
    const std::vector<double> inverse = invert(pack(kHilbert), 3);
    const std::vector<double> exact = pack(kHilbertInverse);
    ASSERT_EQ(inverse.size(), exact.size());
    for (size_t k = 0; k < exact.size(); ++k) EXPECT_NEAR(inverse[k], exact[k], 1e-10 * std::fabs(exact[k])) << k;
}

// A pivot that cannot be swept leaves a zero row and column; the others hold the
// inverse of the part that can.
TEST(MatrixTableValues, UnsweptPivotsGiveZeroRowsAndColumns)
{
    struct Case {
        const char* what;
        std::vector<std::vector<double>> matrix;
        std::vector<std::vector<double>> expected;
    };
    const Case cases[] = {
        // Diagonal with a zero variance in the middle.
        {"zero pivot", {{4, 0, 0}, {0, 0, 0}, {0, 0, 0.5}}, {{0.25, 0, 0}, {0, 0, 0}, {0, 0, 2}}},
        // Rank one: the second pivot is 1 - 1 = 0 after the first sweep.
        {"rank one", {{1, 1}, {1, 1}}, {{1, 0}, {0, 0}}},
        // Third column a copy of the first; the first two are [[2,1],[1,2]], inverse [[2,-1],[-1,2]]/3.
        {"copied column", {{2, 1, 2}, {1, 2, 1}, {2, 1, 2}}, {{2.0 / 3, -1.0 / 3, 0}, {-1.0 / 3, 2.0 / 3, 0}, {0, 0, 0}}},
        // A first pivot that cannot be swept; the rest is [[2]].
        {"first pivot", {{0, 0}, {0, 2}}, {{0, 0}, {0, 0.5}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int32_t n = static_cast<int32_t>(c.matrix.size());
        const std::vector<double> got = invert(pack(c.matrix), n);
        const std::vector<double> want = pack(c.expected);
        for (size_t k = 0; k < want.size(); ++k) EXPECT_NEAR(got[k], want[k], 1e-12) << k;
    }
    EXPECT_TRUE(invert({}, 0).empty());
}

// Rows without an index map are the packed rows read across and down.
TEST(MatrixTableValues, RowsOfTheMatrix)
{
    const std::vector<double> m = pack(kHilbertInverse);
    for (int32_t r = 0; r < 3; ++r) {
        std::vector<double> cells(3);
        tabMatrixRowCells(m.data(), 3, nullptr, 3, r, cells.data());
        for (int32_t l = 0; l < 3; ++l) EXPECT_EQ(cells[l], kHilbertInverse[r][l]) << r << "," << l;
        EXPECT_EQ(tabMatrixDiagonal(m.data(), 3, nullptr, r), kHilbertInverse[r][r]);
    }
}

// Positions 1 and 3 are swept-out design columns: their rows and columns read 0,
// the others the matrix of the three estimated parameters.
TEST(MatrixTableValues, SweptOutPositionsReadZero)
{
    const std::vector<double> m = pack(kHilbertInverse);
    const int32_t index[] = {0, -1, 1, -1, 2};
    const std::vector<std::vector<double>> expected = {{9, 0, -36, 0, 30},
                                                       {0, 0, 0, 0, 0},
                                                       {-36, 0, 192, 0, -180},
                                                       {0, 0, 0, 0, 0},
                                                       {30, 0, -180, 0, 180}};
    for (int32_t r = 0; r < 5; ++r) {
        std::vector<double> cells(5, -1);
        tabMatrixRowCells(m.data(), 3, index, 5, r, cells.data());
        for (int32_t l = 0; l < 5; ++l) EXPECT_EQ(cells[l], expected[r][l]) << r << "," << l;
        EXPECT_EQ(tabMatrixDiagonal(m.data(), 3, index, r), expected[r][r]);
    }
}

// An index beyond the matrix names no parameter of it: missing, never a neighbour's
// element or a read past the matrix.
TEST(MatrixTableValues, IndexesOutsideTheMatrixReadMissing)
{
    const std::vector<double> m = pack(kHilbertInverse);
    const int32_t index[] = {0, 3, -2, 1};
    std::vector<double> cells(4);
    tabMatrixRowCells(m.data(), 3, index, 4, 0, cells.data());
    EXPECT_EQ(cells[0], 9);
    EXPECT_TRUE(missing(cells[1]));
    EXPECT_TRUE(missing(cells[2]));
    EXPECT_EQ(cells[3], -36);
    for (int32_t r : {1, 2}) {
        tabMatrixRowCells(m.data(), 3, index, 4, r, cells.data());
        for (double v : cells) EXPECT_TRUE(missing(v)) << r;
        EXPECT_TRUE(missing(tabMatrixDiagonal(m.data(), 3, index, r)));
    }
    // Without a map, more positions than parameters.
    std::vector<double> wide(5);
    tabMatrixRowCells(m.data(), 3, nullptr, 5, 1, wide.data());
    EXPECT_EQ(wide[0], -36);
    EXPECT_EQ(wide[2], -180);
    EXPECT_TRUE(missing(wide[3]));
    EXPECT_TRUE(missing(wide[4]));
    tabMatrixRowCells(m.data(), 3, nullptr, 5, 4, wide.data());
    for (double v : wide) EXPECT_TRUE(missing(v));
}

// Correlations from a covariance, each worked out by hand as c_ij / sqrt(c_ii c_jj).
TEST(MatrixTableValues, CorrelationsFromTheCovariance)
{
    // Variances 4, 9, 0.25; covariances 3 (1,2), -0.5 (1,3), 0 (2,3).
    const std::vector<std::vector<double>> cov = {{4, 3, -0.5}, {3, 9, 0}, {-0.5, 0, 0.25}};
    const std::vector<std::vector<double>> corr = {{1, 0.5, -0.5}, {0.5, 1, 0}, {-0.5, 0, 1}};
    const std::vector<double> m = pack(cov);
    std::vector<double> diagonal(3);
    for (int32_t r = 0; r < 3; ++r) diagonal[r] = tabMatrixDiagonal(m.data(), 3, nullptr, r);
    for (int32_t r = 0; r < 3; ++r) {
        std::vector<double> cells(3);
        tabMatrixRowCells(m.data(), 3, nullptr, 3, r, cells.data());
        tabCorrelationRow(cells.data(), 3, r, diagonal.data(), 1e-12);
        for (int32_t l = 0; l < 3; ++l) EXPECT_NEAR(cells[l], corr[r][l], 1e-15) << r << "," << l;
    }
}

// A variance below the tolerance gives a unit row and zeros in its column; a swept-out
// position's row is a unit row as well; a missing variance gives missing cells.
TEST(MatrixTableValues, CorrelationsOfDegenerateRows)
{
    const double tol = 1e-12;
    const std::vector<double> m = pack({{4, 1e-14, 1}, {1e-14, 1e-13, 0}, {1, 0, 1}});
    const int32_t index[] = {0, -1, 1, 2};
    std::vector<double> diagonal(4);
    for (int32_t r = 0; r < 4; ++r) diagonal[r] = tabMatrixDiagonal(m.data(), 3, index, r);
    EXPECT_EQ(diagonal, (std::vector<double>{4, 0, 1e-13, 1}));
    const std::vector<std::vector<double>> expected = {
        {1, 0, 0, 0.5}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0.5, 0, 0, 1}};
    for (int32_t r = 0; r < 4; ++r) {
        std::vector<double> cells(4);
        tabMatrixRowCells(m.data(), 3, index, 4, r, cells.data());
        tabCorrelationRow(cells.data(), 4, r, diagonal.data(), tol);
        for (int32_t l = 0; l < 4; ++l) EXPECT_NEAR(cells[l], expected[r][l], 1e-15) << r << "," << l;
    }

    std::vector<double> withMissing = {4, MISSING_DOT, 1};
    std::vector<double> cells = {4, 2, 1};
    tabCorrelationRow(cells.data(), 3, 0, withMissing.data(), tol);
    EXPECT_EQ(cells[0], 1);
    EXPECT_TRUE(missing(cells[1]));
    EXPECT_EQ(cells[2], 0.5);
    cells = {2, 2, 2};
    tabCorrelationRow(cells.data(), 3, 1, withMissing.data(), tol);
    for (double v : cells) EXPECT_TRUE(missing(v));
}

}  // namespace
