/*
 * Checks the building blocks of the random-number layer against arithmetic done in the test,
 * published vectors and one another: a multiplicative step, 32-bit and 128-bit hashes, their
 * finalizers and the processor's random-number instruction. The arithmetic tests call the
 * functions directly and need no host. The availability test swaps the query service in the
 * fixture's kernel copy for FeatureHost::query, whose static fields have to be filled before the
 * call that reads them.
 */
#include <cstring>
#include <string>

#include "random/primitives.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;

TEST(TreskaStep, FollowsTheMultiplicativeRecurrenceModulo2To31Minus1)
{
    // The starts include words above the modulus, which the step must reduce fully: 0x80000000 is
    // the modulus plus 1 and 0xFFFFFFFF is twice the modulus plus 1, so both act like a start of 1
    // and give 397204094.
    const uint32_t starts[] = {1u, 2u, 12345u, 0x7FFFFFFEu, 0x80000000u, 0xFFFFFFFFu, 397204094u};
    for (uint32_t x : starts) {
        uint32_t state = x;
        // The product needs 64 bits: for 0xFFFFFFFF it is about 1.7e18, and a 32-bit product would
        // wrap before the remainder is taken.
        const uint64_t expected = (397204094ull * x) % 2147483647ull;
        const double u = rngTreskaStep(&state);
        EXPECT_EQ(state, expected) << x;
        EXPECT_EQ(u, static_cast<double>(expected) / 2147483647.0) << x;
    }
    uint32_t one = 1;
    EXPECT_EQ(rngTreskaStep(&one), 397204094.0 / 2147483647.0);
    // Both words are 0 modulo 2^31 - 1, and 0 is a fixed point of the recurrence. The modulus must
    // come out as 0, not as itself.
    uint32_t modulus = 0x7FFFFFFFu, zero = 0;
    rngTreskaStep(&modulus);
    rngTreskaStep(&zero);
    EXPECT_EQ(modulus, 0u);
    EXPECT_EQ(zero, 0u);
}

// The message is a std::string so that its length travels with it: four zero bytes are a message
// of length 4, not an empty one.
struct HashCase {
    std::string bytes;
    uint32_t seed;
    uint32_t expected;
};

// Published MurmurHash3 x86 32-bit test vectors.
TEST(Murmur3Hash32, MatchesPublishedVectors)
{
    // Lengths 0 to 4 cover an empty message, each partial tail and one whole block; 13 and 43
    // bytes add several blocks followed by tails of 1 and 3. Seed 0x5082EDEE gives the hash of
    // four zero bytes because it equals the mixed block and cancels it in the xor.
    const HashCase cases[] = {
        {"", 0, 0},
        {"", 1, 0x514E28B7u},
        {"", 0xFFFFFFFFu, 0x81F16F39u},
        {std::string("\0\0\0\0", 4), 0, 0x2362F9DEu},
        {"\xFF\xFF\xFF\xFF", 0, 0x76293B50u},
        {"\x21\x43\x65\x87", 0, 0xF55B516Bu},
        {"\x21\x43\x65\x87", 0x5082EDEEu, 0x2362F9DEu},
        {"\x21\x43\x65", 0, 0x7E4A8634u},
        {"\x21\x43", 0, 0xA0F7B07Au},
        {"\x21", 0, 0x72661CF4u},
        {"abc", 0, 0xB3DD93FAu},
        {"aaaa", 0x9747B28Cu, 0x5A97808Au},
        {"aaa", 0x9747B28Cu, 0x283E0130u},
        {"aa", 0x9747B28Cu, 0x5D211726u},
        {"a", 0x9747B28Cu, 0x7FA09EA6u},
        {"abcd", 0x9747B28Cu, 0xF0478627u},
        {"abc", 0x9747B28Cu, 0xC84A62DDu},
        {"ab", 0x9747B28Cu, 0x74875592u},
        {"Hello, world!", 0x9747B28Cu, 0x24884CBAu},
        {"The quick brown fox jumps over the lazy dog", 0x9747B28Cu, 0x2FA826CDu},
    };
    for (const HashCase& c : cases)
        EXPECT_EQ(rngMurmur3Hash32(c.bytes.data(), static_cast<int32_t>(c.bytes.size()), c.seed), c.expected)
            << '"' << c.bytes << "\" seed " << c.seed;
    EXPECT_EQ(rngMurmur3Hash32("abc", -3, 1), rngMurmur3Hash32("", 0, 1));  // a negative length hashes nothing
}

TEST(Murmur3Hash128, OddCountIsPaddedWithTheMixedSeed)
{
    const uint64_t seed = 0x0123456789ABCDEFull;
    const uint64_t one[1] = {0xDEADBEEFCAFEF00Dull};
    // The padding word follows the message word; swapping the two would hash another message.
    const uint64_t padded[2] = {one[0], rngFmix64(seed)};
    uint64_t a[2], b[2];
    rngMurmur3Hash128(one, 1, seed, a);
    rngMurmur3Hash128(padded, 2, seed, b);
    EXPECT_EQ(a[0], b[0]);
    EXPECT_EQ(a[1], b[1]);
    EXPECT_EQ(rngMurmur3Words64(one, 1, seed), a[0] ^ a[1]);
}

TEST(Murmur3Hash128, EmptyMessageWithSeedZeroHashesToZero)
{
    // The output starts as ones, so a function that returned early without writing would fail
    // here. The null pointer is allowed because a count of 0 reads no word.
    uint64_t out[2] = {1, 1};
    rngMurmur3Hash128(nullptr, 0, 0, out);
    EXPECT_EQ(out[0], 0u);
    EXPECT_EQ(out[1], 0u);
    const uint64_t word = 7;
    EXPECT_EQ(rngMurmur3Words64(&word, -2, 0), 0u);  // a count <= 0 hashes no word
}

TEST(Fmix, FinalizersAreTheMurmur3Mixes)
{
    EXPECT_EQ(rngFmix64(0), 0u);
    EXPECT_EQ(rngFmix32(0), 0u);
    // The x86 32-bit hash of no bytes is the 32-bit mix of its seed.
    for (uint32_t seed : {1u, 0x9747B28Cu, 0xFFFFFFFFu}) EXPECT_EQ(rngFmix32(seed), rngMurmur3Hash32("", 0, seed));
}

// A host whose process record carries a feature record chosen by the test.
struct FeatureHost {
    // Static because the query service receives no pointer to the test; the address handed out
    // also has to stay valid after query returns.
    static inline uint8_t record[FEATURE_RECORD_BYTES];
    static inline bool hasRecord = true;
    static Status query(int32_t kind, void* out, uint32_t flags)
    {
        // Other queries go to the host's own kernel, not to the test's copy, whose service is this
        // very function and would recurse.
        if (kind != QUERY_PROCESS || flags != QUERY_PROCESS_FLAGS) return mh::kernel()->querySystem(kind, out, flags);
        std::memset(out, 0, PROCESS_RECORD_BYTES);
        // A null address in the process record stands for a host without a feature record.
        const void* features = hasRecord ? record : nullptr;
        std::memcpy(static_cast<uint8_t*>(out) + PROCESS_FEATURES, &features, sizeof features);
        return 0;
    }
};

using RdrandTest = RandomTest;

TEST_F(RdrandTest, AvailabilityFollowsTheHostsFeatureRecord)
{
    const bool cpu = rngtest::processorHasInstruction();
    // Runs before the service is replaced, so this is the real host's answer.
    EXPECT_EQ(rngRdrandAvailable(), cpu ? 1 : 0);  // the host reports the processor's bit

    kernel.querySystem = FeatureHost::query;
    struct Case {
        bool hasRecord;
        uint32_t firstWord;
        uint8_t featureByte;
        int32_t expected;
    };
    // The second case sets every bit of the byte except the tested one, so a check for a nonzero
    // byte would fail.
    const Case cases[] = {
        {true, 0, FEATURE_RDRAND_BIT, 1},
        {true, 0, static_cast<uint8_t>(~FEATURE_RDRAND_BIT), 0},
        {true, 1, FEATURE_RDRAND_BIT, 0},  // a record whose first word is not 0 is not valid
        {false, 0, FEATURE_RDRAND_BIT, 0},
    };
    for (const Case& k : cases) {
        std::memset(FeatureHost::record, 0, sizeof FeatureHost::record);
        std::memcpy(FeatureHost::record, &k.firstWord, sizeof k.firstWord);
        FeatureHost::record[FEATURE_RDRAND_BYTE] = k.featureByte;
        FeatureHost::hasRecord = k.hasRecord;
        EXPECT_EQ(rngRdrandAvailable(), k.expected);
    }
}

TEST(Rdrand, DrawsVaryAndTheUniformLiesInTheUnitInterval)
{
    if (!rngtest::processorHasInstruction()) GTEST_SKIP() << "no random-number instruction";
    // Two successive 64-bit draws agree with probability 2^-64.
    EXPECT_NE(rngRdrand64(), rngRdrand64());
    // Both ends are accepted here, unlike a uniform that has to lie strictly inside (0, 1).
    const double u = rngRdrandUniform();
    EXPECT_GE(u, 0.0);
    EXPECT_LE(u, 1.0);
}

}  // namespace
