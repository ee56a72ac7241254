// Linear constraints: the restrict operation's slots, removal and refusals, the rule
// on restrictions of a scale parameter alone, the orders a host can call it in, and
// the optimizer's rows for a parameter layout written out by hand.
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "engine/design_sweep.h"
#include "engine/status_codes.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "estimation/constraints.h"
#include "host/optimizer.h"
#include "tests/engine/intake_fixture.h"
#include "tests/minihost/host_services.h"

namespace {

using Messages = std::vector<std::pair<int32_t, Status>>;
using Row = std::vector<double>;

constexpr Status kGeneric = msgStatus(VARNIX_GENERIC);
constexpr Status kNoScale = msgStatus(VARNIX_RESTRICT_NOSCALE);
constexpr Status kScaleInvalid = msgStatus(VARNIX_RESTRICT_SCALEONLY_INVALID);
constexpr Status kBadPosition = msgStatus(VARNIX_RESTRICT_TOOMANYLEVELS);
constexpr Status kZeroDf = msgStatus(VARNIX_RESTRICT_ZERODFLEVEL);
constexpr Status kNeverHolds = msgStatus(VARNIX_RESTRICT_ALLZERO_INFEASIBLE);
constexpr Status kAlwaysHolds = msgStatus(VARNIX_RESTRICT_ALLZERO_IGNORED);
constexpr Status kComponentsPartly = msgStatus(VARNIX_RESTRICT_COMPONENT_PARTIAL);
constexpr Status kComponentsAbsent = msgStatus(VARNIX_RESTRICT_COMPONENT_UNUSED);

ConstraintTerm effectTerm(ModelRecord* model, DesignEffect* effect, int32_t component, int32_t position,
                          double coefficient)
{
    ConstraintTerm t{};
    t.model = model;
    t.effect = effect;
    t.component = component;
    t.position = position;
    t.coefficient = coefficient;
    return t;
}

ConstraintTerm scaleTerm(ModelRecord* model, int32_t component, double coefficient)
{
    return effectTerm(model, nullptr, component, 0, coefficient);
}

// A constraint as the host hands it over; the terms are linked when it is handed.
struct HostConstraint {
    HostConstraint(int32_t id, int32_t op, double rhs, std::vector<ConstraintTerm> t, std::string text = "")
        : terms(std::move(t)), label(std::move(text))
    {
        record.id = id;
        record.op = op;
        record.rhs = rhs;
    }
    LinearConstraint* get()
    {
        for (size_t i = 0; i < terms.size(); ++i) terms[i].next = i + 1 < terms.size() ? &terms[i + 1] : nullptr;
        record.terms = terms.empty() ? nullptr : terms.data();
        record.label = label.empty() ? nullptr : label.data();
        record.labelLength = static_cast<int32_t>(label.size());
        return &record;
    }
    LinearConstraint record{};
    std::vector<ConstraintTerm> terms;
    std::string label;
};

DesignEffect* effectOf(const ModelRecord* model, int index)
{
    DesignEffect* e = model->spec.design->effects->firstEffect;
    for (int i = 0; e && i < index; ++i) e = e->next;
    return e;
}

class ConstraintTest : public enginetest::IntakeTest {
protected:
    void SetUp() override
    {
        IntakeTest::SetUp();
        options.flags |= OPT_NO_STANDARDIZE;
    }

    // A two-component normal model on "x g": effects Intercept (0), x (1), g (2, two
    // columns, the second falls to the sweep).
    ModelRecord* normalModel(const std::vector<int32_t>& held = {})
    {
        heldEffects = held;
        ModelSpec spec = modelSpec(u"m", DIST_NORMAL, design("x g"), 2);
        spec.equalEffectCount = static_cast<int32_t>(heldEffects.size());
        spec.equalEffects = heldEffects.empty() ? nullptr : heldEffects.data();
        return add(spec);
    }

    Status restrict(HostConstraint& c) { return instance->ops->restrict(instance, c.get(), 0); }
    Status remove(int32_t id)
    {
        LinearConstraint key{};
        key.id = id;
        return instance->ops->restrict(instance, &key, 1);
    }
    ConstraintSet* set() const { return state()->constraintSet; }

    // The ids in the occupied slots, after checking that they are the first `count`.
    std::vector<int32_t> storedIds() const
    {
        std::vector<int32_t> ids;
        if (!set()) return ids;
        for (int32_t i = 0; i < set()->capacity; ++i) {
            const LinearConstraint* c = set()->constraints[i];
            EXPECT_EQ(c != nullptr, i < set()->count) << "slot " << i;
            if (c) ids.push_back(c->id);
        }
        return ids;
    }

    // The fixture's model read, summarized and swept, then laid out as a fit set-up
    // lays out K = 2 with the engine's intercept-only probability model:
    //   0-2 component 1's Intercept, x, g=a; 3-5 component 2's; 6, 7 the variances;
    //   8 the mixing logit.
    void layOut()
    {
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(read(), 0u);
        ASSERT_EQ(summarize(), 0u);
        ASSERT_EQ(engSweepDesign(instance), 0u);
        ModelRecord* m = model(0);
        ModelRecord* prob = state()->probabilityModel;
        ASSERT_NE(prob, nullptr);
        ASSERT_EQ(m->meanParams, 3);
        ASSERT_EQ(std::string(reinterpret_cast<const char*>(m->estimable), 4), "1110");
        m->currentComponents = 2;
        m->meanOffset = 0;
        m->scaleOffset = 6;
        m->parameterCount = 8;
        prob->currentComponents = 2;
        prob->meanOffset = 8;
        prob->scaleOffset = -1;
        prob->parameterCount = 1;
        state()->componentCount = 2;
        Pool* pool = state()->pool;
        state()->fitVector = static_cast<FitVector*>(pool->allocate(pool, sizeof(FitVector), ALLOC_ENGINE));
        ASSERT_NE(state()->fitVector, nullptr);
        state()->fitVector->parameterCount = kParameters;
        WorkerContext* w = state()->workers[0];
        w->components = 2;
        ASSERT_EQ(engPrepareWorkerWorkspace(state(), w, kParameters), 0u);
        ASSERT_EQ(engBuildComponentBlocks(w), 0u);
    }

    static constexpr int32_t kParameters = 9;

    static Row rowOf(const ConstraintMatrix* m, int r)
    {
        Row row(m->coefficients + r * m->width, m->coefficients + (r + 1) * m->width);
        row.push_back(m->rhs[r]);
        return row;
    }

    // The optimizer's view of the rows through the callback, each row's coefficients
    // followed by its right-hand side.
    std::vector<Row> fetchedRows(int32_t rows, int32_t parameters = kParameters)
    {
        OptimizerOptions optimizerOptions{};
        optimizerOptions.context = instance;
        optimizerOptions.parameterCount = parameters;
        Optimizer optimizer{};
        optimizer.options = &optimizerOptions;
        std::vector<Row> out;
        for (int32_t r = 0; r < rows; ++r) {
            Row row(static_cast<size_t>(parameters) + 1, -7.0);
            EXPECT_EQ(mleGetConstraintRow(&optimizer, r, row.data(), &row.back()), OPTIM_CB_OK) << "row " << r;
            out.push_back(row);
        }
        Row spare(static_cast<size_t>(parameters) + 1);
        EXPECT_EQ(mleGetConstraintRow(&optimizer, rows, spare.data(), &spare.back()), OPTIM_CB_FAILED);
        EXPECT_EQ(mleGetConstraintRow(&optimizer, -1, spare.data(), &spare.back()), OPTIM_CB_FAILED);
        return out;
    }

    std::vector<int32_t> heldEffects;
};

// ---------------------------------------------------------------------------
// Slots, removal and the stored copies.

TEST_F(ConstraintTest, SlotsGrowByFiveAndRemovalKeepsTheOthersInOrder)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    DesignEffect* x = effectOf(m, 1);
    std::vector<HostConstraint> cs;
    for (int32_t id = 1; id <= 6; ++id) cs.emplace_back(id, CON_GE, id, std::vector{effectTerm(m, x, 0, 0, 1.0)});
    for (int k = 0; k < 5; ++k) ASSERT_EQ(restrict(cs[k]), 0u);
    ASSERT_NE(set(), nullptr);
    EXPECT_EQ(set()->capacity, 5);
    ASSERT_EQ(restrict(cs[5]), 0u);
    EXPECT_EQ(set()->capacity, 10);
    EXPECT_EQ(storedIds(), (std::vector<int32_t>{1, 2, 3, 4, 5, 6}));

    EXPECT_EQ(remove(3), 0u);
    EXPECT_EQ(storedIds(), (std::vector<int32_t>{1, 2, 4, 5, 6}));
    HostConstraint seventh(7, CON_EQ, 0.0, {effectTerm(m, x, 1, 0, 2.0)});
    ASSERT_EQ(restrict(seventh), 0u);
    EXPECT_EQ(storedIds(), (std::vector<int32_t>{1, 2, 4, 5, 6, 7}));

    // An id shared by two stored constraints removes both; an unknown id nothing.
    HostConstraint twin(5, CON_LE, 1.0, {effectTerm(m, x, 0, 0, 1.0)});
    ASSERT_EQ(restrict(twin), 0u);
    EXPECT_EQ(remove(5), 0u);
    EXPECT_EQ(remove(99), 0u);
    EXPECT_EQ(storedIds(), (std::vector<int32_t>{1, 2, 4, 6, 7}));
    EXPECT_EQ(set()->capacity, 10);
    EXPECT_TRUE(messages().empty());
}

TEST_F(ConstraintTest, StoredCopyIsDeepAndTheLabelTerminated)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    HostConstraint c(4, CON_LT, 2.5, {effectTerm(m, effectOf(m, 0), 1, 0, 3.0), scaleTerm(m, 0, -1.0)}, "c1");
    ASSERT_EQ(restrict(c), 0u);
    c.label[0] = 'X';
    c.terms[0].coefficient = 99.0;

    const LinearConstraint* stored = set()->constraints[0];
    ASSERT_NE(stored, &c.record);
    EXPECT_EQ(stored->id, 4);
    EXPECT_EQ(stored->op, CON_LT);
    EXPECT_EQ(stored->rhs, 2.5);
    ASSERT_EQ(stored->labelLength, 2);
    EXPECT_STREQ(stored->label, "c1");
    const ConstraintTerm* t = stored->terms;
    ASSERT_NE(t, nullptr);
    EXPECT_NE(t, &c.terms[0]);
    EXPECT_EQ(t->model, m);
    EXPECT_EQ(t->effect, effectOf(m, 0));
    EXPECT_EQ(t->component, 1);
    EXPECT_EQ(t->coefficient, 3.0);
    ASSERT_NE(t->next, nullptr);
    EXPECT_EQ(t->next->effect, nullptr);
    EXPECT_EQ(t->next->coefficient, -1.0);
    EXPECT_EQ(t->next->next, nullptr);

    // Nothing to store: a null constraint or one without terms.
    HostConstraint empty(5, CON_EQ, 0.0, {});
    EXPECT_EQ(restrict(empty), 0u);
    EXPECT_EQ(instance->ops->restrict(instance, nullptr, 0), 0u);
    EXPECT_EQ(instance->ops->restrict(instance, nullptr, 1), 0u);
    EXPECT_EQ(storedIds(), (std::vector<int32_t>{4}));
}

TEST_F(ConstraintTest, OnlyTheLowByteOfTheRemoveFlagCounts)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    HostConstraint c(8, CON_GE, 0.0, {effectTerm(m, effectOf(m, 1), 0, 0, 1.0)});
    ASSERT_EQ(restrict(c), 0u);
    // 0x101 has low byte 1: a removal. 0x100 has low byte 0: an addition.
    EXPECT_EQ(instance->ops->restrict(instance, c.get(), 0x100), 0u);
    EXPECT_EQ(storedIds(), (std::vector<int32_t>{8, 8}));
    EXPECT_EQ(instance->ops->restrict(instance, c.get(), 0x101), 0u);
    EXPECT_TRUE(storedIds().empty());
}

TEST_F(ConstraintTest, FailedAllocationStoresNothingAndLeavesTheSetUsable)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    DesignEffect* x = effectOf(m, 1);
    HostConstraint first(1, CON_GE, 0.0, {effectTerm(m, x, 0, 0, 1.0)});
    ASSERT_EQ(restrict(first), 0u);
    // A labelled constraint of two terms needs its record, label and two terms.
    HostConstraint c(2, CON_EQ, 0.0, {effectTerm(m, x, 0, 0, 1.0), effectTerm(m, x, 1, 0, -1.0)}, "lab");
    for (int64_t k = 1; k <= 4; ++k) {
        mh::failNthAllocation(k);
        EXPECT_EQ(restrict(c), MSG_NOMEMORY) << "allocation " << k;
        mh::failNthAllocation(0);
        EXPECT_EQ(storedIds(), (std::vector<int32_t>{1})) << "allocation " << k;
    }
    EXPECT_TRUE(messages().empty());
    ASSERT_EQ(restrict(c), 0u);
    EXPECT_EQ(storedIds(), (std::vector<int32_t>{1, 2}));
}

// ---------------------------------------------------------------------------
// Refusals.

TEST_F(ConstraintTest, TermsThatCannotBePlacedAreRefused)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    ModelRecord* other = add(u"n", DIST_NORMAL, design("x"), 1);
    ASSERT_NE(other, nullptr);
    ModelRecord stranger{};
    DesignEffect* x = effectOf(m, 1);
    DesignEffect* otherX = effectOf(other, 1);

    struct Case {
        const char* what;
        ConstraintTerm bad;
        Status status;
    };
    const Case cases[] = {
        {"negative component", effectTerm(m, x, -1, 0, 1.0), kBadPosition},
        {"negative position", effectTerm(m, x, 0, -2, 1.0), kBadPosition},
        {"scale of a negative component", scaleTerm(m, -3, 1.0), kScaleInvalid},
        {"model not of the instance", effectTerm(&stranger, x, 0, 0, 1.0), kGeneric},
        {"effect of another model's design", effectTerm(m, otherX, 0, 0, 1.0), kGeneric},
        {"scale of a model not of the instance", scaleTerm(&stranger, 0, 1.0), kGeneric},
    };
    for (const Case& c : cases) {
        const size_t before = messages().size();
        // A good term first: one bad term refuses the whole constraint.
        HostConstraint h(1, CON_GE, 0.0, {effectTerm(m, x, 0, 0, 1.0), c.bad});
        EXPECT_EQ(restrict(h), c.status) << c.what;
        const Messages after = messages();
        ASSERT_EQ(after.size(), before + 1) << c.what;
        EXPECT_EQ(after.back(), std::make_pair(int32_t{SEV_ERROR}, c.status)) << c.what;
    }
    EXPECT_TRUE(storedIds().empty());
}

TEST_F(ConstraintTest, HostLengthsAndChainsAreBounded)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    HostConstraint c(1, CON_GE, 0.0, {effectTerm(m, effectOf(m, 1), 0, 0, 1.0)}, "x");
    LinearConstraint* record = c.get();
    record->labelLength = -1;
    EXPECT_EQ(instance->ops->restrict(instance, record, 0), HOST_BAD_ARGUMENT);
    record->labelLength = CONSTRAINT_LABEL_MAX_BYTES + 1;
    EXPECT_EQ(instance->ops->restrict(instance, record, 0), HOST_BAD_ARGUMENT);

    // A chain that runs into itself ends at the bound instead of looping.
    record = c.get();
    c.terms[0].next = &c.terms[0];
    EXPECT_EQ(instance->ops->restrict(instance, record, 0), HOST_BAD_ARGUMENT);
    EXPECT_TRUE(storedIds().empty());
}

// ---------------------------------------------------------------------------
// The scale rule.

TEST_F(ConstraintTest, ScaleAloneMustLeaveRoomAboveTheFloor)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* normal = normalModel();
    ModelRecord* gpoisson = add(u"gp", DIST_GENERALIZED_POISSON, design("x"), 1);
    ASSERT_NE(gpoisson, nullptr);
    ASSERT_TRUE(gpoisson->hasScale);
    DesignEffect* x = effectOf(normal, 1);

    struct Case {
        const char* what;
        ModelRecord* model;
        double unit;  // the scale's unit the summary pass kept (ModelRecord::scaleUnit), 0: none yet
        double b;
        int32_t op;
        double rhs;
        bool extraEffect;  // an effect term with a nonzero coefficient beside the scale
        bool refused;
    };
    // The floor is 1e-10 of the scale's unit (0 for the generalized Poisson); c = rhs / b.
    // Before the data are summarized a variance's unit is unknown, and only a restriction
    // that leaves no positive variance is refused.
    const Case cases[] = {
        {"2 s <= 1e-11: s <= 5e-12", normal, 1.0, 2.0, CON_LE, 1e-11, false, true},
        {"2 s >= 1e-11: any s >= 5e-12", normal, 1.0, 2.0, CON_GE, 1e-11, false, false},
        {"s = 0", normal, 1.0, 1.0, CON_EQ, 0.0, false, true},
        {"s = 1", normal, 1.0, 1.0, CON_EQ, 1.0, false, false},
        {"-s >= -1e-11: s <= 1e-11", normal, 1.0, -1.0, CON_GE, -1e-11, false, true},
        {"-s > -1e-11: s < 1e-11", normal, 1.0, -1.0, CON_GT, -1e-11, false, true},
        {"-s <= -1e-11: s >= 1e-11", normal, 1.0, -1.0, CON_LE, -1e-11, false, false},
        {"s < 1e-11", normal, 1.0, 1.0, CON_LT, 1e-11, false, true},
        {"s <= 0 beside an effect", normal, 1.0, 1.0, CON_LE, 0.0, true, false},
        {"s = 1e-12 in units a million times smaller", normal, 1e-12, 1.0, CON_EQ, 1e-12, false, false},
        {"s = 1e-23 in units a million times smaller", normal, 1e-12, 1.0, CON_EQ, 1e-23, false, true},
        {"s = 1e-12 before the summary", normal, 0.0, 1.0, CON_EQ, 1e-12, false, false},
        {"s = 0 before the summary", normal, 0.0, 1.0, CON_EQ, 0.0, false, true},
        {"generalized Poisson s = 0", gpoisson, 1.0, 1.0, CON_EQ, 0.0, false, false},
        {"generalized Poisson s = -1", gpoisson, 1.0, 1.0, CON_EQ, -1.0, false, true},
        {"missing right-hand side", normal, 1.0, 1.0, CON_EQ, MISSING_DOT, false, false},
    };
    int32_t stored = 0;
    for (const Case& c : cases) {
        c.model->scaleUnit = c.unit;
        std::vector<ConstraintTerm> terms{scaleTerm(c.model, 0, c.b)};
        if (c.extraEffect) terms.push_back(effectTerm(normal, x, 0, 0, 1.0));
        HostConstraint h(1, c.op, c.rhs, terms);
        const size_t before = messages().size();
        EXPECT_EQ(restrict(h), c.refused ? kScaleInvalid : 0u) << c.what;
        if (!c.refused) ++stored;
        EXPECT_EQ(set() ? set()->count : 0, stored) << c.what;
        EXPECT_EQ(messages().size(), before + (c.refused ? 1 : 0)) << c.what;
    }
    // Scales of different components restricted together are not judged alone.
    HostConstraint pair(2, CON_EQ, 0.0, {scaleTerm(normal, 0, 1.0), scaleTerm(normal, 1, 1.0)});
    EXPECT_EQ(restrict(pair), 0u);
}

// A restriction without a nonzero coefficient reads 0 op rhs: when that fails it can
// never be met and is refused; when it holds it restricts nothing and is noted and
// left out. A missing coefficient puts its term into no row, like 0. A missing
// right-hand side makes the restriction unusable at every set-up, as before.
TEST_F(ConstraintTest, RestrictionWithoutCoefficientsIsRefusedOrIgnored)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    DesignEffect* x = effectOf(m, 1);
    struct Case {
        const char* what;
        int32_t op;
        double rhs;
        double effectCoefficient;
        double scaleCoefficient;
        Status result;  // 0: stored or ignored, by `message`
        Status message; // 0: stored without a word
    };
    const Case cases[] = {
        {"0 = 1", CON_EQ, 1.0, 0.0, 0.0, kNeverHolds, kNeverHolds},
        {"0 = 0", CON_EQ, 0.0, 0.0, 0.0, 0, kAlwaysHolds},
        {"0 >= 1", CON_GE, 1.0, 0.0, 0.0, kNeverHolds, kNeverHolds},
        {"0 >= -1", CON_GE, -1.0, 0.0, 0.0, 0, kAlwaysHolds},
        {"0 > 0", CON_GT, 0.0, 0.0, 0.0, kNeverHolds, kNeverHolds},
        {"0 <= -1", CON_LE, -1.0, 0.0, 0.0, kNeverHolds, kNeverHolds},
        {"0 <= 0", CON_LE, 0.0, 0.0, 0.0, 0, kAlwaysHolds},
        {"0 < 0", CON_LT, 0.0, 0.0, 0.0, kNeverHolds, kNeverHolds},
        {"0 < 1", CON_LT, 1.0, 0.0, 0.0, 0, kAlwaysHolds},
        {"a missing coefficient and 0 = 2", CON_EQ, 2.0, MISSING_DOT, 0.0, kNeverHolds, kNeverHolds},
        {"0 x + 0 scale = 0, not a scale out of range", CON_EQ, 0.0, 0.0, 0.0, 0, kAlwaysHolds},
        {"0 x + scale >= 1", CON_GE, 1.0, 0.0, 1.0, 0, 0},
        {"0 = missing", CON_EQ, MISSING_DOT, 0.0, 0.0, 0, 0},
    };
    int32_t stored = 0;
    for (const Case& c : cases) {
        HostConstraint h(1, c.op, c.rhs, {effectTerm(m, x, 0, 0, c.effectCoefficient), scaleTerm(m, 0, c.scaleCoefficient)});
        mh::clearJournal(parent);
        EXPECT_EQ(restrict(h), c.result) << c.what;
        if (c.message == 0) ++stored;
        EXPECT_EQ(set() ? set()->count : 0, stored) << c.what;
        const Messages expected = c.message == 0 ? Messages{}
                                                 : Messages{{c.message == kNeverHolds ? SEV_ERROR : SEV_NOTE, c.message}};
        EXPECT_EQ(messages(), expected) << c.what;
    }

    // The messages name the restriction by its label, or by its identifier without one.
    HostConstraint labelled(7, CON_EQ, 1.0, {effectTerm(m, x, 0, 0, 0.0)}, "0*x[1] = 1");
    HostConstraint unlabelled(8, CON_EQ, 0.0, {effectTerm(m, x, 0, 0, 0.0)});
    mh::clearJournal(parent);
    EXPECT_EQ(restrict(labelled), kNeverHolds);
    EXPECT_EQ(restrict(unlabelled), 0u);
    const auto lines = parentLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "ERROR: The restriction '0*x[1] = 1' cannot be satisfied: it has no nonzero coefficient, "
                             "and zero does not meet its right-hand side.");
    EXPECT_EQ(lines[1].text,
              "NOTE: The restriction 'ID=8' has no nonzero coefficient and holds for all parameter values. It is ignored.");
}

TEST_F(ConstraintTest, ScaleTermOnAModelWithoutScaleIsNotedAndNotStored)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* poisson = add(u"p", DIST_POISSON, design("x"), 1);
    ASSERT_NE(poisson, nullptr);
    HostConstraint c(1, CON_GE, 1.0,
                     {effectTerm(poisson, effectOf(poisson, 1), 0, 0, 1.0), scaleTerm(poisson, 0, 1.0)});
    EXPECT_EQ(restrict(c), 0u);
    EXPECT_EQ(messages(), (Messages{{SEV_NOTE, kNoScale}}));
    EXPECT_TRUE(storedIds().empty());
}

// ---------------------------------------------------------------------------
// The orders a host can call restrict in.

TEST_F(ConstraintTest, RestrictBeforeAndAfterFinalizationAndAcrossAReset)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    DesignEffect* x = effectOf(m, 1);
    HostConstraint early(1, CON_GE, 0.0, {effectTerm(m, x, 0, 0, 1.0), scaleTerm(m, 1, 1.0)});
    ASSERT_EQ(restrict(early), 0u);

    ASSERT_NE(finalize(), nullptr);
    ModelRecord* prob = state()->probabilityModel;
    ASSERT_NE(prob, nullptr);
    HostConstraint late(2, CON_EQ, 0.0, {effectTerm(m, x, 1, 0, 1.0)});
    HostConstraint onProbability(3, CON_EQ, 0.0, {effectTerm(prob, effectOf(prob, 0), 0, 0, 1.0)});
    ASSERT_EQ(restrict(late), 0u);
    ASSERT_EQ(restrict(onProbability), 0u);
    const ConstraintSet* kept = set();

    ASSERT_EQ(read(), 0u);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(set(), kept);
    EXPECT_EQ(storedIds(), (std::vector<int32_t>{1, 2, 3}));

    HostConstraint afterReset(4, CON_LE, 2.0, {effectTerm(m, x, 0, 0, 1.0)});
    ASSERT_EQ(restrict(afterReset), 0u);
    EXPECT_EQ(remove(1), 0u);
    EXPECT_EQ(storedIds(), (std::vector<int32_t>{2, 3, 4}));
    EXPECT_TRUE(messages().empty());
}

TEST_F(ConstraintTest, DestroyReleasesTheHeldConstraints)
{
    // The fixture's tear-down counts the host objects: the set's pool must be gone.
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel({1});
    HostConstraint c(1, CON_GE, 0.0, {effectTerm(m, effectOf(m, 1), 0, 0, 1.0)}, "held");
    for (int k = 0; k < 7; ++k) ASSERT_EQ(restrict(c), 0u);
    layOut();
    ASSERT_EQ(mleBuildConstraintMatrices(state()), 0u);
    ASSERT_EQ(mleFillConstraintRows(state()), 0u);
    destroy();
    EXPECT_EQ(instance, nullptr);
}

// ---------------------------------------------------------------------------
// The optimizer's rows.

TEST_F(ConstraintTest, RowsForAHandWrittenLayout)
{
    ASSERT_NE(create(), nullptr);
    // x held equal across the components; 7 and -1 name no effect.
    ModelRecord* m = normalModel({1, 7, -1});
    layOut();
    ModelRecord* prob = state()->probabilityModel;
    DesignEffect* intercept = effectOf(m, 0);
    DesignEffect* x = effectOf(m, 1);
    DesignEffect* g = effectOf(m, 2);
    const double tolerance = CONSTRAINT_STRICT_TOLERANCE;

    std::vector<HostConstraint> cs;
    // g=a of component 1 minus g=a of component 2 = 0.5; g=b has no parameter (424).
    cs.emplace_back(1, CON_EQ, 0.5,
                    std::vector{effectTerm(m, g, 0, 0, 1.0), effectTerm(m, g, 1, 0, -1.0), effectTerm(m, g, 0, 1, 3.0)},
                    "ga");
    // Intercept of component 2 plus twice the variance of component 1 >= 1.
    cs.emplace_back(2, CON_GE, 1.0, std::vector{effectTerm(m, intercept, 1, 0, 1.0), scaleTerm(m, 0, 2.0)});
    // g=a of component 1 < x of component 2.
    cs.emplace_back(3, CON_LT, 0.0, std::vector{effectTerm(m, g, 0, 0, 1.0), effectTerm(m, x, 1, 0, -1.0)});
    // 2 Intercept of component 1 <= 3; g has no column that far (82).
    cs.emplace_back(4, CON_LE, 3.0,
                    std::vector{effectTerm(m, intercept, 0, 0, 2.0),
                                effectTerm(m, g, 0, std::numeric_limits<int32_t>::max(), 5.0)});
    // Block 0 is the normal model's, not the probability model's (82); component 2
    // does not exist in this fit (446): nothing counts.
    cs.emplace_back(5, CON_EQ, 1.0,
                    std::vector{effectTerm(prob, effectOf(prob, 0), 0, 0, 1.0), effectTerm(m, x, 2, 0, 1.0)});
    // A missing right-hand side.
    cs.emplace_back(6, CON_GT, MISSING_DOT, std::vector{effectTerm(m, x, 0, 0, 1.0)});
    // Two terms on one parameter add up: 2 Intercept of component 1 = 2.
    cs.emplace_back(7, CON_EQ, 2.0,
                    std::vector{effectTerm(m, intercept, 0, 0, 1.0), effectTerm(m, intercept, 0, 0, 1.0)});
    for (HostConstraint& c : cs) ASSERT_EQ(restrict(c), 0u);
    const size_t before = messages().size();

    ASSERT_EQ(mleBuildConstraintMatrices(state()), 0u);
    const Messages all = messages();
    const Messages notes(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
    EXPECT_EQ(notes, (Messages{{SEV_NOTE, kZeroDf},
                               {SEV_NOTE, kBadPosition},
                               {SEV_NOTE, kBadPosition},
                               {SEV_WARNING, kComponentsPartly}}));
    ASSERT_EQ(mleFillConstraintRows(state()), 0u);

    const ConstraintSet* s = set();
    EXPECT_EQ(s->structuralRows, 1);
    EXPECT_EQ(s->equalityRows, 2);
    EXPECT_EQ(s->inequalityRows, 3);
    ASSERT_EQ(s->usableSlots, 10);
    EXPECT_EQ(std::vector<int32_t>(s->usable, s->usable + 10), (std::vector<int32_t>{1, 2, 2, 2, 0, 0, 1, 0, 0, 0}));

    //                          theta: 0   1   2   3   4   5   6   7   8 | rhs
    const std::vector<Row> equalities = {{0, 1, 0, 0, -1, 0, 0, 0, 0, 0},
                                         {0, 0, 1, 0, 0, -1, 0, 0, 0, 0.5},
                                         {2, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
    const std::vector<Row> inequalities = {{0, 0, 0, 1, 0, 0, 2, 0, 0, 1},
                                           {0, 0, -1, 0, 1, 0, 0, 0, 0, tolerance},
                                           {-2, 0, 0, 0, 0, 0, 0, 0, 0, -3}};
    ASSERT_NE(s->equality, nullptr);
    ASSERT_NE(s->inequality, nullptr);
    ASSERT_EQ(s->equality->rows, 3);
    ASSERT_EQ(s->inequality->rows, 3);
    EXPECT_EQ(s->equality->width, kParameters);
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(rowOf(s->equality, r), equalities[static_cast<size_t>(r)]) << "equality " << r;
        EXPECT_EQ(rowOf(s->inequality, r), inequalities[static_cast<size_t>(r)]) << "inequality " << r;
    }
    EXPECT_EQ(s->equality->sources[0], nullptr);
    EXPECT_EQ(s->equality->sources[1], s->constraints[0]);
    EXPECT_EQ(s->equality->sources[2], s->constraints[6]);
    EXPECT_EQ(s->inequality->sources[1], s->constraints[2]);

    // The optimizer fetches the equalities first, then the inequalities.
    std::vector<Row> rows = equalities;
    rows.insert(rows.end(), inequalities.begin(), inequalities.end());
    EXPECT_EQ(fetchedRows(6), rows);
    Row row(kParameters + 2);
    OptimizerOptions wrongWidth{};
    wrongWidth.context = instance;
    wrongWidth.parameterCount = kParameters + 1;
    Optimizer optimizer{};
    optimizer.options = &wrongWidth;
    EXPECT_EQ(mleGetConstraintRow(&optimizer, 0, row.data(), &row.back()), OPTIM_CB_FAILED);

    // A set-up that runs again writes the same rows, not their sums.
    ASSERT_EQ(mleBuildConstraintMatrices(state()), 0u);
    ASSERT_EQ(mleFillConstraintRows(state()), 0u);
    ASSERT_EQ(mleFillConstraintRows(state()), 0u);
    EXPECT_EQ(fetchedRows(6), rows);

    // A removal drops the rows built from the set until the next set-up.
    EXPECT_EQ(remove(2), 0u);
    EXPECT_EQ(set()->equality->rows, 0);
    EXPECT_EQ(set()->inequality->rows, 0);
    EXPECT_EQ(mleGetConstraintRow(&optimizer, 0, row.data(), &row.back()), OPTIM_CB_FAILED);
    ASSERT_EQ(mleBuildConstraintMatrices(state()), 0u);
    ASSERT_EQ(mleFillConstraintRows(state()), 0u);
    EXPECT_EQ(set()->inequalityRows, 2);
    EXPECT_EQ(fetchedRows(5), (std::vector<Row>{equalities[0], equalities[1], equalities[2], inequalities[1],
                                                inequalities[2]}));
}

// A restriction naming a component the fit does not have (a range of counts fits
// fewer components first) keeps only its other terms, which restrict less than the
// host meant: a warning names it. With no term left it does not apply to the fit: a
// note names it. A term of coefficient 0 on such a component changes nothing.
TEST_F(ConstraintTest, TermsOnComponentsTheFitDoesNotHaveAreNamed)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    layOut();
    DesignEffect* x = effectOf(m, 1);
    HostConstraint partly(1, CON_EQ, 0.0, {effectTerm(m, x, 0, 0, 1.0), effectTerm(m, x, 2, 0, -1.0)},
                          "x[1] - x[3] = 0");
    HostConstraint absent(2, CON_EQ, 1.0, {effectTerm(m, x, 3, 0, 1.0)});
    HostConstraint zeroBeyond(3, CON_GE, 0.5, {effectTerm(m, x, 1, 0, 1.0), effectTerm(m, x, 2, 0, 0.0)});
    for (HostConstraint* c : {&partly, &absent, &zeroBeyond}) ASSERT_EQ(restrict(*c), 0u);
    mh::clearJournal(parent);
    ASSERT_EQ(mleBuildConstraintMatrices(state()), 0u);
    ASSERT_EQ(mleFillConstraintRows(state()), 0u);

    EXPECT_EQ(messages(), (Messages{{SEV_WARNING, kComponentsPartly}, {SEV_NOTE, kComponentsAbsent}}));
    const auto lines = parentLines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "WARNING: The restriction 'x[1] - x[3] = 0' involves component 3, which the 2-component "
                             "fit does not have. Its terms for the missing components are ignored, which changes the "
                             "meaning of the restriction in this fit.");
    EXPECT_EQ(lines[1].text, "NOTE: The restriction 'ID=2' involves only components that the 2-component fit does not "
                             "have. It is ignored in this fit.");
    EXPECT_EQ(set()->equalityRows, 1);
    EXPECT_EQ(set()->inequalityRows, 1);
    EXPECT_EQ(rowOf(set()->equality, 0), (Row{0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(rowOf(set()->inequality, 0), (Row{0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5}));
}

TEST_F(ConstraintTest, NoRowsOnceEveryConstraintIsRemoved)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    layOut();
    HostConstraint c(1, CON_GE, 0.0, {effectTerm(m, effectOf(m, 1), 0, 0, 1.0)});
    ASSERT_EQ(restrict(c), 0u);
    ASSERT_EQ(mleBuildConstraintMatrices(state()), 0u);
    EXPECT_EQ(set()->inequalityRows, 1);
    EXPECT_EQ(remove(1), 0u);
    ASSERT_EQ(mleBuildConstraintMatrices(state()), 0u);
    ASSERT_EQ(mleFillConstraintRows(state()), 0u);
    EXPECT_EQ(set()->structuralRows + set()->equalityRows + set()->inequalityRows, 0);
    EXPECT_EQ(set()->equality ? set()->equality->rows : 0, 0);
    EXPECT_EQ(set()->inequality ? set()->inequality->rows : 0, 0);
}

TEST_F(ConstraintTest, StandardizedFitGetsRowsOnTheStandardizedScale)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel();
    layOut();
    // 3 x of component 1 - x of component 2 + variance of component 2 >= 1.
    HostConstraint c(1, CON_GE, 1.0,
                     {effectTerm(m, effectOf(m, 1), 0, 0, 3.0), effectTerm(m, effectOf(m, 1), 1, 0, -1.0),
                      scaleTerm(m, 1, 1.0)});
    ASSERT_EQ(restrict(c), 0u);
    ASSERT_EQ(mleBuildConstraintMatrices(state()), 0u);
    ASSERT_EQ(mleFillConstraintRows(state()), 0u);

    // Scaled columns without centring: while the parameters are on the standardized
    // scale, a mean coefficient is divided by its column's scale in every component and
    // the variance and the mixing logit keep theirs. While they are on the data scale
    // (the covariance and Hessian requests), the row is the host's.
    double scales[3] = {1.0, 2.0, 4.0};
    m->scales = scales;
    state()->standardizationMode = 1;
    state()->currentScale = 1;
    const std::vector<Row> standardized = fetchedRows(1);
    state()->currentScale = 0;
    const std::vector<Row> dataScale = fetchedRows(1);
    m->scales = nullptr;
    state()->standardizationMode = 0;
    EXPECT_EQ(standardized, (std::vector<Row>{{0, 1.5, 0, 0, -0.5, 0, 0, 1, 0, 1}}));
    EXPECT_EQ(dataScale, (std::vector<Row>{{0, 3, 0, 0, -1, 0, 0, 1, 0, 1}}));
}

TEST_F(ConstraintTest, HeldEffectsNeedNoRowsWhenTheMeansAreShared)
{
    ASSERT_NE(create(), nullptr);
    heldEffects = {1};
    ModelSpec spec = modelSpec(u"m", DIST_NORMAL, design("x g"), 2);
    spec.equalEffectCount = 1;
    spec.equalEffects = heldEffects.data();
    spec.flags = MODEL_SHARED_MEANS;
    ModelRecord* m = add(spec);
    ASSERT_NE(m, nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(read(), 0u);
    ASSERT_EQ(summarize(), 0u);
    ASSERT_EQ(engSweepDesign(instance), 0u);
    // One block of means (0-2), two variances (3, 4), the mixing logit (5): a row
    // pairing x with "x of component 2" would land on a variance.
    m->currentComponents = 2;
    m->meanOffset = 0;
    m->scaleOffset = 3;
    state()->componentCount = 2;
    FitVector fit{};
    fit.parameterCount = 6;
    state()->fitVector = &fit;
    EXPECT_EQ(mleBuildConstraintMatrices(state()), 0u);
    EXPECT_EQ(set(), nullptr);
    state()->fitVector = nullptr;
}

// ---------------------------------------------------------------------------
// The host's optimizer under the rows: a quadratic with a known constrained minimum.

const double kTarget[9] = {0, 1, 1, 4, 3, 1, 1, 1, 0};

int32_t quadraticObjective(Optimizer* o)
{
    const double* t = o->options->parameters;
    double f = 0.0;
    for (int i = 0; i < 9; ++i) f += (t[i] - kTarget[i]) * (t[i] - kTarget[i]);
    o->evaluation->objective = f;
    *o->progress->objective = f;
    return OPTIM_CB_OK;
}

int32_t quadraticGradient(Optimizer* o)
{
    const double* t = o->options->parameters;
    for (int i = 0; i < 9; ++i) o->evaluation->gradient[i] = 2.0 * (t[i] - kTarget[i]);
    return quadraticObjective(o);
}

TEST_F(ConstraintTest, OptimizerMeetsTheEqualitiesAndInequalities)
{
    ASSERT_NE(create(), nullptr);
    ModelRecord* m = normalModel({1});  // theta1 = theta4
    layOut();
    DesignEffect* intercept = effectOf(m, 0);
    DesignEffect* g = effectOf(m, 2);
    // theta0 >= 2; theta2 - theta5 = 0.5; 2 theta3 < 3, strict.
    HostConstraint lower(1, CON_GE, 2.0, {effectTerm(m, intercept, 0, 0, 1.0)});
    HostConstraint gap(2, CON_EQ, 0.5, {effectTerm(m, g, 0, 0, 1.0), effectTerm(m, g, 1, 0, -1.0)});
    HostConstraint upper(3, CON_LT, 3.0, {effectTerm(m, intercept, 1, 0, 2.0)});
    for (HostConstraint* c : {&lower, &gap, &upper}) ASSERT_EQ(restrict(*c), 0u);

    // The set-up's order: count and size the rows, prepare the optimizer, fill the rows
    // with the optimizer's strict-inequality tolerance.
    ASSERT_EQ(mleBuildConstraintMatrices(state()), 0u);
    const ConstraintSet* s = set();
    auto* library = reinterpret_cast<OptimizerLibraryOps*>(hosttest::loadSibling(u"ostrand"));
    ASSERT_NE(library, nullptr);
    Optimizer* optimizer = library->createOptimizer(library, 0);
    ASSERT_NE(optimizer, nullptr);
    OptimizerOptions* o = optimizer->options;
    ASSERT_EQ(optimizer->ops->initOptions(optimizer, o), 0u);
    std::vector<double> theta = {3, 0, 0, 0, 0, 0, 0, 0, 0};
    o->technique = TECH_NRRIDG;
    o->parameterCount = kParameters;
    o->parameters = theta.data();
    o->context = instance;
    o->gradientGivesObjective = 1;
    o->hasConstraintRows = 1;
    o->equalityRows = s->structuralRows + s->equalityRows;
    o->constraintRows = o->equalityRows + s->inequalityRows;
    optimizer->callbacks->getConstraintRow = mleGetConstraintRow;
    optimizer->callbacks->computeObjective = quadraticObjective;
    optimizer->callbacks->computeGradient = quadraticGradient;
    ASSERT_EQ(optimizer->ops->prepare(optimizer), 0u);
    constexpr double kStrict = 0.25;  // large enough to see where theta3 stops
    optimizer->status->strictTolerance = kStrict;
    state()->optimizer = optimizer;
    ASSERT_EQ(mleFillConstraintRows(state()), 0u);
    state()->optimizer = nullptr;
    const int32_t rc = optimizer->ops->optimize(optimizer, nullptr);
    EXPECT_GT(rc, 0) << "return code " << rc;

    // theta0 rises to its bound 2; theta1 = theta4 meet at the mean 2 of their targets;
    // theta2 - theta5 = 0.5 splits the gap evenly around 1; theta3 stops at
    // (3 - 0.25) / 2 = 1.375, the strict bound less the tolerance.
    const std::vector<double> expected = {2, 2, 1.25, (3 - kStrict) / 2, 2, 0.75, 1, 1, 0};
    for (int i = 0; i < kParameters; ++i)
        EXPECT_NEAR(theta[static_cast<size_t>(i)], expected[static_cast<size_t>(i)], 1e-6) << i;
    optimizer->ops->destroy(&optimizer);
    library->header.release(&library->header);
}

}  // namespace
