// JSON and CSV writers of the collected tables.
#include "minihost/cli/output.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace cli {
namespace {

nlohmann::ordered_json cellJson(const mh::TableCell& cell)
{
    switch (cell.kind) {
        case mh::TableCell::Kind::Number: return cell.number;
        case mh::TableCell::Kind::Text: return cell.text;
        default: return nullptr;
    }
}

// A CSV field: quoted when it holds a separator, a quote or a line break.
std::string csvField(const mh::TableCell& cell)
{
    if (cell.kind == mh::TableCell::Kind::Missing) return "";
    if (cell.kind == mh::TableCell::Kind::Number) {
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%.17g", cell.number);
        return buffer;
    }
    if (cell.text.find_first_of(",\"\n\r") == std::string::npos) return cell.text;
    std::string quoted = "\"";
    for (char c : cell.text) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    return quoted + "\"";
}

// A file name from a table name: letters, digits, '-' and '_' kept, others '_'.
std::string fileStem(const std::string& name)
{
    std::string out;
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
    return out.empty() ? "table" : out;
}

}  // namespace

std::vector<std::string> uniqueColumnKeys(const std::vector<std::string>& columns)
{
    std::vector<std::string> keys;
    std::set<std::string> taken(columns.begin(), columns.end());
    std::map<std::string, int> seen;
    for (const std::string& name : columns) {
        if (++seen[name] == 1) {
            keys.push_back(name);
            continue;
        }
        std::string key;
        for (int n = seen[name];; ++n) {
            key = name + "_" + std::to_string(n);
            if (taken.insert(key).second) break;
        }
        keys.push_back(key);
    }
    return keys;
}

std::string tablesJson(const std::vector<CollectedTable>& tables)
{
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const CollectedTable& t : tables) {
        const std::vector<std::string> keys = uniqueColumnKeys(t.columns);
        nlohmann::ordered_json rows = nlohmann::ordered_json::array();
        for (const auto& row : t.rows) {
            nlohmann::ordered_json r = nlohmann::ordered_json::object();
            for (size_t j = 0; j < row.size() && j < keys.size(); ++j) r[keys[j]] = cellJson(row[j]);
            rows.push_back(r);
        }
        nlohmann::ordered_json table = {{"name", t.name}, {"title", t.title}, {"columns", keys}};
        if (keys != t.columns) table["labels"] = t.columns;
        table["rows"] = rows;
        if (!t.notes.empty()) table["notes"] = t.notes;
        all.push_back(table);
    }
    return all.dump(2) + "\n";
}

void InputFiles::add(const std::string& path)
{
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) identities.emplace_back(status.st_dev, status.st_ino);
}

bool InputFiles::holds(const std::string& path) const
{
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return false;
    const std::pair<uint64_t, uint64_t> id(status.st_dev, status.st_ino);
    return std::find(identities.begin(), identities.end(), id) != identities.end();
}

bool checkOutputFile(const char* option, const std::string& path, const InputFiles& inputs, std::string& error)
{
    const auto refuse = [&](const std::string& why) {
        error = std::string(option) + " '" + path + "': " + why;
        return false;
    };
    // A file that exists is opened for writing without being truncated; a new one is
    // made and removed again: the system, not a guess from the permission bits, says
    // whether it can be written.
    struct stat status {};
    if (::stat(path.c_str(), &status) == 0) {
        if (inputs.holds(path)) return refuse("this is an input file of the fit; it is not overwritten");
        if (S_ISDIR(status.st_mode)) return refuse("this is a folder; give a file name");
        const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return refuse(std::string("cannot write it: ") + std::strerror(errno));
        ::close(fd);
        return true;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return refuse(std::string("cannot create it: ") + std::strerror(errno));
    ::close(fd);
    ::unlink(path.c_str());
    return true;
}

bool checkOutputPaths(const std::string& jsonPath, const std::string& tablesDir, const std::string& posteriorPath,
                      const InputFiles& inputs, std::string& error)
{
    if (!jsonPath.empty() && !checkOutputFile("--json", jsonPath, inputs, error)) return false;
    if (!posteriorPath.empty() && !checkOutputFile("--posterior", posteriorPath, inputs, error)) return false;
    return tablesDir.empty() || checkOutputFolder("--tables-dir", tablesDir, inputs, error);
}

bool checkOutputFolder(const char* option, const std::string& directory, const InputFiles& inputs, std::string& error)
{
    const auto refuse = [&](const std::string& why) {
        error = std::string(option) + " '" + directory + "': " + why;
        return false;
    };
    if (inputs.holds(directory)) return refuse("this is an input file of the fit; it is not overwritten");
    std::error_code ec;
    if (std::filesystem::exists(directory, ec) && !std::filesystem::is_directory(directory, ec))
        return refuse("this is not a folder");
    std::filesystem::create_directories(directory, ec);
    if (ec) return refuse("cannot create the folder: " + ec.message());
    const std::string probe = (std::filesystem::path(directory) / ".varnix-write-check").string();
    return checkOutputFile(option, probe, inputs, error);
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0) ::close(fd_);
}

bool OutputFile::fail(std::string& error)
{
    error = "cannot write '" + path_ + "': " + std::strerror(errno);
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
}

bool OutputFile::open(const std::string& path, const InputFiles& inputs, std::string& error)
{
    path_ = path;
    // Opened before it is compared with the inputs and only then emptied: the file
    // judged is the file written, whatever the name comes to point to meanwhile.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return fail(error);
    struct stat status {};
    if (::fstat(fd_, &status) != 0) return fail(error);
    const std::pair<uint64_t, uint64_t> id(status.st_dev, status.st_ino);
    if (std::find(inputs.identities.begin(), inputs.identities.end(), id) != inputs.identities.end()) {
        ::close(fd_);
        fd_ = -1;
        error = "'" + path + "' is an input file of the fit; it is not overwritten";
        return false;
    }
    if (S_ISREG(status.st_mode) && ::ftruncate(fd_, 0) != 0) return fail(error);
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
    if (::close(fd) == 0) return true;
    return fail(error);
}

bool writeFile(const std::string& path, const std::string& text, const InputFiles& inputs, std::string& error)
{
    OutputFile file;
    return file.open(path, inputs, error) && file.write(text, error) && file.close(error);
}

std::string tableCsv(const CollectedTable& table)
{
    std::string text;
    for (size_t j = 0; j < table.columns.size(); ++j) {
        mh::TableCell header;
        header.kind = mh::TableCell::Kind::Text;
        header.text = table.columns[j];
        if (j) text += ',';
        text += csvField(header);
    }
    text += "\n";
    for (const auto& row : table.rows) {
        for (size_t j = 0; j < row.size(); ++j) {
            if (j) text += ',';
            text += csvField(row[j]);
        }
        text += "\n";
    }
    return text;
}

bool writeTablesCsv(const std::vector<CollectedTable>& tables, const std::string& directory, const InputFiles& inputs,
                    std::string& error)
{
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) {
        error = "cannot create the directory '" + directory + "': " + ec.message();
        return false;
    }
    std::map<std::string, int> seen;
    for (const CollectedTable& t : tables) {
        std::string stem = fileStem(t.name);
        const int n = ++seen[stem];
        if (n > 1) {
            stem += '_';
            stem += std::to_string(n);
        }
        if (!writeFile((std::filesystem::path(directory) / (stem + ".csv")).string(), tableCsv(t), inputs, error))
            return false;
    }
    return true;
}

}  // namespace cli
