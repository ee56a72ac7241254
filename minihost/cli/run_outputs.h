// The outputs of one `varnix fit` run, and the rule that governs them: an output is
// replaced only by a complete new one, and only when the whole run succeeds.
//
// Before any data are read, the run claims its outputs: each file (--json, --score,
// --posterior) and each folder (--plots, --tables-dir) with the names of the files it may
// write there. No file may be an input or another output, whatever path names it (a link,
// "./", ".."), no folder may write a file of the name of an input or of another output,
// and no folder may stand where another output writes a file. A file that the program did
// not write is in the way of a folder output of its name: it is found then for the names
// every run writes there, and once the run has written its files for the others.
//
// While the run goes on, each output is written to temporary files (output_files.h,
// output_folder.h). A run that ends with status 0 then puts every output in place as one
// change (place, placing.h): the folders are made and locked, looked at again, each
// rename asked before the first, the files renamed onto their names, and in each folder
// the files the program wrote earlier and this run did not removed; a step that fails
// undoes every step before it. A run that fails, is refused or is interrupted places
// nothing: every file and folder stays as it was, and the temporary files go with the
// objects that made them.
#pragma once
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "minihost/cli/output_files.h"
#include "minihost/cli/output_folder.h"
#include "minihost/cli/placing.h"

namespace cli {

class RunOutputs {
public:
    explicit RunOutputs(const InputFiles& inputs) : inputs_(inputs) {}

    // An empty path claims nothing. Folders named twice (--plots and --tables-dir alike)
    // share their files' record. `everyRun`: the names of the files the folder output
    // writes in every run that succeeds.
    void addFile(const char* option, const std::string& path);
    void addFolder(const char* option, const std::string& path, FolderNames names,
                   const std::vector<std::string>& everyRun);

    // False with a message naming the two that clash: a file that is an input or another
    // output file, a file of a name a folder may write, a folder that may write an input,
    // a folder that is (or is inside) another output's file or a file another folder may
    // write.
    bool checkClashes(std::string& error) const;

    // False with the message that place() would give after the fit, when a folder holds a
    // file the program did not write of a name that every run writes there.
    bool checkInTheWay(std::string& error) const;

    // The file or folder of the output `option`; null when it was not claimed.
    OutputFile* file(std::string_view option) const;
    OutputFolder* folder(std::string_view option) const;

    // Writes the whole text of the file output `option`; false with a message.
    bool writeFile(std::string_view option, std::string_view text, std::string& error);

    // Puts every output written in place, all or none, unless `interrupt` is set before
    // the first is placed (a Ctrl-C, which also ends a wait for another run's lock).
    // Returns 0; or EXIT_BAD_INPUT when a folder holds a file of a name the run writes
    // that the program did not write, or one of its files was changed meanwhile; or
    // EXIT_FIT_FAILED, with a message (empty when interrupted), when a folder cannot be
    // made or locked or a file renamed. Whenever it does not return 0, nothing is changed;
    // where a step could not be undone, it says so itself on standard error, with the
    // message and where each file is, and leaves `error` empty. A signal that ends the
    // program, held while the run waits for a lock, ends it once the steps are undone.
    int place(const std::atomic<bool>* interrupt, std::string& error);

    // Names on standard error each output the run did not write, which is as it was.
    void noteUnwritten() const;

private:
    struct Claim {
        std::string option;
        std::string path;       // as given
        std::string canonical;  // canonicalPath(path)
        FolderNames names;      // a folder's names; null for a file
        std::unique_ptr<OutputFile> file;
        OutputFolder* folder = nullptr;
    };

    std::string clash(const Claim& file, const Claim& other) const;
    std::string folderClash(const Claim& folder, const Claim& other) const;
    const Claim* claim(std::string_view option) const;
    // The steps of place() before the placing is kept; an exit status.
    // The folders made are steps of `madeFolders`, the renames steps of `placing`.
    int placeAll(Placing& madeFolders, Placing& placing, std::vector<std::unique_ptr<FolderLock>>& locks,
                 const std::atomic<bool>* interrupt, std::string& error);

    InputFiles inputs_;
    std::vector<Claim> claims_;
    std::vector<std::unique_ptr<OutputFolder>> folders_;  // one per folder, however often named
    bool restored_ = true;  // false once a placing could not be undone whole
};

}  // namespace cli
