/*
 * Checks the 16-bit text helpers: case mapping, case folding, comparison, trimming, decoding of
 * session text and the host clock. Case mapping is tested first from its tables alone and then
 * with a locale service put in the fixture's kernel, which takes over for units above 127.
 * Equality and the folds are checked against the tables. The last tests swap kernel services for
 * small fakes with known answers, so a fake has to be installed before the helper is called.
 */
#include <cstring>
#include <map>
#include <set>
#include <string>

#include "random/case_tables.h"
#include "random/messages.h"
#include "random/text.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;

// The mapping works in place, so the text is taken by value and the caller's string stays as it
// was.
std::u16string lower(std::u16string s)
{
    rngLowerCase16(s.data(), s.size());
    return s;
}

std::u16string upper(std::u16string s)
{
    rngUpperCase16(s.data(), s.size());
    return s;
}

class TextTest : public RandomTest {
protected:
    void SetUp() override
    {
        // The base runs first so that nothing it sets up can put a locale service back after the
        // next line clears it.
        RandomTest::SetUp();
        kernel.localeService = nullptr;  // the tables alone
    }
};

TEST_F(TextTest, MappingTablesKeepTheirTellingRows)
{
    struct Case {
        char16_t unit, lower, upper;
    };
    // Mapping need not be reversible: 0x017F goes up to S, but S goes down to s. The signs 0x00D7
    // and 0x00F7 lie among letters and stay unchanged. Some pairs are the tables' own, such as
    // 0x018E with 0x0258 where Unicode has 0x01DD, so regenerating the tables from Unicode data
    // would change results.
    const Case cases[] = {
        {u'A', u'a', u'A'},      {u'z', u'z', u'Z'},      {0x00C0, 0x00E0, 0x00C0}, {0x00FE, 0x00FE, 0x00DE},
        {0x00D7, 0x00D7, 0x00D7}, {0x00F7, 0x00F7, 0x00F7}, {0x00FF, 0x00FF, 0x0178}, {0x0178, 0x00FF, 0x0178},
        {0x00B5, 0x00B5, 0x00B5}, {0x00DF, 0x00DF, 0x00DF}, {0x0130, 0x0130, 0x0130}, {0x0131, 0x0131, 0x0131},
        {0x03C2, 0x03C2, 0x03C2}, {0x1E9E, 0x1E9E, 0x1E9E}, {0x017F, 0x017F, 0x0053}, {0x0189, 0x0189, 0x0189},
        {0x0256, 0x0256, 0x0256}, {0x018E, 0x0258, 0x018E}, {0x0258, 0x0258, 0x018E}, {0x01C4, 0x01C6, 0x01C4},
        {0x01C5, 0x01C6, 0x01C4}, {0x01C6, 0x01C6, 0x01C4}, {0x10A0, 0x10D0, 0x10A0}, {0x10C5, 0x10F5, 0x10C5},
        {0x10D0, 0x10D0, 0x10D0}, {0x2160, 0x2170, 0x2160}, {0x217F, 0x217F, 0x216F}, {0x24B6, 0x24D0, 0x24B6},
        {0x24E9, 0x24E9, 0x24CF}, {0xFF21, 0xFF41, 0xFF21}, {0xFF5A, 0xFF5A, 0xFF3A}, {0x212A, 0x212A, 0x212A},
        {0x212B, 0x212B, 0x212B}, {0x2126, 0x2126, 0x2126}, {0x1FF8, 0x1F78, 0x1FF8}, {0x1F79, 0x1F79, 0x1FF9},
        {0x4E00, 0x4E00, 0x4E00},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(rngLowerUnit(c.unit), c.lower) << std::hex << int(c.unit);
        EXPECT_EQ(rngUpperUnit(c.unit), c.upper) << std::hex << int(c.unit);
    }
}

TEST_F(TextTest, ExceptionListsAreReachedThroughTheirMarker)
{
    int lowerPairs = 0, upperPairs = 0;
    // The list holds pairs of a unit and its mapping and ends at a zero unit, hence the step of 2.
    for (const char16_t* p = rngLowerExceptions; *p; p += 2, ++lowerPairs) {
        EXPECT_EQ(rngLowerUnit(p[0]), p[1]);
        // The upper bits of a unit pick a block of 128 and the low 7 bits a place in it: 0x0178 is
        // place 0x78 of block 2. The marker found there sends the lookup to the list, so a pair
        // without its marker would not be found.
        EXPECT_EQ(rngLowerDeltas[rngCaseIndex[p[0] >> 7] + (p[0] & 0x7F)], RNG_CASE_EXCEPTION);
    }
    for (const char16_t* p = rngUpperExceptions; *p; p += 2, ++upperPairs) {
        EXPECT_EQ(rngUpperUnit(p[0]), p[1]);
        EXPECT_EQ(rngUpperDeltas[rngCaseIndex[p[0] >> 7] + (p[0] & 0x7F)], RNG_CASE_EXCEPTION);
    }
    EXPECT_EQ(lowerPairs, 19);
    EXPECT_EQ(upperPairs, 20);
}

TEST_F(TextTest, MappingTablesCoverNineteenBlocks)
{
    int blocks = 0, upperMapped = 0;
    // A negative index marks a block in which nothing maps.
    for (int b = 0; b < RNG_CASE_BLOCKS; ++b) blocks += rngCaseIndex[b] >= 0;
    EXPECT_EQ(blocks, 19);
    // The counter is wider than 16 bits because a char16_t would wrap from 0xFFFF to 0 and the
    // loop would not end.
    for (uint32_t u = 0; u <= 0xFFFF; ++u) upperMapped += rngUpperUnit(static_cast<char16_t>(u)) != u;
    EXPECT_EQ(upperMapped, 671);
}

// Case classes read back from the folds: units with one low representative.
TEST_F(TextTest, FoldsGroupTheCaseClassesOfTheCharacterDatabase)
{
    std::map<char16_t, std::set<char16_t>> classes;
    for (uint32_t u = 0; u <= 0xFFFF; ++u) {
        char16_t unit = static_cast<char16_t>(u);
        rngCaseFoldLow16(&unit, 1);
        // Units that fold low to the same value land in one set, so the folded value serves as the
        // name of the class.
        classes[unit].insert(static_cast<char16_t>(u));
    }
    size_t multi = 0;
    for (const auto& [representative, members] : classes) {
        if (members.size() < 2) continue;
        ++multi;
        // std::set is ordered, so begin() is the smallest member and rbegin() the largest. The low
        // fold has to pick the smallest.
        EXPECT_EQ(representative, *members.begin());
        // Every member folds high to the largest member, but U+00DF stays.
        for (char16_t m : members) {
            char16_t unit = m;
            rngCaseFoldHigh16(&unit, 1);
            // The class of 0x00DF and 0x1E9E is joined by the low fold alone; folded high, the two
            // stay apart.
            EXPECT_EQ(unit, m == 0x00DF ? m : *members.rbegin()) << std::hex << int(m);
        }
    }
    EXPECT_EQ(multi, 1102u);
    int lowBlocks = 0, highBlocks = 0;
    for (int b = 0; b < RNG_CASE_BLOCKS; ++b) {
        lowBlocks += rngFoldLowIndex[b] >= 0;
        highBlocks += rngFoldHighIndex[b] >= 0;
    }
    EXPECT_EQ(lowBlocks, 31);
    EXPECT_EQ(highBlocks, 29);

    // Folding joins more than case mapping does: 0x212A, which maps to itself both ways, shares a
    // class with K and k, and both dotted and dotless i belong with I.
    const std::set<char16_t> telling[] = {
        {0x0049, 0x0069, 0x0130, 0x0131}, {0x004B, 0x006B, 0x212A}, {0x0053, 0x0073, 0x017F},
        {0x00B5, 0x039C, 0x03BC},         {0x00C5, 0x00E5, 0x212B}, {0x0345, 0x0399, 0x03B9, 0x1FBE},
        {0x0398, 0x03B8, 0x03D1, 0x03F4}, {0x03A3, 0x03C2, 0x03C3}, {0x0422, 0x0442, 0x1C84, 0x1C85},
        {0x01C4, 0x01C5, 0x01C6},         {0x00FF, 0x0178},         {0x00DF, 0x1E9E},
    };
    // A missing representative makes operator[] add an empty set, which then fails the comparison.
    for (const std::set<char16_t>& c : telling) EXPECT_EQ(classes[*c.begin()], c);
}

TEST_F(TextTest, FoldsOfLetters)
{
    std::u16string high = u"Kiss", low = u"Kiss";
    rngCaseFoldHigh16(high.data(), high.size());
    rngCaseFoldLow16(low.data(), low.size());
    // Folding high picks the largest code in a class, so i becomes 0x0131 and s becomes 0x017F.
    // The result is meant for comparing, not for display.
    EXPECT_EQ(high, (std::u16string{0x212A, 0x0131, 0x017F, 0x017F}));
    EXPECT_EQ(low, u"KISS");
    std::u16string y = {0x0178};
    rngCaseFoldLow16(y.data(), 1);
    // Low refers to the code and not to the letter case: 0x0178 folds to the small letter 0x00FF
    // because that has the lower code.
    EXPECT_EQ(y[0], 0x00FF);
}

TEST_F(TextTest, CaseMappingWithoutAndWithTheLocaleService)
{
    EXPECT_EQ(upper(u"mthybrid\u00FF\u0131\u00DF"), u"MTHYBRID\u0178\u0131\u00DF");
    EXPECT_EQ(lower(u"\u018E\u10A0\u0189\u212A"), u"\u0258\u10D0\u0189\u212A");
    EXPECT_EQ(upper(u""), u"");

    // A locale service answers for units above 127.
    static LocaleService service{};
    // The answer # cannot come from the tables, so it shows which units were handed to the
    // service; a and b still go through the tables.
    service.upperCaseUnit = [](LocaleService*, char16_t, int32_t) -> char16_t { return u'#'; };
    service.lowerCaseUnit = [](LocaleService*, char16_t, int32_t) -> char16_t { return u'%'; };
    kernel.localeService = &service;
    EXPECT_EQ(upper(u"a\u00FFb\u0131"), u"A#B#");
    EXPECT_EQ(lower(u"A\u00C0"), u"a%");
}

TEST_F(TextTest, EqualityIgnoresCaseByTheTablesOnly)
{
    static LocaleService service{};
    // This service would turn any letter into x. If it were asked, 0x00C0 and 0x00E1 would compare
    // as equal and that case would fail.
    service.lowerCaseUnit = [](LocaleService*, char16_t, int32_t) -> char16_t { return u'x'; };
    kernel.localeService = &service;  // never asked
    struct Case {
        std::u16string a, b;
        int32_t expected;
    };
    const Case cases[] = {
        {u"mthybrid", u"MTHYBRID", 1}, {u"mthybrid", u"MTHYBRIDX", 0}, {u"", u"", 1},
        {u"\u00C0", u"\u00E0", 1},     {u"\u00C0", u"\u00E1", 0},       {u"XOR64", u"xor46", 0},
    };
    for (const Case& c : cases) EXPECT_EQ(rngEqualNoCase16(c.a.data(), c.a.size(), c.b.data(), c.b.size()), c.expected);
}

TEST_F(TextTest, PaddedComparison)
{
    struct Case {
        std::u16string a, b;
        int32_t expected;
    };
    // The shorter text counts as padded with blanks. A result of 2 or -2 means the letters differ,
    // 1 or -1 that just the case does, and the sign gives the order. A letter difference outweighs
    // an earlier case difference, so abd against ABC gives 2. With case alone the first difference
    // decides, so aBc against AbC gives 1.
    const Case cases[] = {
        {u"ABC", u"ABC  ", 0}, {u"abc", u"ABC", 1},  {u"ABC", u"abc", -1}, {u"abd", u"ABC", 2},
        {u"ABC", u"ABCD", -2}, {u"aBc", u"AbC", 1},  {u"ABC  ", u"abc", -1}, {u"ABCD", u"ABC", 2},
        {u"", u"   ", 0},      {u"", u"", 0},        {u"AB", u"ABx", -2},  {u"abc", u"abd", -2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rngComparePadded16(c.a.data(), static_cast<int64_t>(c.a.size()), c.b.data(),
                                     static_cast<int64_t>(c.b.size())),
                  c.expected)
            << mh::narrow(c.a) << " / " << mh::narrow(c.b);
    const std::u16string blanks = u"  ";
    EXPECT_EQ(rngComparePadded16(u"x", -4, blanks.data(), 2), 0);  // a negative count is no text
}

TEST_F(TextTest, TrimmedLength)
{
    EXPECT_EQ(rngTrimmedLength16(u"WARN  ", 6), 4u);
    EXPECT_EQ(rngTrimmedLength16(u"   ", 3), 0u);
    // Blanks at the front count towards the length; just those at the end are dropped.
    EXPECT_EQ(rngTrimmedLength16(u" A ", 3), 2u);
    EXPECT_EQ(rngTrimmedLength16(u"", 0), 0u);
}

TEST_F(TextTest, WideningGoesThroughTheSessionDecoder)
{
    char16_t out[16] = {};
    EXPECT_EQ(rngWidenText("xor64", out, 5), 5u);
    EXPECT_EQ(std::u16string(out, 5), u"xor64");
    // The length passed in counts bytes and the result counts 16-bit units: five bytes hold two
    // two-byte letters and a t, which makes 3.
    EXPECT_EQ(rngWidenText("\xC3\xA9t\xC3\xA9", out, 5), 3u);  // the host's session encoding is UTF-8
    EXPECT_EQ(std::u16string(out, 3), u"\u00E9t\u00E9");
}

TEST_F(TextTest, AFailingDecoderIsReported)
{
    static Transcoder failing{};
    failing.transcode = [](Transcoder*, const void*, int64_t, void* out, int64_t, int64_t* written, uint64_t) -> Status {
        // The fake writes one unit and reports 2 bytes written before it fails, so the result of 1
        // shows that bytes are converted to units.
        static_cast<char16_t*>(out)[0] = u'Q';
        *written = 2;
        return STATUS_BAD_ARGUMENT;
    };
    static SessionCodec codec{&failing, nullptr};
    kernel.sessionCodec = &codec;
    char16_t out[8] = {};
    EXPECT_EQ(rngWidenText("abc", out, 3), 1u);  // what the decoder reported as written
    // The failure goes to the journal, while the return value remains a length; a caller cannot
    // tell from it that decoding failed.
    EXPECT_EQ(issued(), std::vector<Status>{STATUS_BAD_ARGUMENT});
}

TEST_F(TextTest, HostClockIsTheDifferenceOfTheTwoReadings)
{
    kernel.querySystem = [](int32_t kind, void* out, uint32_t flags) -> Status {
        // A request of another kind or with other flags is refused and leaves the output unfilled,
        // so the expected time depends on the right query being made.
        if (kind != QUERY_PROCESS || flags != QUERY_CLOCK_FLAGS) return STATUS_BAD_ARGUMENT;
        double pair[2] = {10.5, 4.25};
        std::memcpy(out, pair, sizeof pair);
        return 0;
    };
    // The second reading is subtracted from the first: 10.5 - 4.25 = 6.25.
    EXPECT_EQ(rngHostClock(), 6.25);
}

}  // namespace
