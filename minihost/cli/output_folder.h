// A folder a `varnix fit` run writes files into (--plots, --tables-dir), and the record
// it keeps there of the files it wrote.
//
// Each file goes to a temporary file first (output_files.h); once the run has succeeded
// the folder is made when missing, locked, looked at again, and its files are put in
// place with the run's other outputs, all of them or none (placing.h). The folder then
// holds only this run's files of those the program wrote: a file of the output's names
// that an earlier run wrote and this one does not is removed, and named on standard
// error (an output of other names into the same folder keeps it). The program knows
// which files it wrote from its record in the folder, the hidden file ".varnix-files": a
// line per file, its checksum and its name,
//
//     # The files varnix wrote in this folder: a checksum of each file's text, and its name.
//     8a3c5f0e1b2d4a67 ParameterEstimates.csv
//
// A listed file is the program's only while it holds the text the program wrote (its
// checksum is one listed for its name). Any other file is the user's, whatever its name:
// never removed, and never replaced, a run that would write a file of its name stopping
// instead. Lines that are not of that form are passed over, and a record that is missing
// or cannot be read lists nothing: the program then owns no file in the folder.
//
// While the files are put in place, the record first lists the earlier files and this
// run's alike (a name twice, with the old text's checksum and the new one's), then,
// once the files are placed and the earlier ones removed, this run's alone: a placing
// that is killed outright halfway leaves files that the record still lists.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/cli/output_files.h"

namespace cli {

class Placing;

// The name of the record the program keeps in a folder output.
inline constexpr std::string_view kFolderRecordName = ".varnix-files";

// True for a name of a file that a folder output may write.
using FolderNames = bool (*)(std::string_view fileName);

// The files a record lists, by name, each with the checksums of the texts the program
// wrote there (one, but while a placing is under way).
using FolderRecord = std::multimap<std::string, uint64_t>;

// The record's text, and the record a text holds (lines of another form passed over, a
// line repeated taken once).
std::string folderRecordText(const FolderRecord& record);
FolderRecord parseFolderRecord(std::string_view text);

class OutputFolder {
public:
    // The folder `path` of the output `option` ("--plots"); no file of `inputs` is replaced.
    OutputFolder(std::string option, std::string path, const InputFiles& inputs);

    // Adds the names that an output into this folder writes: an earlier run's file is
    // removed only when it is of one of them. `everyRun` are the names of the files that
    // the output writes in every run that succeeds, which checkInTheWay() looks at.
    void addNames(FolderNames names, const std::vector<std::string>& everyRun = {})
    {
        kinds_.push_back(names);
        everyRun_.insert(everyRun_.end(), everyRun.begin(), everyRun.end());
    }

    const std::string& option() const { return option_; }
    const std::string& path() const { return path_; }
    const std::string& canonical() const { return canonical_; }
    // This run has files for the folder.
    bool writes() const { return !files_.empty(); }
    // The run's files were put in place.
    bool placed() const { return placed_; }

    // Writes the file `name` (a temporary file until the folder is placed). False with a
    // message naming the file.
    bool write(const std::string& name, std::string_view text, std::string& error);

    // Before the fit: checks that no file of the names every run writes (addNames), nor
    // the record, would replace a file the program did not write. False with the message
    // that prepare() would give after the fit.
    bool checkInTheWay(std::string& error) const;

    // Under the folder's lock (placing.h), before anything is placed: reads the record,
    // once; checks that no file this run writes would replace a file the program did not
    // write (false with `inTheWay` set); finds the earlier run's files to remove (none of
    // `keep`, the canonical paths of the run's other outputs); and writes the new records.
    // False with a message; nothing in the folder is changed.
    bool prepare(const std::vector<std::string>& keep, bool& inTheWay, std::string& error);

    // Whether each file can be renamed into place and each earlier file removed
    // (Placing::checkPlace, checkRemove); false with a message.
    bool checkPlacing(std::string& error) const;

    // The placing's steps for this folder, in order (after prepare()): placeFiles() puts
    // the record of the earlier files and this run's in place, then this run's files;
    // finishPlacing() removes the earlier run's files found by prepare(), then puts the
    // record of this run's files in place. False with a message.
    bool placeFiles(Placing& placing, std::string& error);
    bool finishPlacing(Placing& placing, std::string& error);
    // Once the placing is kept: names each earlier file removed on standard error.
    void placingCommitted();
    // Once the placing is undone: removes the records that prepare() staged in the
    // folder, which a folder this run made must be rid of to be removed.
    void dropRecords();

private:
    std::string fileOf(const std::string& name) const;    // as the user named the folder
    std::string targetOf(const std::string& name) const;  // canonical
    // The earlier record, empty when the folder or its record is missing.
    FolderRecord earlierRecord() const;
    // The files of `earlier` that still hold a text the program wrote there, by name,
    // each with its checksum.
    std::map<std::string, uint64_t> ownedFiles(const FolderRecord& earlier) const;
    // Of `names`, those of files there that are not among `owned`.
    std::vector<std::string> notWritten(const std::map<std::string, uint64_t>& owned,
                                        const std::vector<std::string>& names) const;
    // False with the message when a file of these names, or something that is not a
    // file of the record's name, is in the way; `recorded` says whether the record is there.
    bool clear(const std::vector<std::string>& blocking, bool& recorded, std::string& error) const;
    // Stages the record of `record` in `file`.
    bool stageRecord(const FolderRecord& record, std::unique_ptr<OutputFile>& file, std::string& error) const;

    std::string option_;
    std::string path_;       // as given
    std::string canonical_;
    InputFiles inputs_;
    std::vector<std::unique_ptr<OutputFile>> files_;
    std::vector<std::string> names_;  // of files_
    std::vector<FolderNames> kinds_;  // the names of the outputs into the folder
    std::vector<std::string> everyRun_;  // the names of the files every run writes
    // Found by prepare(): the earlier files still the program's, by name, with their
    // checksums; those of them to remove; the records to place first and last.
    std::map<std::string, uint64_t> owned_;
    std::vector<std::string> stale_;
    std::unique_ptr<OutputFile> bothRecord_;
    std::unique_ptr<OutputFile> record_;
    bool placed_ = false;
};

}  // namespace cli
