#include "engine/scale.h"

#include <cmath>
#include <limits>
#include <vector>

#include "engine/models.h"
#include "estimation/fit.h"
#include "numeric/sweep.h"

namespace {

constexpr double kLargest = std::numeric_limits<double>::max();

// The model takes part in the conversions.
bool takesPart(const EngineState* state, const ModelRecord* m)
{
    return state->standardizationMode != 0 && m->scales && !m->noStandardize && m->meanParams > 0;
}

bool sharedMeans(const ModelRecord* m) { return (m->spec.flags & MODEL_SHARED_MEANS) != 0; }

// Number of blocks of mean parameters of the model in the parameter vector.
int64_t blockCount(const EngineState* state, const ModelRecord* m)
{
    if (m->spec.isProbabilityModel) return int64_t{m->currentComponents} - 1;
    switch (m->spec.dist) {
        case DIST_MULTINOMIAL:
        case DIST_DIRICHLET_MULTINOMIAL:
            return int64_t{engResponseCategories(state, m)} * m->currentComponents;
        case DIST_BINOMIAL_CLUSTER:
        case DIST_MULTINOMIAL_CLUSTER: return 1;
        default: return m->currentComponents;
    }
}

// The blocks to convert: one when the means are shared.
int64_t blocksToConvert(const EngineState* state, const ModelRecord* m)
{
    const int64_t n = blockCount(state, m);
    return sharedMeans(m) && n > 1 ? 1 : n;
}

// beta* = A beta.
void forward(const ModelRecord* m, double* beta)
{
    const int32_t p = m->meanParams;
    const double* s = m->scales;
    const double* c = m->centres;
    if (!c) {
        for (int32_t j = 0; j < p; ++j) beta[j] *= s[j];
        return;
    }
    if (p <= 1) return;
    for (int32_t j = 1; j < p; ++j)
        if (s[j] != 1.0) beta[j] *= s[j];
    for (int32_t j = 1; j < p; ++j)
        if (c[j] != 0.0) beta[0] += beta[j] * c[j] / s[j];
}

// beta = B beta*.
void backward(const ModelRecord* m, double* beta)
{
    const int32_t p = m->meanParams;
    const double* s = m->scales;
    const double* c = m->centres;
    if (!c) {
        for (int32_t j = 0; j < p; ++j) beta[j] /= s[j];
        return;
    }
    if (p <= 1) return;
    for (int32_t j = 1; j < p; ++j)
        if (s[j] != 1.0 && std::fabs(beta[j]) < kLargest) beta[j] /= s[j];
    for (int32_t j = 1; j < p; ++j)
        if (c[j] != 0.0 && std::fabs(beta[j]) < kLargest) beta[0] -= beta[j] * c[j];
}

// The matrix of one block: A (forward) or B = A^-1 (backward), dense p x p.
void blockMatrix(const ModelRecord* m, bool inverse, double* out)
{
    const int32_t p = m->meanParams;
    const double* s = m->scales;
    const double* c = m->centres;
    for (int64_t k = 0; k < int64_t{p} * p; ++k) out[k] = 0.0;
    for (int32_t j = 0; j < p; ++j) {
        const bool intercept = c && j == 0;
        out[int64_t{j} * p + j] = intercept ? 1.0 : (inverse ? 1.0 / s[j] : s[j]);
    }
    if (c)
        for (int32_t j = 1; j < p; ++j) out[j] = inverse ? -c[j] / s[j] : c[j];
}

// V := T V T' in place for packed V of order q*p, T block-diagonal with q blocks of M.
void congruence(double* v, int32_t p, int32_t q, const double* block)
{
    const int64_t n = int64_t{p} * q;
    std::vector<double> dense(static_cast<size_t>(n * n)), temp(static_cast<size_t>(n * n));
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j) dense[i * n + j] = dense[j * n + i] = v[numPackedIndex(i, j)];
    auto t = [&](int64_t i, int64_t k) {
        if (i / p != k / p) return 0.0;
        return block[(i % p) * p + (k % p)];
    };
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j < n; ++j) {
            double sum = 0.0;
            const int64_t base = (i / p) * p;
            for (int64_t k = base; k < base + p; ++k) sum += t(i, k) * dense[k * n + j];
            temp[i * n + j] = sum;
        }
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j) {
            double sum = 0.0;
            const int64_t base = (j / p) * p;
            for (int64_t k = base; k < base + p; ++k) sum += temp[i * n + k] * t(j, k);
            v[numPackedIndex(i, j)] = sum;
        }
}

}  // namespace

Status engSwitchParameterScale(EngineState* state, int32_t toStandardized)
{
    state->currentScale = toStandardized;
    FitVector* fit = state->fitVector;
    double* values = fit ? fit->values : nullptr;
    const int64_t count = fit ? fit->parameterCount : 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        const int64_t p = m->meanParams;
        const int64_t blocks = blocksToConvert(state, m);
        const int64_t needed = m->meanOffset + blockCount(state, m) * p;
        const bool fits = values && m->meanOffset >= 0 && blocks > 0 && needed <= count;
        if (toStandardized) {
            if (m->onStandardScale != 0) continue;
            if (fits && takesPart(state, m))
                for (int64_t b = 0; b < blocks; ++b) forward(m, values + m->meanOffset + b * p);
            m->onStandardScale = state->standardizationMode;
        } else {
            if (m->onStandardScale == 0) continue;
            if (fits && takesPart(state, m))
                for (int64_t b = 0; b < blocks; ++b) backward(m, values + m->meanOffset + b * p);
            m->onStandardScale = 0;
        }
    }
    return 0;
}

Status engStandardizeMeanVector(EngineState* state, ModelRecord* model, double* values, int32_t allBlocks)
{
    if (!values || !takesPart(state, model)) return 0;
    const int64_t blocks = allBlocks ? blocksToConvert(state, model) : 1;
    for (int64_t b = 0; b < blocks; ++b) forward(model, values + b * model->meanParams);
    return 0;
}

Status engStandardizeConstraintRow(EngineState* state, double* row)
{
    if (!row) return 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        if (!takesPart(state, m) || m->meanOffset < 0) continue;
        const int32_t p = m->meanParams;
        const double* s = m->scales;
        const double* c = m->centres;
        const int64_t blocks = blocksToConvert(state, m);
        for (int64_t b = 0; b < blocks; ++b) {
            double* a = row + m->meanOffset + b * p;
            if (!c) {
                for (int32_t j = 0; j < p; ++j) a[j] /= s[j];
                continue;
            }
            if (p <= 1) continue;
            for (int32_t j = 1; j < p; ++j)
                if (s[j] != 1.0) a[j] /= s[j];
            if (a[0] != 0.0)
                for (int32_t j = 1; j < p; ++j)
                    if (c[j] != 0.0) a[j] -= a[0] * c[j] / s[j];
        }
    }
    return 0;
}

Status engDestandardizeRow(EngineState* state, double* x)
{
    if (!x) return 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        const int32_t p = m->meanParams;
        for (int32_t j = 0; j < p; ++j) {
            if (m->scales) x[j] *= m->scales[j];
            if (m->centres) x[j] += m->centres[j];
        }
        x += p;
    }
    return 0;
}

Status engStandardizeCovariance(EngineState* state, ModelRecord* model, double* v)
{
    if (!v || !model || !takesPart(state, model)) return 0;
    const int32_t p = model->meanParams;
    std::vector<double> a(static_cast<size_t>(int64_t{p} * p));
    blockMatrix(model, false, a.data());
    congruence(v, p, 1, a.data());
    return 0;
}

Status engDestandardizeCovariance(EngineState* state, ModelRecord* model, double* v)
{
    if (!model) model = state->modelsHead;
    if (state->componentCount != 1) return static_cast<Status>(-1);
    if (!v || !model || !takesPart(state, model)) return 0;
    const uint32_t code = model->spec.dist;
    const bool categories = (code == DIST_MULTINOMIAL && !model->spec.isProbabilityModel) ||
                            code == DIST_MULTINOMIAL_CLUSTER || code == DIST_DIRICHLET_MULTINOMIAL;
    const int32_t q = categories ? engCategoriesBeyondLast(state, model) : 1;
    if (q < 1) return 0;
    const int32_t p = model->meanParams;
    std::vector<double> b(static_cast<size_t>(int64_t{p} * p));
    blockMatrix(model, true, b.data());
    congruence(v, p, q, b.data());
    return 0;
}
