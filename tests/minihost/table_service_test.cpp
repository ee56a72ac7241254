// The table service "quellant" as the engine's table builders use it: columns in
// order with their cells in one row buffer, cells set by the column setters and by
// direct writes, committed rows that stay at their address, notes, the table set's
// find and release, attached record handles, and the host's aligned text.
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "host/missing.h"
#include "host/table_service.h"
#include "tests/minihost/host_services.h"

namespace {

using hosttest::loadSibling;
using Tables = hosttest::HostServices;

// One loaded service and the table set made from it. The members are set in the order they are
// declared, so the service is loaded before the constructor body calls its creator. An object must
// not be copied: both copies would destroy the same set and release the same service.
struct Quellant {
    ExtensionHeader* service = loadSibling(u"quellant");
    TableSet* set = nullptr;

    // The service header holds its creator under a general type, so it is cast back to the table
    // set's signature before the call. spec{} zeroes the fields that are not named here.
    Quellant()
    {
        TableSetSpec spec{};
        spec.kind = 1;
        spec.localeName = u"en_US";
        spec.one = 1;
        spec.encodingNumber = mh::ENCODING_UTF8;
        set = reinterpret_cast<TableSetCreateFn>(service->creator)(service, &spec, nullptr);
    }
    ~Quellant()
    {
        // The set goes before the service that made it. A set whose creation gave null is skipped,
        // and the service is still released.
        if (set) set->ops->destroy(&set);
        service->release(service);
    }
    // Returns what the set returns, which is null when the creation is refused, so callers that
    // can meet a refusal check for it. Name and title travel with their lengths.
    Table* create(std::u16string_view name, std::u16string_view title = {}, uint32_t tpl = TPL_NONE,
                  bool timing = false)
    {
        TableSpec spec{};
        spec.name = name.data();
        spec.nameLength = name.size();
        // An empty view may still have a data pointer, so no title is passed explicitly as null
        // with length 0.
        spec.title = title.empty() ? nullptr : title.data();
        spec.titleLength = title.size();
        spec.tableTemplate = tpl;
        spec.timingTable = timing ? 1 : 0;
        spec.variant = 1;
        return set->ops->createTable(set, &spec, 0);
    }
};

// The width is in bytes, for text too. Returns null when the table refuses the column; without a
// label the header falls back to the name.
TableColumn* addColumn(Table* t, const char16_t* name, uint32_t type, int64_t width, const char16_t* label = nullptr)
{
    ColumnSpec spec{};
    spec.name = name;
    spec.label = label;
    spec.type = type;
    spec.width = width;
    return t->ops->addColumn(t, &spec, 0);
}

// Copies the cell's bytes out, so the row pointer needs no particular type or alignment. T must
// have the cell's size, int32_t for COL_INT and double for COL_DOUBLE, since nothing here checks
// it against the column.
template <typename T>
T cellValue(const void* row, const TableColumn* c)
{
    T value;
    std::memcpy(&value, static_cast<const uint8_t*>(row) + c->cellOffset, sizeof value);
    return value;
}

// Takes the whole cell, padding blanks included, so that comparing with it also checks the
// padding.
std::string textCell(const void* row, const TableColumn* c)
{
    return std::string(static_cast<const char*>(row) + c->cellOffset, c->width);
}

// Comparing bits separates values that == cannot: 0.0 equals -0.0, and a NaN does not even equal
// itself.
uint64_t bitsOf(double x) { return std::bit_cast<uint64_t>(x); }

// The text widths 13 and 5 are chosen to break alignment. Effect ends at byte 13 or later, so
// Estimate, on a multiple of 8, cannot begin before byte 16.
TEST_F(Tables, ColumnsComeInOrderWithAlignedCellsInTheRowBuffer)
{
    Quellant q;
    Table* t = q.create(u"ParameterEstimates", u"Parameter Estimates", TPL_PARM);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->tableTemplate, TPL_PARM);
    EXPECT_EQ(t->rowCount, 0);
    const struct {
        const char16_t* name;
        uint32_t type;
        int64_t width;
    } specs[] = {{u"Effect", COL_TEXT, 13}, {u"Estimate", COL_DOUBLE, 8}, {u"DF", COL_INT, 4},
                 {u"Lower", COL_DOUBLE, 8}, {u"Upper", COL_DOUBLE, 8},  {u"Label", COL_TEXT, 5},
                 {u"Count", COL_INT, 4},    {u"P1", COL_DOUBLE, 0}};
    std::vector<TableColumn*> columns;
    for (const auto& s : specs) columns.push_back(addColumn(t, s.name, s.type, s.width));
    TableColumn* c = t->firstColumn;
    uint64_t end = 0;
    // Walks the table's own list in step with the pointers addColumn returned. The null check
    // after the loop shows that the list ends with the last column added.
    for (size_t j = 0; j < columns.size(); ++j, c = c->next) {
        ASSERT_EQ(c, columns[j]);
        EXPECT_EQ(c->type, specs[j].type);
        // The expected size does not come from the given width for numbers: P1 asks for 0 and must
        // still get 8 bytes.
        const uint64_t bytes = specs[j].type == COL_TEXT ? specs[j].width : specs[j].type == COL_INT ? 4 : 8;
        EXPECT_EQ(c->width, bytes);
        EXPECT_EQ(c->inRowBuffer, 1);
        EXPECT_NE(c->ops, nullptr);
        EXPECT_GE(c->cellOffset, end);  // in order, never overlapping
        // For numbers the size is also the alignment. Text cells may start at any byte.
        if (specs[j].type != COL_TEXT) {
            EXPECT_EQ(c->cellOffset % bytes, 0u);
        }
        end = c->cellOffset + bytes;
    }
    EXPECT_EQ(c, nullptr);
    // The loop accepts gaps between cells; this line does not, for two doubles in a row.
    EXPECT_EQ(columns[4]->cellOffset, columns[3]->cellOffset + 8);  // doubles side by side
}

TEST_F(Tables, CellsSetBySettersAndDirectWritesAreCommitted)
{
    Quellant q;
    Table* t = q.create(u"FitStatistics", u"Fit Statistics", TPL_FIT);
    TableColumn* descr = addColumn(t, u"Descr", COL_TEXT, 10);
    TableColumn* value = addColumn(t, u"Value", COL_DOUBLE, 8);
    TableColumn* n = addColumn(t, u"N", COL_INT, 4);
    // Asked for after the last column, because a table takes no more columns once it has handed
    // out its row buffer. The pointer is then used for the whole test.
    void* buffer = t->ops->rowBuffer(t);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(bitsOf(cellValue<double>(buffer, value)), MISSING_UNDERSCORE_BITS);  // an empty row
    EXPECT_EQ(cellValue<int32_t>(buffer, n), 0);
    EXPECT_EQ(textCell(buffer, descr), std::string(10, ' '));

    const double v1 = 123.4567;
    const int32_t n1 = 5;
    EXPECT_EQ(descr->ops->setText(descr, u"-2 Log L", 8), 0u);
    EXPECT_EQ(value->ops->setValues(value, &v1, 1), 0u);
    EXPECT_EQ(n->ops->setValues(n, &n1, 1), 0u);
    EXPECT_EQ(t->ops->commitRow(t), 0u);
    EXPECT_EQ(t->rowCount, 1);
    // Rows count from 1, so rowCount right after a commit is the number of the newest row.
    const void* row1 = t->ops->rowAt(t, t->rowCount, 0);
    ASSERT_NE(row1, nullptr);
    // "-2 Log L" has 8 characters and the cell 10 bytes, which leaves two blanks.
    EXPECT_EQ(textCell(row1, descr), "-2 Log L  ");
    EXPECT_EQ(cellValue<double>(row1, value), v1);
    EXPECT_EQ(cellValue<int32_t>(row1, n), 5);
    EXPECT_EQ(t->ops->rowBuffer(t), buffer);  // one buffer for the table's life, emptied
    EXPECT_EQ(bitsOf(cellValue<double>(buffer, value)), MISSING_UNDERSCORE_BITS);

    const double direct = 130.25;
    const int64_t seven = 7;
    EXPECT_EQ(descr->ops->setBytes(descr, "AIC", 3), 0u);
    // A direct write needs no call to announce it: the commit takes whatever bytes the buffer
    // holds at that moment.
    std::memcpy(static_cast<uint8_t*>(buffer) + value->cellOffset, &direct, 8);
    // The 64-bit 7 has to be converted to the 4-byte cell; copying its 8 bytes would run past the
    // cell.
    EXPECT_EQ(n->ops->setTyped(n, CELL_INT64, &seven), 0u);
    t->ops->commitRow(t);
    const void* row2 = t->ops->rowAt(t, t->rowCount, 0);
    EXPECT_NE(row2, row1);
    EXPECT_EQ(cellValue<double>(row2, value), direct);
    EXPECT_EQ(cellValue<int32_t>(row2, n), 7);

    // Typed values: numbers shown in a text cell, integral doubles into an integer cell.
    const double twoAndHalf = 2.5, three = 3.0;
    const int64_t nine = 9;
    const int32_t big = 42;
    // From here to the next commit each call overwrites the same uncommitted row, so the third row
    // holds what the last accepted call left in each cell.
    EXPECT_EQ(descr->ops->setTyped(descr, CELL_DOUBLE, &twoAndHalf), 0u);
    EXPECT_EQ(textCell(buffer, descr), "2.5       ");
    EXPECT_EQ(descr->ops->setTyped(descr, CELL_INT32, &big), 0u);
    EXPECT_EQ(textCell(buffer, descr), "42        ");
    EXPECT_EQ(n->ops->setTyped(n, CELL_DOUBLE, &three), 0u);
    // 2.5 has no integer value, and neither has a missing value on the next line. Both are refused
    // and the 3 set just before stays, as the check of n further down shows.
    EXPECT_EQ(n->ops->setTyped(n, CELL_DOUBLE, &twoAndHalf), HOST_BAD_ARGUMENT);
    EXPECT_EQ(n->ops->setTyped(n, CELL_DOUBLE, &MISSING_DOT), HOST_BAD_ARGUMENT);
    EXPECT_EQ(value->ops->setTyped(value, CELL_COUNT64, &nine), 0u);
    EXPECT_EQ(value->ops->setTyped(value, CELL_TEXT, u"x"), HOST_BAD_ARGUMENT);
    EXPECT_EQ(value->ops->setTyped(value, 4, &nine), HOST_BAD_ARGUMENT);
    // setValues is for number cells and one value at a time here: a text column is refused, and so
    // is a count of 2.
    EXPECT_EQ(descr->ops->setValues(descr, &big, 1), HOST_BAD_ARGUMENT);
    EXPECT_EQ(value->ops->setValues(value, &v1, 2), HOST_BAD_ARGUMENT);
    EXPECT_EQ(cellValue<int32_t>(buffer, n), 3);
    EXPECT_EQ(cellValue<double>(buffer, value), 9.0);

    // Text is cut to the cell at a character boundary; the used width follows.
    EXPECT_EQ(descr->ops->setText(descr, u"\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9", 6), 0u);
    EXPECT_EQ(textCell(buffer, descr), "\u00e9\u00e9\u00e9\u00e9\u00e9");
    EXPECT_EQ(descr->usedWidth, 10);
    EXPECT_EQ(descr->ops->setText(descr, u"abcdefghijkl", 12), 0u);
    EXPECT_EQ(textCell(buffer, descr), "abcdefghij");
    // A null text with a length is refused and leaves the cell alone: the committed row below
    // still reads "abcdefghij".
    EXPECT_EQ(descr->ops->setText(descr, nullptr, 3), HOST_BAD_ARGUMENT);
    t->ops->commitRow(t);

    const auto cells = mh::tableCells(t);
    ASSERT_EQ(cells.size(), 3u);
    // Cells as strings lose their padding blanks, and 123.4567 is shown with six significant
    // digits as 123.457.
    EXPECT_EQ(cells[0], (std::vector<std::string>{"-2 Log L", "123.457", "5"}));
    EXPECT_EQ(cells[1], (std::vector<std::string>{"AIC", "130.25", "7"}));
    EXPECT_EQ(cells[2], (std::vector<std::string>{"abcdefghij", "9", "3"}));
    // With three rows, 1 to 3 are valid. Row 0 and the row after the last give null.
    EXPECT_EQ(t->ops->rowAt(t, 0, 0), nullptr);
    EXPECT_EQ(t->ops->rowAt(t, 4, 0), nullptr);
}

// A number in a text cell narrower than its six significant digits keeps its sign and
// exponent: it is written with as many digits as the cell holds.
TEST_F(Tables, NumbersInNarrowTextCellsKeepTheirExponent)
{
    // The text is the full cell, so short numbers are written here with their blanks.
    struct Case {
        double value;
        const char* text;  // the cell of width 8
    };
    // Eight bytes hold four digits in "1.235E-5". The minus sign takes one byte, so "-1.23E-5" has
    // three digits and its exponent is intact.
    const Case cases[] = {
        {1.2345678e-5, "1.235E-5"}, {-1.2345678e-5, "-1.23E-5"}, {0.5, "0.5     "},
        {123456.0, "123456  "},     {MISSING_DOT, ".       "},
    };
    Quellant q;
    Table* t = q.create(u"Narrow");
    TableColumn* cell = addColumn(t, u"Dev", COL_TEXT, 8);
    const void* buffer = t->ops->rowBuffer(t);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // The row is not committed between cases. Going from the 8 characters of "-1.23E-5" to
        // "0.5" therefore also checks that the rest of the cell is blanked again.
        EXPECT_EQ(cell->ops->setTyped(cell, CELL_DOUBLE, &c.value), 0u);
        EXPECT_EQ(textCell(buffer, cell), c.text);
    }
}

// A thousand rows make the storage grow while earlier row pointers are still held. Callers keep
// such pointers and write through them, so a store that moved its rows would break them.
TEST_F(Tables, CommittedRowsKeepTheirAddressWhileRowsAreAdded)
{
    Quellant q;
    Table* t = q.create(u"Timing", u"Task Timing", TPL_TIME);
    TableColumn* key = addColumn(t, u"Status", COL_INT, 4);
    TableColumn* time = addColumn(t, u"Time", COL_DOUBLE, 8);
    void* buffer = t->ops->rowBuffer(t);
    constexpr int ROWS = 1000;
    std::vector<void*> addresses;
    for (int i = 1; i <= ROWS; ++i) {
        const double seconds = 0.5 * i;
        // The commit empties the buffer, so both cells have to be set again for every row.
        key->ops->setValues(key, &i, 1);
        std::memcpy(static_cast<uint8_t*>(buffer) + time->cellOffset, &seconds, 8);
        ASSERT_EQ(t->ops->commitRow(t), 0u);
        // Taken right after the commit and compared only when all rows are in, so that a move
        // caused by a later row is seen.
        addresses.push_back(t->ops->rowAt(t, t->rowCount, 0));
    }
    for (int i = 1; i <= ROWS; ++i) {
        void* row = t->ops->rowAt(t, i, 0);
        ASSERT_EQ(row, addresses[i - 1]);
        ASSERT_EQ(cellValue<int32_t>(row, key), i);
        ASSERT_EQ(cellValue<double>(row, time), 0.5 * i);
    }
    // A task that runs again adds its seconds in its row, as the timing log does.
    auto* first = static_cast<uint8_t*>(addresses[0]);
    // Row 1 was committed with 0.5 seconds, and 0.5 + 2.25 gives 2.75. The host's cells show the
    // new sum, so they are read from this row and not from a copy made at the commit.
    const double more = cellValue<double>(first, time) + 2.25;
    std::memcpy(first + time->cellOffset, &more, 8);
    EXPECT_EQ(mh::tableCells(t)[0][1], "2.75");
}

// Two tables share a name on purpose: the last argument of findTable picks among tables of one
// name, counted from 0 in the order of creation.
TEST_F(Tables, NotesFindReleaseAndClear)
{
    Quellant q;
    Table* first = q.create(u"ParameterEstimates");
    Table* second = q.create(u"ParameterEstimates");
    Table* other = q.create(u"NObs");
    ASSERT_TRUE(first && second && other);
    EXPECT_EQ(first->ops->addNote(first, u"First note.", 11), 0u);
    // The length decides, not the end of the string: 12 units stop after the full stop.
    EXPECT_EQ(first->ops->addNote(first, u"Second note. ignored", 12), 0u);
    EXPECT_EQ(mh::tableNotes(first), (std::vector<std::u16string>{u"First note.", u"Second note."}));

    TableSetOps* ops = q.set->ops;
    // A length of 0 means that the name ends at its NUL. With a length given, exactly that many
    // units are compared.
    EXPECT_EQ(ops->findTable(q.set, u"ParameterEstimates", 0, 0), first);  // NUL-terminated name
    EXPECT_EQ(ops->findTable(q.set, u"ParameterEstimates", 18, 1), second);
    EXPECT_EQ(ops->findTable(q.set, u"ParameterEstimates", 18, 2), nullptr);
    EXPECT_EQ(ops->findTable(q.set, u"ParameterEstimates", 9, 0), nullptr);  // "Parameter" is another name
    // Four units of "NObsX" are "NObs", so the X is not looked at.
    EXPECT_EQ(ops->findTable(q.set, u"NObsX", 4, 0), other);
    EXPECT_EQ(ops->findTable(q.set, u"nobs", 4, 0), nullptr);
    EXPECT_EQ(ops->findTable(q.set, u"NObs", 4, -1), nullptr);

    // releaseTable sets the pointer it is given to null, so a second variable is passed. The first
    // one still holds the old address and must not be used after the call.
    Table* gone = first;
    EXPECT_EQ(ops->releaseTable(q.set, 0, 0, &gone), 0u);
    EXPECT_EQ(gone, nullptr);
    // The second table of that name has moved up to position 0.
    EXPECT_EQ(ops->findTable(q.set, u"ParameterEstimates", 0, 0), second);

    // A table of another set is refused and the caller's pointer stays as it was, so the table
    // still belongs to its own set.
    Quellant elsewhere;
    Table* foreign = elsewhere.create(u"NObs");
    Table* keep = foreign;
    EXPECT_EQ(ops->releaseTable(q.set, 0, 0, &keep), HOST_BAD_ARGUMENT);
    EXPECT_EQ(keep, foreign);

    EXPECT_EQ(ops->clearTables(q.set, 0x68, 0, 0), 0u);
    EXPECT_EQ(ops->findTable(q.set, u"NObs", 0, 0), nullptr);
    EXPECT_NE(q.create(u"NObs"), nullptr);  // the set is usable after clearing
}

TEST_F(Tables, DispositionIsTheTablesOwnAnswer)
{
    Quellant q;
    Table* t = q.create(u"NObs");
    // Starts at a value that is neither of the expected answers, so a query that returned 0
    // without writing would be noticed.
    uint32_t disposition = 99;
    EXPECT_EQ(t->ops->query(t, TABLE_QUERY_DISPOSITION, &disposition, 0), 0u);
    EXPECT_EQ(disposition, TABLE_DISP_DEFAULT);
    mh::setTableDisposition(t, TABLE_DISP_KEEP);
    EXPECT_EQ(t->ops->query(t, TABLE_QUERY_DISPOSITION, &disposition, 0), 0u);
    EXPECT_EQ(disposition, TABLE_DISP_KEEP);
    EXPECT_EQ(t->ops->query(t, 3, &disposition, 0), HOST_BAD_ARGUMENT);
}

TEST_F(Tables, ColumnRules)
{
    Quellant q;
    Table* t = q.create(u"ModelInfo");
    // Asking too early gives null and does not close the table to columns; they are added further
    // down.
    EXPECT_EQ(t->ops->rowBuffer(t), nullptr);  // no columns, no rows
    EXPECT_EQ(t->ops->commitRow(t), HOST_BAD_ARGUMENT);
    // Each refusal returns null: no name at all, a type the table does not take, an integer cell
    // that is not 4 bytes wide, and a negative text width.
    EXPECT_EQ(addColumn(t, nullptr, COL_INT, 4), nullptr);
    EXPECT_EQ(addColumn(t, u"Kind", 1, 4), nullptr);
    EXPECT_EQ(addColumn(t, u"Wide", COL_INT, 8), nullptr);
    EXPECT_EQ(addColumn(t, u"Text", COL_TEXT, -1), nullptr);

    std::u16string label = u"Description";
    ColumnSpec spec{};
    // The wide name stays null here. The byte name is enough, while a column with neither was
    // refused above.
    spec.byteName = "Response";  // named after a variable
    spec.label = label.c_str();
    spec.type = COL_TEXT;
    spec.width = 8;
    spec.variableColumn = 1;
    ASSERT_NE(t->ops->addColumn(t, &spec, 0), nullptr);
    // The new text has the same length as the old one, so a table that kept the caller's pointer
    // could show it as the header. The header is still "Description".
    label = u"Overwritten";  // the label was copied
    // Width 0 for a double means its natural size, 8.
    TableColumn* value = addColumn(t, u"Value", COL_DOUBLE, 0);
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->width, 8u);
    EXPECT_EQ(mh::tableHeaders(t), (std::vector<std::string>{"Description", "Value"}));
    ASSERT_NE(t->ops->rowBuffer(t), nullptr);
    EXPECT_EQ(addColumn(t, u"Late", COL_INT, 4), nullptr);  // columns come before rows

    // Makes the next table creation fail, so that the null result reaches the caller of create().
    mh::failNthCreation(mh::ObjectKind::Table, 1);
    EXPECT_EQ(q.create(u"NObs"), nullptr);
}

// In a timing table a text cell holds UTF-16 units, two bytes each, so widths and used widths are
// twice the number of units. The longest name has 32 units and needs a cell of 64 bytes.
TEST_F(Tables, TimingTableHoldsUtf16Text)
{
    Quellant q;
    Table* t = q.create(u"Timing", u"Task Timing", TPL_TIME, true);
    TableColumn* status = addColumn(t, u"Status", COL_INT, 4);
    TableColumn* time = addColumn(t, u"Time", COL_DOUBLE, 8);
    const std::u16string longest = u"Variable and effect levelization";
    TableColumn* task = addColumn(t, u"Task", COL_TEXT, 2 * static_cast<int64_t>(longest.size()));
    auto* buffer = static_cast<uint8_t*>(t->ops->rowBuffer(t));

    // The value has its top bit set, so as a signed 32-bit cell it prints as -2101360499.
    const int32_t key = 0x82BFC88D;
    const double seconds = 1.5;
    EXPECT_EQ(task->ops->setTyped(task, CELL_TEXT, u"Objective function"), 0u);
    status->ops->setValues(status, &key, 1);
    time->ops->setValues(time, &seconds, 1);
    t->ops->commitRow(t);
    // "Objective function" has 18 units, hence 36 bytes.
    EXPECT_EQ(task->usedWidth, 36);

    // A host row: the name's bytes copied into the cell, the used width raised.
    const std::u16string name = u"Host step";
    std::memcpy(buffer + task->cellOffset, name.data(), name.size() * 2);
    // A direct write goes past the setter, so the used width has to be raised by hand. The maximum
    // keeps the 36 of the first row, as "Host step" needs 18 bytes only.
    task->usedWidth = std::max<int64_t>(task->usedWidth, static_cast<int64_t>(name.size() * 2));
    t->ops->commitRow(t);

    const auto cells = mh::tableCells(t);
    ASSERT_EQ(cells.size(), 2u);
    EXPECT_EQ(cells[0], (std::vector<std::string>{"-2101360499", "1.5", "Objective function"}));
    EXPECT_EQ(cells[1][2], "Host step");
    // Reads one two-byte unit straight from the committed row, which shows that the cell is stored
    // as UTF-16 and not converted on the way in.
    char16_t unit;
    std::memcpy(&unit, static_cast<const uint8_t*>(t->ops->rowAt(t, 1, 0)) + task->cellOffset, 2);
    EXPECT_EQ(unit, u'O');
}

// Checks the layout of the text: title, blank line, headers, rows, blank line, notes. Text is
// aligned left, numbers and their headers right, with two blanks between columns.
TEST_F(Tables, AlignedTextForTheHost)
{
    Quellant q;
    Table* t = q.create(u"FitStatistics", u"Fit Statistics", TPL_FIT);
    TableColumn* descr = addColumn(t, u"Descr", COL_TEXT, 12, u"Description");
    TableColumn* value = addColumn(t, u"Value", COL_DOUBLE, 8, u"Value");
    // No label is given, so the header shows the name N.
    TableColumn* n = addColumn(t, u"N", COL_INT, 4);
    const struct {
        const char16_t* text;
        double value;
        int32_t n;
    } rows[] = {{u"-2 Log L", 123.4567, 5}, {u"AIC", MISSING_UNDERSCORE, 12}, {u"Gr\u00f6\u00dfe", -1.5e-7, -3},
                {u"BIC", engMissingLetter(2), 0}};
    for (const auto& r : rows) {
        // The view measures the text up to its NUL in UTF-16 units, the unit setText counts in.
        descr->ops->setText(descr, r.text, static_cast<int64_t>(std::u16string_view(r.text).size()));
        value->ops->setValues(value, &r.value, 1);
        n->ops->setValues(n, &r.n, 1);
        t->ops->commitRow(t);
    }
    t->ops->addNote(t, u"The note.", 9);
    // Each column is as wide as its longest header or cell: 11 for "Description" although the cell
    // has 12 bytes, 8 for "-1.5e-07" and 2 for "12". The word with two non-ASCII letters counts as
    // 5 characters, not as its 7 bytes. Missing values print as their letter or underscore, and
    // letter number 2 is C.
    const std::string expected = "Fit Statistics\n"
                                 "\n"
                                 "Description     Value   N\n"
                                 "-2 Log L      123.457   5\n"
                                 "AIC                 _  12\n"
                                 "Gr\u00f6\u00dfe        -1.5e-07  -3\n"
                                 "BIC                 C   0\n"
                                 "\n"
                                 "The note.\n";
    EXPECT_EQ(mh::formatTable(t), expected);
    EXPECT_EQ(mh::tableTitle(t), u"Fit Statistics");
    EXPECT_EQ(mh::tableName(t), u"FitStatistics");
}

// A label split into lines at ';' (its first character) reads on one line in text.
TEST_F(Tables, SplitLabelsReadOnOneLineInText)
{
    Quellant q;
    Table* t = q.create(u"MixingProbs", u"Mixing", TPL_FIT);
    // The first character names the separator, so this label has two parts, "Mixing" and
    // "Probability".
    TableColumn* p = addColumn(t, u"Prob", COL_DOUBLE, 8, u";Mixing;Probability");
    const double half = 0.5;
    p->ops->setValues(p, &half, 1);
    t->ops->commitRow(t);
    // The joined header is 18 characters wide, so 0.5 is preceded by 15 blanks. The headers for
    // programs, checked next, keep the label as it was given.
    EXPECT_EQ(mh::formatTable(t), "Mixing\n\nMixing Probability\n               0.5\n");
    EXPECT_EQ(mh::tableHeaders(t), (std::vector<std::string>{";Mixing;Probability"}));
}

// The observation counts print their label and N; the totals every row carries stay in
// the table for programs.
TEST_F(Tables, ObservationCountsPrintLabelAndN)
{
    Quellant q;
    Table* t = q.create(u"NObs", u"Number of Observations", TPL_NOBS);
    // The longest label has exactly 27 characters and fills the cell.
    TableColumn* label = addColumn(t, u"Label", COL_TEXT, 27, u"Label");
    TableColumn* n = addColumn(t, u"N", COL_DOUBLE, 8, u"N");
    // This third column is left out of the printed text but is still among the cells, where it
    // reads "272" in the second row as well.
    TableColumn* read = addColumn(t, u"NobsRead", COL_DOUBLE, 8, u"Number of Observations Read");
    const struct {
        const char16_t* text;
        double n;
    } rows[] = {{u"Number of Observations Read", 272}, {u"Number of Observations Used", 270}};
    for (const auto& r : rows) {
        label->ops->setText(label, r.text, static_cast<int64_t>(std::u16string_view(r.text).size()));
        n->ops->setValues(n, &r.n, 1);
        const double total = 272;
        read->ops->setValues(read, &total, 1);
        t->ops->commitRow(t);
    }
    EXPECT_EQ(mh::formatTable(t), "Number of Observations\n"
                                  "\n"
                                  "Label                          N\n"
                                  "Number of Observations Read  272\n"
                                  "Number of Observations Used  270\n");
    EXPECT_EQ(mh::tableCells(t)[1], (std::vector<std::string>{"Number of Observations Used", "270", "272"}));
}

// Printed numbers: a count exactly; a large value such as -2 log L or a criterion of a
// million rows with its hundredths, so that fits a few units apart never print alike;
// zero without a sign; other values, and any from 1e15 on (an estimate run off to 1e95
// among them), with six significant digits. An infinity is a number to a program reading
// the table, not a missing value.
TEST_F(Tables, PrintedNumbersTellNeighboursApartAtAnySize)
{
    // Six digits would turn 12345.678 into 12345.7, and the hundredths give 12345.68. The whole
    // number 1234567 is printed in full, but 1234567890123456789 lies beyond 1e15 and gets six
    // digits although it is a whole number too.
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1234567, "1234567"},
        {4656160.8123, "4656160.81"},
        {4656170.8123, "4656170.81"},
        {-4656160.5, "-4656160.50"},
        {12345.678, "12345.68"},
        {9999.4321, "9999.43"},
        {123.4567, "123.457"},
        {0.000123456789, "0.000123457"},
        {-1.5e-7, "-1.5e-07"},
        {2.5e15, "2.5e+15"},
        {-1e20, "-1e+20"},
        {9.205403459711204e+94, "9.2054e+94"},
        {-7.56585772826203e+135, "-7.56586e+135"},
        {1234567890123456789.0, "1.23457e+18"},
        {0, "0"},
        {-0.0, "0"},
        {HUGE_VAL, "Inf"},
        {-HUGE_VAL, "-Inf"},
    };
    Quellant q;
    Table* t = q.create(u"FitStatistics", u"Fit Statistics", TPL_FIT);
    TableColumn* value = addColumn(t, u"Value", COL_DOUBLE, 8, u"Value");
    for (const auto& c : cases) {
        value->ops->setValues(value, &c.value, 1);
        t->ops->commitRow(t);
    }
    const auto cells = mh::tableCells(t);
    const auto values = mh::tableValues(t);
    // Stops the test before the loop below could index rows that do not exist.
    ASSERT_EQ(cells.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].text);
        EXPECT_EQ(cells[i][0], cases[i].text);
        EXPECT_EQ(values[i][0].kind, mh::TableCell::Kind::Number);
        // The stored number keeps every bit even where the text does not: -0.0 prints as "0" and
        // still has its sign here.
        EXPECT_EQ(bitsOf(values[i][0].number), bitsOf(cases[i].value));
    }

    // The observation counts of 1,234,567 rows.
    Table* nobs = q.create(u"NObs", u"Number of Observations", TPL_NOBS);
    TableColumn* label = addColumn(nobs, u"Label", COL_TEXT, 27, u"Label");
    TableColumn* n = addColumn(nobs, u"N", COL_DOUBLE, 8, u"N");
    // With six digits this count would read 1.23457e+06. Printed exactly it is 7 characters wide,
    // and the column widens with it.
    const double rows = 1234567;
    label->ops->setText(label, u"Number of Observations Read", 27);
    n->ops->setValues(n, &rows, 1);
    nobs->ops->commitRow(nobs);
    EXPECT_EQ(mh::formatTable(nobs), "Number of Observations\n"
                                     "\n"
                                     "Label                              N\n"
                                     "Number of Observations Read  1234567\n");
}

TEST_F(Tables, AttachedRecordHandleRowsFollowTheCommittedRows)
{
    Quellant q;
    // Filled in by hand because create() sets another variant.
    TableSpec spec{};
    spec.kind = 1;
    spec.name = u"PosteriorSample";
    spec.nameLength = 15;
    spec.tableTemplate = TPL_POST_SAMPLE;
    spec.variant = 3;
    Table* t = q.set->ops->createTable(q.set, &spec, 0);
    for (const char16_t* name : {u"Iteration", u"LogLike", u"LogPost", u"Parm_1"}) addColumn(t, name, COL_DOUBLE, 8);

    ExtensionHeader* corvel = loadSibling(u"corvel");
    RecordStore* store = reinterpret_cast<RecordStoreCreateFn>(corvel->creator)(corvel, 0);
    RecordOpenSpec open{};
    // Three doubles for a table of four columns. The column without data comes out as an empty
    // string, not as a missing value or an error.
    open.rowBytes = 24;  // one column fewer than the table has
    open.blockRows = 2;
    open.mode = RECORD_OPEN_MODE;
    RecordHandle* sample = store->ops->open(store, &open);
    for (int i = 1; i <= 5; ++i) {
        const double row[3] = {static_cast<double>(i), -1.5 * i, -2.0 * i};
        store->ops->writeRow(store, sample, row);
    }
    // Writing ends before the table gets the handle. The table then reads the rows through the
    // closed handle, so the store must stay alive as long as it is attached.
    store->ops->close(store, sample);
    EXPECT_EQ(t->ops->attachRowStore(t, sample), 0u);
    const auto cells = mh::tableCells(t);
    ASSERT_EQ(cells.size(), 5u);
    EXPECT_EQ(cells[0], (std::vector<std::string>{"1", "-1.5", "-2", ""}));
    EXPECT_EQ(cells[4], (std::vector<std::string>{"5", "-7.5", "-10", ""}));
    // Attached rows appear among the cells but are not counted: rowCount is about committed rows.
    EXPECT_EQ(t->rowCount, 0);

    // Attaching null lets go of the handle. It happens before the store is destroyed, so the table
    // does not hold on to a handle whose store is gone.
    t->ops->attachRowStore(t, nullptr);
    EXPECT_TRUE(mh::tableCells(t).empty());
    store->ops->destroy(&store);
    corvel->release(corvel);
}

}  // namespace
