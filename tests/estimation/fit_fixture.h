// Instances over a CSV data set of the test's own, brought to the point where a fit is
// set up: models added and finalized, the data read, summarized, swept and
// standardized the way the fit operation does before its driver runs.
#pragma once
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/executor.h"
#include "engine/status_codes.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/executor.h"
#include "tests/engine/intake_fixture.h"

namespace fittest {

inline mh::DataSourceSpec roles(std::vector<std::string> responses, std::vector<mh::ClassVariableSpec> classes = {})
{
    mh::DataSourceSpec spec;
    spec.responses = std::move(responses);
    spec.classVariables = std::move(classes);
    return spec;
}

// One observation of a regression on two covariates, and the CSV file of such rows
// (every value written so that it reads back exactly).
struct Row {
    double y, x1, x2;
};

inline std::string csvOf(const std::vector<Row>& rows)
{
    std::string csv = "y,x1,x2\n";
    for (const Row& r : rows) {
        char line[128];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%.17g\n", r.y, r.x1, r.x2);
        csv += line;
    }
    return csv;
}

// Rows of the response values alone (the covariates 0).
inline std::vector<Row> rowsOf(const std::vector<double>& y)
{
    std::vector<Row> rows;
    for (double v : y) rows.push_back({v, 0.0, 0.0});
    return rows;
}

class FitTest : public enginetest::IntakeTest {
protected:
    // The instance over `rows` (y the response) with one model of `dist` on `link`,
    // `components` components, the design `effects` and the model label given (none when
    // null), the set finalized. The fit works on the data's scale unless `standardize`.
    void prepareModel(const std::vector<Row>& rows, uint32_t dist, uint32_t link, const std::string& effects,
                      int32_t components, bool standardize = false, const char* label = nullptr)
    {
        useData(csvOf(rows), roles({"y"}));
        options.optimization = &optimization;
        if (standardize) options.flags &= ~OPT_NO_STANDARDIZE;
        else options.flags |= OPT_NO_STANDARDIZE;
        ASSERT_NE(create(), nullptr);
        ModelSpec m = modelSpec(u"m", dist, design(effects), components);
        m.link = link;
        if (label) {
            m.label = const_cast<char*>(label);
            m.labelLength = static_cast<int32_t>(std::char_traits<char>::length(label));
        }
        ASSERT_NE(add(m), nullptr);
        ASSERT_NE(finalize(), nullptr);
    }
    // That model set fitted to a converged maximum.
    void fitModel(const std::vector<Row>& rows, uint32_t dist, uint32_t link, const std::string& effects,
                  int32_t components, bool standardize = false, const char* label = nullptr)
    {
        prepareModel(rows, dist, link, effects, components, standardize, label);
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_EQ(instance->ops->fit(instance), 0u);
        ASSERT_NE(state()->bestFit, nullptr);
        ASSERT_FALSE(state()->bestFit->notConverged);
    }

    // The instance over the CSV text `csv` (y the response) with one normal model of an
    // intercept whose count ranges from `smallest` to `largest`, the set finalized.
    void prepareRange(const std::string& csv, int32_t smallest, int32_t largest)
    {
        useData(csv, roles({"y"}));
        options.optimization = &optimization;
        ASSERT_NE(create(), nullptr);
        ModelSpec m = modelSpec(u"m", DIST_NORMAL, design(""), smallest);
        m.minComponents = smallest;
        m.maxComponents = largest;
        ASSERT_NE(add(m), nullptr);
        ASSERT_NE(finalize(), nullptr);
    }

    // The command's default search: its policy's bits, 10 first-stage sets of which the
    // best 3 go on (at most 30 tried), the first-stage criterion 1e-4, draws of relative
    // size 1; on a sample of the rows when `sampled` (above `threshold` used rows, about
    // `target` of them).
    void useCommandSearch(bool sampled, int64_t threshold, int64_t target)
    {
        EngineState* s = state();
        s->options.flags2 = OPT2_FIRST_STAGE_CAP | OPT2_SPLIT_REFIT | OPT2_NEGLIGIBLE_LAST | OPT2_QUANTILE_START |
                            (sampled ? OPT2_SAMPLED_SEARCH : 0);
        s->searchSampleThreshold = threshold;
        s->searchSampleTarget = target;
        RandomStartOptions& r = *s->options.randomStart;
        r.enabled = 1;
        r.firstStageCriterion = 1e-4;
        r.firstStageSets = 10;
        r.secondStageSets = 3;
        r.maxFirstStageSets = 30;
        r.drawStdDev = 1.0;
    }

    // A Poisson model (log link) on the design `effects` beside a point mass at `value`,
    // over `rows` (y the response), a row left out only where it lies outside both
    // supports, fitted; the fit's status.
    Status fitPoissonBesideAPointMass(const std::vector<Row>& rows, const std::string& effects, double value)
    {
        useData(csvOf(rows), roles({"y"}));
        options.optimization = &optimization;
        options.observationRule = OBSRULE_ALL_OUTSIDE;
        EXPECT_NE(create(), nullptr);
        ModelSpec poisson = modelSpec(u"p", DIST_POISSON, design(effects), 1);
        poisson.link = LINK_LOG;
        ModelSpec mass = modelSpec(u"z", DIST_CONSTANT, design(""), 1);
        mass.constantValue = value;
        EXPECT_NE(add(poisson), nullptr);
        EXPECT_NE(add(mass), nullptr);
        EXPECT_NE(finalize(), nullptr);
        return instance->ops->fit(instance);
    }

    // A binary model on the intercept alone of the response y of `csv` as a
    // classification variable (its levels), fitted; the fit's status.
    Status fitBinaryLevels(const std::string& csv)
    {
        useData(csv, roles({"y"}, {{"y", "", "", false}}));
        options.optimization = &optimization;
        EXPECT_NE(create(), nullptr);
        ModelSpec m = modelSpec(u"m", DIST_BINARY, design(""), 1);
        m.link = LINK_LOGIT;
        EXPECT_NE(add(m), nullptr);
        EXPECT_NE(finalize(), nullptr);
        return instance->ops->fit(instance);
    }

    // Creates the instance over `csv`, adds one model of `dist` with `components`
    // components on the design `effects`, finalizes the set and prepares the data.
    ModelRecord* prepare(const std::string& csv, const mh::DataSourceSpec& spec, uint32_t dist,
                         const std::string& effects, int32_t components = 1, uint32_t modelFlags = 0,
                         bool intercept = true, uint32_t link = LINK_IDENTITY)
    {
        useData(csv, spec);
        options.optimization = &optimization;
        if (!create()) return nullptr;
        ModelSpec m = modelSpec(u"m", dist, design(effects, intercept), components);
        m.flags = modelFlags;
        m.link = link;
        ModelRecord* record = add(m);
        if (!record || !finalize()) return nullptr;
        EXPECT_EQ(prepareData(), 0u);
        EXPECT_NE(state()->runFlags & RUN_SUMMARIZED, 0u);
        return record;
    }

    // The fit operation up to its driver, whose first step (the fit set-up) is taken
    // over to end it there: the data are read, summarized (timed when asked), swept
    // and standardized, nothing is fitted. 0, or the status of a failed data step.
    // The set-up ends the fit with a status the fit passes on without a message (a
    // driver over several component counts goes on to the next count and ends with
    // its own status: the data steps are done once the set-up is reached).
    Status prepareData()
    {
        static constexpr Status kStopped = msgStatus(VARNIX_INVALID_RANDSTART);
        static thread_local bool reached = false;
        reached = false;
        ExecutorOps stopAtDriver{};
        stopAtDriver.setupFit = [](EngineInstance*, int32_t) {
            reached = true;
            return kStopped;
        };
        ExecutorOps* installed = state()->executor;
        state()->executor = &stopAtDriver;
        const Status status = instance->ops->fit(instance);
        state()->executor = installed;
        return reached ? 0 : status;
    }

    Optimizer* optimizer() const { return state()->optimizer; }
    FitVector* fitVector() const { return state()->fitVector; }
    const ParameterDescriptor* descriptors() const { return state()->workers[0]->workspace->parameterInfo; }
    int32_t parameterCount() const { return fitVector()->parameterCount; }

    OptimizationSettings optimization{};
};

}  // namespace fittest
