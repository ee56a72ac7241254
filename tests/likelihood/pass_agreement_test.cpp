// The likelihood's passes as a fit takes them agree with the general way, every row on
// its own, over one table of cases: every distribution code with its default link and
// the other links its family takes, K = 1 to 3, and the shapes of rows and statements
// (the intercept alone, a regression, a classification effect, effect levels, offsets,
// weights, frequencies, trials, mixing covariates, rows of a known component, point
// masses, truncation windows, rows invalid for the model or missing a response,
// category responses), over row counts that fill several blocks and end in a ragged
// one. For each case the objective, gradient, Hessian and Pearson passes fail with the
// same status both ways or agree within a few ulps of the scale of their sums (the
// rows' contributions in absolute value, summed); so do the likelihood passes whose rows
// go through the row kernel alone, which takes the rows of mixing covariates, of a known
// component, of point masses and effect-level rows itself. Independently of the engine, the
// gradient and Hessian of a sample of cases are the central differences of the
// objective and the gradient, and the objectives of normal, Poisson and binomial
// mixtures are the closed forms written here in long double.
//
// The Pearson pass over blocks of rows (likelihood/block_kernel.h) is driven here
// directly, each worker's stored rows walked as the worker loop walks them: its own
// table of cases gives the general way's Pearson statistic to 1e-12 of it, its stored
// and packed rows alike, and Pearson statistics of four rows computed by hand; on a
// thread of a small stack it gives what it gives on the calling thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/task_steps.h"
#include "engine/tasks.h"
#include "host/record_store.h"
#include "likelihood/block_kernel.h"
#include "tests/engine/pass_agreement.h"
#include "tests/likelihood/pass_agreement.h"
#include "tests/likelihood/small_stack.h"
#include "tests/support/variant_agreement.h"

namespace {

using passcheck::Case;
using passcheck::PassResult;
using namespace passcheck;

constexpr double kEps = std::numeric_limits<double>::epsilon();
// The two ways sum the same terms in other orders and the runs form some of them with
// vector exponentials and logarithms: a few ulps of the scale of the sums.
constexpr double kUlps = 64.0;

std::string tokenOf(const char* text)
{
    std::string s;
    for (const char* t = text; *t; ++t) s += std::isalnum(static_cast<unsigned char>(*t)) ? *t : '_';
    return s;
}

const char* linkName(uint32_t link)
{
    switch (link) {
        case LINK_IDENTITY: return "identity";
        case LINK_LOGIT: return "logit";
        case LINK_PROBIT: return "probit";
        case LINK_LOG: return "log";
        case LINK_CLOGLOG: return "cloglog";
        case LINK_LOGLOG: return "loglog";
        case LINK_RECIPROCAL: return "reciprocal";
        case LINK_RECIPROCAL_SQUARE: return "reciprocal_square";
        case LINK_POWER: return "power";
        case LINK_CUMULATIVE_PROBIT: return "cumulative_probit";
        case LINK_CUMULATIVE_LOGIT: return "cumulative_logit";
        case LINK_CUMULATIVE_CLOGLOG: return "cumulative_cloglog";
        case LINK_CUMULATIVE_LOGLOG: return "cumulative_loglog";
        default: return "generalized_logit";
    }
}

std::string shapeName(uint32_t shape)
{
    static const std::pair<uint32_t, const char*> kNames[] = {
        {INTERCEPT_ONLY, "intercept"}, {CLASS_EFFECT, "class"},     {EFFECT_LEVELS, "levels"},
        {OFFSETS, "offsets"},          {WEIGHTS, "weights"},        {FREQUENCIES, "frequencies"},
        {MIXING_COVARIATES, "mixing"}, {KNOWN, "known"},            {POINT_MASS, "point_mass"},
        {INVALID, "invalid"},          {TRIALS, "trials"},          {HEAVY_WEIGHTS, "heavy"}};
    std::string s;
    for (const auto& [bit, name] : kNames)
        if (shape & bit) s += std::string("_") + name;
    return s;
}

// A case of the table, named for what it holds.
Case makeCase(uint32_t dist, uint32_t link, int32_t K, uint32_t shape, const std::string& extra = "")
{
    Case c;
    c.dist = dist;
    c.link = link;
    c.K = K;
    c.shape = shape;
    const DistributionInfo* info = engDistribution(dist);
    if (dist == DIST_BINOMIAL_CLUSTER || dist == DIST_BETA_BINOMIAL) c.shape |= TRIALS;
    if (dist == DIST_MULTINOMIAL_CLUSTER) c.categories = K;
    if (dist == DIST_TRUNCATED_NORMAL) {
        c.lower = -0.5;
        c.upper = 4.5;
    }
    if (dist == DIST_TRUNCATED_LOGNORMAL) c.lower = 0.5;
    if (dist == DIST_TRUNCATED_GAMMA || dist == DIST_TRUNCATED_WEIBULL) {
        c.lower = 0.5;
        c.upper = 8.0;
    }
    if (dist == DIST_TRUNCATED_EXPONENTIAL) {
        c.lower = 0.2;
        c.upper = 6.0;
    }
    c.name = tokenOf(info->name) + "_" + linkName(link) + "_K" + std::to_string(K) + shapeName(c.shape) + extra;
    return c;
}

// The case with a point mass at the constant before its own statement or after it.
Case withPointMass(Case c, double constant, bool after)
{
    c.shape |= POINT_MASS;
    c.extras.push_back(Statement{DIST_CONSTANT, LINK_IDENTITY, 1, constant, MISSING_DOT, MISSING_DOT, false, after});
    char text[40];
    std::snprintf(text, sizeof text, "_point_mass_%s_%g", after ? "after" : "before", constant);
    c.name += tokenOf(text);
    return c;
}

// Every distribution code of a response statement but the constant (the point masses'
// own statement, beside the others'). The codes without a log density (a prior's alone,
// the truncated gamma and Weibull) are refused as statements.
std::vector<uint32_t> responseCodes()
{
    std::vector<uint32_t> codes;
    for (uint32_t code = DIST_FIRST_CODE; code <= DIST_LAST_CODE; ++code)
        if (code != DIST_CONSTANT && engDistribution(code)->hasLogDensity) codes.push_back(code);
    return codes;
}

std::vector<Case> cases()
{
    std::vector<Case> all;
    const auto add = [&](Case c) { all.push_back(std::move(c)); };
    for (const uint32_t code : responseCodes()) {
        const DistributionInfo* info = engDistribution(code);
        const uint32_t link = info->defaultLink;
        const bool category = info->response == RESPONSE_CATEGORY;
        const bool cluster = info->cluster != 0;
        // K = 1 to 3 on the default link: a regression, and the intercept alone.
        for (int32_t K = cluster ? 2 : 1; K <= 3; ++K) {
            add(makeCase(code, link, K, 0));
            if (code != DIST_UNIFORM) add(makeCase(code, link, K, INTERCEPT_ONLY));
        }
        // Every other link the family takes, two components.
        if (!category && !cluster && code != DIST_UNIFORM)
            for (uint32_t other = LINK_IDENTITY; other <= LINK_CUMULATIVE_LOGLOG; ++other)
                if (other != link && engLinkAllowed(info, other)) add(makeCase(code, other, 2, 0));
        if (category)
            for (const uint32_t other : {LINK_CUMULATIVE_LOGIT})
                for (int32_t K = cluster ? 2 : 1; K <= 3; ++K) add(makeCase(code, other, K, 0));
        // The shapes of rows, on the default link.
        for (const uint32_t shape : std::initializer_list<uint32_t>{WEIGHTS, FREQUENCIES, WEIGHTS | FREQUENCIES, INVALID, CLASS_EFFECT})
            add(makeCase(code, link, 2, shape));
        if (category && code != DIST_MULTINOMIAL_CLUSTER) {
            add(makeCase(code, link, 2, TRIALS));
            add(makeCase(code, link, 3, TRIALS | WEIGHTS));
            add(makeCase(code, link, 2, TRIALS | INVALID));
        }
        if (code == DIST_BINOMIAL) add(makeCase(code, link, 2, TRIALS | INVALID));
        if (cluster || code == DIST_UNIFORM) continue;
        add(makeCase(code, link, 2, MIXING_COVARIATES));
        add(makeCase(code, link, 3, MIXING_COVARIATES | WEIGHTS));
        add(makeCase(code, link, 2, KNOWN));
        add(makeCase(code, link, 3, KNOWN | FREQUENCIES));
        if (!category) add(makeCase(code, link, 1, EFFECT_LEVELS));
        if (link == LINK_LOG || code == DIST_NORMAL) {
            add(makeCase(code, link, 2, OFFSETS));
            add(makeCase(code, link, 1, OFFSETS | WEIGHTS));
        }
    }
    // The links of two components' mixing probabilities other than the logistic.
    for (const uint32_t mixingLink : {LINK_PROBIT, LINK_CLOGLOG, LINK_LOGLOG}) {
        Case c = makeCase(DIST_NORMAL, LINK_IDENTITY, 2, MIXING_COVARIATES, std::string("_") + linkName(mixingLink));
        c.mixingLink = mixingLink;
        add(c);
        c = makeCase(DIST_POISSON, LINK_LOG, 2, MIXING_COVARIATES | INVALID, std::string("_") + linkName(mixingLink));
        c.mixingLink = mixingLink;
        add(c);
    }
    // Wider probability models: three components on z, x and g's levels, four on z and x.
    for (const auto& [K, effects] : {std::pair{3, "z x g"}, {4, "z x"}})
        for (const uint32_t code : {DIST_NORMAL, DIST_POISSON, DIST_GAMMA}) {
            const uint32_t shape = MIXING_COVARIATES | (K == 3 ? FREQUENCIES : WEIGHTS);
            Case c = makeCase(code, engDistribution(code)->defaultLink, K, shape, "_" + tokenOf(effects));
            c.mixingEffects = effects;
            add(c);
        }
    // The t's other degrees of freedom: 1.5 has a mean and no variance (no Pearson
    // statistic either way).
    for (const double df : {1.5, 2.5, 30.0}) {
        Case c = makeCase(DIST_T, LINK_IDENTITY, 2, WEIGHTS, "_df_" + std::to_string(static_cast<int>(df * 10)));
        c.tDf = df;
        add(c);
    }
    add(makeCase(DIST_POISSON, LINK_LOG, 5, 0));
    add(makeCase(DIST_BINARY, LINK_LOGIT, 5, FREQUENCIES));
    // Mixtures of three means, rows weighted and repeated.
    for (const uint32_t code : {DIST_NORMAL, DIST_POISSON})
        add(makeCase(code, engDistribution(code)->defaultLink, 3, INTERCEPT_ONLY | WEIGHTS | FREQUENCIES));
    // Point masses: a zero beside count components, a nonzero constant beside continuous
    // ones, before the response's statement or after it; two of them.
    for (const uint32_t code : {DIST_POISSON, DIST_NEGATIVE_BINOMIAL, DIST_BINOMIAL, DIST_NORMAL, DIST_GAMMA})
        for (int32_t K = 1; K <= 2; ++K) {
            const double constant = code == DIST_NORMAL || code == DIST_GAMMA ? 1.5 : 0.0;
            add(withPointMass(makeCase(code, engDistribution(code)->defaultLink, K, code == DIST_BINOMIAL ? TRIALS : 0u),
                              constant, false));
        }
    add(withPointMass(makeCase(DIST_POISSON, LINK_LOG, 2, WEIGHTS | FREQUENCIES), 0.0, false));
    add(withPointMass(makeCase(DIST_POISSON, LINK_LOG, 2, OFFSETS), 0.0, false));
    add(withPointMass(makeCase(DIST_POISSON, LINK_LOG, 2, KNOWN), 0.0, false));
    add(withPointMass(makeCase(DIST_NORMAL, LINK_IDENTITY, 2, MIXING_COVARIATES), 1.5, false));
    add(withPointMass(makeCase(DIST_POISSON, LINK_LOG, 2, 0), 0.0, true));
    add(withPointMass(makeCase(DIST_NORMAL, LINK_IDENTITY, 3, WEIGHTS), -0.5, true));
    add(withPointMass(withPointMass(makeCase(DIST_POISSON, LINK_LOG, 2, 0), 0.0, false), 2.0, true));
    // The special rows together: known components under mixing covariates (two
    // components on a probit mixing link, three under the generalized logits), beside a
    // point mass, of a mixture of means.
    {
        Case c = makeCase(DIST_NORMAL, LINK_IDENTITY, 2, KNOWN | MIXING_COVARIATES, "_probit");
        c.mixingLink = LINK_PROBIT;
        add(c);
        add(makeCase(DIST_GAMMA, LINK_LOG, 3, KNOWN | MIXING_COVARIATES | WEIGHTS));
        add(withPointMass(makeCase(DIST_POISSON, LINK_LOG, 2, KNOWN | MIXING_COVARIATES | OFFSETS), 0.0, false));
        add(withPointMass(makeCase(DIST_NORMAL, LINK_IDENTITY, 2, INTERCEPT_ONLY | MIXING_COVARIATES), 1.5, true));
    }
    // Statements of the same response beside each other: a normal one without an offset
    // before one with it; Poisson and negative binomial components; Poisson components on
    // the log link and on the identity link; uniform components of bounds of their own.
    {
        Case c = makeCase(DIST_NORMAL, LINK_IDENTITY, 1, OFFSETS, "_after_a_statement_without");
        c.extras.push_back(Statement{DIST_NORMAL, LINK_IDENTITY, 1});
        add(c);
        c = makeCase(DIST_POISSON, LINK_LOG, 1, 0, "_beside_negative_binomial");
        c.extras.push_back(Statement{DIST_NEGATIVE_BINOMIAL, LINK_LOG, 1, 0.0, MISSING_DOT, MISSING_DOT, false, true});
        add(c);
        c = makeCase(DIST_POISSON, LINK_LOG, 2, WEIGHTS, "_beside_identity_link");
        c.extras.push_back(Statement{DIST_POISSON, LINK_IDENTITY, 1, 0.0, MISSING_DOT, MISSING_DOT, false, true});
        add(c);
        c = makeCase(DIST_UNIFORM, LINK_IDENTITY, 1, WEIGHTS, "_three_statements");
        c.extras.push_back(Statement{DIST_UNIFORM, LINK_IDENTITY, 1, 0.0, -5.0, 7.0, false, false});
        c.extras.push_back(Statement{DIST_UNIFORM, LINK_IDENTITY, 1, 0.0, -3.5, 6.5, false, true});
        add(c);
    }
    // Predictors far out (means at the edge of the exponential, probabilities rounding to
    // 0 or 1, windows far in a tail), means that leave the link's range, a component
    // almost certain, and rows whose weight takes the variance below the smallest.
    for (const auto& [code, link, shift] : {std::tuple{DIST_POISSON, LINK_LOG, 30.0}, {DIST_BINARY, LINK_LOGIT, 40.0},
                                            {DIST_BINOMIAL, LINK_PROBIT, -9.0}, {DIST_GAMMA, LINK_LOG, 30.0},
                                            {DIST_NEGATIVE_BINOMIAL, LINK_LOG, 30.0}, {DIST_T, LINK_IDENTITY, 1e3},
                                            {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 40.0}, {DIST_MULTINOMIAL, LINK_LOGIT, 40.0},
                                            {DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 40.0},
                                            {DIST_BETA_BINOMIAL, LINK_LOGIT, 40.0}, {DIST_BETA, LINK_LOGIT, 40.0},
                                            {DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT, -40.0},
                                            {DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT, 40.0},
                                            {DIST_BINOMIAL_CLUSTER, LINK_LOGIT, -40.0},
                                            {DIST_EXPONENTIAL, LINK_LOG, 300.0}, {DIST_POISSON, LINK_LOG, 710.0}}) {
        Case c = makeCase(code, link, 2, 0, shift > 500.0 ? "_overflowing" : "_far_out");
        c.interceptShift = shift;
        add(c);
    }
    for (const int32_t K : {1, 2}) {
        // On the power link of power 2, predictors whose squares pass the double range.
        Case c = makeCase(DIST_POISSON, LINK_POWER, K, 0, "_squares_past_the_range");
        c.power = 2.0;
        c.interceptShift = 1e160;
        add(c);
    }
    {
        Case c = makeCase(DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 2, WEIGHTS, "_out_of_order");
        c.categoryStep = -0.4;
        add(c);
        c = makeCase(DIST_NORMAL, LINK_IDENTITY, 3, MIXING_COVARIATES, "_certain");
        c.logitShift = 40.0;
        add(c);
    }
    for (const auto& [code, link] : {std::pair{DIST_BINOMIAL, LINK_IDENTITY}, {DIST_POISSON, LINK_IDENTITY},
                                     {DIST_GAMMA, LINK_RECIPROCAL}, {DIST_BINARY, LINK_LOG}}) {
        Case c = makeCase(code, link, 2, 0, "_out_of_range_means");
        c.slopeScale = 12.0;
        add(c);
    }
    for (const uint32_t code : {DIST_NORMAL, DIST_POISSON, DIST_GAMMA}) {
        Case c = makeCase(code, engDistribution(code)->defaultLink, 2, KNOWN, "_certain");
        c.logitShift = 40.0;
        add(c);
        c = makeCase(code, engDistribution(code)->defaultLink, 2, WEIGHTS | HEAVY_WEIGHTS);
        add(c);
    }
    // Truncation windows bounded on one side.
    {
        Case c = makeCase(DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 2, 0, "_lower_only");
        c.upper = MISSING_DOT;
        add(c);
        c = makeCase(DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 3, WEIGHTS, "_upper_only");
        c.lower = MISSING_DOT;
        add(c);
        c = makeCase(DIST_TRUNCATED_EXPONENTIAL, LINK_LOG, 2, 0, "_lower_only");
        c.upper = MISSING_DOT;
        add(c);
        c = makeCase(DIST_TRUNCATED_LOGNORMAL, LINK_IDENTITY, 2, 0, "_window");
        c.upper = 9.0;
        add(c);
    }
    // Binomial rows with a trials column (the others have one trial each), and 2 or 5
    // categories.
    add(makeCase(DIST_BINOMIAL, LINK_LOGIT, 2, TRIALS));
    add(makeCase(DIST_BINOMIAL, LINK_PROBIT, 3, TRIALS | WEIGHTS));
    for (const uint32_t code : {DIST_MULTINOMIAL, DIST_DIRICHLET_MULTINOMIAL})
        for (const int32_t categories : {2, 5, 12}) {
            Case c = makeCase(code, LINK_LOGIT, 2, 0, ("_" + std::to_string(categories) + "_categories").c_str());
            c.categories = categories;
            add(c);
        }
    add(makeCase(DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT, 4, WEIGHTS));
    add(makeCase(DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT, 3, TRIALS));
    // Row counts and blocks: one worker, blocks of 64 and of 8, a single short block.
    for (const uint32_t code : {DIST_NORMAL, DIST_POISSON, DIST_BINARY, DIST_GAMMA, DIST_MULTINOMIAL}) {
        const uint32_t link = engDistribution(code)->defaultLink;
        Case c = makeCase(code, link, 2, 0, "_301_rows_1_worker_blocks_of_64");
        c.rows = 301;
        c.blockRows = 64;
        c.workers = 1;
        add(c);
        c = makeCase(code, link, 3, WEIGHTS, "_131_rows_3_workers_blocks_of_8");
        c.rows = 131;
        c.blockRows = 8;
        c.workers = 3;
        add(c);
        c = makeCase(code, link, 2, 0, "_13_rows");
        c.rows = 13;
        c.blockRows = 0;
        c.workers = 1;
        add(c);
    }
    return all;
}

// A case whose special rows the row kernel takes: mixing covariates, a known component,
// point masses or effect levels beside one response statement of a family with a density
// of one response.
bool rowKernelShape(const Case& c)
{
    const DistributionInfo* info = engDistribution(c.dist);
    if (!c.has(MIXING_COVARIATES | KNOWN | POINT_MASS | EFFECT_LEVELS) || c.has(INVALID)) return false;
    if (info->response == RESPONSE_CATEGORY || info->cluster || c.dist == DIST_UNIFORM || !info->hasLogDensity)
        return false;
    for (const Statement& e : c.extras)
        if (e.dist != DIST_CONSTANT) return false;
    return c.interceptShift == 0.0 && c.slopeScale == 1.0 && c.logitShift == 0.0;
}

// Instances over a case's rows (those drawn for it, or the rows given) at the case's
// parameters, made on one CSV data source.
class CaseInstances : public enginetest::SourcePassTest {
protected:
    // The case's rows behind the data source and an instance over them at the case's
    // parameters; null when it could not be made.
    FitVector* load(const Case& c, const Rows* given = nullptr)
    {
        rows = given ? *given : makeRows(c);
        path = enginetest::writeCsv("pass_agreement.csv", "");
        source = openRows(c, rows, path);
        if (!source) return nullptr;
        EngineInstance* made = nullptr;
        FitVector* fit = loadCase(c, source, parent, &made);
        instances.push_back(made);
        instance = made;
        if (fit) setParameters(c, made, fit);
        return fit;
    }

    Rows rows;
    EngineInstance* instance = nullptr;
};

class PassAgreement : public CaseInstances, public ::testing::WithParamInterface<Case> {};

// Two passes fail with the same status, or agree within ulps of the general way's scale.
// A row's contribution may be a difference of terms of its own size (the mixing
// probabilities' gradient, the posterior less the prior, is one in its frequency): the
// scale is never below the frequencies of the rows, at most `frequencies`.
void expectPassesAgree(const PassResult& runs, const PassResult& general, uint32_t kind, double frequencies)
{
    SCOPED_TRACE(passName(kind));
    ASSERT_EQ(runs.status, general.status);
    if (general.status != 0) return;
    const auto close = [frequencies](double a, double b, double scale) {
        return std::fabs(a - b) <= kUlps * kEps * (std::max(scale, frequencies) + std::fabs(b));
    };
    if (kind == TASK_PEARSON) {
        EXPECT_TRUE(close(runs.pearson, general.pearson, general.pearsonScale))
            << runs.pearson << " " << general.pearson;
        return;
    }
    EXPECT_TRUE(close(runs.objective, general.objective, general.objectiveScale))
        << runs.objective << " " << general.objective << " scale " << general.objectiveScale;
    ASSERT_EQ(runs.gradient.size(), general.gradient.size());
    for (size_t j = 0; j < general.gradient.size(); ++j)
        EXPECT_TRUE(close(runs.gradient[j], general.gradient[j], general.gradientScale[j]))
            << "parameter " << j << ": " << runs.gradient[j] << " " << general.gradient[j] << " scale "
            << general.gradientScale[j];
    ASSERT_EQ(runs.hessian.size(), general.hessian.size());
    for (size_t e = 0; e < general.hessian.size(); ++e)
        EXPECT_TRUE(close(runs.hessian[e], general.hessian[e], general.hessianScale[e]))
            << "element " << e << ": " << runs.hessian[e] << " " << general.hessian[e] << " scale "
            << general.hessianScale[e];
}

TEST_P(PassAgreement, EveryPassGivesWhatTheGeneralWayGives)
{
    const Case& c = GetParam();
    FitVector* fit = load(c);
    ASSERT_NE(fit, nullptr) << "the case's instance could not be made";
    // The passes as a fit takes them, in the generic build and, where this processor runs
    // it, in the full one.
    std::vector<uint32_t> words = {ENG_CPU_SSE2};
    if (engUseFullVariant()) words.push_back(engProcessorFeatures());
    bool evaluated = false;
    // The rows the row kernel took in each likelihood pass the general way completes.
    std::vector<std::pair<uint32_t, int64_t>> kernelRows;
    for (const uint32_t kind : kPassKinds) {
        const PassResult general = runPass(instance, fit, kind, true);
        if (kind == TASK_OBJECTIVE) evaluated = general.status == 0 && std::isfinite(general.objective);
        for (const uint32_t word : words) {
            SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
            FeatureWordScope scope(word);
            expectPassesAgree(runPass(instance, fit, kind, false), general, kind, 3.0 * static_cast<double>(c.rows));
            if (kind == TASK_PEARSON) continue;
            SCOPED_TRACE("row kernel alone");
            expectPassesAgree(runPass(instance, fit, kind, Way::ROW_KERNEL), general, kind,
                              3.0 * static_cast<double>(c.rows));
            if (general.status == 0) kernelRows.emplace_back(kind, g_kernelRows.load());
        }
    }
    // An ordinary case is evaluated: the general way's objective pass succeeds.
    if (!c.has(INVALID) && c.interceptShift == 0.0 && c.slopeScale == 1.0) {
        EXPECT_TRUE(evaluated) << "the case's objective pass fails";
    }
    // The row kernel takes the rows of mixing covariates, known components and point
    // masses of every family with a density of one response.
    if (rowKernelShape(c))
        for (const auto& [kind, rows] : kernelRows) {
            EXPECT_GT(rows, c.rows / 2) << "rows the row kernel took in the " << passName(kind) << " pass";
        }
}

// The table in four parts, which run side by side: the families on their other links,
// the category and cluster families, the counts, the continuous families.
enum class Part { LINKS, CATEGORIES, COUNTS, CONTINUOUS };

Part partOf(const Case& c)
{
    const DistributionInfo* info = engDistribution(c.dist);
    if (c.link != info->defaultLink) return Part::LINKS;
    if (info->response == RESPONSE_CATEGORY || info->cluster) return Part::CATEGORIES;
    return info->response == RESPONSE_COUNT ? Part::COUNTS : Part::CONTINUOUS;
}

std::vector<Case> casesOf(Part part)
{
    std::vector<Case> some;
    for (Case& c : cases())
        if (partOf(c) == part) some.push_back(std::move(c));
    return some;
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) { return info.param.name; }

INSTANTIATE_TEST_SUITE_P(Links, PassAgreement, ::testing::ValuesIn(casesOf(Part::LINKS)), caseName);
INSTANTIATE_TEST_SUITE_P(Categories, PassAgreement, ::testing::ValuesIn(casesOf(Part::CATEGORIES)), caseName);
INSTANTIATE_TEST_SUITE_P(Counts, PassAgreement, ::testing::ValuesIn(casesOf(Part::COUNTS)), caseName);
INSTANTIATE_TEST_SUITE_P(Continuous, PassAgreement, ::testing::ValuesIn(casesOf(Part::CONTINUOUS)), caseName);

// A sample of the cases, one or more of every family, whose gradient and Hessian are
// checked against central differences.
std::vector<Case> derivativeCases()
{
    const struct {
        uint32_t dist, link;
        int32_t K;
        uint32_t shape;
    } kSample[] = {
        {DIST_NORMAL, LINK_IDENTITY, 2, WEIGHTS | FREQUENCIES},
        {DIST_NORMAL, LINK_LOG, 2, INTERCEPT_ONLY},
        {DIST_NORMAL, LINK_IDENTITY, 3, INTERCEPT_ONLY | FREQUENCIES},
        {DIST_NORMAL, LINK_IDENTITY, 1, EFFECT_LEVELS | WEIGHTS},
        {DIST_POISSON, LINK_LOG, 3, MIXING_COVARIATES},
        {DIST_POISSON, LINK_POWER, 2, 0},
        {DIST_BINOMIAL, LINK_LOGIT, 2, TRIALS | WEIGHTS},
        {DIST_BINARY, LINK_CLOGLOG, 2, KNOWN},
        {DIST_GAMMA, LINK_LOG, 2, KNOWN},
        {DIST_GAMMA, LINK_RECIPROCAL, 2, CLASS_EFFECT},
        {DIST_INVERSE_GAUSSIAN, LINK_LOG, 2, 0},
        {DIST_NEGATIVE_BINOMIAL, LINK_LOG, 2, OFFSETS},
        {DIST_GEOMETRIC, LINK_IDENTITY, 2, 0},
        {DIST_EXPONENTIAL, LINK_LOG, 2, WEIGHTS},
        {DIST_LOGNORMAL, LINK_IDENTITY, 2, INTERCEPT_ONLY},
        {DIST_BETA, LINK_LOGIT, 2, FREQUENCIES},
        {DIST_MULTINOMIAL, LINK_LOGIT, 2, 0},
        {DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 2, 0},
        {DIST_GENERALIZED_POISSON, LINK_LOG, 2, 0},
        {DIST_BINOMIAL_CLUSTER, LINK_LOGIT, 2, 0},
        {DIST_UNIFORM, LINK_IDENTITY, 3, 0},
        {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 2, WEIGHTS},
        {DIST_TRUNCATED_POISSON, LINK_LOG, 2, 0},
        {DIST_TRUNCATED_NEGATIVE_BINOMIAL, LINK_LOG, 2, 0},
        {DIST_BETA_BINOMIAL, LINK_PROBIT, 2, 0},
        {DIST_T, LINK_IDENTITY, 2, MIXING_COVARIATES},
        {DIST_WEIBULL, LINK_LOG, 2, 0},
        {DIST_FOLDED_NORMAL, LINK_IDENTITY, 2, 0},
        {DIST_TRUNCATED_EXPONENTIAL, LINK_LOG, 2, 0},
        {DIST_TRUNCATED_LOGNORMAL, LINK_IDENTITY, 2, 0},
        {DIST_MULTINOMIAL_CLUSTER, LINK_LOGIT, 3, 0},
        {DIST_DIRICHLET_MULTINOMIAL, LINK_LOGIT, 2, TRIALS}};
    std::vector<Case> all;
    for (const auto& s : kSample) all.push_back(makeCase(s.dist, s.link, s.K, s.shape));
    all.push_back(withPointMass(makeCase(DIST_POISSON, LINK_LOG, 2, 0), 0.0, false));
    all.push_back(withPointMass(makeCase(DIST_NORMAL, LINK_IDENTITY, 2, KNOWN), 1.5, true));
    Case probit = makeCase(DIST_NORMAL, LINK_IDENTITY, 2, MIXING_COVARIATES | FREQUENCIES, "_probit");
    probit.mixingLink = LINK_PROBIT;
    all.push_back(probit);
    return all;
}

class PassDerivatives : public PassAgreement {
protected:
    // The pass of `kind` taken `way` at the parameters with theta_j moved by step.
    PassResult movedPass(FitVector* fit, uint32_t kind, int32_t j, double step)
    {
        const double saved = fit->values[j];
        fit->values[j] = saved + step;
        PassResult r = runPass(instance, fit, kind, way);
        fit->values[j] = saved;
        EXPECT_EQ(r.status, 0u) << "parameter " << j << " moved by " << step;
        expectKernelTookRows(r, kind);
        return r;
    }

    // Through the row kernel alone, a case of its shape has rows taken by it in every
    // pass that succeeds.
    void expectKernelTookRows(const PassResult& r, uint32_t kind)
    {
        if (way == Way::ROW_KERNEL && r.status == 0 && rowKernelShape(GetParam())) {
            EXPECT_GT(g_kernelRows.load(), 0) << "rows the row kernel took in the " << passName(kind) << " pass";
        }
    }

    void centralDifferences(FitVector* fit);

    Way way = Way::FIT;
};

// The gradient is the central differences of the objective (step 1e-6 of the
// parameter's size), and the Hessian, where the fit has one, those of the gradient (step
// 1e-5); each within the differences' truncation and rounding. So both as a fit takes
// the passes and through the row kernel alone.
TEST_P(PassDerivatives, GradientAndHessianAreTheCentralDifferences)
{
    FitVector* fit = load(GetParam());
    ASSERT_NE(fit, nullptr);
    for (const Way taken : {Way::FIT, Way::ROW_KERNEL}) {
        SCOPED_TRACE(taken == Way::FIT ? "as a fit takes it" : "row kernel alone");
        way = taken;
        centralDifferences(fit);
    }
}

void PassDerivatives::centralDifferences(FitVector* fit)
{
    const int32_t p = fit->parameterCount;
    const PassResult general = runPass(instance, fit, TASK_GRADIENT, true);
    const PassResult at = runPass(instance, fit, TASK_HESSIAN, way);
    expectKernelTookRows(at, TASK_HESSIAN);
    ASSERT_EQ(general.status, 0u);
    const PassResult gradient = at.status == 0 ? at : runPass(instance, fit, TASK_GRADIENT, way);
    if (at.status != 0) expectKernelTookRows(gradient, TASK_GRADIENT);
    ASSERT_EQ(gradient.status, 0u);
    for (int32_t j = 0; j < p; ++j) {
        const double h = 1e-6 * std::max(1.0, std::fabs(fit->values[j]));
        const double difference = (movedPass(fit, TASK_OBJECTIVE, j, h).objective -
                                   movedPass(fit, TASK_OBJECTIVE, j, -h).objective) / (2.0 * h);
        // The objective's rounding, divided by the step, beside the differences' own error.
        const double rounding = 64.0 * kEps * general.objectiveScale / h;
        EXPECT_NEAR(gradient.gradient[static_cast<size_t>(j)], difference, 1e-6 * (1.0 + std::fabs(difference)) + rounding)
            << "parameter " << j;
    }
    if (at.status != 0) return;  // no Hessian for this fit: the agreement suite checks that both ways say so
    for (int32_t j = 0; j < p; ++j) {
        const double h = 1e-5 * std::max(1.0, std::fabs(fit->values[j]));
        const std::vector<double> up = movedPass(fit, TASK_GRADIENT, j, h).gradient;
        const std::vector<double> down = movedPass(fit, TASK_GRADIENT, j, -h).gradient;
        for (int32_t i = 0; i < p; ++i) {
            const double difference = (up[static_cast<size_t>(i)] - down[static_cast<size_t>(i)]) / (2.0 * h);
            const double rounding = 64.0 * kEps * general.gradientScale[static_cast<size_t>(i)] / h;
            const double got = at.hessian[static_cast<size_t>(numPackedIndex(std::max(i, j), std::min(i, j)))];
            EXPECT_NEAR(got, difference, 1e-5 * (1.0 + std::fabs(difference)) + rounding) << i << ", " << j;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Sample, PassDerivatives, ::testing::ValuesIn(derivativeCases()), caseName);

// The objectives of normal, Poisson and binomial mixtures written out from their
// densities in long double: minus the sum over the rows of f log sum_k pi_k f_k(y), the
// normal's variance phi_k / w, the Poisson's and binomial's log densities times w, the
// prior probabilities the generalized logits against the last component. Gives the sum
// of the rows' terms in absolute value in *scale.
long double closedFormObjective(const Case& c, const Rows& d, const EngineState* state, const double* theta,
                                int32_t p, long double* scale)
{
    const ModelRecord* m = state->modelsHead;
    const int32_t K = c.K, q = m->meanParams;
    const int32_t logits = p - (K - 1);
    std::vector<long double> pi(static_cast<size_t>(K), 1.0L);
    long double total = 1.0L;
    for (int32_t j = 0; j < K - 1; ++j) total += std::exp(static_cast<long double>(theta[logits + j]));
    for (int32_t k = 0; k < K; ++k)
        pi[static_cast<size_t>(k)] = (k < K - 1 ? std::exp(static_cast<long double>(theta[logits + k])) : 1.0L) / total;
    long double objective = 0.0L;
    *scale = 0.0L;
    for (int64_t i = 0; i < d.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        const long double y = d.y[0][at], x = d.x[at];
        const long double w = c.has(WEIGHTS) ? d.w[at] : 1.0L, f = c.has(FREQUENCIES) ? d.f[at] : 1.0L;
        const long double n = d.n[at], o = c.has(OFFSETS) ? d.o[at] : 0.0L;
        long double mixture = 0.0L;
        for (int32_t k = 0; k < K; ++k) {
            const double* beta = theta + m->meanOffset + k * q;
            const long double eta = beta[0] + (q > 1 ? beta[1] * x : 0.0L) + o;
            long double logf = 0.0L;
            if (c.dist == DIST_NORMAL) {
                const long double v = theta[m->scaleOffset + k] / w;
                logf = -0.5L * std::log(2.0L * std::numbers::pi_v<long double> * v) - (y - eta) * (y - eta) / (2.0L * v);
            } else if (c.dist == DIST_POISSON) {
                logf = w * (y * eta - std::exp(eta) - std::lgamma(y + 1.0L));
            } else {
                const long double mu = 1.0L / (1.0L + std::exp(-eta));
                logf = w * (std::lgamma(n + 1.0L) - std::lgamma(y + 1.0L) - std::lgamma(n - y + 1.0L) + y * std::log(mu) +
                            (n - y) * std::log1p(-mu));
            }
            mixture += pi[static_cast<size_t>(k)] * std::exp(logf);
        }
        objective -= f * std::log(mixture);
        *scale += f * std::fabs(std::log(mixture));
    }
    return objective;
}

std::vector<Case> closedFormCases()
{
    return {makeCase(DIST_NORMAL, LINK_IDENTITY, 2, WEIGHTS | FREQUENCIES),
            makeCase(DIST_NORMAL, LINK_IDENTITY, 1, INTERCEPT_ONLY),
            makeCase(DIST_NORMAL, LINK_IDENTITY, 3, 0),
            makeCase(DIST_POISSON, LINK_LOG, 2, OFFSETS | WEIGHTS),
            makeCase(DIST_POISSON, LINK_LOG, 3, FREQUENCIES),
            makeCase(DIST_BINOMIAL, LINK_LOGIT, 2, TRIALS | WEIGHTS | FREQUENCIES),
            makeCase(DIST_BINOMIAL, LINK_LOGIT, 1, 0)};
}

class ClosedForms : public PassAgreement {};

// Both ways, in both builds, give the objective written out from the densities, to
// 1e-12 of the rows' terms.
TEST_P(ClosedForms, ObjectiveIsTheMixtureLogLikelihoodWrittenOut)
{
    const Case& c = GetParam();
    FitVector* fit = load(c);
    ASSERT_NE(fit, nullptr);
    long double scale = 0.0L;
    const long double objective =
        closedFormObjective(c, rows, instance->state, fit->values, fit->parameterCount, &scale);
    for (const bool general : {true, false})
        for (const uint32_t word : {uint32_t{ENG_CPU_SSE2}, engProcessorFeatures()}) {
            SCOPED_TRACE(::testing::Message() << (general ? "general way" : "as a fit takes it") << ", word " << word);
            FeatureWordScope scope(word);
            for (const uint32_t kind : {TASK_OBJECTIVE, TASK_GRADIENT, TASK_HESSIAN}) {
                const PassResult r = runPass(instance, fit, kind, general);
                ASSERT_EQ(r.status, 0u) << passName(kind);
                EXPECT_NEAR(r.objective, static_cast<double>(objective), 1e-12 * static_cast<double>(scale)) << passName(kind);
            }
        }
}

INSTANTIATE_TEST_SUITE_P(Mixtures, ClosedForms, ::testing::ValuesIn(closedFormCases()), caseName);

// Disagreements of the passes as a fit takes them with the general way, kept here until
// the row kernel takes their rows: at means past the square root of the largest double
// (predictors above 355 on the log link) the exponential, geometric and truncated
// exponential rows form the squared mean's derivative terms whatever the pass, and an
// objective pass fails with an overflow where the general way gives the finite
// objective; the full build's inverse Gaussian rows overflow from predictors of 300 on.
std::vector<Case> disagreements()
{
    std::vector<Case> all;
    for (const auto& [code, shift] : {std::pair{DIST_EXPONENTIAL, 356.0}, {DIST_GEOMETRIC, 356.0},
                                      {DIST_TRUNCATED_EXPONENTIAL, 356.0}, {DIST_INVERSE_GAUSSIAN, 300.0}}) {
        Case c = makeCase(code, LINK_LOG, 1, 0, "_predictors_past_" + std::to_string(static_cast<int>(shift)));
        c.interceptShift = shift;
        all.push_back(c);
    }
    return all;
}

class KnownDisagreement : public PassAgreement {};

TEST_P(KnownDisagreement, DISABLED_ObjectivePassGivesWhatTheGeneralWayGives)
{
    FitVector* fit = load(GetParam());
    ASSERT_NE(fit, nullptr);
    const PassResult general = runPass(instance, fit, TASK_OBJECTIVE, true);
    ASSERT_EQ(general.status, 0u);
    ASSERT_TRUE(std::isfinite(general.objective));
    for (const uint32_t word : {uint32_t{ENG_CPU_SSE2}, engProcessorFeatures()}) {
        FeatureWordScope scope(word);
        expectPassesAgree(runPass(instance, fit, TASK_OBJECTIVE, false), general, TASK_OBJECTIVE,
                          3.0 * static_cast<double>(GetParam().rows));
    }
}

INSTANTIATE_TEST_SUITE_P(Reproductions, KnownDisagreement, ::testing::ValuesIn(disagreements()), caseName);

// ---------------------------------------------------------------------------
// The Pearson pass over blocks.

// What a Pearson pass over blocks leaves: the statistic (every worker's part), whether
// some worker's evaluation failed, the rows in all and those the block walk took, and
// whether every worker planned the walk (and packed its rows, when asked to).
struct BlockPearson {
    double statistic = 0.0;
    bool failed = false;
    int64_t rows = 0, inRuns = 0;
    bool planned = true, packed = true;
};

// Worker w's stored rows, block after block, into one array (width bytes each).
std::vector<uint8_t> storedRows(WorkerContext* w, int64_t* width)
{
    std::vector<uint8_t> all;
    RecordStore* store = w->rowStore;
    *width = 0;
    if (!w->rowHandle || !store) return all;
    int64_t address = 0;
    EXPECT_EQ(store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &address, 0), 0u);
    EXPECT_EQ(store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, width, 0), 0u);
    const auto* buffer = reinterpret_cast<const uint8_t*>(address);
    for (int64_t read = 0;;) {
        const int64_t rows = w->singleBlock ? (read == 0 ? w->rowsStored : 0)
                                            : store->ops->readBlock(store, w->rowHandle, read);
        if (rows < 1) break;
        all.insert(all.end(), buffer, buffer + rows * *width);
        read += rows;
    }
    return all;
}

// A Pearson pass of the instance's workers, one after the other on this thread, as the
// worker loop takes it with the block walk: the prior probabilities and the pass
// prepared, the plan made once (and moved onto the rows packed into its slots, with
// `packed`), the rows in runs of likBlockPearsonRuns, each row that ends one evaluated
// the general way (its mixing probabilities, where they are the row's, then
// engPearsonTerm). The instance has run a Pearson pass before (its
// workers hold their work areas).
BlockPearson blockPearsonPass(EngineInstance* instance, bool packed)
{
    EngineState* state = instance->state;
    const TaskKernels kernels = engTaskKernels();
    BlockPearson out;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        ThreadWorkspace* ws = w->workspace;
        w->task = TASK_PEARSON;
        ws->pearsonPart = 0.0;
        if (state->constantMixing && kernels.priorMixing(w) != 0) {
            out.failed = true;
            continue;
        }
        kernels.preparePass(w);
        int64_t width = 0;
        const std::vector<uint8_t> stored = storedRows(w, &width);
        const int64_t n = width > 0 ? static_cast<int64_t>(stored.size()) / width : 0;
        out.rows += n;
        alignas(64) static uint8_t plan[TASK_RUN_PLAN_BYTES];
        const bool planned = n > 0 && likPlanBlockRuns(w, width, plan);
        out.planned = out.planned && planned;
        const uint8_t* runRows = stored.data();
        int64_t runWidth = width;
        std::vector<uint8_t> packedRows;
        LikRunPacking packing;
        if (planned && packed && likBlockPacking(plan, &packing)) {
            packedRows.resize(static_cast<size_t>(n * packing.width));
            for (int64_t r = 0; r < n; ++r) likPackRow(packing, stored.data() + r * width, packedRows.data() + r * packing.width);
            likMoveBlockPlan(packing, plan);
            runRows = packedRows.data();
            runWidth = packing.width;
        } else {
            out.packed = false;
        }
        for (int64_t r = 0; r < n; ++r) {
            if (planned) {
                const int64_t taken = likBlockPearsonRuns(w, plan, runRows + r * runWidth, n - r);
                out.inRuns += taken;
                r += taken;
                if (r == n) break;
            }
            std::memcpy(w->row, stored.data() + r * width, static_cast<size_t>(width));
            double term = 0.0;
            Status failure = 0;
            // Mixing by row, and the binomial cluster's, whose moments read it: each row's
            // mixing probabilities first.
            const bool rowMixing = !state->constantMixing || state->modelType == MTYPE_BINC;
            if ((rowMixing && kernels.priorMixing(w) != 0) || !engPearsonTerm(w, kernels, &term, &failure)) {
                out.failed = true;
                break;
            }
            ws->pearsonPart += term;
        }
        ws->passPrepared = 0;
        out.statistic += ws->pearsonPart;
    }
    out.failed = out.failed || !std::isfinite(out.statistic);
    return out;
}

// A case of the Pearson table: the case, and whether the block walk serves it.
struct PearsonCase {
    Case c;
    bool served = true;
};

void PrintTo(const PearsonCase& p, std::ostream* out) { *out << p.c.name; }

std::vector<PearsonCase> pearsonCases()
{
    std::vector<PearsonCase> all;
    const auto add = [&](Case c, bool served = true) { all.push_back(PearsonCase{std::move(c), served}); };
    // The codes the walk serves: K = 1 to 3, the intercept alone, weights and
    // frequencies, invalid rows, a classification effect.
    for (const uint32_t code : {DIST_NORMAL, DIST_POISSON, DIST_BINOMIAL, DIST_BINARY, DIST_GEOMETRIC, DIST_EXPONENTIAL,
                                DIST_GAMMA, DIST_INVERSE_GAUSSIAN, DIST_NEGATIVE_BINOMIAL, DIST_BETA,
                                DIST_GENERALIZED_POISSON, DIST_BETA_BINOMIAL, DIST_T, DIST_TRUNCATED_NORMAL,
                                DIST_TRUNCATED_POISSON, DIST_TRUNCATED_NEGATIVE_BINOMIAL, DIST_TRUNCATED_EXPONENTIAL,
                                DIST_TRUNCATED_LOGNORMAL, DIST_LOGNORMAL, DIST_WEIBULL, DIST_FOLDED_NORMAL}) {
        const uint32_t link = engDistribution(code)->defaultLink;
        for (int32_t K = 1; K <= 3; ++K) add(makeCase(code, link, K, 0));
        add(makeCase(code, link, 3, INTERCEPT_ONLY | WEIGHTS | FREQUENCIES));
        add(makeCase(code, link, 2, WEIGHTS | FREQUENCIES));
        add(makeCase(code, link, 2, INVALID));
        add(makeCase(code, link, 2, CLASS_EFFECT));
    }
    // Other links, offsets, trials, rows of a weight that takes the variance below the
    // smallest, means far out or out of the link's range, and one worker's blocks of 64.
    add(makeCase(DIST_NORMAL, LINK_LOG, 2, 0));
    add(makeCase(DIST_POISSON, LINK_IDENTITY, 2, 0));
    add(makeCase(DIST_BINOMIAL, LINK_PROBIT, 3, TRIALS | WEIGHTS));
    add(makeCase(DIST_BINOMIAL, LINK_LOGIT, 2, TRIALS | INVALID));
    add(makeCase(DIST_BINARY, LINK_CLOGLOG, 2, FREQUENCIES));
    add(makeCase(DIST_GAMMA, LINK_RECIPROCAL, 2, 0));
    add(makeCase(DIST_POISSON, LINK_LOG, 2, OFFSETS | WEIGHTS));
    add(makeCase(DIST_NORMAL, LINK_IDENTITY, 1, OFFSETS | WEIGHTS));
    add(makeCase(DIST_NORMAL, LINK_IDENTITY, 2, WEIGHTS | HEAVY_WEIGHTS));
    add(makeCase(DIST_POISSON, LINK_LOG, 5, 0));
    for (const auto& [code, link, shift] : {std::tuple{DIST_POISSON, LINK_LOG, 30.0}, {DIST_POISSON, LINK_LOG, 710.0},
                                            {DIST_BINARY, LINK_LOGIT, 40.0}, {DIST_TRUNCATED_NORMAL, LINK_IDENTITY, 40.0},
                                            {DIST_EXPONENTIAL, LINK_LOG, 300.0}}) {
        Case c = makeCase(code, link, 2, 0, shift > 500.0 ? "_overflowing" : "_far_out");
        c.interceptShift = shift;
        add(c);
    }
    for (const auto& [code, link] : {std::pair{DIST_BINOMIAL, LINK_IDENTITY}, {DIST_POISSON, LINK_IDENTITY}}) {
        Case c = makeCase(code, link, 2, 0, "_out_of_range_means");
        c.slopeScale = 12.0;
        add(c);
    }
    // The t of 1.5 degrees of freedom has a mean and no variance: every row fails.
    for (const double df : {1.5, 2.5}) {
        Case c = makeCase(DIST_T, LINK_IDENTITY, 2, WEIGHTS, "_df_" + std::to_string(static_cast<int>(df * 10)));
        c.tDf = df;
        add(c);
    }
    {
        Case c = makeCase(DIST_NORMAL, LINK_IDENTITY, 2, 0, "_301_rows_1_worker_blocks_of_64");
        c.rows = 301;
        c.blockRows = 64;
        c.workers = 1;
        add(c);
    }
    // The category and cluster codes: one to three components, weights and frequencies,
    // invalid rows.
    for (const uint32_t code : {DIST_MULTINOMIAL, DIST_DIRICHLET_MULTINOMIAL, DIST_MULTINOMIAL_CLUSTER}) {
        const uint32_t link = engDistribution(code)->defaultLink;
        for (int32_t K = code == DIST_MULTINOMIAL_CLUSTER ? 2 : 1; K <= 3; ++K) add(makeCase(code, link, K, 0));
        add(makeCase(code, link, 2, WEIGHTS | FREQUENCIES));
        add(makeCase(code, link, 2, INVALID));
    }
    add(makeCase(DIST_MULTINOMIAL, LINK_CUMULATIVE_LOGIT, 2, WEIGHTS));
    add(makeCase(DIST_BINOMIAL_CLUSTER, LINK_LOGIT, 2, 0));
    add(makeCase(DIST_BINOMIAL_CLUSTER, LINK_LOGIT, 2, WEIGHTS | FREQUENCIES));
    add(makeCase(DIST_BINOMIAL_CLUSTER, LINK_LOGIT, 2, INVALID));
    // What the walk leaves to the general way: mixing covariates, rows of a known
    // component, point masses, effect levels.
    add(makeCase(DIST_NORMAL, LINK_IDENTITY, 2, MIXING_COVARIATES), false);
    add(makeCase(DIST_POISSON, LINK_LOG, 2, KNOWN), false);
    add(withPointMass(makeCase(DIST_POISSON, LINK_LOG, 2, 0), 0.0, false), false);
    add(makeCase(DIST_NORMAL, LINK_IDENTITY, 1, EFFECT_LEVELS), false);
    return all;
}

class BlockPearsonAgreement : public CaseInstances, public ::testing::WithParamInterface<PearsonCase> {};

// The block walk fails where the general way fails, and otherwise gives its Pearson
// statistic to 1e-12 of it, its stored rows and its packed rows alike, in both builds;
// a case it serves is planned on every worker, and its ordinary rows all go in runs.
TEST_P(BlockPearsonAgreement, BlockWalkGivesTheGeneralWaysStatistic)
{
    const PearsonCase& p = GetParam();
    const Case& c = p.c;
    FitVector* fit = load(c);
    ASSERT_NE(fit, nullptr) << "the case's instance could not be made";
    const PassResult general = runPass(instance, fit, TASK_PEARSON, true);
    for (const uint32_t word : {uint32_t{ENG_CPU_SSE2}, engProcessorFeatures()}) {
        SCOPED_TRACE(word == ENG_CPU_SSE2 ? "generic build" : "full build");
        FeatureWordScope scope(word);
        for (const bool packed : {false, true}) {
            SCOPED_TRACE(packed ? "packed rows" : "stored rows");
            const BlockPearson walk = blockPearsonPass(instance, packed);
            EXPECT_EQ(walk.planned, p.served);
            EXPECT_EQ(walk.failed, general.status != 0);
            if (general.status == 0 && !walk.failed) {
                EXPECT_NEAR(walk.statistic, general.pearson, 1e-12 * std::fabs(general.pearson))
                    << walk.statistic << " " << general.pearson;
            }
            const bool ordinary = general.status == 0 && !c.has(INVALID) && !c.has(HEAVY_WEIGHTS) &&
                                  c.interceptShift == 0.0 && c.slopeScale == 1.0;
            if (p.served && ordinary) {
                EXPECT_EQ(walk.inRuns, walk.rows);
            }
            if (!p.served) {
                EXPECT_EQ(walk.inRuns, 0);
            }
            // Rows invalid for the model (a response outside its support, stored as such)
            // end runs, for the general way to take.
            if (p.served && c.has(INVALID) && !engIsMissing(outsideSupport(c, 1.0))) {
                EXPECT_LT(walk.inRuns, walk.rows);
                EXPECT_GT(walk.inRuns, 0);
            }
        }
    }
}

std::string pearsonCaseName(const ::testing::TestParamInfo<PearsonCase>& info) { return info.param.c.name; }

INSTANTIATE_TEST_SUITE_P(Table, BlockPearsonAgreement, ::testing::ValuesIn(pearsonCases()), pearsonCaseName);

// The walk on a thread of a small stack (a host's thread of less than the usual
// megabytes) gives the statistic it gives on this thread, bit for bit, and takes the same
// rows: its columns and its array forms' chunks stay off the stack. Each code the walk
// serves once, in the table's case of three components with weights and frequencies
// where it has one (the category codes': two components, weights and frequencies).
std::vector<PearsonCase> smallStackCases()
{
    std::vector<PearsonCase> some;
    std::vector<uint32_t> codes;
    for (const PearsonCase& p : pearsonCases()) {
        const Case& c = p.c;
        const bool weighted = c.has(WEIGHTS) && c.has(FREQUENCIES) && c.interceptShift == 0.0;
        if (!p.served || !weighted || std::find(codes.begin(), codes.end(), c.dist) != codes.end()) continue;
        codes.push_back(c.dist);
        some.push_back(p);
    }
    return some;
}

class BlockPearsonOnASmallStack : public BlockPearsonAgreement {};

TEST_P(BlockPearsonOnASmallStack, WalkGivesTheStatisticOfTheCallingThread)
{
    const Case& c = GetParam().c;
    FitVector* fit = load(c);
    ASSERT_NE(fit, nullptr) << "the case's instance could not be made";
    ASSERT_EQ(runPass(instance, fit, TASK_PEARSON, true).status, 0u);
    const BlockPearson here = blockPearsonPass(instance, false);
    BlockPearson small;
    liktest::onSmallStack([&] { small = blockPearsonPass(instance, false); });
    EXPECT_TRUE(small.planned);
    EXPECT_FALSE(small.failed);
    EXPECT_GT(small.inRuns, 0);
    EXPECT_EQ(small.inRuns, here.inRuns);
    EXPECT_EQ(small.statistic, here.statistic);
}

INSTANTIATE_TEST_SUITE_P(Codes, BlockPearsonOnASmallStack, ::testing::ValuesIn(smallStackCases()), pearsonCaseName);

// Pearson statistics of four rows computed by hand, mixtures of two components with
// mixing probabilities 1/2 (logit 0), M = (mu_1 + mu_2) / 2 and
// V = ((mu_1^2 + s_1) + (mu_2^2 + s_2)) / 2 - M^2, each row's term (y - M)^2 w / V f:
//   normal, means 0 and 2, variances 1: M = 1, V = 2; y = -1, 0, 1, 3 with weights
//     0.5, 0.75, 1, 1.25 and frequencies 1, 2, 3, 1: 1 + 0.75 + 0 + 2.5 = 4.25;
//   Poisson, means 1 and 3 (log link): M = 2, V = 3; y = 0, 1, 2, 5: 14 / 3;
//   Weibull, scales 1 and 3 (log link), phi = 1 (shape 1): E = mu Gamma(2) = mu, S =
//     Gamma(3) mu^2 - E^2 = mu^2, M = 2, V = (2 + 18) / 2 - 4 = 6; y = 0.5, 1, 2, 5:
//     (2.25 + 1 + 0 + 9) / 6 = 12.25 / 6;
//   folded normal, mu = 0, phi = 1 and 4: E = sqrt(2 phi / pi), E^2 + S = phi, M =
//     1.5 sqrt(2 / pi), V = 2.5 - 4.5 / pi; y = 0.5, 1, 2, 3: sum (y - M)^2 / V.
struct HandCase {
    Case c;
    std::vector<double> y;
    std::vector<double> means, scales;  // the components' means (on the link's scale, their predictors) and scales
    double statistic;
};

std::vector<HandCase> handCases()
{
    Case normal = makeCase(DIST_NORMAL, LINK_IDENTITY, 2, INTERCEPT_ONLY | WEIGHTS | FREQUENCIES, "_four_rows");
    Case poisson = makeCase(DIST_POISSON, LINK_LOG, 2, INTERCEPT_ONLY, "_four_rows");
    Case weibull = makeCase(DIST_WEIBULL, LINK_LOG, 2, INTERCEPT_ONLY, "_four_rows");
    Case folded = makeCase(DIST_FOLDED_NORMAL, LINK_IDENTITY, 2, INTERCEPT_ONLY, "_four_rows");
    for (Case* c : {&normal, &poisson, &weibull, &folded}) {
        c->rows = 4;
        c->workers = 1;
    }
    const double M = 1.5 * std::sqrt(2.0 / std::numbers::pi), V = 2.5 - 4.5 / std::numbers::pi;
    double foldedStatistic = 0.0;
    for (const double y : {0.5, 1.0, 2.0, 3.0}) foldedStatistic += (y - M) * (y - M) / V;
    return {HandCase{normal, {-1.0, 0.0, 1.0, 3.0}, {0.0, 2.0}, {1.0, 1.0}, 4.25},
            HandCase{poisson, {0.0, 1.0, 2.0, 5.0}, {0.0, std::log(3.0)}, {}, 14.0 / 3.0},
            HandCase{weibull, {0.5, 1.0, 2.0, 5.0}, {0.0, std::log(3.0)}, {1.0, 1.0}, 12.25 / 6.0},
            HandCase{folded, {0.5, 1.0, 2.0, 3.0}, {0.0, 0.0}, {1.0, 4.0}, foldedStatistic}};
}

void PrintTo(const HandCase& h, std::ostream* out) { *out << h.c.name; }

class PearsonByHand : public CaseInstances, public ::testing::WithParamInterface<HandCase> {};

TEST_P(PearsonByHand, FourRowsGiveTheHandComputedStatistic)
{
    const HandCase& h = GetParam();
    Rows given = makeRows(h.c);
    given.y[0] = h.y;
    FitVector* fit = load(h.c, &given);
    ASSERT_NE(fit, nullptr);
    const ModelRecord* m = instance->state->modelsHead;
    ASSERT_EQ(m->meanParams, 1);
    for (int32_t k = 0; k < 2; ++k) {
        fit->values[m->meanOffset + k] = h.means[static_cast<size_t>(k)];
        if (m->hasScale) fit->values[m->scaleOffset + k] = h.scales[static_cast<size_t>(k)];
    }
    fit->values[fit->parameterCount - 1] = 0.0;  // the mixing logit: probabilities 1/2
    const PassResult general = runPass(instance, fit, TASK_PEARSON, true);
    ASSERT_EQ(general.status, 0u);
    EXPECT_NEAR(general.pearson, h.statistic, 1e-14 * h.statistic);
    for (const bool packed : {false, true}) {
        const BlockPearson walk = blockPearsonPass(instance, packed);
        EXPECT_TRUE(walk.planned);
        EXPECT_EQ(walk.inRuns, 4);
        EXPECT_FALSE(walk.failed);
        EXPECT_NEAR(walk.statistic, h.statistic, 1e-14 * h.statistic);
    }
}

std::string handCaseName(const ::testing::TestParamInfo<HandCase>& info) { return info.param.c.name; }

INSTANTIATE_TEST_SUITE_P(Mixtures, PearsonByHand, ::testing::ValuesIn(handCases()), handCaseName);

}  // namespace
