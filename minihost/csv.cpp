// Comma-separated text, read as RFC 4180 describes it, with a little tolerance for
// blanks around fields and for bare LF or CR line ends.
#include "minihost/csv.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <utility>

namespace mh {
namespace {

// Keeps every field as a span of the table's text.
struct SpanReader {
    CsvTable& table;

    void recordStart(int64_t line)
    {
        table.recordStart.push_back(table.fields.size());
        table.recordLine.push_back(line);
    }
    bool field(std::string_view text, bool quoted)
    {
        table.fields.push_back({static_cast<uint64_t>(text.data() - table.text.data()), static_cast<uint32_t>(text.size()), quoted});
        return true;
    }
    bool recordEnd() { return true; }
};

}  // namespace

bool csvSplit(std::string text, CsvTable& table, CsvError& error)
{
    table = CsvTable{};
    table.text = std::move(text);
    // Room for a record per line and, guessing from the first line, its fields.
    const size_t lines = csvLineCount(table.text);
    const std::string_view first = std::string_view(table.text).substr(0, table.text.find_first_of("\r\n"));
    table.recordStart.reserve(lines + 1);
    table.recordLine.reserve(lines);
    table.fields.reserve(lines * (static_cast<size_t>(std::count(first.begin(), first.end(), ',')) + 1));
    SpanReader reader{table};
    if (csvScan<true>(table.text.data(), table.text.size(), reader, error) != CsvOutcome::DONE) return false;
    table.recordStart.push_back(table.fields.size());
    return true;
}

bool csvParse(const std::string& text, std::vector<CsvRecord>& records, CsvError& error)
{
    records.clear();
    CsvTable table;
    if (!csvSplit(text, table, error)) return false;
    records.resize(table.recordCount());
    for (size_t r = 0; r < records.size(); ++r) {
        records[r].line = table.recordLine[r];
        for (size_t k = 0; k < table.fieldCount(r); ++k) {
            const CsvSpan& s = table.span(r, k);
            records[r].fields.push_back({std::string(table.view(s)), s.quoted});
        }
    }
    return true;
}

bool csvIsMissingText(std::string_view text) { return text.empty() || text == "NA"; }

bool csvParseNumber(std::string_view text, double& value)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    if (begin != end && *begin == '+') {  // from_chars takes no plus sign
        ++begin;
        if (begin != end && *begin == '-') return false;
    }
    if (begin == end) return false;
    // Only digits, a point or a minus may start a number: no "inf", "nan" or hex.
    const char first = *begin == '-' && begin + 1 != end ? begin[1] : *begin;
    if (!((first >= '0' && first <= '9') || first == '.')) return false;
    double parsed = 0.0;
    const auto result = std::from_chars(begin, end, parsed, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(parsed)) return false;
    value = parsed;
    return true;
}

}  // namespace mh
