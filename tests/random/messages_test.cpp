/*
 * Checks how a random-number message passes from the report call to the journal: its severity may
 * be remapped, a threshold may drop it, a count-down may end its class, and what remains is issued
 * with formatted text. The settings that steer this are shared state, read at the time of the
 * report, so a test writes them first, then reports, then inspects the journal. A missing default
 * journal and a journal that fails are covered as well.
 */
#include <string>

#include "random/messages.h"
#include "random/settings.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;

constexpr char16_t kNoteLimit[] = u"OSENV.VORN_RNG_NOTE_LIMIT";
constexpr char16_t kErrorLimit[] = u"OSENV.VORN_RNG_ERROR_LIMIT";

class MessagesTest : public RandomTest {
protected:
    // One message of each severity the layer uses, with its arguments.
    void reportEach()
    {
        rngReportMessage(RNG_SEV_INFO, RNG_MSG_METHOD_DESCRIPTION, "1998 32-bit Mersenne Twister");
        // The arguments reach the journal as a va_list, which carries no types, so the count is
        // written as uint64_t; a plain 2500 would be passed as an int.
        rngReportMessage(RNG_SEV_INFO, RNG_MSG_STATE_SIZE, "MT1998", uint64_t{2500});
        rngReportMessage(RNG_SEV_NOTE, RNG_MSG_METHOD_NOTE, "MT1998");
        rngReportMessage(RNG_SEV_WARNING, RNG_MSG_SEED_IGNORED, 5.0, u"RDRAND");
        rngReportMessage(RNG_SEV_ERROR, RNG_MSG_SEED_OUT_OF_RANGE, 1.0, uint64_t{0}, 1.0);
    }

    // The numeric level shows the effect of remapping, which the status alone cannot. In the
    // expected lists 2 stands for notes, 3 for warnings and 4 for errors. The defaulted comparison
    // lets whole vectors be compared.
    struct Issued {
        Status status;
        int32_t level;
        bool operator==(const Issued&) const = default;
    };
    std::vector<Issued> issuedWithLevels()
    {
        std::vector<Issued> out;
        for (const mh::JournalLine& line : lines()) out.push_back({line.status, line.severity});
        return out;
    }

    bool exists(const char16_t* key) { return mh::kernel()->nameValueExists(mh::kernel(), key, 0) != 0; }
};

TEST_F(MessagesTest, ThresholdsAndSeverityRemapping)
{
    struct Case {
        const char16_t* severity;  // null: setting absent
        const char16_t* threshold;
        std::vector<Issued> expected;
    };
    // Without settings only the error passes. Remapping touches just the two informational
    // messages: with ERROR and WARNING they pass at level 4, while the real note is dropped.
    // Threshold words are accepted in lower case, in the plural and with a trailing blank. NO and
    // NONE stop even errors and messages raised to errors.
    const Case cases[] = {
        {nullptr, nullptr, {{RNG_MSG_SEED_OUT_OF_RANGE, 4}}},
        {nullptr, u"ALL",
         {{RNG_MSG_METHOD_DESCRIPTION, 2},
          {RNG_MSG_STATE_SIZE, 2},
          {RNG_MSG_METHOD_NOTE, 2},
          {RNG_MSG_SEED_IGNORED, 3},
          {RNG_MSG_SEED_OUT_OF_RANGE, 4}}},
        {nullptr, u"warnings ", {{RNG_MSG_SEED_IGNORED, 3}, {RNG_MSG_SEED_OUT_OF_RANGE, 4}}},
        {u"ERROR", u"WARNING",
         {{RNG_MSG_METHOD_DESCRIPTION, 4},
          {RNG_MSG_STATE_SIZE, 4},
          {RNG_MSG_SEED_IGNORED, 3},
          {RNG_MSG_SEED_OUT_OF_RANGE, 4}}},
        {u"NOTE", u"NOTES",
         {{RNG_MSG_METHOD_DESCRIPTION, 2},
          {RNG_MSG_STATE_SIZE, 2},
          {RNG_MSG_METHOD_NOTE, 2},
          {RNG_MSG_SEED_IGNORED, 3},
          {RNG_MSG_SEED_OUT_OF_RANGE, 4}}},
        {nullptr, u"NONE", {}},
        {u"ERROR", u"NO", {}},
    };
    for (const Case& c : cases) {
        // Settings and journal outlast a single case, so both are emptied; otherwise a null entry
        // would find the value of the case before.
        clearSettings();
        mh::clearJournal(journal());
        if (c.severity) mh::setSettingText(u"OSENV.VORN_RNG_SEVERITY", c.severity);
        if (c.threshold) mh::setSettingText(u"OSENV.VORN_RNG_MESSAGES", c.threshold);
        reportEach();
        EXPECT_EQ(issuedWithLevels(), c.expected)
            << (c.severity ? mh::narrow(c.severity) : "-") << " / " << (c.threshold ? mh::narrow(c.threshold) : "-");
    }
}

TEST_F(MessagesTest, RemappedInformationUsesTheErrorCountDown)
{
    mh::setSettingText(u"OSENV.VORN_RNG_SEVERITY", u"ERROR");
    mh::setSettingText(u"OSENV.VORN_RNG_MESSAGES", u"WARNING");
    rngReportMessage(RNG_SEV_INFO, RNG_MSG_STATE_SIZE, "MT32", uint64_t{2500});
    // The class is chosen after remapping, so the former information creates the error count-down
    // and leaves the one for notes absent.
    EXPECT_TRUE(exists(kErrorLimit));
    EXPECT_FALSE(exists(kNoteLimit));
}

TEST_F(MessagesTest, CountDownsStopEachClassSeparately)
{
    mh::setSettingText(u"OSENV.VORN_RNG_MESSAGES", u"ALL");
    mh::setSetting(kNoteLimit, 2);
    mh::setSetting(kErrorLimit, 1);
    // The first round takes notes from 2 to 1 and errors from 1 to 0; the second takes notes to 0;
    // the third issues nothing. The report that brings a count to 0 is still issued, with the
    // limit message ahead of it.
    for (int i = 0; i < 3; ++i) {
        rngReportMessage(RNG_SEV_NOTE, RNG_MSG_METHOD_NOTE, "MT32");
        rngReportMessage(RNG_SEV_ERROR, RNG_MSG_SEED_OUT_OF_RANGE, 1.0, uint64_t{0}, 1.0);
    }
    const std::vector<Status> expected = {
        RNG_MSG_METHOD_NOTE,                         // note count 1
        RNG_MSG_LIMIT_REACHED, RNG_MSG_SEED_OUT_OF_RANGE,  // error count 0
        RNG_MSG_LIMIT_REACHED, RNG_MSG_METHOD_NOTE,  // note count 0
    };
    EXPECT_EQ(issued(), expected);
}

TEST_F(MessagesTest, AbsentCountDownIsCreatedWithItsInitialCount)
{
    rngReportMessage(RNG_SEV_ERROR, RNG_MSG_SEED_OUT_OF_RANGE, 1.0, uint64_t{0}, 1.0);
    // The first report creates the setting at 100 without counting itself; the second is the first
    // to lower it.
    EXPECT_EQ(zemnrlget(kErrorLimit, 0, 0), 100);
    rngReportMessage(RNG_SEV_ERROR, RNG_MSG_SEED_OUT_OF_RANGE, 1.0, uint64_t{0}, 1.0);
    EXPECT_EQ(zemnrlget(kErrorLimit, 0, 0), 99);
    EXPECT_EQ(issued().size(), 2u);
}

TEST_F(MessagesTest, WithoutADefaultJournalNothingHappens)
{
    kernel.defaultJournal = nullptr;
    EXPECT_EQ(rngReportMessage(RNG_SEV_ERROR, RNG_MSG_SEED_OUT_OF_RANGE, 1.0, uint64_t{0}, 1.0), 0u);
    EXPECT_FALSE(exists(kErrorLimit));  // no setting was read or written
    EXPECT_TRUE(lines().empty());
}

// A journal that fails to issue the random-number layer's messages.
Journal* g_realJournal = nullptr;
Status failRandomMessages(Journal*, int32_t severity, Status status, va_list args)
{
    // Only the 2048 status values from the layer's base upward fail. Others go on to the real
    // journal, so the report about the failure can still be written.
    if (status >= RNG_STATUS_BASE && status < RNG_STATUS_BASE + 2048u) return STATUS_NO_MEMORY;
    return g_realJournal->issueMessage(g_realJournal, severity, status, args);
}

TEST_F(MessagesTest, AFailedIssueIsReportedAndReturned)
{
    // Saved before the default is replaced, since the failing function forwards to it.
    g_realJournal = journal();
    // Static, because the kernel still points to it after the test body has ended. It is a copy of
    // the real journal with one function exchanged.
    static Journal failing;
    failing = *g_realJournal;
    failing.issueMessage = failRandomMessages;
    kernel.defaultJournal = &failing;
    EXPECT_EQ(rngReportMessage(RNG_SEV_ERROR, RNG_MSG_SEED_OUT_OF_RANGE, 1.0, uint64_t{0}, 1.0), STATUS_NO_MEMORY);
    // The original message is lost; its failure status is issued in its place and also returned to
    // the caller.
    EXPECT_EQ(issued(), std::vector<Status>{STATUS_NO_MEMORY});
}

TEST_F(MessagesTest, TheHostFormatsTheGroupsMessagesWithTheirArguments)
{
    // The method name is a wide string here, while the state size message above takes a narrow
    // one; the argument has to match what the message text expects.
    rngReportMessage(RNG_SEV_ERROR, RNG_MSG_STREAM_TOO_LARGE, uint64_t{1024}, uint64_t{1023}, u"MT32");
    rngReportMessage(RNG_SEV_ERROR, RNG_MSG_SEED_OUT_OF_RANGE, 2.5, uint64_t{7}, 9.0);
    const std::vector<mh::JournalLine> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "ERROR: The stream 1024 exceeds the largest stream 1023 of the method MT32.");
    EXPECT_EQ(got[1].text, "ERROR: The seed 2.5 cannot be brought into the range from 1 to 7; the derived seed is 9.");
}

}  // namespace
