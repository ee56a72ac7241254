/*
 * Checks how rngInitStream and the calls around it turn a caller-filled RandomStream into one that
 * can draw: which method is chosen, which seed is used, which messages reach the journal and what
 * a second preparation keeps. A test builds a stream with fresh(), sets host settings or fields,
 * prepares the stream and then reads its fields. Where the numbers themselves matter, expectDraws
 * seeds a separate generator and compares the two sequences. Settings and journal entries carry
 * over between the cases of one test, so loops clear the journal before preparing the next stream.
 * Settings must be in place before rngInitStream, which reads them.
 */
#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "random/primitives.h"
#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;

class StreamTest : public RandomTest {
protected:
    // A zero-filled stream, as callers allocate it.
    std::unique_ptr<RandomStream> fresh(double seedValue = 0, const void* methodText = nullptr, uint64_t flags = 0)
    {
        auto s = std::make_unique<RandomStream>();
        // Preparation depends on what the stream already holds: a prepared stream keeps its seed
        // when seedValue is 0, for example. Leftover bytes could therefore pass for earlier state,
        // so the whole block, padding included, starts at zero.
        std::memset(s.get(), 0, sizeof *s);
        s->seedValue = seedValue;
        // Just the pointer is stored, so the text must stay alive until the stream is prepared;
        // the tests pass string literals.
        s->methodText = methodText;
        s->streamFlags = flags;
        return s;
    }

    // The numbers the stream's method gives for a seed, drawn from its own state.
    static void expectDraws(RandomStream* s, void (*install)(GeneratorDescriptor*), uint32_t seed,
                            uint32_t (*after)(GeneratorDescriptor&, MtState&) = nullptr)
    {
        // The descriptor starts uninitialized and install fills it, so install must run before any
        // of the ops are used.
        GeneratorDescriptor d;
        MtState state{};
        install(&d);
        d.ops.seed32(&state, seed);
        // The hook runs between seeding and the first draw, the one place where it can alter the
        // seeded state without shifting the sequence.
        if (after) after(d, state);
        // Both sides advance one draw per turn, so the stream must not have been drawn from since
        // it was prepared. Afterwards it stands 20 draws further on. A failed ASSERT leaves this
        // helper but not the calling test.
        for (int i = 0; i < 20; ++i) ASSERT_EQ(s->variates.drawUniform(s), d.ops.uniform(&state)) << i;
    }
};

TEST_F(StreamTest, FreshStreamGetsTheDefaultMethodAndAnAutomaticSeed)
{
    // With a seed value of 0 the stream takes its seed from this setting, which makes the
    // automatic seed predictable here.
    mh::setSettingDouble(u"nimmet.RNGSEED", 4321.0);
    auto s = fresh();
    EXPECT_EQ(rngInitStream(s.get()), 0);
    EXPECT_EQ(s->magic, RNG_STREAM_MAGIC);
    EXPECT_STREQ(s->generator.name, "MTHYBRID");
    EXPECT_EQ(std::u16string(s->methodName), u"MTHYBRID");
    // These are pointer comparisons: after preparation the method text and the descriptor point
    // into the stream itself. A bytewise copy of a prepared stream would still point at the
    // original.
    EXPECT_EQ(s->methodText, s->generator.name);
    EXPECT_EQ(s->descriptor, &s->generator);
    EXPECT_EQ(s->state, s->stateBlock);
    EXPECT_EQ(s->stateBytes, 2500u);
    EXPECT_EQ(s->status, 0);
    EXPECT_EQ(s->ready, 1);
    EXPECT_EQ(s->seed, 4321u);
    EXPECT_EQ(s->seedCopy, 4321u);
    EXPECT_EQ(s->seedHash, rngMurmur3Hash32(nullptr, 0, 4321));  // the 32-bit finalization of the seed
    EXPECT_EQ(s->journal, mh::kernel()->defaultJournal);
    expectDraws(s.get(), rngInstallMtHybrid, 4321);
    EXPECT_TRUE(lines().empty());  // no note: the caller named no method

    // Without the setting the automatic seed is not predictable, so just its range is checked.
    mh::removeSetting(u"nimmet.RNGSEED");
    auto t = fresh();
    rngInitStream(t.get());
    EXPECT_LT(t->seed, 0x7FFFFFFFu);  // 31 bits, never 0x7FFFFFFF
}

TEST_F(StreamTest, NullStreams)
{
    EXPECT_EQ(rngInitStream(nullptr), 1);
    EXPECT_EQ(rngPrepareStream(nullptr), HOST_NO_MEMORY);
    EXPECT_EQ(rngApplySeed(nullptr), HOST_NO_MEMORY);
    // A typed null pointer is passed in place of a descriptor: the keyword is still looked up and
    // reported as known, with nothing to fill in.
    GeneratorDescriptor* none = nullptr;
    EXPECT_EQ(rngChooseMethod("MT32", -1, none, 0), 0u);
}

TEST_F(StreamTest, MethodKeywords)
{
    struct Case {
        std::string text;
        const char* method;
        Status status;
    };
    // Blanks around the text and letter case do not matter, and several keywords lead to one
    // generator, as mt2002 and Mt32 both give MT32. A mere beginning such as MT19 is not accepted.
    // An unknown keyword still yields a usable default descriptor along with the status.
    const Case cases[] = {
        {"MT1998", "MT1998", 0},
        {"  mt2002  ", "MT32", 0},
        {"Mt32", "MT32", 0},
        {"mthybrid", "MTHYBRID", 0},
        {"  xor64  ", "XOR64", 0},
        {"threefry4x64", "FRY4X64", 0},
        {"xorshift", "MTHYBRID", RNG_MSG_UNKNOWN_METHOD},
        {"MT19", "MTHYBRID", RNG_MSG_UNKNOWN_METHOD},
        {"QUASI", "MTHYBRID", RNG_MSG_UNKNOWN_METHOD},
        {"MT1998MT1998MT1998", "MTHYBRID", RNG_MSG_UNKNOWN_METHOD},  // 16 or more characters
        {"   ", "MTHYBRID", 0},                                      // blank: the setting, else the default
    };
    for (const Case& c : cases) {
        GeneratorDescriptor d;
        // A length of -1 means the text ends at its null character. The wide call below passes an
        // explicit length and the flag that marks 16-bit text.
        EXPECT_EQ(rngChooseMethod(c.text.c_str(), -1, &d, 0), c.status) << c.text;
        EXPECT_STREQ(d.name, c.method) << c.text;
        const std::u16string wide = mh::widen(c.text);
        EXPECT_EQ(rngChooseMethod(wide.c_str(), static_cast<int32_t>(wide.size()), &d, STREAM_FLAG_WIDE), c.status)
            << c.text;
        EXPECT_STREQ(d.name, c.method) << c.text;
    }
    const char* every[] = {"FRY2X32", "FRY2X64", "FRY4X64",  "HARD",         "HARDWARE",     "MH3",
                           "MT",      "MT1998",  "MT2002",   "MT32",         "MT64",         "MTHYBRID",
                           "PCG",     "PCG32I",  "PCG64I",   "RDRAND",       "SUBKEY32",     "SUBKEY64",
                           "TF",      "TF2",     "TF4",      "THREEFRY",     "THREEFRY2X32", "THREEFRY2X64",
                           "THREEFRY4X64", "TRNG", "TRESKA", "XOR64",        "XOR128",       "XOR1024",
                           "XOR4096", "XORGENS"};
    // The hardware method stays only where the processor has the instruction; elsewhere
    // the default takes its place.
    const char* hardware[] = {"HARD", "HARDWARE", "RDRAND", "TRNG"};
    const bool instruction = rngtest::processorHasInstruction();
    for (const char* keyword : every) {
        GeneratorDescriptor d;
        std::string lower = keyword;
        // The cast to unsigned char is needed because std::tolower is undefined for negative
        // values other than EOF.
        for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        const bool needsInstruction =
            std::any_of(std::begin(hardware), std::end(hardware), [&](const char* h) { return std::strcmp(h, keyword) == 0; });
        // Four keywords name the hardware method. With the instruction they give RDRAND and status
        // 0; without it they give MTHYBRID and the unavailable status.
        const Status expected = needsInstruction && !instruction ? RNG_MSG_METHOD_UNAVAILABLE : 0u;
        EXPECT_EQ(rngChooseMethod(lower.c_str(), -1, &d, 0), expected) << keyword;
        if (needsInstruction) {
            EXPECT_STREQ(d.name, instruction ? "RDRAND" : "MTHYBRID") << keyword;
        }
        EXPECT_NE(d.ops.uniform, nullptr);
    }
}

TEST_F(StreamTest, MethodFromTheHostSettingIsNotTrimmed)
{
    struct Case {
        std::u16string setting;
        const char* method;
        Status status;
    };
    // The caller's text "  mt2002  " is accepted with its blanks, but the same blanks in the
    // setting make the keyword unknown. An empty setting counts as no setting and gives the
    // default without a message.
    const Case cases[] = {
        {u"MT1998", "MT1998", 0},
        {u"mt32", "MT32", 0},
        {u" MT64", "MTHYBRID", RNG_MSG_UNKNOWN_METHOD},
        {u"MT1998 ", "MTHYBRID", RNG_MSG_UNKNOWN_METHOD},
        {u"", "MTHYBRID", 0},
    };
    for (const Case& c : cases) {
        mh::setSettingText(u"OSENV.VORN_RNG_METHOD", c.setting);
        // A seed of 77 keeps the automatic seed out of this test, and no method text is given, so
        // the setting decides.
        auto s = fresh(77);
        rngInitStream(s.get());
        EXPECT_STREQ(s->generator.name, c.method) << mh::narrow(c.setting);
        EXPECT_EQ(static_cast<Status>(s->status), c.status) << mh::narrow(c.setting);
        // An unknown method leaves its status in the stream, yet the stream is ready and draws
        // with the default.
        EXPECT_EQ(s->ready, 1);
    }
    // A method the caller names wins over the setting.
    mh::setSettingText(u"OSENV.VORN_RNG_METHOD", u"MT1998");
    auto s = fresh(77, "MT32");
    rngInitStream(s.get());
    EXPECT_STREQ(s->generator.name, "MT32");
}

TEST_F(StreamTest, CallerSeeds)
{
    // At this level the note for a named method stays out of the journal, so a seed that needs no
    // change must leave it empty even though MT32 is named.
    mh::setSettingText(u"OSENV.VORN_RNG_MESSAGES", u"WARNING");
    mh::setSettingDouble(u"nimmet.RNGSEED", 99.0);
    struct Case {
        double seedValue;
        uint64_t seed;
        bool adjusted;
    };
    // Whole seeds up to 2^32 - 1 are used as they are. For 2.5 = 0.625 * 2^2 the fraction 0.625
    // enters the formula: a quarter of 4294967293 is 1073741823.25, and adding 1 and rounding down
    // gives 1073741824. Negative values and NaN take the automatic seed 99 without a message.
    const Case cases[] = {
        {5, 5, false},
        {4294967295.0, 4294967295u, false},
        {2.5, 1073741824u, true},  // floor((0.625 - 0.5) * 2 * (2^32 - 3) + 1)
        {-7, 99, false},           // automatic
        {std::nan(""), 99, false},
    };
    for (const Case& c : cases) {
        // issued() reports what the journal holds, so entries from the previous case would be
        // counted again.
        mh::clearJournal(journal());
        auto s = fresh(c.seedValue, "MT32");
        rngInitStream(s.get());
        EXPECT_EQ(s->seed, c.seed) << c.seedValue;
        EXPECT_EQ(issued(), c.adjusted ? std::vector<Status>{RNG_MSG_SEED_ADJUSTED} : std::vector<Status>{})
            << c.seedValue;
        expectDraws(s.get(), rngInstallMt2002, static_cast<uint32_t>(c.seed));
    }
}

// A block of uniforms is the standard engine's words times 2^-32 for the default method
// (whose seed 8192 takes the 2002 rule), and draws continue after it; a stream whose
// uniform has no block form (here a caller's own) draws through it one by one.
TEST_F(StreamTest, BlocksOfUniformsContinueTheStream)
{
    auto s = fresh(8192);
    rngInitStream(s.get());
    std::mt19937 reference(8192);
    double block[300];
    rngDrawUniforms(s.get(), block, 300);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(block[i], reference() * 0x1p-32) << i;
    // The single draw must be the reference's 301st word; a block that took too many or too few
    // words from the state would show here.
    EXPECT_EQ(s->variates.drawUniform(s.get()), reference() * 0x1p-32);

    // The counter is static because a lambda stored in a plain function pointer cannot capture
    // locals. It is set to 0 separately because a static keeps its value if the test runs again in
    // the same process.
    static int calls;
    calls = 0;
    // The replacement takes effect at the next block call, without preparing the stream again. The
    // three calls see the counter at 0, 1 and 2 and give 0.25, 0.375 and 0.5.
    s->uniformDraw = [](void*) { return 0.25 + 0.125 * calls++; };
    rngDrawUniforms(s.get(), block, 3);
    EXPECT_EQ(std::vector<double>(block, block + 3), (std::vector<double>{0.25, 0.375, 0.5}));
}

TEST_F(StreamTest, PreparingAgainKeepsMethodAndSeedAndDropsTheCaches)
{
    auto s = fresh(1234, "MT1998");
    rngInitStream(s.get());
    // One normal draw leaves a second value waiting in the stream. If it outlived the next
    // preparation, the restarted sequence would begin with a normal from the old one.
    s->variates.drawNormal(s.get());
    EXPECT_EQ(s->spareReady, 1);
    s->variates.drawGamma(s.get(), 3.0);
    // In a fresh stream 0 asks for an automatic seed; in a prepared one it means the seed stays,
    // here 1234.
    s->seedValue = 0;
    EXPECT_EQ(rngInitStream(s.get()), 0);
    EXPECT_STREQ(s->generator.name, "MT1998");
    EXPECT_EQ(s->seed, 1234u);
    EXPECT_EQ(s->spareReady, 0);
    // The caches are compared as bit patterns, because the empty mark is defined by its bits and
    // not as a number.
    EXPECT_EQ(std::bit_cast<uint64_t>(s->gammaShape), RNG_CACHE_EMPTY_BITS);
    EXPECT_EQ(std::bit_cast<uint64_t>(s->binomP), RNG_CACHE_EMPTY_BITS);
    EXPECT_EQ(std::bit_cast<uint64_t>(s->poissonMean), RNG_CACHE_EMPTY_BITS);
    EXPECT_EQ(s->binomN, RNG_COUNT_EMPTY);
    expectDraws(s.get(), rngInstallMt1998, 1234);  // the sequence starts again

    s->methodText = "MT32";  // a new method
    s->seedValue = 8;
    rngInitStream(s.get());
    EXPECT_STREQ(s->generator.name, "MT32");
    expectDraws(s.get(), rngInstallMt2002, 8);
}

TEST_F(StreamTest, MethodNoteOncePerNamedMethod)
{
    mh::setSettingText(u"OSENV.VORN_RNG_MESSAGES", u"NOTE");
    auto s = fresh(5, "MT32");
    rngInitStream(s.get());
    // The second preparation finds the same method still named and adds no further note.
    rngInitStream(s.get());
    EXPECT_EQ(issued(), std::vector<Status>{RNG_MSG_METHOD_SEED_NOTE});
    EXPECT_NE(lines()[0].text.find("2002 32-bit Mersenne Twister"), std::string::npos);

    mh::clearJournal(journal());
    s->methodText = "MT1998";
    // A stream key together with a newly named method selects the variant of the note that also
    // covers streams.
    s->streamKey = 3;
    rngInitStream(s.get());
    EXPECT_EQ(issued(), std::vector<Status>{RNG_MSG_METHOD_SEED_STREAM_NOTE});
}

TEST_F(StreamTest, StreamNumbersAreCheckedAndTheKeyApplied)
{
    mh::setSettingText(u"OSENV.VORN_RNG_MESSAGES", u"ERROR");
    struct Case {
        double streamValue;
        uint64_t streamKey;
        Status issued;
    };
    // A stream number must be whole, not negative and below 2^32, so 4294967296 is the first value
    // too large. The missing value is itself a NaN and is told from an ordinary one by its bits.
    // The integer key has its own limit and its own message.
    const Case cases[] = {
        {-1, 0, RNG_MSG_STREAM_INVALID},
        {2.5, 0, RNG_MSG_STREAM_INVALID},
        {4294967296.0, 0, RNG_MSG_STREAM_INVALID},
        {std::nan(""), 0, RNG_MSG_STREAM_INVALID},
        {std::bit_cast<double>(0xFFFFD10000000000ull), 0, 0},  // missing: no stream
        {0, 4294967296ull, RNG_MSG_STREAM_TOO_LARGE},
        {3, 0, 0},
    };
    for (const Case& c : cases) {
        mh::clearJournal(journal());
        auto s = fresh(5489, "MT32");
        s->streamValue = c.streamValue;
        s->streamKey = c.streamKey;
        rngInitStream(s.get());
        // Two codes are involved: the stream's status holds the general rejection, while the
        // journal names the specific reason. A rejected number still leaves the stream ready.
        EXPECT_EQ(static_cast<Status>(s->status), c.issued ? RNG_MSG_STREAM_REJECTED : 0u) << c.streamValue;
        EXPECT_EQ(issued(), c.issued ? std::vector<Status>{c.issued} : std::vector<Status>{}) << c.streamValue;
        EXPECT_EQ(s->ready, 1);
    }
    // The key rehashes the seeded array: the same numbers as seed 5489 and key 1.
    auto s = fresh(5489, "MT32");
    s->streamKey = 1;
    rngInitStream(s.get());
    // Dividing by 2^32 turns the expected words into uniforms; the first is about 0.4688. The
    // values are exact in a double, so plain equality works.
    for (uint32_t expected : {2013684548u, 1665026597u, 3611199076u})
        EXPECT_EQ(s->variates.drawUniform(s.get()), expected / 4294967296.0);
}

TEST_F(StreamTest, TheOptionIntakeStillDrawsAnAutomaticSeed)
{
    mh::setSettingDouble(u"nimmet.RNGSEED", 31337.0);
    auto s = fresh();
    ASSERT_EQ(rngInitStream(s.get()), 0);
    // The cast compares the low 32 bits of the stored seed.
    EXPECT_EQ(static_cast<uint32_t>(s->seed), 31337u);
}

}  // namespace
