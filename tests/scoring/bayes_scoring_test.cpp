// Scoring after a Bayesian fit: the rows are scored at the posterior point estimate of
// the options' mode; another mode, or a chain that left no sample, is a scoring failure.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "engine/parameter_descriptor.h"
#include "engine/scoring_records.h"
#include "engine/tasks.h"
#include "host/record_store.h"
#include "host/scoring.h"
#include "tests/bayes/bayes_fixture.h"

namespace {

constexpr Status kScoreFailure = msgStatus(VARNIX_SCORE_FAILURE);

class BayesScoring : public fittest::FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        bayes.burnIn = 10;
        bayes.iterations = 40;
        bayes.thinning = 1;
        bayes.pointEstimate = POINT_MEAN;
        bayes.mlPriorFactor = bayes.varianceFactor = MISSING_DOT;
        options.bayes = &bayes;
        options.seed = 4242;
        useWorkers(2);
    }
    void TearDown() override
    {
        engSetTaskKernels(nullptr);
        FitTest::TearDown();
    }

    // One normal component over y, fitted by the sampler: the fit's status.
    Status fit()
    {
        std::mt19937_64 engine(5);
        std::normal_distribution<double> noise(3.0, 1.5);
        std::vector<Row> rows;
        for (int i = 0; i < 40; ++i) rows.push_back({noise(engine), 0.0, 0.0});
        useData(fittest::csvOf(rows), fittest::roles({"y"}));
        options.optimization = &optimization;
        options.flags |= OPT_NO_STANDARDIZE;
        EXPECT_NE(create(), nullptr);
        EXPECT_NE(add(modelSpec(u"m", DIST_NORMAL, design(""), 1)), nullptr);
        EXPECT_NE(finalize(), nullptr);
        return instance->ops->fit(instance);
    }

    // Predicted values of every scored row, worker after worker.
    std::vector<double> predicted() const
    {
        std::vector<double> out;
        for (int32_t i = 0; i < state()->workerCount; ++i) {
            const WorkerContext* w = state()->workers[i];
            RecordStore* store = w->rowStore;
            int64_t address = 0, count = 0;
            store->ops->queryHandle(store, w->outHandle, STORE_QUERY_BUFFER, &address, 0);
            store->ops->queryHandle(store, w->outHandle, STORE_QUERY_ROWS, &count, 0);
            for (int64_t read = 0; read < count;) {
                const int64_t n = store->ops->readBlock(store, w->outHandle, read);
                if (n < 1) break;
                for (int64_t r = 0; r < n; ++r) out.push_back(reinterpret_cast<const double*>(address)[r]);
                read += n;
            }
        }
        return out;
    }

    using Row = fittest::Row;
    BayesOptions bayes{};
};

const std::vector<StatisticRequest> kPredicted = {{STAT_PREDICTED, SCOPE_MIXTURE, 0, 1, {}}};

ScoreRequest predictedRequest()
{
    ScoreRequest r{};
    r.alpha = 0.05;
    r.statisticCount = 1;
    r.statistics = const_cast<StatisticRequest*>(kPredicted.data());
    return r;
}

// The posterior mean goes into the parameter vector and every row's prediction is the
// one component's mean there; a mode other than the mean and the mode of the posterior
// is refused without a pass.
TEST_F(BayesScoring, RowsAreScoredAtThePointEstimate)
{
    ASSERT_EQ(fit(), 0u);
    ASSERT_NE(state()->bayesState, nullptr);
    const ScoreRequest request = predictedRequest();
    for (const int32_t mode : {POINT_MEAN, POINT_MAP}) {
        SCOPED_TRACE(mode);
        state()->options.bayes->pointEstimate = mode;
        ASSERT_EQ(instance->ops->setupScoring(instance, &request), 0u);
        double mean = MISSING_DOT;
        for (int32_t i = 0; i < parameterCount(); ++i)
            if (descriptors()[i].kind == PARM_MEAN) mean = fitVector()->values[i];
        const std::vector<double> rows = predicted();
        ASSERT_EQ(rows.size(), 40u);
        for (const double v : rows) EXPECT_NEAR(v, mean, 1e-12 * (1.0 + std::fabs(mean)));
    }
    state()->options.bayes->pointEstimate = 7;
    EXPECT_EQ(instance->ops->setupScoring(instance, &request), kScoreFailure);
}

// A chain that failed left no sample: scoring is an error, not rows from whatever the
// parameter vector held.
TEST_F(BayesScoring, AnEmptySampleCannotBeScored)
{
    baytest::failEveryChain();
    EXPECT_NE(fit(), 0u);
    engSetTaskKernels(nullptr);
    if (!state()->bayesState) GTEST_SKIP() << "the failed chain left no Bayesian state";
    const ScoreRequest request = predictedRequest();
    const size_t before = messages().size();
    EXPECT_EQ(instance->ops->setupScoring(instance, &request), kScoreFailure);
    // The note of the point estimate, its error, then the scoring failure.
    const auto after = messages();
    ASSERT_EQ(after.size(), before + 3);
    EXPECT_EQ(after[before], std::make_pair(int32_t{SEV_NOTE}, msgStatus(VARNIX_BAYES_MEANUSED)));
    EXPECT_EQ(after[before + 1], std::make_pair(int32_t{SEV_ERROR}, msgStatus(VARNIX_NOPOSTERIORSAMPLE)));
    EXPECT_EQ(after[before + 2], std::make_pair(int32_t{SEV_ERROR}, kScoreFailure));
}

}  // namespace
