// Two small fits set up for derivative checks, with the objective (minus the log
// likelihood) written out in the test and its gradient and Hessian by central
// differences in long double: a normal regression on two covariates and a
// two-component Poisson mixture on one covariate with logit mixing. The fits are not
// standardized, so the parameter vector holds the data-scale values the reference
// reads.
#pragma once
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/models.h"
#include "engine/status_codes.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/tables/recording_client.h"

namespace checktest {

using fittest::Row;

enum class Model { NormalRegression, PoissonMixture };

inline std::vector<Row> normalRows()
{
    std::vector<Row> rows;
    for (int i = 0; i < 16; ++i) {
        const double x1 = 0.25 * i;
        const double x2 = ((i * 5) % 7) - 3.0;
        rows.push_back({1.0 + 0.6 * x1 - 0.8 * x2 + 0.5 * std::cos(2.0 * i), x1, x2});
    }
    return rows;
}

inline std::vector<Row> poissonRows()
{
    const double counts[] = {0, 2, 1, 5, 0, 3, 7, 1, 4, 9, 2, 6, 11, 3, 8, 14};
    std::vector<Row> rows;
    for (int i = 0; i < 16; ++i) rows.push_back({counts[i], 0.2 * i, 0.0});
    return rows;
}

// Where the reference finds each parameter.
struct Layout {
    int32_t meanOffset;   // response model: K blocks of its coefficients
    int32_t scaleOffset;  // normal variance
    int32_t mixingOffset; // logit of component 1 against component 2
};

using Params = std::vector<long double>;

inline long double normalObjective(const std::vector<Row>& rows, const Layout& l, const Params& t)
{
    const long double log2pi = std::log(2.0L * std::numbers::pi_v<long double>);
    const long double phi = t[static_cast<size_t>(l.scaleOffset)];
    const long double* b = t.data() + l.meanOffset;
    long double sum = 0.0L;
    for (const Row& r : rows) {
        const long double e = r.y - (b[0] + b[1] * r.x1 + b[2] * r.x2);
        sum += 0.5L * (e * e / phi + log2pi + std::log(phi));
    }
    return sum;
}

inline long double poissonMixtureObjective(const std::vector<Row>& rows, const Layout& l, const Params& t)
{
    const long double w = std::exp(t[static_cast<size_t>(l.mixingOffset)]);
    const long double pi[2] = {w / (1.0L + w), 1.0L / (1.0L + w)};
    long double sum = 0.0L;
    for (const Row& r : rows) {
        long double density = 0.0L;
        for (int k = 0; k < 2; ++k) {
            const long double* b = t.data() + l.meanOffset + 2 * k;
            const long double eta = b[0] + b[1] * r.x1;
            density += pi[k] * std::exp(r.y * eta - std::exp(eta) - std::lgamma(r.y + 1.0L));
        }
        sum -= std::log(density);
    }
    return sum;
}

// Central differences of the objective: the gradient with step 1e-5, the packed Hessian
// (lower triangle row by row) by second differences with step 1e-5, both relative to
// max(|x|, 1).
template <typename F>
std::vector<double> differenceGradient(F f, const Params& x)
{
    std::vector<double> g(x.size());
    for (size_t i = 0; i < x.size(); ++i) {
        const long double h = 1e-5L * std::max(1.0L, std::fabs(x[i]));
        Params p = x, m = x;
        p[i] += h;
        m[i] -= h;
        g[i] = static_cast<double>((f(p) - f(m)) / (2.0L * h));
    }
    return g;
}

template <typename F>
std::vector<double> differenceHessian(F f, const Params& x)
{
    std::vector<double> packed;
    auto step = [&](size_t i) { return 1e-5L * std::max(1.0L, std::fabs(x[i])); };
    for (size_t i = 0; i < x.size(); ++i)
        for (size_t j = 0; j <= i; ++j) {
            const long double hi = step(i), hj = step(j);
            auto at = [&](long double si, long double sj) {
                Params p = x;
                p[i] += si * hi;
                p[j] += sj * hj;
                return f(p);
            };
            packed.push_back(static_cast<double>((at(1, 1) - at(1, -1) - at(-1, 1) + at(-1, -1)) / (4.0L * hi * hj)));
        }
    return packed;
}

// The reference derivatives of a set-up fit at its current parameters.
struct Reference {
    std::vector<double> gradient;
    std::vector<double> hessian;  // packed
};

class DerivativeFixture : public fittest::FitTest {
protected:
    // Sets the chosen model up for optimization at a point away from its maximum; with
    // `client`, tables are delivered to the recording client, which keeps them.
    bool setUp(Model which, bool client = true, uint32_t flags = OPT_NO_STANDARDIZE)
    {
        kind = which;
        rows = which == Model::NormalRegression ? normalRows() : poissonRows();
        options.flags |= flags;
        options.hostContext = &recorder;
        recorder.answer = TABLE_DISP_KEEP;
        const bool normal = which == Model::NormalRegression;
        ModelRecord* m = prepare(fittest::csvOf(rows), fittest::roles({"y"}), normal ? DIST_NORMAL : DIST_POISSON,
                                 normal ? "x1 x2" : "x1", normal ? 1 : 2, 0, true, normal ? LINK_IDENTITY : LINK_LOG);
        if (!m) return false;
        if (client) instance->client->deliverTable = tabletest::recordDelivery;
        if (engSetupFit(instance, FIT_SETUP_OPTIMIZE) != 0) return false;
        layout.meanOffset = m->meanOffset;
        layout.scaleOffset = m->scaleOffset;
        layout.mixingOffset = state()->probabilityModel ? state()->probabilityModel->meanOffset : -1;
        const std::vector<double> point = normal ? std::vector<double>{1.5, 0.5, -1.0, 0.8}
                                                 : std::vector<double>{0.2, 0.3, 1.5, -0.1, 0.4};
        if (parameterCount() != static_cast<int32_t>(point.size())) return false;
        double* v = fitVector()->values;
        v[layout.meanOffset] = point[0];
        v[layout.meanOffset + 1] = point[1];
        v[layout.meanOffset + 2] = point[2];
        if (normal) {
            v[layout.scaleOffset] = point[3];
        } else {
            v[layout.meanOffset + 3] = point[3];
            v[layout.mixingOffset] = point[4];
        }
        return true;
    }

    Params current() const
    {
        const FitVector* f = fitVector();
        return Params(f->values, f->values + f->parameterCount);
    }

    long double objective(const Params& t) const
    {
        return kind == Model::NormalRegression ? normalObjective(rows, layout, t)
                                                : poissonMixtureObjective(rows, layout, t);
    }

    Reference reference() const
    {
        auto f = [this](const Params& t) { return objective(t); };
        return {differenceGradient(f, current()), differenceHessian(f, current())};
    }

    Model kind = Model::NormalRegression;
    std::vector<Row> rows;
    Layout layout{};
    tabletest::RecordingClient recorder;
};

// Agreement of a derivative with its reference.
inline double tolerance(double reference, double relative)
{
    return relative * std::max(1.0, std::fabs(reference));
}

}  // namespace checktest
