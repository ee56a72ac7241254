/*
 * Estimates the memory a chain's kept rows will need and turns down a chain whose estimate exceeds
 * a budget. The row count comes from the iterations and the thinning, sampleBytes turns it into
 * bytes, and sampleFits compares those with the budget its caller passes in. Sizes are computed in
 * double and capped at the int64_t maximum, which as a budget therefore means no limit.
 */
#include "minihost/cli/sample_memory.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace cli {
namespace {

// Bytes per double of a kept row, as measured: the record store and the statistics'
// working copy take about 2.2 times the row's doubles, and the table's cells of a
// written sample about 9 times more.
constexpr double kHeldCopies = 3.0;
constexpr double kWrittenCopies = 9.0;
constexpr int64_t kBytesPerDouble = 8;
constexpr double kBudgetShare = 0.5;

std::string sizeText(double bytes)
{
    char text[64];
    constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;
    constexpr double kMiB = 1024.0 * 1024.0;
    // Rounding up keeps a small nonzero size from reading as 0 MiB; 1.5 MiB shows as 2 MiB.
    if (bytes >= kGiB) std::snprintf(text, sizeof text, "%.1f GiB", bytes / kGiB);
    else std::snprintf(text, sizeof text, "%.0f MiB", std::ceil(bytes / kMiB));
    return text;
}

}  // namespace

int64_t keptIterations(int64_t iterations, int64_t thin)
{
    if (iterations <= 0) return 0;
    thin = std::max<int64_t>(thin, 1);
    // Adding thin - 1 before dividing could overflow for a huge thin; 10 iterations thinned by 3
    // give 3 + 1 = 4.
    return iterations / thin + (iterations % thin != 0 ? 1 : 0);
}

int64_t sampleBytes(const SampleSize& size)
{
    // 3 copies, or 12 when written: 24 or 96 bytes per value.
    const double copies = kHeldCopies + (size.written ? kWrittenCopies : 0.0);
    const double rows = static_cast<double>(size.keptIterations) + (size.initialRow ? 1.0 : 0.0);
    const double bytes = rows * static_cast<double>(size.columns) *
                         static_cast<double>(kBytesPerDouble) * copies;
    // As a double this rounds up to 2^63, so the >= below catches everything the cast could not
    // hold.
    constexpr double kMost = static_cast<double>(std::numeric_limits<int64_t>::max());
    return bytes >= kMost ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(bytes);
}

int64_t sampleMemoryBudget()
{
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf gives -1 for an unknown value; the check then lets every sample through.
    if (pages <= 0 || pageSize <= 0) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(kBudgetShare * static_cast<double>(pages) * static_cast<double>(pageSize));
}

bool sampleFits(const SampleSize& size, int64_t iterations, int32_t thin, int64_t budget, std::string& error)
{
    const int64_t bytes = sampleBytes(size);
    if (bytes <= budget) return true;
    // The kept iterations that fit beside the initial values' row, and the thinning
    // that keeps no more of the same iterations.
    SampleSize one = size;
    one.keptIterations = 1;
    one.initialRow = false;
    const int64_t rowBytes = std::max<int64_t>(sampleBytes(one), 1);
    // With 240-byte rows and a budget of 1,000,000, 4166 rows fit, 4165 beside the initial row;
    // 10,000 iterations then need a thinning of 3, which keeps 3334.
    const int64_t rowsThatFit = std::max<int64_t>(budget / rowBytes - (size.initialRow ? 1 : 0), 1);
    const int64_t thinThatFits = (iterations + rowsThatFit - 1) / rowsThatFit;
    char counts[160];
    std::snprintf(counts, sizeof counts, "%lld kept iterations%s of %lld values each",
                  static_cast<long long>(size.keptIterations), size.initialRow ? " and the initial values' row" : "",
                  static_cast<long long>(size.columns));
    error = "the chain's kept sample would not fit in memory: " + std::string(counts) + " take about " +
            sizeText(static_cast<double>(bytes)) + (size.written ? " with the --posterior file" : "") +
            ", more than the " + sizeText(static_cast<double>(budget)) + " it may use. Keep fewer: --thin " +
            std::to_string(thinThatFits) + " (now " + std::to_string(thin) + ") keeps a sample that fits, or give "
            "fewer --iterations";
    return false;
}

}  // namespace cli
