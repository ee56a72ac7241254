// A one-component normal regression of y on (1, x1, x2) whose maximum-likelihood fit is
// known in closed form: the least-squares coefficients b = (X'X)^-1 X'y and the
// variance phi = RSS/n. The fixture places the fit's parameters at that optimum, so
// that the recorded statistics, the best-model choice and the covariance can be
// checked against values worked out here with dense matrices.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "engine/executor.h"
#include "engine/scale.h"
#include "host/missing.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/reference_matrix.h"

namespace resulttest {

using fittest::Row;

constexpr int kCoefficients = 3;
constexpr int kParameters = kCoefficients + 1;  // the coefficients, then the variance

inline std::vector<Row> regressionRows()
{
    std::vector<Row> rows;
    for (int i = 0; i < 24; ++i) {
        const double x1 = 0.3 * i;
        const double x2 = ((i * 5) % 7) - 3.0 + 0.05 * i;
        rows.push_back({1.0 + 0.6 * x1 - 0.9 * x2 + 0.5 * std::sin(2.3 * i), x1, x2});
    }
    return rows;
}

// The closed-form optimum of the normal regression.
struct Optimum {
    ref::Matrix X;           // n x 3 design
    ref::Matrix xtxInverse;  // (X'X)^-1
    ref::Vector b;           // coefficients
    ref::Vector residuals;
    double rss = 0.0;
    double phi = 0.0;        // RSS / n
    int n = 0;
};

inline Optimum optimumOf(const std::vector<Row>& rows)
{
    Optimum o;
    o.n = static_cast<int>(rows.size());
    o.X = ref::Matrix(o.n, kCoefficients);
    ref::Vector y(o.n, 1);
    for (int i = 0; i < o.n; ++i) {
        o.X(i, 0) = 1.0;
        o.X(i, 1) = rows[size_t(i)].x1;
        o.X(i, 2) = rows[size_t(i)].x2;
        y[i] = rows[size_t(i)].y;
    }
    o.xtxInverse = (o.X.transpose() * o.X).inverse();
    o.b = o.xtxInverse * (o.X.transpose() * y);
    o.residuals = y - o.X * o.b;
    o.rss = o.residuals.squaredNorm();
    o.phi = o.rss / o.n;
    return o;
}

// Minus the normal log likelihood of the rows at coefficients b and variance phi.
inline double normalObjective(const std::vector<Row>& rows, const double* b, double phi)
{
    const long double log2pi = std::log(2.0L * std::numbers::pi_v<long double>);
    long double sum = 0.0L;
    for (const Row& r : rows) {
        const long double e = r.y - (b[0] + b[1] * r.x1 + b[2] * r.x2);
        sum += 0.5L * (e * e / phi + log2pi + std::log(static_cast<long double>(phi)));
    }
    return static_cast<double>(sum);
}

class ResultTest : public fittest::FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        rows = regressionRows();
        optimum = optimumOf(rows);
    }

    ModelRecord* prepareRegression()
    {
        return prepare(fittest::csvOf(rows), fittest::roles({"y"}), DIST_NORMAL, "x1 x2");
    }

    // Brings the data of a finalized model set into the shape a fit set-up needs:
    // read, summarized, swept and standardized.
    void prepareData()
    {
        ASSERT_EQ(read(), 0u);
        ASSERT_EQ(summarize(), 0u);
        ASSERT_EQ(engSweep(instance), 0u);
        ASSERT_EQ(engStandardize(instance), 0u);
    }

    // Data-scale coefficients and variance into the fit's parameter vector, which the
    // fit keeps on the standardized scale.
    void setParameters(const double* b, double phi)
    {
        engSwitchParameterScale(state(), 0);
        double* v = fitVector()->values;
        for (int j = 0; j < kCoefficients; ++j) v[j] = b[j];
        v[kCoefficients] = phi;
        engSwitchParameterScale(state(), 1);
    }

    // Sets the fit up for optimization and evaluates objective and gradient at the
    // closed-form optimum.
    void setUpAtOptimum()
    {
        ASSERT_EQ(engSetupFit(instance, FIT_SETUP_OPTIMIZE), 0u);
        ASSERT_EQ(parameterCount(), kParameters);
        setParameters(optimum.b.data(), optimum.phi);
        ASSERT_EQ(mleEvaluateGradient(optimizer()), OPTIM_CB_OK);
    }

    double objectiveAtOptimum() const { return normalObjective(rows, optimum.b.data(), optimum.phi); }

    // The texts of the instance journal's lines of one status.
    std::vector<std::string> textsOf(Status status) const
    {
        std::vector<std::string> out;
        for (const auto& line : parentLines())
            if (line.status == status) out.push_back(line.text);
        return out;
    }

    std::vector<Row> rows;
    Optimum optimum;
};

}  // namespace resulttest
