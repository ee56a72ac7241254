// Instances with a posterior sample: a normal regression mixture (y on x, or on a
// classification variable g whose last level is not estimable) run through a short
// Gibbs chain, with a diagnostics block and a client that records the tables it is
// handed.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "engine/bayes_state.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "host/instance.h"
#include "host/missing.h"
#include "host/options.h"
#include "host/posterior_statistics.h"
#include "host/record_store.h"
#include "mcmc/mcmc.h"
#include "minihost/minihost.h"
#include "tables/tables.h"
#include "tests/bayes/bayes_fixture.h"
#include "tests/estimation/fit_fixture.h"

namespace posttest {

// n rows of a seeded two-component regression: y = -3 + x or 4 - x plus a standard
// normal, x uniform on (0, 2), g one of three levels by row.
inline std::string mixtureCsv(int n, uint32_t seed = 20261217)
{
    std::mt19937_64 engine(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string csv = "y,x,g\n";
    char line[96];
    for (int i = 0; i < n; ++i) {
        const double u1 = unit(engine), u2 = unit(engine);
        const double z = std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
        const bool first = unit(engine) < 0.4;
        const double x = 2.0 * unit(engine);
        std::snprintf(line, sizeof line, "%.17g,%.17g,%c\n", (first ? -3.0 + x : 4.0 - x) + z, x, "abc"[i % 3]);
        csv += line;
    }
    return csv;
}

class PosteriorTest : public fittest::FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        bayes.burnIn = 5;
        bayes.iterations = 40;
        bayes.thinning = 1;
        bayes.mlPriorFactor = bayes.varianceFactor = MISSING_DOT;
        bayes.initialValues = INIT_DATA;
        options.bayes = &bayes;
        options.diagnostics = &diagnostics;
        options.seed = 4321;
        options.flags = OPT_NO_STANDARDIZE;
        options.hostContext = this;
        diagnostics.summaryOption = 5;
        // Fractions given would ask for the Geweke diagnostic; the intake sets its defaults.
        diagnostics.gewekeFirst = diagnostics.gewekeLast = MISSING_DOT;
        diagnostics.rlQuantile = 0.025;
        diagnostics.rlAccuracy = 0.005;
        diagnostics.rlProbability = 0.95;
        diagnostics.rlTolerance = 0.005;
        diagnostics.hwStationarity = 0.05;
        diagnostics.hwHalfWidth = 0.05;
        diagnostics.hwRelativeHalfWidth = 0.1;
        client.deliverTable = [](void* context, Table* table, Journal*) -> uint32_t {
            static_cast<PosteriorTest*>(context)->delivered.push_back(table->tableTemplate);
            return TABLE_DISP_RELEASE;
        };
        useWorkers(2);
    }

    // The instance over `rows` rows of mixtureCsv with K components on `effects` ("x",
    // or "g" with g a classification variable), set up and sampled: false when a step
    // fails.
    bool sampled(int32_t K, const std::string& effects = "x", int rows = 30)
    {
        std::vector<mh::ClassVariableSpec> classes;
        if (effects == "g") classes.push_back({"g", "", "", false});
        if (!prepare(mixtureCsv(rows), fittest::roles({"y"}, classes), DIST_NORMAL, effects, K)) return false;
        instance->client = &client;
        if (engSetupFit(instance, FIT_SETUP_BAYES) != 0 || engSetupBayes(instance) != 0) return false;
        return bayGibbsSample(instance) == 0;
    }

    // Destroys the instance, for the next case to make its own.
    void drop()
    {
        destroy();
        instance = nullptr;
        delivered.clear();
    }

    BayesState* bayesState() const { return state()->bayesState; }
    std::vector<std::vector<double>> rows() const { return baytest::sampleStoreRows(bayesState()); }
    int32_t firstParameter() const { return bayesState()->keepLogPrior ? 4 : 3; }
    PosteriorStatistics* statistics() const { return static_cast<PosteriorStatistics*>(bayesState()->statistics); }

    // Replaces the stored rows by `replacement` (each as wide as the store's rows).
    void storeRows(const std::vector<std::vector<double>>& replacement)
    {
        RecordStore* store = bayesState()->sampleStore;
        RecordHandle* handle = bayesState()->sampleHandle;
        ASSERT_EQ(store->ops->rewind(store, handle), 0u);
        for (const auto& r : replacement) ASSERT_EQ(store->ops->writeRow(store, handle, r.data()), 0u);
        ASSERT_EQ(store->ops->close(store, handle), 0u);
    }

    // The current parameter vector.
    std::vector<double> vector() const
    {
        const FitVector* fit = state()->fitVector;
        return {fit->values, fit->values + fit->parameterCount};
    }

    BayesOptions bayes{};
    DiagnosticsOptions diagnostics{};
    ClientOps client{};
    std::vector<uint32_t> delivered;  // templates of the tables handed over, in order
};

}  // namespace posttest
