// An instance of the engine with a hand-made fit around it for the priors' set-ups: one
// response model whose components own the ComponentBlocks, worker 0 with its parameter
// descriptors, its ParameterPrior array and its coefficient blocks, the Bayesian
// options and state. The journal's lines are read back by message number and text.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/data_source.h"
#include "host/missing.h"
#include "host/options.h"
#include "numeric/sweep.h"
#include "tests/engine/engine_fixture.h"

namespace priortest {

// The tests set this value beside ordinary NaNs in one table and tell the two apart with
// engIsMissing, not by comparing.
inline constexpr double M = MISSING_DOT;

// A journal line: the message number (0 for a printed text) and the text as issued.
struct Line {
    int32_t severity;
    uint32_t message;
    std::string text;
};

// One parameter of the hand-made vector: its component block and kind.
struct Param {
    int32_t component;
    int32_t kind;
};

// The engine state points straight at this object's members, so they must outlive every engine
// call in a test. SetUp lends the options, model, Bayesian state and response; layout() adds
// worker 0 and its arrays, and a test that needs no worker can leave it out. TearDown takes all of
// it back.
class PriorTest : public enginetest::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ASSERT_NE(create(), nullptr);
        EngineState* s = state();
        // Taken before anything below is overwritten. The values fill Saved by position, so this
        // list and the struct's fields must keep the same order. The workers and the component
        // count are saved here although only layout() changes them.
        saved = {s->options.bayes, s->modelsHead, s->workers, s->bayesState, s->covariance,
                 s->componentCount, s->responseVariable, s->trialsVariable, s->eventLevel, s->dataScaleMeans};
        bayes.varianceFactor = M;
        bayes.mlPriorFactor = M;
        model.spec.dist = DIST_NORMAL;
        model.summary = &summary;
        // No response has been seen yet; summarize() leaves the same two values when it is given
        // no data.
        summary.minimum = summary.maximum = M;
        s->options.bayes = &bayes;
        s->modelsHead = &model;
        s->bayesState = &bayesState;
        s->covariance = nullptr;
        s->responseVariable = &response;
        s->trialsVariable = nullptr;
        s->eventLevel = -1;
        s->dataScaleMeans = 0;
        // Read from the instance so that tests can place values on either side of the engine's own
        // threshold, such as epsilon / 2.
        epsilon = s->options.tolerances->epsilon;
        // Comes last, so that a test reads only the lines issued after the set-up.
        mh::clearJournal(parent);
    }

    void TearDown() override
    {
        // A failed assertion in SetUp still leads here, possibly with no instance to restore.
        if (instance) {
            EngineState* s = state();
            // Restored before the base class tears down, so that it meets the instance's own
            // pointers and not addresses inside this fixture.
            s->options.bayes = saved.bayes;
            s->modelsHead = saved.modelsHead;
            s->workers = saved.workers;
            s->bayesState = saved.bayesState;
            s->covariance = saved.covariance;
            s->componentCount = saved.componentCount;
            s->responseVariable = saved.responseVariable;
            s->trialsVariable = saved.trialsVariable;
            s->eventLevel = saved.eventLevel;
            s->dataScaleMeans = saved.dataScaleMeans;
        }
        EngineTest::TearDown();
    }

    // The fit: K components, the parameters in order, and each component's block of
    // coefficients (size and first mean parameter; size 0 for none). Every prior
    // starts as none; the parameter vector holds 10 + its index.
    void layout(int32_t K, const std::vector<Param>& params, const std::vector<int32_t>& sizes = {},
                const std::vector<int32_t>& offsets = {})
    {
        const size_t p = params.size();
        info.assign(p, ParameterDescriptor{});
        priors.assign(p, ParameterPrior{PRIOR_NONE, 0, M, M, M, M});
        parameters.assign(p, 0.0);
        for (size_t i = 0; i < p; ++i) {
            info[i].component = params[i].component;
            info[i].kind = params[i].kind;
            info[i].number = static_cast<int32_t>(i);
            // Distinct values, 10, 11, 12 and so on, make a mix-up of indices visible.
            parameters[i] = 10.0 + static_cast<double>(i);
        }
        // The arrays get their full size before their addresses are handed out below. Resizing one
        // later could leave the workspace or the coefficient blocks with a dangling pointer;
        // calling layout() again renews them all.
        blocks.assign(static_cast<size_t>(K), ComponentBlock{});
        blockSizes.assign(static_cast<size_t>(K), 0);
        means.assign(static_cast<size_t>(K), {});
        covariances.assign(static_cast<size_t>(K), {});
        meanPointers.assign(static_cast<size_t>(K), nullptr);
        covariancePointers.assign(static_cast<size_t>(K), nullptr);
        for (int32_t k = 0; k < K; ++k) {
            const auto at = static_cast<size_t>(k);
            blocks[at].model = &model;
            blocks[at].component = k;
            // Both lists may be shorter than K. With K = 3, sizes {2} and no offsets, component 0
            // has two coefficients, components 1 and 2 have none, and each offset is 0.
            blocks[at].meanOffset = at < offsets.size() ? offsets[at] : 0;
            const int32_t n = at < sizes.size() ? sizes[at] : 0;
            blockSizes[at] = n;
            // A component without coefficients keeps null in both pointer arrays.
            if (n == 0) continue;
            // The filler -99 shows which entries the engine did not write.
            means[at].assign(static_cast<size_t>(n), -99.0);
            covariances[at].assign(static_cast<size_t>(numPackedSize(n)), -99.0);
            meanPointers[at] = means[at].data();
            covariancePointers[at] = covariances[at].data();
        }
        ws = ThreadWorkspace{};
        ws.parameterCount = static_cast<int32_t>(p);
        ws.parameters = parameters.data();
        ws.blocks = blocks.data();
        ws.blockCount = K;
        ws.parameterInfo = info.data();
        sums = McmcWorkerState{};
        sums.priors = priors.data();
        coefficients = McmcComponentBlocks{};
        coefficients.blockSizes = blockSizes.data();
        coefficients.priorMeans = meanPointers.data();
        // The fixture's covariances and the engine's priorPrecisions are the same storage, which
        // diagonal() reads back.
        coefficients.priorPrecisions = covariancePointers.data();
        worker = WorkerContext{};
        worker.workspace = &ws;
        worker.mcmcSums = &sums;
        worker.mcmcAlloc = &coefficients;
        worker.state = state();
        // The list has a single slot, so only worker 0 may be used.
        workerList[0] = &worker;
        state()->workers = workerList;
        state()->componentCount = K;
        int32_t meanCount = 0, scaleCount = 0;
        for (const Param& q : params) {
            // Each comparison adds 0 or 1: two means and one scale give 2 and 1, and a parameter
            // of another kind enters neither count.
            meanCount += q.kind == PARM_MEAN;
            scaleCount += q.kind == PARM_SCALE;
        }
        model.meanSets = meanCount;
        model.scaleSets = scaleCount;
    }

    // The response summary of weighted values y (weights w).
    void summarize(const std::vector<double>& y, const std::vector<double>& w)
    {
        // Starting afresh lets a second call replace the first. For y = {1, 3} and w = {2, 1} the
        // squares come to 11, the sum to 5 and the total to 3.
        summary.weightedSquares = summary.weightedSum = summary.weightTotal = 0.0;
        summary.minimum = summary.maximum = M;
        // w must have at least as many elements as y.
        for (size_t i = 0; i < y.size(); ++i) {
            summary.weightedSquares += w[i] * y[i] * y[i];
            summary.weightedSum += w[i] * y[i];
            summary.weightTotal += w[i];
            // The first value is taken without relying on a comparison with the missing start.
            // Weights play no part in the extremes, so a value of weight 0 still counts.
            if (i == 0 || y[i] < summary.minimum) summary.minimum = y[i];
            if (i == 0 || y[i] > summary.maximum) summary.maximum = y[i];
        }
    }

    std::vector<Line> lines() const
    {
        std::vector<Line> out;
        // Subtracting the status of message 0 leaves the bare message number; a status of 0 is
        // kept apart so that the unsigned difference cannot wrap.
        for (const auto& l : parentLines())
            out.push_back({l.severity, l.status != 0 ? l.status - msgStatus(0) : 0u, l.text});
        return out;
    }

    // The notes of message 65, by their text after the severity label.
    std::vector<std::string> invalidNotes() const
    {
        std::vector<std::string> out;
        for (const Line& l : lines()) {
            if (l.message != VARNIX_INVALID_PRIORPARMS) continue;
            // A wrong severity fails the test, but the note is still returned.
            EXPECT_EQ(l.severity, SEV_NOTE);
            const std::string label = "NOTE: ";
            // The label is cut only where the text begins with it; other text is returned whole.
            out.push_back(l.text.rfind(label, 0) == 0 ? l.text.substr(label.size()) : l.text);
        }
        return out;
    }

    // The values come as text because the note prints a missing one as a dot.
    static std::string invalidText(const std::string& p1, const std::string& p2, const std::string& name)
    {
        return "The parameter values (" + p1 + ", " + p2 + ") are not appropriate for the " + name +
               " distribution. The default values are substituted for invalid parameters.";
    }

    // Passing 0 counts the printed texts.
    int countOf(uint32_t message) const
    {
        int n = 0;
        for (const Line& l : lines()) n += l.message == message;
        return n;
    }

    // Component k needs more than i coefficients; one of size 0 has no storage to read.
    double diagonal(int32_t k, int64_t i) const { return covariances[static_cast<size_t>(k)][numPackedIndex(i, i)]; }

    struct Saved {
        BayesOptions* bayes;
        ModelRecord* modelsHead;
        WorkerContext** workers;
        BayesState* bayesState;
        double* covariance;
        int32_t componentCount;
        VariableInfo* responseVariable;
        VariableInfo* trialsVariable;
        int32_t eventLevel;
        uint8_t dataScaleMeans;
    } saved{};

    double epsilon = 0.0;
    BayesOptions bayes{};
    BayesState bayesState{};
    ModelRecord model{};
    ResponseSummary summary{};
    VariableInfo response{};
    VariableInfo trials{};
    std::vector<ParameterDescriptor> info;
    std::vector<ParameterPrior> priors;
    std::vector<double> parameters;
    std::vector<ComponentBlock> blocks;
    std::vector<int32_t> blockSizes;
    std::vector<std::vector<double>> means, covariances;
    std::vector<double*> meanPointers, covariancePointers;
    ThreadWorkspace ws{};
    McmcWorkerState sums{};
    McmcComponentBlocks coefficients{};
    WorkerContext worker{};
    WorkerContext* workerList[1] = {nullptr};
};

}  // namespace priortest
