// Pieces of the CSV data source shared between its variable side and its design side.
#pragma once
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "host/data_source.h"
#include "host/missing.h"

namespace mh {
struct DataSourceSpec;
}

namespace mh::ds {

constexpr size_t MAX_NAME_BYTES = 255;  // of a variable's name

// Asks for large pages behind the whole 2 MiB pages of [p, p + bytes), where the system
// gives them on request: memory first touched then takes a fault per 2 MiB instead of
// per 4 KiB (a fault costs far more than filling its page, in a virtual machine most of
// all). The advice may be refused; the memory serves alike.
inline void adviseLargePages(void* p, size_t bytes)
{
    constexpr uintptr_t kLargePage = uintptr_t{2} << 20;
    const auto begin = (reinterpret_cast<uintptr_t>(p) + kLargePage - 1) & ~(kLargePage - 1);
    const auto end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(kLargePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// Gives new elements no value when a vector grows by `resize`: a column of millions of
// values that threads then fill each a part of is not first zeroed on one thread; and
// large pages behind such a column.
template <class T>
struct UnsetAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnsetAllocator<U>;
    };
    UnsetAllocator() = default;
    template <class U>
    UnsetAllocator(const UnsetAllocator<U>&) noexcept
    {
    }
    T* allocate(size_t n)
    {
        T* p = std::allocator<T>::allocate(n);
        adviseLargePages(p, n * sizeof(T));
        return p;
    }
    template <class U>
    void construct(U* p) noexcept
    {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Arguments>
    void construct(U* p, Arguments&&... arguments)
    {
        ::new (static_cast<void*>(p)) U(std::forward<Arguments>(arguments)...);
    }
};

// A numeric column's values, one per observation.
using Values = std::vector<double, UnsetAllocator<double>>;

// One column of the file with its records as the engine reads them.
struct HostVariable {
    VariableInfo info{};
    ClassVariableEntry entry{};
    VariableSummary summary{};
    LevelTable levels{};
    std::string name;        // as the header spells it
    std::u16string wideName;

    Values numbers;                 // numeric: one value per observation
    std::vector<int32_t> levelOf;   // classification: one level per observation, −1 when missing
    int64_t firstTextLine = 0;      // the first line whose value is not a number (0: none)
    std::string firstText;          // that value

    // Storage behind the level table.
    std::string formattedValues;
    std::vector<double> levelValues;
    std::string levelTexts;
    std::vector<int32_t> identity;
    std::vector<int32_t> frequencies;

    bool numeric() const { return info.valueType == VALUE_NUMERIC; }
    bool levelized() const { return info.levelized != 0; }
};

// A column of the file as the reading leaves it: its name in the source's name buffer
// and its values. A header may name a million columns, of which a fit uses a few, so
// the variable record the engine reads (about a kilobyte each) is made only for a
// column that is asked for, and takes the column's values then.
struct Column {
    uint64_t nameOffset = 0;
    uint32_t nameLength = 0;
    int32_t textWidth = 0;        // a text column (some value is not a number): its widest value; else 0
    int64_t firstTextLine = 0;    // the first line whose value is not a number (0: none)
    Values numbers;               // one value per observation, until the variable is made
};

struct HostDesign;
struct DesignDeleter {
    void operator()(HostDesign* design) const;
};

struct HostDataSource {
    DataSource record{};  // first: the engine sees a DataSource
    std::string path;
    std::string names;                                     // every column's name, back to back
    std::vector<Column> columns;                           // the file's columns, then the computed ones
    std::unordered_map<size_t, std::string> firstTexts;   // a text column's first value that is not a number
    std::vector<std::unique_ptr<HostVariable>> variables;  // per column: null until asked for
    std::vector<HostVariable*> made;                       // the variables made, in the order made
    bool summarized = false;                               // the values are final and summarized
    std::vector<HostVariable*> responses;
    HostVariable* trials = nullptr;
    HostVariable* weight = nullptr;
    HostVariable* frequency = nullptr;
    std::vector<std::unique_ptr<HostDesign, DesignDeleter>> designs;
    int64_t observationCount = 0;
    int64_t current = -1;  // the current observation, −1 before the first
    // Grows whenever a value the designs read may have changed (another observation made
    // current, a value set): a design loaded at the same stamp holds the current values.
    uint64_t stamp = 1;
    int32_t maxSeverity = 0;
    bool failed = false;   // the file could not be taken as a whole

    bool hasCurrent() const { return current >= 0 && current < observationCount; }
};

inline HostDataSource* self(DataSource* source) { return reinterpret_cast<HostDataSource*>(source); }

// A new column named `name` after the last one, and its variable, without values or
// type yet.
HostVariable* addVariable(HostDataSource& ds, const std::string& name);
// The variable of column k, made when first asked for; null past the last column.
HostVariable* variableAt(HostDataSource& ds, size_t k);
// The variable of column k when it has been made, else null.
HostVariable* madeVariable(const HostDataSource& ds, int64_t k);
// Types a variable as numeric, its values in `numbers`.
void setNumeric(HostVariable& v);

// Reports one line in the data source's journal and raises its highest severity.
void report(HostDataSource& ds, int32_t severity, const std::string& text);
// "path, line N: " or "path: " for messages.
std::string where(const HostDataSource& ds, int64_t line);

// "1 row", "2 rows".
std::string counted(size_t n, const std::string& noun);

// Names are compared without regard to ASCII case.
bool sameName(std::string_view a, std::string_view b);
HostVariable* findByName(HostDataSource& ds, const std::string& name);
// For a message about a name the file does not have: "; the nearest variables of the
// file: a, b, c", its names fewest edits away (ties in the file's order), at most three;
// for a header of one name that holds semicolons or tabs, a hint that the file seems to
// be separated by them, not by commas.
std::string nearestVariables(const HostDataSource& ds, const std::string& name);
// Reports that a variable holds text where a number is needed, naming its first such value.
void reportNotNumeric(HostDataSource& ds, const HostVariable& variable, const std::string& use);

// The response value of a variable at level `level` with value `value`: the value, or
// for a classification response with two levels 1 at the event level and 0 at the other.
double responseValue(const VariableInfo& variable, double value, int32_t level);

// Observation `row` of a variable as the record of the current observation holds it:
// its level index (−1 when missing or not levelized), and its value (for a
// classification variable of text, the level index, missing when the level is).
inline int32_t storedLevel(const HostVariable& v, size_t row) { return v.levelized() ? v.levelOf[row] : -1; }
inline double storedValue(const HostVariable& v, size_t row)
{
    if (v.numeric()) return v.numbers[row];
    const int32_t level = storedLevel(v, row);
    return level >= 0 ? static_cast<double>(level) : MISSING_DOT;
}

void releaseDesigns(HostDataSource& ds);

// Makes the computed columns the source was asked for, after the file's and in the
// order given: false after reporting the first that cannot be made
// (computed.cpp).
bool addComputedColumns(HostDataSource& ds, const DataSourceSpec& spec);

// Reading in chunks (chunks.cpp).
// How many chunks a file of `bytes` is read in: one per `bytesPerThread` bytes (at
// least one), and at most `asked` when not 0, else at most the processors and at most 8.
size_t readChunkCount(uint32_t asked, size_t bytes, uint64_t bytesPerThread);
// Bounds of at most `count` chunks of data[from, to), each after the first starting
// just after a line feed: `from`, the start of each later chunk, then `to`. A chunk
// holds whole lines, so long as no quoted value holds a line end.
std::vector<size_t> lineChunks(const char* data, size_t from, size_t to, size_t count);
// Runs task(0) .. task(count - 1), each on a thread of its own (task(0) and any for
// which no thread can be started on the calling thread), and returns when all have
// returned; rethrows the exception of the first chunk, in chunk order, that threw.
// `beforeStart`, when given, is called before the thread of chunk c is started, and a
// throw from it stands for a thread that could not be started (a seam for tests).
void runChunks(size_t count, const std::function<void(size_t)>& task,
               const std::function<void(size_t)>& beforeStart = {});

// Design operations of the table (design.cpp).
DesignInfo* dsCreateDesign(DataSource* source, const void* spec, DesignInfo* templateDesign, int32_t responses);
Status dsAddEffect(DataSource* source, DesignInfo* design, const void* effectSpec);
Status dsPrepareDesign(DataSource* source, DesignInfo* design);
Status dsSetDesignOption(DataSource* source, DesignInfo* design, int32_t option, void* value, uint64_t);
Status dsLoadEffectValues(DataSource* source, DesignInfo* design, uint64_t);
Status dsExpandDesignRow(DataSource* source, DesignInfo* design, uint64_t, uint64_t);
Status dsReadRows(DataSource* source, RowBlock* block);

}  // namespace mh::ds
