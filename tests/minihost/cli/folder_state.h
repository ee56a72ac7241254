// What a folder holds, byte for byte, for the tests of the command's output files: taken
// before a run and compared after it, and put back between cases.
#pragma once
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "minihost/cli/output_folder.h"

namespace foldertest {

namespace fs = std::filesystem;

inline std::string fileText(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Writes `text` as the file `path`, making its folders.
inline void writeText(const fs::path& path, const std::string& text)
{
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Every file, folder and link under `root`, by its path relative to it: a file with its
// bytes, a folder (its path ending in '/') with nothing, a link with "-> " and its text.
using FolderState = std::map<std::string, std::string>;

inline FolderState folderState(const fs::path& root)
{
    FolderState state;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_symlink())
            state[name] = "-> " + fs::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            state[name + "/"] = "";
        else
            state[name] = fileText(entry.path());
    }
    return state;
}

// Makes `root` hold what `state` says (links and all).
inline void restoreFolder(const fs::path& root, const FolderState& state)
{
    for (const fs::directory_entry& entry : fs::directory_iterator(root)) fs::remove_all(entry.path());
    for (const auto& [name, text] : state) {
        if (name.back() == '/')
            fs::create_directories(root / name);
        else if (text.rfind("-> ", 0) == 0)
            fs::create_symlink(text.substr(3), root / name);
        else
            writeText(root / name, text);
    }
}

// The names under `folder` that start with '.', but the program's record: temporary files.
inline std::vector<std::string> temporaryFiles(const fs::path& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.front() == '.' && name != cli::kFolderRecordName) names.push_back(entry.path().string());
    }
    return names;
}

// The 64-bit FNV-1a hash of a text (its published offset basis and prime), which a
// folder's record keeps of each file.
inline uint64_t fnv1a(const std::string& text)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : text) hash = (hash ^ c) * 0x100000001b3ull;
    return hash;
}

}  // namespace foldertest
