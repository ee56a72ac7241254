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

#include "minihost/cli/placing.h"

namespace cli {
namespace {

namespace fs = std::filesystem;

// Parsing skips this line as it does other text: its 17th character is the "i" of "varnix", not
// the space that follows a checksum.
constexpr const char* kRecordHeading =
    "# The files varnix wrote in this folder: a checksum of each file's text, and its name.\n";
// Sixteen hexadecimal digits hold any 64-bit value. The "%016" in folderRecordText must agree with
// this width, or the records written could not be read back.
constexpr size_t kChecksumDigits = 16;

// A name a record may list: a file of the folder itself, and not the record.
bool recordableName(std::string_view name)
{
    // The length 2 keeps the null character in the set searched for; without it the literal would
    // end at "/". A "/" would let a record line lead to a file outside the folder.
    return !name.empty() && name != "." && name != ".." && name != kFolderRecordName &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// The record in `folder`; empty when there is none or it cannot be read.
FolderRecord readFolderRecord(const std::string& folder)
{
    std::string text;
    const auto append = [&](std::string_view block) { text.append(block); };
    // A read that fails midway drops the text already gathered, so no half-read record is used.
    // With an empty record no file counts as the program's, and files already there are then
    // refused rather than replaced.
    if (!readRegularFile((fs::path(folder) / kFolderRecordName).string(), append)) return {};
    return parseFolderRecord(text);
}

// True when the record lists the text of `checksum` for `name`.
bool listed(const FolderRecord& record, const std::string& name, uint64_t checksum)
{
    // A name may have several entries, as the record placed ahead of the files lists both the old
    // and the new text of a replaced file. A match with one of them is enough.
    const auto [first, last] = record.equal_range(name);
    return std::any_of(first, last, [&](const auto& entry) { return entry.second == checksum; });
}

// What the name of a file the folder writes holds: the program's earlier file, or, as
// no other file is replaced, nothing.
Placing::Replacing replacingAt(const std::map<std::string, uint64_t>& owned, const std::string& name)
{
    const auto found = owned.find(name);
    if (found == owned.end()) return {Placing::Replacing::NOTHING, 0};
    return {Placing::Replacing::PROGRAMS_FILE, found->second};
}

}  // namespace

std::string folderRecordText(const FolderRecord& record)
{
    std::string text = kRecordHeading;
    for (const auto& [name, checksum] : record) {
        char digits[kChecksumDigits + 1];
        // Leading zeros keep the name at a fixed position: checksum 255 for "a.json" gives
        // "00000000000000ff a.json".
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
        // A last line without a line break is still parsed; the text left after it is empty, which
        // ends the loop.
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // The shortest line accepted has 18 characters: 16 digits, a space and a name of one
        // character. Lines of another form are passed over without failing the whole record.
        if (line.size() < kChecksumDigits + 2 || line[kChecksumDigits] != ' ') continue;
        const std::string_view digits = line.substr(0, kChecksumDigits);
        // Checked before std::stoull, which would take a sign, leading blanks or "0x" and throws
        // when it finds no number. Sixteen such digits at most reach the largest 64-bit value, so
        // the conversion cannot overflow.
        if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) continue;
        const std::string_view name = line.substr(kChecksumDigits + 1);
        if (!recordableName(name)) continue;
        const uint64_t checksum = std::stoull(std::string(digits), nullptr, 16);
        if (!listed(record, std::string(name), checksum)) record.emplace(name, checksum);
    }
    return record;
}

// The canonical path is taken from the member path_, since the parameter has been moved from by
// then; path_ must therefore stay declared before canonical_.
OutputFolder::OutputFolder(std::string option, std::string path, const InputFiles& inputs)
    : option_(std::move(option)), path_(std::move(path)), canonical_(canonicalPath(path_)), inputs_(inputs)
{
}

// The path as the user gave it, for messages and for opening outputs; targetOf gives the resolved
// one, for looking at what the folder holds.
std::string OutputFolder::fileOf(const std::string& name) const { return (fs::path(path_) / name).string(); }

std::string OutputFolder::targetOf(const std::string& name) const { return (fs::path(canonical_) / name).string(); }

bool OutputFolder::write(const std::string& name, std::string_view text, std::string& error)
{
    // A repeated name is refused because two staged files would claim one target. The record's own
    // name is refused too, as stageRecord writes that file.
    if (!recordableName(name) || std::find(names_.begin(), names_.end(), name) != names_.end()) {
        error = option_ + " '" + path_ + "': '" + name + "' is written twice, or is no name of a file of the folder";
        return false;
    }
    auto file = std::make_unique<OutputFile>(option_, fileOf(name), inputs_, true);
    if (!file->open(error) || !file->write(text, error) || !file->finish(error)) return false;
    // files_ and names_ grow together, and only after the file is complete: later steps pair them
    // by index. On a failure above, the local object ends and takes its temporary file with it.
    files_.push_back(std::move(file));
    names_.push_back(name);
    return true;
}

FolderRecord OutputFolder::earlierRecord() const
{
    struct stat folder {};
    const bool exists = ::stat(canonical_.c_str(), &folder) == 0 && S_ISDIR(folder.st_mode);
    return exists ? readFolderRecord(canonical_) : FolderRecord();
}

std::map<std::string, uint64_t> OutputFolder::ownedFiles(const FolderRecord& earlier) const
{
    std::map<std::string, uint64_t> owned;
    // upper_bound jumps past the other entries of the same name, so a file listed with two
    // checksums is read once. If the record lists 1 and 2 for a name, a file whose text gives 2 is
    // owned with 2, and one giving 3 is not owned.
    for (auto entry = earlier.begin(); entry != earlier.end(); entry = earlier.upper_bound(entry->first)) {
        uint64_t checksum = 0;
        if (fileChecksum(targetOf(entry->first), checksum) && listed(earlier, entry->first, checksum))
            owned[entry->first] = checksum;
    }
    return owned;
}

std::vector<std::string> OutputFolder::notWritten(const std::map<std::string, uint64_t>& owned,
                                                  const std::vector<std::string>& names) const
{
    std::vector<std::string> blocking;
    for (const std::string& name : names) {
        struct stat status {};
        // lstat sees the name itself, so even a dangling link there counts as in the way.
        if (::lstat(targetOf(name).c_str(), &status) == 0 && !owned.count(name)) blocking.push_back(name);
    }
    return blocking;
}

bool OutputFolder::clear(const std::vector<std::string>& blocking, bool& recorded, std::string& error) const
{
    if (!blocking.empty()) {
        const std::string first = "'" + fileOf(blocking.front()) + "'";
        struct stat status {};
        const bool folder = ::lstat(targetOf(blocking.front()).c_str(), &status) == 0 && S_ISDIR(status.st_mode);
        error = option_ + " '" + path_ + "': " +
                (blocking.size() > 1
                     ? first + " and " + std::to_string(blocking.size() - 1) +
                           " other file(s) there were not written by varnix, or were changed since, and this run "
                           "writes files of their names; they are not replaced: move them away or choose another "
                           "folder"
                 : folder ? first + " is a folder, and this run writes a file of its name; it is not replaced: move "
                                    "it away or choose another folder"
                          : first + " was not written by varnix, or was changed since, and this run writes a file of "
                                    "its name; it is not replaced: move it away or choose another folder");
        return false;
    }
    // The record is rewritten wherever the folder is written or holds one; anything else
    // of its name is the user's.
    const std::string recordName(kFolderRecordName);
    struct stat status {};
    // A link under the record's name is not followed, so it fails the regular-file test below even
    // when it leads to a regular file.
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
    // A name listed twice would otherwise be counted twice in the message's number of other files.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    bool recorded = false;
    return clear(notWritten(ownedFiles(earlierRecord()), names), recorded, error);
}

bool OutputFolder::stageRecord(const FolderRecord& record, std::unique_ptr<OutputFile>& file, std::string& error) const
{
    file = std::make_unique<OutputFile>(option_, fileOf(std::string(kFolderRecordName)), inputs_, true);
    return file->open(error) && file->write(folderRecordText(record), error) && file->finish(error);
}

// Sorts the program's earlier files into those still listed and those to remove, then stages two
// records. It needs the outputs finished, since it takes their checksums, and it resets its
// earlier results first, so it may be called again. inTheWay tells a refusal over existing files
// from a failure to stage.
bool OutputFolder::prepare(const std::vector<std::string>& keep, bool& inTheWay, std::string& error)
{
    inTheWay = false;
    stale_.clear();
    bothRecord_.reset();
    record_.reset();
    owned_ = ownedFiles(earlierRecord());
    bool recorded = false;
    if (!clear(notWritten(owned_, names_), recorded, error)) {
        inTheWay = true;
        return false;
    }
    // The earlier files of the outputs' names are removed; those of other names stay the
    // program's. A file changed since, or gone, is no longer listed.
    FolderRecord record;
    for (size_t i = 0; i < files_.size(); ++i) record.emplace(names_[i], files_[i]->checksum());
    for (const auto& earlier : owned_) {
        const std::string& name = earlier.first;
        if (record.count(name)) continue;
        const std::string target = targetOf(name);
        const bool ours =
            std::any_of(kinds_.begin(), kinds_.end(), [&](FolderNames kind) { return kind && kind(name); });
        // An earlier file stays, and stays listed, when no kind claims its name, when this run
        // reads it, or when `keep` holds its resolved path. `keep` is compared as text, so its
        // paths must be in the form targetOf gives.
        if (!ours || inputs_.holds(target) || std::find(keep.begin(), keep.end(), target) != keep.end())
            record.insert(earlier);
        else
            stale_.push_back(name);
    }
    // With nothing written and no record there, both records stay null, which makes placeFiles and
    // finishPlacing do nothing.
    if (files_.empty() && !recorded) return true;
    // While the files are placed, every file there of the program's is listed.
    FolderRecord both = record;
    // If "a.json" had checksum 1 and is now written with 2, this record lists both, so the file is
    // recognised whether or not it has been replaced yet.
    for (const auto& [name, checksum] : owned_)
        if (!listed(both, name, checksum)) both.emplace(name, checksum);
    return stageRecord(both, bothRecord_, error) && stageRecord(record, record_, error);
}

bool OutputFolder::checkPlacing(std::string& error) const
{
    for (const std::unique_ptr<OutputFile>& file : files_)
        if (!Placing::checkPlace(*file, error)) return false;
    for (const std::string& name : stale_)
        if (!Placing::checkRemove(targetOf(name), fileOf(name), error)) return false;
    return !record_ || (Placing::checkPlace(*bothRecord_, error) && Placing::checkPlace(*record_, error));
}

bool OutputFolder::placeFiles(Placing& placing, std::string& error)
{
    if (!record_) return true;
    // The wider record goes first: were the run cut short after this, old and new files alike
    // would still be found listed.
    if (!placing.place(*bothRecord_, {}, error)) return false;
    for (size_t i = 0; i < files_.size(); ++i)
        if (!placing.place(*files_[i], replacingAt(owned_, names_[i]), error)) return false;
    return true;
}

bool OutputFolder::finishPlacing(Placing& placing, std::string& error)
{
    if (!record_) return true;
    // The final record comes last. Placed before the removals, it would leave a stale file
    // unlisted, and a later run would take it for someone else's. The checksum from owned_ exists
    // for each stale name, as prepare draws those names from owned_.
    for (const std::string& name : stale_)
        if (!placing.remove(targetOf(name), fileOf(name), owned_.at(name), error)) return false;
    return placing.place(*record_, {}, error);
}

void OutputFolder::dropRecords()
{
    // Ending a staged record that was not placed removes its temporary file. A null record_ also
    // turns placeFiles and finishPlacing into steps that succeed without doing anything.
    bothRecord_.reset();
    record_.reset();
}

void OutputFolder::placingCommitted()
{
    placed_ = !files_.empty();
    // The removals are reported here, not in finishPlacing, because until the placing is committed
    // they may still be undone.
    for (const std::string& name : stale_)
        std::fprintf(stderr, "NOTE: removed '%s', which an earlier run wrote and this run did not.\n",
                     fileOf(name).c_str());
    stale_.clear();
}

}  // namespace cli
