// The density plot through the instance's operation: the curve of a fitted normal
// mixture against its closed form over the grid (Boost.Math's normal density and
// distribution function, with the fit's estimates), per-component and cumulative
// curves, the grid's points and ends, labels, a Poisson mixture's mass function against
// Boost.Math's Poisson probabilities, the refusals, the fit run by the request, and the
// record's pool across requests, a reset and the instance's end.
#include <gtest/gtest.h>

#include <boost/math/distributions/normal.hpp>
#include <boost/math/distributions/poisson.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/parameter_descriptor.h"
#include "engine/scoring_records.h"
#include "engine/tasks.h"
#include "host/density_plot.h"
#include "host/missing.h"
#include "minihost/minihost.h"
#include "scoring/scoring.h"
#include "scoring/variants.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using fittest::Row;

constexpr int kK = 2;
constexpr Status kDensityFailed = msgStatus(VARNIX_DENS_FAILED);

const std::vector<double> kNormalY = {-2.1, -1.7, -2.4, -1.9, -2.2, -1.5, 2.0, 2.6, 1.8, 2.3, 3.1, 2.2, 0.3};
const std::vector<double> kCounts = {0, 1, 0, 2, 1, 0, 7, 9, 8, 6, 10, 8, 4};

DensityRequest requestOf(int32_t points = 0, double lower = MISSING_DOT, double upper = MISSING_DOT)
{
    DensityRequest r{};
    r.valueScale = 1.0;
    r.lower = lower;
    r.upper = upper;
    r.points = points;
    return r;
}

// Simpson's rule over an odd number of equally spaced values.
double simpson(const double* f, int32_t points, double step)
{
    double sum = f[0] + f[points - 1];
    for (int32_t i = 1; i < points - 1; ++i) sum += (i % 2 == 1 ? 4.0 : 2.0) * f[i];
    return step / 3.0 * sum;
}

// The fitted mixture from its estimates: means, standard deviations and mixing shares.
struct Mixture {
    double mu[kK], sigma[kK], pi[kK];

    double component(int k, double y) const
    {
        return boost::math::pdf(boost::math::normal_distribution<double>(mu[k], sigma[k]), y);
    }
    double density(double y) const { return pi[0] * component(0, y) + pi[1] * component(1, y); }
    double cdf(double y) const
    {
        double c = 0.0;
        for (int k = 0; k < kK; ++k) c += pi[k] * boost::math::cdf(boost::math::normal_distribution<double>(mu[k], sigma[k]), y);
        return c;
    }
};

class DensityPlot : public fittest::FitTest {
protected:
    // y ~ 1 with `components` components of dist, the model set ready for a fit; the
    // model's label when given.
    void prepareModels(const std::vector<double>& y, uint32_t dist, uint32_t link, int components = kK,
                       const char* label = nullptr)
    {
        prepareModel(fittest::rowsOf(y), dist, link, "", components, false, label);
    }

    void fit(const std::vector<double>& y, uint32_t dist = DIST_NORMAL, uint32_t link = LINK_IDENTITY,
             const char* label = nullptr)
    {
        fitModel(fittest::rowsOf(y), dist, link, "", kK, false, label);
    }

    // The fitted normal mixture: means, scales (variances) and the first mixing share.
    Mixture estimates() const
    {
        Mixture m{};
        int mean = 0, scale = 0;
        for (int32_t i = 0; i < parameterCount(); ++i) {
            const double v = fitVector()->values[i];
            const ParameterDescriptor& d = descriptors()[i];
            if (d.kind == PARM_MEAN) m.mu[mean++] = v;
            if (d.kind == PARM_SCALE) m.sigma[scale++] = std::sqrt(v);
            if (d.kind == PARM_MIXING) m.pi[0] = 1.0 / (1.0 + std::exp(-v));
        }
        m.pi[1] = 1.0 - m.pi[0];
        EXPECT_EQ(mean, kK);
        EXPECT_EQ(scale, kK);
        return m;
    }

    DensityData* plot(const DensityRequest& r) { return instance->ops->densityPlot(instance, &r); }

    bool reported(Status status) const
    {
        for (const auto& [severity, s] : messages())
            if (s == status) return true;
        return false;
    }

    static std::vector<double> values(const double* v, int32_t n) { return {v, v + n}; }
};

// Over the data's range with the default grid: 201 points from the smallest to the
// largest response, the mixture curve the closed-form density divided by its Simpson
// area over the grid, each component's curve its share of it, the area 1 (and 50 with a
// value scale of 50).
TEST_F(DensityPlot, NormalMixtureAgainstItsClosedForm)
{
    fit(kNormalY);
    const Mixture mix = estimates();
    DensityRequest r = requestOf();
    r.perComponent = 1;
    for (const double valueScale : {1.0, 50.0}) {
        SCOPED_TRACE(valueScale);
        r.valueScale = valueScale;
        const DensityData* d = plot(r);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(state()->densityData, d);
        ASSERT_EQ(d->points, 201);
        const double lo = *std::min_element(kNormalY.begin(), kNormalY.end());
        const double hi = *std::max_element(kNormalY.begin(), kNormalY.end());
        const double step = (hi - lo) / 200.0;
        EXPECT_EQ(d->gridValues[0], lo);
        EXPECT_EQ(d->gridValues[200], hi);
        EXPECT_EQ(d->curveValues, d->gridValues + 201);
        std::vector<double> g(201), c0(201), c1(201);
        for (int i = 0; i < 201; ++i) {
            EXPECT_NEAR(d->gridValues[i], lo + step * i, 1e-13);
            g[size_t(i)] = mix.density(d->gridValues[i]);
            c0[size_t(i)] = mix.pi[0] * mix.component(0, d->gridValues[i]);
            c1[size_t(i)] = mix.pi[1] * mix.component(1, d->gridValues[i]);
        }
        const double area = simpson(g.data(), 201, step);
        ASSERT_NE(d->componentCurves, nullptr);
        EXPECT_EQ(static_cast<void*>(d->componentCurves), static_cast<void*>(d->curveTable + kK));
        for (int k = 0; k < kK; ++k) {
            EXPECT_EQ(d->curveTable[k], nullptr);
            EXPECT_EQ(d->curvePoints[k], 201);
            ASSERT_NE(d->componentCurves[k], nullptr);
        }
        for (int i = 0; i < 201; ++i) {
            SCOPED_TRACE(i);
            const double scale = valueScale / area;
            EXPECT_NEAR(d->curveValues[i], g[size_t(i)] * scale, 1e-9 * scale);
            EXPECT_NEAR(d->componentCurves[0][i], c0[size_t(i)] * scale, 1e-9 * scale);
            EXPECT_NEAR(d->componentCurves[1][i], c1[size_t(i)] * scale, 1e-9 * scale);
            EXPECT_NEAR(d->componentCurves[0][i] + d->componentCurves[1][i], d->curveValues[i], 1e-12 * scale);
        }
        EXPECT_NEAR(simpson(d->curveValues, 201, step), valueScale, 1e-12 * valueScale);
        EXPECT_EQ(d->labels, nullptr);
    }
}

// Cumulative: the running sums of the grid's densities as percentages, the mixture's
// last 100 and component k's last 100 pi_k, never decreasing; a sum of the grid values,
// which lies within a step's worth of density of the distribution function of the
// mixture restricted to the grid's range.
TEST_F(DensityPlot, CumulativePercentagesAreRunningSums)
{
    fit(kNormalY);
    const Mixture mix = estimates();
    DensityRequest r = requestOf(101, -3.0, 4.0);
    r.perComponent = 1;
    r.cumulative = 1;
    const DensityData* d = plot(r);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->points, 101);
    const double step = 7.0 / 100.0;
    double total = 0.0, totals[kK] = {0.0, 0.0}, largest = 0.0;
    for (int i = 0; i < 101; ++i) {
        total += mix.density(d->gridValues[i]);
        for (int k = 0; k < kK; ++k) totals[k] += mix.component(k, d->gridValues[i]);
        largest = std::max(largest, mix.density(d->gridValues[i]));
    }
    const double mass = mix.cdf(4.0) - mix.cdf(-3.0);
    double sum = 0.0, sums[kK] = {0.0, 0.0};
    for (int i = 0; i < 101; ++i) {
        SCOPED_TRACE(i);
        const double y = d->gridValues[i];
        sum += mix.density(y);
        EXPECT_NEAR(d->curveValues[i], 100.0 * sum / total, 1e-9);
        EXPECT_NEAR(d->curveValues[i], 100.0 * (mix.cdf(y) - mix.cdf(-3.0)) / mass, 100.0 * 2.0 * step * largest / mass);
        for (int k = 0; k < kK; ++k) {
            sums[k] += mix.component(k, y);
            EXPECT_NEAR(d->componentCurves[k][i], 100.0 * mix.pi[k] * sums[k] / totals[k], 1e-9);
        }
        if (i > 0) {
            EXPECT_GE(d->curveValues[i], d->curveValues[i - 1]);
        }
    }
    EXPECT_NEAR(d->curveValues[100], 100.0, 1e-12);
    for (int k = 0; k < kK; ++k) EXPECT_NEAR(d->componentCurves[k][100], 100.0 * mix.pi[k], 1e-12);
}

// The grid's points and ends as requested, a missing end taken from the data, and the
// requests that leave no grid refused with error 325.
TEST_F(DensityPlot, GridPointsAndEnds)
{
    fit(kNormalY);
    struct Case {
        const char* name;
        int32_t points;
        double lower, upper;
        int32_t expectedPoints;  // 0: refused
        double first, last;
    };
    const double lo = -2.4, hi = 3.1;
    const Case cases[] = {
        {"default count", 0, 0.0, 10.0, 201, 0.0, 10.0},
        {"negative count", -5, 0.0, 10.0, 201, 0.0, 10.0},
        {"even count raised", 10, 0.0, 10.0, 11, 0.0, 10.0},
        {"odd count kept", 7, 0.0, 10.0, 7, 0.0, 10.0},
        {"one point is three", 1, 0.0, 10.0, 3, 0.0, 10.0},
        {"missing lower end", 5, MISSING_DOT, 1.0, 5, lo, 1.0},
        {"missing upper end", 5, 1.0, MISSING_DOT, 5, 1.0, hi},
        {"both missing", 5, MISSING_DOT, MISSING_DOT, 5, lo, hi},
        {"missing end past the given one", 5, MISSING_DOT, -5.0, 5, lo, hi},
        {"lower above upper", 5, 2.0, 1.0, 0, 0.0, 0.0},
        {"equal ends", 5, 1.0, 1.0, 0, 0.0, 0.0},
        {"infinite end", 5, 0.0, INFINITY, 0, 0.0, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DensityData* d = plot(requestOf(c.points, c.lower, c.upper));
        if (c.expectedPoints == 0) {
            EXPECT_EQ(d, nullptr);
            EXPECT_EQ(state()->densityData, nullptr);
            EXPECT_TRUE(reported(kDensityFailed));
            continue;
        }
        ASSERT_NE(d, nullptr);
        ASSERT_EQ(d->points, c.expectedPoints);
        const double step = (c.last - c.first) / (c.expectedPoints - 1);
        for (int32_t i = 0; i < d->points; ++i) EXPECT_NEAR(d->gridValues[i], c.first + step * i, 1e-12) << i;
        EXPECT_EQ(d->gridValues[d->points - 1], c.last);
        EXPECT_NEAR(simpson(d->curveValues, d->points, step), 1.0, 1e-12);
    }
    // [0, 10] by the default grid: step 0.05.
    const DensityData* d = plot(requestOf(0, 0.0, 10.0));
    ASSERT_NE(d, nullptr);
    for (int32_t i = 0; i < 201; ++i) EXPECT_NEAR(d->gridValues[i], 0.05 * i, 1e-13);
}

// The labels of the catalog label carry the intercept (through the identity link) and
// the scale parameter as the locale writes them, each named as the distribution names
// it; a label given in the model statement stands with the component's number.
TEST_F(DensityPlot, CatalogLabelsCarryTheEstimates)
{
    fit(kNormalY);
    const Mixture mix = estimates();
    DensityRequest r = requestOf();
    r.labels = 1;
    const DensityData* d = plot(r);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->labels, nullptr);
    EXPECT_EQ(d->componentCurves, nullptr);
    const ModelRecord* model = state()->modelsHead;
    const std::string name(model->spec.label, size_t(model->spec.labelLength));
    EXPECT_FALSE(name.empty());
    const auto number = [&](double v) {
        char16_t field[SCR_LABEL_VALUE_UNITS];
        int64_t length = 0;
        EXPECT_EQ(state()->locale->formatNumber(state()->locale, v, 4, 0, 0x800, field, SCR_LABEL_VALUE_UNITS, &length), 0u);
        std::string text;
        for (int64_t i = 0; i < length; ++i)
            if (field[i] != u' ') text += static_cast<char>(field[i]);
        return text;
    };
    for (int k = 0; k < kK; ++k) {
        SCOPED_TRACE(k);
        ASSERT_NE(d->labels[k], nullptr);
        EXPECT_EQ(std::string(d->labels[k]),
                  name + "(Mean=" + number(mix.mu[k]) + ", Variance=" + number(mix.sigma[k] * mix.sigma[k]) + ")");
    }
}

// Each component's label read back into the values it names (`format`: the mean, then
// the scale parameter where the label has one, `values` of them), against the fit's
// parameters on the log link.
class DensityPlotLabels : public DensityPlot {
protected:
    void expectLabels(uint32_t dist, const std::vector<double>& y, const char* format, int values)
    {
        std::vector<Row> rows;
        for (double v : y) rows.push_back({v, 0.0, 0.0});
        fitModel(rows, dist, LINK_LOG, "", kK);
        DensityRequest r = requestOf();
        r.labels = 1;
        const DensityData* d = plot(r);
        ASSERT_NE(d, nullptr);
        ASSERT_NE(d->labels, nullptr);
        const ModelRecord* model = state()->modelsHead;
        const std::string name(model->spec.label, size_t(model->spec.labelLength));
        for (int k = 0; k < kK; ++k) {
            const ComponentBlock* block = scrComponentFirstBlock(state()->workers[0]->workspace, k);
            ASSERT_NE(block, nullptr);
            ASSERT_NE(d->labels[k], nullptr);
            const std::string label = d->labels[k];
            double shown[2] = {};
            ASSERT_EQ(std::sscanf(label.c_str() + name.size(), format, &shown[0], &shown[1]), values) << label;
            const double b0 = fitVector()->values[block->meanOffset];
            EXPECT_NEAR(shown[0], std::exp(b0), 0.01 * std::exp(b0)) << label;
            if (values == 2) {
                const double phi = fitVector()->values[block->scaleOffset];
                EXPECT_NEAR(shown[1], phi, 0.01 * phi) << label;
            }
        }
    }
};

// A gamma component shows its mean (the inverse of the log link of its intercept) and
// its shape, each by its name.
TEST_F(DensityPlotLabels, GammaNamesItsMeanAndShape)
{
    expectLabels(DIST_GAMMA, {0.8, 1.1, 0.9, 1.3, 0.7, 1.0, 5.2, 6.1, 4.4, 5.8, 7.0, 4.9, 2.5},
                 "(Mean=%lf, Shape=%lf)", 2);
}

// A zero-truncated Poisson component shows the mean of the Poisson before its zeros are
// cut away, by that name: it is not the mean of its counts, which is larger.
TEST_F(DensityPlotLabels, TruncatedPoissonNamesItsMeanBeforeTruncation)
{
    expectLabels(DIST_TRUNCATED_POISSON, {1, 1, 2, 1, 3, 2, 1, 6, 8, 7, 5, 9, 6, 7}, "(Mean before Truncation=%lf)",
                 1);
}

TEST_F(DensityPlot, GivenLabelNamesTheComponent)
{
    fit(kNormalY, DIST_NORMAL, LINK_IDENTITY, "Normal");
    DensityRequest r = requestOf();
    r.labels = 1;
    const DensityData* d = plot(r);
    ASSERT_NE(d, nullptr);
    ASSERT_NE(d->labels, nullptr);
    EXPECT_STREQ(d->labels[0], "Normal, k=1");
    EXPECT_STREQ(d->labels[1], "Normal, k=2");
}

TEST_F(DensityPlot, OneComponentHasNoComponentCurves)
{
    prepareModels(kNormalY, DIST_NORMAL, LINK_IDENTITY, 1);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    DensityRequest r = requestOf();
    r.perComponent = 1;
    const DensityData* d = plot(r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->componentCurves, nullptr);
    EXPECT_EQ(d->curveTable, nullptr);
    EXPECT_EQ(d->curvePoints, nullptr);
    // The one normal's density, its constants included although a fit of one component
    // leaves them out of its passes.
    double mean = 0.0, variance = 0.0;
    for (int32_t i = 0; i < parameterCount(); ++i) {
        if (descriptors()[i].kind == PARM_MEAN) mean = fitVector()->values[i];
        if (descriptors()[i].kind == PARM_SCALE) variance = fitVector()->values[i];
    }
    const boost::math::normal_distribution<double> normal(mean, std::sqrt(variance));
    const double step = (d->gridValues[200] - d->gridValues[0]) / 200.0;
    std::vector<double> g(201);
    for (int i = 0; i < 201; ++i) g[size_t(i)] = boost::math::pdf(normal, d->gridValues[i]);
    const double area = simpson(g.data(), 201, step);
    for (int i = 0; i < 201; ++i) EXPECT_NEAR(d->curveValues[i], g[size_t(i)] / area, 1e-9) << i;
}

// A regression's curve is the marginal density: the normal of the least squares line at
// each observation's covariate, averaged over the observations, with the design
// standardized for the fit; a marginal record.
TEST_F(DensityPlot, RegressionAveragedOverTheObservations)
{
    std::vector<Row> rows;
    const double noise[] = {0.3, -0.4, 0.1, 0.5, -0.2, -0.6, 0.2, 0.4, -0.1, -0.3, 0.6, -0.5};
    for (int i = 0; i < 12; ++i) {
        const double x = 3.0 + 1.5 * ((i * 5) % 12);
        rows.push_back({1.0 + 2.0 * x + noise[i], x, 0.0});
    }
    ASSERT_NE(prepare(fittest::csvOf(rows), fittest::roles({"y"}), DIST_NORMAL, "x1"), nullptr);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    ASSERT_NE(state()->standardizationMode, 0);
    // The maximum-likelihood fit of one normal is least squares: the line through the
    // means, and the mean squared residual.
    double mx = 0.0, my = 0.0, sxx = 0.0, sxy = 0.0, rss = 0.0;
    for (const Row& r : rows) {
        mx += r.x1 / 12.0;
        my += r.y / 12.0;
    }
    for (const Row& r : rows) {
        sxx += (r.x1 - mx) * (r.x1 - mx);
        sxy += (r.x1 - mx) * (r.y - my);
    }
    const double slope = sxy / sxx;
    for (const Row& r : rows) rss += std::pow(r.y - my - slope * (r.x1 - mx), 2);
    const auto marginal = [&](double y) {
        double f = 0.0;
        for (const Row& r : rows)
            f += boost::math::pdf(boost::math::normal_distribution<double>(my + slope * (r.x1 - mx), std::sqrt(rss / 12.0)), y) / 12.0;
        return f;
    };
    const DensityData* d = plot(requestOf(101, 0.0, 50.0));
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->marginal, 1u);
    std::vector<double> g(101);
    for (int i = 0; i < 101; ++i) g[size_t(i)] = marginal(d->gridValues[i]);
    const double area = simpson(g.data(), 101, 0.5);
    for (int i = 0; i < 101; ++i) EXPECT_NEAR(d->curveValues[i], g[size_t(i)] / area, 1e-6) << i;
}

// The labels show the estimates on the data's scale, as the tables do, when the fit
// standardizes: one normal's are the sample mean and the mean squared deviation, and
// numbers wider than the label's usual field are written out, not hidden.
TEST_F(DensityPlot, LabelsOnTheDataScale)
{
    std::vector<Row> rows;
    for (int i = 0; i < 10; ++i) rows.push_back({12000.0 + 30.0 * ((i * 7) % 10), 0.0, 0.0});
    fitModel(rows, DIST_NORMAL, LINK_IDENTITY, "", 1, true);
    double mean = 0.0, msd = 0.0;
    for (const Row& r : rows) mean += r.y / 10.0;
    for (const Row& r : rows) msd += (r.y - mean) * (r.y - mean) / 10.0;
    DensityRequest r = requestOf();
    r.labels = 1;
    const DensityData* d = plot(r);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->marginal, 0u);
    ASSERT_NE(d->labels, nullptr);
    ASSERT_NE(d->labels[0], nullptr);
    const ModelRecord* model = state()->modelsHead;
    const std::string name(model->spec.label, size_t(model->spec.labelLength));
    const std::string label = d->labels[0];
    ASSERT_EQ(label.rfind(name + "(", 0), 0u) << label;
    EXPECT_EQ(label.find('*'), std::string::npos) << label;
    double shownMean = 0.0, shownVariance = 0.0;
    ASSERT_EQ(std::sscanf(label.c_str() + name.size(), "(Mean=%lf, Variance=%lf)", &shownMean, &shownVariance), 2)
        << label;
    EXPECT_NEAR(shownMean, mean, 1e-4 * mean) << label;
    EXPECT_NEAR(shownVariance, msd, 1e-3 * msd) << label;
}

// A Poisson component beside a normal one: the mixture curve, but neither a curve nor a
// label for the Poisson component.
TEST_F(DensityPlot, DiscreteComponentHasNoCurveOrLabel)
{
    std::vector<Row> rows;
    for (double v : kCounts) rows.push_back({v, 0.0, 0.0});
    useData(fittest::csvOf(rows), fittest::roles({"y"}));
    options.optimization = &optimization;
    options.flags |= OPT_NO_STANDARDIZE;
    ASSERT_NE(create(), nullptr);
    ASSERT_NE(add(modelSpec(u"n", DIST_NORMAL, design(""), 1)), nullptr);
    ModelSpec poisson = modelSpec(u"p", DIST_POISSON, design(""), 1);
    poisson.link = LINK_LOG;
    ASSERT_NE(add(poisson), nullptr);
    ASSERT_NE(finalize(), nullptr);
    DensityRequest r = requestOf(0, 0.0, 10.0);
    r.perComponent = r.labels = 1;
    const DensityData* d = plot(r);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(state()->componentCount, 2);
    EXPECT_EQ(d->curvePoints[0], 201);
    EXPECT_EQ(d->curvePoints[1], 0);
    ASSERT_NE(d->componentCurves[0], nullptr);
    EXPECT_EQ(d->componentCurves[1], nullptr);
    EXPECT_NE(d->labels[0], nullptr);
    EXPECT_EQ(d->labels[1], nullptr);
    // The normal component's share lies under the mixture curve.
    for (int i = 0; i < 201; ++i) EXPECT_LE(d->componentCurves[0][i], d->curveValues[i] * (1.0 + 1e-12)) << i;
}

// A Poisson mixture is a count: its mass function at the integers of the data's range,
// against the closed form (Boost.Math's Poisson probabilities at the fitted means): the
// fitted probabilities times the value scale, each component's its share, every
// component with a curve and a label; over every integer of the range they sum to the
// mass the range holds, short of the whole by the tail beyond the largest count. Fewer
// points than integers: every step-th integer, still its probability. Cumulative: the
// running sums, the last 100 and each component's 100 times its share.
TEST_F(DensityPlot, CountsGetTheirMassFunction)
{
    // A count of -30 lies outside the Poisson's support: the fit leaves it out, and the
    // grid is that of the counts it used.
    std::vector<double> y = kCounts;
    y.push_back(-30.0);
    fit(y, DIST_POISSON, LINK_LOG);
    ASSERT_EQ(state()->nUsed, static_cast<int64_t>(kCounts.size()));
    double mean[kK] = {}, pi0 = 0.0;
    int means = 0;
    for (int32_t i = 0; i < parameterCount(); ++i) {
        const ParameterDescriptor& d = descriptors()[i];
        if (d.kind == PARM_MEAN) mean[means++] = std::exp(fitVector()->values[i]);
        if (d.kind == PARM_MIXING) pi0 = 1.0 / (1.0 + std::exp(-fitVector()->values[i]));
    }
    ASSERT_EQ(means, kK);
    const double pi[kK] = {pi0, 1.0 - pi0};
    const auto component = [&](int k, double v) {
        return pi[k] * boost::math::pdf(boost::math::poisson_distribution<double>(mean[k]), v);
    };
    // The data's counts 0 to 10: every integer, then 0, 3, 6 and 9 (step 3 for 5 points).
    for (const int32_t points : {0, 5}) {
        SCOPED_TRACE(points);
        DensityRequest r = requestOf(points);
        r.valueScale = 100.0;
        r.perComponent = r.labels = 1;
        const DensityData* d = plot(r);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->massFunction, 1u);
        EXPECT_EQ(d->marginal, 0u);
        const double step = points == 0 ? 1.0 : 3.0;
        ASSERT_EQ(d->points, points == 0 ? 11 : 4);
        double sum = 0.0, inRange = 0.0;
        for (int32_t i = 0; i < d->points; ++i) {
            const double v = d->gridValues[i];
            EXPECT_EQ(v, step * i);
            const double f = component(0, v) + component(1, v);
            EXPECT_NEAR(d->curveValues[i], 100.0 * f, 1e-10 * 100.0 * f) << v;
            for (int k = 0; k < kK; ++k) {
                ASSERT_NE(d->componentCurves[k], nullptr);
                EXPECT_EQ(d->curvePoints[k], d->points);
                EXPECT_NEAR(d->componentCurves[k][i], 100.0 * component(k, v), 1e-10 * 100.0 * f)
                    << v << " component " << k;
            }
            sum += d->curveValues[i];
            inRange += 100.0 * f;
        }
        if (points == 0) {
            EXPECT_NEAR(sum, inRange, 1e-10 * inRange);
            EXPECT_LT(sum, 100.0 - 1e-6);
        }
        for (int k = 0; k < kK; ++k) {
            ASSERT_NE(d->labels[k], nullptr);
            // The model's label with the component's mean.
            EXPECT_NE(std::string(d->labels[k]).find('('), std::string::npos) << d->labels[k];
        }
    }
    DensityRequest r = requestOf();
    r.perComponent = r.cumulative = 1;
    const DensityData* d = plot(r);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(d->points, 11);
    for (int32_t i = 1; i < d->points; ++i) EXPECT_GE(d->curveValues[i], d->curveValues[i - 1]);
    EXPECT_NEAR(d->curveValues[10], 100.0, 1e-10);
    for (int k = 0; k < kK; ++k) EXPECT_NEAR(d->componentCurves[k][10], 100.0 * pi[k], 1e-9) << k;
}

// A count model whose data or point mass lie off the integers has no mass function at
// the integers to draw: a Poisson mixture of responses some of which are halves, and a
// Poisson beside a point mass at 2.5 (the mass at 2.5 would be missing from the
// integers' probabilities, which would then add up to the Poisson's share alone). No
// record and no message: the histogram alone.
TEST_F(DensityPlot, CountsOffTheIntegersGiveNothing)
{
    std::vector<double> halves = kCounts;
    halves[1] = 0.5;
    halves[7] = 8.5;
    fit(halves, DIST_POISSON, LINK_LOG);
    size_t before = messages().size();
    EXPECT_EQ(plot(requestOf()), nullptr);
    EXPECT_EQ(state()->densityData, nullptr);
    EXPECT_EQ(messages().size(), before);
    destroy();

    std::vector<double> y = kCounts;
    for (const double v : {2.5, 2.5, 2.5, 2.5}) y.push_back(v);
    ASSERT_EQ(fitPoissonBesideAPointMass(fittest::rowsOf(y), "", 2.5), 0u);
    before = messages().size();
    EXPECT_EQ(plot(requestOf()), nullptr);
    EXPECT_EQ(state()->densityData, nullptr);
    EXPECT_EQ(messages().size(), before);
}

// A response of levels (a binary classification response) has no density or mass
// function to plot: no record and no message.
TEST_F(DensityPlot, LevelsGiveNothing)
{
    ASSERT_EQ(fitBinaryLevels("y,x\n0,1\n1,2\n0,3\n0,4\n1,5\n"), 0u);
    ASSERT_TRUE(state()->responses[0]->levelized);
    const size_t before = messages().size();
    EXPECT_EQ(plot(requestOf()), nullptr);
    EXPECT_EQ(state()->densityData, nullptr);
    EXPECT_EQ(messages().size(), before);
}

// Without a fit the request runs the fit first, then plots it; worker 0's constants flag
// and task are as before the request.
TEST_F(DensityPlot, TheFitRunsFirst)
{
    prepareModels(kNormalY, DIST_NORMAL, LINK_IDENTITY);
    EXPECT_EQ(state()->runFlags & RUN_FITTED, 0u);
    DensityRequest r = requestOf(0, -3.0, 4.0);
    const DensityData* d = plot(r);
    ASSERT_NE(d, nullptr);
    EXPECT_NE(state()->runFlags & RUN_FITTED, 0u);
    const Mixture mix = estimates();
    std::vector<double> g(201);
    for (int i = 0; i < 201; ++i) g[size_t(i)] = mix.density(d->gridValues[i]);
    const double area = simpson(g.data(), 201, 7.0 / 200.0);
    for (int i = 0; i < 201; ++i) EXPECT_NEAR(d->curveValues[i], g[size_t(i)] / area, 1e-9) << i;

    WorkerContext* w = state()->workers[0];
    w->withConstants = 0;
    w->task = TASK_HESSIAN;
    ASSERT_NE(plot(r), nullptr);
    EXPECT_EQ(w->withConstants, 0);
    EXPECT_EQ(w->task, TASK_HESSIAN);
    for (int i = 0; i < 201; ++i) EXPECT_NEAR(state()->densityData->curveValues[i], g[size_t(i)] / area, 1e-9) << i;
}

// A second request releases the first's pool; a failed one leaves none; a pool that
// cannot be had is error 1. A reset and the instance's end after a request leave nothing
// behind (the fixture counts the host's objects, the address-sanitized build the memory).
TEST_F(DensityPlot, EachRequestReplacesThePoolThenResetAndDestroy)
{
    fit(kNormalY);
    const auto pools = [] { return mh::liveObjects(mh::ObjectKind::Pool); };
    const int64_t without = pools();
    ASSERT_NE(plot(requestOf()), nullptr);
    EXPECT_EQ(pools(), without + 1);
    DensityRequest r = requestOf(11);
    r.perComponent = r.labels = 1;
    const DensityData* second = plot(r);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(pools(), without + 1);
    EXPECT_EQ(plot(requestOf(5, 2.0, 1.0)), nullptr);
    EXPECT_EQ(pools(), without);

    mh::failNthCreation(mh::ObjectKind::Pool, 1);
    EXPECT_EQ(plot(requestOf()), nullptr);
    mh::failNthCreation(mh::ObjectKind::Pool, 0);
    EXPECT_TRUE(reported(MSG_NOMEMORY));
    EXPECT_EQ(state()->densityData, nullptr);
    EXPECT_EQ(pools(), without);
    // Every allocation of a request in turn fails: a request without its record or an
    // array is error 1 and leaves no pool; one without a label's text has that label null.
    for (int64_t n = 1; n <= 8; ++n) {
        SCOPED_TRACE(n);
        mh::failNthAllocation(n);
        const DensityData* d = plot(r);
        mh::failNthAllocation(0);
        if (d) {
            EXPECT_EQ(pools(), without + 1);
            continue;
        }
        EXPECT_EQ(state()->densityData, nullptr);
        EXPECT_EQ(pools(), without);
    }

    // A reset takes the record's pool: it leaves as many pools as a reset after a
    // request that failed, which left none.
    ASSERT_NE(plot(r), nullptr);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(state()->densityData, nullptr);
    const int64_t afterPlot = pools();
    ASSERT_NE(plot(r), nullptr);  // fitted again first
    EXPECT_EQ(plot(requestOf(5, 2.0, 1.0)), nullptr);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(pools(), afterPlot);
    // The instance's end takes the pool of the last request.
    ASSERT_NE(plot(r), nullptr);
}

// The two builds plot the same curves.
TEST_F(DensityPlot, BothBuildsPlotTheSame)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "this processor runs only the generic build";
    fit(kNormalY);
    DensityRequest r = requestOf(51);
    r.perComponent = 1;
    const DensityData* g = generic::scrDensityPlot(instance, &r);
    ASSERT_NE(g, nullptr);
    const std::vector<double> mixture = values(g->curveValues, g->points);
    const std::vector<double> first = values(g->componentCurves[0], g->points);
    const DensityData* f = full::scrDensityPlot(instance, &r);
    ASSERT_NE(f, nullptr);
    for (int32_t i = 0; i < f->points; ++i) {
        EXPECT_TRUE(buildsAgree(mixture[size_t(i)], f->curveValues[i], mixture[size_t(i)] + 1.0)) << i;
        EXPECT_TRUE(buildsAgree(first[size_t(i)], f->componentCurves[0][i], first[size_t(i)] + 1.0)) << i;
    }
}

}  // namespace
