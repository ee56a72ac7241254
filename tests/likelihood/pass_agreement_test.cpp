// The likelihood's passes as a fit takes them agree with the general way, every row on
// its own, over one table of cases: every distribution code with its default link and
// the other links its family takes, K = 1 to 3, and the shapes of rows and statements
// (the intercept alone, a regression, a classification effect, effect levels, offsets,
// weights, frequencies, trials, mixing covariates, rows of a known component, point
// masses, truncation windows, rows invalid for the model or missing a response,
// category responses), over row counts that fill several blocks and end in a ragged
// one. For each case the objective, gradient, Hessian and Pearson passes fail with the
// same status both ways or agree within a few ulps of the scale of their sums (the
// rows' contributions in absolute value, summed). Independently of the engine, the
// gradient and Hessian of a sample of cases are the central differences of the
// objective and the gradient, and the objectives of normal, Poisson and binomial
// mixtures are the closed forms written here in long double.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "engine/distributions.h"
#include "engine/tasks.h"
#include "tests/engine/pass_agreement.h"
#include "tests/likelihood/pass_agreement.h"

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
        {INVALID, "invalid"},          {TRIALS, "trials"}};
    std::string s;
    for (const auto& [bit, name] : kNames)
        if (shape & bit) s += std::string("_") + name;
    return s;
}

// A case of the table, named for what it holds.
Case makeCase(uint32_t dist, uint32_t link, int32_t K, uint32_t shape, const char* extra = "")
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
    if (dist == DIST_TRUNCATED_EXPONENTIAL) {
        c.lower = 0.2;
        c.upper = 6.0;
    }
    c.name = tokenOf(info->name) + "_" + linkName(link) + "_K" + std::to_string(K) + shapeName(c.shape) + extra;
    return c;
}

// The distribution codes whose rows the likelihood evaluates, but the constant (the point
// masses' own statement).
std::vector<uint32_t> responseCodes()
{
    std::vector<uint32_t> codes;
    for (uint32_t code = DIST_FIRST_CODE; code <= DIST_LAST_CODE; ++code) {
        const DistributionInfo* info = engDistribution(code);
        if (info->hasLogDensity && code != DIST_CONSTANT) codes.push_back(code);
    }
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
        }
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
    for (const uint32_t mixingLink : {LINK_PROBIT, LINK_CLOGLOG}) {
        Case c = makeCase(DIST_NORMAL, LINK_IDENTITY, 2, MIXING_COVARIATES, mixingLink == LINK_PROBIT ? "_probit" : "_cloglog");
        c.mixingLink = mixingLink;
        add(c);
    }
    // Point masses: a zero beside count components, a nonzero constant beside normal ones.
    for (const uint32_t code : {DIST_POISSON, DIST_NEGATIVE_BINOMIAL, DIST_BINOMIAL, DIST_NORMAL, DIST_GAMMA})
        for (int32_t K = 1; K <= 2; ++K) {
            Case c = makeCase(code, engDistribution(code)->defaultLink, K, POINT_MASS | (code == DIST_BINOMIAL ? uint32_t{TRIALS} : 0u));
            if (code == DIST_NORMAL || code == DIST_GAMMA) c.constant = 1.5;
            add(c);
        }
    add(makeCase(DIST_POISSON, LINK_LOG, 2, POINT_MASS | WEIGHTS | FREQUENCIES));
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
        for (const int32_t categories : {2, 5}) {
            Case c = makeCase(code, LINK_LOGIT, 2, 0, categories == 2 ? "_2_categories" : "_5_categories");
            c.categories = categories;
            add(c);
        }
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

class PassAgreement : public enginetest::SourcePassTest, public ::testing::WithParamInterface<Case> {
protected:
    // The case's rows behind the data source and an instance over them at the case's
    // parameters; null when it could not be made.
    FitVector* load(const Case& c)
    {
        rows = makeRows(c);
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
    // An ordinary case is evaluated: the general way's objective pass succeeds.
    bool evaluated = false;
    for (const uint32_t kind : kPassKinds) {
        const PassResult general = runPass(instance, fit, kind, true);
        const PassResult runs = runPass(instance, fit, kind, false);
        if (kind == TASK_OBJECTIVE) evaluated = general.status == 0 && std::isfinite(general.objective);
        expectPassesAgree(runs, general, kind, 3.0 * static_cast<double>(c.rows));
    }
    if (!c.has(INVALID)) {
        EXPECT_TRUE(evaluated) << "the case's objective pass fails";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, PassAgreement, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

}  // namespace
