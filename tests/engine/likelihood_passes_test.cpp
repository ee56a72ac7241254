// The objective and gradient passes of the task engine on the engine's own likelihood
// kernels, over rows stored by the data intake: a two-component normal regression, a
// three-component Poisson regression, two-component Poisson regressions on the identity
// and square-root links, a two-component gamma regression on the log and on the
// reciprocal link and a two-component binary regression on the probit link and on the
// cumulative probit code, and a mixture of two uniform components,
// and single normal, Poisson, gamma and probit regressions, with and without a
// weight variable, some with an offset variable (the log of an exposure), summed by
// four workers and by one (the Hessian pass as well), against a direct long-double
// evaluation of the mixture and its closed-form gradient; and the plain way of taking a pass's rows against the
// general one.
#include <gtest/gtest.h>

#include <boost/math/special_functions/digamma.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "engine/observations.h"
#include "engine/tasks.h"
#include "engine/worker_rows.h"
#include "engine/workers.h"
#include "likelihood/block_kernel.h"
#include "likelihood/links.h"
#include "numeric/sweep.h"
#include "tests/engine/engine_fixture.h"
#include "tests/support/mixture_rows.h"

namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// The rows of the pass cases. One worker and four add the rows' terms in different
// orders; the difference of two such sums of n terms grows like sqrt(n) rounding units
// of the absolute sum (a binary probit mixture's objective differs by 14 units here).
constexpr int64_t kPassRows = 2999;
const double kReorder = 2.0 * std::sqrt(static_cast<double>(kPassRows)) * kEps;

// The mixture's minus log-likelihood and its gradient, row by row in long double, with
// the absolute sums of the row terms that bound the rounding of any order of summation.
struct Reference {
    long double objective = 0.0L;
    long double objectiveMagnitude = 0.0L;
    std::vector<long double> gradient, gradientMagnitude;
};

struct Case {
    const char* name;
    uint32_t dist;
    uint32_t link;
    int32_t K;
    std::vector<double> theta;  // the fit's parameter order
    double power = 0.0;         // a power link's
};

// Two normal regressions: (b00, b01), (b10, b11), variances v0, v1, the mixing logit of
// component 0.
const Case kNormal{"normal", DIST_NORMAL, LINK_IDENTITY, 2, {1.0, 2.0, -1.0, -1.0, 1.0, 1.5, 0.3}};
// Three Poisson regressions with the log link: (b_k0, b_k1) for k = 0, 1, 2, then the
// generalized logits of components 0 and 1 against component 2.
const Case kPoisson{"poisson", DIST_POISSON, LINK_LOG, 3, {0.2, 0.3, 1.2, -0.4, 2.4, 0.1, 0.1, -0.2}};
// Two Poisson regressions with the identity link over the same counts: means 1.5 + 0.3x
// and 6 + x, positive for every x in (-1, 1), and the mixing logit of component 0.
const Case kPoissonIdentity{"poisson_identity", DIST_POISSON, LINK_IDENTITY, 2, {1.5, 0.3, 6.0, 1.0, 0.2}};
// Two gamma regressions with the log link: (b00, b01), (b10, b11), shapes phi0, phi1, the
// mixing logit of component 0.
const Case kGamma{"gamma", DIST_GAMMA, LINK_LOG, 2, {0.5, 0.3, 1.5, -0.4, 2.0, 3.5, 0.1}};
// The same on the reciprocal link, mu = 1 / eta, near the generating means: predictors
// 0.6 - 0.18x and 0.22 + 0.09x, positive for every x in (-1, 1).
const Case kGammaReciprocal{"gamma_reciprocal", DIST_GAMMA, LINK_RECIPROCAL, 2, {0.6, -0.18, 0.22, 0.09, 2.0, 3.5, 0.1}};
// Two binary regressions on the probit link near the generating ones: (b00, b01),
// (b10, b11), the mixing logit of component 0.
const Case kBinaryProbit{"binary_probit", DIST_BINARY, LINK_PROBIT, 2, {0.9, 1.8, -1.1, -0.9, 0.6}};
// The same on the cumulative probit code, which acts as the probit link.
const Case kBinaryCumulativeProbit{"binary_cumulative_probit", DIST_BINARY, LINK_CUMULATIVE_PROBIT, 2,
                                   {0.9, 1.8, -1.1, -0.9, 0.6}};
// Two Poisson regressions on the square-root link (the power link of power 0.5), mu =
// eta^2, near the identity case's means: predictors 1.22 + 0.06x and 2.45 + 0.2x.
const Case kPoissonSqrt{"poisson_sqrt", DIST_POISSON, LINK_POWER, 2, {1.22, 0.06, 2.45, 0.2, 0.2}, 0.5};
// Single regressions over the same rows: normal (b0, b1, the variance), Poisson on the log
// link, gamma on the log link (b0, b1, the shape), binary on the probit link.
const Case kNormalSingle{"normal_single", DIST_NORMAL, LINK_IDENTITY, 1, {0.4, 1.2, 2.5}};
const Case kPoissonSingle{"poisson_single", DIST_POISSON, LINK_LOG, 1, {1.2, -0.1}};
const Case kGammaSingle{"gamma_single", DIST_GAMMA, LINK_LOG, 1, {1.0, -0.1, 1.5}};
const Case kBinaryProbitSingle{"binary_probit_single", DIST_BINARY, LINK_PROBIT, 1, {0.1, 0.5}};

Reference reference(const Case& c, const mixrows::MixtureData& data)
{
    const int K = c.K;
    const size_t p = c.theta.size();
    std::vector<long double> t(c.theta.begin(), c.theta.end());
    Reference ref;
    ref.gradient.assign(p, 0.0L);
    ref.gradientMagnitude.assign(p, 0.0L);
    // Prior probabilities: logistic for two components, else the softmax against the last.
    std::vector<long double> pi(static_cast<size_t>(K));
    const size_t mixing = p - static_cast<size_t>(K - 1);
    long double denominator = 1.0L;
    for (int j = 0; j < K - 1; ++j) denominator += std::exp(t[mixing + static_cast<size_t>(j)]);
    for (int j = 0; j < K - 1; ++j) pi[static_cast<size_t>(j)] = std::exp(t[mixing + static_cast<size_t>(j)]) / denominator;
    pi[static_cast<size_t>(K - 1)] = 1.0L / denominator;

    std::vector<long double> logf(static_cast<size_t>(K)), score(static_cast<size_t>(K)), scaleScore(static_cast<size_t>(K));
    std::vector<long double> row(p);
    for (int64_t i = 0; i < data.count(); ++i) {
        const size_t at = static_cast<size_t>(i);
        const long double y = data.y[at], x = data.x[at], w = data.w.empty() ? 1.0L : data.w[at];
        const long double o = data.o.empty() ? 0.0L : data.o[at];
        for (int k = 0; k < K; ++k) {
            const long double eta = t[2 * static_cast<size_t>(k)] + t[2 * static_cast<size_t>(k) + 1] * x + o;
            if (c.dist == DIST_NORMAL) {
                // The weight divides the variance.
                const long double v = t[static_cast<size_t>(2 * K + k)] / w, e = y - eta;
                logf[static_cast<size_t>(k)] = -0.5L * std::log(2.0L * std::numbers::pi_v<long double> * v) - e * e / (2.0L * v);
                score[static_cast<size_t>(k)] = e / v;  // dlog f / deta
                scaleScore[static_cast<size_t>(k)] = (e * e / (2.0L * v * v) - 1.0L / (2.0L * v)) / w;
            } else if (c.dist == DIST_GAMMA) {
                // Shape s = phi w and mean mu, with the constant -log y; the score by eta
                // is s (y / mu - 1) / mu dmu/deta, with dmu/deta = mu on the log link and
                // -mu^2 on the reciprocal link.
                const bool log = c.link == LINK_LOG;
                const long double s = t[static_cast<size_t>(2 * K + k)] * w, mu = log ? std::exp(eta) : 1.0L / eta;
                const long double ratio = y / mu;
                logf[static_cast<size_t>(k)] = s * std::log(s * ratio) - s * ratio - std::lgamma(s) - std::log(y);
                score[static_cast<size_t>(k)] = log ? s * (ratio - 1.0L) : -s * (ratio - 1.0L) * mu;
                scaleScore[static_cast<size_t>(k)] = w * (std::log(s * ratio) - boost::math::digamma(s) - (ratio - 1.0L));
            } else if (c.dist == DIST_BINARY) {
                // The weight multiplies the log density; mu = Phi(eta), dmu/deta = phi(eta)
                // (the cumulative probit code as the probit link).
                const long double mu = 0.5L * std::erfc(-eta / std::sqrt(2.0L));
                const long double phi = std::exp(-0.5L * eta * eta) / std::sqrt(2.0L * std::numbers::pi_v<long double>);
                logf[static_cast<size_t>(k)] = w * std::log(y != 0.0L ? mu : 1.0L - mu);
                score[static_cast<size_t>(k)] = y != 0.0L ? w * phi / mu : -w * phi / (1.0L - mu);
            } else {
                // The weight multiplies the log density; on the identity link the score
                // by eta is that by mu, on the power link p that by mu times
                // dmu/deta = mu / (p eta).
                const bool identity = c.link == LINK_IDENTITY, power = c.link == LINK_POWER;
                const long double mu = identity ? eta : power ? std::pow(eta, 1.0L / c.power) : std::exp(eta);
                logf[static_cast<size_t>(k)] = w * (y * (c.link == LINK_LOG ? eta : std::log(mu)) - mu - std::lgamma(y + 1.0L));
                score[static_cast<size_t>(k)] = identity ? w * (y / mu - 1.0L)
                                                : power  ? w * (y / mu - 1.0L) * mu / (c.power * eta)
                                                         : w * (y - mu);
            }
        }
        long double sum = 0.0L;
        for (int k = 0; k < K; ++k) sum += pi[static_cast<size_t>(k)] * std::exp(logf[static_cast<size_t>(k)]);
        const long double l = std::log(sum);
        ref.objective -= l;
        ref.objectiveMagnitude += std::fabs(l);
        std::fill(row.begin(), row.end(), 0.0L);
        for (int k = 0; k < K; ++k) {
            const size_t u = static_cast<size_t>(k);
            const long double post = pi[u] * std::exp(logf[u]) / sum;
            row[2 * u] = -post * score[u];
            row[2 * u + 1] = -post * score[u] * x;
            if (c.dist != DIST_POISSON && c.dist != DIST_BINARY) row[static_cast<size_t>(2 * K) + u] = -post * scaleScore[u];
            if (k < K - 1) row[mixing + u] = -(post - pi[u]);
        }
        for (size_t j = 0; j < p; ++j) {
            ref.gradient[j] += row[j];
            ref.gradientMagnitude[j] += std::fabs(row[j]);
        }
    }
    return ref;
}

class LikelihoodPassTest : public enginetest::EngineTest {
protected:
    void TearDown() override
    {
        for (EngineInstance*& made : instances)
            if (made) engDestroyInstance(&made);
        if (mixtureSource) mh::closeDataSource(mixtureSource);
        std::remove(mixturePath.c_str());
        engSetTaskKernels(nullptr);  // the engine's own table again, whatever a test installed
        EngineTest::TearDown();
    }

    void useData(const mixrows::MixtureData& data)
    {
        mixturePath = enginetest::writeCsv("mixture.csv", "");
        mixrows::writeCsv(data, mixturePath);
        mixtureSource = mixrows::openSource(mixturePath, !data.w.empty());
        ASSERT_NE(mixtureSource, nullptr);
        offset = data.o.empty() ? nullptr : "o";
    }

    // An instance of the case over the data with `workers` workers; its FitVector set to
    // the case's parameters.
    FitVector* load(const Case& c, int32_t workers, int64_t blockRows)
    {
        EngineInstance* made = nullptr;
        FitVector* fit =
            mixrows::loadMixture(&made, mixtureSource, parent, workers, blockRows, c.dist, c.link, c.K, nullptr, LINK_LOGIT, offset,
                                 c.power);
        instances.push_back(made);
        if (!fit) return nullptr;
        EXPECT_EQ(fit->parameterCount, static_cast<int32_t>(c.theta.size()));
        std::copy(c.theta.begin(), c.theta.end(), fit->values);
        last = made;
        return fit;
    }

    std::vector<EngineInstance*> instances;
    EngineInstance* last = nullptr;
    DataSource* mixtureSource = nullptr;
    std::string mixturePath;
    const char* offset = nullptr;  // the regression's offset variable, when the data have one
};

// The case's data set of n rows, with weights from 0.5 to 2 when weighted and offsets,
// log exposures log(0.5) to log(2.1), with `offsets`.
mixrows::MixtureData caseData(const Case& c, int64_t n, bool weighted, bool offsets = false)
{
    mixrows::MixtureData data = c.dist == DIST_NORMAL  ? mixrows::makeNormalMixture(n)
                                : c.dist == DIST_GAMMA ? mixrows::makeGammaMixture(n)
                                : c.dist == DIST_BINARY ? mixrows::makeProbitMixture(n)
                                                       : mixrows::makePoissonMixture(n);
    if (weighted)
        for (int64_t i = 0; i < n; ++i) data.w.push_back(0.5 + 0.25 * static_cast<double>(i % 7));
    if (offsets)
        for (int64_t i = 0; i < n; ++i) data.o.push_back(std::log(0.5 + 0.4 * static_cast<double>(i % 5)));
    return data;
}

struct PassCase {
    Case model;
    bool weighted;
    bool offsets = false;  // the regression has an offset variable
};

void PrintTo(const PassCase& c, std::ostream* out)
{
    *out << c.model.name << (c.weighted ? " weighted" : "") << (c.offsets ? " offsets" : "");
}

std::string passCaseName(const ::testing::TestParamInfo<PassCase>& info)
{
    return std::string(info.param.model.name) + (info.param.weighted ? "_weighted" : "") +
           (info.param.offsets ? "_offsets" : "");
}

// A pass that leaves out the per-pass preparation runs every row the general way.
void noPreparation(WorkerContext*) {}

class PassCases : public LikelihoodPassTest, public ::testing::WithParamInterface<PassCase> {
protected:
    // The case's data set of n rows behind the data source; the reference sums over it.
    Reference useCase(int64_t n)
    {
        const mixrows::MixtureData data = caseData(GetParam().model, n, GetParam().weighted, GetParam().offsets);
        useData(data);
        return reference(GetParam().model, data);
    }
};

TEST_P(PassCases, FourWorkersSumToOneWorkerAndToTheDirectMixture)
{
    const Case& c = GetParam().model;
    const Reference ref = useCase(kPassRows);
    FitVector* four = load(c, 4, 37);
    ASSERT_NE(four, nullptr);
    EngineInstance* fourInstance = last;
    FitVector* one = load(c, 1, 0);
    ASSERT_NE(one, nullptr);
    EngineInstance* oneInstance = last;
    const size_t p = c.theta.size();

    for (uint32_t kind : {TASK_OBJECTIVE, TASK_GRADIENT}) {
        SCOPED_TRACE(kind);
        ASSERT_EQ(engRunTask(fourInstance, kind), 0u);
        ASSERT_EQ(engRunTask(oneInstance, kind), 0u);
        const double magnitude = static_cast<double>(ref.objectiveMagnitude);
        EXPECT_NEAR(four->objective, one->objective, kReorder * magnitude);
        EXPECT_NEAR(one->objective, static_cast<double>(ref.objective), 1e-12 * magnitude);
        if (kind == TASK_OBJECTIVE) continue;
        for (size_t j = 0; j < p; ++j) {
            SCOPED_TRACE(j);
            const double scale = static_cast<double>(ref.gradientMagnitude[j]);
            EXPECT_NEAR(four->gradient[j], one->gradient[j], kReorder * scale);
            EXPECT_NEAR(one->gradient[j], static_cast<double>(ref.gradient[j]), 1e-11 * scale);
        }
    }
    // The Hessian pass: the two objectives and the two packed matrices alike.
    ASSERT_EQ(engRunTask(fourInstance, TASK_HESSIAN), 0u);
    ASSERT_EQ(engRunTask(oneInstance, TASK_HESSIAN), 0u);
    EXPECT_NEAR(four->objective, one->objective, kReorder * static_cast<double>(ref.objectiveMagnitude));
    EXPECT_GT(one->hessian[0], 0.0);  // the first intercept's curvature
    for (int64_t e = 0; e < numPackedSize(static_cast<int64_t>(p)); ++e)
        EXPECT_NEAR(four->hessian[e], one->hessian[e], 1e-12 * (1.0 + std::fabs(one->hessian[e]))) << e;
    for (int32_t i = 0; i < fourInstance->state->workerCount; ++i) {
        const WorkerContext* w = fourInstance->state->workers[i];
        EXPECT_GT(w->rowsStored, 37);  // every worker read several blocks
        EXPECT_NE(w->runRows, nullptr);  // and took them in runs
        EXPECT_EQ(w->rowOrdinal, w->rowsStored);
        EXPECT_EQ(w->workspace->passPrepared, 0);  // what the pass fixed ended with it
    }
    EXPECT_EQ(fourInstance->state->failedEvaluations, 0);
}

TEST_P(PassCases, PlainRowsGiveWhatTheGeneralPathGives)
{
    const Case& c = GetParam().model;
    const Reference ref = useCase(1001);
    FitVector* fit = load(c, 2, 50);
    ASSERT_NE(fit, nullptr);
    EngineInstance* instance = last;
    const size_t p = c.theta.size();
    ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
    EXPECT_NE(instance->state->workers[0]->workspace->plainRows, 0);  // the rows were taken the plain way
    const double plainObjective = fit->objective;
    const std::vector<double> plainGradient(fit->gradient, fit->gradient + p);

    TaskKernels kernels = engTaskKernels();
    kernels.preparePass = noPreparation;
    engSetTaskKernels(&kernels);
    ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
    EXPECT_NEAR(plainObjective, fit->objective, 8 * kEps * static_cast<double>(ref.objectiveMagnitude));
    for (size_t j = 0; j < p; ++j)
        EXPECT_NEAR(plainGradient[j], fit->gradient[j], 8 * kEps * static_cast<double>(ref.gradientMagnitude[j])) << j;
}

// The workers keep their rows packed for the runs while the stored rows and the fit's
// shape last: a pass of another kind between two gradient passes leaves them, so does a
// reset for the next fit that keeps the stored rows, and opening a worker's rows afresh
// drops them; every pass gives the same sums.
TEST_F(LikelihoodPassTest, PackedRowsLastWhileTheStoredRowsDo)
{
    const mixrows::MixtureData data = caseData(kNormal, 601, false);
    useData(data);
    FitVector* fit = load(kNormal, 2, 37);
    ASSERT_NE(fit, nullptr);
    EngineInstance* instance = last;
    EngineState* state = instance->state;
    const size_t p = kNormal.theta.size();
    const auto gradientPass = [&] {
        std::copy(kNormal.theta.begin(), kNormal.theta.end(), fit->values);
        EXPECT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
        std::vector<double> sums(fit->gradient, fit->gradient + p);
        sums.push_back(fit->objective);
        for (int32_t i = 0; i < state->workerCount; ++i) {
            EXPECT_NE(state->workers[i]->runRows, nullptr) << i;
            EXPECT_EQ(state->workers[i]->rowOrdinal, state->workers[i]->rowsStored) << i;
        }
        return sums;
    };
    const std::vector<double> first = gradientPass();
    const WorkerRunRows* packed = state->workers[1]->runRows;
    ASSERT_EQ(engRunTask(instance, TASK_HESSIAN), 0u);
    EXPECT_EQ(gradientPass(), first);
    EXPECT_EQ(state->workers[1]->runRows, packed);  // kept, not packed again

    // A reset for the next fit that keeps the stored rows: the workers' pools go, but the
    // packed rows stay in a pool of their own, and the next passes take them as they are.
    ASSERT_EQ(engResetWorkers(state, 0), 0u);
    ASSERT_EQ(engLayoutWorkerRows(state), 0u);
    for (int32_t i = 0; i < state->workerCount; ++i) {
        WorkerContext* w = state->workers[i];
        EXPECT_NE(w->runRows, nullptr);
        ASSERT_EQ(engPrepareWorkerWorkspace(state, w, static_cast<int32_t>(p)), 0u);
        ASSERT_EQ(engBuildComponentBlocks(w), 0u);
    }
    EXPECT_EQ(gradientPass(), first);
    EXPECT_EQ(state->workers[1]->runRows, packed);

    WorkerContext* w = state->workers[0];
    ASSERT_EQ(engOpenWorkerRows(state, w, w->rowQuota, w->blockRows), 0u);
    EXPECT_EQ(w->runRows, nullptr);
}

// Rows that end a run over packed rows (a weight that takes the variance below the
// smallest one) are read back from the store, two of them in one block and one in the
// last, and evaluated the general way: the pass gives what evaluating every row the
// general way gives.
TEST_F(LikelihoodPassTest, RowsThatEndARunAreReadFromTheStore)
{
    mixrows::MixtureData data = caseData(kNormal, 701, true);
    // The scale of the sums' rounding: the ordinary rows' magnitudes; the four rows enter
    // both passes the general way, so their terms add at most their own size.
    const Reference ref = reference(kNormal, data);
    for (const size_t at : {5, 6, 300, 700}) data.w[at] = 1.0e13;
    useData(data);
    FitVector* fit = load(kNormal, 2, 37);
    ASSERT_NE(fit, nullptr);
    EngineInstance* instance = last;
    const size_t p = kNormal.theta.size();
    ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
    for (int32_t i = 0; i < instance->state->workerCount; ++i) {
        const WorkerContext* w = instance->state->workers[i];
        EXPECT_NE(w->runRows, nullptr);
        EXPECT_EQ(w->rowOrdinal, w->rowsStored);
    }
    const double packedObjective = fit->objective;
    const std::vector<double> packedGradient(fit->gradient, fit->gradient + p);

    TaskKernels kernels = engTaskKernels();
    kernels.preparePass = noPreparation;
    engSetTaskKernels(&kernels);
    const Status general = engRunTask(instance, TASK_GRADIENT);
    engSetTaskKernels(nullptr);
    ASSERT_EQ(general, 0u);
    const auto scale = [](long double magnitude, double value) { return static_cast<double>(magnitude) + std::fabs(value); };
    EXPECT_NEAR(packedObjective, fit->objective, 8 * kEps * scale(ref.objectiveMagnitude, fit->objective));
    for (size_t j = 0; j < p; ++j)
        EXPECT_NEAR(packedGradient[j], fit->gradient[j], 8 * kEps * scale(ref.gradientMagnitude[j], fit->gradient[j])) << j;
}

// What the passes asked of the table's row kernel, summed over the workers: its planner,
// the plans it made, the plans moved onto packed rows and the rows the kernel took.
std::atomic<int64_t> g_plansAsked{0}, g_plansMade{0}, g_plansMoved{0}, g_kernelRows{0};
TaskRunPlanner g_ownPlanner = nullptr;
TaskRunKernel g_ownRunRows = nullptr;
TaskPlanMove g_ownMovePlan = nullptr;

bool countedPlanner(WorkerContext* worker, int64_t width, void* plan)
{
    ++g_plansAsked;
    const bool made = g_ownPlanner(worker, width, plan);
    if (made) ++g_plansMade;
    return made;
}

int64_t countedRunRows(WorkerContext* worker, const void* plan, const uint8_t* rows, int64_t count)
{
    const int64_t taken = g_ownRunRows(worker, plan, rows, count);
    g_kernelRows += taken;
    return taken;
}

void countedMovePlan(const LikRunPacking& packing, void* plan)
{
    ++g_plansMoved;
    g_ownMovePlan(packing, plan);
}

// A likelihood pass asks the row kernel's planner once per worker; each worker moves its
// plan onto its packed rows, the kernel takes (nearly) every row, and the pass gives the
// sums of the direct mixture. The fixture puts the engine's own table back, also after a
// failed assertion.
TEST_F(LikelihoodPassTest, TheRowKernelPlansOncePerWorkerAndTakesTheRows)
{
    const mixrows::MixtureData data = caseData(kNormal, 1001, false);
    const Reference ref = reference(kNormal, data);
    useData(data);
    FitVector* fit = load(kNormal, 2, 50);
    ASSERT_NE(fit, nullptr);
    EngineInstance* instance = last;
    const EngineState* state = instance->state;
    const size_t p = kNormal.theta.size();
    engSetTaskKernels(nullptr);
    const TaskKernels own = engTaskKernels();
    g_ownPlanner = own.planRuns;
    g_ownRunRows = own.runRows;
    g_ownMovePlan = own.movePlan;
    TaskKernels counted = own;
    counted.planRuns = countedPlanner;
    counted.runRows = countedRunRows;
    counted.packPlan = own.packPlan;
    counted.movePlan = countedMovePlan;
    engSetTaskKernels(&counted);
    g_plansAsked = g_plansMade = g_plansMoved = g_kernelRows = 0;
    ASSERT_EQ(engRunTask(instance, TASK_GRADIENT), 0u);
    EXPECT_EQ(g_plansAsked, state->workerCount);
    EXPECT_EQ(g_plansMade, state->workerCount);
    EXPECT_EQ(g_plansMoved, state->workerCount);
    EXPECT_GT(g_kernelRows, 900);
    for (int32_t i = 0; i < state->workerCount; ++i) {
        EXPECT_NE(state->workers[i]->runRows, nullptr) << i;  // packed
        EXPECT_EQ(state->workers[i]->rowOrdinal, state->workers[i]->rowsStored) << i;
    }
    EXPECT_NEAR(fit->objective, static_cast<double>(ref.objective), 1e-12 * static_cast<double>(ref.objectiveMagnitude));
    for (size_t j = 0; j < p; ++j)
        EXPECT_NEAR(fit->gradient[j], static_cast<double>(ref.gradient[j]),
                    1e-11 * static_cast<double>(ref.gradientMagnitude[j]))
            << j;
}

// A mixture of two uniform components over the normal mixture's rows, weighted, the
// bounds of its statement [A, B] one unit beyond the smallest and largest response (so
// that every row is inside them, as they were marked when stored): four workers and one
// take every row and give the closed forms, the objective n lg(B - A) whatever
// the mixing logit, and its derivatives in the logit, 0.
TEST_F(LikelihoodPassTest, UniformMixtureGivesTheClosedForm)
{
    const mixrows::MixtureData data = caseData(kNormal, kPassRows, true);
    useData(data);
    const double lower = *std::min_element(data.y.begin(), data.y.end()) - 1.0;
    const double upper = *std::max_element(data.y.begin(), data.y.end()) + 1.0;
    const long double objective = kPassRows * std::log(static_cast<long double>(upper) - lower);
    std::vector<double> objectives;
    for (const int32_t workers : {1, 4}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        EngineInstance* made = nullptr;
        FitVector* fit = mixrows::loadMixture(&made, mixtureSource, parent, workers, workers == 1 ? 0 : 37, DIST_UNIFORM,
                                              LINK_IDENTITY, 2);
        instances.push_back(made);
        ASSERT_NE(fit, nullptr);
        ASSERT_EQ(fit->parameterCount, 1);  // the mixing logit alone
        for (ModelRecord* m = made->state->modelsHead; m; m = m->next) {
            m->spec.uniformLower = lower;
            m->spec.uniformUpper = upper;
        }
        fit->values[0] = 0.4;
        for (const uint32_t kind : {TASK_OBJECTIVE, TASK_GRADIENT, TASK_HESSIAN}) {
            SCOPED_TRACE(kind);
            ASSERT_EQ(engRunTask(made, kind), 0u);
            EXPECT_NEAR(fit->objective, static_cast<double>(objective), 1e-12 * static_cast<double>(objective));
            if (kind != TASK_OBJECTIVE) {
                EXPECT_NEAR(fit->gradient[0], 0.0, 1e-12 * kPassRows);
            }
            if (kind == TASK_HESSIAN) {
                EXPECT_NEAR(fit->hessian[0], 0.0, 1e-12 * kPassRows);
            }
        }
        objectives.push_back(fit->objective);
        for (int32_t i = 0; i < made->state->workerCount; ++i) {
            const WorkerContext* w = made->state->workers[i];
            EXPECT_EQ(w->rowOrdinal, w->rowsStored);
        }
        EXPECT_EQ(made->state->failedEvaluations, 0);
    }
    EXPECT_NEAR(objectives[0], objectives[1], kReorder * static_cast<double>(objective));
}

INSTANTIATE_TEST_SUITE_P(Mixtures, PassCases,
                         ::testing::Values(PassCase{kNormal, false}, PassCase{kNormal, true}, PassCase{kPoisson, false},
                                           PassCase{kPoisson, true}, PassCase{kPoissonIdentity, false},
                                           PassCase{kPoissonIdentity, true}, PassCase{kGamma, false},
                                           PassCase{kGamma, true}, PassCase{kGammaReciprocal, false},
                                           PassCase{kGammaReciprocal, true}, PassCase{kBinaryProbit, false},
                                           PassCase{kBinaryProbit, true}, PassCase{kNormalSingle, false},
                                           PassCase{kNormalSingle, true}, PassCase{kPoissonSingle, false},
                                           PassCase{kPoissonSingle, true}, PassCase{kGammaSingle, false},
                                           PassCase{kGammaSingle, true}, PassCase{kBinaryProbitSingle, false},
                                           PassCase{kBinaryProbitSingle, true}, PassCase{kPoisson, false, true},
                                           PassCase{kPoisson, true, true}, PassCase{kPoissonSingle, false, true},
                                           PassCase{kNormal, true, true}, PassCase{kGamma, false, true},
                                           PassCase{kBinaryProbit, false, true}, PassCase{kPoissonSqrt, false},
                                           PassCase{kPoissonSqrt, true}, PassCase{kBinaryCumulativeProbit, false},
                                           PassCase{kBinaryCumulativeProbit, true}),
                         passCaseName);

}  // namespace
