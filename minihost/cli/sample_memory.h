// Whether a chain's kept posterior sample fits in memory, judged before the chain runs:
// every kept iteration is one row of doubles held by the engine's record store and
// read whole by the posterior statistics, and, when the sample goes to a file, copied
// once more as the table's cells.
#pragma once
#include <cstdint>
#include <string>

namespace cli {

struct SampleSize {
    int64_t keptIterations = 0;  // ceil(iterations / thinning)
    int64_t columns = 0;         // doubles per row: Iteration, LogLike, LogPost, LogPrior when kept, parameters
    bool written = false;        // the sample also goes to a CSV file (--posterior)
    bool initialRow = false;     // the initial values are row 0 (kept, and no burn-in)
};

// The kept iterations of a chain of `iterations` sampling iterations thinned by `thin`
// (below 1 counts as 1): ceil(iterations / thin), 0 for no iterations.
int64_t keptIterations(int64_t iterations, int64_t thin);

// The bytes the kept sample takes while a fit runs and reports: its rows (the kept
// iterations and the initial values' row) of doubles times the copies measured of them
// (the store with the statistics' working copy, and the table's cells when written).
int64_t sampleBytes(const SampleSize& size);

// The physical memory the sample may take: half of the machine's, the other half
// left to the data, the engine and the rest of the system.
int64_t sampleMemoryBudget();

// True when the sample fits in `budget` bytes; otherwise false, with a message that
// gives the kept iterations, the estimate and the thinning that would fit the same
// iterations.
bool sampleFits(const SampleSize& size, int64_t iterations, int32_t thin, int64_t budget, std::string& error);

}  // namespace cli
