// Comma-separated text, read as RFC 4180 describes it, with a little tolerance for
// blanks around fields and for bare LF or CR line ends.
#include "minihost/csv.h"

#include <charconv>
#include <cmath>

namespace mh {
namespace {

bool isBlank(char c) { return c == ' ' || c == '\t'; }

std::string trimBlanks(const std::string& s)
{
    size_t begin = 0;
    size_t end = s.size();
    while (begin < end && isBlank(s[begin])) ++begin;
    while (end > begin && isBlank(s[end - 1])) --end;
    return s.substr(begin, end - begin);
}

// A cursor over the text that counts lines as it passes line ends.
struct Reader {
    const std::string& text;
    size_t pos = 0;
    int64_t line = 1;

    bool atEnd() const { return pos >= text.size(); }
    char peek() const { return text[pos]; }
    bool atLineEnd() const { return !atEnd() && (peek() == '\n' || peek() == '\r'); }

    // Passes one line end (LF, CRLF or CR).
    void skipLineEnd()
    {
        if (peek() == '\r' && pos + 1 < text.size() && text[pos + 1] == '\n') ++pos;
        ++pos;
        ++line;
    }
};

// A quoted field, the reader standing on its opening quote.
bool readQuoted(Reader& r, CsvField& field, CsvError& error)
{
    const int64_t startLine = r.line;
    ++r.pos;
    for (;;) {
        if (r.atEnd()) {
            error = {startLine, "a quoted value is not closed before the end of the file"};
            return false;
        }
        const char c = r.peek();
        if (c == '"') {
            if (r.pos + 1 < r.text.size() && r.text[r.pos + 1] == '"') {
                field.text.push_back('"');
                r.pos += 2;
                continue;
            }
            ++r.pos;
            break;
        }
        if (r.atLineEnd()) {
            // A line end inside quotes is part of the value, as written.
            const size_t from = r.pos;
            r.skipLineEnd();
            field.text.append(r.text, from, r.pos - from);
            continue;
        }
        field.text.push_back(c);
        ++r.pos;
    }
    while (!r.atEnd() && isBlank(r.peek())) ++r.pos;
    if (!r.atEnd() && r.peek() != ',' && !r.atLineEnd()) {
        error = {r.line, "unexpected text after a closing quote"};
        return false;
    }
    field.quoted = true;
    return true;
}

// One field, the reader standing at its first character.
bool readField(Reader& r, CsvField& field, CsvError& error)
{
    const size_t start = r.pos;
    while (!r.atEnd() && isBlank(r.peek())) ++r.pos;
    if (!r.atEnd() && r.peek() == '"') return readQuoted(r, field, error);
    r.pos = start;
    while (!r.atEnd() && r.peek() != ',' && !r.atLineEnd()) ++r.pos;
    field.text = trimBlanks(r.text.substr(start, r.pos - start));
    return true;
}

}  // namespace

bool csvParse(const std::string& text, std::vector<CsvRecord>& records, CsvError& error)
{
    records.clear();
    Reader r{text};
    if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) r.pos = 3;
    while (!r.atEnd()) {
        if (r.atLineEnd()) {  // an empty line holds no record
            r.skipLineEnd();
            continue;
        }
        CsvRecord record;
        record.line = r.line;
        for (;;) {
            CsvField field;
            if (!readField(r, field, error)) return false;
            record.fields.push_back(std::move(field));
            if (!r.atEnd() && r.peek() == ',') {
                ++r.pos;
                continue;
            }
            break;
        }
        if (!r.atEnd()) r.skipLineEnd();
        records.push_back(std::move(record));
    }
    return true;
}

bool csvIsMissing(const CsvField& field) { return field.text.empty() || field.text == "NA"; }

bool csvParseNumber(const std::string& text, double& value)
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
