/*
 * Checks the helpers that read, write, count down and look up host settings, and the messages they
 * leave in the journal. Most tests store a value under one key through the host, call a helper and
 * compare both its result and the issued statuses. A failing read gives the caller's default, so
 * the journal is what tells a default from a stored value. Tests that need a misbehaving host
 * replace a service in the fixture's kernel copy, or take away its default journal.
 */
#include <string>

#include "random/messages.h"
#include "random/settings.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;

// Not among the settings the base fixture clears, so SettingsTest removes it itself. The first ten
// units, OSENV.VORN, serve as a shorter key in one test.
constexpr char16_t kKey[] = u"OSENV.VORN_TEST_SETTING";

class SettingsTest : public RandomTest {
protected:
    // The base version still has to run: it points the engine back at the host's kernel, and
    // without it the engine would keep the address of a destroyed fixture's copy.
    void TearDown() override
    {
        mh::removeSetting(kKey);
        RandomTest::TearDown();
    }
};

TEST(ParseInteger16, AcceptsIntegersWithBlanksSignAndTrailingZeros)
{
    struct Case {
        std::u16string text;
        int64_t expected;
    };
    // The limits are not symmetric: 2^53 and above give the cap, while -2^53 and below are refused
    // as no integer. 2^53 - 1 is the largest value returned exactly. A decimal point is accepted
    // if only zeros, or nothing, follow it.
    const Case cases[] = {
        {u"42", 42},
        {u"  42  ", 42},
        {u"+7", 7},
        {u"-3.000", -3},
        {u"12.", 12},
        {u"0", 0},
        {u"-0", 0},
        {u"99999999999999999999", RNG_INTEGER_CAP},
        {u"9007199254740992", RNG_INTEGER_CAP},
        {u"9007199254740991", 9007199254740991LL},
        {u"3.5", RNG_NOT_AN_INTEGER},
        {u"12abc", RNG_NOT_AN_INTEGER},
        {u"   ", RNG_NOT_AN_INTEGER},
        {u"", RNG_NOT_AN_INTEGER},
        {u"-99999999999999999999", RNG_NOT_AN_INTEGER},
        {u"-9007199254740992", RNG_NOT_AN_INTEGER},
        {u"+-1", RNG_NOT_AN_INTEGER},
        {u"1 2", RNG_NOT_AN_INTEGER},
        {u"\u00A01", RNG_NOT_AN_INTEGER},  // only U+0020 is a blank
    };
    for (const Case& c : cases) EXPECT_EQ(rngParseInteger16(c.text.c_str()), c.expected) << mh::narrow(c.text);
}

// Our host answers an integer read of a text that is a plain integer itself; the
// texts here are those it refuses, which the helper then parses.
TEST_F(SettingsTest, IntegerReadsFromIntegerOrText)
{
    struct Case {
        std::u16string text;
        int64_t expected;
        std::vector<Status> messages;
    };
    // The expected -1 in these cases is the default handed to the read, not a parsed value.
    const std::vector<Status> notInteger = {RNG_MSG_SETTING_NOT_INTEGER};
    const Case cases[] = {
        {u"  42  ", 42, {}},
        {u"+7", 7, {}},
        {u"-3.000", -3, {}},
        {u"99999999999999999999", RNG_INTEGER_CAP, {}},
        {u"3.5", -1, notInteger},
        {u"12abc", -1, notInteger},
        {u"   ", -1, notInteger},
        {u"-99999999999999999999", -1, notInteger},
        {u"", -1, {STATUS_BAD_ARGUMENT}},  // nothing to parse: the read's own failure
    };
    for (const Case& c : cases) {
        // Without this, messages of earlier cases would be counted again.
        mh::clearJournal(journal());
        mh::setSettingText(kKey, c.text);
        EXPECT_EQ(zemnrlget(kKey, 0, -1), c.expected) << mh::narrow(c.text);
        EXPECT_EQ(issued(), c.messages) << mh::narrow(c.text);
    }
    // The value needs more than 32 bits and must come back whole.
    mh::setSetting(kKey, 123456789012LL);
    EXPECT_EQ(zemnrlget(kKey, 0, -1), 123456789012LL);
    mh::removeSetting(kKey);
    // An absent setting gives the default; -5 differs from the -1 used above, so a fixed failure
    // value would show.
    EXPECT_EQ(zemnrlget(kKey, 0, -5), -5);
    mh::setSettingText(kKey, u"12abc");
    // With no default journal in the engine's kernel the message has nowhere to go, yet the
    // default is still returned. lines() reads the host's own journal, which must stay empty.
    kernel.defaultJournal = nullptr;
    mh::clearJournal(journal());
    EXPECT_EQ(zemnrlget(kKey, 0, -1), -1);
    EXPECT_TRUE(lines().empty());
}

TEST_F(SettingsTest, TheNotIntegerMessageCarriesTextAndKey)
{
    mh::setSettingText(kKey, u"abc");
    zemnrlget(kKey, 0, 0);
    const std::vector<mh::JournalLine> got = lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].severity, SEV_ERROR);
    // Only fragments are looked for: the refused text, the key and the lower limit -2^53. The rest
    // of the wording is free to change.
    EXPECT_NE(got[0].text.find("'abc'"), std::string::npos);
    EXPECT_NE(got[0].text.find("OSENV.VORN_TEST_SETTING"), std::string::npos);
    EXPECT_NE(got[0].text.find("-9007199254740992"), std::string::npos);
}

TEST_F(SettingsTest, DoubleAndTextReads)
{
    mh::setSettingDouble(kKey, 2.75);
    EXPECT_EQ(zemnrdget(kKey, 0, 1.0), 2.75);
    mh::setSetting(kKey, 3);  // an integer is not a double: reported, no fallback through text
    EXPECT_EQ(zemnrdget(kKey, 0, 1.0), 1.0);
    EXPECT_EQ(issued(), std::vector<Status>{STATUS_BAD_ARGUMENT});
    mh::removeSetting(kKey);
    mh::clearJournal(journal());
    EXPECT_EQ(zemnrdget(kKey, 0, 1.5), 1.5);  // absent: not reported
    EXPECT_TRUE(lines().empty());

    mh::setSettingText(kKey, u"MT64");
    char16_t out[16];
    // The result counts UTF-16 units without the terminating NUL.
    EXPECT_EQ(zemnrtget(kKey, 0, out, 16), 4);
    EXPECT_EQ(std::u16string(out), u"MT64");
    // Markers: the second must survive, which shows that a room of one unit gets the NUL and
    // nothing more.
    out[0] = u'x';
    out[1] = u'y';
    EXPECT_EQ(zemnrtget(kKey, 0, out, 1), 0);  // room for the NUL only
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], u'y');
    EXPECT_EQ(zemnrtget(nullptr, 0, out, 16), 0);
    // The second argument is the key's length in units, with 0 for a key that ends at its NUL.
    // Here it cuts the key to OSENV.VORN, which is not set.
    EXPECT_EQ(zemnrtget(kKey, 4 + 6, out, 16), 0);  // the first 10 units name another setting
}

TEST_F(SettingsTest, TextReadKeepsItsTerminatorInsideTheBuffer)
{
    // A host that reports more bytes than the room it was given.
    kernel.zemNameValueGet = [](KernelOps*, const char16_t*, int64_t, int32_t, void* value, uint64_t* size) -> Status {
        auto* units = static_cast<char16_t*>(value);
        // The size is in bytes and a unit takes two, so this fills exactly the room offered before
        // a larger size is reported.
        for (uint64_t i = 0; i < *size / 2; ++i) units[i] = u'A';
        *size = 1000;
        return 0;
    };
    // One unit more than the room of 5 passed below. A terminator placed by the reported 1000
    // bytes would land at unit 500; the size must be held to 4 units, with the NUL at out[4].
    char16_t out[6] = {u'-', u'-', u'-', u'-', u'-', u'-'};
    char16_t guard = u'G';
    EXPECT_EQ(zemnrtget(kKey, 0, out, 5), 4);
    EXPECT_EQ(out[4], 0);
    EXPECT_EQ(out[5], u'-');
    EXPECT_EQ(guard, u'G');
}

TEST_F(SettingsTest, CountDownInTheHostStore)
{
    // Absent: the initial count, written, so that counting starts with the next call.
    EXPECT_EQ(zemnrlimit(kKey, 0, 100), 100);
    // The first call stored 100 and returned it undiminished, so the second is the first to count
    // down.
    EXPECT_EQ(zemnrlimit(kKey, 0, 100), 99);
    mh::setSetting(kKey, 5);
    std::vector<int32_t> counts;
    // Seven calls go past the end on purpose: after 0 the count stays at -1, and the message is
    // not issued again.
    for (int i = 0; i < 7; ++i) counts.push_back(zemnrlimit(kKey, 0, 100));
    EXPECT_EQ(counts, (std::vector<int32_t>{4, 3, 2, 1, 0, -1, -1}));
    EXPECT_EQ(issued(), std::vector<Status>{RNG_MSG_LIMIT_REACHED});  // with the call that returns 0
}

TEST_F(SettingsTest, CountDownFromText)
{
    mh::setSettingText(kKey, u"7");
    EXPECT_EQ(zemnrlimit(kKey, 0, 100), 6);
    char16_t out[8];
    // The stored form is kept: a count found as text stays text, so it can be read back here.
    EXPECT_EQ(zemnrtget(kKey, 0, out, 8), 1);  // written back as text
    EXPECT_EQ(std::u16string(out), u"6");

    mh::setSettingText(kKey, u"lots");
    // Unlike an absent setting, which returns 100 itself, an unusable one is replaced and counted
    // in the same call.
    EXPECT_EQ(zemnrlimit(kKey, 0, 100), 99);  // no usable count: 100, less this use
    EXPECT_EQ(issued(), std::vector<Status>{RNG_MSG_SETTING_NOT_INTEGER});
    EXPECT_EQ(zemnrtget(kKey, 0, out, 8), 2);
    EXPECT_EQ(std::u16string(out), u"99");
}

TEST_F(SettingsTest, CountDownStaysWithinTheCountsACallerReceives)
{
    struct Case {
        int64_t stored;
        int32_t expected;
    };
    // 2^40 is held to the largest 32-bit count. INT64_MIN must not be decremented, as that would
    // overflow; like other counts of 0 or less it becomes -1.
    const Case cases[] = {
        {int64_t{1} << 40, 2147483647},
        {INT64_MIN, -1},
        {-50, -1},
        {0, -1},
        {1, 0},
    };
    for (const Case& c : cases) {
        mh::setSetting(kKey, c.stored);
        EXPECT_EQ(zemnrlimit(kKey, 0, 100), c.expected) << c.stored;
        // The store must hold the same limited count that the caller received, or the next call
        // would start from another value.
        EXPECT_EQ(zemnrlget(kKey, 0, 0), c.expected) << c.stored;
    }
}

TEST_F(SettingsTest, CountDownWhileTheStoreCreatesNothing)
{
    // Nothing is stored, so each call finds the setting absent and starts again at 100. This
    // status is passed over in silence, whereas STATUS_NO_MEMORY is reported.
    kernel.zemNameValueSet = [](KernelOps*, const char16_t*, int64_t, int32_t, int32_t, const void*, int64_t,
                                uint64_t, uint64_t) -> Status { return STATUS_NO_VALUE; };
    for (int i = 0; i < 3; ++i) EXPECT_EQ(zemnrlimit(kKey, 0, 100), 100);
    EXPECT_TRUE(lines().empty());
}

TEST_F(SettingsTest, KeywordLookup)
{
    const RngKeyword words[] = {{u"WARN", 3}, {u"ALL", 0}};
    // Case and trailing blanks do not matter in the comparison.
    mh::setSettingText(kKey, u"warn ");
    EXPECT_EQ(zemnrlookList(kKey, 0, 7, words, 2), 3);
    // The same lookup with the keywords as arguments: each value is passed as int64_t and nullptr
    // ends the list.
    EXPECT_EQ(zemnrlook(kKey, 0, 7, u"WARN", int64_t{3}, u"ALL", int64_t{0}, nullptr), 3);
    EXPECT_TRUE(lines().empty());

    mh::setSettingText(kKey, u" WARN");  // leading blanks are not dropped
    EXPECT_EQ(zemnrlookList(kKey, 0, 7, words, 2), 7);
    EXPECT_EQ(issued(), std::vector<Status>{RNG_MSG_SETTING_NOT_KEYWORD});
    // The failed lookup above emptied the setting, so a bad keyword is reported once and not at
    // each later lookup.
    EXPECT_EQ(zemnrlookList(kKey, 0, 7, words, 2), 7);  // emptied: no second message
    EXPECT_EQ(issued().size(), 1u);

    mh::setSettingText(kKey, u"all");
    // 0x100000000 has 32 zero low bits, hence the result 0 and not the default 7.
    EXPECT_EQ(zemnrlook(kKey, 0, 7, u"WARN", int64_t{3}, u"ALL", int64_t{0x100000000LL}, nullptr), 0);  // low 32 bits
    mh::setSettingText(kKey, u"   ");
    EXPECT_EQ(zemnrlookList(kKey, 0, 7, words, 2), 7);
    mh::setSettingText(kKey, u"x");
    kernel.defaultJournal = nullptr;  // silent, and the setting stays
    // With a count of 0 no keyword can match, so this takes the path of an unknown word.
    EXPECT_EQ(zemnrlookList(kKey, 0, 7, words, 0), 7);
    char16_t out[4];
    // Length 1 means the x is still there: a setting is emptied only when its message could be
    // issued.
    EXPECT_EQ(zemnrtget(kKey, 0, out, 4), 1);
}

TEST_F(SettingsTest, TraceLinesOnlyWhileTheDebugSettingExists)
{
    mh::setSettingText(kKey, u"5");
    zemnrlget(kKey, 0, 0);
    EXPECT_TRUE(printed().empty());

    // Presence alone turns tracing on; the empty text is enough.
    mh::setSettingText(u"OSENV.VORN_ZEMNR_DEBUG", u"");  // present, empty
    char16_t out[8];
    zemnrtget(kKey, 0, out, 8);
    zemnrlimit(kKey, 0, 100);
    const std::vector<std::string> got = printed();
    ASSERT_FALSE(got.empty());
    // Only the first and last lines are fixed, because the countdown may trace reads and writes of
    // its own in between. It takes the stored 5 to 4.
    EXPECT_EQ(got.front(), "zemnrtget(OSENV.VORN_TEST_SETTING)='5'");
    EXPECT_EQ(got.back(), "zemnrlimit(OSENV.VORN_TEST_SETTING)=4");
}

TEST_F(SettingsTest, FailedWritesAreReported)
{
    kernel.zemNameValueSet = [](KernelOps*, const char16_t*, int64_t, int32_t, int32_t, const void*, int64_t,
                                uint64_t, uint64_t) -> Status { return STATUS_NO_MEMORY; };
    // The status goes back to the caller as well as into the journal.
    EXPECT_EQ(zemnrtset(kKey, 0, u"x"), STATUS_NO_MEMORY);
    std::vector<mh::JournalLine> got = lines();
    // Two entries: a printed line naming the service, key and helper, then the message that
    // carries the status.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "ERROR: zemNameValueSet failed for OSENV.VORN_TEST_SETTING in zemnrtset");
    EXPECT_EQ(got[1].status, STATUS_NO_MEMORY);
    mh::clearJournal(journal());
    EXPECT_EQ(zemnrlset(kKey, 0, 3), STATUS_NO_MEMORY);
    // issued() leaves out lines of status 0, so the printed line does not appear here.
    EXPECT_EQ(issued(), std::vector<Status>{STATUS_NO_MEMORY});
}

}  // namespace
