// The objective, gradient and Hessian passes of the task engine in the effect-level row
// mode: a single normal regression on an intercept and two classification effects,
// whose stored rows hold each effect's design column and whose packed rows the runs
// take. Four workers and one against the log likelihood written here from the
// closed-form density (eta the sum of the parameters the rows' columns map to) and its
// central differences, and in runs against the general way.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/options.h"
#include "tests/engine/engine_fixture.h"
#include "tests/engine/pass_agreement.h"
#include "tests/support/mixture_rows.h"

namespace {

// The rows: y, and the levels of g (1 to 3) and h (1, 2).
struct LevelData {
    std::vector<double> y;
    std::vector<int> g, h;
};

LevelData levelData(int64_t n)
{
    LevelData d;
    std::mt19937_64 generator(17);
    std::normal_distribution<double> z;
    for (int64_t i = 0; i < n; ++i) {
        const int g = 1 + static_cast<int>(i % 3), h = 1 + static_cast<int>((i / 3) % 2);
        d.g.push_back(g);
        d.h.push_back(h);
        d.y.push_back(0.5 * g - 0.7 * h + z(generator));
    }
    return d;
}

DataSource* openLevels(const LevelData& d, const std::string& path)
{
    std::ofstream out(path);
    out << "y,g,h\n";
    char line[64];
    for (size_t i = 0; i < d.y.size(); ++i) {
        std::snprintf(line, sizeof line, "%.17g,%d,%d", d.y[i], d.g[i], d.h[i]);
        out << line << '\n';
    }
    out.close();
    mh::DataSourceSpec spec;
    spec.path = path;
    spec.responses = {"y"};
    spec.classVariables = {{"g", "", "", false}, {"h", "", "", false}};
    return mh::openDataSource(spec);
}

class EffectLevelPassTest : public enginetest::SourcePassTest {
protected:
    FitVector* load(int32_t workers)
    {
        EngineInstance* made = nullptr;
        FitVector* fit = mixrows::loadMixture(&made, source, parent, workers, 37, DIST_NORMAL, LINK_IDENTITY, 1, nullptr,
                                              LINK_LOGIT, nullptr, 0.0, nullptr, "g h", OPT_NO_STANDARDIZE | OPT_EFFECT_ROWS);
        instances.push_back(made);
        return fit;
    }
};

TEST_F(EffectLevelPassTest, FourWorkersOneWorkerTheGeneralWayAndTheClosedFormsAgree)
{
    const LevelData data = levelData(2999);
    path = enginetest::writeCsv("effect_levels.csv", "");
    source = openLevels(data, path);
    ASSERT_NE(source, nullptr);
    FitVector* four = load(4);
    ASSERT_NE(four, nullptr);
    EngineInstance* fourInstance = instances.back();
    ASSERT_EQ(fourInstance->state->effectLevelRows, 1);
    FitVector* one = load(1);
    ASSERT_NE(one, nullptr);
    EngineInstance* oneInstance = instances.back();

    // The design's columns: the intercept, g's three levels, h's two; the column map
    // gives each its parameter or none.
    const ModelRecord* model = fourInstance->state->modelsHead;
    ASSERT_NE(model->columnMap, nullptr);
    const int32_t means = model->meanParams;
    const size_t p = static_cast<size_t>(four->parameterCount);
    ASSERT_EQ(p, static_cast<size_t>(means) + 1);
    std::vector<int32_t> map(model->columnMap, model->columnMap + 6);
    std::vector<double> theta;
    for (int32_t i = 0; i < means; ++i) theta.push_back(0.3 - 0.4 * i);
    theta.push_back(1.3);  // the variance
    std::copy(theta.begin(), theta.end(), four->values);
    std::copy(theta.begin(), theta.end(), one->values);

    const auto objective = [&](const std::vector<long double>& t, long double* magnitude) {
        long double total = 0.0L, size = 0.0L;
        const long double v = t[static_cast<size_t>(means)];
        for (size_t i = 0; i < data.y.size(); ++i) {
            long double eta = 0.0L;
            for (const int32_t column : {0, data.g[i], 3 + data.h[i]})
                if (map[static_cast<size_t>(column)] >= 0) eta += t[static_cast<size_t>(map[static_cast<size_t>(column)])];
            const long double e = data.y[i] - eta;
            const long double l = -0.5L * std::log(2.0L * std::numbers::pi_v<long double> * v) - e * e / (2.0L * v);
            total -= l;
            size += std::fabs(l) + 1.0L;
        }
        if (magnitude) *magnitude = size;
        return total;
    };
    const double scale =
        enginetest::expectGradientPassesAgree(fourInstance, four, oneInstance, one, theta, objective,
                                              /*packed=*/false)
            .scale;
    if (HasFailure()) return;
    enginetest::expectHessiansAndTheGeneralWayAgree(fourInstance, four, oneInstance, one, p, scale);
}

}  // namespace
