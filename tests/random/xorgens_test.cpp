#include <cstdint>
#include <cstring>
#include <string>

#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;
using XorgensTest = RandomTest;

constexpr uint64_t kWeyl = 0x61C8864680B583EBull;

struct Layout {
    uint64_t x[64];
    uint64_t w;
    int32_t i;
    int32_t unused;
};

GeneratorDescriptor xorgens() { return rngtest::installed(genInstallXorgens); }

uint64_t warmedUp(uint64_t v)
{
    for (int k = 0; k < 64; ++k) {
        v ^= v << 10;
        v ^= v >> 15;
        v ^= v << 4;
        v ^= v >> 13;
    }
    return v;
}

TEST_F(XorgensTest, DescriptorGivesItsWordArray)
{
    // A nonzero word size: the method needs no processor instruction.
    rngtest::expectFamilyRow({genInstallXorgens, "XORGENS", "64-bit XORGENS*", 0x1013, 512, 64, UINT64_MAX, 0, 528});
}

TEST(Xorgens, SeedingLeavesTheIndexAndWeylWord)
{
    const GeneratorDescriptor d = xorgens();
    for (uint64_t seed : {1ull, 0xDEADBEEFull, ~0ull}) {
        Layout s{};
        d.ops.seed64(&s, seed);
        EXPECT_EQ(s.i, 63);
        EXPECT_EQ(s.w, warmedUp(seed) + 64 * kWeyl) << seed;
        // The first draw rewrites x[0] from x[0] and x[11] and adds the Weyl mix.
        uint64_t t = s.x[0], v = s.x[11];
        t ^= t << 33;
        t ^= t >> 26;
        v ^= v << 27;
        v ^= v >> 29;
        const uint64_t w = s.w + kWeyl;
        EXPECT_EQ(d.ops.nextU64(&s), (t ^ v) + (w ^ (w >> 27)));
        EXPECT_EQ(s.x[0], t ^ v);
        EXPECT_EQ(s.i, 0);
        EXPECT_EQ(s.w, w);
    }
    // The 32-bit and double seeds give the same state as the 64-bit one.
    Layout a{}, b{}, c{};
    d.ops.seed64(&a, 4321);
    d.ops.seed32(&b, 4321);
    d.ops.seedFromDouble(&c, 4321.0);
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    EXPECT_EQ(std::memcmp(&a, &c, sizeof a), 0);
}

TEST_F(XorgensTest, StateIsNotLoadedFromBytesAndDumpsWhole)
{
    const GeneratorDescriptor d = xorgens();
    Layout s{};
    d.ops.seed64(&s, 5);
    const Layout before = s;
    const uint8_t bytes[16] = {1};
    EXPECT_EQ(d.ops.setStateFromBytes(&s, bytes, 16, 0), -1);
    EXPECT_EQ(d.ops.setStateFromBytes(&s, bytes, 0, 0), 0);
    EXPECT_EQ(std::memcmp(&s, &before, sizeof s), 0);
    d.ops.dumpState64(&s, 1000);
    const std::vector<std::string> got = printed();
    ASSERT_EQ(got.size(), 17u);  // 66 words: sixteen lines of four and one of two
    EXPECT_EQ(got[16].substr(0, 7), "    64:");
    EXPECT_NE(got[16].find("   65:" + std::string(15, ' ') + "3f"), std::string::npos);  // the index 63
}

}  // namespace
