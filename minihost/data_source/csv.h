// Comma-separated text: records of fields, quoted as in RFC 4180.
//
// Three ways to read it. `csvScan` hands each field to a reader as it passes, without
// storing anything: a file of millions of fields is read without a string per field.
// `csvSplit` keeps the whole text in one buffer and every field as a span of it,
// record after record. `csvParse` gives the records as strings, for small texts.
//
// The rules: records end at LF, CRLF or CR; entirely empty lines are skipped; a leading
// UTF-8 byte-order mark is ignored. A quoted field may hold separators, line ends and
// doubled quotes; blanks may stand around its quotes. Unquoted fields lose their
// surrounding blanks; quoted ones keep every byte. An unterminated quote, text after a
// closing quote and a field of 4 GiB or more are errors, with the line they are on.
#pragma once
#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

namespace mh {

struct CsvField {
    std::string text;
    bool quoted = false;
};

struct CsvRecord {
    int64_t line = 0;  // line of the file where the record starts, from 1
    std::vector<CsvField> fields;
};

struct CsvError {
    int64_t line = 0;
    std::string message;
};

// A field inside `CsvTable::text`.
struct CsvSpan {
    uint64_t offset = 0;
    uint32_t length = 0;
    bool quoted = false;
};

struct CsvTable {
    std::string text;                   // the bytes the fields point into
    std::vector<CsvSpan> fields;        // every field, record after record
    std::vector<uint64_t> recordStart;  // each record's first field, then one past the last field
    std::vector<int64_t> recordLine;    // line of the file where each record starts, from 1

    size_t recordCount() const { return recordLine.size(); }
    size_t fieldCount(size_t record) const { return recordStart[record + 1] - recordStart[record]; }
    const CsvSpan& span(size_t record, size_t k) const { return fields[recordStart[record] + k]; }
    std::string_view view(const CsvSpan& s) const { return {text.data() + s.offset, s.length}; }
    std::string_view field(size_t record, size_t k) const { return view(span(record, k)); }
};

// Where a scan of part of a file starts, and where it stopped. A part other than the
// file's start has no byte-order mark (its first bytes are data), and counts lines from
// the line it starts on. After the scan, `end` is the position where it stopped (after a
// record's last field when the reader asked to stop, else the end of the text) and
// `line` the line it stopped on.
struct CsvPlace {
    int64_t line = 1;
    bool fileStart = true;
    size_t end = 0;
};

enum class CsvOutcome {
    DONE,       // every record was handed over
    STOPPED,    // the reader asked to stop
    MALFORMED,  // the text breaks the rules (the error says where)
};

// Hands the records of text[0, size) to `reader`, which has
//   void recordStart(int64_t line);
//   bool field(std::string_view text, bool quoted);  // false: stop
//   bool recordEnd();                                // false: stop
// With `inPlace`, a quoted field is unquoted inside the text, where its opening quote
// stood (the reading position has always passed what is written), and its view stays
// valid while the text lives; else the text is left alone and the view of a quoted
// field is valid only during the call. `place`, when given, says where the text stands
// in its file and takes where the scan stopped.
template <bool inPlace, class Reader>
CsvOutcome csvScan(char* text, size_t size, Reader& reader, CsvError& error, CsvPlace* place = nullptr);

// Splits the whole text, quoted fields unquoted in place.
bool csvSplit(std::string text, CsvTable& table, CsvError& error);

// The same records, each field a string of its own.
bool csvParse(const std::string& text, std::vector<CsvRecord>& records, CsvError& error);

// Lines of a text, for reserving room: one more than its line feeds.
inline size_t csvLineCount(std::string_view text) { return static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) + 1; }

// True when a field stands for a missing value: empty, or "NA".
bool csvIsMissingText(std::string_view text);
inline bool csvIsMissing(const CsvField& field) { return csvIsMissingText(field.text); }

// Reads a decimal number (optional sign, digits, point, exponent) filling the whole
// text; false for anything else, including infinities and NaNs.
bool csvParseNumber(std::string_view text, double& value);

// Why a text is no double: not a number at all, or a number whose magnitude lies
// beyond the double range (above the largest double, or so small that it rounds to 0).
enum class CsvNumberFault { NOT_A_NUMBER, OVERFLOWS, UNDERFLOWS };
CsvNumberFault csvNumberFault(std::string_view text);

// ---------------------------------------------------------------------------
// The scanner.

namespace csvdetail {

constexpr uint64_t MOST_FIELD_BYTES = std::numeric_limits<uint32_t>::max();

inline bool isBlank(char c) { return c == ' ' || c == '\t'; }
inline bool isLineEnd(char c) { return c == '\n' || c == '\r'; }

}  // namespace csvdetail

template <bool inPlace, class Reader>
CsvOutcome csvScan(char* text, size_t size, Reader& reader, CsvError& error, CsvPlace* place)
{
    using csvdetail::isBlank;
    using csvdetail::isLineEnd;
    constexpr std::string_view byteOrderMark = "\xEF\xBB\xBF";
    std::string scratch;  // unquoted values, when not in place
    const bool fileStart = !place || place->fileStart;
    size_t pos = fileStart && std::string_view(text, size).substr(0, 3) == byteOrderMark ? byteOrderMark.size() : 0;
    int64_t line = place ? place->line : 1;
    const auto stopAt = [&](CsvOutcome outcome) {
        if (place) {
            place->end = pos;
            place->line = line;
        }
        return outcome;
    };
    const auto skipLineEnd = [&] {
        if (text[pos] == '\r' && pos + 1 < size && text[pos + 1] == '\n') ++pos;
        ++pos;
        ++line;
    };
    const auto fail = [&](int64_t at, const char* message) {
        error = {at, message};
        return stopAt(CsvOutcome::MALFORMED);
    };

    while (pos < size) {
        if (isLineEnd(text[pos])) {  // an empty line holds no record
            skipLineEnd();
            continue;
        }
        reader.recordStart(line);
        for (;;) {
            size_t begin = pos;
            while (begin < size && isBlank(text[begin])) ++begin;
            std::string_view value;
            bool quoted = false;
            if (begin < size && text[begin] == '"') {
                // Doubled quotes become one, line ends stay as written.
                const int64_t startLine = line;
                size_t read = begin + 1;
                size_t write = begin;
                if constexpr (!inPlace) scratch.clear();
                const auto put = [&](char c) {
                    if constexpr (inPlace) text[write++] = c;
                    else scratch.push_back(c);
                };
                for (;;) {
                    if (read >= size) return fail(startLine, "a quoted value is not closed before the end of the file");
                    const char c = text[read];
                    if (c == '"') {
                        if (read + 1 < size && text[read + 1] == '"') {
                            put('"');
                            read += 2;
                            continue;
                        }
                        ++read;
                        break;
                    }
                    if (isLineEnd(c)) {
                        if (c == '\r' && read + 1 < size && text[read + 1] == '\n') put(text[read++]);
                        ++line;
                    }
                    put(text[read++]);
                }
                pos = read;
                while (pos < size && isBlank(text[pos])) ++pos;
                if (pos < size && text[pos] != ',' && !isLineEnd(text[pos]))
                    return fail(line, "unexpected text after a closing quote");
                if constexpr (inPlace) value = std::string_view(text + begin, write - begin);
                else value = scratch;
                quoted = true;
            } else {
                size_t stop = begin;
                while (stop < size && text[stop] != ',' && !isLineEnd(text[stop])) ++stop;
                pos = stop;
                while (stop > begin && isBlank(text[stop - 1])) --stop;
                value = std::string_view(text + begin, stop - begin);
            }
            if (value.size() > csvdetail::MOST_FIELD_BYTES) return fail(line, "a value is 4 GiB long or longer");
            if (!reader.field(value, quoted)) return stopAt(CsvOutcome::STOPPED);
            if (pos < size && text[pos] == ',') {
                ++pos;
                continue;
            }
            break;
        }
        if (!reader.recordEnd()) return stopAt(CsvOutcome::STOPPED);
        if (pos < size) skipLineEnd();
    }
    return stopAt(CsvOutcome::DONE);
}

}  // namespace mh
