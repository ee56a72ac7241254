// JSON and CSV writers of the collected tables.
#include "minihost/cli/output.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <span>

namespace cli {
namespace {

// The names of the tables the engine hands over, which name the files of --tables-dir.
constexpr std::string_view kTableNames[] = {
    "AutoCorr", "BayesInfo", "ClassLevels", "CompDescription", "CompEvaluation", "CompInfo",
    "Constraints", "ConvergenceStatus", "Corr", "Cov", "CovI", "CritExtreme",
    "ESS", "FitPlot", "FitStatistics", "Geweke", "GradientCheck", "Heidelberger",
    "Hessian", "HessianCheck", "MCSE", "MetropolisAcceptance", "MixingProbs", "ModelInfo",
    "NObs", "OptInfo", "ParameterEstimates", "ParameterMap", "PostIntervals", "PostSummaries",
    "PriorInfo", "Raftery", "RandomStartConvergence", "RandomStartInfo", "ResponseProfile", "Timing",
};

// The tables every fit hands over (tablesEveryFitWrites), by the kind of fit.
constexpr std::string_view kEveryFitTables[] = {"ModelInfo", "NObs"};
// Must hold as many names as the Bayesian list below: tablesEveryFitWrites picks between spans of
// the two, and spans of different fixed lengths have no common type.
constexpr std::string_view kEveryLikelihoodFitTables[] = {"ConvergenceStatus", "ParameterEstimates"};
constexpr std::string_view kEveryBayesianFitTables[] = {"BayesInfo", "PriorInfo"};

// JSON has no infinity: it is written as a string, apart from null (missing).
nlohmann::ordered_json cellJson(const mh::TableCell& cell)
{
    switch (cell.kind) {
        case mh::TableCell::Kind::Number:
            // Tested first because the JSON library writes a non-finite number as null, which
            // would read as missing. A NaN still goes that way and comes out as null.
            if (std::isinf(cell.number)) return cell.number > 0 ? "Infinity" : "-Infinity";
            return cell.number;
        case mh::TableCell::Kind::Text: return cell.text;
        default: return nullptr;
    }
}

// A CSV field: quoted when it holds a separator, a quote or a line break.
std::string csvField(const mh::TableCell& cell)
{
    // An empty text gives the same empty field, so the two cannot be told apart in the CSV.
    if (cell.kind == mh::TableCell::Kind::Missing) return "";
    if (cell.kind == mh::TableCell::Kind::Number) {
        if (std::isinf(cell.number)) return cell.number > 0 ? "Inf" : "-Inf";
        char buffer[32];
        // 17 significant digits bring any double back exactly, at the price of a longer text: 0.1
        // is written 0.10000000000000001. The longest result, such as -1.2345678901234567e-308,
        // has 24 characters and fits the buffer.
        std::snprintf(buffer, sizeof buffer, "%.17g", cell.number);
        return buffer;
    }
    if (cell.text.find_first_of(",\"\n\r") == std::string::npos) return cell.text;
    std::string quoted = "\"";
    // A quote inside the field is doubled: a"b becomes "a""b".
    for (char c : cell.text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A file name from a table name: letters, digits, '-' and '_' kept, others '_'.
std::string fileStem(const std::string& name)
{
    std::string out;
    // The cast matters, as isalnum is undefined for a negative char. Different names can fold to
    // one stem ("A b" and "A.b" both give A_b), so writeTablesCsv counts stems, not names.
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    return out.empty() ? "table" : out;
}

}  // namespace

std::vector<std::string> uniqueColumnKeys(const std::vector<std::string>& columns)
{
    std::vector<std::string> keys;
    // Starts with every given name, so that a made-up key cannot take that of a later column. For
    // x, x, x_2, x the second x finds x_2 taken and becomes x_3, x_2 keeps its name, and the last
    // x, starting at 3, becomes x_4.
    std::set<std::string> taken(columns.begin(), columns.end());
    std::map<std::string, int> seen;
    for (const std::string& name : columns) {
        if (++seen[name] == 1) {
            keys.push_back(name);
            continue;
        }
        std::string key;
        for (int n = seen[name];; ++n) {
            key = name + "_" + std::to_string(n);
            if (taken.insert(key).second) break;
        }
        keys.push_back(key);
    }
    return keys;
}

std::string tablesJson(const std::vector<CollectedTable>& tables)
{
    // Set up as an array explicitly, so that no tables give [] and not null; the rows below
    // likewise.
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const CollectedTable& t : tables) {
        const std::vector<std::string> keys = uniqueColumnKeys(t.columns);
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& row : t.rows) {
            nlohmann::ordered_json r = nlohmann::ordered_json::object();
            // Keys must be unique here, or a later cell would overwrite an earlier one. Cells
            // beyond the columns are left out, and a short row simply lacks its last keys.
            for (size_t j = 0; j < row.size() && j < keys.size(); ++j) r[keys[j]] = cellJson(row[j]);
            rows.push_back(r);
        }
        nlohmann::ordered_json table = {{"name", t.name}, {"title", t.title}, {"columns", keys}};
        if (keys != t.columns) table["labels"] = t.columns;
        table["rows"] = rows;
        if (!t.notes.empty()) table["notes"] = t.notes;
        all.push_back(table);
    }
    // Texts must be valid UTF-8, as dump throws on anything else.
    return all.dump(2) + "\n";
}

bool checkOutputPaths(const std::string& jsonPath, const std::string& tablesDir, const std::string& posteriorPath,
                      const InputFiles& inputs, std::string& error)
{
    // An empty path stands for an option not given and passes. The first refusal ends the checks,
    // so error tells of one path only.
    if (!jsonPath.empty() && !checkOutputFile("--json", jsonPath, inputs, error)) return false;
    if (!posteriorPath.empty() && !checkOutputFile("--posterior", posteriorPath, inputs, error)) return false;
    return tablesDir.empty() || checkOutputFolder("--tables-dir", tablesDir, inputs, error);
}

// Undoes the naming of writeTablesCsv: Cov.csv and Cov_2.csv both lead back to Cov. The two must
// change together.
bool tablesFolderWrites(std::string_view fileName)
{
    constexpr std::string_view kSuffix = ".csv";
    if (fileName.size() <= kSuffix.size() || fileName.substr(fileName.size() - kSuffix.size()) != kSuffix)
        return false;
    std::string_view stem = fileName.substr(0, fileName.size() - kSuffix.size());
    // The second table of a name is written as NAME_2.csv, the third as NAME_3.csv, ...
    const size_t underscore = stem.rfind('_');
    const std::string_view number = underscore == std::string_view::npos ? "" : stem.substr(underscore + 1);
    // Only suffixes the writer can produce are cut off. Cov_1, Cov_0 and Cov_02 stay whole and
    // then match no table name.
    if (!number.empty() && number.find_first_not_of("0123456789") == std::string_view::npos && number[0] != '0' &&
        number != "1")
        stem = stem.substr(0, underscore);
    return std::find(std::begin(kTableNames), std::end(kTableNames), stem) != std::end(kTableNames);
}

std::vector<std::string> tablesEveryFitWrites(bool bayesian)
{
    std::vector<std::string> files;
    for (std::string_view name : kEveryFitTables) files.push_back(fileStem(std::string(name)) + ".csv");
    for (std::string_view name : bayesian ? std::span(kEveryBayesianFitTables) : std::span(kEveryLikelihoodFitTables))
        files.push_back(fileStem(std::string(name)) + ".csv");
    return files;
}

std::string tableCsv(const CollectedTable& table)
{
    std::string text;
    for (size_t j = 0; j < table.columns.size(); ++j) {
        // The names go through csvField as text cells, so one with a comma is quoted like any
        // other text. Repeated names stay repeated, unlike the keys in the JSON.
        mh::TableCell header;
        header.kind = mh::TableCell::Kind::Text;
        header.text = table.columns[j];
        if (j) text += ',';
        text += csvField(header);
    }
    text += "\n";
    for (const auto& row : table.rows) {
        for (size_t j = 0; j < row.size(); ++j) {
            if (j) text += ',';
            text += csvField(row[j]);
        }
        text += "\n";
    }
    return text;
}

bool writeTablesCsv(const std::vector<CollectedTable>& tables, OutputFolder& folder, std::string& error)
{
    std::map<std::string, int> seen;
    for (const CollectedTable& t : tables) {
        std::string stem = fileStem(t.name);
        // The first table of a stem has no number: Cov, Corr, Cov give Cov.csv, Corr.csv and
        // Cov_2.csv.
        const int n = ++seen[stem];
        if (n > 1) {
            stem += '_';
            stem += std::to_string(n);
        }
        if (!folder.write(stem + ".csv", tableCsv(t), error)) return false;
    }
    return true;
}

}  // namespace cli
