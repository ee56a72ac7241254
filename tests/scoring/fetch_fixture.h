// Fitted two-component mixtures over data sets of the test's own, some of whose
// observations the fit leaves out, and the host's walk over their scored rows through
// nextScoredRows.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/parameter_descriptor.h"
#include "engine/scoring_records.h"
#include "host/missing.h"
#include "host/record_store.h"
#include "host/scoring.h"
#include "scoring/scoring.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/scoring/scored_rows.h"

namespace fetchtest {

using namespace scoredrows;

// One observation: response y, regressor x, frequency f, trials n and component c
// (a missing value is an empty field).
struct Obs {
    double y = 0.0, x = 0.0, f = 1.0, n = 0.0, c = MISSING_DOT;
};

// A frequency the fit leaves out (below 0) although the likelihood of the row can be
// formed: its rows hold it truncated, -1.
constexpr double kLeftOutFrequency = -1.5;

inline std::string field(double v)
{
    if (engIsMissing(v)) return "";
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

inline std::string csvOf(const std::vector<Obs>& data)
{
    std::string csv = "y,x,f,n,c\n";
    for (const Obs& o : data) csv += field(o.y) + "," + field(o.x) + "," + field(o.f) + "," + field(o.n) + "," + field(o.c) + "\n";
    return csv;
}

// What the host receives in one walk: the rows in order, and each call's row count.
struct Walk {
    std::vector<std::vector<double>> rows;
    std::vector<int64_t> blocks;
    uint64_t rowBytes = 0;
};

// Whether two scored values are the same: equal, or both missing.
inline bool sameValue(double a, double b) { return (engIsMissing(a) && engIsMissing(b)) || a == b; }

class FetchTest : public fittest::FitTest {
protected:
    struct Fit {
        uint32_t dist;
        uint32_t link;
        std::string effects;  // the design: "" for the intercept alone, "x"
        int32_t K = 2;
        bool standardize = false;
        bool trials = false;
        bool component = false;  // c is the component variable
        int32_t workers = 1;
        int64_t rowsPerBlock = 0;
    };

    // Fits the model to `data`; the fit must converge.
    void fit(const std::vector<Obs>& data, const Fit& how)
    {
        mh::DataSourceSpec spec;
        spec.responses = {"y"};
        spec.frequency = "f";
        if (how.trials) spec.trials = "n";
        useData(csvOf(data), spec);
        if (how.component) options.componentVariableName = "c";
        options.optimization = &optimization;
        if (!how.standardize) options.flags |= OPT_NO_STANDARDIZE;
        useWorkers(how.workers, how.rowsPerBlock);
        ASSERT_NE(create(), nullptr);
        ModelSpec m = modelSpec(u"m", how.dist, design(how.effects), how.K);
        m.link = how.link;
        ASSERT_NE(add(m), nullptr);
        ASSERT_NE(finalize(), nullptr);
        ASSERT_EQ(instance->ops->fit(instance), 0u);
        ASSERT_NE(state()->bestFit, nullptr);
        ASSERT_FALSE(state()->bestFit->notConverged);
    }

    void score(const std::vector<StatisticRequest>& entries, uint8_t divideByTrials = 0)
    {
        ScoreRequest r{};
        r.alpha = 0.05;
        r.statisticCount = static_cast<int32_t>(entries.size());
        r.statistics = const_cast<StatisticRequest*>(entries.data());
        r.divideByTrials = divideByTrials;
        ASSERT_EQ(instance->ops->setupScoring(instance, &r), 0u);
    }

    // One call of nextScoredRows with `count` in; the rows it gives, count and bytes out.
    double* next(int64_t* count, uint64_t* bytes) { return instance->ops->nextScoredRows(instance, count, bytes); }

    // Appends a returned block to the walk.
    static void take(Walk& walk, const double* rows, int64_t count, uint64_t bytes)
    {
        const auto width = static_cast<int64_t>(bytes / sizeof(double));
        for (int64_t r = 0; r < count; ++r) walk.rows.emplace_back(rows + r * width, rows + (r + 1) * width);
        walk.blocks.push_back(count);
        walk.rowBytes = bytes;
    }

    // The calls from the given first row count until no rows come (at most `calls`).
    Walk walk(int64_t first = 0, int calls = 100000)
    {
        Walk w;
        int64_t count = first;
        uint64_t bytes = 0;
        for (int i = 0; i < calls; ++i) {
            const double* rows = next(&count, &bytes);
            if (!rows) {
                EXPECT_EQ(count, 0);
                break;
            }
            EXPECT_GT(count, 0);
            take(w, rows, count, bytes);
        }
        return w;
    }

    // The estimates by kind, in the order of the parameter vector: the components' mean
    // parameters (p each), their scales, and the first component's mixing probability
    // of two.
    void estimates(std::vector<double>& means, std::vector<double>& scales, double* pi0) const
    {
        means.clear();
        scales.clear();
        for (int32_t i = 0; i < parameterCount(); ++i) {
            const double v = fitVector()->values[i];
            const ParameterDescriptor& d = descriptors()[i];
            if (d.kind == PARM_MEAN) means.push_back(v);
            if (d.kind == PARM_SCALE) scales.push_back(v);
            if (d.kind == PARM_MIXING) *pi0 = 1.0 / (1.0 + std::exp(-v));
        }
    }

    // Every worker's stored rows, worker after worker: the used observations in order.
    std::vector<std::vector<uint8_t>> allStoredRows() const
    {
        std::vector<std::vector<uint8_t>> rows;
        for (int32_t i = 0; i < state()->workerCount; ++i) {
            const auto some = storedRows(state()->workers[i]);
            rows.insert(rows.end(), some.begin(), some.end());
        }
        return rows;
    }

    // What the scoring pass gives a stored row holding observation i's values, for an
    // observation left out of the fit: the stored row of a used observation with the
    // same regressor and trials, its response and frequency (truncated, as stored) and
    // its component bound (when given) put in, through the pass's kernel on worker 0.
    std::vector<double> scoredTwin(const std::vector<Obs>& data, size_t i, double componentBound = MISSING_DOT)
    {
        const auto stored = allStoredRows();
        size_t used = 0;
        const std::vector<uint8_t>* twin = nullptr;
        for (size_t j = 0; j < data.size() && !twin; ++j) {
            if (!state()->observationUse[j]) continue;
            if (data[j].x == data[i].x && data[j].n == data[i].n) twin = &stored.at(used);
            ++used;
        }
        EXPECT_NE(twin, nullptr) << "no used observation with the values of " << i;
        if (!twin) return {};
        WorkerContext* w = state()->workers[0];
        std::vector<uint8_t> row = *twin;
        auto slot = [&](const double* p) {
            return reinterpret_cast<double*>(row.data() + (reinterpret_cast<const uint8_t*>(p) - w->row));
        };
        *slot(w->response) = data[i].y;
        *slot(w->frequency) = std::trunc(data[i].f);
        if (w->componentVar && !engIsMissing(componentBound)) *slot(w->componentVar) = componentBound;
        RecordHandle* handle = w->outHandle;
        w->outHandle = nullptr;  // the twin's row goes to no store
        EXPECT_EQ(scrRowStatistics(w, row.data(), 1, w->rowBytes), 0u);
        w->outHandle = handle;
        return {w->outputRow, w->outputRow + w->outWidth};
    }

    OptimizationSettings optimization{};
};

}  // namespace fetchtest
