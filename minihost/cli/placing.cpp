// A run's outputs put in place as one change, and the lock of an output folder.
#include "minihost/cli/placing.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>

namespace cli {
namespace {

// Upper bound on the fresh names setAside() tries. Only a name already taken (EEXIST) uses up
// another attempt; other errors end the loop at once.
constexpr int kHiddenNameAttempts = 100;
// The lock is polled, not waited for in one blocking call, so a request to stop is noticed within
// about one step of 50 ms.
constexpr auto kLockPollStep = std::chrono::milliseconds(50);

std::string parentOf(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }

// Renames `from` onto `to`, which must be free: false with errno set (EEXIST when it is
// not). Where the file system has no such rename, the name is looked at just before.
bool renameOntoFree(const std::string& from, const std::string& to)
{
    // RENAME_NOREPLACE makes the check for a free name and the rename one atomic operation, so a
    // file that appears at the last moment is not overwritten. EINVAL is taken to mean that the
    // file system lacks the flag; any other error is final.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno != EINVAL) return false;
    struct stat status {};
    // lstat does not follow links, so a symbolic link counts as taking the name even when it leads
    // nowhere.
    if (::lstat(to.c_str(), &status) == 0) {
        errno = EEXIST;
        return false;
    }
    return ::rename(from.c_str(), to.c_str()) == 0;
}

// Renames `target` to a fresh hidden name beside it, returned in `aside`.
bool setAside(const std::string& target, std::string& aside)
{
    const std::string folder = parentOf(target);
    const std::string name = std::filesystem::path(target).filename().string();
    // When all attempts are used up, errno is still EEXIST from the last one, which the callers
    // turn into their message.
    for (int attempt = 0; attempt < kHiddenNameAttempts; ++attempt) {
        aside = (std::filesystem::path(folder) / hiddenName(name)).string();
        if (renameOntoFree(target, aside)) return true;
        if (errno != EEXIST) return false;
    }
    return false;
}

// True when the name `path` leads to the file of `identity`.
bool leadsTo(const std::string& path, const FileIdentity& identity)
{
    // A path whose identity cannot be read counts as leading elsewhere, so undo() leaves it alone.
    FileIdentity there;
    return fileIdentity(path, there) && there == identity;
}

std::string cannotPlace(const std::string& shown, const std::string& why)
{
    return "cannot put '" + shown + "' in place: " + why;
}

}  // namespace

// ---- Placing -----------------------------------------------------------------------------

Placing::~Placing()
{
    // After commit() or rollback() the list of steps is empty and this does nothing. In a rollback
    // made here the failure lines are dropped, so a caller that wants to report them calls
    // rollback() itself.
    std::string failures;
    rollback(failures);
}

bool Placing::makeFolder(const std::string& folder, const std::string& shown, std::string& error)
{
    std::vector<std::string> missing;
    // Walks upwards until a path exists, stat fails for a reason other than ENOENT, or the root is
    // reached, which is its own parent. With only /a present, /a/b/c collects /a/b/c and then
    // /a/b.
    for (std::string path = folder;; path = parentOf(path)) {
        struct stat status {};
        if (::stat(path.c_str(), &status) == 0 || errno != ENOENT || path == parentOf(path)) break;
        missing.push_back(path);
    }
    // The list runs deepest first, so it is read backwards: a parent must exist before its child
    // can be made.
    for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
        if (::mkdir(path->c_str(), 0777) != 0) {
            error = "cannot create the folder '" + shown + "': " + std::strerror(errno);
            return false;
        }
        // Each folder made is a step of its own, recorded at once. If a later mkdir fails,
        // rollback() still removes those already made, deepest first, as rmdir needs them empty.
        steps_.push_back({Step::MADE_FOLDER, *path, shown, nullptr, {}, std::nullopt});
    }
    return true;
}

bool Placing::checkPlace(const OutputFile& file, std::string& error)
{
    if (file.inPlace()) return true;
    if (!file.finished()) {
        error = cannotPlace(file.path(), "it is not complete");
        return false;
    }
    // The three tests below read the state without changing it. place() runs them again, because
    // the folder may have changed since an earlier check.
    const std::string folder = parentOf(file.target());
    struct stat into {}, from {}, status {};
    if (::stat(folder.c_str(), &into) != 0 || ::stat(parentOf(file.temporary()).c_str(), &from) != 0) {
        error = cannotPlace(file.path(), std::strerror(errno));
        return false;
    }
    // The temporary file was made in the folder, or, while that was missing, above it.
    if (into.st_dev != from.st_dev) {
        error = cannotPlace(file.path(), std::strerror(EXDEV));
        return false;
    }
    const bool exists = ::lstat(file.target().c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) {
        error = cannotPlace(file.path(), "a folder of its name is there");
        return false;
    }
    // The status of the existing file is handed over because replacing it also moves that file,
    // which a sticky folder may forbid; a new name has no such file to ask about.
    const std::string why = whyFolderRefuses(folder, exists ? &status : nullptr);
    if (why.empty()) return true;
    error = cannotPlace(file.path(), why);
    return false;
}

bool Placing::checkRemove(const std::string& target, const std::string& shown, std::string& error)
{
    struct stat status {};
    if (::lstat(target.c_str(), &status) != 0) return true;  // gone already: nothing to remove
    const std::string why = whyFolderRefuses(parentOf(target), &status);
    if (why.empty()) return true;
    error = "cannot remove '" + shown + "': " + why;
    return false;
}

bool Placing::place(OutputFile& file, Replacing replacing, std::string& error)
{
    if (file.inPlace()) return true;
    if (!checkPlace(file, error)) return false;
    const std::string& target = file.target();
    const std::string& temporary = file.temporary();
    // Reads errno when it is called, so no other system call may come between the failure and
    // this.
    const auto failed = [&] {
        error = cannotPlace(file.path(), std::strerror(errno));
        return false;
    };
    struct stat status {};
    // Chooses the route: a missing name takes a plain rename that must find it free, while an
    // existing one goes on to the exchange. Errors other than ENOENT leave the state of the name
    // unknown, so nothing is moved.
    if (::lstat(target.c_str(), &status) != 0) {
        if (errno != ENOENT) return failed();
        // A new name, which must still be free.
        if (!renameOntoFree(temporary, target)) return failed();
        steps_.push_back({Step::CREATED, target, file.path(), &file, {}, std::nullopt});
        return true;
    }
    if (replacing.kind == Replacing::NOTHING) {
        // No system call failed here; errno is set by hand so that failed() reports that the file
        // exists.
        errno = EEXIST;
        return failed();
    }
    // The program's own file is looked at again by verify(). (A folder there was refused
    // by checkPlace.)
    const std::optional<uint64_t> owned =
        replacing.kind == Replacing::PROGRAMS_FILE ? std::optional<uint64_t>(replacing.checksum) : std::nullopt;
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
        // After the exchange the old file sits under the temporary name, so that name is recorded
        // as `aside`: commit() deletes it there, and undo() exchanges the two names back.
        steps_.push_back({Step::EXCHANGED, target, file.path(), &file, temporary, owned});
        return true;
    }
    if (errno != EINVAL) return failed();
    // No exchange on this file system: the file replaced is set aside first.
    std::string aside;
    if (!setAside(target, aside)) return failed();
    // Recorded before the second rename, so that if that one fails, rollback() puts the old file
    // back. The file pointer is null because the CREATED step that follows carries it. In reverse
    // order, undoing CREATED frees the name first, which this step then needs.
    steps_.push_back({Step::SET_ASIDE, target, file.path(), nullptr, aside, owned});
    if (!renameOntoFree(temporary, target)) return failed();
    steps_.push_back({Step::CREATED, target, file.path(), &file, {}, std::nullopt});
    return true;
}

bool Placing::remove(const std::string& target, const std::string& shown, uint64_t checksum, std::string& error)
{
    std::string aside;
    if (!setAside(target, aside)) {
        error = "cannot remove '" + shown + "': " + std::strerror(errno);
        return false;
    }
    // The file is only renamed here. Its checksum goes into the step, so verify() reads the text
    // under the hidden name, where the file waits until commit() deletes it.
    steps_.push_back({Step::SET_ASIDE, target, shown, nullptr, aside, checksum});
    return true;
}

bool Placing::verify(std::string& error) const
{
    for (const Step& step : steps_) {
        uint64_t checksum = 0;
        // Steps without a checksum are skipped. For the others, a file that cannot be read counts
        // as changed, so doubt stops the run before commit() deletes anything.
        if (!step.owned || (fileChecksum(step.aside, checksum) && checksum == *step.owned)) continue;
        error = "'" + step.shown + "' was changed while this run put its files in place; it is not replaced or "
                "removed";
        return false;
    }
    return true;
}

void Placing::commit()
{
    for (const Step& step : steps_) {
        if (step.kind == Step::EXCHANGED || step.kind == Step::SET_ASIDE) ::unlink(step.aside.c_str());
        if (step.file) step.file->markPlaced();
    }
    // With the steps gone, the destructor has nothing to roll back; left in the list, they would
    // be undone after their old files were deleted.
    steps_.clear();
}

std::string Placing::undo(const Step& step)
{
    const char* const taken = "another file took its name meanwhile";
    switch (step.kind) {
    case Step::MADE_FOLDER:
        if (::rmdir(step.target.c_str()) == 0) return "";
        return "the folder '" + step.target + "' that this run made could not be removed: " + std::strerror(errno);
    case Step::CREATED: {
        // Only the file this run placed goes back to its temporary name.
        const bool ours = leadsTo(step.target, step.file->identity());
        if (ours && renameOntoFree(step.target, step.file->temporary())) return "";
        const std::string why = ours ? std::strerror(errno) : taken;
        step.file->leaveTemporary();
        return "'" + step.shown + "' could not be taken back: " + why;
    }
    case Step::EXCHANGED: {
        // The file replaced waits under the temporary name, and stays there when it cannot
        // be put back.
        const bool ours = leadsTo(step.target, step.file->identity());
        if (ours && ::renameat2(AT_FDCWD, step.aside.c_str(), AT_FDCWD, step.target.c_str(), RENAME_EXCHANGE) == 0)
            return "";
        const std::string why = ours ? std::strerror(errno) : taken;
        step.file->leaveTemporary();
        return "'" + step.shown + "' could not be put back: " + why + "; the file it replaced is at '" + step.aside +
               "'";
    }
    case Step::SET_ASIDE:
        if (renameOntoFree(step.aside, step.target)) return "";
        return "'" + step.shown + "' could not be put back: " + std::strerror(errno) + "; it is at '" + step.aside +
               "'";
    }
    return "";
}

bool Placing::rollback(std::string& failures)
{
    failures.clear();
    // Later steps rest on earlier ones, such as a file placed in a folder just made, so the last
    // is undone first. A failure is noted and the loop goes on, to restore as much as possible.
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) {
        const std::string failure = undo(*step);
        if (!failure.empty()) failures += failure + "\n";
    }
    steps_.clear();
    return failures.empty();
}

// ---- FolderLock --------------------------------------------------------------------------

FolderLock::~FolderLock()
{
    if (fd_ >= 0) ::close(fd_);  // which lets the lock go
}

bool FolderLock::take(const std::string& folder, const std::string& shown, const std::function<bool()>& stop,
                      std::string& error)
{
    bool said = false;
    for (;;) {
        // flock works on an open descriptor, so the folder itself is opened. O_CLOEXEC keeps a
        // program started by this run from inheriting the descriptor and with it the lock.
        fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_ < 0) {
            error = "cannot lock the folder '" + shown + "': " + std::strerror(errno);
            return false;
        }
        while (lockCall_(fd_, LOCK_EX | LOCK_NB) != 0) {
            if (errno == EBADF || errno == ENOLCK || errno == EOPNOTSUPP) {
                std::fprintf(stderr, "NOTE: the file system of '%s' keeps no lock of the folder (%s): this run puts "
                                     "its files there without keeping another run out.\n",
                             shown.c_str(), std::strerror(errno));
                ::close(fd_);
                // Marks that no descriptor is held, so the destructor does not close a number that
                // may since belong to another file.
                fd_ = -1;
                return true;
            }
            if (errno != EWOULDBLOCK && errno != EINTR) {
                error = "cannot lock the folder '" + shown + "': " + std::strerror(errno);
                return false;
            }
            if (!said) {
                std::fprintf(stderr, "NOTE: another run holds the lock of '%s' (it is putting its files there); this "
                                     "run waits for it to end.\n",
                             shown.c_str());
                said = true;
            }
            // Asked after each failed attempt, before the sleep. The empty message lets the caller
            // tell a stop from an error; the descriptor stays open until the destructor closes it.
            if (stop()) {
                error.clear();
                return false;
            }
            std::this_thread::sleep_for(kLockPollStep);
        }
        // While this run waited, the name may have come to lead to another folder (the one
        // locked was moved away or removed): the lock of the folder it names is taken.
        struct stat locked {}, named {};
        // Device and inode number together identify a folder. If they differ, or either stat
        // fails, the lock is given up and the name opened afresh; if the name is gone by then,
        // open fails and take() ends with a message.
        if (::fstat(fd_, &locked) == 0 && ::stat(folder.c_str(), &named) == 0 && locked.st_dev == named.st_dev &&
            locked.st_ino == named.st_ino)
            return true;
        ::close(fd_);
        fd_ = -1;
    }
}

}  // namespace cli
