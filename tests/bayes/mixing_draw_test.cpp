// The Dirichlet draw of the mixing probabilities on hand-made records of one worker:
// the draw against gamma variates drawn by hand from a stream of the same seed, its
// log prior term against Boost.Math's log gamma function and the Dirichlet's closed
// form, the rules for adding that term, and the draw's distribution (the sample mean
// of many draws against the Dirichlet mean within a few standard errors).
#include <gtest/gtest.h>

#include <boost/math/special_functions/gamma.hpp>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "bayes/bayes.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/options.h"
#include "random/stream.h"

namespace {

constexpr double kEpsilon = 1e-13;
constexpr double kSeed = 20261217;
constexpr double kStartLogPrior = 1.5;  // the iteration's log prior before the draw

// A stream of the test's seed.
void prepareStream(RandomStream* stream)
{
    *stream = RandomStream{};
    stream->seedValue = kSeed;
    rngInitStream(stream);
}

// One worker's records as the mixing draw reads them: K components, the Dirichlet
// prior alpha, the state not retaining mixing constants (constantMixing clear).
class MixingDrawTest : public ::testing::Test {
protected:
    void use(std::vector<double> alpha, uint8_t uniform = 0)
    {
        const size_t K = alpha.size();
        dirichlet = std::move(alpha);
        priorMixing.assign(K, MISSING_DOT);
        mean.assign(K, MISSING_DOT);
        shape.assign(K, MISSING_DOT);

        tolerances.epsilon = kEpsilon;
        state->options.tolerances = &tolerances;
        state->componentCount = static_cast<int32_t>(K);
        state->bayesState = &bayes;
        bayes.dirichlet = dirichlet.data();
        bayes.uniformDirichlet = uniform;
        bayes.iterationLogPrior = kStartLogPrior;

        prepareStream(&stream);
        prepareStream(&twin);
        sums.dirichletMean = mean.data();
        sums.dirichletShape = shape.data();
        sums.stream = &stream;
        ws.priorMixing = priorMixing.data();
        worker.components = static_cast<int32_t>(K);
        worker.workspace = &ws;
        worker.mcmcSums = &sums;
        worker.state = state.get();
    }
    void useCounts(std::vector<int64_t> c)
    {
        counts = std::move(c);
        sums.componentCounts = counts.data();
    }
    // The term the draw added to the iteration's log prior.
    double addedTerm() const { return bayes.iterationLogPrior - kStartLogPrior; }

    std::unique_ptr<EngineState> state = std::make_unique<EngineState>();
    ToleranceOptions tolerances{};
    BayesState bayes{};
    RandomStream stream{};
    RandomStream twin{};  // the same draws, taken by hand
    McmcWorkerState sums{};
    ThreadWorkspace ws{};
    WorkerContext worker{};
    std::vector<double> dirichlet, priorMixing, mean, shape;
    std::vector<int64_t> counts;
};

// One component: the single probability is 1, and nothing else moves: no variate is
// drawn and the log prior gets no term.
TEST_F(MixingDrawTest, OneComponentOnlySetsItsProbability)
{
    use({3.0});
    baySampleMixingProbabilities(&worker);
    EXPECT_EQ(priorMixing[0], 1.0);
    EXPECT_EQ(bayes.iterationLogPrior, kStartLogPrior);
    EXPECT_TRUE(engIsMissing(mean[0]));
    EXPECT_EQ(stream.uniformDraw(stream.state), twin.uniformDraw(twin.state));
}

// The K gamma variates are drawn in component order from the worker's stream with the
// prior's shapes, or the prior's plus the counts; the first K - 1 are normalized and
// the last takes 1 minus their sum; the Dirichlet mean is shape / S.
TEST_F(MixingDrawTest, TheDrawNormalizesGammaVariatesInOrder)
{
    struct Case {
        std::vector<double> alpha;
        std::vector<int64_t> counts;  // empty: no counts
    };
    const Case cases[] = {
        {{2.0, 3.0, 5.0}, {}},
        {{1.0, 1.0}, {}},
        {{0.5, 4.0, 1.5, 2.0}, {7, 0, 12, 3}},
        {{2.0, 2.0}, {40, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.alpha.size());
        use(c.alpha);
        if (!c.counts.empty()) useCounts(c.counts);
        baySampleMixingProbabilities(&worker);

        const size_t K = c.alpha.size();
        std::vector<double> s(K), g(K);
        for (size_t k = 0; k < K; ++k) s[k] = c.alpha[k] + (c.counts.empty() ? 0.0 : static_cast<double>(c.counts[k]));
        double total = 0.0;
        for (size_t k = 0; k < K; ++k) total += g[k] = twin.variates.drawGamma(&twin, s[k]);
        const double shapeSum = std::accumulate(s.begin(), s.end(), 0.0);
        double leading = 0.0;
        for (size_t k = 0; k + 1 < K; ++k) {
            EXPECT_DOUBLE_EQ(priorMixing[k], g[k] / total) << k;
            leading += priorMixing[k];
        }
        EXPECT_EQ(priorMixing[K - 1], 1.0 - leading);
        for (size_t k = 0; k < K; ++k) EXPECT_DOUBLE_EQ(mean[k], s[k] / shapeSum) << k;
        if (!c.counts.empty()) {
            for (size_t k = 0; k < K; ++k) EXPECT_EQ(shape[k], s[k]) << k;
        }
        sums.componentCounts = nullptr;
    }
}

// Every parameter 1: the density is the constant Gamma(K), whatever was drawn.
TEST_F(MixingDrawTest, UniformPriorAddsLogGammaOfK)
{
    const struct {
        int K;
        double expected;
    } cases[] = {{2, 0.0}, {3, std::log(2.0)}, {5, std::log(24.0)}};
    for (const auto& c : cases) {
        use(std::vector<double>(static_cast<size_t>(c.K), 1.0), 1);
        baySampleMixingProbabilities(&worker);
        EXPECT_NEAR(addedTerm(), c.expected, 1e-14) << c.K;
    }
}

// The term at the drawn vector against the Dirichlet log density written with
// Boost.Math's log gamma function, and against the closed form of Dirichlet(2, 3, 5):
// Gamma(10) / (Gamma(2) Gamma(3) Gamma(5)) = 362880 / 48 = 7560.
TEST_F(MixingDrawTest, TheLogPriorTermIsTheDirichletDensity)
{
    const std::vector<std::vector<double>> priors = {
        {2.0, 3.0, 5.0}, {0.7, 1.3}, {1.0, 2.5, 0.9, 4.0}, {12.0, 0.4, 3.3}};
    for (const std::vector<double>& alpha : priors) {
        use(alpha);
        baySampleMixingProbabilities(&worker);
        double total = 0.0, expected = 0.0;
        for (size_t k = 0; k < alpha.size(); ++k) {
            total += alpha[k];
            expected += (alpha[k] - 1.0) * std::log(priorMixing[k]) - boost::math::lgamma(alpha[k]);
        }
        expected += boost::math::lgamma(total);
        EXPECT_NEAR(addedTerm(), expected, 1e-11 * std::max(1.0, std::fabs(expected))) << alpha.size();
    }

    use({2.0, 3.0, 5.0});
    baySampleMixingProbabilities(&worker);
    const double closed = std::log(7560.0) + std::log(priorMixing[0]) + 2.0 * std::log(priorMixing[1]) +
                          4.0 * std::log(priorMixing[2]);
    EXPECT_NEAR(addedTerm(), closed, 1e-12 * std::max(1.0, std::fabs(closed)));
}

// A first probability of exactly 1 (the second component's variate underflows to 0
// with a vanishing shape) leaves no room for the last one's logarithm: the term, and so
// the log prior, is missing. A missing log prior stays missing whatever the term; an
// iteration that is not retained gets nothing.
TEST_F(MixingDrawTest, WhenTheTermIsAddedOrMissing)
{
    use({2.0, 1e-10});
    baySampleMixingProbabilities(&worker);
    ASSERT_EQ(priorMixing[0], 1.0);
    EXPECT_EQ(priorMixing[1], 0.0);
    EXPECT_TRUE(engIsMissing(bayes.iterationLogPrior));

    use({2.0, 3.0});
    bayes.iterationLogPrior = MISSING_DOT;
    baySampleMixingProbabilities(&worker);
    EXPECT_TRUE(engIsMissing(bayes.iterationLogPrior));

    use({2.0, 3.0});
    bayes.notKept = 1;
    baySampleMixingProbabilities(&worker);
    EXPECT_EQ(bayes.iterationLogPrior, kStartLogPrior);
    EXPECT_NEAR(priorMixing[0] + priorMixing[1], 1.0, 1e-15);  // drawn all the same

    use({2.0, 1e-10});
    bayes.notKept = 1;
    baySampleMixingProbabilities(&worker);
    EXPECT_EQ(bayes.iterationLogPrior, kStartLogPrior);
}

// Many draws: each probability's sample mean lies within four standard errors of the
// Dirichlet mean shape_k / S, the standard error from the Dirichlet variance
// shape_k (S - shape_k) / (S^2 (S + 1)). With counts the shapes are prior plus counts.
TEST_F(MixingDrawTest, DrawsFollowTheDirichletMean)
{
    struct Case {
        std::vector<double> alpha;
        std::vector<int64_t> counts;
    };
    const Case cases[] = {{{2.0, 3.0, 5.0}, {}}, {{0.5, 0.5}, {}}, {{1.0, 1.0, 1.0}, {10, 0, 30}}};
    constexpr int kDraws = 20000;
    for (const Case& c : cases) {
        use(c.alpha);
        if (!c.counts.empty()) useCounts(c.counts);
        const size_t K = c.alpha.size();
        std::vector<double> s(K), sum(K, 0.0);
        for (size_t k = 0; k < K; ++k) s[k] = c.alpha[k] + (c.counts.empty() ? 0.0 : static_cast<double>(c.counts[k]));
        const double S = std::accumulate(s.begin(), s.end(), 0.0);
        for (int i = 0; i < kDraws; ++i) {
            baySampleMixingProbabilities(&worker);
            for (size_t k = 0; k < K; ++k) sum[k] += priorMixing[k];
        }
        for (size_t k = 0; k < K; ++k) {
            const double m = s[k] / S;
            const double se = std::sqrt(s[k] * (S - s[k]) / (S * S * (S + 1.0)) / kDraws);
            EXPECT_NEAR(sum[k] / kDraws, m, 4.0 * se) << "case of " << K << ", component " << k;
        }
        sums.componentCounts = nullptr;
    }
}

}  // namespace
