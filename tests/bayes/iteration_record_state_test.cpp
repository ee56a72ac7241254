// The iteration record on a Bayesian state made by the fit set-up: the row written to
// the store the set-up opened has the width of its handle, with and without the
// parameter index map and the LogPrior column; a parameter of the probability model
// stores the mixing probability, every other parameter (and a fixed position, 0) as it
// is in the vector.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "bayes/bayes.h"
#include "engine/parameter_descriptor.h"
#include "host/record_store.h"
#include "tests/bayes/bayes_fixture.h"

namespace {

class RecordStateTest : public baytest::BayesTest {
protected:
    // The rows the store holds, each as wide as its handle says.
    std::vector<std::vector<double>> storedRows() const
    {
        const BayesState* b = bayesState();
        RecordStore* store = b->sampleStore;
        int64_t width = 0, address = 0;
        store->ops->queryHandle(store, b->sampleHandle, STORE_QUERY_ROW_WIDTH, &width, 0);
        const int64_t n = store->ops->readBlock(store, b->sampleHandle, 0);
        store->ops->queryHandle(store, b->sampleHandle, STORE_QUERY_BUFFER, &address, 0);
        const auto* values = reinterpret_cast<const double*>(address);
        const int64_t doubles = width / 8;
        std::vector<std::vector<double>> out;
        for (int64_t r = 0; r < n; ++r) out.emplace_back(values + r * doubles, values + (r + 1) * doubles);
        return out;
    }
};

TEST_F(RecordStateTest, TheRowFillsTheStoresRow)
{
    for (const uint8_t useMap : {0, 1}) {
        SCOPED_TRACE(int(useMap));
        DiagnosticsOptions diagnostics{};
        diagnostics.logPriorColumn = useMap;
        options.diagnostics = &diagnostics;
        bayes.useParameterMap = useMap;
        ASSERT_TRUE(prepareModel(2, EST_GIBBS));
        ASSERT_EQ(setUp(), 0u);
        BayesState* b = bayesState();
        ASSERT_EQ(b->conjugate, 1);
        WorkerContext* w = worker(0);
        ThreadWorkspace* ws = w->workspace;
        for (int32_t i = 0; i < ws->parameterCount; ++i) ws->parameters[i] = 0.5 + i;
        ws->priorMixing[0] = 0.25;
        ws->priorMixing[1] = 0.75;
        ws->objective = 6.0;
        b->iterationLogPrior = -1.0;

        ASSERT_EQ(bayRecordIteration(w, 9, 2), 0u);

        // Expected: per column the parameter it holds, or -1 for a mixing probability
        // and -2 for a fixed position.
        std::vector<int32_t> holds;
        if (useMap) {
            const ParameterIndexMap* map = state()->parameterIndexMap;
            for (int32_t p = 0; p < map->count; ++p) {
                const int32_t e = map->estimatedIndex ? map->estimatedIndex[p] : p;
                holds.push_back(e < 0 ? -2 : map->model[p]->spec.isProbabilityModel ? -1 : e);
            }
        } else {
            holds.assign(static_cast<size_t>(ws->parameterCount), 0);
            for (int32_t i = 0; i < ws->parameterCount; ++i) {
                const ParameterDescriptor& d = ws->parameterInfo[i];
                holds[static_cast<size_t>(d.number)] = d.kind == PARM_MIXING ? -1 : d.number;
            }
        }
        const auto rows = storedRows();
        ASSERT_EQ(rows.size(), 1u);
        const std::vector<double>& row = rows[0];
        const size_t first = useMap ? 4 : 3;
        ASSERT_EQ(row.size(), first + holds.size());
        EXPECT_EQ(row[0], 9.0);
        if (useMap) {
            EXPECT_EQ(row[1], b->iterationLogPrior);
        }
        EXPECT_EQ(row[first - 2], -6.0);
        EXPECT_EQ(row[first - 1], b->iterationLogPrior - 6.0);
        for (size_t j = 0; j < holds.size(); ++j) {
            const double expected = holds[j] == -1 ? 0.25 : holds[j] == -2 ? 0.0 : 0.5 + holds[j];
            EXPECT_EQ(row[first + j], expected) << j;
        }
        destroy();
    }
}

}  // namespace
