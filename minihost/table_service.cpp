// The table service ("quellant"): table sets, tables with typed columns laid out in
// one row buffer, committed rows kept at fixed addresses, notes and attached record
// handles.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "host/missing.h"
#include "minihost/internal.h"

namespace mh {
namespace {

constexpr int64_t ROWS_PER_CHUNK = 256;
constexpr int64_t MAX_TEXT_WIDTH = int64_t{1} << 20;
constexpr uint64_t INT_CELL_BYTES = 4;
constexpr uint64_t DOUBLE_CELL_BYTES = 8;

struct HostTable;
struct HostTableSet;

// Each column is allocated on its own and held by pointer, so the address of its head stays good
// while the table's vector of columns grows.
struct HostColumn {
    TableColumn head;  // first: the engine sees a TableColumn
    HostTable* table = nullptr;
    std::u16string name;
    std::u16string label;
    bool variableColumn = false;
    bool hasValue = false;
    double value = 0;
};

// A table passes through two phases. While current is null, columns may be added and layoutBytes
// grows. The first access to a row creates current and fixes rowWords, and from then on new
// columns are refused. A commit copies current into a chunk; chunks are held by pointer, so a
// committed row does not move when more are added.
struct HostTable {
    Table head;  // first: the engine sees a Table
    HostTableSet* set = nullptr;
    std::u16string name;
    std::u16string title;
    uint32_t kind = 0;
    uint32_t variant = 0;
    bool utf16Text = false;
    uint32_t disposition = TABLE_DISP_DEFAULT;
    std::vector<std::unique_ptr<HostColumn>> columns;
    uint64_t layoutBytes = 0;  // end of the last cell
    size_t rowWords = 0;       // 8-byte words per row, fixed when the first row begins
    std::unique_ptr<uint64_t[]> current;
    std::vector<std::unique_ptr<uint64_t[]>> chunks;
    std::vector<std::u16string> notes;
    // Not owned: deleting the table leaves the handle alone, and the handle must outlive any
    // reading of the table's rows.
    RecordHandle* attached = nullptr;
};

struct HostTableSet {
    TableSet head;  // first: the engine sees a TableSet
    // Owned although the pointers are plain: deleteTables has to free them before the set goes.
    // The order is that of creation, which setFindTable uses to count tables of the same name.
    std::vector<HostTable*> tables;
    std::u16string localeName;
    EngineInstance* instance = nullptr;
    uint32_t encodingNumber = 0;
};

// These casts work only because head is the first member of each host type, and only for pointers
// to heads created in this file.
HostTable* self(Table* table) { return reinterpret_cast<HostTable*>(table); }
HostColumn* self(TableColumn* column) { return reinterpret_cast<HostColumn*>(column); }
HostTableSet* self(TableSet* set) { return reinterpret_cast<HostTableSet*>(set); }

std::u16string_view terminated(const char16_t* text)
{
    // The length is found by scanning, so a non-null text must end in a zero unit. Null counts as
    // empty text.
    return text ? std::u16string_view(text) : std::u16string_view();
}

// ---------------------------------------------------------------------------
// Cells.

uint64_t cellBytes(const HostColumn* c)
{
    // Numbers have a fixed size whatever the head says; a text cell is as wide as its column was
    // declared, in bytes.
    switch (c->head.type) {
        case COL_INT: return INT_CELL_BYTES;
        case COL_DOUBLE: return DOUBLE_CELL_BYTES;
        default: return c->head.width;
    }
}

uint8_t* cellIn(uint8_t* row, const HostColumn* c) { return row + c->head.cellOffset; }

// The offset from must not exceed bytes, or the unsigned difference in the one-byte case would
// wrap. With UTF-16 an odd last byte cannot hold a unit and gets a one-byte blank: for 7 bytes
// from offset 2, blanks go to 2 and 4, and byte 6 is filled alone.
void blankText(uint8_t* cell, uint64_t bytes, bool utf16, uint64_t from)
{
    if (utf16) {
        for (uint64_t b = from; b + 1 < bytes; b += 2) std::memcpy(cell + b, u" ", 2);
        if (bytes % 2) cell[bytes - 1] = ' ';
    } else {
        std::memset(cell + from, ' ', bytes - from);
    }
}

// An empty row: doubles dot-underscore, integers 0, text blanks.
void emptyCells(const HostTable* t, uint8_t* row)
{
    // This also sets the integer cells and clears the gaps that alignment leaves between cells, so
    // whole rows can be copied without stray bytes.
    std::memset(row, 0, t->rowWords * 8);
    for (const auto& c : t->columns) {
        if (c->head.type == COL_DOUBLE) std::memcpy(cellIn(row, c.get()), &MISSING_UNDERSCORE, sizeof(double));
        if (c->head.type == COL_TEXT) blankText(cellIn(row, c.get()), c->head.width, t->utf16Text, 0);
    }
}

// Fixes the row layout and makes the current row; false for a table without columns.
bool beginRows(HostTable* t)
{
    // Every later call ends here, so the row size and the address of the current row hold for the
    // rest of the table's life.
    if (t->current) return true;
    if (t->columns.empty()) return false;
    // Rounded up to whole 8-byte words, which keeps doubles aligned in every row of a chunk: 13
    // bytes give (13 + 7) / 8 = 2 words. At least one word is taken, as a table may consist of
    // text columns of width 0.
    t->rowWords = std::max<size_t>(1, static_cast<size_t>((t->layoutBytes + 7) / 8));
    t->current.reset(new (std::nothrow) uint64_t[t->rowWords]);
    // After a failed allocation current is still null, so a later call tries again and columns can
    // still be added.
    if (!t->current) return false;
    emptyCells(t, reinterpret_cast<uint8_t*>(t->current.get()));
    return true;
}

uint8_t* currentCell(HostColumn* c)
{
    // The table has at least this column, so null can only mean that memory ran out, and the
    // callers report it as such. Writing a first value therefore also fixes the row layout.
    if (!beginRows(c->table)) return nullptr;
    return cellIn(reinterpret_cast<uint8_t*>(c->table->current.get()), c);
}

Status storeText(HostColumn* c, std::u16string_view text)
{
    // Checked before currentCell, so that a refused store does not fix the layout. Text longer
    // than the cell is cut, and the store still succeeds.
    if (c->head.type != COL_TEXT) return HOST_BAD_ARGUMENT;
    uint8_t* cell = currentCell(c);
    if (!cell) return HOST_NO_MEMORY;
    const uint64_t width = c->head.width;
    uint64_t used = 0;
    if (c->table->utf16Text) {
        // The width counts bytes, so a cell of 7 bytes takes at most 3 units.
        size_t units = std::min<size_t>(text.size(), static_cast<size_t>(width / 2));
        // A cut must not part a surrogate pair. For a cell of 4 bytes and the text "A" followed by
        // a pair, units starts at 2, the second unit is a high surrogate, and only "A" is kept.
        if (units > 0 && units < text.size() && text[units - 1] >= 0xD800 && text[units - 1] <= 0xDBFF) --units;
        std::memcpy(cell, text.data(), units * 2);
        used = units * 2;
    } else {
        // In this case the width counts bytes of the narrowed text, so a character that takes
        // several bytes uses up that much more of the cell.
        const std::string bytes = narrow(text.data(), static_cast<int64_t>(text.size()));
        const size_t n = utf8Prefix(bytes, static_cast<size_t>(width)).size();
        std::memcpy(cell, bytes.data(), n);
        used = n;
    }
    // Without this, a short text written over a longer one in the same row would keep the longer
    // one's tail.
    blankText(cell, width, c->table->utf16Text, used);
    // The widest text stored so far, in bytes. It only grows, and it also counts values of a row
    // that is not committed in the end.
    c->head.usedWidth = std::max(c->head.usedWidth, static_cast<int64_t>(used));
    return 0;
}

// Display text of a number: missing values by their letter, '.' or '_'; zero, of either
// sign, as 0; whole numbers exactly; other numbers with kSignificantDigits digits, and
// with kFixedDecimals decimals from kFixedFrom on, so that the printed resolution is
// never coarser than a hundredth. From kFixedBelow on, where no count or criterion
// reaches, fixed notation would run to dozens of digits: kSignificantDigits again, an
// estimate that ran off to 1e95 showing as such rather than by all its digits.
constexpr int kSignificantDigits = 6;
constexpr int kFixedDecimals = 2;
constexpr double kFixedFrom = 1e4;
constexpr double kFixedBelow = 1e15;

std::string numberText(double value)
{
    // This test comes before the one for NaN, so that a missing value shows its own sign whatever
    // isnan says of it.
    if (engIsMissing(value)) {
        const uint64_t bits = std::bit_cast<uint64_t>(value);
        if (bits == MISSING_UNDERSCORE_BITS) return "_";
        // Letters lie 2^40 apart, downwards from A: a pattern 2 * 2^40 below that of A gives 2,
        // hence 'C'. For a pattern above A the subtraction wraps, which is why the next line also
        // compares bits with A. Low 40 bits other than zero mean no letter.
        const uint64_t letter = (MISSING_LETTER_A_BITS - bits) >> 40;
        if ((bits & 0xFFFFFFFFFFull) == 0 && bits <= MISSING_LETTER_A_BITS && letter < 26)
            return std::string(1, static_cast<char>('A' + letter));
        return ".";
    }
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "Inf" : "-Inf";
    // Zero is printed without a sign: -0 (a product with a zero) is no negative value.
    if (value == 0.0) return "0";
    char buffer[40];
    const double magnitude = std::fabs(value);
    // This case has to precede the one for whole numbers: 1e95 is whole too, and its 96 digits
    // would not fit the buffer. Examples of the four cases in order: 2e15 gives 2e+15, 123456
    // gives 123456, 12345.678 gives 12345.68 and 1234.5678 gives 1234.57.
    if (magnitude >= kFixedBelow) {
        std::snprintf(buffer, sizeof buffer, "%.*g", kSignificantDigits, value);
    } else if (value == std::trunc(value)) {
        // A whole number (a count) exactly.
        std::snprintf(buffer, sizeof buffer, "%.0f", value);
    } else if (magnitude >= kFixedFrom) {
        // Large values (-2 log L, the criteria) keep their hundredths, so that values
        // that differ by a few units never print alike.
        std::snprintf(buffer, sizeof buffer, "%.*f", kFixedDecimals, value);
    } else {
        std::snprintf(buffer, sizeof buffer, "%.*g", kSignificantDigits, value);
    }
    return buffer;
}

Status storeInteger(HostColumn* c, int64_t value)
{
    if (c->head.type == COL_TEXT) return storeText(c, widen(std::to_string(value)));
    // A value outside 32 bits is refused, not wrapped: 2147483648 leaves the cell as it was.
    if (c->head.type == COL_INT && (value < std::numeric_limits<int32_t>::min() ||
                                    value > std::numeric_limits<int32_t>::max()))
        return HOST_BAD_ARGUMENT;
    uint8_t* cell = currentCell(c);
    if (!cell) return HOST_NO_MEMORY;
    if (c->head.type == COL_INT) {
        const auto v = static_cast<int32_t>(value);
        std::memcpy(cell, &v, sizeof v);
    } else {
        // A double holds whole numbers exactly up to 2^53; larger ones are rounded to the nearest
        // double.
        const auto v = static_cast<double>(value);
        std::memcpy(cell, &v, sizeof v);
    }
    return 0;
}

Status storeDouble(HostColumn* c, double value)
{
    if (c->head.type == COL_TEXT) {
        // A number never loses its exponent to the cut at the cell's width: a text too
        // wide is written again with fewer significant digits.
        std::string text = numberText(value);
        if (text.size() > c->head.width) text = formatCompactNumber(value, static_cast<int>(c->head.width));
        return storeText(c, widen(text));
    }
    if (c->head.type == COL_INT) {
        // An integer cell has no pattern for a missing value, so missing, infinite and fractional
        // values are all refused: 3.0 is stored as 3, 3.5 is an error. The range test also has to
        // come before the cast to an integer, which is undefined for values that do not fit.
        if (engIsMissing(value) || !std::isfinite(value) || value != std::trunc(value) ||
            value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
            return HOST_BAD_ARGUMENT;
        return storeInteger(c, static_cast<int64_t>(value));
    }
    uint8_t* cell = currentCell(c);
    if (!cell) return HOST_NO_MEMORY;
    std::memcpy(cell, &value, sizeof value);
    return 0;
}

Status columnSetValues(TableColumn* column, const void* values, int64_t count)
{
    // Takes exactly one value, which must have the column's own type: 4 bytes for an integer
    // column, 8 for a double. Text columns are refused here and are filled through the other
    // setters. The value is copied bytewise, so the pointer need not be aligned.
    if (!column || !values || count != 1) return HOST_BAD_ARGUMENT;
    HostColumn* c = self(column);
    if (c->head.type == COL_INT) {
        int32_t v;
        std::memcpy(&v, values, sizeof v);
        return storeInteger(c, v);
    }
    if (c->head.type == COL_DOUBLE) {
        double v;
        std::memcpy(&v, values, sizeof v);
        return storeDouble(c, v);
    }
    return HOST_BAD_ARGUMENT;
}

Status columnSetBytes(TableColumn* column, const char* text, int64_t length)
{
    // The length counts bytes, and no terminating zero is needed. Null with length 0 is allowed
    // and fills the cell with blanks.
    if (!column || length < 0 || (!text && length > 0)) return HOST_BAD_ARGUMENT;
    return storeText(self(column), widen(std::string(text ? text : "", static_cast<size_t>(length))));
}

Status columnSetText(TableColumn* column, const char16_t* text, int64_t length)
{
    // As in columnSetBytes, except that the length counts UTF-16 units, not bytes.
    if (!column || length < 0 || (!text && length > 0)) return HOST_BAD_ARGUMENT;
    return storeText(self(column), std::u16string_view(text ? text : u"", static_cast<size_t>(length)));
}

Status columnSetTyped(TableColumn* column, uint32_t kind, const void* value)
{
    if (!column || !value) return HOST_BAD_ARGUMENT;
    HostColumn* c = self(column);
    // The kind describes the value passed in, not the column; the store functions convert between
    // the two. A CELL_INT32 of 7 becomes "7" in a text column and 7.0 in a double column.
    switch (kind) {
        case CELL_INT32: {
            int32_t v;
            std::memcpy(&v, value, sizeof v);
            return storeInteger(c, v);
        }
        case CELL_INT64:
        case CELL_COUNT64: {
            int64_t v;
            std::memcpy(&v, value, sizeof v);
            return storeInteger(c, v);
        }
        case CELL_DOUBLE: {
            double v;
            std::memcpy(&v, value, sizeof v);
            return storeDouble(c, v);
        }
        // Here value is the text itself, not a pointer to it, and must end in a zero unit. A
        // number column refuses it.
        case CELL_TEXT: return storeText(c, terminated(static_cast<const char16_t*>(value)));
        default: return HOST_BAD_ARGUMENT;
    }
}

// One set of functions serves all columns, whose heads point to it. Entries that are not assigned
// stay zero.
ColumnOps g_columnOps = [] {
    ColumnOps ops{};
    ops.setValues = columnSetValues;
    ops.setBytes = columnSetBytes;
    ops.setText = columnSetText;
    ops.setTyped = columnSetTyped;
    return ops;
}();

// ---------------------------------------------------------------------------
// Tables.

uint8_t* committedRow(const HostTable* t, int64_t index)
{
    // The index counts from 0, and its chunk must exist already. With 256 rows to a chunk, index
    // 600 is slot 88 of chunk 2; with 3 words per row it starts 88 * 3 * 8 = 2112 bytes into that
    // chunk.
    return reinterpret_cast<uint8_t*>(t->chunks[static_cast<size_t>(index / ROWS_PER_CHUNK)].get()) +
           static_cast<size_t>(index % ROWS_PER_CHUNK) * t->rowWords * 8;
}

Status tableQuery(Table* table, int32_t code, void* out, uint64_t)
{
    if (!table) return HOST_NULL_OBJECT;
    if (code != TABLE_QUERY_DISPOSITION || !out) return HOST_BAD_ARGUMENT;
    std::memcpy(out, &self(table)->disposition, sizeof(uint32_t));
    return 0;
}

// The natural width of a cell of the type (0 for text), or -1 for an unknown type.
int64_t naturalWidth(uint32_t type)
{
    switch (type) {
        case COL_INT: return INT_CELL_BYTES;
        case COL_DOUBLE: return DOUBLE_CELL_BYTES;
        case COL_TEXT: return 0;
        default: return -1;
    }
}

TableColumn* tableAddColumn(Table* table, const ColumnSpec* spec, uint64_t)
{
    // A column needs a name in at least one of the two encodings. All refusals come before the
    // table is changed, so after null it still has its former columns and layout.
    if (!table || !spec || (!spec->name && !spec->byteName)) return nullptr;
    HostTable* t = self(table);
    if (t->current) return nullptr;  // the row layout is fixed once rows begin
    const int64_t natural = naturalWidth(spec->type);
    if (natural < 0) return nullptr;
    int64_t width = spec->width;
    if (spec->type == COL_TEXT) {
        if (width < 0 || width > MAX_TEXT_WIDTH) return nullptr;
    } else {
        // For a number, width 0 stands for the natural width, and any other width must equal it.
        if (width != 0 && width != natural) return nullptr;
        width = natural;
    }
    auto c = std::unique_ptr<HostColumn>(new (std::nothrow) HostColumn);
    if (!c) return nullptr;
    c->head = TableColumn{};
    c->table = t;
    c->name = spec->name ? std::u16string(spec->name) : widen(spec->byteName);
    // The UTF-16 label wins over the byte label. With neither, the label stays empty and
    // tableHeaders shows the name instead.
    c->label = spec->label || !spec->byteLabel ? std::u16string(terminated(spec->label)) : widen(spec->byteLabel);
    c->variableColumn = spec->variableColumn != 0;
    c->hasValue = spec->columnValue != nullptr;
    if (spec->columnValue) c->value = *spec->columnValue;
    const uint64_t align = spec->type == COL_TEXT ? 1 : static_cast<uint64_t>(natural);
    // Rounds the end of the last cell up to a multiple of the alignment. After 13 bytes, a double
    // goes to (13 + 7) / 8 * 8 = 16 and the layout then ends at 24, while a text starts right at
    // 13.
    const uint64_t offset = (t->layoutBytes + align - 1) / align * align;
    c->head.type = spec->type;
    c->head.width = static_cast<uint64_t>(width);
    c->head.cellOffset = offset;
    c->head.inRowBuffer = 1;
    c->head.ops = &g_columnOps;
    t->layoutBytes = offset + static_cast<uint64_t>(width);
    // The heads form a linked list in the same order as the vector. The link has to be set before
    // push_back, while back() is still the previous column.
    if (t->columns.empty()) t->head.firstColumn = &c->head;
    else t->columns.back()->head.next = &c->head;
    t->columns.push_back(std::move(c));
    return &t->columns.back()->head;
}

Status tableCommitRow(Table* table)
{
    if (!table) return HOST_NULL_OBJECT;
    HostTable* t = self(table);
    if (!beginRows(t)) return HOST_BAD_ARGUMENT;
    // The row count stops at the largest 32-bit integer; one more row is refused and the current
    // row is kept.
    if (t->head.rowCount == std::numeric_limits<int32_t>::max()) return HOST_NOT_AVAILABLE;
    const int64_t index = t->head.rowCount;
    // Rows are added one at a time, so a new chunk is due just when the index reaches the end of
    // the existing ones: with one chunk, index 255 gives 0 and still fits, index 256 gives 1 and
    // needs the second.
    if (static_cast<size_t>(index / ROWS_PER_CHUNK) == t->chunks.size()) {
        std::unique_ptr<uint64_t[]> chunk(new (std::nothrow) uint64_t[t->rowWords * ROWS_PER_CHUNK]);
        // The current row and the count are untouched at this point, so the commit can be tried
        // again.
        if (!chunk) return HOST_NO_MEMORY;
        t->chunks.push_back(std::move(chunk));
    }
    auto* current = reinterpret_cast<uint8_t*>(t->current.get());
    // A new chunk is not initialized; its slots get their content here. Readers must therefore
    // stay below rowCount, which is raised only after the copy.
    std::memcpy(committedRow(t, index), current, t->rowWords * 8);
    ++t->head.rowCount;
    // A cell that is not set in the next row then reads as empty instead of repeating the value of
    // this one.
    emptyCells(t, current);
    return 0;
}

void* tableRowBuffer(Table* table)
{
    // Gives the caller the current row for direct writing and fixes the layout if no row was
    // begun. The address stays the same across commits, but each commit resets the content. Text
    // written this way does not count towards usedWidth.
    if (!table || !beginRows(self(table))) return nullptr;
    return self(table)->current.get();
}

Status tableAddNote(Table* table, const char16_t* text, int64_t length)
{
    if (!table) return HOST_NULL_OBJECT;
    if (length < 0 || (!text && length > 0)) return HOST_BAD_ARGUMENT;
    // The note is copied, so the caller may drop its text afterwards. Null with length 0 adds an
    // empty note.
    self(table)->notes.emplace_back(text ? text : u"", static_cast<size_t>(length));
    return 0;
}

void* tableRowAt(Table* table, int64_t row, uint64_t)
{
    // Rows count from 1 here, unlike in committedRow. Only committed rows can be reached, not the
    // current one nor those of an attached handle. The pointer is good until the table is deleted.
    if (!table || row < 1 || row > table->rowCount) return nullptr;
    return committedRow(self(table), row - 1);
}

Status tableAttachRowStore(Table* table, RecordHandle* handle)
{
    if (!table) return HOST_NULL_OBJECT;
    // Only the pointer is kept; the rows are read later by forEachAttachedRow. A second call
    // replaces the first handle, and null detaches it.
    self(table)->attached = handle;
    return 0;
}

TableOps g_tableOps = [] {
    TableOps ops{};
    ops.query = tableQuery;
    ops.addColumn = tableAddColumn;
    ops.commitRow = tableCommitRow;
    ops.rowBuffer = tableRowBuffer;
    ops.addNote = tableAddNote;
    ops.rowAt = tableRowAt;
    ops.attachRowStore = tableAttachRowStore;
    return ops;
}();

// Tables are freed only through this function, so that each noteCreated in setCreateTable is
// matched by one noteReleased.
void deleteTable(HostTable* t)
{
    delete t;
    noteReleased(ObjectKind::Table);
}

// ---------------------------------------------------------------------------
// Table sets.

void deleteTables(HostTableSet* s)
{
    for (HostTable* t : s->tables) deleteTable(t);
    s->tables.clear();
}

Status setDestroy(TableSet** set)
{
    if (!set || !*set) return HOST_NULL_OBJECT;
    HostTableSet* s = self(*set);
    // The tables must go first, since deleting the set would drop only its plain pointers to them.
    // All table, column and row pointers obtained from the set end with it.
    deleteTables(s);
    delete s;
    noteReleased(ObjectKind::TableSet);
    *set = nullptr;
    return 0;
}

Status setClearTables(TableSet* set, uint32_t, uint8_t, uint64_t)
{
    if (!set) return HOST_NULL_OBJECT;
    // The set itself remains and can take new tables; pointers to the old ones are no longer
    // valid.
    deleteTables(self(set));
    return 0;
}

Table* setFindTable(TableSet* set, const char16_t* name, int64_t length, int32_t occurrence)
{
    if (!set || !name || length < 0 || occurrence < 0) return nullptr;
    // Length 0 means that the name ends in a zero unit, so an empty name has to be passed as an
    // empty terminated text.
    const std::u16string_view wanted =
        length == 0 ? std::u16string_view(name) : std::u16string_view(name, static_cast<size_t>(length));
    for (HostTable* t : self(set)->tables) {
        if (t->name != wanted) continue;
        // The occurrence counts from 0 among tables of the same name. With 1, the first match only
        // lowers it to 0 and the second match is returned.
        if (occurrence-- == 0) return &t->head;
    }
    return nullptr;
}

Table* setCreateTable(TableSet* set, const TableSpec* spec, uint64_t)
{
    if (!set || !spec) return nullptr;
    if ((spec->nameLength > 0 && !spec->name) || (spec->titleLength > 0 && !spec->title)) return nullptr;
    // An injected failure looks to the caller like lack of memory: null is returned, and neither
    // the set nor the object count has changed.
    if (injectedCreationFailure(ObjectKind::Table)) return nullptr;
    auto* t = new (std::nothrow) HostTable;
    if (!t) return nullptr;
    t->head = Table{};
    t->head.tableTemplate = spec->tableTemplate;
    t->head.instance = spec->instance;
    t->head.ops = &g_tableOps;
    t->set = self(set);
    // Length 0 leaves the name empty even if a pointer is given; unlike in setFindTable, no
    // terminator is looked for.
    if (spec->nameLength > 0) t->name.assign(spec->name, static_cast<size_t>(spec->nameLength));
    if (spec->titleLength > 0) t->title.assign(spec->title, static_cast<size_t>(spec->titleLength));
    t->kind = spec->kind;
    t->variant = spec->variant;
    // Decides for the table's whole life how text cells are encoded: UTF-16 units when timingTable
    // is not zero, narrowed bytes otherwise. Writing and reading both follow this flag.
    t->utf16Text = spec->timingTable != 0;
    self(set)->tables.push_back(t);
    noteCreated(ObjectKind::Table);
    return &t->head;
}

Status setReleaseTable(TableSet* set, uint64_t, uint64_t, Table** table)
{
    if (!set || !table || !*table) return HOST_NULL_OBJECT;
    auto& tables = self(set)->tables;
    // The search compares pointers only, so a table of another set, or one already released, is
    // refused without being read.
    const auto it = std::find(tables.begin(), tables.end(), self(*table));
    if (it == tables.end()) return HOST_BAD_ARGUMENT;
    // Taken out of the list before it is deleted, or deleteTables would later free it a second
    // time.
    tables.erase(it);
    deleteTable(self(*table));
    *table = nullptr;
    return 0;
}

TableSetOps g_setOps = [] {
    TableSetOps ops{};
    ops.destroy = setDestroy;
    ops.clearTables = setClearTables;
    ops.findTable = setFindTable;
    ops.createTable = setCreateTable;
    ops.releaseTable = setReleaseTable;
    return ops;
}();

// ---------------------------------------------------------------------------
// Display.

std::string cellText(const HostTable* t, const HostColumn* c, const uint8_t* row)
{
    const uint8_t* cell = row + c->head.cellOffset;
    switch (c->head.type) {
        case COL_INT: {
            int32_t v;
            std::memcpy(&v, cell, sizeof v);
            return std::to_string(v);
        }
        case COL_DOUBLE: {
            double v;
            std::memcpy(&v, cell, sizeof v);
            return numberText(v);
        }
        default: break;
    }
    std::string text;
    if (t->utf16Text) {
        // Halving drops an odd last byte, which blankText filled as padding.
        std::u16string units(c->head.width / 2, u'\0');
        std::memcpy(units.data(), cell, units.size() * 2);
        text = narrow(units);
    } else {
        text.assign(reinterpret_cast<const char*>(cell), c->head.width);
    }
    // Without a zero byte find returns npos, the largest size, and min then keeps the text whole.
    text.resize(std::min(text.size(), text.find('\0')));
    // Removes the padding, and with it any blanks the text itself ended in. For a cell of blanks
    // only, npos + 1 wraps to 0 and the text becomes empty.
    text.erase(text.find_last_not_of(' ') + 1);
    return text;
}

// A cell's value: numbers as they are stored (infinities included), missing values and
// NaN as missing, text as displayed.
TableCell cellValue(const HostTable* t, const HostColumn* c, const uint8_t* row)
{
    const uint8_t* cell = row + c->head.cellOffset;
    TableCell out;
    if (c->head.type == COL_INT) {
        int32_t v;
        std::memcpy(&v, cell, sizeof v);
        out.kind = TableCell::Kind::Number;
        out.number = v;
    } else if (c->head.type == COL_DOUBLE) {
        double v;
        std::memcpy(&v, cell, sizeof v);
        out.kind = engIsMissing(v) || std::isnan(v) ? TableCell::Kind::Missing : TableCell::Kind::Number;
        // The stored bits are kept for a missing value too, so a caller can still tell one kind of
        // missing from another.
        out.number = v;
        out.text = numberText(v);
    } else {
        out.kind = TableCell::Kind::Text;
        out.text = cellText(t, c, row);
    }
    return out;
}

std::vector<std::string> rowCells(const HostTable* t, const uint8_t* row, uint64_t rowBytes)
{
    std::vector<std::string> cells;
    // Rows from an attached handle may be shorter than the table's layout. A cell that does not
    // fit whole is given as empty text, so the list still has one entry per column: with rows of
    // 16 bytes, a double at offset 16 would end at 24 and is not read.
    for (const auto& c : t->columns)
        cells.push_back(c->head.cellOffset + cellBytes(c.get()) <= rowBytes ? cellText(t, c.get(), row) : "");
    return cells;
}

// Characters of UTF-8 text, for alignment.
size_t displayWidth(const std::string& text)
{
    // Counts the bytes that do not continue a character, that is, all but those of the form
    // 10xxxxxx. A letter stored in two bytes thus counts once.
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char ch) { return (static_cast<uint8_t>(ch) & 0xC0) != 0x80; }));
}

std::string alignedLine(const std::vector<std::string>& cells, const std::vector<size_t>& widths,
                        const std::vector<bool>& right)
{
    std::string line;
    for (size_t j = 0; j < cells.size(); ++j) {
        // Each width must be at least that of its cell, or the unsigned subtraction wraps;
        // formatTable ensures this by taking the largest width over the header and all rows.
        const std::string pad(widths[j] - displayWidth(cells[j]), ' ');
        if (j > 0) line += "  ";
        line += right[j] ? pad + cells[j] : cells[j] + pad;
    }
    // Padding after the last cell is dropped, and a line of blanks only becomes empty.
    line.erase(line.find_last_not_of(' ') + 1);
    return line + "\n";
}

// A label whose first character is ';' is split into lines at each ';'; text output
// shows it on one line, its parts separated by blanks.
std::string headerOnOneLine(const std::string& label)
{
    if (label.empty() || label[0] != ';') return label;
    std::string out;
    // ";Std;Error" becomes "Std Error": the first character only announces the split and is
    // skipped.
    for (size_t i = 1; i < label.size(); ++i) out += label[i] == ';' ? ' ' : label[i];
    return out;
}

// The columns a template prints in text. The observation counts carry their totals in
// every row for programs reading the table; printed, the rows' own N says it all.
bool printedInText(const HostTable* t, size_t column)
{
    // Affects formatTable only; tableCells and tableValues return the columns of every template in
    // full.
    if (t->head.tableTemplate != TPL_NOBS) return true;
    const std::u16string& name = t->columns[column]->name;
    return name == u"Label" || name == u"N";
}

}  // namespace

TableSet* tableSetCreate(ExtensionHeader*, const TableSetSpec* spec, Journal*)
{
    if (injectedCreationFailure(ObjectKind::TableSet)) return nullptr;
    auto* s = new (std::nothrow) HostTableSet;
    if (!s) return nullptr;
    s->head = TableSet{};
    s->head.ops = &g_setOps;
    // Without a spec the set is still made, with an empty locale name, no instance and encoding
    // number 0.
    if (spec) {
        s->localeName = std::u16string(terminated(spec->localeName));
        s->instance = spec->instance;
        s->encodingNumber = spec->encodingNumber;
    }
    noteCreated(ObjectKind::TableSet);
    return &s->head;
}

void forEachAttachedRow(Table* table, const std::function<void(const uint8_t* row, uint64_t rowBytes)>& visit)
{
    RecordHandle* h = table ? self(table)->attached : nullptr;
    // A table without a handle, or with one that lacks the functions needed here, simply has no
    // attached rows; the caller sees no error.
    if (!h || !h->ops || !h->ops->queryHandle || !h->ops->readBlock) return;
    int64_t width = 0;
    if (h->ops->queryHandle(h, STORE_QUERY_ROW_WIDTH, &width, 0) != 0 || width <= 0) return;
    int64_t read = 0;
    // Reading starts at 0 and passes on the number of rows read so far. It ends when a block has
    // no rows or the call returns a negative number, so a failure halfway looks like the end of
    // the data.
    for (int64_t n; (n = h->ops->readBlock(h, read)) > 0; read += n) {
        int64_t buffer = 0;
        // The buffer is asked for again after each block rather than assumed to stay in place. For
        // that reason visit should not keep the row pointer beyond its call.
        if (h->ops->queryHandle(h, STORE_QUERY_BUFFER, &buffer, 0) != 0 || buffer == 0) return;
        const auto* block = reinterpret_cast<const uint8_t*>(buffer);
        for (int64_t i = 0; i < n; ++i) visit(block + i * width, static_cast<uint64_t>(width));
    }
}

std::u16string columnName(TableColumn* column) { return column ? self(column)->name : std::u16string(); }

std::u16string tableName(Table* table) { return table ? self(table)->name : std::u16string(); }
std::u16string tableTitle(Table* table) { return table ? self(table)->title : std::u16string(); }

std::vector<std::u16string> tableNotes(Table* table)
{
    return table ? self(table)->notes : std::vector<std::u16string>();
}

void setTableDisposition(Table* table, uint32_t disposition)
{
    if (table) self(table)->disposition = disposition;
}

std::vector<std::string> tableHeaders(Table* table)
{
    std::vector<std::string> headers;
    if (!table) return headers;
    // Gives one header per column in the order of addition, so the positions match those in
    // tableCells.
    for (const auto& c : self(table)->columns) headers.push_back(narrow(c->label.empty() ? c->name : c->label));
    return headers;
}

std::vector<std::vector<std::string>> tableCells(Table* table)
{
    std::vector<std::vector<std::string>> rows;
    if (!table) return rows;
    const HostTable* t = self(table);
    // Committed rows come first, then the attached ones. A current row that was not committed does
    // not appear. Both sorts are read with the same column layout, so an attached handle must
    // supply rows laid out like the table's own.
    for (int64_t i = 0; i < t->head.rowCount; ++i) rows.push_back(rowCells(t, committedRow(t, i), t->rowWords * 8));
    forEachAttachedRow(table, [&](const uint8_t* row, uint64_t rowBytes) { rows.push_back(rowCells(t, row, rowBytes)); });
    return rows;
}

std::vector<std::string> tableColumnNames(Table* table)
{
    std::vector<std::string> names;
    if (!table) return names;
    for (const auto& c : self(table)->columns) names.push_back(narrow(c->name));
    return names;
}

std::vector<std::vector<TableCell>> tableValues(Table* table)
{
    std::vector<std::vector<TableCell>> rows;
    if (!table) return rows;
    const HostTable* t = self(table);
    // Shared by both kinds of rows. A cell that lies beyond the end of the row becomes a default
    // TableCell, which keeps the positions in line with the columns.
    auto values = [t](const uint8_t* row, uint64_t rowBytes) {
        std::vector<TableCell> cells;
        for (const auto& c : t->columns)
            cells.push_back(c->head.cellOffset + cellBytes(c.get()) <= rowBytes ? cellValue(t, c.get(), row)
                                                                                 : TableCell{});
        return cells;
    };
    for (int64_t i = 0; i < t->head.rowCount; ++i) rows.push_back(values(committedRow(t, i), t->rowWords * 8));
    forEachAttachedRow(table, [&](const uint8_t* row, uint64_t rowBytes) { rows.push_back(values(row, rowBytes)); });
    return rows;
}

std::string formatTable(Table* table)
{
    if (!table) return std::string();
    const HostTable* t = self(table);
    std::string out = narrow(t->title.empty() ? t->name : t->title) + "\n";
    const std::vector<std::string> allHeaders = tableHeaders(table);
    // Holds the table positions of the columns to be printed. After pick, headers and rows are
    // indexed by printed position, and shown[j] leads back to the table's column.
    std::vector<size_t> shown;
    for (size_t j = 0; j < allHeaders.size(); ++j)
        if (printedInText(t, j)) shown.push_back(j);
    // With no column to print, the rows are not read at all, and the title is followed directly by
    // any notes.
    if (!shown.empty()) {
        const auto allRows = tableCells(table);
        auto pick = [&shown](const std::vector<std::string>& cells) {
            std::vector<std::string> picked;
            for (size_t j : shown) picked.push_back(cells[j]);
            return picked;
        };
        std::vector<std::string> headers = pick(allHeaders);
        // Must come before the widths are measured, since it can shorten the header.
        for (std::string& h : headers) h = headerOnOneLine(h);
        std::vector<std::vector<std::string>> rows;
        for (const auto& row : allRows) rows.push_back(pick(row));
        std::vector<size_t> widths;
        std::vector<bool> right;
        for (size_t j = 0; j < headers.size(); ++j) {
            size_t w = displayWidth(headers[j]);
            for (const auto& row : rows) w = std::max(w, displayWidth(row[j]));
            widths.push_back(w);
            // Numbers are set to the right and text to the left; the header follows its column.
            right.push_back(t->columns[shown[j]]->head.type != COL_TEXT);
        }
        out += '\n';
        out += alignedLine(headers, widths, right);
        for (const auto& row : rows) out += alignedLine(row, widths, right);
    }
    if (!t->notes.empty()) {
        out += "\n";
        for (const auto& note : t->notes) out += narrow(note) + "\n";
    }
    return out;
}

void printTable(Table* table, std::FILE* stream) { std::fputs(formatTable(table).c_str(), stream); }

}  // namespace mh
