// One response model of K components on a hand-built worker, as the predicted moments
// see it: block b of component k takes its mean parameter theta[b] through an intercept
// of 1 (the category blocks of a component follow one another), component k's scale
// parameter follows all mean parameters, and the outputs are the observed responses,
// the means and the packed covariance.
#pragma once
#include <algorithm>
#include <vector>

#include "engine/distributions.h"
#include "numeric/sweep.h"
#include "scoring/scoring.h"
#include "tests/likelihood/worker_fixture.h"

namespace scrtest {

struct Predictor {
    const int K, n, categories, blockCount;
    liktest::WorkerFixture f;
    ModelRecord model;
    DesignInfo design{};
    double x[1] = {1.0};
    double weight = 1.0, trials = 0.0, total = 0.0;
    std::vector<double> scratch, response, observed, mean, covariance;

    Predictor(uint32_t code, int components, int responses = 1)
        : K(components), n(responses), categories(engDistribution(code)->categoryBlocks ? responses - 1 : 1),
          blockCount(components * categories), f(components, blockCount + components, blockCount),
          model(liktest::makeModel(code, engDistribution(code)->categoryBlocks ? LINK_LOGIT : LINK_IDENTITY)),
          scratch(static_cast<size_t>(2 * (responses + numPackedSize(responses)))), response(size_t(responses)),
          observed(size_t(responses)), mean(size_t(responses)), covariance(size_t(numPackedSize(responses)))
    {
        model.meanParams = 1;
        model.hasScale = engDistribution(code)->hasScale;
        model.currentComponents = K;
        model.spec.design = &design;
        model.spec.tDf = 5.0;
        model.spec.truncLower = MISSING_DOT;
        model.spec.truncUpper = MISSING_DOT;
        design.responseCount = n;
        f.state.responseCount = n;
        f.state.modelsHead = &model;
        f.worker.momentScratch = scratch.data();
        f.worker.response = response.data();
        for (int k = 0; k < K; ++k)
            for (int j = 0; j < categories; ++j) {
                const int b = k * categories + j;
                liktest::placeBlock(f.blocks[b], &model, &f.worker, x, 1, k, j, k, b);
                f.blocks[b].scaleOffset = blockCount + k;
            }
    }

    double& theta(int b) { return f.parameters[size_t(b)]; }
    double& scale(int k) { return f.parameters[size_t(blockCount + k)]; }
    double& pi(int k) { return f.priorMixing[size_t(k)]; }
    void useWeight() { f.worker.weight = &weight; }
    void useTrials()
    {
        model.usesTrials = 1;
        f.worker.trials = &trials;
    }
    void useTotal() { f.worker.responseTotal = &total; }

    Status predict(bool wantCovariance = true)
    {
        return scrPredictMoments(&f.worker, observed.data(), mean.data(),
                                 wantCovariance ? covariance.data() : nullptr);
    }
};

}  // namespace scrtest
