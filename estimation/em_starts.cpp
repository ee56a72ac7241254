// Starts of a normal mixture of regressions from many short runs of the
// expectation-maximization algorithm (EM) over the rows the search walks.
//
// A local maximum whose basin few starts reach (a narrow component of 58 tone answers on
// one line beside a broad one, a component of seven galaxy velocities in a tail) is
// missed by starts drawn about the computed start, where the components are alike. EM
// from starts spread over the data reaches such basins cheaply: each of its iterations
// costs a pass over the rows in plain arithmetic, without derivatives or a Hessian. Each
// start gives component k the line through p rows drawn with their weights (p the
// model's mean parameters: a row's response for an intercept alone) and a variance of the
// response's times a factor drawn between kNarrowest and 1 on the log scale, with equal
// mixing probabilities; EM runs from it for at most kIterations iterations. A start whose
// component empties (fewer expected rows than its parameters and scale) or whose variance
// falls to nothing (a spike on tied values) is dropped. The best distinct ends then start
// the search's optimizer like its other starts.
//
// The rows are the workers' stored rows on the working scale (those of the search's
// sample while it runs on one), so that an end is a parameter vector on that scale.
// They are sorted and equal rows merged into one of their summed weight times frequency,
// so that the starts and their ends are the same for rows written three times, for a
// frequency of 3 and for the rows once, in any order, and for any number of workers.
// Above kMostRows distinct rows, every (m / kMostRows)-th of the sorted rows is taken.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <utility>
#include <vector>

#include "engine/distributions.h"
#include "engine/models.h"
#include "engine/state.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "estimation/fit.h"
#include "host/missing.h"
#include "likelihood/density_kernels.h"
#include "likelihood/mixing.h"
#include "random/primitives.h"

namespace {

// EM's starts, its iterations from each, and the relative change of the log likelihood
// at which a run has settled.
constexpr int32_t kStarts = 30;
constexpr int32_t kIterations = 100;
constexpr double kSettled = 1e-9;
// The distinct rows EM walks at most, and the most mean parameters it fits.
constexpr size_t kMostRows = 1000;
constexpr int32_t kMostMeanParameters = 8;
// The narrowest starting variance in multiples of the response's.
constexpr double kNarrowest = 0.01;
// A variance below this multiple of the response's has fallen onto tied values.
constexpr double kCollapsed = 1e-10;
// Two ends whose log likelihoods differ by less than this fraction are one.
constexpr double kSameEnd = 1e-7;

ModelRecord* onlyResponseModel(EngineState* state)
{
    if (state->responseModelCount != 1) return nullptr;
    for (ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel) return m;
    return nullptr;
}

int32_t positionOf(const EngineState* state, const ModelRecord* model)
{
    int32_t position = 0;
    for (const ModelRecord* m = state->modelsHead; m && m != model; m = m->next) ++position;
    return position;
}

double slot(const uint8_t* row, int64_t offset)
{
    double v = 0.0;
    std::memcpy(&v, row + offset, sizeof v);
    return v;
}

// The rows EM walks: p design values, the response and the weight times frequency of
// each, and the frequency of every row read.
struct EmRows {
    int32_t p = 0;
    std::vector<double> values;  // per row: p design values, then the response
    std::vector<double> weights;
    double frequency = 0.0;

    size_t count() const { return weights.size(); }
    const double* x(size_t i) const { return values.data() + i * static_cast<size_t>(p + 1); }
    double y(size_t i) const { return x(i)[p]; }
};

// Reads the stored rows of the only response model, sorted, equal rows merged, thinned to
// kMostRows. False when a store cannot give them or no row has a positive weight. The rows
// are read into one array, p design values, the response and the weight times frequency
// each, and sorted by an index: by the response, then by the design values, equal rows by
// their weights, so that their sum does not depend on the order the workers read them.
bool readRows(EngineState* state, const ModelRecord* model, EmRows* rows)
{
    RowLayout layout{};
    engComputeRowLayout(state, &layout);
    const int32_t p = model->meanParams;
    const auto width = static_cast<size_t>(p) + 2;
    const int32_t position = positionOf(state, model);
    rows->p = p;
    std::vector<double> read;
    for (int32_t w = 0; w < state->workerCount; ++w) {
        read.reserve(read.size() + width * static_cast<size_t>(std::max<int64_t>(state->workers[w]->rowsStored, 0)));
        const Status s = mleWalkStoredRows(state->workers[w], [&](const uint8_t* row) -> Status {
            if (layout.validity >= 0 && row[layout.validity + position] == 0) return 0;
            const double f = layout.frequency >= 0 ? slot(row, layout.frequency) : 1.0;
            const double weight = layout.weight >= 0 ? slot(row, layout.weight) : 1.0;
            const double y = slot(row, layout.response);
            const double h = f * weight;
            if (engIsMissing(f) || engIsMissing(weight) || !(h > 0.0) || !std::isfinite(h) || !std::isfinite(y))
                return 0;
            for (int32_t j = 0; j < p; ++j) read.push_back(slot(row, layout.design + 8 * int64_t{j}));
            read.push_back(y);
            read.push_back(h);
            rows->frequency += f;
            return 0;
        });
        if (s != 0) return false;
    }
    const size_t n = read.size() / width;
    const auto row = [&](size_t i) { return read.data() + i * width; };
    // Each row's response beside its index, so that most comparisons read one array in
    // order (an index alone sent every comparison to two rows anywhere in `read`: a
    // million rows took a second).
    std::vector<std::pair<double, size_t>> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = {row(i)[p], i};
    std::sort(order.begin(), order.end(), [&](const std::pair<double, size_t>& a, const std::pair<double, size_t>& b) {
        if (a.first != b.first) return a.first < b.first;
        const double* ra = row(a.second);
        const double* rb = row(b.second);
        if (!std::equal(ra, ra + p, rb)) return std::lexicographical_compare(ra, ra + p, rb, rb + p);
        return ra[p + 1] < rb[p + 1];
    });
    // The distinct rows in order, each a row of `read` with the summed weight of its equals.
    std::vector<size_t> distinct;
    std::vector<double> weight;
    for (const auto& entry : order) {
        const size_t i = entry.second;
        if (!distinct.empty() && std::equal(row(i), row(i) + p + 1, row(distinct.back()))) {
            weight.back() += row(i)[p + 1];
        } else {
            distinct.push_back(i);
            weight.push_back(row(i)[p + 1]);
        }
    }
    const size_t m = distinct.size();
    const size_t taken = std::min(m, kMostRows);
    rows->values.reserve(taken * (width - 1));
    for (size_t j = 0; j < taken; ++j) {
        const size_t at = m == taken ? j : (2 * j + 1) * m / (2 * taken);
        rows->values.insert(rows->values.end(), row(distinct[at]), row(distinct[at]) + p + 1);
        rows->weights.push_back(weight[at]);
    }
    return !rows->weights.empty();
}

// One mixture of K components of p mean parameters each.
struct EmMixture {
    std::vector<double> pi, beta, variance;
    double logLikelihood = -INFINITY;
};

// Solves the p x p system a x = b (a row by row) by elimination with partial pivoting;
// false when it is singular.
bool solve(std::vector<double> a, std::vector<double> b, int32_t p, double* x)
{
    const auto at = [&](int32_t r, int32_t c) -> double& { return a[static_cast<size_t>(r * p + c)]; };
    for (int32_t c = 0; c < p; ++c) {
        int32_t pivot = c;
        for (int32_t r = c + 1; r < p; ++r)
            if (std::fabs(at(r, c)) > std::fabs(at(pivot, c))) pivot = r;
        if (!(std::fabs(at(pivot, c)) > 0.0)) return false;
        for (int32_t k = 0; k < p; ++k) std::swap(at(c, k), at(pivot, k));
        std::swap(b[static_cast<size_t>(c)], b[static_cast<size_t>(pivot)]);
        for (int32_t r = c + 1; r < p; ++r) {
            const double f = at(r, c) / at(c, c);
            for (int32_t k = c; k < p; ++k) at(r, k) -= f * at(c, k);
            b[static_cast<size_t>(r)] -= f * b[static_cast<size_t>(c)];
        }
    }
    for (int32_t r = p - 1; r >= 0; --r) {
        double v = b[static_cast<size_t>(r)];
        for (int32_t k = r + 1; k < p; ++k) v -= at(r, k) * x[k];
        x[r] = v / at(r, r);
        if (!std::isfinite(x[r])) return false;
    }
    return true;
}

// A seeded stream of uniforms on (0, 1) (splitmix64).
struct Uniforms {
    uint64_t state;
    double next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return (static_cast<double>(z >> 11) + 0.5) * 0x1.0p-53;
    }
};

class Em {
public:
    Em(const EmRows& rows, int32_t K) : rows_(rows), K_(K), p_(rows.p)
    {
        cumulative_.resize(rows.count());
        std::partial_sum(rows.weights.begin(), rows.weights.end(), cumulative_.begin());
        total_ = cumulative_.back();
        double mean = 0.0;
        for (size_t i = 0; i < rows.count(); ++i) mean += rows.weights[i] * rows.y(i);
        mean /= total_;
        for (size_t i = 0; i < rows.count(); ++i) variance_ += rows.weights[i] * (rows.y(i) - mean) * (rows.y(i) - mean);
        variance_ /= total_;
        posterior_.resize(rows.count() * static_cast<size_t>(K));
        constant_.resize(static_cast<size_t>(K));
        precision_.resize(static_cast<size_t>(K));
    }

    bool spread() const { return variance_ > 0.0 && std::isfinite(variance_); }

    // A start drawn from `u`.
    EmMixture start(Uniforms& u) const
    {
        EmMixture m;
        m.pi.assign(static_cast<size_t>(K_), 1.0 / K_);
        m.beta.assign(static_cast<size_t>(K_ * p_), 0.0);
        m.variance.assign(static_cast<size_t>(K_), variance_);
        for (int32_t k = 0; k < K_; ++k) {
            std::vector<double> a, b;
            for (int32_t j = 0; j < p_; ++j) {
                const size_t i = drawRow(u);
                a.insert(a.end(), rows_.x(i), rows_.x(i) + p_);
                b.push_back(rows_.y(i));
            }
            double* beta = m.beta.data() + k * p_;
            if (!solve(a, b, p_, beta)) {
                std::fill(beta, beta + p_, 0.0);
                beta[0] = b[0];
            }
            m.variance[static_cast<size_t>(k)] = variance_ * std::exp(std::log(kNarrowest) * u.next());
        }
        return m;
    }

    // Runs EM from `m`; false when a component empties or its variance falls to nothing.
    bool run(EmMixture& m, double fewestShare)
    {
        double previous = -INFINITY;
        for (int32_t t = 0; t < kIterations; ++t) {
            m.logLikelihood = expectation(m);
            if (!std::isfinite(m.logLikelihood)) return false;
            if (std::fabs(m.logLikelihood - previous) <= kSettled * std::fabs(m.logLikelihood)) break;
            previous = m.logLikelihood;
            if (!maximization(m, fewestShare)) return false;
        }
        m.logLikelihood = expectation(m);
        return std::isfinite(m.logLikelihood);
    }

private:
    size_t drawRow(Uniforms& u) const
    {
        const double at = u.next() * total_;
        const auto it = std::upper_bound(cumulative_.begin(), cumulative_.end(), at);
        return std::min(static_cast<size_t>(it - cumulative_.begin()), rows_.count() - 1);
    }

    // The posterior probabilities of m into posterior_; the weighted log likelihood. Each
    // component's log of its probability and normal constant is worked out once, and each
    // row takes one exponential per component and one logarithm.
    double expectation(const EmMixture& m)
    {
        const auto K = static_cast<size_t>(K_);
        for (size_t k = 0; k < K; ++k) {
            constant_[k] = std::log(m.pi[k]) - 0.5 * (LIK_LOG_2PI + std::log(m.variance[k]));
            precision_[k] = 1.0 / m.variance[k];
        }
        double sum = 0.0;
        for (size_t i = 0; i < rows_.count(); ++i) {
            const double* x = rows_.x(i);
            double* l = posterior_.data() + i * K;
            double top = -INFINITY;
            for (size_t k = 0; k < K; ++k) {
                const double* beta = m.beta.data() + k * static_cast<size_t>(p_);
                double mean = 0.0;
                for (int32_t j = 0; j < p_; ++j) mean += x[j] * beta[j];
                const double r = rows_.y(i) - mean;
                l[k] = constant_[k] - 0.5 * r * r * precision_[k];
                top = std::max(top, l[k]);
            }
            double s = 0.0;
            for (size_t k = 0; k < K; ++k) {
                l[k] = std::exp(l[k] - top);
                s += l[k];
            }
            for (size_t k = 0; k < K; ++k) l[k] /= s;
            sum += rows_.weights[i] * (top + std::log(s));
        }
        return sum;
    }

    bool maximization(EmMixture& m, double fewestShare)
    {
        const auto P = static_cast<size_t>(p_);
        for (int32_t k = 0; k < K_; ++k) {
            std::vector<double> a(P * P, 0.0), b(P, 0.0);
            double mass = 0.0;
            for (size_t i = 0; i < rows_.count(); ++i) {
                const double w = rows_.weights[i] * posterior_[i * static_cast<size_t>(K_) + static_cast<size_t>(k)];
                const double* x = rows_.x(i);
                mass += w;
                for (size_t r = 0; r < P; ++r) {
                    b[r] += w * x[r] * rows_.y(i);
                    for (size_t c = 0; c < P; ++c) a[r * P + c] += w * x[r] * x[c];
                }
            }
            if (!(mass / total_ >= fewestShare)) return false;
            double* beta = m.beta.data() + k * p_;
            if (!solve(a, b, p_, beta)) return false;
            double squares = 0.0;
            for (size_t i = 0; i < rows_.count(); ++i) {
                double mean = 0.0;
                for (int32_t j = 0; j < p_; ++j) mean += rows_.x(i)[j] * beta[j];
                const double r = rows_.y(i) - mean;
                squares += rows_.weights[i] * posterior_[i * static_cast<size_t>(K_) + static_cast<size_t>(k)] * r * r;
            }
            const double v = squares / mass;
            if (!(v > kCollapsed * variance_) || !std::isfinite(v)) return false;
            m.variance[static_cast<size_t>(k)] = v;
            m.pi[static_cast<size_t>(k)] = mass / total_;
        }
        return true;
    }

    const EmRows& rows_;
    int32_t K_;
    int32_t p_;
    std::vector<double> cumulative_;
    double total_ = 0.0;
    double variance_ = 0.0;
    std::vector<double> posterior_;
    std::vector<double> constant_, precision_;  // per component: log pi - log(2 pi v) / 2, 1 / v
};

}  // namespace

bool mleEmStartsApply(const EngineState* state)
{
    const ModelRecord* model = onlyResponseModel(const_cast<EngineState*>(state));
    if (!model || !state->constantMixing || state->constraintSet || state->componentVariable) return false;
    if (state->effectLevelRows || state->responseCount != 1 || model->offsetVariable) return false;
    if (model->currentComponents < 2 || model->meanParams < 1 || model->meanParams > kMostMeanParameters) return false;
    const ModelSpec& spec = model->spec;
    if (spec.dist != DIST_NORMAL || spec.link != LINK_IDENTITY || !model->hasScale) return false;
    return !(spec.flags & (MODEL_SHARED_MEANS | MODEL_SHARED_SCALE));
}

std::vector<std::vector<double>> mleEmStarts(EngineState* state, size_t most)
{
    std::vector<std::vector<double>> starts;
    ModelRecord* model = onlyResponseModel(state);
    FitVector* fit = state->fitVector;
    if (!model || !fit || !fit->values || most == 0 || !mleEmStartsApply(state)) return starts;
    EmRows rows;
    if (!readRows(state, model, &rows)) return starts;
    const int32_t K = model->currentComponents;
    const int32_t p = model->meanParams;
    Em em(rows, K);
    if (!em.spread()) return starts;
    // A component of fewer expected rows than its mean parameters and variance empties.
    const double fewestShare = rows.frequency > 0.0 ? (p + 1) / rows.frequency : 1.0;
    Uniforms u{static_cast<uint64_t>(state->baseSeed) * 0x100000001B3ull + static_cast<uint64_t>(K)};
    std::vector<EmMixture> ends;
    for (int32_t s = 0; s < kStarts; ++s) {
        EmMixture m = em.start(u);
        if (em.run(m, fewestShare)) ends.push_back(std::move(m));
    }
    std::stable_sort(ends.begin(), ends.end(),
                     [](const EmMixture& a, const EmMixture& b) { return a.logLikelihood > b.logLikelihood; });
    std::vector<double> kept;
    const std::vector<double> base(fit->values, fit->values + fit->parameterCount);
    for (const EmMixture& e : ends) {
        if (starts.size() == most) break;
        const bool again = std::any_of(kept.begin(), kept.end(), [&](double l) {
            return std::fabs(l - e.logLikelihood) <= kSameEnd * std::fabs(l);
        });
        if (again) continue;
        kept.push_back(e.logLikelihood);
        std::copy(base.begin(), base.end(), fit->values);
        for (int32_t k = 0; k < K; ++k) {
            std::copy_n(e.beta.data() + k * p, p, fit->values + model->meanOffset + int64_t{k} * p);
            fit->values[model->scaleOffset + k] = e.variance[static_cast<size_t>(k)];
        }
        if (likMixingToParameters(state, e.pi.data(), 1) != 0) continue;
        starts.emplace_back(fit->values, fit->values + fit->parameterCount);
    }
    std::copy(base.begin(), base.end(), fit->values);
    return starts;
}
