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

constexpr uint64_t MOST_FIELD_BYTES = std::numeric_limits<uint32_t>::max();
constexpr std::string_view BYTE_ORDER_MARK = "\xEF\xBB\xBF";

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

// A cursor over the table's text that counts lines as it passes line ends and writes
// unquoted values back into the text.
class Splitter {
public:
    Splitter(CsvTable& table, CsvError& error) : t_(table), text_(table.text), error_(error) {}

    bool run()
    {
        if (std::string_view(text_).substr(0, BYTE_ORDER_MARK.size()) == BYTE_ORDER_MARK) pos_ = BYTE_ORDER_MARK.size();
        reserve();
        while (pos_ < text_.size()) {
            if (isLineEnd(text_[pos_])) {  // an empty line holds no record
                skipLineEnd();
                continue;
            }
            t_.recordStart.push_back(t_.fields.size());
            t_.recordLine.push_back(line_);
            for (;;) {
                if (!readField()) return false;
                if (pos_ < text_.size() && text_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                break;
            }
            if (pos_ < text_.size()) skipLineEnd();
        }
        t_.recordStart.push_back(t_.fields.size());
        return true;
    }

private:
    CsvTable& t_;
    std::string& text_;
    CsvError& error_;
    size_t pos_ = 0;
    int64_t line_ = 1;

    // Room for a record per line and, guessing from the first line, its fields.
    void reserve()
    {
        const auto lines = static_cast<size_t>(std::count(text_.begin(), text_.end(), '\n')) + 1;
        const auto firstLineEnd = text_.find_first_of("\r\n", pos_);
        const std::string_view first = std::string_view(text_).substr(pos_, firstLineEnd - pos_);
        const auto perLine = static_cast<size_t>(std::count(first.begin(), first.end(), ',')) + 1;
        t_.recordStart.reserve(lines + 1);
        t_.recordLine.reserve(lines);
        t_.fields.reserve(lines * perLine);
    }

    // Passes one line end (LF, CRLF or CR).
    void skipLineEnd()
    {
        if (text_[pos_] == '\r' && pos_ + 1 < text_.size() && text_[pos_ + 1] == '\n') ++pos_;
        ++pos_;
        ++line_;
    }

    bool fail(int64_t line, const char* message)
    {
        error_ = {line, message};
        return false;
    }

    bool add(size_t offset, size_t length, bool quoted)
    {
        if (length > MOST_FIELD_BYTES) return fail(line_, "a value is 4 GiB long or longer");
        t_.fields.push_back({offset, static_cast<uint32_t>(length), quoted});
        return true;
    }

    // One field, the cursor standing at its first character.
    bool readField()
    {
        const char* const data = text_.data();
        const size_t end = text_.size();
        size_t begin = pos_;
        while (begin < end && isBlank(data[begin])) ++begin;
        if (begin < end && data[begin] == '"') return readQuoted(begin);
        size_t stop = begin;
        while (stop < end && data[stop] != ',' && !isLineEnd(data[stop])) ++stop;
        pos_ = stop;
        while (stop > begin && isBlank(data[stop - 1])) --stop;
        return add(begin, stop - begin, false);
    }

    // A quoted field whose opening quote stands at `quote`: its value is written from
    // there on, doubled quotes made single, line ends kept as written.
    bool readQuoted(size_t quote)
    {
        char* const data = text_.data();
        const size_t end = text_.size();
        const int64_t startLine = line_;
        size_t read = quote + 1;
        size_t write = quote;
        for (;;) {
            if (read >= end) return fail(startLine, "a quoted value is not closed before the end of the file");
            const char c = data[read];
            if (c == '"') {
                if (read + 1 < end && data[read + 1] == '"') {
                    data[write++] = '"';
                    read += 2;
                    continue;
                }
                ++read;
                break;
            }
            if (isLineEnd(c)) {
                if (c == '\r' && read + 1 < end && data[read + 1] == '\n') data[write++] = data[read++];
                ++line_;
            }
            data[write++] = data[read++];
        }
        pos_ = read;
        while (pos_ < end && isBlank(data[pos_])) ++pos_;
        if (pos_ < end && data[pos_] != ',' && !isLineEnd(data[pos_]))
            return fail(line_, "unexpected text after a closing quote");
        return add(quote, write - quote, true);
    }
};

}  // namespace

bool csvSplit(std::string text, CsvTable& table, CsvError& error)
{
    table = CsvTable{};
    table.text = std::move(text);
    return Splitter(table, error).run();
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
