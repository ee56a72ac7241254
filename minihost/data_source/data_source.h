// The host's data source over a CSV file: the host program and the tests build one
// from a file and the roles of its variables, then the designs of their models.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "host/data_source.h"

namespace mh {

// A classification variable and the choice of its reference and event levels, each
// given as the level's formatted value (empty: none).
struct ClassVariableSpec {
    std::string name;
    std::string reference;
    std::string event;
    bool firstLevelIsEvent = false;  // of two levels, the first is the event
};

// A numeric column the data source computes from another numeric column: `name`
// (any text without blanks or '*', such as "log(x)" or "I(x^2)", so that designs can
// name it) holds function(source) in every row, or source^exponent for "power". A
// missing source value, or a value outside the function's domain or giving an
// infinite result, leaves the row missing; the latter are counted in one warning.
struct ComputedColumn { std::string name; std::string function; /* "log", "exp", "sqrt", "power" */ std::string source; double exponent = 1.0; };

// The data source reads a file of at most 16 GiB, with lines of at most 64 MiB (a
// header of a million names or a row of a million numbers is some 20 MiB).
inline constexpr uint64_t MOST_DATA_FILE_BYTES = uint64_t{16} << 30;
inline constexpr uint64_t MOST_DATA_LINE_BYTES = uint64_t{64} << 20;

// Roles by variable name, matched without regard to case. Computed columns are made
// in the order given, after the file's columns, so one may use an earlier one as its
// source; each may take any role that a column of the file can take.
struct DataSourceSpec {
    std::string path;
    std::vector<std::string> responses;
    std::string trials;
    std::string weight;
    std::string frequency;
    std::vector<ClassVariableSpec> classVariables;
    std::vector<ComputedColumn> computed;
    // Bounds on the reading: the file's bytes and a line's bytes (an endless stream,
    // such as a device of zeros, ends there with a message).
    uint64_t mostFileBytes = MOST_DATA_FILE_BYTES;
    uint64_t mostLineBytes = MOST_DATA_LINE_BYTES;
    // Threads that read the file, each a chunk of it (its bytes, then its rows): at most
    // one per `readChunkBytes` of the file (a thread per MiB starts in about the time its
    // MiB takes to read, so smaller chunks would not pay; tests make them small to read
    // small files in many chunks), and at most `readThreads`, or when that is 0 at most
    // the processors and at most 8. The rows' chunks each hold at least as many rows as
    // the header names columns. What is read is the same whatever the count; a file whose
    // rows hold a quoted value is split serially.
    uint32_t readThreads = 0;
    uint64_t readChunkBytes = uint64_t{1} << 20;
    // A classification response is handed over as one count column per level (1 at the
    // row's level, 0 at the others), each a response named response=level, in its place:
    // the category counts of a multinomial model.
    bool levelCountResponses = false;
};

// Reads the file, types its columns and levelizes the classification variables.
// Every problem is reported in the data source's journal (`journal` of the record),
// one message naming the file, line and variable, and leaves a data source without
// observations whose `readData` fails. Null only when memory runs out.
DataSource* openDataSource(const DataSourceSpec& spec);
void closeDataSource(DataSource* source);

// Highest severity the data source has issued (0 when none).
int32_t dataSourceSeverity(DataSource* source);

// The rows whose value of the numeric variable `name` is not missing and passes `test`;
// -1 for a name that is no numeric variable of the source.
int64_t countValues(DataSource* source, const std::string& name, const std::function<bool(double)>& test);

// A model's design in a small effect syntax: effects separated by blanks, each
// "Intercept" or variable names joined by '*' (classification variables give one
// column per level, continuous ones multiply). The intercept, when on, comes first.
struct ModelDesignSpec {
    std::string effects;
    bool intercept = true;
    std::string offset;  // the offset variable's name, empty for none
    std::string name;    // the design's name, for messages
};

// Creates the design through the data source's own operations; null after reporting
// an unknown or misused variable. `formula`, when given, is the formula the design was
// written as: a variable that is not in the file is said to be named by it.
DesignInfo* createModelDesign(DataSource* source, const ModelDesignSpec& spec, const std::string& formula = {});

}  // namespace mh
