// The layout of a stored row, the workers' row buffers and workspaces, the bounds of
// the parameters, the component blocks and the copy of worker 0's data.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <utility>

#include "engine/bayes_state.h"
#include "engine/models.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/variants.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using enginetest::EngineTest;

// Checks, on engine states put together by hand, where the fields of a stored row lie, what a
// worker's workspace holds, which bounds the parameters get and how the component blocks point
// into both. HandInstance links models and workers into an EngineState without reading any data.
// The calls go in one order: add the models, set componentCount, lay out the rows where blocks are
// wanted, set the worker's components, prepare worker 0 and then the others, build the blocks.
// Worker 0 holds the parameters and bounds the other workers point to. A parameter without a bound
// lies between -kLargest and kLargest.
constexpr double kLargest = std::numeric_limits<double>::max();

// An engine state made by hand: models with the fields the layout reads, and workers
// whose pools come from the host's kernel.
struct HandInstance {
    // A record and its design live in one heap object, so the pointer from the record to the
    // design, the list links and the pointers tests keep stay valid when the vector of models
    // grows and moves its unique_ptrs.
    struct HandModel {
        ModelRecord record{};
        DesignInfo design{};
    };

    // Builds the state around pointers into this object (tolerances, fitVector, pointers), so a
    // HandInstance has to stay where it was made. Tests set the worker's components themselves,
    // since the number depends on the models added later.
    explicit HandInstance(int32_t workerCount)
    {
        state->options.tolerances = &tolerances;
        tolerances.epsilon = 1e-13;
        state->workerCount = workerCount;
        for (int32_t i = 0; i < workerCount; ++i) {
            auto w = std::make_unique<WorkerContext>();
            w->index = i;
            w->state = state.get();
            pointers.push_back(w.get());
            contexts.push_back(std::move(w));
        }
        // Taken after the loop, because push_back may move the array while it grows. Adding to
        // pointers later would leave state->workers dangling.
        state->workers = pointers.data();
        state->fitVector = &fitVector;
    }
    // Runs before the members are destroyed, so the state each worker points to is still there
    // while its run rows are dropped. The rows go first and the pools after them; a pool pointer
    // is null when the worker was never given one.
    ~HandInstance()
    {
        for (WorkerContext* w : pointers) {
            engDropRunRows(w);
            for (Pool* pool : {w->runPool, w->pool})
                if (pool) pool->release(pool);
        }
    }

    // Appends a model and returns its record, which this object goes on owning. The defaults are a
    // log link, effects present and one response; a test that needs something else changes the
    // returned record before it calls the engine.
    ModelRecord* addModel(uint32_t dist, int32_t meanParams, int32_t components, bool scale = false,
                          bool probability = false)
    {
        auto m = std::make_unique<HandModel>();
        ModelRecord& r = m->record;
        r.spec.dist = dist;
        r.spec.link = LINK_LOG;
        r.spec.design = &m->design;
        r.spec.isProbabilityModel = probability;
        r.meanParams = meanParams;
        // The probability model has no components of its own, so the argument is ignored for it
        // and it adds no component blocks.
        r.currentComponents = probability ? 0 : components;
        r.hasScale = scale;
        r.hasEffects = 1;
        m->design.responseCount = 1;
        // Numbered from 1 in the order added. The list keeps the same order, and the order decides
        // where each model's values lie in the row, so tests add their models in the order they
        // expect to find them.
        r.modelIndex = static_cast<int32_t>(models.size()) + 1;
        if (models.empty()) state->modelsHead = &r;
        else models.back()->record.next = &r;
        // The probability model is in the list like the others but is counted apart:
        // responseModelCount leaves it out.
        if (probability) {
            state->probabilityModel = &r;
            state->probabilityModelCount = 1;
        } else {
            state->responseModelCount += 1;
        }
        models.push_back(std::move(m));
        return &r;
    }

    WorkerContext* worker(int32_t i) { return pointers[static_cast<size_t>(i)]; }

    // Declared first and so destroyed last, after the workers and models that are tied to it.
    std::unique_ptr<EngineState> state = std::make_unique<EngineState>();
    ToleranceOptions tolerances{};
    FitVector fitVector{};
    std::vector<std::unique_ptr<HandModel>> models;
    std::vector<std::unique_ptr<WorkerContext>> contexts;
    // The same workers as contexts, as a plain array of raw pointers, which is the form
    // state->workers takes. Ownership stays with contexts.
    std::vector<WorkerContext*> pointers;
};

using WorkerRowsTest = EngineTest;

// Compares offsets in bytes, where -1 marks a field the row does not have. In the first case the
// response takes bytes 0 to 7, the design 3 doubles from 8, the probability design 1 double from
// 32, and the validity bytes start at 40; the size is rounded up to a multiple of 8, which gives
// 48. With an offset variable on one of the two models, the offsets still take two doubles, 40 to
// 55, and validity moves to 56.
TEST_F(WorkerRowsTest, RowSlotsAndSizes)
{
    struct Case {
        const char* what;
        int32_t responses;
        bool singles;  // weight, frequency, trials and component variables
        bool offset;
        bool effectRows;
        RowLayout expected;
    };
    // response, weight, frequency, trials, component, total, design, probability design, offsets, validity, bytes
    const Case cases[] = {
        {"one response, a model of 3 and the probability model of 1", 1, false, false, false,
         {0, -1, -1, -1, -1, -1, 8, 32, -1, 40, 48}},
        {"two responses and every single slot", 2, true, false, false, {0, 16, 24, 32, 40, 48, 56, 80, -1, 88, 96}},
        {"an offset variable on one model", 1, false, true, false, {0, -1, -1, -1, -1, -1, 8, 32, 40, 56, 64}},
        {"effect-level rows: one value per effect", 1, false, false, true, {0, -1, -1, -1, -1, -1, 8, 24, -1, 32, 40}},
    };
    // Left empty: the cases turn a slot on by pointing at it and off by leaving the pointer null.
    VariableInfo variable{};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandInstance hand(1);
        EngineState& s = *hand.state;
        s.responseCount = c.responses;
        if (c.singles) s.weightVariable = s.frequencyVariable = s.trialsVariable = s.componentVariable = &variable;
        s.effectLevelRows = c.effectRows;
        ModelRecord* m = hand.addModel(DIST_NORMAL, 3, 2, true);
        // Effect counts differ from the column counts on purpose. With effect-level rows the
        // design takes 2 values instead of 3, so the probability design moves from 32 to 24 and
        // the row shrinks from 48 to 40 bytes.
        m->spec.design->effectCount = 2;
        ModelRecord* p = hand.addModel(DIST_MULTINOMIAL, 1, 0, false, true);
        p->spec.design->effectCount = 1;
        if (c.offset) m->offsetVariable = &variable;
        RowLayout layout{};
        engComputeRowLayout(&s, &layout);
        const RowLayout& e = c.expected;
        EXPECT_EQ(layout.response, e.response);
        EXPECT_EQ(layout.weight, e.weight);
        EXPECT_EQ(layout.frequency, e.frequency);
        EXPECT_EQ(layout.trials, e.trials);
        EXPECT_EQ(layout.componentBound, e.componentBound);
        EXPECT_EQ(layout.responseTotal, e.responseTotal);
        EXPECT_EQ(layout.design, e.design);
        EXPECT_EQ(layout.probabilityDesign, e.probabilityDesign);
        EXPECT_EQ(layout.offsets, e.offsets);
        EXPECT_EQ(layout.validity, e.validity);
        EXPECT_EQ(layout.bytes, e.bytes);
    }
}

// One response, three design columns and one validity byte make offsets 0, 8 and 32. A single slot
// the row lacks gives a null pointer, so code can test the pointer instead of the offset.
TEST_F(WorkerRowsTest, WorkersPointIntoTheirOwnRows)
{
    HandInstance hand(2);
    hand.state->responseCount = 1;
    hand.addModel(DIST_NORMAL, 3, 1, true);
    ASSERT_EQ(engLayoutWorkerRows(hand.state.get()), 0u);
    for (int32_t i = 0; i < 2; ++i) {
        WorkerContext* w = hand.worker(i);
        ASSERT_NE(w->row, nullptr);
        EXPECT_EQ(w->rowBytes, 40);  // 8 + 24 + 1, rounded up
        EXPECT_EQ(reinterpret_cast<uint8_t*>(w->response), w->row);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(w->x), w->row + 8);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(w->probX), w->row);  // no probability model
        EXPECT_EQ(w->valid, w->row + 32);
        EXPECT_EQ(w->weight, nullptr);
        EXPECT_EQ(w->offsets, nullptr);
        EXPECT_EQ(w->responseTotal, nullptr);
    }
    // Separate buffers let the workers fill their rows at the same time without overwriting each
    // other.
    EXPECT_NE(hand.worker(0)->row, hand.worker(1)->row);
    // Laying out again replaces the buffer in the same pool.
    Pool* pool = hand.worker(0)->pool;
    // The check is on the pool and not on the row's address, since a new buffer may well land at
    // the address of the old one.
    ASSERT_EQ(engLayoutWorkerRows(hand.state.get()), 0u);
    EXPECT_EQ(hand.worker(0)->pool, pool);
}

// A packed triangle of order n takes 8 * n * (n + 1) / 2 bytes, and the guard's limit lies between
// the two sizes worked out below. The orders 2^31 and 2^40 are there for the arithmetic: for 2^40
// the product no longer fits 64 bits, so a guard that trusted a wrapped product could let it
// through. A negative order is refused, order 0 allowed.
TEST_F(WorkerRowsTest, PackedSizeGuardAtTheBoundary)
{
    struct Case {
        int64_t order;
        bool allowed;
    };
    // 8 * 22937 * 22938 / 2 = 2104515624 bytes, 8 * 22938 * 22939 / 2 = 2104699128 bytes.
    const Case cases[] = {{0, true}, {1, true}, {22937, true}, {22938, false}, {65536, false},
                          {int64_t{1} << 31, false}, {int64_t{1} << 40, false}, {-1, false}};
    for (const Case& c : cases) EXPECT_EQ(engPackedSizeAllowed(c.order), c.allowed) << c.order;
}

// Takes the first refused order, 22938, as the number of components. With p = 3 it is the
// component count that triggers the refusal, not the parameters.
TEST_F(WorkerRowsTest, MixingJacobianAboveTheGuardIsRefused)
{
    HandInstance hand(1);
    hand.state->responseCount = 1;
    hand.addModel(DIST_POISSON, 1, 22938);
    hand.state->componentCount = 22938;
    WorkerContext* w = hand.worker(0);
    w->components = 22938;
    // The refusal comes back as a status, and the same worker can be prepared again afterwards, as
    // the second half does.
    EXPECT_EQ(engPrepareWorkerWorkspace(hand.state.get(), w, 3), MSG_NOMEMORY);

    // Without derivatives no Jacobian is made, whatever its size.
    BayesOptions bayes{};
    BayesState bayesState{};
    hand.state->options.bayes = &bayes;
    hand.state->bayesState = &bayesState;
    // Together with the Bayesian options this makes a fit that needs neither derivatives nor
    // starting values, so the Jacobian, the gradient and the bounds are all left null. Code that
    // reads these arrays has to allow for that.
    hand.state->initialValues = INIT_DATA;
    ASSERT_EQ(engPrepareWorkerWorkspace(hand.state.get(), w, 3), 0u);
    EXPECT_EQ(w->workspace->mixingJacobian, nullptr);
    EXPECT_EQ(w->workspace->gradient, nullptr);
    EXPECT_EQ(w->workspace->lowerBounds, nullptr);  // no starting values either
    // The blocks are still counted in full: one for each of the 22938 components.
    EXPECT_EQ(w->workspace->blockCount, 22938);
}

// Pins worker 0's single block of doubles, in order: p parameters, a gap of one cache line, p
// gradient values, another gap, max(K, p) posterior values, then p lower and p upper bounds. For K
// = 3 and p = 5, with 8 doubles to a line, they start at 0, 13, 26, 31 and 36 and end at 41. K = 7
// makes the posterior the longer one, which moves the bounds to 33 and 38 and the end to 43.
TEST_F(WorkerRowsTest, ParameterBlockOfTheFirstWorkerAndSharedArrays)
{
    for (const int32_t k : {3, 7}) {
        SCOPED_TRACE(k);
        HandInstance hand(2);
        hand.state->responseCount = 1;
        hand.addModel(DIST_POISSON, 1, k);
        hand.state->componentCount = k;
        const int32_t p = 5;
        const int32_t m = std::max(k, p);
        // Worker 0 is prepared first, because the other worker's parameters and bounds are
        // pointers into worker 0's block.
        for (int32_t i = 0; i < 2; ++i) {
            hand.worker(i)->components = k;
            ASSERT_EQ(engPrepareWorkerWorkspace(hand.state.get(), hand.worker(i), p), 0u);
        }
        const ThreadWorkspace* first = hand.worker(0)->workspace;
        const double* block = first->parameters;
        // The gradient, which worker 0 adds into every row, a cache line of doubles away
        // from the parameters every worker reads and from what follows it.
        const int32_t line = CACHE_LINE_BYTES / sizeof(double);
        EXPECT_EQ(first->gradient, block + p + line);
        EXPECT_EQ(first->posterior, block + 2 * p + 2 * line);
        EXPECT_EQ(first->lowerBounds, block + 2 * p + 2 * line + m);
        EXPECT_EQ(first->upperBounds + p, block + 4 * p + 2 * line + m);  // 41 doubles for K = 3, 43 for K = 7
        // New parameters are marked missing instead of zero, so a value nobody has set can be told
        // from a real 0.
        for (int32_t i = 0; i < p; ++i) EXPECT_TRUE(engIsMissing(first->parameters[i]));
        EXPECT_NE(first->scratch, nullptr);
        EXPECT_NE(first->parameterInfo, nullptr);
        // The preparation also points the fit's vector at worker 0's parameters, so both names
        // reach the same memory.
        EXPECT_EQ(hand.fitVector.values, first->parameters);
        EXPECT_EQ(first->componentSlots, k);
        // The per-component arrays follow one another from logDensity, componentSlots doubles
        // apart; logJoint is the fourth, hence 3 * k.
        EXPECT_EQ(first->logJoint, first->logDensity + 3 * k);

        const ThreadWorkspace* other = hand.worker(1)->workspace;
        EXPECT_EQ(other->parameterCount, p);
        EXPECT_EQ(other->parameters, first->parameters);
        EXPECT_EQ(other->lowerBounds, first->lowerBounds);
        EXPECT_EQ(other->upperBounds, first->upperBounds);
        // Gradient and posterior are written by each worker, so they are its own, the posterior
        // right after the p gradient values. The parameter information stays with worker 0 and is
        // null elsewhere.
        EXPECT_NE(other->gradient, first->gradient);
        EXPECT_EQ(other->posterior, other->gradient + p);
        EXPECT_EQ(other->parameterInfo, nullptr);
    }
}

// The arrays are indexed by block in some places and by component in others, so their length is
// the larger of the two counts: max(6, 2) = 6 in the first round, max(6, 8) = 8 in the second. The
// six blocks are 2 components times 3 categories, with the 4 response columns giving 4 - 1
// categories.
TEST_F(WorkerRowsTest, PerComponentArraysHoldEveryBlockAndComponent)
{
    // A multinomial model of three categories and two components has six blocks; a
    // worker of eight components needs eight places per array.
    HandInstance hand(1);
    hand.state->responseCount = 4;
    hand.addModel(DIST_MULTINOMIAL, 1, 2)->spec.design->responseCount = 4;
    hand.state->componentCount = 2;
    for (const int32_t k : {2, 8}) {
        hand.worker(0)->components = k;
        ASSERT_EQ(engPrepareWorkerWorkspace(hand.state.get(), hand.worker(0), 4), 0u);
        const ThreadWorkspace* ws = hand.worker(0)->workspace;
        EXPECT_EQ(ws->blockCount, 6);
        EXPECT_EQ(ws->componentSlots, std::max(6, k));
        EXPECT_EQ(ws->componentLogLik, ws->logDensity + ws->componentSlots);
        EXPECT_EQ(ws->relWeight, ws->logDensity + 4 * ws->componentSlots);
    }
}

// Each worker's block columns of the row kernel: the size the table of kernels gives for
// the fit's models, from a cache line's start, the worker's own lines, every byte of them
// writable; a fit of larger models set up after a reset gets columns of their size.
TEST_F(WorkerRowsTest, BlockColumnsFollowTheFitsModels)
{
    // The expected size is asked of the same kernel table the fit uses, since it depends on the
    // build chosen for the machine; the test therefore compares with that answer and not with a
    // fixed number.
    const TaskColumnBytes bytesFor = engTaskKernels().blockColumnBytes;
    ASSERT_NE(bytesFor, nullptr);
    HandInstance hand(2);
    hand.state->responseCount = 1;
    ModelRecord* model = hand.addModel(DIST_NORMAL, 2, 2, true);
    hand.state->componentCount = 2;
    int64_t smaller = 0;
    for (const int32_t round : {0, 1}) {
        SCOPED_TRACE(round);
        if (round == 1) {
            // Sixteen components of thirty columns each and a probability model of three:
            // columns beyond the Pearson walk's fixed record, which the first round's
            // region holds.
            ASSERT_EQ(engResetWorkers(hand.state.get(), 0), 0u);
            // The first model grows in place after the reset, and the probability model joins
            // behind it. The second preparation has to take its size from these new values, not
            // from the region the first round left.
            model->meanParams = 30;
            model->currentComponents = 16;
            hand.addModel(DIST_MULTINOMIAL, 3, 0, false, true);
            hand.state->componentCount = 16;
        }
        const int32_t K = hand.state->componentCount;
        // Comes to 2 * 3 + 3 * 1 = 9 in the first round and 16 * 31 + 3 * 15 = 541 in the second.
        const int32_t p = K * (model->meanParams + 1) + 3 * (K - 1);
        const int64_t bytes = bytesFor(hand.state.get());
        ASSERT_GT(bytes, 0);
        for (int32_t i = 0; i < 2; ++i) {
            hand.worker(i)->components = K;
            ASSERT_EQ(engPrepareWorkerWorkspace(hand.state.get(), hand.worker(i), p), 0u);
            const ThreadWorkspace* ws = hand.worker(i)->workspace;
            ASSERT_NE(ws->blockColumns, nullptr);
            EXPECT_EQ(ws->blockColumnBytes, bytes);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(ws->blockColumns) % CACHE_LINE_BYTES, 0u);
            // Writes the whole region, so that a region shorter than blockColumnBytes shows up as
            // damage or as a memory checker's report.
            std::fill_n(static_cast<uint8_t*>(ws->blockColumns), bytes, uint8_t{0x5A});
        }
        // The two workers' columns share no cache line.
        const auto* a = static_cast<const uint8_t*>(hand.worker(0)->workspace->blockColumns);
        const auto* b = static_cast<const uint8_t*>(hand.worker(1)->workspace->blockColumns);
        const auto lines = [](const uint8_t* at, int64_t n) {
            const auto first = reinterpret_cast<uintptr_t>(at) / CACHE_LINE_BYTES;
            return std::pair{first, (reinterpret_cast<uintptr_t>(at) + static_cast<uintptr_t>(n) - 1) / CACHE_LINE_BYTES};
        };
        const auto [a0, a1] = lines(a, bytes);
        const auto [b0, b1] = lines(b, bytes);
        EXPECT_TRUE(a1 < b0 || b1 < a0);
        if (round == 0) smaller = bytes;
        else EXPECT_GT(bytes, smaller);
    }
}

// The parameters lie as means, then scales, then the probability model's. Unshared, that is 2 * 2
// means, scales at 4 and 5, and one more, p = 7. A shared scale leaves a single one at 4 (p = 6);
// shared means leave 2 means and put the scales at 2 and 3 (p = 5). A bound written to the wrong
// place shows as a scale without a floor or a mean with one.
TEST_F(WorkerRowsTest, ScaleParametersStayPositive)
{
    struct Case {
        const char* what;
        uint32_t dist;
        uint32_t flags;
        std::vector<int32_t> scales;  // positions of the scale parameters
        double lower;
    };
    // One model of 2 mean parameters and K = 2, then the probability model's K - 1 = 1.
    const Case cases[] = {
        {"normal", DIST_NORMAL, 0, {4, 5}, 1e-10},
        {"gamma", DIST_GAMMA, 0, {4, 5}, 1e-5},
        {"truncated gamma", DIST_TRUNCATED_GAMMA, 0, {4, 5}, 1e-5},
        {"generalized Poisson", DIST_GENERALIZED_POISSON, 0, {4, 5}, 0.0},
        {"folded normal", DIST_FOLDED_NORMAL, 0, {4, 5}, 0.0},
        {"beta", DIST_BETA, 0, {4, 5}, 1e-8},
        {"normal with a shared scale", DIST_NORMAL, MODEL_SHARED_SCALE, {4}, 1e-10},
        {"normal with shared means", DIST_NORMAL, MODEL_SHARED_MEANS, {2, 3}, 1e-10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandInstance hand(1);
        hand.state->responseCount = 1;
        ModelRecord* m = hand.addModel(c.dist, 2, 2, true);
        m->spec.flags = c.flags;
        hand.addModel(DIST_MULTINOMIAL, 1, 0, false, true);
        hand.state->componentCount = 2;
        hand.worker(0)->components = 2;
        const int32_t means = (c.flags & MODEL_SHARED_MEANS) ? 2 : 4;
        const int32_t p = means + static_cast<int32_t>(c.scales.size()) + 1;
        ASSERT_EQ(engPrepareWorkerWorkspace(hand.state.get(), hand.worker(0), p), 0u);
        const ThreadWorkspace* ws = hand.worker(0)->workspace;
        // Goes over all p parameters, so the means and the probability model's parameter are shown
        // to stay unbounded, and no upper bound is set even for a scale.
        for (int32_t i = 0; i < p; ++i) {
            const bool scale = std::find(c.scales.begin(), c.scales.end(), i) != c.scales.end();
            EXPECT_EQ(ws->lowerBounds[i], scale ? c.lower : -kLargest) << i;
            EXPECT_EQ(ws->upperBounds[i], kLargest) << i;
        }
    }
    // A scale in the response's units is bounded in those units (the unit the summary
    // pass keeps): a variance's by 1e-10 of the response's, a beta's precision, which has
    // none, by 1e-8 whatever the response.
    for (const auto& [dist, lower] : {std::pair{DIST_NORMAL, 1e-10 * 4e-6}, std::pair{DIST_BETA, 1e-8}}) {
        HandInstance hand(1);
        hand.state->responseCount = 1;
        ModelRecord* m = hand.addModel(dist, 2, 2, true);
        // For the normal model the floor becomes 1e-10 * 4e-6 = 4e-16. A fixed floor of 1e-10
        // would cut off valid variances of a response measured in such small units.
        m->scaleUnit = dist == DIST_NORMAL ? 4e-6 : 1.0;
        EXPECT_EQ(engScaleFloor(m), lower) << dist;
    }
}

TEST_F(WorkerRowsTest, SeveralResponsesMultiplyTheMeanParameters)
{
    // Three responses without trials: the Dirichlet-multinomial model's 2 mean
    // parameters count for two categories, so that its scale comes after 4 means.
    HandInstance hand(1);
    hand.state->responseCount = 3;
    hand.addModel(DIST_DIRICHLET_MULTINOMIAL, 2, 1, true)->spec.design->responseCount = 3;
    hand.state->componentCount = 1;
    hand.worker(0)->components = 1;
    ASSERT_EQ(engPrepareWorkerWorkspace(hand.state.get(), hand.worker(0), 5), 0u);
    const ThreadWorkspace* ws = hand.worker(0)->workspace;
    // Counting the 2 mean parameters once, without the categories, would put the floor at position
    // 2, on a mean.
    for (int32_t i = 0; i < 5; ++i) EXPECT_EQ(ws->lowerBounds[i], i == 4 ? 1e-8 : -kLargest) << i;
}

// What a prepared workspace holds, value by value: its counts, which arrays it has and
// where they lie in their blocks, the bounds and the parameters' starting marks.
std::vector<double> workspaceShape(const HandInstance& hand, const WorkerContext* w)
{
    const ThreadWorkspace* ws = w->workspace;
    // A worker without a workspace gives an empty list, so two builds that both leave none compare
    // as equal.
    if (!ws) return {};
    // Pointers differ between two instances, so an array is described by its distance from the
    // start of its block, in doubles, and by -1 when it is absent.
    const auto at = [](const double* p, const double* base) {
        return p && base ? static_cast<double>(p - base) : -1.0;
    };
    // Worker 0's arrays lie in its parameter block; another's gradient starts its own.
    const double* own = w->index == 0 ? ws->parameters : ws->gradient ? ws->gradient : ws->posterior;
    // For the other workers the bounds lie in worker 0's block, and a distance from their own
    // block would mean nothing; the null base makes it -1.
    const double* shared = w->index == 0 ? ws->parameters : nullptr;
    std::vector<double> shape = {double(ws->parameterCount), double(ws->blockCount), double(ws->componentSlots),
                                 at(ws->gradient, own), at(ws->posterior, own),
                                 at(ws->lowerBounds, shared), at(ws->upperBounds, shared),
                                 at(ws->componentLogLik, ws->logDensity), at(ws->inversePrior, ws->logDensity),
                                 double(ws->mixingJacobian != nullptr), double(ws->scratch != nullptr),
                                 double(ws->parameterInfo != nullptr), double(ws->blocks != nullptr),
                                 double(hand.fitVector.values == ws->parameters)};
    // Either array may be absent, as the bounds are in a fit without starting values, so the
    // pointer is tested before anything is read.
    for (int32_t i = 0; ws->lowerBounds && i < ws->parameterCount; ++i) {
        shape.push_back(ws->lowerBounds[i]);
        shape.push_back(ws->upperBounds[i]);
    }
    for (int32_t i = 0; ws->parameters && i < ws->parameterCount; ++i) shape.push_back(ws->parameters[i]);
    return shape;
}

// The two builds of the preparation over a table of fits: mixtures with and without a
// probability model, scales of every kind, category models, a Bayesian fit without
// derivatives, no parameters, and the Jacobian guard; each worker prepared twice, the
// second preparation replacing the first.
TEST_F(WorkerRowsTest, BothBuildsPrepareTheSameWorkspaces)
{
    // Calling the full build on a machine without its instructions would end the whole test
    // program, so the check comes before any call to it.
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    struct Case {
        const char* what;
        std::function<int32_t(HandInstance&)> fit;  // sets the fit up; gives p
    };
    // Both instances of the Bayesian case keep pointers to these two, so they are declared outside
    // the loop and outlive the instances.
    BayesOptions bayes{};
    BayesState bayesState{};
    // Each function returns the p its fit needs. For the normal mixture that is 3 * 2 means, 3
    // scales and the probability model's 2, together 11.
    const Case cases[] = {
        {"a normal mixture with its probability model",
         [](HandInstance& h) {
             h.addModel(DIST_NORMAL, 2, 3, true);
             h.addModel(DIST_MULTINOMIAL, 1, 0, false, true);
             h.state->componentCount = 3;
             return 11;
         }},
        {"a gamma model with a shared scale",
         [](HandInstance& h) {
             h.addModel(DIST_GAMMA, 3, 2, true)->spec.flags = MODEL_SHARED_SCALE;
             h.state->componentCount = 2;
             return 8;
         }},
        {"a multinomial of four categories",
         [](HandInstance& h) {
             h.state->responseCount = 4;
             h.addModel(DIST_MULTINOMIAL, 2, 2)->spec.design->responseCount = 4;
             h.state->componentCount = 2;
             return 13;
         }},
        {"a Bayesian fit without derivatives",
         [&](HandInstance& h) {
             h.addModel(DIST_POISSON, 2, 2);
             h.state->componentCount = 2;
             h.state->options.bayes = &bayes;
             h.state->bayesState = &bayesState;
             h.state->initialValues = INIT_DATA;
             return 5;
         }},
        {"no parameters",
         [](HandInstance& h) {
             h.addModel(DIST_UNIFORM, 0, 1);
             h.state->componentCount = 1;
             return 0;
         }},
        {"past the Jacobian guard",
         [](HandInstance& h) {
             h.addModel(DIST_POISSON, 1, 22938);
             h.state->componentCount = 22938;
             return 3;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One instance per build, set up by the same function, so neither build sees memory the
        // other has prepared.
        HandInstance g(2), f(2);
        // Set before the fit function runs, because the multinomial case replaces it with 4.
        g.state->responseCount = f.state->responseCount = 1;
        const int32_t p = c.fit(g);
        c.fit(f);
        for (int32_t round = 0; round < 2; ++round) {
            for (int32_t i = 0; i < 2; ++i) {
                g.worker(i)->components = f.worker(i)->components = g.state->componentCount;
                EXPECT_EQ(generic::engPrepareWorkerWorkspace(g.state.get(), g.worker(i), p),
                          full::engPrepareWorkerWorkspace(f.state.get(), f.worker(i), p));
                const std::vector<double> a = workspaceShape(g, g.worker(i)), b = workspaceShape(f, f.worker(i));
                // The lengths have to agree before the comparison, which reads a.size() values
                // from both lists.
                ASSERT_EQ(a.size(), b.size()) << i;
                EXPECT_TRUE(arraysAgree(a.data(), b.data(), a.size(), 0.0, 0)) << i;
            }
            // Looked at after both workers are prepared again: worker 0's second preparation
            // replaces its block, and worker 1 points to the new one once its own preparation has
            // run. A refused fit may leave no workspace, hence the test.
            if (const ThreadWorkspace* other = g.worker(1)->workspace) {
                EXPECT_EQ(other->parameters, g.worker(0)->workspace->parameters);
            }
        }
    }
}

class ComponentBlocksTest : public EngineTest {
protected:
    // Lays out the rows, prepares every worker for p parameters and builds its blocks.
    void build(HandInstance& hand, int32_t p)
    {
        // The rows come first because the blocks keep pointers into the worker's row, and the
        // workspace before the blocks because it holds them. Laying out the rows again would
        // replace the buffer, so the blocks would have to be built again too.
        ASSERT_EQ(engLayoutWorkerRows(hand.state.get()), 0u);
        for (WorkerContext* w : hand.pointers) {
            w->components = hand.state->componentCount;
            ASSERT_EQ(engPrepareWorkerWorkspace(hand.state.get(), w, p), 0u);
            ASSERT_EQ(engBuildComponentBlocks(w), 0u);
        }
    }
    static std::vector<int32_t> meanOffsets(const ThreadWorkspace* ws)
    {
        std::vector<int32_t> out;
        for (int32_t i = 0; i < ws->blockCount; ++i) out.push_back(ws->blocks[i].meanOffset);
        return out;
    }
};

TEST_F(ComponentBlocksTest, ParameterOffsetsOfTheComponents)
{
    // With 2 mean parameters, component k's means start at 2 * k, or at 0 when shared; its scale
    // is at scaleOffset + k, or at scaleOffset when shared. The scale's start is taken from the
    // model as set below: with shared means there are just 2 means, yet the scales stay at 6, 7
    // and 8.
    struct Case {
        const char* what;
        uint32_t flags;
        std::vector<int32_t> means;
        std::vector<int32_t> scales;
    };
    const Case cases[] = {
        {"no sharing", 0, {0, 2, 4}, {6, 7, 8}},
        {"shared means", MODEL_SHARED_MEANS, {0, 0, 0}, {6, 7, 8}},
        {"shared scale", MODEL_SHARED_SCALE, {0, 2, 4}, {6, 6, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HandInstance hand(1);
        hand.state->responseCount = 1;
        ModelRecord* m = hand.addModel(DIST_NORMAL, 2, 3, true);
        m->spec.flags = c.flags;
        m->scaleOffset = 6;
        hand.state->componentCount = 3;
        build(hand, 9);
        const ThreadWorkspace* ws = hand.worker(0)->workspace;
        ASSERT_EQ(ws->blockCount, 3);
        EXPECT_EQ(meanOffsets(ws), c.means);
        for (int32_t k = 0; k < 3; ++k) {
            const ComponentBlock& b = ws->blocks[k];
            EXPECT_EQ(b.scaleOffset, c.scales[static_cast<size_t>(k)]);
            EXPECT_EQ(b.component, k);
            EXPECT_EQ(b.blockNumber, k);
            EXPECT_EQ(b.category, 0);
            EXPECT_EQ(b.model, m);
            EXPECT_EQ(b.x, hand.worker(0)->x);
            EXPECT_EQ(b.meanParams, 2);
            EXPECT_NE(b.scaleScratch, nullptr);
            EXPECT_EQ(b.clusterScratch, nullptr);
        }
        // The model's own pointer leads to its first block in worker 0's workspace.
        EXPECT_EQ(m->blocks, &ws->blocks[0]);
    }
}

TEST_F(ComponentBlocksTest, CategoriesOfAMultinomialResponseShareTheirComponentsNumber)
{
    // Four levels of a classification response: three categories per component.
    HandInstance hand(1);
    VariableInfo response{};
    const int32_t levels = 4;
    response.levelized = 1;
    // Four levels give three categories although responseCount is 1: for a classification response
    // the count comes from the levels, not from the response columns.
    response.levelCount = &levels;
    hand.state->responseVariable = &response;
    hand.state->responseCount = 1;
    ModelRecord* m = hand.addModel(DIST_MULTINOMIAL, 2, 2);
    m->meanOffset = 1;
    hand.state->componentCount = 2;
    build(hand, 13);
    const ThreadWorkspace* ws = hand.worker(0)->workspace;
    ASSERT_EQ(ws->blockCount, 6);
    // Blocks run through the categories of one component before the next, 2 means apart, starting
    // from the model's meanOffset of 1. Block 4 is category 1 of component 1 and starts at 1 + 4 *
    // 2 = 9.
    EXPECT_EQ(meanOffsets(ws), (std::vector<int32_t>{1, 3, 5, 7, 9, 11}));
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(ws->blocks[i].category, i % 3);
        EXPECT_EQ(ws->blocks[i].blockNumber, i / 3);
        EXPECT_EQ(ws->blocks[i].component, i / 3);
    }
}

TEST_F(ComponentBlocksTest, SharedMeansOfCategoriesRepeatInEveryComponent)
{
    // A Dirichlet-multinomial model of three responses (two categories) with means
    // shared by its two components: each component's categories take the same two
    // mean sets; each component has its own scale, counted at its last category.
    HandInstance hand(1);
    hand.state->responseCount = 3;
    ModelRecord* m = hand.addModel(DIST_DIRICHLET_MULTINOMIAL, 2, 2, true);
    m->spec.design->responseCount = 3;
    m->spec.flags = MODEL_SHARED_MEANS;
    m->scaleOffset = 4;
    hand.state->componentCount = 2;
    build(hand, 6);
    const ThreadWorkspace* ws = hand.worker(0)->workspace;
    ASSERT_EQ(ws->blockCount, 4);
    // The mean offset depends on the category alone, 2 * category, so it starts over at 0 with the
    // second component. The scale goes by component: 4 + 0 for blocks 0 and 1, 4 + 1 for blocks 2
    // and 3. Advancing the scale at each block would give four scales where the model has two.
    EXPECT_EQ(meanOffsets(ws), (std::vector<int32_t>{0, 2, 0, 2}));
    EXPECT_EQ(ws->blocks[0].scaleOffset, 4);
    EXPECT_EQ(ws->blocks[1].scaleOffset, 4);
    EXPECT_EQ(ws->blocks[2].scaleOffset, 5);
    EXPECT_EQ(ws->blocks[3].scaleOffset, 5);
}

// The probability model sits between the two response models to show what it takes part in: its
// value takes a place in the row and it counts in modelIndex, but it gets no block.
TEST_F(ComponentBlocksTest, ModelsFollowEachOtherInTheRow)
{
    HandInstance hand(2);
    hand.state->responseCount = 1;
    ModelRecord* a = hand.addModel(DIST_POISSON, 2, 1);
    hand.addModel(DIST_MULTINOMIAL, 1, 0, false, true);
    ModelRecord* b = hand.addModel(DIST_BINOMIAL_CLUSTER, 3, 2);
    b->meanOffset = 2;
    b->spec.link = LINK_IDENTITY;
    b->noStandardize = 1;
    hand.state->componentCount = 3;
    build(hand, 6);
    for (int32_t i = 0; i < 2; ++i) {
        const WorkerContext* w = hand.worker(i);
        const ThreadWorkspace* ws = w->workspace;
        ASSERT_EQ(ws->blockCount, 3);
        EXPECT_EQ(ws->blocks[0].x, w->x);
        EXPECT_EQ(ws->blocks[0].modelIndex, 0);
        EXPECT_EQ(ws->blocks[0].identityKind6, 0);
        EXPECT_EQ(ws->blocks[0].clusterScratch, nullptr);
        for (int32_t k = 1; k < 3; ++k) {
            const ComponentBlock& block = ws->blocks[k];
            EXPECT_EQ(block.x, w->x + 3);  // after the Poisson model's 2 values and the probability model's 1
            // Counted from 0 within the blocks, whereas the record's modelIndex starts at 1; the
            // cluster model is third in the list, so 2 here and 3 there.
            EXPECT_EQ(block.modelIndex, 2);
            // blockNumber runs on across the models, while component starts again at 0 in each:
            // blocks 1 and 2 are components 0 and 1 of the cluster model.
            EXPECT_EQ(block.blockNumber, k);
            EXPECT_EQ(block.component, k - 1);
            EXPECT_EQ(block.identityKind6, 1);
            EXPECT_NE(block.clusterScratch, nullptr);
            // A binomial cluster model has the cluster scratch but not clusterK, which the
            // multinomial cluster model in the next test does have.
            EXPECT_EQ(block.clusterK, nullptr);
        }
    }
    // With two workers the models still point to worker 0's blocks, although worker 1 is built
    // later; code running on another worker has to go through its own workspace.
    EXPECT_EQ(a->blocks, &hand.worker(0)->workspace->blocks[0]);
    EXPECT_EQ(b->blocks, &hand.worker(0)->workspace->blocks[1]);
}

TEST_F(ComponentBlocksTest, MultinomialClusterBlocksHaveTheirScratch)
{
    HandInstance hand(1);
    // With three responses a plain multinomial model would have 2 categories per component and so
    // 4 blocks.
    hand.state->responseCount = 3;
    ModelRecord* m = hand.addModel(DIST_MULTINOMIAL_CLUSTER, 1, 2);
    m->spec.design->responseCount = 3;
    hand.state->componentCount = 2;
    build(hand, 4);
    const ThreadWorkspace* ws = hand.worker(0)->workspace;
    // A multinomial cluster model is not of the multinomial codes: one block per component.
    ASSERT_EQ(ws->blockCount, 2);
    for (int32_t k = 0; k < 2; ++k) {
        EXPECT_NE(ws->blocks[k].clusterScratch, nullptr);
        EXPECT_NE(ws->blocks[k].clusterK, nullptr);
        EXPECT_EQ(ws->blocks[k].scaleScratch, nullptr);
    }
    // Building again replaces the scratch.
    ASSERT_EQ(engBuildComponentBlocks(hand.worker(0)), 0u);
    EXPECT_NE(ws->blocks[0].clusterK, nullptr);
}

// Values are set in worker 0 alone, after all the blocks are built, so whatever the others show
// later has come from the broadcast. The two mixing values differ, so that copying one of them to
// both places would be noticed.
TEST_F(ComponentBlocksTest, BroadcastCopiesTheFirstWorkersData)
{
    HandInstance hand(3);
    hand.state->responseCount = 1;
    hand.addModel(DIST_NORMAL, 1, 2, true);
    hand.state->componentCount = 2;
    build(hand, 5);
    ThreadWorkspace* first = hand.worker(0)->workspace;
    first->blocks[0].dataScaleMean = 1;
    first->blocks[1].dataScaleMean = 1;
    first->priorMixing[0] = 0.25;
    first->priorMixing[1] = 0.75;

    EXPECT_EQ(engBroadcastWorkerDataLocal(hand.state.get(), 3), 0u);  // no such kind: nothing
    // Read before the real copies, these zeros also show that the workers do not share this memory
    // with worker 0.
    EXPECT_EQ(hand.worker(1)->workspace->blocks[0].dataScaleMean, 0);
    EXPECT_EQ(hand.worker(1)->workspace->priorMixing[0], 0.0);

    // Both kinds are run before anything is compared, so the loop below checks their joint result
    // for the flags of the blocks and for the prior mixing values, on both of the other workers.
    EXPECT_EQ(engBroadcastWorkerDataLocal(hand.state.get(), 1), 0u);
    EXPECT_EQ(engBroadcastWorkerDataLocal(hand.state.get(), 2), 0u);
    for (int32_t i = 1; i < 3; ++i) {
        const ThreadWorkspace* ws = hand.worker(i)->workspace;
        EXPECT_EQ(ws->blocks[0].dataScaleMean, 1);
        EXPECT_EQ(ws->blocks[1].dataScaleMean, 1);
        EXPECT_EQ(ws->priorMixing[0], 0.25);
        EXPECT_EQ(ws->priorMixing[1], 0.75);
    }
}

}  // namespace
