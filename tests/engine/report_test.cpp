// Reporting through the instance journal (with the real catalog and host journals),
// and the helpers over the kernel: waits, system queries, localized formatting,
// field justification and missing values.
#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/kernel_access.h"
#include "engine/report.h"
#include "engine/state.h"
#include "engine/wait.h"
#include "host/missing.h"
#include "minihost/minihost.h"

namespace {

// A journal in front of a host journal that records what reaches it: the raw units
// of every printed text and every issued status. It can be told to format every
// message as empty, or to fail when formatting into a buffer.
struct RecordingJournal {
    // The callbacks cast the Journal pointer back to the recorder, which works only while this
    // member is at offset zero.
    Journal ops;  // first: the engine sees a Journal
    Journal* inner = nullptr;
    struct Printed {
        int32_t severity;
        std::u16string raw;
    };
    std::vector<Printed> printed;
    std::vector<std::pair<int32_t, Status>> issued;
    // Makes formatMessage report success with length 0, without asking the host journal.
    bool emptyMessages = false;
    // Fails only calls that pass an output buffer. A call that merely asks for the length still
    // reaches the host journal, so a caller that measures first meets the failure at its second
    // call.
    bool failFormatting = false;

    static RecordingJournal* self(Journal* j) { return reinterpret_cast<RecordingJournal*>(j); }

    static Status formatMessage(Journal* j, Status status, char16_t* out, int64_t capacity, int64_t* outLength,
                                va_list args)
    {
        RecordingJournal* r = self(j);
        if (r->emptyMessages) {
            *outLength = 0;
            return 0;
        }
        if (r->failFormatting && out) return HOST_BUFFER_TOO_SMALL;
        return r->inner->formatMessage(r->inner, status, out, capacity, outLength, args);
    }
    static Status printText(Journal* j, int32_t severity, const char16_t* text, int64_t length, va_list args)
    {
        // A line handed over as a fixed "%.*s" format is recorded with its text put in,
        // so that `raw` is the line as it reaches the host: directive, then text.
        RecordingJournal* r = self(j);
        // A length of zero or less means that the text runs to its terminator.
        std::u16string format = length > 0 ? std::u16string(text, static_cast<size_t>(length)) : text;
        static const std::u16string kText = u"%.*s";
        std::u16string raw = format;
        // Only a format that ends in the directive is rewritten; whatever stands before it must
        // take no arguments, because the count is read as the first one.
        if (format.size() >= kText.size() && format.compare(format.size() - kText.size(), kText.size(), kText) == 0) {
            va_list copy;
            // Reading from a copy keeps the caller's list at its start, so the host journal below
            // can still take the same arguments.
            va_copy(copy, args);
            const int n = va_arg(copy, int);
            const char16_t* argument = va_arg(copy, const char16_t*);
            va_end(copy);
            // For example, "%2z%.*s" with 5 and "short" is recorded as "%2zshort".
            raw = format.substr(0, format.size() - kText.size()) + std::u16string(argument, static_cast<size_t>(n));
        }
        r->printed.push_back({severity, raw});
        // The host gets the original format and arguments, not `raw`: a percent sign in the
        // inserted text would otherwise be read as a directive.
        return r->inner->printText(r->inner, severity, text, length, args);
    }
    static Status issueMessage(Journal* j, int32_t severity, Status status, va_list args)
    {
        RecordingJournal* r = self(j);
        r->issued.emplace_back(severity, status);
        return r->inner->issueMessage(r->inner, severity, status, args);
    }

    // Operations not set here stay null, release among them, so the recorder can't be released
    // through its Journal pointer; the fixture owns it and releases the host journal itself.
    explicit RecordingJournal(Journal* host) : ops{}, inner(host)
    {
        ops.formatMessage = formatMessage;
        ops.printText = printText;
        ops.issueMessage = issueMessage;
    }
};

// Gives each test a fresh state, pool and host journal, with the recorder between the state and
// the host journal. Tests can thus check both what the engine handed over (`printed`, `issued`)
// and what the host made of it (`lines`). The catalog is opened once and shared by the whole
// suite.
class ReportTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(mh::openCatalog(catalog, nullptr, error)) << error;
    }
    static void TearDownTestSuite() { mh::closeCatalog(catalog); }

    void SetUp() override
    {
        host = mh::createJournal("varnixJnl", mh::Echo::None);
        // Created after the host journal, since it forwards to it, and before the state, which
        // points at the recorder's table.
        recorder = std::make_unique<RecordingJournal>(host);
        state = std::make_unique<EngineState>();
        state->pool = mh::createPool(POOL_ENGINE, "instance");
        state->journal = &recorder->ops;
    }
    void TearDown() override
    {
        // Clears an allocation failure that a test armed but did not use up, so that it can't
        // strike in a later test.
        mh::failNthAllocation(0);
        state->pool->release(state->pool);
        // Released through the fixture's own pointer, because a test may have set the state's
        // journal to null.
        host->release(host);
    }

    // The lines as the host journal kept them, with prefixes such as "WARNING: " already in place.
    std::vector<mh::JournalLine> lines() const { return mh::journalLines(host); }

    static mh::CatalogLibrary catalog;
    Journal* host = nullptr;
    std::unique_ptr<RecordingJournal> recorder;
    std::unique_ptr<EngineState> state;
};

mh::CatalogLibrary ReportTest::catalog;

// The catalog's text for VARNIX_BINTOMULTI with the arguments 3, "abc", 4, 2: a length and the
// name it bounds, the number of levels and the model.
const char16_t kMultinomial[] =
    u"The response variable abc has more than two levels (4). A multinomial distribution is assumed in model 2.";

TEST_F(ReportTest, PrefixModeWarningIsOnePlainPrefixedLine)
{
    state->messagePrefixMode = 1;
    EXPECT_EQ(engReportMessage(state.get(), SEV_WARNING, msgStatus(VARNIX_BINTOMULTI), 3, "abc", 4, 2), 0u);
    ASSERT_EQ(recorder->printed.size(), 1u);
    // The severity goes into the text as the directive "%2z", and the line itself is plain.
    // Printed with its own severity it would get a second prefix from the host.
    EXPECT_EQ(recorder->printed[0].severity, SEV_PLAIN);
    EXPECT_EQ(recorder->printed[0].raw, std::u16string(u"%2z") + kMultinomial);
    EXPECT_TRUE(recorder->issued.empty());
    // In prefix mode the journal sees only a plain line, so this mark is where the severity
    // remains on record.
    EXPECT_EQ(state->maxSeverity, SEV_WARNING);

    const auto out = lines();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].severity, SEV_PLAIN);
    EXPECT_EQ(mh::widen(out[0].text), std::u16string(u"WARNING: ") + kMultinomial);
}

TEST_F(ReportTest, IssuedStatusReachesTheJournalAsEnglishText)
{
    EXPECT_EQ(engReportMessage(state.get(), SEV_ERROR, msgStatus(VARNIX_BINTOMULTI), 3, "abc", 4, 2), 0u);
    // The name is a wide string here and a narrow one in the message above; the arguments must
    // match what each catalog message expects, as nothing in the call converts them.
    EXPECT_EQ(engReportMessage(state.get(), SEV_PLAIN, msgStatus(VARNIX_RESTRICT_TOOMANYLEVELS), 2, u"x1", 2, 1.5, 3),
              0u);
    EXPECT_EQ(engReportMessage(state.get(), SEV_NOTE, msgStatus(VARNIX_NOMEMORY)), 0u);
    const auto out = lines();
    ASSERT_EQ(out.size(), 3u);
    // On this path the line keeps its status, because the journal formats the message from the
    // catalog by itself.
    EXPECT_EQ(out[0].status, msgStatus(VARNIX_BINTOMULTI));
    EXPECT_EQ(out[0].severity, SEV_ERROR);
    EXPECT_EQ(mh::widen(out[0].text), std::u16string(u"ERROR: ") + kMultinomial);
    EXPECT_EQ(out[1].text,
              "Too many values specified for effect x1 in a restriction for component 2. The value 1.5 in position 3 is "
              "ignored.");
    EXPECT_EQ(out[2].text, "NOTE: Insufficient resources to proceed. Terminating the finite mixture modeling task.");
    EXPECT_EQ(state->maxSeverity, 0);  // outside prefix mode the helpers never raise the mark
}

// Which path each severity takes in and outside prefix mode, and the mark it leaves.
TEST_F(ReportTest, SeveritiesAndModes)
{
    // Plain and information have no prefix directive, so in prefix mode too they are issued by the
    // journal and leave the mark alone. Only note, warning and error change their path.
    const struct {
        uint8_t prefixMode;
        Severity severity;
        const char16_t* prefix;  // null: issued by the journal
    } cases[] = {
        {0, SEV_PLAIN, nullptr},    {0, SEV_INFO, nullptr},     {0, SEV_NOTE, nullptr},
        {0, SEV_WARNING, nullptr},  {0, SEV_ERROR, nullptr},    {1, SEV_PLAIN, nullptr},
        {1, SEV_INFO, nullptr},     {1, SEV_NOTE, u"%3z"},      {1, SEV_WARNING, u"%2z"},
        {1, SEV_ERROR, u"%1z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "mode " << int(c.prefixMode) << " severity " << c.severity);
        // Every case asserts exactly one entry in one list and none in the other, so both start
        // out empty, and the mark starts at zero.
        recorder->printed.clear();
        recorder->issued.clear();
        state->messagePrefixMode = c.prefixMode;
        state->maxSeverity = 0;
        EXPECT_EQ(engReportMessage(state.get(), c.severity, msgStatus(VARNIX_KILLTHREAD)), 0u);
        if (c.prefix) {
            ASSERT_EQ(recorder->printed.size(), 1u);
            EXPECT_TRUE(recorder->issued.empty());
            EXPECT_EQ(recorder->printed[0].raw, std::u16string(c.prefix) + u"Thread exit was forced.");
            EXPECT_EQ(state->maxSeverity, c.severity);
        } else {
            ASSERT_EQ(recorder->issued.size(), 1u);
            EXPECT_TRUE(recorder->printed.empty());
            EXPECT_EQ(recorder->issued[0], std::make_pair(int32_t{c.severity}, msgStatus(VARNIX_KILLTHREAD)));
            EXPECT_EQ(state->maxSeverity, 0);
        }
    }
}

TEST_F(ReportTest, MarkIsNeverLowered)
{
    state->messagePrefixMode = 1;
    // The mark is a running maximum: the note below is less severe and must not replace the error.
    state->maxSeverity = SEV_ERROR;
    EXPECT_EQ(engReportMessage(state.get(), SEV_NOTE, msgStatus(VARNIX_NAN)), 0u);
    EXPECT_EQ(state->maxSeverity, SEV_ERROR);
}

TEST_F(ReportTest, NothingWithoutStateOrJournal)
{
    EXPECT_EQ(engReportMessage(nullptr, SEV_ERROR, msgStatus(VARNIX_NAN)), 0u);
    EXPECT_EQ(engReportText(nullptr, SEV_ERROR, u"x", 1), 0u);
    // With a state but no journal the call still succeeds, and it leaves the mark at zero although
    // prefix mode would raise it for an error.
    state->journal = nullptr;
    state->messagePrefixMode = 1;
    EXPECT_EQ(engReportMessage(state.get(), SEV_ERROR, msgStatus(VARNIX_NAN)), 0u);
    EXPECT_EQ(engReportText(state.get(), SEV_ERROR, u"x", 1), 0u);
    EXPECT_EQ(state->maxSeverity, 0);
    EXPECT_TRUE(lines().empty());
}

TEST_F(ReportTest, EmptyTextInPrefixModePrintsNothing)
{
    state->messagePrefixMode = 1;
    recorder->emptyMessages = true;
    EXPECT_EQ(engReportMessage(state.get(), SEV_WARNING, msgStatus(VARNIX_NAN)), 0u);
    // A message of length zero ends the call early with success, before a buffer is allocated or
    // the mark raised.
    EXPECT_TRUE(recorder->printed.empty());
    EXPECT_EQ(state->maxSeverity, 0);
    EXPECT_EQ(state->messageBuffer, nullptr);
}

TEST_F(ReportTest, FormattingFailureIsReturnedWithoutPrinting)
{
    // Together with the tests of empty texts and failed growth, this fixes the order of the steps:
    // measure, grow the buffer, raise the mark, format, print. Moving the mark changes what a
    // failure leaves behind.
    state->messagePrefixMode = 1;
    recorder->failFormatting = true;
    EXPECT_EQ(engReportMessage(state.get(), SEV_ERROR, msgStatus(VARNIX_NAN)), HOST_BUFFER_TOO_SMALL);
    EXPECT_TRUE(recorder->printed.empty());
    EXPECT_EQ(state->maxSeverity, SEV_ERROR);  // the mark is raised before the text is formatted
}

TEST_F(ReportTest, BufferGrowsToFitAndNeverShrinks)
{
    state->messagePrefixMode = 1;
    const int64_t killLength = 23;  // "Thread exit was forced."
    ASSERT_EQ(engReportMessage(state.get(), SEV_NOTE, msgStatus(VARNIX_KILLTHREAD)), 0u);
    // Capacity is counted in 16-bit units: 3 for the directive, 23 for the text and 1 for the
    // terminator, 27 in all.
    EXPECT_EQ(state->messageCapacity, 3 + killLength + 1);
    char16_t* first = state->messageBuffer;
    ASSERT_NE(first, nullptr);

    ASSERT_EQ(engReportMessage(state.get(), SEV_NOTE, msgStatus(VARNIX_NODATA)), 0u);  // shorter: same block
    EXPECT_EQ(state->messageBuffer, first);
    EXPECT_EQ(state->messageCapacity, 3 + killLength + 1);

    ASSERT_EQ(engReportMessage(state.get(), SEV_NOTE, msgStatus(VARNIX_BINTOMULTI), 3, "abc", 4, 2), 0u);
    // Growth is to the exact need of the longer message, with no spare room.
    EXPECT_EQ(state->messageCapacity, 3 + static_cast<int64_t>(std::char_traits<char16_t>::length(kMultinomial)) + 1);
    EXPECT_EQ(recorder->printed.back().raw, std::u16string(u"%3z") + kMultinomial);
}

TEST_F(ReportTest, FailedGrowthKeepsTheBufferItHadAndTheMark)
{
    state->messagePrefixMode = 1;
    ASSERT_EQ(engReportMessage(state.get(), SEV_NOTE, msgStatus(VARNIX_NODATA)), 0u);
    char16_t* buffer = state->messageBuffer;
    const int64_t capacity = state->messageCapacity;
    // The note above has raised the mark, so it is set back to zero; otherwise the check below
    // could not tell whether the failed call touched it.
    state->maxSeverity = 0;

    // Makes the next allocation fail. Each failure is used up by one call, which is why it is
    // armed again before the second report.
    mh::failNthAllocation(1);
    EXPECT_EQ(engReportMessage(state.get(), SEV_ERROR, msgStatus(VARNIX_EXCEPTION)), 0x82BFC801u);
    // The old block and its capacity must stay together: a larger capacity beside the old block
    // would let the next report write past its end.
    EXPECT_EQ(state->messageBuffer, buffer);
    EXPECT_EQ(state->messageCapacity, capacity);
    EXPECT_EQ(state->maxSeverity, 0);
    mh::failNthAllocation(1);
    // This needs 3 + 35 + 1 = 39 units, more than the first note left room for, so the call has to
    // try to grow.
    EXPECT_EQ(engReportText(state.get(), SEV_ERROR, u"a text longer than the buffer holds", 35), 0x82BFC801u);
    EXPECT_EQ(state->messageCapacity, capacity);
    // Still only the first note: neither failed call printed a partial line.
    EXPECT_EQ(recorder->printed.size(), 1u);

    // The buffer it kept still serves a text that fits.
    EXPECT_EQ(engReportText(state.get(), SEV_WARNING, u"short", 5), 0u);
    EXPECT_EQ(recorder->printed.back().raw, u"%2zshort");
}

TEST_F(ReportTest, FailedFirstGrowthLeavesNoCapacity)
{
    state->messagePrefixMode = 1;
    mh::failNthAllocation(1);
    EXPECT_EQ(engReportMessage(state.get(), SEV_WARNING, msgStatus(VARNIX_NAN)), 0x82BFC801u);
    EXPECT_EQ(state->messageBuffer, nullptr);
    // A capacity without a buffer would make the next report skip the allocation and write through
    // null.
    EXPECT_EQ(state->messageCapacity, 0);
}

TEST_F(ReportTest, ReadyTexts)
{
    const char16_t text[] = u"Convergence criterion (GCONV=1E-8) satisfied.tail";
    // The text goes on after these 45 units, so "tail" would show up in the journal if the
    // terminator were used in place of the length.
    const int64_t length = 45;  // without "tail"
    EXPECT_EQ(engReportText(state.get(), SEV_NOTE, text, length), 0u);
    ASSERT_EQ(recorder->printed.size(), 1u);
    // Outside prefix mode the severity is handed on as it is, and the host adds "NOTE: " by
    // itself.
    EXPECT_EQ(recorder->printed[0].severity, SEV_NOTE);
    EXPECT_EQ(recorder->printed[0].raw, std::u16string(text, length));
    EXPECT_EQ(lines().back().text, "NOTE: Convergence criterion (GCONV=1E-8) satisfied.");
    EXPECT_EQ(state->maxSeverity, 0);

    state->messagePrefixMode = 1;
    EXPECT_EQ(engReportText(state.get(), SEV_ERROR, text, length), 0u);
    // In prefix mode the same text becomes a plain line that starts with "%1z", and the host turns
    // the directive into the "ERROR: " seen below.
    EXPECT_EQ(recorder->printed.back().severity, SEV_PLAIN);
    EXPECT_EQ(recorder->printed.back().raw, u"%1z" + std::u16string(text, length));
    EXPECT_EQ(lines().back().text, "ERROR: Convergence criterion (GCONV=1E-8) satisfied.");
    EXPECT_EQ(state->maxSeverity, SEV_ERROR);

    EXPECT_EQ(engReportText(state.get(), SEV_INFO, text, length), 0u);  // no prefix for information
    EXPECT_EQ(recorder->printed.back().severity, SEV_INFO);
    EXPECT_EQ(recorder->printed.back().raw, std::u16string(text, length));

    const size_t printed = recorder->printed.size();
    // A zero length has to be caught before printing, since the journal would take it as a text
    // that runs to its terminator and print all of it.
    EXPECT_EQ(engReportText(state.get(), SEV_WARNING, text, 0), 0u);
    EXPECT_EQ(recorder->printed.size(), printed);
}

TEST_F(ReportTest, PercentSignsInTextsArePrintedAsTheyStand)
{
    // Texts built from data (variable names, labels) may hold '%': it must never be
    // read as a directive that takes arguments.
    const std::u16string text = u"variable a%s%d%n%.*s";
    // Both modes are tried, as the text reaches the journal in a different format in each: alone,
    // or behind the prefix directive.
    for (uint8_t prefixMode : {0, 1}) {
        state->messagePrefixMode = prefixMode;
        EXPECT_EQ(engReportText(state.get(), SEV_WARNING, text.data(), static_cast<int64_t>(text.size())), 0u);
        EXPECT_EQ(mh::widen(lines().back().text), u"WARNING: " + text);
    }
    state->messagePrefixMode = 1;
    // Here the percent signs come in through a message argument, and the last one stands right
    // before a blank of the message, where it could be taken for the start of a directive.
    EXPECT_EQ(engReportMessage(state.get(), SEV_WARNING, msgStatus(VARNIX_BINTOMULTI), 4, "a%s%", 4, 2), 0u);
    EXPECT_EQ(mh::widen(lines().back().text),
              u"WARNING: The response variable a%s% has more than two levels (4). A multinomial distribution is "
              u"assumed in model 2.");
}

// ---------------------------------------------------------------------------
// Kernel helpers against a kernel table of the test's own.

struct FakeTask {
    // First member, because `wait` casts the TaskObject pointer back to the FakeTask.
    TaskObject task{};
    int calls = 0;
    int64_t count = 0;
    void** objects = nullptr;
    uint8_t waitAll = 0;
    int32_t milliseconds = 0;

    // Records what it was given and sets the index to 2, a value the tests don't use beforehand,
    // so its arrival shows that the caller's index pointer was passed on.
    static Status wait(TaskObject* t, int64_t count, void** objects, uint64_t* index, uint8_t waitAll, int32_t ms)
    {
        auto* f = reinterpret_cast<FakeTask*>(t);
        ++f->calls;
        f->count = count;
        f->objects = objects;
        f->waitAll = waitAll;
        f->milliseconds = ms;
        *index = 2;
        return 0;
    }
    FakeTask() { task.waitForObjects = wait; }
};

struct FakeKernel {
    static inline TaskObject* current = nullptr;
    static inline std::vector<std::pair<int32_t, uint32_t>> queries;
    static inline const LocaleContext* context = nullptr;
    // Starts at 1, so that a 0 found later must have been passed by the engine.
    static inline uint64_t trailing = 1;
    static inline int localizedCalls = 0;

    static TaskObject* currentTask(KernelOps*) { return current; }
    static Status querySystem(int32_t kind, void* out, uint32_t flags)
    {
        queries.emplace_back(kind, flags);
        // Only this kind writes to its output; the other queries leave the caller's buffer as it
        // was, so tests must not read those buffers.
        if (kind == QUERY_WORD) {
            const uint64_t word = 0x1234567890ABCDEFull;
            std::memcpy(out, &word, sizeof word);
        }
        return 0;
    }
    static Status formatLocalized(KernelOps* kernel, const LocaleContext* c, const char16_t* format, int64_t length,
                                  char16_t* out, int64_t capacity, int64_t* outLength, uint64_t zero, va_list args)
    {
        ++localizedCalls;
        context = c;
        trailing = zero;
        // Does the real formatting through the minihost's function but hands on the kernel it was
        // called with.
        return mh::kernel()->formatLocalized(kernel, c, format, length, out, capacity, outLength, zero, args);
    }
};

class KernelHelperTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The kernel table is a global setting, and the table installed below is a member of this
        // fixture. TearDown must put the old one back, or later tests would use a destroyed
        // object.
        saved = engKernel();
        kernel.currentTask = FakeKernel::currentTask;
        kernel.querySystem = FakeKernel::querySystem;
        kernel.formatLocalized = FakeKernel::formatLocalized;
        FakeKernel::current = nullptr;
        FakeKernel::queries.clear();
        FakeKernel::localizedCalls = 0;
        // Installed by address, so a test can change `kernel` afterwards and the engine sees it at
        // once.
        engSetKernel(&kernel);
    }
    void TearDown() override { engSetKernel(saved); }
    KernelOps* saved = nullptr;
    KernelOps kernel{};
};

TEST_F(KernelHelperTest, WaitChoosesItsTask)
{
    // The order of choice is the task given, then the current thread's task, then the kernel's
    // main task.
    FakeTask given, current, main;
    void* objects[3] = {};
    uint64_t index = 0;

    EXPECT_EQ(engWaitForObjects(&given.task, 3, objects, &index, 1, 100), 0u);
    EXPECT_EQ(given.calls, 1);
    EXPECT_EQ(given.count, 3);
    EXPECT_EQ(given.objects, objects);
    EXPECT_EQ(given.waitAll, 1);
    EXPECT_EQ(given.milliseconds, 100);
    EXPECT_EQ(index, 2u);

    FakeKernel::current = &current.task;
    // Set while there is a current task as well, to show that the current one wins.
    kernel.mainTask = &main.task;
    EXPECT_EQ(engWaitForObjects(nullptr, 1, objects, &index, 0, -1), 0u);
    // The kernel table passed in place of a task counts as no task, so this call too goes to the
    // current one.
    EXPECT_EQ(engWaitForObjects(reinterpret_cast<TaskObject*>(&kernel), 1, objects, &index, 0, -1), 0u);
    EXPECT_EQ(current.calls, 2);
    EXPECT_EQ(current.milliseconds, -1);

    FakeKernel::current = nullptr;  // a thread without a task of its own uses the main task
    EXPECT_EQ(engWaitForObjects(nullptr, 1, objects, &index, 0, 5), 0u);
    EXPECT_EQ(main.calls, 1);

    kernel.mainTask = nullptr;
    // With no task left to wait on, the call returns a status of its own; the total of 4 calls
    // below shows that no task was reached.
    EXPECT_EQ(engWaitForObjects(nullptr, 1, objects, &index, 0, 5), HOST_NULL_OBJECT);
    EXPECT_EQ(given.calls + current.calls + main.calls, 4);
}

TEST_F(KernelHelperTest, SystemQueries)
{
    uint8_t process[PROCESS_RECORD_BYTES];
    uint64_t counters[25];
    EXPECT_EQ(engQueryProcessInfo(process), 0u);
    EXPECT_EQ(engQueryCounters(counters), 0u);
    // Only the low 32 bits of the 64-bit word are returned; its upper half is not zero, so a
    // missing cut would show.
    EXPECT_EQ(engQuerySystemWord(), 0x90ABCDEFu);
    // Kind and flags of the three queries, in the order of the calls above.
    const std::vector<std::pair<int32_t, uint32_t>> expected = {
        {16, 0x10200000u}, {8, 0x10000000u}, {33, 0x10000000u}};
    EXPECT_EQ(FakeKernel::queries, expected);

    kernel.querySystem = nullptr;
    EXPECT_EQ(engQueryCounters(counters), HOST_NO_OPERATION);
    // This helper returns the word itself and has no way to hand back a status, so a missing
    // operation reads as 0.
    EXPECT_EQ(engQuerySystemWord(), 0u);
}

TEST_F(KernelHelperTest, ProcessRecordShowsPrefixMode)
{
    // The fake query fills in no process record, so this test goes back to the minihost's kernel.
    engSetKernel(mh::kernel());
    uint8_t process[PROCESS_RECORD_BYTES];
    void* words[2] = {};
    mh::setPrefixMode(true);
    ASSERT_EQ(engQueryProcessInfo(process), 0u);
    mh::setPrefixMode(false);
    // Copied out rather than read through a cast, as the record is a plain byte array without
    // guaranteed alignment for pointers.
    std::memcpy(words, process + PROCESS_PREFIX_WORD1, sizeof words);
    EXPECT_NE(words[0], nullptr);
    EXPECT_NE(words[1], nullptr);
}

TEST_F(KernelHelperTest, LocalizedFormattingUsesTheLocalesKernel)
{
    char16_t out[30];
    int64_t length = 0;
    // A format length of 0 means that the format runs to its terminator.
    EXPECT_EQ(engFormatLocalized(nullptr, u"Parm_%d", 0, out, 30, &length, 7), 0u);
    EXPECT_EQ(std::u16string(out, static_cast<size_t>(length)), u"Parm_7");
    EXPECT_EQ(FakeKernel::localizedCalls, 1);
    EXPECT_EQ(FakeKernel::trailing, 0u);

    // A locale formats with the kernel table its record names, not the library's.
    KernelOps other{};
    other.formatLocalized = FakeKernel::formatLocalized;
    LocaleRecord record{};
    record.kernel = &other;
    Locale locale{};
    locale.record = &record;
    // With the library's own entry gone, the next call can only succeed through the table in the
    // locale's record.
    kernel.formatLocalized = nullptr;
    EXPECT_EQ(engFormatLocalized(&locale, u"%.*s, %d", 0, out, 30, &length, 3, u"abc", 2), 0u);
    EXPECT_EQ(std::u16string(out, static_cast<size_t>(length)), u"abc, 2");
    EXPECT_EQ(FakeKernel::localizedCalls, 2);
    ASSERT_NE(FakeKernel::context, nullptr);

    // Without a locale the library's table is used again, and that one now has no such operation.
    EXPECT_EQ(engFormatLocalized(nullptr, u"x", 0, out, 30, &length), HOST_NO_OPERATION);
}

// ---------------------------------------------------------------------------

TEST(JustifyField, Alignments)
{
    // The length leaves out the outer blanks, and the offset is where the text starts after the
    // move. Centring "ab" in 8 units leaves 6 spare, 3 on each side; in 5 units it leaves 3 spare,
    // 1 on the left and 2 on the right. An unknown letter leaves the field alone but still reports
    // both numbers, and a blank field gives 0 for both.
    const struct {
        const char16_t* field;
        int32_t alignment;
        const char16_t* after;
        int64_t length, offset;
    } cases[] = {
        {u"  ab    ", 'C', u"   ab   ", 2, 3},
        {u"  ab    ", 'c', u"   ab   ", 2, 3},
        {u"  ab    ", 'R', u"      ab", 2, 6},
        {u"  ab    ", 'r', u"      ab", 2, 6},
        {u"  ab    ", 'L', u"ab      ", 2, 0},
        {u"  ab    ", 'l', u"ab      ", 2, 0},
        {u"  ab    ", 'X', u"  ab    ", 2, 2},
        {u"  ab    ", 0x100 | 'l', u"ab      ", 2, 0},  // only the low byte counts
        {u"ab   ", 'C', u" ab  ", 2, 1},                // the odd spare blank goes right
        {u"   ab", 'C', u" ab  ", 2, 1},
        {u"a b  ", 'R', u"  a b", 3, 2},                // inner blanks belong to the text
        {u"   a b", 'l', u"a b   ", 3, 0},
        {u"abcdef", 'R', u"abcdef", 6, 0},
        {u"abcdef", 'C', u"abcdef", 6, 0},
        {u"x", 'C', u"x", 1, 0},
        {u"     ", 'C', u"     ", 0, 0},
        {u"", 'l', u"", 0, 0},
    };
    for (const auto& c : cases) {
        // The field is changed in place, so each case works on a writable copy.
        std::u16string field(c.field);
        // Starting from -1 shows that both are written even where the answer is 0.
        int64_t length = -1, offset = -1;
        engJustifyField(field.data(), field.size(), c.alignment, &length, &offset);
        EXPECT_EQ(field, c.after) << mh::narrow(c.field) << " " << char(c.alignment & 0xFF);
        EXPECT_EQ(length, c.length) << mh::narrow(c.field);
        EXPECT_EQ(offset, c.offset) << mh::narrow(c.field);
    }
}

TEST(JustifyField, OffsetPlaceMayBeNull)
{
    char16_t field[] = u"  12.5      ";
    int64_t length = 0;
    // Without a place for the offset, the move and the length must come out as usual.
    engJustifyField(field, 12, 'l', &length, nullptr);
    EXPECT_EQ(std::u16string(field), u"12.5        ");
    EXPECT_EQ(length, 4);
}

TEST(NumberField, TheLocalesTextAtTheStartOfTheField)
{
    LocaleService* service = mh::kernel()->localeService;
    Locale* locale = service->openLocale(service, u"en_US", 5);
    ASSERT_NE(locale, nullptr);
    // Large numbers switch to a short exponent form to fit the width, and a missing value prints
    // as its own character.
    const struct {
        double value;
        const char16_t* text;
    } cases[] = {{2.5, u"2.5"}, {-3, u"-3"}, {0.001, u"0.001"}, {1234567, u"1.23E6"}, {MISSING_DOT, u"."}};
    for (const auto& c : cases) {
        char16_t field[12];
        const int64_t length = engFormatNumberField(locale, c.value, field, 12);
        ASSERT_GE(length, 0) << c.value;
        EXPECT_EQ(std::u16string(field, static_cast<size_t>(length)), std::u16string(c.text)) << c.value;
        // The field is not initialised, so blanks after the text can only come from the call.
        for (int64_t i = length; i < 6; ++i) EXPECT_EQ(field[i], u' ') << c.value;
    }
    // A field too small for the locale's width, or no locale: no text.
    char16_t small[4];
    EXPECT_EQ(engFormatNumberField(locale, 1.5, small, 4), -1);
    EXPECT_EQ(engFormatNumberField(nullptr, 1.5, small, 4), -1);
    locale->release(locale);
}

TEST(MissingValues, FromCharacters)
{
    // Letters of either case step down by one from 0xBE for A: M is 12 further at 0xB2, and Z 25
    // further at 0xA5. Characters without a value of their own give that of the dot. '@' and '['
    // are the neighbours of A and Z, and 0x141 would become 'A' if it were cut to its low byte.
    const struct {
        char16_t letter;
        uint64_t bits;
    } cases[] = {
        {u'.', 0xFFFFD10000000000ull}, {u'#', 0xFFFFD10000000000ull}, {u'0', 0xFFFFD10000000000ull},
        {u'_', 0xFFFFD20000000000ull}, {u'-', 0xFFFFD20000000000ull}, {u'A', 0xFFFFBE0000000000ull},
        {u'a', 0xFFFFBE0000000000ull}, {u'B', 0xFFFFBD0000000000ull}, {u'M', 0xFFFFB20000000000ull},
        {u'z', 0xFFFFA50000000000ull}, {u'Z', 0xFFFFA50000000000ull}, {char16_t(0x141), 0xFFFFD10000000000ull},
        {u'[', 0xFFFFD10000000000ull}, {u'@', 0xFFFFD10000000000ull},
    };
    for (const auto& c : cases) {
        const double value = engMissingValue(c.letter);
        // Bits are compared because these values are NaNs, which are unequal even to themselves.
        EXPECT_EQ(std::bit_cast<uint64_t>(value), c.bits) << int(c.letter);
        EXPECT_TRUE(engIsMissing(value));
    }
}

TEST(MissingValues, AnyMissing)
{
    const double quietNaN = std::bit_cast<double>(0x7FF8000000000000ull);
    const double negativeNaN = std::bit_cast<double>(0xFFF8000000000000ull);
    const double values[] = {1.0, -2.5, quietNaN, negativeNaN, 1.0 / 0.0};
    EXPECT_EQ(engAnyMissing(values, 0), 0);
    EXPECT_EQ(engAnyMissing(nullptr, 0), 0);
    EXPECT_EQ(engAnyMissing(values, 5), 0);  // arithmetic NaNs and infinities are not missing values

    // The missing value stands last, so a count of 2 must stop short of it.
    const double withMissing[] = {1.0, 2.0, engMissingValue(u'Q')};
    EXPECT_EQ(engAnyMissing(withMissing, 3), 1);
    EXPECT_EQ(engAnyMissing(withMissing, 2), 0);
    // This pattern counts as missing while 0xFFF8000000000000 above does not, so a test for a
    // negative NaN alone would not be enough.
    const double lowest[] = {std::bit_cast<double>(0xFFFF000000000000ull)};
    EXPECT_EQ(engAnyMissing(lowest, 1), 1);
}

}  // namespace
