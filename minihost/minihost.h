// Our own host's kernel services: the kernel table, objects, journals, formatting,
// settings, the table service and loading of the two libraries, written from what the
// engine's calls expect. This is their interface to the host's products in the folders
// below: the optimizer, the CSV data source and the posterior statistics stand on these
// services only, and the varnix command (cli/) on them all.
#pragma once
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/extension.h"
#include "host/kernel.h"
#include "host/table_service.h"

struct Optimizer;
struct OptimizerLibraryOps;
struct PosteriorStatistics;
struct PosteriorStatisticsCreate;

namespace mh {

// The host's kernel table (one per process).
KernelOps* kernel();

// ---------------------------------------------------------------------------
// Live host objects, counted by kind so that tests can prove nothing leaks.
enum class ObjectKind {
    Pool,
    Journal,
    Event,
    Thread,
    Locale,
    Transcoder,
    Extension,    // sibling extension objects returned by loadExtension
    Task,         // task objects of threads (the kernel's main task is not counted)
    RecordStore,
    RecordHandle,
    KeyedStore,
    TableSet,
    Table,
    Optimizer,    // optimizers made by the "ostrand" extension
    Statistics,   // posterior-statistics objects of "drissel"
    Count
};
int64_t liveObjects(ObjectKind kind);
// The waiters registered with events now: 0 once every wait has ended.
int64_t blockedWaiters();
void noteCreated(ObjectKind kind);
void noteReleased(ObjectKind kind);

// ---------------------------------------------------------------------------
// Failure injection for tests: the n-th allocation, or the n-th creation of an
// object of one kind, counted from now fails; 0 switches it off. Creations that can
// fail so: pools, journals opened through the kernel, events, threads, record
// stores, record handles, keyed stores, table sets, tables, optimizers and
// posterior-statistics objects.
void failNthAllocation(int64_t n);
void failNthCreation(ObjectKind kind, int64_t n);
void failNthPoolCreation(int64_t n);
// What is left of an armed trigger: the allocations (or creations of the kind) still
// to come before the failing one; 0 once the failure has been given, or when off.
int64_t pendingAllocationFailure();
int64_t pendingCreationFailure(ObjectKind kind);
// Counts down the armed triggers: true exactly when this allocation, or this creation
// of an object of the kind, is the one to fail. Each maker of a counted object asks first.
bool injectedAllocationFailure();
bool injectedCreationFailure(ObjectKind kind);

// Makes loadExtension give null for the sibling of that name (until called with false).
void failExtensionLoad(const std::u16string& name, bool fail = true);

// Pools created directly by the host.
Pool* createPool(uint32_t flags, const char* name);
// The blocks a pool of this host holds: allocated and not yet freed.
int64_t poolBlockCount(Pool* pool);

// ---------------------------------------------------------------------------
// Journals.
struct JournalLine {
    int32_t severity;
    Status status;     // 0 for a printed text
    std::string text;  // UTF-8, as printed (prefix included)
};

enum class Echo { None, Stdout, Stderr };

// A root journal that keeps its lines and optionally prints them.
Journal* createJournal(const char* name, Echo echo);
std::vector<JournalLine> journalLines(Journal* journal);
void clearJournal(Journal* journal);
// A function every journal calls before it prints a line (on the thread that writes
// it, holding that journal's lock), such as one that clears a progress line the line
// would otherwise be glued to; null for none.
void setEchoHook(void (*beforeEcho)());

// Text of a host status code, for formatting host messages.
const char* hostStatusText(Status status);

// A message catalog the journals resolve its group's codes through.
void setMessageCatalog(ExtensionHeader* catalog);

// ---------------------------------------------------------------------------
// Formatting with the catalog conventions: %d %i %u %x %02x %g %f %e %c %s, %.*s
// (UTF-16), %.*hs (8-bit), %%, and the severity directives %1z %2z %3z. A field is
// padded to at most 4096 units whatever width is asked for, and a number shows at most
// 800 digits after its point.
std::u16string formatText(const char16_t* format, int64_t length, va_list args);
std::u16string formatTextV(const char16_t* format, int64_t length, ...);

// Writes a formatted text into a caller's buffer: with a null buffer only the length
// is reported; a buffer too small receives what fits and gives HOST_BUFFER_TOO_SMALL.
Status deliverText(const std::u16string& text, char16_t* out, int64_t capacity, int64_t* outLength);

// ---------------------------------------------------------------------------
// Text conversion (encoding 29 is UTF-8).
inline constexpr uint32_t ENCODING_UTF8 = 29;
std::u16string widen(const std::string& utf8);
std::string narrow(const std::u16string& utf16);
std::string narrow(const char16_t* utf16, int64_t units);
// The bytes as valid UTF-8 text that shows every byte: a control character or a byte
// that is not part of a well-formed UTF-8 sequence is written \xNN (two upper-case hex
// digits); with `escapeBackslash` a backslash is written \\, which makes the text of
// distinct byte strings always distinct.
std::string printableText(std::string_view bytes, bool escapeBackslash = false);
// The longest start of the UTF-8 text of at most `bytes` bytes that cuts no character in
// two.
std::string_view utf8Prefix(std::string_view text, size_t bytes);
std::string formatCompactNumber(double value, int width);  // at most `width` characters, unpadded

// ---------------------------------------------------------------------------
// Host settings: a name-value store filled from the command line; names beginning
// with "OSENV." fall back to the environment variable that follows.
void setSetting(const std::u16string& key, int64_t value);
void setSettingDouble(const std::u16string& key, double value);
void setSettingText(const std::u16string& key, const std::u16string& value);
void removeSetting(const std::u16string& key);

// The host's prefix mode: messages formatted by the engine behind a severity prefix.
void setPrefixMode(bool on);
bool prefixMode();

// ---------------------------------------------------------------------------
// The timer's clock: by default the monotonic clock; a test can set the reading the
// timer gives (raw, as the two words of a ClockReading) and go back to the real one.
void setTimerReading(uint64_t seconds, uint64_t microseconds);
void useRealTimerClock();

// ---------------------------------------------------------------------------
// Tables of the table service, as the host reads them.
std::u16string tableName(Table* table);
std::u16string tableTitle(Table* table);
std::vector<std::u16string> tableNotes(Table* table);
// The answer the table gives to query code 4 (TABLE_DISP_DEFAULT unless set).
void setTableDisposition(Table* table, uint32_t disposition);
// Column headers (label, else name) and every row's cells as display text: the
// committed rows, then the rows of an attached record handle.
std::vector<std::string> tableHeaders(Table* table);
std::vector<std::vector<std::string>> tableCells(Table* table);
// Column names, and every row's cells as values (committed rows, then attached ones).
struct TableCell {
    enum class Kind { Missing, Number, Text } kind = Kind::Missing;
    double number = 0;  // a number (an infinity too), or the missing value's bits
    std::string text;   // text, or a number's display text
};
std::vector<std::string> tableColumnNames(Table* table);
std::vector<std::vector<TableCell>> tableValues(Table* table);
// The table as aligned text: the title (else the name), the headers and rows with
// numbers right-aligned and text left-aligned, then the notes.
std::string formatTable(Table* table);
void printTable(Table* table, std::FILE* stream);
// What the table service's own objects hold beyond their public records: the rows of
// the record handle attached to a table, each handed to `visit` with the handle's row
// width in bytes, in order (nothing without a handle); and a column's name.
void forEachAttachedRow(Table* table, const std::function<void(const uint8_t* row, uint64_t rowBytes)>& visit);
std::u16string columnName(TableColumn* column);

// ---------------------------------------------------------------------------
// The sibling extensions the host's products make: loadExtension hands out "ostrand"
// with the optimizer's creator (optimizer/) and "drissel" with the posterior
// statistics' (posterior_statistics/). Each product defines its creator to this
// declaration, so that the kernel's table of siblings names them without depending
// on the products.
Optimizer* optimizerCreate(OptimizerLibraryOps* library, uint64_t zero);
// The optimizations the host's optimizers have run on the calling thread (each call of
// `optimize` that ran a technique, however it ended): a program reads it before and after
// a fit, which runs them on the thread that calls it, to count the fit's optimizations.
int64_t optimizationsOnThisThread();
PosteriorStatistics* posteriorStatisticsCreate(ExtensionHeader* extension, const PosteriorStatisticsCreate* spec,
                                               Journal* journal);

// ---------------------------------------------------------------------------
// Extension libraries.
struct Library {
    void* handle = nullptr;
    std::string path;
    ExtensionEntryFn zemextent = nullptr;
    ExtensionVersionFn zemextver = nullptr;
    VersionCopyFn zemvercn1 = nullptr;
    void* create = nullptr;  // the export named after the library
};

// Directory of the engine libraries: $VARNIX_LIBDIR, else the installation's library
// folder relative to the program's own, else the build tree's ../lib beside it.
std::string libraryDirectory();
// Opens lib<name>.so from that directory; false with a reason on failure.
bool loadLibrary(const std::string& name, Library& library, std::string& error);
void unloadLibrary(Library& library);

// The message catalog library: loaded, handed the kernel, its catalog object created
// (with the library handle as its argument) and registered with the journals.
// Closing unregisters it, destroys the object and unloads the library.
struct CatalogLibrary {
    Library library;
    ExtensionHeader* object = nullptr;
};
bool openCatalog(CatalogLibrary& catalog, Journal* parent, std::string& error);
void closeCatalog(CatalogLibrary& catalog);

}  // namespace mh
