// Choices that could only fail later, refused by the varnix command with exit status 2
// and one error line that says what is allowed: a table of options and model-file keys.
// Beside it, the messages that say true things: an error line for data that leave
// nothing to fit, the rows a weight or frequency leaves out, the support of each
// distribution in the user's terms, a file in a wide encoding named as such, the
// automatic seed shown and repeatable, a model of the mixing probabilities for one
// component, a response too large to fit, the gradient note beside the Max Gradient it
// speaks of, and a model named by its count of components.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sched.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/model_spec.h"
#include "minihost/cli/dropped_rows.h"
#include "minihost/cli/request.h"
#include "tests/minihost/cli/command_runner.h"
#include "tests/minihost/cli/temporary_folder.h"

namespace {

using commandtest::CommandRun;
using commandtest::findTable;
using commandtest::readFile;
using commandtest::runVarnix;
using nlohmann::json;

std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

bool hasLine(const std::string& text, const std::string& line)
{
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Points near y = 1 + 2x with a weight, a frequency, a count and three levels, drawn by
// a fixed recurrence.
std::string lineData(int n, double responseUnit = 1.0)
{
    uint64_t state = 777;
    auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    };
    std::string text = "y,x,w,f,n,g\n";
    for (int i = 0; i < n; ++i) {
        const double x = 10.0 * i / n;
        const double y = (1.0 + 2.0 * x + (uniform() - 0.5)) * responseUnit;
        char line[160];
        std::snprintf(line, sizeof line, "%.17g,%.17g,%d,%d,%d,%c\n", y, x, i % 5 == 0 ? 0 : 1, i % 7 == 0 ? 0 : 2,
                      static_cast<int>(4 * uniform()), "abc"[i % 3]);
        text += line;
    }
    return text;
}

class CliRefusals : public TemporaryFolderTest {
protected:
    CommandRun fit(std::vector<std::string> args)
    {
        args.insert(args.begin(), {"fit", write("d.csv", lineData(40)), "-q"});
        return runVarnix(args);
    }
};

TEST_F(CliRefusals, EachChoiceThatCouldOnlyFailLaterStopsWithItsMessage)
{
    const struct {
        const char* name;
        std::vector<std::string> args;
        const char* modelFile;  // written to m.toml and given with --model-file when not empty
        std::string firstLine;
    } cases[] = {
        {"a link the multinomial does not take",
         {"-f", "g ~ x", "-c", "g", "-d", "multinomial", "-l", "probit"},
         "",
         "ERROR: the Multinomial distribution does not take the Probit link; it takes: Logit, Cumulative Logit"},
        {"the identity link of a multinomial", {"-f", "y ~ x", "-d", "multinomial", "-l", "identity"}, "",
         "ERROR: the Multinomial distribution does not take the Identity link; it takes: Logit, Cumulative Logit"},
        {"the generalized logit of a response", {"-f", "n ~ x", "-d", "poisson", "-l", "generalized logit"}, "",
         "ERROR: the Poisson distribution does not take the Generalized Logit link; it takes: Identity, Logit, "
         "Probit, Log, Complementary Log-Log, Log-Log, Reciprocal, Reciprocal Square, Power of Mean"},
        {"an unknown link", {"-f", "y ~ x", "-l", "glogit"}, "",
         "ERROR: unknown link 'glogit'; known: Identity, Logit, Probit, Log, Complementary Log-Log, Log-Log, "
         "Reciprocal, Reciprocal Square, Power of Mean, Cumulative Probit, Cumulative Logit, Cumulative Compl. "
         "Log-Log, Cumulative Log-Log"},
        {"DIC without a Bayesian fit", {"-f", "y ~ x", "-k", "1:2", "--criterion", "dic"}, "",
         "ERROR: the criterion DIC compares the posterior samples of a Bayesian fit (--bayes); a maximum-likelihood "
         "fit chooses among its counts by another criterion (AIC by default, or -2LogL, AICC, BIC, Pearson, "
         "Gradient, Last, First)"},
        {"a link in the model file", {}, "[[model]]\nformula = 'g ~ x'\ndist = 'multinomial'\nlink = 'log'\n",
         "ERROR: the Multinomial distribution does not take the Log link; it takes: Logit, Cumulative Logit"},
        {"an empty distribution", {"-f", "y ~ x", "-d", ""}, "",
         "ERROR: --dist: an empty value names nothing: give one or leave the option out"},
        {"an empty weight", {"-f", "y ~ x", "--weight", ""}, "",
         "ERROR: --weight: an empty value names nothing: give one or leave the option out"},
        {"an empty name in the model file", {"-f", "y ~ x"}, "[[model]]\ndist = ''\n",
         "ERROR: model file '{dir}/m.toml': 'model.dist' holds an empty text (line 2): an empty text names nothing; "
         "give a value or leave the key out"},
        {"trials for a normal response", {"-f", "y ~ x", "--trials", "n"}, "",
         "ERROR: a trials variable (--trials, 'trials') applies to events out of trials or category counts (Binomial, "
         "Multinomial, Binomial Cluster, Beta-Binomial, Multinomial Cluster, Dirichlet-Multinomial); the Normal "
         "distribution takes none"},
        {"trials beside a classification response", {"-f", "g ~ x", "-c", "g", "-d", "multinomial", "--trials", "n"},
         "",
         "ERROR: the classification response g counts one trial in each row: give no trials variable (--trials) with "
         "it"},
        {"no optimization", {"-f", "y ~ x", "--technique", "none"}, "",
         "ERROR: unknown technique 'none'; known: Trust Region, Newton-Raphson, Newton-Raphson with Ridging, Double "
         "Dogleg, Dual Quasi-Newton, Conjugate-Gradient, Nelder-Mead Simplex"},
        {"a hexadecimal number in a restriction", {"-f", "y ~ x", "--restrict", "x = 0x10"}, "",
         "ERROR: malformed restriction 'x = 0x10': unexpected 'x' at position 6"},
        {"a hexadecimal alpha", {"-f", "y ~ x", "--alpha", "0x1p-4"}, "",
         "ERROR: --alpha: '0x1p-4' is not a number (say 0.05)"},
        {"an infinite point mass", {"-f", "y ~ x", "--point-mass", "inf"}, "",
         "ERROR: --point-mass: 'inf' is not a number (say 0)"},
        {"degrees of freedom that are not a number", {"-f", "y ~ x", "-d", "t", "--df", "nan"}, "",
         "ERROR: --df: 'nan' is not a number (say 4)"},
        {"contradictory equalities", {"-f", "y ~ x", "-k", "2", "--restrict", "x[1] = 1", "--restrict", "x[1] = 2"}, "",
         "ERROR: the restriction 'x[1] = 2' contradicts the restrictions before it: no parameters satisfy them all"},
        {"equalities contradictory in combination",
         {"-f", "y ~ x", "-k", "2", "--restrict", "x[1] - x[2] = 0", "--restrict", "x[1] + x[2] = 2", "--restrict",
          "X[2] = 3"},
         "",
         "ERROR: the restriction 'X[2] = 3' contradicts the restrictions before it: no parameters satisfy them all"},
        {"bounds that leave no value", {"-f", "y ~ x", "--restrict", "x > 1", "--restrict", "2*x <= 2"}, "",
         "ERROR: the restriction '2*x <= 2' contradicts the restrictions before it: no parameters satisfy them all"},
        {"a point mass no row takes", {"-f", "y ~ x", "--point-mass", "999"}, "",
         "ERROR: no row of '{dir}/d.csv' has the response y at the point mass's value 999 ('Constant(999)'): give a "
         "value that the response takes"},
        {"a column crossed with itself", {"-f", "y ~ x:x"}, "",
         "ERROR: malformed formula 'y ~ x:x': 'x' and 'x' crossed at position 6 name the same column (column names "
         "are matched without regard to case)"},
        {"a multinomial cluster of another count",
         {"-f", "cbind(f, n) ~ x", "-d", "multinomial cluster", "-k", "3"},
         "",
         "ERROR: the multinomial cluster 'cbind(f, n) ~ x' has one component per category, and its response has 2 "
         "categories: give --components 2 or leave the count out"},
        {"an unknown option", {"-f", "y ~ x", "--bogus"}, "", "ERROR: The following argument was not expected: --bogus"},
        {"a negative draw size", {"-f", "y ~ x"}, "[random_starts]\ndraw_std_dev = -1\n",
         "ERROR: model file '{dir}/m.toml': 'random_starts.draw_std_dev' = -1 is out of range (line 2): give a "
         "positive number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        if (*c.modelFile) {
            args.push_back("--model-file");
            args.push_back(write("m.toml", c.modelFile));
        }
        const CommandRun run = fit(args);
        EXPECT_EQ(run.status, 2) << run.err;
        std::string want = c.firstLine;
        for (size_t at = want.find("{dir}"); at != std::string::npos; at = want.find("{dir}"))
            want.replace(at, 5, dir_.string());
        EXPECT_EQ(firstLine(run.err), want) << run.err;
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

// The numbers of the model file out of their ranges, refused by the request before the
// data are read (the table above shows the exit status and the error line of one).
TEST_F(CliRefusals, ModelFileNumbersOutOfRangeAreRefusedByName)
{
    const struct {
        const char* name;
        const char* modelFile;
        const char* message;
    } cases[] = {
        {"a draw size that is not a number", "[random_starts]\ndraw_std_dev = nan\n",
         "'random_starts.draw_std_dev' = nan is out of range (line 2): give a "
         "positive number"},
        {"an infinite draw size", "[random_starts]\ndraw_std_dev = inf\n",
         "'random_starts.draw_std_dev' = inf is out of range (line 2): give a "
         "positive number"},
        {"a first-stage criterion of 0", "[random_starts]\nfirst_stage_criterion = 0\n",
         "'random_starts.first_stage_criterion' = 0 is out of range (line 2): give "
         "a positive number"},
        {"a negative epsilon", "[tolerances]\nepsilon = -1\n",
         "'tolerances.epsilon' = -1 is out of range (line 2): give a positive "
         "number"},
        {"a positive logarithm of 0", "[tolerances]\nlog_zero = 5\n",
         "'tolerances.log_zero' = 5 is out of range (line 2): give a negative "
         "number"},
        {"a gradient criterion that is not a number", "[optimization]\ngconv = nan\n",
         "'optimization.gconv' = nan is out of range (line 2): give 0 (the "
         "default) or a positive number"},
        {"a negative iteration limit", "[optimization]\nmax_iterations = -3\n",
         "'optimization.max_iterations' = -3 is out of range (line 2): give 0 (the "
         "default) or a positive number"},
        {"an infinite target objective", "[optimization]\nabsconv = -inf\n",
         "'optimization.absconv' = -inf is out of range (line 2): give a finite "
         "number"},
        {"rows per block of 0", "[threads]\nrows_per_block = 0\n",
         "'threads.rows_per_block' = 0 is out of range (line 2): give 1 to "
         "9223372036854775807"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cli::FitArguments a;
        a.dataPath = "d.csv";
        a.formula = "y ~ x";
        a.modelFile = write("m.toml", c.modelFile);
        cli::FitRequest r;
        std::string error;
        EXPECT_FALSE(cli::buildRequest(a, r, error));
        EXPECT_EQ(error, "model file '" + a.modelFile + "': " + c.message);
    }
}

TEST_F(CliRefusals, DataThatLeaveNothingToFitEndWithAnErrorLine)
{
    std::string allZero = "y,x,w\n";
    for (int i = 0; i < 8; ++i) allZero += std::to_string(i * 1.5) + "," + std::to_string(i) + ",0\n";
    const CommandRun run = runVarnix({"fit", write("z.csv", allZero), "-f", "y ~ x", "--weight", "w", "-q"});
    EXPECT_EQ(run.status, 2);
    EXPECT_TRUE(hasLine(run.err, "NOTE: 8 rows with a weight of 0 or less (w) are left out of the fit.")) << run.err;
    EXPECT_EQ(run.err.rfind("ERROR: ", 0) == 0 || run.err.find("\nERROR: ") != std::string::npos, true) << run.err;
}

TEST_F(CliRefusals, RowsLeftOutForTheirWeightOrFrequencyAreCounted)
{
    // Of 40 rows, 8 have the weight 0 (every fifth) and 6 the frequency 0 (every seventh).
    const CommandRun run = fit({"-f", "y ~ x", "--weight", "w", "--freq", "f", "--random-starts", "1"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(hasLine(run.err, "NOTE: 8 rows with a weight of 0 or less (w) are left out of the fit.")) << run.err;
    EXPECT_TRUE(hasLine(run.err, "NOTE: 6 rows with a frequency below 1 (f) are left out of the fit.")) << run.err;
}

// The rows a model leaves out for a response outside its distribution's support are
// counted, each model's apart, and a binomial response given without its trials is told
// the fix; rows left out for a missing value are not counted among them. The counts
// here are the data's own, read from the file the test writes.
TEST_F(CliRefusals, RowsOutsideTheSupportAreCountedWithTheSupport)
{
    // The counts n of lineData: 0 to 3; a binomial without trials takes 0 and 1. One
    // more row, with n = 3 but no x, is left out for its missing x alone.
    const std::string text = lineData(40) + "2.5,NA,1,2,3,a\n";
    // The rows of the data, each a list of its cells (y, x, w, f, n, g).
    std::vector<std::vector<std::string>> cellsOf;
    std::istringstream rows(text.substr(text.find('\n') + 1));
    for (std::string line; std::getline(rows, line);) {
        std::istringstream fields(line);
        cellsOf.emplace_back();
        for (std::string cell; std::getline(fields, cell, ',');) cellsOf.back().push_back(cell);
    }
    int above = 0;
    for (const auto& cells : cellsOf)
        if (cells[1] != "NA" && std::stod(cells[4]) > 1) ++above;
    ASSERT_GT(above, 0);
    const std::string tables = (dir_ / "t.json").string();
    const CommandRun binomial = runVarnix({"fit", write("b.csv", text), "-f", "n ~ x", "-d", "binomial",
                                           "--random-starts", "1", "--json", tables, "-q"});
    ASSERT_EQ(binomial.status, 0) << binomial.err;
    EXPECT_TRUE(hasLine(binomial.err, "WARNING: " + std::to_string(above) + " rows of '" + (dir_ / "b.csv").string() +
                                          "' have a response outside the support of the Binomial distribution of the "
                                          "model 'n ~ x' (0 <= n <= 1 without a trials variable) and are left out of "
                                          "the fit."))
        << binomial.err;
    EXPECT_TRUE(hasLine(binomial.err, "HINT: a Binomial response above 1 needs --trials: the response counts events, "
                                      "and --trials names the variable of each row's number of trials."))
        << binomial.err;
    const json t = json::parse(readFile(tables), nullptr, false);
    const json* counts = findTable(t, "NObs");
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(commandtest::column(*counts, "N"), (std::vector<double>{41, 41.0 - above - 1}));

    // Two negative counts of ten, beside a point mass at 0: a row outside every support
    // is left out, and is said of the Poisson, not again of the point mass.
    std::string counts10 = "y,x\n";
    for (int i = 0; i < 10; ++i) counts10 += std::to_string(i < 2 ? -1 - i : i % 4) + "," + std::to_string(i) + "\n";
    const CommandRun poisson = runVarnix({"fit", write("p.csv", counts10), "-f", "y ~ x", "-d", "poisson",
                                          "--point-mass", "0", "--random-starts", "1", "-q"});
    ASSERT_EQ(poisson.status, 0) << poisson.err;
    EXPECT_TRUE(hasLine(poisson.err, "WARNING: 2 rows of '" + (dir_ / "p.csv").string() +
                                         "' have a response outside the support of the Poisson distribution of the "
                                         "model 'y ~ x' (y >= 0) and are left out of the fit."))
        << poisson.err;
    EXPECT_EQ(poisson.err.find("Constant distribution"), std::string::npos) << poisson.err;
    EXPECT_EQ(poisson.err.find("needs --trials"), std::string::npos) << poisson.err;

    // Point masses alone, at 0 and 1: the rows at neither (here the counts 2 and 3,
    // and the two negative ones) are outside every statement's support, said once with
    // the masses' values.
    int atNeither = 0;
    for (int i = 0; i < 10; ++i) atNeither += (i < 2 || i % 4 > 1) ? 1 : 0;
    const CommandRun masses = runVarnix(
        {"fit", write("p.csv", counts10), "-q", "--model-file",
         write("pm.toml", "[[model]]\nformula = 'y ~ 1'\ndist = 'constant'\nvalue = 0\n"
                          "[[model]]\nformula = 'y ~ 1'\ndist = 'constant'\nvalue = 1\n")});
    ASSERT_EQ(masses.status, 0) << masses.err;
    EXPECT_TRUE(hasLine(masses.err, "WARNING: " + std::to_string(atNeither) + " rows of '" + (dir_ / "p.csv").string() +
                                        "' have a response y at none of the point masses (y = 0 or 1) and are left "
                                        "out of the fit."))
        << masses.err;

    // Every row inside the support: no warning.
    const CommandRun inside = fit({"-f", "y ~ x", "-d", "gamma", "--random-starts", "1"});
    ASSERT_EQ(inside.status, 0) << inside.err;
    EXPECT_EQ(inside.err.find("support"), std::string::npos) << inside.err;

    // A truncated exponential given a weight variable takes no response of 0: the
    // support said is the one the rows were left out by. Counted here: the rows of
    // weight 1 (those of weight 0 are left out for it) whose count n is 0.
    int zeros = 0;
    for (const auto& cells : cellsOf)
        if (cells[1] != "NA" && cells[2] == "1" && std::stod(cells[4]) == 0) ++zeros;
    ASSERT_GT(zeros, 0);
    const CommandRun weighted = runVarnix(
        {"fit", write("w.csv", text), "--weight", "w", "--random-starts", "1", "-q", "--model-file",
         write("te.toml", "[[model]]\nformula = 'n ~ x'\ndist = 'truncated exponential'\nlower = 0\nupper = 10\n")});
    ASSERT_EQ(weighted.status, 0) << weighted.err;
    EXPECT_TRUE(hasLine(weighted.err, "WARNING: " + std::to_string(zeros) + " rows of '" + (dir_ / "w.csv").string() +
                                          "' have a response outside the support of the Truncated Exponential "
                                          "distribution of the model 'n ~ x' (n >= 0 without a weight variable, n > 0 "
                                          "with one; 0 <= n <= 10) and are left out of the fit."))
        << weighted.err;
}

// The support each distribution's warning names, in the user's terms: a truncated
// distribution's bounds follow the support of its code.
TEST(CliSupportText, NamesEachSupportWithTheBounds)
{
    const auto statement = [](uint32_t dist, double lower = MISSING_DOT, double upper = MISSING_DOT) {
        cli::ModelStatement m;
        m.dist = dist;
        m.lower = lower;
        m.upper = upper;
        m.constantValue = 3;
        return m;
    };
    const struct {
        cli::ModelStatement m;
        std::string trials;
        std::string text;
    } cases[] = {
        {statement(DIST_NORMAL), "", ""},
        {statement(DIST_POISSON), "", "y >= 0"},
        {statement(DIST_BETA_BINOMIAL), "n", "0 <= y <= n, n > 0"},
        {statement(DIST_BINOMIAL_CLUSTER), "", "0 <= y <= 1 without a trials variable"},
        {statement(DIST_BINARY), "", "0 <= y <= 1"},
        {statement(DIST_WEIBULL), "", "y > 0"},
        {statement(DIST_EXPONENTIAL), "", "y >= 0, or y > 0 at a weight other than 1"},
        {statement(DIST_BETA), "", "0 < y < 1"},
        {statement(DIST_DIRICHLET_MULTINOMIAL), "", "counts of 0 or more, not all 0"},
        {statement(DIST_MULTINOMIAL), "n", "counts of 0 or more adding up to at most n, n > 0"},
        {statement(DIST_CONSTANT), "", "y = 3"},
        {statement(DIST_UNIFORM, 0, 10), "", "0 <= y <= 10"},
        {statement(DIST_TRUNCATED_POISSON), "", "y >= 1"},
        {statement(DIST_TRUNCATED_NORMAL, 1), "", "y >= 1"},
        {statement(DIST_TRUNCATED_LOGNORMAL, MISSING_DOT, 5), "", "y > 0, y <= 5"},
        {statement(DIST_TRUNCATED_EXPONENTIAL, 0, 10), "",
         "y >= 0 without a weight variable, y > 0 with one; 0 <= y <= 10"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::supportText(c.m, "y", c.trials), c.text) << c.m.dist;
}

// More threads than processors are capped at the processors, with a note.
TEST_F(CliRefusals, ThreadsBeyondTheProcessorsAreCapped)
{
    cpu_set_t mask;
    ASSERT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    const int processors = CPU_COUNT(&mask);
    const CommandRun run = fit({"-f", "y ~ x", "--threads", "100000", "--random-starts", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const std::string n = std::to_string(processors);
    EXPECT_EQ(firstLine(run.err), "NOTE: 100000 threads were asked for, and " + n +
                                      " processors are available: the fit runs " + n + ".")
        << run.err;
    const CommandRun asked = fit({"-f", "y ~ x", "--threads", "1", "--random-starts", "1"});
    EXPECT_EQ(asked.err.find("threads were asked"), std::string::npos) << asked.err;
}

TEST_F(CliRefusals, AFileInAWideEncodingIsNamed)
{
    // "y,x\n1,2\n" in each encoding, with and without a byte-order mark.
    const auto wide = [](const std::string& text, int width, bool big, bool mark) {
        std::string out;
        const auto unit = [&](unsigned value) {
            for (int b = 0; b < width; ++b) {
                const int shift = 8 * (big ? width - 1 - b : b);
                out += static_cast<char>((value >> shift) & 0xFF);
            }
        };
        if (mark) unit(0xFEFF);
        for (char c : text) unit(static_cast<unsigned char>(c));
        return out;
    };
    const struct {
        int width;
        bool big, mark;
        const char* encoding;
    } cases[] = {{2, false, true, "UTF-16 (little-endian)"}, {2, true, true, "UTF-16 (big-endian)"},
                 {2, false, false, "UTF-16 (little-endian)"}, {2, true, false, "UTF-16 (big-endian)"},
                 {4, false, true, "UTF-32 (little-endian)"}, {4, true, true, "UTF-32 (big-endian)"},
                 {4, false, false, "UTF-32 (little-endian)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.encoding + std::string(c.mark ? " with its mark" : " without a mark"));
        const std::string path = write("wide.csv", wide("y,x\n1,2\n2,3\n4,5\n", c.width, c.big, c.mark));
        const CommandRun run = runVarnix({"fit", path, "-f", "y ~ x", "-q"});
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(firstLine(run.err), "ERROR: " + path + ": the file is text in " + c.encoding +
                                          "; the reader takes UTF-8 (or ASCII) text: save the file in UTF-8.");
    }
}

TEST_F(CliRefusals, TheAutomaticSeedIsShownAndRepeatsTheRun)
{
    const std::string data = write("d.csv", lineData(60));
    const std::string tables = (dir_ / "t.json").string();
    const auto estimates = [&](const std::string& seed, CommandRun& run) {
        run = runVarnix({"fit", data, "-f", "y ~ x", "-k", "2", "--seed", seed, "--json", tables, "-q"});
        const json t = json::parse(readFile(tables), nullptr, false);
        const json* e = findTable(t, "ParameterEstimates");
        return e ? commandtest::column(*e, "Estimate") : std::vector<double>{};
    };
    CommandRun drawn;
    const std::vector<double> first = estimates("0", drawn);
    ASSERT_EQ(drawn.status, 0) << drawn.err;
    unsigned seed = 0, again = 0;
    ASSERT_EQ(std::sscanf(firstLine(drawn.err).c_str(), "NOTE: the automatic seed is %u; --seed %u repeats this run.",
                          &seed, &again),
              2)
        << drawn.err;
    EXPECT_EQ(seed, again);
    EXPECT_NE(seed, 0u);
    EXPECT_NE(drawn.out.find("Random Number Seed  " + std::to_string(seed)), std::string::npos) << drawn.out;
    CommandRun repeated;
    EXPECT_EQ(estimates(std::to_string(seed), repeated), first);
    EXPECT_EQ(repeated.err.find("automatic seed"), std::string::npos);
}

TEST_F(CliRefusals, AModelOfTheMixingProbabilitiesForOneComponentIsWarnedOf)
{
    const std::string warning = "WARNING: the model of the mixing probabilities (--prob-formula) has no effect on a "
                                "fit of one component: give --components 2 or more.";
    const CommandRun one = fit({"-f", "y ~ x", "--prob-formula", "~ x", "--random-starts", "1"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(firstLine(one.err), warning);
    const CommandRun two = fit({"-f", "y ~ x", "-k", "2", "--prob-formula", "~ x", "--random-starts", "1"});
    EXPECT_EQ(two.err.find(warning), std::string::npos) << two.err;
    // A multinomial cluster has a component for each category, whatever its count says.
    const CommandRun cluster = fit({"-f", "cbind(n, f, w) ~ x", "-d", "multinomial cluster", "--prob-formula", "~ x",
                                    "--random-starts", "1"});
    EXPECT_EQ(cluster.err.find(warning), std::string::npos) << cluster.err;
}

TEST_F(CliRefusals, AResponseTooLargeToFitIsToBeRescaled)
{
    // Variance near 1e140: the scale's curvature is too near the smallest double.
    const std::string data = write("huge.csv", lineData(40, 1e70));
    const CommandRun run = runVarnix({"fit", data, "-f", "y ~ x", "-q"});
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("ERROR: The sums of squares and cross-products for the variable y are too large to be "
                           "represented. Rescale the variable or check its values."),
              std::string::npos)
        << run.err;
}

// Two lines crossing, y = x and y = 2 with noise of 0.1, x from 1.3 to 4: half the
// rows on each, drawn by a fixed recurrence from `seed`.
std::string crossingLines(uint64_t seed, int n)
{
    uint64_t state = seed;
    auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    };
    std::string text = "y,x\n";
    for (int i = 0; i < n; ++i) {
        const double x = 1.3 + 2.7 * uniform();
        const double u1 = uniform(), u2 = uniform();
        const double e = std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
        const double y = uniform() < 0.5 ? x + 0.1 * e : 2.0 + 0.1 * e;
        char line[64];
        std::snprintf(line, sizeof line, "%.6f,%.6f\n", y, x);
        text += line;
    }
    return text;
}

// The note that the gradient is large speaks of the chosen fit's Max Gradient, which
// Component Evaluation shows: with random starts, the last optimization run is not
// always the one chosen (on the first data set here, the chosen fit ends with a
// gradient near 3e-4 after a run that ended above 1e-3).
TEST_F(CliRefusals, TheGradientNoteAgreesWithTheMaxGradientShown)
{
    constexpr double kLargeGradient = 1e-3;
    const std::string tables = (dir_ / "t.json").string();
    for (const uint64_t seed : {3, 6}) {
        SCOPED_TRACE(seed);
        // The last count fitted is the one chosen.
        const CommandRun run = runVarnix({"fit", write("d.csv", crossingLines(seed, 150)), "-f", "y ~ x", "-k", "1:2",
                                          "--criterion", "last", "--json", tables, "-q"});
        ASSERT_EQ(run.status, 0) << run.err;
        const json t = json::parse(readFile(tables), nullptr, false);
        const json* evaluation = findTable(t, "CompEvaluation");
        ASSERT_NE(evaluation, nullptr);
        const std::vector<double> gradient = commandtest::column(*evaluation, "MaxGrad");
        ASSERT_EQ(gradient.size(), 2u);
        const bool noted = run.err.find("element of the gradient is greater than 1e-3") != std::string::npos;
        EXPECT_EQ(noted, gradient[1] > kLargeGradient) << gradient[1] << "\n" << run.err;
    }
}

TEST_F(CliRefusals, AModelIsNamedByItsCountOfComponents)
{
    const CommandRun run = fit({"-f", "y ~ x", "-k", "1:2", "--criterion", "bic", "--random-starts", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out.find(" 1 components"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("-component model (ID="), std::string::npos) << run.out;
}

}  // namespace
