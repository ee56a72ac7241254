// The support of each distribution, component bounds, the rows the workers store and
// their distribution over the workers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include "catalog/messages.h"
#include "engine/row_distribution.h"
#include "engine/observations.h"
#include "engine/status_codes.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "tests/engine/intake_fixture.h"

namespace {

using enginetest::IntakeTest;

// Checks how the engine judges and stores observations, from single functions on hand-built state
// up to whole runs through the intake fixture. The first tests fill a bare EngineState with just
// the pointers the case needs and call one function directly. RowStorageTest goes further:
// prepare() creates, reads, summarizes and lays out, engDistributeObservations fills the workers,
// and the stored bytes are compared with expectedRow(), which rebuilds the layout by hand. The
// failure tests swap a store's function table, lower a count or fail an allocation, then check
// what is left behind. Layout has to come before distribution, and a swapped table is put back
// before the results are checked.
constexpr double kEpsilon = 1e-13;

// One call of engResponseInSupport. The fields are filled by position in the table below, so the
// bounds come last and can be left off by the cases that have none.
struct SupportCase {
    const char* what;
    uint32_t dist;
    double y;
    // An empty optional means the model has no such variable, while MISSING_DOT means the variable
    // exists but has no value here. The two differ: a binomial without trials accepts 1, one with
    // missing trials rejects even 0.
    std::optional<double> trials;
    std::optional<double> weight;
    std::vector<double> responses;  // the model's responses (multinomial family)
    // 1 when the response lies inside the support, 0 when it lies outside.
    int32_t expected;
    double lower = MISSING_DOT;  // truncation or uniform bounds, constant value in `lower`
    double upper = MISSING_DOT;
};

// Builds the smallest state and model the check needs, all on this frame or owned by it, and
// returns the engine's answer. The state keeps raw pointers to these locals, so nothing here may
// outlive the call.
int32_t support(const SupportCase& c)
{
    auto state = std::make_unique<EngineState>();
    ToleranceOptions tolerances{};
    tolerances.epsilon = kEpsilon;
    state->options.tolerances = &tolerances;
    VariableInfo trials{}, weight{};
    // The 0.0 is a mere filler: without a value the state's pointer stays null below, so the
    // number is not reachable through the state.
    trials.value = c.trials.value_or(0.0);
    weight.value = c.weight.value_or(0.0);
    if (c.trials) state->trialsVariable = &trials;
    if (c.weight) state->weightVariable = &weight;
    // Sized in full before any address is taken. Growing the vector inside the loop could move its
    // elements and leave the pointers collected so far dangling.
    std::vector<VariableInfo> responses(c.responses.size());
    std::vector<VariableInfo*> pointers;
    for (size_t k = 0; k < responses.size(); ++k) {
        responses[k].value = c.responses[k];
        pointers.push_back(&responses[k]);
    }
    state->responses = pointers.data();
    state->responseCount = static_cast<int32_t>(pointers.size());
    DesignInfo design{};
    // The design and the state both carry the number of responses and have to agree.
    design.responseCount = state->responseCount;
    ModelRecord model{};
    model.spec.design = &design;
    model.spec.dist = c.dist;
    // One pair of case fields serves truncation and uniform bounds alike, and `lower` is also the
    // constant's value. The distribution code decides which of them counts, so a case can also
    // show that a bound is ignored.
    model.spec.truncLower = model.spec.uniformLower = c.lower;
    model.spec.truncUpper = model.spec.uniformUpper = c.upper;
    model.spec.constantValue = c.lower;
    return engResponseInSupport(state.get(), &model, c.y);
}

// The cases sit on both sides of each edge. With an epsilon of 1e-13, a gamma response of 1e-13 is
// outside and 2e-13 is inside, so the comparison is strict. For the multinomial family the sum
// counts as well as the single values: {2, 2} with 3 trials fails because 4 exceeds 3, though
// neither count does.
TEST(ResponseSupport, ByDistributionGroup)
{
    const double none = MISSING_DOT;
    const std::vector<SupportCase> cases = {
        {"a missing response is outside every support", DIST_NORMAL, none, {}, {}, {}, 0},
        {"normal: anywhere", DIST_NORMAL, -5.0, {}, {}, {}, 1},
        {"a code outside 2 to 30: anywhere", DIST_UNDETERMINED, -5.0, {}, {}, {}, 1},
        {"Poisson at 0", DIST_POISSON, 0.0, {}, {}, {}, 1},
        {"Poisson below 0", DIST_POISSON, -0.5, {}, {}, {}, 0},
        {"negative binomial below 0", DIST_NEGATIVE_BINOMIAL, -1e-300, {}, {}, {}, 0},
        {"geometric at 0", DIST_GEOMETRIC, 0.0, {}, {}, {}, 1},
        {"generalized Poisson below 0", DIST_GENERALIZED_POISSON, -1.0, {}, {}, {}, 0},
        {"folded normal at 0", DIST_FOLDED_NORMAL, 0.0, {}, {}, {}, 1},
        {"binomial without trials, at 1", DIST_BINOMIAL, 1.0, {}, {}, {}, 1},
        {"binomial without trials, above 1", DIST_BINOMIAL, 1.5, {}, {}, {}, 0},
        {"binomial at its trials", DIST_BINOMIAL, 5.0, 5.0, {}, {}, 1},
        {"binomial above its trials", DIST_BINOMIAL, 5.5, 5.0, {}, {}, 0},
        {"binomial with 0 trials", DIST_BINOMIAL, 0.0, 0.0, {}, {}, 0},
        {"binomial with missing trials", DIST_BINOMIAL, 0.0, none, {}, {}, 0},
        {"beta-binomial below 0", DIST_BETA_BINOMIAL, -1.0, 5.0, {}, {}, 0},
        {"binomial cluster within its trials", DIST_BINOMIAL_CLUSTER, 2.0, 3.0, {}, {}, 1},
        {"binary at 0", DIST_BINARY, 0.0, {}, {}, {}, 1},
        {"binary at 2", DIST_BINARY, 2.0, {}, {}, {}, 0},
        {"gamma at epsilon", DIST_GAMMA, kEpsilon, {}, {}, {}, 0},
        {"gamma above epsilon", DIST_GAMMA, 2 * kEpsilon, {}, {}, {}, 1},
        {"inverse Gaussian at 0", DIST_INVERSE_GAUSSIAN, 0.0, {}, {}, {}, 0},
        {"lognormal above 0", DIST_LOGNORMAL, 0.5, {}, {}, {}, 1},
        {"Weibull at 0", DIST_WEIBULL, 0.0, {}, {}, {}, 0},
        {"exponential at 0 without weight", DIST_EXPONENTIAL, 0.0, {}, {}, {}, 1},
        {"exponential at 0 with weight 1", DIST_EXPONENTIAL, 0.0, {}, 1.0, {}, 1},
        {"exponential at 0 with weight 2", DIST_EXPONENTIAL, 0.0, {}, 2.0, {}, 0},
        {"exponential at 0 with a missing weight", DIST_EXPONENTIAL, 0.0, {}, none, {}, 0},
        {"exponential at 1 with weight 2", DIST_EXPONENTIAL, 1.0, {}, 2.0, {}, 1},
        {"beta at epsilon", DIST_BETA, kEpsilon, {}, {}, {}, 0},
        {"beta at 1 - epsilon", DIST_BETA, 1.0 - kEpsilon, {}, {}, {}, 0},
        {"beta inside", DIST_BETA, 0.5, {}, {}, {}, 1},
        {"multinomial counts", DIST_MULTINOMIAL, 1.0, {}, {}, {1.0, 2.0}, 1},
        {"multinomial all zero", DIST_MULTINOMIAL, 0.0, {}, {}, {0.0, 0.0}, 0},
        {"multinomial with a missing count", DIST_MULTINOMIAL, 1.0, {}, {}, {1.0, none}, 0},
        {"multinomial with a negative count", DIST_MULTINOMIAL, 1.0, {}, {}, {1.0, -1.0}, 0},
        {"multinomial within its trials", DIST_MULTINOMIAL, 1.0, 3.0, {}, {1.0, 2.0}, 1},
        {"multinomial summing above its trials", DIST_MULTINOMIAL, 2.0, 3.0, {}, {2.0, 2.0}, 0},
        {"multinomial count above its trials", DIST_MULTINOMIAL, 4.0, 3.0, {}, {4.0, 0.0}, 0},
        {"multinomial with 0 trials", DIST_MULTINOMIAL, 0.0, 0.0, {}, {0.0, 0.0}, 0},
        {"multinomial with missing trials", DIST_MULTINOMIAL, 1.0, none, {}, {1.0, 0.0}, 0},
        {"one-response multinomial at 1", DIST_MULTINOMIAL, 1.0, {}, {}, {1.0}, 1},
        {"one-response multinomial at 2", DIST_MULTINOMIAL, 2.0, {}, {}, {2.0}, 0},
        {"multinomial without responses or trials", DIST_MULTINOMIAL, 1.0, {}, {}, {}, 0},
        {"multinomial without responses, with trials", DIST_MULTINOMIAL, 1.0, 2.0, {}, {}, 1},
        {"multinomial cluster counts", DIST_MULTINOMIAL_CLUSTER, 1.0, {}, {}, {1.0, 0.0}, 1},
        {"Dirichlet-multinomial above its trials", DIST_DIRICHLET_MULTINOMIAL, 3.0, 2.0, {}, {3.0, 0.0}, 0},
        {"constant within epsilon", DIST_CONSTANT, 2.0 + kEpsilon / 2, {}, {}, {}, 1, 2.0},
        {"constant beyond epsilon", DIST_CONSTANT, 2.0 + 4 * kEpsilon, {}, {}, {}, 0, 2.0},
        {"uniform below its range", DIST_UNIFORM, 0.5, {}, {}, {}, 0, 1.0, 3.0},
        {"uniform at its upper end", DIST_UNIFORM, 3.0, {}, {}, {}, 1, 1.0, 3.0},
        {"uniform without bounds", DIST_UNIFORM, -7.0, {}, {}, {}, 1},
        {"truncated normal below its lower bound", DIST_TRUNCATED_NORMAL, -1.0, {}, {}, {}, 0, 0.0},
        {"truncated normal without upper bound", DIST_TRUNCATED_NORMAL, 1e6, {}, {}, {}, 1, 0.0},
        {"truncated Poisson at 1", DIST_TRUNCATED_POISSON, 1.0, {}, {}, {}, 1},
        {"truncated Poisson at 0", DIST_TRUNCATED_POISSON, 0.0, {}, {}, {}, 0},
        {"truncated negative binomial ignores its bounds", DIST_TRUNCATED_NEGATIVE_BINOMIAL, 0.5, {}, {}, {}, 0,
         -5.0},
        {"t: anywhere", DIST_T, -100.0, {}, {}, {}, 1},
        {"inverse gamma: anywhere", DIST_INVERSE_GAMMA, -100.0, {}, {}, {}, 1},
        {"truncated exponential at 0 without weight", DIST_TRUNCATED_EXPONENTIAL, 0.0, {}, {}, {}, 1},
        {"truncated exponential at 0 with weight 1", DIST_TRUNCATED_EXPONENTIAL, 0.0, {}, 1.0, {}, 0},
        {"truncated exponential above its upper bound", DIST_TRUNCATED_EXPONENTIAL, 2.0, {}, {}, {}, 0, none, 1.0},
        {"truncated gamma within its bounds", DIST_TRUNCATED_GAMMA, 0.5, {}, {}, {}, 1, 0.1, 1.0},
        {"truncated lognormal below its lower bound", DIST_TRUNCATED_LOGNORMAL, 0.05, {}, {}, {}, 0, 0.1, 1.0},
        {"truncated Weibull at epsilon", DIST_TRUNCATED_WEIBULL, kEpsilon, {}, {}, {}, 0},
    };
    // The case's text goes into the failure message, since the loop reports the same source line
    // for the whole table.
    for (const SupportCase& c : cases) EXPECT_EQ(support(c), c.expected) << c.what;
}

// A component number is 1-based and its bound 0-based, so with K = 3 the value 3 gives 2, and 0 or
// 4 gives no bound. A levelized variable uses its level index as it is, from 0 to K - 1. A
// fraction is not rounded: 2.5 gives 1.5.
TEST(ComponentBound, NumbersAndLevels)
{
    struct Case {
        const char* what;
        // Chooses which of the next two fields matters: the level index when true, the value when
        // false.
        bool levelized;
        double value;
        int32_t level;
        double expected;
    };
    // The marker for no bound is an ordinary comparable number, so EXPECT_EQ below works for these
    // cases too.
    const double none = ENG_NO_COMPONENT_BOUND;
    const Case cases[] = {
        {"component 1 of 3", false, 1.0, 0, 0.0},
        {"component 3 of 3", false, 3.0, 0, 2.0},
        {"component 0", false, 0.0, 0, none},
        {"above K", false, 4.0, 0, none},
        {"missing", false, MISSING_DOT, 0, none},
        {"not a number", false, std::numeric_limits<double>::quiet_NaN(), 0, none},
        {"a fraction keeps its fraction", false, 2.5, 0, 1.5},
        {"level 0", true, 0.0, 0, 0.0},
        {"level K - 1", true, 0.0, 2, 2.0},
        {"level K", true, 0.0, 3, none},
        {"missing level", true, 0.0, -1, none},
    };
    for (const Case& c : cases) {
        auto state = std::make_unique<EngineState>();
        VariableInfo v{};
        v.levelized = c.levelized;
        v.value = c.value;
        v.levelIndex = c.level;
        state->componentVariable = &v;
        EXPECT_EQ(engComponentBound(state.get(), 3), c.expected) << c.what;
    }
}

// With several responses the row holds each one, followed by their total: 2 and 3 give 5. One
// response that is missing or not numeric makes the whole total missing, rather than a sum over
// the rest.
TEST(ObservationRow, ResponseTotalOfSeveralResponses)
{
    struct Case {
        const char* what;
        double second;
        int32_t secondType;
        double total;  // MISSING_DOT: missing
    };
    const Case cases[] = {
        {"numeric responses", 3.0, VALUE_NUMERIC, 5.0},
        {"a response that is not numeric", 3.0, VALUE_CHARACTER, MISSING_DOT},
        {"a missing response", MISSING_DOT, VALUE_NUMERIC, MISSING_DOT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto state = std::make_unique<EngineState>();
        VariableInfo first{}, second{};
        first.valueType = VALUE_NUMERIC;
        first.value = 2.0;
        second.valueType = c.secondType;
        second.value = c.second;
        VariableInfo* responses[] = {&first, &second};
        state->responses = responses;
        state->responseCount = 2;
        // Two response slots and then the total; the worker's pointers below mark where each part
        // begins in this buffer.
        double row[3] = {};
        WorkerContext worker{};
        worker.row = reinterpret_cast<uint8_t*>(row);
        worker.response = row;
        worker.responseTotal = row + 2;
        // The 99.0 is a decoy: the slots have to come from the response variables, so row[0] must
        // be 2 and not 99.
        engFillObservationRow(state.get(), &worker, 99.0);
        EXPECT_EQ(row[0], 2.0);
        // Compared as bytes because a missing value need not compare equal to itself. The stored
        // value is also kept when the variable is not numeric; just the total turns missing.
        EXPECT_EQ(std::memcmp(&row[1], &c.second, sizeof(double)), 0);
        if (engIsMissing(c.total)) EXPECT_TRUE(engIsMissing(row[2]));
        else EXPECT_EQ(row[2], c.total);
    }
}

// A row's design values are (v - centre) / scale, bit for bit, whatever the centre and
// scale: a centre of +0 or -0 and a scale of 1 among others, over values of -0, +0,
// ordinary numbers, infinities and missing values.
TEST(ObservationRow, DesignValuesAreCentredAndScaledToTheBit)
{
    // The order matters, as each column pairs a value with the centre and scale at the same index.
    // Column 0 is the delicate one: -0 minus a centre of -0 is +0, so a shortcut that skips
    // centres equal to zero would leave the wrong sign. Skipping a centre of +0 changes nothing,
    // since -0 minus +0 stays -0.
    const double values[] = {-0.0, 0.0, 2.5, -7.25, HUGE_VAL, MISSING_DOT, MISSING_DOT, 1.0, -0.0};
    // Two values more than the design has columns: the row gives them none (missing).
    const double centres[] = {-0.0, 0.0, 0.0, 1.5, 0.0, 0.0, 0.0, -0.0, 0.0, 0.0, 2.0};
    // A scale of -1 in column 8 flips the sign of a zero: with centring, -0 minus +0 is -0, and
    // dividing by -1 gives +0.
    const double scales[] = {1.0, 1.0, 3.0, 1.0, 1.0, 0.5, 1.0, 1.0, -1.0, 2.0, 1.0};
    constexpr int32_t kColumns = 9;
    // The model has more mean parameters than its design has columns, 11 against 9, so the last
    // two slots have no design value to read.
    constexpr int32_t kWidth = kColumns + 2;
    for (const bool centred : {false, true})
        for (const bool scaled : {false, true}) {
            SCOPED_TRACE(std::string(centred ? "centred" : "") + (scaled ? " scaled" : ""));
            auto state = std::make_unique<EngineState>();
            DesignInfo design{};
            design.columnCount = kColumns;
            ModelRecord model{};
            model.spec.design = &design;
            model.meanParams = kWidth;
            model.fullRank = 1;
            model.designRow = const_cast<double*>(values);
            // A null array means the step is left out altogether, which is not the same as a
            // centre of 0 or a scale of 1 in the array.
            model.centres = centred ? const_cast<double*>(centres) : nullptr;
            model.scales = scaled ? const_cast<double*>(scales) : nullptr;
            state->modelsHead = &model;
            double row[kWidth] = {};
            WorkerContext worker{};
            worker.row = reinterpret_cast<uint8_t*>(row);
            worker.x = row;
            engFillObservationRow(state.get(), &worker, 0.0);
            for (int32_t i = 0; i < kWidth; ++i) {
                // volatile makes each intermediate result go through a stored double, so the
                // compiler can neither drop a subtraction of zero nor keep extra precision between
                // the steps.
                volatile double expected = i < kColumns ? values[i] : MISSING_DOT;  // the plain formula, every step taken
                if (centred) expected = expected - centres[i];
                if (scaled) expected = expected / scales[i];
                const double e = expected;
                // A plain == would take -0 and +0 as equal and could not match a missing value, so
                // the bytes are compared.
                EXPECT_EQ(std::memcmp(&row[i], &e, sizeof(double)), 0) << "column " << i;
            }
        }
}

// One observation of the data set.
using Observation = enginetest::WeightedRow;

// Runs the eleven observations of `data` through the intake steps to real worker rows. Ten of them
// are used, the one with a missing x being dropped. SetUp() asks for one worker; a test that wants
// more calls useWorkers() again before prepare().
class RowStorageTest : public IntakeTest {
protected:
    void SetUp() override
    {
        IntakeTest::SetUp();
        useWeightedRows(data);
        useWorkers(1);
    }

    // Reads, summarizes and lays out the rows of a Poisson model with K up to 2.
    void prepare()
    {
        ASSERT_NE(create(), nullptr);
        // The Poisson model with design x has two mean columns, the constant 1 and x, which is
        // what expectedRow() writes for the full-rank case.
        ModelSpec spec = modelSpec(u"m", DIST_POISSON, design("x"), -1);
        spec.minComponents = 1;
        spec.maxComponents = 2;
        poisson = add(spec);
        ASSERT_NE(poisson, nullptr);
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(read(), 0u);
        ASSERT_EQ(summarize(), 0u);
        ASSERT_EQ(state()->nUsed, 10);
        // The parameter counts are set here, before the layout. A test that changes a count
        // afterwards, as the estimable-columns variant does, has to lay out the rows again.
        for (ModelRecord* m = state()->modelsHead; m; m = m->next) m->meanParams = m->spec.design->columnCount;
        ASSERT_EQ(engLayoutWorkerRows(state()), 0u);
        // Two components make 1 and 2 the valid component numbers; any other or missing one is
        // stored as unbounded.
        for (int32_t i = 0; i < state()->workerCount; ++i) state()->workers[i]->components = 2;
    }

    // The row of an observation, slot by slot: response, weight, frequency, bound,
    // the Poisson model's design values, the probability model's, the validity bytes.
    std::vector<uint8_t> expectedRow(const Observation& o, bool fullRank, const std::vector<double>& centres = {},
                                     const std::vector<double>& scales = {}) const
    {
        // A value centred and scaled as the model says: (v - centre) / scale.
        auto standardized = [&](size_t k, double v) {
            if (!centres.empty()) v -= centres[k];
            if (!scales.empty()) v /= scales[k];
            return v;
        };
        // Full rank needs four doubles (32 bytes), two design values (16), the probability model's
        // value (8) and two validity bytes, 58 in all, padded to 64. With one design value it is
        // 50, padded to 56. The padding stays zero and is part of the comparison.
        const size_t bytes = fullRank ? 64 : 56;
        std::vector<uint8_t> row(bytes, 0);
        auto put = [&row](size_t at, double v) { std::memcpy(row.data() + at, &v, 8); };
        put(0, o.y);
        put(8, o.w);
        // Frequencies are cut to whole numbers: 2.7 counts as 2 and 1.9 as 1.
        put(16, std::trunc(o.f));
        // Component 1 is stored as 0 and component 2 as 1. Missing, 0 or above 2 gives 2147483647.
        put(24, !engIsMissing(o.c) && o.c >= 1 && o.c <= 2 ? o.c - 1 : 2147483647.0);
        size_t at = 32;
        if (fullRank) {
            put(at, standardized(0, 1.0));
            put(at + 8, standardized(1, o.x));
            at += 16;
        } else {
            // The centre 1 and scale 2 repeat what the estimable-columns variant sets on the
            // model; the constant column is not stored there at all.
            put(at, (o.x - 1.0) / 2.0);
            at += 8;
        }
        put(at, 1.0);
        // A negative count is outside the Poisson support, yet its row is still stored, with this
        // byte at 0. The next byte belongs to the probability model and stays 1.
        row[at + 8] = o.y >= 0 ? 1 : 0;
        row[at + 9] = 1;
        return row;
    }

    // The observations in data order without those missing x, which is the order the workers are
    // expected to store them in.
    std::vector<Observation> used() const
    {
        std::vector<Observation> out;
        for (const Observation& o : data)
            if (!engIsMissing(o.x)) out.push_back(o);
        return out;
    }

    const std::vector<Observation> data = {
        {1, 0.5, 1, 1, 1},   {2, 1.5, 2, 2.7, 2},   {0, 2.5, 1, 1, 3},  {3, 3.5, 0.5, 3, 0},
        {-1, 1.0, 1, 1, 1},  {4, MISSING_DOT, 1, 1, 1}, {5, 2.0, 1, 1, MISSING_DOT}, {6, 4.0, 1, 1.9, 2},
        {7, 0.1, 3, 1, 1},   {8, 0.2, 1, 1, 2},     {9, 0.3, 1, 1, 1},
    };
    ModelRecord* poisson = nullptr;
};

// Checks how rows are spread and what they contain. The quota is used / workers + 1 in whole
// numbers, and workers are filled in turn: 10 rows over 4 workers give a quota of 3 and loads of
// 3, 3, 3 and 1; over 2 workers, a quota of 6 and loads of 6 and 4.
TEST_F(RowStorageTest, StoredRowsReadBackByteExact)
{
    struct Variant {
        const char* what;
        int32_t workers;
        int64_t rowsPerBlock;  // 0: no thread options (the workers from the host setting)
        bool fullRank;
        std::vector<int64_t> rowsPerWorker;
        // The expected block size: the requested one if given, otherwise the worker's whole quota,
        // such as 11 for one worker.
        int64_t blockRows;
        std::vector<double> centres = {};  // of the full-rank model's two columns; empty: none
        std::vector<double> scales = {};
    };
    const Variant variants[] = {
        {"one worker", 1, 0, true, {10}, 11},
        {"four workers, blocks of 2", 4, 2, true, {3, 3, 3, 1}, 2},
        {"four workers without thread options", 4, 0, true, {3, 3, 3, 1}, 3},
        {"estimable columns, centred and scaled", 1, 0, false, {10}, 11},
        {"all columns centred", 1, 0, true, {10}, 11, {0.25, -1.5}},
        {"all columns scaled", 1, 0, true, {10}, 11, {}, {4.0, 0.3}},
        {"all columns centred and scaled", 2, 0, true, {6, 4}, 6, {0.5, 2.0}, {3.0, 0.7}},
    };
    for (const Variant& v : variants) {
        SCOPED_TRACE(v.what);
        useWorkers(v.workers, v.rowsPerBlock);
        if (!v.rowsPerBlock) options.threads = nullptr;  // the workers from the host's setting
        mh::setSetting(u"host.cpucount", v.workers);
        prepare();
        // The setting has done its work once prepare() has run; it is put back so that later tests
        // do not inherit this variant's worker count.
        mh::setSetting(u"host.cpucount", static_cast<int64_t>(std::thread::hardware_concurrency()));
        ASSERT_EQ(state()->workerCount, v.workers);
        if (!v.fullRank) {
            // Only x is estimable; it is centred at 1 and scaled by 2.
            poisson->fullRank = 0;
            // The flags are the characters '0' and '1', not numbers. Here the constant column is
            // dropped and x kept, leaving one parameter.
            poisson->estimable[0] = '0';
            poisson->estimable[1] = '1';
            poisson->meanParams = 1;
            static double centre = 1.0, scale = 2.0;
            poisson->centres = &centre;
            poisson->scales = &scale;
            // Laid out a second time because the row now has one design value fewer and shrinks
            // from 64 to 56 bytes.
            ASSERT_EQ(engLayoutWorkerRows(state()), 0u);
        }
        std::vector<double> centres = v.centres;
        std::vector<double> scales = v.scales;
        if (!centres.empty()) poisson->centres = centres.data();
        if (!scales.empty()) poisson->scales = scales.data();
        ASSERT_EQ(engDistributeObservations(instance), 0u);
        // The arrays belong to the test, so the model lets go of them before destroy() takes it
        // down.
        poisson->centres = poisson->scales = nullptr;

        const std::vector<Observation> rows = used();
        // Runs on across the workers: each one continues with the observation after the previous
        // worker's last.
        size_t next = 0;
        for (int32_t i = 0; i < v.workers; ++i) {
            SCOPED_TRACE(i);
            WorkerContext* w = state()->workers[i];
            const int64_t count = v.rowsPerWorker[static_cast<size_t>(i)];
            EXPECT_EQ(w->rowQuota, 10 / v.workers + 1);
            EXPECT_EQ(w->blockRows, v.blockRows);
            EXPECT_EQ(w->rowsStored, count);
            // With blocks of 2, a worker holding 3 rows needs more than one block, while the last
            // worker with 1 row fits in a single one.
            EXPECT_EQ(w->singleBlock, count <= v.blockRows ? 1 : 0);
            const auto stored = storedRows(w);
            ASSERT_EQ(static_cast<int64_t>(stored.size()), count);
            double frequencies = 0;
            int32_t largestBound = 0;
            for (const auto& row : stored) {
                const Observation& o = rows[next++];
                EXPECT_EQ(row, expectedRow(o, v.fullRank, v.centres, v.scales)) << "observation y = " << o.y;
                frequencies += std::trunc(o.f);
                const bool bounded = !engIsMissing(o.c) && o.c >= 1 && o.c <= 2;
                // One unbounded observation is enough to raise the worker's maximum to 2147483647,
                // so it reflects a real component only if every row of that worker has one.
                largestBound = std::max(largestBound, bounded ? static_cast<int32_t>(o.c) - 1 : 2147483647);
            }
            EXPECT_EQ(w->freqStored, frequencies);
            EXPECT_EQ(w->maxKnownComponent, largestBound);
        }
        // Each used observation was met exactly once, with none left over after the last worker.
        EXPECT_EQ(next, rows.size());
        destroy();
    }
}

// The rows are laid out for ten observations, then the used count is lowered to 2, so the quota
// becomes 2 / 1 + 1 = 3. The fourth row finds no worker left to take it, and the distribution has
// to stop with an error.
TEST_F(RowStorageTest, AFullLastWorkerIsAnErrorNeverAnOverrun)
{
    prepare();
    state()->nUsed = 2;  // a quota of 3 rows for 10 observations
    EXPECT_EQ(engDistributeObservations(instance), MSG_NOMEMORY);
    // The quota of 3 was filled and no row written past it; the failed distribution then
    // dropped the partial rows.
    EXPECT_EQ(state()->workers[0]->rowsStored, 0);
    EXPECT_EQ(state()->workers[0]->rowHandle, nullptr);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, Status>>{{SEV_ERROR, MSG_NOMEMORY}}));
}

// A second call finds the rows in place and succeeds without work: the handle is the same and the
// count is still 10, not 20.
TEST_F(RowStorageTest, DistributionRunsOnceForRowsThatExist)
{
    prepare();
    ASSERT_EQ(engDistributeObservations(instance), 0u);
    RecordHandle* handle = state()->workers[0]->rowHandle;
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(engDistributeObservations(instance), 0u);
    EXPECT_EQ(state()->workers[0]->rowHandle, handle);
    EXPECT_EQ(state()->workers[0]->rowsStored, 10);
}

TEST_F(RowStorageTest, AStoreThatCannotOpenFailsTheDistribution)
{
    prepare();
    WorkerContext* w = state()->workers[0];
    ExtensionHeader* corvel = state()->recordStoreExtension;
    // The worker may not have its store yet, so one is made here to have a function table that can
    // be replaced.
    if (!w->rowStore) w->rowStore = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
    ASSERT_NE(w->rowStore, nullptr);
    RecordStoreOps* ops = w->rowStore->ops;
    // A copy is changed and not the table itself, which other stores may share.
    RecordStoreOps withoutOpen = *ops;
    withoutOpen.open = nullptr;
    w->rowStore->ops = &withoutOpen;
    // Emptied so that the single message checked below can come only from the distribution.
    mh::clearJournal(parent);
    const Status status = engDistributeObservations(instance);
    // Restored before the checks because the replacement table lives on this stack frame and later
    // clean-up works through the store's table.
    w->rowStore->ops = ops;
    EXPECT_EQ(status, 0x82BFC801u);
    EXPECT_EQ(w->rowHandle, nullptr);
    EXPECT_EQ(messages(), (std::vector<std::pair<int32_t, Status>>{{SEV_ERROR, MSG_NOMEMORY}}));
    EXPECT_GE(state()->maxSeverity, SEV_ERROR);
}

// A store that refuses rows after the first few.
RecordStoreOps* g_realOps = nullptr;
// Held at file scope because refusingWrite is installed as a plain function pointer and has no
// other way to receive its budget.
int g_writesLeft = 0;
Status refusingWrite(RecordStore* store, RecordHandle* handle, const void* row)
{
    // The counter is tested before it drops: starting at 4, four writes pass and the fifth is
    // refused. It then goes negative, so later writes are refused too.
    if (g_writesLeft-- <= 0) return HOST_NO_MEMORY;
    return g_realOps->writeRow(store, handle, row);
}

// Lets four rows through, fails on the fifth, and expects the worker back at no handle and no
// rows. Without that clean-up the next call could take the four rows for a finished distribution.
TEST_F(RowStorageTest, AFailedDistributionLeavesNoPartialRowsBehind)
{
    prepare();
    WorkerContext* w = state()->workers[0];
    ExtensionHeader* corvel = state()->recordStoreExtension;
    if (!w->rowStore) w->rowStore = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
    g_realOps = w->rowStore->ops;
    RecordStoreOps refusing = *g_realOps;
    refusing.writeRow = refusingWrite;
    w->rowStore->ops = &refusing;
    g_writesLeft = 4;
    EXPECT_NE(engDistributeObservations(instance), 0u);
    w->rowStore->ops = g_realOps;
    EXPECT_EQ(w->rowHandle, nullptr);
    EXPECT_EQ(w->rowsStored, 0);
    // The next distribution stores every used observation, not the four written before.
    ASSERT_EQ(engDistributeObservations(instance), 0u);
    EXPECT_EQ(storedRows(w).size(), used().size());
}

// The first model's column map of effect-level rows is made anew before the old one
// goes: without memory for the new one the old one stays as it was.
using ColumnMapTest = IntakeTest;

TEST_F(ColumnMapTest, ANewMapReplacesTheOldOnlyOnceMade)
{
    ASSERT_NE(create(), nullptr);
    ASSERT_NE(add(u"m", DIST_NORMAL, design("g x")), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(read(), 0u);
    ModelRecord* m = state()->modelsHead;
    const int32_t columns = m->spec.design->columnCount;
    ASSERT_GT(columns, 1);
    ASSERT_EQ(engBuildColumnMap(state()), 0u);
    const int32_t* old = m->columnMap;
    ASSERT_NE(old, nullptr);
    // A copy of the contents, because the old array is not to be read once a rebuild has
    // succeeded; the last check needs something to compare with.
    const std::vector<int32_t> map(old, old + columns);
    // Makes the next allocation fail, once: the call after the failed one is expected to succeed
    // again.
    mh::failNthAllocation(1);
    EXPECT_EQ(engBuildColumnMap(state()), MSG_NOMEMORY);
    EXPECT_EQ(m->columnMap, old);
    // The pointer staying the same is not enough; the entries must be untouched as well, so the
    // failed attempt may not have written into the old map.
    EXPECT_EQ(std::vector<int32_t>(old, old + columns), map);
    ASSERT_EQ(engBuildColumnMap(state()), 0u);
    ASSERT_NE(m->columnMap, nullptr);
    EXPECT_EQ(std::vector<int32_t>(m->columnMap, m->columnMap + columns), map);
}

}  // namespace
