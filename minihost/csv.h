// Comma-separated text: records of fields, quoted as in RFC 4180.
#pragma once
#include <cstdint>
#include <string>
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

// Splits the whole text into records. Records end at LF, CRLF or CR; entirely empty
// lines are skipped; a leading UTF-8 byte-order mark is ignored. A quoted field may
// hold separators, line ends and doubled quotes; blanks may stand around its quotes.
// False with the error's line for an unterminated quote or text after a closing quote.
bool csvParse(const std::string& text, std::vector<CsvRecord>& records, CsvError& error);

// True when a field stands for a missing value: empty, or "NA".
bool csvIsMissing(const CsvField& field);

// Reads a decimal number (optional sign, digits, point, exponent) filling the whole
// text; false for anything else, including infinities and NaNs.
bool csvParseNumber(const std::string& text, double& value);

}  // namespace mh
