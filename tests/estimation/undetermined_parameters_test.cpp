// The parameters the data do not determine: from a generalized-inverse covariance made
// by hand (the pseudo-inverse of a singular Hessian, in closed form), and through a
// whole fit whose model is not identified.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "engine/status_codes.h"
#include "engine/workers.h"
#include "host/missing.h"
#include "numeric/constants.h"
#include "numeric/sweep.h"
#include "tests/estimation/fit_fixture.h"

namespace {

using fittest::FitTest;
using fittest::roles;
using Line = std::pair<int32_t, Status>;

const Status kSingular = msgStatus(VARNIX_HESSIAN_SINGULAR);
const Status kUndetermined = msgStatus(VARNIX_PARM_UNDETERMINED);

// Packs a symmetric matrix given by rows.
std::vector<double> packed(const std::vector<std::vector<double>>& m)
{
    std::vector<double> p;
    for (size_t i = 0; i < m.size(); ++i)
        for (size_t j = 0; j <= i; ++j) p.push_back(m[i][j]);
    return p;
}

struct HandCase {
    const char* name;
    std::vector<std::vector<double>> covariance;
    std::vector<double> restriction;  // one equality row; empty: none
    int32_t atLowerBound;             // a parameter resting on its lower bound; -1: none
    std::vector<bool> undetermined;
    bool analysisFails = false;  // a value that is not finite
};

// Hessians with their pseudo-inverses:
// - [[1,1,0],[1,1,0],[0,0,2]] determines only the sum of the first two parameters:
//   pseudo-inverse [[1/4,1/4,0],[1/4,1/4,0],[0,0,1/2]];
// - the same with the first two parameters a million times apart in their units
//   (H = [[1,1e6,0],[1e6,1e12,0],[0,0,2]], pseudo-inverse u u' / (1 + 1e12)^2 with
//   u = (1, 1e6), and 1/2);
// - diag(4, 0): the second parameter is not determined, pseudo-inverse diag(1/4, 0);
//   resting on a bound it is held there and its zero variance is no lack of data.
const HandCase kHandCases[] = {
    {"SumOnly", {{0.25, 0.25, 0}, {0.25, 0.25, 0}, {0, 0, 0.5}}, {}, -1, {true, true, false}},
    {"SumOnlyInOtherUnits",
     {{1 / 1.000000000002e24, 1e6 / 1.000000000002e24, 0}, {1e6 / 1.000000000002e24, 1e12 / 1.000000000002e24, 0},
      {0, 0, 0.5}},
     {},
     -1,
     {true, true, false}},
    {"SumOnlyWithTheDifferenceRestricted", {{0.25, 0.25, 0}, {0.25, 0.25, 0}, {0, 0, 0.5}}, {1, -1, 0}, -1,
     {false, false, false}},
    {"ZeroDiagonal", {{0.25, 0}, {0, 0}}, {}, -1, {false, true}},
    {"ZeroDiagonalAtItsBound", {{0.25, 0}, {0, 0}}, {}, 1, {false, false}},
    {"Determined", {{2, 0.5}, {0.5, 1}}, {}, -1, {false, false}},
    {"NotFinite", {{HUGE_VAL, 0}, {0, 1}}, {}, -1, {false, false}, true},
};

void PrintTo(const HandCase& c, std::ostream* out) { *out << c.name; }

class HandCovarianceTest : public FitTest, public ::testing::WithParamInterface<HandCase> {};

TEST_P(HandCovarianceTest, UndeterminedRowsBecomeMissing)
{
    const HandCase& c = GetParam();
    ASSERT_NE(create(), nullptr);
    const auto n = static_cast<int32_t>(c.covariance.size());
    std::vector<double> values(n, 0.5);
    std::vector<double> lower(n, -NUM_LARGEST_DOUBLE), upper(n, NUM_LARGEST_DOUBLE);
    if (c.atLowerBound >= 0) lower[c.atLowerBound] = values[c.atLowerBound];
    FitVector fit{};
    fit.parameterCount = n;
    fit.values = values.data();
    ThreadWorkspace workspace{};
    workspace.lowerBounds = lower.data();
    workspace.upperBounds = upper.data();
    std::vector<double> rows = c.restriction;
    ConstraintMatrix equality{};
    equality.width = n;
    equality.rows = 1;
    equality.coefficients = rows.data();
    ConstraintSet set{};
    set.equality = &equality;

    FitVector* keptFit = state()->fitVector;
    ConstraintSet* keptSet = state()->constraintSet;
    ThreadWorkspace* keptWorkspace = state()->workers[0]->workspace;
    state()->fitVector = &fit;
    state()->constraintSet = c.restriction.empty() ? nullptr : &set;
    state()->workers[0]->workspace = &workspace;

    std::vector<double> C = packed(c.covariance);
    const std::vector<double> original = C;
    int64_t expected = 0;
    for (bool u : c.undetermined) expected += u ? 1 : 0;
    if (c.analysisFails) expected = -1;
    EXPECT_EQ(mleMarkUndeterminedParameters(state(), C.data(), 0), expected);
    for (int32_t i = 0; i < n; ++i)
        for (int32_t j = 0; j <= i; ++j) {
            const double v = C[numPackedIndex(i, j)];
            if (c.undetermined[i] || c.undetermined[j])
                EXPECT_TRUE(engIsMissing(v)) << i << "," << j;
            else
                EXPECT_EQ(v, original[numPackedIndex(i, j)]) << i << "," << j;
        }
    EXPECT_TRUE(messages().empty());  // not asked to report

    // Asked to report: the warning, then a note for each parameter named; the warning
    // alone when the analysis fails; nothing when restrictions and bounds account for
    // the singular directions.
    std::vector<double> reported = original;
    EXPECT_EQ(mleMarkUndeterminedParameters(state(), reported.data(), 1), expected);
    std::vector<Line> lines;
    if (expected != 0) lines.push_back({SEV_WARNING, kSingular});
    for (bool u : c.undetermined)
        if (u) lines.push_back({SEV_NOTE, kUndetermined});
    EXPECT_EQ(messages(), lines);

    state()->fitVector = keptFit;
    state()->constraintSet = keptSet;
    state()->workers[0]->workspace = keptWorkspace;
}

INSTANTIATE_TEST_SUITE_P(Hand, HandCovarianceTest, ::testing::ValuesIn(kHandCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Two components of a binary response without covariates: the data determine only the
// mixture's probability of the event, none of the three parameters. The fit warns,
// names each, and shows no standard error for any; one component of the same data is
// determined, with its standard error in closed form.
TEST_F(FitTest, AModelTheDataDoNotIdentifyIsWarnedOf)
{
    std::string csv = "y\n";
    for (int i = 0; i < 40; ++i) csv += (i % 10 < 3 ? "1\n" : "0\n");
    for (const int32_t K : {2, 1}) {
        SCOPED_TRACE(K);
        useData(csv, roles({"y"}));
        options.optimization = &optimization;
        options.flags2 = OPT2_COV_TABLE;
        ASSERT_NE(create(), nullptr);
        ModelSpec m = modelSpec(u"m", DIST_BINARY, design(""), K);
        m.link = LINK_LOGIT;
        ASSERT_NE(add(m), nullptr);
        ASSERT_NE(finalize(), nullptr);
        EXPECT_EQ(instance->ops->fit(instance), 0u);
        ASSERT_NE(state()->covariance, nullptr);
        const std::vector<Line> lines = messages();
        const auto count = [&](Line l) { return std::count(lines.begin(), lines.end(), l); };
        const int32_t n = parameterCount();
        if (K == 2) {
            ASSERT_EQ(n, 3);
            EXPECT_EQ(count({SEV_WARNING, kSingular}), 1);
            EXPECT_EQ(count({SEV_NOTE, kUndetermined}), 3);
            for (int32_t i = 0; i < n; ++i) EXPECT_TRUE(engIsMissing(state()->covariance[numPackedIndex(i, i)])) << i;
        } else {
            ASSERT_EQ(n, 1);
            EXPECT_EQ(count({SEV_WARNING, kSingular}), 0);
            EXPECT_EQ(count({SEV_NOTE, kUndetermined}), 0);
            // The variance of the logit of a proportion p of N: 1 / (N p (1 - p)).
            EXPECT_NEAR(state()->covariance[0], 1.0 / (40 * 0.3 * 0.7), 1e-5);
        }
        destroy();
        mh::clearJournal(parent);
    }
}

}  // namespace
