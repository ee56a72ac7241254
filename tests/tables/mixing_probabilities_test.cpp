// The MixingProbs table, cell by cell, against values the test computes itself: the
// logits with their Wald statistics, the mixing probabilities (logistic, softmax),
// their limits by the inverse link (two components) or by the delta method with a
// Jacobian taken by central differences of the softmax (more components), and the
// closing row of the last component.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "tests/support/reference_functions.h"
#include "tests/tables/estimates_view.h"

namespace {

using fittest::roles;
using tabtest::EstimatesTest;
using tabtest::expectWaldRow;
using tabtest::TableView;

// y on x with a three-level classification variable g, 18 rows.
std::string dataCsv()
{
    std::string csv = "y,x,g\n";
    const char* levels[] = {"a", "b", "c"};
    for (int i = 0; i < 18; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%s\n", 2.0 + 0.3 * i + std::sin(1.7 * i), 0.25 * i,
                      levels[i % 3]);
        csv += line;
    }
    return csv;
}

// The mixing probabilities of K - 1 generalized logits, the last component the reference.
std::vector<double> softmax(const std::vector<double>& eta)
{
    double total = 1.0;
    for (double e : eta) total += std::exp(e);
    std::vector<double> pi;
    for (double e : eta) pi.push_back(std::exp(e) / total);
    pi.push_back(1.0 / total);
    return pi;
}

double logistic(double eta) { return 1.0 / (1.0 + std::exp(-eta)); }

class MixingProbabilitiesTest : public EstimatesTest {
protected:
    Table* build() { return buildTable(VARNIX_Prob_Label, nullptr); }

    ModelRecord* prepareNormal(int32_t components)
    {
        return prepare(dataCsv(), roles({"y"}, {{"g", "", "", false}}), DIST_NORMAL, "x", components);
    }

    // A normal model on x with a probability model of its own on `effects` (empty: the
    // intercept alone), which stands first in the model list when `first` is set.
    ModelRecord* prepareWithProbabilityModel(const std::string& effects, int32_t components, bool first)
    {
        useData(dataCsv(), roles({"y"}, {{"g", "", "", false}}));
        options.optimization = &optimization;
        if (!create()) return nullptr;
        ModelSpec p = modelSpec(u"mix", DIST_MULTINOMIAL, design(effects), 1);
        p.link = LINK_LOGIT;
        p.isProbabilityModel = 1;
        const ModelSpec m = modelSpec(u"m", DIST_NORMAL, design("x"), components);
        if (first && !add(p)) return nullptr;
        ModelRecord* response = add(m);
        if (!response || (!first && !add(p)) || !finalize()) return nullptr;
        EXPECT_EQ(prepareData(), 0u);
        return response;
    }

    ModelRecord* prob() const { return state()->probabilityModel; }

    void useLimits(double alpha)
    {
        prob()->spec.alphaInUse = 1;
        prob()->spec.alpha = alpha;
    }

    // Parameter values on the data scale: `mixing` at the probability model's place,
    // the other parameters 0.5 each.
    void setMixing(const std::vector<double>& mixing)
    {
        std::vector<double> values(static_cast<size_t>(parameterCount()), 0.5);
        for (size_t c = 0; c < mixing.size(); ++c) values[static_cast<size_t>(prob()->meanOffset) + c] = mixing[c];
        setDataScaleValues(values);
    }
};

// K = 2: one logit row, the probability with the inverse link of the logit's limits,
// and the closing row of the second component with the negative logit.
TEST_F(MixingProbabilitiesTest, TwoComponentsUnderConstantMixing)
{
    ASSERT_NE(prepareNormal(2), nullptr);
    setUpFit();
    ASSERT_EQ(parameterCount(), 7);
    useLimits(0.05);
    const double eta = 0.6;
    setMixing({eta});
    std::vector<double> sd(7, 0.1);
    sd[6] = 0.3;
    setCovariance(sd, 0.2);

    Table* t = build();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(mh::tableName(t), u"MixingProbs");
    EXPECT_EQ(mh::tableTitle(t), u"Parameter Estimates for Mixing Probabilities");
    EXPECT_EQ(t->tableTemplate, TPL_PROB);
    EXPECT_EQ(t->ownerModel, prob());
    const TableView v(t);
    const std::vector<std::string> headers = {
        "Component Number", "Parameter", "Effect", "Logit(Prob)", "Standard Error", "z Value",
        "Pr > |z|",         "Lower",     "Upper",  "Estimate",    "LowerProb",      "UpperProb"};
    EXPECT_EQ(v.headers(), headers);
    ASSERT_EQ(v.rows(), 2);

    const double q = ref::normalQuantile(0.975);
    EXPECT_EQ(v.integer(0, "Component Number"), 1);
    EXPECT_EQ(v.text(0, "Parameter"), "Logit(Prob)");
    EXPECT_EQ(v.text(0, "Effect"), "Intercept");
    expectWaldRow(v, 0, eta, 0.09, q, "Logit(Prob)");
    EXPECT_NEAR(v.number(0, "Estimate"), logistic(eta), 1e-14);
    EXPECT_NEAR(v.number(0, "LowerProb"), logistic(eta - q * 0.3), 1e-13);
    EXPECT_NEAR(v.number(0, "UpperProb"), logistic(eta + q * 0.3), 1e-13);

    EXPECT_EQ(v.integer(1, "Component Number"), 2);
    EXPECT_EQ(v.text(1, "Parameter"), "Logit(Prob)");
    EXPECT_EQ(v.text(1, "Effect"), "");
    EXPECT_NEAR(v.number(1, "Logit(Prob)"), -eta, 1e-12);
    EXPECT_NEAR(v.number(1, "Estimate"), 1.0 - logistic(eta), 1e-14);
    for (const char* h : {"Standard Error", "z Value", "Pr > |z|", "Lower", "Upper", "LowerProb", "UpperProb"})
        EXPECT_MISSING_CELL(v, 1, h, MISSING_UNDERSCORE_BITS);
}

// A probability of exactly 0 or 1 for the last component gives the missing values M
// and I as its logit.
TEST_F(MixingProbabilitiesTest, ClosingLogitAtTheEdges)
{
    ASSERT_NE(prepareNormal(2), nullptr);
    setUpFit();
    const struct {
        double eta;
        uint64_t bits;
    } cases[] = {{-800.0, std::bit_cast<uint64_t>(engMissingValue(u'I'))},
                 {800.0, std::bit_cast<uint64_t>(engMissingValue(u'M'))}};
    for (const auto& c : cases) {
        setMixing({c.eta});
        Table* t = build();
        ASSERT_NE(t, nullptr);
        const TableView v(t);
        ASSERT_EQ(v.rows(), 2);
        EXPECT_MISSING_CELL(v, 1, "Logit(Prob)", c.bits);
    }
}

// K = 3: generalized logits; the limits of each probability by the delta method with
// the covariance of the two logits, clipped to [0, 1]; the closing row has logit 0.
TEST_F(MixingProbabilitiesTest, ThreeComponentsDeltaMethodLimits)
{
    ASSERT_NE(prepareNormal(3), nullptr);
    setUpFit();
    ASSERT_EQ(parameterCount(), 11);
    useLimits(0.1);
    const double q = ref::normalQuantile(0.95);
    const struct {
        std::vector<double> eta;
        double sd;
    } cases[] = {{{0.4, -0.3}, 0.35}, {{6.0, -3.0}, 4.0}};
    for (const auto& c : cases) {
        setMixing(c.eta);
        std::vector<double> sd(11, 0.05);
        sd[9] = c.sd;
        sd[10] = 0.7 * c.sd;
        setCovariance(sd, 0.4);
        const std::vector<double> pi = softmax(c.eta);

        Table* t = build();
        ASSERT_NE(t, nullptr);
        const TableView v(t);
        ASSERT_TRUE(v.has("GLogit(Prob)"));
        ASSERT_EQ(v.rows(), 3);
        // The Jacobian of the first two probabilities by central differences.
        const double h = 1e-6;
        double J[2][2];
        for (int l = 0; l < 2; ++l) {
            std::vector<double> up = c.eta, down = c.eta;
            up[static_cast<size_t>(l)] += h;
            down[static_cast<size_t>(l)] -= h;
            const std::vector<double> pu = softmax(up), pd = softmax(down);
            for (int k = 0; k < 2; ++k) J[k][l] = (pu[static_cast<size_t>(k)] - pd[static_cast<size_t>(k)]) / (2 * h);
        }
        for (int32_t k = 0; k < 2; ++k) {
            SCOPED_TRACE(k);
            EXPECT_EQ(v.text(k, "Parameter"), "GLogit(Prob)");
            expectWaldRow(v, k, c.eta[static_cast<size_t>(k)], cov(9 + k, 9 + k), q, "GLogit(Prob)");
            double variance = 0;
            for (int i = 0; i < 2; ++i)
                for (int j = 0; j < 2; ++j) variance += J[k][i] * cov(9 + i, 9 + j) * J[k][j];
            const double half = q * std::sqrt(variance);
            const double p = pi[static_cast<size_t>(k)];
            EXPECT_NEAR(v.number(k, "Estimate"), p, 1e-14);
            EXPECT_NEAR(v.number(k, "LowerProb"), std::max(0.0, p - half), 1e-8);
            EXPECT_NEAR(v.number(k, "UpperProb"), std::min(1.0, p + half), 1e-8);
        }
        EXPECT_EQ(v.integer(2, "Component Number"), 3);
        EXPECT_EQ(v.number(2, "GLogit(Prob)"), 0.0);
        EXPECT_NEAR(v.number(2, "Estimate"), pi[2], 1e-14);
    }
    // The second case reaches the edges: the limits are clipped.
    Table* t = build();
    const TableView v(t);
    EXPECT_EQ(v.number(0, "UpperProb"), 1.0);
    EXPECT_EQ(v.number(1, "LowerProb"), 0.0);
}

// Without a covariance the probabilities of K > 2 have no limits; without alpha there
// are no limit columns and the probability column carries its own label.
TEST_F(MixingProbabilitiesTest, ColumnsFollowCovarianceAndAlpha)
{
    ASSERT_NE(prepareNormal(3), nullptr);
    setUpFit();
    setMixing({0.2, 0.1});
    useLimits(0.05);
    Table* t = build();
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    const std::vector<std::string> headers = {"Component Number", "Parameter", "Effect", "GLogit(Prob)", "Lower",
                                              "Upper", "Estimate", "LowerProb", "UpperProb"};
    EXPECT_EQ(v.headers(), headers);
    for (int32_t k = 0; k < 2; ++k) {
        EXPECT_MISSING_CELL(v, k, "Lower", MISSING_DOT_BITS);
        EXPECT_MISSING_CELL(v, k, "LowerProb", MISSING_DOT_BITS);
        EXPECT_MISSING_CELL(v, k, "UpperProb", MISSING_DOT_BITS);
    }

    prob()->spec.alphaInUse = 0;
    Table* plain = build();
    ASSERT_NE(plain, nullptr);
    const std::vector<std::string> fewer = {"Component Number", "Parameter", "Effect", "GLogit(Prob)",
                                            ";Mixing;Probability"};
    EXPECT_EQ(TableView(plain).headers(), fewer);
}

// A probability model given first in the model list: its parameters lead the vector,
// and the delta-method limits take their covariance from there, not from the end.
TEST_F(MixingProbabilitiesTest, ProbabilityModelFirstInTheList)
{
    ASSERT_NE(prepareWithProbabilityModel("", 3, true), nullptr) << ::testing::PrintToString(messages());
    setUpFit();
    ASSERT_EQ(prob()->meanOffset, 0);
    ASSERT_EQ(state()->constantMixing, 1);
    useLimits(0.05);
    const std::vector<double> eta = {-0.5, 0.9};
    setMixing(eta);
    std::vector<double> sd(static_cast<size_t>(parameterCount()), 2.0);
    sd[0] = 0.3;
    sd[1] = 0.45;
    setCovariance(sd, 0.5);

    Table* t = build();
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    ASSERT_EQ(v.rows(), 3);
    const double q = ref::normalQuantile(0.975);
    const std::vector<double> pi = softmax(eta);
    for (int32_t k = 0; k < 2; ++k) {
        expectWaldRow(v, k, eta[static_cast<size_t>(k)], cov(k, k), q, "GLogit(Prob)");
        // d pi_k / d eta_l = pi_k (delta_kl - pi_l), written out.
        double g[2];
        for (int l = 0; l < 2; ++l) g[l] = pi[static_cast<size_t>(k)] * ((l == k ? 1.0 : 0.0) - pi[static_cast<size_t>(l)]);
        const double variance = g[0] * g[0] * cov(0, 0) + 2 * g[0] * g[1] * cov(1, 0) + g[1] * g[1] * cov(1, 1);
        const double p = pi[static_cast<size_t>(k)];
        EXPECT_NEAR(v.number(k, "LowerProb"), std::max(0.0, p - q * std::sqrt(variance)), 1e-13);
        EXPECT_NEAR(v.number(k, "UpperProb"), std::min(1.0, p + q * std::sqrt(variance)), 1e-13);
    }
}

// A probability model with a classification effect: parameter rows only, labelled by
// the descriptors, with the class column and the swept-out level; the response model's
// table takes its labels from the descriptors too.
// A probability model on a classification variable the response model does not use,
// standing after it in the list: its rows still name the levels.
TEST_F(MixingProbabilitiesTest, ProbabilityModelAfterTheResponseNamesItsLevels)
{
    ASSERT_NE(prepareWithProbabilityModel("g", 2, false), nullptr) << ::testing::PrintToString(messages());
    setUpFit();
    setMixing({0.2, -0.7, 1.3});
    std::vector<double> sd(static_cast<size_t>(parameterCount()), 0.1);
    setCovariance(sd, 0.0);
    Table* t = build();
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    ASSERT_EQ(v.rows(), 4);
    const char* parameters[] = {"Intercept", "g a", "g b", "g c"};
    const char* levels[] = {"", "a", "b", "c"};
    for (int32_t row = 0; row < 4; ++row) {
        EXPECT_EQ(v.text(row, "Parameter"), parameters[row]) << row;
        EXPECT_EQ(v.text(row, "g"), levels[row]) << row;
    }
}

TEST_F(MixingProbabilitiesTest, ProbabilityModelWithEffects)
{
    ModelRecord* response = prepareWithProbabilityModel("g", 2, true);
    ASSERT_NE(response, nullptr) << ::testing::PrintToString(messages());
    setUpFit();
    ASSERT_EQ(state()->constantMixing, 0);
    ASSERT_EQ(std::string(reinterpret_cast<const char*>(prob()->estimable), 4), "1110");
    const std::vector<double> eta = {0.2, -0.7, 1.3};
    setMixing(eta);
    std::vector<double> sd(static_cast<size_t>(parameterCount()), 0.1);
    setCovariance(sd, 0.0);
    for (int c = 0; c < 3; ++c) {
        const int64_t p = prob()->meanOffset + c;
        covariance[static_cast<size_t>(numPackedIndex(p, p))] = 0.04 * (c + 1);
    }

    Table* t = build();
    ASSERT_NE(t, nullptr);
    const TableView v(t);
    const std::vector<std::string> headers = {"Component Number", "Parameter", "Effect", "g", "Estimate",
                                              "Standard Error", "z Value", "Pr > |z|"};
    EXPECT_EQ(v.headers(), headers);
    ASSERT_EQ(v.rows(), 4);
    const char* parameters[] = {"Intercept", "g a", "g b", "g c"};
    const char* levels[] = {"", "a", "b", "c"};
    for (int32_t row = 0; row < 4; ++row) {
        SCOPED_TRACE(row);
        EXPECT_EQ(v.integer(row, "Component Number"), 1);
        EXPECT_EQ(v.text(row, "Parameter"), parameters[row]);
        EXPECT_EQ(v.text(row, "g"), levels[row]);
        if (row < 3) {
            const int64_t p = prob()->meanOffset + row;
            expectWaldRow(v, row, eta[static_cast<size_t>(row)], cov(p, p), 0.0);
        } else {
            expectWaldRow(v, row, 0.0, MISSING_DOT, 0.0);
        }
    }

    Table* estimates = buildTable(VARNIX_Parm_Label, response);
    ASSERT_NE(estimates, nullptr);
    const TableView e(estimates);
    ASSERT_EQ(e.rows(), 6);
    EXPECT_EQ(e.text(0, "Parameter"), "Intercept");
    EXPECT_EQ(e.text(1, "Parameter"), "x");
    EXPECT_EQ(e.text(4, "Parameter"), "Variance");
}

// Failing allocations (P among them) give no table and leave nothing behind, also with
// class columns; after a reset, which released the fit's parameters, no table is built.
TEST_F(MixingProbabilitiesTest, FailuresGiveNoTableAndLeaveNothingBehind)
{
    ASSERT_NE(prepareNormal(3), nullptr);
    setUpFit();
    useLimits(0.05);
    setMixing({0.2, -0.4});
    setCovariance(std::vector<double>(11, 0.3), 0.2);
    EXPECT_GE(buildUnderFailingAllocations([&] { return build(); }), 1);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(build(), nullptr);
}

TEST_F(MixingProbabilitiesTest, ClassColumnsUnderFailingAllocations)
{
    ASSERT_NE(prepareWithProbabilityModel("g", 2, true), nullptr) << ::testing::PrintToString(messages());
    setUpFit();
    setMixing({0.2, -0.7, 1.3});
    EXPECT_GE(buildUnderFailingAllocations([&] { return build(); }), 1);
    expectNoClassColumns(prob()->spec.design);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(build(), nullptr);
}

TEST_F(MixingProbabilitiesTest, NoTableWithoutProbabilityModel)
{
    ASSERT_NE(prepareNormal(1), nullptr);
    setUpFit();
    ASSERT_EQ(state()->probabilityModel, nullptr);
    EXPECT_EQ(build(), nullptr);
    EXPECT_EQ(tabBuildMixingProbabilities(nullptr), nullptr);
}

}  // namespace
