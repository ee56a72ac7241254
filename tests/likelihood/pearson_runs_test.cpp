// Runs of the Pearson pass read in place from a block of stored rows and from the same
// rows packed, in both builds of their kernel: for mixtures of one to three components
// of every family and link the runs take (every family of a single response on every
// link of a single response, a cumulative code as its ordinary link; gamma, inverse
// Gaussian, Weibull, negative binomial, lognormal, t, folded normal, beta, generalized
// Poisson and beta-binomial with a scale per component;
// the truncated normal, lognormal and exponential in a window or beyond one bound,
// the zero-truncated negative binomial, and the binomial cluster model of two
// components), with weights,
// frequencies and trials, the rows
// a worker takes in runs are the ordinary ones, the rows that end a run (a missing or
// invalid response, a missing or non-positive weight, a missing design value or
// frequency, in the middle of a group of four; a mean out of range, a probability
// outside [0, 1] on the identity link) are those the worker
// must evaluate the ordinary way, and the terms of the runs sum to the closed-form
// Pearson statistic of the ordinary rows, worked out here in long double from each
// family's mean and variance function. A fit of another shape takes no runs.
#include <gtest/gtest.h>

#include <cfenv>
#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "tests/likelihood/run_passes.h"
#include "tests/support/closed_form_moments.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

// A stored row with the model's validity mark first, then the design (intercept and x)
// ahead of the response, weight, frequency and trials, and the model's offset (read only
// when the fixture lends the worker offsets): the packing gathers the slots from wherever
// the row keeps them.
struct PearsonRow {
    uint8_t valid[8];
    double one, x;
    double y, w, f, n;
    double offset;
};
constexpr int64_t kWidth = sizeof(PearsonRow);

// Coefficients (intercept, slope) of up to three components, their variances (normal)
// and the mixing logits against the last component.
constexpr double kMeans[] = {0.5, 0.3, 1.5, -0.2, -0.3, 0.6};
constexpr double kVariances[] = {0.8, 1.7, 0.4};
// The t's degrees of freedom.
constexpr double kDegrees = 5.0;
constexpr double kLogits[] = {0.3, -0.2};

// A family on a link (with its power), the shift added to every intercept and the factor
// of every coefficient before it, which keep its means where the link takes them.
struct Shape {
    uint32_t dist, link;
    double power = 0.0;
    double shift = 0.0;
    double spread = 1.0;
    double lower = MISSING_DOT, upper = MISSING_DOT;  // a truncated family's window
};

// K regressions on (1, x) of one family with constant mixing, the rows with or without
// weights, frequencies and (binomial) trials, and with offsets the rows' offsets.
class PearsonRuns {
public:
    PearsonRuns(const Shape& shape, int32_t K, bool weights, bool frequencies, bool offsets = false)
        : shape_(shape),
          offsets_(offsets),
          dist_(shape.dist),
          K_(K),
          scaled_(closedform::hasScale(shape.dist)),
          p_((scaled_ ? 3 : 2) * K + K - 1),
          f_(K, (scaled_ ? 3 : 2) * K + K - 1, K),
          model_(liktest::makeModel(shape.dist, shape.link)),
          design_(runtest::Design::INTERCEPT)
    {
        const uint32_t dist = shape.dist;
        design_.lendTo(model_, runtest::Design::INTERCEPT);
        model_.spec.linkPower = shape.power;
        model_.meanParams = 2;
        model_.currentComponents = K;
        model_.hasScale = scaled_ ? 1 : 0;
        model_.usesTrials = trials(dist) ? 1 : 0;
        model_.spec.tDf = kDegrees;
        model_.spec.truncLower = shape.lower;
        model_.spec.truncUpper = shape.upper;
        f_.fitOneModel(&model_);
        f_.state.constantMixing = 1;
        if (cluster()) f_.state.modelType = MTYPE_BINC;
        f_.worker.task = TASK_PEARSON;
        WorkerContext& w = f_.worker;
        runtest::lendRowBuffer(w, &buffer_);
        runtest::lendOffsets(w, model_, &buffer_, &offsetVariable_, offsets);
        if (!weights) w.weight = nullptr;
        if (!frequencies) w.frequency = nullptr;
        w.trials = trials(dist) ? &buffer_.n : nullptr;
        w.momentScratch = moments_;
        for (int32_t c = 0; c < K; ++c) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(c)];
            // The binomial cluster's two components share the first regression.
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, c, 0, c, cluster() ? 0 : 2 * c);
            b.modelIndex = 0;
            b.scaleOffset = scaled_ ? 2 * K + c : -1;
            theta()[2 * c] = kMeans[2 * c] * shape.spread + shape.shift;
            theta()[2 * c + 1] = kMeans[2 * c + 1] * shape.spread;
            if (scaled_) theta()[2 * K + c] = kVariances[c];
        }
        double total = 1.0;
        for (int32_t j = 0; j < K - 1; ++j) total += std::exp(kLogits[j]);
        for (int32_t j = 0; j < K - 1; ++j) f_.priorMixing[static_cast<size_t>(j)] = std::exp(kLogits[j]) / total;
        f_.priorMixing[static_cast<size_t>(K - 1)] = 1.0 / total;
    }
    PearsonRuns(const PearsonRuns&) = delete;
    PearsonRuns& operator=(const PearsonRuns&) = delete;

    static bool trials(uint32_t dist)
    {
        return dist == DIST_BINOMIAL || dist == DIST_BETA_BINOMIAL || dist == DIST_BINOMIAL_CLUSTER;
    }
    bool cluster() const { return dist_ == DIST_BINOMIAL_CLUSTER; }
    double* theta() { return f_.parameters.get(); }
    WorkerContext& worker() { return f_.worker; }
    EngineState& state() { return f_.state; }
    ModelRecord& model() { return model_; }

    // What a worker's walk over a block leaves: the sum of the runs' terms and the rows
    // that ended a run (the worker evaluates each the ordinary way and starts the next
    // run after it).
    struct Walk {
        double sum = 0.0;
        std::vector<size_t> ended;
    };

    // The walk over the rows stored, or packed when `packed`.
    Walk walk(const std::vector<PearsonRow>& rows, bool packed)
    {
        Walk out;
        LikRunPacking packing;
        std::vector<uint8_t> data;
        const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
        int64_t width = kWidth;
        if (packed) {
            EXPECT_TRUE(likPearsonRunPacking(&f_.worker, kWidth, &packing));
            width = packing.width;
            data = runtest::packedRows(packing, rows);
            block = data.data();
        }
        const int64_t n = static_cast<int64_t>(rows.size());
        for (int64_t r = 0; r < n; ++r) {
            const uint8_t* at = block + r * width;
            r += packed ? likPackedPearsonRun(&f_.worker, packing, at, n - r, &out.sum)
                        : likPearsonRowRun(&f_.worker, at, n - r, width, &out.sum);
            if (r < n) out.ended.push_back(static_cast<size_t>(r));
        }
        return out;
    }

    // Whether the runs take a row: every value present, the weight positive, the row
    // valid for the model.
    bool ordinary(const PearsonRow& r) const
    {
        const bool weighted = f_.worker.weight != nullptr, counted = f_.worker.frequency != nullptr;
        return !std::isnan(r.y) && !std::isnan(r.x) && r.valid[0] != 0 && (!weighted || r.w > 0.0) &&
               (!counted || !std::isnan(r.f)) && (!trials(dist_) || !std::isnan(r.n)) && (!offsets_ || !std::isnan(r.offset));
    }

    // The closed-form statistic of the ordinary rows in long double, with the sum of its
    // terms' magnitudes: per row the components' means m_k and variances S_k on the
    // response scale, M = sum pi_k m_k, V = (sum pi_k (m_k^2 + S_k) - M^2) / w and the term
    // f (y - M)^2 / V.
    struct Reference {
        long double sum = 0.0L, magnitude = 0.0L;
        std::vector<size_t> skipped;
    };
    Reference reference(const std::vector<PearsonRow>& rows) const
    {
        Reference ref;
        for (size_t i = 0; i < rows.size(); ++i) {
            const PearsonRow& r = rows[i];
            if (!ordinary(r)) {
                ref.skipped.push_back(i);
                continue;
            }
            const long double w = f_.worker.weight ? r.w : 1.0L, f = f_.worker.frequency ? r.f : 1.0L;
            const long double n = trials(dist_) ? r.n : 1.0L;
            long double M = 0.0L, second = 0.0L;
            for (int32_t k = 0; k < K_; ++k) {
                const size_t u = static_cast<size_t>(k);
                // The coefficients as the parameter vector holds them, in double.
                const size_t regression = cluster() ? 0 : u;
                const double intercept = kMeans[2 * regression] * shape_.spread + shape_.shift;
                const double slope = kMeans[2 * regression + 1] * shape_.spread;
                const long double eta = intercept + static_cast<long double>(slope) * r.x + (offsets_ ? r.offset : 0.0);
                const long double phi = scaled_ ? kVariances[u] : 0.0L;
                long double mu = closedform::inverseLink(shape_.link, shape_.power, eta);
                uint32_t dist = dist_;
                if (cluster()) {
                    // Binomial with success probability mu + (1 - mu) pi_0, or (1 - mu) pi_0.
                    mu = (k == 0 ? mu : 0.0L) + (1.0L - mu) * f_.priorMixing[0];
                    dist = DIST_BINOMIAL;
                }
                long double m = 0.0L, S = 0.0L;
                EXPECT_TRUE(
                    closedform::componentMoments(dist, mu, phi, n, &m, &S, kDegrees, {shape_.lower, shape_.upper}));
                const long double pi = K_ == 1 ? 1.0L : f_.priorMixing[u];
                M += pi * m;
                second += pi * (m * m + S);
            }
            const long double term = f * (r.y - M) * (r.y - M) / ((second - M * M) / w);
            ref.sum += term;
            ref.magnitude += std::fabs(term);
        }
        return ref;
    }

private:
    Shape shape_;
    bool offsets_;
    uint32_t dist_;
    int32_t K_;
    bool scaled_;
    int32_t p_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    runtest::DesignRecord design_;
    PearsonRow buffer_{};
    VariableInfo offsetVariable_{};
    double moments_[4] = {};
};

struct Family {
    const char* name;
    Shape shape;
    double y[8];  // responses of the family, taken in turn
};
constexpr double kCounts[8] = {0, 3, 1, 7, 2, 0, 4, 1};
constexpr double kPositive[8] = {0.3, 1.2, 2.5, 0.9, 4.4, 1.7, 0.6, 3.1};
constexpr double kEvents[8] = {0, 2, 1, 3, 5, 1, 0, 2};
constexpr double kBinary[8] = {0, 1, 1, 0, 1, 0, 0, 1};
constexpr double kPositiveCounts[8] = {1, 3, 1, 7, 2, 1, 4, 2};
constexpr double kInside[8] = {0.3, -0.8, 2.5, 0.9, -0.4, 1.7, 0.0, 2.9};
constexpr double kUnit[8] = {0.1, 0.45, 0.8, 0.3, 0.65, 0.05, 0.5, 0.92};
Family family(const char* name, Shape shape, const double (&y)[8])
{
    Family f{name, shape, {}};
    std::copy(y, y + 8, f.y);
    return f;
}
const Family kFamilies[] = {
    family("normal", {DIST_NORMAL, LINK_IDENTITY}, {0.3, -1.2, 2.5, 0.9, -0.4, 1.7, 0.0, 3.1}),
    family("Poisson", {DIST_POISSON, LINK_LOG}, kCounts),
    family("binomial", {DIST_BINOMIAL, LINK_LOGIT}, kEvents),
    family("binary", {DIST_BINARY, LINK_LOGIT}, kBinary),
    family("Poisson_identity", {DIST_POISSON, LINK_IDENTITY, 0.0, 2.0}, kCounts),
    family("Poisson_power", {DIST_POISSON, LINK_POWER, 0.5, 2.0}, kCounts),
    family("geometric_log", {DIST_GEOMETRIC, LINK_LOG}, kCounts),
    family("exponential_identity", {DIST_EXPONENTIAL, LINK_IDENTITY, 0.0, 2.0}, kPositive),
    family("exponential_power", {DIST_EXPONENTIAL, LINK_POWER, -1.0, 2.0}, kPositive),
    family("binomial_log", {DIST_BINOMIAL, LINK_LOG, 0.0, -2.5}, kEvents),
    family("binomial_cloglog", {DIST_BINOMIAL, LINK_CLOGLOG}, kEvents),
    family("binary_loglog", {DIST_BINARY, LINK_LOGLOG}, kBinary),
    family("gamma", {DIST_GAMMA, LINK_LOG}, kPositive),
    family("inverse_Gaussian", {DIST_INVERSE_GAUSSIAN, LINK_LOG}, kPositive),
    family("Weibull", {DIST_WEIBULL, LINK_LOG}, kPositive),
    family("negative_binomial", {DIST_NEGATIVE_BINOMIAL, LINK_LOG}, kCounts),
    family("lognormal", {DIST_LOGNORMAL, LINK_IDENTITY}, kPositive),
    family("gamma_reciprocal", {DIST_GAMMA, LINK_RECIPROCAL, 0.0, 2.0}, kPositive),
    family("gamma_identity", {DIST_GAMMA, LINK_IDENTITY, 0.0, 2.0}, kPositive),
    family("inverse_Gaussian_reciprocal_square", {DIST_INVERSE_GAUSSIAN, LINK_RECIPROCAL_SQUARE, 0.0, 2.0}, kPositive),
    family("inverse_Gaussian_power", {DIST_INVERSE_GAUSSIAN, LINK_POWER, 0.5, 2.0}, kPositive),
    family("Weibull_reciprocal", {DIST_WEIBULL, LINK_RECIPROCAL, 0.0, 2.0}, kPositive),
    family("negative_binomial_identity", {DIST_NEGATIVE_BINOMIAL, LINK_IDENTITY, 0.0, 2.0}, kCounts),
    family("negative_binomial_power", {DIST_NEGATIVE_BINOMIAL, LINK_POWER, -1.0, 2.0}, kCounts),
    family("binomial_probit", {DIST_BINOMIAL, LINK_PROBIT}, kEvents),
    family("binary_probit", {DIST_BINARY, LINK_PROBIT}, kBinary),
    // Means from 0.1 to 0.85.
    family("binomial_identity", {DIST_BINOMIAL, LINK_IDENTITY, 0.0, 0.4, 0.25}, kEvents),
    family("binary_identity", {DIST_BINARY, LINK_IDENTITY, 0.0, 0.4, 0.25}, kBinary),
    family("truncated_Poisson", {DIST_TRUNCATED_POISSON, LINK_LOG}, kPositiveCounts),
    family("truncated_Poisson_identity", {DIST_TRUNCATED_POISSON, LINK_IDENTITY, 0.0, 2.0}, kPositiveCounts),
    family("truncated_Poisson_power", {DIST_TRUNCATED_POISSON, LINK_POWER, 0.5, 2.0}, kPositiveCounts),
    family("t", {DIST_T, LINK_IDENTITY}, {0.3, -1.2, 2.5, 0.9, -0.4, 1.7, 0.0, 3.1}),
    family("t_log", {DIST_T, LINK_LOG}, kPositive),
    family("folded_normal", {DIST_FOLDED_NORMAL, LINK_IDENTITY}, kPositive),
    family("beta", {DIST_BETA, LINK_LOGIT}, kUnit),
    family("generalized_Poisson", {DIST_GENERALIZED_POISSON, LINK_LOG}, kCounts),
    family("beta_binomial", {DIST_BETA_BINOMIAL, LINK_LOGIT}, kEvents),
    family("t_probit", {DIST_T, LINK_PROBIT}, {0.3, -1.2, 2.5, 0.9, -0.4, 1.7, 0.0, 3.1}),
    family("t_reciprocal", {DIST_T, LINK_RECIPROCAL, 0.0, 2.0}, kPositive),
    family("normal_log", {DIST_NORMAL, LINK_LOG}, kPositive),
    family("normal_cloglog", {DIST_NORMAL, LINK_CLOGLOG}, kPositive),
    family("lognormal_power", {DIST_LOGNORMAL, LINK_POWER, 0.5, 2.0}, kPositive),
    family("lognormal_log", {DIST_LOGNORMAL, LINK_LOG}, kPositive),
    family("beta_binomial_cloglog", {DIST_BETA_BINOMIAL, LINK_CLOGLOG}, kEvents),
    // Means from 0.1 to 0.85.
    family("beta_binomial_identity", {DIST_BETA_BINOMIAL, LINK_IDENTITY, 0.0, 0.4, 0.25}, kEvents),
    // The truncated families in a window, above a lower bound alone and below an upper one.
    family("truncated_normal", {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, -1.0, 3.0}, kInside),
    family("truncated_normal_lower_log", {DIST_TRUNCATED_NORMAL, LINK_LOG, 0.0, 0.0, 1.0, 0.5}, kPositive),
    family("truncated_normal_upper", {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, MISSING_DOT, 3.2}, kInside),
    family("truncated_lognormal", {DIST_TRUNCATED_LOGNORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, 0.2, 6.0}, kPositive),
    family("truncated_lognormal_log_upper",
           {DIST_TRUNCATED_LOGNORMAL, LINK_LOG, 0.0, 0.0, 0.5, MISSING_DOT, 5.0}, kPositive),
    family("truncated_exponential", {DIST_TRUNCATED_EXPONENTIAL, LINK_LOG, 0.0, 0.0, 1.0, 0.2, 5.0}, kPositive),
    family("truncated_exponential_identity_lower",
           {DIST_TRUNCATED_EXPONENTIAL, LINK_IDENTITY, 0.0, 2.0, 1.0, 0.2}, kPositive),
    family("truncated_exponential_reciprocal_upper",
           {DIST_TRUNCATED_EXPONENTIAL, LINK_RECIPROCAL, 0.0, 2.0, 1.0, MISSING_DOT, 5.0}, kPositive),
    family("truncated_negative_binomial", {DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_LOG}, kPositiveCounts),
    family("truncated_negative_binomial_power",
           {DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_POWER, 0.5, 2.0}, kPositiveCounts),
    // Two components only.
    family("binomial_cluster", {DIST_BINOMIAL_CLUSTER, LINK_LOGIT}, kEvents),
    family("folded_normal_log", {DIST_FOLDED_NORMAL, LINK_LOG}, kPositive),
    family("folded_normal_probit", {DIST_FOLDED_NORMAL, LINK_PROBIT}, kPositive),
    family("folded_normal_reciprocal_square", {DIST_FOLDED_NORMAL, LINK_RECIPROCAL_SQUARE, 0.0, 2.0}, kPositive),
    // Means from 0.1 to 0.85, and below 0.22.
    family("beta_identity", {DIST_BETA, LINK_IDENTITY, 0.0, 0.4, 0.25}, kUnit),
    family("beta_log", {DIST_BETA, LINK_LOG, 0.0, -2.5}, kUnit),
    family("beta_probit", {DIST_BETA, LINK_PROBIT}, kUnit),
    family("beta_loglog", {DIST_BETA, LINK_LOGLOG}, kUnit),
    family("generalized_Poisson_identity", {DIST_GENERALIZED_POISSON, LINK_IDENTITY, 0.0, 2.0}, kCounts),
    family("generalized_Poisson_power", {DIST_GENERALIZED_POISSON, LINK_POWER, 0.5, 2.0}, kCounts),
    family("generalized_Poisson_logit", {DIST_GENERALIZED_POISSON, LINK_LOGIT}, kCounts),
    family("beta_cumulative_logit", {DIST_BETA, LINK_CUMULATIVE_LOGIT}, kUnit),
    // Truncated normal windows whose mass is small or whose variance is a small part of
    // the scale's: narrow windows, and a bound well inside the mass on one side.
    family("truncated_normal_unit", {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, 0.0, 1.0}, kUnit),
    family("truncated_normal_half_unit", {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, 0.5, 1.0}, kUnit),
    family("truncated_normal_quarter", {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, 0.5, 0.75}, kUnit),
    family("truncated_normal_tenth", {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, 0.5, 0.6}, kUnit),
    family("truncated_normal_lower_3", {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, 3.0}, kInside),
    family("truncated_normal_upper_minus_2_5",
           {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, MISSING_DOT, -2.5}, kInside),
    // Count and scaled means through the links of a probability, probabilities through
    // those of a mean (predictors above 1 on the reciprocal links, squares of 0.1 to 0.85
    // on the power link of power 0.5), and the cumulative codes as their ordinary links.
    family("Poisson_logit", {DIST_POISSON, LINK_LOGIT}, kCounts),
    family("geometric_cumulative_cloglog", {DIST_GEOMETRIC, LINK_CUMULATIVE_CLOGLOG}, kCounts),
    family("truncated_Poisson_reciprocal", {DIST_TRUNCATED_POISSON, LINK_RECIPROCAL, 0.0, 2.0}, kPositiveCounts),
    family("exponential_loglog", {DIST_EXPONENTIAL, LINK_LOGLOG}, kPositive),
    family("gamma_logit", {DIST_GAMMA, LINK_LOGIT}, kPositive),
    family("inverse_Gaussian_probit", {DIST_INVERSE_GAUSSIAN, LINK_PROBIT}, kPositive),
    family("Weibull_cumulative_logit", {DIST_WEIBULL, LINK_CUMULATIVE_LOGIT}, kPositive),
    family("negative_binomial_cloglog", {DIST_NEGATIVE_BINOMIAL, LINK_CLOGLOG}, kCounts),
    family("binomial_reciprocal", {DIST_BINOMIAL, LINK_RECIPROCAL, 0.0, 2.5}, kEvents),
    family("binary_sqrt", {DIST_BINARY, LINK_POWER, 0.5, 0.4, 0.25}, kBinary),
    family("binomial_cumulative_logit", {DIST_BINOMIAL, LINK_CUMULATIVE_LOGIT}, kEvents),
    family("binary_cumulative_probit", {DIST_BINARY, LINK_CUMULATIVE_PROBIT}, kBinary),
    family("beta_binomial_reciprocal_square", {DIST_BETA_BINOMIAL, LINK_RECIPROCAL_SQUARE, 0.0, 2.5}, kEvents),
    family("truncated_exponential_logit", {DIST_TRUNCATED_EXPONENTIAL, LINK_LOGIT, 0.0, 0.0, 1.0, 0.2, 5.0}, kPositive),
    family("truncated_negative_binomial_probit", {DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_PROBIT}, kPositiveCounts),
};

// 43 rows of the family: x from -1.5 to 1.5, weights 0.5 to 2, frequencies 1 to 3,
// trials 5 to 9.
std::vector<PearsonRow> ordinaryRows(const Family& family)
{
    std::vector<PearsonRow> rows;
    for (int i = 0; i < 43; ++i) {
        PearsonRow r{};
        r.y = family.y[i % 8];
        r.x = -1.5 + 3.0 * i / 42.0;
        r.w = 0.5 + 0.25 * (i % 7);
        r.f = 1.0 + i % 3;
        r.n = 5.0 + i % 5;
        r.one = 1.0;
        r.valid[0] = 1;
        rows.push_back(r);
    }
    return rows;
}

// The rows with rows that are not ordinary in the middle of groups of four (from the
// first row of a run: the second, third and fourth rows of groups).
std::vector<PearsonRow> withBreaks(std::vector<PearsonRow> rows)
{
    rows[5].y = MISSING_DOT;
    rows[10].valid[0] = 0;
    rows[14].w = 0.0;
    rows[15].w = MISSING_DOT;
    rows[21].x = std::numeric_limits<double>::quiet_NaN();
    rows[26].f = MISSING_DOT;
    rows[33].n = MISSING_DOT;
    return rows;
}

void expectWalksAgree(PearsonRuns& fit, const std::vector<PearsonRow>& rows)
{
    const auto ref = fit.reference(rows);
    const double magnitude = static_cast<double>(ref.magnitude);
    std::vector<PearsonRuns::Walk> builds;
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
        FeatureWordScope scope(word);
        const PearsonRuns::Walk stored = fit.walk(rows, false);
        const PearsonRuns::Walk packed = fit.walk(rows, true);
        EXPECT_EQ(stored.ended, ref.skipped);
        EXPECT_NEAR(stored.sum, static_cast<double>(ref.sum), 1e-12 * magnitude);
        // Packed rows give the stored rows' terms to the bit.
        EXPECT_EQ(packed.ended, stored.ended);
        EXPECT_EQ(std::memcmp(&packed.sum, &stored.sum, sizeof(double)), 0) << packed.sum << " " << stored.sum;
        builds.push_back(stored);
    }
    if (builds.size() == 2) {
        EXPECT_TRUE(buildsAgree(builds[0].sum, builds[1].sum, magnitude, 8));
    }
}

class PearsonRunFamilies : public ::testing::TestWithParam<Family> {};

TEST_P(PearsonRunFamilies, RunsTakeTheOrdinaryRowsAndSumTheirClosedFormTerms)
{
    const Family& family = GetParam();
    for (const int32_t K : {1, 2, 3}) {
        if (family.shape.dist == DIST_BINOMIAL_CLUSTER && K != 2) continue;
        for (const bool weights : {false, true}) {
            for (const bool frequencies : {false, true}) {
                SCOPED_TRACE(::testing::Message() << "K " << K << (weights ? " weights" : "")
                                                  << (frequencies ? " frequencies" : ""));
                PearsonRuns fit(family.shape, K, weights, frequencies);
                expectWalksAgree(fit, ordinaryRows(family));
                expectWalksAgree(fit, withBreaks(ordinaryRows(family)));
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, PearsonRunFamilies, ::testing::ValuesIn(kFamilies),
                         [](const ::testing::TestParamInfo<Family>& info) { return std::string(info.param.name); });

// Offsets (log exposures) added to every predictor, for the families on the log and logit
// links (the binomial cluster model's shared regression among them) and the normal on
// the identity link: the runs take the ordinary rows, a row
// with a missing offset among those they leave, and sum the closed-form terms.
TEST(PearsonRunEdges, OffsetsAreAddedToThePredictors)
{
    for (const Family& family : kFamilies) {
        const uint32_t link = family.shape.link;
        if (link != LINK_LOG && link != LINK_LOGIT && !(family.shape.dist == DIST_NORMAL && link == LINK_IDENTITY)) continue;
        for (const int32_t K : {1, 2, 3}) {
            // The binomial cluster model has two components.
            if (family.shape.dist == DIST_BINOMIAL_CLUSTER && K != 2) continue;
            SCOPED_TRACE(::testing::Message() << family.name << ", K " << K);
            PearsonRuns fit(family.shape, K, true, true, true);
            expectWalksAgree(fit, runtest::withOffsets(ordinaryRows(family)));
            expectWalksAgree(fit, runtest::withOffsets(withBreaks(ordinaryRows(family)), {{18, MISSING_DOT}}));
        }
    }
}

// A predictor whose mean (or expected response) overflows, or whose mean's square does,
// ends a run in either build (the full build takes its group a row at a time); so does a
// levelized response's negative value, which is missing.
struct LargeCase {
    size_t family;  // in kFamilies
    double x;       // of row 6: its first component's predictor is 0.5 + 0.3 x, spread and shifted
    bool quiet = false;  // the row raises no overflow: the predicted moments form no square of its mean
};
const LargeCase kLarge[] = {
    {1, 2000.0},   // Poisson: e^600.5 is finite, its square is not
    {1, 4000.0},   // Poisson: past the exponential's range
    {12, 1200.0},  // gamma: E^2 past the double range
    {15, 1200.0},  // negative binomial: the same
    {14, 4000.0},  // Weibull: the mean past the exponential's range
    {16, 4000.0},  // lognormal: the expected response past it
    {10, 4000.0},  // binomial on the complementary log-log link: e^eta past it
    {6, 1200.0},   // geometric on the log link: E^2 past the double range
    {17, -25.0 / 3.0},  // gamma on the reciprocal link: a predictor within epsilon of 0, no mean
    {19, -25.0 / 3.0},  // inverse Gaussian on the reciprocal-square link: the same
    {26, 10.0},         // binomial on the identity link: a probability of 1.275
    {27, -10.0},        // binary on the identity link: a probability of -0.225
    {28, 4000.0},       // zero-truncated Poisson: its rate past the exponential's range
    {29, -25.0 / 3.0},  // zero-truncated Poisson on the identity link: a rate within epsilon of 0
    {32, 4000.0},       // t on the log link: the mean past the exponential's range
    {33, 1e155},        // folded normal: mu^2 past the double range, no variance
    {45, 3000.0},       // truncated normal: its window a thousand deviations below the mean, no mass
    {60, 2000.0, true},  // beta on the log link: E = e^597.5, whose E (1 - E) the moments do not form
    {59, 4e200, true},   // beta on the identity link: E = 1e200, the same
    {63, 1e155},         // generalized Poisson on the identity link: E / e^(-2 phi) past the double range
};

TEST(PearsonRunEdges, LargePredictorsAndNegativeLevelsOfTheResponse)
{
    ASSERT_EQ(kFamilies[32].shape.dist, DIST_T);
    ASSERT_EQ(kFamilies[33].shape.dist, DIST_FOLDED_NORMAL);
    ASSERT_EQ(kFamilies[45].shape.dist, DIST_TRUNCATED_NORMAL);
    ASSERT_EQ(std::string(kFamilies[59].name), "beta_identity");
    ASSERT_EQ(std::string(kFamilies[60].name), "beta_log");
    ASSERT_EQ(std::string(kFamilies[63].name), "generalized_Poisson_identity");
    for (const LargeCase& c : kLarge) {
        const Family& family = kFamilies[c.family];
        SCOPED_TRACE(family.name);
        PearsonRuns fit(family.shape, 2, false, false);
        std::vector<PearsonRow> rows = ordinaryRows(family);
        rows[6].x = c.x;
        for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
            if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
            FeatureWordScope scope(word);
            std::feclearexcept(FE_ALL_EXCEPT);
            EXPECT_EQ(fit.walk(rows, false).ended, std::vector<size_t>{6});
            if (c.quiet) {
                EXPECT_EQ(std::fetestexcept(FE_OVERFLOW), 0);
            }
        }
        std::feclearexcept(FE_ALL_EXCEPT);  // the overflows that row leaves in the flags
    }

    PearsonRuns fit(kFamilies[1].shape, 2, false, false);
    VariableInfo response{};
    response.levelized = 1;
    fit.state().responseVariable = &response;
    std::vector<PearsonRow> rows = ordinaryRows(kFamilies[1]);
    rows[9].y = -1.0;
    EXPECT_EQ(fit.walk(rows, false).ended, std::vector<size_t>{9});
}

// A row in the middle of a group of four that the lanes do not take goes a row at a
// time, and the runs take it as the predicted moments do: a negative predictor on the
// reciprocal link (negative gamma means, which the link lanes refuse), and truncated
// normal means whose window lies more than NUM_MILLS_THRESHOLD deviations away (its
// tail from the Mills ratio).
TEST(PearsonRunEdges, RowsTheLanesDoNotTakeGoARowAtATime)
{
    struct Case {
        size_t family;  // in kFamilies
        double x;       // of row 6
        int32_t K;      // up to K components
    };
    const Case cases[] = {
        {17, -12.0, 3},  // predictors 2.5 + 0.3 x = -1.1 and 1.7 + 0.6 x = -5.5
        {45, -21.7, 2},  // means -6.01 and 5.84: the window [-1, 3] 5.6 and 2.2 deviations away
    };
    ASSERT_EQ(kFamilies[17].shape.link, LINK_RECIPROCAL);
    ASSERT_EQ(kFamilies[45].shape.dist, DIST_TRUNCATED_NORMAL);
    for (const Case& c : cases) {
        const Family& family = kFamilies[c.family];
        for (int32_t K = 2; K <= c.K; ++K) {
            SCOPED_TRACE(::testing::Message() << family.name << " K " << K);
            PearsonRuns fit(family.shape, K, true, false);
            std::vector<PearsonRow> rows = ordinaryRows(family);
            rows[6].x = c.x;
            expectWalksAgree(fit, rows);
        }
    }
}

// A truncated normal bound whose standardized value lies at or beyond 2^53 - 4 gives the
// window no moments, so every row ends a run in either build: a window up to 1e17, and a
// window below 3.2 of means near -1e16 (z about 1.1e16 at the first component's
// deviation).
TEST(PearsonRunEdges, BoundsBeyondTheNormalFunctionsEndEveryRow)
{
    const Shape shapes[] = {
        {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, -1.0, 1e17},
        {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, -1e16, 1.0, MISSING_DOT, 3.2},
    };
    const std::vector<PearsonRow> rows = ordinaryRows(family("far", shapes[0], kInside));
    std::vector<size_t> every(rows.size());
    for (size_t i = 0; i < every.size(); ++i) every[i] = i;
    for (const Shape& shape : shapes) {
        for (const int32_t K : {1, 2, 3}) {
            SCOPED_TRACE(::testing::Message() << "upper " << shape.upper << " K " << K);
            PearsonRuns fit(shape, K, true, false);
            for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
                if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
                FeatureWordScope scope(word);
                for (const bool packed : {false, true}) {
                    const PearsonRuns::Walk walk = fit.walk(rows, packed);
                    EXPECT_EQ(walk.ended, every);
                    EXPECT_EQ(walk.sum, 0.0);
                }
            }
        }
    }
}

// A fit of another shape takes no runs and packs no rows: the ordinary way decides.
TEST(PearsonRunEdges, OtherShapesTakeNoRuns)
{
    const std::vector<PearsonRow> rows = ordinaryRows(kFamilies[0]);
    const Shape normal{DIST_NORMAL, LINK_IDENTITY};
    struct Other {
        const char* name;
        Shape shape;
        void (*change)(PearsonRuns&);
    };
    const Other others[] = {
        {"a binomial cluster on the probit link", {DIST_BINOMIAL_CLUSTER, LINK_PROBIT}, nullptr},
        {"truncated normal components of two windows", {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 0.0, 0.0, 1.0, -1.0},
         [](PearsonRuns& f) {
             static ModelRecord other;
             other = f.model();
             other.spec.truncLower = -2.0;
             f.worker().workspace->blocks[1].model = &other;
         }},
        {"a truncated normal without a bound", {DIST_TRUNCATED_NORMAL, LINK_IDENTITY}, nullptr},
        {"Poisson on the generalized logit", {DIST_POISSON, LINK_GENERALIZED_LOGIT}, nullptr},
        {"a t of 2 degrees of freedom", {DIST_T, LINK_IDENTITY}, [](PearsonRuns& f) { f.model().spec.tDf = 2.0; }},
        {"a generalized Poisson scale whose e^(-2 phi) is below epsilon", {DIST_GENERALIZED_POISSON, LINK_LOG},
         [](PearsonRuns& f) { f.theta()[4] = 30.0; }},
        {"a beta scale of 0", {DIST_BETA, LINK_LOGIT}, [](PearsonRuns& f) { f.theta()[5] = 0.0; }},
        {"mixing by row", normal, [](PearsonRuns& f) { f.state().constantMixing = 0; }},
        {"an offset slot outside the rows", normal,
         [](PearsonRuns& f) {
             static double offsets[1] = {0.5};
             static VariableInfo variable{};
             f.worker().offsets = offsets;
             f.model().offsetVariable = &variable;
         }},
        {"a caller wants each component's moments", normal,
         [](PearsonRuns& f) {
             static double componentMoments[8] = {};
             f.worker().componentMoments = componentMoments;
         }},
        {"no moment scratch", normal, [](PearsonRuns& f) { f.worker().momentScratch = nullptr; }},
        {"a missing variance", normal, [](PearsonRuns& f) { f.theta()[4] = MISSING_DOT; }},
        {"two responses", normal, [](PearsonRuns& f) { f.state().responseCount = 2; }},
        {"a gamma scale of 0", {DIST_GAMMA, LINK_LOG}, [](PearsonRuns& f) { f.theta()[5] = 0.0; }},
        {"a negative binomial scale below 0", {DIST_NEGATIVE_BINOMIAL, LINK_LOG},
         [](PearsonRuns& f) { f.theta()[4] = -0.5; }},
        {"a gamma model without its scale", {DIST_GAMMA, LINK_LOG}, [](PearsonRuns& f) { f.model().hasScale = 0; }},
        {"a lognormal scale whose exponential overflows", {DIST_LOGNORMAL, LINK_IDENTITY},
         [](PearsonRuns& f) { f.theta()[4] = 800.0; }},
        {"a Weibull scale whose gamma function overflows", {DIST_WEIBULL, LINK_LOG},
         [](PearsonRuns& f) { f.theta()[5] = 200.0; }},
    };
    for (const Other& other : others) {
        SCOPED_TRACE(other.name);
        PearsonRuns fit(other.shape, 2, false, false);
        if (other.change) other.change(fit);
        double sum = 0.0;
        LikRunPacking packing;
        EXPECT_EQ(likPearsonRowRun(&fit.worker(), reinterpret_cast<const uint8_t*>(rows.data()), 43, kWidth, &sum), 0);
        EXPECT_FALSE(likPearsonRunPacking(&fit.worker(), kWidth, &packing));
        EXPECT_EQ(sum, 0.0);
    }
}

}  // namespace
