// The Gibbs samplers and the conjugate mean draw.
//
// The mean draw runs on hand-made records of worker 0: the posterior it writes into the
// prior and the moments of its draws against the closed-form conjugate posteriors
// (Boost.Math's distributions), the prior term of a kept iteration, the link's domain.
//
// The chains run on instances over CSV data brought to the sampler the way the driver
// brings them (the fit set up for a Bayesian chain, then the Bayesian set-up), and are
// read back from the posterior sample store: the numbering of the stored rows; every
// row's log likelihood and the deviance sum against the closed-form mixture likelihood
// at the row's values (the initial row included); the conjugate normal chain against
// its normal-inverse-gamma posterior; two well-separated components found again; a
// failing pass or a user request in each phase, which ends the chain with its status
// and the store closed.
#include <gtest/gtest.h>

#include <boost/math/distributions/beta.hpp>
#include <boost/math/distributions/gamma.hpp>
#include <boost/math/distributions/inverse_gamma.hpp>
#include <boost/math/distributions/normal.hpp>
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bayes/bayes.h"
#include "engine/bayes_state.h"
#include "engine/mcmc_buffers.h"
#include "engine/models.h"
#include "engine/parameter_descriptor.h"
#include "engine/state.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "host/options.h"
#include "host/record_store.h"
#include "mcmc/mcmc.h"
#include "tables/tables.h"
#include "random/stream.h"
#include "tests/bayes/bayes_fixture.h"
#include "tests/bayes/progress_clock.h"
#include "tests/estimation/fit_fixture.h"

namespace {

constexpr double M = MISSING_DOT;
constexpr double kEpsilon = 1e-13;

// ---------------------------------------------------------------------------
// The conjugate mean draw.

// The posterior of one case: its mean, variance and excess kurtosis, and the prior's
// log density at x.
struct Reference {
    double mean, variance, kurtosisExcess;
    double (*priorLogDensity)(double a, double b, double sigma2, double x);
};

// Worker 0 of one component whose mean is parameter 0 and scale parameter 1.
class MeanDrawTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        tolerances.epsilon = kEpsilon;
        state->options.tolerances = &tolerances;
        state->options.bayes = &options;
        state->bayesState = &bayes;
        state->componentCount = 1;
        worker.state = state.get();
        worker.workspace = &ws;
        worker.mcmcSums = &sums;
        worker.components = 1;
        block.model = &model;
        block.meanOffset = 0;
        block.scaleOffset = 1;
        ws.parameters = parameters;
        ws.parameterCount = 2;
        ws.blocks = &block;
        ws.blockCount = 1;
        ws.parameterInfo = descriptors;
        descriptors[0] = ParameterDescriptor{0, 0, PARM_MEAN, 0, 1, 0, 1, 0, nullptr};
        descriptors[1] = ParameterDescriptor{0, -1, PARM_SCALE, 1, 0, 0, 0, 0, nullptr};
        sums.componentCounts = &count;
        sums.responseSums = &responseSum;
        sums.weightSums = &weightSum;
        sums.failureSums = &failureSum;
        sums.priors = priors;
        stream.seedValue = 9173;
        ASSERT_EQ(rngInitStream(&stream), 0);
        sums.stream = &stream;
        bayes.notKept = 1;
    }

    std::unique_ptr<EngineState> state = std::make_unique<EngineState>();
    ToleranceOptions tolerances{};
    BayesOptions options{};
    BayesState bayes{};
    ModelRecord model{};
    ComponentBlock block{};
    ThreadWorkspace ws{};
    ParameterDescriptor descriptors[2]{};
    McmcWorkerState sums{};
    WorkerContext worker{};
    RandomStream stream{};
    ParameterPrior priors[2]{};
    double parameters[2] = {0.0, 0.0};
    int64_t count = 0;
    double responseSum = 0.0, weightSum = 0.0, failureSum = 0.0;
};

double normalPrior(double a, double b, double, double x)
{
    return std::log(boost::math::pdf(boost::math::normal_distribution<>(a, std::sqrt(b)), x));
}
double conditionalNormalPrior(double a, double b, double sigma2, double x)
{
    return std::log(boost::math::pdf(boost::math::normal_distribution<>(a, std::sqrt(sigma2 / b)), x));
}
double gammaPrior(double a, double b, double, double x)
{
    return std::log(boost::math::pdf(boost::math::gamma_distribution<>(a, 1.0 / b), x));
}
double betaPrior(double a, double b, double, double x)
{
    return std::log(boost::math::pdf(boost::math::beta_distribution<>(a, b), x));
}
double inverseGammaPrior(double a, double b, double, double x)
{
    return std::log(boost::math::pdf(boost::math::inverse_gamma_distribution<>(a, b), x));
}

template <class Distribution>
Reference referenceOf(const Distribution& d, double (*prior)(double, double, double, double))
{
    return {boost::math::mean(d), boost::math::variance(d), boost::math::kurtosis_excess(d), prior};
}

// Every family's posterior: the prior (a, b), the sums of the allocated observations,
// and the closed-form posterior (for the normal ones, sigma^2 = 2).
TEST_F(MeanDrawTest, TheConjugatePosteriorOfEveryFamily)
{
    using namespace boost::math;
    constexpr double sigma2 = 2.0;
    struct Case {
        const char* what;
        uint32_t dist;
        bool conditional;
        double a, b;
        int64_t c;
        double R, W, F;
        Reference posterior;
    };
    // Normal, prior N(1, 4): variance 1/(1/4 + n/2), mean (R/2 + 1/4) variance, n = W,
    // the weight of the c observations (for a t, with the latent precisions). Conditional
    // prior N(1, 2/0.5): N((0.5 + R)/(n + 0.5), 2/(n + 0.5)). The Poisson's gamma and the
    // exponential's inverse gamma take W where the observations count.
    const double v10 = 1.0 / (0.25 + 10.0 / sigma2), v75 = 1.0 / (0.25 + 7.5 / sigma2);
    const Case cases[] = {
        {"normal, independent prior", DIST_NORMAL, false, 1.0, 4.0, 10, 25.0, 10.0, 0.0,
         referenceOf(normal_distribution<>((25.0 / sigma2 + 0.25) * v10, std::sqrt(v10)), normalPrior)},
        {"normal, weighted", DIST_NORMAL, false, 1.0, 4.0, 10, 25.0, 7.5, 0.0,
         referenceOf(normal_distribution<>((25.0 / sigma2 + 0.25) * v75, std::sqrt(v75)), normalPrior)},
        {"normal, no observation", DIST_NORMAL, false, 1.0, 4.0, 0, 0.0, 0.0, 0.0,
         referenceOf(normal_distribution<>(1.0, 2.0), normalPrior)},
        {"normal, conditional prior", DIST_NORMAL, true, 1.0, 0.5, 10, 25.0, 10.0, 0.0,
         referenceOf(normal_distribution<>(25.5 / 10.5, std::sqrt(sigma2 / 10.5)), conditionalNormalPrior)},
        {"normal, conditional prior, no observation", DIST_NORMAL, true, 1.0, 0.5, 0, 0.0, 0.0, 0.0,
         referenceOf(normal_distribution<>(1.0, std::sqrt(sigma2 / 0.5)), conditionalNormalPrior)},
        {"t, the latent precisions' weight", DIST_T, false, 1.0, 4.0, 10, 25.0, 7.5, 0.0,
         referenceOf(normal_distribution<>((25.0 / sigma2 + 0.25) * v75, std::sqrt(v75)), normalPrior)},
        {"Poisson", DIST_POISSON, false, 2.0, 0.5, 20, 63.0, 20.0, 0.0,
         referenceOf(gamma_distribution<>(65.0, 1.0 / 20.5), gammaPrior)},
        {"Poisson, weighted", DIST_POISSON, false, 2.0, 0.5, 20, 63.0, 15.0, 0.0,
         referenceOf(gamma_distribution<>(65.0, 1.0 / 15.5), gammaPrior)},
        {"binomial", DIST_BINOMIAL, false, 2.0, 3.0, 20, 14.0, 0.0, 6.0,
         referenceOf(beta_distribution<>(16.0, 9.0), betaPrior)},
        {"binary, no observation: the prior", DIST_BINARY, false, 2.0, 3.0, 0, 0.0, 0.0, 0.0,
         referenceOf(beta_distribution<>(2.0, 3.0), betaPrior)},
        {"exponential", DIST_EXPONENTIAL, false, 3.0, 2.0, 40, 80.0, 40.0, 0.0,
         referenceOf(inverse_gamma_distribution<>(43.0, 82.0), inverseGammaPrior)},
        {"exponential, weighted", DIST_EXPONENTIAL, false, 3.0, 2.0, 40, 80.0, 50.0, 0.0,
         referenceOf(inverse_gamma_distribution<>(53.0, 82.0), inverseGammaPrior)},
    };
    constexpr int kDraws = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        model.spec.dist = c.dist;
        model.spec.link = LINK_IDENTITY;
        model.hasScale = c.dist == DIST_NORMAL || c.dist == DIST_T;
        options.conditionalPrior = c.conditional ? 1 : 0;
        const int32_t code = c.dist == DIST_POISSON    ? DIST_GAMMA
                             : c.dist == DIST_BINOMIAL || c.dist == DIST_BINARY ? DIST_BETA
                             : c.dist == DIST_EXPONENTIAL ? DIST_INVERSE_GAMMA
                                                          : DIST_NORMAL;
        priors[0] = ParameterPrior{code, 1, c.a, c.b, M, M};
        count = c.c;
        responseSum = c.R;
        weightSum = c.W;
        failureSum = c.F;
        parameters[1] = sigma2;

        // A kept iteration: the prior's log density at the draw joins the log prior.
        bayes.notKept = 0;
        bayes.iterationLogPrior = -1.5;
        bayDrawConjugateMeans(&worker);
        const double reference = c.posterior.priorLogDensity(c.a, c.b, sigma2, parameters[0]);
        EXPECT_NEAR(bayes.iterationLogPrior, -1.5 + reference, 1e-9 * (1.0 + std::fabs(reference)));
        EXPECT_NEAR(priors[0].priorMean, c.posterior.mean, 1e-12 * std::fabs(c.posterior.mean));
        EXPECT_NEAR(priors[0].priorVariance, c.posterior.variance, 1e-12 * c.posterior.variance);
        // The prior's own parameters stay.
        EXPECT_EQ(priors[0].parameter1, c.a);
        EXPECT_EQ(priors[0].parameter2, c.b);

        // The draws' moments, within five standard errors.
        bayes.notKept = 1;
        const double logPrior = bayes.iterationLogPrior;
        double sum = 0.0, squares = 0.0;
        std::vector<double> draws;
        for (int i = 0; i < kDraws; ++i) {
            bayDrawConjugateMeans(&worker);
            draws.push_back(parameters[0]);
            sum += parameters[0];
        }
        const double mean = sum / kDraws;
        for (double v : draws) squares += (v - mean) * (v - mean);
        const double variance = squares / (kDraws - 1);
        EXPECT_NEAR(mean, c.posterior.mean, 5.0 * std::sqrt(c.posterior.variance / kDraws));
        EXPECT_NEAR(variance, c.posterior.variance,
                    5.0 * c.posterior.variance * std::sqrt((c.posterior.kurtosisExcess + 2.0) / kDraws));
        EXPECT_EQ(bayes.iterationLogPrior, logPrior);  // nothing added while not kept
    }
}

// A mean held on the linked scale is stored through the link, and the draw kept inside
// the link's domain: a Poisson mean of the log link whose gamma prior of shape 0.001
// mostly draws values below epsilon stores log(epsilon) for those.
TEST_F(MeanDrawTest, TheDrawStaysInTheLinksDomainAndIsStoredThroughIt)
{
    model.spec.dist = DIST_POISSON;
    model.spec.link = LINK_LOG;
    descriptors[0].dataScale = 0;
    priors[0] = ParameterPrior{DIST_GAMMA, 1, 0.001, 1.0, M, M};
    const double floor = std::log(kEpsilon);
    int atFloor = 0;
    for (int i = 0; i < 200; ++i) {
        bayDrawConjugateMeans(&worker);
        EXPECT_GE(parameters[0], floor);
        atFloor += parameters[0] == floor;
    }
    EXPECT_GT(atFloor, 100);
    EXPECT_LT(atFloor, 200);
}

// A mean of a distribution without a conjugate prior is left alone.
TEST_F(MeanDrawTest, AMeanWithoutAConjugatePriorIsLeftAsItIs)
{
    model.spec.dist = DIST_GAMMA;
    model.spec.link = LINK_LOG;
    parameters[0] = 0.75;
    priors[0] = ParameterPrior{DIST_NORMAL, 1, 0.0, 1.0, M, M};
    bayes.notKept = 0;
    bayes.iterationLogPrior = -2.0;
    bayDrawConjugateMeans(&worker);
    EXPECT_EQ(parameters[0], 0.75);
    EXPECT_EQ(bayes.iterationLogPrior, -2.0);
    EXPECT_TRUE(engIsMissing(priors[0].priorMean));
}

// ---------------------------------------------------------------------------
// The chains.

// Deterministic rows: y = 1 + 0.5 x + a wiggle, x = 0, 0.25, 0.5, ...
std::string regressionCsv(int n)
{
    std::string csv = "y,x\n";
    char line[96];
    for (int i = 0; i < n; ++i) {
        const double x = 0.25 * i;
        std::snprintf(line, sizeof line, "%.17g,%.17g\n", 1.0 + 0.5 * x + 0.6 * std::sin(1.7 * i), x);
        csv += line;
    }
    return csv;
}

std::string densityCsv(int n)
{
    std::string csv = "y,x\n";
    char line[96];
    for (int i = 0; i < n; ++i) {
        std::snprintf(line, sizeof line, "%.17g,%d\n", 3.0 + 1.3 * std::sin(2.3 * i) + (i % 3 == 0 ? 2.5 : 0.0), i);
        csv += line;
    }
    return csv;
}

// Two normal components far apart, drawn with a fixed seed: 40% N(-3, 1) and 60% N(4,
// 1) (density), or 40% y = -3 + x and 60% y = 4 - x (regression), x uniform on (0, 2).
std::string separatedCsv(int n, bool regression)
{
    std::mt19937_64 engine(20261217);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::string csv = "y,x\n";
    char line[96];
    for (int i = 0; i < n; ++i) {
        // A standard normal by Box and Muller.
        const double u1 = unit(engine), u2 = unit(engine);
        const double z = std::sqrt(-2.0 * std::log(1.0 - u1)) * std::cos(2.0 * std::numbers::pi * u2);
        const bool first = unit(engine) < 0.4;
        const double x = 2.0 * unit(engine);
        const double mean = regression ? (first ? -3.0 + x : 4.0 - x) : (first ? -3.0 : 4.0);
        std::snprintf(line, sizeof line, "%.17g,%.17g\n", mean + z, x);
        csv += line;
    }
    return csv;
}

// 24 counts, every third of them from 9 to 12, the others from 1 to 3.
std::string poissonCountsCsv()
{
    std::string csv = "y\n";
    for (int i = 0; i < 24; ++i) csv += std::to_string(i % 3 == 0 ? 9 + i % 4 : 1 + i % 3) + "\n";
    return csv;
}

struct CsvRow {
    double y, x;
};
std::vector<CsvRow> parseCsv(const std::string& csv)
{
    std::vector<CsvRow> rows;
    size_t at = csv.find('\n') + 1;
    while (at < csv.size()) {
        CsvRow r{};
        std::sscanf(csv.c_str() + at, "%lf,%lf", &r.y, &r.x);
        rows.push_back(r);
        at = csv.find('\n', at) + 1;
    }
    return rows;
}

enum class Sampler { Regression, Conjugate };

std::string nameOf(Sampler sampler)
{
    return sampler == Sampler::Conjugate ? "conjugate" : "regression";
}

class GibbsChainTest : public fittest::FitTest {
protected:
    void SetUp() override
    {
        FitTest::SetUp();
        bayes.iterations = 10;
        bayes.thinning = 1;
        bayes.mlPriorFactor = bayes.varianceFactor = MISSING_DOT;
        bayes.initialValues = INIT_DATA;
        options.bayes = &bayes;
        options.seed = 4321;
        options.flags = OPT_NO_STANDARDIZE;
        useWorkers(2);
    }
    void TearDown() override
    {
        engSetTaskKernels(nullptr);
        FitTest::TearDown();
    }

    // The instance over csv brought to the sampler: the regression of y on x (general
    // sampler) or the density of y (conjugate sampler) with K normal components.
    bool ready(Sampler sampler, const std::string& csv, int32_t K)
    {
        data = parseCsv(csv);
        regression = sampler == Sampler::Regression;
        if (!prepare(csv, fittest::roles({"y"}), DIST_NORMAL, regression ? "x" : "", K)) return false;
        if (progress) progress->attach(instance);
        const bool conjugate = state()->dataScaleMeans != 0;
        EXPECT_EQ(conjugate, !regression);
        if (conjugate == regression) return false;
        return engSetupFit(instance, FIT_SETUP_BAYES) == 0 && engSetupBayes(instance) == 0;
    }

    // The plain data of the sampler's model: the regression's or the density's, n rows.
    bool readyPlain(Sampler sampler, int n, int32_t K)
    {
        return ready(sampler, sampler == Sampler::Regression ? regressionCsv(n) : densityCsv(n), K);
    }

    // The instance over csv brought to the conjugate sampler: the density of y as two
    // Poisson components on the log link, their means held on the data scale.
    bool readyPoissonDensity(const std::string& csv)
    {
        if (!prepare(csv, fittest::roles({"y"}), DIST_POISSON, "", 2, 0, true, LINK_LOG)) return false;
        EXPECT_NE(state()->dataScaleMeans, 0);
        return state()->dataScaleMeans != 0 && engSetupFit(instance, FIT_SETUP_BAYES) == 0 &&
               engSetupBayes(instance) == 0;
    }

    // Destroys the instance, for the next case to make its own.
    void drop()
    {
        destroy();
        instance = nullptr;
    }

    Status sample(Sampler sampler)
    {
        return sampler == Sampler::Regression ? bayGibbsSample(instance) : bayGibbsSampleConjugate(instance);
    }

    BayesState* bayesState() const { return state()->bayesState; }

    std::vector<std::vector<double>> sampleRows() const { return baytest::sampleStoreRows(bayesState()); }
    bool storeClosed() const { return baytest::sampleStoreClosed(bayesState()); }

    // A row's values by component: means (intercept, slope), variances, mixing.
    struct Components {
        std::vector<double> intercept, slope, variance, mixing;
    };
    Components componentsOf(const std::vector<double>& row) const
    {
        const int32_t K = state()->componentCount;
        Components c{std::vector<double>(K, 0.0), std::vector<double>(K, 0.0), std::vector<double>(K, 0.0),
                     std::vector<double>(K, 0.0)};
        const ThreadWorkspace* ws = state()->workers[0]->workspace;
        double leading = 0.0;
        for (int32_t i = 0; i < ws->parameterCount; ++i) {
            const ParameterDescriptor& d = ws->parameterInfo[i];
            const double v = row[3 + static_cast<size_t>(d.number)];
            if (d.kind == PARM_MEAN) (d.blockIndex == 0 ? c.intercept : c.slope)[d.component] = v;
            else if (d.kind == PARM_SCALE) c.variance[d.component] = v;
            else {
                c.mixing[d.component] = v;
                leading += v;
            }
        }
        c.mixing[K - 1] = K == 1 ? 1.0 : 1.0 - leading;
        return c;
    }

    // The mixture's log likelihood of the data at a row's values.
    double logLikelihood(const std::vector<double>& row) const
    {
        const Components c = componentsOf(row);
        double total = 0.0;
        for (const CsvRow& r : data) {
            double density = 0.0;
            for (size_t k = 0; k < c.variance.size(); ++k) {
                const double mu = c.intercept[k] + c.slope[k] * r.x, s2 = c.variance[k];
                density += c.mixing[k] * std::exp(-0.5 * (r.y - mu) * (r.y - mu) / s2) / std::sqrt(2 * std::numbers::pi * s2);
            }
            total += std::log(density);
        }
        return total;
    }

    BayesOptions bayes{};
    std::vector<CsvRow> data;
    bool regression = true;
    progresstest::ChainProgressScript* progress = nullptr;  // attached by ready() when set
};

struct NumberingCase {
    const char* what;
    int32_t burnIn, iterations, thinning;
    uint8_t keepInitialValues;
    std::vector<double> stored;
};

// The iteration numbers of the stored rows, both samplers alike.
TEST_F(GibbsChainTest, TheStoredRowsAreNumberedByThePlan)
{
    const NumberingCase cases[] = {
        {"the initial values kept with no burn-in", 0, 3, 1, 1, {0, 1, 2, 3}},
        {"the initial values not kept after a burn-in", 2, 3, 1, 1, {3, 4, 5}},
        {"every iteration", 2, 4, 1, 0, {3, 4, 5, 6}},
        {"n = 10, t = 4: N = 9", 1, 10, 4, 0, {2, 6, 10}},
        {"n = 9, t = 3: N = 7", 0, 9, 3, 0, {1, 4, 7}},
    };
    for (const Sampler sampler : {Sampler::Regression, Sampler::Conjugate}) {
        for (const NumberingCase& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + nameOf(sampler));
            bayes.burnIn = c.burnIn;
            bayes.iterations = c.iterations;
            bayes.thinning = c.thinning;
            bayes.keepInitialValues = c.keepInitialValues;
            ASSERT_TRUE(readyPlain(sampler, 16, 2));
            ASSERT_EQ(sample(sampler), 0u);
            const auto rows = sampleRows();
            std::vector<double> numbers;
            for (const auto& row : rows) numbers.push_back(row[0]);
            EXPECT_EQ(numbers, c.stored);
            for (const auto& row : rows) {
                const bool initial = row[0] == 0.0;
                EXPECT_EQ(engIsMissing(row[1]), initial);
                EXPECT_EQ(engIsMissing(row[2]), initial);
            }
            EXPECT_TRUE(storeClosed());
            drop();
        }
    }
}

// With timing asked for, the chain adds its rows to the Timing table.
TEST_F(GibbsChainTest, TheChainsTimeTheirPhases)
{
    for (const Sampler sampler : {Sampler::Regression, Sampler::Conjugate}) {
        SCOPED_TRACE(nameOf(sampler));
        threads.timing = 1;
        bayes.burnIn = 2;
        ASSERT_TRUE(readyPlain(sampler, 16, 2));
        ASSERT_EQ(sample(sampler), 0u);
        ASSERT_NE(state()->timingTable, nullptr);
        const auto rows = mh::tableCells(state()->timingTable);
        for (const char* label : {"Bayes Setup", "Burnin Samples", "MCMC Samples"})
            EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [label](const auto& row) {
                return std::find(row.begin(), row.end(), label) != row.end();
            })) << label;
        drop();
    }
}

// The progress meter counts each phase against its own total: the burn-in, then the N
// sampling iterations of the chain plan (n = 30, t = 4: N = 29), on a clock that moves
// on 0.3 seconds at every reading, reporting every second.
TEST_F(GibbsChainTest, TheProgressMeterCountsEachPhaseAgainstItsTotal)
{
    for (const Sampler sampler : {Sampler::Regression, Sampler::Conjugate}) {
        SCOPED_TRACE(nameOf(sampler));
        progresstest::ChainProgressScript script;
        script.clock.tick = 300000;
        progress = &script;
        bayes.burnIn = 12;
        bayes.iterations = 30;
        bayes.thinning = 4;
        bayes.progressInterval = 1;
        ASSERT_TRUE(readyPlain(sampler, 16, 2));
        progress = nullptr;
        ASSERT_NE(bayesState()->progress, nullptr);
        script.swapTimer(state());
        EXPECT_EQ(sample(sampler), 0u);
        script.restoreTimer(state());
        progresstest::expectChainTotals(script.reports, 12, 29);
        drop();
    }
}

// Every stored row's log likelihood is the mixture's at the row's values (the pass of
// the iteration evaluated the values stored), and the deviance sum adds the objective
// at the initial values for the initial row: both against the closed form.
TEST_F(GibbsChainTest, EveryRowsLikelihoodAndTheDevianceSumAreTheMixturesAtTheRowsValues)
{
    for (const Sampler sampler : {Sampler::Regression, Sampler::Conjugate}) {
        for (const int32_t K : {1, 2}) {
            SCOPED_TRACE(nameOf(sampler) + ", K = " + std::to_string(K));
            bayes.burnIn = 0;
            bayes.iterations = 12;
            bayes.keepInitialValues = 1;
            ASSERT_TRUE(readyPlain(sampler, 20, K));
            // Earlier work leaves an objective behind: the initial row must not take it.
            state()->workers[0]->workspace->objective = 1234.5;
            ASSERT_EQ(sample(sampler), 0u);
            const auto rows = sampleRows();
            ASSERT_EQ(rows.size(), 13u);
            double deviance = -logLikelihood(rows[0]);
            for (size_t r = 1; r < rows.size(); ++r) {
                const double reference = logLikelihood(rows[r]);
                EXPECT_NEAR(rows[r][1], reference, 1e-9 * std::fabs(reference)) << r;
                deviance += -rows[r][1];
            }
            EXPECT_NEAR(bayesState()->devianceSum, deviance, 1e-9 * std::fabs(deviance));
            drop();
        }
    }
}

// A Poisson density mixture holds its means on the data scale through the chain and
// evaluates them through the log link: every row's log likelihood (the initial row's in
// the deviance sum) is the Poisson mixture's at the row's rates.
TEST_F(GibbsChainTest, APoissonDensityChainsRowsAreTheMixturesAtTheirRates)
{
    const std::string csv = poissonCountsCsv();
    std::vector<double> counts;
    for (size_t at = csv.find('\n') + 1; at < csv.size(); at = csv.find('\n', at) + 1)
        counts.push_back(std::atof(csv.c_str() + at));
    bayes.burnIn = 0;
    bayes.iterations = 8;
    bayes.keepInitialValues = 1;
    ASSERT_TRUE(readyPoissonDensity(csv));
    ASSERT_EQ(bayGibbsSampleConjugate(instance), 0u);
    const auto rows = sampleRows();
    ASSERT_EQ(rows.size(), 9u);
    const ThreadWorkspace* ws = state()->workers[0]->workspace;
    double deviance = 0.0;
    for (size_t r = 0; r < rows.size(); ++r) {
        double rate[2] = {0.0, 0.0}, mixing[2] = {0.0, 0.0};
        for (int32_t i = 0; i < ws->parameterCount; ++i) {
            const ParameterDescriptor& d = ws->parameterInfo[i];
            const double v = rows[r][3 + static_cast<size_t>(d.number)];
            if (d.kind == PARM_MEAN) rate[d.component] = v;
            else if (d.kind == PARM_MIXING) mixing[d.component] = v;
        }
        mixing[1] = 1.0 - mixing[0];
        double logLike = 0.0;
        for (const double y : counts) {
            double density = 0.0;
            for (int k = 0; k < 2; ++k)
                density += mixing[k] * std::exp(y * std::log(rate[k]) - rate[k] - std::lgamma(y + 1.0));
            logLike += std::log(density);
        }
        if (r > 0) {
            EXPECT_NEAR(rows[r][1], logLike, 1e-9 * std::fabs(logLike)) << r;
        }
        deviance -= logLike;
    }
    EXPECT_NEAR(bayesState()->devianceSum, deviance, 1e-9 * std::fabs(deviance));
}

// One normal component under the conditional prior N(mu0, sigma^2/kappa0) with the
// scale's inverse gamma (alpha0, beta0): the chain draws from the normal-inverse-gamma
// posterior, mu ~ t(2 alpha_n; mu_n, beta_n/(alpha_n kappa_n)) and sigma^2 ~ IG(alpha_n,
// beta_n), the draws of each iteration independent of the last.
TEST_F(GibbsChainTest, OneNormalComponentUnderTheConditionalPriorDrawsTheNormalInverseGammaPosterior)
{
    constexpr double mu0 = 2.0, kappa0 = 0.5, alpha0 = 3.0, beta0 = 2.0;
    PriorEntry meanPrior{DIST_NORMAL, 1, mu0, kappa0};
    PriorEntry scalePrior{DIST_INVERSE_GAMMA, 1, alpha0, beta0};
    bayes.conditionalPrior = 1;
    bayes.meanPriorCount = bayes.scalePriorCount = 1;
    bayes.meanPriors = &meanPrior;
    bayes.scalePriors = &scalePrior;
    bayes.burnIn = 10;
    bayes.iterations = 3000;
    const std::string csv = densityCsv(30);
    ASSERT_TRUE(ready(Sampler::Conjugate, csv, 1));
    ASSERT_EQ(sample(Sampler::Conjugate), 0u);

    double n = 0.0, sum = 0.0;
    for (const CsvRow& r : data) {
        n += 1.0;
        sum += r.y;
    }
    const double ybar = sum / n;
    double squares = 0.0;
    for (const CsvRow& r : data) squares += (r.y - ybar) * (r.y - ybar);
    const double kappaN = kappa0 + n, muN = (kappa0 * mu0 + n * ybar) / kappaN, alphaN = alpha0 + n / 2;
    const double betaN = beta0 + 0.5 * squares + kappa0 * n * (ybar - mu0) * (ybar - mu0) / (2 * kappaN);
    const double meanVariance = betaN / (kappaN * (alphaN - 1.0));
    const boost::math::inverse_gamma_distribution<> scalePosterior(alphaN, betaN);

    const auto rows = sampleRows();
    ASSERT_EQ(rows.size(), 3000u);
    std::vector<double> mus, sigmas;
    for (const auto& row : rows) {
        const Components c = componentsOf(row);
        mus.push_back(c.intercept[0]);
        sigmas.push_back(c.variance[0]);
    }
    const auto moments = [](const std::vector<double>& v) {
        double m = 0.0, s = 0.0;
        for (double x : v) m += x;
        m /= static_cast<double>(v.size());
        for (double x : v) s += (x - m) * (x - m);
        return std::pair<double, double>{m, s / static_cast<double>(v.size() - 1)};
    };
    const double N = static_cast<double>(rows.size());
    const auto [muMean, muVariance] = moments(mus);
    EXPECT_NEAR(muMean, muN, 5.0 * std::sqrt(meanVariance / N));
    EXPECT_NEAR(muVariance, meanVariance, 0.15 * meanVariance);
    const auto [sigmaMean, sigmaVariance] = moments(sigmas);
    EXPECT_NEAR(sigmaMean, boost::math::mean(scalePosterior), 5.0 * std::sqrt(boost::math::variance(scalePosterior) / N));
    EXPECT_NEAR(sigmaVariance, boost::math::variance(scalePosterior), 0.2 * boost::math::variance(scalePosterior));
    // The last draw's posterior went into the mean's prior record.
    const ParameterPrior& prior = state()->workers[0]->mcmcSums->priors[0];
    EXPECT_EQ(prior.parameter1, mu0);
    EXPECT_EQ(prior.parameter2, kappa0);
    EXPECT_NEAR(prior.priorMean, muN, 1e-9 * std::fabs(muN));
    // After the chain the means are on the linked scale again (identity here), unmarked.
    EXPECT_EQ(state()->workers[0]->workspace->parameterInfo[0].dataScale, 0);
    EXPECT_EQ(state()->workers[1]->workspace->blocks[0].dataScaleMean, 0);
}

// Two well-separated components are found again: each posterior mean (the components
// matched by the order of their intercepts) lies within three posterior standard
// deviations of the truth.
TEST_F(GibbsChainTest, TwoSeparatedComponentsAreFoundAgain)
{
    for (const Sampler sampler : {Sampler::Regression, Sampler::Conjugate}) {
        const bool regressionCase = sampler == Sampler::Regression;
        SCOPED_TRACE(regressionCase ? "regression" : "conjugate");
        bayes.burnIn = 100;
        bayes.iterations = 400;
        ASSERT_TRUE(ready(sampler, separatedCsv(200, regressionCase), 2));
        ASSERT_EQ(sample(sampler), 0u);
        const auto rows = sampleRows();
        ASSERT_EQ(rows.size(), 400u);
        // Per parameter (intercepts, slopes, mixing of the lower component first): draws.
        std::vector<std::vector<double>> draws(5);
        for (const auto& row : rows) {
            const Components c = componentsOf(row);
            const size_t low = c.intercept[0] <= c.intercept[1] ? 0 : 1, high = 1 - low;
            draws[0].push_back(c.intercept[low]);
            draws[1].push_back(c.intercept[high]);
            draws[2].push_back(c.slope[low]);
            draws[3].push_back(c.slope[high]);
            draws[4].push_back(c.mixing[low]);
        }
        const double truth[5] = {-3.0, 4.0, regressionCase ? 1.0 : 0.0, regressionCase ? -1.0 : 0.0, 0.4};
        for (size_t j = 0; j < 5; ++j) {
            if (!regressionCase && (j == 2 || j == 3)) continue;
            double m = 0.0, s = 0.0;
            for (double v : draws[j]) m += v;
            m /= static_cast<double>(draws[j].size());
            for (double v : draws[j]) s += (v - m) * (v - m);
            const double sd = std::sqrt(s / static_cast<double>(draws[j].size() - 1));
            EXPECT_GT(sd, 0.0) << j;
            EXPECT_NEAR(m, truth[j], 3.0 * sd) << j;
        }
        drop();
    }
}

// With the parameter index map the conjugate chain's rows follow the map: the same
// chain (the same seed) stores through the map what it stores by parameter number
// without it, a fixed position 0 and the mixing probabilities in the map's order.
TEST_F(GibbsChainTest, WithTheParameterIndexMapTheConjugateRowsFollowIt)
{
    bayes.burnIn = 3;
    bayes.iterations = 6;
    std::vector<std::vector<double>> plain;
    for (const uint8_t useMap : {0, 1}) {
        SCOPED_TRACE(int(useMap));
        bayes.useParameterMap = useMap;
        ASSERT_TRUE(ready(Sampler::Conjugate, densityCsv(16), 2));
        ASSERT_EQ(sample(Sampler::Conjugate), 0u);
        const auto rows = sampleRows();
        ASSERT_EQ(rows.size(), 6u);
        if (!useMap) {
            plain = rows;
        } else {
            const ParameterIndexMap* map = state()->parameterIndexMap;
            const BayesState* b = bayesState();
            ASSERT_NE(map, nullptr);
            const ThreadWorkspace* ws = state()->workers[0]->workspace;
            for (size_t r = 0; r < rows.size(); ++r) {
                ASSERT_EQ(rows[r].size(), 3u + static_cast<size_t>(map->count));
                std::vector<double> mixing;
                for (int32_t i = 0; i < ws->parameterCount; ++i)
                    if (ws->parameterInfo[i].kind == PARM_MIXING)
                        mixing.push_back(plain[r][3 + static_cast<size_t>(ws->parameterInfo[i].number)]);
                size_t nextMixing = 0;
                for (int32_t j = 0; j < 3; ++j) EXPECT_EQ(rows[r][static_cast<size_t>(j)], plain[r][static_cast<size_t>(j)]);
                for (int32_t j = 0; j < map->count; ++j) {
                    const int32_t e = b->columnMap ? b->columnMap[j] : j;
                    const double value = rows[r][3 + static_cast<size_t>(j)];
                    if (e < 0) EXPECT_EQ(value, 0.0) << j;
                    else if (b->mixingColumns && b->mixingColumns[j]) EXPECT_EQ(value, mixing[nextMixing++]) << j;
                    else EXPECT_EQ(value, plain[r][3 + static_cast<size_t>(e)]) << j;
                }
            }
        }
        drop();
    }
}

// ---------------------------------------------------------------------------
// Failures.

// The likelihood passes finished so far, the pass at which the kernel fails (or a user
// request is posted, after the pass before it), and the kernels that were installed.
int g_finished = 0;
int g_failAt = -1;
bool g_postRequest = false;
TaskKernels g_kernels{};
constexpr Status kKernelFailure = 0x8C7F5151u;

Status failingAugment(WorkerContext* w, const uint8_t* rows, int64_t count, int64_t bytes)
{
    if (!g_postRequest && w->task == TASK_MCMC_LIKELIHOOD && g_finished + 1 == g_failAt) return kKernelFailure;
    return g_kernels.augment(w, rows, count, bytes);
}
Status countingFinish(EngineInstance* instance)
{
    ++g_finished;
    if (g_postRequest && g_finished + 1 == g_failAt) instance->ops->postRequest(instance, MSG_USER_TERMINATE);
    return g_kernels.finishAugmentation(instance);
}

// Installs the engine's kernels with `augment` in place of the augmentation kernel and
// the counting finish, the pass at which the chain fails (or before which a request is
// posted) set and the count of finished passes cleared.
void scriptFailure(decltype(TaskKernels::augment) augment, int failAt, bool request)
{
    g_kernels = engTaskKernels();
    TaskKernels kernels = g_kernels;
    kernels.augment = augment;
    kernels.finishAugmentation = countingFinish;
    engSetTaskKernels(&kernels);
    g_finished = 0;
    g_failAt = failAt;
    g_postRequest = request;
}

// A pass that fails in each phase (the initial pass is pass 1, burn-in passes 2 .. b +
// 1, then the sampling passes), by the kernel or by a terminate request posted before
// it: the chain ends with the pass's status, the rows kept before it stored and the
// store closed. A request is the request's status, recorded and cleared by the task
// engine.
TEST_F(GibbsChainTest, AFailedPassEndsTheChainWithItsStatusAndTheStoreClosed)
{
    struct Case {
        const char* what;
        int failAt;
        bool request;
        size_t rowsStored;
    };
    // Burn-in 2, 5 sampling iterations.
    const Case cases[] = {
        {"the initial pass", 1, false, 0},   {"burn-in", 3, false, 0},  {"sampling", 6, false, 2},
        {"a request before burn-in", 2, true, 0}, {"a request in sampling", 7, true, 3},
    };
    for (const Sampler sampler : {Sampler::Regression, Sampler::Conjugate}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + ", " + nameOf(sampler));
            bayes.burnIn = 2;
            bayes.iterations = 5;
            ASSERT_TRUE(readyPlain(sampler, 16, 2));
            scriptFailure(failingAugment, c.failAt, c.request);

            const Status status = sample(sampler);
            engSetTaskKernels(nullptr);
            if (c.request) {
                EXPECT_EQ(status, MSG_USER_TERMINATE);
                EXPECT_EQ(state()->runStatus, MSG_USER_TERMINATE);
                EXPECT_EQ(state()->userRequest, 0u);
            } else {
                EXPECT_NE(status, 0u);
            }
            EXPECT_EQ(g_finished, c.failAt - 1);
            EXPECT_EQ(sampleRows().size(), c.rowsStored);
            EXPECT_TRUE(storeClosed());
            drop();
        }
    }
}

// The parameters of the latest likelihood pass, as a worker of the pass holds them (the
// worker that fails the pass takes them before it fails).
std::mutex g_passMutex;
std::vector<double> g_passParameters;

Status recordingFailingAugment(WorkerContext* w, const uint8_t* rows, int64_t count, int64_t bytes)
{
    if (w->task == TASK_MCMC_LIKELIHOOD) {
        const ThreadWorkspace* ws = w->workspace;
        const std::lock_guard<std::mutex> lock(g_passMutex);
        g_passParameters.assign(ws->parameters, ws->parameters + ws->parameterCount);
    }
    return failingAugment(w, rows, count, bytes);
}

// However the conjugate chain ends, its means go back from the data scale to the linked
// scale with their marks cleared on every worker: a Poisson density on the log link
// leaves the logs of the rates its last pass (the failed one) evaluated.
TEST_F(GibbsChainTest, AFailedConjugateChainPutsItsMeansBackOnTheLinkedScale)
{
    struct Case {
        const char* what;
        int failAt;  // the initial pass is pass 1; 0: nothing fails
    };
    // Burn-in 2, 5 sampling iterations.
    const Case cases[] = {{"the initial pass", 1}, {"burn-in", 3}, {"sampling", 6}, {"a complete chain", 0}};
    const std::string csv = poissonCountsCsv();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bayes.burnIn = 2;
        bayes.iterations = 5;
        ASSERT_TRUE(readyPoissonDensity(csv));
        scriptFailure(recordingFailingAugment, c.failAt, false);
        g_passParameters.clear();

        const Status status = bayGibbsSampleConjugate(instance);
        engSetTaskKernels(nullptr);
        EXPECT_EQ(status != 0, c.failAt > 0) << status;
        EXPECT_TRUE(storeClosed());
        const ThreadWorkspace* ws = state()->workers[0]->workspace;
        ASSERT_EQ(g_passParameters.size(), static_cast<size_t>(ws->parameterCount));
        int means = 0;
        for (int32_t i = 0; i < ws->parameterCount; ++i) {
            const ParameterDescriptor& d = ws->parameterInfo[i];
            if (d.kind != PARM_MEAN) continue;
            ++means;
            EXPECT_EQ(d.dataScale, 0) << i;
            // The rates of the last pass, failed or not (no draw follows it).
            const double rate = g_passParameters[static_cast<size_t>(d.number)];
            ASSERT_GT(rate, 0.0) << i;
            EXPECT_NEAR(ws->parameters[d.number], std::log(rate), 1e-12 * (1.0 + std::fabs(std::log(rate)))) << i;
        }
        EXPECT_EQ(means, 2);
        for (int32_t w = 0; w < state()->workerCount; ++w)
            for (int32_t k = 0; k < 2; ++k) EXPECT_EQ(state()->workers[w]->workspace->blocks[k].dataScaleMean, 0) << w;
        drop();
    }
}

// A request posted before the chain stops the objective pass of the initial row: the
// chain ends with it, nothing stored, the store closed.
TEST_F(GibbsChainTest, ARequestStopsTheInitialRowsObjectivePass)
{
    for (const Sampler sampler : {Sampler::Regression, Sampler::Conjugate}) {
        SCOPED_TRACE(nameOf(sampler));
        bayes.burnIn = 0;
        bayes.keepInitialValues = 1;
        ASSERT_TRUE(readyPlain(sampler, 16, 2));
        g_kernels = engTaskKernels();
        TaskKernels kernels = g_kernels;
        kernels.finishAugmentation = [](EngineInstance* in) {
            // After the conjugate sampler's first pass, before the objective pass.
            in->ops->postRequest(in, MSG_USER_TERMINATE);
            return g_kernels.finishAugmentation(in);
        };
        engSetTaskKernels(&kernels);
        if (sampler == Sampler::Regression) instance->ops->postRequest(instance, MSG_USER_TERMINATE);
        EXPECT_EQ(sample(sampler), MSG_USER_TERMINATE);
        engSetTaskKernels(nullptr);
        EXPECT_EQ(state()->runStatus, MSG_USER_TERMINATE);
        EXPECT_TRUE(sampleRows().empty());
        EXPECT_TRUE(storeClosed());
        drop();
    }
}

}  // namespace
