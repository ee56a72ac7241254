// The files a `varnix fit` run writes, one at a time: where each goes, the checks made
// before any data are read, and how a file is staged whole before it takes its name.
//
// A regular file (or a name that is not there yet) is written to a temporary file, a
// hidden name in its folder (".NAME.XXXXXX", or ".varnix.XXXXXX" where that name would be
// too long), or, when its folder is still to be made, in the nearest folder above it
// that exists. Only once the whole run has succeeded are the temporary files put in
// place, all of them or none (placing.h): a run that fails or is interrupted leaves every
// earlier file as it was. A file that replaces another keeps that one's permission bits,
// and its owner and group where the process may set them (the superuser writing over a
// user's file). A staged file holds no open descriptor: a run may stage any number.
//
// A name is followed through its links as the system's open() follows them, with one
// more rule, the one the kernel's protected-symlinks setting enforces: a link in a folder
// that every user may write and that is sticky (/tmp) is followed only when it belongs to
// the process's user or to the folder's owner. Another user's link there is refused.
//
// A named pipe, a character device (/dev/null) or the file that standard output or
// standard error writes to (/dev/stdout, or the file standard output was sent to) has no
// name to replace: it is written in place, as the text comes. The checks made before the
// data are read never open such a file, so that a reader at a pipe's other end sees the
// text and nothing before it.
//
// The temporary files not yet placed are listed where a signal ending the program
// (SIGTERM, SIGHUP, SIGQUIT, SIGXFSZ, SIGPIPE, a second Ctrl-C) finds them: endBySignal
// removes them, then ends the program by that signal. While the outputs are being put in
// place (beginPlacing) such a signal is held: the placing completes, or, when it is
// waiting for another run's lock or fails, it is undone and the held signal then ends the
// program (endByHeldSignal).
#pragma once
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cli {

// A path resolved as the system's open() resolves it: made absolute, every link followed
// ("." and ".." taken where they stand, after the links before them), without a trailing
// separator. A part that does not exist is taken as written.
struct ResolvedPath {
    std::string path;
    // The first link not followed, as it is another user's in a shared sticky folder; the
    // rest of the path is then taken as written after it.
    std::string refusedLink;
    // The first link followed to a name that does not exist (a dangling link).
    std::string danglingLink;
};
ResolvedPath resolvePath(const std::string& path);

// resolvePath(path).path.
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

// A file's device and inode, which tell whether a name still leads to the file seen
// earlier.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};
// The identity of what the name `path` itself is (a link is not followed); false when
// there is nothing of that name.
bool fileIdentity(const std::string& path, FileIdentity& identity);

// Why the folder `folder` refuses a change: taking a new entry (`entry` null), or
// replacing or removing its existing `entry`. Its permissions or a read-only file system
// refuse any change; a sticky folder refuses another user's entry, which only that user,
// the folder's owner or the superuser may replace. An empty text when it takes the change.
std::string whyFolderRefuses(const std::string& folder, const struct stat* entry);

// Checks, before any data are read, that a file can be written at `path`: it names a file
// (no trailing '/'), is none of the inputs nor a folder, and any link on the way may be
// followed; an existing regular file may be written and replaced in its folder; a new
// file's folder exists and takes one; a pipe or a character device may be written (asked
// of the system, never opened). Nothing is made or opened. False with a message naming
// `option` and the path.
bool checkOutputFile(const char* option, const std::string& path, const InputFiles& inputs, std::string& error);

// Checks a folder the run writes files into, before any data are read: it is no input
// file, any link on the way may be followed and leads to something that exists, and the
// folder takes new files and may be read (which its lock needs), or, when missing, the
// nearest folder above it that exists takes a new folder. Nothing is made. False with a
// message naming the option and the path.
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

// Where a signal finds a temporary file (output_files.cpp).
struct TemporaryEntry;

// One output file: open() makes its temporary file (or opens a pipe, device or standard
// stream in place), write() adds text, and finish() completes the text and closes it.
// The placing (placing.h) then renames the temporary file onto the name and, once every
// output is in place, marks it placed. Each call is false with a message naming the path
// as given; a file not placed (the object ends first, or a call failed) leaves nothing
// behind and its name as it was. A named pipe that the object never opened (the run
// failed before writing it) is opened without waiting and closed as the object ends, so
// that a reader waiting at its other end sees the end of the text instead of waiting on.
class OutputFile {
public:
    // The file `path` of the output `option` ("--json"); no file of `inputs` is replaced.
    // A file of a folder output (`ofFolder`) is always a regular file under its own name:
    // whatever is there (a link, a pipe, a folder) is the folder's to judge, never written
    // through.
    OutputFile(std::string option, std::string path, const InputFiles& inputs, bool ofFolder = false);
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool open(std::string& error);
    bool write(std::string_view text, std::string& error);
    bool finish(std::string& error);

    const std::string& option() const { return option_; }
    const std::string& path() const { return path_; }
    // The file the name leads to (through links, the file they name; a file of a folder,
    // its own name): what the placing replaces, known once open.
    const std::string& target() const { return target_; }
    // The temporary file, by its full path, while it is not placed; empty for a file
    // written in place.
    const std::string& temporary() const { return temporary_; }
    // The temporary file's identity, known once open.
    const FileIdentity& identity() const { return identity_; }
    bool inPlace() const { return inPlace_; }
    // Some text went to a file written in place.
    bool wroteInPlace() const { return inPlace_ && wrote_; }
    bool finished() const { return finished_; }
    bool placed() const { return placed_; }
    uint64_t checksum() const { return checksum_.value(); }

    // The placing has put the file in place for good: the temporary name is no longer
    // this file's to remove.
    void markPlaced();
    // A placing that could not be undone left another file under the temporary name (the
    // file this one replaced) or this one where it is: the name is no longer this file's
    // to remove.
    void leaveTemporary();

private:
    bool fail(std::string& error);
    void abandon();

    std::string option_;
    std::string path_;       // as named
    std::string target_;     // canonical
    InputFiles inputs_;
    std::string temporary_;  // full path; empty when written in place or placed
    TemporaryEntry* entry_ = nullptr;  // where a signal finds the temporary file
    FileIdentity identity_;
    int fd_ = -1;
    Checksum checksum_;
    bool ofFolder_ = false;
    bool inPlace_ = false;
    bool wrote_ = false;
    bool finished_ = false;
    bool placed_ = false;
};

// A fresh hidden name beside the file name `name` (".NAME.XXXXXX", or ".varnix.XXXXXX"
// where that would be too long): the temporary files' names, and the names the placing
// keeps a replaced file under.
std::string hiddenName(const std::string& name);

// Removes every temporary file not yet placed; safe in a signal handler.
void removeTemporaryFiles() noexcept;

// The handler's part of a signal that ends the program (SIGTERM, SIGHUP, SIGQUIT,
// SIGXFSZ, SIGPIPE, a second Ctrl-C): removes the temporary files and ends the program by
// the signal; while the outputs are being put in place, holds the signal instead and
// returns. Safe in a signal handler.
void endBySignal(int signal) noexcept;

// Starts putting the outputs in place: from here on endBySignal holds its signal. False
// when a signal is ending the program already (nothing may then be placed).
bool beginPlacing() noexcept;
// The signal held since beginPlacing, or 0.
int heldSignal() noexcept;
// Ends the placing: the signals take effect again; a signal held meanwhile is dropped (the
// placing it waited for is complete).
void endPlacing() noexcept;
// Ends the placing, and ends the program by the signal held meanwhile, if one was (the
// placing was undone): returns only when none was.
void endByHeldSignal() noexcept;

}  // namespace cli
