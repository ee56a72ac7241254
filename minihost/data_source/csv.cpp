// Comma-separated text, read as RFC 4180 describes it, with a little tolerance for
// blanks around fields and for bare LF or CR line ends.
#include "minihost/data_source/csv.h"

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

namespace {

// The text without a leading '+', when it has the form of a decimal number (a digit, a
// point or a minus first: no "inf", "nan" or hex); empty otherwise.
std::string_view numberBody(std::string_view text)
{
    if (!text.empty() && text.front() == '+') {  // from_chars takes no plus sign
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-') return {};
    }
    if (text.empty()) return {};
    const char first = text.front() == '-' && text.size() > 1 ? text[1] : text.front();
    if (!((first >= '0' && first <= '9') || first == '.')) return {};
    return text;
}

}  // namespace

CsvNumberFault csvNumberFault(std::string_view text)
{
    const std::string_view body = numberBody(text);
    if (body.empty()) return CsvNumberFault::NOT_A_NUMBER;
    double parsed = 0.0;
    const auto result = std::from_chars(body.data(), body.data() + body.size(), parsed, std::chars_format::general);
    if (result.ptr != body.data() + body.size() || result.ec != std::errc::result_out_of_range)
        return CsvNumberFault::NOT_A_NUMBER;
    // Out of range: the decimal exponent tells which end (a long mantissa may shift it,
    // but never across the hundreds of orders between the two ends).
    const size_t e = body.find_first_of("eE");
    long exponent = 0;
    if (e != std::string_view::npos) {
        const std::string_view digits = body.substr(e + 1);
        const auto r = std::from_chars(digits.data() + (!digits.empty() && digits[0] == '+'), digits.data() + digits.size(), exponent);
        if (r.ec == std::errc::result_out_of_range) exponent = digits.find('-') == 0 ? -100000 : 100000;
        // Far beyond either end already: bounded, so that adding the scale cannot overflow.
        exponent = std::clamp(exponent, -100000L, 100000L);
    }
    const size_t point = body.find('.');
    const std::string_view mantissa = body.substr(0, e);
    const size_t firstDigit = mantissa.find_first_of("123456789");
    long scale = 0;  // the power of ten of the mantissa's leading significant digit
    if (firstDigit != std::string_view::npos) {
        const size_t wholeEnd = point == std::string_view::npos ? mantissa.size() : point;
        scale = firstDigit < wholeEnd ? static_cast<long>(wholeEnd - firstDigit) - 1
                                      : -static_cast<long>(firstDigit - wholeEnd);
    }
    return exponent + scale < 0 ? CsvNumberFault::UNDERFLOWS : CsvNumberFault::OVERFLOWS;
}

bool csvParseNumber(std::string_view text, double& value)
{
    const std::string_view body = numberBody(text);
    if (body.empty()) return false;
    const char* begin = body.data();
    const char* end = begin + body.size();
    double parsed = 0.0;
    const auto result = std::from_chars(begin, end, parsed, std::chars_format::general);
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(parsed)) return false;
    value = parsed;
    return true;
}

}  // namespace mh
