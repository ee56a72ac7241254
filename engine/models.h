// The model set: one ModelRecord per model statement, in a list in the engine state.
#pragma once
#include <cstdint>

#include "host/kernel.h"
#include "host/model_spec.h"

struct ComponentBlock;
struct EngineState;
struct EngineInstance;
struct VariableInfo;

// The summary of one response over the valid observations of a model. With y the
// response, f the frequency and w the weight of an observation, h = w f.
struct ResponseSummary {
    double weightedSquares;     // sum of h y^2
    double weightedSum;         // sum of h y
    double weightedLogSum;      // sum of h log y (Weibull and truncated Weibull)
    double logWeightTotal;      // sum of h over those observations
    double weightedLogSquares;  // sum of h (log y)^2
    double weightTotal;         // sum of h
    double eventTotal;          // sum of f y with a trials variable, else missing
    double trialTotal;          // sum of f n with a trials variable, else missing
    double minimum;
    double maximum;
    double smallestWeight;      // smallest positive h; the largest double when no h is positive
    int64_t weightedRows;       // observations with a positive h
    uint8_t fractionalValue;    // 1 when some y is not a whole number
    double largestTrials;       // the most trials of one observation, for a distribution whose
                                // single trials leave parameters out (SingleTrialGap)
    int32_t levelCount;         // levels of a classification response
    int32_t* levelFrequencies;  // per level, the sum of the whole frequencies
};

enum ModelType : int32_t {
    MTYPE_DENS = 0,
    MTYPE_ZIP = 1,
    MTYPE_ZINB = 2,
    MTYPE_GLM = 3,
    MTYPE_BINC = 4,
    MTYPE_HP = 5,
    MTYPE_HNB = 6,
    MTYPE_HOMM = 7,
    MTYPE_HOMR = 8,
    MTYPE_REGM = 9,
    MTYPE_ZINF = 10,
    MTYPE_NOM = 11,
    MTYPE_MULC = 12,
    MTYPE_UNDET = 99,
};

// Estimation methods: the statuses of their display names.
inline constexpr uint32_t EST_ML = 0x82BFC8ECu;
inline constexpr uint32_t EST_GIBBS = 0x82BFC8EEu;
inline constexpr uint32_t EST_METROPOLIS = 0x82BFC8EFu;
inline constexpr uint32_t EST_AUG_GIBBS = 0x82BFC8F0u;
inline constexpr uint32_t EST_AUG_METROPOLIS = 0x82BFC8F1u;
inline constexpr uint32_t EST_NONE = 0x82BFC8F3u;

// The samplers' two families: Gibbs (plain or augmented) and Metropolis (plain or augmented).
inline constexpr bool engGibbsMethod(uint32_t method) { return method == EST_GIBBS || method == EST_AUG_GIBBS; }
inline constexpr bool engMetropolisMethod(uint32_t method)
{
    return method == EST_METROPOLIS || method == EST_AUG_METROPOLIS;
}

struct ModelRecord {
    ModelSpec spec;  // the 192 bytes of the statement, with its texts and arrays copied
    double nValid;
    double freqValid;
    double freqRead;
    // Observations the summary pass dropped because the response lay outside this
    // model's support: not those a design marks (a missing value) or a weight or
    // frequency leaves out, which are dropped whatever the response.
    double supportDropped;
    double trialTotals[2];  // 0 when the model uses the trials variable, else missing
    int32_t crossDim;
    int32_t parametersPerComponent;
    int32_t currentComponents;
    int32_t previousParameterCount;
    int32_t modelIndex;  // 1-based
    ResponseSummary* summary;
    // The unit of the scale parameter in the response's own units (engScaleUnit), set by
    // each summary pass; 0 before the first.
    double scaleUnit;
    double* crossProducts;
    double logLikConstant;
    double* columnSums;
    uint8_t* estimable;
    double* sweepDiagonal;
    double logDet;
    int32_t meanParams;
    uint8_t fullRank;
    void* designEffects;
    int32_t scaleSets;
    int32_t meanSets;
    double constantHits;
    int32_t meanOffset;
    int32_t scaleOffset;
    int32_t parameterCount;
    uint8_t hasScale;
    int32_t onStandardScale;
    uint8_t isGlmFamily;
    uint8_t validNow;
    uint8_t noStandardize;
    uint8_t usesTrials;
    uint8_t hasEffects;
    uint8_t isDiscrete;
    uint8_t labelGiven;
    uint8_t canonicalLink;
    // The bounds of a uniform that the statement left missing, to be taken from the
    // data by each summary pass: UNIFORM_LOWER_FROM_DATA, UNIFORM_UPPER_FROM_DATA.
    uint8_t uniformFromData;
    double* designRow;
    double* centres;
    double* scales;
    int32_t* columnMap;
    uint8_t skipCrossProducts;
    Pool* pool;
    VariableInfo* offsetVariable;
    ComponentBlock* blocks;
    ModelRecord* next;
};

inline constexpr uint8_t UNIFORM_LOWER_FROM_DATA = 0x1;
inline constexpr uint8_t UNIFORM_UPPER_FROM_DATA = 0x2;

// The model operations of the instance table.
ModelRecord* engAddModel(EngineInstance* instance, const ModelSpec* spec);
ModelRecord* engFindModel(EngineInstance* instance, const char16_t* name, uint64_t length);
ModelRecord* engNextModel(EngineInstance* instance, ModelRecord* model);
// Finalizes the model set (the null specification of addModel): 0 or a status.
Status engFinalizeModels(EngineInstance* instance);
// Reports a failed finalization's status as an error, unless it was reported with its
// argument where it arose.
void engReportFinalizationFailure(EngineState* state, Status status);

// Response categories that get their own component blocks: for the multinomial and
// Dirichlet-multinomial codes the levels of a classification response less one, else
// the design's responses less one without a trials variable; 1 for every other code.
int32_t engResponseCategories(const EngineState* state, const ModelRecord* model);
// The categories of the response but the last, whatever the model's code.
int32_t engCategoriesBeyondLast(const EngineState* state, const ModelRecord* model);
// Converts `units` of UTF-16 text into a new 8-bit label of the model's pool. The old
// label is freed only when the new one is in place; false when the conversion fails.
bool engEncodeModelLabel(EngineState* state, ModelRecord* model, const char16_t* text, int64_t units);
// Builds the model's default label again from its statement (a uniform's bounds taken
// from the data, say); a label the host gave is kept. False when formatting or the
// conversion fails.
bool engRelabelModel(EngineState* state, ModelRecord* model);

// Frees what a run left in each model (summary, cross-products, sweep results) and
// restores the component bounds.
void engResetModelSummaries(EngineState* state);
// Releases every model with its pool.
void engReleaseModels(EngineState* state);
// Clears the level-table references of the first model's classification variables
// (the tables lived in the work pool).
void engForgetLevelTables(EngineState* state);
// getInfo item 17: no offset variable and every effect a single classification
// variable, the same one throughout.
uint8_t engSingleClassEffect(EngineState* state);
// getInfo item 22: a multinomial-family model with more than two response categories.
uint8_t engHasMulticategoryModel(EngineState* state);
// A model of a response with two outcomes: binary, or binomial without trials.
bool engTwoOutcomeModel(const ModelRecord* model);
// Whether every response model's density takes the row's weight in as a density would
// (engWeightMultipliesLogDensity is false for its code): the density plot then
// evaluates each row at its own weight; otherwise at weight 1, the weight counting the
// row as a frequency does.
bool engWeightedDensities(const EngineState* state);
// The spread of a model's first response over the observations the last summary pass
// kept: its weighted variance, held to the square of half its range, which bounds it
// where rounding spoils the sums (values near 1e6 that differ in their sixth decimal) and
// stands for it where the sums give none; 0 for a constant response and without a
// summary.
double engResponseVariance(const ModelRecord* model);
// The unit of a model's scale parameter in the response's own units: the response's
// standard deviation (engResponseVariance) to the distribution's scaleUnitPower
// (engine/distributions.h); 1 for a scale without units, and where the response has no
// spread. A floor or threshold on the scale is that many units, so that a fit is the
// same in any units of the response. engMeasureScaleUnit works it out from the summary;
// engScaleUnit reads what the last summary pass kept (1 before one).
double engMeasureScaleUnit(const ModelRecord* model);
inline double engScaleUnit(const ModelRecord* model)
{
    return model->scaleUnit > 0.0 ? model->scaleUnit : 1.0;
}
