// The varnix command run as a subprocess: its JSON tables against the same fit made
// through the host directly (and a one-component fit against least squares), the
// text and JSON outputs naming the same tables, the CSV files, the bad-input table of
// messages and exit statuses, an interrupt during a fit of a million rows, and the
// random starts of two example data sets against the best of many EM runs, the
// zero-inflated Poisson and t mixture examples against their log likelihoods computed
// here, and the settings that show in the descriptive tables. Fits that test something
// else than the search try one starting set (--random-starts 1: the computed start).
#include <boost/math/distributions/students_t.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/scale.h"
#include "minihost/data_source/csv.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/minihost/cli/command_runner.h"
#include "tests/support/independent_em.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using commandtest::CommandRun;
using commandtest::readFile;
using commandtest::runVarnix;
using commandtest::varnixPath;

// Two regression lines of y on x with normal errors, drawn by a fixed recurrence.
std::vector<fittest::Row> twoLines(int n)
{
    std::vector<fittest::Row> rows;
    uint64_t state = 12345;
    auto uniform = [&state] {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return (static_cast<double>(state >> 11) + 0.5) / 9007199254740992.0;
    };
    for (int i = 0; i < n; ++i) {
        const double x = 10.0 * i / n;
        const double e = std::sqrt(-2.0 * std::log(uniform())) * std::cos(6.283185307179586 * uniform());
        const bool first = uniform() < 0.4;
        rows.push_back({first ? 1.0 + 2.0 * x + 0.5 * e : 8.0 - 0.5 * x + 0.7 * e, x, std::cos(0.7 * i)});
    }
    return rows;
}

// Least squares of y on (1, x1) by the normal equations, and the variance RSS / n.
struct Line {
    double intercept, slope, variance;
};
Line leastSquaresLine(const std::vector<fittest::Row>& rows)
{
    long double n = 0, sx = 0, sxx = 0, sy = 0, sxy = 0;
    for (const auto& r : rows) {
        n += 1;
        sx += r.x1;
        sxx += static_cast<long double>(r.x1) * r.x1;
        sy += r.y;
        sxy += static_cast<long double>(r.x1) * r.y;
    }
    const long double slope = (n * sxy - sx * sy) / (n * sxx - sx * sx);
    const long double intercept = (sy - slope * sx) / n;
    long double rss = 0;
    for (const auto& r : rows) rss += std::pow(r.y - (intercept + slope * r.x1), 2.0L);
    return {static_cast<double>(intercept), static_cast<double>(slope), static_cast<double>(rss / n)};
}

using commandtest::column;
using commandtest::findTable;

double fitStatistic(const json& tables, const std::string& description)
{
    const json* t = findTable(tables, "FitStatistics");
    if (!t) return NAN;
    for (const json& row : (*t)["rows"]) {
        for (const auto& [key, value] : row.items())
            if (value.is_string() && value.get<std::string>().find(description) == 0) return row["Value"].get<double>();
    }
    return NAN;
}

class CliCommandTest : public fittest::FitTest {
protected:
    void TearDown() override
    {
        for (const std::string& path : files) fs::remove_all(path);
        FitTest::TearDown();
    }
    std::string tempPath(const std::string& name)
    {
        files.push_back(enginetest::writeCsv(name, ""));
        fs::remove(files.back());
        return files.back();
    }
    std::string dataFile(const std::string& name, const std::string& text)
    {
        files.push_back(enginetest::writeCsv(name, text));
        return files.back();
    }
    json fitWithJson(const std::string& csv, const std::vector<std::string>& options)
    {
        const std::string jsonPath = tempPath("tables.json");
        std::vector<std::string> args{"fit", csv, "--json", jsonPath, "--quiet"};
        args.insert(args.end(), options.begin(), options.end());
        last = runVarnix(args);
        EXPECT_EQ(last.status, 0) << last.err;
        return json::parse(readFile(jsonPath), nullptr, false);
    }

    // The same fit through the host directly: instance, model, finalization, fit, with
    // the command's default search (the trust region, random starts of 10 sets with 3
    // refined, draws of relative size 1, a first stage to 1e-4 capped in iterations, the
    // split refit of a range, the seed 1).
    std::vector<double> directFit(const std::string& csv, int32_t components, double& m2LogL)
    {
        useData(readFile(csv), fittest::roles({"y"}));
        options.optimization = &optimization;
        optimization.technique = TECH_TRUREG;
        randomStart = RandomStartOptions{};
        randomStart.enabled = 1;
        randomStart.firstStageSets = 10;
        randomStart.secondStageSets = 3;
        randomStart.maxFirstStageSets = 30;
        randomStart.drawStdDev = 1.0;
        randomStart.firstStageCriterion = 1e-4;
        options.randomStart = &randomStart;
        options.seed = 1;
        options.flags2 |= OPT2_FIRST_STAGE_CAP | OPT2_SPLIT_REFIT;
        options.criterion = CRIT_AIC;
        EXPECT_NE(create(), nullptr);
        EXPECT_NE(add(modelSpec(u"y", DIST_NORMAL, design("x1"), components)), nullptr);
        EXPECT_NE(finalize(), nullptr);
        EXPECT_EQ(instance->ops->fit(instance), 0u);
        EXPECT_NE(state()->bestFit, nullptr);
        m2LogL = state()->bestFit ? state()->bestFit->m2LogL : NAN;
        EXPECT_EQ(engSwitchParameterScale(state(), 0), 0u);
        const FitVector* f = fitVector();
        return std::vector<double>(f->values, f->values + f->parameterCount);
    }

    std::vector<std::string> files;
    CommandRun last;
    RandomStartOptions randomStart{};
};

TEST_F(CliCommandTest, JsonTablesMatchTheSameFitThroughTheHost)
{
    const std::string csv = dataFile("two_lines.csv", fittest::csvOf(twoLines(300)));
    const json tables = fitWithJson(csv, {"--formula", "y ~ x1", "--components", "2"});
    ASSERT_TRUE(tables.is_array());
    const json* estimates = findTable(tables, "ParameterEstimates");
    const json* mixing = findTable(tables, "MixingProbs");
    ASSERT_NE(estimates, nullptr);
    ASSERT_NE(mixing, nullptr);

    double m2LogL = 0;
    const std::vector<double> direct = directFit(csv, 2, m2LogL);
    ASSERT_EQ(direct.size(), 7u);  // two lines, two variances, one logit
    std::vector<double> fromJson = column(*estimates, "Estimate");
    fromJson.push_back(column(*mixing, "Estimate").empty() ? NAN : column(*mixing, "Estimate")[0]);
    ASSERT_EQ(fromJson.size(), direct.size());
    // The command's search may reach the same maximum from another start, with its two
    // components in the other order (the lines, the variances and the logit's sign swap):
    // the likelihoods agree to rounding, the estimates to the optimizer's convergence.
    if (std::fabs(fromJson[0] - direct[0]) > std::fabs(fromJson[0] - direct[2])) {
        std::swap(fromJson[0], fromJson[2]);
        std::swap(fromJson[1], fromJson[3]);
        std::swap(fromJson[4], fromJson[5]);
        fromJson[6] = -fromJson[6];
    }
    for (size_t i = 0; i < direct.size(); ++i) EXPECT_NEAR(fromJson[i], direct[i], 1e-5 * (1 + std::fabs(direct[i]))) << i;
    EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"), m2LogL, 1e-9 * std::fabs(m2LogL));
}

TEST_F(CliCommandTest, OneComponentFitIsTheLeastSquaresLine)
{
    const std::vector<fittest::Row> rows = twoLines(120);
    const std::string csv = dataFile("line.csv", fittest::csvOf(rows));
    const json tables = fitWithJson(csv, {"--formula", "y ~ x1", "--technique", "newrap", "--random-starts", "1"});
    const json* estimates = findTable(tables, "ParameterEstimates");
    ASSERT_NE(estimates, nullptr);
    const Line line = leastSquaresLine(rows);
    const std::vector<double> e = column(*estimates, "Estimate");
    ASSERT_EQ(e.size(), 3u);
    EXPECT_NEAR(e[0], line.intercept, 1e-6);
    EXPECT_NEAR(e[1], line.slope, 1e-6);
    EXPECT_NEAR(e[2], line.variance, 1e-6);
    const double pi = 3.141592653589793;
    EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"),
                static_cast<double>(rows.size()) * (std::log(2 * pi * line.variance) + 1), 1e-6);
}

TEST_F(CliCommandTest, EveryTableOfTheTextIsInTheJsonAndTheCsvFiles)
{
    const std::string csv = dataFile("classes.csv", "y,x,g\n1.5,1,a\n2.5,2,b\n3.1,3,a\n4.5,4,b\n5.2,5,a\n6.9,6,b\n"
                                                    "7.1,7,a\n8.4,8,b\n");
    const std::string dir = tempPath("tables");
    const json tables =
        fitWithJson(csv, {"--formula", "y ~ x + g", "--class", "g", "--tables-dir", dir, "--random-starts", "1"});
    ASSERT_TRUE(tables.is_array());
    ASSERT_FALSE(tables.empty());
    for (const json& t : tables) {
        SCOPED_TRACE(t["name"].get<std::string>());
        EXPECT_NE(last.out.find(t["title"].get<std::string>() + "\n"), std::string::npos);
        EXPECT_TRUE(fs::exists(fs::path(dir) / (t["name"].get<std::string>() + ".csv")));
        for (const json& row : t["rows"]) EXPECT_EQ(row.size(), t["columns"].size());
    }
    // Every title line of the text (a line followed by a blank line) names a JSON table.
    std::istringstream text(last.out);
    std::vector<std::string> lines;
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    size_t titles = 0;
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
        if ((i == 0 || lines[i - 1].empty()) && !lines[i].empty() && lines[i + 1].empty() &&
            i + 3 < lines.size() && !lines[i + 2].empty() && !lines[i + 3].empty()) {
            const bool found = std::any_of(tables.begin(), tables.end(), [&](const json& t) { return t["title"] == lines[i]; });
            EXPECT_TRUE(found) << lines[i];
            ++titles;
        }
    }
    EXPECT_EQ(titles, tables.size());
    // Missing values are null in the JSON: the variance has no z test.
    const json* estimates = findTable(tables, "ParameterEstimates");
    ASSERT_NE(estimates, nullptr);
    EXPECT_TRUE(estimates->at("rows").back()["ProbZ"].is_null());
}

// Two normal model statements name two columns of the component description
// "Normal", and a classification variable named Estimate gives the estimates table a
// second "Estimate" column: every column of every table is in the JSON, each cell as
// the CSV file of the table holds it.
TEST_F(CliCommandTest, JsonKeepsEveryColumnOfEveryTable)
{
    std::string text = "y,x,Estimate\n";
    for (int i = 0; i < 40; ++i) {
        const double x = i / 4.0;
        const double wiggle = 0.5 * std::sin(2.3 * i + 1.0);
        text += std::to_string(i % 3 == 0 ? 8.0 - 0.5 * x + wiggle : 1.0 + 2.0 * x + wiggle) + "," +
                std::to_string(x) + "," + (i % 2 ? "a" : "b") + "\n";
    }
    const std::string csv = dataFile("repeated_names.csv", text);
    const std::string model = dataFile("repeated_names.toml", "data = '" + csv +
                                                                  "'\nclass = ['Estimate']\n[[model]]\nformula = "
                                                                  "'y ~ x + Estimate'\ncomponents = '1:2'\n[[model]]\n"
                                                                  "formula = 'y ~ x'\ncomponents = '1:2'\n");
    const std::string dir = tempPath("repeated_tables");
    const std::string jsonPath = tempPath("repeated.json");
    const CommandRun run = runVarnix(
        {"fit", "--model-file", model, "--json", jsonPath, "--tables-dir", dir, "-q", "--random-starts", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json tables = json::parse(readFile(jsonPath));
    bool repeated = false;
    std::map<std::string, int> seen;
    for (const json& t : tables) {
        const std::string name = t["name"];
        SCOPED_TRACE(name);
        const int n = ++seen[name];
        const std::string file = (fs::path(dir) / (n > 1 ? name + "_" + std::to_string(n) : name)).string() + ".csv";
        std::vector<mh::CsvRecord> records;
        mh::CsvError error;
        ASSERT_TRUE(mh::csvParse(readFile(file), records, error)) << file << ": " << error.message;
        ASSERT_FALSE(records.empty());
        const json& keys = t["columns"];
        const json& labels = t.contains("labels") ? t["labels"] : keys;
        repeated = repeated || t.contains("labels");
        ASSERT_EQ(labels.size(), records[0].fields.size());
        std::set<std::string> distinct;
        for (size_t j = 0; j < keys.size(); ++j) {
            EXPECT_EQ(labels[j], records[0].fields[j].text);
            distinct.insert(keys[j].get<std::string>());
        }
        EXPECT_EQ(distinct.size(), keys.size());
        ASSERT_EQ(t["rows"].size() + 1, records.size());
        for (size_t r = 0; r < t["rows"].size(); ++r) {
            const json& row = t["rows"][r];
            ASSERT_EQ(row.size(), keys.size());
            for (size_t j = 0; j < keys.size(); ++j) {
                const json& cell = row[keys[j].get<std::string>()];
                const std::string& field = records[r + 1].fields[j].text;
                if (cell.is_null()) {
                    EXPECT_EQ(field, "") << r << "," << j;
                } else if (cell.is_number()) {
                    EXPECT_EQ(cell.get<double>(), std::strtod(field.c_str(), nullptr)) << r << "," << j;
                } else {
                    EXPECT_EQ(cell.get<std::string>(), field) << r << "," << j;
                }
            }
        }
    }
    EXPECT_TRUE(repeated);
    const json* description = findTable(tables, "CompDescription");
    ASSERT_NE(description, nullptr);
    EXPECT_EQ(description->at("labels"), json({"ModelID", "Normal", "Normal"}));
    EXPECT_EQ(description->at("columns"), json({"ModelID", "Normal", "Normal_2"}));
}

// --version: the release, the build, and the engine's and the catalog's versions with the
// libraries loaded, four lines without the version records' inner fields.
TEST_F(CliCommandTest, VersionNamesTheReleaseTheBuildAndTheLibraries)
{
    const CommandRun run = runVarnix({"--version"});
    ASSERT_EQ(run.status, 0) << run.err;
    std::vector<std::string> lines;
    for (size_t at = 0; at < run.out.size();) {
        const size_t end = std::min(run.out.find('\n', at), run.out.size());
        lines.push_back(run.out.substr(at, end - at));
        at = end + 1;
    }
    ASSERT_EQ(lines.size(), 4u) << run.out;
    EXPECT_EQ(lines[0].rfind("varnix ", 0), 0u) << run.out;
    EXPECT_EQ(lines[1].rfind("build ", 0), 0u) << run.out;
    EXPECT_EQ(lines[2].rfind("engine ", 0), 0u) << run.out;
    EXPECT_NE(lines[2].find("libvarnix.so)"), std::string::npos) << run.out;
    EXPECT_EQ(lines[3].rfind("message catalog ", 0), 0u) << run.out;
    EXPECT_NE(lines[3].find("libquessel.so)"), std::string::npos) << run.out;
    // The engine's version is the release's number.
    const std::string release = lines[0].substr(7);
    EXPECT_EQ(lines[2].rfind("engine " + release + " (", 0), 0u) << run.out;
}

TEST_F(CliCommandTest, BadInputGivesOneMessageAndStatusTwo)
{
    const std::string good = dataFile("good.csv", "y,x,g\n1,2,a\n2,3,b\n3,5,a\n4,4,b\n");
    const std::string text = dataFile("text.csv", "y,x\n1,2\n2,abc\n3,4\n");
    const std::string badToml = dataFile("bad.toml", "formula = 'y ~ x'\n[[model]]\nformla = 'y ~ x'\n");
    const std::string brokenToml = dataFile("broken.toml", "[[model]\nformula = 'y ~ x'\n");
    const std::string pointMassToml =
        dataFile("point_mass.toml", "[[model]]\nformula = 'y ~ x'\ndist = 'poisson'\n[[model]]\nname = 'ones'\n"
                                    "dist = 'constant'\nvalue = 1\nrestrict = ['x = 1']\n");
    const struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"fit", good, "--formula", "y ~ nosuch"}, "the formula of the model 'y ~ nosuch' names nosuch"},
        {{"fit", good, "--formula", "nosuch ~ x"}, "no variable nosuch"},
        {{"fit", good, "--formula", "y ~ x", "--dist", "poison"}, "unknown distribution 'poison'"},
        {{"fit", good, "--formula", "y ~ x", "--link", "logic"}, "unknown link 'logic'"},
        {{"fit", good, "--formula", "y ~ x +"}, "malformed formula 'y ~ x +'"},
        {{"fit", good, "--formula", "y ~ x + % g"}, "unexpected '%' at position 9"},
        {{"fit", good + ".missing", "--formula", "y ~ x"}, "cannot read the data file"},
        {{"fit", text, "--formula", "y ~ x"}, "line 3: the value \"abc\" of variable x is not a number"},
        {{"fit", good, "--formula", "y ~ x", "--components", "3:2"}, "bad component count '3:2'"},
        {{"fit", good, "--formula", "y ~ x", "--criterion", "best"}, "unknown criterion 'best'"},
        {{"fit", good, "--formula", "y ~ x", "--technique", "magic"}, "unknown technique 'magic'"},
        {{"fit", good, "--formula", "y ~ x", "--restrict", "z = 1"}, "no effect 'z'"},
        // The effects a restriction can name: a Poisson has no scale, a point mass nothing.
        {{"fit", good, "--formula", "y ~ x", "--dist", "poisson", "--restrict", "z = 1"},
         "no effect 'z' in the model 'y ~ x' (effects: Intercept, x)\n"},
        {{"fit", good, "--model-file", pointMassToml}, "restriction 'x = 1': the point mass 'ones' has no parameters"},
        {{"fit", good, "--formula", "y ~ x", "--restrict", "x[2] = 1"},
         "the model 'y ~ x' is fitted with at most 1 component(s), and there is no component 2 to restrict"},
        {{"fit", good, "--formula", "y ~ x", "--restrict", "x = "}, "malformed restriction"},
        {{"fit", good, "--model-file", badToml}, "unknown key 'formula'"},
        {{"fit", good, "--model-file", brokenToml}, "cannot read the model file"},
        {{"fit", good}, "no model"},
        {{"fit", good, "--formula", "y ~ x", "--frobnicate"}, "--frobnicate"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const CommandRun run = runVarnix(c.args);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // One message: a single line on stderr (usage errors add a hint line).
        if (c.message != "--frobnicate") {
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
        EXPECT_TRUE(run.out.empty()) << run.out;
    }
}

TEST_F(CliCommandTest, ModelFileGivesTheModelAndItsOptionBlocks)
{
    const std::vector<fittest::Row> rows = twoLines(60);
    const std::string csv = dataFile("file_data.csv", fittest::csvOf(rows));
    const std::string model = dataFile("model.toml", "data = '" + csv +
                                                         "'\n[[model]]\nformula = 'y ~ x1 + x2'\ndist = 'NORMAL'\n"
                                                         "restrict = ['x2 = 0']\n[optimization]\ntechnique = "
                                                         "'Newton-Raphson'\ngconv = 1e-15\nabsgconv = 1e-10\n");
    const std::string jsonPath = tempPath("file.json");
    const CommandRun run = runVarnix({"fit", "--model-file", model, "--json", jsonPath, "-q", "--random-starts", "1"});
    ASSERT_EQ(run.status, 0) << run.err;
    const json tables = json::parse(readFile(jsonPath));
    const json* estimates = findTable(tables, "ParameterEstimates");
    ASSERT_NE(estimates, nullptr);
    const std::vector<double> e = column(*estimates, "Estimate");
    ASSERT_EQ(e.size(), 4u);
    // x2 held at 0: the least-squares line on x1 alone.
    const Line line = leastSquaresLine(rows);
    EXPECT_NEAR(e[0], line.intercept, 1e-6);
    EXPECT_NEAR(e[1], line.slope, 1e-6);
    EXPECT_NEAR(e[2], 0.0, 1e-9);
    EXPECT_NEAR(e[3], line.variance, 1e-6);
    const json* info = findTable(tables, "OptInfo");
    ASSERT_NE(info, nullptr);
    EXPECT_NE(info->dump().find("Newton-Raphson"), std::string::npos);
}

TEST_F(CliCommandTest, InterruptStopsTheFitAndSaysWhatWasReached)
{
    // A million rows of two lines, written once.
    std::string csv = "y,x1,x2\n";
    csv.reserve(30u << 20);
    for (const fittest::Row& r : twoLines(1000000)) {
        char line[96];
        std::snprintf(line, sizeof line, "%.9g,%.9g,0\n", r.y, r.x1);
        csv += line;
    }
    const std::string path = dataFile("million.csv", csv);
    csv.clear();

    const CommandRun run = commandtest::interruptAfterFirstLine(
        {"fit", path, "--formula", "y ~ x1", "--components", "3", "--threads", "2"});
    ASSERT_FALSE(run.out.empty()) << run.err;
    const std::string& messages = run.err;
    EXPECT_EQ(run.status, 1) << messages;
    EXPECT_NE(messages.find("interrupted"), std::string::npos) << messages;
    EXPECT_NE(messages.find("optimization(s) ended"), std::string::npos) << messages;
    EXPECT_NE(messages.find("table(s) reported"), std::string::npos) << messages;
}

// --globalize takes the engine's default step: the globalization runs an optimization
// from the point it reaches (a note says whether that improved the solution, never that
// no point was found), and the Fit Statistics of the fixed number of components are
// shown, no worse than those of the fit without it.
TEST_F(CliCommandTest, GlobalizeTakesTheDefaultStepAndShowsTheFitStatistics)
{
    const std::string galaxies = std::string(VARNIX_EXAMPLES_DIR) + "/galaxies.csv";
    const std::vector<std::string> model{"--formula", "velocity ~ 1", "--components", "3", "--random-starts", "1"};
    const json plain = fitWithJson(galaxies, model);
    std::vector<std::string> globalizing = model;
    globalizing.push_back("--globalize");
    const json globalized = fitWithJson(galaxies, globalizing);
    EXPECT_EQ(last.err.find("a suitable point"), std::string::npos) << last.err;
    EXPECT_NE(last.err.find("improved through globalization."), std::string::npos) << last.err;
    ASSERT_NE(findTable(globalized, "FitStatistics"), nullptr);
    EXPECT_LE(fitStatistic(globalized, "-2 Log Likelihood"), fitStatistic(plain, "-2 Log Likelihood") + 1e-6);
}

// Restrictions the engine cannot apply as given are named by their text: one without
// a nonzero coefficient that zero does not meet is refused, one that zero meets is
// ignored with a note, and one relating two components is applied in part, with a
// warning, while a range of counts fits a single component.
TEST_F(CliCommandTest, RestrictionsAppliedOtherwiseThanWrittenAreNamed)
{
    const std::string data = dataFile("lines.csv", fittest::csvOf(twoLines(200)));
    const std::vector<std::string> fit{"fit", data, "--formula", "y ~ x1", "--quiet", "--random-starts", "1"};
    auto withRestriction = [&](const std::string& restriction, const std::string& components) {
        std::vector<std::string> args = fit;
        for (const std::string& a : {std::string("--components"), components, std::string("--restrict"), restriction})
            args.push_back(a);
        return runVarnix(args);
    };
    const CommandRun never = withRestriction("0*x1[1] = 1", "2");
    EXPECT_EQ(never.status, 2);
    EXPECT_NE(never.err.find("ERROR: The restriction '0*x1[1] = 1' cannot be satisfied"), std::string::npos)
        << never.err;
    EXPECT_EQ(never.err.find("refused the restriction"), std::string::npos) << never.err;
    const CommandRun always = withRestriction("0*x1[1] = 0", "2");
    EXPECT_EQ(always.status, 0);
    EXPECT_NE(always.err.find("NOTE: The restriction '0*x1[1] = 0' has no nonzero coefficient"), std::string::npos)
        << always.err;
    const CommandRun partly = withRestriction("x1[1] - x1[2] = 0", "1:2");
    EXPECT_EQ(partly.status, 0);
    EXPECT_NE(partly.err.find("WARNING: The restriction 'x1[1] - x1[2] = 0' involves component 2, which the "
                              "1-component fit does not have."),
              std::string::npos)
        << partly.err;
}

// A restriction with terms on components a fit does not have is named once for each
// number of components, however many times the fit sets that number up (random
// starts, a globalization, the best fit made current again).
struct NamedOnceCase {
    const char* name;
    const char* restriction;
    std::vector<std::string> extra;
    const char* line;
};

class RestrictionNamedOnceTest : public CliCommandTest, public ::testing::WithParamInterface<NamedOnceCase> {};

TEST_P(RestrictionNamedOnceTest, OncePerComponentCount)
{
    const NamedOnceCase& c = GetParam();
    const std::string data = dataFile("lines.csv", fittest::csvOf(twoLines(200)));
    std::vector<std::string> args{"fit", data, "--formula", "y ~ x1", "--quiet", "--components", "1:2",
                                  "--restrict", c.restriction};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const CommandRun run = runVarnix(args);
    EXPECT_EQ(run.status, 0) << run.err;
    size_t lines = 0;
    for (size_t at = run.err.find(c.line); at != std::string::npos; at = run.err.find(c.line, at + 1)) ++lines;
    EXPECT_EQ(lines, 1u) << run.err;
}

INSTANTIATE_TEST_SUITE_P(
    Fits, RestrictionNamedOnceTest,
    ::testing::Values(NamedOnceCase{"RandomStarts", "x1[1] - x1[2] = 0", {"--random-starts", "3"},
                                    "WARNING: The restriction 'x1[1] - x1[2] = 0' involves component 2"},
                      NamedOnceCase{"Globalized", "x1[1] - x1[2] = 0",
                                    {"--criterion", "First", "--globalize", "--random-starts", "1"},
                                    "WARNING: The restriction 'x1[1] - x1[2] = 0' involves component 2"},
                      NamedOnceCase{"AllTermsAbsent", "x1[2] = 0", {"--random-starts", "1"},
                                    "NOTE: The restriction 'x1[2] = 0'"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Random starts on the example data ------------------------------------------------

// The example data sets' columns, by header name.
std::vector<std::vector<double>> exampleColumns(const std::string& file, int columns)
{
    std::ifstream in(std::string(VARNIX_EXAMPLES_DIR) + "/" + file);
    std::string line;
    std::getline(in, line);
    std::vector<std::vector<double>> out(static_cast<size_t>(columns));
    while (std::getline(in, line)) {
        std::stringstream fields(line);
        std::string cell;
        for (int c = 0; c < columns && std::getline(fields, cell, ','); ++c) out[static_cast<size_t>(c)].push_back(std::stod(cell));
    }
    return out;
}

// The largest log-likelihood that EM reaches from `starts` spread starting points, each
// made by `draw` from a seeded generator. On data this small the global maximum is
// among the points EM reaches from enough spread starts.
template <typename Draw>
double bestEmLogLikelihood(const emref::Sample& sample, emref::Family family, int starts, Draw draw)
{
    emref::EmSettings settings;
    settings.family = family;
    std::mt19937_64 generator(20261215);
    double best = -INFINITY;
    for (int s = 0; s < starts; ++s) {
        const emref::EmFit fit = emref::fitMixture(sample, draw(generator), settings);
        if (fit.converged && std::isfinite(fit.logLikelihood)) best = std::max(best, fit.logLikelihood);
    }
    return best;
}

// The command's random starts, with its defaults and a fixed seed, on the galaxy
// velocities (in units of 1000 km/s, the scale on which the draws move every parameter
// by a useful amount): three normal components reach the best EM fit, well below the
// one-component value.
TEST_F(CliCommandTest, RandomStartsReachTheBestThreeComponentFitOfTheGalaxies)
{
    const std::vector<double> velocity = exampleColumns("galaxies.csv", 1)[0];
    ASSERT_EQ(velocity.size(), 82u);
    emref::Sample sample;
    sample.y = velocity;
    double mean = 0.0, squares = 0.0;
    for (double y : sample.y) mean += y / 82.0;
    for (double y : sample.y) squares += (y - mean) * (y - mean) / 82.0;
    // Each start: three observations as means, the total variance, equal proportions.
    const double best = bestEmLogLikelihood(sample, emref::Family::Normal, 60, [&](std::mt19937_64& g) {
        std::uniform_int_distribution<size_t> pick(0, sample.y.size() - 1);
        emref::Mixture m;
        m.proportions.assign(3, 1.0 / 3.0);
        for (int k = 0; k < 3; ++k) m.components.push_back({{sample.y[pick(g)]}, squares});
        return m;
    });
    const double oneComponent = -82.0 * (std::log(2.0 * M_PI * squares) + 1.0);

    const json tables = fitWithJson(std::string(VARNIX_EXAMPLES_DIR) + "/galaxies.csv",
                                    {"--formula", "velocity ~ 1", "--components", "3", "--random-starts", "0", "--seed", "1"});
    const double m2LogL = fitStatistic(tables, "-2 Log Likelihood");
    EXPECT_LT(-2.0 * best, -2.0 * oneComponent - 50.0);
    EXPECT_NEAR(m2LogL, -2.0 * best, 1e-4);
}

// The same for the fabric faults: two Poisson regressions of the count on log(length)
// from the command's random starts reach the best EM fit.
TEST_F(CliCommandTest, RandomStartsReachTheBestTwoComponentFitOfTheFabricFaults)
{
    const std::vector<std::vector<double>> columns = exampleColumns("fabricfault.csv", 2);
    ASSERT_EQ(columns[0].size(), 32u);
    emref::Sample sample;
    sample.y = columns[1];
    for (double length : columns[0]) sample.covariates.push_back({std::log(length)});
    // Each start: coefficients spread about the one-component Poisson line
    // log mu = -4.2 + log(length), equal proportions.
    const double best = bestEmLogLikelihood(sample, emref::Family::Poisson, 200, [](std::mt19937_64& g) {
        std::normal_distribution<double> z(0.0, 1.0);
        emref::Mixture m;
        m.proportions.assign(2, 0.5);
        for (int k = 0; k < 2; ++k) m.components.push_back({{-4.2 + 3.0 * z(g), 1.0 + 0.5 * z(g)}, 1.0});
        return m;
    });

    emref::EmSettings single;
    single.family = emref::Family::Poisson;
    const emref::Mixture line{{1.0}, {{{-4.2, 1.0}, 1.0}}};
    EXPECT_LT(-2.0 * best, -2.0 * emref::fitMixture(sample, line, single).logLikelihood - 10.0);

    const json tables =
        fitWithJson(std::string(VARNIX_EXAMPLES_DIR) + "/fabricfault.csv",
                    {"--formula", "Faults ~ log(Length)", "--dist", "poisson", "--components", "2", "--random-starts",
                     "0", "--seed", "1"});
    EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"), -2.0 * best, 1e-4);
}

// --- The simulated examples and the descriptive tables -----------------------------------

// The text of a Model Information row, by its description ("" when there is none).
std::string modelInformation(const json& tables, const std::string& description)
{
    const json* t = findTable(tables, "ModelInfo");
    if (!t) return "";
    for (const json& row : (*t)["rows"])
        if (row["Descr"] == description) return row["Value"].is_string() ? row["Value"].get<std::string>() : row["Value"].dump();
    return "";
}

// The estimates of the first mixing parameter's table: the probability of each component.
std::vector<double> mixingProbabilities(const json& tables)
{
    const json* t = findTable(tables, "MixingProbs");
    return t ? column(*t, "Prob") : std::vector<double>{};
}

// The zero-inflated Poisson example: a Poisson regression beside a point mass at 0. Its
// -2 log likelihood is the closed form at the reported estimates, and these estimates
// are a maximum of that closed form (its central-difference gradient vanishes).
TEST_F(CliCommandTest, PointMassAtZeroFitsTheZeroInflatedPoissonExample)
{
    const std::vector<std::vector<double>> columns = exampleColumns("zipcounts.csv", 2);
    ASSERT_EQ(columns[0].size(), 300u);
    const json tables = fitWithJson(std::string(VARNIX_EXAMPLES_DIR) + "/zipcounts.csv",
                                    {"--formula", "count ~ x", "--dist", "poisson", "--point-mass", "0", "--random-starts", "1"});
    EXPECT_EQ(modelInformation(tables, "Type of Model"), "Zero-inflated Poisson");
    const json* counts = findTable(tables, "NObs");
    ASSERT_NE(counts, nullptr);
    EXPECT_EQ(column(*counts, "N"), (std::vector<double>{300, 300}));  // the nonzero counts stay
    const json* estimates = findTable(tables, "ParameterEstimates");
    ASSERT_NE(estimates, nullptr);
    const std::vector<double> b = column(*estimates, "Estimate");
    const std::vector<double> pi = mixingProbabilities(tables);
    ASSERT_EQ(b.size(), 2u);
    ASSERT_EQ(pi.size(), 2u);  // the Poisson component, then the point mass

    // The zero-inflated Poisson log likelihood at (b0, b1, logit of the Poisson's share).
    auto logLikelihood = [&](double b0, double b1, double logit) {
        const double share = 1.0 / (1.0 + std::exp(-logit));
        long double sum = 0;
        for (size_t i = 0; i < columns[0].size(); ++i) {
            const double y = columns[1][i];
            const double mu = std::exp(b0 + b1 * columns[0][i]);
            sum += y == 0 ? std::log((1.0 - share) + share * std::exp(-mu))
                          : std::log(share) + y * std::log(mu) - mu - std::lgamma(y + 1.0);
        }
        return static_cast<double>(sum);
    };
    const double theta[3] = {b[0], b[1], std::log(pi[0] / pi[1])};
    const double at = logLikelihood(theta[0], theta[1], theta[2]);
    EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"), -2.0 * at, 1e-8 * std::fabs(at));
    for (int i = 0; i < 3; ++i) {
        double up[3] = {theta[0], theta[1], theta[2]}, down[3] = {theta[0], theta[1], theta[2]};
        up[i] += 1e-5;
        down[i] -= 1e-5;
        const double slope = (logLikelihood(up[0], up[1], up[2]) - logLikelihood(down[0], down[1], down[2])) / 2e-5;
        EXPECT_LT(std::fabs(slope), 1e-2) << i;
    }
    // The data were drawn with a share of 0.3 of structural zeros.
    EXPECT_NEAR(pi[1], 0.3, 0.08);
}

// The t mixture example: two t regressions of 4 degrees of freedom (the command's
// default) from random starts; the -2 log likelihood is the mixture of t densities at
// the reported estimates, the scale being the square of the t's scale.
TEST_F(CliCommandTest, TMixtureExampleFitsTwoLinesWithTErrors)
{
    const std::vector<std::vector<double>> columns = exampleColumns("tlines.csv", 2);
    ASSERT_EQ(columns[0].size(), 200u);
    const json tables = fitWithJson(std::string(VARNIX_EXAMPLES_DIR) + "/tlines.csv",
                                    {"--formula", "y ~ x", "--dist", "t", "--components", "2", "--random-starts", "0",
                                     "--seed", "1"});
    EXPECT_EQ(modelInformation(tables, "Distribution"), "T");
    EXPECT_EQ(modelInformation(tables, "Degrees of Freedom"), "4");
    const json* estimates = findTable(tables, "ParameterEstimates");
    ASSERT_NE(estimates, nullptr);
    EXPECT_EQ((*estimates)["title"], "Parameter Estimates for T(4) Model");
    const std::vector<double> e = column(*estimates, "Estimate");  // a1 b1 a2 b2, scales 1 and 2
    const std::vector<double> pi = mixingProbabilities(tables);
    ASSERT_EQ(e.size(), 6u);
    ASSERT_EQ(pi.size(), 2u);

    const boost::math::students_t t4(4.0);
    long double sum = 0;
    for (size_t i = 0; i < columns[0].size(); ++i) {
        double density = 0;
        for (int k = 0; k < 2; ++k) {
            const double scale = std::sqrt(e[4 + k]);
            const double z = (columns[1][i] - e[2 * k] - e[2 * k + 1] * columns[0][i]) / scale;
            density += pi[k] * boost::math::pdf(t4, z) / scale;
        }
        sum += std::log(density);
    }
    EXPECT_NEAR(fitStatistic(tables, "-2 Log Likelihood"), -2.0 * static_cast<double>(sum), 1e-8 * std::fabs(sum));
    // The lines the data were drawn about: y = 1 + 2x and y = 6 - x.
    const bool firstIsRising = e[1] > 0;
    EXPECT_NEAR(e[firstIsRising ? 1 : 3], 2.0, 0.2);
    EXPECT_NEAR(e[firstIsRising ? 3 : 1], -1.0, 0.2);
}

// What the request sets shows in the tables: the data file's name as the data source,
// the class levels, the statements' names as their labels and titles, the confidence
// limits at the given alpha, and the response profile's note on the level modelled.
TEST_F(CliCommandTest, SettingsShowInTheDescriptiveTables)
{
    const std::string csv = dataFile("named.csv", fittest::csvOf(twoLines(80)));
    const std::string model = dataFile("named.toml", "alpha = 0.1\n[[model]]\nname = 'rising'\nformula = 'y ~ x1'\n"
                                                     "[[model]]\nname = 'falling'\nformula = 'y ~ x1'\n");
    const json tables = fitWithJson(csv, {"--model-file", model, "--random-starts", "1", "--seed", "3"});
    EXPECT_EQ(modelInformation(tables, "Data Source"), fs::path(csv).filename().string());
    std::vector<std::string> titles;
    for (const json& t : tables)
        if (t["name"] == "ParameterEstimates") titles.push_back(t["title"]);
    EXPECT_EQ(titles, (std::vector<std::string>{"Parameter Estimates for rising Model",
                                                "Parameter Estimates for falling Model"}));
    const json* estimates = findTable(tables, "ParameterEstimates");
    ASSERT_NE(estimates, nullptr);
    // 90% limits of a z interval: the estimate -+ 1.6449 standard errors.
    const json& row = (*estimates)["rows"][0];
    ASSERT_TRUE(row.contains("Lower") && row.contains("Upper")) << row.dump();
    const double z = 1.6448536269514722;  // the standard normal's 0.95 quantile
    EXPECT_NEAR(row["Lower"].get<double>(), row["Estimate"].get<double>() - z * row["StdErr"].get<double>(), 1e-6);
    EXPECT_NEAR(row["Upper"].get<double>(), row["Estimate"].get<double>() + z * row["StdErr"].get<double>(), 1e-6);

    const std::string levels = dataFile("levels.csv", "r,x,g\nyes,1,a\nno,2,b\nyes,3,c\nno,4,a\nno,5,b\nyes,6,c\n"
                                                      "no,7,a\nyes,1.5,b\nno,1,c\nyes,2,a\nno,3,b\nyes,5,c\n"
                                                      "no,6,a\nyes,7,b\nno,2,c\n");
    const json binary =
        fitWithJson(levels, {"--formula", "r ~ x + g", "--class", "r,g", "--dist", "binary", "--random-starts", "1"});
    const json* classes = findTable(binary, "ClassLevels");
    ASSERT_NE(classes, nullptr);
    ASSERT_EQ((*classes)["rows"].size(), 1u);
    EXPECT_EQ((*classes)["rows"][0]["Class"], "g");
    EXPECT_EQ((*classes)["rows"][0]["Values"], "a b c");
    EXPECT_NE(findTable(binary, "ResponseProfile"), nullptr);
    EXPECT_NE(last.out.find("The varnix analysis is modeling the probability that r='yes'."), std::string::npos)
        << last.out;
}

}  // namespace

