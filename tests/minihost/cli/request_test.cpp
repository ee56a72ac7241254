// From the command's arguments and a model file to the host's records: names to codes
// in any case and spelling of the tables, the option blocks to their fields, the
// command line over the model file, and the component counts.
#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>

#include "host/missing.h"
#include "host/model_spec.h"
#include "host/options.h"
#include "minihost/cli/names.h"
#include "minihost/cli/request.h"

namespace {

// The processors this process may run on, which the command caps its threads at.
int processors()
{
    cpu_set_t mask;
    return sched_getaffinity(0, sizeof mask, &mask) == 0 ? CPU_COUNT(&mask) : 1;
}

std::string writeModelFile(const std::string& text)
{
    const std::string path = ::testing::TempDir() + "varnix_request_" + std::to_string(getpid()) + ".toml";
    std::ofstream(path) << text;
    return path;
}

// The request of a model file of `text` alone, the file removed: false with the error.
bool requestOfModelFile(const std::string& text, cli::FitRequest& r, std::string& error)
{
    const std::string path = writeModelFile(text);
    cli::FitArguments a;
    a.modelFile = path;
    const bool built = cli::buildRequest(a, r, error);
    std::remove(path.c_str());
    return built;
}

TEST(CliRequestTest, NamesAsTheTablesShowThemInAnyCase)
{
    const struct {
        const char* name;
        uint32_t dist;
    } dists[] = {{"normal", DIST_NORMAL},
                 {"POISSON", DIST_POISSON},
                 {"Negative Binomial", DIST_NEGATIVE_BINOMIAL},
                 {"negative-binomial", DIST_NEGATIVE_BINOMIAL},
                 {"inverse_gaussian", DIST_INVERSE_GAUSSIAN},
                 {"t", DIST_T},
                 {"beta-binomial", DIST_BETA_BINOMIAL},
                 {"Truncated Lognormal", DIST_TRUNCATED_LOGNORMAL}};
    for (const auto& d : dists) {
        uint32_t code = 0;
        EXPECT_TRUE(cli::distributionCode(d.name, code)) << d.name;
        EXPECT_EQ(code, d.dist) << d.name;
    }
    const struct {
        const char* name;
        uint32_t link;
    } links[] = {{"logit", LINK_LOGIT},
                 {"Probit", LINK_PROBIT},
                 {"complementary log-log", LINK_CLOGLOG},
                 {"cloglog", LINK_CLOGLOG},
                 {"cumulative compl. log-log", LINK_CUMULATIVE_CLOGLOG},
                 {"generalized logit", LINK_GENERALIZED_LOGIT},
                 {"power", LINK_POWER},
                 {"Power of Mean", LINK_POWER}};
    for (const auto& l : links) {
        uint32_t code = 0;
        EXPECT_TRUE(cli::linkCode(l.name, code)) << l.name;
        EXPECT_EQ(code, l.link) << l.name;
    }
    uint32_t code = 0;
    EXPECT_FALSE(cli::distributionCode("inverse gamma", code));  // a prior, never a response
    EXPECT_FALSE(cli::linkCode("logic", code));
    EXPECT_TRUE(cli::techniqueCode("newton-raphson", code));
    EXPECT_EQ(code, TECH_NEWRAP);
    EXPECT_TRUE(cli::techniqueCode("QUANEW", code));
    EXPECT_EQ(code, TECH_DQUANEW);
    int32_t criterion = -1;
    EXPECT_TRUE(cli::criterionCode("-2LogL", criterion));
    EXPECT_EQ(criterion, CRIT_M2LOGL);
    EXPECT_TRUE(cli::criterionCode("bic", criterion));
    EXPECT_EQ(criterion, CRIT_BIC);
}

TEST(CliRequestTest, ComponentCounts)
{
    const struct {
        const char* text;
        bool valid;
        int32_t smallest, largest;
    } cases[] = {{"2", true, 2, 2}, {"1:3", true, 1, 3}, {"4:4", true, 4, 4}, {"0", false, 0, 0},
                 {"3:2", false, 0, 0}, {"", false, 0, 0}, {"a", false, 0, 0}, {"1:", false, 0, 0},
                 {"-1", false, 0, 0}, {"99999999", false, 0, 0}};
    for (const auto& c : cases) {
        int32_t smallest = 0, largest = 0;
        EXPECT_EQ(cli::parseComponents(c.text, smallest, largest), c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(smallest, c.smallest) << c.text;
            EXPECT_EQ(largest, c.largest) << c.text;
        }
    }
}

TEST(CliRequestTest, ModelFileBlocksFillTheRecordsAndTheCommandLineOverrides)
{
    const std::string path = writeModelFile(R"(
data = "file.csv"
class = ["g"]
freq = "f"
criterion = "AICC"
seed = 11
[[model]]
name = "counts"
formula = "n ~ x*g"
dist = "Poisson"
components = "1:3"
restrict = ["x[1] = 0"]
[probability]
formula = "~ z"
[optimization]
technique = "Trust Region"
max_iterations = 500
gconv = 1e-10
[random_starts]
first_stage_sets = 3
max_first_stage_sets = 9
draw_std_dev = 0.5
[threads]
count = 3
rows_per_block = 50
[tolerances]
epsilon = 1e-12
[tables]
covariance = true
hessian = true
[fit]
check_derivatives = true
)");
    cli::FitArguments a;
    a.modelFile = path;
    a.dataPath = "other.csv";
    a.criterion = "BIC";
    a.restrictions = {"x[2] = 1"};
    a.tables = {"correlation"};
    cli::FitRequest r;
    std::string error;
    ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
    std::remove(path.c_str());

    EXPECT_EQ(r.dataPath, "other.csv");
    EXPECT_EQ(r.classVariables, std::vector<std::string>{"g"});
    EXPECT_EQ(r.frequency, "f");
    EXPECT_EQ(r.options.criterion, CRIT_BIC);
    EXPECT_EQ(r.options.seed, 11u);
    ASSERT_EQ(r.models.size(), 1u);
    const cli::ModelStatement& m = r.models[0];
    EXPECT_EQ(m.name, "counts");
    EXPECT_EQ(m.dist, DIST_POISSON);
    EXPECT_EQ(m.link, LINK_LOG);  // the usual link of the distribution
    EXPECT_EQ(m.minComponents, 1);
    EXPECT_EQ(m.maxComponents, 3);
    EXPECT_EQ(cli::designEffects(m.formula), "x g x*g");
    EXPECT_EQ(m.restrictions, (std::vector<std::string>{"x[1] = 0", "x[2] = 1"}));
    EXPECT_TRUE(r.probabilityModel);
    EXPECT_EQ(cli::designEffects(r.probability.formula), "z");
    EXPECT_EQ(r.optimization.technique, TECH_TRUREG);
    EXPECT_EQ(std::bit_cast<double>(r.optimization.values[0]), 500.0);
    EXPECT_EQ(std::bit_cast<double>(r.optimization.values[7]), 1e-10);
    EXPECT_EQ(r.optimization.values[1], 0u);
    EXPECT_EQ(r.randomStart.enabled, 1);
    EXPECT_EQ(r.randomStart.firstStageSets, 3);
    EXPECT_EQ(r.randomStart.secondStageSets, 3);  // not given: the command's default, at most the first stage's
    EXPECT_EQ(r.randomStart.maxFirstStageSets, 9);
    EXPECT_EQ(r.randomStart.drawStdDev, 0.5);
    EXPECT_EQ(r.randomStart.firstStageCriterion, 1e-4);
    EXPECT_TRUE(r.threadsGiven);
    EXPECT_EQ(r.threads.threadCount, std::min(3, processors()));
    EXPECT_EQ(r.threads.rowsPerBlock, 50);
    EXPECT_TRUE(r.tolerancesGiven);
    EXPECT_EQ(r.tolerances.epsilon, 1e-12);
    EXPECT_TRUE(std::isnan(r.tolerances.logZero));  // not given: missing, the engine's default
    EXPECT_EQ(r.options.flags2, OPT2_COV_TABLE | OPT2_HESSIAN_TABLE | OPT2_CORR_TABLE | OPT2_FIRST_STAGE_CAP |
                                    OPT2_SPLIT_REFIT | OPT2_NEGLIGIBLE_LAST | OPT2_QUANTILE_START |
                                    OPT2_SEARCHED_CHAIN_START);
    EXPECT_EQ(r.options.flags, OPT_MULTINOMIAL_AVAILABLE | OPT_CHECK_DERIVATIVES);
}

TEST(CliRequestTest, CommandLineAloneGivesOneModelWithDefaults)
{
    cli::FitArguments a;
    a.dataPath = "d.csv";
    a.formula = "cbind(a, b) ~ x";
    a.dist = "multinomial cluster";
    a.randomStarts = 0;
    cli::FitRequest r;
    std::string error;
    ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
    ASSERT_EQ(r.models.size(), 1u);
    EXPECT_EQ(r.models[0].name, "a,b");
    EXPECT_EQ(r.models[0].dist, DIST_MULTINOMIAL_CLUSTER);
    EXPECT_EQ(r.models[0].link, LINK_LOGIT);
    EXPECT_EQ(r.models[0].minComponents, 1);
    EXPECT_EQ(r.models[0].maxComponents, 1);
    EXPECT_EQ(r.options.criterion, CRIT_AIC);
    EXPECT_EQ(r.randomStart.enabled, 1);
    EXPECT_EQ(r.randomStart.firstStageSets, 10);  // the defaults of the command
    EXPECT_EQ(r.randomStart.secondStageSets, 3);
    EXPECT_EQ(r.randomStart.maxFirstStageSets, 30);
    EXPECT_EQ(r.randomStart.drawStdDev, 1.0);
    EXPECT_EQ(r.randomStart.firstStageCriterion, 1e-4);
    EXPECT_FALSE(r.threadsGiven);
    EXPECT_FALSE(r.tolerancesGiven);
    EXPECT_FALSE(r.probabilityModel);
    // No globalization step of the command's own: missing, for the engine's default.
    EXPECT_EQ(std::bit_cast<uint64_t>(r.options.globalizationScale), MISSING_DOT_BITS);
}

// Without a word on the search the command searches by itself: the trust region from
// the computed start and nine perturbed sets, with the seed 1, its starts on a sample of
// the rows of a large data set; what the user names replaces the default and searches on
// every row, and a model file's [random_starts] enabled = false turns the random starts
// off.
TEST(CliRequestTest, DefaultSearchAndWhatOverridesIt)
{
    constexpr int64_t kNone = cli::FitArguments::kNotGiven;
    const struct {
        const char* name;
        const char* modelFile;  // empty: none
        int64_t randomStarts;
        const char* technique;
        int64_t seed;
        uint8_t enabled;
        int32_t firstStageSets;
        uint32_t wantTechnique;
        uint32_t wantSeed;
        bool sampled;
    } cases[] = {
        {"Defaults", "", kNone, "", kNone, 1, 10, TECH_TRUREG, 1, true},
        {"TechniqueNamed", "", kNone, "quanew", kNone, 1, 10, TECH_DQUANEW, 1, false},
        {"TechniqueInFile", "technique = \"trureg\"\n", kNone, "", kNone, 1, 10, TECH_TRUREG, 1, false},
        {"SetsNamed", "", 25, "", kNone, 1, 25, TECH_TRUREG, 1, false},
        {"DefaultSetsNamed", "", 0, "", kNone, 1, 10, TECH_TRUREG, 1, false},
        {"SeedNamed", "", kNone, "", 7, 1, 10, TECH_TRUREG, 7, false},
        {"DefaultSeedInFile", "seed = 1\n", kNone, "", kNone, 1, 10, TECH_TRUREG, 1, false},
        {"AutomaticSeed", "", kNone, "", 0, 1, 10, TECH_TRUREG, 0, false},
        {"TurnedOff", "[random_starts]\nenabled = false\n", kNone, "", kNone, 0, 0, TECH_TRUREG, 1, false},
        {"FileSettings", "seed = 3\n[random_starts]\nfirst_stage_sets = 4\n", kNone, "", kNone, 1, 4, TECH_TRUREG, 3,
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cli::FitArguments a;
        a.dataPath = "d.csv";
        a.formula = "y ~ x";
        a.randomStarts = c.randomStarts;
        a.technique = c.technique;
        a.seed = c.seed;
        if (*c.modelFile) a.modelFile = writeModelFile(c.modelFile);
        cli::FitRequest r;
        std::string error;
        ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
        EXPECT_EQ(r.randomStart.enabled, c.enabled);
        EXPECT_EQ(r.optimization.technique, c.wantTechnique);
        if (c.seed == 0) {  // drawn by the command, so that it can be shown
            EXPECT_TRUE(r.seedDrawn);
            EXPECT_NE(r.options.seed, 0u);
        } else {
            EXPECT_FALSE(r.seedDrawn);
            EXPECT_EQ(r.options.seed, c.wantSeed);
        }
        // The command's search policy, which the engine leaves off for other hosts.
        constexpr uint32_t policy = OPT2_FIRST_STAGE_CAP | OPT2_SPLIT_REFIT | OPT2_NEGLIGIBLE_LAST | OPT2_QUANTILE_START;
        EXPECT_EQ(r.options.flags2 & policy, policy);
        EXPECT_EQ((r.options.flags2 & OPT2_SAMPLED_SEARCH) != 0, c.sampled);
        if (!c.enabled) continue;
        EXPECT_EQ(r.randomStart.firstStageSets, c.firstStageSets);
        EXPECT_EQ(r.randomStart.drawStdDev, 1.0);
    }
}

// A model whose command names no link takes its distribution's usual one: the log for a
// positive mean, the logit for a probability, the identity for a mean on the whole line.
TEST(CliRequestTest, AModelWithoutALinkTakesItsDistributionsUsualLink)
{
    const struct {
        const char* dist;
        uint32_t link;
    } cases[] = {{"normal", LINK_IDENTITY},   {"t", LINK_IDENTITY},           {"lognormal", LINK_IDENTITY},
                 {"poisson", LINK_LOG},       {"gamma", LINK_LOG},            {"weibull", LINK_LOG},
                 {"negbin", LINK_LOG},        {"binary", LINK_LOGIT},         {"beta", LINK_LOGIT},
                 {"binomial", LINK_LOGIT},    {"multinomial", LINK_LOGIT},    {"truncated poisson", LINK_LOG}};
    for (const auto& c : cases) {
        cli::FitArguments a;
        a.dataPath = "d.csv";
        a.formula = "y ~ x";
        a.dist = c.dist;
        cli::FitRequest r;
        std::string error;
        ASSERT_TRUE(cli::buildRequest(a, r, error)) << c.dist << ": " << error;
        ASSERT_EQ(r.models.size(), 1u);
        EXPECT_EQ(r.models[0].link, c.link) << c.dist;
    }
}

// Integers of the model file and the command line go into 32-bit fields: a value that
// does not fit is refused with its key and line, never cut to its low bits (4294967306
// would otherwise become 10).
TEST(CliRequestTest, IntegersOutOfTheirFieldsRangeAreRefused)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"seed = 4294967296\n", "'seed' = 4294967296 is out of range (line 1)"},
        {"seed = -1\n", "'seed' = -1 is out of range (line 1)"},
        {"threads = 2147483648\n", "'threads' = 2147483648 is out of range (line 1)"},
        {"[threads]\ncount = -2147483649\n", "'threads.count' = -2147483649 is out of range (line 2)"},
        {"[random_starts]\nfirst_stage_sets = 4294967306\n", "'random_starts.first_stage_sets' = 4294967306"},
        {"[random_starts]\nsecond_stage_sets = 2147483648\n", "'random_starts.second_stage_sets' = 2147483648"},
        {"[random_starts]\nmax_first_stage_sets = -2147483649\n", "'random_starts.max_first_stage_sets'"},
        {"[optimization]\niteration_floor = -1\n", "'optimization.iteration_floor' = -1 is out of range (line 2)"},
        // Floating-point numbers: a whole one is taken, one with a fraction or past a 64-bit
        // integer is refused (never converted).
        {"seed = 4294967E297\n", "'seed' is not a whole number in range (line 1)"},
        {"seed = 1.5\n", "'seed' is not a whole number in range (line 1)"},
        {"seed = nan\n", "'seed' is not a whole number in range (line 1)"},
        {"threads = -inf\n", "'threads' is not a whole number in range (line 1)"},
        {"[threads]\nrows_per_block = 1e300\n", "'threads.rows_per_block' is not a whole number in range (line 2)"},
        {"[random_starts]\nfirst_stage_sets = 4e9\n", "'random_starts.first_stage_sets' = 4000000000 is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string path = writeModelFile(std::string(c.text) + "[[model]]\nformula = \"y ~ x\"\n");
        cli::FitArguments a;
        a.modelFile = path;
        a.dataPath = "d.csv";
        cli::FitRequest r;
        std::string error;
        EXPECT_FALSE(cli::buildRequest(a, r, error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        std::remove(path.c_str());
    }

    // The ends of each range are kept as they are.
    const std::string path = writeModelFile("seed = 4294967295\nthreads = 2147483647\n[[model]]\nformula = \"y ~ x\"\n"
                                            "[optimization]\niteration_floor = 4294967295\n");
    cli::FitArguments a;
    a.modelFile = path;
    a.dataPath = "d.csv";
    cli::FitRequest r;
    std::string error;
    ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
    std::remove(path.c_str());
    EXPECT_EQ(r.options.seed, 4294967295u);
    // Threads beyond the processors are capped at them, the count asked kept for the note.
    EXPECT_EQ(r.threads.threadCount, processors());
    EXPECT_EQ(r.threadsAsked, 2147483647);
    EXPECT_EQ(r.optimization.value4, 4294967295u);

    cli::FitArguments line;
    line.dataPath = "d.csv";
    line.formula = "y ~ x";
    line.seed = 4294967296;
    EXPECT_FALSE(cli::buildRequest(line, r, error));
    EXPECT_NE(error.find("the seed 4294967296 is out of range"), std::string::npos) << error;
    line.seed = 4294967295;
    ASSERT_TRUE(cli::buildRequest(line, r, error)) << error;
    EXPECT_EQ(r.options.seed, 4294967295u);
}

// The settings of the statements: a name becomes the label, the t takes its degrees
// of freedom (4 when none are given), a constant statement its value and the responses
// of the others, alpha applies to every statement unless one gives its own, and a
// point mass makes the rows outside every support the only ones dropped.
TEST(CliRequestTest, StatementSettingsFromTheModelFileAndTheCommandLine)
{
    const std::string path = writeModelFile(R"(
data = "dir/counts.csv"
alpha = 0.1
[[model]]
name = "heavy"
formula = "y ~ x"
dist = "t"
df = 6.5
alpha = 0.01
[[model]]
formula = "y ~ x"
dist = "t"
[[model]]
dist = "constant"
value = 0
)");
    cli::FitArguments a;
    a.modelFile = path;
    a.pointMasses = {"-1.5"};
    cli::FitRequest r;
    std::string error;
    ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
    std::remove(path.c_str());
    ASSERT_EQ(r.models.size(), 4u);
    EXPECT_EQ(r.dataSetName, "counts.csv");
    EXPECT_EQ(r.options.classLevelLimit, cli::kClassLevelLimit);
    EXPECT_EQ(r.options.observationRule, OBSRULE_ALL_OUTSIDE);
    const struct {
        const char* name;
        bool labelled;
        uint32_t dist;
        double tDf, constantValue, alpha;
    } expected[] = {{"heavy", true, DIST_T, 6.5, 0.0, 0.01},
                    {"y", false, DIST_T, cli::kDefaultTDf, 0.0, 0.1},
                    {"Constant(0)", false, DIST_CONSTANT, 0.0, 0.0, 0.1},
                    {"Constant(-1.5)", false, DIST_CONSTANT, 0.0, -1.5, 0.1}};
    for (size_t i = 0; i < 4; ++i) {
        const cli::ModelStatement& m = r.models[i];
        SCOPED_TRACE(m.name);
        EXPECT_EQ(m.name, expected[i].name);
        EXPECT_EQ(m.labelled, expected[i].labelled);
        EXPECT_EQ(m.dist, expected[i].dist);
        EXPECT_EQ(m.tDf, expected[i].tDf);
        EXPECT_EQ(m.constantValue, expected[i].constantValue);
        ASSERT_TRUE(m.alpha.has_value());
        EXPECT_EQ(*m.alpha, expected[i].alpha);
        EXPECT_EQ(m.formula.responses, std::vector<std::string>{"y"});
        EXPECT_EQ(m.maxComponents, 1);
    }
    EXPECT_TRUE(r.models[2].formula.effects.empty());

    // Without a point mass the engine's own rule; a rule given by name wins either way.
    cli::FitArguments line;
    line.dataPath = "d.csv";
    line.formula = "y ~ x";
    ASSERT_TRUE(cli::buildRequest(line, r, error)) << error;
    EXPECT_EQ(r.options.observationRule, OBSRULE_ANY_OUTSIDE);
    EXPECT_FALSE(r.models[0].alpha.has_value());
    EXPECT_FALSE(r.models[0].labelled);
    line.pointMasses = {"0"};
    line.observationRule = "Design Only";
    ASSERT_TRUE(cli::buildRequest(line, r, error)) << error;
    EXPECT_EQ(r.options.observationRule, OBSRULE_DESIGN_ONLY);
}

// The bounds of a uniform or a truncated distribution and the power link's exponent
// from the model file; a bound left out stays missing (a uniform's then comes from the
// data).
TEST(CliRequestTest, BoundsAndThePowerFromTheModelFile)
{
    cli::FitRequest r;
    std::string error;
    ASSERT_TRUE(requestOfModelFile(R"(
data = "d.csv"
[[model]]
formula = "y ~ x"
dist = "truncated normal"
upper = 3.5
link = "power"
power = 0.5
[[model]]
formula = "y ~ 1"
dist = "uniform"
lower = -2
upper = 8
)",
                                   r, error))
        << error;
    ASSERT_EQ(r.models.size(), 2u);
    EXPECT_TRUE(engIsMissing(r.models[0].lower));
    EXPECT_EQ(r.models[0].upper, 3.5);
    EXPECT_EQ(r.models[0].link, LINK_POWER);
    EXPECT_EQ(r.models[0].linkPower, 0.5);
    EXPECT_EQ(r.models[1].lower, -2.0);
    EXPECT_EQ(r.models[1].upper, 8.0);
    EXPECT_EQ(r.models[1].link, LINK_IDENTITY);
}

// Where the statements' supports differ, a row outside one of them stays for the
// others: the default rule drops only a row outside every support. So it is with a
// uniform's or a truncated distribution's bounds beside a statement of another
// distribution or other bounds; statements of one support keep the rule that drops a
// row outside any; a rule given by name wins.
TEST(CliRequestTest, BoundsBesideAnotherSupportKeepTheRowsOutsideThem)
{
    const char* normal = "[[model]]\nformula = 'y ~ 1'\n";
    const struct {
        const char* name;
        std::string models;
        const char* rule;  // given in the model file, or null
        uint32_t expected;
    } cases[] = {
        {"a normal beside a bounded uniform", std::string(normal) + "[[model]]\nformula = 'y ~ 1'\ndist = 'uniform'\n"
                                                                  "lower = -5\nupper = 5\n",
         nullptr, OBSRULE_ALL_OUTSIDE},
        {"a normal beside a uniform bounded below", std::string(normal) + "[[model]]\nformula = 'y ~ 1'\n"
                                                                          "dist = 'uniform'\nlower = -5\n",
         nullptr, OBSRULE_ALL_OUTSIDE},
        {"a normal beside a truncated normal", std::string(normal) + "[[model]]\nformula = 'y ~ 1'\n"
                                                                     "dist = 'truncated normal'\nlower = 0\n",
         nullptr, OBSRULE_ALL_OUTSIDE},
        {"truncated normals of other bounds", "[[model]]\nformula = 'y ~ 1'\ndist = 'truncated normal'\nlower = 0\n"
                                              "upper = 3\n[[model]]\nformula = 'y ~ 1'\ndist = 'truncated normal'\n"
                                              "lower = 0\nupper = 4\n",
         nullptr, OBSRULE_ALL_OUTSIDE},
        {"truncated normals of one support", "[[model]]\nformula = 'y ~ 1'\ndist = 'truncated normal'\nlower = 0\n"
                                             "upper = 3\n[[model]]\nformula = 'y ~ x'\ndist = 'truncated normal'\n"
                                             "lower = 0\nupper = 3\n",
         nullptr, OBSRULE_ANY_OUTSIDE},
        {"a truncated normal alone", "[[model]]\nformula = 'y ~ x'\ndist = 'truncated normal'\nlower = 0\n", nullptr,
         OBSRULE_ANY_OUTSIDE},
        {"a normal beside a uniform bounded by the data", std::string(normal) + "[[model]]\nformula = 'y ~ 1'\n"
                                                                                "dist = 'uniform'\n",
         nullptr, OBSRULE_ANY_OUTSIDE},
        {"the rule given", std::string(normal) + "[[model]]\nformula = 'y ~ 1'\ndist = 'uniform'\nlower = -5\n",
         "any-outside", OBSRULE_ANY_OUTSIDE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string rule = c.rule ? std::string("observation_rule = '") + c.rule + "'\n" : std::string();
        cli::FitRequest r;
        std::string error;
        ASSERT_TRUE(requestOfModelFile("data = 'd.csv'\n" + rule + c.models, r, error)) << error;
        EXPECT_EQ(r.options.observationRule, c.expected);
    }
}

}  // namespace


namespace {

// The Bayesian blocks: the command's defaults, every field of the model file's [bayes]
// and [diagnostics] tables, the priors in their lists, the command line over the file,
// and the block pointers set to the request's own lists.
TEST(CliBayesRequestTest, DefaultsModelFileAndCommandLine)
{
    cli::FitArguments line;
    line.dataPath = "d.csv";
    line.formula = "y ~ x";
    line.bayes = true;
    cli::FitRequest r;
    std::string error;
    ASSERT_TRUE(cli::buildRequest(line, r, error)) << error;
    ASSERT_TRUE(r.bayes.enabled);
    EXPECT_EQ(r.bayes.options.burnIn, cli::kDefaultBurnIn);
    EXPECT_EQ(r.bayes.options.iterations, cli::kDefaultIterations);
    EXPECT_EQ(r.bayes.options.thinning, 1);
    EXPECT_EQ(r.bayes.options.pointEstimate, POINT_MEAN);
    EXPECT_EQ(r.bayes.options.useMetropolis, 0);
    EXPECT_TRUE(engIsMissing(r.bayes.options.mlPriorFactor));
    EXPECT_TRUE(engIsMissing(r.bayes.options.varianceFactor));
    EXPECT_EQ(r.bayes.options.dataPriors, 1);  // default priors that follow the response's units
    EXPECT_EQ(r.options.criterion, CRIT_DIC);  // component counts compared by DIC
    // The chain starts from the maximum the default search finds.
    EXPECT_EQ(r.bayes.options.initialValues, INIT_MLE);
    EXPECT_EQ(r.randomStart.enabled, 1);
    EXPECT_NE(r.options.flags2 & OPT2_SEARCHED_CHAIN_START, 0u);
    const DiagnosticsOptions d = r.bayes.diagnosticsBlock();
    EXPECT_EQ(d.summaryTable + d.autocorrelations + d.hpdIntervals + d.equalTailIntervals + d.summaryValuesWanted + d.ess, 6);
    EXPECT_EQ(d.geweke + d.rafteryLewis + d.heidelbergerWelch + d.mcse + d.logPriorColumn, 0);
    ASSERT_EQ(d.summaryValueCount, 3);
    EXPECT_EQ(d.summaryValues[1], 0.5);
    ASSERT_EQ(d.intervalValueCount, 1);
    EXPECT_EQ(d.intervalValues[0], 0.05);
    EXPECT_TRUE(engIsMissing(d.gewekeFirst));

    const std::string path = writeModelFile(R"(criterion = "BIC"
[[model]]
formula = "y ~ x"
[bayes]
sampler = "metropolis"
iterations = 400
burn_in = 50
thin = 4
point_estimate = "MAP"
initial_values = "prior-draw"
progress_interval = 3
ml_prior_factor = 2.5
variance_factor = 100
dirichlet = [1, 2.5]
dirichlet_equals_k = true
conditional_prior = true
data_priors = true
parameter_map = true
keep_initial_values = true
[[bayes.mean_priors]]
dist = "normal"
count = 2
parameter1 = 0
parameter2 = 10
[[bayes.mean_priors]]
dist = "Gamma"
parameter1 = 2
[[bayes.coefficient_priors]]
dist = "normal"
parameter2 = 1e4
[[bayes.scale_priors]]
dist = "inverse gamma"
count = 3
parameter1 = 0.01
parameter2 = 0.01
[diagnostics]
summary_table = false
autocorrelations = true
hpd_intervals = false
equal_tail_intervals = true
percentiles = false
mcse = true
ess = false
geweke = true
raftery_lewis = true
heidelberger_welch = true
log_prior_column = true
largest_lag = 40
lag_bound = 20
summary_option = 2
lags = [1, 5, 10.0]
summary_values = [0.1, 0.9]
interval_values = [0.1, 0.01]
geweke_first = 0.2
geweke_last = 0.4
rl_quantile = 0.05
rl_accuracy = 0.01
rl_probability = 0.9
rl_tolerance = 0.002
hw_stationarity = 0.1
hw_half_width = 0.2
hw_relative_half_width = 0.3
)");
    cli::FitArguments a;
    a.modelFile = path;
    a.dataPath = "d.csv";
    ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
    ASSERT_TRUE(r.bayes.enabled);  // the [bayes] table asks for the chain
    EXPECT_EQ(r.options.criterion, CRIT_BIC);
    const BayesOptions b = r.bayes.bayesBlock();
    EXPECT_EQ(b.useMetropolis, 1);
    EXPECT_EQ(b.iterations, 400);
    EXPECT_EQ(b.burnIn, 50);
    EXPECT_EQ(b.thinning, 4);
    EXPECT_EQ(b.pointEstimate, POINT_MAP);
    EXPECT_EQ(b.initialValues, INIT_PRIOR_DRAW);
    EXPECT_EQ(r.randomStart.enabled, 0);  // no search for a maximum before a chain that does not start there
    EXPECT_EQ(b.progressInterval, 3u);
    EXPECT_EQ(b.mlPriorFactor, 2.5);
    EXPECT_EQ(b.varianceFactor, 100);
    ASSERT_EQ(b.dirichletCount, 2);
    EXPECT_EQ(b.dirichlet[1], 2.5);
    EXPECT_EQ(b.dirichletEqualsK + b.conditionalPrior + b.dataPriors + b.useParameterMap + b.keepInitialValues, 5);
    const struct {
        int32_t count;
        const PriorEntry* list;
        std::vector<PriorEntry> expected;
    } lists[] = {
        {b.meanPriorCount, b.meanPriors, {{DIST_NORMAL, 2, 0, 10}, {DIST_GAMMA, 1, 2, MISSING_DOT}}},
        {b.coefficientPriorCount, b.coefficientPriors, {{DIST_NORMAL, 1, MISSING_DOT, 1e4}}},
        {b.scalePriorCount, b.scalePriors, {{DIST_INVERSE_GAMMA, 3, 0.01, 0.01}}},
    };
    for (const auto& l : lists) {
        ASSERT_EQ(l.count, static_cast<int32_t>(l.expected.size()));
        for (size_t i = 0; i < l.expected.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(l.list[i].distribution, l.expected[i].distribution);
            EXPECT_EQ(l.list[i].runLength, l.expected[i].runLength);
            EXPECT_EQ(std::bit_cast<uint64_t>(l.list[i].parameter1), std::bit_cast<uint64_t>(l.expected[i].parameter1));
            EXPECT_EQ(std::bit_cast<uint64_t>(l.list[i].parameter2), std::bit_cast<uint64_t>(l.expected[i].parameter2));
        }
    }
    const DiagnosticsOptions f = r.bayes.diagnosticsBlock();
    const uint8_t flags[] = {f.summaryTable, f.autocorrelations, f.hpdIntervals, f.equalTailIntervals,
                             f.summaryValuesWanted, f.mcse, f.ess, f.flag7, f.geweke, f.rafteryLewis,
                             f.heidelbergerWelch, f.logPriorColumn};
    const uint8_t expectedFlags[] = {0, 1, 0, 1, 0, 1, 0, 0, 1, 1, 1, 1};
    for (size_t i = 0; i < std::size(flags); ++i) EXPECT_EQ(flags[i], expectedFlags[i]) << "flag " << i;
    EXPECT_EQ(f.largestLag, 40);
    EXPECT_EQ(f.lagBound, 20);
    EXPECT_EQ(f.summaryOption, 2);
    ASSERT_EQ(f.lagCount, 3);
    EXPECT_EQ(f.lags[2], 10);
    // The percentiles are not wanted: their list stays behind, or the engine would turn
    // them on again; the interval alphas go along as given (the engine sorts them).
    EXPECT_EQ(f.summaryValueCount, 0);
    EXPECT_EQ(f.summaryValues, nullptr);
    ASSERT_EQ(f.intervalValueCount, 2);
    EXPECT_EQ(f.intervalValues[0], 0.1);
    const double numbers[] = {f.gewekeFirst,  f.gewekeLast,     f.rlQuantile,  f.rlAccuracy,          f.rlProbability,
                              f.rlTolerance,  f.hwStationarity, f.hwHalfWidth, f.hwRelativeHalfWidth};
    const double expectedNumbers[] = {0.2, 0.4, 0.05, 0.01, 0.9, 0.002, 0.1, 0.2, 0.3};
    for (size_t i = 0; i < std::size(numbers); ++i) EXPECT_EQ(numbers[i], expectedNumbers[i]) << "number " << i;

    // The command line over the file.
    a.sampler = "Gibbs";
    a.iterations = 10;
    a.burnIn = 0;
    a.thin = 2;
    a.pointEstimate = "mean";
    a.posteriorPath = "sample.csv";
    ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
    EXPECT_EQ(r.bayes.options.useMetropolis, 0);
    EXPECT_EQ(r.bayes.options.iterations, 10);
    EXPECT_EQ(r.bayes.options.burnIn, 0);
    EXPECT_EQ(r.bayes.options.thinning, 2);
    EXPECT_EQ(r.bayes.options.pointEstimate, POINT_MEAN);
    EXPECT_EQ(r.bayes.posteriorPath, "sample.csv");
    std::remove(path.c_str());

    // A [bayes] table that is not enabled leaves the fit to maximum likelihood, unless
    // --bayes asks for the chain all the same.
    const std::string off = writeModelFile("[[model]]\nformula = \"y ~ x\"\n[bayes]\nenabled = false\niterations = 7\n");
    cli::FitArguments plain;
    plain.modelFile = off;
    plain.dataPath = "d.csv";
    ASSERT_TRUE(cli::buildRequest(plain, r, error)) << error;
    EXPECT_FALSE(r.bayes.enabled);
    EXPECT_EQ(r.options.criterion, CRIT_AIC);
    EXPECT_EQ(r.randomStart.enabled, 1);
    plain.bayes = true;
    ASSERT_TRUE(cli::buildRequest(plain, r, error)) << error;
    EXPECT_TRUE(r.bayes.enabled);
    EXPECT_EQ(r.bayes.options.iterations, 7);
    std::remove(off.c_str());
}

// The default priors come from the data unless the model file says otherwise.
TEST(CliBayesRequestTest, DataPriorsUnlessTheModelFileTurnsThemOff)
{
    for (const bool on : {true, false}) {
        const std::string path = writeModelFile(std::string("[bayes]\ndata_priors = ") + (on ? "true" : "false") + "\n");
        cli::FitArguments a;
        a.dataPath = "d.csv";
        a.formula = "y ~ 1";
        a.modelFile = path;
        cli::FitRequest r;
        std::string error;
        ASSERT_TRUE(cli::buildRequest(a, r, error)) << error;
        EXPECT_EQ(r.bayes.options.dataPriors, on ? 1 : 0);
        std::remove(path.c_str());
    }
}

TEST(CliBayesRequestTest, BayesianWordsInAnySpelling)
{
    const struct {
        const char* name;
        int32_t code;
    } priors[] = {{"normal", DIST_NORMAL},          {"Gamma", DIST_GAMMA},
                  {"BETA", DIST_BETA},              {"uniform", DIST_UNIFORM},
                  {"inverse-gamma", DIST_INVERSE_GAMMA}, {"inverse_gamma", DIST_INVERSE_GAMMA},
                  {"igamma", DIST_INVERSE_GAMMA}};
    for (const auto& p : priors) {
        int32_t code = 0;
        EXPECT_TRUE(cli::priorCode(p.name, code)) << p.name;
        EXPECT_EQ(code, p.code) << p.name;
    }
    int32_t code = 0;
    EXPECT_FALSE(cli::priorCode("poisson", code));
    EXPECT_TRUE(cli::initialValuesCode("Prior Mode", code));
    EXPECT_EQ(code, INIT_PRIOR_MODE);
    EXPECT_TRUE(cli::initialValuesCode("MLE", code));
    EXPECT_EQ(code, INIT_MLE);
    uint8_t metropolis = 0;
    EXPECT_TRUE(cli::samplerCode("METROPOLIS", metropolis));
    EXPECT_EQ(metropolis, 1);
    EXPECT_FALSE(cli::samplerCode("nuts", metropolis));
}

}  // namespace
