// The two walks over the data source (the summary and the storing of the rows) read
// blocks of rows straight from a data source that reads them, split among threads;
// they take their row calls straight from a source that does not, and through the
// override's slots when one is installed. A host sees the same row calls in the same
// order either way, and the engine makes the same counts, sums and rows, bit for bit,
// whatever the walk and the number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <new>
#include <thread>
#include <vector>

#include "catalog/messages.h"
#include "engine/data_access.h"
#include "engine/row_distribution.h"
#include "engine/status_codes.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/executor.h"
#include "numeric/sweep.h"
#include "tests/engine/intake_fixture.h"

namespace {

using enginetest::IntakeTest;
using enginetest::WeightedRow;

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
int64_t g_failBlocksFrom = -1;  // a block read from this observation on fails; -1: none

Status failingReadRows(DataSource* s, RowBlock* block)
{
    if (g_failBlocksFrom >= 0 && block && block->first + block->count > g_failBlocksFrom) return HOST_NOT_AVAILABLE;
    return g_sourceOps->readRows(s, block);
}

// A record store whose writes fail after a number of rows (for every store given it).
RecordStoreOps g_failingStoreOps{};
const RecordStoreOps* g_storeOps = nullptr;
std::atomic<int64_t> g_writesLeft{0};
Status failingWrite(RecordStore* store, RecordHandle* handle, const void* row)
{
    if (g_writesLeft-- <= 0) return HOST_NO_MEMORY;
    return g_storeOps->writeRow(store, handle, row);
}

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
    // Where two outcomes first differ: "number N" or "byte N", or "" when they agree.
    std::string firstDifference(const Outcome& other) const
    {
        for (size_t i = 0; i < std::min(numbers.size(), other.numbers.size()); ++i)
            if (std::memcmp(&numbers[i], &other.numbers[i], sizeof(double)) != 0)
                return "number " + std::to_string(i) + ": " + std::to_string(numbers[i]) + " " +
                       std::to_string(other.numbers[i]);
        if (numbers.size() != other.numbers.size()) return "the count of numbers";
        for (size_t i = 0; i < std::min(bytes.size(), other.bytes.size()); ++i)
            if (bytes[i] != other.bytes[i]) return "byte " + std::to_string(i);
        return bytes.size() == other.bytes.size() ? "" : "the count of bytes";
    }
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

        recordCalls();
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

    // Every row call the data source receives is recorded from now on.
    void recordCalls()
    {
        g_sourceOps = source->ops;
        recording = *source->ops;
        recording.firstObservation = recordFirst;
        recording.nextObservation = recordNext;
        recording.loadEffectValues = recordLoad;
        recording.expandDesignRow = recordExpand;
        source->ops = &recording;
    }

    // How the walks reach the rows.
    enum class Walk { BLOCKS, ROWS, OVERRIDDEN };

    // Summarizes a Poisson regression on x and stores its rows, centred and scaled, with
    // `workers` workers, walking as `walk` says; then summarizes again, a walk started
    // over. Every counter, sum and stored byte, with the calls.
    Outcome run(int32_t workers, Walk walk, std::vector<Call>* calls, int64_t used = 10, double frequencyUsed = 16)
    {
        const bool overridden = walk == Walk::OVERRIDDEN;
        recording.readRows = walk == Walk::ROWS ? nullptr : g_sourceOps->readRows;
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
        // Counted by hand for the fixture's rows: the rows with a missing x or y, a
        // weight of 0 or missing, or a frequency of 0 or missing are dropped; y = -1 only
        // leaves the model invalid. 10 used, 1 + 2 + 1 + 3 + 1 + 1 + 1 + 1 + 4 + 1 = 16
        // frequencies.
        double centres[] = {0.25, 1.5};
        double scales[] = {3.0, 0.7};
        for (int pass = 0; pass < 2; ++pass) {
            EXPECT_EQ(summarize(), 0u);
            EXPECT_EQ(state()->nUsed, used);
            EXPECT_EQ(state()->frequencyUsed, frequencyUsed);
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
        std::vector<Call> blockCalls, straightCalls, overriddenCalls;
        const Outcome blocks = run(workers, Walk::BLOCKS, &blockCalls);
        const Outcome straight = run(workers, Walk::ROWS, &straightCalls);
        const Outcome overridden = run(workers, Walk::OVERRIDDEN, &overriddenCalls);
        EXPECT_EQ(straight.firstDifference(overridden), "");
        EXPECT_EQ(blocks.firstDifference(straight), "");
        EXPECT_TRUE(blockCalls.empty());  // no row calls: every row came in a block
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

// A block of rows comes straight from a source that reads blocks; a source without the
// operation, or an installed override, leaves the walks to the row calls.
TEST_F(WalkCallsTest, BlocksOfRowsComeOnlyStraightFromASourceThatReadsThem)
{
    useWorkers(1, 2);
    ASSERT_NE(create(), nullptr);
    DesignInfo* d = design("x");
    ASSERT_NE(add(modelSpec(u"m", DIST_POISSON, d, 2)), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(read(), 0u);
    // Rows 1..3 of the table: (1, x, y) row by row.
    double rows[9] = {};
    uint32_t status[3] = {};
    RowBlockDesign part{d, rows, status, 0};
    RowBlock block{1, 3, 0, 1, nullptr, nullptr, nullptr, &part};
    ASSERT_EQ(engReadRows(instance, &block), 0u);
    const double expected[9] = {1, 1.5, 2, 1, 2.5, 0, 1, 3.5, 3};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(rows[i], expected[i]) << i;
    state()->executor = &forwarding;
    EXPECT_EQ(engReadRows(instance, &block), HOST_NO_OPERATION);
    state()->executor = nullptr;
    recording.readRows = nullptr;
    EXPECT_EQ(engReadRows(instance, &block), HOST_NO_OPERATION);
    destroy();
}

// Rows enough for two stretches of the summary (65536 observations, then the rest)
// and several blocks of every worker's share, the last ones ragged: missing y and x,
// responses outside the Poisson support, weights of 0 and missing, frequencies of 0,
// missing and 2.7.
constexpr int64_t kManyRows = 70000;

WeightedRow manyRow(int64_t i)
{
    WeightedRow r{};
    r.y = i % 13 == 5 ? MISSING_DOT : i % 17 == 3 ? -1.0 : static_cast<double>((i * 7) % 11);
    r.x = i % 19 == 7 ? MISSING_DOT : static_cast<double>((i * 37) % 101) / 10.0 - 5.0;
    r.w = i % 23 == 1 ? 0.0 : i % 29 == 2 ? MISSING_DOT : 0.5 + static_cast<double>(i % 4) * 0.25;
    r.f = i % 31 == 4 ? 0.0 : i % 37 == 5 ? MISSING_DOT : i % 3 == 0 ? 2.7 : 1.0;
    r.c = static_cast<double>(i % 4);
    return r;
}

class ManyRowsTest : public WalkCallsTest {
protected:
    void SetUp() override
    {
        WalkCallsTest::SetUp();
        std::vector<WeightedRow> rows;
        for (int64_t i = 0; i < kManyRows; ++i) rows.push_back(manyRow(i));
        if (source) source->ops = const_cast<DataSourceOps*>(g_sourceOps);
        useWeightedRows(rows);
        recordCalls();
        // Counted and summed here, in long double, by the rules the fixture's rows
        // follow: used when x, y, a positive weight and a frequency of at least 1 are
        // there; the Poisson model is valid for y >= 0, where h = w trunc(f).
        for (int64_t i = 0; i < kManyRows; ++i) {
            const WeightedRow r = manyRow(i);
            if (engIsMissing(r.y) || engIsMissing(r.x) || engIsMissing(r.w) || !(r.w > 0) || engIsMissing(r.f) ||
                r.f < 1)
                continue;
            ++used;
            frequencyUsed += std::trunc(r.f);
            if (r.y < 0) {
                ++outsideSupport;
                continue;
            }
            const long double h = static_cast<long double>(r.w) * std::trunc(r.f);
            const long double v[3] = {1.0L, r.x, r.y};
            for (int a = 0; a < 3; ++a)
                for (int b = 0; b <= a; ++b) cross[a][b] += h * v[a] * v[b];
            logLikConstant -= h * std::lgamma(static_cast<long double>(r.y) + 1.0L);
        }
    }

    // Lays out the workers' rows of the summarized models (two components) and gives
    // every worker a row store.
    void giveWorkersStores()
    {
        for (ModelRecord* m = state()->modelsHead; m; m = m->next) m->meanParams = m->spec.design->columnCount;
        ASSERT_EQ(engLayoutWorkerRows(state()), 0u);
        ExtensionHeader* corvel = state()->recordStoreExtension;
        ASSERT_NE(corvel, nullptr);
        for (int32_t i = 0; i < state()->workerCount; ++i) {
            WorkerContext* w = state()->workers[i];
            w->components = 2;
            if (!w->rowStore) w->rowStore = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
            ASSERT_NE(w->rowStore, nullptr);
        }
    }

    int64_t used = 0;
    int64_t outsideSupport = 0;  // rows that would be used but for y < 0
    double frequencyUsed = 0;
    long double cross[3][3] = {};
    long double logLikConstant = 0;
};

// Every count, sum, use byte and stored row is the same, bit for bit, on 1, 2, 3 and 8
// threads, walking blocks or the rows one by one; the sums are those computed here.
TEST_F(ManyRowsTest, SummaryAndRowsAreTheSameWhateverTheThreads)
{
    std::vector<Call> calls;
    const Outcome rows = run(1, Walk::ROWS, &calls, used, frequencyUsed);
    for (const int32_t workers : {1, 2, 3, 8}) {
        SCOPED_TRACE(workers);
        const Outcome blocks = run(workers, Walk::BLOCKS, &calls, used, frequencyUsed);
        EXPECT_EQ(blocks.firstDifference(rows), "");
        EXPECT_TRUE(calls.empty());
    }
    // The sums of the model, against the ones made here.
    useWorkers(3, 100);
    ASSERT_NE(create(), nullptr);
    ModelRecord* poisson = add(modelSpec(u"m", DIST_POISSON, design("x"), 2));
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(read(), 0u);
    ASSERT_EQ(summarize(), 0u);
    EXPECT_EQ(state()->nRead, static_cast<uint64_t>(kManyRows));
    for (int a = 0; a < 3; ++a)
        for (int b = 0; b <= a; ++b)
            EXPECT_NEAR(poisson->crossProducts[numPackedIndex(a, b)], static_cast<double>(cross[a][b]),
                        1e-12 * std::fabs(static_cast<double>(cross[a][b])))
                << a << " " << b;
    EXPECT_NEAR(poisson->logLikConstant, static_cast<double>(logLikConstant), 1e-12 * std::fabs(static_cast<double>(logLikConstant)));
    EXPECT_NEAR(poisson->summary[0].weightTotal, static_cast<double>(cross[0][0]), 1e-12 * static_cast<double>(cross[0][0]));
    EXPECT_NEAR(poisson->summary[0].weightedSum, static_cast<double>(cross[2][0]), 1e-12 * static_cast<double>(cross[2][0]));
    EXPECT_EQ(poisson->supportDropped, 0.0);  // this rule keeps them, the model invalid there
    destroy();

    // Under the rule that drops a row outside a model's support, those rows are counted
    // against the model, and only those (not the rows of a missing value, weight or
    // frequency), in every stretch: on three threads walking blocks, and row by row.
    options.observationRule = OBSRULE_ANY_OUTSIDE;
    for (const Walk walk : {Walk::BLOCKS, Walk::ROWS}) {
        SCOPED_TRACE(walk == Walk::BLOCKS ? "blocks" : "rows");
        recording.readRows = walk == Walk::ROWS ? nullptr : g_sourceOps->readRows;
        useWorkers(walk == Walk::ROWS ? 1 : 3, 100);
        ASSERT_NE(create(), nullptr);
        ModelRecord* dropping = add(modelSpec(u"m", DIST_POISSON, design("x"), 2));
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(read(), 0u);
        ASSERT_EQ(summarize(), 0u);
        EXPECT_EQ(state()->nUsed, used - outsideSupport);
        EXPECT_EQ(dropping->supportDropped, static_cast<double>(outsideSupport));
        destroy();
    }
}

// A block the source fails to read ends the summary with the read's message; a row
// write that fails on one worker while the others write ends the store pass with its
// status. Either way every thread has ended when the call returns; the store pass then
// stores every used row when run again, and the instance is reset and destroyed cleanly
// after it.
TEST_F(ManyRowsTest, FailuresInTheMiddleOfAWalkEndItCleanly)
{
    useWorkers(4, 100);
    ASSERT_NE(create(), nullptr);
    ASSERT_NE(add(modelSpec(u"m", DIST_POISSON, design("x"), 2)), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(read(), 0u);
    recording.readRows = failingReadRows;
    g_failBlocksFrom = 40000;
    EXPECT_EQ(summarize(), msgStatus(VARNIX_DATAREADFAILED));
    EXPECT_EQ(state()->runFlags & RUN_SUMMARIZED, 0u);
    g_failBlocksFrom = -1;
    ASSERT_EQ(summarize(), 0u);

    giveWorkersStores();
    for (int32_t i = 0; i < state()->workerCount; ++i) {
        WorkerContext* w = state()->workers[i];
        g_storeOps = w->rowStore->ops;
        g_failingStoreOps = *w->rowStore->ops;
        g_failingStoreOps.writeRow = failingWrite;
        w->rowStore->ops = &g_failingStoreOps;
    }
    g_writesLeft = used / 2;
    EXPECT_EQ(engDistributeObservations(instance), HOST_NO_MEMORY);
    for (int32_t i = 0; i < state()->workerCount; ++i) state()->workers[i]->rowStore->ops = const_cast<RecordStoreOps*>(g_storeOps);
    // The walk again, every write let through: no share's failure stays behind, and each
    // used observation is stored once.
    EXPECT_EQ(engDistributeObservations(instance), 0u);
    int64_t stored = 0;
    for (int32_t i = 0; i < state()->workerCount; ++i) stored += state()->workers[i]->rowsStored;
    EXPECT_EQ(stored, used);
    EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    destroy();
}

// A source whose block read throws std::bad_alloc once, on a walk thread of the kind
// the case names, while the other kind reads; every read counts itself while inside,
// so that a share left running past the call's return would be seen.
std::thread::id g_callingThread;
bool g_throwOnCallingThread = false;
std::atomic<int> g_thrown{0};  // reads that reached the throwing branch; the first throws
std::atomic<int> g_readsInside{0};
std::atomic<int> g_helperReads{0};

// Waits, a bounded time, for `ready`.
template <typename Ready>
void awaitBriefly(Ready ready)
{
    for (int i = 0; i < 2000 && !ready(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

Status throwingReadRows(DataSource* s, RowBlock* block)
{
    const bool calling = std::this_thread::get_id() == g_callingThread;
    if (!calling) ++g_helperReads;
    if (calling == g_throwOnCallingThread) {
        if (calling) awaitBriefly([] { return g_helperReads > 0; });
        if (g_thrown.fetch_add(1) == 0) throw std::bad_alloc();
    } else if (calling) {
        awaitBriefly([] { return g_thrown > 0; });
    }
    ++g_readsInside;
    if (!calling) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const Status status = g_sourceOps->readRows(s, block);
    --g_readsInside;
    return status;
}

// An exception out of the source's block read fails the summary with message 6, on a
// helper thread as on the calling thread; every walk thread has ended when the call
// returns, and the instance then resets, summarizes whole and is destroyed cleanly.
// An exception in the store walk fails it with message 6 the same way.
TEST_F(ManyRowsTest, AnExceptionInAShareFailsTheWalk)
{
    for (const bool onCallingThread : {false, true}) {
        SCOPED_TRACE(onCallingThread ? "calling thread" : "helper thread");
        useWorkers(4, 100);
        ASSERT_NE(create(), nullptr);
        ASSERT_NE(add(modelSpec(u"m", DIST_POISSON, design("x"), 2)), nullptr);
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(read(), 0u);
        recording.readRows = throwingReadRows;
        g_callingThread = std::this_thread::get_id();
        g_throwOnCallingThread = onCallingThread;
        g_thrown = 0;
        g_helperReads = 0;
        g_readsInside = 0;
        EXPECT_EQ(summarize(), MSG_EXCEPTION);
        EXPECT_EQ(g_readsInside.load(), 0) << "a walk thread still reads after the call returned";
        // The first read that reaches the throwing branch throws; another thread may
        // reach it before the stop, and reads on.
        EXPECT_GE(g_thrown.load(), 1);
        EXPECT_EQ(state()->runFlags & RUN_SUMMARIZED, 0u);
        const auto journal = messages();
        EXPECT_NE(std::find(journal.begin(), journal.end(), std::pair<int32_t, Status>{SEV_ERROR, MSG_EXCEPTION}),
                  journal.end());
        const int helperReads = g_helperReads.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(g_helperReads.load(), helperReads) << "a walk thread read after the call returned";

        recording.readRows = g_sourceOps->readRows;
        EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
        ASSERT_EQ(summarize(), 0u);
        EXPECT_EQ(state()->nRead, static_cast<uint64_t>(kManyRows));
        EXPECT_EQ(state()->nUsed, used);

        // The store walk alike.
        giveWorkersStores();
        recording.readRows = throwingReadRows;
        g_thrown = 0;
        g_helperReads = 0;
        EXPECT_EQ(engDistributeObservations(instance), MSG_EXCEPTION);
        EXPECT_EQ(g_readsInside.load(), 0) << "a store thread still reads after the call returned";
        EXPECT_GE(g_thrown.load(), 1);
        recording.readRows = g_sourceOps->readRows;
        EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
        destroy();
    }
}

}  // namespace
