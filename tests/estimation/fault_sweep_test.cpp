// Failures injected through a whole analysis: a small two-component normal mixture
// fitted by two workers with result tables asked for, run again and again with the
// n-th allocation (or the n-th creation of a host object of one kind) failing, for
// n = 1, 2, ... until a run no longer meets the failure. Every run must end: either
// the analysis stops at the step that met the failure, with one clear error message,
// or (for the steps whose failure only costs a table or a matrix) it goes on; and
// after the destruction no host object of any kind is left alive.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "tests/engine/engine_fixture.h"
#include "tests/estimation/host_fit.h"
#include "tests/support/independent_em.h"

namespace {

using enginetest::Counts;
using hostfit::Outcome;
using hostfit::Step;

const char* stepName(Step step)
{
    switch (step) {
        case Step::OpenData: return "open data";
        case Step::CreateInstance: return "create instance";
        case Step::AddModel: return "add model";
        case Step::FinalizeModels: return "finalize models";
        case Step::Fit: return "fit";
        case Step::FetchTables: return "fetch tables";
        case Step::Done: return "done";
    }
    return "?";
}

// A trigger of the host: arm(n) makes the n-th event fail (0 disarms), pending() tells
// how many events are still to come before it (0 once it fired).
struct Trigger {
    std::string name;
    std::function<void(int64_t)> arm;
    std::function<int64_t()> pending;
};

// More runs than any analysis here needs: a sweep that reaches it never ends.
constexpr int64_t kMostRuns = 2000;

class FaultSweepTest : public enginetest::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        emref::Mixture truth;
        truth.proportions = {0.4, 0.6};
        truth.components = {{{0.0}, 1.0}, {{5.0}, 1.5}};
        settings.csvPath = enginetest::writeCsv("sweep.csv", emref::csvText(emref::simulate(truth, emref::Family::Normal, 40, 7)));
        // A failure can change the start without stopping the fit (the moment starts give
        // way to the least-squares ones when their buffer cannot be had): the two runs
        // then meet at the maximum only as closely as the criteria stop them, about 1e-4
        // relative at the defaults. Criteria this tight put both within 1e-6 of it.
        settings.gConv = 1e-15;
        settings.absGConv = 1e-12;
    }
    void TearDown() override
    {
        std::remove(settings.csvPath.c_str());
        EngineTest::TearDown();
    }

    struct Run {
        Outcome outcome;
        bool fired = false;
        Counts aliveBefore{};
        Counts aliveAfter{};
    };

    Run runWith(const Trigger& trigger, int64_t n)
    {
        Run run;
        hostfit::Hooks hooks;
        hooks.beforeEngine = [&] {
            run.aliveBefore = enginetest::liveObjects();
            trigger.arm(n);
        };
        hooks.afterEngine = [&] {
            run.fired = n > 0 && trigger.pending() == 0;
            trigger.arm(0);
            run.aliveAfter = enginetest::liveObjects();
        };
        run.outcome = hostfit::runAnalysis(settings, hooks);
        return run;
    }

    // Runs n = 1, 2, ... until the failure is no longer met, each run checked against
    // the run without failure; gives the number of runs that met it.
    int64_t sweep(const Trigger& trigger, int64_t limit)
    {
        const Outcome clean = hostfit::runAnalysis(settings);
        EXPECT_EQ(clean.reached, Step::Done);
        int64_t n = 1;
        for (; n <= limit; ++n) {
            SCOPED_TRACE(trigger.name + " failing at " + std::to_string(n));
            const Run run = runWith(trigger, n);
            EXPECT_EQ(run.aliveAfter, run.aliveBefore) << "host objects left alive";
            if (!run.fired) {
                expectSame(run.outcome, clean);
                break;
            }
            expectOneClearFailure(run.outcome, clean);
            if (::testing::Test::HasFailure()) break;  // one run's report is enough
        }
        EXPECT_LE(n, limit) << "every run met the failure";
        return n - 1;
    }

    // A run that met the failure stops at the step that met it with one error, or goes
    // on where the step only gives up a table or a matrix (then with the estimates of
    // the run without failure). An instance that could not be made before its journal
    // was open has nothing to report to: null is its only answer, or the extension
    // object's own error.
    static void expectOneClearFailure(const Outcome& o, const Outcome& clean)
    {
        const auto errors = hostfit::linesOf(o, SEV_ERROR);
        for (const mh::JournalLine& e : errors) {
            EXPECT_NE(e.status, 0u) << e.text;
            EXPECT_GT(e.text.size(), std::string("ERROR: ").size()) << "an error without text";
            EXPECT_EQ(e.text.find('%'), std::string::npos) << "an unformatted text: " << e.text;
        }
        switch (o.reached) {
            case Step::OpenData: ADD_FAILURE() << "the host's own data source failed"; break;
            case Step::CreateInstance: EXPECT_LE(errors.size(), 1u); break;
            case Step::AddModel:
            case Step::FinalizeModels: EXPECT_EQ(errors.size(), 1u); break;
            case Step::Fit:
                EXPECT_NE(o.fitStatus, 0u);
                EXPECT_EQ(errors.size(), 1u) << describe(o);
                break;
            case Step::FetchTables:
            case Step::Done:
                EXPECT_TRUE(errors.empty()) << describe(o);
                expectSameEstimates(o, clean);
                break;
        }
    }

    static void expectSameEstimates(const Outcome& o, const Outcome& clean)
    {
        ASSERT_EQ(o.parameters.size(), clean.parameters.size());
        for (size_t i = 0; i < o.parameters.size(); ++i)
            EXPECT_NEAR(o.parameters[i], clean.parameters[i], 1e-6 * std::max(1.0, std::fabs(clean.parameters[i])))
                << "parameter " << i;
    }

    // A run the failure never reached is the run without failure, bit for bit.
    static void expectSame(const Outcome& o, const Outcome& clean)
    {
        ASSERT_EQ(o.reached, Step::Done) << describe(o);
        ASSERT_EQ(o.parameters.size(), clean.parameters.size());
        for (size_t i = 0; i < o.parameters.size(); ++i)
            EXPECT_TRUE(hostfit::sameBits(o.parameters[i], clean.parameters[i])) << "parameter " << i;
        EXPECT_EQ(o.delivered, clean.delivered);
    }

    static std::string describe(const Outcome& o)
    {
        std::string text = std::string("reached ") + stepName(o.reached) + ", journal:";
        for (const mh::JournalLine& line : o.lines) text += "\n  " + line.text;
        return text;
    }

    hostfit::Settings settings;
};

TEST_F(FaultSweepTest, EveryAllocationFailingInTurn)
{
    const Trigger trigger{"allocation", mh::failNthAllocation, mh::pendingAllocationFailure};
    EXPECT_GT(sweep(trigger, kMostRuns), 100);
}

// Every kind of host object the analysis creates, its creations failing in turn. The
// kinds an analysis of this model never makes (keyed stores of the timing log,
// posterior statistics) are met by no run.
TEST_F(FaultSweepTest, EveryCreationFailingInTurn)
{
    struct KindCase {
        const char* name;
        mh::ObjectKind kind;
        bool made;  // the analysis creates objects of the kind
    };
    const KindCase kinds[] = {
        {"pool", mh::ObjectKind::Pool, true},
        {"journal", mh::ObjectKind::Journal, true},
        {"event", mh::ObjectKind::Event, true},
        {"thread", mh::ObjectKind::Thread, true},
        {"record store", mh::ObjectKind::RecordStore, true},
        {"record handle", mh::ObjectKind::RecordHandle, true},
        {"keyed store", mh::ObjectKind::KeyedStore, false},
        {"table set", mh::ObjectKind::TableSet, true},
        {"table", mh::ObjectKind::Table, true},
        {"optimizer", mh::ObjectKind::Optimizer, true},
        {"posterior statistics", mh::ObjectKind::Statistics, false},
    };
    for (const KindCase& k : kinds) {
        const mh::ObjectKind kind = k.kind;
        const Trigger trigger{std::string(k.name) + " creation", [kind](int64_t n) { mh::failNthCreation(kind, n); },
                              [kind] { return mh::pendingCreationFailure(kind); }};
        const int64_t met = sweep(trigger, kMostRuns);
        if (k.made) EXPECT_GT(met, 0) << k.name;
        else EXPECT_EQ(met, 0) << k.name;
        if (HasFailure()) break;
    }
}

}  // namespace
