// The files a `varnix fit` run writes, and how it writes them.
//
// Every output is written to a temporary file beside it (".NAME.XXXXXX" in the same
// folder) and renamed onto its name only when it is complete, so that a failure or an
// interrupt never leaves a half file under a name that looks whole. An output that is
// not a regular file (a device, a pipe: /dev/null, /dev/stdout) is written in place.
//
// Before any data are read, the run claims its outputs: each file (--json, --score,
// --posterior) and each folder (--plots, --tables-dir) with the names of the files it
// owns there. No claimed file may be an input or another output, whatever path names
// it (a link, "./", ".."), and no folder may own the name of an input or of another
// output. At the end of the run every output it did not write is named on standard
// error, and files of a claimed name that this run did not write (an earlier run's)
// are removed, so that what is there is this run's and only this run's.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// A path made absolute, with links, "." and ".." resolved as far as it exists (the
// rest taken as written), and without a trailing separator.
std::string canonicalPath(const std::string& path);

// The files a run reads: by device and inode, so that no output replaces one of them
// whatever path names it, and by canonical path, so that no folder of the run owns the
// name of one.
struct InputFiles {
    std::vector<std::pair<uint64_t, uint64_t>> identities;
    std::vector<std::string> paths;  // canonical

    // Adds the file at `path` (its identity when it exists).
    void add(const std::string& path);
    // True when `path` exists and is one of the files.
    bool holds(const std::string& path) const;
};

// Checks, before any data are read, that a file can be written at `path`: it is none
// of the inputs nor a folder, an existing file can be opened for writing, and its
// folder takes a new file. False with a message naming `option` and the path.
bool checkOutputFile(const char* option, const std::string& path, const InputFiles& inputs, std::string& error);

// Checks a folder the run writes files into, before any data are read: it is no input
// file, it is made when missing, and takes a new file. False with a message naming the
// option and the path.
bool checkOutputFolder(const char* option, const std::string& directory, const InputFiles& inputs, std::string& error);

// One output file, written to a temporary file beside it and renamed into place by
// close(). Each call is false with a message naming the path; a file not closed (the
// object ends first, or a call failed) leaves nothing behind.
class OutputFile {
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Refuses a path that is one of `inputs` or a folder; makes the temporary file.
    bool open(const std::string& path, const InputFiles& inputs, std::string& error);
    bool write(std::string_view text, std::string& error);
    // Completes the file: the temporary one takes its name.
    bool close(std::string& error);

private:
    bool fail(std::string& error);
    void abandon();

    std::string path_;       // as named
    std::string target_;     // the file the name leads to, which the rename replaces
    std::string temporary_;  // empty when written in place
    int fd_ = -1;
    int slot_ = -1;  // in the table of temporary files an interrupt removes
};

// Writes `text` to `path` as OutputFile does; false with a message naming the path.
bool writeFile(const std::string& path, const std::string& text, const InputFiles& inputs, std::string& error);

// Removes every temporary file not yet renamed into place; safe in a signal handler,
// which calls it before a second Ctrl-C ends the program.
void removeTemporaryFiles() noexcept;

// True for a file name that a folder output owns.
using OwnedNames = bool (*)(std::string_view fileName);

// The outputs of one run: claimed before the data are read, settled after the run.
class RunOutputs {
public:
    explicit RunOutputs(const InputFiles& inputs) : inputs_(inputs) {}

    void addFile(const char* option, const std::string& path);
    void addFolder(const char* option, const std::string& path, OwnedNames owns);

    // False with a message naming the two that clash: a file that is an input or
    // another output file, a file that a folder owns, a folder that owns an input.
    bool checkClashes(std::string& error) const;

    // Names on stderr each output this run did not write, and removes the files of the
    // outputs' names that this run did not write (never an input, never a name a folder
    // does not own).
    void settle() const;

private:
    struct Claim {
        std::string option;
        std::string path;       // as given
        std::string canonical;  // canonicalPath(path)
        OwnedNames owns;        // a folder's names; null for a file
    };

    std::string clash(const Claim& file, const Claim& other) const;

    const InputFiles& inputs_;
    std::vector<Claim> claims_;
};

}  // namespace cli
