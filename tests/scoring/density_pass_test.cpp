// The density plot where the density differs from observation to observation: the
// marginal density over the used observations, summed by the density pass on three
// workers over blocks of four rows, against the finite mixtures of normals it is in
// closed form (Boost.Math's normal density); the pass after a reset and at the
// instance's end. The row kernel's densities against the general path's, row by row,
// within 1e-12: the faithful regression (and its parameters on the data's scale),
// weights and frequencies, a point mass beside counts, mixing on a covariate, and
// binomial rows of their own trials (against Boost.Math's binomial distribution too).
#include <gtest/gtest.h>

#include <boost/math/distributions/binomial.hpp>
#include <boost/math/distributions/normal.hpp>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine/parameter_descriptor.h"
#include "engine/scale.h"
#include "engine/tasks.h"
#include "likelihood/block_kernel.h"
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

    // Two normal components of an intercept each whose mixing probabilities depend on x
    // (the data's own), fitted on the data's scale from means 1 and 8: the rows. (From
    // the computed start alone the optimizer ends where one component takes both groups
    // of the rows below x = 4.9 and the mixing coefficients run away toward a step in x,
    // -2 log L 200.16, a fit without a maximum; the maximum is at 58.49.)
    std::vector<Row> fitMixingOnACovariate()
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
        EXPECT_NE(create(), nullptr);
        ModelSpec p = modelSpec(u"mix", DIST_MULTINOMIAL, design("x1"), 1);
        p.link = LINK_LOGIT;
        p.isProbabilityModel = 1;
        ModelSpec normal = modelSpec(u"m", DIST_NORMAL, design(""), 2);
        double low[] = {1.0, 0.1}, high[] = {8.0, 0.1};
        double* sets[] = {low, high};
        int32_t lengths[] = {2, 2};
        normal.startSetCount = 2;
        normal.startSetLengths = lengths;
        normal.startSets = sets;
        EXPECT_NE(add(normal), nullptr);
        EXPECT_NE(add(p), nullptr);
        EXPECT_NE(finalize(), nullptr);
        EXPECT_EQ(instance->ops->fit(instance), 0u);
        return rows;
    }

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
    const std::vector<Row> rows = fitMixingOnACovariate();
    if (HasFailure()) return;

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

namespace {

// ---------------------------------------------------------------------------
// The row kernel's densities against the general path's: the same request with the
// engine's kernels, then with a planner that refuses every pass (each row evaluated by
// likObservationLogLikelihood at each grid value, the path the kernel computes), equal
// within 1e-12 (relative) at every value of every curve.

// A density record's values, copied out of its pool.
struct Curves {
    std::vector<double> grid, mixture;
    std::vector<std::vector<double>> components;
    uint8_t marginal = 0, massFunction = 0;
};

Curves curvesOf(const DensityData* d, int32_t K)
{
    Curves c;
    if (!d) return c;
    c.grid.assign(d->gridValues, d->gridValues + d->points);
    c.mixture.assign(d->curveValues, d->curveValues + d->points);
    for (int32_t k = 0; d->componentCurves && k < K; ++k)
        c.components.emplace_back(d->componentCurves[k], d->componentCurves[k] + (d->componentCurves[k] ? d->points : 0));
    c.marginal = d->marginal;
    c.massFunction = d->massFunction;
    return c;
}

void expectRelativelyClose(const std::vector<double>& a, const std::vector<double>& b, double tolerance,
                           const std::string& what)
{
    ASSERT_EQ(a.size(), b.size()) << what;
    for (size_t i = 0; i < a.size(); ++i)
        EXPECT_LE(std::fabs(a[i] - b[i]), tolerance * std::max(std::fabs(a[i]), std::fabs(b[i])))
            << what << " at " << i << ": " << a[i] << " and " << b[i];
}

// The engine's kernels but a planner that refuses every pass, while it lives.
class RowByRow {
public:
    RowByRow()
    {
        TaskKernels k = engTaskKernels();
        k.planRuns = [](WorkerContext*, int64_t, void*) { return false; };
        engSetTaskKernels(&k);
    }
    ~RowByRow() { engSetTaskKernels(nullptr); }
    RowByRow(const RowByRow&) = delete;
    RowByRow& operator=(const RowByRow&) = delete;
};

// The rows of an example data set: the columns named, as rows of y and x1.
std::vector<Row> exampleRows(const std::string& file, const std::string& y, const std::string& x)
{
    std::ifstream in(std::string(VARNIX_EXAMPLES_DIR) + "/" + file);
    std::string line;
    std::getline(in, line);
    std::vector<std::string> header;
    std::stringstream names(line);
    for (std::string name; std::getline(names, name, ',');) header.push_back(name);
    const auto column = [&](const std::string& name) {
        return static_cast<size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    const size_t yAt = column(y), xAt = column(x);
    std::vector<Row> rows;
    while (std::getline(in, line)) {
        std::vector<double> fields;
        std::stringstream values(line);
        for (std::string v; std::getline(values, v, ',');) fields.push_back(std::stod(v));
        if (fields.size() == header.size()) rows.push_back({fields[yAt], fields[xAt], 0.0});
    }
    return rows;
}

class KernelDensities : public DensityPass {
protected:
    // The request on the fitted instance through the row kernel and the general path:
    // equal within 1e-12; the kernel's curves.
    Curves expectKernelMatchesGeneralPath(const DensityRequest& r)
    {
        const int32_t K = state()->componentCount;
        const Curves kernel = curvesOf(plot(r), K);
        Curves general;
        {
            const RowByRow rowByRow;
            general = curvesOf(plot(r), K);
        }
        EXPECT_FALSE(kernel.grid.empty());
        EXPECT_EQ(kernel.marginal, 1u);
        EXPECT_EQ(kernel.massFunction, general.massFunction);
        EXPECT_EQ(kernel.grid, general.grid);
        expectRelativelyClose(kernel.mixture, general.mixture, 1e-12, "mixture");
        EXPECT_EQ(kernel.components.size(), general.components.size());
        for (size_t k = 0; k < std::min(kernel.components.size(), general.components.size()); ++k)
            expectRelativelyClose(kernel.components[k], general.components[k], 1e-12, "component " + std::to_string(k));
        return kernel;
    }
};

// The faithful geyser's waiting times on the eruptions' lengths, two normal lines on the
// standardized design; then with the parameters on the data's scale (as a Bayesian
// fit's point estimate leaves them), which the kernel's pass switches to the rows' scale
// and back: the parameters afterwards are bit for bit what they were.
TEST_F(KernelDensities, FaithfulRegression)
{
    fitModel(exampleRows("faithful.csv", "waiting", "eruptions"), DIST_NORMAL, LINK_IDENTITY, "x1", 2, true);
    if (HasFatalFailure()) return;
    ASSERT_NE(state()->currentScale, 0);
    DensityRequest r = requestOf(201, MISSING_DOT, MISSING_DOT);
    expectKernelMatchesGeneralPath(r);

    ASSERT_EQ(engSwitchParameterScale(state(), 0), 0u);
    const std::vector<double> before(fitVector()->values, fitVector()->values + parameterCount());
    expectKernelMatchesGeneralPath(r);
    EXPECT_EQ(state()->currentScale, 0);
    EXPECT_EQ(std::vector<double>(fitVector()->values, fitVector()->values + parameterCount()), before);
}

// The normal's array case, leaving every fifth row of a column to the caller (its
// values computed all the same), as a case leaves a row its formulas do not take.
DensityArrayCase g_normalArray = nullptr;

void leavingEveryFifthRow(DensityScalarCase scalar, const DensityArgs& common, DensityColumn* rows)
{
    g_normalArray(scalar, common, rows);
    for (int32_t i = 2; i < rows->count; i += 5) rows->irregular[i] = 1;
}

const DensitySlots* slotsLeavingRows()
{
    static const std::vector<DensitySlots> table = [] {
        std::vector<DensitySlots> t(likDensitySlots(), likDensitySlots() + DIST_LAST_CODE + 1);
        g_normalArray = t[DIST_NORMAL].array;
        t[DIST_NORMAL].array = leavingEveryFifthRow;
        return t;
    }();
    return table.data();
}

// Weights and frequencies: each row evaluated at weight 1, its frequency weighting the
// sums, a row of frequency 0 (used, adding nothing) ending the kernel's run; workers of
// 300 rows a block, which the kernel takes in runs of at most 128. Then with rows the
// normal's array case leaves at every grid value, which the general path evaluates at
// that value alone.
TEST_F(KernelDensities, WeightedRowsWithFrequencies)
{
    std::string csv = "y,x1,w,f\n";
    const double weights[] = {1.0, 0.5, 2.0, 3.0, 1.5};
    for (int i = 0; i < 900; ++i) {
        const double x = (i % 37) / 9.0;
        const double noise = std::sin(1.7 * i) + 0.5 * std::cos(0.3 * i);
        const double y = i % 3 == 0 ? 6.0 - 1.5 * x + noise : 1.0 + 2.0 * x + 0.6 * noise;
        const int frequency = i % 97 == 50 ? 0 : 1 + i % 3;
        csv += std::to_string(y) + "," + std::to_string(x) + "," + std::to_string(weights[i % 5]) + "," +
               std::to_string(frequency) + "\n";
    }
    mh::DataSourceSpec spec = fittest::roles({"y"});
    spec.weight = "w";
    spec.frequency = "f";
    useData(csv, spec);
    threads.rowsPerBlock = 300;
    options.optimization = &optimization;
    ASSERT_NE(create(), nullptr);
    ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design("x1"), 2)), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    const DensityRequest r = requestOf(201, MISSING_DOT, MISSING_DOT);
    const Curves kernel = expectKernelMatchesGeneralPath(r);

    TaskKernels leaving = engTaskKernels();
    leaving.densitySlots = slotsLeavingRows;
    engSetTaskKernels(&leaving);
    const Curves withCells = curvesOf(plot(r), 2);
    engSetTaskKernels(nullptr);
    expectRelativelyClose(withCells.mixture, kernel.mixture, 1e-12, "mixture with cells left");
    ASSERT_EQ(withCells.components.size(), 2u);
    for (size_t k = 0; k < 2; ++k)
        expectRelativelyClose(withCells.components[k], kernel.components[k], 1e-12, "component with cells left");
}

// Counts with a point mass: the zero-inflated Poisson regression of the example counts,
// whose mass function the pass sums at the integers; and mixing probabilities on a
// covariate, each row's own.
TEST_F(KernelDensities, PointMassBesideCountsAndMixingOnACovariate)
{
    ASSERT_EQ(fitPoissonBesideAPointMass(exampleRows("zipcounts.csv", "count", "x"), "x1", 0.0), 0u);
    const Curves counts = expectKernelMatchesGeneralPath(requestOf(0, MISSING_DOT, MISSING_DOT));
    EXPECT_EQ(counts.massFunction, 1u);
    destroy();

    options.observationRule = 0;
    fitMixingOnACovariate();
    if (HasFailure()) return;
    expectKernelMatchesGeneralPath(requestOf(401, -4.0, 13.0));
}

// Binomial events of 3 to 8 trials: each row's mass function at the integers up to its
// own trials, past them out of that row's support;
// the curve is the average of the fitted mixture's binomial probabilities over the rows
// (Boost.Math's binomial distribution), the components' shares adding up to it.
TEST_F(KernelDensities, BinomialOfEachRowsTrials)
{
    std::string csv = "y,x1,t\n";
    std::vector<std::pair<int, int>> rows;
    for (int i = 0; i < 60; ++i) {
        const int t = 3 + i % 6;
        const int y = i % 3 == 0 ? (i / 3) % 2 : t - (i / 7) % 2 - (i % 5 == 0 ? 1 : 0);
        rows.emplace_back(y, t);
        csv += std::to_string(y) + ",0," + std::to_string(t) + "\n";
    }
    mh::DataSourceSpec spec = fittest::roles({"y"});
    spec.trials = "t";
    useData(csv, spec);
    options.optimization = &optimization;
    options.flags |= OPT_NO_STANDARDIZE;
    ASSERT_NE(create(), nullptr);
    ModelSpec m = modelSpec(u"b", DIST_BINOMIAL, design(""), 2);
    m.link = LINK_LOGIT;
    ASSERT_NE(add(m), nullptr);
    ASSERT_NE(finalize(), nullptr);
    ASSERT_EQ(instance->ops->fit(instance), 0u);
    DensityRequest r = requestOf(0, MISSING_DOT, MISSING_DOT);
    r.valueScale = 1.0;
    const Curves c = expectKernelMatchesGeneralPath(r);
    ASSERT_EQ(c.massFunction, 1u);
    ASSERT_EQ(c.grid.size(), 9u);  // 0 to 8

    double p[2] = {}, pi0 = 0.0;
    int means = 0;
    for (int32_t i = 0; i < parameterCount(); ++i) {
        const ParameterDescriptor& d = descriptors()[i];
        const double v = fitVector()->values[i];
        if (d.kind == PARM_MEAN && means < 2) p[means++] = 1.0 / (1.0 + std::exp(-v));
        if (d.kind == PARM_MIXING) pi0 = 1.0 / (1.0 + std::exp(-v));
    }
    ASSERT_EQ(means, 2);
    const double pi[2] = {pi0, 1.0 - pi0};
    std::vector<double> mixture(9, 0.0), first(9, 0.0);
    for (const auto& [y, t] : rows)
        for (int v = 0; v <= t; ++v)
            for (int k = 0; k < 2; ++k) {
                const double f = pi[k] * boost::math::pdf(boost::math::binomial_distribution<double>(t, p[k]), v);
                mixture[size_t(v)] += f;
                if (k == 0) first[size_t(v)] += f;
            }
    double total = 0.0;
    for (double f : mixture) total += f;
    for (size_t v = 0; v < 9; ++v) {
        EXPECT_NEAR(c.grid[v], double(v), 0.0);
        EXPECT_NEAR(c.mixture[v], mixture[v] / total, 1e-10) << v;
        EXPECT_NEAR(c.components[0][v], first[v] / total, 1e-10) << v;
        EXPECT_NEAR(c.components[0][v] + c.components[1][v], c.mixture[v], 1e-12) << v;
    }
}

}  // namespace
