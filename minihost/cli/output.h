// The tables of a `varnix fit` as files: one JSON document with every table, or one
// CSV file per table in a directory.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "minihost/cli/session.h"

namespace cli {

// [{"name", "title", "columns": [...], "rows": [{column: value, ...}, ...]}, ...];
// missing values are null, numbers are numbers. The keys of a row are the table's
// column names made unique (uniqueColumnKeys); a table whose names repeat also has
// "labels": the names as the table gives them, one per key.
std::string tablesJson(const std::vector<CollectedTable>& tables);

// The column names as keys, in order: a name's first use stays as it is, a repeated
// one becomes name_2, name_3, ... (the next such suffix no other column has).
std::vector<std::string> uniqueColumnKeys(const std::vector<std::string>& columns);

// The files a run reads, by device and inode, so that no output replaces one of them
// whatever path names it (a link, "./", another spelling).
struct InputFiles {
    std::vector<std::pair<uint64_t, uint64_t>> identities;

    // Adds the file at `path` when it exists.
    void add(const std::string& path);
    // True when `path` exists and is one of the files.
    bool holds(const std::string& path) const;
};

// Checks, before any data are read, that the output paths can be written: the JSON
// file and the posterior sample's file are none of the inputs nor a folder, and can be opened for writing (or made,
// when new: it is made and removed again); the tables folder is made when missing and
// takes a new file. False with a message naming the option and the path.
bool checkOutputPaths(const std::string& jsonPath, const std::string& tablesDir, const std::string& posteriorPath,
                      const InputFiles& inputs, std::string& error);

// The check of checkOutputPaths for one file, named in a message by `option`.
bool checkOutputFile(const char* option, const std::string& path, const InputFiles& inputs, std::string& error);

// Checks a folder the run writes files into, before any data are read: it is no input
// file, it is made when missing, and takes a new file. False with a message naming the
// option and the path.
bool checkOutputFolder(const char* option, const std::string& directory, const InputFiles& inputs, std::string& error);

// A table as CSV text: a header of column names, then the rows; numbers with every
// digit they need to read back the same, missing values empty, a text quoted when it
// holds a separator, a quote or a line break. Every row is written, however many.
std::string tableCsv(const CollectedTable& table);

// One CSV per table (tableCsv), named after the table (a second table of the same name
// gets "_2", ...).
// False with a message when a file cannot be written.
// No file that is one of `inputs` is written.
bool writeTablesCsv(const std::vector<CollectedTable>& tables, const std::string& directory, const InputFiles& inputs,
                    std::string& error);

// Writes `text` to `path`, replacing what it held; refuses a path that is one of
// `inputs`. False with a message naming the path.
bool writeFile(const std::string& path, const std::string& text, const InputFiles& inputs, std::string& error);

// A file written in pieces the way writeFile writes it whole: opened (made when new),
// refused when it is one of the inputs, emptied, then each piece appended. Every call
// is false with a message naming the path; the file is closed when the object ends.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool open(const std::string& path, const InputFiles& inputs, std::string& error);
    bool write(std::string_view text, std::string& error);
    bool close(std::string& error);

private:
    bool fail(std::string& error);

    std::string path_;
    int fd_ = -1;
};

}  // namespace cli
