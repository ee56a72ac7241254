/*
 * Checks how generator descriptors are filled in and whether the methods they describe can be
 * used. rngInstallIdentity copies the texts and sizes and writes a journal note, leaving the
 * operation slots empty for the installer to set. Each family installer is then run on dirty
 * memory, and its method is seeded through those slots before it draws, since the state block
 * starts out as zeros.
 */
#include <cstring>
#include <set>
#include <string>

#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;
using DescriptorTest = RandomTest;

TEST_F(DescriptorTest, IdentityIsCutToTheCapacities)
{
    GeneratorDescriptor d;
    // The filler is not zero, so a text left without a terminator or a field left unset would
    // show.
    std::memset(&d, 0x5A, sizeof d);
    const std::string name = "ABCDEFGHIJKLMNOPQRST";  // 20 characters
    const std::string description(70, 'd');
    rngInstallIdentity(&d, GeneratorIdentity{name.c_str(), description.c_str(), 0x1017, 16, 64, ~0ull, 0});
    // The name keeps 15 characters and the description 63, each followed by its terminator.
    EXPECT_EQ(std::string(d.name), name.substr(0, 15));
    EXPECT_EQ(std::u16string(d.wideName), mh::widen(name.substr(0, 15)));
    EXPECT_EQ(std::string(d.description), description.substr(0, 63));
    // The identity gives the state size in bytes, and the descriptor holds it in bits: 16 * 8 =
    // 128.
    EXPECT_EQ(d.stateBits, 128);
    EXPECT_EQ(d.outputBits, 64);
    EXPECT_EQ(d.maxKey, 0u);
    const GeneratorOps empty{};
    EXPECT_EQ(std::memcmp(&d.ops, &empty, sizeof empty), 0);  // the caller fills the slots
}

TEST_F(DescriptorTest, TheNoteNamesTheDescriptionOrElseTheName)
{
    mh::setSettingText(u"OSENV.VORN_RNG_MESSAGES", u"ALL");
    GeneratorDescriptor d;
    // The description is empty, so the note falls back on the name.
    rngInstallIdentity(&d, GeneratorIdentity{"TRESKA", "", 0x80A, 4, 31, 0xFFFFFFFFu, 0});
    rngInstallIdentity(&d, GeneratorIdentity{"XOR64", "64-bit XORSHIFT64*", 0x1017, 8, 64, ~0ull, 0});
    const std::vector<mh::JournalLine> got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].text, "NOTE: Random-number method: TRESKA.");
    EXPECT_EQ(got[1].text, "NOTE: Random-number method: 64-bit XORSHIFT64*.");
}

// Every installer replaces whatever the descriptor held, and its method, seeded,
// draws uniforms strictly inside (0, 1). No installer stands in for another family.
TEST_F(DescriptorTest, EveryFamilyInstallerGivesAMethodThatDraws)
{
    using Installer = void (*)(GeneratorDescriptor*);
    const Installer installers[] = {
        rngInstallMt1998, rngInstallMt2002,  rngInstallMtHybrid, genInstallXor64,    genInstallXor128,
        genInstallXor1024, genInstallXor4096, genInstallXorgens, genInstallFry2x64,  genInstallFry2x32,
        genInstallFry4x64, genInstallRdrand,  genInstallSubkey32, genInstallSubkey64, genInstallTreska,
        genInstallPcg32i,  genInstallPcg64i,  genInstallMh3,      genInstallMt64,
    };
    std::set<std::string> names;
    for (Installer install : installers) {
        GeneratorDescriptor d, fresh;
        // The two descriptors start from different bytes, so they can only compare equal if the
        // installer writes every byte, padding included.
        std::memset(&d, 0x77, sizeof d);
        std::memset(&fresh, 0, sizeof fresh);
        install(&d);
        install(&fresh);
        EXPECT_EQ(std::memcmp(&d, &fresh, sizeof d), 0) << d.name;
        // The insertion fails on a name already seen, which catches two installers that give the
        // same method.
        EXPECT_TRUE(names.insert(d.name).second) << d.name;
        // A word size of 0 marks a method that depends on a processor instruction. Its descriptor
        // is checked everywhere, but it draws only where the instruction exists.
        if (d.stateWordBytes == 0 && !rngtest::processorHasInstruction()) continue;
        alignas(8) uint8_t state[RNG_STATE_BLOCK_BYTES] = {};
        // The output width decides which seeding slot is used: above 32 bits it is the 64-bit one.
        if (d.outputBits > 32)
            d.ops.seed64(state, 77);
        else
            d.ops.seed32(state, 77);
        for (int i = 0; i < 10; ++i) {
            const double u = d.ops.uniform(state);
            EXPECT_GT(u, 0.0) << d.name;
            EXPECT_LT(u, 1.0) << d.name;
        }
    }
}

TEST_F(DescriptorTest, EmptyHookDoesNothing)
{
    // A null pointer with a count that is not zero must be accepted, and nothing is written to the
    // journal.
    rngEmptyHook(nullptr, 5);
    EXPECT_TRUE(lines().empty());
}

}  // namespace
