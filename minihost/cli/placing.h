// Putting a run's staged outputs in place as one change: all of them, or none.
//
// Every output was staged as a temporary file (output_files.h). A Placing puts them in
// place a step at a time and keeps the undoing of every step until all have succeeded:
//  - a folder that is missing is made;
//  - a file that replaces another is exchanged with it in one rename (RENAME_EXCHANGE),
//    so that its name never goes missing, and the file replaced waits under the
//    temporary file's name; where the file system cannot exchange two names, the file
//    replaced is first set aside (below), then the new file renamed onto the free name;
//  - a new file is renamed onto its name, which must still be free;
//  - a file removed (an earlier run's file that this run does not write) is set aside:
//    renamed to a hidden name beside it (".NAME.XXXXXX").
// commit() deletes the files set aside and keeps the rest; verify(), just before, looks
// again at each file replaced or removed as the program's own, which must still hold the
// text the program wrote. rollback() undoes the steps in reverse order: every name then
// leads where it led before, and every temporary file is as staged. A Placing that ends
// uncommitted rolls back.
//
// Before the first step, checkPlace() and checkRemove() ask of each file whether its
// rename can succeed (the folder takes changes; another user's file in a sticky folder
// does not move), so that a placing that cannot succeed fails before it changes
// anything wherever that can be known.
//
// What an interrupted placing leaves: a process that is killed outright (SIGKILL, a
// power cut) mid-placing cannot undo its steps; it leaves the files set aside and the
// temporary files under their hidden names. The folder records (output_folder.h) are
// written so that each file the program placed is listed as its own all the same.
#pragma once
#include <sys/file.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "minihost/cli/output_files.h"

namespace cli {

class Placing {
public:
    Placing() = default;
    Placing(const Placing&) = delete;
    Placing& operator=(const Placing&) = delete;
    ~Placing();

    // Makes the folder `folder` (an absolute path) and the folders above it that are
    // missing. False with a message naming `shown`, the folder as the user named it.
    bool makeFolder(const std::string& folder, const std::string& shown, std::string& error);

    // Whether the finished `file` can be renamed onto its name; false with a message.
    static bool checkPlace(const OutputFile& file, std::string& error);
    // Whether the file `target` (named `shown`) can be set aside; false with a message.
    static bool checkRemove(const std::string& target, const std::string& shown, std::string& error);

    // What a name may hold as its file is placed: whatever file is there (an output the
    // user named, a folder's record), nothing (a folder's file of a name that was free),
    // or the program's own file, holding the text of `checksum`, which verify() looks at
    // again.
    struct Replacing {
        enum Kind { ANY_FILE, NOTHING, PROGRAMS_FILE } kind = ANY_FILE;
        uint64_t checksum = 0;
    };

    // Puts the finished `file` in place (a file written in place needs nothing), where
    // its name holds what `replacing` says. False with a message.
    bool place(OutputFile& file, Replacing replacing, std::string& error);
    // Sets the program's file `target` (named `shown`) aside, to be deleted at commit; it
    // holds the text of `checksum`, which verify() looks at again. False with a message.
    bool remove(const std::string& target, const std::string& shown, uint64_t checksum, std::string& error);

    // False with a message naming the first file set aside as the program's own that no
    // longer holds the program's text (a user's edit made meanwhile, which commit() would
    // delete).
    bool verify(std::string& error) const;

    // Keeps every step: deletes the files set aside and marks the files placed.
    void commit();
    // Undoes every step, last first. False when some step could not be undone, with a
    // line for each in `failures` saying where the file is; a file left under a
    // temporary name is then no longer its OutputFile's to remove.
    bool rollback(std::string& failures);

private:
    struct Step {
        enum Kind { MADE_FOLDER, CREATED, EXCHANGED, SET_ASIDE } kind;
        std::string target;  // the name the step changed
        std::string shown;   // as the user named it
        OutputFile* file = nullptr;     // CREATED, EXCHANGED
        std::string aside;              // EXCHANGED, SET_ASIDE: where the file replaced waits
        std::optional<uint64_t> owned;  // EXCHANGED, SET_ASIDE: the program's text there
    };
    // Undoes `step`: an empty text, or what could not be undone and where the file is.
    std::string undo(const Step& step);

    std::vector<Step> steps_;
};

// The lock (flock) of an output folder, held from the check of what the folder holds
// until its placing has ended, so that two runs into one folder place their files one
// after the other: each finds the other's files as that run left them, listed in the
// folder's record. flock(1) on the folder holds it as well.
class FolderLock {
public:
    using LockCall = int (*)(int fd, int operation);  // flock's form

    FolderLock() = default;
    explicit FolderLock(LockCall call) : lockCall_(call) {}
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // Takes the lock of the existing folder `folder`; while another process holds it,
    // says so once on standard error, naming `shown`, and waits, until `stop` says to stop
    // waiting (false, with an empty message). The lock taken is that of the folder the
    // name leads to once the wait is over. A file system that keeps no locks (a network
    // one that locks only files opened for writing, say) is said so once on standard
    // error, and the folder is taken without a lock. False with a message when the folder
    // cannot be opened.
    bool take(const std::string& folder, const std::string& shown, const std::function<bool()>& stop,
              std::string& error);

private:
    LockCall lockCall_ = ::flock;
    int fd_ = -1;
};

}  // namespace cli
