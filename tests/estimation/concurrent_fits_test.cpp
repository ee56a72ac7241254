// Two analyses in one process at once: two instances, each with two workers, fit two
// different mixtures on two threads started together. Each must give exactly what it
// gives alone (the same computation runs, so the same bits): the fit vector, its
// objective and the cells of the result tables. Whatever the two would share without
// saying so (static buffers, caches, a generator) shows up here, and under the thread
// sanitizer as a race.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdio>
#include <latch>
#include <string>
#include <thread>

#include "tests/engine/engine_fixture.h"
#include "tests/estimation/host_fit.h"
#include "tests/support/independent_em.h"

namespace {

using hostfit::Outcome;
using hostfit::Step;

constexpr int kRows = 60;
constexpr int kRounds = 3;

emref::Mixture mixture(double mean1, double variance1, double mean2, double variance2, double pi1)
{
    emref::Mixture m;
    m.proportions = {pi1, 1.0 - pi1};
    m.components = {{{mean1}, variance1}, {{mean2}, variance2}};
    return m;
}

class ConcurrentFitsTest : public enginetest::EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        samples[0] = emref::simulate(truths[0], emref::Family::Normal, kRows, 31);
        samples[1] = emref::simulate(truths[1], emref::Family::Normal, kRows, 47);
        for (int i = 0; i < 2; ++i) {
            settings[i].csvPath = enginetest::writeCsv("concurrent" + std::to_string(i) + ".csv", emref::csvText(samples[i]));
        }
    }
    void TearDown() override
    {
        for (const hostfit::Settings& s : settings) std::remove(s.csvPath.c_str());
        EngineTest::TearDown();
    }

    // The two analyses on two threads that start their runs together.
    std::array<Outcome, 2> together()
    {
        std::array<Outcome, 2> out;
        std::latch start(2);
        auto analysis = [&](int i) {
            start.arrive_and_wait();
            out[static_cast<size_t>(i)] = hostfit::runAnalysis(settings[static_cast<size_t>(i)]);
        };
        std::thread a(analysis, 0);
        std::thread b(analysis, 1);
        a.join();
        b.join();
        return out;
    }

    const emref::Mixture truths[2] = {mixture(1.0, 2.0, 6.0, 0.5, 0.45), mixture(-3.0, 0.5, 2.0, 2.0, 0.55)};
    emref::Sample samples[2];
    std::array<hostfit::Settings, 2> settings;
};

// The -2 log likelihood row of a Fit Statistics table.
double minus2LogLikelihood(const hostfit::FetchedTable& t)
{
    for (const auto& row : t.rows)
        if (row.size() >= 2 && row[0].kind == mh::TableCell::Kind::Text && row[0].text == "-2 Log Likelihood")
            return row[1].number;
    ADD_FAILURE() << "no -2 log likelihood row";
    return 0;
}

void expectSame(const Outcome& alone, const Outcome& concurrent)
{
    ASSERT_EQ(concurrent.reached, Step::Done);
    ASSERT_EQ(concurrent.parameters.size(), alone.parameters.size());
    for (size_t i = 0; i < alone.parameters.size(); ++i)
        EXPECT_TRUE(hostfit::sameBits(concurrent.parameters[i], alone.parameters[i]))
            << "parameter " << i << ": " << concurrent.parameters[i] << " alone " << alone.parameters[i];
    EXPECT_TRUE(hostfit::sameBits(concurrent.objective, alone.objective));
    ASSERT_EQ(concurrent.tables.size(), alone.tables.size());
    for (size_t t = 0; t < alone.tables.size(); ++t) {
        EXPECT_EQ(concurrent.tables[t].columns, alone.tables[t].columns);
        EXPECT_TRUE(hostfit::sameCells(concurrent.tables[t].rows, alone.tables[t].rows))
            << mh::narrow(alone.tables[t].name);
    }
    EXPECT_EQ(concurrent.delivered, alone.delivered);
    EXPECT_EQ(concurrent.lines.size(), alone.lines.size());
}

TEST_F(ConcurrentFitsTest, TwoInstancesOnTwoThreadsFitAsEachAlone)
{
    std::array<Outcome, 2> alone;
    for (size_t i = 0; i < 2; ++i) {
        alone[i] = hostfit::runAnalysis(settings[i]);
        ASSERT_EQ(alone[i].reached, Step::Done) << "analysis " << i;
        EXPECT_TRUE(hostfit::linesOf(alone[i], SEV_ERROR).empty());

        // Each fit alone reaches the maximum an independent EM finds from the truth.
        emref::EmSettings em;
        const emref::EmFit reference = emref::fitMixture(samples[i], truths[i], em);
        ASSERT_TRUE(reference.converged);
        EXPECT_NEAR(minus2LogLikelihood(alone[i].tables[1]), -2.0 * reference.logLikelihood,
                    1e-6 * std::fabs(reference.logLikelihood))
            << "analysis " << i;
    }
    // The two fits differ, so that one reading the other's data would show.
    EXPECT_FALSE(hostfit::sameBits(alone[0].objective, alone[1].objective));

    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        const std::array<Outcome, 2> both = together();
        for (size_t i = 0; i < 2; ++i) {
            SCOPED_TRACE(i);
            expectSame(alone[i], both[i]);
        }
    }
}

}  // namespace
