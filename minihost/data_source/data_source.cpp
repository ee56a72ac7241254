// The data source over a CSV file: reading and typing the columns, levelizing the
// classification variables, the roles, and the walk over the observations.
#include "minihost/data_source/data_source.h"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <map>
#include <memory>
#include <new>
#include <stdexcept>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "host/missing.h"
#include "minihost/data_source/csv.h"
#include "minihost/data_source/internal.h"
#include "minihost/minihost.h"

namespace mh::ds {

namespace {

constexpr int LEVEL_TEXT_WIDTH = 12;  // formatted width of a numeric level

void printLine(Journal* journal, int32_t severity, const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    journal->printText(journal, severity, format, 0, args);
    va_end(args);
}

std::string_view trimmedTrailing(std::string_view s)
{
    size_t end = s.size();
    while (end > 0 && (s[end - 1] == ' ' || s[end - 1] == '\t')) --end;
    return s.substr(0, end);
}

std::string_view trimmedView(std::string_view s)
{
    const std::string_view tail = trimmedTrailing(s);
    size_t begin = 0;
    while (begin < tail.size() && (tail[begin] == ' ' || tail[begin] == '\t')) ++begin;
    return tail.substr(begin);
}

std::string trimmed(std::string_view s) { return std::string(trimmedView(s)); }

// Memory for a file's bytes, mapped with its pages already present (`populate`):
// reading a large file into it then costs one copy instead of a page fault every
// 4 KiB. Memory that threads fill each a part of is left to fault in on each thread.
class ByteBuffer {
public:
    ByteBuffer() = default;
    explicit ByteBuffer(size_t capacity, bool populate = true) : capacity_(capacity)
    {
        void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        data_ = static_cast<char*>(p);
        adviseLargePages(p, capacity);
#ifdef MADV_POPULATE_WRITE
        // Present before the copy, where the system can: the advice may be refused.
        if (populate) ::madvise(p, capacity, MADV_POPULATE_WRITE);
#endif
    }
    ByteBuffer(ByteBuffer&& other) noexcept { swap(other); }
    ByteBuffer& operator=(ByteBuffer&& other) noexcept
    {
        ByteBuffer(std::move(other)).swap(*this);
        return *this;
    }
    ~ByteBuffer()
    {
        if (data_) ::munmap(data_, capacity_);
    }
    void swap(ByteBuffer& other) noexcept
    {
        std::swap(data_, other.data_);
        std::swap(capacity_, other.capacity_);
    }
    char* data() const { return data_; }
    size_t capacity() const { return capacity_; }

private:
    char* data_ = nullptr;
    size_t capacity_ = 0;
};

// The bytes of a file, read whole.
struct FileBytes {
    ByteBuffer buffer;
    size_t size = 0;
    char* data() const { return buffer.data(); }
    std::string_view view() const { return {buffer.data(), size}; }
};

// Moves `lineStart` (where the line being read begins) past every line end in
// data[from, end); false when a line there, ended or not, is longer than `most` bytes.
// Line feeds are sought first; a stretch too long between two of them may still hold
// lines ended by a carriage return alone.
bool linesWithin(const char* data, size_t from, size_t end, size_t& lineStart, uint64_t most)
{
    for (size_t pos = from;;) {
        const auto* feed = static_cast<const char*>(std::memchr(data + pos, '\n', end - pos));
        const size_t stop = feed ? static_cast<size_t>(feed - data) : end;
        while (stop - lineStart > most) {
            const auto* ret = static_cast<const char*>(std::memchr(data + lineStart, '\r', stop - lineStart));
            if (!ret || static_cast<size_t>(ret - data) - lineStart > most) return false;
            lineStart = static_cast<size_t>(ret - data) + 1;
        }
        if (!feed) return true;
        lineStart = stop + 1;
        pos = lineStart;
    }
}

// The file's first `size` bytes through `fd`, read in ranges by `parts` threads into
// `bytes` (its size then what was read: less when the file shrank). False with the
// reason of the first range that failed.
bool readRanges(int fd, size_t size, size_t parts, FileBytes& bytes, int& reason)
{
    std::vector<size_t> got(parts, 0);
    std::vector<int> failed(parts, 0);
    runChunks(parts, [&](size_t c) {
        const size_t begin = size / parts * c + std::min(c, size % parts);
        const size_t end = size / parts * (c + 1) + std::min(c + 1, size % parts);
        size_t at = begin;
        while (at < end) {
            const ssize_t n = ::pread(fd, bytes.data() + at, end - at, static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failed[c] = errno;
                break;
            }
            if (n == 0) break;
            at += static_cast<size_t>(n);
        }
        got[c] = at - begin;
    });
    bytes.size = 0;
    for (size_t c = 0; c < parts; ++c) {
        if (failed[c] != 0) {
            reason = failed[c];
            return false;
        }
        bytes.size += got[c];
        const size_t share = size / parts + (c < size % parts ? 1 : 0);
        if (got[c] < share) break;  // the file ended early: what follows is not part of it
    }
    return true;
}

// Checks the lines of data[0, size) in chunks of whole lines on `parts` threads, as
// `linesWithin` does from the start: moves `lineStart` to the last line's start, or
// to the first line longer than `most` bytes and gives false.
bool linesWithinChunks(const char* data, size_t size, size_t parts, size_t& lineStart, uint64_t most)
{
    const std::vector<size_t> bounds = lineChunks(data, 0, size, parts);
    const size_t chunks = bounds.size() - 1;
    std::vector<size_t> starts(bounds.begin(), bounds.end() - 1);
    std::vector<char> within(chunks, 0);
    runChunks(chunks, [&](size_t c) { within[c] = linesWithin(data, bounds[c], bounds[c + 1], starts[c], most); });
    for (size_t c = 0; c < chunks; ++c) {
        lineStart = starts[c];
        if (!within[c]) return false;
    }
    return true;
}

// Reads the whole file through one descriptor (a named pipe can be read only once):
// into a buffer of the file's size (one byte more, to meet the end without growing),
// doubled whenever a file that grows or has no size (a pipe) fills it. A regular file's
// bytes are read first in ranges on threads, and its lines checked in chunks. A file past
// `limits.mostFileBytes`, or a line past `limits.mostLineBytes`, stops the reading: an
// endless stream ends there instead of in the memory running out. False with the
// message.
bool readFile(const HostDataSource& ds, const DataSourceSpec& spec, FileBytes& bytes, std::string& message)
{
    constexpr size_t kFirstChunk = size_t{1} << 16;
    const auto sizeText = [](uint64_t n) {
        if (n != 0 && n % (uint64_t{1} << 30) == 0) return std::to_string(n >> 30) + " GiB";
        if (n != 0 && n % (uint64_t{1} << 20) == 0) return std::to_string(n >> 20) + " MiB";
        return counted(n, "byte");
    };
    const int fd = ::open(spec.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        message = "cannot read the data file " + spec.path + ": " + std::strerror(errno) + ".";
        return false;
    }
    const auto fail = [&](const std::string& text) {
        message = text;
        ::close(fd);
        return false;
    };
    const std::string tooLarge = where(ds, 0) + "the file is larger than " + sizeText(spec.mostFileBytes) +
                                 ", the most the data source reads.";
    struct stat status {};
    const bool sized = ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode);
    if (sized && static_cast<uint64_t>(status.st_size) > spec.mostFileBytes) return fail(tooLarge);
    const size_t fileSize = sized ? static_cast<size_t>(status.st_size) : 0;
    const size_t parts = readChunkCount(spec.readThreads, fileSize, spec.readChunkBytes);
    bytes.buffer = ByteBuffer(std::max(kFirstChunk, fileSize + 1), parts == 1);
    bytes.size = 0;
    size_t lineStart = 0;  // where the last line begins
    const auto lineTooLong = [&] {
        const int64_t line = std::count(bytes.data(), bytes.data() + lineStart, '\n') + 1;
        return fail(where(ds, line) + "the line is longer than " + sizeText(spec.mostLineBytes) +
                    ", the most the data source reads.");
    };
    if (fileSize > 0) {
        int reason = 0;
        if (!readRanges(fd, fileSize, parts, bytes, reason))
            return fail("cannot read the data file " + spec.path + ": " + std::strerror(reason) + ".");
        if (!linesWithinChunks(bytes.data(), bytes.size, parts, lineStart, spec.mostLineBytes)) return lineTooLong();
        // What the file holds beyond the size it had (it grew) is read as from a pipe.
        if (::lseek(fd, static_cast<off_t>(bytes.size), SEEK_SET) < 0)
            return fail("cannot read the data file " + spec.path + ": " + std::strerror(errno) + ".");
    }
    for (;;) {
        if (bytes.size == bytes.buffer.capacity()) {
            // Never past one byte beyond the limit: a stream without end is refused there,
            // not after a buffer twice the limit.
            const size_t grown = static_cast<size_t>(
                std::min<uint64_t>(2 * static_cast<uint64_t>(bytes.buffer.capacity()), spec.mostFileBytes + 1));
            if (grown <= bytes.size) return fail(tooLarge);
            try {
                ByteBuffer larger(grown);
                std::memcpy(larger.data(), bytes.data(), bytes.size);
                bytes.buffer = std::move(larger);
            } catch (const std::bad_alloc&) {
                return fail("cannot read the data file " + spec.path + ": not enough memory for its " +
                            sizeText(grown) + ".");
            }
        }
        const ssize_t n = ::read(fd, bytes.data() + bytes.size, bytes.buffer.capacity() - bytes.size);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail("cannot read the data file " + spec.path + ": " + std::strerror(errno) + ".");
        if (n == 0) break;
        const size_t scanFrom = bytes.size;
        bytes.size += static_cast<size_t>(n);
        if (bytes.size > spec.mostFileBytes) return fail(tooLarge);
        if (!linesWithin(bytes.data(), scanFrom, bytes.size, lineStart, spec.mostLineBytes)) return lineTooLong();
    }
    ::close(fd);
    return true;
}

// ---------------------------------------------------------------------------
// Columns.

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

std::string_view columnName(const HostDataSource& ds, size_t k)
{
    const Column& c = ds.columns[k];
    return std::string_view(ds.names).substr(c.nameOffset, c.nameLength);
}

// A file of values separated by another character reads as a single variable: for a
// header of one name that holds semicolons or tabs, " (the header reads as one
// variable: ...)", the hint said after a message about the file's names or rows; else
// empty.
std::string separatorHint(const HostDataSource& ds)
{
    if (ds.columns.size() != 1) return std::string();
    const std::string_view only = columnName(ds, 0);
    const char* separator = only.find(';') != std::string_view::npos    ? "semicolons"
                            : only.find('\t') != std::string_view::npos ? "tabs"
                                                                        : nullptr;
    if (!separator) return std::string();
    return std::string(" (the header reads as one variable: the file seems to separate its values by ") + separator +
           ", and varnix reads them separated by commas)";
}

// A new column named `name` (checked by the caller) after the last one.
void addColumn(HostDataSource& ds, std::string_view name)
{
    Column& c = ds.columns.emplace_back();
    c.nameOffset = ds.names.size();
    c.nameLength = static_cast<uint32_t>(name.size());
    ds.names += name;
    ds.variables.emplace_back();
}

// The header's names become the columns. A header may name a great many (a million
// columns is a file of a few megabytes), so each name is checked against the earlier
// ones through a hash of them, not by a walk over them. The hash table holds column
// numbers (plus one; 0 is a free slot), probed linearly, and reads the names, without
// regard to case, from the source's one name buffer: no allocation per name.
class HeaderNames {
public:
    static constexpr size_t kMostColumns = std::numeric_limits<int32_t>::max();

    // `expected`: about how many names the header holds, for reserving room.
    HeaderNames(HostDataSource& ds, size_t expected) : slots_(std::bit_ceil(2 * expected + 2), 0)
    {
        ds.columns.reserve(expected);
        ds.variables.reserve(expected);
    }

    // Adds the next header field as a column; false after reporting why it cannot be one.
    bool add(HostDataSource& ds, std::string_view field, int64_t line)
    {
        const std::string_view name = trimmedView(field);
        const size_t k = ds.columns.size();
        const auto column = [k] { return "column " + std::to_string(k + 1); };
        if (name.empty()) {
            report(ds, SEV_ERROR, where(ds, line) + column() + " has no name.");
            return false;
        }
        if (name.size() > MAX_NAME_BYTES) {
            report(ds, SEV_ERROR, where(ds, line) + "the name of " + column() + " is longer than " +
                                      std::to_string(MAX_NAME_BYTES) + " bytes.");
            return false;
        }
        if (k >= kMostColumns) {  // a variable's index is 32-bit
            report(ds, SEV_ERROR, where(ds, line) + "the header names more than " + std::to_string(kMostColumns) +
                                      " variables.");
            return false;
        }
        if (2 * (k + 1) > slots_.size()) grow(ds);
        const size_t earlier = insert(ds, name, k);
        addColumn(ds, name);
        if (earlier != k) {
            report(ds, SEV_ERROR, where(ds, line) + "the variable " + std::string(name) + " is used twice (columns " +
                                      std::to_string(earlier + 1) + " and " + std::to_string(k + 1) + ").");
            return false;
        }
        return true;
    }

private:
    static size_t hash(std::string_view name)
    {
        uint64_t h = 14695981039346656037ull;  // FNV-1a over the lower-case bytes
        for (const char c : name) h = (h ^ static_cast<unsigned char>(lowerAscii(c))) * 1099511628211ull;
        return static_cast<size_t>(h);
    }

    // Column k under `name`, unless an earlier column has the name: the column that
    // holds the name.
    size_t insert(const HostDataSource& ds, std::string_view name, size_t k)
    {
        const size_t mask = slots_.size() - 1;
        for (size_t at = hash(name) & mask;; at = (at + 1) & mask) {
            const uint32_t held = slots_[at];
            if (held == 0) {
                slots_[at] = static_cast<uint32_t>(k + 1);
                return k;
            }
            if (sameName(columnName(ds, held - 1), name)) return held - 1;
        }
    }

    void grow(const HostDataSource& ds)
    {
        std::vector<uint32_t> old(2 * slots_.size(), 0);
        old.swap(slots_);
        for (const uint32_t held : old)
            if (held != 0) insert(ds, columnName(ds, held - 1), held - 1);
    }

    std::vector<uint32_t> slots_;
};

// At most this many values are reserved before the rows are read: a header of a
// million names over a file of many lines must not claim the product at once.
constexpr size_t kMostReservedValues = size_t{1} << 26;
constexpr size_t kMostReservedColumns = size_t{1} << 22;

// About how many names the first line holds: its commas, plus one.
size_t headerWidth(std::string_view text)
{
    const std::string_view first = text.substr(0, text.find_first_of("\r\n"));
    return std::min(static_cast<size_t>(std::count(first.begin(), first.end(), ',')) + 1, kMostReservedColumns);
}

// The header's record: its names become the columns; the reading stops after it.
struct HeaderReader {
    HeaderReader(HostDataSource& source, std::string_view text) : ds(source), header(source, headerWidth(text)) {}

    HostDataSource& ds;
    HeaderNames header;
    int64_t line = 0;
    bool named = false;  // the whole header was read

    void recordStart(int64_t at) { line = at; }
    bool field(std::string_view text, bool) { return header.add(ds, text, line); }
    bool recordEnd()
    {
        named = true;
        return false;
    }
};

// The rows of one chunk of the file, each value read as a number as it passes into its
// column: when `placed`, into rows [firstRow, endRow) of columns sized beforehand, else
// after the values already there. A column is numeric when every value that is not
// missing reads as a number; else the chunk keeps the first value that does not. Lines
// count from the chunk's first line, as the scan was told.
struct RowReader {
    RowReader(std::vector<Column>& fileColumns, size_t headerWidth, bool placedRows, size_t first, size_t end)
        : columns(fileColumns), width(headerWidth), placed(placedRows), firstRow(first), endRow(end),
          firstTextLine(headerWidth, 0)
    {
    }

    std::vector<Column>& columns;
    size_t width;  // the columns the header names
    bool placed;
    size_t firstRow;
    size_t endRow;
    std::vector<int64_t> firstTextLine;                      // per column: the first line of a value not a number (0: none)
    std::vector<std::pair<size_t, std::string>> firstTexts;  // each such column and that value
    int64_t line = 0;
    size_t k = 0;            // the field of the current record
    size_t rows = 0;         // the rows read
    int64_t ragged = 0;      // the line of a row with more or fewer values than names (0: none)
    size_t raggedCount = 0;  // its values

    void recordStart(int64_t at)
    {
        // The chunk's rows were counted as the scan reads them: one more would be written
        // into the next chunk's.
        if (placed && firstRow + rows == endRow) throw std::logic_error("a chunk of the file holds more rows than counted");
        line = at;
        k = 0;
    }

    bool field(std::string_view text, bool)
    {
        if (k < width) {
            double x = MISSING_DOT;
            if (!csvIsMissingText(text) && !csvParseNumber(text, x) && firstTextLine[k] == 0) {
                firstTextLine[k] = line;
                firstTexts.emplace_back(k, text);
            }
            Values& values = columns[k].numbers;
            if (placed) values[firstRow + rows] = x;
            else values.push_back(x);
        }
        ++k;
        return true;
    }

    bool recordEnd()
    {
        ++rows;
        if (k == width) return true;
        ragged = line;
        raggedCount = k;
        return false;
    }
};

// A chunk's reading: its rows, how the scan ended, and the line it ended on.
struct ChunkRead {
    std::unique_ptr<RowReader> rows;
    CsvOutcome outcome = CsvOutcome::DONE;
    CsvError error;
    CsvPlace place;
};

// The records of text[from, to), which holds no quote and starts a line, as the scan
// reads them: one per line that starts with neither a line feed nor a carriage return
// (an empty line holds none, and the LF of a CRLF starts no line).
size_t recordCount(const char* text, size_t from, size_t to)
{
    const auto lineEnd = [text](size_t p) { return text[p] == '\n' || text[p] == '\r'; };
    if (from >= to) return 0;
    size_t count = lineEnd(from) ? 0 : 1;
    for (size_t p = from + 1; p < to; ++p) count += static_cast<size_t>(lineEnd(p - 1) && !lineEnd(p));
    return count;
}

// Chunks of whole lines and the first row of each, then the rows in all.
struct RowChunks {
    std::vector<size_t> bounds;
    std::vector<size_t> firstRow;
};

// The chunks the quote-free rows of text[from, size) are read in, at most `most`, with
// their rows counted on threads. A chunk keeps a little per column, so chunks are joined
// until each holds about as many rows as the header names columns (one chunk when the
// header is wider than the rows): what the chunks keep never outweighs their values.
RowChunks countRows(const char* text, size_t from, size_t size, size_t most, size_t width)
{
    const std::vector<size_t> bounds = lineChunks(text, from, size, most);
    const size_t pieces = bounds.size() - 1;
    std::vector<size_t> counts(pieces, 0);
    runChunks(pieces, [&](size_t c) { counts[c] = recordCount(text, bounds[c], bounds[c + 1]); });
    size_t rows = 0;
    for (const size_t n : counts) rows += n;
    const size_t chunks = std::clamp<size_t>(rows / std::max<size_t>(width, 1), 1, pieces);
    RowChunks plan;
    size_t row = 0;
    for (size_t c = 0, piece = 0; c < chunks; ++c) {
        plan.bounds.push_back(bounds[piece]);
        plan.firstRow.push_back(row);
        for (const size_t last = (c + 1) * pieces / chunks; piece < last; ++piece) row += counts[piece];
    }
    plan.bounds.push_back(size);
    plan.firstRow.push_back(row);
    return plan;
}

// Reads the rows of text[from, size) into the columns; `line` is the line `from` is on.
// When no quoted value can hold a line end, the rows are counted first and read in
// chunks of whole lines on threads, each into its own rows of the columns, sized once;
// else in one piece. Each chunk counts its lines from 1, and takes its first line's
// number once the chunks before it are counted; a problem is reported for the first
// chunk, in the file's order, that has one, and so for the first line that has one.
// False after reporting it.
bool readRows(HostDataSource& ds, const DataSourceSpec& spec, char* text, size_t from, size_t size, int64_t line)
{
    const size_t width = ds.columns.size();
    const bool quoted = std::memchr(text + from, '"', size - from) != nullptr;
    RowChunks plan;
    if (quoted) {
        plan.bounds = {from, size};
        // Room for a row per line, unless the header is very wide.
        const size_t lines = csvLineCount(std::string_view(text + from, size - from));
        if (width > 0 && lines <= kMostReservedValues / width)
            for (Column& column : ds.columns) column.numbers.reserve(lines);
    } else {
        plan = countRows(text, from, size, readChunkCount(spec.readThreads, size - from, spec.readChunkBytes), width);
        for (Column& column : ds.columns) column.numbers.resize(plan.firstRow.back());
    }
    const size_t chunks = plan.bounds.size() - 1;
    std::vector<ChunkRead> reads(chunks);
    runChunks(chunks, [&](size_t c) {
        ChunkRead& read = reads[c];
        read.rows = quoted ? std::make_unique<RowReader>(ds.columns, width, false, 0, 0)
                           : std::make_unique<RowReader>(ds.columns, width, true, plan.firstRow[c], plan.firstRow[c + 1]);
        read.place.fileStart = false;
        read.place.line = c == 0 ? line : 1;
        read.outcome = csvScan<false>(text + plan.bounds[c], plan.bounds[c + 1] - plan.bounds[c], *read.rows,
                                      read.error, &read.place);
    });

    // The chunks' lines in the file's count: chunk c's line n is line first + n - 1.
    int64_t first = 1;
    for (size_t c = 0; c < chunks; ++c) {
        ChunkRead& read = reads[c];
        const auto lineOf = [&](int64_t at) { return c == 0 ? at : first + at - 1; };
        if (read.outcome == CsvOutcome::MALFORMED) {
            report(ds, SEV_ERROR, where(ds, lineOf(read.error.line)) + read.error.message + ".");
            return false;
        }
        if (read.rows->ragged != 0) {
            report(ds, SEV_ERROR, where(ds, lineOf(read.rows->ragged)) + "the row has " +
                                      counted(read.rows->raggedCount, "value") + ", but the header names " +
                                      counted(width, "variable") + separatorHint(ds) + ".");
            return false;
        }
        for (auto& [k, value] : read.rows->firstTexts) {
            if (ds.columns[k].firstTextLine != 0) continue;
            ds.columns[k].firstTextLine = lineOf(read.rows->firstTextLine[k]);
            ds.firstTexts.emplace(k, std::move(value));
        }
        ds.observationCount += static_cast<int64_t>(read.rows->rows);
        first = lineOf(read.place.line);
    }
    return true;
}

// Types the columns; a text column takes its width from its values in the table.
void typeColumns(HostDataSource& ds, const CsvTable& table)
{
    for (size_t k = 0; k < ds.columns.size(); ++k) {
        Column& c = ds.columns[k];
        if (c.firstTextLine == 0) continue;
        c.numbers.clear();
        c.numbers.shrink_to_fit();
        size_t widest = 1;
        for (size_t r = 1; r < table.recordCount(); ++r) widest = std::max(widest, table.field(r, k).size());
        c.textWidth = static_cast<int32_t>(widest);
    }
}

// The sum of the values and of their squares, each divided by `scale` (1: as they are).
struct ScaledSums {
    double total = 0.0;
    double squares = 0.0;
};

ScaledSums scaledSums(const Values& numbers, double scale)
{
    ScaledSums sums;
    for (double x : numbers) {
        if (engIsMissing(x)) continue;
        const double u = scale == 1.0 ? x : x / scale;
        sums.total += u;
        sums.squares += u * u;
    }
    return sums;
}

// u scale, or an infinity of u's sign when the product lies beyond the largest double;
// the test divides, so no overflow is ever computed.
double rescaled(double u, double scale)
{
    constexpr double kLargest = std::numeric_limits<double>::max();
    if (std::fabs(u) > kLargest / scale) return std::copysign(std::numeric_limits<double>::infinity(), u);
    return u * scale;
}

// The range, count, total and sum of squares of a numeric variable. With n values no
// larger in magnitude than sqrt(largest double / n) neither sum can overflow, and they
// are formed from the values as they are. Larger values (near 1e300, say) are divided
// by the largest magnitude first, so that no sum overflows and no overflow flag is left
// raised for the engine's checks to find; a sum beyond the double range is then stored
// as an infinity, as its true value is.
void summarize(HostVariable& v)
{
    VariableSummary& s = v.summary;
    s = VariableSummary{};
    s.minimum = MISSING_DOT;
    s.maximum = MISSING_DOT;
    for (double x : v.numbers) {
        if (engIsMissing(x)) continue;
        if (s.count == 0 || x < s.minimum) s.minimum = x;
        if (s.count == 0 || x > s.maximum) s.maximum = x;
        s.count += 1;
    }
    v.info.summary = &s;
    if (s.count == 0) return;
    const double largest = std::max(std::fabs(s.minimum), std::fabs(s.maximum));
    const bool plain = largest <= std::sqrt(std::numeric_limits<double>::max() / s.count);
    const double scale = plain ? 1.0 : largest;
    const ScaledSums sums = scaledSums(v.numbers, scale);
    s.total = scale == 1.0 ? sums.total : rescaled(sums.total, scale);
    s.sumSquares = scale == 1.0 ? sums.squares : rescaled(rescaled(sums.squares, scale), scale);
}

// ---------------------------------------------------------------------------
// Roles.

struct RoleBook {
    std::map<HostVariable*, std::string> uses;

    HostVariable* take(HostDataSource& ds, const std::string& name, const std::string& use)
    {
        HostVariable* v = findByName(ds, name);
        if (!v) {
            report(ds, SEV_ERROR, where(ds, 1) + "the header names no variable " + name + " (given as " + use + ")" +
                                      nearestVariables(ds, name) + ".");
            return nullptr;
        }
        auto [it, fresh] = uses.emplace(v, use);
        if (!fresh) {
            report(ds, SEV_ERROR, where(ds, 0) + "the variable " + v->name + " is used twice: as " + it->second +
                                      " and as " + use + ".");
            return nullptr;
        }
        return v;
    }
};

bool takeOptional(HostDataSource& ds, RoleBook& book, const std::string& name, const std::string& use,
                  HostVariable*& slot)
{
    if (name.empty()) return true;
    slot = book.take(ds, name, use);
    return slot != nullptr;
}

bool requireNumeric(HostDataSource& ds, HostVariable* v, const std::string& use)
{
    if (!v || v->numeric()) return true;
    reportNotNumeric(ds, *v, use);
    return false;
}

// ---------------------------------------------------------------------------
// Levelization.

// The level table's counts are 32-bit: a count that would pass the largest one stays
// there instead of wrapping.
constexpr int64_t kMostLevelCount = std::numeric_limits<int32_t>::max();

// The frequency an observation carries into the level counts, at most kMostLevelCount.
int64_t levelWeight(const HostDataSource& ds, size_t row)
{
    if (!ds.frequency) return 1;
    const double f = ds.frequency->numbers[row];
    if (engIsMissing(f) || f < 1) return 0;
    return static_cast<int64_t>(std::min(std::trunc(f), static_cast<double>(kMostLevelCount)));
}

// The distinct formatted values of a variable in the order first met, and each row's
// index among them (−1 when missing). A numeric variable's values are formatted once
// each, and the values that format alike are one key, standing for the smallest.
struct DistinctValues {
    std::vector<std::string> keys;
    std::vector<double> smallest;
    std::vector<int32_t> ofRow;
};

DistinctValues distinctNumbers(const HostVariable& v)
{
    DistinctValues d;
    d.ofRow.assign(v.numbers.size(), -1);
    std::unordered_map<uint64_t, int32_t> byBits;
    std::unordered_map<std::string, int32_t> byKey;
    for (size_t r = 0; r < v.numbers.size(); ++r) {
        const double x = v.numbers[r];
        if (engIsMissing(x)) continue;
        auto [bits, freshBits] = byBits.emplace(std::bit_cast<uint64_t>(x), 0);
        if (freshBits) {
            auto [key, freshKey] = byKey.emplace(formatCompactNumber(x, LEVEL_TEXT_WIDTH), 0);
            if (freshKey) {
                key->second = static_cast<int32_t>(d.keys.size());
                d.keys.push_back(key->first);
                d.smallest.push_back(x);
            }
            double& smallest = d.smallest[static_cast<size_t>(key->second)];
            smallest = std::min(smallest, x);
            bits->second = key->second;
        }
        d.ofRow[r] = bits->second;
    }
    return d;
}

// Text values without their trailing blanks; a blank value is missing.
DistinctValues distinctTexts(const HostVariable& v, const CsvTable& table)
{
    DistinctValues d;
    const size_t rows = table.recordCount() - 1;
    const auto k = static_cast<size_t>(v.info.variableIndex);
    d.ofRow.assign(rows, -1);
    std::unordered_map<std::string_view, int32_t> byKey;
    for (size_t r = 0; r < rows; ++r) {
        const std::string_view text = table.field(r + 1, k);
        if (csvIsMissingText(text)) continue;
        const std::string_view key = trimmedTrailing(text);
        if (key.empty()) continue;
        auto [it, fresh] = byKey.emplace(key, static_cast<int32_t>(d.keys.size()));
        if (fresh) {
            d.keys.emplace_back(key);
            d.smallest.push_back(0.0);
        }
        d.ofRow[r] = it->second;
    }
    return d;
}

// The levels: formatted values, numeric ones ordered by value (bytewise among equal
// values), text ones bytewise; sets each row's level (−1 when missing).
void collectLevels(HostVariable& v, const CsvTable& table, std::vector<std::string>& keys, std::vector<double>& values)
{
    const DistinctValues d = v.numeric() ? distinctNumbers(v) : distinctTexts(v, table);
    std::vector<int32_t> order(d.keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int32_t>(i);
    const auto key = [&](int32_t i) -> const std::string& { return d.keys[static_cast<size_t>(i)]; };
    const auto value = [&](int32_t i) { return d.smallest[static_cast<size_t>(i)]; };
    std::sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return key(a) < key(b); });
    if (v.numeric()) std::stable_sort(order.begin(), order.end(), [&](int32_t a, int32_t b) { return value(a) < value(b); });
    std::vector<int32_t> levelOfKey(order.size());
    keys.clear();
    values.clear();
    for (size_t level = 0; level < order.size(); ++level) {
        levelOfKey[static_cast<size_t>(order[level])] = static_cast<int32_t>(level);
        keys.push_back(key(order[level]));
        values.push_back(value(order[level]));
    }
    v.levelOf.resize(d.ofRow.size());
    for (size_t r = 0; r < d.ofRow.size(); ++r)
        v.levelOf[r] = d.ofRow[r] < 0 ? -1 : levelOfKey[static_cast<size_t>(d.ofRow[r])];
}

// Text levels as they are shown: every byte visible as valid UTF-8 text (a byte
// that is not escaped as \xNN), so that distinct levels print distinctly; when some
// level holds a backslash that makes two of them alike, backslashes are escaped too.
void showTextLevels(std::vector<std::string>& keys)
{
    std::vector<std::string> shown;
    shown.reserve(keys.size());
    for (const std::string& key : keys) shown.push_back(printableText(key));
    std::vector<std::string> sorted = shown;
    std::sort(sorted.begin(), sorted.end());
    if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end())
        for (size_t i = 0; i < keys.size(); ++i) shown[i] = printableText(keys[i], true);
    keys = std::move(shown);
}

void buildLevelTable(HostDataSource& ds, HostVariable& v, const CsvTable& table)
{
    std::vector<std::string> keys;
    std::vector<double> values;
    collectLevels(v, table, keys, values);
    if (!v.numeric()) showTextLevels(keys);
    const size_t levels = keys.size();

    size_t widest = 1;
    for (const std::string& key : keys) widest = std::max(widest, key.size());
    std::vector<int64_t> counts(levels, 0);
    for (size_t r = 0; r < v.levelOf.size(); ++r) {
        if (v.levelOf[r] < 0) continue;
        int64_t& count = counts[static_cast<size_t>(v.levelOf[r])];
        count = std::min(count + levelWeight(ds, r), kMostLevelCount);
    }
    v.frequencies.assign(counts.begin(), counts.end());

    const int32_t width = static_cast<int32_t>(widest);
    v.formattedValues.clear();
    for (const std::string& key : keys) v.formattedValues += key + std::string(widest - key.size(), ' ');
    if (v.numeric()) {
        v.levelValues = values;
        v.levels.storedValues = v.levelValues.data();
        v.info.storedWidth = 8;
    } else {
        v.levelTexts = v.formattedValues;
        v.levels.storedValues = v.levelTexts.data();
        v.info.storedWidth = width;
    }
    v.identity.resize(levels);
    for (size_t i = 0; i < levels; ++i) v.identity[i] = static_cast<int32_t>(i);
    v.levels.levelCount = static_cast<int32_t>(levels);
    v.levels.formattedValues = v.formattedValues.data();
    v.levels.profileOrder = v.identity.data();
    v.levels.levelPosition = v.identity.data();
    v.levels.frequencies = v.frequencies.data();
    v.info.formattedWidth = width;
    v.info.levelized = 1;
    // The engine receives the level table of a classification variable when it asks
    // for the variable's levels (getVariableLevels); a classified response carries it
    // from the start, as its observations are read through it.
    if (std::find(ds.responses.begin(), ds.responses.end(), &v) != ds.responses.end()) v.info.levelTable = &v.levels;
}

// The level named by a formatted value; a numeric variable also takes any spelling of
// the number ("1.0" for level "1"). −1 when there is none.
int32_t findLevel(const HostVariable& v, const std::string& text)
{
    std::string key = trimmed(text);
    double number = 0.0;
    if (v.numeric() && csvParseNumber(key, number)) key = formatCompactNumber(number, LEVEL_TEXT_WIDTH);
    const size_t width = static_cast<size_t>(v.info.formattedWidth);
    for (int32_t i = 0; i < v.levels.levelCount; ++i) {
        if (trimmedTrailing(v.formattedValues.substr(static_cast<size_t>(i) * width, width)) == key) return i;
    }
    return -1;
}

bool chooseLevel(HostDataSource& ds, HostVariable& v, const std::string& text, const char* what, int32_t& index)
{
    if (text.empty()) return true;
    index = findLevel(v, text);
    if (index >= 0) return true;
    report(ds, SEV_ERROR, where(ds, 0) + "the " + what + " level \"" + text + "\" of variable " + v.name +
                              " is not one of its values.");
    return false;
}

bool levelizeClassVariables(HostDataSource& ds, const DataSourceSpec& spec, RoleBook& book,
                            const CsvTable& table)
{
    std::vector<std::pair<HostVariable*, const ClassVariableSpec*>> chosen;
    for (const ClassVariableSpec& c : spec.classVariables) {
        HostVariable* v = findByName(ds, c.name);
        if (!v) {
            report(ds, SEV_ERROR, where(ds, 1) + "the header names no variable " + c.name +
                                      " (given as a classification variable)" + nearestVariables(ds, c.name) + ".");
            return false;
        }
        if (std::any_of(chosen.begin(), chosen.end(), [v](const auto& earlier) { return earlier.first == v; })) {
            report(ds, SEV_ERROR, where(ds, 0) + "the variable " + v->name +
                                      " is given twice as a classification variable.");
            return false;
        }
        if (v == ds.trials || v == ds.weight || v == ds.frequency) {  // a response may be classified
            report(ds, SEV_ERROR, where(ds, 0) + "the variable " + v->name + " is used twice: as " + book.uses[v] +
                                      " and as a classification variable.");
            return false;
        }
        chosen.emplace_back(v, &c);
    }
    for (auto& [v, c] : chosen) {
        buildLevelTable(ds, *v, table);
        if (!chooseLevel(ds, *v, c->reference, "reference", v->info.referenceLevelIndex)) return false;
        if (!chooseLevel(ds, *v, c->event, "event", v->info.eventLevelIndex)) return false;
        v->info.orderCode = !c->reference.empty() ? LEVEL_ORDER_REFERENCE
                            : c->firstLevelIsEvent ? LEVEL_ORDER_FIRST_EVENT
                                                   : LEVEL_ORDER_ASCENDING;
    }
    return true;
}

bool assignRoles(HostDataSource& ds, const DataSourceSpec& spec, RoleBook& book)
{
    for (const std::string& name : spec.responses) {
        HostVariable* v = book.take(ds, name, "a response");
        if (!v) return false;
        ds.responses.push_back(v);
    }
    return takeOptional(ds, book, spec.trials, "the trials variable", ds.trials) &&
           takeOptional(ds, book, spec.weight, "the weight variable", ds.weight) &&
           takeOptional(ds, book, spec.frequency, "the frequency variable", ds.frequency);
}

// Every variable in a numeric role must be numeric; a response may instead be a
// classification variable.
bool checkNumericRoles(HostDataSource& ds, const DataSourceSpec& spec)
{
    for (HostVariable* v : ds.responses) {
        const bool classified = std::any_of(spec.classVariables.begin(), spec.classVariables.end(),
                                            [&](const ClassVariableSpec& c) { return sameName(c.name, v->name); });
        if (!classified && !requireNumeric(ds, v, "a response")) return false;
    }
    return requireNumeric(ds, ds.trials, "the trials variable") &&
           requireNumeric(ds, ds.weight, "the weight variable") &&
           requireNumeric(ds, ds.frequency, "the frequency variable");
}

// Each classification response as one count column per level, in the levels' order,
// in its place among the responses: 1 in the column of the row's level and 0 in the
// others, every column missing where the level is. A column is named response=level,
// so that the tables name the levels.
bool countLevels(HostDataSource& ds)
{
    std::vector<HostVariable*> responses;
    for (HostVariable* v : ds.responses) {
        if (!v->levelized()) {
            responses.push_back(v);
            continue;
        }
        const auto width = static_cast<size_t>(v->info.formattedWidth);
        for (int32_t level = 0; level < v->levels.levelCount; ++level) {
            const std::string name =
                v->name + "=" + std::string(trimmedTrailing(v->formattedValues.substr(static_cast<size_t>(level) * width, width)));
            if (findByName(ds, name)) {
                report(ds, SEV_ERROR, where(ds, 1) + "the count column " + name + " of the levels of " + v->name +
                                          " has the name of another variable.");
                return false;
            }
            Values counts(v->levelOf.size());
            for (size_t r = 0; r < counts.size(); ++r)
                counts[r] = v->levelOf[r] < 0 ? MISSING_DOT : (v->levelOf[r] == level ? 1.0 : 0.0);
            HostVariable* column = addVariable(ds, name);
            column->numbers = std::move(counts);
            setNumeric(*column);
            responses.push_back(column);
        }
        v->info.levelTable = nullptr;  // no longer a response
    }
    ds.responses = std::move(responses);
    return true;
}

// The wide encoding a text starts in, by its byte-order mark or, without one, by the
// zero bytes that a wide encoding gives the ASCII characters of a header; null for text
// in UTF-8 (or ASCII), which is all the reader takes.
const char* wideEncoding(std::string_view text)
{
    const auto byte = [&](size_t k) { return k < text.size() ? static_cast<unsigned char>(text[k]) : 0x100u; };
    // Byte-order marks, the four-byte ones first (the little-endian one begins like UTF-16's).
    if (byte(0) == 0xFF && byte(1) == 0xFE && byte(2) == 0 && byte(3) == 0) return "UTF-32 (little-endian)";
    if (byte(0) == 0 && byte(1) == 0 && byte(2) == 0xFE && byte(3) == 0xFF) return "UTF-32 (big-endian)";
    if (byte(0) == 0xFF && byte(1) == 0xFE) return "UTF-16 (little-endian)";
    if (byte(0) == 0xFE && byte(1) == 0xFF) return "UTF-16 (big-endian)";
    // Without a mark: the header's first ASCII characters (up to four), each a unit of
    // one nonzero byte at the same place among zeros. A NUL byte alone at the start is
    // no encoding.
    const auto ascii = [&](size_t width, size_t place) {
        const size_t units = std::min<size_t>(4, text.size() / width);
        for (size_t u = 0; u < units; ++u)
            for (size_t b = 0; b < width; ++b)
                if ((byte(u * width + b) != 0) != (b == place)) return false;
        return units > 0;
    };
    if (ascii(4, 0)) return "UTF-32 (little-endian)";
    if (ascii(4, 3)) return "UTF-32 (big-endian)";
    if (ascii(2, 0)) return "UTF-16 (little-endian)";
    if (ascii(2, 1)) return "UTF-16 (big-endian)";
    return nullptr;
}

bool loadFile(HostDataSource& ds, const DataSourceSpec& spec)
{
    FileBytes bytes;
    std::string message;
    if (!readFile(ds, spec, bytes, message)) {
        report(ds, SEV_ERROR, message);
        return false;
    }
    if (const char* encoding = wideEncoding(bytes.view())) {
        report(ds, SEV_ERROR, where(ds, 0) + "the file is text in " + encoding +
                                  "; the reader takes UTF-8 (or ASCII) text: save the file in UTF-8.");
        return false;
    }
    // A NUL byte in the header, where the variables are named, is no text (a NUL byte
    // in a value is named with its variable when the value is read).
    const std::string_view head = bytes.view().substr(0, bytes.view().find('\n'));
    if (head.find('\0') != std::string_view::npos) {
        report(ds, SEV_ERROR, where(ds, 1) + "the header holds a NUL byte (at byte " +
                                  std::to_string(head.find('\0') + 1) +
                                  "): it is not text; the first line of the file names the variables, in UTF-8 text.");
        return false;
    }
    HeaderReader header(ds, bytes.view());
    CsvError error;
    CsvPlace place;
    const CsvOutcome outcome = csvScan<false>(bytes.data(), bytes.size, header, error, &place);
    if (outcome == CsvOutcome::MALFORMED) report(ds, SEV_ERROR, where(ds, error.line) + error.message + ".");
    if (outcome == CsvOutcome::MALFORMED || (outcome == CsvOutcome::STOPPED && !header.named)) return false;
    if (!header.named) {
        report(ds, SEV_ERROR, where(ds, 1) + "the file is empty; its first line must name the variables.");
        return false;
    }
    if (!readRows(ds, spec, bytes.data(), place.end, bytes.size, place.line)) return false;
    // The values of text columns are kept only when there are any.
    CsvTable table;
    const bool anyText = std::any_of(ds.columns.begin(), ds.columns.end(), [](const Column& c) { return c.firstTextLine != 0; });
    if (anyText && !csvSplit(std::string(bytes.view()), table, error)) {
        report(ds, SEV_ERROR, where(ds, error.line) + error.message + ".");
        return false;
    }
    bytes = FileBytes{};
    typeColumns(ds, table);
    RoleBook book;
    if (!addComputedColumns(ds, spec) || !assignRoles(ds, spec, book) || !checkNumericRoles(ds, spec) ||
        !levelizeClassVariables(ds, spec, book, table) || (spec.levelCountResponses && !countLevels(ds)))
        return false;
    for (HostVariable* v : ds.made)
        if (v->numeric()) summarize(*v);
    ds.summarized = true;  // a variable made from now on is summarized when made
    return true;
}

// A data set that could not be taken whole keeps no observation.
void dropObservations(HostDataSource& ds)
{
    ds.failed = true;
    ds.observationCount = 0;
    for (Column& c : ds.columns) c.numbers.clear();
    for (HostVariable* v : ds.made) {
        v->numbers.clear();
        v->levelOf.clear();
    }
}

// Makes observation `row` current in a variable's record.
void loadValue(HostVariable& v, size_t row)
{
    v.info.levelIndex = storedLevel(v, row);
    v.info.value = storedValue(v, row);
}

// Makes observation `row` current in the record of every variable made; one made later
// takes the current observation when it is made.
void loadObservation(HostDataSource& ds, int64_t row)
{
    for (HostVariable* v : ds.made) loadValue(*v, static_cast<size_t>(row));
}

HostVariable* variableOf(HostDataSource& ds, const VariableInfo* info)
{
    HostVariable* v = info ? madeVariable(ds, info->variableIndex) : nullptr;
    return v && &v->info == info ? v : nullptr;
}

// ---------------------------------------------------------------------------
// Operations of the table.

Status dsQuery(DataSource* source, int32_t kind, void* out, uint64_t)
{
    if (!source || !out) return HOST_BAD_ARGUMENT;
    HostDataSource& ds = *self(source);
    switch (kind) {
        case DS_QUERY_OBSERVATION_COUNT: *static_cast<int64_t*>(out) = ds.observationCount; return 0;
        case DS_QUERY_MAX_SEVERITY: *static_cast<int32_t*>(out) = ds.maxSeverity; return 0;
        default: return HOST_BAD_ARGUMENT;
    }
}

VariableInfo* dsFindVariable(DataSource* source, uint64_t, uint64_t, const void* name)
{
    if (!source || !name) return nullptr;
    HostVariable* v = findByName(*self(source), static_cast<const char*>(name));
    return v ? &v->info : nullptr;
}

Status dsReadData(DataSource* source)
{
    if (!source) return HOST_BAD_ARGUMENT;
    HostDataSource& ds = *self(source);
    if (ds.failed || ds.maxSeverity >= SEV_ERROR) return HOST_NOT_AVAILABLE;
    ds.current = -1;
    ++ds.stamp;
    return 0;
}

VariableInfo* dsGetVariableLevels(DataSource* source, DesignInfo*, uint64_t, uint64_t, int32_t variableIndex, Pool*)
{
    if (!source) return nullptr;
    HostDataSource& ds = *self(source);
    if (variableIndex < 0) return nullptr;
    HostVariable* made = variableAt(ds, static_cast<size_t>(variableIndex));
    if (!made) return nullptr;
    HostVariable& v = *made;
    // Also after the engine forgot the table with the pool of an earlier run.
    if (v.levelized()) v.info.levelTable = &v.levels;
    return &v.info;
}

Status dsFirstObservation(DataSource* source)
{
    if (!source) return HOST_BAD_ARGUMENT;
    self(source)->current = -1;
    ++self(source)->stamp;
    return 0;
}

int32_t dsNextObservation(DataSource* source)
{
    if (!source) return 0;
    HostDataSource& ds = *self(source);
    if (ds.current < ds.observationCount) ++ds.current;
    ++ds.stamp;
    if (!ds.hasCurrent()) return 0;
    loadObservation(ds, ds.current);
    return 1;
}

VariableInfo* dsGetVariableByRole(DataSource* source, uint64_t, int32_t role, int32_t index, uint64_t)
{
    if (!source) return nullptr;
    HostDataSource& ds = *self(source);
    HostVariable* v = nullptr;
    switch (role) {
        case ROLE_RESPONSE:
            if (index >= 0 && static_cast<size_t>(index) < ds.responses.size()) v = ds.responses[static_cast<size_t>(index)];
            break;
        case ROLE_TRIALS: v = index == 0 ? ds.trials : nullptr; break;
        case ROLE_WEIGHT: v = index == 0 ? ds.weight : nullptr; break;
        case ROLE_FREQUENCY: v = index == 0 ? ds.frequency : nullptr; break;
        default: break;
    }
    return v ? &v->info : nullptr;
}

// Sets a numeric variable's current value; a classification variable also takes the
// level whose formatted value the number has (−1 when none).
Status dsSetVariableValue(DataSource* source, VariableInfo* variable, const double* value)
{
    if (!source || !value) return HOST_BAD_ARGUMENT;
    HostVariable* v = variableOf(*self(source), variable);
    if (!v || !v->numeric()) return HOST_BAD_ARGUMENT;
    v->info.value = *value;
    ++self(source)->stamp;
    if (v->levelized())
        v->info.levelIndex = engIsMissing(*value) ? -1 : findLevel(*v, formatCompactNumber(*value, LEVEL_TEXT_WIDTH));
    return 0;
}

DataSourceOps* operations()
{
    static DataSourceOps ops = [] {
        DataSourceOps o{};
        o.query = dsQuery;
        o.setDesignOption = dsSetDesignOption;
        o.findVariable = dsFindVariable;
        o.createDesign = dsCreateDesign;
        o.addEffect = dsAddEffect;
        o.prepareDesign = dsPrepareDesign;
        o.readData = dsReadData;
        o.getVariableLevels = dsGetVariableLevels;
        o.firstObservation = dsFirstObservation;
        o.nextObservation = dsNextObservation;
        o.loadEffectValues = dsLoadEffectValues;
        o.getVariableByRole = dsGetVariableByRole;
        o.setVariableValue = dsSetVariableValue;
        o.expandDesignRow = dsExpandDesignRow;
        o.readRows = dsReadRows;
        return o;
    }();
    return &ops;
}

}  // namespace

HostVariable* variableAt(HostDataSource& ds, size_t k)
{
    if (k >= ds.columns.size()) return nullptr;
    if (ds.variables[k]) return ds.variables[k].get();
    Column& c = ds.columns[k];
    auto v = std::make_unique<HostVariable>();
    v->name = columnName(ds, k);
    v->wideName = widen(v->name);
    VariableInfo& info = v->info;
    info.variableIndex = static_cast<int32_t>(k);
    info.nameLength = static_cast<int32_t>(v->name.size());
    std::memcpy(info.name, v->name.data(), v->name.size());
    info.referenceLevelIndex = -1;
    info.eventLevelIndex = -1;
    info.value = MISSING_DOT;
    info.levelIndex = -1;
    v->entry.name = v->wideName.c_str();
    v->entry.nameLength = static_cast<int64_t>(v->wideName.size());
    v->entry.variable = &v->info;
    v->numbers = std::move(c.numbers);
    v->firstTextLine = c.firstTextLine;
    if (const auto text = ds.firstTexts.find(k); text != ds.firstTexts.end()) v->firstText = text->second;
    c.numbers = {};
    if (c.textWidth > 0) {
        info.valueType = VALUE_CHARACTER;
        v->entry.kind = static_cast<uint32_t>(VALUE_CHARACTER);
        info.storedWidth = c.textWidth;
        info.formattedWidth = c.textWidth;
    } else {
        setNumeric(*v);
        if (ds.summarized) summarize(*v);
    }
    HostVariable* made = v.get();
    ds.variables[k] = std::move(v);
    ds.made.push_back(made);
    if (ds.hasCurrent()) loadValue(*made, static_cast<size_t>(ds.current));
    ++ds.stamp;
    return made;
}

HostVariable* madeVariable(const HostDataSource& ds, int64_t k)
{
    if (k < 0 || static_cast<size_t>(k) >= ds.variables.size()) return nullptr;
    return ds.variables[static_cast<size_t>(k)].get();
}

HostVariable* addVariable(HostDataSource& ds, const std::string& name)
{
    addColumn(ds, name);
    return variableAt(ds, ds.columns.size() - 1);
}

void setNumeric(HostVariable& v)
{
    v.info.valueType = VALUE_NUMERIC;
    v.entry.kind = static_cast<uint32_t>(VALUE_NUMERIC);
    v.info.storedWidth = 8;
    v.info.formattedWidth = LEVEL_TEXT_WIDTH;
}

std::string counted(size_t n, const std::string& noun)
{
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

void report(HostDataSource& ds, int32_t severity, const std::string& text)
{
    ds.maxSeverity = std::max(ds.maxSeverity, severity);
    Journal* journal = ds.record.journal;
    if (!journal || !journal->printText) return;
    const std::u16string wide = widen(text);
    printLine(journal, severity, u"%.*s", static_cast<int>(wide.size()), wide.data());
}

std::string where(const HostDataSource& ds, int64_t line)
{
    return line > 0 ? ds.path + ", line " + std::to_string(line) + ": " : ds.path + ": ";
}

bool sameName(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lowerAscii(x) == lowerAscii(y); });
}

HostVariable* findByName(HostDataSource& ds, const std::string& name)
{
    for (size_t k = 0; k < ds.columns.size(); ++k)
        if (sameName(columnName(ds, k), name)) return variableAt(ds, k);
    return nullptr;
}

namespace {

// The edits (a character inserted, removed or replaced) that turn one name into the
// other, without regard to ASCII case.
size_t editDistance(std::string_view a, std::string_view b)
{
    const auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t above = row[j];
            row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (lower(a[i - 1]) == lower(b[j - 1]) ? 0 : 1)});
            diagonal = above;
        }
    }
    return row[b.size()];
}

}  // namespace

std::string nearestVariables(const HostDataSource& ds, const std::string& name)
{
    constexpr size_t kShown = 3;
    std::vector<std::pair<size_t, size_t>> ranked;  // (edits, column)
    for (size_t k = 0; k < ds.columns.size(); ++k) ranked.emplace_back(editDistance(columnName(ds, k), name), k);
    const size_t shown = std::min(kShown, ranked.size());
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown), ranked.end());
    std::string text;
    for (size_t i = 0; i < shown; ++i) text += (i ? ", " : "; the nearest variables of the file: ") +
                                               printableText(columnName(ds, ranked[i].second));
    return text + separatorHint(ds);
}

void reportNotNumeric(HostDataSource& ds, const HostVariable& v, const std::string& use)
{
    const std::string value = "the value \"" + printableText(v.firstText) + "\" of variable " + v.name;
    const std::string role = v.name + " is used as " + use + ".";
    if (csvNumberFault(v.firstText) == CsvNumberFault::UNDERFLOWS) {
        report(ds, SEV_ERROR, where(ds, v.firstTextLine) + value +
                                  " is too small in magnitude for a double (it underflows to 0), but " + role +
                                  " Rescale the variable, or write 0.");
        return;
    }
    report(ds, SEV_ERROR, where(ds, v.firstTextLine) + value + " is not a number, but " + role);
}

double responseValue(const VariableInfo& v, double value, int32_t levelIndex)
{
    if (!v.levelized) return value;
    if (levelIndex < 0 || !v.levelCount || *v.levelCount > 2) return MISSING_DOT;
    const double level = levelIndex;
    const bool firstIsEvent = v.eventLevelIndex == 0 ||
                              (v.eventLevelIndex == -1 && (v.orderCode == LEVEL_ORDER_FIRST_EVENT ||
                                                           (v.orderCode == LEVEL_ORDER_REFERENCE &&
                                                            v.referenceLevelIndex == 1)));
    return firstIsEvent ? 1.0 - level : level;
}

}  // namespace mh::ds

namespace mh {

DataSource* openDataSource(const DataSourceSpec& spec)
{
    auto* ds = new (std::nothrow) ds::HostDataSource;
    if (!ds) return nullptr;
    ds->record.ops = ds::operations();
    ds->record.journal = createJournal("dataSource", Echo::None);
    ds->path = spec.path;
    if (!ds::loadFile(*ds, spec)) ds::dropObservations(*ds);
    return &ds->record;
}

void closeDataSource(DataSource* source)
{
    if (!source) return;
    ds::HostDataSource* ds = ds::self(source);
    ds::releaseDesigns(*ds);
    if (ds->record.journal) ds->record.journal->release(ds->record.journal);
    delete ds;
}

int32_t dataSourceSeverity(DataSource* source) { return source ? ds::self(source)->maxSeverity : 0; }

int64_t countValues(DataSource* source, const std::string& name, const std::function<bool(double)>& test)
{
    if (!source) return -1;
    ds::HostDataSource& ds = *ds::self(source);
    ds::HostVariable* v = ds.failed ? nullptr : ds::findByName(ds, name);
    if (!v || !v->numeric()) return -1;
    return std::count_if(v->numbers.begin(), v->numbers.end(), [&](double x) { return !engIsMissing(x) && test(x); });
}

}  // namespace mh
