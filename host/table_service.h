// The table service "quellant": table sets, tables with typed columns, committed rows,
// notes and attached row stores. The engine builds its output tables through it and
// hands them to the client.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/extension.h"
#include "host/record_store.h"

struct EngineInstance;
struct TableSet;
struct Table;
struct TableColumn;

// ---------------------------------------------------------------------------
// Values.

enum ColumnType : uint32_t {
    COL_INT = 0,     // 32-bit signed integer, 4 bytes
    COL_DOUBLE = 3,  // double, 8 bytes
    COL_TEXT = 4,    // `width` bytes of text
};

// The kind of value handed to `setTyped`.
enum CellKind : uint32_t {
    CELL_INT32 = 0,
    CELL_INT64 = 1,
    CELL_COUNT64 = 2,
    CELL_DOUBLE = 3,
    CELL_TEXT = 5,  // NUL-terminated UTF-16
};

// The answer of the client's deliverTable, or of the table itself (query code 4).
enum TableDisposition : uint32_t {
    TABLE_DISP_DEFAULT = 0,  // ask the table
    TABLE_DISP_RELEASE = 1,
    TABLE_DISP_KEEP = 3,
    TABLE_DISP_STOP = 4,     // release it and build no further tables
};

enum TableQuery : int32_t {
    TABLE_QUERY_DISPOSITION = 4,  // u32 TableDisposition
};

// The template index that tells the host how to lay out a table.
enum TableTemplate : uint32_t {
    TPL_NONE = 0,
    TPL_MINF = 1,
    TPL_OPT = 2,
    TPL_BINF = 3,
    TPL_CLAS = 4,
    TPL_FIT = 5,
    TPL_NOBS = 6,
    TPL_PARM = 7,
    TPL_PARMMAP = 8,
    TPL_COV = 9,
    TPL_COVI = 10,
    TPL_CORR = 11,
    TPL_POSTCOV = 12,
    TPL_POSTCOVI = 13,
    TPL_POSTCORR = 14,
    TPL_HESS = 15,
    TPL_PRIOR = 16,
    TPL_POSTSUM = 17,
    TPL_POSTINT = 18,
    TPL_ACORR = 19,
    TPL_ESS = 20,
    TPL_MCERROR = 21,
    TPL_GEWEKE = 22,
    TPL_RAFTERY = 23,
    TPL_HEIDEL = 24,
    TPL_RESP = 25,
    TPL_CHECK_PREGRADIENT = 26,
    TPL_CHECK_POSTGRADIENT = 27,
    TPL_CINF = 28,
    TPL_CDESC = 29,
    TPL_CEVAL = 30,
    TPL_CONV = 31,
    TPL_PROB = 32,
    TPL_POST_SAMPLE = 33,
    TPL_TIME = 34,
    TPL_CONSTR = 35,
    TPL_CHECK_PREHESSIAN = 36,
    TPL_CHECK_POSTHESSIAN = 37,
    TPL_CREXT = 38,
    TPL_RANDOMSTARTCONV = 39,
    TPL_RANDOMSTARTINFO = 40,
    TPL_PARMMAPRS = 41,
};

// ---------------------------------------------------------------------------
// Creation records (zero but for the fields named).

// Given to createTableSet: 40 bytes.
struct TableSetSpec {
    uint32_t kind;                  // 1 (0 from the posterior-sample builder)
    uint32_t reserved4;
    const char16_t* localeName;     // NUL-terminated, or null
    uint32_t one;                   // 1
    uint32_t reserved20;
    EngineInstance* instance;
    uint32_t encodingNumber;
    uint32_t reserved36;
};
static_assert(sizeof(TableSetSpec) == 40);
static_assert(offsetof(TableSetSpec, localeName) == 0x08);
static_assert(offsetof(TableSetSpec, one) == 0x10);
static_assert(offsetof(TableSetSpec, instance) == 0x18);
static_assert(offsetof(TableSetSpec, encodingNumber) == 0x20);

// Given to createTable: 80 bytes.
struct TableSpec {
    uint32_t kind;               // 0 (1 for the posterior sample)
    uint32_t reserved4;
    uint64_t nameLength;         // UTF-16 units, 0 without a name
    uint64_t titleLength;        // UTF-16 units, 0 without a title
    const char16_t* name;
    const char16_t* title;
    uint32_t tableTemplate;      // TableTemplate
    uint32_t reserved2C;
    uint64_t reserved30;
    uint8_t timingTable;         // 1: the table's text cells hold UTF-16 (see below)
    uint8_t reserved39[3];
    uint32_t variant;            // 1 (3 for the posterior sample)
    EngineInstance* instance;    // becomes the table's owner
    uint64_t reserved48;
};
static_assert(sizeof(TableSpec) == 80);
static_assert(offsetof(TableSpec, nameLength) == 0x08);
static_assert(offsetof(TableSpec, titleLength) == 0x10);
static_assert(offsetof(TableSpec, name) == 0x18);
static_assert(offsetof(TableSpec, title) == 0x20);
static_assert(offsetof(TableSpec, tableTemplate) == 0x28);
static_assert(offsetof(TableSpec, timingTable) == 0x38);
static_assert(offsetof(TableSpec, variant) == 0x3C);
static_assert(offsetof(TableSpec, instance) == 0x40);

// Given to addColumn: 72 bytes. The texts are copied.
struct ColumnSpec {
    const char16_t* name;        // NUL-terminated UTF-16, or null when byteName is used
    const char* byteName;        // NUL-terminated 8-bit name, used when name is null
    const char16_t* label;       // NUL-terminated UTF-16 label, or null
    const char* byteLabel;       // NUL-terminated 8-bit label, used when label is null
    uint32_t type;               // ColumnType
    uint32_t reserved24;
    int64_t width;               // 4 for COL_INT, 8 for COL_DOUBLE, bytes for COL_TEXT
    uint64_t reserved30;
    uint8_t variableColumn;      // 1: the column shows the values of a data variable
    uint8_t reserved39[7];
    const double* columnValue;   // a double that qualifies the column, or null
};
static_assert(sizeof(ColumnSpec) == 72);
static_assert(offsetof(ColumnSpec, byteName) == 0x08);
static_assert(offsetof(ColumnSpec, label) == 0x10);
static_assert(offsetof(ColumnSpec, byteLabel) == 0x18);
static_assert(offsetof(ColumnSpec, type) == 0x20);
static_assert(offsetof(ColumnSpec, width) == 0x28);
static_assert(offsetof(ColumnSpec, variableColumn) == 0x38);
static_assert(offsetof(ColumnSpec, columnValue) == 0x40);

// ---------------------------------------------------------------------------
// Columns.
//
// Every cell lives in the row buffer, at the column's `cellOffset`: a COL_INT cell
// holds an int32 (4-byte aligned), a COL_DOUBLE cell a double (8-byte aligned;
// consecutive double columns lie side by side), a COL_TEXT cell `width` bytes of
// text, blank-padded: UTF-8 in an ordinary table, UTF-16 units (width / 2 of them)
// in a table created with `timingTable` set.
//
// Setters, on the current row:
// - `setValues`(column, value, 1): one int32 (COL_INT) or one double (COL_DOUBLE).
// - `setBytes`(column, 8-bit text, length) and `setText`(column, UTF-16 text,
//   length in units) into a COL_TEXT cell; the text is cut to the cell's width (at
//   a character boundary) and the rest of the cell is blanked.
// - `setTyped`(column, CellKind, value): a value of any kind: numbers into a text
//   cell are written as text; integers into a double cell as doubles; a double into
//   an integer cell must be integral and in range.
// A setter that cannot store its value changes nothing and returns
// HOST_BAD_ARGUMENT. Text setters raise `usedWidth` to the bytes they stored; a
// caller that writes a text cell itself may raise it too.
struct ColumnOps {
    Status (*setValues)(TableColumn* column, const void* values, int64_t count);
    Status (*setBytes)(TableColumn* column, const char* text, int64_t length);
    Status (*setText)(TableColumn* column, const char16_t* text, int64_t length);
    Status (*setTyped)(TableColumn* column, uint32_t kind, const void* value);
};
VARNIX_SLOT(ColumnOps, setValues, 0);
VARNIX_SLOT(ColumnOps, setBytes, 1);
VARNIX_SLOT(ColumnOps, setText, 2);
VARNIX_SLOT(ColumnOps, setTyped, 3);

// Bits of a column's `flags`, left to the engine.
enum ColumnFlag : uint32_t {
    COLUMN_NOT_PARAMETER = 0x2,  // the posterior statistics leave the column out
};

struct TableColumn {
    uint8_t reserved0[0x28];
    uint32_t flags;         // at 0x28: ColumnFlag bits, 0 when the column is added
    uint32_t type;          // at 0x2C: ColumnType
    uint64_t width;         // at 0x30: bytes of the cell (characters for text)
    int64_t usedWidth;      // at 0x38: the longest text stored in the column, in bytes
    uint64_t reserved40;
    uint64_t cellOffset;    // at 0x48: the cell's offset in the row buffer
    uint8_t inRowBuffer;    // at 0x50: 1, every cell lives in the row buffer
    uint8_t reserved51[7];
    uint64_t reserved58[2];
    ColumnOps* ops;         // at 0x68
    TableColumn* next;      // at 0x70: null after the last
};
static_assert(offsetof(TableColumn, flags) == 0x28);
static_assert(offsetof(TableColumn, type) == 0x2C);
static_assert(offsetof(TableColumn, width) == 0x30);
static_assert(offsetof(TableColumn, usedWidth) == 0x38);
static_assert(offsetof(TableColumn, cellOffset) == 0x48);
static_assert(offsetof(TableColumn, inRowBuffer) == 0x50);
static_assert(offsetof(TableColumn, ops) == 0x68);
static_assert(offsetof(TableColumn, next) == 0x70);

// ---------------------------------------------------------------------------
// Tables.
//
// - `query`(table, TABLE_QUERY_DISPOSITION, &u32, 0): the table's own disposition,
//   TABLE_DISP_DEFAULT unless the host set another; other codes HOST_BAD_ARGUMENT.
// - `addColumn`(table, spec, 0): appends a column; null for a missing name, an
//   unknown type, a width that does not fit the type, or once the row buffer has
//   been handed out (columns come before rows).
// - `rowBuffer`(table): the current row, at one address for the table's life; null
//   for a table without columns. A new current row holds empty cells: doubles the
//   missing value dot-underscore, integers 0, text blanks.
// - `commitRow`(table): appends a copy of the current row, raises `rowCount` by 1 and
//   empties the current row.
// - `rowAt`(table, n, 0): committed row n, counted from 1, so that right after
//   `commitRow` row `rowCount` is the row just committed; null outside 1..rowCount.
//   Committed rows keep their address while rows are added and may be written.
// - `addNote`(table, UTF-16 text, length in units): a note printed below the table.
// - `attachRowStore`(table, handle): the rows of a record handle (read through the
//   handle's own table) follow the committed rows, laid out like the row buffer;
//   the table does not own the handle, which must outlive it or be detached by
//   attaching null.
struct TableOps {
    Status (*query)(Table* table, int32_t code, void* out, uint64_t zero);
    TableColumn* (*addColumn)(Table* table, const ColumnSpec* spec, uint64_t zero);
    Status (*commitRow)(Table* table);
    void* (*rowBuffer)(Table* table);
    Status (*addNote)(Table* table, const char16_t* text, int64_t length);
    void* (*rowAt)(Table* table, int64_t row, uint64_t zero);
    Status (*attachRowStore)(Table* table, RecordHandle* handle);
};
VARNIX_SLOT(TableOps, query, 0);
VARNIX_SLOT(TableOps, addColumn, 1);
VARNIX_SLOT(TableOps, commitRow, 2);
VARNIX_SLOT(TableOps, rowBuffer, 3);
VARNIX_SLOT(TableOps, addNote, 4);
VARNIX_SLOT(TableOps, rowAt, 5);
VARNIX_SLOT(TableOps, attachRowStore, 6);

struct Table {
    uint8_t reserved0[0x30];
    uint32_t tableTemplate;     // at 0x30: TableTemplate given at creation
    uint32_t reserved34;
    int32_t rowCount;           // at 0x38: committed rows
    uint32_t reserved3C;
    TableColumn* firstColumn;   // at 0x40
    uint64_t reserved48;
    void* ownerModel;           // at 0x50: left to the engine
    EngineInstance* instance;   // at 0x58: the owner named in the TableSpec
    uint64_t reserved60;
    TableOps* ops;              // at 0x68
};
static_assert(offsetof(Table, tableTemplate) == 0x30);
static_assert(offsetof(Table, rowCount) == 0x38);
static_assert(offsetof(Table, firstColumn) == 0x40);
static_assert(offsetof(Table, ownerModel) == 0x50);
static_assert(offsetof(Table, instance) == 0x58);
static_assert(offsetof(Table, ops) == 0x68);

// ---------------------------------------------------------------------------
// Table sets.
//
// - `destroy`(&set): releases the set with all its tables and clears the pointer.
// - `clearTables`(set, run flags, byte, word): releases every table of the set; the
//   arguments are not read.
// - `findTable`(set, name, length, occurrence): the tables of that name (compared
//   unit by unit over `length` units; 0 means NUL-terminated) in the set, in the
//   order they were created; occurrence 0 is the first. Null when there is none.
// - `createTable`(set, spec, 0): a new table kept in the set, or null.
// - `releaseTable`(set, 0, 0, &table): releases the table and clears the pointer; a
//   table that is not in the set is left alone (HOST_BAD_ARGUMENT).
// A table released with its set or by clearTables must no longer be used, also by
// a client that kept it.
struct TableSetOps {
    void* reserved0;
    Status (*destroy)(TableSet** set);
    Status (*clearTables)(TableSet* set, uint32_t runFlags, uint8_t flag, uint64_t argument);
    Table* (*findTable)(TableSet* set, const char16_t* name, int64_t length, int32_t occurrence);
    Table* (*createTable)(TableSet* set, const TableSpec* spec, uint64_t zero);
    Status (*releaseTable)(TableSet* set, uint64_t zero1, uint64_t zero2, Table** table);
};
VARNIX_SLOT(TableSetOps, destroy, 1);
VARNIX_SLOT(TableSetOps, clearTables, 2);
VARNIX_SLOT(TableSetOps, findTable, 3);
VARNIX_SLOT(TableSetOps, createTable, 4);
VARNIX_SLOT(TableSetOps, releaseTable, 5);

struct TableSet {
    uint64_t reserved0;
    uint64_t reserved8;
    TableSetOps* ops;  // at 0x10
};
static_assert(offsetof(TableSet, ops) == 0x10);

// The table-service extension "quellant": an ExtensionHeader whose creator (slot 10,
// offset 0x50) makes a table set: (service, spec, instance journal) -> TableSet or null.
using TableServiceOps = ExtensionHeader;
using TableSetCreateFn = TableSet* (*)(ExtensionHeader* service, const TableSetSpec* spec, Journal* journal);
