// Output files written whole or not at all, the outputs' clash check, and the removal
// of an earlier run's files when a run ends.
#include "minihost/cli/output_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

namespace cli {
namespace {

namespace fs = std::filesystem;

// The temporary files being written, for the signal handler to remove: a fixed table
// of paths (a handler may neither allocate nor take a lock), each slot free, taken
// while its path is copied in, then holding a path the handler may remove.
constexpr int kTemporarySlots = 16;
enum SlotState : int { SLOT_FREE, SLOT_TAKEN, SLOT_HOLDS_PATH };
std::atomic<int> g_slotState[kTemporarySlots];
char g_slotPath[kTemporarySlots][PATH_MAX];

// The slot now holding `path`, or -1 when all are taken (the file is then still
// removed on every other path out, only not by a second Ctrl-C).
int holdTemporary(const std::string& path)
{
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kTemporarySlots; ++i) {
        int expected = SLOT_FREE;
        if (!g_slotState[i].compare_exchange_strong(expected, SLOT_TAKEN)) continue;
        std::memcpy(g_slotPath[i], path.c_str(), path.size() + 1);
        g_slotState[i].store(SLOT_HOLDS_PATH);
        return i;
    }
    return -1;
}

void releaseTemporary(int slot)
{
    if (slot >= 0) g_slotState[slot].store(SLOT_FREE);
}

// The files this process has completed, by canonical path: the outputs a run wrote,
// told apart from an earlier run's files of the same names.
std::mutex g_completedLock;
std::set<std::string> g_completed;

void noteCompleted(const std::string& path)
{
    const std::string canonical = canonicalPath(path);
    std::lock_guard<std::mutex> lock(g_completedLock);
    g_completed.insert(canonical);
}

bool completed(const std::string& canonical)
{
    std::lock_guard<std::mutex> lock(g_completedLock);
    return g_completed.count(canonical) > 0;
}

std::string parentOf(const std::string& path)
{
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// Makes an empty temporary file ".NAME.XXXXXX" in the folder of `target`; -1 with
// errno set when the folder takes no new file.
int makeTemporary(const std::string& target, std::string& temporary)
{
    temporary = (fs::path(parentOf(target)) / ("." + fs::path(target).filename().string() + ".XXXXXX")).string();
    return ::mkostemp(temporary.data(), O_CLOEXEC);
}

// The permission bits a new file gets: 0666 less the process's mask.
mode_t newFileMode()
{
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

bool isInput(const InputFiles& inputs, const struct stat& status)
{
    const std::pair<uint64_t, uint64_t> id(status.st_dev, status.st_ino);
    return std::find(inputs.identities.begin(), inputs.identities.end(), id) != inputs.identities.end();
}

bool isRegularOrAbsent(const std::string& path)
{
    struct stat status {};
    return ::stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode);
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

bool checkOutputFile(const char* option, const std::string& path, const InputFiles& inputs, std::string& error)
{
    const auto refuse = [&](const std::string& why) {
        error = std::string(option) + " '" + path + "': " + why;
        return false;
    };
    // The system, not a guess from the permission bits, says whether the file can be
    // written: an existing one is opened for writing without being emptied, and its
    // folder (for a new one, the folder it goes into) is given a temporary file, made
    // and removed again.
    struct stat status {};
    std::string folderOf = path;
    if (::stat(path.c_str(), &status) == 0) {
        if (isInput(inputs, status)) return refuse("this is an input file of the fit; it is not overwritten");
        if (S_ISDIR(status.st_mode)) return refuse("this is a folder; give a file name");
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return refuse(std::string("cannot write it: ") + std::strerror(errno));
        ::close(fd);
        if (!S_ISREG(status.st_mode)) return true;  // written in place
        folderOf = canonicalPath(path);
    }
    std::string probe;
    const int fd = makeTemporary(folderOf, probe);
    if (fd < 0) return refuse(std::string("cannot create it: ") + std::strerror(errno));
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

bool checkOutputFolder(const char* option, const std::string& directory, const InputFiles& inputs, std::string& error)
{
    const auto refuse = [&](const std::string& why) {
        error = std::string(option) + " '" + directory + "': " + why;
        return false;
    };
    if (inputs.holds(directory)) return refuse("this is an input file of the fit; it is not overwritten");
    std::error_code ec;
    if (fs::exists(directory, ec) && !fs::is_directory(directory, ec)) return refuse("this is not a folder");
    fs::create_directories(directory, ec);
    if (ec) return refuse("cannot create the folder: " + ec.message());
    const std::string probe = (fs::path(directory) / "varnix-write-check").string();
    return checkOutputFile(option, probe, inputs, error);
}

// ---- OutputFile --------------------------------------------------------------------

OutputFile::~OutputFile() { abandon(); }

void OutputFile::abandon()
{
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
    releaseTemporary(slot_);
    slot_ = -1;
}

bool OutputFile::fail(std::string& error)
{
    error = "cannot write '" + path_ + "': " + std::strerror(errno);
    abandon();
    return false;
}

bool OutputFile::open(const std::string& path, const InputFiles& inputs, std::string& error)
{
    abandon();
    path_ = path;
    target_ = path;
    struct stat status {};
    mode_t mode = 0;
    if (::stat(path.c_str(), &status) == 0) {
        if (isInput(inputs, status)) {
            error = "'" + path + "' is an input file of the fit; it is not overwritten";
            return false;
        }
        if (S_ISDIR(status.st_mode)) {
            error = "cannot write '" + path + "': it is a folder";
            return false;
        }
        if (!S_ISREG(status.st_mode)) {
            // A device or a pipe takes the text as it comes; there is no name to replace.
            fd_ = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
            if (fd_ < 0) return fail(error);
            return true;
        }
        // A link keeps leading to the file: the rename replaces the file it names.
        target_ = canonicalPath(path);
        mode = status.st_mode & 07777;
    } else {
        mode = newFileMode();
    }
    fd_ = makeTemporary(target_, temporary_);
    if (fd_ < 0) {
        temporary_.clear();
        return fail(error);
    }
    slot_ = holdTemporary(temporary_);
    if (::fchmod(fd_, mode) != 0) return fail(error);
    return true;
}

bool OutputFile::write(std::string_view text, std::string& error)
{
    if (fd_ < 0) {
        error = "cannot write '" + path_ + "': it is not open";
        return false;
    }
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(error);
        done += static_cast<size_t>(n);
    }
    return true;
}

bool OutputFile::close(std::string& error)
{
    if (fd_ < 0) return true;
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(error);
    if (!temporary_.empty() && ::rename(temporary_.c_str(), target_.c_str()) != 0) return fail(error);
    temporary_.clear();
    releaseTemporary(slot_);
    slot_ = -1;
    noteCompleted(target_);
    return true;
}

bool writeFile(const std::string& path, const std::string& text, const InputFiles& inputs, std::string& error)
{
    OutputFile file;
    return file.open(path, inputs, error) && file.write(text, error) && file.close(error);
}

void removeTemporaryFiles() noexcept
{
    for (int i = 0; i < kTemporarySlots; ++i)
        if (g_slotState[i].load() == SLOT_HOLDS_PATH) ::unlink(g_slotPath[i]);
}

// ---- RunOutputs ----------------------------------------------------------------------

void RunOutputs::addFile(const char* option, const std::string& path)
{
    if (!path.empty()) claims_.push_back({option, path, canonicalPath(path), nullptr});
}

void RunOutputs::addFolder(const char* option, const std::string& path, OwnedNames owns)
{
    if (!path.empty()) claims_.push_back({option, path, canonicalPath(path), owns});
}

// The clash of a file output with another output, or an empty text.
std::string RunOutputs::clash(const Claim& file, const Claim& other) const
{
    const std::string named = file.option + " '" + file.path + "'";
    if (!other.owns) {
        // Two devices (/dev/null twice) lose nothing; two names of one file lose one.
        if (file.canonical == other.canonical && isRegularOrAbsent(file.path))
            return named + " and " + other.option + " '" + other.path + "' name the same file";
        return "";
    }
    if (file.canonical == other.canonical) return named + " is the " + other.option + " folder";
    const fs::path path(file.canonical);
    if (path.parent_path().string() == other.canonical && other.owns(path.filename().string()))
        return named + " is a file that " + other.option + " '" + other.path + "' writes";
    return "";
}

bool RunOutputs::checkClashes(std::string& error) const
{
    for (size_t i = 0; i < claims_.size(); ++i) {
        const Claim& a = claims_[i];
        if (!a.owns) {
            // A file against every folder and against the files after it.
            for (size_t j = 0; j < claims_.size(); ++j) {
                if (j == i || (!claims_[j].owns && j < i)) continue;
                error = clash(a, claims_[j]);
                if (!error.empty()) return false;
            }
            continue;
        }
        // A folder removes the files of its names that a run does not write: none may be an input.
        for (const std::string& input : inputs_.paths) {
            const fs::path path(input);
            if (path.parent_path().string() != a.canonical || !a.owns(path.filename().string())) continue;
            error = a.option + " '" + a.path + "' writes a file of the name of the input file '" + input +
                    "'; choose another folder";
            return false;
        }
    }
    return true;
}

void RunOutputs::settle() const
{
    for (const Claim& c : claims_) {
        std::error_code ec;
        if (!c.owns) {
            if (completed(c.canonical)) continue;
            const bool earlier = isRegularOrAbsent(c.path) && fs::exists(c.path, ec) && !inputs_.holds(c.path) &&
                                 fs::remove(c.path, ec);
            std::fprintf(stderr, "NOTE: %s '%s' was not written%s.\n", c.option.c_str(), c.path.c_str(),
                         earlier ? "; the file of that name from an earlier run was removed" : "");
            continue;
        }
        size_t written = 0, removed = 0;
        for (const fs::directory_entry& entry : fs::directory_iterator(c.path, ec)) {
            const std::string name = entry.path().filename().string();
            std::error_code entryError;
            if (!c.owns(name) || !entry.is_regular_file(entryError)) continue;
            if (completed(canonicalPath(entry.path().string()))) {
                written += 1;
            } else if (!inputs_.holds(entry.path().string()) && fs::remove(entry.path(), entryError)) {
                removed += 1;
            }
        }
        if (written > 0) continue;
        std::fprintf(stderr, "NOTE: %s '%s': no file was written%s.\n", c.option.c_str(), c.path.c_str(),
                     removed > 0 ? "; the files of an earlier run were removed" : "");
    }
}

}  // namespace cli
