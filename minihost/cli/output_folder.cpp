// A folder output: its files staged and placed, and the record of the files the program
// wrote there.
#include "minihost/cli/output_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kRecordHeading =
    "# The files varnix wrote in this folder: a checksum of each file's text, and its name.\n";
constexpr size_t kChecksumDigits = 16;

// A name a record may list: a file of the folder itself, and not the record.
bool recordableName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name != kFolderRecordName &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The record in `folder`; empty when there is none or it cannot be read.
FolderRecord readFolderRecord(const std::string& folder)
{
    std::string text;
    const auto append = [&](std::string_view block) { text.append(block); };
    if (!readRegularFile((fs::path(folder) / kFolderRecordName).string(), append)) return {};
    return parseFolderRecord(text);
}

// A file of the folder is the program's when the record lists it and it holds what was
// written (its checksum is the one listed).
bool ownedFile(const FolderRecord& earlier, const std::string& name, const std::string& target)
{
    const auto listed = earlier.find(name);
    uint64_t checksum = 0;
    return listed != earlier.end() && fileChecksum(target, checksum) && checksum == listed->second;
}

}  // namespace

std::string folderRecordText(const FolderRecord& record)
{
    std::string text = kRecordHeading;
    for (const auto& [name, checksum] : record) {
        char digits[kChecksumDigits + 1];
        std::snprintf(digits, sizeof digits, "%016" PRIx64, checksum);
        text += digits;
        text += ' ';
        text += name;
        text += '\n';
    }
    return text;
}

FolderRecord parseFolderRecord(std::string_view text)
{
    FolderRecord record;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() < kChecksumDigits + 2 || line[kChecksumDigits] != ' ') continue;
        const std::string_view digits = line.substr(0, kChecksumDigits);
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
        const std::string_view name = line.substr(kChecksumDigits + 1);
        if (!recordableName(name)) continue;
        record[std::string(name)] = std::stoull(std::string(digits), nullptr, 16);
    }
    return record;
}

OutputFolder::OutputFolder(std::string option, std::string path, const InputFiles& inputs)
    : option_(std::move(option)), path_(std::move(path)), canonical_(canonicalPath(path_)), inputs_(inputs)
{
}

std::string OutputFolder::fileOf(const std::string& name) const { return (fs::path(path_) / name).string(); }

std::string OutputFolder::targetOf(const std::string& name) const { return (fs::path(canonical_) / name).string(); }

bool OutputFolder::write(const std::string& name, std::string_view text, std::string& error)
{
    if (!recordableName(name) || std::find(names_.begin(), names_.end(), name) != names_.end()) {
        error = option_ + " '" + path_ + "': '" + name + "' is written twice, or is no name of a file of the folder";
        return false;
    }
    auto file = std::make_unique<OutputFile>(option_, fileOf(name), inputs_, true);
    if (!file->open(error) || !file->write(text, error) || !file->finish(error)) return false;
    files_.push_back(std::move(file));
    names_.push_back(name);
    return true;
}

FolderRecord OutputFolder::earlierRecord(bool& exists) const
{
    struct stat folder {};
    exists = ::stat(canonical_.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
    return exists ? readFolderRecord(canonical_) : FolderRecord();
}

std::vector<std::string> OutputFolder::notWritten(const FolderRecord& earlier,
                                                  const std::vector<std::string>& names) const
{
    std::vector<std::string> blocking;
    for (const std::string& name : names) {
        const std::string target = targetOf(name);
        struct stat status {};
        if (::lstat(target.c_str(), &status) == 0 && !ownedFile(earlier, name, target)) blocking.push_back(name);
    }
    return blocking;
}

bool OutputFolder::clear(const std::vector<std::string>& blocking, bool& recorded, std::string& error) const
{
    if (!blocking.empty()) {
        const std::string first = "'" + fileOf(blocking.front()) + "'";
        error = option_ + " '" + path_ + "': " +
                (blocking.size() == 1
                     ? first + " was not written by varnix, or was changed since, and this run writes a file of its "
                               "name; it is not replaced: move it away or choose another folder"
                     : first + " and " + std::to_string(blocking.size() - 1) +
                           " other file(s) there were not written by varnix, or were changed since, and this run "
                           "writes files of their names; they are not replaced: move them away or choose another "
                           "folder");
        return false;
    }
    // The record is rewritten wherever the folder is written or holds one; anything else
    // of its name is the user's.
    const std::string recordName(kFolderRecordName);
    struct stat status {};
    recorded = ::lstat(targetOf(recordName).c_str(), &status) == 0;
    if (recorded && !S_ISREG(status.st_mode)) {
        error = option_ + " '" + path_ + "': '" + fileOf(recordName) + "' is not the record of the files varnix "
                "wrote there; it is not replaced: move it away or choose another folder";
        return false;
    }
    return true;
}

bool OutputFolder::checkInTheWay(std::string& error) const
{
    std::vector<std::string> names = everyRun_;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    bool exists = false, recorded = false;
    const FolderRecord earlier = earlierRecord(exists);
    return clear(notWritten(earlier, names), recorded, error);
}

bool OutputFolder::prepare(const std::vector<std::string>& keep, bool& inTheWay, std::string& error)
{
    inTheWay = false;
    stale_.clear();
    record_.reset();
    bool exists = false, recorded = false;
    const FolderRecord earlier = earlierRecord(exists);
    if (!clear(notWritten(earlier, names_), recorded, error)) {
        inTheWay = true;
        return false;
    }
    FolderRecord written;
    for (size_t i = 0; i < files_.size(); ++i) written[names_[i]] = files_[i]->checksum();
    // The earlier files of the outputs' names are removed; those of other names stay the
    // program's. A file changed since, or gone, is no longer listed.
    FolderRecord record = written;
    for (const auto& listed : earlier) {
        const std::string& name = listed.first;
        const std::string target = targetOf(name);
        if (written.count(name) || !ownedFile(earlier, name, target)) continue;
        const bool ours =
            std::any_of(kinds_.begin(), kinds_.end(), [&](FolderNames kind) { return kind && kind(name); });
        if (!ours || inputs_.holds(target) || std::find(keep.begin(), keep.end(), target) != keep.end())
            record[name] = listed.second;
        else
            stale_.push_back(name);
    }
    if (files_.empty() && !recorded) return true;
    record_ = std::make_unique<OutputFile>(option_, fileOf(std::string(kFolderRecordName)), inputs_, true);
    return record_->open(error) && record_->write(folderRecordText(record), error) && record_->finish(error);
}

bool OutputFolder::make(std::string& error)
{
    made_.clear();
    if (files_.empty() && !record_) return true;
    std::vector<fs::path> missing;
    for (fs::path folder(canonical_);; folder = folder.parent_path()) {
        struct stat status {};
        if (::stat(folder.c_str(), &status) == 0 || errno != ENOENT || folder == folder.parent_path()) break;
        missing.push_back(folder);
    }
    for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
        if (::mkdir(folder->c_str(), 0777) != 0) {
            error = option_ + " '" + path_ + "': cannot create the folder: " + std::strerror(errno);
            undoMake();
            return false;
        }
        made_.push_back(folder->string());
    }
    return true;
}

void OutputFolder::undoMake()
{
    for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) ::rmdir(folder->c_str());
    made_.clear();
}

bool OutputFolder::place(std::string& error)
{
    for (const std::unique_ptr<OutputFile>& file : files_) {
        if (!file->place(error)) return false;
        placed_ = true;
    }
    for (const std::string& name : stale_) {
        if (::unlink(targetOf(name).c_str()) != 0) continue;
        std::fprintf(stderr, "NOTE: removed '%s', which an earlier run wrote and this run did not.\n",
                     fileOf(name).c_str());
    }
    return !record_ || record_->place(error);
}

}  // namespace cli
