// The Pearson pass of the task engine on the engine's own predicted moments, over rows
// stored by the data intake, whose plain rows the workers take in runs: mixtures of
// normal, Poisson, binomial and binary regressions on their usual links, of the count
// families on other links (binomial and binary on the identity and probit links among
// them), of zero-truncated Poisson regressions, and of gamma, inverse Gaussian, Weibull, negative binomial,
// lognormal, geometric and exponential regressions (the first four on their other links
// as well), of t, folded normal, beta, generalized Poisson and beta-binomial regressions,
// and of normal, lognormal, t and beta-binomial regressions on more links, of truncated
// normal, lognormal and exponential regressions in a window or beyond one bound and of
// zero-truncated negative binomial regressions, and of the binomial cluster model, with
// one to three components, with
// weights, frequencies, trials and offsets, summed by one worker and by four, in the generic and
// the full build, against the pass that takes every row the ordinary way and against a
// direct long-double sum of the closed-form moments; and what a failing row does to
// the pass either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "scoring/scoring.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/pass_agreement.h"
#include "tests/support/closed_form_moments.h"
#include "tests/support/mixture_rows.h"
#include "tests/support/variant_agreement.h"

namespace {

// The rows of a data set: response, regressor and, when not empty, weight, frequency,
// trials and offset per row.
struct Rows {
    std::vector<double> y, x, w, f, n, o;
    size_t count() const { return y.size(); }
};

struct Case {
    const char* name;
    uint32_t dist;
    uint32_t link;
    int32_t K;
    bool weighted;
    bool frequencies;
    std::vector<double> theta;  // K (intercept, slope) pairs, K scales (scaled families), K - 1 logits
    double tDf = 0.0;           // the t's degrees of freedom
    double lower = MISSING_DOT, upper = MISSING_DOT;  // a truncated family's window
    bool offsets = false;       // the regressions have an offset variable (log exposures)
};

// One to three normal regressions with their variances; Poisson regressions on the log
// link; binomial regressions with trials and binary ones on the logit link; then the
// other families and links, each with its scales where it has them.
const std::vector<Case> kCases = {
    {"normal2", DIST_NORMAL, LINK_IDENTITY, 2, false, false, {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}},
    {"normal1_weighted", DIST_NORMAL, LINK_IDENTITY, 1, true, true, {1.0, 2.0, 1.3}},
    {"poisson1", DIST_POISSON, LINK_LOG, 1, false, false, {0.7, -0.4}},
    {"normal3_weighted", DIST_NORMAL, LINK_IDENTITY, 3, true, true,
     {1.0, 2.0, -1.0, -1.0, 0.5, 0.2, 1.0, 1.5, 0.7, 0.3, -0.2}},
    {"poisson2_frequencies", DIST_POISSON, LINK_LOG, 2, false, true, {0.2, 0.3, 1.5, -0.4, 0.4}},
    {"poisson3_weighted", DIST_POISSON, LINK_LOG, 3, true, false, {0.2, 0.3, 1.2, -0.4, 2.4, 0.1, 0.1, -0.2}},
    {"binomial2_weighted", DIST_BINOMIAL, LINK_LOGIT, 2, true, true, {-1.0, 0.8, 1.2, -0.5, 0.2}},
    {"binomial3", DIST_BINOMIAL, LINK_LOGIT, 3, false, false, {-1.0, 0.8, 0.1, 0.2, 1.2, -0.5, 0.3, -0.1}},
    {"binary2_frequencies", DIST_BINARY, LINK_LOGIT, 2, false, true, {-0.5, 1.0, 0.8, -0.6, 0.1}},
    {"binary3_weighted", DIST_BINARY, LINK_LOGIT, 3, true, false, {-0.5, 1.0, 0.8, -0.6, 0.1, 0.2, 0.3, -0.4}},
    {"gamma1", DIST_GAMMA, LINK_LOG, 1, false, false, {0.5, 0.3, 0.5}},
    {"gamma2_weighted", DIST_GAMMA, LINK_LOG, 2, true, true, {0.5, 0.3, 1.5, -0.4, 0.5, 0.3, 0.2}},
    {"gamma3", DIST_GAMMA, LINK_LOG, 3, false, true, {0.5, 0.3, 1.5, -0.4, 1.0, 0.2, 0.5, 0.3, 0.8, 0.2, -0.1}},
    {"negative_binomial2", DIST_NEGATIVE_BINOMIAL, LINK_LOG, 2, false, true, {0.2, 0.3, 1.5, -0.4, 0.5, 0.2, 0.4}},
    {"inverse_gaussian2_weighted", DIST_INVERSE_GAUSSIAN, LINK_LOG, 2, true, false,
     {0.5, 0.3, 1.0, -0.4, 0.2, 0.1, 0.3}},
    {"lognormal2", DIST_LOGNORMAL, LINK_IDENTITY, 2, false, false, {0.5, 0.3, 1.5, -0.4, 0.3, 0.6, 0.2}},
    {"weibull3_frequencies", DIST_WEIBULL, LINK_LOG, 3, false, true,
     {0.5, 0.3, 1.5, -0.4, 1.0, 0.2, 0.5, 0.3, 0.8, 0.2, -0.1}},
    {"geometric2", DIST_GEOMETRIC, LINK_LOG, 2, false, false, {0.2, 0.3, 1.5, -0.4, 0.4}},
    {"exponential2_identity", DIST_EXPONENTIAL, LINK_IDENTITY, 2, true, false, {2.0, 0.5, 4.0, -1.0, 0.2}},
    {"poisson2_identity", DIST_POISSON, LINK_IDENTITY, 2, false, true, {2.0, 0.5, 6.0, -1.5, 0.3}},
    {"binomial2_cloglog", DIST_BINOMIAL, LINK_CLOGLOG, 2, true, false, {-1.0, 0.8, 0.3, -0.5, 0.2}},
    {"binomial2_log", DIST_BINOMIAL, LINK_LOG, 2, false, false, {-2.0, 0.5, -0.8, -0.3, 0.2}},
    {"binary2_loglog", DIST_BINARY, LINK_LOGLOG, 2, false, true, {-0.5, 1.0, 0.8, -0.6, 0.1}},
    {"gamma2_reciprocal", DIST_GAMMA, LINK_RECIPROCAL, 2, true, false, {1.0, 0.3, 2.0, -0.5, 0.5, 0.3, 0.2}},
    {"inverse_gaussian2_reciprocal_square", DIST_INVERSE_GAUSSIAN, LINK_RECIPROCAL_SQUARE, 2, false, true,
     {1.0, 0.3, 2.0, -0.5, 0.2, 0.1, 0.3}},
    {"negative_binomial2_identity", DIST_NEGATIVE_BINOMIAL, LINK_IDENTITY, 2, true, true,
     {2.0, 0.5, 5.0, -1.0, 0.5, 0.2, 0.4}},
    {"binomial2_probit", DIST_BINOMIAL, LINK_PROBIT, 2, true, true, {-0.5, 0.8, 0.6, -0.5, 0.2}},
    {"binary3_probit", DIST_BINARY, LINK_PROBIT, 3, false, true, {-0.5, 1.0, 0.8, -0.6, 0.1, 0.2, 0.3, -0.4}},
    {"binomial2_identity", DIST_BINOMIAL, LINK_IDENTITY, 2, false, false, {0.3, 0.2, 0.7, -0.2, 0.2}},
    {"binary1_identity_weighted", DIST_BINARY, LINK_IDENTITY, 1, true, false, {0.5, 0.3}},
    {"truncated_poisson2", DIST_TRUNCATED_POISSON, LINK_LOG, 2, false, true, {0.2, 0.3, 1.5, -0.4, 0.4}},
    {"truncated_poisson3_identity", DIST_TRUNCATED_POISSON, LINK_IDENTITY, 3, true, false,
     {2.0, 0.5, 6.0, -1.5, 3.0, 1.0, 0.3, -0.2}},
    {"t2", DIST_T, LINK_IDENTITY, 2, false, true, {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}, 5.0},
    {"t3_probit_weighted", DIST_T, LINK_PROBIT, 3, true, false,
     {-0.5, 1.0, 0.8, -0.6, 0.1, 0.2, 0.5, 0.8, 0.3, 0.3, -0.4}, 4.0},
    {"t1_reciprocal", DIST_T, LINK_RECIPROCAL, 1, false, false, {1.5, 0.3, 0.6}, 6.0},
    {"folded_normal2_weighted", DIST_FOLDED_NORMAL, LINK_IDENTITY, 2, true, false, {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}},
    {"beta2", DIST_BETA, LINK_LOGIT, 2, false, true, {0.5, 1.0, -0.5, -0.5, 5.0, 8.0, 0.3}},
    {"generalized_poisson2_weighted", DIST_GENERALIZED_POISSON, LINK_LOG, 2, true, true,
     {0.5, 0.3, 1.5, -0.4, 0.3, 0.2, 0.1}},
    {"beta_binomial2", DIST_BETA_BINOMIAL, LINK_LOGIT, 2, false, false, {0.5, 1.0, -0.5, -0.5, 5.0, 8.0, 0.3}},
    {"beta_binomial3_cloglog_weighted", DIST_BETA_BINOMIAL, LINK_CLOGLOG, 3, true, true,
     {-0.5, 0.5, -1.0, -0.3, 0.2, 0.2, 5.0, 8.0, 3.0, 0.3, -0.2}},
    {"normal2_log", DIST_NORMAL, LINK_LOG, 2, true, false, {0.5, 0.3, 1.5, -0.4, 1.0, 1.5, 0.3}},
    {"lognormal2_log", DIST_LOGNORMAL, LINK_LOG, 2, false, true, {-0.5, 0.3, 0.0, -0.4, 0.3, 0.6, 0.2}},
    {"truncated_normal2_weighted", DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 2, true, true,
     {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}, 0.0, -1.5, 3.0},
    {"truncated_normal3_log_lower", DIST_TRUNCATED_NORMAL, LINK_LOG, 3, false, false,
     {0.5, 0.3, 1.5, -0.4, 1.0, 0.2, 0.5, 0.3, 0.8, 0.2, -0.1}, 0.0, 0.5},
    {"truncated_lognormal2", DIST_TRUNCATED_LOGNORMAL, LINK_IDENTITY, 2, false, true,
     {0.5, 0.3, 1.5, -0.4, 0.3, 0.6, 0.2}, 0.0, 0.2, 8.0},
    {"truncated_exponential2_weighted", DIST_TRUNCATED_EXPONENTIAL, LINK_LOG, 2, true, false,
     {0.5, 0.3, 1.5, -0.4, 0.2}, 0.0, 0.1, 6.0},
    {"truncated_negative_binomial2", DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_LOG, 2, false, true,
     {0.2, 0.3, 1.5, -0.4, 0.5, 0.2, 0.4}},
    // One regression (b0, b1) and the mixing logit.
    {"binomial_cluster_weighted", DIST_BINOMIAL_CLUSTER, LINK_LOGIT, 2, true, true, {-0.4, 0.7, 0.4}},
    // With the log of an exposure as the offset.
    {"poisson2_offsets", DIST_POISSON, LINK_LOG, 2, false, true, {0.2, 0.3, 1.5, -0.4, 0.4}, 0.0, MISSING_DOT,
     MISSING_DOT, true},
    {"gamma2_offsets_weighted", DIST_GAMMA, LINK_LOG, 2, true, true, {0.5, 0.3, 1.5, -0.4, 0.5, 0.3, 0.2}, 0.0,
     MISSING_DOT, MISSING_DOT, true},
    {"normal1_offsets", DIST_NORMAL, LINK_IDENTITY, 1, false, false, {1.0, 2.0, 1.3}, 0.0, MISSING_DOT, MISSING_DOT,
     true},
};

// The case of that name.
const Case& caseNamed(const std::string& name)
{
    const auto c = std::find_if(kCases.begin(), kCases.end(), [&](const Case& k) { return k.name == name; });
    if (c == kCases.end()) throw std::invalid_argument("no case " + name);
    return *c;
}

// The mean of component k of the case at x: for the binomial cluster, whose two
// components share the regression (b0, b1) and whose mixing logit a gives pi = 1 / (1 +
// e^-a), the success probability mu + (1 - mu) pi of component 0, (1 - mu) pi of
// component 1. o: the row's offset.
long double componentMean(const Case& c, size_t k, long double x, long double o = 0.0L)
{
    const bool cluster = c.dist == DIST_BINOMIAL_CLUSTER;
    const size_t at = cluster ? 0 : 2 * k;
    const long double mu =
        closedform::inverseLink(c.link, 0.0L, c.theta[at] + static_cast<long double>(c.theta[at + 1]) * x + o);
    if (!cluster) return mu;
    const long double pi = 1.0L / (1.0L + std::exp(-static_cast<long double>(c.theta[2])));
    return (k == 0 ? mu : 0.0L) + (1.0L - mu) * pi;
}

// n rows of the case's family: x uniform on (-1, 1), the response drawn near the
// components' means in turn (counts and events from Poisson and binomial draws, the
// zero-truncated counts one more than a Poisson draw, positive
// responses as the mean times a gamma draw of mean 1); weights from 0.5 to 2,
// frequencies 1 to 3 and trials 1 to 9.
Rows makeRows(const Case& c, int64_t n, uint64_t seed = 7)
{
    Rows d;
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::normal_distribution<double> z;
    std::gamma_distribution<double> spread(2.0, 0.5);
    for (int64_t i = 0; i < n; ++i) {
        const double x = uniform(generator);
        const size_t k = static_cast<size_t>(i % c.K);
        const double mean = static_cast<double>(componentMean(c, k, x));
        const bool withTrials = c.dist == DIST_BINOMIAL || c.dist == DIST_BETA_BINOMIAL || c.dist == DIST_BINOMIAL_CLUSTER;
        const double trials = withTrials ? static_cast<double>(1 + i % 9) : 1.0;
        double y = 0.0;
        switch (c.dist) {
        case DIST_NORMAL:
        case DIST_TRUNCATED_NORMAL:
        case DIST_T: y = mean + z(generator); break;
        case DIST_FOLDED_NORMAL: y = std::fabs(mean + z(generator)); break;
        case DIST_BETA: y = 1.0 / (1.0 + std::exp(-(std::log(mean / (1.0 - mean)) + 0.5 * z(generator)))); break;
        case DIST_POISSON:
        case DIST_GEOMETRIC:
        case DIST_GENERALIZED_POISSON:
        case DIST_NEGATIVE_BINOMIAL: y = std::poisson_distribution<int>(mean)(generator); break;
        case DIST_TRUNCATED_POISSON:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL: y = 1 + std::poisson_distribution<int>(mean)(generator); break;
        case DIST_BINOMIAL:
        case DIST_BETA_BINOMIAL:
        case DIST_BINOMIAL_CLUSTER:
        case DIST_BINARY: y = std::binomial_distribution<int>(static_cast<int>(trials), mean)(generator); break;
        default: y = mean * spread(generator); break;
        }
        d.x.push_back(x);
        d.y.push_back(y);
        if (c.weighted) d.w.push_back(0.5 + 0.25 * static_cast<double>(i % 7));
        if (c.frequencies) d.f.push_back(static_cast<double>(1 + i % 3));
        if (withTrials) d.n.push_back(trials);
        if (c.offsets) d.o.push_back(std::log(0.5 + 0.4 * static_cast<double>(i % 5)));
    }
    return d;
}

// The Pearson statistic of the case's mixture over the rows, in long double from the
// closed-form moments: per row M = sum pi_k m_k and V = (sum pi_k (m_k^2 + S_k) - M^2) / w
// with m_k the mean and S_k the variance of component k on the response scale, and the
// term f (y - M)^2 / V. Also the sum of the terms' magnitudes, the scale of the rounding.
struct Reference {
    long double sum = 0.0L;
    long double magnitude = 0.0L;
};

Reference reference(const Case& c, const Rows& d)
{
    const int K = c.K;
    const size_t mixing = c.theta.size() - static_cast<size_t>(K - 1);
    std::vector<long double> pi(static_cast<size_t>(K));
    long double denominator = 1.0L;
    for (int j = 0; j < K - 1; ++j) denominator += std::exp(static_cast<long double>(c.theta[mixing + static_cast<size_t>(j)]));
    for (int j = 0; j < K - 1; ++j)
        pi[static_cast<size_t>(j)] = std::exp(static_cast<long double>(c.theta[mixing + static_cast<size_t>(j)])) / denominator;
    pi[static_cast<size_t>(K - 1)] = 1.0L / denominator;
    Reference ref;
    for (size_t i = 0; i < d.count(); ++i) {
        const long double x = d.x[i], y = d.y[i];
        const long double w = d.w.empty() ? 1.0L : d.w[i], f = d.f.empty() ? 1.0L : d.f[i];
        const long double n = d.n.empty() ? 1.0L : d.n[i], o = d.o.empty() ? 0.0L : d.o[i];
        long double M = 0.0L, second = 0.0L;
        for (int k = 0; k < K; ++k) {
            const size_t u = static_cast<size_t>(k);
            const long double phi = closedform::hasScale(c.dist) ? c.theta[static_cast<size_t>(2 * K) + u] : 0.0L;
            const uint32_t dist = c.dist == DIST_BINOMIAL_CLUSTER ? DIST_BINOMIAL : c.dist;
            long double m = 0.0L, S = 0.0L;
            EXPECT_TRUE(
                closedform::componentMoments(dist, componentMean(c, u, x, o), phi, n, &m, &S, c.tDf, {c.lower, c.upper}));
            M += pi[u] * m;
            second += pi[u] * (m * m + S);
        }
        const long double V = (second - M * M) / w;
        const long double term = f * (y - M) * (y - M) / V;
        ref.sum += term;
        ref.magnitude += std::fabs(term);
    }
    return ref;
}

void writeRows(const Rows& d, const std::string& path)
{
    std::ofstream out(path);
    out << "y,x" << (d.w.empty() ? "" : ",w") << (d.f.empty() ? "" : ",f") << (d.n.empty() ? "" : ",n")
        << (d.o.empty() ? "" : ",o") << '\n';
    char line[160];
    for (size_t i = 0; i < d.count(); ++i) {
        int used = std::snprintf(line, sizeof line, "%.17g,%.17g", d.y[i], d.x[i]);
        for (const std::vector<double>* column : {&d.w, &d.f, &d.n, &d.o})
            if (!column->empty())
                used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), ",%.17g", (*column)[i]);
        out << line << '\n';
    }
}

// The engine's own predicted moments behind another address: a Pearson pass on this
// kernel takes every row the ordinary way.
Status momentsRowByRow(WorkerContext* w, double* responses, double* means, double* covariance)
{
    return scrPredictMoments(w, responses, means, covariance);
}

class PearsonPassTest : public enginetest::SourcePassTest {
protected:

    // A data source over the rows, in place of the one before (whose instances go first).
    void useRows(const Rows& d)
    {
        for (EngineInstance*& made : instances)
            if (made) engDestroyInstance(&made);
        if (source) mh::closeDataSource(source);
        source = nullptr;
        path = enginetest::writeCsv("pearson_rows.csv", "");
        writeRows(d, path);
        mh::DataSourceSpec spec;
        spec.path = path;
        spec.responses = {"y"};
        if (!d.w.empty()) spec.weight = "w";
        if (!d.f.empty()) spec.frequency = "f";
        if (!d.n.empty()) spec.trials = "n";
        source = mh::openDataSource(spec);
        ASSERT_NE(source, nullptr);
    }

    // An instance of the case over the rows with `workers` workers, its parameters the
    // case's; null when it could not be made.
    EngineInstance* load(const Case& c, int32_t workers, int64_t blockRows)
    {
        EngineInstance* made = nullptr;
        const bool loaded = mixrows::loadMixtureAt(&made, source, parent, workers, blockRows, c.dist, c.link, c.K, c.theta,
                                                   c.offsets ? "o" : nullptr);
        instances.push_back(made);
        if (loaded)
            for (ModelRecord* m = made->state->modelsHead; m; m = m->next) {
                m->spec.tDf = c.tDf;
                m->spec.truncLower = c.lower;
                m->spec.truncUpper = c.upper;
            }
        return loaded ? made : nullptr;
    }

    // The Pearson statistic of a pass, and its status.
    static double pearsonPass(EngineInstance* instance, Status* status)
    {
        *status = engRunTask(instance, TASK_PEARSON);
        return instance->state->pearsonSum;
    }

    // The pass with every row taken the ordinary way.
    static double rowByRowPass(EngineInstance* instance, Status* status)
    {
        TaskKernels kernels = engTaskKernels();
        kernels.predictMoments = momentsRowByRow;
        engSetTaskKernels(&kernels);
        const double sum = pearsonPass(instance, status);
        engSetTaskKernels(nullptr);
        return sum;
    }

};

class PearsonPassCases : public PearsonPassTest, public ::testing::WithParamInterface<Case> {};

// Whether the row kernel's block walk takes a case's Pearson pass: every code with an
// expected response (not the t of at most 1 degree of freedom).
bool blockWalkTakes(const Case& c)
{
    return !(c.dist == DIST_T && c.tDf <= 1.0);
}

std::string caseName(const ::testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

TEST_P(PearsonPassCases, BlockWalkGivesTheOrdinaryPassAndTheClosedForm)
{
    const Case& c = GetParam();
    const Rows rows = makeRows(c, 2999);
    const Reference ref = reference(c, rows);
    useRows(rows);
    const double magnitude = static_cast<double>(ref.magnitude);
    for (const int32_t workers : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        EngineInstance* instance = load(c, workers, 37);
        ASSERT_NE(instance, nullptr);
        Status status = 0;
        const double ordinary = rowByRowPass(instance, &status);
        ASSERT_EQ(status, 0u);
        if (c.dist != DIST_BINARY) {
            // The binary response is stored as its level: the comparison with the ordinary
            // pass stands for the closed form.
            EXPECT_NEAR(ordinary, static_cast<double>(ref.sum), 1e-11 * magnitude);
        }
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
            FeatureWordScope scope(word);
            const double inRuns = pearsonPass(instance, &status);
            ASSERT_EQ(status, 0u);
            EXPECT_TRUE(buildsAgree(inRuns, ordinary, magnitude, 16));
            const EngineState* state = instance->state;
            for (int32_t i = 0; i < state->workerCount; ++i) {
                const WorkerContext* w = state->workers[i];
                // The rows were packed for the block walk, where it takes the case.
                if (blockWalkTakes(c)) {
                    EXPECT_NE(w->runRows, nullptr) << i;
                }
                EXPECT_EQ(w->rowOrdinal, w->rowsStored) << i;
            }
            EXPECT_EQ(state->failedEvaluations, 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Mixtures, PearsonPassCases, ::testing::ValuesIn(kCases), caseName);

// A pass between likelihood passes keeps the packed rows both take, and the likelihood
// passes give what they gave before it; a reset for the next fit that keeps the stored
// rows keeps their packed form too, which the next Pearson pass takes as it is, giving the
// same statistic; a reset that drops the stored rows drops it: for the normal and the
// gamma mixtures.
TEST_F(PearsonPassTest, LikelihoodAndPearsonPassesShareThePackedRows)
{
    for (const char* name : {"normal2", "gamma2_weighted"}) {
        const Case& c = caseNamed(name);
        SCOPED_TRACE(c.name);
        useRows(makeRows(c, 601));
        EngineInstance* instance = load(c, 2, 37);
        ASSERT_NE(instance, nullptr);
        FitVector* fit = instance->state->fitVector;
        ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
        const double objective = fit->objective;
        const WorkerRunRows* packed = instance->state->workers[1]->runRows;
        ASSERT_NE(packed, nullptr);
        Status status = 0;
        const double first = pearsonPass(instance, &status);
        ASSERT_EQ(status, 0u);
        EXPECT_EQ(instance->state->workers[1]->runRows, packed);
        ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
        EXPECT_EQ(fit->objective, objective);
        EXPECT_EQ(pearsonPass(instance, &status), first);

        EngineState* state = instance->state;
        std::vector<const WorkerRunRows*> kept;
        for (int32_t i = 0; i < state->workerCount; ++i) kept.push_back(state->workers[i]->runRows);
        ASSERT_EQ(engResetWorkers(state, 0), 0u);
        ASSERT_EQ(engLayoutWorkerRows(state), 0u);
        for (int32_t i = 0; i < state->workerCount; ++i) {
            WorkerContext* w = state->workers[i];
            EXPECT_EQ(w->runRows, kept[static_cast<size_t>(i)]) << i;
            ASSERT_EQ(engPrepareWorkerWorkspace(state, w, fit->parameterCount), 0u);
            ASSERT_EQ(engBuildComponentBlocks(w), 0u);
        }
        std::copy(c.theta.begin(), c.theta.end(), fit->values);
        EXPECT_EQ(pearsonPass(instance, &status), first);
        EXPECT_EQ(status, 0u);
        for (int32_t i = 0; i < state->workerCount; ++i)
            EXPECT_EQ(state->workers[i]->runRows, kept[static_cast<size_t>(i)]) << i;
        ASSERT_EQ(engResetWorkers(state, 1), 0u);
        for (int32_t i = 0; i < state->workerCount; ++i) EXPECT_EQ(state->workers[i]->runRows, nullptr) << i;
    }
}

// A request posted before a pass in runs stops every worker before its first run; the
// next pass gives the statistic of every row.
TEST_F(PearsonPassTest, ARequestPostedBeforeThePassStopsTheRuns)
{
    const Case& c = kCases[0];
    const Rows rows = makeRows(c, 601);
    const Reference ref = reference(c, rows);
    useRows(rows);
    EngineInstance* instance = load(c, 4, 37);
    ASSERT_NE(instance, nullptr);
    Status status = 0;
    for (const Status request : {MSG_USER_TERMINATE, MSG_USER_INTERRUPT}) {
        instance->ops->postRequest(instance, int32_t(request));
        pearsonPass(instance, &status);
        EXPECT_EQ(status, request);
        for (int32_t i = 0; i < instance->state->workerCount; ++i) EXPECT_EQ(instance->state->workers[i]->rowOrdinal, 0);
    }
    const double sum = pearsonPass(instance, &status);
    EXPECT_EQ(status, 0u);
    EXPECT_NEAR(sum, static_cast<double>(ref.sum), 1e-11 * static_cast<double>(ref.magnitude));
}

// A row that fails the pass in the middle of a run fails it as it fails the ordinary
// pass, in either build: the same status, and the statistic missing. The row's mean
// cannot be formed (its exponential overflows) in a run of each family that takes its
// mean through an exponential; or its predicted variance is 0 (two normal components of
// variance 0 whose means meet at x = 0), which makes the pass return -1.
TEST_F(PearsonPassTest, ARowThatFailsInTheMiddleOfARunFailsThePass)
{
    struct Failing {
        const char* name;
        double x;                   // of row 202
        std::vector<double> theta;  // in place of the case's, when not empty
        Status status;              // the pass's status, when not 0
    };
    const Failing failing[] = {
        {"gamma2_weighted", 3000.0, {}, 0},
        {"negative_binomial2", 3000.0, {}, 0},
        {"lognormal2", 3000.0, {}, 0},
        {"weibull3_frequencies", 3000.0, {}, 0},
        {"binomial2_cloglog", 3000.0, {}, 0},
        {"truncated_poisson2", 3000.0, {}, 0},
        {"truncated_normal2_weighted", 3000.0, {}, 0},
        {"truncated_exponential2_weighted", 3000.0, {}, 0},
        {"normal2", 0.0, {0.0, 1.0, 0.0, 2.0, 0.0, 0.0, 0.3}, 0xFFFFFFFFu},
    };
    for (const Failing& f : failing) {
        SCOPED_TRACE(f.name);
        Case c = caseNamed(f.name);
        if (!f.theta.empty()) c.theta = f.theta;
        Rows rows = makeRows(c, 401);
        rows.x[202] = f.x;
        useRows(rows);
        EngineInstance* instance = load(c, 2, 37);
        ASSERT_NE(instance, nullptr);
        Status ordinaryStatus = 0, runStatus = 0;
        EXPECT_TRUE(engIsMissing(rowByRowPass(instance, &ordinaryStatus)));
        EXPECT_NE(ordinaryStatus, 0u);
        if (f.status) {
            EXPECT_EQ(ordinaryStatus, f.status);
        }
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            FeatureWordScope scope(word);
            pearsonPass(instance, &runStatus);
            EXPECT_EQ(runStatus, ordinaryStatus);
            EXPECT_TRUE(engIsMissing(instance->state->pearsonSum));
        }
    }
}

// Passes of each kind (objective, gradient, Hessian, Pearson) in turn whose run meets a
// row that fails them (row 202's mean overflows at the case's slopes), each followed by
// the reset for the next fit: every one fails, and after each reset every kind of pass
// at slopes 0 (where that row is ordinary) gives what it gave before any failure.
TEST_F(PearsonPassTest, APassFailedMidRunThenResetRepeatsEveryKind)
{
    const Case& c = caseNamed("gamma2_weighted");
    Rows rows = makeRows(c, 401);
    rows.x[202] = 3000.0;
    useRows(rows);
    EngineInstance* instance = load(c, 2, 37);
    ASSERT_NE(instance, nullptr);
    EngineState* state = instance->state;
    FitVector* fit = state->fitVector;
    std::vector<double> ordinary = c.theta;
    ordinary[1] = ordinary[3] = 0.0;
    const uint32_t kinds[] = {TASK_OBJECTIVE, TASK_GRADIENT, TASK_HESSIAN, TASK_PEARSON};
    // Each kind's objective (the Pearson pass's statistic) and gradient at slopes 0.
    const auto passAt = [&](const std::vector<double>& theta, uint32_t kind, std::vector<double>* gradient) {
        std::copy(theta.begin(), theta.end(), fit->values);
        const Status status = engRunTask(instance, kind);
        if (gradient) gradient->assign(fit->gradient, fit->gradient + fit->parameterCount);
        return std::pair{status, kind == TASK_PEARSON ? state->pearsonSum : fit->objective};
    };
    std::vector<std::pair<Status, double>> expected;
    std::vector<std::vector<double>> expectedGradient(std::size(kinds));
    for (size_t i = 0; i < std::size(kinds); ++i) {
        expected.push_back(passAt(ordinary, kinds[i], &expectedGradient[i]));
        ASSERT_EQ(expected.back().first, 0u) << kinds[i];
    }
    for (const uint32_t failing : kinds) {
        SCOPED_TRACE(::testing::Message() << "failed pass of kind " << failing);
        EXPECT_NE(passAt(c.theta, failing, nullptr).first, 0u);
        ASSERT_EQ(engResetWorkers(state, 0), 0u);
        ASSERT_EQ(engLayoutWorkerRows(state), 0u);
        for (int32_t i = 0; i < state->workerCount; ++i) {
            ASSERT_EQ(engPrepareWorkerWorkspace(state, state->workers[i], fit->parameterCount), 0u);
            ASSERT_EQ(engBuildComponentBlocks(state->workers[i]), 0u);
        }
        for (size_t i = 0; i < std::size(kinds); ++i) {
            SCOPED_TRACE(::testing::Message() << "then a pass of kind " << kinds[i]);
            std::vector<double> gradient;
            const auto [status, value] = passAt(ordinary, kinds[i], &gradient);
            EXPECT_EQ(status, 0u);
            EXPECT_EQ(value, expected[i].second);
            if (kinds[i] == TASK_GRADIENT) {
                EXPECT_EQ(gradient, expectedGradient[i]);
            }
        }
    }
}

// A probability outside [0, 1] on the identity link in the middle of a run (row 202's
// components at 1.3 and -0.3, or at -0.5 and 1.5) is not ordinary for a
// run: the worker takes that row the ordinary way, and the pass gives what the ordinary
// pass gives, in either build.
TEST_F(PearsonPassTest, AProbabilityOutsideItsRangeGoesTheOrdinaryWay)
{
    for (const double x : {5.0, -4.0}) {
        SCOPED_TRACE(::testing::Message() << "x " << x);
        const Case& c = caseNamed("binomial2_identity");
        Rows rows = makeRows(c, 401);
        rows.x[202] = x;
        useRows(rows);
        EngineInstance* instance = load(c, 2, 37);
        ASSERT_NE(instance, nullptr);
        Status status = 0;
        const double ordinary = rowByRowPass(instance, &status);
        ASSERT_EQ(status, 0u);
        const Reference ref = reference(c, rows);
        EXPECT_NEAR(ordinary, static_cast<double>(ref.sum), 1e-11 * static_cast<double>(ref.magnitude));
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            FeatureWordScope scope(word);
            const double inRuns = pearsonPass(instance, &status);
            EXPECT_EQ(status, 0u);
            EXPECT_TRUE(buildsAgree(inRuns, ordinary, static_cast<double>(ref.magnitude), 16));
        }
    }
}

// Terms that overflow (residuals of order 1 over a variance of 1e-310) leave the
// overflow flag either way: the pass fails with the same status.
TEST_F(PearsonPassTest, ATermThatOverflowsFailsThePassAsBefore)
{
    Case c = kCases[0];
    c.theta = {0.0, 0.0, 0.0, 0.0, 1e-310, 1e-310, 0.3};
    useRows(makeRows(c, 401));
    EngineInstance* instance = load(c, 2, 37);
    ASSERT_NE(instance, nullptr);
    Status ordinaryStatus = 0, runStatus = 0;
    rowByRowPass(instance, &ordinaryStatus);
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        FeatureWordScope scope(word);
        pearsonPass(instance, &runStatus);
        EXPECT_NE(ordinaryStatus, 0u);
        EXPECT_EQ(runStatus, ordinaryStatus);
        EXPECT_TRUE(engIsMissing(instance->state->pearsonSum));
    }
}

}  // namespace
