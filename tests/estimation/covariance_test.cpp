// The covariance of the estimates of the normal regression at its closed-form optimum
// against the explicit inverse of the Hessian of minus its log likelihood, written out
// here: with X the design, e the residuals and phi = e'e/n,
//   d2/db db' = X'X / phi,  d2/db dphi = -X'e / phi^2 = 0,  d2/dphi2 = n / (2 phi^2).
// Then the failed request, and the pointer's life beside the optimizer's matrix.
#include <gtest/gtest.h>

#include <cmath>

#include "engine/status_codes.h"
#include "numeric/sweep.h"
#include "tests/estimation/result_fixture.h"

namespace {

using resulttest::kCoefficients;
using resulttest::kParameters;
using resulttest::ResultTest;

constexpr Status kCovarianceFailed = msgStatus(VARNIX_COV_FAILED);

class CovarianceTest : public ResultTest {
protected:
    // The inverse of the Hessian at the optimum, on the data scale.
    ref::Matrix expectedCovariance() const
    {
        const double phi = optimum.phi;
        ref::Matrix H(kParameters, kParameters);
        H.setBlock(0, 0, (1.0 / phi) * (optimum.X.transpose() * optimum.X));
        const ref::Matrix cross = (-1.0 / (phi * phi)) * (optimum.X.transpose() * optimum.residuals);
        for (int j = 0; j < kCoefficients; ++j) H(j, kCoefficients) = H(kCoefficients, j) = cross[j];
        H(kCoefficients, kCoefficients) =
            -optimum.n / (2.0 * phi * phi) + optimum.rss / (phi * phi * phi);
        return H.inverse();
    }

    void expectCovariance(const double* packed) const
    {
        ASSERT_NE(packed, nullptr);
        const ref::Matrix expected = expectedCovariance();
        for (int i = 0; i < kParameters; ++i)
            for (int j = 0; j <= i; ++j) {
                const double scale = std::sqrt(expected(i, i) * expected(j, j));
                EXPECT_NEAR(packed[numPackedIndex(i, j)], expected(i, j), 1e-6 * scale) << i << "," << j;
            }
    }

    // A missing variance: no pass can evaluate the likelihood there.
    void breakTheFit() { fitVector()->values[kCoefficients] = MISSING_DOT; }
};

// With the scale switch the request runs on the data scale; without it the matrix of
// the standardized parameters is brought back to the data scale (one component).
TEST_F(CovarianceTest, TheCovarianceIsTheInverseHessian)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    for (uint8_t switchScale : {1, 0}) {
        SCOPED_TRACE(switchScale ? "scale switch" : "no scale switch");
        mh::clearJournal(parent);
        EXPECT_EQ(mleComputeCovariance(instance, 1, switchScale), 0u);
        EXPECT_EQ(state()->covariance, optimizer()->matrix->packed);
        expectCovariance(state()->covariance);
        EXPECT_EQ(state()->currentScale, state()->standardizationMode);
        EXPECT_TRUE(messages().empty());
    }
}

TEST_F(CovarianceTest, AFailedRequestClearsTheCovarianceAndWarns)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    ASSERT_EQ(mleComputeCovariance(instance, 1, 1), 0u);
    ASSERT_NE(state()->covariance, nullptr);

    // Without a best fit the failure is silent.
    breakTheFit();
    mh::clearJournal(parent);
    EXPECT_EQ(mleComputeCovariance(instance, 1, 1), kCovarianceFailed);
    EXPECT_EQ(state()->covariance, nullptr);
    EXPECT_TRUE(textsOf(kCovarianceFailed).empty());

    // With one, a warning names its component count.
    setUpAtOptimum();
    ASSERT_EQ(mleAddFitResult(instance, OPTIM_RC_GCONV, 1), 0u);
    ASSERT_NE(state()->bestFit, nullptr);
    breakTheFit();
    mh::clearJournal(parent);
    EXPECT_EQ(mleComputeCovariance(instance, 0, 0), kCovarianceFailed);
    EXPECT_EQ(state()->covariance, nullptr);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, Status>>{{SEV_WARNING, kCovarianceFailed}}));
    const std::string text =
        "WARNING: Failed to compute the covariance matrix of the parameter estimates in the 1-component model.";
    EXPECT_EQ(textsOf(kCovarianceFailed), std::vector<std::string>{text});
}

TEST_F(CovarianceTest, WithoutAnOptimizerTheRequestFails)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    Optimizer* o = optimizer();
    state()->optimizer = nullptr;
    EXPECT_EQ(mleComputeCovariance(instance, 1, 1), kCovarianceFailed);
    EXPECT_EQ(state()->covariance, nullptr);
    state()->optimizer = o;
}

// The covariance points into the optimizer's matrix: it goes with the optimizer.
TEST_F(CovarianceTest, TheCovarianceGoesWithTheOptimizer)
{
    ASSERT_NE(prepareRegression(), nullptr);
    setUpAtOptimum();
    ASSERT_EQ(mleComputeCovariance(instance, 1, 1), 0u);
    ASSERT_NE(state()->covariance, nullptr);
    EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(state()->optimizer, nullptr);
    EXPECT_EQ(state()->covariance, nullptr);

    // Destroying the instance while a covariance is lent out releases everything.
    prepareData();
    setUpAtOptimum();
    ASSERT_EQ(mleComputeCovariance(instance, 1, 1), 0u);
    ASSERT_NE(state()->covariance, nullptr);
    destroy();
    EXPECT_EQ(instance, nullptr);
}

}  // namespace
