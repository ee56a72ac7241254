// The catalog object as the host sees it: created through the library's export,
// driven through the operations stored in it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "minihost/minihost.h"
#include "tests/catalog/open_catalog.h"

namespace {

using CreateCatalogFn = ExtensionHeader* (*)(void* handle, Journal* parent);

// The numbers the catalog holds: 0 to 14, 20 to 434, 438 to 442, 444 to 447, 454 to 455, 460 to 477, 480, 481,
// 485, 486, 490 to 511 and 530 to 548.
std::vector<int64_t> catalogNumbers()
{
    // The numbers must be added in ascending order, because the walk test compares this list
    // element by element with what nextNumber visits. The ranges hold 15 + 415 + 5 + 4 + 2 + 18 +
    // 2 + 2 + 22 + 19 = 504 numbers, the total that the name test expects.
    std::vector<int64_t> numbers;
    for (int64_t n = 0; n <= 14; ++n) numbers.push_back(n);
    for (int64_t n = 20; n <= 434; ++n) numbers.push_back(n);
    for (int64_t n = 438; n <= 442; ++n) numbers.push_back(n);
    for (int64_t n = 444; n <= 447; ++n) numbers.push_back(n);
    numbers.push_back(454);
    numbers.push_back(455);
    for (int64_t n = 460; n <= 477; ++n) numbers.push_back(n);
    numbers.push_back(480);
    numbers.push_back(481);
    numbers.push_back(485);
    numbers.push_back(486);
    for (int64_t n = 490; n <= 511; ++n) numbers.push_back(n);
    for (int64_t n = 530; n <= 548; ++n) numbers.push_back(n);
    return numbers;
}

using CatalogTest = OpenCatalogTest;

TEST_F(CatalogTest, ObjectLayout)
{
    EXPECT_EQ(catalog->magic, CATALOG_MAGIC);
    EXPECT_EQ(catalog->group, 81u);
    // Wrapping the names in u16string compares their characters; comparing the bare pointers would
    // compare addresses.
    EXPECT_EQ(std::u16string(catalog->groupName), u"varnixmsg");
    EXPECT_EQ(std::u16string(catalog->language), u"en");
    EXPECT_EQ(catalog->argument, library.library.handle);  // the export's first argument, unchanged
    EXPECT_NE(catalog->pool, nullptr);
    for (void* op : {reinterpret_cast<void*>(catalog->getText), reinterpret_cast<void*>(catalog->nextNumber),
                     reinterpret_cast<void*>(catalog->getSecondaryText), reinterpret_cast<void*>(catalog->getName)})
        EXPECT_NE(op, nullptr);
}

TEST_F(CatalogTest, Versions)
{
    uint64_t a = 0, b = 0, c = 0;
    EXPECT_EQ(catalog->getVersion(library.object, &a, &b, &c), 0u);
    EXPECT_EQ((std::vector<uint64_t>{a, b, c}), (std::vector<uint64_t>{7, 1, 1}));
    // The same variables take the second answer, so the first one going from 7 to 1 shows that
    // this call wrote its own value.
    EXPECT_EQ(catalog->getSecondVersion(library.object, &a, &b, &c), 0u);
    EXPECT_EQ((std::vector<uint64_t>{a, b, c}), (std::vector<uint64_t>{1, 1, 1}));
}

TEST_F(CatalogTest, EveryNumberResolvesToTextSignatureAndName)
{
    // Names have to be unique across the whole catalog, so the set lives outside the loop and
    // collects them all.
    std::set<std::u16string> names;
    for (int64_t n : catalogNumbers()) {
        SCOPED_TRACE(n);
        const char16_t* text = nullptr;
        const char* signature = nullptr;
        // The ASSERT forms end the test at the first number that does not resolve, before a null
        // pointer is read below.
        ASSERT_EQ(catalog->getText(catalog, n, &text, &signature), 0u);
        ASSERT_NE(text, nullptr);
        ASSERT_NE(signature, nullptr);
        EXPECT_NE(text[0], u'\0');
        const char16_t* name = nullptr;
        ASSERT_EQ(catalog->getName(catalog, n, &name), 0u);
        ASSERT_NE(name, nullptr);
        const std::u16string nameText(name);
        // rfind with position 0 can only match at the start, so this is a prefix check. Entry 0
        // describes the catalog itself and carries a different prefix from the messages.
        EXPECT_TRUE(nameText.rfind(n == 0 ? u"ZEMMSG_" : u"VARNIX_", 0) == 0);
        EXPECT_TRUE(names.insert(nameText).second) << "duplicate name";
    }
    EXPECT_EQ(names.size(), 504u);
}

TEST_F(CatalogTest, NextNumberWalkVisitsExactlyTheCatalog)
{
    // The walk starts from 0 and also ends when 0 comes back, so nextNumber cannot report entry 0
    // as a visit; it is put in by hand.
    std::vector<int64_t> visited{0};
    for (int64_t n = catalog->nextNumber(catalog, 0); n != 0; n = catalog->nextNumber(catalog, n)) {
        visited.push_back(n);
        // A cycle that never returns to 0 would loop forever. The limit lies well above the 504
        // entries and stops the test instead.
        ASSERT_LE(visited.size(), 2048u) << "the walk does not end";
    }
    EXPECT_EQ(visited, catalogNumbers());
}

TEST_F(CatalogTest, NextNumberAtTheEdges)
{
    // From a held number the walk jumps over gaps (434 gives 438, 511 gives 530), and the last
    // one, 548, gives 0. A number that is not held also gives 0, not the next higher entry: 15
    // gives 0 although 20 follows.
    const struct {
        int64_t number;
        int64_t next;
    } cases[] = {
        {0, 1},   {13, 14},    {14, 20},   {15, 0},   {17, 0},   {19, 0},   {20, 21},
        {423, 424}, {424, 425}, {427, 428}, {428, 429}, {429, 430}, {433, 434}, {434, 438}, {435, 0}, {437, 0}, {441, 442}, {442, 444}, {443, 0}, {444, 445}, {447, 454}, {448, 0}, {453, 0}, {454, 455}, {455, 460}, {456, 0}, {459, 0}, {464, 465}, {465, 466}, {469, 470}, {470, 471}, {475, 476}, {476, 477}, {477, 480}, {478, 0}, {479, 0}, {480, 481}, {481, 485}, {482, 0}, {484, 0}, {485, 486}, {486, 490}, {487, 0}, {489, 0}, {490, 491}, {496, 497}, {497, 498}, {498, 499}, {499, 500}, {506, 507}, {507, 508}, {510, 511}, {511, 530}, {512, 0}, {529, 0}, {530, 531}, {533, 534}, {534, 535}, {541, 542}, {542, 543}, {545, 546}, {548, 0}, {549, 0}, {2048, 0}, {2049, 0}, {5000, 0}, {-1, 0},
        {-5, 0},  {std::numeric_limits<int64_t>::min(), 0},      {std::numeric_limits<int64_t>::max(), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(catalog->nextNumber(catalog, c.number), c.next) << c.number;
}

TEST_F(CatalogTest, UnknownNumbersAreNotFound)
{
    // The values cover the gaps between ranges, numbers past the last entry, negatives and both
    // ends of the 64-bit range.
    const int64_t unknown[] = {-1, 15, 16, 19, 435, 437, 443, 448, 456, 459, 478, 479, 1000, 2048, 2049, 2050, 100000,
                               std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    // Both output pointers start out non-null, so finding nullptr afterwards proves that the
    // failed lookup cleared them.
    const char16_t sentinel[] = u"untouched";
    for (int64_t n : unknown) {
        SCOPED_TRACE(n);
        const char16_t* text = sentinel;
        EXPECT_EQ(catalog->getText(catalog, n, &text, nullptr), HOST_NOT_FOUND);
        EXPECT_EQ(text, nullptr);
        const char16_t* name = sentinel;
        EXPECT_EQ(catalog->getName(catalog, n, &name), HOST_NOT_FOUND);
        EXPECT_EQ(name, nullptr);
    }
}

TEST_F(CatalogTest, TextWithoutSignaturePlace)
{
    const char16_t* text = nullptr;
    // The signature place is optional: passing nullptr for it must still deliver the text.
    ASSERT_EQ(catalog->getText(catalog, 14, &text, nullptr), 0u);
    EXPECT_EQ(std::u16string(text), u"The model fit was accepted by user request prior to convergence.");
    ASSERT_EQ(catalog->getText(catalog, 0, &text, nullptr), 0u);
    // The count in the text is 503, one less than the 504 numbers held, which fits entry 0 not
    // counting itself.
    EXPECT_EQ(std::u16string(text), u"name: varnixmsg, lang: en, group#:    81, Msg Cnt: 503");
}

TEST_F(CatalogTest, NoSecondaryTable)
{
    // Held numbers (0, 1, 428) and unknown ones (-1, 17, 2049) get the same status, so the answer
    // does not depend on the number. The text pointer is cleared here too.
    for (int64_t n : {int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{17}, int64_t{428}, int64_t{2049}}) {
        const char16_t* text = u"untouched";
        const char* signature = nullptr;
        EXPECT_EQ(catalog->getSecondaryText(catalog, n, &text, &signature), HOST_NOT_AVAILABLE) << n;
        EXPECT_EQ(text, nullptr);
    }
}

TEST_F(CatalogTest, NullCatalogIsRefusedByEveryOperation)
{
    // Unlike a lookup of an unknown number, a call on a null catalog must leave its outputs alone.
    // The pointer is kept so that the check below can compare addresses, not just contents.
    const char16_t* const untouched = u"untouched";
    const char16_t* text = untouched;
    const char* signature = "untouched";
    uint64_t a = 9, b = 9, c = 9;
    EXPECT_EQ(catalog->getVersion(nullptr, &a, &b, &c), HOST_NULL_OBJECT);
    EXPECT_EQ(catalog->getSecondVersion(nullptr, &a, &b, &c), HOST_NULL_OBJECT);
    EXPECT_EQ((std::vector<uint64_t>{a, b, c}), (std::vector<uint64_t>{9, 9, 9}));
    EXPECT_EQ(catalog->destroy(nullptr), HOST_NULL_OBJECT);
    EXPECT_EQ(catalog->getText(nullptr, 1, &text, &signature), HOST_NULL_OBJECT);
    EXPECT_EQ(catalog->getSecondaryText(nullptr, 1, &text, &signature), HOST_NULL_OBJECT);
    EXPECT_EQ(catalog->getName(nullptr, 1, &text), HOST_NULL_OBJECT);
    EXPECT_EQ(text, untouched);
    EXPECT_STREQ(signature, "untouched");
    // nextNumber returns the status in place of a number, sign-extended.
    EXPECT_EQ(static_cast<uint64_t>(catalog->nextNumber(nullptr, 0)), 0xFFFFFFFF803FC009ull);
}

// Creation straight through the export, with failures injected into the host.
class CatalogCreationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string error;
        ASSERT_TRUE(mh::loadLibrary("quessel", library, error)) << error;
        library.zemextent(mh::kernel());
        create = reinterpret_cast<CreateCatalogFn>(library.create);
        parent = mh::createJournal("parent", mh::Echo::None);
    }
    // Injected failures are disarmed first, so that one still pending cannot hit the clean-up or a
    // later test. The journal goes before the library is unloaded.
    void TearDown() override
    {
        mh::failNthAllocation(0);
        mh::failNthPoolCreation(0);
        parent->release(parent);
        mh::unloadLibrary(library);
    }
    mh::Library library;
    // Points into the loaded library, so it may be called only between SetUp and TearDown.
    CreateCatalogFn create = nullptr;
    Journal* parent = nullptr;
};

TEST_F(CatalogCreationTest, DestroyReleasesThePool)
{
    // Pools are counted relative to this starting value, since the host may already hold some.
    const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);
    int marker = 0;
    ExtensionHeader* object = create(&marker, parent);
    ASSERT_NE(object, nullptr);
    // The argument is stored as a bare address, so the address of any local variable serves to
    // recognise it.
    EXPECT_EQ(object->argument, &marker);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools + 1);
    EXPECT_EQ(object->destroy(object), 0u);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools);
    EXPECT_TRUE(mh::journalLines(parent).empty());
}

TEST_F(CatalogCreationTest, NoPoolGivesNullWithoutMessage)
{
    // The argument 1 makes the very next pool creation fail.
    mh::failNthPoolCreation(1);
    EXPECT_EQ(create(nullptr, parent), nullptr);
    EXPECT_TRUE(mh::journalLines(parent).empty());
}

TEST_F(CatalogCreationTest, NoObjectReportsToTheParentAndReleasesThePool)
{
    const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);
    mh::failNthAllocation(1);
    EXPECT_EQ(create(nullptr, parent), nullptr);
    // An unchanged count shows that the failed creation left no pool behind.
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools);
    const auto lines = mh::journalLines(parent);
    // Exactly one message is expected, and the ASSERT keeps lines[0] from being read on an empty
    // list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, HOST_NO_MEMORY);
    EXPECT_EQ(lines[0].severity, SEV_ERROR);

    // The earlier failure was used up by the first creation, so it has to be armed again.
    mh::failNthAllocation(1);  // without a parent nothing can be reported
    EXPECT_EQ(create(nullptr, nullptr), nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools);
}

}  // namespace
