// Output files written whole or not at all: the checks before the data are read, the
// temporary files and their removal by a signal, and the renaming into place.
#include "minihost/cli/output_files.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace cli {
namespace {

namespace fs = std::filesystem;

// ---- the temporary files a signal removes ---------------------------------------------

// A fixed table (a signal handler may neither allocate nor take a lock): each slot free,
// taken while its name is copied in, then holding a temporary file, named in the folder
// open as `folder`, which the handler may remove.
constexpr int kTemporarySlots = 1024;
enum SlotState : int { SLOT_FREE, SLOT_TAKEN, SLOT_HOLDS_FILE };
struct TemporarySlot {
    std::atomic<int> state;
    int folder;
    char name[NAME_MAX + 1];
};
TemporarySlot g_temporaries[kTemporarySlots];

// The slot now holding the file, or -1 when all are taken (the file is then still
// removed on every other way out, only not by a signal).
int holdTemporary(int folder, const std::string& name)
{
    if (name.size() > NAME_MAX) return -1;
    for (int i = 0; i < kTemporarySlots; ++i) {
        TemporarySlot& slot = g_temporaries[i];
        int expected = SLOT_FREE;
        if (!slot.state.compare_exchange_strong(expected, SLOT_TAKEN)) continue;
        slot.folder = folder;
        std::memcpy(slot.name, name.c_str(), name.size() + 1);
        slot.state.store(SLOT_HOLDS_FILE);
        return i;
    }
    return -1;
}

void releaseTemporary(int slot)
{
    if (slot >= 0) g_temporaries[slot].state.store(SLOT_FREE);
}

// Whether a signal may end the program: while the run writes, yes; once one has begun
// to, no other does; while the outputs are put in place, none does.
enum RunState : int { RUN_WRITING, RUN_ENDING, RUN_PLACING };
std::atomic<int> g_runState{RUN_WRITING};

// ---- names and folders -----------------------------------------------------------------

// The suffix that makes a temporary file's name unique: '.' and six letters or digits.
constexpr size_t kTemporarySuffix = 7;
constexpr char kSuffixLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The name of a temporary file where ".NAME" would make it longer than a name may be.
constexpr std::string_view kShortTemporaryStem = ".varnix";
constexpr int kTemporaryAttempts = 100;

// A fresh name for a temporary file beside `target` (a file name).
std::string temporaryName(const std::string& target)
{
    std::string name = "." + target;
    if (name.size() + kTemporarySuffix > NAME_MAX) name = kShortTemporaryStem;
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
        bits = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&name);
    name += '.';
    for (size_t i = 1; i < kTemporarySuffix; ++i, bits /= sizeof kSuffixLetters - 1)
        name += kSuffixLetters[bits % (sizeof kSuffixLetters - 1)];
    return name;
}

// Makes an empty temporary file beside `target` in the folder open as `folder`; -1 with
// errno set when the folder takes no new file.
int makeTemporary(int folder, const std::string& target, mode_t mode, std::string& temporary)
{
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        temporary = temporaryName(target);
        const int fd = ::openat(folder, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

// The folder of an absolute path, or its nearest folder above that exists; empty when
// none is a folder.
std::string nearestFolder(const fs::path& path)
{
    for (fs::path folder = path.parent_path();; folder = folder.parent_path()) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0) return S_ISDIR(status.st_mode) ? folder.string() : std::string();
        if (errno != ENOENT || folder == folder.parent_path()) return {};
    }
}

int openFolder(const std::string& folder) { return ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC); }

// The system's answer to whether this process may write `path` (its permissions, a
// read-only file system), asked without opening it.
bool mayWrite(const std::string& path, int how) { return ::faccessat(AT_FDCWD, path.c_str(), how, AT_EACCESS) == 0; }

bool isInput(const InputFiles& inputs, const struct stat& status)
{
    const std::pair<uint64_t, uint64_t> id(status.st_dev, status.st_ino);
    return std::find(inputs.identities.begin(), inputs.identities.end(), id) != inputs.identities.end();
}

// The standard stream (STDOUT_FILENO or STDERR_FILENO) whose file `status` describes,
// or -1. A name that leads to it (/dev/stdout, /proc/self/fd/1, the file standard
// output was sent to) is written through the stream, never replaced: the stream's text
// stays, and the output follows it.
int standardStreamOf(const struct stat& status)
{
    for (const int fd : {STDOUT_FILENO, STDERR_FILENO}) {
        struct stat stream {};
        if (::fstat(fd, &stream) == 0 && stream.st_dev == status.st_dev && stream.st_ino == status.st_ino) return fd;
    }
    return -1;
}

// A file that takes its text as it comes, having no name to replace.
bool writtenInPlace(const struct stat& status)
{
    return S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode) || standardStreamOf(status) >= 0;
}

}  // namespace

std::string canonicalPath(const std::string& path)
{
    std::error_code ec;
    fs::path absolute = fs::absolute(path, ec);
    if (ec) absolute = fs::path(path);
    fs::path canonical = fs::weakly_canonical(absolute, ec);
    if (ec) canonical = absolute.lexically_normal();
    if (!canonical.has_filename() && canonical.has_relative_path()) canonical = canonical.parent_path();
    return canonical.string();
}

void InputFiles::add(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) identities.emplace_back(status.st_dev, status.st_ino);
    paths.push_back(canonicalPath(path));
}

bool InputFiles::holds(const std::string& path) const
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && isInput(*this, status);
}

bool isWrittenInPlace(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && writtenInPlace(status);
}

bool checkOutputFile(const char* option, const std::string& path, const InputFiles& inputs, std::string& error)
{
    const auto refuse = [&](const std::string& why) {
        error = std::string(option) + " '" + path + "': " + why;
        return false;
    };
    const auto refuseErrno = [&](const char* what) { return refuse(std::string(what) + std::strerror(errno)); };
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) return refuseErrno("cannot write it: ");
        // A new file: its folder must be there and take it.
        const std::string folder = fs::path(canonicalPath(path)).parent_path().string();
        if (!mayWrite(folder, W_OK | X_OK)) return refuseErrno("cannot create it: ");
        return true;
    }
    if (isInput(inputs, status)) return refuse("this is an input file of the fit; it is not overwritten");
    if (S_ISDIR(status.st_mode)) return refuse("this is a folder; give a file name");
    if (standardStreamOf(status) >= 0) return true;  // open already
    if (!S_ISREG(status.st_mode) && !writtenInPlace(status))
        return refuse("this is neither a regular file nor a pipe nor a character device");
    if (!mayWrite(path, W_OK)) return refuseErrno("cannot write it: ");
    if (writtenInPlace(status)) return true;
    // It is replaced by a new file of its folder.
    const std::string folder = fs::path(canonicalPath(path)).parent_path().string();
    if (!mayWrite(folder, W_OK | X_OK)) return refuseErrno("cannot replace it: ");
    return true;
}

bool checkOutputFolder(const char* option, const std::string& directory, const InputFiles& inputs, std::string& error)
{
    const auto refuse = [&](const std::string& why) {
        error = std::string(option) + " '" + directory + "': " + why;
        return false;
    };
    if (inputs.holds(directory)) return refuse("this is an input file of the fit; it is not overwritten");
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) return refuse("this is not a folder");
        if (!mayWrite(directory, W_OK | X_OK))
            return refuse(std::string("cannot write files into it: ") + std::strerror(errno));
        return true;
    }
    if (errno != ENOENT) return refuse(std::string("cannot create the folder: ") + std::strerror(errno));
    // Made once the run has succeeded, in the nearest folder above it that exists.
    const std::string above = nearestFolder(canonicalPath(directory));
    if (above.empty()) return refuse(std::string("cannot create the folder: ") + std::strerror(ENOTDIR));
    if (!mayWrite(above, W_OK | X_OK)) return refuse(std::string("cannot create the folder: ") + std::strerror(errno));
    return true;
}

// ---- Checksum --------------------------------------------------------------------------

void Checksum::add(std::string_view text)
{
    constexpr uint64_t kPrime = 1099511628211ull;
    for (const char c : text) value_ = (value_ ^ static_cast<unsigned char>(c)) * kPrime;
}

bool readRegularFile(const std::string& path, const std::function<void(std::string_view)>& take)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat status {};
    bool read = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    char buffer[1 << 16];
    while (read) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            read = n == 0;
            break;
        }
        take(std::string_view(buffer, static_cast<size_t>(n)));
    }
    ::close(fd);
    return read;
}

bool fileChecksum(const std::string& path, uint64_t& checksum)
{
    Checksum sum;
    const bool read = readRegularFile(path, [&](std::string_view text) { sum.add(text); });
    checksum = sum.value();
    return read;
}

// ---- OutputFile ------------------------------------------------------------------------

OutputFile::OutputFile(std::string option, std::string path, const InputFiles& inputs, bool ofFolder)
    : option_(std::move(option)), path_(std::move(path)), inputs_(inputs), ofFolder_(ofFolder)
{
}

OutputFile::~OutputFile()
{
    abandon();
    // A pipe opened earlier ended its text as it was closed; one never opened has its
    // waiting reader let go (a pipe without a reader fails the open, and nothing happens).
    struct stat status {};
    if (inPlace_ || ofFolder_ || ::stat(path_.c_str(), &status) != 0 || !S_ISFIFO(status.st_mode)) return;
    const int fd = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
}

void OutputFile::abandon()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    // The slot is given up before the folder it names is closed.
    if (!temporary_.empty()) ::unlinkat(folder_, temporary_.c_str(), 0);
    temporary_.clear();
    releaseTemporary(slot_);
    slot_ = -1;
    if (folder_ >= 0) ::close(folder_);
    folder_ = -1;
}

bool OutputFile::fail(std::string& error)
{
    error = "cannot write '" + path_ + "': " + std::strerror(errno);
    abandon();
    return false;
}

bool OutputFile::open(std::string& error)
{
    abandon();
    inPlace_ = wrote_ = finished_ = placed_ = false;
    checksum_ = Checksum();
    // A file of a folder is replaced under its own name; another is replaced where its
    // name leads.
    const fs::path named(path_);
    target_ = ofFolder_ ? (fs::path(canonicalPath(named.parent_path().string())) / named.filename()).string()
                        : canonicalPath(path_);
    struct stat status {};
    const bool exists = (ofFolder_ ? ::lstat(path_.c_str(), &status) : ::stat(path_.c_str(), &status)) == 0;
    if (exists) {
        if (isInput(inputs_, status)) {
            error = "'" + path_ + "' is an input file of the fit; it is not overwritten";
            return false;
        }
        if (S_ISDIR(status.st_mode)) {
            error = "cannot write '" + path_ + "': it is a folder";
            return false;
        }
        if (!ofFolder_ && writtenInPlace(status)) {
            inPlace_ = true;
            if (const int stream = standardStreamOf(status); stream >= 0) {
                std::fflush(stream == STDOUT_FILENO ? stdout : stderr);
                fd_ = ::fcntl(stream, F_DUPFD_CLOEXEC, 0);
            } else {
                // A pipe's open waits for its reader.
                fd_ = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
            }
            return fd_ >= 0 || fail(error);
        }
        if (!ofFolder_ && !S_ISREG(status.st_mode)) {
            error = "cannot write '" + path_ + "': it is neither a regular file nor a pipe nor a character device";
            return false;
        }
    }
    const bool replaces = exists && S_ISREG(status.st_mode);
    const fs::path target(target_);
    const std::string folder = nearestFolder(target);
    if (folder.empty()) {
        errno = ENOTDIR;
        return fail(error);
    }
    folder_ = openFolder(folder);
    if (folder_ < 0) return fail(error);
    fd_ = makeTemporary(folder_, target.filename().string(), replaces ? 0600 : 0666, temporary_);
    if (fd_ < 0) {
        temporary_.clear();
        return fail(error);
    }
    slot_ = holdTemporary(folder_, temporary_);
    if (replaces) {
        // The new file keeps the old one's owner and group where this process may set
        // them (the superuser may), then its permission bits.
        if (status.st_uid != ::geteuid() || status.st_gid != ::getegid())
            (void)!::fchown(fd_, status.st_uid, status.st_gid);
        if (::fchmod(fd_, status.st_mode & 07777) != 0) return fail(error);
    }
    return true;
}

bool OutputFile::write(std::string_view text, std::string& error)
{
    if (fd_ < 0) {
        error = "cannot write '" + path_ + "': it is not open";
        return false;
    }
    checksum_.add(text);
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(error);
        wrote_ = true;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool OutputFile::finish(std::string& error)
{
    if (fd_ < 0) {
        error = "cannot write '" + path_ + "': it is not open";
        return false;
    }
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(error);
    finished_ = true;
    return true;
}

bool OutputFile::place(std::string& error)
{
    if (!finished_) {
        error = "cannot write '" + path_ + "': it is not complete";
        return false;
    }
    if (inPlace_ || placed_) return placed_ = true;
    const fs::path target(target_);
    const int into = openFolder(target.parent_path().string());
    if (into < 0) return fail(error);
    const int renamed = ::renameat(folder_, temporary_.c_str(), into, target.filename().c_str());
    const int renameError = errno;
    ::close(into);
    if (renamed != 0) {
        errno = renameError;
        return fail(error);
    }
    temporary_.clear();
    abandon();
    placed_ = true;
    return true;
}

// ---- signals -----------------------------------------------------------------------------

void removeTemporaryFiles() noexcept
{
    for (TemporarySlot& slot : g_temporaries)
        if (slot.state.load() == SLOT_HOLDS_FILE) ::unlinkat(slot.folder, slot.name, 0);
}

void endBySignal(int signal) noexcept
{
    int expected = RUN_WRITING;
    if (!g_runState.compare_exchange_strong(expected, RUN_ENDING)) return;
    removeTemporaryFiles();
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

bool beginPlacing() noexcept
{
    int expected = RUN_WRITING;
    return g_runState.compare_exchange_strong(expected, RUN_PLACING);
}

void endPlacing() noexcept
{
    int expected = RUN_PLACING;
    g_runState.compare_exchange_strong(expected, RUN_WRITING);
}

}  // namespace cli
