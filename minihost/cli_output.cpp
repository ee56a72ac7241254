// JSON and CSV writers of the collected tables.
#include "minihost/cli_output.h"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>

namespace cli {
namespace {

// Turns collected tables into one JSON string or into a directory of CSV files. Both writers walk
// tables, rows and cells in their given order, and a per-format cell function decides how a
// number, a text or a missing value looks. The JSON path only builds the string, while the CSV
// path builds each file's text in memory and passes it to writeFile, stopping at the first
// failure.
nlohmann::ordered_json cellJson(const mh::TableCell& cell)
{
    switch (cell.kind) {
        case mh::TableCell::Kind::Number: return cell.number;
        case mh::TableCell::Kind::Text: return cell.text;
        default: return nullptr;
    }
}

// A CSV field: quoted when it holds a separator, a quote or a line break.
std::string csvField(const mh::TableCell& cell)
{
    if (cell.kind == mh::TableCell::Kind::Missing) return "";
    if (cell.kind == mh::TableCell::Kind::Number) {
        char buffer[32];
        // 17 significant digits let a double be read back exactly; the longest result, such as
        // -1.7976931348623157e+308, has 24 characters and fits the buffer.
        std::snprintf(buffer, sizeof buffer, "%.17g", cell.number);
        return buffer;
    }
    if (cell.text.find_first_of(",\"\n\r") == std::string::npos) return cell.text;
    std::string quoted = "\"";
    // Inner quotes are doubled, so a"b becomes "a""b".
    for (char c : cell.text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A file name from a table name: letters, digits, '-' and '_' kept, others '_'.
std::string fileStem(const std::string& name)
{
    std::string out;
    // The cast matters because isalnum is undefined for negative char values, which bytes above
    // 127 can be.
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    return out.empty() ? "table" : out;
}

}  // namespace

std::string tablesJson(const std::vector<CollectedTable>& tables)
{
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const CollectedTable& t : tables) {
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& row : t.rows) {
            nlohmann::ordered_json r = nlohmann::ordered_json::object();
            // Cells are keyed by column name, so a short row simply lacks its last keys.
            for (size_t j = 0; j < row.size() && j < t.columns.size(); ++j) r[t.columns[j]] = cellJson(row[j]);
            rows.push_back(r);
        }
        all.push_back({{"name", t.name}, {"title", t.title}, {"columns", t.columns}, {"rows", rows}});
    }
    return all.dump(2) + "\n";
}

bool writeFile(const std::string& path, const std::string& text, std::string& error)
{
    std::ofstream out(path, std::ios::binary);
    if (out) out << text;
    if (!out) {
        error = "cannot write '" + path + "': " + std::strerror(errno);
        return false;
    }
    return true;
}

bool writeTablesCsv(const std::vector<CollectedTable>& tables, const std::string& directory, std::string& error)
{
    std::error_code ec;
    // Missing parent directories are created too, and an existing directory is no error.
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        error = "cannot create the directory '" + directory + "': " + ec.message();
        return false;
    }
    std::map<std::string, int> seen;
    for (const CollectedTable& t : tables) {
        std::string stem = fileStem(t.name);
        // Counting uses the cleaned stem, so tables "a b" and "a.b" give a_b.csv and a_b_2.csv.
        const int n = ++seen[stem];
        if (n > 1) stem += "_" + std::to_string(n);
        std::string text;
        for (size_t j = 0; j < t.columns.size(); ++j) {
            // Wrapping the column name in a text cell gives headers the same quoting as data.
            mh::TableCell header;
            header.kind = mh::TableCell::Kind::Text;
            header.text = t.columns[j];
            text += (j ? "," : "") + csvField(header);
        }
        text += "\n";
        for (const auto& row : t.rows) {
            for (size_t j = 0; j < row.size(); ++j) text += (j ? "," : "") + csvField(row[j]);
            text += "\n";
        }
        // Files written before a failure stay on disk.
        if (!writeFile((std::filesystem::path(directory) / (stem + ".csv")).string(), text, error)) return false;
    }
    return true;
}

}  // namespace cli
