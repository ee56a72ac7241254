// The mixture log likelihood of one row and its posterior probabilities, for mixtures
// of normal components (x = 1, so each component's mean is its mean parameter), against
// the mixture density summed directly in long double.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/distributions.h"
#include "host/missing.h"
#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "likelihood/likelihood.h"
#include "mixture_fixture.h"

namespace {

using liktest::Layout;
using liktest::makeModel;
using liktest::Mixture;
using liktest::WorkerFixture;

// log(sum_k pi_k N(y; mu_k, sd_k)) summed directly in long double, whose exponent range
// holds densities that underflow a double.
long double directLogLikelihood(double y, const std::vector<double>& means, const std::vector<double>& sds,
                                const std::vector<double>& pi)
{
    long double sum = 0.0L;
    for (size_t k = 0; k < means.size(); ++k) {
        const long double z = (static_cast<long double>(y) - means[k]) / sds[k];
        sum += pi[k] * std::exp(-0.5L * z * z) / (std::sqrt(2.0L * 3.14159265358979323846264338327950288L) * sds[k]);
    }
    return std::log(sum);
}

TEST(ObservationLogLikelihood, ObjectiveMatchesTheDirectMixtureSum)
{
    struct Case {
        const char* name;
        double y;
        std::vector<double> means, sds, pi;
        double frequency;
    };
    const std::vector<Case> cases = {
        {"one component", 0.7, {0.2}, {1.3}, {1.0}, 1.0},
        {"one component, frequency 3", 0.7, {0.2}, {1.3}, {1.0}, 3.0},
        {"two components", 0.4, {-1.0, 1.5}, {0.8, 1.6}, {0.3, 0.7}, 1.0},
        {"two components, frequency 2", -2.0, {-1.0, 1.5}, {0.8, 1.6}, {0.6, 0.4}, 2.0},
        {"three components", 1.1, {-2.0, 0.5, 3.0}, {1.0, 0.5, 2.0}, {0.2, 0.5, 0.3}, 1.0},
        {"two components whose densities both underflow", 0.0, {40.0, 45.0}, {1.0, 1.0}, {0.5, 0.5}, 1.0},
        {"three components far apart", 0.0, {38.0, 41.0, -60.0}, {1.0, 0.9, 1.1}, {0.2, 0.3, 0.5}, 1.0},
        {"three components, second one largest", 5.0, {0.0, 5.0, 9.0}, {1.0, 1.0, 1.0}, {0.4, 0.2, 0.4}, 4.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixture m(c.means, c.sds, c.pi);
        m.y = c.y;
        m.frequency = c.frequency;
        ASSERT_EQ(m.run(), 0u);
        const double want = static_cast<double>(directLogLikelihood(c.y, c.means, c.sds, c.pi));
        const double tolerance = 1e-12 * std::max(1.0, std::fabs(want));
        EXPECT_NEAR(m.f.workspace.logLik, want, tolerance);
        EXPECT_NEAR(m.f.workspace.objective, -c.frequency * want, c.frequency * tolerance);
        EXPECT_NEAR(m.f.workspace.weightedLogLik, c.frequency * want, c.frequency * tolerance);
        if (m.K == 1) {
            EXPECT_DOUBLE_EQ(m.logDensity[0], c.frequency * want);
            EXPECT_DOUBLE_EQ(m.componentLogLik[0], c.frequency * want);
        } else {
            // The largest term is the reference of the relative weights; sigma sums them.
            double sum = 0.0;
            for (int32_t k = 0; k < m.K; ++k) {
                EXPECT_LE(m.logJoint[k], m.logJoint[m.f.workspace.maxComponent]);
                EXPECT_DOUBLE_EQ(m.componentLogLik[k], m.logDensity[k]);
                sum += m.relWeight[k];
            }
            EXPECT_EQ(m.relWeight[m.f.workspace.maxComponent], 1.0);
            EXPECT_DOUBLE_EQ(m.f.workspace.sigma, sum);
        }

        // A second row accumulates.
        ASSERT_EQ(m.run(), 0u);
        EXPECT_NEAR(m.f.workspace.objective, -2.0 * c.frequency * want, 2.0 * c.frequency * tolerance);
    }
}

// Equal terms: the lower index is the largest, both relative weights are 1, sigma 2.
// A zero prior probability counts as lg(0) = log(eps) - 1, not minus infinity.
TEST(ObservationLogLikelihood, TiesAndZeroMixingProbability)
{
    Mixture m({-1.0, 1.0}, {1.0, 1.0}, {0.5, 0.5});
    ASSERT_EQ(m.run(), 0u);
    EXPECT_EQ(m.f.workspace.maxComponent, 0);
    EXPECT_EQ(m.relWeight[0], 1.0);
    EXPECT_EQ(m.relWeight[1], 1.0);
    EXPECT_EQ(m.f.workspace.sigma, 2.0);
    EXPECT_NEAR(m.f.workspace.logLik, m.logJoint[0] + std::log(2.0), 1e-14);

    Mixture zero({0.0, 3.0}, {1.0, 1.0}, {0.0, 1.0});
    ASSERT_EQ(zero.run(), 0u);
    EXPECT_NEAR(zero.logJoint[0] - zero.logDensity[0], std::log(TOL_EPSILON) - 1.0, 1e-9);
}

// A row whose weight is missing or not positive is outside the fit: it adds nothing and
// leaves the accumulated sums as they were, in the objective and the sampling passes.
TEST(ObservationLogLikelihood, RowsWithoutAPositiveWeightAddNothing)
{
    Layout fromParameters;
    fromParameters.mixingFromParameters = true;
    for (const double weight : {0.0, -1.0, MISSING_DOT}) {
        for (const int32_t task : {TASK_OBJECTIVE, TASK_GRADIENT, TASK_MCMC_LIKELIHOOD}) {
            Mixture m({0.0, 2.0}, {1.0, 1.0}, {0.5, 0.5}, fromParameters);
            m.f.workspace.objective = 4.0;
            m.weight = weight;
            EXPECT_EQ(m.run(task), 0u);
            EXPECT_EQ(m.f.workspace.objective, 4.0);
            EXPECT_EQ(m.componentLogLik[0], 0.0);
            EXPECT_EQ(m.componentLogLik[1], 0.0);
            for (const double g : m.gradient) EXPECT_EQ(g, 0.0);
            EXPECT_EQ(likPosteriorProbabilities(&m.f.worker, nullptr), 0u);
            EXPECT_TRUE(engIsMissing(m.posterior[0]));
        }
    }
}

// Rows that cannot be evaluated fail with the status of the pass, the objective missing;
// the components evaluated before the failure keep their sums.
TEST(ObservationLogLikelihood, FailuresNameThePass)
{
    struct Case {
        const char* name;
        int32_t task;
        Status status;
    };
    const std::vector<Case> cases = {
        {"objective", TASK_OBJECTIVE, msgStatus(VARNIX_OBJ_FAILURE)},
        {"scoring", TASK_SCORE, msgStatus(VARNIX_NAN)},
        {"sampling", TASK_MCMC_LIKELIHOOD, msgStatus(VARNIX_NAN)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixture m({0.0, 1.0, 2.0}, {1.0, 1.0, 1.0}, {0.2, 0.3, 0.5});
        m.f.priorMixing[2] = MISSING_DOT;
        EXPECT_EQ(m.run(c.task), c.status);
        EXPECT_TRUE(engIsMissing(m.f.workspace.objective));
        EXPECT_TRUE(engIsMissing(m.componentLogLik[2]));
        EXPECT_DOUBLE_EQ(m.componentLogLik[0], m.logDensity[0]);

        Mixture frequencyMissing({0.0, 1.0}, {1.0, 1.0}, {0.5, 0.5});
        frequencyMissing.frequency = MISSING_DOT;
        EXPECT_EQ(frequencyMissing.run(c.task), c.status);
        EXPECT_TRUE(engIsMissing(frequencyMissing.f.workspace.weightedLogLik));
    }
    // A pass that only leaves the row's values changes the objective only on failure.
    Mixture scoring({0.0, 1.0}, {1.0, 1.0}, {0.5, 0.5});
    scoring.f.workspace.objective = 7.0;
    ASSERT_EQ(scoring.run(TASK_SCORE), 0u);
    EXPECT_EQ(scoring.f.workspace.objective, 7.0);
    EXPECT_TRUE(std::isfinite(scoring.f.workspace.logLik));
}

// A row that names its component counts that component alone: l = lg(pi_c) + log f_c,
// and its posterior is one-hot; a bound outside [0, K) leaves the row a mixture.
TEST(ObservationLogLikelihood, KnownComponent)
{
    const std::vector<double> means = {0.0, 1.0, 2.0}, sds = {1.0, 2.0, 1.0}, pi = {0.2, 0.3, 0.5};
    for (const double bound : {1.0, 1.7, 0.0, 2.0}) {
        SCOPED_TRACE(bound);
        Mixture m(means, sds, pi);
        m.f.state.componentVariable = &m.componentVariable;
        m.component = bound;
        m.y = 0.4;
        m.f.workspace.sigma = 9.0;
        ASSERT_EQ(likPosteriorProbabilities(&m.f.worker, nullptr), 0u);
        const int32_t c = static_cast<int32_t>(bound);
        const double z = (m.y - means[c]) / sds[c];
        const double want = std::log(pi[c]) - 0.5 * z * z - std::log(sds[c] * std::sqrt(2.0 * M_PI));
        EXPECT_NEAR(m.f.workspace.logLik, want, 1e-12);
        EXPECT_NEAR(m.componentLogLik[c], want, 1e-12);
        EXPECT_EQ(m.f.workspace.sigma, 9.0);
        for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(m.posterior[k], k == c ? 1.0 : 0.0);
    }
    for (const double bound : {-1.0, 3.0, 2147483647.0, MISSING_DOT}) {
        SCOPED_TRACE(bound);
        Mixture m(means, sds, pi);
        m.f.state.componentVariable = &m.componentVariable;
        m.component = bound;
        m.y = 0.4;
        ASSERT_EQ(m.run(), 0u);
        EXPECT_NEAR(m.f.workspace.logLik, static_cast<double>(directLogLikelihood(m.y, means, sds, pi)), 1e-12);
    }
}

// Posteriors pi_k f_k / sum_j pi_j f_j. Equal mixing and log densities one apart
// (y = 0, means 0 and sqrt 2, unit variances) give e^-1 / (e^-1 + e^-2) = 0.731 and
// 0.269; the other cases are checked against the long-double sum.
TEST(PosteriorProbabilities, MatchTheDirectRatio)
{
    Mixture apart({0.0, std::sqrt(2.0)}, {1.0, 1.0}, {0.5, 0.5});
    ASSERT_EQ(likPosteriorProbabilities(&apart.f.worker, nullptr), 0u);
    EXPECT_NEAR(apart.logJoint[0] - apart.logJoint[1], 1.0, 1e-14);
    EXPECT_NEAR(apart.posterior[0], 0.7310585786300049, 1e-14);
    EXPECT_NEAR(apart.posterior[1], 0.2689414213699951, 1e-14);

    struct Case {
        double y;
        std::vector<double> means, sds, pi;
    };
    const std::vector<Case> cases = {
        {0.3, {-1.0, 0.5, 2.0}, {1.0, 0.7, 1.5}, {0.3, 0.3, 0.4}},
        {0.0, {38.0, 41.0, -60.0}, {1.0, 0.9, 1.1}, {0.2, 0.3, 0.5}},
        {1.0, {0.0, 2.0, 1.0, 1.5}, {1.0, 1.0, 3.0, 0.2}, {0.1, 0.2, 0.3, 0.4}},
    };
    for (const Case& c : cases) {
        Mixture m(c.means, c.sds, c.pi);
        m.y = c.y;
        std::vector<double> out(c.means.size());
        ASSERT_EQ(likPosteriorProbabilities(&m.f.worker, out.data()), 0u);
        const long double total = directLogLikelihood(c.y, c.means, c.sds, c.pi);
        for (size_t k = 0; k < c.means.size(); ++k) {
            const long double own = directLogLikelihood(c.y, {c.means[k]}, {c.sds[k]}, {c.pi[k]});
            EXPECT_NEAR(out[k], static_cast<double>(std::exp(own - total)), 1e-12);
        }
    }

    // A row that cannot be evaluated has missing posteriors.
    Mixture missing({0.0, 1.0, 2.0}, {1.0, 1.0, 1.0}, {0.2, 0.3, 0.5});
    missing.y = MISSING_DOT;
    EXPECT_EQ(likPosteriorProbabilities(&missing.f.worker, nullptr), msgStatus(VARNIX_NAN));
    for (const double p : missing.posterior) EXPECT_TRUE(engIsMissing(p));
}

// The gradient of the objective against central differences of the objective, over
// every parameter: regression means, own or shared scales, mixing intercepts or a
// probability model of either link, a known component, the two cluster models (whose
// component densities depend on the mixing probabilities too), frequency and weight.
TEST(ObservationGradient, MatchesCentralDifferencesOfTheObjective)
{
    struct Case {
        const char* name;
        Layout layout;
        double y;
        std::vector<double> means, sds, pi;  // pi: mixing intercepts or parameters when taken from them
        double frequency = 1.0, weight = 1.0, component = 2147483647.0;
    };
    const Layout normal = liktest::layoutOf(DIST_NORMAL), logitModel = liktest::layoutOf(DIST_NORMAL, LINK_LOGIT),
                 probitModel = liktest::layoutOf(DIST_NORMAL, LINK_PROBIT),
                 generalizedModel = liktest::layoutOf(DIST_NORMAL, LINK_GENERALIZED_LOGIT), poisson = liktest::layoutOf(DIST_POISSON),
                 multinomial = liktest::layoutOf(DIST_MULTINOMIAL), gamma = liktest::layoutOf(DIST_GAMMA),
                 dirichlet = liktest::layoutOf(DIST_DIRICHLET_MULTINOMIAL),
                 binomialCluster = liktest::layoutOf(DIST_BINOMIAL_CLUSTER),
                 binomialClusterProbit = liktest::layoutOf(DIST_BINOMIAL_CLUSTER, LINK_PROBIT),
                 multinomialCluster = liktest::layoutOf(DIST_MULTINOMIAL_CLUSTER);
    Layout shared = normal;
    shared.sharedScale = true;
    const std::vector<Case> cases = {
        {"one normal component", normal, 0.7, {0.2}, {1.3}, {}},
        {"one normal component, frequency 3", normal, 0.7, {0.2}, {1.3}, {}, 3.0},
        {"two normals, intercept", normal, 0.4, {-1.0, 1.5}, {0.8, 1.6}, {0.3}},
        {"two normals, shared scale", shared, 0.4, {-1.0, 1.5}, {0.9, 0.9}, {-0.4}, 2.0},
        {"two normals, logit model", logitModel, -0.3, {-1.0, 1.5}, {0.8, 1.6}, {0.3, -0.5}},
        {"two normals, generalized logit model", generalizedModel, -0.3, {-1.0, 1.5}, {0.8, 1.6}, {0.3, -0.5}},
        {"two normals, probit model", probitModel, 0.9, {-1.0, 1.5}, {0.8, 1.6}, {0.2, 0.4}},
        {"three normals, logit model", logitModel, 0.6, {-2.0, 0.5, 3.0}, {1.0, 0.5, 2.0}, {0.1, 0.3, -0.2, 0.5}},
        {"three normals, intercepts", normal, 1.1, {-2.0, 0.5, 3.0}, {1.0, 0.5, 2.0}, {0.4, -0.3}, 2.0, 5.0},
        {"two Poisson, log link", poisson, 3.0, {0.2, 1.6}, {1.0, 1.0}, {0.1}},
        {"three Poisson, log link", poisson, 2.0, {0.0, 0.9, 2.2}, {1.0, 1.0, 1.0}, {0.5, -0.2}},
        {"two gammas, log link", gamma, 1.7, {0.1, 1.2}, {0.7, 1.4}, {-0.2}},
        {"two multinomials", multinomial, 0.0, {0.3, -0.6}, {1.0, 1.0}, {0.2}},
        {"two multinomials, known component 1", multinomial, 0.0, {0.3, -0.6}, {1.0, 1.0}, {0.2}, 2.0, 1.0, 1.0},
        {"two Dirichlet-multinomials", dirichlet, 0.0, {0.3, -0.6}, {1.2, 0.8}, {0.2}},
        {"one multinomial", multinomial, 0.0, {0.3}, {1.0}, {}, 2.0},
        {"two normals, known component 1", normal, 0.4, {-1.0, 1.5}, {0.8, 1.6}, {0.3}, 2.0, 1.0, 1.0},
        {"two normals, probit, known component 0", probitModel, 0.4, {-1.0, 1.5}, {0.8, 1.6}, {0.3, 0.2}, 1.0, 1.0, 0.0},
        {"three normals, known component 2", logitModel, 0.6, {-2.0, 0.5, 3.0}, {1.0, 0.5, 2.0}, {0.1, 0.3, -0.2, 0.5},
         1.0, 1.0, 2.0},
        {"binomial cluster", binomialCluster, 2.0, {0.3, 0.3}, {1.0, 1.0}, {0.4}},
        {"binomial cluster, weight 2, frequency 3", binomialCluster, 5.0, {-0.6, -0.6}, {1.0, 1.0}, {-0.3}, 3.0, 2.0},
        {"binomial cluster, probit model", binomialClusterProbit, 1.0, {0.2, 0.2}, {1.0, 1.0}, {0.1, -0.4}},
        {"multinomial cluster", multinomialCluster, 0.0, {-0.5, -0.5, -0.5}, {1.0, 1.0, 1.0}, {0.3, -0.2}},
        {"multinomial cluster, weight 2, frequency 3", multinomialCluster, 0.0, {0.4, 0.4, 0.4}, {1.0, 1.0, 1.0},
         {-0.5, 0.6}, 3.0, 2.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Mixture m(c.means, c.sds, c.layout.mixingFromParameters ? std::vector<double>(c.means.size(), 0.0) : c.pi,
                  c.layout);
        for (int32_t i = 0; i < m.mixingCount; ++i) m.f.parameters[m.mixingOffset + i] = c.pi[i];
        m.y = c.y;
        if (c.layout.responses > 1) {
            m.counts = {2.0, 0.0, 1.0};
            m.f.worker.response = m.counts.data();
        }
        m.frequency = c.frequency;
        m.weight = c.weight;
        m.component = c.component;
        m.f.state.componentVariable = &m.componentVariable;
        const std::vector<double> gradient = m.gradientAt();
        const auto columns = liktest::centralDifferences(m, 1e-6, [&m] { return std::vector<double>{m.objective()}; });
        for (int32_t i = 0; i < m.f.workspace.parameterCount; ++i) {
            SCOPED_TRACE(i);
            const double want = columns[i][0];
            EXPECT_NEAR(gradient[i], want, 1e-6 * std::max(1.0, std::fabs(want)));
        }
    }
}

// One normal model in the effect-level row mode, gradient and Hessian: the row holds,
// per effect, the design column of its level, and the column map gives the parameter
// (-1: not estimable). A level outside the design's columns fails the row; it never
// indexes the map.
TEST(ObservationGradient, EffectLevelRows)
{
    struct Case {
        const char* name;
        std::vector<double> levels;
        bool fails;
        std::vector<double> meanFactors;  // d(eta)/d(beta) of the three mean parameters
    };
    const std::vector<Case> cases = {
        {"levels in columns 0 and 2", {0.0, 2.0}, false, {1.0, 1.0, 0.0}},
        {"a level without a parameter", {1.0, 3.0}, false, {0.0, 0.0, 1.0}},
        {"a level past the columns", {0.0, 7.0}, true, {}},
        {"a negative level", {-1.0, 2.0}, true, {}},
        {"a missing level", {MISSING_DOT, 2.0}, true, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerFixture f(1, 4, 1);
        ModelRecord model = makeModel(DIST_NORMAL, LINK_IDENTITY);
        DesignInfo design{};
        design.responseCount = 1;
        design.effectCount = 2;
        design.columnCount = 4;
        int32_t columnMap[4] = {0, -1, 1, 2};
        model.spec.design = &design;
        model.columnMap = columnMap;
        model.meanParams = 3;
        model.hasScale = 1;
        model.currentComponents = 1;
        f.tolerances.logZero = TOL_LOG_ZERO;
        f.tolerances.optimizerTolerance = TOL_DEFAULT;
        f.state.modelsHead = &model;
        f.state.responseCount = 1;
        f.state.effectLevelRows = 1;
        std::vector<double> levels = c.levels, logDensity(1), componentLogLik(1), gradient(4), hessian(10), scales(3);
        double y = 0.9, frequency = 2.0;
        ComponentBlock& b = f.blocks[0];
        b.model = &model;
        b.worker = &f.worker;
        b.x = levels.data();
        b.meanParams = 3;
        b.scaleOffset = 3;
        b.scaleScratch = scales.data();
        f.worker.response = &y;
        f.worker.frequency = &frequency;
        f.workspace.logDensity = logDensity.data();
        f.workspace.componentLogLik = componentLogLik.data();
        f.workspace.gradient = gradient.data();
        f.workspace.hessian = hessian.data();
        f.workspace.hessianCapacity = 4;
        const double beta[3] = {0.2, -0.5, 0.4}, variance = 1.5;
        for (int32_t i = 0; i < 3; ++i) f.parameters[i] = beta[i];
        f.parameters[3] = variance;
        // Closed form: l = -(y - eta)^2 / (2 v) - log(2 pi v) / 2, times the frequency.
        double eta = 0.0;
        for (int32_t i = 0; i < 3; ++i) eta += c.meanFactors.empty() ? 0.0 : c.meanFactors[i] * beta[i];
        const double r = y - eta, v = variance;
        for (const int32_t task : {TASK_GRADIENT, TASK_HESSIAN}) {
            SCOPED_TRACE(task);
            f.worker.task = task;
            std::fill(gradient.begin(), gradient.end(), 0.0);
            std::fill(hessian.begin(), hessian.end(), 0.0);
            const Status failure = task == TASK_GRADIENT ? msgStatus(VARNIX_GRAD_FAILURE) : msgStatus(VARNIX_HESS_FAILURE);
            ASSERT_EQ(likObservationLogLikelihood(&f.worker), c.fails ? failure : 0u);
            if (c.fails) continue;
            const std::vector<double>& m = c.meanFactors;
            for (int32_t i = 0; i < 3; ++i) EXPECT_NEAR(gradient[i], -frequency * m[i] * r / v, 1e-12);
            EXPECT_NEAR(gradient[3], -frequency * (r * r / (2 * v * v) - 0.5 / v), 1e-12);
            if (task != TASK_HESSIAN) continue;
            for (int32_t i = 0; i < 3; ++i) {
                for (int32_t j = 0; j <= i; ++j)
                    EXPECT_NEAR(hessian[numPackedIndex(i, j)], frequency * m[i] * m[j] / v, 1e-12);
                EXPECT_NEAR(hessian[numPackedIndex(3, i)], frequency * m[i] * r / (v * v), 1e-12);
            }
            EXPECT_NEAR(hessian[numPackedIndex(3, 3)], frequency * (r * r / (v * v * v) - 0.5 / (v * v)), 1e-12);
        }
    }
}

}  // namespace
