// The outputs of a run: the clash check before the data are read, and their placing,
// all or none, once the run has succeeded.
#include "minihost/cli/run_outputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "minihost/cli/session.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// True for a name a folder of these names may write: one of them, or its record.
bool folderWrites(FolderNames names, std::string_view fileName)
{
    return fileName == kFolderRecordName || (names && names(fileName));
}

}  // namespace

void RunOutputs::addFile(const char* option, const std::string& path)
{
    if (path.empty()) return;
    auto file = std::make_unique<OutputFile>(option, path, inputs_);
    claims_.push_back({option, path, canonicalPath(path), nullptr, std::move(file)});
}

void RunOutputs::addFolder(const char* option, const std::string& path, FolderNames names,
                           const std::vector<std::string>& everyRun)
{
    if (path.empty()) return;
    Claim c{option, path, canonicalPath(path), names, nullptr};
    for (const Claim& other : claims_)
        if (other.folder && other.canonical == c.canonical) c.folder = other.folder;
    if (!c.folder) {
        folders_.push_back(std::make_unique<OutputFolder>(option, path, inputs_));
        c.folder = folders_.back().get();
    }
    c.folder->addNames(names, everyRun);
    claims_.push_back(std::move(c));
}

const RunOutputs::Claim* RunOutputs::claim(std::string_view option) const
{
    for (const Claim& c : claims_)
        if (c.option == option) return &c;
    return nullptr;
}

OutputFile* RunOutputs::file(std::string_view option) const
{
    const Claim* c = claim(option);
    return c ? c->file.get() : nullptr;
}

OutputFolder* RunOutputs::folder(std::string_view option) const
{
    const Claim* c = claim(option);
    return c ? c->folder : nullptr;
}

bool RunOutputs::writeFile(std::string_view option, std::string_view text, std::string& error)
{
    OutputFile* f = file(option);
    if (!f) {
        error = "no output " + std::string(option) + " was asked for";
        return false;
    }
    return f->open(error) && f->write(text, error) && f->finish(error);
}

// The clash of a file output with another output, or an empty text.
std::string RunOutputs::clash(const Claim& file, const Claim& other) const
{
    const std::string named = file.option + " '" + file.path + "'";
    if (!other.folder) {
        // Two devices or streams (/dev/null twice) lose nothing; two names of one file lose one.
        if (file.canonical == other.canonical && !isWrittenInPlace(file.path))
            return named + " and " + other.option + " '" + other.path + "' name the same file";
        return "";
    }
    if (file.canonical == other.canonical) return named + " is the " + other.option + " folder";
    const fs::path path(file.canonical);
    if (path.parent_path().string() == other.canonical && folderWrites(other.names, path.filename().string()))
        return named + " is a file that " + other.option + " '" + other.path + "' writes";
    return "";
}

// The clash of a folder output with another output, or an empty text: the folder, or a
// folder above it, is the other's file or a file the other folder writes.
std::string RunOutputs::folderClash(const Claim& folder, const Claim& other) const
{
    const std::string named = folder.option + " '" + folder.path + "'";
    const std::string writer = other.option + " '" + other.path + "'";
    for (fs::path path(folder.canonical); path.has_relative_path(); path = path.parent_path()) {
        const bool file = other.folder ? path.parent_path().string() == other.canonical &&
                                             folderWrites(other.names, path.filename().string())
                                       : path.string() == other.canonical;
        if (!file) continue;
        const bool itself = path.string() == folder.canonical;
        if (!other.folder) return named + (itself ? " is the file of " : " is inside the file of ") + writer;
        const std::string what = "a file that " + writer + " writes";
        return itself ? named + " is " + what : named + " is inside '" + path.string() + "', " + what;
    }
    return "";
}

bool RunOutputs::checkClashes(std::string& error) const
{
    for (size_t i = 0; i < claims_.size(); ++i) {
        const Claim& a = claims_[i];
        if (!a.folder) {
            // A file against every folder and against the files after it.
            for (size_t j = 0; j < claims_.size(); ++j) {
                if (j == i || (!claims_[j].folder && j < i)) continue;
                error = clash(a, claims_[j]);
                if (!error.empty()) return false;
            }
            continue;
        }
        // A folder writes no file of the name of an input.
        for (const std::string& input : inputs_.paths) {
            const fs::path path(input);
            if (path.parent_path().string() != a.canonical || !folderWrites(a.names, path.filename().string()))
                continue;
            error = a.option + " '" + a.path + "' writes a file of the name of the input file '" + input +
                    "'; choose another folder";
            return false;
        }
        // Nor may it stand where another output writes a file.
        for (const Claim& other : claims_) {
            if (other.folder == a.folder) continue;
            error = folderClash(a, other);
            if (!error.empty()) return false;
        }
        // Nor may a file of its names there lead to an input (a link, a second name).
        std::error_code ec;
        for (const fs::directory_entry& entry : fs::directory_iterator(a.path, ec)) {
            if (!folderWrites(a.names, entry.path().filename().string()) || !inputs_.holds(entry.path().string()))
                continue;
            error = a.option + " '" + a.path + "' writes '" + entry.path().string() +
                    "', which is an input file of the fit; choose another folder";
            return false;
        }
    }
    return true;
}

bool RunOutputs::checkInTheWay(std::string& error) const
{
    for (const std::unique_ptr<OutputFolder>& folder : folders_)
        if (!folder->checkInTheWay(error)) return false;
    return true;
}

int RunOutputs::place(const std::atomic<bool>* interrupt, std::string& error)
{
    error.clear();
    if (!beginPlacing()) return EXIT_FIT_FAILED;  // a signal is ending the program
    // The folders made are undone last, once the records staged in them are gone.
    Placing madeFolders, placing;
    std::vector<std::unique_ptr<FolderLock>> locks;
    const int placed = placeAll(madeFolders, placing, locks, interrupt, error);
    if (placed == EXIT_FIT_OK) {
        placing.commit();
        madeFolders.commit();
        for (const std::unique_ptr<OutputFolder>& folder : folders_) folder->placingCommitted();
        endPlacing();
        return EXIT_FIT_OK;
    }
    std::string failures, folderFailures;
    bool undone = placing.rollback(failures);
    for (const std::unique_ptr<OutputFolder>& folder : folders_) folder->dropRecords();
    undone = madeFolders.rollback(folderFailures) && undone;
    if (!undone) {
        // Said here, before a signal held meanwhile ends the program.
        restored_ = false;
        if (!error.empty()) std::fprintf(stderr, "ERROR: %s\n", error.c_str());
        failures += folderFailures;
        failures.pop_back();
        std::fprintf(stderr, "ERROR: the steps already taken could not all be undone:\n%s\n", failures.c_str());
        error.clear();
    }
    locks.clear();
    endByHeldSignal();
    return placed;
}

int RunOutputs::placeAll(Placing& madeFolders, Placing& placing, std::vector<std::unique_ptr<FolderLock>>& locks,
                         const std::atomic<bool>* interrupt, std::string& error)
{
    const auto interrupted = [interrupt] { return interrupt && interrupt->load(); };
    // Each folder is made when missing, then locked before what it holds is looked at
    // again, in the order of their paths, so that two runs into the same two folders never
    // wait for each other.
    std::vector<const OutputFolder*> locked;
    for (const std::unique_ptr<OutputFolder>& folder : folders_) {
        struct stat status {};
        if (folder->writes() && !madeFolders.makeFolder(folder->canonical(), folder->path(), error))
            return EXIT_FIT_FAILED;
        if (::stat(folder->canonical().c_str(), &status) == 0) locked.push_back(folder.get());
    }
    std::sort(locked.begin(), locked.end(),
              [](const OutputFolder* a, const OutputFolder* b) { return a->canonical() < b->canonical(); });
    const auto stop = [&] { return interrupted() || heldSignal() != 0; };
    for (const OutputFolder* folder : locked) {
        locks.push_back(std::make_unique<FolderLock>());
        if (!locks.back()->take(folder->canonical(), folder->path(), stop, error)) return EXIT_FIT_FAILED;
    }
    // Nothing is changed until every folder is ready: no file of the program's names
    // there that it did not write, its new records written, every rename possible.
    std::vector<std::string> keep;  // the files of the run's file outputs, which no folder removes
    for (const Claim& c : claims_)
        if (c.file) keep.push_back(c.file->target());
    for (const std::unique_ptr<OutputFolder>& folder : folders_) {
        bool inTheWay = false;
        if (!folder->prepare(keep, inTheWay, error)) return inTheWay ? EXIT_BAD_INPUT : EXIT_FIT_FAILED;
    }
    for (const Claim& c : claims_)
        if (c.file && c.file->finished() && !Placing::checkPlace(*c.file, error)) return EXIT_FIT_FAILED;
    for (const std::unique_ptr<OutputFolder>& folder : folders_)
        if (!folder->checkPlacing(error)) return EXIT_FIT_FAILED;
    raiseTestInterrupt("place");
    if (interrupted()) return EXIT_FIT_FAILED;
    for (const Claim& c : claims_)
        if (c.file && c.file->finished() && !placing.place(*c.file, {}, error)) return EXIT_FIT_FAILED;
    for (const std::unique_ptr<OutputFolder>& folder : folders_)
        if (!folder->placeFiles(placing, error)) return EXIT_FIT_FAILED;
    raiseTestInterrupt("placed");
    for (const std::unique_ptr<OutputFolder>& folder : folders_)
        if (!folder->finishPlacing(placing, error)) return EXIT_FIT_FAILED;
    // A second look at each file of the program's, just before it is deleted.
    return placing.verify(error) ? EXIT_FIT_OK : EXIT_BAD_INPUT;
}

void RunOutputs::noteUnwritten() const
{
    for (const Claim& c : claims_) {
        struct stat status {};
        const bool exists = ::stat(c.path.c_str(), &status) == 0;
        if (c.folder) {
            if (c.folder->placed()) continue;
            const char* kept = !exists || !restored_     ? ""
                               : S_ISDIR(status.st_mode) ? "; the folder is as it was"
                                                         : "; the file there is as it was";
            std::fprintf(stderr, "NOTE: %s '%s': no file was written%s.\n", c.option.c_str(), c.path.c_str(), kept);
            continue;
        }
        if (c.file->placed() || (c.file->inPlace() && c.file->finished())) continue;
        if (c.file->wroteInPlace()) {
            std::fprintf(stderr, "NOTE: %s '%s' was written in part.\n", c.option.c_str(), c.path.c_str());
            continue;
        }
        const bool replaceable = exists && S_ISREG(status.st_mode) && !isWrittenInPlace(c.path);
        std::fprintf(stderr, "NOTE: %s '%s' was not written%s.\n", c.option.c_str(), c.path.c_str(),
                     replaceable && restored_ ? "; the file there is as it was" : "");
    }
}

}  // namespace cli
