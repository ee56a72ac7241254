// The files a `varnix fit` run writes, one at a time: where each goes, the checks made
// before any data are read, and how a file is written whole or not at all.
//
// A regular file (or a name that is not there yet) is written to a temporary file, a
// hidden name in its folder (".NAME.XXXXXX", or ".varnix.XXXXXX" where that name would be
// too long), or, when its folder is still to be made, in the nearest folder above it
// that exists. Only once the whole run has succeeded is each temporary file renamed onto
// its name (run_outputs.h): a run that fails or is interrupted leaves every earlier file
// as it was. A file that replaces another keeps that one's permission bits, and its owner
// and group where the process may set them (the superuser writing over a user's file).
//
// A named pipe, a character device (/dev/null) or the file that standard output or
// standard error writes to (/dev/stdout, or the file standard output was sent to) has no
// name to replace: it is written in place, as the text comes. The checks made before the
// data are read never open such a file, so that a reader at a pipe's other end sees the
// text and nothing before it.
//
// The temporary files not yet renamed are kept in a table that a signal ending the
// program (SIGTERM, SIGHUP, SIGPIPE, a second Ctrl-C) empties: endBySignal removes them,
// then ends the program by that signal. While the outputs are being put in place
// (beginPlacing) such a signal is held off: the run completes.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// A path made absolute, with links, "." and ".." resolved as far as it exists (the
// rest taken as written), and without a trailing separator.
std::string canonicalPath(const std::string& path);

// The files a run reads: by device and inode, so that no output replaces one of them
// whatever path names it, and by canonical path, so that no folder of the run writes a
// file of the name of one.
struct InputFiles {
    std::vector<std::pair<uint64_t, uint64_t>> identities;
    std::vector<std::string> paths;  // canonical

    // Adds the file at `path` (its identity when it exists).
    void add(const std::string& path);
    // True when `path` exists and is one of the files.
    bool holds(const std::string& path) const;
};

// True when `path` leads to a pipe, a character device or the file of a standard stream:
// a file written in place.
bool isWrittenInPlace(const std::string& path);

// Checks, before any data are read, that a file can be written at `path`: it is none of
// the inputs nor a folder; an existing regular file may be written and its folder takes
// a new file; a new file's folder exists and takes one; a pipe or a character device may
// be written (asked of the system, never opened). Nothing is made or opened. False with a
// message naming `option` and the path.
bool checkOutputFile(const char* option, const std::string& path, const InputFiles& inputs, std::string& error);

// Checks a folder the run writes files into, before any data are read: it is no input
// file, and it takes new files, or, when missing, the nearest folder above it that exists
// takes a new folder. Nothing is made. False with a message naming the option and the path.
bool checkOutputFolder(const char* option, const std::string& directory, const InputFiles& inputs, std::string& error);

// A 64-bit checksum of a file's text (FNV-1a), which tells a file this program wrote from
// one changed since.
class Checksum {
public:
    void add(std::string_view text);
    uint64_t value() const { return value_; }

private:
    uint64_t value_ = 14695981039346656037ull;
};

// Reads the regular file at `path` (not through a link; a pipe is never waited for),
// handing its text to `take` a block at a time; false when it is not one or cannot be read.
bool readRegularFile(const std::string& path, const std::function<void(std::string_view)>& take);

// The checksum of the regular file at `path`, as readRegularFile reads it; false when it
// is not one or cannot be read.
bool fileChecksum(const std::string& path, uint64_t& checksum);

// One output file: open() makes its temporary file (or opens a pipe, device or standard
// stream in place), write() adds text, finish() completes the text, and place() renames
// the temporary file onto the name. Each call is false with a message naming the path as
// given; a file not placed (the object ends first, or a call failed) leaves nothing
// behind and its name as it was. A named pipe that the object never opened (the run
// failed before writing it) is opened without waiting and closed as the object ends, so
// that a reader waiting at its other end sees the end of the text instead of waiting on.
class OutputFile {
public:
    // The file `path` of the output `option` ("--json"); no file of `inputs` is replaced.
    // A file of a folder output (`ofFolder`) is always a regular file under its own name:
    // whatever is there (a link, a pipe) is replaced, never written through.
    OutputFile(std::string option, std::string path, const InputFiles& inputs, bool ofFolder = false);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool open(std::string& error);
    bool write(std::string_view text, std::string& error);
    bool finish(std::string& error);
    // Renames the finished temporary file onto its name; true at once for a file written
    // in place. The folder it goes into must exist by then.
    bool place(std::string& error);

    const std::string& option() const { return option_; }
    const std::string& path() const { return path_; }
    // The file the name leads to (through a link, the file it names; a file of a folder,
    // its own name): what place() replaces, known once open.
    const std::string& target() const { return target_; }
    bool inPlace() const { return inPlace_; }
    // Some text went to a file written in place.
    bool wroteInPlace() const { return inPlace_ && wrote_; }
    bool finished() const { return finished_; }
    bool placed() const { return placed_; }
    uint64_t checksum() const { return checksum_.value(); }

private:
    bool fail(std::string& error);
    void abandon();

    std::string option_;
    std::string path_;       // as named
    std::string target_;     // canonical
    InputFiles inputs_;
    int folder_ = -1;        // the folder holding the temporary file
    std::string temporary_;  // its name there; empty when written in place
    int fd_ = -1;
    int slot_ = -1;          // in the table of temporary files a signal removes
    Checksum checksum_;
    bool ofFolder_ = false;
    bool inPlace_ = false;
    bool wrote_ = false;
    bool finished_ = false;
    bool placed_ = false;
};

// Removes every temporary file not yet renamed into place; safe in a signal handler.
void removeTemporaryFiles() noexcept;

// The handler's part of a signal that ends the program (SIGTERM, SIGHUP, SIGPIPE, a
// second Ctrl-C): removes the temporary files and ends the program by the signal, unless
// the outputs are being put in place, when it returns and the run completes. Safe in a
// signal handler.
void endBySignal(int signal) noexcept;

// Starts putting the outputs in place: from here on endBySignal returns without ending
// the program. False when a signal is ending it already (nothing may then be placed).
bool beginPlacing() noexcept;
// Gives the signals back their effect: when nothing was placed after all, or once the
// run is over.
void endPlacing() noexcept;

}  // namespace cli
