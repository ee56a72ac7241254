// Runs of the Pearson pass over category responses, read in place from a block of
// stored rows and from the same rows packed, in both builds of their kernel: mixtures of
// K = 1 to 3 multinomial and Dirichlet-multinomial regressions on the generalized and
// the cumulative logit with 2 to 12 categories, and the multinomial cluster model, with
// and without trials, weights and frequencies. A worker's walk that takes the ordinary
// rows in runs and every other row the general way (engPearsonTerm over the predicted
// moments) gives the statistic of the walk that takes every row the general way, within
// ulps, and fails at the same row (a zero or missing weight, a missing count, trials or
// design value, a total of 0); the statistic is also checked against r' V^-1 r worked
// out here in long double from the multinomial and Dirichlet-multinomial covariances
// of each component, solved by elimination.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/task_steps.h"
#include "engine/tasks.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "scoring/scoring.h"
#include "tests/likelihood/category_rows.h"
#include "tests/likelihood/run_passes.h"
#include "tests/likelihood/worker_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using runtest::CategoryRow;
using runtest::kMostCategories;
constexpr int64_t kWidth = sizeof(CategoryRow);
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Coefficients (intercept, slope) of the category blocks on the generalized logit, in
// turn; the Dirichlet-multinomial precisions; the mixing logits against the last
// component; the cluster's shared regression.
constexpr double kMeans[] = {0.4, -0.6, -0.3, 0.5, 0.2, 0.1, -0.5, 0.8, 0.3, -0.2, 0.6, 0.4,
                             -0.1, -0.7, 0.5, 0.3, -0.4, 0.2, 0.1, 0.9, -0.6, -0.3, 0.7, -0.5};
constexpr double kPrecisions[] = {3.0, 7.5, 1.5};
constexpr double kLogits[] = {0.3, -0.2};
constexpr double kCluster[] = {-0.4, 0.35};
constexpr double kSingularity = 1e-9;

struct Case {
    const char* name;
    uint32_t dist, link;
    int32_t K, m;
    bool trials;
};

// K components of one category family with m categories (the cluster: K = m), its
// rows with weights and frequencies, as a worker's Pearson pass sees them.
class CategoryPearson {
public:
    explicit CategoryPearson(const Case& c)
        : c_(c),
          cluster_(c.dist == DIST_MULTINOMIAL_CLUSTER),
          B_(cluster_ ? c.K : c.K * (c.m - 1)),
          p_(cluster_ ? 2 + c.K - 1 : 2 * B_ + (c.dist == DIST_DIRICHLET_MULTINOMIAL ? c.K : 0) + c.K - 1),
          n_(c.trials ? c.m - 1 : c.m),
          f_(c.K, p_, B_),
          model_(liktest::makeModel(c.dist, c.link))
    {
        design_.info.responseCount = n_;
        design_.info.trialsVariable = c.trials ? &trialsVariable_ : nullptr;
        model_.spec.design = &design_.info;
        model_.fullRank = 1;
        model_.meanParams = 2;
        model_.currentComponents = c.K;
        model_.usesTrials = c.trials ? 1 : 0;
        model_.hasScale = c.dist == DIST_DIRICHLET_MULTINOMIAL ? 1 : 0;
        f_.fitOneModel(&model_);
        tolerances().singularityTolerance = kSingularity;
        EngineState& s = f_.state;
        s.constantMixing = 1;
        s.responseCount = n_;
        s.modelType = cluster_ ? MTYPE_MULC : 0;
        s.trialsVariable = c.trials ? &trialsVariable_ : nullptr;
        for (VariableInfo& v : responses_) v.valueType = VALUE_NUMERIC;
        for (int32_t j = 0; j < kMostCategories; ++j) responseList_[j] = &responses_[j];
        s.responses = responseList_;
        WorkerContext& w = f_.worker;
        w.task = TASK_PEARSON;
        runtest::lendCategoryRow(w, &buffer_, c.trials);
        w.responseTotal = &total_;
        moments_.assign(static_cast<size_t>(2 * (n_ + numPackedSize(n_))), 0.0);
        w.momentScratch = moments_.data();
        scratch_.assign(static_cast<size_t>(2 * n_ + numPackedSize(n_) + numSweptFormScratch(n_)), 0.0);
        w.categoryScratch = scratch_.data();
        for (int32_t i = 0; i < B_; ++i) {
            ComponentBlock& b = f_.blocks[static_cast<size_t>(i)];
            const int32_t k = cluster_ ? i : i / (c.m - 1);
            liktest::placeBlock(b, &model_, &w, &buffer_.one, 2, k, cluster_ ? 0 : i % (c.m - 1), k,
                                cluster_ ? 0 : 2 * i);
            b.modelIndex = 0;
            b.scaleOffset = c.dist == DIST_DIRICHLET_MULTINOMIAL ? 2 * B_ + k : -1;
            if (cluster_) continue;
            const int32_t j = i % (c.m - 1);
            const bool cumulative = c.link == LINK_CUMULATIVE_LOGIT;
            theta()[2 * i] = cumulative ? -1.0 + 1.1 * j + 0.25 * k : kMeans[(2 * i) % std::size(kMeans)];
            theta()[2 * i + 1] = cumulative ? 0.12 + 0.03 * j - 0.05 * k : kMeans[(2 * i + 1) % std::size(kMeans)];
        }
        if (cluster_) std::copy(kCluster, kCluster + 2, theta());
        for (int32_t k = 0; k < c.K && model_.hasScale; ++k) theta()[2 * B_ + k] = kPrecisions[k % 3];
        double logits[8] = {};
        for (int32_t j = 0; j + 1 < c.K; ++j) logits[j] = kLogits[j % 2];
        runtest::mixFromGeneralizedLogits(f_, logits, c.K);
    }
    CategoryPearson(const CategoryPearson&) = delete;
    CategoryPearson& operator=(const CategoryPearson&) = delete;

    double* theta() { return f_.parameters.get(); }
    ToleranceOptions& tolerances() { return f_.tolerances; }
    WorkerContext& worker() { return f_.worker; }

    // A walk over a block as the worker takes it: in runs (from stored rows, or packed
    // when `packed`) with the rows that end one the general way, or every row the
    // general way; the sum of the terms, the rows that ended a run and the row the pass
    // failed at (-1: none).
    struct Walk {
        double sum = 0.0;
        std::vector<size_t> ended;
        int64_t failed = -1;
    };
    Walk walk(const std::vector<CategoryRow>& rows, bool runs, bool packed = false)
    {
        Walk out;
        LikRunPacking packing;
        std::vector<uint8_t> data;
        const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
        int64_t width = kWidth;
        if (runs && packed) {
            EXPECT_TRUE(likPearsonRunPacking(&f_.worker, kWidth, &packing));
            width = packing.width;
            data = runtest::packedRows(packing, rows);
            block = data.data();
        }
        TaskKernels kernels{};
        kernels.predictMoments = scrPredictMoments;
        const int64_t count = static_cast<int64_t>(rows.size());
        for (int64_t r = 0; r < count; ++r) {
            if (runs) {
                const uint8_t* at = block + r * width;
                r += packed ? likPackedPearsonRun(&f_.worker, packing, at, count - r, &out.sum)
                            : likPearsonRowRun(&f_.worker, at, count - r, width, &out.sum);
                if (r == count) break;
                out.ended.push_back(static_cast<size_t>(r));
            }
            load(rows[static_cast<size_t>(r)]);
            double term = 0.0;
            Status failure = 0;
            if (!engPearsonTerm(&f_.worker, kernels, &term, &failure)) {
                out.failed = r;
                break;
            }
            out.sum += term;
        }
        return out;
    }

    // The row in the row buffer with its total, as the intake stores them.
    void load(const CategoryRow& row)
    {
        buffer_ = row;
        double total = 0.0;
        for (int32_t j = 0; j < n_; ++j) total += row.y[j];
        total_ = std::isnan(total) ? MISSING_DOT : total;
    }

    // The term of an ordinary row in long double: each component's mean vector m_k and
    // covariance S_k on the response scale from its probabilities, M = sum pi_k m_k, V =
    // (sum pi_k (S_k + m_k m_k') - M M') / w over the first d = m - 1 responses, and f r'
    // V^-1 r, solved by Gaussian elimination; leaveOut (when not -1) takes that residual's
    // row and column out of the form.
    long double referenceTerm(const CategoryRow& r, int32_t leaveOut = -1) const
    {
        using L = long double;
        const int32_t d = c_.m - 1, K = c_.K;
        L total = 0.0L;
        for (int32_t j = 0; j < n_; ++j) total += r.y[j];
        const L scale = c_.trials ? r.n : total;
        std::vector<L> M(d, 0.0L), V(static_cast<size_t>(d * d), 0.0L);
        std::vector<std::vector<L>> means;
        for (int32_t k = 0; k < K; ++k) {
            const std::vector<L> p = probabilities(r, k);
            L factor = 1.0L;
            if (c_.dist == DIST_DIRICHLET_MULTINOMIAL) {
                const L phi = kPrecisions[k % 3];
                factor = (phi + scale) / (phi + 1.0L);
            }
            const L pi = K == 1 ? 1.0L : f_.priorMixing[static_cast<size_t>(k)];
            for (int32_t a = 0; a < d; ++a) {
                M[a] += pi * scale * p[a];
                for (int32_t b = 0; b < d; ++b) {
                    const L S = scale * factor * ((a == b ? p[a] : 0.0L) - p[a] * p[b]);
                    V[a * d + b] += pi * (S + scale * p[a] * scale * p[b]);
                }
            }
        }
        const L w = r.w;
        std::vector<L> res(d);
        for (int32_t a = 0; a < d; ++a) {
            res[a] = r.y[a] - M[a];
            for (int32_t b = 0; b < d; ++b) V[a * d + b] = (V[a * d + b] - M[a] * M[b]) / w;
        }
        // Solve A z = s over the residuals kept (A, s: V and res without leaveOut), then s' z.
        std::vector<int32_t> kept;
        for (int32_t a = 0; a < d; ++a)
            if (a != leaveOut) kept.push_back(a);
        const int32_t e = static_cast<int32_t>(kept.size());
        std::vector<L> A(static_cast<size_t>(e * e)), s(static_cast<size_t>(e));
        for (int32_t a = 0; a < e; ++a) {
            s[a] = res[kept[a]];
            for (int32_t b = 0; b < e; ++b) A[a * e + b] = V[kept[a] * d + kept[b]];
        }
        std::vector<L> z(s);
        for (int32_t col = 0; col < e; ++col) {
            for (int32_t row = col + 1; row < e; ++row) {
                const L t = A[row * e + col] / A[col * e + col];
                for (int32_t b = col; b < e; ++b) A[row * e + b] -= t * A[col * e + b];
                z[row] -= t * z[col];
            }
        }
        for (int32_t row = e - 1; row >= 0; --row) {
            for (int32_t b = row + 1; b < e; ++b) z[row] -= A[row * e + b] * z[b];
            z[row] /= A[row * e + row];
        }
        L q = 0.0L;
        for (int32_t a = 0; a < e; ++a) q += s[a] * z[a];
        return q * r.f;
    }

    // Component k's m category probabilities at a row.
    std::vector<long double> probabilities(const CategoryRow& r, int32_t k) const
    {
        using L = long double;
        const int32_t m = c_.m;
        std::vector<L> p(static_cast<size_t>(m), 0.0L);
        if (cluster_) {
            const L rho = 1.0L / (1.0L + std::exp(-(kCluster[0] + static_cast<L>(kCluster[1]) * r.x)));
            for (int32_t j = 0; j < m; ++j)
                p[j] = (1.0L - rho) * f_.priorMixing[static_cast<size_t>(j)] + (j == k ? rho : 0.0L);
            return p;
        }
        const double* t = f_.parameters.get();
        L total = 1.0L, below = 0.0L;
        for (int32_t i = 0; i + 1 < m; ++i) {
            const int32_t b = k * (m - 1) + i;
            const L eta = t[2 * b] + static_cast<L>(t[2 * b + 1]) * r.x;
            if (c_.link == LINK_CUMULATIVE_LOGIT) {
                const L c = 1.0L / (1.0L + std::exp(-eta));
                p[i] = c - below;
                below = c;
            } else {
                p[i] = std::exp(eta);
                total += p[i];
            }
        }
        if (c_.link == LINK_CUMULATIVE_LOGIT) {
            p[m - 1] = 1.0L - below;
            return p;
        }
        p[m - 1] = 1.0L;
        for (L& v : p) v /= total;
        return p;
    }

private:
    Case c_;
    bool cluster_;
    int32_t B_, p_, n_;
    liktest::WorkerFixture f_;
    ModelRecord model_;
    runtest::DesignRecord design_{runtest::Design::NONE};
    VariableInfo trialsVariable_{};
    VariableInfo responses_[kMostCategories]{};
    VariableInfo* responseList_[kMostCategories] = {};
    CategoryRow buffer_{};
    double total_ = 0.0;
    std::vector<double> moments_, scratch_;
};

// Ordinary rows of m categories with varied weights and frequencies, every count at
// least 1 (so that a total or the trials is positive); every fifth row invalid for the
// model, which ends a run (the predicted moments do not read the mark: the general path
// takes the row as any other).
std::vector<CategoryRow> pearsonRows(const Case& c, int32_t count)
{
    std::vector<CategoryRow> rows = runtest::ordinaryCategoryRows(c.m, count);
    for (size_t i = 0; i < rows.size(); ++i) {
        CategoryRow& r = rows[i];
        for (int32_t j = 0; j < c.m; ++j) r.y[j] += 1.0;
        r.n += c.m;
        r.w = 0.5 + 0.25 * static_cast<double>(i % 4);
        r.f = 1.0 + static_cast<double>(i % 3);
        if (i % 5 == 3) r.valid[0] = 0;
    }
    return rows;
}

// The rows that end a run: those invalid for the model before the one the pass fails
// at, and that one.
std::vector<size_t> endingRows(const std::vector<CategoryRow>& rows, int64_t failsAt)
{
    std::vector<size_t> ending;
    const size_t end = failsAt < 0 ? rows.size() : static_cast<size_t>(failsAt);
    for (size_t i = 0; i < end; ++i)
        if (rows[i].valid[0] == 0) ending.push_back(i);
    if (failsAt >= 0) ending.push_back(end);
    return ending;
}

void expectWalksAgree(CategoryPearson& fit, const std::vector<CategoryRow>& rows, int64_t failsAt)
{
    const CategoryPearson::Walk general = fit.walk(rows, false);
    EXPECT_EQ(general.failed, failsAt);
    long double reference = 0.0L;
    const size_t end = failsAt < 0 ? rows.size() : static_cast<size_t>(failsAt);
    for (size_t i = 0; i < end; ++i) reference += fit.referenceTerm(rows[i]);
    EXPECT_NEAR(general.sum, static_cast<double>(reference), 1e-11 * static_cast<double>(reference));
    std::vector<double> sums;
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
        FeatureWordScope scope(word);
        const CategoryPearson::Walk stored = fit.walk(rows, true);
        const CategoryPearson::Walk packed = fit.walk(rows, true, true);
        EXPECT_EQ(stored.failed, failsAt);
        EXPECT_TRUE(buildsAgree(general.sum, stored.sum, general.sum, 16));
        EXPECT_EQ(stored.ended, endingRows(rows, failsAt));
        EXPECT_EQ(packed.ended, stored.ended);
        EXPECT_EQ(std::memcmp(&packed.sum, &stored.sum, sizeof(double)), 0) << packed.sum << " " << stored.sum;
        sums.push_back(stored.sum);
    }
}

Case multinomial(const char* name, uint32_t dist, uint32_t link, int32_t K, int32_t m, bool trials)
{
    return {name, dist, link, K, m, trials};
}
const Case kCases[] = {
    multinomial("multinomial_2", DIST_MULTINOMIAL, LINK_LOGIT, 1, 2, false),
    multinomial("multinomial_3_K2", DIST_MULTINOMIAL, LINK_LOGIT, 2, 3, false),
    multinomial("multinomial_5_K3_trials", DIST_MULTINOMIAL, LINK_LOGIT, 3, 5, true),
    multinomial("multinomial_12_K1", DIST_MULTINOMIAL, LINK_LOGIT, 1, 12, false),
    multinomial("multinomial_12_K2_trials", DIST_MULTINOMIAL, LINK_LOGIT, 2, 12, true),
    multinomial("multinomial_cumulative_4_K2", DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 2, 4, false),
    multinomial("multinomial_cumulative_3_K3_trials", DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 3, 3, true),
    multinomial("Dirichlet_multinomial_3_K1", DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT, 1, 3, false),
    multinomial("Dirichlet_multinomial_6_K2_trials", DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT, 2, 6, true),
    multinomial("Dirichlet_multinomial_cumulative_4_K3", DIST_DIRICHLET_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 3, 4,
                false),
    multinomial("Dirichlet_multinomial_2_K2_trials", DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT, 2, 2, true),
    multinomial("cluster_3", DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT, 3, 3, false),
    multinomial("cluster_2_trials", DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT, 2, 2, true),
    multinomial("cluster_5_trials", DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT, 5, 5, true),
};

class CategoryPearsonRuns : public ::testing::TestWithParam<Case> {};

TEST_P(CategoryPearsonRuns, RunsGiveTheGeneralPathsStatistic)
{
    const Case& c = GetParam();
    CategoryPearson fit(c);
    expectWalksAgree(fit, pearsonRows(c, 23), -1);
}

// A row the pass fails at, in the middle of a group of four: the walks in runs fail at
// that row too, having summed the same terms before it.
TEST_P(CategoryPearsonRuns, RowsThePassFailsAtEndTheRuns)
{
    const Case& c = GetParam();
    CategoryPearson fit(c);
    struct Break {
        const char* what;
        void (*spoil)(CategoryRow&);
    };
    const Break breaks[] = {
        {"zero weight", [](CategoryRow& r) { r.w = 0.0; }},
        {"missing weight", [](CategoryRow& r) { r.w = MISSING_DOT; }},
        {"missing design value", [](CategoryRow& r) { r.x = MISSING_DOT; }},
        {"zero trials", [](CategoryRow& r) { r.n = 0.0; }},
        {"missing trials", [](CategoryRow& r) { r.n = MISSING_DOT; }},
        {"missing count", [](CategoryRow& r) { r.y[0] = MISSING_DOT; }},
        {"zero counts", [](CategoryRow& r) { std::fill(r.y, r.y + kMostCategories, 0.0); }},
    };
    for (const Break& b : breaks) {
        // Trials and counts: a pass with trials reads its trials and no total, one
        // without them its total.
        const std::string what = b.what;
        if (!c.trials && what.find("trials") != std::string::npos) continue;
        if (c.trials && (what == "zero counts" || what == "missing count")) continue;
        SCOPED_TRACE(b.what);
        std::vector<CategoryRow> rows = pearsonRows(c, 17);
        b.spoil(rows[6]);
        expectWalksAgree(fit, rows, 6);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CategoryPearsonRuns, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// A residual's pivot the SWEEP refuses (a category no component gives any probability,
// its variance 0): the general path takes its row and column out of the form, and so do
// the runs (a row at a time in the full build). Two equal cumulative predictors give the
// second category a probability of exactly 0, while every row counts at least one of it:
// a finite statistic equal to the form without that residual shows the pivot refused.
TEST(CategoryPearsonRunEdges, RefusedPivotsLeaveTheFormAsTheGeneralPathLeavesIt)
{
    const Case c = multinomial("cumulative", DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 1, 4, false);
    CategoryPearson fit(c);
    const double theta[] = {-0.5, 0.25, -0.5, 0.25, 2.0, 0.25};
    std::copy(std::begin(theta), std::end(theta), fit.theta());
    const std::vector<CategoryRow> rows = pearsonRows(c, 9);
    const CategoryPearson::Walk general = fit.walk(rows, false);
    ASSERT_EQ(general.failed, -1);
    long double reference = 0.0L;
    for (const CategoryRow& r : rows) reference += fit.referenceTerm(r, 1);
    EXPECT_NEAR(general.sum, static_cast<double>(reference), 1e-11 * static_cast<double>(reference));
    for (const uint32_t word : {ENG_CPU_SSE2, engDetectProcessorFeatures()}) {
        if (word != ENG_CPU_SSE2 && !fullBuildRuns()) continue;
        FeatureWordScope scope(word);
        const CategoryPearson::Walk runs = fit.walk(rows, true);
        EXPECT_EQ(runs.ended, endingRows(rows, -1));
        EXPECT_TRUE(buildsAgree(general.sum, runs.sum, general.sum, 16));
    }
}

// A pass of another shape takes no runs: a classification response, responses that are
// not numeric, a worker that keeps each component's moments.
TEST(CategoryPearsonRunEdges, OtherShapesTakeNoRuns)
{
    const Case c = multinomial("multinomial", DIST_MULTINOMIAL, LINK_LOGIT, 2, 3, false);
    const std::vector<CategoryRow> rows = pearsonRows(c, 8);
    const auto* block = reinterpret_cast<const uint8_t*>(rows.data());
    {
        CategoryPearson fit(c);
        double sum = 0.0;
        EXPECT_EQ(likPearsonRowRun(&fit.worker(), block, 8, kWidth, &sum), 3);  // row 3 is invalid
    }
    {
        CategoryPearson fit(c);
        VariableInfo classified{};
        classified.levelized = 1;
        fit.worker().state->responseVariable = &classified;
        double sum = 0.0;
        EXPECT_EQ(likPearsonRowRun(&fit.worker(), block, 8, kWidth, &sum), 0);
    }
    {
        CategoryPearson fit(c);
        fit.worker().state->responses[1]->valueType = VALUE_CHARACTER;
        double sum = 0.0;
        EXPECT_EQ(likPearsonRowRun(&fit.worker(), block, 8, kWidth, &sum), 0);
    }
    {
        CategoryPearson fit(c);
        double kept[64] = {};
        fit.worker().componentMoments = kept;
        double sum = 0.0;
        EXPECT_EQ(likPearsonRowRun(&fit.worker(), block, 8, kWidth, &sum), 0);
    }
}

}  // namespace
