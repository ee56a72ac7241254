// One response model with K components on a hand-built worker, as the likelihood sees
// it during a pass: its blocks, its parameters with their descriptors, a probability
// model when asked for, and room for the gradient and the packed Hessian. The tests of
// the row's log likelihood and of its derivatives share it.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/tasks.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "tests/support/descriptors.h"
#include "worker_fixture.h"

namespace liktest {

// What a mixture of one response model is made of.
struct Layout {
    uint32_t dist = DIST_NORMAL;
    uint32_t link = LINK_IDENTITY;
    bool hasScale = true;
    bool sharedScale = false;
    bool sharedMeans = false;           // every component the same mean parameters (the cluster models)
    bool mixingFromParameters = false;  // else constant mixing with priorMixing as given
    uint32_t mixingLink = 0;            // a probability model of this link with z = (1, zSlope)
    double zSlope = 0.7;
    int32_t responses = 1;  // counts of a category response, without trials
    double trials = 0.0;    // a trials variable with this value when positive
    std::vector<double> design = {1.0};  // the design values of every block
    double truncLower = MISSING_DOT, truncUpper = MISSING_DOT;
};

// A mixture of the distribution with its default link, its scale when it has one, and
// mixing parameters (intercepts, or a probability model of `mixingLink` with a covariate):
// a category response of three counts, the cluster models' shared means, and 6 trials
// for the binomial cluster.
inline Layout layoutOf(uint32_t code, uint32_t mixingLink = 0)
{
    const DistributionInfo* info = engDistribution(code);
    Layout l;
    l.dist = code;
    l.link = info->defaultLink;
    l.hasScale = info->hasScale != 0;
    l.mixingFromParameters = true;
    l.mixingLink = mixingLink;
    if (info->response == RESPONSE_CATEGORY || code == DIST_MULTINOMIAL_CLUSTER) l.responses = 3;
    l.sharedMeans = info->cluster != 0;
    if (code == DIST_BINOMIAL_CLUSTER) l.trials = 6.0;
    return l;
}

// The K components of one response model with q = design.size() mean parameters per
// block. A multinomial or Dirichlet-multinomial response of R counts has R - 1 category
// blocks per component. Block i's mean parameters start at i q (at 0 for shared means),
// the first one the component's entry of `means` plus j / 4 for category j, the others
// t / 10; component k's scale parameter, sds[k]^2, follows the means (one for a shared
// scale). The mixing parameters come last: K - 1 intercepts, or with a probability
// model two parameters (intercept, slope) per logit.
struct Mixture {
    const int32_t K;
    const int32_t q, categories, blocks, meanCount, scaleCount, mixingOffset, mixingWidth, mixingCount;
    WorkerFixture f;
    ModelRecord model;
    ModelRecord probability;
    DesignInfo design{};
    VariableInfo componentVariable{};
    std::vector<double> logDensity, logJoint, relWeight, componentLogLik, posterior, scales, cluster, gradient,
        hessian, x;
    std::vector<ParameterDescriptor> descriptors;
    uint8_t valid[1] = {1};
    double z[2] = {1.0, 0.7};
    double y = 0.0, weight = 1.0, frequency = 1.0, component = 2147483647.0, trials = 0.0;
    std::vector<double> counts;

    static int32_t categoriesOf(const Layout& layout)
    {
        const bool family = layout.dist == DIST_MULTINOMIAL || layout.dist == DIST_DIRICHLET_MULTINOMIAL;
        return family ? std::max(layout.responses - 1, 1) : 1;
    }

    Mixture(const std::vector<double>& means, const std::vector<double>& sds, const std::vector<double>& pi,
            const Layout& layout = {})
        : K(static_cast<int32_t>(means.size())), q(static_cast<int32_t>(layout.design.size())),
          categories(categoriesOf(layout)), blocks(K * categories),
          meanCount((layout.sharedMeans ? categories : blocks) * q),
          scaleCount(layout.hasScale ? (layout.sharedScale ? 1 : K) : 0), mixingOffset(meanCount + scaleCount),
          mixingWidth(layout.mixingLink ? 2 : 1),
          mixingCount(layout.mixingFromParameters ? mixingWidth * (K - 1) : 0),
          f(K, mixingOffset + mixingCount, blocks), model(makeModel(layout.dist, layout.link)),
          probability(makeModel(DIST_BINARY, layout.mixingLink, 2)), logDensity(K), logJoint(K), relWeight(K),
          componentLogLik(K), posterior(K), scales(3 * blocks), cluster(2 * (K + 4) * blocks),
          gradient(mixingOffset + mixingCount), hessian(numPackedSize(mixingOffset + mixingCount)), x(layout.design),
          descriptors(mixingOffset + mixingCount), trials(layout.trials), counts(layout.responses)
    {
        f.tolerances.logZero = TOL_LOG_ZERO;
        f.tolerances.optimizerTolerance = TOL_DEFAULT;
        f.state.responseCount = layout.responses;
        f.state.constantMixing = layout.mixingFromParameters ? 0 : 1;
        if (layout.dist == DIST_BINOMIAL_CLUSTER) f.state.modelType = MTYPE_BINC;
        if (layout.dist == DIST_MULTINOMIAL_CLUSTER) f.state.modelType = MTYPE_MULC;
        design.responseCount = layout.responses;
        model.canonicalLink = (layout.dist == DIST_MULTINOMIAL && layout.link == LINK_LOGIT) ||
                              (layout.dist == DIST_POISSON && layout.link == LINK_LOG) ||
                              (layout.dist == DIST_BINOMIAL && layout.link == LINK_LOGIT) ||
                              (layout.dist == DIST_BINARY && layout.link == LINK_LOGIT);
        model.hasScale = layout.hasScale;
        model.currentComponents = K;
        model.spec.design = &design;
        model.spec.tDf = 5.0;
        model.spec.truncLower = layout.truncLower;
        model.spec.truncUpper = layout.truncUpper;
        model.spec.uniformLower = -4.0;
        model.spec.uniformUpper = 6.0;
        f.state.modelsHead = &model;
        if (layout.mixingFromParameters && layout.mixingLink) {
            probability.spec.isProbabilityModel = 1;
            probability.meanOffset = mixingOffset;
            probability.meanParams = 2;
            z[1] = layout.zSlope;
            f.worker.probX = z;
            f.state.probabilityModel = &probability;
        }
        f.worker.response = layout.responses > 1 ? counts.data() : &y;
        f.worker.weight = &weight;
        f.worker.frequency = &frequency;
        f.worker.componentVar = &component;
        if (layout.trials > 0.0) f.worker.trials = &trials;
        f.worker.valid = valid;
        f.worker.withConstants = 1;  // the full densities, constants included
        f.worker.task = TASK_OBJECTIVE;
        f.workspace.logDensity = logDensity.data();
        f.workspace.logJoint = logJoint.data();
        f.workspace.relWeight = relWeight.data();
        f.workspace.componentLogLik = componentLogLik.data();
        f.workspace.posterior = posterior.data();
        f.workspace.gradient = gradient.data();
        f.workspace.hessian = hessian.data();
        f.workspace.hessianCapacity = f.workspace.parameterCount;
        f.workspace.parameterInfo = descriptors.data();
        for (int32_t i = 0; i < blocks; ++i) {
            const int32_t k = i / categories, j = i % categories;
            const int32_t offset = (layout.sharedMeans ? j : i) * q;
            ComponentBlock& b = f.blocks[i];
            placeBlock(b, &model, &f.worker, x.data(), q, k, j, k, offset);
            b.clusterScratch = &cluster[2 * (K + 4) * i];
            b.clusterK = &cluster[2 * (K + 4) * i + K + 4];
            f.parameters[offset] = means[layout.sharedMeans ? 0 : k] + 0.25 * j;
            for (int32_t t = 0; t < q; ++t) {
                if (t > 0) f.parameters[offset + t] = 0.1 * t;
                descriptors[offset + t] = parameterDescriptor(i, t, PARM_MEAN);
            }
            f.priorMixing[k] = pi[k];
            if (!layout.hasScale) continue;
            b.scaleOffset = meanCount + (layout.sharedScale ? 0 : k);
            b.scaleScratch = &scales[3 * i];
            f.parameters[b.scaleOffset] = sds[k] * sds[k];  // the normal's scale is its variance
            descriptors[b.scaleOffset] = parameterDescriptor(i, -1, PARM_SCALE);
        }
        for (int32_t i = 0; i < mixingCount; ++i) descriptors[mixingOffset + i] = parameterDescriptor(i / mixingWidth, i % mixingWidth, PARM_MIXING);
    }

    // The records point into each other.
    Mixture(const Mixture&) = delete;
    Mixture& operator=(const Mixture&) = delete;

    Status run(int32_t task = TASK_OBJECTIVE)
    {
        f.worker.task = task;
        return likObservationLogLikelihood(&f.worker);
    }

    // The objective of the row alone at the current parameters.
    double objective()
    {
        f.workspace.objective = 0.0;
        EXPECT_EQ(run(TASK_OBJECTIVE), 0u);
        return f.workspace.objective;
    }

    // Zeroes the sums of a pass, as the worker does at its start.
    void clearSums()
    {
        f.workspace.objective = 0.0;
        std::fill(gradient.begin(), gradient.end(), 0.0);
        std::fill(hessian.begin(), hessian.end(), 0.0);
    }

    // The gradient of the row alone at the current parameters.
    std::vector<double> gradientAt()
    {
        clearSums();
        EXPECT_EQ(run(TASK_GRADIENT), 0u);
        return gradient;
    }
};

// Central differences of a vector function of the parameters, column by column: the
// step for parameter i is h max(1, |theta_i|). Column i holds d f / d theta_i.
template <typename F>
std::vector<std::vector<double>> centralDifferences(Mixture& m, double h, F f)
{
    std::vector<std::vector<double>> columns;
    for (int32_t i = 0; i < m.f.workspace.parameterCount; ++i) {
        const double theta = m.f.parameters[i];
        const double step = h * std::max(1.0, std::fabs(theta));
        m.f.parameters[i] = theta + step;
        const std::vector<double> up = f();
        m.f.parameters[i] = theta - step;
        const std::vector<double> down = f();
        m.f.parameters[i] = theta;
        std::vector<double> column(up.size());
        for (size_t a = 0; a < up.size(); ++a) column[a] = (up[a] - down[a]) / (2.0 * step);
        columns.push_back(column);
    }
    return columns;
}

}  // namespace liktest
