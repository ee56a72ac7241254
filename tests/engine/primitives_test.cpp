/*
 * Checks the engine's low-level helpers one by one: text length, copy and ASCII case, byte and
 * 16-bit buffer compare, search, fill and move, atomic words, the linked list built on them, and
 * the missing-value test. Expected results are mostly written out by hand, with the edge inputs
 * (null, zero length, last position) beside the ordinary ones. The copy and move helpers take the
 * source first and the destination second, the reverse of memcpy. Tests share no state, so they
 * can run in any order.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "engine/primitives.h"
#include "host/missing.h"

TEST(TextPrimitives, LengthsOfNullAndEmpty)
{
    EXPECT_EQ(engTextLength(nullptr), 0u);
    EXPECT_EQ(engTextLength(""), 0u);
    EXPECT_EQ(engTextLength("abc"), 3u);
    EXPECT_EQ(engWideTextLength(nullptr), 0u);
    EXPECT_EQ(engWideTextLength(u""), 0u);
    EXPECT_EQ(engWideTextLength(u"varnix"), 6u);
}

TEST(TextPrimitives, CopiesWithNullSourceAndDestination)
{
    char buffer[8];
    std::memset(buffer, 'x', sizeof buffer);
    // A null source copies as an empty text: the terminator is written and nothing after it, so
    // the second byte keeps its 'x'.
    engCopyText(nullptr, buffer);
    EXPECT_EQ(buffer[0], 0);
    EXPECT_EQ(buffer[1], 'x');
    engCopyText("abc", buffer);
    EXPECT_STREQ(buffer, "abc");
    engCopyText("abc", nullptr);  // nothing happens

    char16_t wide[8];
    std::fill(std::begin(wide), std::end(wide), u'x');
    engCopyWideText(nullptr, wide);
    EXPECT_EQ(wide[0], 0);
    EXPECT_EQ(wide[1], u'x');
    engCopyWideText(u"ab", wide);
    EXPECT_EQ(std::u16string(wide), u"ab");
}

TEST(TextPrimitives, AsciiCaseConversionLeavesOtherBytes)
{
    // The characters '`', '{', '@' and '[' sit just outside the two letter ranges, so a range test
    // that is off by one changes them. The bytes 0x80 and 0xE9 must pass through untouched.
    char text[] = "aZz09_\x80\xE9{`@[";
    engUpperCaseAscii(text, sizeof text - 1);
    EXPECT_STREQ(text, "AZZ09_\x80\xE9{`@[");
    engLowerCaseAscii(text, sizeof text - 1);
    EXPECT_STREQ(text, "azz09_\x80\xE9{`@[");
}

TEST(BufferPrimitives, CompareIsUnsigned)
{
    // Read as signed, 0x80 would be -128 and sort below 0x7F, turning the sign of the result; the
    // 16-bit pair below does the same with 0x8000.
    const uint8_t a[] = {0x80}, b[] = {0x7F};
    EXPECT_EQ(engCompareBytes(a, b, 1), 1);
    EXPECT_EQ(engCompareBytes(b, a, 1), -1);
    EXPECT_EQ(engCompareBytes(a, b, 0), 0);
    const char16_t wa[] = {0x8000}, wb[] = {0x7FFF};
    EXPECT_EQ(engCompareWide(wa, wb, 1), 1);
    EXPECT_EQ(engCompareWide(wb, wa, 1), -1);
    EXPECT_EQ(engCompareWide(wa, wb, 0), 0);
    EXPECT_EQ(engCompareWide(u"abc", u"abd", 2), 0);
    EXPECT_EQ(engCompareWide(u"abc", u"abd", 3), -1);
}

TEST(BufferPrimitives, FindsAndEdgeCases)
{
    const char bytes[] = "aaab";
    EXPECT_EQ(engFindByte(bytes, 4, 'b'), 3);  // last position gives n - 1
    EXPECT_EQ(engFindByte(bytes, 4, 'z'), -1);
    EXPECT_EQ(engFindByte(bytes, 0, 'a'), -1);
    EXPECT_EQ(engFindByte(nullptr, 4, 'a'), -1);
    // This search returns the first position that differs from the given byte, so -1 means that
    // the whole range holds it.
    EXPECT_EQ(engFindOtherByte(bytes, 4, 'a'), 3);
    EXPECT_EQ(engFindOtherByte(bytes, 3, 'a'), -1);
    EXPECT_EQ(engFindOtherByte(bytes, 0, 'a'), -1);
    EXPECT_EQ(engFindOtherByte(nullptr, 3, 'a'), -1);
    const char16_t units[] = u"   x";
    EXPECT_EQ(engFindOtherWide(units, 4, u' '), 3);
    EXPECT_EQ(engFindOtherWide(units, 3, u' '), -1);
    EXPECT_EQ(engFindOtherWide(units, 0, u' '), -1);
    EXPECT_EQ(engFindOtherWide(nullptr, 3, u' '), -1);
}

TEST(BufferPrimitives, FillsAndAllEqual)
{
    // An empty range counts as all equal, whatever the value asked for.
    EXPECT_EQ(engAllBytesEqual('a', "", 0), 1);
    EXPECT_EQ(engAllBytesEqual('a', "aab", 2), 1);
    EXPECT_EQ(engAllBytesEqual('a', "aab", 3), 0);
    EXPECT_EQ(engAllUnitsEqual(u' ', u"", 0), 1);
    EXPECT_EQ(engAllUnitsEqual(u' ', u"  x", 3), 0);

    // Unaligned and odd-length buffers give the same result as a plain loop.
    alignas(16) char16_t wide[40] = {};
    // Starts of 0 to 3 units shift the fill by 0 to 6 bytes from a 16-byte boundary, and the
    // lengths lie on both sides of 8 units. The furthest fill ends at 3 + 31 = 34, so the check of
    // all 40 units also catches writes before or past the range.
    for (size_t start = 0; start < 4; ++start) {
        for (size_t n : {0u, 1u, 7u, 8u, 9u, 17u, 31u}) {
            std::fill(std::begin(wide), std::end(wide), u'.');
            engFillWide(wide + start, u'#', n);
            for (size_t i = 0; i < 40; ++i) EXPECT_EQ(wide[i], i >= start && i < start + n ? u'#' : u'.');
        }
    }
    char bytes[40];
    std::memset(bytes, '.', sizeof bytes);
    engFillBytes(bytes + 3, 'z', 0);
    EXPECT_EQ(bytes[3], '.');
    // The fill covers bytes 3 to 35, so byte 36 must still be a dot.
    engFillBytes(bytes + 3, 'z', 33);
    EXPECT_EQ(engAllBytesEqual('z', bytes + 3, 33), 1);
    EXPECT_EQ(bytes[36], '.');
}

TEST(BufferPrimitives, MovesHandleOverlap)
{
    // Destination one byte after the source shifts the buffer right.
    char buffer[] = "abcdef";
    // A plain forward copy would read bytes it had already overwritten and spread the 'a' over the
    // whole buffer.
    engMoveBytes(buffer, buffer + 1, 5);
    EXPECT_STREQ(buffer, "aabcde");
    // Destination before the source shifts left.
    char left[] = "abcdef";
    engMoveBytes(left + 1, left, 5);
    EXPECT_STREQ(left, "bcdeff");
    // A long overlapping move (beyond the block-copy threshold) keeps every byte.
    std::vector<uint8_t> big(400);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
    // Bytes 0 to 299 land on 50 to 349, so 250 of them overlap. The expected value wraps at 256
    // just as the fill did.
    engMoveBytes(big.data(), big.data() + 50, 300);
    for (size_t i = 0; i < 300; ++i) ASSERT_EQ(big[50 + i], static_cast<uint8_t>(i));
    // A long disjoint copy.
    std::vector<uint8_t> from(200, 7), to(200, 0);
    engCopyBytes(from.data(), to.data(), 200);
    EXPECT_EQ(from, to);
}

TEST(AtomicPrimitives, CompareAndSwapWithStaleValue)
{
    uint64_t word = 5;
    // A stale expected value returns 0 and must leave the word as it was.
    EXPECT_EQ(engCompareAndSwap(&word, 4, 9), 0);
    EXPECT_EQ(word, 5u);
    EXPECT_EQ(engCompareAndSwap(&word, 5, 9), 1);
    EXPECT_EQ(word, 9u);
    // The sum returned is the new value, 9 + 3 = 12, not the old one. Then 12 & 4 = 4 and 4 | 3 =
    // 7.
    EXPECT_EQ(engAtomicAdd(&word, 3), 12u);
    engAtomicAnd(&word, 0x4);
    EXPECT_EQ(word, 4u);
    engAtomicOr(&word, 0x3);
    EXPECT_EQ(word, 7u);
    engAtomicStore(&word, 0);
    EXPECT_EQ(engAtomicLoad(&word), 0u);
}

namespace {
// The link lies behind the payload on purpose: the list must use the offset it is given rather
// than the start of the node.
struct Node {
    uint64_t payload;
    uint64_t link;
};
constexpr uint64_t kLink = offsetof(Node, link);
}  // namespace

TEST(AtomicPrimitives, ListPushPop)
{
    uint64_t head = 0;
    EXPECT_EQ(engListPop(&head, kLink), nullptr);
    Node a{1, 0}, b{2, 0};
    // A push returns the node that was on top before, so null here tells that the list was empty.
    EXPECT_EQ(engListPush(&head, &a, kLink), nullptr);
    EXPECT_EQ(engListPush(&head, &b, kLink), &a);
    EXPECT_EQ(engListPop(&head, kLink), &b);
    EXPECT_EQ(head, reinterpret_cast<uint64_t>(&a));  // previous head restored
    EXPECT_EQ(engListPop(&head, kLink), &a);
    EXPECT_EQ(head, 0u);
}

TEST(AtomicPrimitives, ListUnderSeveralThreads)
{
    // Each thread pushes its own nodes and pops as many; every node comes out exactly once.
    constexpr int kThreads = 4, kNodes = 20000;
    // Sized once before the threads start, since the list holds raw addresses of these nodes and a
    // reallocation would leave them dangling.
    std::vector<Node> nodes(kThreads * kNodes);
    uint64_t head = 0;
    std::vector<std::vector<Node*>> popped(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kNodes; ++i) {
                engListPush(&head, &nodes[t * kNodes + i], kLink);
                // A pop follows every second push, so each thread makes 10000 pops for its 20000
                // pushes, and a popped node may be another thread's. The rest is drained after the
                // join.
                if (i % 2) {
                    Node* n = static_cast<Node*>(engListPop(&head, kLink));
                    if (n) popped[t].push_back(n);
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<Node*> seen;
    // An insert that reports false means a node came out twice; the final size of 80000 shows that
    // none was lost.
    for (auto& list : popped)
        for (Node* n : list) EXPECT_TRUE(seen.insert(n).second);
    while (Node* n = static_cast<Node*>(engListPop(&head, kLink))) EXPECT_TRUE(seen.insert(n).second);
    EXPECT_EQ(seen.size(), nodes.size());
}

TEST(MissingValues, TestedByBitPattern)
{
    EXPECT_TRUE(engIsMissing(MISSING_DOT));
    EXPECT_TRUE(engIsMissing(MISSING_UNDERSCORE));
    EXPECT_TRUE(engIsMissing(engMissingLetter(0)));
    // Compared as bits, since a NaN never equals itself as a double.
    EXPECT_EQ(std::bit_cast<uint64_t>(engMissingLetter(25)), 0xFFFFA50000000000ull);
    // Arithmetic NaNs and infinities are not missing values.
    EXPECT_FALSE(engIsMissing(std::numeric_limits<double>::quiet_NaN()));
    EXPECT_FALSE(engIsMissing(-std::numeric_limits<double>::infinity()));
    EXPECT_FALSE(engIsMissing(0.0));
    EXPECT_FALSE(engIsMissing(-1.0e308));
}
