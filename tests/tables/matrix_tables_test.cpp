// The matrix tables: the inverse by sweeping against the exact inverse of the 3 x 3
// Hilbert matrix and against inverses worked out by hand for pivots that cannot be
// swept, the cells of a row with and without swept-out positions, correlations
// computed from the covariance by hand; then the tables themselves over fits set up
// from CSV data (the Hilbert matrix as the request's matrix, over a full-rank design
// and over one with a column swept out), their refusals, and the tables of a fitted
// normal regression against the explicit inverse of its Hessian.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "host/missing.h"
#include "numeric/sweep.h"
#include "tables/tables.h"
#include "tables/variants.h"
#include "tests/estimation/result_fixture.h"
#include "tests/support/reference_matrix.h"
#include "tests/support/variant_agreement.h"
#include "tests/tables/estimates_view.h"
#include "tests/tables/recording_client.h"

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
        tabCorrelationRow(cells.data(), 3, r, diagonal.data(), std::vector<double>(3, 1e-12).data());
        for (int32_t l = 0; l < 3; ++l) EXPECT_NEAR(cells[l], corr[r][l], 1e-15) << r << "," << l;
    }
}

// A variance below the tolerance gives a unit row and zeros in its column; a swept-out
// position's row is a unit row as well; a missing variance gives missing cells.
TEST(MatrixTableValues, CorrelationsOfDegenerateRows)
{
    const std::vector<double> tol(4, 1e-12);  // the zero level of every position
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
        tabCorrelationRow(cells.data(), 4, r, diagonal.data(), tol.data());
        for (int32_t l = 0; l < 4; ++l) EXPECT_NEAR(cells[l], expected[r][l], 1e-15) << r << "," << l;
    }

    std::vector<double> withMissing = {4, MISSING_DOT, 1};
    std::vector<double> cells = {4, 2, 1};
    tabCorrelationRow(cells.data(), 3, 0, withMissing.data(), tol.data());
    EXPECT_EQ(cells[0], 1);
    EXPECT_TRUE(missing(cells[1]));
    EXPECT_EQ(cells[2], 0.5);
    cells = {2, 2, 2};
    tabCorrelationRow(cells.data(), 3, 1, withMissing.data(), tol.data());
    for (double v : cells) EXPECT_TRUE(missing(v));
}

// The zero level of a variance: the tolerance on the parameter's own squared estimate,
// capped at the tolerance itself (the tolerance alone without a finite square).
TEST(MatrixTableValues, ZeroLevelsOfVariances)
{
    const double tol = 1.1e-12;
    struct Case {
        const char* what;
        double estimate;
        double expected;
    };
    const Case cases[] = {
        {"unit estimate", -1, tol},
        {"small estimate", 2e-3, tol * 4e-6},
        {"large estimate, capped", 1e6, tol},
        {"estimate 0", 0, 0},
        {"tiny estimate", 2e-6, tol * 4e-12},
        {"missing estimate", MISSING_DOT, tol},
        {"estimate whose square overflows", 1e200, tol},
    };
    for (const Case& c : cases) EXPECT_DOUBLE_EQ(tabVarianceZeroLevel(c.estimate, tol), c.expected) << c.what;
}

// Variances over 22 orders of magnitude keep their correlations: the covariance is
// built from a correlation matrix R and standard errors s as s_i R_ij s_j, so R is the
// reference. A small variance of a small parameter is no zero; one at the zero level
// of its parameter is.
TEST(MatrixTableValues, CorrelationsOfVariancesOfVeryDifferentSizes)
{
    const double tol = 1.1e-12;
    const std::vector<std::vector<double>> R = {
        {1, -0.95, 0.1, 0.3}, {-0.95, 1, -0.2, -0.25}, {0.1, -0.2, 1, 0.05}, {0.3, -0.25, 0.05, 1}};
    const std::vector<double> s = {1, 1e-8, 1e3, 1e-5};
    const std::vector<double> estimates = {3, 1e-6, 4e3, -2e-4};
    std::vector<std::vector<double>> c = R;
    for (size_t i = 0; i < 4; ++i)
        for (size_t j = 0; j < 4; ++j) c[i][j] = s[i] * R[i][j] * s[j];
    const std::vector<double> m = pack(c);
    std::vector<double> diagonal(4), level(4);
    for (int32_t r = 0; r < 4; ++r) diagonal[r] = tabMatrixDiagonal(m.data(), 4, nullptr, r);
    for (int32_t r = 0; r < 4; ++r) level[r] = tabVarianceZeroLevel(estimates[r], tol);
    for (int32_t r = 0; r < 4; ++r) {
        std::vector<double> cells(4);
        tabMatrixRowCells(m.data(), 4, nullptr, 4, r, cells.data());
        tabCorrelationRow(cells.data(), 4, r, diagonal.data(), level.data());
        for (int32_t l = 0; l < 4; ++l) EXPECT_NEAR(cells[l], R[r][l], 1e-14) << r << "," << l;
    }

    // The slope's variance 1e-16 is no zero for an estimate of 1e-6; for an estimate of
    // 1e2 it lies below the level 1.1e-12 and the slope shows as a constant.
    level[1] = tabVarianceZeroLevel(1e2, tol);
    std::vector<double> cells(4);
    tabMatrixRowCells(m.data(), 4, nullptr, 4, 0, cells.data());
    tabCorrelationRow(cells.data(), 4, 0, diagonal.data(), level.data());
    EXPECT_EQ(cells[1], 0);
    tabMatrixRowCells(m.data(), 4, nullptr, 4, 1, cells.data());
    tabCorrelationRow(cells.data(), 4, 1, diagonal.data(), level.data());
    EXPECT_EQ(cells, (std::vector<double>{0, 1, 0, 0}));
}

// One parameter with a huge variance (a mixing logit heading for its bound, say) leaves
// the correlations of the others as they are: covariance s_i R_ij s_j with variances
// 1e20, 2.5e-5 and 1e-2, and a correlation of 0.8 between the last two.
TEST(MatrixTableValues, AHugeVarianceLeavesTheOtherCorrelations)
{
    const double tol = 1.1e-12;
    const std::vector<std::vector<double>> R = {{1, 0.1, -0.2}, {0.1, 1, 0.8}, {-0.2, 0.8, 1}};
    const std::vector<double> s = {1e10, 5e-3, 1e-1};
    const std::vector<double> estimates = {3, 1, -0.4};
    std::vector<std::vector<double>> c = R;
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) c[i][j] = s[i] * R[i][j] * s[j];
    const std::vector<double> m = pack(c);
    std::vector<double> diagonal(3), level(3);
    for (int32_t r = 0; r < 3; ++r) {
        diagonal[r] = tabMatrixDiagonal(m.data(), 3, nullptr, r);
        level[r] = tabVarianceZeroLevel(estimates[r], tol);
    }
    for (int32_t r = 0; r < 3; ++r) {
        std::vector<double> cells(3);
        tabMatrixRowCells(m.data(), 3, nullptr, 3, r, cells.data());
        tabCorrelationRow(cells.data(), 3, r, diagonal.data(), level.data());
        for (int32_t l = 0; l < 3; ++l) EXPECT_NEAR(cells[l], R[r][l], 1e-14) << r << "," << l;
    }
}

// A variance counts as zero only below its zero level: one exactly at it keeps its
// correlations. The covariance [[4, 0.5 * 2 * 1e-6], [., 1e-12]] has the correlation 0.5.
TEST(MatrixTableValues, AVarianceAtItsZeroLevelIsNoZero)
{
    const std::vector<double> m = {4, 0.5 * 2 * 1e-6, 1e-12};
    const std::vector<double> diagonal = {4, 1e-12};
    const std::vector<double> level = {0, 1e-12};
    for (int32_t r = 0; r < 2; ++r) {
        std::vector<double> cells(2);
        tabMatrixRowCells(m.data(), 2, nullptr, 2, r, cells.data());
        tabCorrelationRow(cells.data(), 2, r, diagonal.data(), level.data());
        EXPECT_NEAR(cells[1 - r], 0.5, 1e-15) << r;
        EXPECT_DOUBLE_EQ(cells[r], 1.0) << r;
    }
}

// ---------------------------------------------------------------------------
// The tables.

using Dense = std::vector<std::vector<double>>;
using tabtest::TableView;

enum class Shown { Matrix, Inverse, Correlation };

struct MatrixCase {
    uint32_t message;
    const char16_t* name;
    const char16_t* title;
    uint32_t tableTemplate;
    Shown shown;
};

const MatrixCase kMatrixCases[] = {
    {VARNIX_Cov_Label, u"Cov", u"Covariance Matrix of Parameter Estimates", TPL_COV, Shown::Matrix},
    {VARNIX_CovI_Label, u"CovI", u"Inverse Covariance Matrix of Parameter Estimates", TPL_COVI, Shown::Inverse},
    {VARNIX_Corr_Label, u"Corr", u"Correlation Matrix of Parameter Estimates", TPL_CORR, Shown::Correlation},
    {VARNIX_PostCov_Label, u"Cov", u"Posterior Covariance Matrix of Parameter Estimates", TPL_POSTCOV, Shown::Matrix},
    {VARNIX_PostCovI_Label, u"CovI", u"Inverse Posterior Covariance Matrix of Parameter Estimates", TPL_POSTCOVI,
     Shown::Inverse},
    {VARNIX_PostCorr_Label, u"Corr", u"Posterior Correlation Matrix of Parameter Estimates", TPL_POSTCORR,
     Shown::Correlation},
    {VARNIX_Hess_Label, u"Hessian", u"Hessian Matrix", TPL_HESS, Shown::Matrix},
};

// c_ij / sqrt(c_ii c_jj).
Dense correlationsOf(const Dense& c)
{
    Dense r = c;
    for (size_t i = 0; i < c.size(); ++i)
        for (size_t j = 0; j < c.size(); ++j) r[i][j] = c[i][j] / std::sqrt(c[i][i] * c[j][j]);
    return r;
}

// The cells over the positions: parameter index[p] in position p, a swept-out position
// (-1) with zeros, and in a correlation table 1 on its own diagonal cell.
Dense overPositions(const Dense& d, const std::vector<int>& index, bool correlation)
{
    const size_t P = index.size();
    Dense out(P, std::vector<double>(P, 0.0));
    for (size_t r = 0; r < P; ++r) {
        for (size_t l = 0; l < P; ++l)
            if (index[r] >= 0 && index[l] >= 0) out[r][l] = d[size_t(index[r])][size_t(index[l])];
        if (index[r] < 0 && correlation) out[r][r] = 1.0;
    }
    return out;
}

Dense expectedOf(Shown shown, const Dense& matrix, const Dense& inverse, const std::vector<int>& index)
{
    switch (shown) {
        case Shown::Inverse: return overPositions(inverse, index, false);
        case Shown::Correlation: return overPositions(correlationsOf(matrix), index, true);
        default: return overPositions(matrix, index, false);
    }
}

std::string col(size_t l) { return "Col" + std::to_string(l + 1); }

void expectMatrixCells(const TableView& v, const Dense& expected, double tolerance)
{
    ASSERT_EQ(static_cast<size_t>(v.rows()), expected.size());
    for (size_t r = 0; r < expected.size(); ++r)
        for (size_t l = 0; l < expected.size(); ++l) {
            const double e = expected[r][l];
            EXPECT_NEAR(v.number(static_cast<int32_t>(r), col(l)), e, tolerance * (1 + std::fabs(e)))
                << "row " << r << ", " << col(l);
        }
}

// The leading cells of every row (the display texts up to the first matrix column).
std::vector<std::vector<std::string>> leadingCells(Table* table, size_t count)
{
    std::vector<std::vector<std::string>> out;
    for (const auto& row : mh::tableCells(table)) out.emplace_back(row.begin(), row.begin() + long(count));
    return out;
}

const char kLineCsv[] = "y,x1\n1.0,0.5\n2.2,1.5\n2.9,2.5\n4.1,3.5\n5.2,4.5\n5.8,5.5\n7.1,6.5\n8.3,7.5\n";
const char kSexCsv[] = "y,Sex\n1.2,F\n2.9,M\n1.4,F\n3.3,M\n0.8,F\n2.5,M\n1.9,F\n3.1,M\n";

class MatrixTableTest : public tabtest::EstimatesTest {
protected:
    Table* build(uint32_t message, const double* matrix)
    {
        TableRequest r{};
        r.tableId = msgStatus(message);
        r.argument = const_cast<double*>(matrix);
        r.buildOnly = 1;
        return tabBuild(instance, &r);
    }

    // Every matrix table of the packed matrix, checked against the expected cells and
    // the leading cells given.
    void expectEveryTable(const std::vector<double>& packed, const Dense& matrix, const Dense& inverse,
                          const std::vector<int>& index, const std::vector<std::string>& leadingHeaders,
                          const std::vector<std::vector<std::string>>& leading)
    {
        for (const MatrixCase& c : kMatrixCases) {
            SCOPED_TRACE(mh::narrow(std::u16string(c.title)));
            Table* t = build(c.message, packed.data());
            ASSERT_NE(t, nullptr);
            EXPECT_EQ(mh::tableName(t), c.name);
            EXPECT_EQ(mh::tableTitle(t), c.title);
            EXPECT_EQ(t->tableTemplate, c.tableTemplate);
            std::vector<std::string> headers = leadingHeaders;
            for (size_t l = 0; l < index.size(); ++l) headers.push_back(col(l));
            EXPECT_EQ(mh::tableHeaders(t), headers);
            EXPECT_EQ(leadingCells(t, leadingHeaders.size()), leading);
            expectMatrixCells(TableView(t), expectedOf(c.shown, matrix, inverse, index), 1e-12);
        }
    }
};

const std::vector<std::string> kLeadingHeaders = {"Model Statement Number", "Model Label", "Component Number",
                                                  "Parameter", "Effect"};

// Intercept, slope and variance of a one-component normal regression: three positions,
// one per parameter. The scale row reads "Scale Parameter", not the normal's own name.
TEST_F(MatrixTableTest, HilbertMatrixOverAFullRankDesign)
{
    ASSERT_NE(prepare(kLineCsv, fittest::roles({"y"}), DIST_NORMAL, "x1"), nullptr);
    setUpFit();
    ASSERT_EQ(parameterCount(), 3);
    const std::vector<std::vector<std::string>> leading = {
        {"1", "Normal", "1", "Intercept", "Intercept"},
        {"1", "Normal", "1", "x1", "x1"},
        {"1", "Normal", "1", "Variance", "Scale Parameter"},
    };
    expectEveryTable(pack(kHilbert), kHilbert, kHilbertInverse, {0, 1, 2}, kLeadingHeaders, leading);
}

// A parameter without variance: its pivot cannot be swept, so CovI shows zeros in its
// row and column; Corr shows it as a unit row, and zeros in its column elsewhere.
TEST_F(MatrixTableTest, AParameterWithoutVariance)
{
    ASSERT_NE(prepare(kLineCsv, fittest::roles({"y"}), DIST_NORMAL, "x1"), nullptr);
    setUpFit();
    const Dense m = {{4, 0, 1}, {0, 0, 0}, {1, 0, 0.5}};
    const std::vector<double> packed = pack(m);
    // [[4, 1], [1, 0.5]] has the inverse [[0.5, -1], [-1, 4]].
    Table* t = build(VARNIX_CovI_Label, packed.data());
    ASSERT_NE(t, nullptr);
    expectMatrixCells(TableView(t), {{0.5, 0, -1}, {0, 0, 0}, {-1, 0, 4}}, 1e-12);
    t = build(VARNIX_Corr_Label, packed.data());
    ASSERT_NE(t, nullptr);
    const double r = 1 / std::sqrt(2.0);
    expectMatrixCells(TableView(t), {{1, 0, r}, {0, 1, 0}, {r, 0, 1}}, 1e-15);
}

// A regression whose slope and variance differ from the intercept by many orders of
// magnitude (a covariate in units 1e7 times too large): Corr shows the correlations
// of the covariance's own correlation matrix, read at the fit's estimates.
TEST_F(MatrixTableTest, CorrelationsOfParametersOfVeryDifferentSizes)
{
    ASSERT_NE(prepare(kLineCsv, fittest::roles({"y"}), DIST_NORMAL, "x1"), nullptr);
    setUpFit();
    ASSERT_EQ(parameterCount(), 3);
    const Dense R = {{1, -0.95, 0.1}, {-0.95, 1, -0.2}, {0.1, -0.2, 1}};
    const double s[] = {0.4, 4e-9, 30};
    const double estimates[] = {33.5, 1.08e-6, 34};
    for (int i = 0; i < 3; ++i) fitVector()->values[i] = estimates[i];
    Dense c = R;
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) c[i][j] = s[i] * R[i][j] * s[j];
    for (const uint32_t message : {VARNIX_Corr_Label, VARNIX_PostCorr_Label}) {
        Table* t = build(message, pack(c).data());
        ASSERT_NE(t, nullptr);
        expectMatrixCells(TableView(t), R, 1e-14);
    }
}

// Sex M is the reference level, swept out as not estimable: its position reads zeros
// in every table but Corr, where it is a unit row; its Parameter is the level's label.
TEST_F(MatrixTableTest, HilbertMatrixWithASweptOutColumn)
{
    ASSERT_NE(prepare(kSexCsv, fittest::roles({"y"}, {{"Sex", "", "", false}}), DIST_NORMAL, "Sex"), nullptr);
    setUpFit();
    ASSERT_EQ(parameterCount(), 3);
    std::vector<std::string> headers = kLeadingHeaders;
    headers.push_back("Sex");
    const std::vector<std::vector<std::string>> leading = {
        {"1", "Normal", "1", "Intercept", "Intercept", ""},
        {"1", "Normal", "1", "Sex F", "Sex", "F"},
        {"1", "Normal", "1", "Sex M", "Sex", "M"},
        {"1", "Normal", "1", "Variance", "Scale Parameter", ""},
    };
    expectEveryTable(pack(kHilbert), kHilbert, kHilbertInverse, {0, 1, -1, 2}, headers, leading);
}

// Positions of two components: shared means give the mean rows of one block, a shared
// scale one scale row; the probability model's row comes last. The matrix, with
// element (i, j) = 1 / (i + j + 1), is read at the position's own parameter.
TEST_F(MatrixTableTest, SharedMeansAndSharedScale)
{
    struct Case {
        const char* what;
        uint32_t flags;
        std::vector<std::string> components;
        std::vector<std::string> effects;
    };
    const Case cases[] = {
        {"shared scale", MODEL_SHARED_SCALE, {"1", "1", "2", "2", "1", "1"},
         {"Intercept", "x1", "Intercept", "x1", "Scale Parameter", "Intercept"}},
        {"shared means", MODEL_SHARED_MEANS, {"1", "1", "1", "2", "1"},
         {"Intercept", "x1", "Scale Parameter", "Scale Parameter", "Intercept"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_NE(prepare(kLineCsv, fittest::roles({"y"}), DIST_NORMAL, "x1", 2, c.flags), nullptr);
        setUpFit();
        const size_t n = c.components.size();
        ASSERT_EQ(static_cast<size_t>(parameterCount()), n);
        Dense m(n, std::vector<double>(n));
        for (size_t i = 0; i < n; ++i)
            for (size_t j = 0; j < n; ++j) m[i][j] = 1.0 / static_cast<double>(i + j + 1);
        Table* t = build(VARNIX_Cov_Label, pack(m).data());
        ASSERT_NE(t, nullptr);
        const auto cells = mh::tableCells(t);
        ASSERT_EQ(cells.size(), n);
        for (size_t r = 0; r < n; ++r) {
            EXPECT_EQ(cells[r][2], c.components[r]) << r;
            EXPECT_EQ(cells[r][4], c.effects[r]) << r;
        }
        expectMatrixCells(TableView(t), m, 1e-15);
        destroy();
    }
}

// A request names the matrix only by its address: whatever it says, nothing outside the
// fit's n x n matrix is read, and no table comes without a fit, a matrix or a matrix id.
TEST_F(MatrixTableTest, RequestsThatCannotBeMetAndIndexesOutsideTheMatrix)
{
    ASSERT_NE(prepare(kLineCsv, fittest::roles({"y"}), DIST_NORMAL, "x1"), nullptr);
    const std::vector<double> hilbert = pack(kHilbert);
    EXPECT_EQ(build(VARNIX_Cov_Label, hilbert.data()), nullptr);  // no fit laid out yet
    setUpFit();
    const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
    EXPECT_EQ(build(VARNIX_Cov_Label, nullptr), nullptr);
    EXPECT_EQ(tabBuildMatrixTable(instance, msgStatus(VARNIX_Parm_Label), hilbert.data()), nullptr);
    EXPECT_EQ(tabBuildMatrixTable(instance, msgStatus(VARNIX_Cov_Label), nullptr), nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);

    // An inverse of 23000 parameters would take 8 x 23000 x 23001 / 2 bytes, more than
    // the limit: the table is given up before anything is allocated for it.
    fitVector()->parameterCount = 23000;
    EXPECT_EQ(build(VARNIX_CovI_Label, hilbert.data()), nullptr);
    fitVector()->parameterCount = 3;
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);

    // The optimizer's own matrix holds two rows only: the third parameter reads missing.
    OptimizerMatrix* om = optimizer()->matrix;
    const int32_t order = om->order;
    std::copy(hilbert.begin(), hilbert.end(), om->packed);
    om->order = 2;
    Table* t = build(VARNIX_Cov_Label, om->packed);
    om->order = order;
    ASSERT_NE(t, nullptr);
    TableView v(t);
    for (int32_t r = 0; r < 3; ++r)
        for (size_t l = 0; l < 3; ++l) {
            if (r < 2 && l < 2) EXPECT_EQ(v.number(r, col(l)), kHilbert[size_t(r)][l]);
            else EXPECT_MISSING_CELL(v, r, col(l), MISSING_DOT_BITS);
        }

    // A kept map with an index beyond the matrix and one more position than the model
    // set: that index's row and column read missing, and rows stop at the positions.
    int32_t index[] = {0, 7, 2, 1};
    ParameterIndexMap map{};
    map.count = 4;
    map.estimatedIndex = index;
    state()->parameterIndexMap = &map;
    t = build(VARNIX_Corr_Label, hilbert.data());
    ASSERT_NE(t, nullptr);
    v = TableView(t);
    ASSERT_EQ(v.rows(), 3);
    EXPECT_EQ(mh::tableHeaders(t).size(), kLeadingHeaders.size() + 4);
    const Dense corr = correlationsOf(kHilbert);
    for (size_t l = 0; l < 4; ++l) EXPECT_MISSING_CELL(v, 1, col(l), MISSING_DOT_BITS);
    for (int32_t r : {0, 2}) {
        EXPECT_MISSING_CELL(v, r, col(1), MISSING_DOT_BITS);
        EXPECT_NEAR(v.number(r, col(0)), corr[size_t(index[r])][0], 1e-15);
        EXPECT_NEAR(v.number(r, col(2)), corr[size_t(index[r])][2], 1e-15);
        EXPECT_NEAR(v.number(r, col(3)), corr[size_t(index[r])][1], 1e-15);
    }
    // With fewer positions than the model set, the rows and columns of those only.
    map.count = 2;
    map.estimatedIndex = nullptr;
    t = build(VARNIX_Cov_Label, hilbert.data());
    ASSERT_NE(t, nullptr);
    expectMatrixCells(TableView(t), {{1.0, 0.5}, {0.5, 1.0 / 3}}, 1e-15);
    state()->parameterIndexMap = nullptr;
}

// The two builds of the builder over every matrix table and a table of matrices: the
// Hilbert matrix, one with a missing entry, a singular one, one with a zero variance,
// an indefinite one and one with an infinite entry. Both give the same cells, within a
// few ulps of the largest, and the same leading texts.
TEST_F(MatrixTableTest, BothBuildsBuildTheSameTables)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    ASSERT_NE(prepare(kLineCsv, fittest::roles({"y"}), DIST_NORMAL, "x1"), nullptr);
    setUpFit();
    ASSERT_EQ(parameterCount(), 3);
    const double M = MISSING_DOT;
    const std::vector<Dense> matrices = {
        kHilbert,
        {{1.0, M, 0.2}, {M, 2.0, 0.1}, {0.2, 0.1, 3.0}},
        {{1.0, 2.0, 3.0}, {2.0, 4.0, 6.0}, {3.0, 6.0, 9.5}},
        {{2.0, 0.0, 0.5}, {0.0, 0.0, 0.0}, {0.5, 0.0, 1.0}},
        {{1.0, 3.0, 0.0}, {3.0, 1.0, 0.0}, {0.0, 0.0, -2.0}},
        {{1.0, 0.5, HUGE_VAL}, {0.5, 1.0, 0.0}, {HUGE_VAL, 0.0, 4.0}},
    };
    for (size_t m = 0; m < matrices.size(); ++m) {
        const std::vector<double> packed = pack(matrices[m]);
        for (const MatrixCase& c : kMatrixCases) {
            SCOPED_TRACE(mh::narrow(std::u16string(c.title)) + " matrix " + std::to_string(m));
            Table* g = generic::tabBuildMatrixTable(instance, msgStatus(c.message), packed.data());
            Table* f = full::tabBuildMatrixTable(instance, msgStatus(c.message), packed.data());
            ASSERT_NE(g, nullptr);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(mh::tableHeaders(g), mh::tableHeaders(f));
            EXPECT_EQ(leadingCells(g, kLeadingHeaders.size()), leadingCells(f, kLeadingHeaders.size()));
            const TableView a(g), b(f);
            ASSERT_EQ(a.rows(), b.rows());
            std::vector<double> ga, fa;
            for (int32_t r = 0; r < a.rows(); ++r)
                for (size_t l = 0; l < 3; ++l) {
                    ga.push_back(a.number(r, col(l)));
                    fa.push_back(b.number(r, col(l)));
                }
            EXPECT_TRUE(arraysAgree(ga.data(), fa.data(), ga.size(), largestMagnitude(ga.data(), ga.size()), 8));
        }
    }
}

// Every allocation of a build may fail: the table is given up and nothing is left.
TEST_F(MatrixTableTest, FailedAllocationsGiveTheTableUp)
{
    ASSERT_NE(prepare(kSexCsv, fittest::roles({"y"}, {{"Sex", "", "", false}}), DIST_NORMAL, "Sex"), nullptr);
    setUpFit();
    setDataScaleValues({1.5, 0.25, 0.8});
    const std::vector<double> hilbert = pack(kHilbert);
    for (uint32_t message : {VARNIX_Cov_Label, VARNIX_CovI_Label, VARNIX_Corr_Label}) {
        SCOPED_TRACE(message);
        EXPECT_GT(buildUnderFailingAllocations([&] { return build(message, hilbert.data()); }), 0);
    }
}

// A normal regression fitted through the fit operation with the Hessian and the three
// covariance tables asked for: their cells against the Hessian of minus the log
// likelihood at the closed-form optimum and its explicit inverse, written out here (see
// the covariance test): X'X / phi, 0 and n / (2 phi^2) on the data scale.
// The fitted regression's Hessian and covariance, from its closed form.
struct RegressionMatrices {
    Dense hessian, cov;
};

RegressionMatrices regressionMatrices(const resulttest::Optimum& o)
{
    const int k = resulttest::kCoefficients;
    const int p = resulttest::kParameters;
    ref::Matrix H(p, p);
    H.setBlock(0, 0, (1.0 / o.phi) * (o.X.transpose() * o.X));
    H(k, k) = o.n / (2.0 * o.phi * o.phi);
    const ref::Matrix C = H.inverse();
    const size_t np = static_cast<size_t>(p);
    RegressionMatrices m{Dense(np, std::vector<double>(np)), Dense(np, std::vector<double>(np))};
    for (size_t i = 0; i < np; ++i)
        for (size_t j = 0; j < np; ++j) {
            m.cov[i][j] = C(int(i), int(j));
            m.hessian[i][j] = H(int(i), int(j));
        }
    return m;
}

class FittedRegressionTest : public MatrixTableTest {
protected:
    tabletest::RecordingClient client;

    // Fits the regression to a tight solution, the matrix tables of flags2 asked for.
    void fit(uint32_t flags2, const std::vector<fittest::Row>& rows = resulttest::regressionRows())
    {
        client.answer = TABLE_DISP_KEEP;
        options.hostContext = &client;
        options.flags2 |= flags2;
        optimization.technique = TECH_NEWRAP;
        const double gconv = 1e-15;
        const double absgconv = 1e-10;
        std::memcpy(&optimization.values[7], &gconv, sizeof gconv);
        std::memcpy(&optimization.values[8], &absgconv, sizeof absgconv);
        useData(fittest::csvOf(rows), fittest::roles({"y"}));
        options.optimization = &optimization;
        ASSERT_TRUE(create());
        instance->client->deliverTable = tabletest::recordDelivery;
        ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design("x1 x2"), 1)), nullptr);
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(instance->ops->fit(instance), 0u);
    }
};

TEST_F(FittedRegressionTest, TablesOfAFittedRegression)
{
    const RegressionMatrices m = regressionMatrices(resulttest::optimumOf(resulttest::regressionRows()));
    fit(OPT2_COV_TABLE | OPT2_COVI_TABLE | OPT2_CORR_TABLE | OPT2_HESSIAN_TABLE);

    const std::vector<int> index = {0, 1, 2, 3};
    std::vector<std::u16string> names;
    Table* corr = nullptr;
    for (Table* t : client.delivered) {
        const std::u16string name = mh::tableName(t);
        const TableView v(t);
        if (name == u"Cov") expectMatrixCells(v, m.cov, 1e-6);
        else if (name == u"CovI" || name == u"Hessian") expectMatrixCells(v, m.hessian, 1e-6);
        else if (name == u"Corr") expectMatrixCells(v, overPositions(correlationsOf(m.cov), index, true), 1e-6);
        else continue;
        names.push_back(name);
        if (name == u"Corr") corr = t;
    }
    EXPECT_EQ(names, (std::vector<std::u16string>{u"Hessian", u"Cov", u"CovI", u"Corr"}));

    // The host asks again by name: the kept table comes back.
    EXPECT_EQ(instance->ops->getTable(instance, u"Corr", 0, 0, 0), corr);
}

// The regression with x1 in units 1e7 times too large, fitted on the standardized scale
// (its default with an intercept): the slope's variance is some 1e-17, the intercept's
// near 1. Correlations do not change when a covariate is rescaled, so Corr shows the
// correlations of the covariance of the regression on the unscaled x1, worked out from
// its closed form; the intercept and slope keep their correlation.
TEST_F(FittedRegressionTest, CorrelationsOfACovariateInUnitsFarTooLarge)
{
    constexpr double kUnits = 1e7;
    std::vector<fittest::Row> rows = resulttest::regressionRows();
    for (fittest::Row& r : rows) r.x1 *= kUnits;
    const RegressionMatrices m = regressionMatrices(resulttest::optimumOf(resulttest::regressionRows()));
    const Dense expected = overPositions(correlationsOf(m.cov), {0, 1, 2, 3}, true);
    ASSERT_GT(std::fabs(expected[0][1]), 0.5);

    fit(OPT2_COV_TABLE | OPT2_CORR_TABLE, rows);
    ASSERT_NE(state()->standardizationMode, 0);
    EXPECT_EQ(state()->currentScale, state()->standardizationMode);
    Table* corr = nullptr;
    for (Table* t : client.delivered)
        if (mh::tableName(t) == u"Corr") corr = t;
    ASSERT_NE(corr, nullptr);
    expectMatrixCells(TableView(corr), expected, 1e-6);
}

// Tables by name after a fit that built none: the optimizer's matrix holds the
// covariance, yet the Hessian shows the Hessian, and the covariance and its inverse
// asked for after it are the covariance's again.
TEST_F(FittedRegressionTest, MatrixTablesByNameShowWhatTheyAreNamedFor)
{
    const RegressionMatrices m = regressionMatrices(resulttest::optimumOf(resulttest::regressionRows()));
    fit(0);
    ASSERT_NE(state()->covariance, nullptr);

    Table* hessian = instance->ops->getTable(instance, u"Hess", 0, 0, 0);
    ASSERT_NE(hessian, nullptr);
    expectMatrixCells(TableView(hessian), m.hessian, 1e-6);
    Table* cov = instance->ops->getTable(instance, u"Cov", 0, 0, 0);
    ASSERT_NE(cov, nullptr);
    expectMatrixCells(TableView(cov), m.cov, 1e-6);
    Table* covi = instance->ops->getTable(instance, u"CovI", 0, 0, 0);
    ASSERT_NE(covi, nullptr);
    expectMatrixCells(TableView(covi), m.hessian, 1e-6);
}

// The optimizer's evaluations of the Hessian, counted through its table of operations.
int32_t hessianEvaluations = 0;
Status (*optimizerEvaluate)(Optimizer*) = nullptr;

Status countingEvaluate(Optimizer* optimizer)
{
    if (optimizer->request == OPTIM_EVAL_HESSIAN) ++hessianEvaluations;
    return optimizerEvaluate(optimizer);
}

// The Hessian asked for by its request name is built once and kept under its own
// name: asked again it comes back without a second evaluation, released by the request
// name it is gone, and a later request builds it anew.
TEST_F(FittedRegressionTest, TheHessianAskedForTwiceIsEvaluatedOnce)
{
    const RegressionMatrices m = regressionMatrices(resulttest::optimumOf(resulttest::regressionRows()));
    fit(0);
    Optimizer* o = state()->optimizer;
    ASSERT_NE(o, nullptr);
    OptimizerOps* ops = o->ops;
    OptimizerOps counting = *ops;
    optimizerEvaluate = ops->evaluate;
    counting.evaluate = countingEvaluate;
    o->ops = &counting;
    hessianEvaluations = 0;

    const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
    Table* first = instance->ops->getTable(instance, u"Hess", 0, 0, 0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(mh::tableName(first), u"Hessian");
    EXPECT_EQ(instance->ops->getTable(instance, u"Hess", 0, 0, 0), first);
    EXPECT_EQ(instance->ops->getTable(instance, u"Hessian", 0, 0, 0), first);
    EXPECT_EQ(hessianEvaluations, 1);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables + 1);
    expectMatrixCells(TableView(first), m.hessian, 1e-6);

    EXPECT_EQ(instance->ops->getTable(instance, u"Hess", 0, 0, 1), nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables);
    Table* again = instance->ops->getTable(instance, u"Hess", 0, 0, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(hessianEvaluations, 2);
    expectMatrixCells(TableView(again), m.hessian, 1e-6);
    o->ops = ops;
}

}  // namespace
