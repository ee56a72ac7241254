// An instance of a Bayesian fit brought to its sampler the way the driver brings it: the
// data prepared by the fit operation, then the Bayesian fit set-up and the Bayesian
// set-up; the samplers' benchmarks time the chains from there.
#pragma once
#include <memory>

#include "catalog/messages.h"
#include "engine/instance.h"
#include "engine/state.h"
#include "estimation/fit.h"
#include "host/executor.h"
#include "host/missing.h"
#include "host/options.h"
#include "mcmc/mcmc.h"
#include "minihost/minihost.h"
#include "tests/support/mixture_rows.h"

namespace benchsampler {

// An instance with the options it reads while it lives.
struct SamplerInstance {
    ThreadOptions threads{};
    BayesOptions bayes{};
    EngineOptions options{};
    EngineInstance* instance = nullptr;

    ~SamplerInstance()
    {
        if (instance) engDestroyInstance(&instance);
    }
};

// The fit operation up to its driver: the data read, summarized and swept. The fit
// set-up is taken over to end the fit there, with a status the fit passes on without
// a message; the data steps are done once the set-up is reached.
inline Status prepareData(EngineInstance* instance)
{
    static constexpr Status kStopped = msgStatus(VARNIX_INVALID_RANDSTART);
    static bool reached = false;
    reached = false;
    ExecutorOps stopAtDriver{};
    stopAtDriver.setupFit = [](EngineInstance*, int32_t) {
        reached = true;
        return kStopped;
    };
    ExecutorOps* installed = instance->state->executor;
    instance->state->executor = &stopAtDriver;
    const Status status = instance->ops->fit(instance);
    instance->state->executor = installed;
    return reached ? 0 : status;
}

// The model a chain samples: K components of `dist` with `link` over the design of
// `effects` ("" for a density) of the source's rows.
struct SamplerModel {
    DataSource* source;
    uint32_t dist;
    uint32_t link;
    int32_t K;
    const char* effects;
};

// The model's instance on `workers` workers (beside the quiet parent journal), set up
// for a chain of `burnIn` and `iterations` iterations by Metropolis or Gibbs, seed 4321,
// data and parameters on the data's scale; null when a step fails.
inline std::unique_ptr<SamplerInstance> samplerInstance(const SamplerModel& m, Journal* parent, int workers,
                                                        bool metropolis, int32_t burnIn, int32_t iterations)
{
    auto s = std::make_unique<SamplerInstance>();
    s->threads.threadsGiven = 1;
    s->threads.threadCount = workers;
    s->bayes.burnIn = burnIn;
    s->bayes.iterations = iterations;
    s->bayes.thinning = 1;
    s->bayes.mlPriorFactor = s->bayes.varianceFactor = MISSING_DOT;
    s->bayes.initialValues = INIT_DATA;
    s->bayes.useMetropolis = metropolis ? 1 : 0;
    s->options.dataSource = m.source;
    s->options.threads = &s->threads;
    s->options.bayes = &s->bayes;
    s->options.seed = 4321;
    s->options.flags = OPT_NO_STANDARDIZE;
    s->instance = engCreateInstance(nullptr, &s->options, parent, nullptr);
    if (!s->instance) return nullptr;
    mh::ModelDesignSpec design;
    design.effects = m.effects;
    DesignInfo* d = mh::createModelDesign(m.source, design);
    const ModelSpec spec = mixrows::regressionStatement(m.dist, m.link, m.K, d);
    if (!d || !s->instance->ops->addModel(s->instance, &spec) || !s->instance->ops->addModel(s->instance, nullptr))
        return nullptr;
    if (prepareData(s->instance) != 0) return nullptr;
    if (engSetupFit(s->instance, FIT_SETUP_BAYES) != 0 || engSetupBayes(s->instance) != 0) return nullptr;
    return s;
}

}  // namespace benchsampler
