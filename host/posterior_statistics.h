// The posterior-statistics extension "drissel": summaries, intervals, the posterior
// covariance and the MCMC convergence diagnostics of the posterior sample that a
// Bayesian fit exposes as its "PosteriorSample" table.
//
// The extension is an ExtensionHeader whose creator (slot 10, offset 0x50) makes a
// statistics object: (extension, &PosteriorStatisticsCreate, instance journal) ->
// PosteriorStatistics or null. The object reads the table's parameter columns when
// it computes and keeps its own copy of them; the table need not outlive `compute`.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/extension.h"
#include "host/table_service.h"

// The status of a Raftery-Lewis request on a chain shorter than the diagnostic's
// minimum sample size; the caller accepts it like success.
inline constexpr Status STATS_STATUS_MORE_SAMPLES = 0x82BFD012u;

// ---------------------------------------------------------------------------
// Creation record: 24 bytes.
struct PosteriorStatisticsCreate {
    int32_t one;          // 1
    int32_t workerCount;  // threads the extension may use
    Table* sample;        // the "PosteriorSample" table
    uint64_t zero;
};
static_assert(sizeof(PosteriorStatisticsCreate) == 24);
static_assert(offsetof(PosteriorStatisticsCreate, workerCount) == 0x04);
static_assert(offsetof(PosteriorStatisticsCreate, sample) == 0x08);
static_assert(offsetof(PosteriorStatisticsCreate, zero) == 0x10);

// ---------------------------------------------------------------------------
// Settings records, filled from the DiagnosticsOptions block.

// `configure`: 40 bytes.
struct SummarySettings {
    int32_t summaryOption;        // the quantile definition, 1..5 (see below)
    int32_t summaryValueCount;    // entries of `summaryValues`
    int32_t intervalValueCount;   // entries of `intervalValues`
    uint32_t reserved0C;
    const double* summaryValues;  // the percentiles: probabilities in [0, 1]
    const double* intervalValues; // interval levels alpha in (0, 1): intervals of probability 1 - alpha
    uint8_t equalTail;            // equal-tail intervals wanted
    uint8_t hpd;                  // highest-posterior-density intervals wanted
    uint8_t percentilesWanted;    // the percentiles wanted
    uint8_t reserved23[5];
};
static_assert(sizeof(SummarySettings) == 40);
static_assert(offsetof(SummarySettings, summaryValueCount) == 0x04);
static_assert(offsetof(SummarySettings, intervalValueCount) == 0x08);
static_assert(offsetof(SummarySettings, summaryValues) == 0x10);
static_assert(offsetof(SummarySettings, intervalValues) == 0x18);
static_assert(offsetof(SummarySettings, equalTail) == 0x20);
static_assert(offsetof(SummarySettings, hpd) == 0x21);
static_assert(offsetof(SummarySettings, percentilesWanted) == 0x22);

// Quantile definitions of `summaryOption`, for n sorted values x_1..x_n and
// np = j + g (j integral, 0 <= g < 1); x_0 is x_1 and x_{n+1} is x_n:
//   1: (1 - g) x_j + g x_{j+1}
//   2: x_j when g < 1/2, x_{j+1} when g > 1/2; at g = 1/2 the even one of x_j, x_{j+1}
//   3: x_j when g = 0, else x_{j+1}
//   4: as 1 with (n + 1)p = j + g
//   5: (x_j + x_{j+1}) / 2 when g = 0, else x_{j+1}
// A definition outside 1..5 is taken as 5.
inline constexpr int32_t QUANTILE_DEFINITION_DEFAULT = 5;

// `computeAutocorrelations`: 32 bytes.
struct AutocorrelationSettings {
    int32_t lagCount;     // entries of `lags`; 0 for the default lags 1, 5, 10, 50
    int32_t lagBound;     // lags above it are left out (0: no bound but the chain)
    int32_t largestLag;   // the effective-sample-size sums stop at this lag (0: the chain)
    uint32_t reserved0C;
    const int32_t* lags;
    uint8_t effectiveSampleSize;  // effective sample sizes wanted
    uint8_t monteCarloError;      // Monte Carlo standard errors wanted
    uint8_t reserved1A[6];
};
static_assert(sizeof(AutocorrelationSettings) == 32);
static_assert(offsetof(AutocorrelationSettings, lagBound) == 0x04);
static_assert(offsetof(AutocorrelationSettings, largestLag) == 0x08);
static_assert(offsetof(AutocorrelationSettings, lags) == 0x10);
static_assert(offsetof(AutocorrelationSettings, effectiveSampleSize) == 0x18);
static_assert(offsetof(AutocorrelationSettings, monteCarloError) == 0x19);

// `computeGeweke`: fractions of the chain at its start and at its end.
struct GewekeSettings {
    double gewekeFirst;  // 0.1 by default
    double gewekeLast;   // 0.5 by default
};
static_assert(sizeof(GewekeSettings) == 16);
static_assert(offsetof(GewekeSettings, gewekeLast) == 0x08);

// `computeRafteryLewis`.
struct RafteryLewisSettings {
    double quantile;     // q, 0.025 by default
    double accuracy;     // r, 0.005
    double probability;  // s, 0.95
    double tolerance;    // epsilon of the burn-in, 0.005
};
static_assert(sizeof(RafteryLewisSettings) == 32);
static_assert(offsetof(RafteryLewisSettings, accuracy) == 0x08);
static_assert(offsetof(RafteryLewisSettings, probability) == 0x10);
static_assert(offsetof(RafteryLewisSettings, tolerance) == 0x18);

// `computeHeidelbergerWelch`.
struct HeidelbergerWelchSettings {
    double stationarityLevel;   // 0.05: the Cramer-von Mises test rejects below it
    double relativeHalfWidth;   // 0.1: largest accepted half-width relative to the mean
    double halfWidthLevel;      // 0.05: the half-width is that of a 1 - level interval
};
static_assert(sizeof(HeidelbergerWelchSettings) == 24);
static_assert(offsetof(HeidelbergerWelchSettings, relativeHalfWidth) == 0x08);
static_assert(offsetof(HeidelbergerWelchSettings, halfWidthLevel) == 0x10);

// ---------------------------------------------------------------------------
// Results. A value that cannot be formed is the missing value MISSING_DOT.

// The intervals and percentiles of one parameter (after `configure`).
struct PosteriorQuantiles {
    int32_t percentileCount;
    int32_t alphaCount;
    uint64_t reserved08;
    const double* equalTail;    // 0x10: per alpha a lower and an upper limit, or null
    const double* hpd;          // 0x18: per alpha a lower and an upper limit, or null
    const double* percentiles;  // 0x20: one value per percentile, or null
};
static_assert(offsetof(PosteriorQuantiles, equalTail) == 0x10);
static_assert(offsetof(PosteriorQuantiles, hpd) == 0x18);
static_assert(offsetof(PosteriorQuantiles, percentiles) == 0x20);

struct EffectiveSampleSize {
    double ess;
    double correlationTime;  // n / ess
    double efficiency;       // ess / n
    uint8_t significant;     // 1: the autocorrelations were still positive at the largest lag
    uint8_t reserved19[7];
};
static_assert(offsetof(EffectiveSampleSize, correlationTime) == 0x08);
static_assert(offsetof(EffectiveSampleSize, efficiency) == 0x10);
static_assert(offsetof(EffectiveSampleSize, significant) == 0x18);

struct MonteCarloError {
    double error;              // standard error of the posterior mean
    double standardDeviation;  // posterior standard deviation
    double ratio;              // error / standard deviation
};
static_assert(offsetof(MonteCarloError, standardDeviation) == 0x08);
static_assert(offsetof(MonteCarloError, ratio) == 0x10);

struct GewekeResult {
    double z;
    double pValue;  // two-sided
};
static_assert(offsetof(GewekeResult, pValue) == 0x08);

struct RafteryLewisResult {
    double thinning;          // k of the first-order Markov chain
    double burnIn;            // M
    double total;             // M + N
    double minimum;           // Nmin, the size of an independent sample
    double dependenceFactor;  // (M + N) / Nmin
};
static_assert(offsetof(RafteryLewisResult, burnIn) == 0x08);
static_assert(offsetof(RafteryLewisResult, total) == 0x10);
static_assert(offsetof(RafteryLewisResult, minimum) == 0x18);
static_assert(offsetof(RafteryLewisResult, dependenceFactor) == 0x20);

// Integer outcomes: 1 passed, 0 failed, -1 not tested.
struct HeidelbergerWelchResult {
    int32_t stationarity;
    uint32_t reserved04;
    double discarded;          // iterations dropped from the start before the test passed
    double cramerVonMises;     // statistic of the last test made
    double reserved18;
    double cramerVonMisesP;    // its p-value
    int32_t halfWidthTest;
    uint32_t reserved2C;
    double relativeHalfWidth;  // half-width / |mean|
    double halfWidth;
    double mean;               // mean of the iterations kept
};
static_assert(offsetof(HeidelbergerWelchResult, discarded) == 0x08);
static_assert(offsetof(HeidelbergerWelchResult, cramerVonMises) == 0x10);
static_assert(offsetof(HeidelbergerWelchResult, cramerVonMisesP) == 0x20);
static_assert(offsetof(HeidelbergerWelchResult, halfWidthTest) == 0x28);
static_assert(offsetof(HeidelbergerWelchResult, relativeHalfWidth) == 0x30);
static_assert(offsetof(HeidelbergerWelchResult, halfWidth) == 0x38);
static_assert(offsetof(HeidelbergerWelchResult, mean) == 0x40);

// Why a parameter's statistics are incomplete (bits of `condition`).
enum SummaryCondition : uint32_t {
    SUMMARY_NOT_FINITE = 0x1,  // the column holds missing or infinite values: nothing but the count
    SUMMARY_CONSTANT = 0x2,    // every value is the same: no autocorrelations or diagnostics
    SUMMARY_TOO_SHORT = 0x4,   // fewer than two values: no standard deviation or diagnostics
};

// The summary of one parameter. A pointer is null until its computation has run
// for this parameter. The record stays valid until the next `compute`,
// `resetStatistics` or `destroy`; what a pointer points to also until the operation
// that made it runs again.
struct PosteriorSummary {
    int64_t count;                        // finite values in the column
    double mean;
    double standardDeviation;             // divisor n - 1
    const PosteriorQuantiles* quantiles;  // 0x18
    const EffectiveSampleSize* ess;       // 0x20
    const MonteCarloError* mcse;          // 0x28
    const GewekeResult* geweke;           // 0x30
    const RafteryLewisResult* raftery;    // 0x38
    const HeidelbergerWelchResult* heidelberger;  // 0x40
    const double* autocorrelations;       // 0x48: one per lag of query code 2
    uint32_t condition;                   // 0x50: SummaryCondition bits
    uint32_t reserved54;
};
static_assert(offsetof(PosteriorSummary, mean) == 0x08);
static_assert(offsetof(PosteriorSummary, standardDeviation) == 0x10);
static_assert(offsetof(PosteriorSummary, quantiles) == 0x18);
static_assert(offsetof(PosteriorSummary, ess) == 0x20);
static_assert(offsetof(PosteriorSummary, mcse) == 0x28);
static_assert(offsetof(PosteriorSummary, geweke) == 0x30);
static_assert(offsetof(PosteriorSummary, raftery) == 0x38);
static_assert(offsetof(PosteriorSummary, heidelberger) == 0x40);
static_assert(offsetof(PosteriorSummary, autocorrelations) == 0x48);
static_assert(offsetof(PosteriorSummary, condition) == 0x50);

// ---------------------------------------------------------------------------
// The object.

// Codes of `query`.
enum StatisticsQuery : int32_t {
    STATS_QUERY_VALUES = 0,       // const double*: per parameter N, mean, sd, then its percentiles
    STATS_QUERY_VALUE_COUNT = 1,  // int32: doubles at code 0
    STATS_QUERY_LAGS = 2,         // const int32_t*: the lags of the autocorrelations
    STATS_QUERY_LAG_COUNT = 3,    // int32
    STATS_QUERY_EXTRAS = 4,       // const double*: per parameter and alpha the equal-tail lower and
                                  // upper and the HPD lower and upper limits
    STATS_QUERY_EXTRA_COUNT = 5,  // int32: doubles at code 4
    STATS_QUERY_SEVERITY = 10,    // int32: highest severity reported, 1 before any report
    STATS_QUERY_SECONDS = 11,     // double: seconds spent computing since the last query of them (so
                                  // that adding up the answers counts each once); missing when none
};

// `posteriorMatrix` requests.
enum PosteriorMatrixRequest : int32_t {
    POSTERIOR_MATRIX_COVARIANCE = 0,   // the packed covariance matrix over the parameters
    POSTERIOR_MATRIX_RELEASE = 1,      // releases the matrices handed out; null
    POSTERIOR_MATRIX_CORRELATION = 2,  // the packed correlation matrix
};

struct PosteriorStatistics;

// Every operation reports its failures to the object's journal before returning.
// Operations before `compute` (or after `resetStatistics`) find no sample and give
// HOST_NOT_AVAILABLE, null or a count of 0.
struct PosteriorStatisticsOps {
    Status (*query)(PosteriorStatistics* object, int32_t code, void* out, uint64_t zero);
    const PosteriorSummary* (*parameterSummary)(PosteriorStatistics* object, uint32_t index);
    Status (*destroy)(PosteriorStatistics** object);  // also frees every matrix handed out; pointer cleared
    Status (*resetStatistics)(PosteriorStatistics* object, uint64_t zero);  // drops the sample and results
    Status (*compute)(PosteriorStatistics* object);  // reads the sample: counts, means, standard deviations
    Status (*computeAutocorrelations)(PosteriorStatistics* object, const AutocorrelationSettings* settings);
    Status (*configure)(PosteriorStatistics* object, const SummarySettings* settings);
    Status (*computeGeweke)(PosteriorStatistics* object, const GewekeSettings* settings);
    Status (*computeRafteryLewis)(PosteriorStatistics* object, const RafteryLewisSettings* settings);
    Status (*computeHeidelbergerWelch)(PosteriorStatistics* object, const HeidelbergerWelchSettings* settings);
    const double* (*posteriorMatrix)(PosteriorStatistics* object, int32_t request);
};
VARNIX_SLOT(PosteriorStatisticsOps, query, 0);
VARNIX_SLOT(PosteriorStatisticsOps, parameterSummary, 1);
VARNIX_SLOT(PosteriorStatisticsOps, destroy, 2);
VARNIX_SLOT(PosteriorStatisticsOps, resetStatistics, 3);
VARNIX_SLOT(PosteriorStatisticsOps, compute, 4);
VARNIX_SLOT(PosteriorStatisticsOps, computeAutocorrelations, 5);
VARNIX_SLOT(PosteriorStatisticsOps, configure, 6);
VARNIX_SLOT(PosteriorStatisticsOps, computeGeweke, 7);
VARNIX_SLOT(PosteriorStatisticsOps, computeRafteryLewis, 8);
VARNIX_SLOT(PosteriorStatisticsOps, computeHeidelbergerWelch, 9);
VARNIX_SLOT(PosteriorStatisticsOps, posteriorMatrix, 10);

// Parameters are the table's COL_DOUBLE columns whose names begin with "Parm" and
// that do not carry COLUMN_NOT_PARAMETER; parameter i is the i-th of them.
struct PosteriorStatistics {
    uint64_t reserved0;
    Journal* journal;             // 0x08: the object's own journal, a child of the instance journal
    PosteriorStatisticsOps* ops;  // 0x10
};
static_assert(offsetof(PosteriorStatistics, journal) == 0x08);
static_assert(offsetof(PosteriorStatistics, ops) == 0x10);

using PosteriorStatisticsCreateFn = PosteriorStatistics* (*)(ExtensionHeader* extension,
                                                             const PosteriorStatisticsCreate* spec, Journal* journal);
