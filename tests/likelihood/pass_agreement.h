// What the agreement suite of the likelihood's passes stands on: a case (a distribution,
// a link, K components and a shape of rows), the CSV rows drawn for it, an instance
// that holds them the way a fit finds them (read, summarized and swept by the data
// intake, laid out and distributed to the workers), and the passes of the task engine
// over that instance, taken as a fit takes them and taken the general way, every row
// on its own.
//
// The suite reaches the passes through the task engine's public entry points alone
// (engRunTask, and the table of kernels that engSetTaskKernels installs), never through
// the functions that take rows in blocks, so that it holds whatever takes the blocks.
// A third way takes every row the row kernel plans for through it alone
// (rowKernelOnly(): the pass prepared without the plain row way), and counts the rows
// it takes.
// The general way is one switch, generalKernels(), the one place to change should the
// way of forcing it change: the pass left unprepared (the
// per-pass preparation does nothing, so that no row can go anywhere but to the row
// kernel) and the row kernel wrapped, so that each row's contribution is recorded as
// it is added: their absolute values summed are the scale of the rounding of any order
// of summation, against which the other way of taking the rows is compared.
#pragma once
#include <gtest/gtest.h>

#include <boost/math/special_functions/erf.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "engine/design_sweep.h"
#include "engine/distributions.h"
#include "engine/instance.h"
#include "engine/models.h"
#include "engine/row_distribution.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "host/options.h"
#include "likelihood/block_kernel.h"
#include "likelihood/likelihood.h"
#include "minihost/data_source/data_source.h"
#include "numeric/sweep.h"
#include "scoring/scoring.h"
#include "tests/support/mixture_rows.h"
#include "tests/support/task_harness.h"

namespace passcheck {

// The shapes a case's rows and statements take, or-ed together.
enum Shape : uint32_t {
    INTERCEPT_ONLY = 1u << 0,     // y ~ 1: the design is the intercept alone
    CLASS_EFFECT = 1u << 1,       // y ~ x g: a classification effect beside x (a design of deficient rank)
    EFFECT_LEVELS = 1u << 2,      // y ~ g h in the effect-level row mode (one component)
    OFFSETS = 1u << 3,            // an offset variable (log exposures)
    WEIGHTS = 1u << 4,            // a weight variable, 0.5 to 2
    FREQUENCIES = 1u << 5,        // a frequency variable, 1 to 3
    MIXING_COVARIATES = 1u << 6,  // a probability model of z besides the intercept
    KNOWN = 1u << 7,              // a component variable: rows known to come from a component, rows left open
    POINT_MASS = 1u << 8,         // rows on the point masses' constants (Case::extras)
    INVALID = 1u << 9,            // responses outside the support or missing, missing trials, kept as rows
                                  // invalid for the model; mixing covariates far out
    TRIALS = 1u << 10,            // a trials variable (binomial-type), or the category counts' total
    HEAVY_WEIGHTS = 1u << 11,     // with WEIGHTS, a few rows of weight 1e13 (a variance below the smallest)
};

// A statement beside the case's own, before or after it, on the same response: a point
// mass (the constant statement) or another response statement of K components.
struct Statement {
    uint32_t dist = DIST_CONSTANT;
    uint32_t link = LINK_IDENTITY;
    int32_t K = 1;
    double constant = 0.0;                            // a point mass's
    double lower = MISSING_DOT, upper = MISSING_DOT;  // a truncation window, a uniform's bounds
    bool offsets = false;                             // the offset variable
    bool after = false;                               // after the case's own statement
};

struct Case {
    std::string name;
    uint32_t dist = DIST_NORMAL;
    uint32_t link = LINK_IDENTITY;
    int32_t K = 2;
    uint32_t shape = 0;
    int64_t rows = 203;       // never a multiple of 4, 8 or 64
    int64_t blockRows = 37;   // several blocks per worker, the last one ragged
    int32_t workers = 2;
    double power = 0.5;       // the power link's
    uint32_t mixingLink = LINK_LOGIT;
    double lower = MISSING_DOT, upper = MISSING_DOT;  // a truncated family's window
    int32_t categories = 3;   // of a category response
    std::vector<Statement> extras;  // statements beside the case's own
    double interceptShift = 0.0;    // added to every intercept: predictors far out
    double slopeScale = 1.0;        // times every slope: means that leave the link's range
    double logitShift = 0.0;        // added to the first mixing logit: a component almost certain
    const char* mixingEffects = "z";  // the probability model's, with MIXING_COVARIATES
    double tDf = 5.0;                 // the t's degrees of freedom
    double categoryStep = 0.4;        // between the intercepts of successive categories (below 0: out of order)
    bool has(uint32_t s) const { return (shape & s) != 0; }
    // Components over every statement.
    int32_t components() const
    {
        int32_t total = K;
        for (const Statement& e : extras) total += e.K;
        return total;
    }
};

// Every statement of the case in the order they are added: the extras before, its own,
// the extras after.
inline std::vector<Statement> statementsOf(const Case& c)
{
    std::vector<Statement> all;
    for (const Statement& e : c.extras)
        if (!e.after) all.push_back(e);
    all.push_back(Statement{c.dist, c.link, c.K, 0.0, c.lower, c.upper, c.has(OFFSETS), false});
    for (const Statement& e : c.extras)
        if (e.after) all.push_back(e);
    return all;
}

// The case as one statement of it sees it: its distribution, link, K and bounds.
inline Case caseOf(const Case& c, const Statement& s)
{
    Case view = c;
    view.dist = s.dist;
    view.link = s.link;
    view.K = s.K;
    view.lower = s.lower;
    view.upper = s.upper;
    return view;
}

// The point masses' constants, in the order of the statements.
inline std::vector<double> constantsOf(const Case& c)
{
    std::vector<double> constants;
    for (const Statement& s : statementsOf(c))
        if (s.dist == DIST_CONSTANT) constants.push_back(s.constant);
    return constants;
}

inline void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

inline const DistributionInfo* infoOf(const Case& c) { return engDistribution(c.dist); }

inline bool categoryResponse(const Case& c)
{
    return infoOf(c)->response == RESPONSE_CATEGORY;
}

// Whether the link's means lie in (0, 1), or are positive.
inline bool unitLink(uint32_t link)
{
    return link == LINK_LOGIT || link == LINK_PROBIT || link == LINK_CLOGLOG || link == LINK_LOGLOG ||
           link == LINK_CUMULATIVE_PROBIT || link == LINK_CUMULATIVE_LOGIT || link == LINK_CUMULATIVE_CLOGLOG ||
           link == LINK_CUMULATIVE_LOGLOG;
}
inline bool positiveLink(uint32_t link)
{
    return link == LINK_LOG || link == LINK_RECIPROCAL || link == LINK_RECIPROCAL_SQUARE || link == LINK_POWER;
}

// The predictor of mean mu under the link: only where the parameters are chosen (the
// engine's own link functions are never the yardstick of anything).
inline double predictorOf(uint32_t link, double power, double mu)
{
    switch (link) {
        case LINK_LOGIT:
        case LINK_CUMULATIVE_LOGIT: return std::log(mu / (1.0 - mu));
        case LINK_PROBIT:
        case LINK_CUMULATIVE_PROBIT: return -std::sqrt(2.0) * boost::math::erfc_inv(2.0 * mu);
        case LINK_LOG: return std::log(mu);
        case LINK_CLOGLOG:
        case LINK_CUMULATIVE_CLOGLOG: return std::log(-std::log(1.0 - mu));
        case LINK_LOGLOG:
        case LINK_CUMULATIVE_LOGLOG: return -std::log(-std::log(mu));
        case LINK_RECIPROCAL: return 1.0 / mu;
        case LINK_RECIPROCAL_SQUARE: return 1.0 / (mu * mu);
        case LINK_POWER: return std::pow(mu, power);
        default: return mu;
    }
}

// Component k's mean: in (0, 1) for a unit-interval family or link, positive for a
// positive family or link, else anywhere; the components apart.
inline double meanOf(const Case& c, int32_t k)
{
    const ResponseSupport support = infoOf(c)->support;
    const bool unit = unitLink(c.link) || support == SUPPORT_UNIT_INTERVAL || support == SUPPORT_OPEN_UNIT_INTERVAL ||
                      support == SUPPORT_TRIALS;
    if (unit) return 0.3 + 0.2 * (k % 3);
    return 1.0 + 1.5 * k;
}

// The scale parameter of component k (a variance, a shape, a precision, as the family
// reads it): values every family takes.
inline double scaleOf(const Case& c, int32_t k)
{
    switch (c.dist) {
        case DIST_GAMMA:
        case DIST_TRUNCATED_GAMMA: return 2.0 + 1.5 * k;
        case DIST_BETA:
        case DIST_BETA_BINOMIAL: return 5.0 + 3.0 * k;
        case DIST_NEGATIVE_BINOMIAL:
        case DIST_TRUNCATED_NEGATIVE_BINOMIAL:
        case DIST_INVERSE_GAUSSIAN: return 0.5 + 0.3 * k;
        case DIST_LOGNORMAL:
        case DIST_TRUNCATED_LOGNORMAL: return 0.3 + 0.2 * k;
        case DIST_WEIBULL:
        case DIST_TRUNCATED_WEIBULL: return 1.5 + 0.5 * k;
        case DIST_GENERALIZED_POISSON: return 1.0 + 0.2 * k;
        default: return 1.0 + 0.5 * k;
    }
}

// The rows of a case, as the CSV file holds them; a missing value is NaN.
struct Rows {
    std::vector<std::vector<double>> y;  // one column per response
    std::vector<double> x, z, g, h, w, f, n, o, c;
    int64_t count() const { return static_cast<int64_t>(x.size()); }
};

// Row i's response drawn from the family near component k's mean.
inline double drawResponse(const Case& c, int32_t k, double trials, std::mt19937_64& gen)
{
    const double mu = meanOf(c, k), scale = scaleOf(c, k);
    std::normal_distribution<double> z;
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::poisson_distribution<int> counts(mu);
    switch (infoOf(c)->support) {
        case SUPPORT_ANYWHERE: {
            const double y = mu + std::sqrt(scale) * z(gen);
            if (engIsMissing(c.lower) && engIsMissing(c.upper)) return y;
            const double lo = engIsMissing(c.lower) ? -1e300 : c.lower, hi = engIsMissing(c.upper) ? 1e300 : c.upper;
            return std::clamp(y, lo, hi);
        }
        case SUPPORT_NONNEGATIVE:
            if (infoOf(c)->response == RESPONSE_CONTINUOUS) return std::fabs(mu + std::sqrt(scale) * z(gen));
            if (c.dist == DIST_NEGATIVE_BINOMIAL) {
                std::gamma_distribution<double> rate(1.0 / scale, mu * scale);
                return std::poisson_distribution<int>(rate(gen))(gen);
            }
            return counts(gen);
        case SUPPORT_POSITIVE_COUNT: return 1.0 + counts(gen);
        case SUPPORT_UNIT_INTERVAL: return u(gen) < mu ? 1.0 : 0.0;
        case SUPPORT_OPEN_UNIT_INTERVAL: {
            std::gamma_distribution<double> a(mu * scale), b((1.0 - mu) * scale);
            const double ga = a(gen), gb = b(gen);
            return std::clamp(ga / (ga + gb), 1e-6, 1.0 - 1e-6);
        }
        case SUPPORT_TRIALS: return std::binomial_distribution<int>(static_cast<int>(trials), mu)(gen);
        case SUPPORT_UNIFORM_BOUNDS: return -3.0 + 8.0 * u(gen);
        default: {
            // Positive responses, in the window of a truncated family.
            double y = c.dist == DIST_LOGNORMAL || c.dist == DIST_TRUNCATED_LOGNORMAL
                           ? std::exp(mu + std::sqrt(scale) * z(gen))
                           : std::gamma_distribution<double>(2.0, mu / 2.0)(gen);
            if (!engIsMissing(c.lower)) y = std::max(y, c.lower);
            if (!engIsMissing(c.upper)) y = std::min(y, c.upper);
            return y;
        }
    }
}

// A response outside the family's support, for the rows of INVALID.
inline double outsideSupport(const Case& c, double trials)
{
    switch (infoOf(c)->support) {
        case SUPPORT_UNIT_INTERVAL:
        case SUPPORT_OPEN_UNIT_INTERVAL: return 1.5;
        case SUPPORT_TRIALS: return trials + 1.0;
        case SUPPORT_UNIFORM_BOUNDS: return 40.0;
        case SUPPORT_ANYWHERE: return engIsMissing(c.upper) ? MISSING_DOT : c.upper + 1.0;
        default: return -1.0;
    }
}

// The case's rows: x uniform on (-1, 1), z standard normal, g in 1..3 and h in 1..2,
// weights 0.5 to 2, frequencies 1 to 3, 1 to 6 trials, offsets log(0.5) to log(2.1),
// component bounds (known, open, out of range, missing), and each row's response drawn
// from component i mod K (a point mass's constant in every fifth row).
inline Rows makeRows(const Case& c, uint64_t seed = 3)
{
    Rows d;
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::normal_distribution<double> normal;
    const int32_t responses = categoryResponse(c) ? c.categories : 1;
    const std::vector<double> constants = constantsOf(c);
    d.y.resize(static_cast<size_t>(responses));
    for (int64_t i = 0; i < c.rows; ++i) {
        const int32_t k = static_cast<int32_t>(i % c.K);
        d.x.push_back(uniform(gen));
        // With INVALID, a mixing covariate far out in some rows: its logits overflow.
        d.z.push_back(c.has(INVALID) && i % 37 == 3 ? 1e100 : normal(gen));
        d.g.push_back(1.0 + static_cast<double>(i % 3));
        d.h.push_back(1.0 + static_cast<double>((i / 3) % 2));
        d.w.push_back(c.has(HEAVY_WEIGHTS) && i % 53 == 6 ? 1e13 : 0.5 + 0.25 * static_cast<double>(i % 7));
        d.f.push_back(1.0 + static_cast<double>(i % 3));
        // Without a trials column a binomial row has one trial.
        const bool oneTrial = !c.has(TRIALS) && !categoryResponse(c);
        const double trials = oneTrial ? 1.0 : 1.0 + static_cast<double>(i % 6);
        d.n.push_back(c.has(INVALID) && c.has(TRIALS) && i % 31 == 9 ? MISSING_DOT : trials);
        d.o.push_back(std::log(0.5 + 0.4 * static_cast<double>(i % 5)));
        const int64_t bound = i % (c.components() + 2);  // 0 and K + 1 name no component
        d.c.push_back(i % 11 == 4 ? MISSING_DOT : static_cast<double>(bound));
        if (categoryResponse(c)) {
            // Counts of the categories among 1 to 6 trials, the category drawn with
            // probabilities that lean to component k's category.
            std::vector<double> weights(static_cast<size_t>(responses), 1.0);
            weights[static_cast<size_t>(k % responses)] += 2.0;
            std::discrete_distribution<int> category(weights.begin(), weights.end());
            std::vector<double> y(static_cast<size_t>(responses), 0.0);
            for (int t = 0; t < static_cast<int>(trials); ++t) y[static_cast<size_t>(category(gen))] += 1.0;
            if (c.has(INVALID) && i % 29 == 7) y[0] = MISSING_DOT;
            if (c.has(INVALID) && i % 23 == 5) y[1] = -1.0;
            for (int32_t r = 0; r < responses; ++r) d.y[static_cast<size_t>(r)].push_back(y[static_cast<size_t>(r)]);
        } else {
            double y = drawResponse(c, k, trials, gen);
            if (!constants.empty() && i % 5 == 0) y = constants[static_cast<size_t>(i / 5) % constants.size()];
            if (c.has(INVALID) && i % 23 == 5) y = outsideSupport(c, trials);
            if (c.has(INVALID) && i % 29 == 7) y = MISSING_DOT;
            d.y[0].push_back(y);
        }
    }
    return d;
}

// The CSV text of the rows: y (or y1, y2, ...), x, z, g, h, w, f, n, o, c.
inline std::string csvText(const Rows& d)
{
    std::string text;
    for (size_t r = 0; r < d.y.size(); ++r) text += d.y.size() == 1 ? "y," : "y" + std::to_string(r + 1) + ",";
    text += "x,z,g,h,w,f,n,o,c\n";
    char field[40];
    const auto put = [&](double v, bool last) {
        if (engIsMissing(v)) field[0] = '\0';
        else std::snprintf(field, sizeof field, "%.17g", v);
        text += field;
        text += last ? '\n' : ',';
    };
    for (int64_t i = 0; i < d.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        for (const std::vector<double>& y : d.y) put(y[at], false);
        for (const std::vector<double>* column : {&d.x, &d.z, &d.g, &d.h, &d.w, &d.f, &d.n, &d.o})
            put((*column)[at], false);
        put(d.c[at], true);
    }
    return text;
}

// A data source over the rows written to path: the responses, and the weight, frequency
// and trials variables the case's shape names; g and h classification variables.
inline DataSource* openRows(const Case& c, const Rows& d, const std::string& path)
{
    FILE* out = std::fopen(path.c_str(), "w");
    if (!out) return nullptr;
    const std::string text = csvText(d);
    std::fwrite(text.data(), 1, text.size(), out);
    std::fclose(out);
    mh::DataSourceSpec spec;
    spec.path = path;
    if (d.y.size() == 1) spec.responses = {"y"};
    // Category counts with a trials variable: the counts of all categories but the last.
    const size_t counts = c.has(TRIALS) ? d.y.size() - 1 : d.y.size();
    for (size_t r = 0; d.y.size() > 1 && r < counts; ++r) spec.responses.push_back("y" + std::to_string(r + 1));
    if (c.has(WEIGHTS)) spec.weight = "w";
    if (c.has(FREQUENCIES)) spec.frequency = "f";
    if (c.has(TRIALS)) spec.trials = "n";
    spec.classVariables = {{"g", "", "", false}, {"h", "", "", false}};
    return mh::openDataSource(spec);
}

// The response statement's effects.
inline const char* effectsOf(const Case& c)
{
    return c.has(INTERCEPT_ONLY) ? "" : c.has(EFFECT_LEVELS) ? "g h" : c.has(CLASS_EFFECT) ? "x g" : "x";
}

// An instance with the case's workers over the source, holding its rows: the FitVector
// of its passes, or null (the instance, when made, is in *instance either way; the
// caller destroys it).
inline FitVector* loadCase(const Case& c, DataSource* source, Journal* parent, EngineInstance** instance)
{
    ThreadOptions threads{};
    threads.threadsGiven = 1;
    threads.threadCount = c.workers;
    threads.rowsPerBlock = c.blockRows;
    EngineOptions options{};
    options.dataSource = source;
    options.threads = &threads;
    options.flags = OPT_NO_STANDARDIZE | (c.has(EFFECT_LEVELS) ? OPT_EFFECT_ROWS : 0u);
    options.componentVariableName = c.has(KNOWN) ? "c" : nullptr;
    // A row outside a support only makes that statement invalid for it.
    if (!c.extras.empty() || c.has(INVALID)) options.observationRule = OBSRULE_DESIGN_ONLY;
    *instance = engCreateInstance(nullptr, &options, parent, nullptr);
    EngineInstance* in = *instance;
    if (!in) return nullptr;
    EngineState* state = in->state;
    // Statement names "m1", "m2", ...: each statement keeps its own.
    static const char16_t kNames[][3] = {u"m1", u"m2", u"m3", u"m4", u"m5", u"m6"};
    const std::vector<Statement> statements = statementsOf(c);
    for (size_t i = 0; i < statements.size() && i < std::size(kNames); ++i) {
        const Statement& s = statements[i];
        const bool constant = s.dist == DIST_CONSTANT;
        mh::ModelDesignSpec designSpec;
        if (!constant) designSpec.effects = effectsOf(c);
        if (s.offsets) designSpec.offset = "o";
        DesignInfo* design = mh::createModelDesign(source, designSpec);
        if (!design) return nullptr;
        ModelSpec statement = mixrows::regressionStatement(s.dist, s.link, s.K, design);
        statement.name = const_cast<char16_t*>(kNames[i]);
        statement.nameLength = 2;
        statement.linkPower = s.link == LINK_POWER ? c.power : 0.0;
        statement.constantValue = s.constant;
        statement.tDf = c.tDf;
        if (engDistribution(s.dist)->truncated) {
            statement.truncLower = s.lower;
            statement.truncUpper = s.upper;
        }
        if (s.dist == DIST_UNIFORM) {
            statement.uniformLower = engIsMissing(s.lower) ? -4.0 : s.lower;
            statement.uniformUpper = engIsMissing(s.upper) ? 6.0 : s.upper;
        }
        if (!in->ops->addModel(in, &statement)) return nullptr;
    }
    if (c.has(MIXING_COVARIATES)) {
        mh::ModelDesignSpec mixingSpec;
        mixingSpec.effects = c.mixingEffects;
        DesignInfo* mixingDesign = mh::createModelDesign(source, mixingSpec);
        const ModelSpec probability = mixrows::probabilityStatement(mixingDesign, c.mixingLink);
        if (!mixingDesign || !in->ops->addModel(in, &probability)) return nullptr;
    }
    if (!in->ops->addModel(in, nullptr)) return nullptr;  // null finalizes
    if (in->ops->readAndLevelize(in) != 0 || in->ops->summarizeData(in) != 0) return nullptr;
    engSweepDesign(in);
    const int32_t K = c.components();
    size_t at = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel && at < statements.size()) m->currentComponents = statements[at++].K;
    state->componentCount = K;
    const int32_t p = mixrows::assignParameterOffsets(state, K);
    if (engLayoutWorkerRows(state) != 0) return nullptr;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        w->components = K;
        if (engPrepareWorkerWorkspace(state, w, p) != 0 || engBuildComponentBlocks(w) != 0) return nullptr;
    }
    // The parameters described as a fit describes them, for the Hessian pass.
    if (mleDescribeParameters(state->workers[0]) != 0) return nullptr;
    FitVector* fit = tasktest::makeFitVector(state, p);
    return engDistributeObservations(in) == 0 ? fit : nullptr;
}

// The parameters of one statement's model: each block's intercept the link's predictor
// of its component's mean (a category block's a step apart per category), the slope of
// x a small step of that predictor, the other design columns smaller steps; the scales
// scaleOf.
inline void setStatementParameters(const Case& c, const EngineState* state, const ModelRecord* m, double* theta)
{
    const int32_t q = m->meanParams;
    const int32_t categories = engResponseCategories(state, m);
    const int32_t sets = m->hasEffects ? m->meanSets * categories : 0;
    const bool unit = unitLink(c.link);
    for (int32_t b = 0; b < sets; ++b) {
        const int32_t k = b / categories, j = b % categories;
        const double mu = meanOf(c, k);
        double intercept = predictorOf(c.link, c.power, mu), slope = 1.0;
        if (categoryResponse(c) || infoOf(c)->cluster) {
            intercept = c.categoryStep * (j + 1) - 0.3 * k - 0.5;
            slope = 0.3;
        } else if (unit || mu < 1.0) {
            slope = 0.5 * (predictorOf(c.link, c.power, std::min(mu + 0.08, 0.95)) -
                           predictorOf(c.link, c.power, std::max(mu - 0.08, 0.05)));
        } else if (positiveLink(c.link)) {
            slope = 0.5 * (predictorOf(c.link, c.power, 1.15 * mu) - predictorOf(c.link, c.power, 0.85 * mu));
        }
        intercept += c.interceptShift;
        slope *= c.slopeScale;
        for (int32_t t = 0; t < q; ++t)
            theta[m->meanOffset + b * q + t] = t == 0 ? intercept : t == 1 ? slope : 0.3 * slope * (t % 2 ? 1.0 : -1.0);
    }
    if (m->hasScale)
        for (int32_t k = 0; k < m->scaleSets; ++k) theta[m->scaleOffset + k] = scaleOf(c, k);
}

// Sets every parameter of the fit: each statement's (setStatementParameters), then the
// mixing logits 0.3 - 0.4 j (the first shifted by logitShift), with slope 0.5 in each
// covariate of a probability model.
inline void setParameters(const Case& c, EngineInstance* instance, FitVector* fit)
{
    const EngineState* state = instance->state;
    double* theta = fit->values;
    const std::vector<Statement> statements = statementsOf(c);
    const int32_t logits = c.components() - 1;
    size_t at = 0;
    int32_t end = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) {
            const int32_t q = m->meanParams;
            for (int32_t j = 0; j < logits; ++j)
                for (int32_t t = 0; t < q; ++t)
                    theta[m->meanOffset + j * q + t] = t == 0 ? 0.3 - 0.4 * j + (j == 0 ? c.logitShift : 0.0) : 0.5;
            continue;
        }
        if (at < statements.size()) setStatementParameters(caseOf(c, statements[at++]), state, m, theta);
        end = std::max(end, m->scaleOffset + (m->hasScale ? m->scaleSets : 0));
    }
    // Constant mixing: the logits follow every statement's parameters.
    for (int32_t j = 0; !c.has(MIXING_COVARIATES) && end + j < fit->parameterCount; ++j)
        theta[end + j] = 0.3 - 0.4 * j + (j == 0 ? c.logitShift : 0.0);
}

// The outcome of one pass: its status, objective, gradient, packed Hessian and Pearson
// statistic, and the scales of their rounding (the absolute values of the rows'
// contributions summed; known for a pass taken the general way).
struct PassResult {
    Status status = 0;
    double objective = 0.0, pearson = 0.0;
    std::vector<double> gradient, hessian;
    double objectiveScale = 0.0, pearsonScale = 0.0;
    std::vector<double> gradientScale, hessianScale;
};

// The contributions of the rows a worker took the general way, in absolute value,
// summed: one record per worker, each written by its own worker alone.
struct RowScales {
    double objective = 0.0;
    // `before` holds the workspace's objective, gradient and packed Hessian as they were
    // before the row, sized once per pass.
    std::vector<double> gradient, hessian, before;
};
inline std::vector<RowScales> g_rowScales;

// The row kernel of the general way: the engine's own, each row's contribution recorded.
// It runs for every row of every pass of the suite, in the sanitized build too: plain
// copies and loops over pointers, no growing of vectors.
inline Status recordingRowKernel(WorkerContext* w)
{
    ThreadWorkspace* ws = w->workspace;
    RowScales& s = g_rowScales[static_cast<size_t>(w->index)];
    const int32_t p = ws->parameterCount;
    const bool gradient = w->task == TASK_GRADIENT || w->task == TASK_HESSIAN;
    const int64_t h = w->task == TASK_HESSIAN ? numPackedSize(p) : 0;
    double* before = s.before.data();
    before[0] = ws->objective;
    if (gradient) std::memcpy(before + 1, ws->gradient, static_cast<size_t>(p) * sizeof(double));
    if (h) std::memcpy(before + 1 + p, ws->hessian, static_cast<size_t>(h) * sizeof(double));
    const Status status = likObservationLogLikelihood(w);
    s.objective += std::fabs(ws->objective - before[0]);
    double* g = s.gradient.data();
    for (int32_t j = 0; gradient && j < p; ++j) g[j] += std::fabs(ws->gradient[j] - before[1 + j]);
    double* hs = s.hessian.data();
    for (int64_t e = 0; e < h; ++e) hs[e] += std::fabs(ws->hessian[e] - before[1 + p + e]);
    return status;
}

// The predicted moments of the general way: the engine's own, called through another
// address, which the worker does not take rows in runs with.
inline Status momentsRowByRow(WorkerContext* w, double* observed, double* means, double* variance)
{
    return scrPredictMoments(w, observed, means, variance);
}

inline void leaveUnprepared(WorkerContext*) {}

// The kernels of the general way (see the top of this file).
inline TaskKernels generalKernels()
{
    TaskKernels kernels = engTaskKernels();
    kernels.preparePass = leaveUnprepared;
    kernels.logLikelihood = recordingRowKernel;
    kernels.predictMoments = momentsRowByRow;
    return kernels;
}

// The rows the row kernel took in the last pass of rowKernelOnly().
inline std::atomic<int64_t> g_kernelRows{0};

// The engine's own preparation of a pass without the plain row way, so that the worker's
// rows go to the row kernel wherever it plans for them and each row that ends a run
// the general way.
inline void prepareForRowKernel(WorkerContext* w)
{
    likPreparePass(w);
    w->workspace->plainRows = 0;
}

inline int64_t countingRowKernel(WorkerContext* w, const void* plan, const uint8_t* rows, int64_t count)
{
    const int64_t taken = likBlockRuns(w, plan, rows, count);
    g_kernelRows += taken;
    return taken;
}

inline TaskKernels rowKernelOnly()
{
    TaskKernels kernels = engTaskKernels();
    kernels.preparePass = prepareForRowKernel;
    kernels.runRows = countingRowKernel;
    return kernels;
}

// The ways of taking a pass's rows.
enum class Way { FIT, GENERAL, ROW_KERNEL };

// A pass of `kind` as a fit takes it, the general way, or through the row kernel alone;
// the engine's kernels are installed again after it.
inline PassResult runPass(EngineInstance* instance, const FitVector* fit, uint32_t kind, Way way)
{
    EngineState* state = instance->state;
    const int32_t p = fit->parameterCount;
    const size_t packed = static_cast<size_t>(numPackedSize(p));
    g_rowScales.assign(static_cast<size_t>(state->workerCount), RowScales{});
    for (RowScales& s : g_rowScales) {
        s.gradient.assign(static_cast<size_t>(p), 0.0);
        s.hessian.assign(packed, 0.0);
        s.before.assign(1 + static_cast<size_t>(p) + packed, 0.0);
    }
    g_kernelRows = 0;
    if (way != Way::FIT) {
        const TaskKernels kernels = way == Way::GENERAL ? generalKernels() : rowKernelOnly();
        engSetTaskKernels(&kernels);
    }
    PassResult r;
    r.status = engRunTask(instance, kind);
    engSetTaskKernels(nullptr);
    r.objective = fit->objective;
    r.pearson = state->pearsonSum;
    r.pearsonScale = std::fabs(state->pearsonSum);
    if (kind == TASK_GRADIENT || kind == TASK_HESSIAN) r.gradient.assign(fit->gradient, fit->gradient + p);
    if (kind == TASK_HESSIAN && fit->hessian) r.hessian.assign(fit->hessian, fit->hessian + packed);
    r.gradientScale.assign(static_cast<size_t>(p), 0.0);
    r.hessianScale.assign(packed, 0.0);
    for (const RowScales& s : g_rowScales) {
        r.objectiveScale += s.objective;
        for (size_t j = 0; j < r.gradientScale.size(); ++j) r.gradientScale[j] += s.gradient[j];
        for (size_t e = 0; e < packed; ++e) r.hessianScale[e] += s.hessian[e];
    }
    return r;
}

inline PassResult runPass(EngineInstance* instance, const FitVector* fit, uint32_t kind, bool general)
{
    return runPass(instance, fit, kind, general ? Way::GENERAL : Way::FIT);
}

// The pass kinds the suite compares.
inline constexpr uint32_t kPassKinds[] = {TASK_OBJECTIVE, TASK_GRADIENT, TASK_HESSIAN, TASK_PEARSON};

inline const char* passName(uint32_t kind)
{
    return kind == TASK_OBJECTIVE ? "objective" : kind == TASK_GRADIENT ? "gradient" : kind == TASK_HESSIAN ? "Hessian" : "Pearson";
}

}  // namespace passcheck
