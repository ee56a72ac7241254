// Instances whose workers hold the rows of a mixture regression the way a fit finds
// them: a CSV file read through our host's data source, the model statement added and
// finalized, the data read, summarized and swept, the rows laid out and distributed to
// the workers, and each worker's workspace and component blocks built for the fit's
// parameter vector. The passes then run the engine's own likelihood kernels.
//
// Parameter vector (the fit's order): per model in list order its mean parameters
// (meanParams per component, components in order), then its scale parameters (one per
// component); the probability model's logits last, meanParams each. Each parameter is
// described (worker 0's parameterInfo) as the Hessian pass reads it.
#pragma once
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/design_sweep.h"
#include "extension/extension.h"
#include "engine/instance.h"
#include "engine/models.h"
#include "engine/row_distribution.h"
#include "engine/state.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "minihost/data_source/data_source.h"
#include "tests/support/descriptors.h"
#include "tests/support/task_harness.h"

namespace mixrows {

// One response y and one regressor x per row, a weight w per row when w is not empty,
// and an offset o (a log exposure) per row when o is not empty.
struct MixtureData {
    std::vector<double> y, x, w, o;
    int64_t count() const { return static_cast<int64_t>(y.size()); }
};

// y from one of two normal regressions with unit variance: 1 + 2x for two rows in three,
// -1 - x for the third; x standard normal.
inline MixtureData makeNormalMixture(int64_t count, uint64_t seed = 1)
{
    MixtureData d;
    std::mt19937_64 generator(seed);
    std::normal_distribution<double> z;
    for (int64_t i = 0; i < count; ++i) {
        const double x = z(generator);
        d.x.push_back(x);
        d.y.push_back((i % 3 ? 1.0 + 2.0 * x : -1.0 - x) + z(generator));
    }
    return d;
}

// The events y > 0 of the normal mixture: binary responses of two probit regressions,
// Pr(y = 1) = Phi(1 + 2x) for two rows in three and Phi(-1 - x) for the third.
inline MixtureData makeProbitMixture(int64_t count, uint64_t seed = 1)
{
    MixtureData d = makeNormalMixture(count, seed);
    for (double& y : d.y) y = y > 0.0 ? 1.0 : 0.0;
    return d;
}

// Poisson counts with log means 0.2 + 0.3x, 1.2 - 0.4x and 2.4 + 0.1x, the three
// regressions taken in turn; x uniform on (-1, 1).
inline MixtureData makePoissonMixture(int64_t count, uint64_t seed = 5)
{
    constexpr double kIntercepts[3] = {0.2, 1.2, 2.4};
    constexpr double kSlopes[3] = {0.3, -0.4, 0.1};
    MixtureData d;
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int64_t i = 0; i < count; ++i) {
        const double x = uniform(generator);
        const int k = static_cast<int>(i % 3);
        std::poisson_distribution<int> counts(std::exp(kIntercepts[k] + kSlopes[k] * x));
        d.x.push_back(x);
        d.y.push_back(counts(generator));
    }
    return d;
}

// Gamma responses of shapes 2 and 3.5 with log means 0.5 + 0.3x and 1.5 - 0.4x, the two
// regressions taken in turn; x uniform on (-1, 1).
inline MixtureData makeGammaMixture(int64_t count, uint64_t seed = 7)
{
    constexpr double kIntercepts[2] = {0.5, 1.5}, kSlopes[2] = {0.3, -0.4}, kShapes[2] = {2.0, 3.5};
    MixtureData d;
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int64_t i = 0; i < count; ++i) {
        const double x = uniform(generator);
        const int k = static_cast<int>(i % 2);
        const double mean = std::exp(kIntercepts[k] + kSlopes[k] * x);
        std::gamma_distribution<double> responses(kShapes[k], mean / kShapes[k]);
        d.x.push_back(x);
        d.y.push_back(responses(generator));
    }
    return d;
}

// Writes the data as a CSV file with the columns y and x, w when weighted and o when
// the rows have offsets.
inline void writeCsv(const MixtureData& data, const std::string& path)
{
    std::ofstream out(path);
    out << "y,x" << (data.w.empty() ? "" : ",w") << (data.o.empty() ? "" : ",o") << '\n';
    char line[128];
    for (size_t i = 0; i < data.y.size(); ++i) {
        int used = std::snprintf(line, sizeof line, "%.17g,%.17g", data.y[i], data.x[i]);
        for (const std::vector<double>* column : {&data.w, &data.o})
            if (!column->empty())
                used += std::snprintf(line + used, sizeof line - static_cast<size_t>(used), ",%.17g", (*column)[i]);
        out << line << '\n';
    }
}

// A data source over a CSV file of y and x, y the response, and w the weight when
// `weighted`.
inline DataSource* openSource(const std::string& path, bool weighted = false)
{
    mh::DataSourceSpec spec;
    spec.path = path;
    spec.responses = {"y"};
    if (weighted) spec.weight = "w";
    return mh::openDataSource(spec);
}

// Rows of three category counts and x: x uniform on (-1, 1), 1 to 6 trials per row, each
// trial's category drawn with probabilities that follow x, by turns from two sets of
// generalized logits (0.4 - 0.6x, -0.3 + 0.5x and -0.5 + 0.8x, 0.3 against the last).
struct CategoryData {
    std::vector<double> y1, y2, y3, x;
    int64_t count() const { return static_cast<int64_t>(x.size()); }
};

inline CategoryData makeCategoryMixture(int64_t count, uint64_t seed = 13)
{
    CategoryData d;
    std::mt19937_64 generator(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    for (int64_t i = 0; i < count; ++i) {
        const double x = uniform(generator);
        const double e0 = std::exp(i % 2 ? 0.4 - 0.6 * x : -0.5 + 0.8 * x), e1 = std::exp(i % 2 ? -0.3 + 0.5 * x : 0.3);
        std::discrete_distribution<int> category({e0, e1, 1.0});
        double y[3] = {};
        for (int64_t t = 0; t <= i % 6; ++t) y[category(generator)] += 1.0;
        d.x.push_back(x);
        d.y1.push_back(y[0]);
        d.y2.push_back(y[1]);
        d.y3.push_back(y[2]);
    }
    return d;
}

// Writes the rows as a CSV file of y1, y2, y3 and x (y3 holding the row's total with
// `trials`) and opens a data source over it: the three counts the responses, or the
// first two with y3 the trials.
inline DataSource* openCategorySource(const CategoryData& d, const std::string& path, bool trials = false)
{
    std::ofstream out(path);
    out << "y1,y2,y3,x\n";
    char line[128];
    for (size_t i = 0; i < d.x.size(); ++i) {
        const double last = trials ? d.y1[i] + d.y2[i] + d.y3[i] : d.y3[i];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%.17g", d.y1[i], d.y2[i], last, d.x[i]);
        out << line << '\n';
    }
    out.close();
    mh::DataSourceSpec spec;
    spec.path = path;
    spec.responses = trials ? std::vector<std::string>{"y1", "y2"} : std::vector<std::string>{"y1", "y2", "y3"};
    if (trials) spec.trials = "y3";
    return mh::openDataSource(spec);
}

// The model statement: `dist` with `link` over an intercept and x, K components. A t
// statement has 5 degrees of freedom (the engine takes none without); callers that test
// other values set them on the record.
inline ModelSpec regressionStatement(uint32_t dist, uint32_t link, int32_t K, DesignInfo* design)
{
    static const char16_t kName[] = u"m";
    ModelSpec spec{};
    spec.dist = dist;
    spec.link = link;
    spec.components = K;
    spec.minComponents = spec.maxComponents = -1;
    spec.name = const_cast<char16_t*>(kName);
    spec.nameLength = 1;
    spec.design = design;
    spec.alpha = MISSING_DOT;
    spec.truncLower = spec.truncUpper = MISSING_DOT;
    spec.uniformLower = spec.uniformUpper = MISSING_DOT;
    spec.tDf = 5.0;
    return spec;
}

// Places every model's parameters in the vector and gives its length.
inline int32_t assignParameterOffsets(EngineState* state, int32_t K)
{
    int32_t position = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        m->meanOffset = position;
        if (m->spec.isProbabilityModel) {
            position += m->meanParams * (K - 1);
            m->scaleOffset = position;
            continue;
        }
        // A model of the multinomial family has a set of means per category but the last.
        position += m->hasEffects ? m->meanParams * m->meanSets * engResponseCategories(state, m) : 0;
        m->scaleOffset = position;
        position += m->hasScale ? m->scaleSets : 0;
    }
    return position;
}

// The descriptors of the parameters (worker 0's parameterInfo) for the order above, the
// one response model's blocks numbered by component.
inline void describeParameters(EngineState* state, int32_t K)
{
    ParameterDescriptor* info = state->workers[0]->workspace->parameterInfo;
    if (!info) return;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) {
            for (int32_t j = 0; j < K - 1; ++j)
                for (int32_t i = 0; i < m->meanParams; ++i) info[m->meanOffset + j * m->meanParams + i] = parameterDescriptor(j, i, PARM_MIXING);
            continue;
        }
        if (engResponseCategories(state, m) != 1) continue;  // category blocks: no Hessian to describe
        // A set shared by the components (the cluster models' means) is described once,
        // by its first component.
        for (int32_t k = 0; k < K; ++k) {
            if (m->hasEffects && k < m->meanSets)
                for (int32_t i = 0; i < m->meanParams; ++i) info[m->meanOffset + k * m->meanParams + i] = parameterDescriptor(k, i, PARM_MEAN);
            if (m->hasScale && k < m->scaleSets) info[m->scaleOffset + k] = parameterDescriptor(k, -1, PARM_SCALE);
        }
    }
}

// The probability model's statement: the generalized logits (or, for two components,
// another link) over an intercept and the effects of design.
inline ModelSpec probabilityStatement(DesignInfo* design, uint32_t link = LINK_LOGIT)
{
    static const char16_t kName[] = u"p";
    ModelSpec spec = regressionStatement(DIST_MULTINOMIAL, link, 1, design);
    spec.name = const_cast<char16_t*>(kName);
    spec.isProbabilityModel = 1;
    return spec;
}

// An instance with `workers` workers (blocks of `blockRows` rows, 0 for the engine's
// default) over `source`, holding the rows of a K-component regression of `dist` with
// `link`: the FitVector of its passes, or null (the instance, when made, is in
// *instance either way; the caller destroys it). With mixingEffects, the mixing
// probabilities have a model of those effects (e.g. "x") besides the intercept, on
// mixingLink; with offset, the regression has that variable (e.g. "o") as its offset;
// linkPower is the power of a power link; with componentVariable, that column gives rows
// their component. The regression's design has `effects`; flags are the options' (e.g.
// OPT_EFFECT_ROWS as well). With pointMass, a constant statement at *pointMass comes
// before the regression, one component more (the mixture's first), and the rows off it
// are kept.
inline FitVector* loadMixture(EngineInstance** instance, DataSource* source, Journal* parent, int32_t workers,
                              int64_t blockRows, uint32_t dist, uint32_t link, int32_t K,
                              const char* mixingEffects = nullptr, uint32_t mixingLink = LINK_LOGIT,
                              const char* offset = nullptr, double linkPower = 0.0,
                              const char* componentVariable = nullptr, const char* effects = "x",
                              uint32_t flags = OPT_NO_STANDARDIZE, const double* pointMass = nullptr)
{
    ThreadOptions threads{};
    threads.threadsGiven = 1;
    threads.threadCount = workers;
    threads.rowsPerBlock = blockRows;
    EngineOptions options{};
    options.dataSource = source;
    options.threads = &threads;
    options.flags = flags;  // OPT_NO_STANDARDIZE: rows and parameters on the data's scale
    options.componentVariableName = componentVariable;  // the column naming each row's component, if any
    // A row off the point mass only makes the constant statement invalid for it.
    if (pointMass) options.observationRule = 1;
    *instance = engCreateInstance(nullptr, &options, parent, nullptr);
    EngineInstance* in = *instance;
    if (!in) return nullptr;
    EngineState* state = in->state;
    mh::ModelDesignSpec designSpec;
    designSpec.effects = effects;
    if (offset) designSpec.offset = offset;
    DesignInfo* design = mh::createModelDesign(source, designSpec);
    if (!design) return nullptr;
    if (pointMass) {
        static const char16_t kConstantName[] = u"c";
        DesignInfo* none = mh::createModelDesign(source, mh::ModelDesignSpec{});
        ModelSpec constant = regressionStatement(DIST_CONSTANT, LINK_IDENTITY, 1, none);
        constant.name = const_cast<char16_t*>(kConstantName);
        constant.constantValue = *pointMass;
        if (!none || !in->ops->addModel(in, &constant)) return nullptr;
    }
    ModelSpec statement = regressionStatement(dist, link, K, design);
    statement.linkPower = linkPower;
    if (!in->ops->addModel(in, &statement)) return nullptr;
    if (mixingEffects) {
        mh::ModelDesignSpec mixingSpec;
        mixingSpec.effects = mixingEffects;
        DesignInfo* mixingDesign = mh::createModelDesign(source, mixingSpec);
        const ModelSpec probability = probabilityStatement(mixingDesign, mixingLink);
        if (!mixingDesign || !in->ops->addModel(in, &probability)) return nullptr;
    }
    if (!in->ops->addModel(in, nullptr)) return nullptr;  // null finalizes
    if (in->ops->readAndLevelize(in) != 0 || in->ops->summarizeData(in) != 0) return nullptr;
    engSweepDesign(in);

    const int32_t regressionComponents = K;
    if (pointMass) K += 1;
    for (ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel) m->currentComponents = m->spec.dist == DIST_CONSTANT ? 1 : regressionComponents;
    state->componentCount = K;
    const int32_t p = assignParameterOffsets(state, K);
    if (engLayoutWorkerRows(state) != 0) return nullptr;
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        w->components = K;
        if (engPrepareWorkerWorkspace(state, w, p) != 0 || engBuildComponentBlocks(w) != 0) return nullptr;
    }
    describeParameters(state, K);
    FitVector* fit = tasktest::makeFitVector(state, p);
    return engDistributeObservations(in) == 0 ? fit : nullptr;
}

// loadMixture with the FitVector's parameters set to theta, which has their number.
inline FitVector* loadMixtureAt(EngineInstance** instance, DataSource* source, Journal* parent, int32_t workers,
                                int64_t blockRows, uint32_t dist, uint32_t link, int32_t K,
                                const std::vector<double>& theta, const char* offset = nullptr,
                                const char* componentVariable = nullptr)
{
    FitVector* fit = loadMixture(instance, source, parent, workers, blockRows, dist, link, K, nullptr, LINK_LOGIT, offset,
                                 0.0, componentVariable);
    if (!fit || fit->parameterCount != static_cast<int32_t>(theta.size())) return nullptr;
    std::copy(theta.begin(), theta.end(), fit->values);
    return fit;
}

}  // namespace mixrows
