// Journals: each keeps the lines written to it and passes them on to its parent;
// a worker journal keeps its lines until the instance journal merges it.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "host/catalog.h"
#include "minihost/internal.h"
#include "minihost/minihost.h"

namespace mh {
namespace {

// Turns text or a status into a finished line, labelled by severity, and stores it in a journal
// and then in each ancestor until a buffered journal stops the climb. A merge later empties the
// child journal and sends its lines up from the target along the same path. Each journal's lock
// guards its own lines and is let go before the next one is taken, so writers on several threads
// can share a parent. Parents are plain pointers that nobody here owns, so a parent must outlive
// its children.
struct HostJournal {
    Journal ops;  // first: the engine sees a Journal
    std::string name;
    HostJournal* parent = nullptr;
    bool buffered = false;  // a worker journal: lines wait for mergeJournal
    Echo echo = Echo::None;
    std::mutex lock;
    std::vector<JournalLine> lines;
};

HostJournal* self(Journal* journal) { return reinterpret_cast<HostJournal*>(journal); }

// The registered catalog; journals on any thread read it.
std::atomic<MessageCatalog*> g_catalog{nullptr};

// Called before a journal prints a line (setEchoHook).
std::atomic<void (*)()> g_beforeEcho{nullptr};

const char* severityLabel(int32_t severity)
{
    switch (severity) {
        case SEV_NOTE: return "NOTE: ";
        case SEV_WARNING: return "WARNING: ";
        case SEV_ERROR: return "ERROR: ";
        default: return "";
    }
}

// Every journal reached keeps its own copy. With a worker W under P, a line emitted on W stays in
// W alone; if W were unbuffered, it would be stored in W and then in P.
void emit(HostJournal* journal, const JournalLine& line)
{
    for (HostJournal* j = journal; j; j = j->parent) {
        {
            // The lock also covers the echo, so lines are printed in the order they are stored.
            // The hook runs under it and must not write to this journal or read its lines, because
            // the mutex is not recursive.
            std::lock_guard<std::mutex> guard(j->lock);
            j->lines.push_back(line);
            if (j->echo != Echo::None) {
                if (void (*hook)() = g_beforeEcho.load()) hook();
                std::FILE* stream = j->echo == Echo::Stdout ? stdout : stderr;
                std::fprintf(stream, "%s\n", line.text.c_str());
                std::fflush(stream);
            }
        }
        if (j->buffered) break;  // merged into the parent later
    }
}

// The label becomes part of the stored text: "disk full" with SEV_WARNING is kept as "WARNING:
// disk full", while a severity without a label adds nothing.
void addLine(HostJournal* journal, int32_t severity, Status status, const std::u16string& text)
{
    emit(journal, JournalLine{severity, status, std::string(severityLabel(severity)) + narrow(text)});
}

// The catalog's text of an engine status, or null when no catalog of the engine's
// group is registered or the number is not in it.
const char16_t* catalogText(Status status)
{
    MessageCatalog* catalog = g_catalog.load();
    if (!isEngineStatus(status) || !catalog) return nullptr;
    if (catalog->magic != CATALOG_MAGIC || catalog->group != MSG_GROUP_ENGINE || !catalog->getText) return nullptr;
    const char16_t* text = nullptr;
    // The catalog is asked by number relative to the base, so MSG_STATUS_BASE + 5 looks up 5. A
    // nonzero result gives null, and statusFormat then tries its next source.
    if (catalog->getText(catalog, static_cast<int64_t>(status - MSG_STATUS_BASE), &text, nullptr) != 0) return nullptr;
    return text;
}

// The format of a status: the catalog's for its group, the host's own for host codes
// and the random-number group, else a line that names the code.
std::u16string statusFormat(Status status)
{
    if (const char16_t* text = catalogText(status)) return text;
    if (const char16_t* text = rngMessageText(status)) return text;
    if (const char* host = hostStatusText(status)) return widen(host);
    char buffer[64];
    // This text has no conversion in it, so the caller's arguments stay unread. Status 5 gives
    // "Status 0x00000005.", and the length is the same for every 32-bit value.
    std::snprintf(buffer, sizeof buffer, "Status 0x%08X.", status);
    return widen(buffer);
}

// Lines of a worker that were not merged before this are lost with it.
Status journalRelease(Journal* journal)
{
    delete self(journal);
    noteReleased(ObjectKind::Journal);
    return 0;
}

Status journalFormatText(Journal*, const char16_t* format, int64_t formatLength, char16_t* out, int64_t capacity,
                         int64_t* outLength, va_list args)
{
    return deliverText(formatText(format, formatLength, args), out, capacity, outLength);
}

Status journalPrintText(Journal* journal, int32_t severity, const char16_t* text, int64_t length, va_list args)
{
    // The text is itself a format, so a literal percent sign must be doubled. A length of zero or
    // less means it runs to its terminator. Status 0 is stored because no message number belongs
    // to the line.
    addLine(self(journal), severity, 0, formatText(text, length, args));
    return 0;
}

// Only hands the text back through deliverText, which cuts it to the capacity; no journal receives
// a line. journalIssueMessage resolves the format the same way but stores the result with its
// status.
Status journalFormatMessage(Journal*, Status status, char16_t* out, int64_t capacity, int64_t* outLength,
                            va_list args)
{
    const std::u16string format = statusFormat(status);
    return deliverText(formatText(format.c_str(), static_cast<int64_t>(format.size()), args), out, capacity,
                       outLength);
}

Status journalIssueMessage(Journal* journal, int32_t severity, Status status, va_list args)
{
    const std::u16string format = statusFormat(status);
    addLine(self(journal), severity, status, formatText(format.c_str(), static_cast<int64_t>(format.size()), args));
    return 0;
}

Status journalMerge(Journal* journal, Journal* child, int32_t)
{
    if (!child || child == journal) return 0;
    HostJournal* from = self(child);
    std::vector<JournalLine> moved;
    {
        std::lock_guard<std::mutex> guard(from->lock);
        // Taking the lines out in one swap lets the child's lock go before emit locks the target
        // and its ancestors. It also leaves the child empty, so a second merge moves only what was
        // written since.
        moved.swap(from->lines);
    }
    for (const JournalLine& line : moved) emit(self(journal), line);
    return 0;
}

HostJournal* makeJournal(const char* name, HostJournal* parent, bool buffered, Echo echo)
{
    auto* j = new (std::nothrow) HostJournal;
    if (!j) return nullptr;
    j->ops.release = journalRelease;
    j->ops.formatText = journalFormatText;
    j->ops.printText = journalPrintText;
    j->ops.formatMessage = journalFormatMessage;
    j->ops.issueMessage = journalIssueMessage;
    j->ops.mergeJournal = journalMerge;
    if (name) j->name = name;
    j->parent = parent;
    j->buffered = buffered;
    j->echo = echo;
    noteCreated(ObjectKind::Journal);
    return j;
}

}  // namespace

Journal* createJournal(const char* name, Echo echo)
{
    HostJournal* j = makeJournal(name, nullptr, false, echo);
    return j ? &j->ops : nullptr;
}

Journal* kernelOpenJournal(KernelOps*, const JournalSpec* spec, Journal* parent, const char* name)
{
    if (injectedCreationFailure(ObjectKind::Journal)) return nullptr;
    // Without a spec the journal is not a worker and passes its lines on at once. It never echoes
    // by itself; its lines are printed only if an ancestor they reach does so.
    const bool worker = spec && spec->kind == 0;
    HostJournal* j = makeJournal(name, parent ? self(parent) : nullptr, worker, Echo::None);
    return j ? &j->ops : nullptr;
}

std::vector<JournalLine> journalLines(Journal* journal)
{
    HostJournal* j = self(journal);
    std::lock_guard<std::mutex> guard(j->lock);
    // Returns a copy made under the lock, so the caller can read it while other threads go on
    // writing.
    return j->lines;
}

// Empties this journal alone; copies already passed to its ancestors stay there.
void clearJournal(Journal* journal)
{
    HostJournal* j = self(journal);
    std::lock_guard<std::mutex> guard(j->lock);
    j->lines.clear();
}

void setEchoHook(void (*beforeEcho)()) { g_beforeEcho.store(beforeEcho); }

// The catalog is not owned: it must stay alive while registered, and null unregisters it.
void setMessageCatalog(ExtensionHeader* catalog) { g_catalog.store(catalog ? asMessageCatalog(catalog) : nullptr); }

const char* hostStatusText(Status status)
{
    switch (status) {
        case HOST_NO_MEMORY: return "Out of memory.";
        case HOST_NOT_AVAILABLE: return "The requested item is not available.";
        case HOST_NULL_OBJECT: return "A required object is missing.";
        case HOST_NOT_FOUND: return "The message number is not in the catalog.";
        case HOST_BAD_ARGUMENT: return "Invalid argument.";
        case HOST_BUFFER_TOO_SMALL: return "The buffer is too small.";
        case HOST_NO_VALUE: return "The setting has no value.";
        case HOST_NO_OPERATION: return "The object does not offer the requested operation.";
        default: return nullptr;
    }
}

// Made at the first call and shared by all later ones.
Journal* defaultJournal()
{
    static Journal* journal = createJournal("host", Echo::Stderr);
    return journal;
}

}  // namespace mh
