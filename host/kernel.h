// The host kernel's service table and the kernel objects it creates.
//
// Every table of functions here is laid out so that slot n is the 8-byte word at
// byte offset 8n, in the kernel table and in each kernel object (the object itself
// begins with its operations). Slot 2 of every object is `release`. Unused slots are
// reserved members so that a documented slot number can be found by name.
#pragma once
#include <csetjmp>
#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "host/status.h"

struct KernelOps;
struct Journal;
struct Pool;
struct Event;
struct Thread;
struct TaskObject;
struct LocaleService;
struct Locale;
struct Transcoder;
struct SessionCodec;
struct ExtensionHeader;

#define VARNIX_SLOT(type, member, slot) static_assert(offsetof(type, member) == 8 * (slot), #type "." #member)

// ---------------------------------------------------------------------------
// Creation records.

// Pool specification: 24 bytes, a flag word and zeros.
inline constexpr uint32_t POOL_ENGINE = 0x80000000u;       // engine pools ("WORKPOOL" and the rest)
inline constexpr uint32_t POOL_THREAD_SAFE = 0x00000001u;  // may be used from several threads at once
inline constexpr uint32_t POOL_TIMING_LOG = 0x10000000u;   // the timing log's pool
inline constexpr uint32_t ALLOC_ENGINE = 0x80000000u;      // allocation flags of the engine

struct PoolSpec {
    uint32_t flags;
    uint32_t reserved4;
    uint64_t reserved8;
    uint64_t reserved16;
};
static_assert(sizeof(PoolSpec) == 24);

// Journal specification: 88 bytes.
struct JournalSpec {
    uint64_t reserved0;
    uint64_t bufferBytes;   // 1024000
    uint32_t kind;          // 1 instance journal, 0 worker journal
    uint32_t reserved20;
    Locale* locale;
    uint8_t reserved32[56];
};
static_assert(sizeof(JournalSpec) == 88);
static_assert(offsetof(JournalSpec, bufferBytes) == 8);
static_assert(offsetof(JournalSpec, kind) == 16);
static_assert(offsetof(JournalSpec, locale) == 24);

// Thread specification: entry, argument, start and exit events, flag word.
using ThreadEntry = uint32_t (*)(void* argument);
inline constexpr uint32_t THREAD_SPEC_FLAGS = 0x80000000u;

struct ThreadSpec {
    ThreadEntry entry;
    uint64_t reserved8;
    uint64_t reserved16;
    void* argument;
    Event* startEvent;
    Event* exitEvent;
    uint64_t reserved48;
    uint32_t flags;
    uint32_t reserved60;
};
static_assert(sizeof(ThreadSpec) == 64);
static_assert(offsetof(ThreadSpec, argument) == 24);
static_assert(offsetof(ThreadSpec, startEvent) == 32);
static_assert(offsetof(ThreadSpec, exitEvent) == 40);
static_assert(offsetof(ThreadSpec, flags) == 56);

// Types of host settings.
enum NameValueType : int32_t {
    NV_DOUBLE = 2,   // 8-byte double
    NV_INTEGER = 3,  // 8-byte signed integer
    NV_TEXT = 4,     // UTF-16 text, sized in bytes
};

// ---------------------------------------------------------------------------
// Kernel objects.

struct Pool {
    void* reserved0;
    void* reserved1;
    Status (*release)(Pool* pool);
    void* (*allocate)(Pool* pool, uint64_t bytes, uint32_t flags);  // zero-filled block or null
    Status (*free)(Pool* pool, void* block);
};
VARNIX_SLOT(Pool, release, 2);
VARNIX_SLOT(Pool, allocate, 3);
VARNIX_SLOT(Pool, free, 4);

// Journal operations take their variable arguments as an argument list.
struct Journal {
    void* reserved0;
    void* reserved1;
    Status (*release)(Journal* journal);
    void* reserved3;
    Status (*formatText)(Journal* journal, const char16_t* format, int64_t formatLength, char16_t* out,
                         int64_t capacity, int64_t* outLength, va_list args);
    Status (*printText)(Journal* journal, int32_t severity, const char16_t* text, int64_t length, va_list args);
    Status (*formatMessage)(Journal* journal, Status status, char16_t* out, int64_t capacity, int64_t* outLength,
                            va_list args);
    Status (*issueMessage)(Journal* journal, int32_t severity, Status status, va_list args);
    Status (*mergeJournal)(Journal* journal, Journal* child, int32_t mode);
};
VARNIX_SLOT(Journal, release, 2);
VARNIX_SLOT(Journal, formatText, 4);
VARNIX_SLOT(Journal, printText, 5);
VARNIX_SLOT(Journal, formatMessage, 6);
VARNIX_SLOT(Journal, issueMessage, 7);
VARNIX_SLOT(Journal, mergeJournal, 8);

// Manual-reset event carrying a 32-bit value. `post` signals the event and stores
// the value (a later post replaces it); `take` reports whether the event is
// signalled and, when it is, its value, without changing it; `reset` clears the
// signal. Waits (TaskObject::waitForObjects) do not consume the signal either.
// Events may be posted, taken, reset and waited for from any thread.
struct Event {
    void* reserved0;
    void* reserved1;
    Status (*release)(Event* event);
    void* reserved3;
    Status (*reset)(Event* event);
    Status (*post)(Event* event, uint32_t value);                 // 0 on success
    uint8_t (*take)(Event* event, uint32_t* value, void* context);  // nonzero when signalled
};
VARNIX_SLOT(Event, release, 2);
VARNIX_SLOT(Event, reset, 4);
VARNIX_SLOT(Event, post, 5);
VARNIX_SLOT(Event, take, 6);

// A thread made by createThread. It waits until its start event is posted (a spec
// without a start event begins at once), then runs entry(argument) with a task
// object of its own. When the entry returns, the thread runs its task's exit
// handlers and posts its exit event with the entry's result.
//
// `stop` (slot 26): a thread that has not begun its entry ends without running it
// (its exit event is posted with 0); a thread whose entry has returned posts its
// exit event again with the entry's result (so that a caller that reset the event
// can wait for it once more); a thread inside its entry cannot be forced out: the
// request is noted and the exit event follows when the entry returns.
//
// `release` drops the caller's object; a thread that is still running finishes on
// its own and is freed when it ends. The events handed over in the ThreadSpec must live
// until the exit event has been seen.
struct Thread {
    void* reserved0;
    void* reserved1;
    Status (*release)(Thread* thread);
    void* reserved3[23];
    Status (*stop)(Thread* thread, uint64_t a, uint64_t b);  // (thread, 0, 0) stops it
};
VARNIX_SLOT(Thread, release, 2);
VARNIX_SLOT(Thread, stop, 26);

// Handlers registered with a task object. An exception handler receives the code
// of the fault; an exit handler runs when the thread ends. Their results are not
// looked at.
using TaskExceptionHandler = int32_t (*)(TaskObject* task, void* context, uint32_t code);
using TaskExitHandler = int32_t (*)(TaskObject* task, void* context);

// What a thread entry may throw to end its thread with a fault code: the host
// catches it, hands the code to the task's exception handlers, then ends the thread
// as if the entry had returned the code. Anything else that escapes an entry is
// reported with TASK_FAULT_UNHANDLED.
struct TaskFault {
    uint32_t code;
};
inline constexpr uint32_t TASK_FAULT_UNHANDLED = 0xE0000100u;

// The jump buffer of `longJump`: a std::jmp_buf that the caller filled with setjmp
// on the same thread, in a frame that is still active. `longJump` resumes there as
// longjmp does (setjmp returns 1), so the frames it leaves must have no destructors
// to run. It refuses (HOST_NOT_AVAILABLE) while the host is calling exception
// handlers, because by then the entry's frames are gone, and refuses a task that is
// not the calling thread's (HOST_BAD_ARGUMENT).
using TaskJumpBuffer = std::jmp_buf;

// Timeouts of waitForObjects, in milliseconds.
inline constexpr int32_t WAIT_FOREVER = -1;
inline constexpr uint64_t WAIT_TIMED_OUT = 0;  // the index after a wait whose time ran out

// A task object: one per thread (currentTask), plus the kernel's fallback task
// (mainTask) that belongs to no thread.
//
// `waitForObjects`(task, count, events, &index, waitAll, ms): waits until one of
// the `count` events is signalled (waitAll 0; the index is that of the first
// signalled event counted from 1) or all of them are (waitAll nonzero; the index is
// 1), or until `ms` milliseconds have passed (index 0, status 0); WAIT_FOREVER
// waits without limit. A count below 1, a null array or event, or a negative time
// other than WAIT_FOREVER gives HOST_BAD_ARGUMENT with index 0. Any task object
// may be used from any thread for waiting.
//
// Handlers: `registerExceptionHandler` and `registerExitHandler` return a nonzero
// handle, `unregisterHandler` and `unregisterExitHandler` take it back (an unknown
// handle gives HOST_BAD_ARGUMENT). Exit handlers run, last registered first, on
// the thread as it ends (after its entry for a thread of createThread, at thread
// exit for any other thread); the main task's never run. Exception handlers run,
// last registered first, when a fault escapes a thread entry (see TaskFault).
struct TaskObject {
    void* reserved0;
    void* reserved1;
    Status (*release)(TaskObject* task);  // tasks belong to their threads: releasing one does nothing
    uint32_t reserved24;
    uint32_t mode;  // at 0x1C: 1 outside the host's prefix mode, 0 in it
    void* reserved4[3];
    uint64_t id;    // at 0x38: unique in the process, never 0
    void* reserved8[2];
    Status (*unregisterHandler)(TaskObject* task, void* handle);
    void* (*registerExceptionHandler)(TaskObject* task, TaskExceptionHandler handler, void* context, uint64_t zero);
    void* reserved12;
    Status (*longJump)(TaskObject* task, void* jumpBuffer);  // a TaskJumpBuffer*
    Status (*waitForObjects)(TaskObject* task, int64_t count, void** objects, uint64_t* index, uint8_t waitAll,
                             int32_t milliseconds);
    void* reserved15[2];
    Status (*unregisterExitHandler)(TaskObject* task, void* handle);
    void* (*registerExitHandler)(TaskObject* task, TaskExitHandler handler, void* context, uint64_t zero);
};
VARNIX_SLOT(TaskObject, release, 2);
static_assert(offsetof(TaskObject, mode) == 0x1C);
static_assert(offsetof(TaskObject, id) == 0x38);
VARNIX_SLOT(TaskObject, unregisterHandler, 10);
VARNIX_SLOT(TaskObject, registerExceptionHandler, 11);
VARNIX_SLOT(TaskObject, longJump, 13);
VARNIX_SLOT(TaskObject, waitForObjects, 14);
VARNIX_SLOT(TaskObject, unregisterExitHandler, 17);
VARNIX_SLOT(TaskObject, registerExitHandler, 18);

// The character-set record a transcoder holds at 0x18; slot 10 measures how many
// 8-bit bytes a UTF-16 text takes in an encoding.
struct CharsetOps {
    void* reserved0[10];
    Status (*measureEncoded)(CharsetOps* charset, uint32_t encoding, uint32_t flags, const char16_t* text,
                             int64_t bytes, int64_t* outBytes);
};
VARNIX_SLOT(CharsetOps, measureEncoded, 10);

// A decoder (8-bit → UTF-16) or an encoder (UTF-16 → 8-bit).
struct Transcoder {
    void* reserved0;
    void* reserved1;
    Status (*release)(Transcoder* transcoder);
    CharsetOps* charset;  // at 0x18
    Status (*transcode)(Transcoder* transcoder, const void* in, int64_t inBytes, void* out, int64_t outCapacity,
                        int64_t* outBytes, uint64_t zero);  // nonzero on failure
    void* reserved5;
    uint32_t encoding;  // at 0x30
    uint32_t flags;     // at 0x34
};
VARNIX_SLOT(Transcoder, release, 2);
static_assert(offsetof(Transcoder, charset) == 0x18);
VARNIX_SLOT(Transcoder, transcode, 4);
static_assert(offsetof(Transcoder, encoding) == 0x30);
static_assert(offsetof(Transcoder, flags) == 0x34);

// The record a locale holds at 0x18: at 0x28 the kernel table that formats for it.
struct LocaleRecord {
    uint8_t reserved0[0x28];
    KernelOps* kernel;
};
static_assert(offsetof(LocaleRecord, kernel) == 0x28);

struct Locale {
    void* reserved0;
    void* reserved1;
    Status (*release)(Locale* locale);
    LocaleRecord* record;  // at 0x18
    void* reserved4[20];
    // The number as display text of the given width, blank-padded.
    Status (*formatNumber)(Locale* locale, double value, int32_t width, int32_t zero, uint32_t flags, char16_t* out,
                           int64_t capacity, int64_t* outLength);
};
VARNIX_SLOT(Locale, release, 2);
static_assert(offsetof(Locale, record) == 0x18);
VARNIX_SLOT(Locale, formatNumber, 24);

struct LocaleService {
    void* reserved0[15];
    Transcoder* (*openDecoder)(LocaleService* service, uint32_t encoding, uint64_t zero, Journal* parent);
    Transcoder* (*openEncoder)(LocaleService* service, uint32_t encoding, uint64_t zero, Journal* parent);
    void* reserved17[14];
    char16_t (*upperCaseUnit)(LocaleService* service, char16_t unit, int32_t one);
    char16_t (*lowerCaseUnit)(LocaleService* service, char16_t unit, int32_t one);
    Locale* (*openLocale)(LocaleService* service, const char16_t* name, int64_t length);
};
using LocaleServiceOps = LocaleService;
VARNIX_SLOT(LocaleService, openDecoder, 15);
VARNIX_SLOT(LocaleService, openEncoder, 16);
VARNIX_SLOT(LocaleService, upperCaseUnit, 31);
VARNIX_SLOT(LocaleService, lowerCaseUnit, 32);
VARNIX_SLOT(LocaleService, openLocale, 33);

// The session's text converters.
struct SessionCodec {
    Transcoder* decoder;  // the session's 8-bit encoding → UTF-16
    Transcoder* encoder;
};

// Formatting context handed to formatLocalized: {locale, 0}.
struct LocaleContext {
    Locale* locale;
    uint64_t zero;
};

// ---------------------------------------------------------------------------
// querySystem kinds and flags.
inline constexpr int32_t QUERY_PROCESS = 16;
inline constexpr uint32_t QUERY_PROCESS_FLAGS = 0x10200000u;
inline constexpr uint32_t QUERY_CLOCK_FLAGS = 0x10800000u;  // kind 16: two doubles, their difference is the time
inline constexpr int32_t QUERY_COUNTERS = 8;                  // 25 words
inline constexpr int32_t QUERY_WORD = 33;                     // one word
inline constexpr uint32_t QUERY_PLAIN_FLAGS = 0x10000000u;
inline constexpr size_t PROCESS_RECORD_BYTES = 352;
inline constexpr size_t PROCESS_PREFIX_WORD1 = 0xF0;  // prefix mode: both words non-null
inline constexpr size_t PROCESS_PREFIX_WORD2 = 0xF8;
inline constexpr size_t PROCESS_FEATURES = 0x158;     // → processor-feature record, or null
// Processor-feature record: RDRAND is bit 6 of byte 119 when the first 32-bit word is 0.
inline constexpr size_t FEATURE_RDRAND_BYTE = 119;
inline constexpr uint8_t FEATURE_RDRAND_BIT = 0x40;
inline constexpr size_t FEATURE_RECORD_BYTES = 128;

// ---------------------------------------------------------------------------
// The kernel table.
struct KernelOps {
    void* reserved0;
    void* reserved1;
    // A manual-reset event, not signalled, value 0; the 32-byte spec is all zeros.
    Event* (*createEvent)(KernelOps* kernel, const void* zeroSpec32, Journal* parent, uint64_t zero);
    void* reserved3[2];
    Journal* (*openJournal)(KernelOps* kernel, const JournalSpec* spec, Journal* parent, const char* name);
    Pool* (*createPool)(KernelOps* kernel, const PoolSpec* spec, Journal* parent, const char* name);
    void* reserved7[2];
    // A new object of the sibling extension whose name equals the `length` units
    // given: "corvel" record stores, "lumetra" timer, "pemmox" keyed stores,
    // "quellant" tables, "drissel" posterior statistics; null for any other name.
    // Each object is released through its slot 2 `release` (or `destroy`).
    ExtensionHeader* (*loadExtension)(KernelOps* kernel, const char16_t* name, int64_t length, Journal* parent);
    Thread* (*createThread)(KernelOps* kernel, const ThreadSpec* spec, uint64_t zero, const char* name);
    // The calling thread's task object, made on the thread's first request.
    TaskObject* (*currentTask)(KernelOps* kernel);
    void* reserved12;
    uint8_t (*nameValueExists)(KernelOps* kernel, const char16_t* key, int64_t keyLength);
    Status (*zemNameValueGet)(KernelOps* kernel, const char16_t* key, int64_t keyLength, int32_t type, void* value,
                              uint64_t* size);
    Status (*zemNameValueSet)(KernelOps* kernel, const char16_t* key, int64_t keyLength, int32_t one, int32_t type,
                              const void* value, int64_t size, uint64_t zero1, uint64_t zero2);
    void* reserved16[10];
    Journal* defaultJournal;        // the kernel's own journal, or null
    LocaleService* localeService;   // may be null
    void* reserved28[5];
    Status (*querySystem)(int32_t kind, void* out, uint32_t flags);  // called without the kernel
    void* reserved34;
    SessionCodec* sessionCodec;
    void* reserved36[144];
    TaskObject* mainTask;           // the fallback task object
    void* reserved181[50];
    Status (*formatLocalized)(KernelOps* kernel, const LocaleContext* context, const char16_t* format,
                              int64_t formatLength, char16_t* out, int64_t capacity, int64_t* outLength,
                              uint64_t zero, va_list args);
};
VARNIX_SLOT(KernelOps, createEvent, 2);
VARNIX_SLOT(KernelOps, openJournal, 5);
VARNIX_SLOT(KernelOps, createPool, 6);
VARNIX_SLOT(KernelOps, loadExtension, 9);
VARNIX_SLOT(KernelOps, createThread, 10);
VARNIX_SLOT(KernelOps, currentTask, 11);
VARNIX_SLOT(KernelOps, nameValueExists, 13);
VARNIX_SLOT(KernelOps, zemNameValueGet, 14);
VARNIX_SLOT(KernelOps, zemNameValueSet, 15);
VARNIX_SLOT(KernelOps, defaultJournal, 26);
VARNIX_SLOT(KernelOps, localeService, 27);
VARNIX_SLOT(KernelOps, querySystem, 33);
VARNIX_SLOT(KernelOps, sessionCodec, 35);
VARNIX_SLOT(KernelOps, mainTask, 180);
VARNIX_SLOT(KernelOps, formatLocalized, 231);
