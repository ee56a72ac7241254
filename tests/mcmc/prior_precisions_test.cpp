// The coefficient blocks' priors turned into precisions: each block's prior covariance
// against Eigen's inverse and log-determinant, on records made by hand (worker 0 with
// its component blocks and sampling buffers).
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "mcmc/mcmc.h"
#include "tests/support/reference_matrix.h"

namespace {

// Checks how bayPriorPrecisions turns each block's packed prior covariance into a precision, a
// log-determinant term and a precision-times-mean vector. A fixture owns all the memory and wires
// it into a one-worker engine state. A test loads covariance and means per block, runs the step
// once, then reads the results back. The step works in place: the buffer that holds the covariance
// on entry holds the precision on return, so the tests keep their own copy of the input to compute
// the expected values.
constexpr double kEpsilon = 1e-13;
constexpr double kSingularity = 1.110223024625157e-12;

// Worker 0 of a fit of K components, component k's model with a block of
// sizes[k] coefficients (0: no coefficient block), each block's prior covariance and
// means given.
class PriorBlocks {
public:
    // Wires the engine records to point into this object's own members and vector buffers. A copy
    // of the object would still point at the source, and the stores must keep their sizes once the
    // pointers are taken.
    explicit PriorBlocks(const std::vector<int32_t>& sizes)
        : sizes_(sizes), K_(static_cast<int32_t>(sizes.size())), models_(sizes.size()), componentBlocks_(sizes.size()),
          meansStore_(sizes.size()), precisionStore_(sizes.size()), sweepStore_(sizes.size())
    {
        tolerances_.epsilon = kEpsilon;
        tolerances_.singularityTolerance = kSingularity;
        state_.options.tolerances = &tolerances_;
        state_.componentCount = K_;
        state_.workerCount = 1;
        workerList_[0] = &worker_;
        state_.workers = workerList_;
        worker_.workspace = &ws_;
        worker_.mcmcAlloc = &blocks_;
        ws_.blocks = componentBlocks_.data();
        ws_.blockCount = K_;
        int32_t largest = 0;
        for (int32_t k = 0; k < K_; ++k) {
            const int32_t n = sizes[k];
            largest = std::max(largest, n);
            models_[k].meanParams = n;
            componentBlocks_[k].model = &models_[k];
            // One buffer serves two arrays: the means in the first n places, the scaled means in
            // the next n. For n = 3 the means are at 0 to 2 and the scaled means at 3 to 5.
            meansStore_[k].assign(2 * static_cast<size_t>(n), 0.0);
            // A packed lower triangle with its diagonal, so n = 4 takes 10 values.
            precisionStore_[k].assign(static_cast<size_t>(n) * (n + 1) / 2, 0.0);
            // Work space filled with a nonzero value, so that a step counting on cleared memory
            // would give wrong results here.
            sweepStore_[k].assign(2 * static_cast<size_t>(n), -7.0);
            models_[k].sweepDiagonal = sweepStore_[k].data();
            // A block without coefficients gets null pointers in all three lists, so setPrior is
            // meant for blocks of at least one coefficient.
            means_.push_back(n ? meansStore_[k].data() : nullptr);
            scaled_.push_back(n ? meansStore_[k].data() + n : nullptr);
            precisions_.push_back(n ? precisionStore_[k].data() : nullptr);
        }
        logDet_.assign(sizes.size(), 99.0);  // cleared by the step
        // One flag buffer is sized for the largest block; the extra place keeps it non-empty even
        // when every block is empty.
        flags_.assign(static_cast<size_t>(largest) + 1, 'x');
        blocks_.blockSizes = sizes_.data();
        blocks_.largestBlock = largest;
        blocks_.priorMeans = means_.data();
        blocks_.priorScaledMeans = scaled_.data();
        blocks_.priorPrecisions = precisions_.data();
        blocks_.priorLogDetTerms = logDet_.data();
        blocks_.sweptFlags = flags_.data();
    }

    void setPrior(int32_t k, const ref::Matrix& covariance, const ref::Vector& means)
    {
        const std::vector<double> packed = ref::packLower(covariance);
        // The covariance goes into the precision buffer, where the step expects its input.
        std::copy(packed.begin(), packed.end(), precisions_[k]);
        std::copy_n(means.data(), sizes_[k], means_[k]);
    }
    // Switches the whole state to standardized but gives scales to model k alone; pass one scale
    // per coefficient.
    void standardize(int32_t k, std::vector<double> scales)
    {
        state_.standardizationMode = 1;
        // A later push may move the inner vectors, but moving a vector keeps its heap buffer, so
        // scale pointers handed out earlier stay valid.
        scalesStore_.push_back(std::move(scales));
        models_[k].scales = scalesStore_.back().data();
    }

    // Before the step has run this still returns the covariance that setPrior stored.
    ref::Matrix precision(int32_t k) const
    {
        const std::vector<double> packed(precisions_[k], precisions_[k] + precisionStore_[k].size());
        return ref::unpackSymmetric(packed, sizes_[k]);
    }
    ref::Vector scaledMeans(int32_t k) const { return ref::Matrix::column(scaled_[k], sizes_[k]); }
    double logDetTerm(int32_t k) const { return logDet_[k]; }
    EngineState* state() { return &state_; }

private:
    std::vector<int32_t> sizes_;
    int32_t K_;
    EngineState state_{};
    ToleranceOptions tolerances_{};
    WorkerContext worker_{};
    WorkerContext* workerList_[1] = {};
    ThreadWorkspace ws_{};
    McmcComponentBlocks blocks_{};
    std::vector<ModelRecord> models_;
    std::vector<ComponentBlock> componentBlocks_;
    std::vector<std::vector<double>> meansStore_, precisionStore_, sweepStore_;
    std::vector<std::vector<double>> scalesStore_;
    std::vector<double*> means_, scaled_, precisions_;
    std::vector<double> logDet_;
    std::vector<char> flags_;
};

// The tolerance is absolute for small entries and relative for large ones: at 1e-12 an expected
// 250 allows 2.51e-10, an expected 0.001 about 1e-12. A size mismatch leaves this helper only; the
// calling test goes on.
void expectNear(const ref::Matrix& actual, const ref::Matrix& expected, double tolerance)
{
    ASSERT_EQ(actual.rows(), expected.rows());
    ASSERT_EQ(actual.cols(), expected.cols());
    for (int i = 0; i < actual.rows(); ++i)
        for (int j = 0; j < actual.cols(); ++j)
            EXPECT_NEAR(actual(i, j), expected(i, j), tolerance * (1.0 + std::fabs(expected(i, j))))
                << "(" << i << ", " << j << ")";
}

TEST(PriorPrecisions, EveryBlockBecomesTheInverseOfItsCovarianceWithItsLogDeterminant)
{
    std::mt19937_64 generator(20261217);
    struct Case {
        const char* what;
        int32_t n;
        double scale;
    };
    const Case cases[] = {
        {"one coefficient", 1, 1.0},
        {"a default prior 1000 I", 3, 1000.0},
        {"a random covariance", 4, 1.0},
        {"a random covariance of large variances", 5, 250.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PriorBlocks blocks({c.n});
        const ref::Matrix covariance = c.n == 3 ? c.scale * ref::Matrix::identity(3)
                                                : c.scale * ref::randomPositiveDefinite(c.n, generator);
        const ref::Vector means = ref::randomMatrix(c.n, 1, generator);
        blocks.setPrior(0, covariance, means);
        ASSERT_EQ(bayPriorPrecisions(blocks.state()), 0u);
        const ref::Matrix inverse = covariance.inverse();
        expectNear(blocks.precision(0), inverse, 1e-12);
        // The term is the log-determinant of the covariance, not of the precision, which would
        // have the opposite sign. Scaling by c adds n log c, hence a tolerance that grows with
        // both.
        EXPECT_NEAR(blocks.logDetTerm(0), ref::logDeterminant(covariance), 1e-12 * c.n * (1 + std::log(c.scale)));
        expectNear(blocks.scaledMeans(0), inverse * means, 1e-12);
    }
}

TEST(PriorPrecisions, AZeroVarianceLeavesItsRowAndColumnWithoutPrecision)
{
    std::mt19937_64 generator(7);
    // The first, an inner and the last position.
    for (int32_t zero : {0, 2, 3}) {
        SCOPED_TRACE(zero);
        const int32_t n = 4;
        ref::Matrix covariance = ref::randomPositiveDefinite(n, generator);
        // This makes the whole covariance singular, so the expected values come from the remaining
        // coefficients.
        for (int32_t i = 0; i < n; ++i) covariance(zero, i) = covariance(i, zero) = 0.0;
        std::vector<int> kept;
        for (int32_t i = 0; i < n; ++i)
            if (i != zero) kept.push_back(i);
        // A principal submatrix of a positive definite matrix is positive definite too, so this
        // inverse exists.
        const ref::Matrix rest = covariance.select(kept, kept);
        ref::Vector means = ref::randomMatrix(n, 1, generator);

        PriorBlocks blocks({n});
        blocks.setPrior(0, covariance, means);
        ASSERT_EQ(bayPriorPrecisions(blocks.state()), 0u);
        ref::Matrix expected(n, n);
        expected.setSelection(kept, kept, rest.inverse());
        expectNear(blocks.precision(0), expected, 1e-12);
        // The zero variance adds no term of its own; its logarithm would be minus infinity.
        EXPECT_NEAR(blocks.logDetTerm(0), ref::logDeterminant(rest), 1e-12);
        // The zero row of the expected precision makes that coefficient's scaled mean 0, whatever
        // its prior mean.
        expectNear(blocks.scaledMeans(0), expected * means, 1e-12);
    }
}

TEST(PriorPrecisions, EachComponentHasItsOwnTermAndBlocksWithoutCoefficientsNone)
{
    std::mt19937_64 generator(11);
    PriorBlocks blocks({2, 0, 3});
    const ref::Matrix first = ref::randomPositiveDefinite(2, generator);
    const ref::Matrix third = ref::randomPositiveDefinite(3, generator);
    blocks.setPrior(0, first, ref::Vector(2, 1, {1.0, -2.0}));
    blocks.setPrior(2, third, ref::Vector(3, 1, {0.5, 0.0, 3.0}));
    ASSERT_EQ(bayPriorPrecisions(blocks.state()), 0u);
    EXPECT_NEAR(blocks.logDetTerm(0), ref::logDeterminant(first), 1e-12);
    // The fixture starts this term at 99, so an exact 0 shows that the step wrote it even for an
    // empty block.
    EXPECT_EQ(blocks.logDetTerm(1), 0.0);
    EXPECT_NEAR(blocks.logDetTerm(2), ref::logDeterminant(third), 1e-12);
    expectNear(blocks.precision(2), third.inverse(), 1e-12);
}

TEST(PriorPrecisions, AStandardizedFitAddsTwiceTheLogOfEachInverseColumnScale)
{
    std::mt19937_64 generator(3);
    PriorBlocks blocks({3, 2});
    const ref::Matrix first = ref::randomPositiveDefinite(3, generator);
    const ref::Matrix second = ref::randomPositiveDefinite(2, generator);
    blocks.setPrior(0, first, ref::Vector(3, 1, {0.0, 0.0, 0.0}));
    blocks.setPrior(1, second, ref::Vector(2, 1, {0.0, 0.0}));
    blocks.standardize(0, {1.0, 4.0, 0.5});  // the second component's model has no scales
    ASSERT_EQ(bayPriorPrecisions(blocks.state()), 0u);
    // The inverse scales are 1, 0.25 and 2, with logs 0, -1.386 and 0.693; twice their sum shifts
    // the term by about -1.386.
    EXPECT_NEAR(blocks.logDetTerm(0), ref::logDeterminant(first) + 2 * (std::log(0.25) + std::log(2.0)), 1e-12);
    // Standardization is on for the whole state, yet a model without scales keeps the plain
    // log-determinant.
    EXPECT_NEAR(blocks.logDetTerm(1), ref::logDeterminant(second), 1e-12);
}

}  // namespace
