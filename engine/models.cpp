/*
 * Turns model statements into records linked in the engine state, then settles what the whole set
 * means for the fit. A statement is checked, copied with its name, label and arrays into a pool of
 * its own, given flags that follow from its distribution, and counted last, so that a rejected
 * statement leaves the state's list and sums as they were. Finalization then runs over the list:
 * it may append a default probability model, binds the variable roles, lays out the component
 * bounds, and derives the model type and from that the estimation method. Each of these steps
 * reads fields the earlier ones set, so their order matters. The remaining functions search, reset
 * and release the list or answer questions about a model's categories and response scale.
 */
#include "engine/models.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "catalog/messages.h"
#include "common/journal.h"
#include "engine/data_access.h"
#include "engine/distributions.h"
#include "engine/kernel_access.h"
#include "engine/primitives.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/summary.h"
#include "host/missing.h"

namespace {

// A power link whose exponent is smaller than this in magnitude is stored as the log link.
constexpr double kLinkPowerFloor = 1e-8;
constexpr double kDefaultAlpha = 0.05;
constexpr int32_t kNumberField = 30;  // units of a formatted number in a label
constexpr int64_t kDecodedNameUnits = 255;  // 510 bytes
// The longest model name taken from the host, in UTF-16 units: real names are short,
// and the bound keeps every size computed from a length far from overflow.
constexpr int64_t kMostNameUnits = 32767;
// The largest component count a statement may ask for; the state's sums over the
// models stay far inside 32 bits.
constexpr int32_t kMostComponents = 65536;

// A bound of -1 was not given, and the plain count stands in for it. Components 3 without bounds
// gives 3 for both functions; bounds 2 and 5 give 5 here and 2 from smallestCount.
int32_t largestCount(const ModelSpec& s) { return s.maxComponents == -1 ? s.components : s.maxComponents; }
int32_t smallestCount(const ModelSpec& s) { return s.minComponents == -1 ? s.components : s.minComponents; }

bool isMultinomialFamily(uint32_t code) { return engDistribution(code)->categoryBlocks != 0; }

template <typename T>
T* allocateFrom(Pool* pool, uint64_t count)
{
    return static_cast<T*>(pool->allocate(pool, sizeof(T) * count, ALLOC_ENGINE));
}

// The block must come from this model's own pool. The pointer is nulled as well, so freeing the
// same field twice does nothing the second time.
void freeFromModel(ModelRecord* model, void*& block)
{
    if (block) model->pool->free(model->pool, block);
    block = nullptr;
}

// Goes through a void* copy because a reference to T* cannot bind to void*&; the field itself
// therefore has to be nulled here.
template <typename T>
void freeField(ModelRecord* model, T*& field)
{
    void* block = field;
    freeFromModel(model, block);
    field = nullptr;
}

// A statement with a name of 1 to kMostNameUnits units and a design; any other is
// ignored.
bool usableStatement(const ModelSpec& spec)
{
    return spec.name && spec.nameLength > 0 && spec.nameLength <= kMostNameUnits && spec.design;
}

// Compares the length before the text, so a name that is only a prefix of another does not match.
ModelRecord* findByName(const EngineState* state, const char16_t* name, uint64_t length)
{
    for (ModelRecord* m = state->modelsHead; m; m = m->next)
        if (static_cast<uint64_t>(m->spec.nameLength) == length && engCompareWide(m->spec.name, name, length) == 0)
            return m;
    return nullptr;
}

// The display label of a model without one of its own, formatted into the state's
// text buffer: its length (0 for none), or -1 when formatting fails.
int64_t formatDefaultLabel(EngineState* state, const ModelSpec& spec)
{
    Journal* journal = state->journal;
    char16_t* out = state->textBuffer;
    // One unit of the buffer is held back from the formatter.
    const int64_t room = TEXT_BUFFER_UNITS - 1;
    int64_t length = 0;
    char16_t first[kNumberField], second[kNumberField];
    Status status = 0;
    if (spec.isProbabilityModel) {
        status = engFormatMessage(journal, msgStatus(VARNIX_Prob_Model), out, room, &length);
    } else if (spec.dist == DIST_UNDETERMINED) {
        // No label yet: the distribution is still open, and engRelabelModel can supply one once
        // the code in the spec has been settled.
        return 0;
    } else if (spec.dist == DIST_CONSTANT || spec.dist == DIST_T) {
        const bool constant = spec.dist == DIST_CONSTANT;
        const int64_t n = engFormatNumberField(state->locale, constant ? spec.constantValue : spec.tDf, first, kNumberField);
        if (n < 0) return -1;
        status = engFormatMessage(journal, msgStatus(constant ? VARNIX_Dist_ConstParm : VARNIX_Dist_TParm), out,
                                  room, &length, static_cast<int>(n), first);
    } else if (spec.dist == DIST_UNIFORM) {
        const int64_t n1 = engFormatNumberField(state->locale, spec.uniformLower, first, kNumberField);
        const int64_t n2 = engFormatNumberField(state->locale, spec.uniformUpper, second, kNumberField);
        if (n1 < 0 || n2 < 0) return -1;
        status = engFormatMessage(journal, msgStatus(VARNIX_Dist_UniformParm), out, room, &length,
                                  static_cast<int>(n1), first, static_cast<int>(n2), second);
    } else {
        const uint32_t label = engDistributionLabel(spec.dist);
        if (label == 0) return 0;
        status = engFormatMessage(journal, label, out, room, &length);
    }
    if (status != 0) return -1;
    // The reported length is clamped to 0..room, so a caller never encodes units beyond the text
    // buffer.
    return length < 0 ? 0 : (length > room ? room : length);
}

}  // namespace

// Encodes the text into the model's pool and swaps it in for the current label. False means the
// encoding failed, and the model then still has its former label.
bool engEncodeModelLabel(EngineState* state, ModelRecord* model, const char16_t* text, int64_t units)
{
    const Transcoder* encoder = state->encoder;
    if (!encoder || !encoder->transcode || !encoder->charset || !encoder->charset->measureEncoded)
        return true;  // no encoder: the model keeps the label it has rather than calling what is not there
    int64_t written = 0;
    // The new label is made before the old one is freed, so a failure leaves the record with a
    // valid pointer.
    char* label = engEncodeText(state, model->pool, text, units, &written);
    if (!label) return false;
    if (model->spec.label) model->pool->free(model->pool, model->spec.label);
    model->spec.label = label;
    model->spec.labelLength = static_cast<int32_t>(written);
    return true;
}

// Rebuilds the default label from the record's present distribution and parameters. A label that
// came with the statement is left alone, and a formatted length of 0 keeps the label the model
// has; only a formatting or encoding failure gives false.
bool engRelabelModel(EngineState* state, ModelRecord* model)
{
    if (model->labelGiven) return true;
    const int64_t n = formatDefaultLabel(state, model->spec);
    if (n < 0) return false;
    return n == 0 || engEncodeModelLabel(state, model, state->textBuffer, n);
}

namespace {

// The bounds a uniform statement leaves missing come from the data.
uint8_t uniformBoundsFromData(const ModelSpec& spec)
{
    // The two flags are combined, so a statement with neither bound carries both, and one with
    // only a lower bound carries UNIFORM_UPPER_FROM_DATA.
    if (spec.dist != DIST_UNIFORM) return 0;
    return (engIsMissing(spec.uniformLower) ? UNIFORM_LOWER_FROM_DATA : 0) |
           (engIsMissing(spec.uniformUpper) ? UNIFORM_UPPER_FROM_DATA : 0);
}

// Gives the record its own label and name. What was allocated before a failure is not freed here:
// the caller releases the whole pool.
bool copyLabelAndName(EngineState* state, ModelRecord* model, const ModelSpec& spec)
{
    Pool* pool = model->pool;
    // The record was copied byte for byte, so this pointer is still the statement's. It must be
    // null before engEncodeModelLabel runs, which would otherwise free the statement's memory
    // through the model's pool.
    model->spec.label = nullptr;
    model->spec.labelLength = 0;
    if (spec.label) {
        const int64_t n = spec.labelLength > 0 ? spec.labelLength : 0;
        char* label = allocateFrom<char>(pool, static_cast<uint64_t>(n) + 1);
        if (!label) return false;
        engCopyBytes(spec.label, label, static_cast<uint64_t>(n));
        label[n] = 0;
        model->spec.label = label;
        model->spec.labelLength = static_cast<int32_t>(n);
        // Set for any non-null label, even one of length 0, which is stored as an empty string. It
        // stops engRelabelModel from replacing the label later.
        model->labelGiven = 1;
    } else {
        const int64_t n = formatDefaultLabel(state, spec);
        if (n < 0) return false;
        if (n > 0 && !engEncodeModelLabel(state, model, state->textBuffer, n)) return false;
    }
    const uint64_t units = static_cast<uint64_t>(spec.nameLength);
    char16_t* name = allocateFrom<char16_t>(pool, units + 1);
    if (!name) return false;
    engCopyBytes(spec.name, name, units * sizeof(char16_t));
    name[units] = 0;
    model->spec.name = name;
    return true;
}

// Replaces the statement's array pointers in the record by copies in the model's pool. The
// pointers are cleared first, so the record does not keep the statement's arrays when there is
// nothing to copy.
bool copyArrays(ModelRecord* model, const ModelSpec& spec)
{
    Pool* pool = model->pool;
    model->spec.startSetLengths = nullptr;
    model->spec.startSets = nullptr;
    model->spec.equalEffects = nullptr;
    const int32_t sets = spec.startSetCount > 0 ? spec.startSetCount : 0;
    if (spec.startSetLengths && sets > 0) {
        int32_t* lengths = allocateFrom<int32_t>(pool, static_cast<uint64_t>(sets));
        double** values = allocateFrom<double*>(pool, static_cast<uint64_t>(sets));
        if (!lengths || !values) return false;
        engCopyBytes(spec.startSetLengths, lengths, sizeof(int32_t) * static_cast<uint64_t>(sets));
        for (int32_t i = 0; i < sets; ++i) {
            // A set without values is skipped but keeps its position, so that index i means the
            // same set in both arrays.
            if (lengths[i] <= 0 || !spec.startSets || !spec.startSets[i]) continue;
            values[i] = allocateFrom<double>(pool, static_cast<uint64_t>(lengths[i]));
            if (!values[i]) return false;
            engCopyBytes(spec.startSets[i], values[i], sizeof(double) * static_cast<uint64_t>(lengths[i]));
        }
        model->spec.startSetLengths = lengths;
        model->spec.startSets = values;
    }
    if (spec.equalEffectCount > 0 && spec.equalEffects) {
        int32_t* equal = allocateFrom<int32_t>(pool, static_cast<uint64_t>(spec.equalEffectCount));
        if (!equal) return false;
        engCopyBytes(spec.equalEffects, equal, sizeof(int32_t) * static_cast<uint64_t>(spec.equalEffectCount));
        model->spec.equalEffects = equal;
    } else {
        // The count goes to 0 with the list, so later code can test the count alone;
        // setStandardization does.
        model->spec.equalEffectCount = 0;
    }
    return true;
}

// The categories of a multinomial cluster's counts: its response variables, and one more
// with a trials variable (the trials less their sum).
int32_t clusterCategories(const ModelSpec& s)
{
    // Three response variables give 3 categories, or 4 when a trials variable supplies the
    // remainder.
    return s.design->responseCount + (s.design->trialsVariable ? 1 : 0);
}

// Derives the record's flags, component count and numbers of mean and scale sets from its
// distribution and the sharing flags. It works on the record's copy of the statement and has to
// run before linkModel, which adds the counts settled here to the state's sums.
void setDistributionFlags(ModelRecord* model, bool trialsExist)
{
    ModelSpec& s = model->spec;
    const uint32_t code = s.dist;
    const EffectTable* effects = s.design ? s.design->effects : nullptr;
    model->hasEffects = s.design && s.design->effectCount > 0 && effects && code != DIST_CONSTANT && code != DIST_UNIFORM;
    const DistributionInfo* d = engDistribution(code);
    model->hasScale = d->hasScale;
    model->isDiscrete = engIsDiscreteResponse(d);
    model->isGlmFamily = d->glmFamily;
    model->usesTrials = trialsExist && d->usesTrials;

    // A cluster distribution has one set of means and no scale. Clearing both bounds to -1 makes
    // largestCount and smallestCount fall back to the component count set here, so the count does
    // not vary.
    if (d->cluster) {
        model->scaleSets = 0;
        model->meanSets = 1;
        s.flags |= MODEL_ALL_SHARED | MODEL_SHARED_MEANS;
        s.minComponents = s.maxComponents = -1;
        if (code == DIST_BINOMIAL_CLUSTER) s.components = 2;
        // One component per category of the counts: the components' probabilities are
        // the categories' (a levelized response gets its count from its levels).
        if (code == DIST_MULTINOMIAL_CLUSTER && clusterCategories(s) >= 2) s.components = clusterCategories(s);
    } else {
        // Sharing everything implies shared means, and a shared scale where the distribution has
        // one.
        if (s.flags & MODEL_ALL_SHARED) s.flags |= MODEL_SHARED_MEANS | (model->hasScale ? MODEL_SHARED_SCALE : 0);
        // An equal scale is turned into a shared scale, or dropped when the distribution has no
        // scale to share.
        if (s.flags & MODEL_EQUAL_SCALE) {
            if (model->hasScale) s.flags |= MODEL_SHARED_SCALE;
            else s.flags &= ~MODEL_EQUAL_SCALE;
        }
        // With all parameters shared, or the means shared and no scale to differ in, components
        // would be copies of each other, so the model is reduced to one.
        if ((s.flags & MODEL_ALL_SHARED) || ((s.flags & MODEL_SHARED_MEANS) && !model->hasScale)) {
            s.components = 1;
            model->meanSets = 1;
            model->scaleSets = model->hasScale ? 1 : 0;
        } else {
            // A statement without a count starts at its lower bound, or at 1 without one, while
            // the sets are sized for the upper bound. With bounds 2 and 5 and no count, the model
            // has 2 components and 5 mean sets; sharing the means reduces those to 1, and a scale,
            // unless shared, still gets 5 sets.
            if (s.components == -1) s.components = s.minComponents == -1 ? 1 : s.minComponents;
            const int32_t sets = s.maxComponents == -1 ? s.components : s.maxComponents;
            model->meanSets = (s.flags & MODEL_SHARED_MEANS) ? 1 : sets;
            if (model->hasScale) model->scaleSets = (s.flags & MODEL_SHARED_SCALE) ? 1 : sets;
        }
    }
    // Reads the link as stored, after a power link near 0 has become the log link, so a Poisson
    // model stated that way counts as canonical too.
    model->canonicalLink = ((code == DIST_BINOMIAL || code == DIST_BINARY || code == DIST_MULTINOMIAL) &&
                            s.link == LINK_LOGIT) ||
                           (code == DIST_POISSON && s.link == LINK_LOG);
}

// An alpha that is not given becomes 0.05 without a message; one outside the open interval (0, 1)
// becomes 0.05 with a warning. The model is kept in both cases.
void validateAlpha(EngineState* state, ModelRecord* model, const ModelSpec& spec)
{
    if (!model->spec.alphaInUse) return;
    double& alpha = model->spec.alpha;
    if (engIsMissing(alpha)) {
        alpha = kDefaultAlpha;
    } else if (!(alpha > 0.0 && alpha < 1.0)) {
        alpha = kDefaultAlpha;
        const int length = spec.label && spec.labelLength > 0 ? spec.labelLength : 0;
        engReportMessage(state, SEV_WARNING, msgStatus(VARNIX_INVALID_ALPHA), length, spec.label ? spec.label : "");
    }
}

// Counts a new model into the state and links it at the tail of the list.
// The common link is counted with the link the statement gave, before a power link of
// exponent near 0 is stored as the log link; only response models take part in it.
// A new response model outdates the component bounds of an earlier finalization,
// which were sized for fewer models: they go until the set is finalized again.
void linkModel(EngineState* state, ModelRecord* model, VariableInfo* trials, uint32_t givenLink)
{
    const ModelSpec& s = model->spec;
    if (s.isProbabilityModel) {
        state->probabilityModelCount += 1;
        state->probabilityModel = model;
    } else {
        state->responseModelCount += 1;
        // The first response model sets the common link and any later one that differs turns it
        // into 99, which then stays, since a later link that differs from 99 sets it to 99 again.
        if (state->responseModelCount == 1) state->commonLink = static_cast<int32_t>(givenLink);
        else if (static_cast<uint32_t>(state->commonLink) != givenLink) state->commonLink = 99;
        if (state->componentBounds) state->pool->free(state->pool, state->componentBounds);
        state->componentBounds = nullptr;
        state->componentCount += s.components;
        // The sums use the widest and narrowest counts: models with bounds 1 to 4 and a fixed 2
        // give a maximum sum of 6 and a minimum sum of 3. decideModelType and the Bayesian method
        // choice depend on the maximum sum.
        state->maxComponentsSum += largestCount(s);
        state->minComponentsSum += smallestCount(s);
    }
    // Both counters include the new model by now, so indexes start at 1 and follow the order of
    // adding, whichever kind a model is.
    model->modelIndex = state->responseModelCount + state->probabilityModelCount;
    if (!state->modelsHead) {
        state->modelsHead = model;
        // Bound with the first model only; addModel hands later models the variable kept here
        // instead of asking the data source again.
        state->trialsVariable = trials;
    } else {
        state->modelsTail->next = model;
    }
    state->modelsTail = model;
}

// A component count as a statement gives it: -1 (not given) or 1 to kMostComponents.
bool validCount(int32_t count) { return count == -1 || (count >= 1 && count <= kMostComponents); }

// Whether the statement's component counts can be used. The cluster distributions
// take their counts from the distribution and the data, whatever the statement says.
bool validComponentCounts(const ModelSpec& s)
{
    if (s.dist == DIST_BINOMIAL_CLUSTER || s.dist == DIST_MULTINOMIAL_CLUSTER) return true;
    if (!validCount(s.components) || !validCount(s.minComponents) || !validCount(s.maxComponents)) return false;
    // The order of the bounds is tested only when both are given: 3 to 2 is refused, while a lower
    // bound of 3 alone passes.
    return s.minComponents == -1 || s.maxComponents == -1 || s.minComponents <= s.maxComponents;
}

// A t statement needs positive, finite degrees of freedom: its density has none at 0
// or below (a missing value included), and every evaluation would fail.
bool validDegreesOfFreedom(const ModelSpec& s)
{
    return s.dist != DIST_T || (s.tDf > 0.0 && std::isfinite(s.tDf));
}

// A response statement that names a distribution needs one whose log density the
// likelihood can evaluate: the truncated gamma and Weibull, and the inverse gamma that
// only priors take, would give a fit of nothing. Codes that name no distribution are
// left to the steps that settle them.
bool evaluableDistribution(const ModelSpec& s)
{
    const DistributionInfo* d = engDistribution(s.dist);
    return s.isProbabilityModel || d->code == 0 || d->hasLogDensity;
}

// Checks a statement, builds its record in a new pool and links it. A name already in the list
// returns the existing model without comparing the rest of the statement. An unusable statement
// returns null silently; the other refusals report a message first.
ModelRecord* addModel(EngineInstance* instance, const ModelSpec* spec)
{
    EngineState* state = instance->state;
    if (!usableStatement(*spec)) return nullptr;
    // Looked up before the limit on probability models, so repeating the statement of the existing
    // probability model finds it instead of raising the error.
    if (ModelRecord* existing = findByName(state, spec->name, static_cast<uint64_t>(spec->nameLength))) return existing;
    if (spec->isProbabilityModel && state->probabilityModelCount >= 1) {
        engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_TOOMANYPROBMODELS));
        return nullptr;
    }
    if (!validComponentCounts(*spec)) {
        engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_INVALID_COMPONENTS), static_cast<int>(spec->nameLength),
                         spec->name, kMostComponents);
        return nullptr;
    }
    if (!evaluableDistribution(*spec)) {
        const char* name = engDistribution(spec->dist)->name;
        engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_DIST_NODENSITY), static_cast<int>(spec->nameLength),
                         spec->name, static_cast<int>(std::strlen(name)), name);
        return nullptr;
    }
    if (!validDegreesOfFreedom(*spec)) {
        engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_INVALID_TDF), static_cast<int>(spec->nameLength),
                         spec->name);
        return nullptr;
    }

    KernelOps* kernel = engKernel();
    PoolSpec poolSpec{};
    const bool threadSafe = (state->options.flags & OPT_THREAD_SAFE_POOLS) != 0;
    poolSpec.flags = threadSafe ? POOL_THREAD_SAFE : POOL_ENGINE;
    Pool* pool = kernel && kernel->createPool
                     ? kernel->createPool(kernel, &poolSpec, nullptr, threadSafe ? nullptr : "WORKPOOL")
                     : nullptr;
    ModelRecord* model = pool ? allocateFrom<ModelRecord>(pool, 1) : nullptr;
    // The record and its copies live in the pool, so one release undoes every allocation made so
    // far. This holds only while the model is not linked; after linkModel the list would point
    // into released memory.
    auto fail = [&]() -> ModelRecord* {
        if (pool) pool->release(pool);
        engReportMessage(state, SEV_ERROR, MSG_NOMEMORY);
        return nullptr;
    };
    if (!model) return fail();
    model->pool = pool;
    model->designEffects = spec->design->effects;

    // The first model binds the trials variable; every step that can fail comes
    // before the model is counted and linked.
    VariableInfo* trials = state->modelsHead ? state->trialsVariable
                                             : engGetVariableByRole(instance, 0, ROLE_TRIALS, 0, 0);
    model->offsetVariable = spec->design->offsetVariable;
    // A shallow copy: label, name and array pointers are still the statement's until
    // copyLabelAndName and copyArrays replace them. The design pointer stays shared, so the design
    // has to outlive the record.
    engCopyBytes(spec, &model->spec, sizeof(ModelSpec));
    // The log is the limiting case of the power links as the exponent goes to 0. An exponent of
    // 1e-9 is stored as LINK_LOG, one of 0.5 stays a power link.
    if (model->spec.link == LINK_POWER && std::fabs(model->spec.linkPower) < kLinkPowerFloor)
        model->spec.link = LINK_LOG;
    model->uniformFromData = uniformBoundsFromData(model->spec);
    if (!copyLabelAndName(state, model, *spec)) return fail();
    validateAlpha(state, model, *spec);
    setDistributionFlags(model, trials != nullptr);
    if (!copyArrays(model, *spec)) return fail();
    // Nothing after this point may fail. The statement's own link is passed because the record's
    // may have been changed to the log above.
    linkModel(state, model, trials, spec->link);
    return model;
}

// ---------------------------------------------------------------------------
// Finalization.

bool hasIntercept(const DesignInfo* design) { return !(design->designFlags & DESIGN_NO_INTERCEPT); }

// The intercept counts as an effect, so one effect is a regressor only in a design without an
// intercept, and two or more always include one.
bool hasRegressors(const ModelRecord* m)
{
    const DesignInfo* d = m->spec.design;
    return d->effectCount > 1 || (d->effectCount == 1 && !hasIntercept(d));
}

const EffectNode* firstEffect(const ModelRecord* m)
{
    const EffectTable* t = m->spec.design->effects;
    return t ? t->firstEffect : nullptr;
}

// Compares the pointers, not what they point to: two lists agree when they name the same entry
// objects in the same order. Empty lists agree, and a null array agrees only with another null.
bool sameEntries(ClassVariableEntry* const* a, ClassVariableEntry* const* b, int32_t n)
{
    if (n <= 0) return true;
    if (!a || !b) return a == b;
    return engCompareBytes(a, b, sizeof(void*) * static_cast<uint64_t>(n)) == 0;
}

bool effectsCorrespond(const EffectNode* a, const EffectNode* b)
{
    if (a->continuousCount != b->continuousCount || a->classCount != b->classCount) return false;
    return sameEntries(a->continuousEntries, b->continuousEntries, a->continuousCount) ||
           sameEntries(a->classEntries, b->classEntries, a->classCount);
}

// Compares the distribution, the flags and the designs of two response models; finalization uses
// it to decide identicalModels.
bool modelsIdentical(const ModelRecord* a, const ModelRecord* b)
{
    if (a->spec.dist != b->spec.dist || a->spec.flags != b->spec.flags) return false;
    const DesignInfo* da = a->spec.design;
    const DesignInfo* db = b->spec.design;
    if (da->effectCount != db->effectCount) return false;
    // Compares nine raw bytes of the two designs from offset 0x0C. The range is tied to the layout
    // of DesignInfo, so moving or resizing a field there silently changes what is compared.
    if (engCompareBytes(reinterpret_cast<const uint8_t*>(da) + 0x0C, reinterpret_cast<const uint8_t*>(db) + 0x0C, 9))
        return false;
    // The search ignores order, so designs that list corresponding effects in a different sequence
    // still count as identical.
    for (const EffectNode* e = firstEffect(a); e; e = e->next) {
        bool found = false;
        for (const EffectNode* f = firstEffect(b); f && !found; f = f->next) found = effectsCorrespond(e, f);
        if (!found) return false;
    }
    return true;
}

// Builds an intercept-only multinomial model with a logit link and adds it like any statement, so
// it is counted, linked at the tail and stored as state->probabilityModel. The list must not be
// empty, because the design takes its roles and responses from the first model.
Status addDefaultProbabilityModel(EngineInstance* instance)
{
    EngineState* state = instance->state;
    DataSource* source = engDataSource(state);
    DataSourceOps* ops = engDataSourceOps(state);
    if (!source || !ops || !ops->createDesign || !ops->addEffect) return MSG_NOMEMORY;
    DesignInfo* first = state->modelsHead->spec.design;

    static constexpr char16_t kName[] = u"ProbModel";
    static constexpr char16_t kIntercept[] = u"Intercept";
    DesignSpec spec{};
    spec.name = kName;
    // Both literals, the model's name and the effect's, are nine units long. addModel copies the
    // model's name, so the record does not refer to the static array.
    spec.nameLength = 9;
    spec.designFlags = 0;  // an intercept
    spec.engineDesign = 1;
    spec.weightVariable = first->weightVariable;
    spec.frequencyVariable = first->frequencyVariable;
    spec.trialsVariable = first->trialsVariable;
    spec.responseList = first->responseList;
    spec.responseCount = first->responseCount;
    DesignInfo* design = ops->createDesign(source, &spec, first, first->responseCount);
    if (!design) return MSG_NOMEMORY;
    EffectSpec effect{};
    effect.name = kIntercept;
    effect.nameLength = 9;
    if (ops->addEffect(source, design, &effect) != 0) return MSG_NOMEMORY;

    ModelSpec model{};
    model.dist = DIST_MULTINOMIAL;
    model.link = LINK_LOGIT;
    model.components = 1;
    model.minComponents = -1;
    model.maxComponents = -1;
    model.flags = MODEL_DEFAULT_PROBABILITY;
    model.name = const_cast<char16_t*>(kName);
    model.nameLength = 9;
    model.design = design;
    model.isProbabilityModel = 1;
    // addModel reports its own refusal, so this status only tells the caller to stop.
    return addModel(instance, &model) ? 0 : MSG_NOMEMORY;
}

// Looks up the variables by role, taking the number of responses from the first model's design. It
// allocates the response array without freeing an earlier one, which is why finalization calls it
// only while the set is not yet final.
Status bindRoles(EngineInstance* instance)
{
    EngineState* state = instance->state;
    const int32_t count = state->modelsHead->spec.design->responseCount;
    state->responseCount = count > 0 ? count : 0;
    state->responses = nullptr;
    if (state->responseCount > 0) {
        state->responses = allocateFrom<VariableInfo*>(state->pool, static_cast<uint64_t>(state->responseCount));
        if (!state->responses) return MSG_NOMEMORY;
        // An entry can be null when the role has no variable at that index;
        // checkResponsesNotEffects skips such entries.
        for (int32_t i = 0; i < state->responseCount; ++i)
            state->responses[i] = engGetVariableByRole(instance, 0, ROLE_RESPONSE, i, 0);
    }
    state->responseVariable = state->responseCount > 0 ? state->responses[0] : nullptr;
    state->weightVariable = engGetVariableByRole(instance, 0, ROLE_WEIGHT, 0, 0);
    state->frequencyVariable = engGetVariableByRole(instance, 0, ROLE_FREQUENCY, 0, 0);
    state->trialsVariable = engGetVariableByRole(instance, 0, ROLE_TRIALS, 0, 0);
    return 0;
}

// Fills one array of 2n entries for n response models: the n largest counts, then the n smallest.
// A model with bounds 1 to 4 followed by one with a fixed 2 gives 4, 2, 1, 2. The array is remade
// at each call, since finalization can run more than once.
Status setComponentBounds(EngineState* state)
{
    const int32_t n = state->responseModelCount;
    if (state->componentBounds) state->pool->free(state->pool, state->componentBounds);
    state->componentBounds = n > 0 ? allocateFrom<int32_t>(state->pool, 2 * static_cast<uint64_t>(n)) : nullptr;
    if (n > 0 && !state->componentBounds) return MSG_NOMEMORY;
    const bool bayes = state->options.bayes != nullptr;
    bool noted = false;
    int32_t i = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        // The probability model has no slot and does not advance i, so the index counts response
        // models only. engResetModelSummaries relies on the same numbering.
        if (m->spec.isProbabilityModel) continue;
        const int32_t largest = largestCount(m->spec);
        const int32_t smallest = smallestCount(m->spec);
        state->componentBounds[i] = largest;
        state->componentBounds[n + i] = smallest;
        // The model starts at its smallest count.
        m->currentComponents = smallest;
        ++i;
        if (largest == smallest) continue;
        state->componentCountVaries = 1;
        // A varying count needs a criterion that the kind of analysis can compute. A Bayesian run
        // keeps only the four listed here and otherwise falls back to DIC; a maximum likelihood
        // run exchanges DIC for BIC. The user's option is overwritten and a note is issued.
        int32_t& criterion = state->options.criterion;
        if (bayes && criterion != CRIT_M2LOGL && criterion != CRIT_DIC && criterion != CRIT_LAST &&
            criterion != CRIT_FIRST) {
            criterion = CRIT_DIC;
            if (!noted) engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_CRITCHANGE_BAYES));
            noted = true;
        } else if (!bayes && criterion == CRIT_DIC) {
            criterion = CRIT_BIC;
            if (!noted) engReportMessage(state, SEV_NOTE, msgStatus(VARNIX_CRITCHANGE_ML));
            noted = true;
        }
    }
    return 0;
}

// Chooses one mode for the whole set. It starts at 2; a design without an intercept, in the
// probability model too, lowers it to 0 for good, and equal effects with a single response model
// lower 2 to 1. A model without effects stops the finalization unless its distribution can do
// without them.
Status setStandardization(EngineState* state)
{
    int32_t mode = 2;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        m->noStandardize = 0;
        const DesignInfo* d = m->spec.design;
        if (d->effectCount == 0 && !engDistribution(m->spec.dist)->withoutEffects) return msgStatus(VARNIX_NOENUFFPARMS);
        if (!hasIntercept(d)) mode = 0;
        if (d->effectCount == 1) {
            const EffectNode* e = firstEffect(m);
            // A model with nothing but an intercept has no column to standardize.
            if (e && e->kind == EFFECT_INTERCEPT) m->noStandardize = 1;
            continue;
        }
        if (state->responseModelCount == 1 && m->spec.equalEffectCount != 0 && mode == 2) mode = 1;
    }
    // The option is applied last and overrides whatever the designs led to.
    if (state->options.flags & OPT_NO_STANDARDIZE) mode = 0;
    state->standardizationMode = mode;
    state->currentScale = mode;
    return 0;
}

bool isConstantZero(const ModelRecord* m) { return m->spec.dist == DIST_CONSTANT && m->spec.constantValue == 0.0; }

// Classifies the set by its response models, most specific type first, so the order of the tests
// decides. It reads constantMixing, identicalModels and maxComponentsSum, which must be settled
// before the call.
int32_t decideModelType(EngineState* state)
{
    ModelRecord* responses[2] = {};
    int32_t n = 0;
    bool anyRegressors = false;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        // Only the first two response models are remembered, but all are counted, so n can exceed
        // the array's size.
        if (n < 2) responses[n] = m;
        ++n;
        if (hasRegressors(m)) anyRegressors = true;
    }
    if (n == 1) {
        const ModelRecord* m = responses[0];
        if (m->spec.dist == DIST_BINOMIAL_CLUSTER) return MTYPE_BINC;
        if (m->spec.dist == DIST_MULTINOMIAL_CLUSTER) return MTYPE_MULC;
        if (state->constantMixing && state->maxComponentsSum == 1) {
            // Tested before the GLM case, so a Bayesian fit of one component without regressors is
            // MTYPE_HOMM even when its distribution belongs to the GLM family.
            if (!hasRegressors(m) && state->options.bayes) return MTYPE_HOMM;
            if (m->isGlmFamily) return MTYPE_GLM;
            return hasRegressors(m) ? MTYPE_HOMR : MTYPE_NOM;
        }
    }
    if (n == 2 && state->maxComponentsSum == 2) {
        // Finds the partner of a constant at 0, in either order. A Poisson model with a constant 0
        // gives MTYPE_ZIP, a truncated Poisson one MTYPE_HP. A partner not listed in the switch
        // falls through to the general mixture types.
        const ModelRecord* other = isConstantZero(responses[0]) ? responses[1]
                                   : isConstantZero(responses[1]) ? responses[0]
                                                                  : nullptr;
        if (other) {
            switch (other->spec.dist) {
                case DIST_POISSON: return MTYPE_ZIP;
                case DIST_NEGATIVE_BINOMIAL: return MTYPE_ZINB;
                case DIST_TRUNCATED_POISSON: return MTYPE_HP;
                case DIST_TRUNCATED_NEGATIVE_BINOMIAL: return MTYPE_HNB;
                case DIST_BINOMIAL:
                case DIST_GEOMETRIC:
                case DIST_GENERALIZED_POISSON: return MTYPE_ZINF;
                default: break;
            }
        }
    }
    if (anyRegressors) return state->identicalModels ? MTYPE_HOMR : MTYPE_REGM;
    // Reached when no response model has regressors: a continuous effect in the mixing
    // probabilities leaves the type as MTYPE_UNDET.
    if (ModelRecord* p = state->probabilityModel)
        for (const EffectNode* e = firstEffect(p); e; e = e->next)
            if (e->continuousCount > 0) return MTYPE_UNDET;
    return state->identicalModels ? MTYPE_HOMM : MTYPE_DENS;
}

// The method of a Bayesian analysis, or the status of message 62.
Status decideBayesMethod(EngineState* state)
{
    BayesOptions* b = state->options.bayes;
    const ModelRecord* first = state->modelsHead;
    const bool f = first->spec.dist == DIST_NORMAL || first->spec.dist == DIST_T;
    // Starts from the user's choice and is only ever raised to true below, so a request for
    // Metropolis is never undone, while one for Gibbs can be.
    bool m = b->useMetropolis != 0;
    const int32_t type = state->modelType;
    if (type == MTYPE_DENS || type == MTYPE_HOMM) {
        for (const ModelRecord* r = state->modelsHead; r; r = r->next) {
            // An offset in any model, or a response distribution below BAYES_GIBBS_DENSITY, rules
            // out Gibbs for these types.
            if (r->offsetVariable) m = true;
            if (!r->spec.isProbabilityModel && engDistribution(r->spec.dist)->bayes < BAYES_GIBBS_DENSITY) m = true;
        }
    } else if (type == MTYPE_GLM || type == MTYPE_HOMR || type == MTYPE_REGM) {
        // Regression types keep Gibbs only when all response models share one distribution and the
        // first model in the list is normal or t.
        if (!(state->sameDistribution && f)) m = true;
    } else {
        m = true;
    }
    const bool single = state->maxComponentsSum == 1;
    uint32_t method = EST_NONE;
    switch (type) {
        case MTYPE_DENS:
        case MTYPE_HOMM:
            // The total component count picks between the plain and the EST_AUG methods. Three
            // normal components of MTYPE_HOMM with Gibbs still allowed give EST_AUG_GIBBS; the
            // same set with an offset gives EST_AUG_METROPOLIS.
            method = !m ? (single ? EST_GIBBS : EST_AUG_GIBBS) : (single ? EST_METROPOLIS : EST_AUG_METROPOLIS);
            break;
        case MTYPE_GLM: method = f && !m ? EST_GIBBS : EST_METROPOLIS; break;
        case MTYPE_HOMR: method = f ? (!m ? EST_AUG_GIBBS : EST_AUG_METROPOLIS) : EST_METROPOLIS; break;
        case MTYPE_REGM:
            method = state->sameDistribution && f ? (!m ? EST_AUG_GIBBS : EST_AUG_METROPOLIS) : EST_METROPOLIS;
            break;
        case MTYPE_ZIP:
        case MTYPE_ZINB:
        case MTYPE_HP:
        case MTYPE_HNB:
        case MTYPE_ZINF: method = EST_METROPOLIS; break;
        // Types without a case here, such as the two cluster types, have no Bayesian method and
        // end in the VARNIX_NOBAYES status.
        default: method = EST_NONE; break;
    }
    const bool gibbs = engGibbsMethod(method);
    if (gibbs && (type == MTYPE_DENS || type == MTYPE_HOMM)) state->dataScaleMeans = 1;

    bool suits = method != EST_NONE;
    for (const ModelRecord* r = state->modelsHead; r && suits; r = r->next) {
        if (r->spec.isProbabilityModel) continue;
        const uint32_t code = r->spec.dist;
        bool ok;
        const BayesSampling sampling = engDistribution(code)->bayes;
        // The comparisons use the order of the BayesSampling values, so a new value has to be
        // placed by what it permits. The two density types ask for a higher level than the other
        // Gibbs fits.
        if (gibbs) ok = sampling >= ((type == MTYPE_DENS || type == MTYPE_HOMM) ? BAYES_GIBBS_DENSITY : BAYES_GIBBS);
        else ok = sampling >= BAYES_METROPOLIS;
        if (!ok) {
            suits = false;
            // Names the first unsuitable distribution in a message of its own; the general
            // VARNIX_NOBAYES status is returned afterwards for the caller to report.
            if (const uint32_t label = engDistributionLabel(r->spec.dist); label && state->journal && state->textBuffer) {
                int64_t length = 0;
                if (engFormatMessage(state->journal, label, state->textBuffer, TEXT_BUFFER_UNITS - 1, &length) == 0)
                    engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_NOBAYES_DIST), static_cast<int>(length),
                                     state->textBuffer);
            }
        }
    }
    // Written back even when no method suits, so the option reflects the sampler this function
    // arrived at.
    b->useMetropolis = m ? 1 : 0;
    if (!suits) {
        state->estimationMethod = EST_NONE;
        return msgStatus(VARNIX_NOBAYES);
    }
    state->estimationMethod = method;
    return 0;
}

// Sets the estimation method and the two flags that depend on it. decideBayesMethod reads the
// model type, so decideModelType has to come first.
Status decideEstimation(EngineState* state)
{
    // Cleared first because decideBayesMethod only ever sets it, and a repeated finalization would
    // otherwise keep the earlier answer.
    state->dataScaleMeans = 0;
    if (!state->options.bayes) {
        state->estimationMethod = EST_ML;
        const uint32_t both = OPT_NO_STANDARDIZE | OPT_EFFECT_ROWS;
        // Effect-level rows need both options, a single response model of one component and
        // constant mixing; one continuous effect in that model turns them off.
        bool rows = (state->options.flags & both) == both && state->responseModelCount == 1 &&
                    state->maxComponentsSum == 1 && state->constantMixing;
        if (rows) {
            for (const ModelRecord* m = state->modelsHead; m && rows; m = m->next) {
                if (m->spec.isProbabilityModel) continue;
                for (const EffectNode* e = firstEffect(m); e; e = e->next)
                    if (e->continuousCount > 0) rows = false;
            }
        }
        state->effectLevelRows = rows ? 1 : 0;
        return 0;
    }
    state->effectLevelRows = 0;
    return decideBayesMethod(state);
}

// Counts the models by the kind of response their distribution describes and collects the values
// of the constant ones in list order. The probability model is not skipped, so it counts under its
// own distribution.
Status countModelClasses(EngineState* state)
{
    state->continuousModelCount = state->discreteModelCount = state->constantModelCount = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        const ResponseKind kind = engDistribution(m->spec.dist)->response;
        if (kind == RESPONSE_CONTINUOUS) state->continuousModelCount += 1;
        if (kind == RESPONSE_COUNT || kind == RESPONSE_CATEGORY) state->discreteModelCount += 1;
        if (kind == RESPONSE_CONSTANT) state->constantModelCount += 1;
    }
    if (state->constantValues) state->pool->free(state->pool, state->constantValues);
    state->constantValues = nullptr;
    if (state->constantModelCount == 0) return 0;
    // The array is sized by the response kind but filled by the distribution code, so the two
    // tests must keep selecting the same models.
    state->constantValues = allocateFrom<double>(state->pool, static_cast<uint64_t>(state->constantModelCount));
    if (!state->constantValues) return MSG_NOMEMORY;
    int32_t i = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (m->spec.dist == DIST_CONSTANT) state->constantValues[i++] = m->spec.constantValue;
    return 0;
}

// Sorts the response models into four groups and refuses combinations that cannot share one
// response. The probability model is left out because it is normally multinomial itself and would
// trip the rules.
Status checkMultinomialRules(EngineState* state)
{
    bool binomial = false, multinomial = false, cluster = false, other = false;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        const uint32_t code = m->spec.dist;
        if (code == DIST_BINOMIAL) binomial = true;
        else if (isMultinomialFamily(code)) multinomial = true;
        else if (code == DIST_MULTINOMIAL_CLUSTER) cluster = true;
        else other = true;
    }
    const bool trials = state->trialsVariable != nullptr;
    if (multinomial && other) return msgStatus(VARNIX_NOMIXMULTI);
    // A multinomial and a binomial model can go together only over one response variable with
    // trials.
    if (multinomial && binomial && !(state->responseCount == 1 && trials)) return msgStatus(VARNIX_MIXMULTIBINOM);
    // Multinomial counts need at least two response variables, or trials to supply the remaining
    // category. One response without trials ends in VARNIX_MULTIRESPONSE.
    if (((multinomial && !binomial) || cluster) && !(state->responseCount >= 2 || trials))
        return msgStatus(VARNIX_MULTIRESPONSE);
    return 0;
}

// No response variable may be an effect of a model.
Status checkResponsesNotEffects(EngineState* state)
{
    // The response names are encoded bytes while the designs hold UTF-16 names, so each response
    // name is decoded before it is compared.
    Transcoder* decoder = state->decoder;
    if (!decoder || !decoder->transcode) return msgStatus(VARNIX_GENERIC);
    char16_t decoded[kDecodedNameUnits];
    for (int32_t r = 0; r < state->responseCount; ++r) {
        VariableInfo* v = state->responses[r];
        if (!v) continue;
        int64_t bytes = 0;
        if (decoder->transcode(decoder, v->name, v->nameLength, decoded, sizeof decoded, &bytes, 0) != 0)
            return msgStatus(VARNIX_GENERIC);
        // The transcoder returns bytes, and a UTF-16 unit takes two: 10 bytes are 5 units.
        const int64_t units = bytes / 2;
        for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
            const DesignInfo* d = m->spec.design;
            for (int32_t i = 0; d->variables && i < d->variableCount; ++i) {
                const DesignVariable& dv = d->variables[i];
                // The design's variables include the response itself, which must not count as an
                // effect.
                if (dv.kind == DESIGN_VARIABLE_RESPONSE || dv.nameLength != units) continue;
                if (engCompareWide(dv.name, decoded, static_cast<uint64_t>(units)) != 0) continue;
                // Reported here, where the variable's name is at hand;
                // engReportFinalizationFailure recognises the status and stays silent.
                engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_EFFECTNOTRESPONSE), v->nameLength, v->name);
                return msgStatus(VARNIX_EFFECTNOTRESPONSE);
            }
        }
    }
    return 0;
}

}  // namespace

// Returns 0, or the status of the first step that failed. The set is marked final only at the very
// end, so a failed attempt can be repeated. On a set already final the steps run again, except for
// the binding of roles.
Status engFinalizeModels(EngineInstance* instance)
{
    EngineState* state = instance->state;
    state->reportedError = 0;  // the errors of this finalization only
    // Comes first because the model added here has to be seen by every loop below. It is added at
    // most once, since the probability model count is then no longer 0.
    if (state->probabilityModelCount == 0 && state->maxComponentsSum > 1)
        if (Status s = addDefaultProbabilityModel(instance)) return s;
    if (!(state->runFlags & RUN_MODELS_FINAL))
        if (Status s = bindRoles(instance)) return s;
    if (Status s = setComponentBounds(state)) return s;
    if (Status s = setStandardization(state)) return s;

    const ModelRecord* prob = state->probabilityModel;
    // Mixing is constant when there is no probability model or its only effect is the intercept.
    // Computed before the comparison below and before decideModelType, which both use it.
    state->constantMixing =
        !prob || (prob->spec.design->effectCount == 1 && hasIntercept(prob->spec.design)) ? 1 : 0;

    const ModelRecord* firstResponse = nullptr;
    state->sameDistribution = 1;
    // Models cannot be identical components of one mixture when the mixing probabilities vary by
    // observation, so the flag starts from constantMixing and is only lowered.
    state->identicalModels = state->constantMixing;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->spec.isProbabilityModel) continue;
        if (!firstResponse) {
            firstResponse = m;
            continue;
        }
        // A cluster distribution after the first response model does not count as a different
        // distribution; all others are compared with the first.
        const uint32_t code = m->spec.dist;
        if (code != DIST_BINOMIAL_CLUSTER && code != DIST_MULTINOMIAL_CLUSTER && code != firstResponse->spec.dist)
            state->sameDistribution = 0;
        if (!modelsIdentical(firstResponse, m)) state->identicalModels = 0;
    }

    state->modelType = decideModelType(state);
    if (Status s = decideEstimation(state)) return s;
    if (Status s = countModelClasses(state)) return s;
    if (Status s = checkMultinomialRules(state)) return s;
    if (Status s = checkResponsesNotEffects(state)) return s;
    state->runFlags |= RUN_MODELS_FINAL;
    return 0;
}

void engReportFinalizationFailure(EngineState* state, Status status)
{
    // The response-as-effect error was reported with its argument already, and the
    // default probability model's statement reports its own failure.
    if (status == msgStatus(VARNIX_EFFECTNOTRESPONSE) || status == state->reportedError) return;
    engReportMessage(state, SEV_ERROR, status);
}

// With a statement, adds the model or finds the one of that name. A null statement means the set
// is complete: it is finalized, and the head of the list is returned, or null after a reported
// failure or when there are no models.
ModelRecord* engAddModel(EngineInstance* instance, const ModelSpec* spec)
{
    EngineState* state = instance->state;
    if (spec) {
        if (!(state->runFlags & RUN_MODELS_FINAL)) return addModel(instance, spec);
        // A finalized set is fixed for the life of the instance: everything sized and
        // decided from it (bounds, roles, model type, the data read) would not know a
        // model added now. A statement naming a model of the set still finds it.
        if (!usableStatement(*spec)) return nullptr;
        if (ModelRecord* existing = findByName(state, spec->name, static_cast<uint64_t>(spec->nameLength)))
            return existing;
        engReportMessage(state, SEV_ERROR, msgStatus(VARNIX_MODELS_FINALIZED), static_cast<int>(spec->nameLength),
                         spec->name);
        return nullptr;
    }
    if (!state->modelsHead) return nullptr;
    const Status status = engFinalizeModels(instance);
    if (status != 0) {
        engReportFinalizationFailure(state, status);
        return nullptr;
    }
    return state->modelsHead;
}

ModelRecord* engFindModel(EngineInstance* instance, const char16_t* name, uint64_t length)
{
    if (!name) return nullptr;
    // A length of 0 means the name is null-terminated and is to be measured here.
    if (length == 0) length = engWideTextLength(name);
    return findByName(instance->state, name, length);
}

// Passing null starts at the head, and null comes back after the last model, so a loop can feed
// each result into the next call.
ModelRecord* engNextModel(EngineInstance* instance, ModelRecord* model)
{
    return model ? model->next : instance->state->modelsHead;
}

// Drops what was computed from the data for each model and puts the component bounds back to the
// statement's counts. The records themselves, their names, labels and arrays stay.
void engResetModelSummaries(EngineState* state)
{
    int32_t i = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        freeField(m, m->crossProducts);
        freeField(m, m->sweepDiagonal);
        freeField(m, m->estimable);
        freeField(m, m->columnSums);
        if (m->summary)
            for (int32_t r = 0; r < engSummaryEntries(state, m); ++r) freeField(m, m->summary[r].levelFrequencies);
        freeField(m, m->summary);
        if (m->spec.isProbabilityModel) continue;
        if (state->componentBounds && i < state->responseModelCount) {
            state->componentBounds[i] = largestCount(m->spec);
            state->componentBounds[i + state->responseModelCount] = smallestCount(m->spec);
        }
        // Counts response models only, matching the slots that setComponentBounds assigned.
        ++i;
    }
}

// Releases every record with its pool. The design row is unbound first, while the record can still
// be read.
void engReleaseModels(EngineState* state)
{
    for (ModelRecord* m = state->modelsHead; m;) {
        ModelRecord* next = m->next;
        engUnbindDesignRow(state, m);
        Pool* pool = m->pool;
        if (pool) pool->release(pool);  // the record lives in its own pool
        m = next;
    }
    // The list and the probability model pointed into the released pools, so they are cleared
    // together.
    state->modelsHead = state->modelsTail = nullptr;
    state->probabilityModel = nullptr;
}

// Only drops the variables' pointers to their level tables and frees nothing, since the tables
// live in the work pool. A variable without a table gets its levels anew from engLoadClassLevels.
// The class table is taken from the first model's design.
void engForgetLevelTables(EngineState* state)
{
    const ModelRecord* first = state->modelsHead;
    const EffectTable* effects = first && first->spec.design ? first->spec.design->effects : nullptr;
    const ClassVariableList* list = effects ? effects->classTable : nullptr;
    if (!list || !list->entries) return;
    for (int32_t i = 0; i < list->count; ++i)
        if (ClassVariableEntry* entry = list->entries[i]; entry && entry->variable) entry->variable->levelTable = nullptr;
}

// Despite its name, gives 1 when no model has an offset or a classification effect and all effects
// together use at most one distinct continuous variable. Designs with intercepts alone also give
// 1.
uint8_t engSingleClassEffect(EngineState* state)
{
    DataSource* source = engDataSource(state);
    DataSourceOps* ops = engDataSourceOps(state);
    const VariableInfo* seen = nullptr;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (m->offsetVariable) return 0;
        DesignInfo* design = m->spec.design;
        if (!design) continue;
        // The design is prepared before its effects are read; the table pointer is therefore
        // fetched after the call.
        if (ops && ops->prepareDesign) ops->prepareDesign(source, design);
        const EffectTable* table = design->effects;
        if (!table) continue;
        for (const EffectNode* e = table->firstEffect; e; e = e->next) {
            if (e->continuousCount > 1 || e->classCount != 0) return 0;
            if (!e->continuousIndexes || !table->continuousEntries) continue;
            const int32_t index = e->continuousIndexes[0];
            if (index < 0 || index >= table->continuousEntryCount) return 0;  // never read outside the array
            const ClassVariableEntry* entry = table->continuousEntries[index];
            const VariableInfo* variable = entry ? entry->variable : nullptr;
            if (!variable) continue;
            // Compared by pointer: the same variable may appear in several models, but a second
            // one ends the search.
            if (!seen) seen = variable;
            else if (seen != variable) return 0;
        }
    }
    return 1;
}

// The number of category blocks a model predicts: one for distributions outside the multinomial
// family, otherwise the categories beyond the reference.
int32_t engResponseCategories(const EngineState* state, const ModelRecord* model)
{
    return isMultinomialFamily(model->spec.dist) ? engCategoriesBeyondLast(state, model) : 1;
}

// A levelized response with 4 levels gives 3. Without levels the design decides: 3 response
// variables give 2, as one of them is the reference, but 3 with a trials variable, whose remainder
// is then the extra category.
int32_t engCategoriesBeyondLast(const EngineState* state, const ModelRecord* model)
{
    const VariableInfo* response = state->responseVariable;
    if (response && response->levelized && response->levelCount) return *response->levelCount - 1;
    const DesignInfo* d = model->spec.design;
    return d ? d->responseCount - (d->trialsVariable ? 0 : 1) : 0;
}

// A multinomial model with only two categories has a single block and does not count.
uint8_t engHasMulticategoryModel(EngineState* state)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (isMultinomialFamily(m->spec.dist) && engResponseCategories(state, m) > 1) return 1;
    return 0;
}

// A binomial model without trials describes a single yes-or-no outcome per observation, just as a
// binary one does.
bool engTwoOutcomeModel(const ModelRecord* model)
{
    return model->spec.dist == DIST_BINARY || (model->spec.dist == DIST_BINOMIAL && !model->usesTrials);
}

// The larger of the design's and the state's response counts, and at least 1, so a model without
// responses still has one summary entry.
int32_t engSummaryEntries(const EngineState* state, const ModelRecord* model)
{
    const int32_t designResponses = model->spec.design ? model->spec.design->responseCount : 0;
    return std::max({designResponses, state->responseCount, 1});
}

// One response model whose distribution already multiplies its log density by the weight settles
// the answer for the whole set. The probability model has no say.
bool engWeightedDensities(const EngineState* state)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel && engWeightMultipliesLogDensity(m->spec.dist)) return false;
    return true;
}

// Weighted variance of the first response from its summary sums, bounded by the square of half the
// range, which no variance can exceed. Values 2 and 6 with weight 1 each give mean 4 and 40 / 2 -
// 16 = 4, and the bound is also 4. Returns 0 without a summary, without positive weight or for a
// constant response.
double engResponseVariance(const ModelRecord* model)
{
    const ResponseSummary* s = model->summary;
    if (!s || !(s->weightTotal > 0.0)) return 0.0;
    const double halfRange = 0.5 * (s->maximum - s->minimum);
    const double most = halfRange * halfRange;
    if (!std::isfinite(most) || !(most > 0.0)) return 0.0;
    const double mean = s->weightedSum / s->weightTotal;
    const double variance = s->weightedSquares / s->weightTotal - mean * mean;
    // Subtracting two large, nearly equal numbers can leave zero or a negative value although the
    // response varies. The bound is returned then, so a varying response never yields 0.
    return std::isfinite(variance) && variance > 0.0 ? std::min(variance, most) : most;
}

// The unit a scale parameter is measured in, as a power of the response's standard deviation. A
// variance of 4 gives 2 for power 1, 4 for power 2 and 0.5 for power -1. Whenever no usable unit
// comes out, the result is 1, so it can always serve as a divisor.
double engMeasureScaleUnit(const ModelRecord* model)
{
    const int8_t power = engDistribution(model->spec.dist)->scaleUnitPower;
    if (power == 0) return 1.0;
    const double variance = engResponseVariance(model);
    if (!(variance > 0.0)) return 1.0;
    // Power 2 takes the variance directly rather than squaring its rounded root.
    const double unit = power == 2 ? variance : std::pow(std::sqrt(variance), power);
    return std::isfinite(unit) && unit > 0.0 ? unit : 1.0;
}
