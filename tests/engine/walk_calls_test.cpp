// The two walks over the data source (the summary and the storing of the rows) take
// their row calls straight from the data source when no execution override is
// installed, and through the override's slots when one is. A host sees the same calls
// in the same order either way, and the engine makes the same counts, sums and rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "engine/row_distribution.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/executor.h"
#include "numeric/sweep.h"
#include "tests/engine/intake_fixture.h"

namespace {

using enginetest::IntakeTest;

// One row call the data source received: the operation ('F'irst, 'N'ext, 'L'oad,
// 'E'xpand) and the design it was given.
struct Call {
    char op;
    const DesignInfo* design;
    bool operator==(const Call&) const = default;
};

std::vector<Call> g_calls;
const DataSourceOps* g_sourceOps = nullptr;
int g_overrideCalls = 0;

Status recordFirst(DataSource* s)
{
    g_calls.push_back({'F', nullptr});
    return g_sourceOps->firstObservation(s);
}
int32_t recordNext(DataSource* s)
{
    g_calls.push_back({'N', nullptr});
    return g_sourceOps->nextObservation(s);
}
Status recordLoad(DataSource* s, DesignInfo* d, uint64_t zero)
{
    g_calls.push_back({'L', d});
    return g_sourceOps->loadEffectValues(s, d, zero);
}
Status recordExpand(DataSource* s, DesignInfo* d, uint64_t zero1, uint64_t zero2)
{
    g_calls.push_back({'E', d});
    return g_sourceOps->expandDesignRow(s, d, zero1, zero2);
}

// An override that hands every row call on to the instance's data source, as a host's
// own override of these steps would.
DataSource* sourceOf(EngineInstance* instance) { return instance->state->options.dataSource; }
Status forwardFirst(EngineInstance* instance)
{
    ++g_overrideCalls;
    return sourceOf(instance)->ops->firstObservation(sourceOf(instance));
}
int32_t forwardNext(EngineInstance* instance)
{
    ++g_overrideCalls;
    return sourceOf(instance)->ops->nextObservation(sourceOf(instance));
}
Status forwardLoad(EngineInstance* instance, void* model)
{
    ++g_overrideCalls;
    return sourceOf(instance)->ops->loadEffectValues(sourceOf(instance), static_cast<ModelRecord*>(model)->spec.design, 0);
}
Status forwardExpand(EngineInstance* instance, void* model)
{
    ++g_overrideCalls;
    return sourceOf(instance)->ops->expandDesignRow(sourceOf(instance), static_cast<ModelRecord*>(model)->spec.design, 0, 0);
}

// The bytes of every value the walks leave behind, so that two runs compare bit for bit.
struct Outcome {
    std::vector<double> numbers;
    std::vector<uint8_t> bytes;

    void add(double v) { numbers.push_back(v); }
    void add(const double* v, int64_t n) { numbers.insert(numbers.end(), v, v + n); }
    bool operator==(const Outcome& other) const
    {
        return numbers.size() == other.numbers.size() && bytes == other.bytes &&
               std::memcmp(numbers.data(), other.numbers.data(), numbers.size() * sizeof(double)) == 0;
    }
};

class WalkCallsTest : public IntakeTest {
protected:
    void SetUp() override
    {
        IntakeTest::SetUp();
        // Missing x and y, a response outside the Poisson support, weights of 0 and
        // missing, frequencies truncated, 0 and missing, component numbers in and out.
        useWeightedRows({
            {1, 0.5, 1, 1, 1},   {2, 1.5, 2, 2.7, 2},           {0, 2.5, 1, 1, 3},   {3, 3.5, 0.5, 3, 0},
            {-1, 1.0, 1, 1, 1},  {4, MISSING_DOT, 1, 1, 1},     {5, 2.0, 1, 1, MISSING_DOT},
            {6, 4.0, 1, 1.9, 2}, {7, 0.1, 3, 1, 1},             {8, 0.2, 0, 1, 2},   {9, 0.3, MISSING_DOT, 1, 1},
            {2, 0.7, 1, 0, 1},   {3, 0.9, 1, MISSING_DOT, 2},   {MISSING_DOT, 1.1, 1, 1, 1},
            {4, 1.3, 1.5, 4.2, 2}, {5, 1.7, 1, 1, 1},
        });

        // Every row call the source receives is recorded.
        g_sourceOps = source->ops;
        recording = *source->ops;
        recording.firstObservation = recordFirst;
        recording.nextObservation = recordNext;
        recording.loadEffectValues = recordLoad;
        recording.expandDesignRow = recordExpand;
        source->ops = &recording;
        forwarding.firstObservation = forwardFirst;
        forwarding.nextObservation = forwardNext;
        forwarding.loadEffectValues = forwardLoad;
        forwarding.expandDesignRow = forwardExpand;
    }
    void TearDown() override
    {
        if (source) source->ops = const_cast<DataSourceOps*>(g_sourceOps);
        IntakeTest::TearDown();
    }

    // Summarizes a Poisson regression on x and stores its rows, centred and scaled, with
    // `workers` workers, the override installed or not; then summarizes again, a walk
    // started over. Every counter, sum and stored byte, with the calls.
    Outcome run(int32_t workers, bool overridden, std::vector<Call>* calls)
    {
        Outcome out;
        g_calls.clear();
        g_overrideCalls = 0;
        useWorkers(workers, 2);
        EXPECT_NE(create(), nullptr);
        if (!instance) return out;
        ModelSpec spec = modelSpec(u"m", DIST_POISSON, design("x"), 2);
        ModelRecord* poisson = add(spec);
        EXPECT_NE(poisson, nullptr);
        EXPECT_NE(finalize(), nullptr);
        EXPECT_EQ(read(), 0u);
        if (overridden) state()->executor = &forwarding;
        // Counted by hand: the rows with a missing x or y, a weight of 0 or missing, or a
        // frequency of 0 or missing are dropped; y = -1 only leaves the model invalid.
        constexpr int64_t kUsed = 10;
        constexpr double kFrequencyUsed = 16;  // 1 + 2 + 1 + 3 + 1 + 1 + 1 + 1 + 4 + 1
        double centres[] = {0.25, 1.5};
        double scales[] = {3.0, 0.7};
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(summarize(), 0u);
            EXPECT_EQ(state()->nUsed, kUsed);
            EXPECT_EQ(state()->frequencyUsed, kFrequencyUsed);
            for (ModelRecord* m = state()->modelsHead; m; m = m->next) m->meanParams = m->spec.design->columnCount;
            poisson->centres = centres;
            poisson->scales = scales;
            EXPECT_EQ(engLayoutWorkerRows(state()), 0u);
            for (int32_t i = 0; i < state()->workerCount; ++i) state()->workers[i]->components = 2;
            EXPECT_EQ(engDistributeObservations(instance), 0u);
            poisson->centres = poisson->scales = nullptr;
            collect(&out);
        }
        EXPECT_EQ(g_overrideCalls > 0, overridden);
        state()->executor = nullptr;
        *calls = g_calls;
        destroy();
        return out;
    }

    void collect(Outcome* out) const
    {
        const EngineState* s = state();
        out->add(static_cast<double>(s->nRead));
        out->add(static_cast<double>(s->nUsed));
        out->add(s->frequencyRead);
        out->add(s->frequencyUsed);
        if (s->observationUse) out->bytes.insert(out->bytes.end(), s->observationUse, s->observationUse + s->observationUseCount);
        for (const ModelRecord* m = s->modelsHead; m; m = m->next) {
            out->add(m->nValid);
            out->add(m->freqValid);
            out->add(m->freqRead);
            out->add(m->logLikConstant);
            out->add(m->crossProducts, numPackedSize(m->crossDim));
            if (m->columnSums) out->add(m->columnSums, 2 * int64_t{m->spec.design->columnCount});
            const ResponseSummary& r = m->summary[0];
            for (double v : {r.weightTotal, r.weightedSum, r.weightedSquares, r.minimum, r.maximum}) out->add(v);
        }
        // An override gives each worker a quota of its own: the rows compare in the
        // order stored, over all the workers.
        int64_t rows = 0;
        double frequencies = 0;
        int32_t largestBound = 0;
        for (int32_t i = 0; i < s->workerCount; ++i) {
            WorkerContext* w = s->workers[i];
            rows += w->rowsStored;
            frequencies += w->freqStored;
            if (w->rowsStored > 0) largestBound = std::max(largestBound, w->maxKnownComponent);
            for (const auto& row : storedRows(w)) out->bytes.insert(out->bytes.end(), row.begin(), row.end());
        }
        out->add(static_cast<double>(rows));
        out->add(frequencies);
        out->add(static_cast<double>(largestBound));
    }

    DataSourceOps recording{};
    ExecutorOps forwarding{};
};

TEST_F(WalkCallsTest, StraightAndOverriddenWalksCallTheSourceAlikeAndAgree)
{
    for (const int32_t workers : {1, 4}) {
        SCOPED_TRACE(workers);
        std::vector<Call> straightCalls, overriddenCalls;
        const Outcome straight = run(workers, false, &straightCalls);
        const Outcome overridden = run(workers, true, &overriddenCalls);
        EXPECT_TRUE(straight == overridden);
        // The designs differ between the two instances (the probability model's is made
        // anew); the calls compare by operation and by the design's place in the run.
        auto shape = [](const std::vector<Call>& calls) {
            std::vector<const DesignInfo*> seen;
            std::string out;
            for (const Call& c : calls) {
                out += c.op;
                if (!c.design) continue;
                auto at = std::find(seen.begin(), seen.end(), c.design);
                if (at == seen.end()) at = seen.insert(seen.end(), c.design);
                out += static_cast<char>('0' + (at - seen.begin()));
            }
            return out;
        };
        EXPECT_EQ(shape(straightCalls), shape(overriddenCalls));
        // Two summaries and one store (the rows stored stay for the second), each a walk
        // from the first observation over the 16 observations and the end.
        EXPECT_EQ(std::count(straightCalls.begin(), straightCalls.end(), Call{'F', nullptr}), 3);
        EXPECT_EQ(std::count(straightCalls.begin(), straightCalls.end(), Call{'N', nullptr}), 3 * 17);
    }
}

}  // namespace
