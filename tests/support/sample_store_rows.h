// The rows of a Bayesian state's posterior sample store, read back through its handle:
// the tests of the samplers and the benchmarks of their chains read the kept sample so.
#pragma once
#include <cstdint>
#include <vector>

#include "engine/bayes_state.h"
#include "host/record_store.h"

namespace samplerows {

// Every row the posterior sample store holds, each as wide as its handle says.
inline std::vector<std::vector<double>> sampleStoreRows(const BayesState* b)
{
    RecordStore* store = b->sampleStore;
    int64_t width = 0, address = 0;
    store->ops->queryHandle(store, b->sampleHandle, STORE_QUERY_ROW_WIDTH, &width, 0);
    store->ops->queryHandle(store, b->sampleHandle, STORE_QUERY_BUFFER, &address, 0);
    const int64_t doubles = width / 8;
    std::vector<std::vector<double>> out;
    for (int64_t n; (n = store->ops->readBlock(store, b->sampleHandle, static_cast<int64_t>(out.size()))) > 0;) {
        const auto* values = reinterpret_cast<const double*>(address);
        for (int64_t r = 0; r < n; ++r) out.emplace_back(values + r * doubles, values + (r + 1) * doubles);
    }
    return out;
}

}  // namespace samplerows
