// Rows the fit leaves out, and rows outside the support, scored in the walk over the
// scored rows: each statistic against the closed forms written here from the fit's
// estimates, never a value of another row.
//
// A two-component normal mixture, its mixing constant or on a covariate z, fitted on 1
// and 3 workers to data that hold, between used rows, rows of weight 0, -1 and missing
// and rows of frequency 0 and -1, all left out of the fit. A row left out by its weight
// has its own prior mixing probabilities, means, residual and linear predictors, and no
// density: its posterior probabilities, log likelihoods and mixture variance are
// missing. A row whose frequency is not positive has its posterior probabilities and no
// log likelihood. Then Poisson and binomial mixtures of 1, 2 and 3
// components scoring a count of -1, 3 successes of 2 trials and 0 of 0: no posterior,
// component or log likelihood, their predicted values as any row's.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include "engine/parameter_descriptor.h"
#include "tests/scoring/fetch_fixture.h"

namespace {

using namespace fetchtest;

// One observation: response y, mixing covariate z, weight w, frequency f, trials n (a
// missing value is an empty field).
struct Case {
    double y, z, w = 1.0, f = 1.0, n = 0.0;
};

std::string csvOfCases(const std::vector<Case>& data)
{
    std::string csv = "y,z,w,f,n\n";
    for (const Case& c : data) csv += field(c.y) + "," + field(c.z) + "," + field(c.w) + "," + field(c.f) + "," + field(c.n) + "\n";
    return csv;
}

double logistic(double t) { return 1.0 / (1.0 + std::exp(-t)); }

// Two groups of a normal response around -2 and 2.4; the first group's share grows with
// z. After used rows of distinct z come rows the fit leaves out, one after another, each
// with a z and y of its own, and elsewhere a row without z.
std::vector<Case> normalCases()
{
    std::vector<Case> d;
    for (int i = 0; i < 120; ++i) {
        const double z = -2.0 + 4.0 * (i % 41) / 40.0;
        const double u = std::fmod(0.618034 * i + 0.1, 1.0);
        const bool first = u < logistic(1.5 * z);
        d.push_back({(first ? -2.0 : 2.4) + 0.5 * std::sin(1.7 * i + 0.3), z});
    }
    const std::vector<Case> special = {
        {-1.7, -1.3, 0.0}, {2.2, 0.4, 0.0}, {0.3, 1.6, 0.0},       // weight 0, three in a row
        {-2.4, 1.1, -1.0},  {1.9, -0.7, MISSING_DOT},              // weight -1, missing
        {0.8, 0.9, 1.0, 0.0}, {-1.1, -1.8, 1.0, -1.0},             // frequency 0, -1
        {2.6, 1.9, 1.0, -1.0}, {-0.2, 0.2, 0.0},
    };
    d.insert(d.begin() + 60, Case{-1.9, MISSING_DOT});  // no z
    d.insert(d.begin() + 37, special.begin(), special.end());
    d.insert(d.begin() + 5, special.begin(), special.end());
    return d;
}

class LeftOutRows : public FetchTest {
protected:
    // Fits `dist` with K components and an intercept to `data` (weight, frequency and,
    // when `trials`, trials variables), the mixing on z when `mixingOnZ`; the fit must
    // converge.
    void fitCases(const std::vector<Case>& data, uint32_t dist, uint32_t link, int32_t K, bool mixingOnZ,
                  int32_t workers, bool trials = false)
    {
        mh::DataSourceSpec spec;
        spec.responses = {"y"};
        spec.weight = "w";
        spec.frequency = "f";
        if (trials) spec.trials = "n";
        useData(csvOfCases(data), spec);
        options.optimization = &optimization;
        options.flags |= OPT_NO_STANDARDIZE;
        useWorkers(workers);
        ASSERT_NE(create(), nullptr);
        ModelSpec m = modelSpec(u"m", dist, design(""), K);
        m.link = link;
        ASSERT_NE(add(m), nullptr);
        if (mixingOnZ) {
            ModelSpec p = modelSpec(u"mix", DIST_MULTINOMIAL, design("z"), 1);
            p.link = LINK_LOGIT;
            p.isProbabilityModel = 1;
            ASSERT_NE(add(p), nullptr);
        }
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(instance->ops->fit(instance), 0u);
        ASSERT_NE(state()->bestFit, nullptr);
        ASSERT_FALSE(state()->bestFit->notConverged);
        ASSERT_EQ(state()->workerCount, workers);
    }

    // The estimates: each component's mean parameter and scale, and the mixing logits'
    // parameters (intercept, then z when on z) of component k < K - 1.
    struct Estimates {
        std::vector<double> mean, scale;
        std::vector<std::vector<double>> logit;

        // pi_k at z: the generalized logit with the last component as reference.
        std::vector<double> prior(double z) const
        {
            const size_t K = mean.size();
            std::vector<double> e(K, 1.0);
            double sum = 1.0;
            for (size_t k = 0; k + 1 < K; ++k) {
                const std::vector<double>& b = logit[k];
                e[k] = std::exp(b[0] + (b.size() > 1 ? b[1] * z : 0.0));
                sum += e[k];
            }
            for (double& v : e) v /= sum;
            return e;
        }
    };

    // The scored rows of a walk after a set-up with `entries`, one per observation.
    std::vector<std::vector<double>> scoredRows(const std::vector<StatisticRequest>& entries, size_t observations)
    {
        score(entries);
        Walk walked = walk();
        EXPECT_EQ(walked.rows.size(), observations);
        walked.rows.resize(observations, std::vector<double>(size_t(state()->workers[0]->outWidth), MISSING_DOT));
        return walked.rows;
    }

    Estimates estimatesOf(int32_t K) const
    {
        Estimates e;
        e.mean.resize(size_t(K));
        e.scale.resize(size_t(K), MISSING_DOT);
        e.logit.resize(size_t(K - 1));
        for (int32_t i = 0; i < parameterCount(); ++i) {
            const ParameterDescriptor& d = descriptors()[i];
            const double v = fitVector()->values[i];
            if (d.kind == PARM_MEAN) e.mean.at(size_t(d.component)) = v;
            if (d.kind == PARM_SCALE) e.scale.at(size_t(d.component)) = v;
            if (d.kind == PARM_MIXING) {
                auto& b = e.logit.at(size_t(d.component));
                b.resize(std::max(b.size(), size_t(d.blockIndex + 1)));
                b[size_t(d.blockIndex)] = v;
            }
        }
        return e;
    }
};

void near(double got, double want, const char* what)
{
    EXPECT_FALSE(engIsMissing(got)) << what;
    EXPECT_NEAR(got, want, 1e-9 * (1.0 + std::fabs(want))) << what;
}

void missing(double got, const char* what) { EXPECT_TRUE(engIsMissing(got)) << what << " = " << got; }

struct MixingCase {
    bool onZ;
    int32_t workers;
};

class LeftOutNormalRows : public LeftOutRows, public ::testing::WithParamInterface<MixingCase> {};

TEST_P(LeftOutNormalRows, EachRowHasItsOwnValuesOrNone)
{
    const std::vector<Case> data = normalCases();
    fitCases(data, DIST_NORMAL, LINK_IDENTITY, 2, GetParam().onZ, GetParam().workers);
    const Estimates e = estimatesOf(2);
    const auto rows = scoredRows(kEntries, data.size());
    ASSERT_NE(state()->observationUse, nullptr);
    for (size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const Case& o = data[i];
        const std::vector<double>& r = rows[i];
        const bool weighed = !engIsMissing(o.w) && o.w > 0.0;
        const bool counted = weighed && o.f > 0.0;
        // Mixing on z cannot be formed without z: the row is left out.
        const bool mixing = !GetParam().onZ || !engIsMissing(o.z);
        EXPECT_EQ(state()->observationUse[i] != 0, counted && mixing);

        const std::vector<double> pi = e.prior(o.z);
        double mean = 0.0, second = 0.0, density = 0.0;
        double logDensity[2];
        for (size_t k = 0; k < 2; ++k) {
            const double m = e.mean[k], v = e.scale[k], d = o.y - m;
            logDensity[k] = -0.5 * std::log(2.0 * std::numbers::pi * v) - 0.5 * d * d / v;
            mean += pi[k] * m;
            second += pi[k] * (v + m * m);
            density += pi[k] * std::exp(logDensity[k]);
            if (mixing) near(r[size_t(kPrior) + k], pi[k], "prior");
            near(r[size_t(kComponentMean) + k], m, "component mean");
            near(r[size_t(kComponentVariance) + k], v, "component variance");
            near(r[size_t(kLinear) + k], m, "linear predictor");
        }
        if (!mixing) {
            // Nothing that needs the mixing probabilities, nor another row's values.
            const auto perComponent = [](int s) {
                for (const int first : {int(kComponentMean), int(kComponentVariance), int(kLinear)})
                    if (s >= first && s < first + 2) return true;
                return false;
            };
            for (int s = 0; s < kWidth; ++s)
                if (!perComponent(s)) missing(r[size_t(s)], "a statistic of the mixture");
            continue;
        }
        near(r[kMean], mean, "predicted");
        near(r[kResidual], o.y - mean, "residual");
        const double f = o.f;
        if (!weighed) {
            // No density without a weight: nothing that needs one.
            for (const int s : {int(kVariance), int(kLogLik), int(kComponentLogLik), int(kComponentLogLik) + 1,
                                int(kPosterior), int(kPosterior) + 1, int(kLargestPosterior), int(kMaxComponent),
                                int(kMaxProb)})
                missing(r[size_t(s)], "a statistic of the density");
            continue;
        }
        near(r[kVariance], (second - mean * mean) / o.w, "variance");
        const double p0 = pi[0] * std::exp(logDensity[0]) / density;
        near(r[kPosterior], p0, "posterior 1");
        near(r[kPosterior + 1], 1.0 - p0, "posterior 2");
        near(r[kLargestPosterior], std::max(p0, 1.0 - p0), "largest posterior");
        near(r[kMaxProb], std::max(p0, 1.0 - p0), "largest posterior");
        EXPECT_EQ(r[kMaxComponent], p0 >= 0.5 ? 1.0 : 2.0);
        if (!counted) {
            // No log likelihood for a frequency that is not positive, and never -0.
            for (const int s : {int(kLogLik), int(kComponentLogLik), int(kComponentLogLik) + 1})
                missing(r[size_t(s)], "log likelihood");
            continue;
        }
        near(r[kLogLik], f * std::log(density), "log likelihood");
        near(r[kComponentLogLik], f * logDensity[0], "component log likelihood");
        near(r[kComponentLogLik + 1], f * logDensity[1], "component log likelihood");
    }
}

INSTANTIATE_TEST_SUITE_P(Mixing, LeftOutNormalRows,
                         ::testing::Values(MixingCase{false, 1}, MixingCase{false, 3}, MixingCase{true, 1},
                                           MixingCase{true, 3}),
                         [](const ::testing::TestParamInfo<MixingCase>& info) {
                             return std::string(info.param.onZ ? "OnZ" : "Constant") + std::to_string(info.param.workers) +
                                    "Workers";
                         });

// Counts and proportions outside the support, each right after a used row.
struct SupportCase {
    const char* name;
    uint32_t dist;
    uint32_t link;
    bool trials;
    int32_t K;
};

void PrintTo(const SupportCase& c, std::ostream* out) { *out << c.name << c.K; }

// Groups of counts around 1, 8 and 25 (Poisson), or of 20 trials with success
// probabilities about 0.1, 0.5 and 0.9 (binomial); the rows outside the support follow.
std::vector<Case> countCases(bool trials, std::vector<Case>* outside)
{
    std::vector<Case> d;
    for (int i = 0; i < 90; ++i) {
        const int g = i % 3;
        Case c{0.0, 0.0};
        if (trials) {
            c.n = 20.0;
            c.y = std::round(20.0 * (0.1 + 0.4 * g) + 1.5 * std::sin(1.3 * i));
        } else {
            const double centre[3] = {1.0, 8.0, 25.0};
            c.y = std::max(0.0, std::round(centre[g] + std::sqrt(centre[g]) * std::sin(1.3 * i)));
        }
        d.push_back(c);
    }
    if (trials) *outside = {{3.0, 0.0, 1.0, 1.0, 2.0}, {0.0, 0.0, 1.0, 1.0, 0.0}, {5.0, 0.0, 1.0, 2.0, 4.0}};
    else *outside = {{-1.0, 0.0}, {-1.0, 0.0, 1.0, 3.0}};
    d.insert(d.begin() + 11, outside->begin(), outside->end());
    return d;
}

class OutsideTheSupport : public LeftOutRows, public ::testing::WithParamInterface<SupportCase> {};

TEST_P(OutsideTheSupport, NoPosteriorComponentOrLogLikelihood)
{
    const SupportCase& c = GetParam();
    std::vector<Case> outside;
    const std::vector<Case> data = countCases(c.trials, &outside);
    fitCases(data, c.dist, c.link, c.K, false, 2, c.trials);
    const Estimates e = estimatesOf(c.K);
    const auto K = size_t(c.K);
    const std::vector<StatisticRequest> entries = {
        {STAT_PREDICTED, SCOPE_MIXTURE, 0, 1, {}},          {STAT_LOGLIKELIHOOD, SCOPE_MIXTURE, 1, 1, {}},
        {STAT_MAX_COMPONENT, SCOPE_MIXTURE, 2, 1, {}},      {STAT_MAX_PROB, SCOPE_MIXTURE, 3, 1, {}},
        {STAT_LOGLIKELIHOOD, SCOPE_COMPONENT, 4, 1, {}},     {STAT_POSTERIOR_PROB, SCOPE_COMPONENT, 4 + K, 1, {}},
    };
    const auto rows = scoredRows(entries, data.size());
    for (size_t i = 0; i < data.size(); ++i) {
        SCOPED_TRACE("row " + std::to_string(i));
        const Case& o = data[i];
        const std::vector<double>& r = rows[i];
        const std::vector<double> pi = e.prior(0.0);
        double mean = 0.0, density = 0.0;
        std::vector<double> logDensity(K);
        for (size_t k = 0; k < K; ++k) {
            const double a = e.mean[k];
            if (c.trials) {
                const double p = logistic(a);
                mean += pi[k] * o.n * p;
                logDensity[k] = std::lgamma(o.n + 1.0) - std::lgamma(o.y + 1.0) - std::lgamma(o.n - o.y + 1.0) +
                                o.y * std::log(p) + (o.n - o.y) * std::log1p(-p);
            } else {
                mean += pi[k] * std::exp(a);
                logDensity[k] = -std::exp(a) + o.y * a - std::lgamma(o.y + 1.0);
            }
            density += pi[k] * std::exp(logDensity[k]);
        }
        near(r[0], mean, "predicted");
        const bool inside = o.y >= 0.0 && (!c.trials || (o.n > 0.0 && o.y <= o.n));
        EXPECT_EQ(state()->observationUse[i] != 0, inside);
        if (!inside) {
            for (size_t s = 1; s < r.size(); ++s) missing(r[s], "a statistic of the likelihood");
            continue;
        }
        near(r[1], o.f * std::log(density), "log likelihood");
        for (size_t k = 0; k < K; ++k) {
            near(r[4 + k], o.f * logDensity[k], "component log likelihood");
            near(r[4 + K + k], pi[k] * std::exp(logDensity[k]) / density, "posterior");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Counts, OutsideTheSupport,
                         ::testing::Values(SupportCase{"Poisson", DIST_POISSON, LINK_LOG, false, 1},
                                           SupportCase{"Poisson", DIST_POISSON, LINK_LOG, false, 2},
                                           SupportCase{"Poisson", DIST_POISSON, LINK_LOG, false, 3},
                                           SupportCase{"Binomial", DIST_BINOMIAL, LINK_LOGIT, true, 1},
                                           SupportCase{"Binomial", DIST_BINOMIAL, LINK_LOGIT, true, 2},
                                           SupportCase{"Binomial", DIST_BINOMIAL, LINK_LOGIT, true, 3}),
                         [](const ::testing::TestParamInfo<SupportCase>& info) {
                             return std::string(info.param.name) + std::to_string(info.param.K);
                         });

}  // namespace
