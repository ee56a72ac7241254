// Comma-separated text: records of fields, quoted as in RFC 4180.
//
// Storage: `csvSplit` keeps the whole text in one buffer and every field as a span of
// it, record after record, so that a file of millions of fields is split without a
// string per field. A quoted field is unquoted in place: its bytes, doubled quotes
// made single, are moved to where its opening quote stood, which the reading position
// has always passed. `csvParse` gives the same records as strings, for small texts.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mh {

struct CsvField {
    std::string text;     // unquoted fields lose surrounding blanks; quoted ones keep every byte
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

// Splits the whole text into records. Records end at LF, CRLF or CR; entirely empty
// lines are skipped; a leading UTF-8 byte-order mark is ignored. A quoted field may
// hold separators, line ends and doubled quotes; blanks may stand around its quotes.
// False with the error's line for an unterminated quote, text after a closing quote
// or a field of 4 GiB or more.
bool csvSplit(std::string text, CsvTable& table, CsvError& error);

// The same records, each field a string of its own.
bool csvParse(const std::string& text, std::vector<CsvRecord>& records, CsvError& error);

// True when a field stands for a missing value: empty, or "NA".
bool csvIsMissingText(std::string_view text);
inline bool csvIsMissing(const CsvField& field) { return csvIsMissingText(field.text); }

// Reads a decimal number (optional sign, digits, point, exponent) filling the whole
// text; false for anything else, including infinities and NaNs.
bool csvParseNumber(std::string_view text, double& value);

}  // namespace mh
