// The tables of a `varnix fit` as files: one JSON document with every table, or one
// CSV file per table in a directory.
#pragma once
#include <string>
#include <vector>

#include "minihost/cli_session.h"

namespace cli {

// [{"name", "title", "columns": [...], "rows": [{column: value, ...}, ...]}, ...];
// missing values are null, numbers are numbers.
std::string tablesJson(const std::vector<CollectedTable>& tables);

// One CSV per table, named after the table (a second table of the same name gets
// "_2", ...): a header of column names, then the rows; missing values are empty.
// False with a message when a file cannot be written.
bool writeTablesCsv(const std::vector<CollectedTable>& tables, const std::string& directory, std::string& error);

bool writeFile(const std::string& path, const std::string& text, std::string& error);

}  // namespace cli
