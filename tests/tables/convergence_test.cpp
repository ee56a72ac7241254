// The convergence status of a fit: the verdict, the wording and the status word of
// every optimizer return code, the report through the journal, the one-row table and
// its hand-over under each answer of the client, a user's accept, the quiet and the
// reporting calls, and the failures of the build.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/constraint_set.h"
#include "engine/fit_result.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "host/optimizer.h"
#include "numeric/constants.h"
#include "tables/tables.h"
#include "tests/engine/engine_fixture.h"
#include "tests/tables/recording_client.h"

namespace {

using enginetest::EngineTest;
using tabletest::recordDelivery;

// An optimizer's records as the host leaves them after a run of the dual quasi-Newton
// technique; every criterion has a value of its own.
struct OptimizerRecords {
    OptimizerRecords()
    {
        head.termination = &termination;
        head.progress = &progress;
        head.status = &status;
        head.techniqueInUse = &technique;
        termination.requiredIterations = termination.requiredStorage;
        termination.absConv = -1e30;
        termination.absFConv = 0.5;
        termination.absGConv = 1e-5;
        termination.absXConv = 0.25;
        termination.fConv = 2e-16;
        termination.gConv = 1e-8;
        termination.xConv = 0.125;
        termination.fConv2 = 0.75;
        termination.gConv2 = 3;
        termination.maxIterations = 200;
        termination.maxFunctionCalls = 500;
        termination.maxSeconds = 30;
        termination.iterationFloor = 0;
        progress.iterations = 5;
        for (int32_t k = 0; k < 8; ++k) termination.requiredStorage[k] = 10 + k;
    }
    OptimizerRecords(const OptimizerRecords&) = delete;
    OptimizerRecords& operator=(const OptimizerRecords&) = delete;

    Optimizer head{};
    OptimizerTermination termination{};
    OptimizerProgress progress{};
    OptimizerStatus status{};
    int32_t technique = TECH_DQUANEW;
};

// A journal line as the test expects it: a catalog message by number, or a printed
// note with its text.
struct Line {
    int32_t severity;
    uint32_t message;  // 0: a printed text
    std::string text;
    bool operator==(const Line&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Line& l)
{
    return out << "{" << l.severity << ", " << l.message << ", \"" << l.text << "\"}";
}

Line note(std::string text) { return {SEV_NOTE, 0, "NOTE: " + text}; }
Line message(int32_t severity, uint32_t number) { return {severity, number, ""}; }

class ConvergenceTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        client.answer = TABLE_DISP_KEEP;  // keeps every table unless told otherwise
        options.hostContext = &client;
        ASSERT_NE(create(), nullptr);
        instance->client->deliverTable = recordDelivery;
        state()->optimizer = &optimizer.head;
    }
    void TearDown() override
    {
        if (instance) state()->optimizer = nullptr;  // ours, not the instance's to destroy
        EngineTest::TearDown();
    }

    Table* report(int32_t code, uint8_t flag = 1)
    {
        result.status = code;
        mh::clearJournal(parent);
        return tabReportConvergence(instance, &result, flag);
    }

    // The journal since the last report: messages by number, printed texts in full.
    std::vector<Line> lines() const
    {
        std::vector<Line> out;
        for (const auto& l : parentLines()) {
            if (l.status != 0)
                out.push_back({l.severity, l.status - msgStatus(0), ""});
            else
                out.push_back({l.severity, 0, l.text});
        }
        return out;
    }

    // The ConvergenceStatus tables the instance's set holds.
    int32_t tablesInSet() const
    {
        TableSet* set = state()->tableSet;
        int32_t n = 0;
        while (set && set->ops->findTable(set, u"ConvergenceStatus", 0, n)) ++n;
        return n;
    }

    static int64_t liveTables() { return mh::liveObjects(mh::ObjectKind::Table); }
    bool tablesStopped() const { return (state()->options.flags & OPT_NO_TABLES) != 0; }

    OptimizerRecords optimizer;
    tabletest::RecordingClient client;
    FitResult result{};
};

// ---------------------------------------------------------------------------
// Every return code: verdict, reason, status word, and what the journal says.

struct CodeCase {
    const char* name;
    int32_t code;
    bool accepted;
    std::string reason;
    int32_t word;
    bool converged;
    // The report ahead of the reason, which is printed as a note: none, or "cannot be
    // completed" at a severity.
    int32_t failureSeverity;  // 0: none
};

const std::string kUndetermined = "The final convergence status is undetermined.";
const std::string kAccepted =
    "The Dual Quasi-Newton optimization was interrupted by the user and the current state was accepted. Results "
    "should be interpreted with caution.";

std::string convergedBut(const char* criterion, int required)
{
    return std::string("The ") + criterion +
           " convergence criterion is satisfied. However, the optimization process had to be terminated for other "
           "reasons before the required " +
           std::to_string(required) + " iterations are completed.";
}

const CodeCase kCodes[] = {
    {"Absconv", 1, false, "Convergence criterion (ABSCONV=-1E30) satisfied.", 0, true, 0},
    {"Absfconv", 2, false, "Convergence criterion (ABSFCONV=0.5) satisfied.", 0, true, 0},
    {"Absgconv", 3, false, "Convergence criterion (ABSGCONV=1E-5) satisfied.", 0, true, 0},
    {"Absxconv", 4, false, "Convergence criterion (ABSXCONV=0.25) satisfied.", 0, true, 0},
    {"Fconv", 5, false, "Convergence criterion (FCONV=2E-16) satisfied.", 0, true, 0},
    {"Gconv", 6, false, "Convergence criterion (GCONV=1E-8) satisfied.", 0, true, 0},
    {"Xconv", 7, false, "Convergence criterion (XCONV=0.125) satisfied.", 0, true, 0},
    {"Fconv2", 8, false, "Convergence criterion (FCONV2=0.75) satisfied.", 0, true, 0},
    {"Gconv2", 9, false, "Convergence criterion (GCONV2=3) satisfied.", 0, true, 0},
    {"AllActive", 10, false, "All parameters are actively constrained. Optimization cannot proceed.", 0, true, 0},
    {"ConvergedBeforeFloorAbsconv", 101, false, convergedBut("ABSCONV", 10), 0, true, 0},
    {"ConvergedBeforeFloorGconv", 106, false, convergedBut("GCONV", 15), 0, true, 0},
    {"ConvergedBeforeFloorFconv2", 108, false, convergedBut("FCONV2", 17), 0, true, 0},
    {"BadStart", -1, false, "The value of the objective function cannot be computed at the starting point.", 3, false, SEV_ERROR},
    {"BadGradStart", -2, false, "The gradient of the objective function cannot be computed at the starting point.", 3,
     false, SEV_ERROR},
    {"BadFunc", -3, false,
     "The value of the objective function cannot be computed during the optimization process.", 3, false, SEV_ERROR},
    {"BadGrad", -4, false, "The gradient of the objective function cannot be computed during the optimization process.",
     3, false, SEV_ERROR},
    {"NoImprovement", -5, false, "Optimization routine cannot improve the function value.", 1, false, SEV_ERROR},
    {"MaxIterations", -8, false,
     "The Dual Quasi-Newton optimization technique needs more than 200 iterations or 500 function calls.", 2, false, SEV_WARNING},
    {"MaxTime", -9, false, "The optimization process needs more than 30 seconds of CPU time.", 2, false, SEV_WARNING},
    {"InfeasibleStart", -10, false,
     "A feasible initial point for boundary and linear constraints cannot be computed. Providing suitable initial "
     "estimates might help to overcome this problem.",
     3, false, SEV_ERROR},
    {"InfeasibleIterate", -11, false, "The current values of the parameter estimates cannot be made feasible.", 3,
     false, SEV_ERROR},
    {"NoMemory", -6, false, kUndetermined, 2, false, SEV_ERROR},
    {"MinusSeven", -7, false, kUndetermined, 2, false, SEV_ERROR},
    {"MinusThirteen", -13, false, kUndetermined, 2, false, SEV_ERROR},
    {"Infeasible", -10000000, false, kUndetermined, 2, false, SEV_ERROR},
    {"NoOperation", -100000, false, kUndetermined, 2, false, SEV_ERROR},
    {"Eleven", 11, false, kUndetermined, 2, false, 0},
    {"Hundred", 100, false, kUndetermined, 2, false, 0},
    {"HundredNine", 109, false, kUndetermined, 2, false, 0},
    // Zero is no outcome of a run: never converged, with or without an accept.
    {"Zero", 0, false, kUndetermined, 2, false, 0},
    {"ZeroAccepted", 0, true, kUndetermined, 2, false, 0},
    // A stop without an accept is the user's terminate or interrupt: not converged.
    {"StopWithoutAccept", OPTIM_STOP, false, kUndetermined, 2, false, 0},
    {"StopAccepted", OPTIM_STOP, true, kAccepted, 2, true, 0},
    {"BadFuncAccepted", -3, true, kAccepted, 2, true, SEV_NOTE},
    {"NotRunAccepted", -12, true, kAccepted, 2, true, SEV_NOTE},
    {"ConvergedBeforeFloorAccepted", 103, true, kAccepted, 2, true, 0},
    {"UndeterminedAccepted", 50, true, kAccepted, 2, true, 0},
    {"CriterionAccepted", 5, true, "Convergence criterion (FCONV=2E-16) satisfied.", 0, true, 0},
    {"AllActiveAccepted", 10, true, "All parameters are actively constrained. Optimization cannot proceed.", 0, true,
     0},
};

void PrintTo(const CodeCase& c, std::ostream* out) { *out << c.name; }

class ReturnCodeTest : public ConvergenceTest, public ::testing::WithParamInterface<CodeCase> {};

TEST_P(ReturnCodeTest, ReportedFitIsJudgedWordedAndHandedOver)
{
    const CodeCase& c = GetParam();
    if (c.accepted) state()->runStatus = MSG_USER_ACCEPT;
    result.modelId = 4;
    result.notConverged = c.converged ? 1 : 0;  // the opposite of the verdict
    state()->maxSeverity = 0;

    EXPECT_EQ(report(c.code), nullptr);  // handed over: the fit lets go of it
    EXPECT_EQ(result.notConverged, c.converged ? 0 : 1);
    EXPECT_EQ(result.convergenceTable, nullptr);
    EXPECT_EQ(optimizer.termination.statusWord, c.word);

    ASSERT_EQ(client.delivered.size(), 1u);
    Table* table = client.delivered[0];
    EXPECT_EQ(mh::tableName(table), u"ConvergenceStatus");
    EXPECT_EQ(mh::tableTitle(table), u"Convergence Status");
    EXPECT_EQ(table->tableTemplate, TPL_CONV);
    EXPECT_EQ(mh::tableHeaders(table), (std::vector<std::string>{"Reason", "Status"}));
    EXPECT_EQ(mh::tableCells(table), (std::vector<std::vector<std::string>>{{c.reason, std::to_string(c.word)}}));

    std::vector<Line> expected;
    if (c.failureSeverity != 0) expected.push_back(message(c.failureSeverity, VARNIX_Conv_NoCompl));
    expected.push_back(note(c.reason));
    EXPECT_EQ(lines(), expected);
    EXPECT_EQ(state()->maxSeverity, c.failureSeverity);

    // The quiet call of a fit that has not been reported comes to the same verdict.
    FitResult quiet{};
    quiet.status = c.code;
    quiet.notConverged = c.converged ? 1 : 0;
    state()->options.flags |= OPT_NO_TABLES;
    mh::clearJournal(parent);
    EXPECT_EQ(tabReportConvergence(instance, &quiet, 0), nullptr);
    EXPECT_EQ(quiet.notConverged, c.converged ? 0 : 1);
    EXPECT_TRUE(lines().empty());
}

INSTANTIATE_TEST_SUITE_P(Codes, ReturnCodeTest, ::testing::ValuesIn(kCodes),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Separated data of two outcomes.

// At finite estimates of data that no component separates, some observation of weight
// h has a mixture probability of at most 1 - e^-1 / K, so -2 log L is at least
// -2 h log(1 - e^-1 / K) (the bound of the reference below, independent of the code's
// margin): a converged fit is called separated well below it and never at it.
double leastDevianceOfUnseparated(int32_t K, double h)
{
    return -2.0 * h * std::log(1.0 - std::exp(-1.0) / K);
}

struct SeparationCase {
    const char* name;
    uint32_t dist;
    uint32_t link;
    uint8_t usesTrials;
    int32_t K;
    uint8_t constantMixing;
    bool restricted;
    double smallestWeight;
    double devianceShare;  // -2 log L as a share of the reference
    bool separated;
    uint8_t fractionalValue = 0;  // some response is not a whole count
    bool bounded = false;         // a parameter has a finite bound
};

// -2 log L at the estimates of twenty observations of one trial, ten responses of
// p at x = 0 and ten of 1 - p at x = 1, fitted exactly by a logit on x: each adds
// -2 (p log p + (1 - p) log(1 - p)).
double fractionalDeviance(double p)
{
    return -2.0 * 20 * (p * std::log(p) + (1 - p) * std::log1p(-p));
}

const SeparationCase kSeparationCases[] = {
    {"OneComponentFarBelow", DIST_BINARY, LINK_LOGIT, 0, 1, 1, false, 1.0, 0.01, true},
    {"OneComponentJustBelow", DIST_BINARY, LINK_LOGIT, 0, 1, 1, false, 1.0, 0.95, true},
    {"OneComponentAtTheBound", DIST_BINARY, LINK_LOGIT, 0, 1, 1, false, 1.0, 1.0, false},
    {"SmallWeightsFarBelow", DIST_BINARY, LINK_LOGIT, 0, 1, 1, false, 1e-3, 0.01, true},
    {"SmallWeightsAtTheBound", DIST_BINARY, LINK_LOGIT, 0, 1, 1, false, 1e-3, 1.0, false},
    {"LargeFrequencyAtTheBound", DIST_BINARY, LINK_LOGIT, 0, 1, 1, false, 40.0, 1.0, false},
    {"TrialsFarBelow", DIST_BINOMIAL, LINK_LOGIT, 1, 1, 1, false, 1.0, 0.01, true},
    {"TrialsAtTheBound", DIST_BINOMIAL, LINK_LOGIT, 1, 1, 1, false, 1.0, 1.0, false},
    {"TwoComponentsFarBelow", DIST_BINARY, LINK_LOGIT, 0, 2, 1, false, 1.0, 0.01, true},
    {"TwoComponentsJustBelow", DIST_BINARY, LINK_LOGIT, 0, 2, 1, false, 1.0, 0.95, true},
    {"TwoComponentsAtTheBound", DIST_BINARY, LINK_LOGIT, 0, 2, 1, false, 1.0, 1.0, false},
    {"TwoComponentsAtTheOneComponentBound", DIST_BINARY, LINK_LOGIT, 0, 2, 1, false, 1.0,
     0.9 * leastDevianceOfUnseparated(1, 1.0) / leastDevianceOfUnseparated(2, 1.0), false},
    {"ThreeComponentsWeighted", DIST_BINARY, LINK_LOGIT, 0, 3, 1, false, 0.25, 0.5, true},
    {"ThreeComponentsWeightedAtTheBound", DIST_BINARY, LINK_LOGIT, 0, 3, 1, false, 0.25, 1.0, false},
    {"MixingOnCovariates", DIST_BINARY, LINK_LOGIT, 0, 2, 0, false, 1.0, 0.01, false},
    {"Restricted", DIST_BINARY, LINK_LOGIT, 0, 1, 1, true, 1.0, 0.01, false},
    {"NormalResponse", DIST_NORMAL, LINK_IDENTITY, 0, 1, 1, false, 1.0, 0.01, false},
    {"ComplementaryLogLog", DIST_BINARY, LINK_CLOGLOG, 0, 1, 1, false, 1.0, 0.95, true},
    {"CumulativeProbit", DIST_BINARY, LINK_CUMULATIVE_PROBIT, 0, 2, 1, false, 1.0, 0.95, true},
    {"LogLink", DIST_BINARY, LINK_LOG, 0, 1, 1, false, 1.0, 0.01, false},
    {"FractionalResponsesFittedBelowTheBound", DIST_BINOMIAL, LINK_LOGIT, 0, 1, 1, false, 1.0,
     fractionalDeviance(0.001) / leastDevianceOfUnseparated(1, 1.0), false, 1},
    {"FractionalEventsFarBelow", DIST_BINOMIAL, LINK_LOGIT, 1, 1, 1, false, 1.0, 0.01, false, 1},
    {"Bounded", DIST_BINARY, LINK_LOGIT, 0, 1, 1, false, 1.0, 0.01, false, 0, true},
};

void PrintTo(const SeparationCase& c, std::ostream* out) { *out << c.name; }

class SeparationTest : public ConvergenceTest, public ::testing::WithParamInterface<SeparationCase> {
protected:
    void TearDown() override
    {
        if (instance) {
            state()->modelsHead = nullptr;
            state()->fitVector = nullptr;
            state()->constraintSet = nullptr;
            if (keptWorkspace) state()->workers[0]->workspace = keptWorkspace;
        }
        ConvergenceTest::TearDown();
    }
    // Installs worker 0's bounds of two parameters, the second with a finite lower bound.
    void bound()
    {
        ASSERT_TRUE(state()->workers && state()->workerCount > 0 && state()->workers[0]);
        workspace.parameterCount = 2;
        workspace.lowerBounds = lower;
        workspace.upperBounds = upper;
        keptWorkspace = state()->workers[0]->workspace;
        state()->workers[0]->workspace = &workspace;
    }
    ModelRecord model{};
    ResponseSummary summary{};
    FitVector fit{};
    ConstraintSet restrictions{};
    ThreadWorkspace workspace{};
    ThreadWorkspace* keptWorkspace = nullptr;
    double lower[2] = {-NUM_LARGEST_DOUBLE, 0.0};
    double upper[2] = {NUM_LARGEST_DOUBLE, NUM_LARGEST_DOUBLE};
};

TEST_P(SeparationTest, ConvergedFitOfSeparatedDataIsNotConverged)
{
    const SeparationCase& c = GetParam();
    model.spec.dist = c.dist;
    model.spec.link = c.link;
    model.usesTrials = c.usesTrials;
    model.nValid = 20;
    summary.smallestWeight = c.smallestWeight;
    summary.fractionalValue = c.fractionalValue;
    model.summary = &summary;
    fit.objective = 0.5 * c.devianceShare * leastDevianceOfUnseparated(c.K, c.smallestWeight);
    state()->modelsHead = &model;
    state()->fitVector = &fit;
    state()->componentCount = c.K;
    state()->constantMixing = c.constantMixing;
    state()->constraintSet = c.restricted ? &restrictions : nullptr;
    if (c.bounded) bound();

    report(OPTIM_RC_GCONV);
    EXPECT_EQ(result.notConverged, c.separated ? 1 : 0);
    EXPECT_EQ(optimizer.termination.statusWord, c.separated ? 3 : 0);
    const std::vector<Line> journal = lines();
    ASSERT_FALSE(journal.empty());
    if (c.separated) {
        EXPECT_EQ(journal[0].severity, SEV_WARNING);
        EXPECT_NE(journal[0].text.find("separate the two outcomes"), std::string::npos) << journal[0].text;
    } else {
        EXPECT_EQ(journal[0], note("Convergence criterion (GCONV=1E-8) satisfied."));
    }
}

INSTANTIATE_TEST_SUITE_P(Separation, SeparationTest, ::testing::ValuesIn(kSeparationCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The weight of a failure and the warning signs.

// No improvement weighs as a note while the run has not reached its iteration floor.
TEST_F(ConvergenceTest, NoImprovementBeforeTheIterationFloorIsANote)
{
    optimizer.termination.iterationFloor = 6;
    optimizer.progress.iterations = 5;
    report(OPTIM_RC_NO_IMPROVE);
    EXPECT_EQ(lines(), (std::vector<Line>{message(SEV_NOTE, VARNIX_Conv_NoCompl),
                                          note("Optimization routine cannot improve the function value.")}));
    EXPECT_EQ(state()->maxSeverity, SEV_NOTE);

    optimizer.progress.iterations = 6;
    FitResult again{};
    again.status = OPTIM_RC_NO_IMPROVE;
    mh::clearJournal(parent);
    tabReportConvergence(instance, &again, 1);
    EXPECT_EQ(lines().front(), message(SEV_ERROR, VARNIX_Conv_NoCompl));
    EXPECT_EQ(state()->maxSeverity, SEV_ERROR);
}

// The fit's record changes the verdict of its code: an end the optimizer cannot improve
// on where the fit is degenerate is the count's fit, converged, reported as a note; a
// converged fit whose coefficients run away has no maximum: not converged, with a
// warning that names the component, and the status word of a failure.
TEST_F(ConvergenceTest, DegenerateEndsAndEstimatesThatRunAway)
{
    const std::string degenerate = "The optimization ended where the fit is degenerate: no step improves the "
                                   "likelihood, and no maximum tells the components apart.";
    const std::string runaway = "The estimates of component 2 run away: the likelihood keeps increasing as they grow "
                                "while the means approach a bound of the link, so no maximum likelihood estimates "
                                "exist for these data and link.";
    result.degenerate = DEGENERATE_EQUAL_COMPONENTS;
    state()->maxSeverity = 0;
    report(OPTIM_RC_NO_IMPROVE);
    EXPECT_EQ(result.notConverged, 0);
    EXPECT_EQ(optimizer.termination.statusWord, 1);
    EXPECT_EQ(lines(), (std::vector<Line>{note(degenerate)}));
    EXPECT_EQ(state()->maxSeverity, 0);
    // A failure of another kind stays one, degenerate or not.
    report(OPTIM_RC_BAD_FUNC);
    EXPECT_EQ(result.notConverged, 1);

    result.degenerate = 0;
    result.noMaximum = 2;
    state()->maxSeverity = 0;
    report(OPTIM_RC_GCONV);
    EXPECT_EQ(result.notConverged, 1);
    EXPECT_EQ(optimizer.termination.statusWord, 3);
    EXPECT_EQ(lines(), (std::vector<Line>{{SEV_WARNING, 0, "WARNING: " + runaway}}));
    EXPECT_EQ(state()->maxSeverity, SEV_WARNING);
    EXPECT_EQ(mh::tableCells(client.delivered.back()), (std::vector<std::vector<std::string>>{{runaway, "3"}}));
}

// The optimizer's failure to find a feasible point is warned of first.
TEST_F(ConvergenceTest, InfeasiblePointIsWarnedOf)
{
    struct Case {
        int32_t code;
        uint8_t infeasible;
        bool warned;
    };
    const Case cases[] = {{-10, 1, true}, {-10000000, 1, true}, {-10, 0, false}, {-10000000, 0, false},
                          {-11, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        optimizer.head.infeasible = c.infeasible;
        FitResult r{};
        r.status = c.code;
        mh::clearJournal(parent);
        tabReportConvergence(instance, &r, 1);
        const auto got = lines();
        ASSERT_EQ(got.size(), c.warned ? 3u : 2u);
        EXPECT_EQ(got.front() == message(SEV_WARNING, VARNIX_Conv_Infeas), c.warned);
        EXPECT_EQ(got[c.warned ? 1 : 0], message(SEV_ERROR, VARNIX_Conv_NoCompl));
    }
}

// A large gradient at a positive code, projected when constraints are active, with
// the GCONV advice for code 6; the multipliers note last.
TEST_F(ConvergenceTest, GradientAndMultiplierNotes)
{
    struct Case {
        int32_t code;
        double maxGradient;
        int32_t active;
        int32_t multipliers;
        std::vector<uint32_t> notes;  // catalog notes after the reason
    };
    const Case cases[] = {
        {OPTIM_RC_GCONV, 0.002, 0, 0, {VARNIX_Conv_BigGrad2}},
        {OPTIM_RC_GCONV, 0.002, 2, 0, {VARNIX_Conv_BigGrad2P}},
        {OPTIM_RC_FCONV, 0.002, 0, 0, {VARNIX_Conv_BigGrad}},
        {OPTIM_RC_FCONV, 0.002, 1, 0, {VARNIX_Conv_BigGradP}},
        {OPTIM_RC_FCONV, 0.001, 0, 0, {}},
        {OPTIM_RC_FCONV, 0.002, 1, 1, {VARNIX_Conv_BigGradP, VARNIX_Conv_Lagr}},
        {OPTIM_RC_FCONV, 0, 1, 1, {VARNIX_Conv_Lagr}},
        {OPTIM_STOP, 0.5, 0, 0, {VARNIX_Conv_BigGrad}},
        {OPTIM_RC_BAD_FUNC, 0.5, 0, 1, {VARNIX_Conv_Lagr}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.code << " " << c.maxGradient << " " << c.active);
        optimizer.progress.maxGradient = c.maxGradient;
        optimizer.status.activeConstraints = c.active;
        optimizer.status.significantMultipliers = c.multipliers;
        FitResult r{};
        r.status = c.code;
        mh::clearJournal(parent);
        tabReportConvergence(instance, &r, 1);
        auto got = lines();
        const size_t reasonAt = c.code < 0 ? 1 : 0;
        ASSERT_EQ(got.size(), reasonAt + 1 + c.notes.size());
        EXPECT_EQ(got[reasonAt].message, 0u);  // the reason
        for (size_t k = 0; k < c.notes.size(); ++k) EXPECT_EQ(got[reasonAt + 1 + k], message(SEV_NOTE, c.notes[k]));
    }
}

// A run of the technique None says so alone, whatever the code; the gradient note
// still follows, and the table keeps the code's own reason.
TEST_F(ConvergenceTest, TechniqueNoneReportsNoOptimization)
{
    optimizer.technique = TECH_NONE;
    for (int32_t code : {OPTIM_RC_ABSGCONV, OPTIM_RC_NOT_RUN, OPTIM_RC_BAD_START}) {
        SCOPED_TRACE(code);
        FitResult r{};
        r.status = code;
        mh::clearJournal(parent);
        state()->maxSeverity = 0;
        tabReportConvergence(instance, &r, 1);
        EXPECT_EQ(lines(), std::vector<Line>{message(SEV_NOTE, VARNIX_Conv_NoOpt)});
        EXPECT_EQ(state()->maxSeverity, 0);
    }
    optimizer.progress.maxGradient = 1;
    report(OPTIM_RC_ABSGCONV);
    EXPECT_EQ(lines(), (std::vector<Line>{message(SEV_NOTE, VARNIX_Conv_NoOpt), message(SEV_NOTE, VARNIX_Conv_BigGrad)}));
    ASSERT_FALSE(client.delivered.empty());
    EXPECT_EQ(mh::tableCells(client.delivered.back())[0][0], "Convergence criterion (ABSGCONV=1E-5) satisfied.");
}

// "No optimization performed" is an outcome, not a failure: a note, not an error.
TEST_F(ConvergenceTest, NotRunIsANoteWithAnyTechnique)
{
    report(OPTIM_RC_NOT_RUN);
    EXPECT_EQ(result.notConverged, 0);
    EXPECT_EQ(lines(), std::vector<Line>{message(SEV_NOTE, VARNIX_Conv_NoOpt)});
    EXPECT_EQ(state()->maxSeverity, 0);
    ASSERT_EQ(client.delivered.size(), 1u);
    EXPECT_EQ(mh::tableCells(client.delivered[0]), (std::vector<std::vector<std::string>>{
                                                       {"No optimization performed.", "0"}}));
}

// A user's accept posted through the instance reaches the verdict through runStatus.
TEST_F(ConvergenceTest, AcceptPostedByTheUser)
{
    EXPECT_EQ(instance->ops->postRequest(instance, static_cast<int32_t>(MSG_USER_ACCEPT)), 0u);
    report(OPTIM_STOP);
    EXPECT_EQ(result.notConverged, 1);  // the pass has not acted on it yet

    state()->runStatus = MSG_USER_ACCEPT;
    FitResult accepted{};
    accepted.status = OPTIM_STOP;
    tabReportConvergence(instance, &accepted, 0);
    EXPECT_EQ(accepted.notConverged, 0);

    for (Status other : {MSG_USER_TERMINATE, MSG_USER_INTERRUPT}) {
        state()->runStatus = other;
        FitResult stopped{};
        stopped.status = OPTIM_STOP;
        tabReportConvergence(instance, &stopped, 0);
        EXPECT_EQ(stopped.notConverged, 1);
    }
}

// Without an optimizer the wording leaves its numbers and names empty.
TEST_F(ConvergenceTest, NoOptimizerRecords)
{
    state()->optimizer = nullptr;
    report(OPTIM_RC_MAX_ITER);
    EXPECT_EQ(result.notConverged, 1);
    ASSERT_EQ(client.delivered.size(), 1u);
    EXPECT_EQ(mh::tableCells(client.delivered[0])[0][0],
              "The  optimization technique needs more than 0 iterations or 0 function calls.");

    optimizer.head.termination = nullptr;
    optimizer.head.techniqueInUse = nullptr;
    state()->optimizer = &optimizer.head;
    report(OPTIM_RC_GCONV);
    EXPECT_EQ(result.notConverged, 0);
    EXPECT_EQ(mh::tableCells(client.delivered.back())[0][0], "Convergence criterion (GCONV=0) satisfied.");
}

// ---------------------------------------------------------------------------
// The table and its hand-over.

// With a varying number of components the table leads with the fit's model id.
TEST_F(ConvergenceTest, ModelIdColumnWhenTheCountVaries)
{
    state()->componentCountVaries = 1;
    result.modelId = 7;
    report(OPTIM_RC_ABSFCONV);
    ASSERT_EQ(client.delivered.size(), 1u);
    Table* table = client.delivered[0];
    EXPECT_EQ(mh::tableHeaders(table), (std::vector<std::string>{"Model ID", "Reason", "Status"}));
    EXPECT_EQ(mh::tableCells(table),
              (std::vector<std::vector<std::string>>{{"7", "Convergence criterion (ABSFCONV=0.5) satisfied.", "0"}}));
}

// The client's answer decides: released, kept by the client, released with no table
// after it, or the table's own answer and the default release.
TEST_F(ConvergenceTest, HandOverFollowsTheDisposition)
{
    struct Case {
        const char* what;
        uint32_t answer;
        uint32_t tableAnswer;
        bool kept;
        bool stop;
    };
    const Case cases[] = {
        {"release", TABLE_DISP_RELEASE, TABLE_DISP_DEFAULT, false, false},
        {"keep", TABLE_DISP_KEEP, TABLE_DISP_DEFAULT, true, false},
        {"default", TABLE_DISP_DEFAULT, TABLE_DISP_DEFAULT, false, false},
        {"default, table keeps", TABLE_DISP_DEFAULT, TABLE_DISP_KEEP, true, false},
        {"default, table releases", TABLE_DISP_DEFAULT, TABLE_DISP_RELEASE, false, false},
        {"other answer", 7, TABLE_DISP_DEFAULT, true, false},
        {"stop", TABLE_DISP_STOP, TABLE_DISP_DEFAULT, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        state()->options.flags &= ~OPT_NO_TABLES;
        client.answer = c.answer;
        client.tableAnswer = c.tableAnswer;
        client.delivered.clear();
        const int64_t tables = liveTables();
        const int32_t inSet = tablesInSet();
        FitResult r{};
        r.status = OPTIM_RC_GCONV;
        EXPECT_EQ(tabReportConvergence(instance, &r, 1), nullptr);
        EXPECT_EQ(r.convergenceTable, nullptr);
        ASSERT_EQ(client.delivered.size(), 1u);
        EXPECT_EQ(liveTables(), tables + (c.kept ? 1 : 0));
        EXPECT_EQ(tablesInSet(), inSet + (c.kept ? 1 : 0));
        EXPECT_EQ(tablesStopped(), c.stop);
    }
    // After the stop no table is built or handed over; the verdict and report stand.
    client.delivered.clear();
    const int64_t tables = liveTables();
    report(OPTIM_RC_BAD_FUNC);
    EXPECT_EQ(result.notConverged, 1);
    EXPECT_EQ(result.convergenceTable, nullptr);
    EXPECT_TRUE(client.delivered.empty());
    EXPECT_EQ(liveTables(), tables);
    EXPECT_EQ(lines().size(), 2u);
}

// The quiet call builds the table and keeps it with the fit; a later reporting call
// hands that same table over without building another; a third builds anew.
TEST_F(ConvergenceTest, QuietThenReportedHandsTheSameTableOver)
{
    client.answer = TABLE_DISP_RELEASE;
    const int64_t tables = liveTables();
    Table* built = report(OPTIM_RC_XCONV, 0);
    ASSERT_NE(built, nullptr);
    EXPECT_EQ(result.convergenceTable, built);
    EXPECT_TRUE(lines().empty());
    EXPECT_TRUE(client.delivered.empty());
    EXPECT_EQ(liveTables(), tables + 1);
    EXPECT_EQ(mh::tableCells(built)[0][0], "Convergence criterion (XCONV=0.125) satisfied.");

    // A second quiet call builds nothing new.
    EXPECT_EQ(report(OPTIM_RC_XCONV, 0), built);
    EXPECT_EQ(liveTables(), tables + 1);

    EXPECT_EQ(report(OPTIM_RC_XCONV, 1), nullptr);
    ASSERT_EQ(client.delivered.size(), 1u);
    EXPECT_EQ(client.delivered[0], built);
    EXPECT_EQ(lines(), std::vector<Line>{note("Convergence criterion (XCONV=0.125) satisfied.")});
    EXPECT_EQ(liveTables(), tables);
    EXPECT_EQ(result.convergenceTable, nullptr);

    EXPECT_EQ(report(OPTIM_RC_XCONV, 1), nullptr);
    EXPECT_EQ(client.delivered.size(), 2u);
    EXPECT_EQ(liveTables(), tables);
}

// Without a client's deliverTable the reported table stays with the fit; while getTable
// runs the fit, the table goes back to the service undelivered.
TEST_F(ConvergenceTest, UndeliveredTables)
{
    instance->client->deliverTable = nullptr;
    Table* table = report(OPTIM_RC_FCONV, 1);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(result.convergenceTable, table);
    EXPECT_EQ(lines().size(), 1u);

    instance->client->deliverTable = recordDelivery;
    state()->fitOnDemand = 1;
    const int64_t tables = liveTables();
    FitResult r{};
    r.status = OPTIM_RC_FCONV;
    EXPECT_EQ(tabReportConvergence(instance, &r, 1), nullptr);
    EXPECT_TRUE(client.delivered.empty());
    EXPECT_EQ(liveTables(), tables);
    state()->fitOnDemand = 0;
}

// With tables off only the verdict and the journal remain.
TEST_F(ConvergenceTest, NoTablesReportsToTheJournalOnly)
{
    state()->options.flags |= OPT_NO_TABLES;
    const int64_t tables = liveTables();
    EXPECT_EQ(report(OPTIM_RC_MAX_TIME), nullptr);
    EXPECT_EQ(result.notConverged, 1);
    EXPECT_EQ(optimizer.termination.statusWord, 2);
    EXPECT_EQ(lines(), (std::vector<Line>{message(SEV_WARNING, VARNIX_Conv_NoCompl),
                                          note("The optimization process needs more than 30 seconds of CPU time.")}));
    EXPECT_TRUE(client.delivered.empty());
    EXPECT_EQ(liveTables(), tables);
}

// A table that cannot be made, or whose reason cannot be copied, leaves no table; the
// verdict and the report stand.
TEST_F(ConvergenceTest, FailedBuildLeavesNothing)
{
    report(OPTIM_RC_ABSCONV, 0);  // the service and its set exist from here on
    ASSERT_NE(result.convergenceTable, nullptr);
    const int64_t tables = liveTables();
    struct Case {
        const char* what;
        mh::ObjectKind kind;
        bool allocation;
    };
    for (const Case& c : {Case{"table", mh::ObjectKind::Table, false}, Case{"copy", mh::ObjectKind::Table, true}}) {
        SCOPED_TRACE(c.what);
        if (c.allocation)
            mh::failNthAllocation(1);
        else
            mh::failNthCreation(c.kind, 1);
        FitResult r{};
        r.status = OPTIM_RC_BAD_GRAD;
        mh::clearJournal(parent);
        EXPECT_EQ(tabReportConvergence(instance, &r, 1), nullptr);
        mh::failNthAllocation(0);
        mh::failNthCreation(c.kind, 0);
        EXPECT_EQ(r.notConverged, 1);
        EXPECT_EQ(r.convergenceTable, nullptr);
        EXPECT_EQ(lines().size(), 2u);
        EXPECT_EQ(liveTables(), tables);
        EXPECT_TRUE(client.delivered.empty());
    }
}

// The instance goes while a fit still holds its unreported table: the table goes with
// the set (the fixture checks that nothing is left alive).
TEST_F(ConvergenceTest, DestroyWhileAFitHoldsItsTable)
{
    ASSERT_NE(report(OPTIM_RC_ABSCONV, 0), nullptr);
    state()->optimizer = nullptr;
    destroy();
    EXPECT_EQ(instance, nullptr);
}

TEST_F(ConvergenceTest, NullArguments)
{
    EXPECT_EQ(tabReportConvergence(nullptr, &result, 1), nullptr);
    EXPECT_EQ(tabReportConvergence(instance, nullptr, 1), nullptr);
}

}  // namespace
