// Rows scored on the spot: the observations a fit leaves out get their scored rows
// between the stored ones, in the data's order. Every statistic of a normal, a Poisson
// and a binomial mixture against the closed forms written here from the fit's
// estimates, for the stored rows and the rows left out alike; each row left out equal to
// the row the scoring pass gives a stored row holding its values; the data's scale for
// a standardized fit; a known component; both builds.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/data_access.h"
#include "engine/observations.h"
#include "engine/scale.h"
#include "scoring/variants.h"
#include "tests/scoring/fetch_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using fetchtest::Obs;
using fetchtest::Walk;
using namespace fetchtest;

constexpr int kK = 2;

// One component's mean, variance and complete log density at the observation, and its
// linear predictor.
struct Closed {
    double mean, variance, logDensity, eta;
};

// A component's closed forms from the estimates (the components' mean parameters and
// scales, in the parameter vector's order).
using ComponentForms = Closed (*)(const std::vector<double>& means, const std::vector<double>& scales, int k,
                                  const Obs& o);

Closed normalForms(const std::vector<double>& means, const std::vector<double>& scales, int k, const Obs& o)
{
    const double m = means[size_t(k)], v = scales[size_t(k)], z = o.y - m;
    return {m, v, -0.5 * std::log(2.0 * std::numbers::pi * v) - 0.5 * z * z / v, m};
}

Closed poissonForms(const std::vector<double>& means, const std::vector<double>&, int k, const Obs& o)
{
    const double a = means[size_t(k)], lambda = std::exp(a);
    return {lambda, lambda, -lambda + o.y * a - std::lgamma(o.y + 1.0), a};
}

Closed binomialForms(const std::vector<double>& means, const std::vector<double>&, int k, const Obs& o)
{
    const double a = means[size_t(k)], p = 1.0 / (1.0 + std::exp(-a)), n = o.n;
    const double logChoose = std::lgamma(n + 1.0) - std::lgamma(o.y + 1.0) - std::lgamma(n - o.y + 1.0);
    return {n * p, n * p * (1.0 - p), logChoose + o.y * std::log(p) + (n - o.y) * std::log1p(-p), a};
}

// The regression y = b0 + b1 x of each component, on the data's scale.
Closed lineForms(const std::vector<double>& means, const std::vector<double>& scales, int k, const Obs& o)
{
    const double m = means[size_t(2 * k)] + means[size_t(2 * k + 1)] * o.x, v = scales[size_t(k)], z = o.y - m;
    return {m, v, -0.5 * std::log(2.0 * std::numbers::pi * v) - 0.5 * z * z / v, m};
}

// Observation i of a data set whose used rows come from two groups: its frequency 1,
// or 2.6 (which the rows hold as 2) at every seventh, and the frequency the fit leaves
// out at every ninth; observation 10 without a response.
Obs withFrequency(int i, Obs o)
{
    if (i % 7 == 3) o.f = 2.6;
    if (i % 9 == 4) o.f = kLeftOutFrequency;
    if (i == 10) o.y = MISSING_DOT;
    return o;
}

bool leftOut(const Obs& o) { return o.f < 0.0 || engIsMissing(o.y); }

std::vector<Obs> normalData()
{
    std::vector<Obs> d;
    for (int i = 0; i < 60; ++i) d.push_back(withFrequency(i, {(i % 2 ? 2.4 : -2.0) + 0.45 * std::sin(1.7 * i + 0.3)}));
    return d;
}

std::vector<Obs> poissonData()
{
    std::vector<Obs> d;
    for (int i = 0; i < 60; ++i) d.push_back(withFrequency(i, {i % 2 ? 7.0 + (i / 2) % 5 : double((i / 2) % 3)}));
    return d;
}

std::vector<Obs> binomialData()
{
    std::vector<Obs> d;
    for (int i = 0; i < 60; ++i) {
        const double n = 8.0 + i % 5;
        Obs o{i % 2 ? n - 1.0 - (i / 2) % 2 : double((i / 2) % 3)};
        o.n = n;
        d.push_back(withFrequency(i, o));
    }
    return d;
}

std::vector<Obs> lineData()
{
    std::vector<Obs> d;
    for (int i = 0; i < 80; ++i) {
        Obs o{};
        o.x = 10.0 + (i % 10);
        o.y = (i % 2 ? 6.0 : -6.0) + 0.8 * o.x + 0.5 * std::sin(2.3 * i);
        d.push_back(withFrequency(i, o));
    }
    return d;
}

// What the full request gives for observation o, with the frequency its row holds.
void checkRow(const std::vector<double>& r, const Obs& o, double pi0, const std::vector<double>& means,
              const std::vector<double>& scales, ComponentForms forms)
{
    Closed c[kK];
    for (int k = 0; k < kK; ++k) c[k] = forms(means, scales, k, o);
    const double pi[kK] = {pi0, 1.0 - pi0};
    const double f = std::trunc(o.f);
    const auto near = [](double got, double want) {
        EXPECT_NEAR(got, want, 1e-9 * (1.0 + std::fabs(want)));
    };
    double mean = 0.0, second = 0.0, density = 0.0;
    for (int k = 0; k < kK; ++k) {
        mean += pi[k] * c[k].mean;
        second += pi[k] * (c[k].variance + c[k].mean * c[k].mean);
        density += pi[k] * std::exp(c[k].logDensity);
        near(r[size_t(kComponentMean + k)], c[k].mean);
        near(r[size_t(kComponentVariance + k)], c[k].variance);
        near(r[size_t(kPrior + k)], pi[k]);
        near(r[size_t(kLinear + k)], c[k].eta);
    }
    near(r[kMean], mean);
    near(r[kVariance], second - mean * mean);
    EXPECT_TRUE(engIsMissing(r[kNoStatistic]));
    EXPECT_TRUE(engIsMissing(r[kUnknownKind]));
    if (engIsMissing(o.y)) {
        // Nothing to weigh without a response.
        for (const int s : {int(kResidual), int(kLogLik), int(kComponentLogLik), int(kComponentLogLik) + 1,
                            int(kPosterior), int(kPosterior) + 1, int(kLargestPosterior), int(kMaxComponent),
                            int(kMaxProb)})
            EXPECT_TRUE(engIsMissing(r[size_t(s)])) << s;
        return;
    }
    const double logLik = std::log(density);
    near(r[kResidual], o.y - mean);
    // A frequency that is not positive counts no log likelihood.
    const auto logLikelihood = [&](double got, double want) {
        if (f > 0.0) near(got, f * want);
        else EXPECT_TRUE(engIsMissing(got)) << got;
    };
    logLikelihood(r[kLogLik], logLik);
    int best = 0;
    double posterior[kK];
    for (int k = 0; k < kK; ++k) {
        posterior[k] = pi[k] * std::exp(c[k].logDensity - logLik);
        logLikelihood(r[size_t(kComponentLogLik + k)], c[k].logDensity);
        near(r[size_t(kPosterior + k)], posterior[k]);
        if (posterior[k] > posterior[best]) best = k;
    }
    near(r[kLargestPosterior], posterior[best]);
    EXPECT_EQ(r[kMaxComponent], best + 1.0);
    near(r[kMaxProb], posterior[best]);
}

struct ModelCase {
    const char* name;
    uint32_t dist;
    uint32_t link;
    bool trials;
    std::vector<Obs> (*data)();
    ComponentForms forms;
};

void PrintTo(const ModelCase& c, std::ostream* out) { *out << c.name; }

class SpotRows : public FetchTest {
protected:
    void setWithConstants(uint8_t on)
    {
        for (int32_t i = 0; i < state()->workerCount; ++i) state()->workers[i]->withConstants = on;
    }

    // Walks the scored rows of the fitted data: every row against the closed forms, and
    // each row left out with a frequency against its stored twin.
    void checkWalk(const std::vector<Obs>& data, ComponentForms forms)
    {
        std::vector<double> means, scales;
        double pi0 = 0.5;
        estimates(means, scales, &pi0);
        score(kEntries);
        ASSERT_NE(state()->observationUse, nullptr);
        // A later pass over one component would leave the log densities without their
        // constants; the rows scored on the spot carry them whatever the last pass left.
        setWithConstants(0);
        const Walk w = walk();
        setWithConstants(1);  // as the scoring pass sets it, for the twins below
        ASSERT_EQ(w.rows.size(), data.size());
        EXPECT_EQ(w.rowBytes, kWidth * sizeof(double));
        for (size_t i = 0; i < data.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(state()->observationUse[i] == 0, leftOut(data[i]));
            checkRow(w.rows[i], data[i], pi0, means, scales, forms);
            if (data[i].f != kLeftOutFrequency) continue;
            const std::vector<double> twin = scoredTwin(data, i);
            ASSERT_EQ(twin.size(), size_t(kWidth));
            for (int s = 0; s < kWidth; ++s) EXPECT_TRUE(sameValue(w.rows[i][size_t(s)], twin[size_t(s)])) << s;
        }
    }
};

class ScoredOnTheSpot : public SpotRows, public ::testing::WithParamInterface<ModelCase> {};

TEST_P(ScoredOnTheSpot, EveryStatisticAgainstItsClosedForm)
{
    const ModelCase& c = GetParam();
    const std::vector<Obs> data = c.data();
    Fit how{c.dist, c.link, ""};
    how.trials = c.trials;
    how.workers = 2;
    fit(data, how);
    checkWalk(data, c.forms);
    if (!c.trials) return;

    // Predicted values per trial: the success probabilities.
    const std::vector<StatisticRequest> perTrial = {{STAT_PREDICTED, SCOPE_MIXTURE, 0, 1, {}},
                                                    {STAT_PREDICTED, SCOPE_COMPONENT, 1, 1, {}}};
    score(perTrial, 1);
    std::vector<double> means, scales;
    double pi0 = 0.5;
    estimates(means, scales, &pi0);
    const Walk w = walk();
    ASSERT_EQ(w.rows.size(), data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        const double p0 = 1.0 / (1.0 + std::exp(-means[0])), p1 = 1.0 / (1.0 + std::exp(-means[1]));
        EXPECT_NEAR(w.rows[i][0], pi0 * p0 + (1.0 - pi0) * p1, 1e-12) << i;
        EXPECT_NEAR(w.rows[i][1], p0, 1e-12) << i;
        EXPECT_NEAR(w.rows[i][2], p1, 1e-12) << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Mixtures, ScoredOnTheSpot,
                         ::testing::Values(ModelCase{"normal", DIST_NORMAL, LINK_IDENTITY, false, normalData, normalForms},
                                           ModelCase{"poisson", DIST_POISSON, LINK_LOG, false, poissonData, poissonForms},
                                           ModelCase{"binomial", DIST_BINOMIAL, LINK_LOGIT, true, binomialData,
                                                     binomialForms}),
                         [](const ::testing::TestParamInfo<ModelCase>& info) { return std::string(info.param.name); });

// A standardized fit scored on the data's scale: the stored rows hold standardized
// design values, which the pass turns back; the rows built on the spot are turned back
// the same way.
TEST_F(SpotRows, StandardizedDesignValuesAreTurnedBack)
{
    const std::vector<Obs> data = lineData();
    Fit how{DIST_NORMAL, LINK_IDENTITY, "x"};
    how.standardize = true;
    fit(data, how);
    ASSERT_NE(state()->standardizationMode, 0);
    // The estimates on the data's scale, as a Bayesian fit's point estimate leaves them.
    ASSERT_EQ(engSwitchParameterScale(state(), 0), 0u);
    ASSERT_EQ(state()->currentScale, 0);
    checkWalk(data, lineForms);
    EXPECT_NE(state()->workers[0]->destandardize, 0);
}

// A row left out of the fit that names its component gets the posterior probabilities
// of a stored row naming it: 0, 1, 0 for component 2; one naming no component of the
// fit (5 of 3) gets those of its likelihood.
TEST_F(SpotRows, KnownComponentOfARowLeftOut)
{
    std::vector<Obs> data;
    for (int i = 0; i < 60; ++i) data.push_back({6.0 * (i % 3) - 6.0 + 0.4 * std::sin(1.1 * i)});
    data[7].c = 2.0;                                          // used, component 2
    data[20] = {6.1, 0.0, kLeftOutFrequency, 0.0, 2.0};      // left out, component 2
    data[33] = {6.1, 0.0, kLeftOutFrequency, 0.0, 5.0};      // left out, no component of 3
    Fit how{DIST_NORMAL, LINK_IDENTITY, "", 3};
    how.component = true;
    fit(data, how);
    const std::vector<StatisticRequest> entries = {{STAT_POSTERIOR_PROB, SCOPE_COMPONENT, 0, 1, {}},
                                                   {STAT_MAX_COMPONENT, SCOPE_MIXTURE, 3, 1, {}}};
    score(entries);
    const Walk w = walk();
    ASSERT_EQ(w.rows.size(), data.size());
    for (const size_t i : {size_t(7), size_t(20)}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(w.rows[i], (std::vector<double>{0.0, 1.0, 0.0, 2.0}));
    }
    EXPECT_EQ(state()->observationUse[20], 0);
    const std::vector<double>& open = w.rows[33];
    EXPECT_NEAR(open[0] + open[1] + open[2], 1.0, 1e-12);
    EXPECT_GT(std::max({open[0], open[1], open[2]}), 0.99);  // y = 6.1 lies in one group alone
    for (const auto& [i, bound] : {std::pair{size_t(20), 1.0}, std::pair{size_t(33), double(ENG_NO_COMPONENT_BOUND)}}) {
        const std::vector<double> twin = scoredTwin(data, i, bound);
        ASSERT_EQ(twin.size(), 4u);
        for (int s = 0; s < 4; ++s) EXPECT_TRUE(sameValue(w.rows[i][size_t(s)], twin[size_t(s)])) << i << " " << s;
    }
}

// Both builds give the same scored row of an observation.
TEST_F(SpotRows, BothBuildsScoreTheSame)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "this processor runs only the generic build";
    const std::vector<Obs> data = poissonData();
    fit(data, Fit{DIST_POISSON, LINK_LOG, ""});
    score(kEntries);
    WorkerContext* w = state()->workers[0];
    w->componentMoments = w->taskScratch;
    ASSERT_EQ(engFirstObservation(instance), 0u);
    for (size_t i = 0; i < 6; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE(engNextObservation(instance), 0);
        engPrepareObservation(w);
        ASSERT_EQ(generic::scrObservationStatistics(w), 0u);
        const std::vector<double> g(w->outputRow, w->outputRow + kWidth);
        ASSERT_EQ(full::scrObservationStatistics(w), 0u);
        for (int s = 0; s < kWidth; ++s) EXPECT_TRUE(buildsAgree(g[size_t(s)], w->outputRow[s], std::fabs(g[size_t(s)]) + 1.0)) << s;
    }
    // Without the buffers of a scored row nothing is written.
    w->componentMoments = nullptr;
    EXPECT_EQ(scrObservationStatistics(w), HOST_NULL_OBJECT);
}

}  // namespace
