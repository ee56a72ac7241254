// Output files staged whole: paths resolved as the system resolves them, the checks
// before the data are read, the temporary files and their removal by a signal.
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

// ---- the temporary files a signal removes ---------------------------------------------

// A list that only grows, as a signal handler may neither allocate nor take a lock: each
// entry is free, taken while a path is copied in, or names a temporary file that the
// handler may remove. A free entry is reused by a path that fits it and none is ever
// released, so that the handler never reads memory given back; the list holds as many
// files as a run stages at once.
struct TemporaryEntry {
    enum State : int { FREE, TAKEN, HOLDS_FILE };
    std::atomic<int> state{TAKEN};
    size_t capacity = 0;
    char* path = nullptr;
    TemporaryEntry* next = nullptr;
};

namespace {

namespace fs = std::filesystem;

std::atomic<TemporaryEntry*> g_temporaries{nullptr};
// The least room an entry has for its path, so that later paths may reuse it.
constexpr size_t kEntryRoom = 256;

// An entry now naming the file `path`.
TemporaryEntry* holdTemporary(const std::string& path)
{
    for (TemporaryEntry* entry = g_temporaries.load(); entry; entry = entry->next) {
        int expected = TemporaryEntry::FREE;
        if (entry->capacity <= path.size() || !entry->state.compare_exchange_strong(expected, TemporaryEntry::TAKEN)) continue;
        std::memcpy(entry->path, path.c_str(), path.size() + 1);
        entry->state.store(TemporaryEntry::HOLDS_FILE);
        return entry;
    }
    auto* entry = new TemporaryEntry;
    entry->capacity = std::max(path.size() + 1, kEntryRoom);
    entry->path = new char[entry->capacity];
    std::memcpy(entry->path, path.c_str(), path.size() + 1);
    entry->state.store(TemporaryEntry::HOLDS_FILE);
    entry->next = g_temporaries.load();
    while (!g_temporaries.compare_exchange_weak(entry->next, entry)) {
    }
    return entry;
}

void releaseTemporary(TemporaryEntry* entry)
{
    if (entry) entry->state.store(TemporaryEntry::FREE);
}

// Whether a signal may end the program: while the run writes, yes; once one has begun
// to, no other does; while the outputs are put in place, each is held.
enum RunState : int { RUN_WRITING, RUN_ENDING, RUN_PLACING };
std::atomic<int> g_runState{RUN_WRITING};
std::atomic<int> g_heldSignal{0};

// ---- names and folders -----------------------------------------------------------------

// The suffix that makes a temporary file's name unique: '.' and six letters or digits.
constexpr size_t kTemporarySuffix = 7;
constexpr char kSuffixLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// The name of a temporary file where ".NAME" would make it longer than a name may be.
constexpr std::string_view kShortTemporaryStem = ".varnix";
constexpr int kTemporaryAttempts = 100;
// The most links one path may go through, as the system follows them (ELOOP).
constexpr int kMostLinks = 40;

// `name` in the folder `folder` (both absolute paths but the name).
std::string inFolder(const std::string& folder, const std::string& name)
{
    return folder == "/" ? "/" + name : folder + "/" + name;
}

// The folder holding the absolute path `path` ("/" for "/" itself).
std::string folderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == 0 || slash == std::string::npos ? std::string("/") : path.substr(0, slash);
}

// Makes an empty temporary file beside the file name `target` in the folder `folder`; -1
// with errno set when the folder takes no new file.
int makeTemporary(const std::string& folder, const std::string& target, mode_t mode, std::string& temporary)
{
    for (int attempt = 0; attempt < kTemporaryAttempts; ++attempt) {
        temporary = inFolder(folder, hiddenName(target));
        const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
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

// The kernel's protected-symlinks rule: a link in a sticky folder that every user may
// write is followed only by its owner, or when the folder's owner owns it.
bool mayFollow(const std::string& folder, const struct stat& link)
{
    struct stat status {};
    if (::stat(folder.c_str(), &status) != 0) return false;
    const bool shared = (status.st_mode & S_ISVTX) && (status.st_mode & S_IWOTH);
    return !shared || link.st_uid == ::geteuid() || link.st_uid == status.st_uid;
}

// The refusal of another user's link in a shared folder.
std::string refusedLinkText(const std::string& link)
{
    return "'" + link + "' is another user's link in a folder that every user may write (sticky, as /tmp is); it "
           "is not followed: remove it or give another name";
}

}  // namespace

ResolvedPath resolvePath(const std::string& path)
{
    ResolvedPath resolved;
    // The parts still to take, the next last; each with the link whose text it comes from.
    struct Part {
        std::string name;
        int link;  // in `links`; -1 for the path as given
    };
    std::vector<Part> rest;
    std::vector<std::string> links;
    const auto push = [&rest](std::string_view text, int link) {
        std::vector<Part> parts;
        for (size_t start = 0; start <= text.size();) {
            const size_t end = std::min(text.find('/', start), text.size());
            if (end > start) parts.push_back({std::string(text.substr(start, end - start)), link});
            start = end + 1;
        }
        rest.insert(rest.end(), parts.rbegin(), parts.rend());
    };
    push(path, -1);
    if (path.empty() || path.front() != '/') {
        std::error_code ec;
        push(fs::current_path(ec).string(), -1);
    }
    std::string current = "/";
    // Resolving; past a name that does not exist (until a ".." leads back to a folder); or
    // taking the rest as written, past a link not followed.
    enum { RESOLVING, MISSING, AS_WRITTEN } state = RESOLVING;
    int followed = 0;
    while (!rest.empty()) {
        const Part part = std::move(rest.back());
        rest.pop_back();
        if (part.name == ".") continue;
        struct stat status {};
        if (part.name == "..") {
            current = folderOf(current);
            if (state == MISSING && ::stat(current.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) state = RESOLVING;
            continue;
        }
        const std::string next = inFolder(current, part.name);
        current = next;
        if (state != RESOLVING) continue;
        if (::lstat(next.c_str(), &status) != 0) {
            if (part.link >= 0) resolved.danglingLink = links[static_cast<size_t>(part.link)];
            state = MISSING;
            continue;
        }
        if (!S_ISLNK(status.st_mode)) continue;
        if (!mayFollow(folderOf(next), status)) {
            resolved.refusedLink = next;
            state = AS_WRITTEN;
            continue;
        }
        char text[PATH_MAX];
        const ssize_t length = ::readlink(next.c_str(), text, sizeof text);
        if (length <= 0 || static_cast<size_t>(length) >= sizeof text || ++followed > kMostLinks) {
            state = AS_WRITTEN;
            continue;
        }
        const std::string_view target(text, static_cast<size_t>(length));
        const std::string named = target.front() == '/' ? std::string(target) : inFolder(folderOf(next), std::string(target));
        // A link the system follows whose text names nothing (/proc/self/fd/N of a pipe)
        // stands for itself.
        struct stat through {}, namedStatus {};
        if (::stat(next.c_str(), &through) == 0 && ::lstat(named.c_str(), &namedStatus) != 0) continue;
        current = target.front() == '/' ? "/" : folderOf(next);
        links.push_back(next);
        push(target, static_cast<int>(links.size()) - 1);
    }
    resolved.path = current;
    return resolved;
}

std::string canonicalPath(const std::string& path) { return resolvePath(path).path; }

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

bool fileIdentity(const std::string& path, FileIdentity& identity)
{
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return false;
    identity = {static_cast<uint64_t>(status.st_dev), static_cast<uint64_t>(status.st_ino)};
    return true;
}

std::string whyFolderRefuses(const std::string& folder, const struct stat* entry)
{
    struct stat status {};
    if (!mayWrite(folder, W_OK | X_OK) || ::stat(folder.c_str(), &status) != 0) return std::strerror(errno);
    const uid_t user = ::geteuid();
    if (entry && (status.st_mode & S_ISVTX) && user != 0 && entry->st_uid != user && status.st_uid != user)
        return "it is another user's file in a folder where only a file's owner may replace it (a sticky folder)";
    return "";
}

std::string hiddenName(const std::string& name)
{
    std::string hidden = "." + name;
    if (hidden.size() + kTemporarySuffix > NAME_MAX) hidden = kShortTemporaryStem;
    uint64_t bits = 0;
    if (::getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits))
        bits = static_cast<uint64_t>(::getpid()) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&hidden);
    hidden += '.';
    for (size_t i = 1; i < kTemporarySuffix; ++i, bits /= sizeof kSuffixLetters - 1)
        hidden += kSuffixLetters[bits % (sizeof kSuffixLetters - 1)];
    return hidden;
}

bool checkOutputFile(const char* option, const std::string& path, const InputFiles& inputs, std::string& error)
{
    const auto refuse = [&](const std::string& why) {
        error = std::string(option) + " '" + path + "': " + why;
        return false;
    };
    const auto refuseErrno = [&](const char* what) { return refuse(std::string(what) + std::strerror(errno)); };
    if (!path.empty() && path.back() == '/') return refuse("this names a folder (it ends in '/'); give a file name");
    const ResolvedPath resolved = resolvePath(path);
    if (!resolved.refusedLink.empty()) return refuse(refusedLinkText(resolved.refusedLink));
    const std::string folder = folderOf(resolved.path);
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) {
        if (errno != ENOENT) return refuseErrno("cannot write it: ");
        // A new file: its folder must be there and take it.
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
    const std::string why = whyFolderRefuses(folder, &status);
    return why.empty() || refuse("cannot replace it: " + why);
}

bool checkOutputFolder(const char* option, const std::string& directory, const InputFiles& inputs, std::string& error)
{
    const auto refuse = [&](const std::string& why) {
        error = std::string(option) + " '" + directory + "': " + why;
        return false;
    };
    if (inputs.holds(directory)) return refuse("this is an input file of the fit; it is not overwritten");
    const ResolvedPath resolved = resolvePath(directory);
    if (!resolved.refusedLink.empty()) return refuse(refusedLinkText(resolved.refusedLink));
    // A folder is made where it is named, never where a dangling link points (mkdir -p does not either).
    if (!resolved.danglingLink.empty())
        return refuse("'" + resolved.danglingLink + "' is a link to something that does not exist; make the folder "
                      "it names first, or name the folder itself");
    struct stat status {};
    if (::stat(directory.c_str(), &status) == 0) {
        if (!S_ISDIR(status.st_mode)) return refuse("this is not a folder");
        if (!mayWrite(directory, W_OK | X_OK))
            return refuse(std::string("cannot write files into it: ") + std::strerror(errno));
        // Its lock (placing.h) is taken on the folder opened for reading.
        if (::faccessat(AT_FDCWD, directory.c_str(), R_OK, AT_EACCESS) != 0)
            return refuse(std::string("cannot lock it: ") + std::strerror(errno) +
                          " (the lock of a folder needs permission to read it)");
        return true;
    }
    if (errno != ENOENT) return refuse(std::string("cannot create the folder: ") + std::strerror(errno));
    // Made once the run has succeeded, in the nearest folder above it that exists.
    const std::string above = nearestFolder(resolved.path);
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
    // The file is removed before its entry is given up.
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    releaseTemporary(entry_);
    entry_ = nullptr;
}

void OutputFile::markPlaced()
{
    leaveTemporary();
    placed_ = true;
}

void OutputFile::leaveTemporary()
{
    releaseTemporary(entry_);
    entry_ = nullptr;
    temporary_.clear();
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
    if (ofFolder_) {
        const fs::path named(path_);
        target_ = inFolder(canonicalPath(named.parent_path().string()), named.filename().string());
    } else {
        const ResolvedPath resolved = resolvePath(path_);
        if (!resolved.refusedLink.empty()) {
            error = "cannot write '" + path_ + "': " + refusedLinkText(resolved.refusedLink);
            return false;
        }
        target_ = resolved.path;
    }
    struct stat status {};
    const bool exists = (ofFolder_ ? ::lstat(path_.c_str(), &status) : ::stat(path_.c_str(), &status)) == 0;
    if (exists) {
        if (isInput(inputs_, status)) {
            error = "'" + path_ + "' is an input file of the fit; it is not overwritten";
            return false;
        }
        if (!ofFolder_ && S_ISDIR(status.st_mode)) {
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
    const std::string folder = nearestFolder(target_);
    if (folder.empty()) {
        errno = ENOTDIR;
        return fail(error);
    }
    fd_ = makeTemporary(folder, fs::path(target_).filename().string(), replaces ? 0600 : 0666, temporary_);
    if (fd_ < 0) {
        temporary_.clear();
        return fail(error);
    }
    entry_ = holdTemporary(temporary_);
    struct stat made {};
    if (::fstat(fd_, &made) != 0) return fail(error);
    identity_ = {static_cast<uint64_t>(made.st_dev), static_cast<uint64_t>(made.st_ino)};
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

// ---- signals -----------------------------------------------------------------------------

void removeTemporaryFiles() noexcept
{
    for (TemporaryEntry* entry = g_temporaries.load(); entry; entry = entry->next)
        if (entry->state.load() == TemporaryEntry::HOLDS_FILE) ::unlink(entry->path);
}

void endBySignal(int signal) noexcept
{
    int expected = RUN_WRITING;
    if (g_runState.compare_exchange_strong(expected, RUN_ENDING)) {
        removeTemporaryFiles();
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
    }
    int none = 0;
    if (expected == RUN_PLACING) g_heldSignal.compare_exchange_strong(none, signal);
}

bool beginPlacing() noexcept
{
    g_heldSignal.store(0);
    int expected = RUN_WRITING;
    return g_runState.compare_exchange_strong(expected, RUN_PLACING);
}

int heldSignal() noexcept { return g_heldSignal.load(); }

void endPlacing() noexcept
{
    int expected = RUN_PLACING;
    g_runState.compare_exchange_strong(expected, RUN_WRITING);
    g_heldSignal.store(0);
}

void endByHeldSignal() noexcept
{
    const int signal = g_heldSignal.exchange(0);
    int expected = RUN_PLACING;
    g_runState.compare_exchange_strong(expected, RUN_WRITING);
    if (signal != 0) endBySignal(signal);
}

}  // namespace cli
