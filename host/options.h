// The host's option record and its option blocks. The host lays them out and fills
// them; the engine copies them at instance creation and never reads them again.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

struct DataSource;

// Bits of EngineOptions::flags.
inline constexpr uint32_t OPT_THREAD_SAFE_POOLS = 0x1;
inline constexpr uint32_t OPT_CHECK_DERIVATIVES = 0x2;
inline constexpr uint32_t OPT_NO_TABLES = 0x4;
inline constexpr uint32_t OPT_NO_DERIVATIVES = 0x8;
inline constexpr uint32_t OPT_COVARIANCE_ON_REQUEST = 0x10;
inline constexpr uint32_t OPT_DETAILS_EACH_FIT = 0x20;
inline constexpr uint32_t OPT_GLOBALIZE = 0x40;
inline constexpr uint32_t OPT_GLOBALIZE_ALT = 0x80;
inline constexpr uint32_t OPT_NO_STANDARDIZE = 0x100;
inline constexpr uint32_t OPT_EFFECT_ROWS = 0x200;
inline constexpr uint32_t OPT_BY_GROUPS = 0x400;
inline constexpr uint32_t OPT_MULTINOMIAL_AVAILABLE = 0x1000;
inline constexpr uint32_t OPT_NO_ITERATION_REPORT = 0x2000;

// Bits of EngineOptions::flags2.
inline constexpr uint32_t OPT2_COV_TABLE = 0x1;
inline constexpr uint32_t OPT2_COVI_TABLE = 0x2;
inline constexpr uint32_t OPT2_CORR_TABLE = 0x4;
inline constexpr uint32_t OPT2_HESSIAN_TABLE = 0x8;
inline constexpr uint32_t OPT2_COMPONENT_INFO = 0x10;
// A host's search policy, off unless the host sets it (the varnix command does):
// the first stage of the random starts stops each set after a few iterations and ranks
// a set stopped there by its objective like a converged one;
inline constexpr uint32_t OPT2_FIRST_STAGE_CAP = 0x20;
// a fit of one component more than the previous fit whose search ends below that fit,
// degenerate, or fails is optimized again from it, its last component split in two, and
// an end that is not degenerate, then one at or above that fit, is kept before the
// others; a single count of one model is compared so with a fit of one component fewer
// made first (and, when its end still does not stand, searched again from it);
inline constexpr uint32_t OPT2_SPLIT_REFIT = 0x40;
// a degenerate end (a component too small for the data, two components that are one, a
// scale at its lower bound) ranks below every end without one when the search compares
// sets and when a refit is compared with the search, an end with a scale at its bound
// below every other; among such ends alone the best objective is taken. The choice of
// the best count passes a degenerate fit over while another is at hand, an end the
// optimizer cannot improve on that is degenerate is its count's fit, and a chosen
// degenerate fit is warned about.
inline constexpr uint32_t OPT2_NEGLIGIBLE_LAST = 0x80;
// a fit of one response model whose intercept alone varies by component (on the
// identity link, its scale its variance) is optimized again from a start with the means
// at the response's quantiles, and the better ranked end is kept, compared as the split
// refit compares ends.
inline constexpr uint32_t OPT2_QUANTILE_START = 0x100;
// Above a number of used rows, the random starts and the quantile starts of every
// combination run on a seeded sample of the rows (the same at every run and for every
// number of threads, each row's frequency and weight kept), and only their best ends are
// optimized on every row; the best on every row is kept.
inline constexpr uint32_t OPT2_SAMPLED_SEARCH = 0x200;
// A Bayesian chain that starts from the maximum-likelihood estimates takes them from the
// end of this search of its combination (the random starts when they are enabled, then
// the refits of the bits above), not from one optimization of the computed start.
inline constexpr uint32_t OPT2_SEARCHED_CHAIN_START = 0x400;

// The default of ToleranceOptions::epsilon, which the engine applies to a value that is
// missing or not positive: hosts that test a response against a constant as the
// engine does read it here.
inline constexpr double TOLERANCE_DEFAULT_EPSILON = 1e-13;

struct ToleranceOptions {
    double epsilon;               // 0x00
    double componentTolerance;    // 0x08
    double hugeValue;             // 0x10
    double logZero;               // 0x18
    double maxExpArgument;        // 0x20
    double minExpArgument;        // 0x28
    double equalityTolerance;     // 0x30
    double singularityTolerance;  // 0x38
    double choleskyTolerance;     // 0x40
    double optimizerTolerance;    // 0x48
    double smallTolerance;        // 0x50
    double extraTolerance;        // 0x58
};
static_assert(sizeof(ToleranceOptions) == 96);
static_assert(offsetof(ToleranceOptions, logZero) == 0x18);
static_assert(offsetof(ToleranceOptions, optimizerTolerance) == 0x48);
static_assert(offsetof(ToleranceOptions, extraTolerance) == 0x58);

enum OptimizerTechnique : uint32_t {
    TECH_NONE = 1,
    TECH_TRUREG = 2,
    TECH_NEWRAP = 3,
    TECH_NRRIDG = 4,
    TECH_DBLDOG = 9,
    TECH_DQUANEW = 11,
    TECH_CONGRA = 13,
    TECH_NMSIMP = 14,
};

// The fit set-up copies the block one to one into the optimizer's options
// (OptimizerOptions, host/optimizer.h), which give the values their meaning; the 8-byte
// values are doubles, 0 or missing selecting the optimizer's default:
//   0x04 -> 0x7C  iteration floor (i32)    0x08 -> 0xD0  iteration limit
//   0x10 -> 0xE0  function-call limit      0x18 -> 0xF0  time limit in seconds
//   0x20 -> 0x148 ABSCONV                  0x28 -> 0x150 ABSFCONV
//   0x30 -> 0x158 FCONV                    0x38 -> 0x178 XCONV
//   0x40 -> 0x160 GCONV (the relative gradient criterion the random starts loosen)
//   0x48 -> 0x180 ABSGCONV
struct OptimizationSettings {
    uint32_t technique;  // 0x00
    uint32_t value4;     // 0x04
    uint64_t values[9];  // 0x08 to 0x48, copied one to one into the optimizer's options
};
static_assert(sizeof(OptimizationSettings) == 80);
static_assert(offsetof(OptimizationSettings, values) == 0x08);

struct ThreadOptions {
    int32_t processors;    // 0x00
    uint32_t reserved4;
    int32_t threadCount;   // 0x08
    uint32_t reserved12;
    int64_t rowsPerBlock;  // 0x10
    uint8_t threadsGiven;  // 0x18
    uint8_t reserved25;
    uint8_t timing;        // 0x1A
    uint8_t reserved27[5];
};
static_assert(sizeof(ThreadOptions) == 32);
static_assert(offsetof(ThreadOptions, threadCount) == 0x08);
static_assert(offsetof(ThreadOptions, rowsPerBlock) == 0x10);
static_assert(offsetof(ThreadOptions, threadsGiven) == 0x18);
static_assert(offsetof(ThreadOptions, timing) == 0x1A);

// One prior of a host prior list: 24 bytes. The entry covers runLength consecutive
// parameters of its list's kind; parameter1 and parameter2 are the distribution's two
// parameters (bayes/priors.h).
struct PriorEntry {
    int32_t distribution;  // prior code: a distribution code of the distribution table
    int32_t runLength;
    double parameter1;
    double parameter2;
};
static_assert(sizeof(PriorEntry) == 24);
static_assert(offsetof(PriorEntry, parameter1) == 8);

enum PointEstimate : int32_t { POINT_MEAN = 1, POINT_MAP = 2 };
enum InitialValues : int32_t { INIT_DATA = 1, INIT_PRIOR_MODE = 2, INIT_PRIOR_DRAW = 3, INIT_MLE = 4 };

struct BayesOptions {
    int32_t meanPriorCount;         // 0x00
    int32_t coefficientPriorCount;  // 0x04
    int32_t scalePriorCount;        // 0x08
    int32_t dirichletCount;         // 0x0C
    int32_t pointEstimate;          // 0x10: POINT_*
    int32_t initialValues;          // 0x14: INIT_*, 0 = the method's default
    uint32_t progressInterval;      // 0x18: seconds between progress reports, 0 = none
    uint32_t reserved28;
    double mlPriorFactor;           // 0x20: missing = no prior from the maximum-likelihood estimates
    double varianceFactor;          // 0x28: variance of the default normal priors; missing or 0 = 1000
    double* dirichlet;              // 0x30: dirichletCount Dirichlet parameters
    int32_t burnIn;                 // 0x38
    int32_t iterations;             // 0x3C
    int32_t thinning;               // 0x40: at least 1; 1 keeps every iteration
    uint8_t conditionalPrior;       // 0x44: a normal mean's prior is conditional on the variance
    uint8_t dataPriors;             // 0x45: default prior parameters come from the data
    uint8_t useMetropolis;          // 0x46
    uint8_t dirichletEqualsK;       // 0x47: every Dirichlet parameter is K
    uint8_t useParameterMap;        // 0x48
    uint8_t keepInitialValues;      // 0x49: with burnIn 0 the initial values become sample row 0
    uint8_t reserved74[6];
    PriorEntry* meanPriors;         // 0x50
    PriorEntry* coefficientPriors;  // 0x58
    PriorEntry* scalePriors;        // 0x60
};
static_assert(sizeof(BayesOptions) == 104);
static_assert(offsetof(BayesOptions, progressInterval) == 0x18);
static_assert(offsetof(BayesOptions, mlPriorFactor) == 0x20);
static_assert(offsetof(BayesOptions, varianceFactor) == 0x28);
static_assert(offsetof(BayesOptions, dirichlet) == 0x30);
static_assert(offsetof(BayesOptions, burnIn) == 0x38);
static_assert(offsetof(BayesOptions, thinning) == 0x40);
static_assert(offsetof(BayesOptions, conditionalPrior) == 0x44);
static_assert(offsetof(BayesOptions, dataPriors) == 0x45);
static_assert(offsetof(BayesOptions, useMetropolis) == 0x46);
static_assert(offsetof(BayesOptions, useParameterMap) == 0x48);
static_assert(offsetof(BayesOptions, keepInitialValues) == 0x49);
static_assert(offsetof(BayesOptions, meanPriors) == 0x50);
static_assert(offsetof(BayesOptions, scalePriors) == 0x60);

// The MCMC diagnostics options. The first twelve bytes select what is computed and
// shown, by position: the summary table, the autocorrelations, the two kinds of
// interval, the summary values, the Monte Carlo standard errors, the effective sample
// sizes, (one unused), Geweke, Raftery-Lewis, Heidelberger-Welch, and the LogPrior
// column of the posterior sample.
struct DiagnosticsOptions {
    uint8_t summaryTable;        // 0x00
    uint8_t autocorrelations;    // 0x01
    uint8_t hpdIntervals;        // 0x02: highest-posterior-density intervals
    uint8_t equalTailIntervals;  // 0x03: equal-tail credible intervals
    uint8_t summaryValuesWanted; // 0x04: the percentiles of summaryValues
    uint8_t mcse;                // 0x05
    uint8_t ess;                 // 0x06
    uint8_t flag7;               // 0x07
    uint8_t geweke;              // 0x08
    uint8_t rafteryLewis;        // 0x09
    uint8_t heidelbergerWelch;   // 0x0A
    uint8_t logPriorColumn;      // 0x0B
    int32_t largestLag;          // 0x0C
    int32_t lagBound;            // 0x10: largest lag of the lag-list diagnostics
    int32_t summaryOption;       // 0x14: 1 to 5, default 5
    double gewekeFirst;          // 0x18
    double gewekeLast;           // 0x20
    int32_t lagCount;            // 0x28
    uint32_t reserved44;
    int32_t* lags;               // 0x30
    int32_t summaryValueCount;   // 0x38
    uint32_t reserved60;
    double* summaryValues;       // 0x40: percentile probabilities, sorted and distinct after intake
    int32_t intervalValueCount;  // 0x48
    uint32_t reserved76;
    double* intervalValues;      // 0x50: interval alphas, sorted and distinct after intake
    double rlQuantile;           // 0x58
    double rlAccuracy;           // 0x60
    double rlProbability;        // 0x68
    double rlTolerance;          // 0x70
    double hwStationarity;       // 0x78
    double hwHalfWidth;          // 0x80
    double hwRelativeHalfWidth;  // 0x88
};
static_assert(sizeof(DiagnosticsOptions) == 144);
static_assert(offsetof(DiagnosticsOptions, largestLag) == 0x0C);
static_assert(offsetof(DiagnosticsOptions, gewekeFirst) == 0x18);
static_assert(offsetof(DiagnosticsOptions, lags) == 0x30);
static_assert(offsetof(DiagnosticsOptions, summaryValues) == 0x40);
static_assert(offsetof(DiagnosticsOptions, intervalValues) == 0x50);
static_assert(offsetof(DiagnosticsOptions, rlQuantile) == 0x58);
static_assert(offsetof(DiagnosticsOptions, hwRelativeHalfWidth) == 0x88);

// The two-stage search of random starts: the computed starting values and random
// perturbations of them are optimized with a looser criterion, and the best converged
// sets again with the normal settings.
struct RandomStartOptions {
    uint8_t enabled;             // 0x00: nonzero: random starts are used
    uint8_t reserved1[7];
    double firstStageCriterion;  // 0x08: replaces OptimizationSettings 0x40 while the first stage runs
    int32_t firstStageSets;      // 0x10: first-stage sets always tried
    int32_t secondStageSets;     // 0x14: converged first-stage sets carried to the second stage
    int32_t maxFirstStageSets;   // 0x18: the most first-stage sets tried
    uint32_t reserved28;
    double drawStdDev;           // 0x20: standard deviation of the random perturbation
    uint8_t reportIterations;    // 0x28: nonzero: iteration reports stay on in the first stage
    uint8_t reserved41[7];
};
static_assert(sizeof(RandomStartOptions) == 48);
static_assert(offsetof(RandomStartOptions, firstStageCriterion) == 0x08);
static_assert(offsetof(RandomStartOptions, firstStageSets) == 0x10);
static_assert(offsetof(RandomStartOptions, secondStageSets) == 0x14);
static_assert(offsetof(RandomStartOptions, maxFirstStageSets) == 0x18);
static_assert(offsetof(RandomStartOptions, drawStdDev) == 0x20);
static_assert(offsetof(RandomStartOptions, reportIterations) == 0x28);

// Observation rules (`EngineOptions::observationRule`): when a response outside a
// model's support drops the observation.
enum ObservationRule : uint32_t {
    OBSRULE_ANY_OUTSIDE = 0,   // outside any response model's support, or marked by any design
    OBSRULE_DESIGN_ONLY = 1,   // marked by any design; outside a support only invalidates that model
    OBSRULE_ALL_OUTSIDE = 2,   // outside every response model's support, or marked where inside
};

// The option record; the engine copies its first 288 bytes.
inline constexpr size_t ENGINE_OPTIONS_BYTES = 288;

struct EngineOptions {
    uint32_t flags;                    // 0x00
    uint32_t flags2;                   // 0x04
    int32_t classLevelLimit;           // 0x08
    int32_t diagnosticLevel;           // 0x0C
    uint32_t seed;                     // 0x10
    uint32_t reserved20;
    const void* componentVariableName; // 0x18: handed unchanged to the data source
    double globalizationScale;         // 0x20
    char* optionTextA;                 // 0x28 (the analysis name)
    char* optionTextB;                 // 0x30 (the data set name)
    void* hostContext;                 // 0x38
    char16_t localeName[60];           // 0x40
    uint32_t localeNameGiven;          // 0xB8
    uint32_t observationRule;          // 0xBC
    int32_t criterion;                 // 0xC0
    uint32_t reserved196;
    DataSource* dataSource;            // 0xC8
    ToleranceOptions* tolerances;      // 0xD0
    OptimizationSettings* optimization;// 0xD8
    ThreadOptions* threads;            // 0xE0
    BayesOptions* bayes;               // 0xE8
    DiagnosticsOptions* diagnostics;   // 0xF0
    uint64_t reserved248;
    uint32_t encodingNumber;           // 0x100
    uint32_t reserved260;
    Transcoder* decoder;               // 0x108
    Transcoder* encoder;               // 0x110
    RandomStartOptions* randomStart;   // 0x118
};
static_assert(sizeof(EngineOptions) == ENGINE_OPTIONS_BYTES);
static_assert(offsetof(EngineOptions, diagnosticLevel) == 0x0C);
static_assert(offsetof(EngineOptions, seed) == 0x10);
static_assert(offsetof(EngineOptions, componentVariableName) == 0x18);
static_assert(offsetof(EngineOptions, globalizationScale) == 0x20);
static_assert(offsetof(EngineOptions, optionTextA) == 0x28);
static_assert(offsetof(EngineOptions, optionTextB) == 0x30);
static_assert(offsetof(EngineOptions, hostContext) == 0x38);
static_assert(offsetof(EngineOptions, localeName) == 0x40);
static_assert(offsetof(EngineOptions, localeNameGiven) == 0xB8);
static_assert(offsetof(EngineOptions, observationRule) == 0xBC);
static_assert(offsetof(EngineOptions, criterion) == 0xC0);
static_assert(offsetof(EngineOptions, dataSource) == 0xC8);
static_assert(offsetof(EngineOptions, tolerances) == 0xD0);
static_assert(offsetof(EngineOptions, optimization) == 0xD8);
static_assert(offsetof(EngineOptions, threads) == 0xE0);
static_assert(offsetof(EngineOptions, bayes) == 0xE8);
static_assert(offsetof(EngineOptions, diagnostics) == 0xF0);
static_assert(offsetof(EngineOptions, encodingNumber) == 0x100);
static_assert(offsetof(EngineOptions, decoder) == 0x108);
static_assert(offsetof(EngineOptions, encoder) == 0x110);
static_assert(offsetof(EngineOptions, randomStart) == 0x118);
