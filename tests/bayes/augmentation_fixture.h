// Instances whose workers hold the rows of a small regression read from a CSV file (y,
// x, a frequency f, a component column c and trials n), with hand-made MCMC buffers on
// every worker: the augmentation kernels run over rows written here in the workers'
// own layout, or over the stored rows through the task engine's passes.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/state.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/record_store.h"
#include "likelihood/likelihood.h"
#include "numeric/sweep.h"
#include "random/stream.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/pass_agreement.h"
#include "tests/support/mcmc_buffers.h"
#include "tests/support/mixture_rows.h"

namespace augtest {

using mcmcbuf::kSentinel;
using mcmcbuf::WorkerBuffers;

// One row as the tests write it: the response, the regressor, the frequency, the stored
// component bound (0-based; K or more names none), the trials and the weight.
struct RowValues {
    double y;
    double x;
    double f = 1.0;
    double bound = 2147483647.0;
    double n = 1.0;
    double w = 1.0;
};

class AugmentTest : public enginetest::SourcePassTest {
protected:
    void TearDown() override
    {
        // The buffers and the Bayesian state are the test's own: the instance must not
        // release them.
        for (EngineInstance* made : instances) {
            if (!made) continue;
            made->state->bayesState = nullptr;
            for (int32_t i = 0; i < made->state->workerCount; ++i) {
                made->state->workers[i]->mcmcSums = nullptr;
                made->state->workers[i]->mcmcAlloc = nullptr;
            }
        }
        SourcePassTest::TearDown();
    }

    // Writes the rows' CSV (y, x, f, c, n, w) and opens it: f the frequency, w the
    // weight, n the trials when `trials`.
    void writeSource(const std::vector<RowValues>& rows, bool trials)
    {
        std::string text = "y,x,f,c,n,w\n";
        char line[192];
        for (const RowValues& r : rows) {
            std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g,%d,%.17g,%.17g\n", r.y, r.x, r.f,
                          static_cast<int>(r.bound < 1e9 ? r.bound + 1 : 0), r.n, r.w);
            text += line;
        }
        path = enginetest::writeCsv("augment.csv", text);
        mh::DataSourceSpec spec;
        spec.path = path;
        spec.responses = {"y"};
        spec.frequency = "f";
        spec.weight = "w";
        if (trials) spec.trials = "n";
        source = mh::openDataSource(spec);
    }

    // An instance of `workers` workers over the rows, the regression of y on x of
    // `dist` and `link` with K components, its parameters theta; each worker with its
    // buffers (blocks of `size` coefficients, a drawn list of drawnCapacity entries)
    // and the test's Bayesian state. Null when something fails.
    EngineInstance* load(const std::vector<RowValues>& rows, uint32_t dist, uint32_t link, int32_t K,
                         const std::vector<double>& theta, int32_t workers = 1, bool trials = false,
                         int32_t size = 2, int64_t drawnCapacity = 1000)
    {
        if (!source) writeSource(rows, trials);
        if (!source) return nullptr;
        EngineInstance* made = nullptr;
        FitVector* fit = mixrows::loadMixture(&made, source, parent, workers, 0, dist, link, K, nullptr, LINK_LOGIT,
                                              nullptr, 0.0, "c");
        instances.push_back(made);
        if (!fit || fit->parameterCount != static_cast<int32_t>(theta.size())) return nullptr;
        std::copy(theta.begin(), theta.end(), fit->values);
        EngineState* state = made->state;
        state->bayesState = &bayes;
        for (int32_t i = 0; i < state->workerCount; ++i) {
            WorkerContext* w = state->workers[i];
            buffers.push_back(std::make_unique<WorkerBuffers>(K, size, drawnCapacity, 4321.0 + i));
            w->mcmcSums = &buffers.back()->sums;
            w->mcmcAlloc = &buffers.back()->blocks;
        }
        return made;
    }

    // Worker 0's stored row 0 with the test's values in its slots.
    std::vector<uint8_t> storedRow(EngineInstance* in, const RowValues& v)
    {
        WorkerContext* w = in->state->workers[0];
        RecordStore* store = w->rowStore;
        int64_t address = 0, width = 0;
        store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &address, 0);
        store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_ROW_WIDTH, &width, 0);
        if (!w->singleBlock) store->ops->readBlock(store, w->rowHandle, 0);
        std::vector<uint8_t> row(reinterpret_cast<const uint8_t*>(address),
                                 reinterpret_cast<const uint8_t*>(address) + width);
        const auto put = [&](const double* slot, double value) {
            if (slot) std::memcpy(row.data() + (reinterpret_cast<const uint8_t*>(slot) - w->row), &value, sizeof value);
        };
        put(w->response, v.y);
        put(w->x + 1, v.x);
        put(w->frequency, v.f);
        put(w->componentVar, v.bound);
        put(w->trials, v.n);
        put(w->weight, v.w);
        return row;
    }

    // Runs a pass of `kind` on worker 0 over the rows given, as the task engine would:
    // its sums cleared, the prior mixing probabilities of the pass formed (or the ones
    // given), the kernel over the rows. The kernel's status.
    Status runRows(EngineInstance* in, uint32_t kind, const std::vector<RowValues>& values,
                   const std::vector<double>& priorMixing = {})
    {
        WorkerContext* w = in->state->workers[0];
        std::vector<uint8_t> rows;
        int64_t width = 0;
        for (const RowValues& v : values) {
            const std::vector<uint8_t> row = storedRow(in, v);
            width = static_cast<int64_t>(row.size());
            rows.insert(rows.end(), row.begin(), row.end());
        }
        w->task = static_cast<int32_t>(kind);
        ThreadWorkspace* ws = w->workspace;
        ws->objective = 0.0;
        for (int32_t k = 0; k < w->components; ++k) ws->logDensity[k] = ws->componentLogLik[k] = 0.0;
        bayClearMcmcSums(w);
        if (likPriorMixingProbabilities(w) != 0) return HOST_BAD_ARGUMENT;
        for (size_t k = 0; k < priorMixing.size(); ++k) ws->priorMixing[k] = priorMixing[k];
        w->rowOrdinal = 0;  // the rows given stand in for the worker's first rows
        return bayAugmentRows(w, rows.data(), static_cast<int64_t>(values.size()), width);
    }

    // Destroys the latest instance with its buffers; the source stays for the next.
    void dropInstance()
    {
        EngineInstance* made = instances.back();
        made->state->bayesState = nullptr;
        engDestroyInstance(&made);
        instances.pop_back();
        buffers.clear();
    }

    WorkerBuffers& buffersOf(int32_t worker = 0) { return *buffers[static_cast<size_t>(worker)]; }

    BayesState bayes{};
    std::vector<std::unique_ptr<WorkerBuffers>> buffers;
};

}  // namespace augtest
