// The density plot where the density differs from observation to observation: the
// marginal density over the used observations, summed by the density pass on three
// workers over blocks of four rows, against the finite mixtures of normals it is in
// closed form (Boost.Math's normal density); the pass after a reset and at the
// instance's end.
#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "engine/parameter_descriptor.h"
#include "engine/scale.h"
#include "host/density_plot.h"
#include "host/missing.h"
#include "scoring/scoring.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::Row;

// Simpson's rule over an odd number of equally spaced values.
double simpson(const double* f, int32_t points, double step)
{
    double sum = f[0] + f[points - 1];
    for (int32_t i = 1; i < points - 1; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * f[i];
    return step / 3.0 * sum;
}

double normalPdf(double mean, double variance, double y)
{
    return boost::math::pdf(boost::math::normal_distribution<double>(mean, std::sqrt(variance)), y);
}

class DensityPass : public fittest::FitTest {
protected:
    void SetUp() override
    {
        fittest::FitTest::SetUp();
        // Three workers of blocks of 4 rows: the sums of several workers and blocks.
        threads.threadsGiven = 1;
        threads.threadCount = 3;
        threads.rowsPerBlock = 4;
        options.threads = &threads;
    }

    static DensityRequest requestOf(int32_t points, double lower, double upper)
    {
        DensityRequest r{};
        r.valueScale = 1.0;
        r.lower = lower;
        r.upper = upper;
        r.points = points;
        r.perComponent = r.labels = 1;
        return r;
    }

    DensityData* plot(const DensityRequest& r) { return instance->ops->densityPlot(instance, &r); }

    ThreadOptions threads{};
};

// A mixture of two regressions on a covariate of three values: the marginal density is
// the finite mixture of the six normals a_j + b_j x, weighted by pi_j and the share of
// each x. Against that closed form pointwise, with area 1 and the mean the weighted mean
// of the fitted means; the component curves add up to it; the labels show no one
// component mean. On the data's scale and with the design standardized.
TEST_F(DensityPass, MixtureOfRegressionsIsItsMarginal)
{
    std::vector<Row> rows;
    const double noise[] = {0.31, -0.42, 0.13, 0.55, -0.24, -0.61, 0.22, 0.47, -0.15, -0.33, 0.64, -0.52, 0.08};
    const int xs[] = {0, 1, 2};
    const int counts[2][3] = {{6, 5, 4}, {3, 4, 3}};  // observations of each line at x = 0, 1, 2
    int n = 0;
    for (int j = 0; j < 2; ++j)
        for (int xi = 0; xi < 3; ++xi)
            for (int r = 0; r < counts[j][xi]; ++r, ++n) {
                const double x = xs[xi];
                const double y = j == 0 ? 1.0 + 2.0 * x : 12.0 - 1.5 * x;
                rows.push_back({y + noise[n % 13], x, 0.0});
            }
    for (const bool standardize : {false, true}) {
        SCOPED_TRACE(standardize);
        fitModel(rows, DIST_NORMAL, LINK_IDENTITY, "x1", 2, standardize);
        if (HasFatalFailure()) return;
        DensityRequest r = requestOf(801, -10.0, 25.0);
        r.perComponent = r.labels = 1;
        const DensityData* d = plot(r);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->marginal, 1u);

        // The estimates on the data's scale.
        const int32_t scale = state()->currentScale;
        if (scale != 0) {
            ASSERT_EQ(engSwitchParameterScale(state(), 0), 0u);
        }
        // The mean parameters come component by component, the intercept first.
        double a[2] = {}, b[2] = {}, var[2] = {}, pi0 = 0.0;
        int means = 0, scales = 0;
        for (int32_t i = 0; i < parameterCount(); ++i) {
            const double v = fitVector()->values[i];
            const ParameterDescriptor& p = descriptors()[i];
            if (p.kind == PARM_MEAN && means < 4) (means % 2 == 0 ? a : b)[means / 2] = v, ++means;
            if (p.kind == PARM_SCALE) var[scales++] = v;
            if (p.kind == PARM_MIXING) pi0 = 1.0 / (1.0 + std::exp(-v));
        }
        if (scale != 0) {
            ASSERT_EQ(engSwitchParameterScale(state(), scale), 0u);
        }
        ASSERT_EQ(scales, 2);
        ASSERT_EQ(means, 4);
        const double pi[2] = {pi0, 1.0 - pi0};
        // The share of the observations at each x.
        const auto share = [&](int xi) { return double(counts[0][xi] + counts[1][xi]) / n; };
        const auto component = [&](int j, double y) {
            double f = 0.0;
            for (int xi = 0; xi < 3; ++xi)
                f += share(xi) * pi[j] *
                     boost::math::pdf(boost::math::normal_distribution<double>(a[j] + b[j] * xs[xi], std::sqrt(var[j])), y);
            return f;
        };
        double mean = 0.0;
        for (int j = 0; j < 2; ++j)
            for (int xi = 0; xi < 3; ++xi) mean += share(xi) * pi[j] * (a[j] + b[j] * xs[xi]);
        // The closed form scaled to area 1 over the grid, as the curve is.
        const double step = 35.0 / 800.0;
        std::vector<double> g(801), yf(801);
        for (int i = 0; i < 801; ++i) g[size_t(i)] = component(0, d->gridValues[i]) + component(1, d->gridValues[i]);
        const double area = simpson(g.data(), 801, step);
        for (int i = 0; i < 801; ++i) {
            SCOPED_TRACE(i);
            const double y = d->gridValues[i];
            EXPECT_NEAR(d->curveValues[i], g[size_t(i)] / area, 1e-9);
            EXPECT_NEAR(d->componentCurves[0][i], component(0, y) / area, 1e-9);
            EXPECT_NEAR(d->componentCurves[0][i] + d->componentCurves[1][i], d->curveValues[i], 1e-12);
            yf[size_t(i)] = y * d->curveValues[i];
        }
        EXPECT_NEAR(simpson(d->curveValues, 801, step), 1.0, 1e-12);
        // Where the fit found the two lines, the grid holds all their mass but a
        // negligible part: area 1 and the weighted mean of the fitted means.
        if (!standardize) {
            EXPECT_NEAR(std::min(a[0], a[1]), 1.0, 0.5);
            EXPECT_NEAR(std::max(a[0], a[1]), 12.0, 0.5);
            EXPECT_NEAR(area, 1.0, 1e-9);
            EXPECT_NEAR(simpson(yf.data(), 801, step), mean, 1e-6);
        }
        const ModelRecord* model = state()->modelsHead;
        const std::string name(model->spec.label, size_t(model->spec.labelLength));
        for (int k = 0; k < 2; ++k) EXPECT_STREQ(d->labels[k], (name + ", k=" + std::to_string(k + 1)).c_str());
        destroy();
    }
}

// Mixing probabilities that depend on a covariate, components of an intercept each:
// the marginal density is the average over the observations of pi_j(x_i) times the
// normals; the labels show each component's own mean and variance. A reset after the
// pass, and the plot again (the fit made anew), give the same curve.
TEST_F(DensityPass, MixingOnACovariateIsAveraged)
{
    std::vector<Row> rows;
    for (int i = 0; i < 40; ++i) {
        const double x = 0.25 * i;
        const bool first = (i % 4 != 0) != (x > 5.0);
        rows.push_back({(first ? 1.0 : 8.0) + 0.4 * std::sin(1.3 * i), x, 0.0});
    }
    useData(fittest::csvOf(rows), fittest::roles({"y"}));
    options.optimization = &optimization;
    options.flags |= OPT_NO_STANDARDIZE;
    ASSERT_NE(create(), nullptr);
    ModelSpec p = modelSpec(u"mix", DIST_MULTINOMIAL, design("x1"), 1);
    p.link = LINK_LOGIT;
    p.isProbabilityModel = 1;
    ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design(""), 2)), nullptr);
    ASSERT_NE(add(p), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(instance->ops->fit(instance), 0u);

    double mu[2] = {}, variance[2] = {}, mixing[2] = {};
    int scales = 0;
    for (int32_t i = 0; i < parameterCount(); ++i) {
        const ParameterDescriptor& d = descriptors()[i];
        if (d.kind == PARM_MEAN) mu[d.component] = fitVector()->values[i];
        if (d.kind == PARM_SCALE) variance[scales++] = fitVector()->values[i];
        if (d.kind == PARM_MIXING) mixing[d.blockIndex] = fitVector()->values[i];
    }
    ASSERT_EQ(scales, 2);
    // The mixing moves with x, and the components lie apart.
    EXPECT_GT(std::abs(mixing[1]), 0.1);
    EXPECT_GT(std::abs(mu[0] - mu[1]), 1.0);
    const auto component = [&](int j, double y) {
        double f = 0.0;
        for (const Row& r : rows) {
            const double pi0 = 1.0 / (1.0 + std::exp(-(mixing[0] + mixing[1] * r.x1)));
            f += (j == 0 ? pi0 : 1.0 - pi0) * normalPdf(mu[j], variance[j], y) / double(rows.size());
        }
        return f;
    };

    const DensityRequest r = requestOf(401, -4.0, 13.0);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        const DensityData* d = plot(r);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->marginal, 1u);
        const double step = 17.0 / 400.0;
        // The closed form scaled to area 1 over the grid, as the curve is.
        std::vector<double> g(401);
        for (int i = 0; i < 401; ++i) g[size_t(i)] = component(0, d->gridValues[i]) + component(1, d->gridValues[i]);
        const double area = simpson(g.data(), 401, step);
        for (int i = 0; i < 401; ++i) {
            SCOPED_TRACE(i);
            EXPECT_NEAR(d->curveValues[i], g[size_t(i)] / area, 1e-9);
            EXPECT_NEAR(d->componentCurves[1][i], component(1, d->gridValues[i]) / area, 1e-9);
        }
        ASSERT_NE(d->labels, nullptr);
        ASSERT_NE(d->labels[0], nullptr);
        EXPECT_NE(std::string(d->labels[0]).find('('), std::string::npos) << d->labels[0];
        // A reset takes the record and the workers' sums; the next plot fits again.
        ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
        EXPECT_EQ(state()->densityData, nullptr);
    }
}

}  // namespace
