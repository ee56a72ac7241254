#include "engine/scale.h"

#include <cmath>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/status_codes.h"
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
    const DistributionInfo* d = engDistribution(m->spec.dist);
    if (d->categoryBlocks) return int64_t{engResponseCategories(state, m)} * m->currentComponents;
    return d->cluster ? 1 : m->currentComponents;
}

// The blocks of the model in the parameter vector: with shared means one set for all
// components (one block per category for the multinomial family).
int64_t blocksToConvert(const EngineState* state, const ModelRecord* m)
{
    if (!sharedMeans(m) || m->spec.isProbabilityModel) return blockCount(state, m);
    return engDistribution(m->spec.dist)->categoryBlocks ? engResponseCategories(state, m) : 1;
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

// One block of the conversion T = D + e0 g': the diagonal d and, with centres, the
// intercept row g (g_0 = 0). Forward: A (d = s, g = c); backward: B = A^-1
// (d = 1/s, g = -c/s). Without centres every parameter has its scale, index 0 included.
void blockTransform(const ModelRecord* m, bool inverse, double* d, double* g)
{
    const int32_t p = m->meanParams;
    const double* s = m->scales;
    const double* c = m->centres;
    for (int32_t j = 0; j < p; ++j) {
        d[j] = c && j == 0 ? 1.0 : (inverse ? 1.0 / s[j] : s[j]);
        g[j] = !c || j == 0 ? 0.0 : (inverse ? -c[j] / s[j] : c[j]);
    }
}

// V := T V T' in place for the packed V of order n = q p, T block-diagonal with q copies
// of the block (d, g). Written out, (T V T')_ij = d_i d_j V_ij + [j starts a block b]
// d_i (V g_b)_i + [i starts a block a] d_j (V g_a)_j + [both] g_a' V g_b, so only the
// products V g_b (one n-vector per block) are needed beside V. False without memory.
bool congruence(double* v, int32_t p, int32_t q, const double* d, const double* g)
{
    const int64_t n = int64_t{p} * q;
    bool centred = false;
    for (int32_t j = 0; j < p; ++j) centred = centred || g[j] != 0.0;
    auto at = [v](int64_t i, int64_t j) -> double& { return v[i >= j ? numPackedIndex(i, j) : numPackedIndex(j, i)]; };
    std::unique_ptr<double[]> products;
    if (centred) {
        products.reset(new (std::nothrow) double[static_cast<size_t>(q * n + int64_t{q} * q)]);
        if (!products) return false;
        for (int32_t b = 0; b < q; ++b) {
            double* u = products.get() + b * n;
            for (int64_t i = 0; i < n; ++i) {
                double sum = 0.0;
                for (int32_t l = 1; l < p; ++l) sum += at(i, int64_t{b} * p + l) * g[l];
                u[i] = sum;
            }
        }
        double* between = products.get() + q * n;
        for (int32_t a = 0; a < q; ++a)
            for (int32_t b = 0; b < q; ++b) {
                double sum = 0.0;
                for (int32_t l = 1; l < p; ++l) sum += g[l] * products[b * n + int64_t{a} * p + l];
                between[a * q + b] = sum;
            }
    }
    for (int64_t i = 0; i < n; ++i)
        for (int64_t j = 0; j <= i; ++j) {
            const double di = d[i % p], dj = d[j % p];
            double w = di * dj * at(i, j);
            if (centred) {
                const bool iStarts = i % p == 0, jStarts = j % p == 0;
                if (jStarts) w += di * products[(j / p) * n + i];
                if (iStarts) w += dj * products[(i / p) * n + j];
                if (iStarts && jStarts) w += products[q * n + (i / p) * q + (j / p)];
            }
            at(i, j) = w;
        }
    return true;
}

// One block, or all the model's blocks, of mean parameters through `convert`.
void convertMeanBlocks(const EngineState* state, const ModelRecord* model, double* values, int32_t allBlocks,
                       void (*convert)(const ModelRecord*, double*))
{
    if (!values || !takesPart(state, model)) return;
    const int64_t blocks = allBlocks ? blocksToConvert(state, model) : 1;
    for (int64_t b = 0; b < blocks; ++b) convert(model, values + b * model->meanParams);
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
        const int64_t needed = m->meanOffset + blocks * p;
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
    convertMeanBlocks(state, model, values, allBlocks, forward);
    return 0;
}

Status engDestandardizeMeanVector(EngineState* state, ModelRecord* model, double* values, int32_t allBlocks)
{
    convertMeanBlocks(state, model, values, allBlocks, backward);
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
    std::vector<double> d(static_cast<size_t>(p)), g(static_cast<size_t>(p));
    blockTransform(model, false, d.data(), g.data());
    return congruence(v, p, 1, d.data(), g.data()) ? 0 : MSG_NOMEMORY;
}

Status engDestandardizeCovariance(EngineState* state, ModelRecord* model, double* v)
{
    if (!model) model = state->modelsHead;
    if (state->componentCount != 1) return static_cast<Status>(-1);
    if (!v || !model || !takesPart(state, model)) return 0;
    const bool categories =
        engDistribution(model->spec.dist)->response == RESPONSE_CATEGORY && !model->spec.isProbabilityModel;
    const int32_t q = categories ? engCategoriesBeyondLast(state, model) : 1;
    if (q < 1) return 0;
    const int32_t p = model->meanParams;
    std::vector<double> d(static_cast<size_t>(p)), g(static_cast<size_t>(p));
    blockTransform(model, true, d.data(), g.data());
    return congruence(v, p, q, d.data(), g.data()) ? 0 : MSG_NOMEMORY;
}

bool engDerivativesConvertible(const EngineState* state)
{
    if (state->standardizationMode == 0 || state->effectLevelRows) return false;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if ((m->scales || m->centres) && m->meanParams > 0 && !takesPart(state, m)) return false;
    return true;
}

namespace {

// engDestandardizeDerivatives; allocations may throw, all before any change.
Status destandardizeDerivatives(EngineState* state, double* gradient, double* hessian, int64_t n)
{
    // Per parameter: d_i, g_i and the first parameter of its block (-1 outside every
    // block, where d_i = 1 and g_i = 0).
    std::vector<double> d(static_cast<size_t>(n), 1.0), g(static_cast<size_t>(n), 0.0);
    std::vector<int64_t> first(static_cast<size_t>(n), -1), slot;
    std::vector<double> blockD, blockG;
    std::vector<int64_t> centredFirsts;  // the first parameter of every block with centres
    for (ModelRecord* m = state->modelsHead; m; m = m->next) {
        const int64_t p = m->meanParams;
        const int64_t blocks = blocksToConvert(state, m);
        if (!takesPart(state, m) || m->meanOffset < 0 || blocks <= 0 || m->meanOffset + blocks * p > n) continue;
        blockD.resize(static_cast<size_t>(p));
        blockG.resize(static_cast<size_t>(p));
        blockTransform(m, false, blockD.data(), blockG.data());
        for (int64_t b = 0; b < blocks; ++b) {
            const int64_t o = m->meanOffset + b * p;
            for (int64_t j = 0; j < p; ++j) {
                d[static_cast<size_t>(o + j)] = blockD[static_cast<size_t>(j)];
                g[static_cast<size_t>(o + j)] = blockG[static_cast<size_t>(j)];
                first[static_cast<size_t>(o + j)] = o;
            }
            if (m->centres) centredFirsts.push_back(o);
        }
    }
    // The columns of the centred blocks' first parameters before the change: every
    // element of T' H T reads them besides itself, so the change can go element by
    // element in place.
    const auto blocks = static_cast<int64_t>(centredFirsts.size());
    std::unique_ptr<double[]> columns;
    if (hessian && blocks > 0) {
        columns.reset(new (std::nothrow) double[static_cast<size_t>(blocks * n)]);
        if (!columns) return MSG_NOMEMORY;
        slot.assign(static_cast<size_t>(n), -1);
        for (int64_t k = 0; k < blocks; ++k) {
            const int64_t f = centredFirsts[static_cast<size_t>(k)];
            double* column = columns.get() + k * n;
            for (int64_t r = 0; r < n; ++r) column[r] = hessian[r >= f ? numPackedIndex(r, f) : numPackedIndex(f, r)];
            slot[static_cast<size_t>(f)] = k;
        }
    }
    // H_fr before the change, f a block's first parameter with a saved column.
    const auto saved = [&](int64_t f, int64_t r) { return columns[static_cast<size_t>(slot[static_cast<size_t>(f)] * n + r)]; };
    const auto centredFirst = [&](int64_t i) {
        const int64_t f = first[static_cast<size_t>(i)];
        return g[static_cast<size_t>(i)] != 0.0 && f >= 0 && columns && slot[static_cast<size_t>(f)] >= 0 ? f : -1;
    };
    if (hessian) {
        for (int64_t i = 0; i < n; ++i) {
            const double di = d[static_cast<size_t>(i)], gi = g[static_cast<size_t>(i)];
            const int64_t fi = centredFirst(i);
            for (int64_t j = 0; j <= i; ++j) {
                const double dj = d[static_cast<size_t>(j)], gj = g[static_cast<size_t>(j)];
                const int64_t fj = centredFirst(j);
                double& h = hessian[numPackedIndex(i, j)];
                double w = di * dj * h;
                if (fj >= 0) w += di * gj * saved(fj, i);
                if (fi >= 0) w += gi * dj * saved(fi, j);
                if (fi >= 0 && fj >= 0) w += gi * gj * saved(fj, fi);
                h = w;
            }
        }
    }
    if (gradient) {
        // Every first element keeps its value (d = 1, g = 0 there when centred), so the
        // others may read it as they change.
        for (int64_t i = 0; i < n; ++i) {
            const int64_t f = first[static_cast<size_t>(i)];
            const double gi = g[static_cast<size_t>(i)];
            gradient[i] = d[static_cast<size_t>(i)] * gradient[i] + (gi != 0.0 && f >= 0 ? gi * gradient[f] : 0.0);
        }
    }
    return 0;
}

}  // namespace

Status engDestandardizeDerivatives(EngineState* state, double* gradient, double* hessian, int64_t n)
{
    if (n <= 0 || (!gradient && !hessian)) return 0;
    try {
        return destandardizeDerivatives(state, gradient, hessian, n);
    } catch (const std::bad_alloc&) {
        return MSG_NOMEMORY;
    }
}
