// The tables of a `varnix fit` as files: one JSON document with every table, or one
// CSV file per table in a directory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minihost/cli/output_files.h"
#include "minihost/cli/output_folder.h"
#include "minihost/cli/session.h"

namespace cli {

// [{"name", "title", "columns": [...], "rows": [{column: value, ...}, ...]}, ...];
// missing values are null, numbers are numbers, infinities the strings "Infinity" and
// "-Infinity". The keys of a row are the table's column names made unique
// (uniqueColumnKeys); a table whose names repeat also has "labels": the names as the
// table gives them, one per key.
std::string tablesJson(const std::vector<CollectedTable>& tables);

// The column names as keys, in order: a name's first use stays as it is, a repeated
// one becomes name_2, name_3, ... (the next such suffix no other column has).
std::vector<std::string> uniqueColumnKeys(const std::vector<std::string>& columns);

// Checks, before any data are read, that the output paths can be written
// (checkOutputFile, checkOutputFolder): the JSON file and the posterior sample's file are
// none of the inputs nor a folder, and the tables folder takes new files. False with a
// message naming the option and the path.
bool checkOutputPaths(const std::string& jsonPath, const std::string& tablesDir, const std::string& posteriorPath,
                      const InputFiles& inputs, std::string& error);

// A table as CSV text: a header of column names, then the rows; numbers with every
// digit they need to read back the same, infinities Inf and -Inf, missing values
// empty, a text quoted when it holds a separator, a quote or a line break. Every row
// is written, however many.
std::string tableCsv(const CollectedTable& table);

// One CSV per table (tableCsv) into the folder, named after the table: NAME.csv, and
// for the second, third, ... table of the same name NAME_2.csv, NAME_3.csv, ... False
// with a message when a file cannot be written.
bool writeTablesCsv(const std::vector<CollectedTable>& tables, OutputFolder& folder, std::string& error);

// True for a name of a file that --tables-dir may write: a table's name the engine hands
// over, alone or numbered ("_2", "_3", ...), and ".csv". The kept posterior sample is not
// handed over: it goes to its own file (--posterior).
bool tablesFolderWrites(std::string_view fileName);

// The files of --tables-dir that every fit that succeeds writes, whatever its data: of
// every fit, the model information and the observation counts, which come as the data
// are read; of a maximum-likelihood fit, the convergence status and the parameter
// estimates; of a Bayesian fit, the chain's information and its priors.
std::vector<std::string> tablesEveryFitWrites(bool bayesian);

}  // namespace cli
