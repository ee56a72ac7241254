// A folder a `varnix fit` run writes files into (--plots, --tables-dir), and the record
// it keeps there of the files it wrote.
//
// Each file goes to a temporary file first (output_files.h); once the run has succeeded
// the folder is made when missing and the files are renamed into place. The folder then
// holds only this run's files of those the program wrote: a file of the output's names
// that an earlier run wrote and this one does not is removed, and named on standard
// error (an output of other names into the same folder keeps it). The program
// knows which files it wrote from its record in the folder, the hidden file
// ".varnix-files": a line per file, its checksum and its name,
//
//     # The files varnix wrote in this folder: a checksum of each file's text, and its name.
//     8a3c5f0e1b2d4a67 ParameterEstimates.csv
//
// A listed file is the program's only while it holds the text the program wrote (its
// checksum is the same). Any other file is the user's, whatever its name: never removed,
// and never replaced, a run that would write a file of its name stopping instead. Lines
// that are not of that form are passed over, and a record that is missing or cannot be
// read lists nothing: the program then owns no file in the folder.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/cli/output_files.h"

namespace cli {

// The name of the record the program keeps in a folder output.
inline constexpr std::string_view kFolderRecordName = ".varnix-files";

// True for a name of a file that a folder output may write.
using FolderNames = bool (*)(std::string_view fileName);

// The files a record lists, by name, with their checksums.
using FolderRecord = std::map<std::string, uint64_t>;

// The record's text, and the record a text holds (lines of another form passed over).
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
    // Some file was renamed into the folder.
    bool placed() const { return placed_; }

    // Writes the file `name` (a temporary file until the folder is placed). False with a
    // message naming the file.
    bool write(const std::string& name, std::string_view text, std::string& error);

    // Before the fit: checks that no file of the names every run writes (addNames), nor
    // the record, would replace a file the program did not write. False with the message
    // that prepare() would give after the fit.
    bool checkInTheWay(std::string& error) const;

    // Before anything is placed: checks that no file this run writes would replace a file
    // the program did not write (false with `inTheWay` set), finds the earlier run's files
    // to remove (none of `keep`, the canonical paths of the run's other outputs), and
    // writes the new record. False with a message; nothing in the folder is changed.
    bool prepare(const std::vector<std::string>& keep, bool& inTheWay, std::string& error);

    // Makes the folder, and the folders above it that are missing; false with a message,
    // having removed those it made. undoMake() removes them again.
    bool make(std::string& error);
    void undoMake();

    // Renames the files into place, removes the earlier run's files found by prepare()
    // (naming each on standard error) and places the record. False with a message.
    bool place(std::string& error);

private:
    std::string fileOf(const std::string& name) const;    // as the user named the folder
    std::string targetOf(const std::string& name) const;  // canonical
    // The earlier record, empty when the folder or its record is missing; `exists` says
    // whether the folder is there.
    FolderRecord earlierRecord(bool& exists) const;
    // Of `names`, those of files there that the program did not write, or changed since.
    std::vector<std::string> notWritten(const FolderRecord& earlier, const std::vector<std::string>& names) const;
    // False with the message when a file of these names, or something that is not a
    // file of the record's name, is in the way; `recorded` says whether the record is there.
    bool clear(const std::vector<std::string>& blocking, bool& recorded, std::string& error) const;

    std::string option_;
    std::string path_;       // as given
    std::string canonical_;
    InputFiles inputs_;
    std::vector<std::unique_ptr<OutputFile>> files_;
    std::vector<std::string> names_;  // of files_
    std::vector<FolderNames> kinds_;  // the names of the outputs into the folder
    std::vector<std::string> everyRun_;  // the names of the files every run writes
    std::unique_ptr<OutputFile> record_;
    std::vector<std::string> stale_;  // names of the earlier run's files to remove
    std::vector<std::string> made_;   // the folders make() made, outermost first
    bool placed_ = false;
};

}  // namespace cli
