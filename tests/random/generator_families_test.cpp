#include <boost/math/distributions/chi_squared.hpp>

#include <cmath>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "random/random.h"
#include "tests/random/family_fixture.h"
#include "tests/random/random_fixture.h"

namespace {

using rngtest::RandomTest;
using GeneratorFamiliesTest = RandomTest;

struct Family {
    const char* keyword;  // one keyword that selects the family
    const char* name;     // the name it installs
};

// Every keyword of the additional generator families, with the method it names.
const Family kKeywords[] = {
    {"XOR64", "XOR64"},       {"XOR128", "XOR128"},     {"XOR1024", "XOR1024"}, {"XOR4096", "XOR4096"},
    {"XORGENS", "XORGENS"},   {"SUBKEY32", "SUBKEY32"}, {"SUBKEY64", "SUBKEY64"}, {"TRESKA", "TRESKA"},
    {"RDRAND", "RDRAND"},     {"TRNG", "RDRAND"},       {"HARD", "RDRAND"},     {"HARDWARE", "RDRAND"},
    {"PCG", "PCG64I"},        {"PCG32I", "PCG32I"},     {"PCG64I", "PCG64I"},   {"MH3", "MH3"},
    {"MT", "MT64"},           {"MT64", "MT64"},
    {"FRY2X64", "FRY2X64"},   {"TF2", "FRY2X64"},       {"THREEFRY2X64", "FRY2X64"},
    {"FRY2X32", "FRY2X32"},   {"THREEFRY2X32", "FRY2X32"},
    {"FRY4X64", "FRY4X64"},   {"TF", "FRY4X64"},        {"TF4", "FRY4X64"},     {"THREEFRY", "FRY4X64"},
    {"THREEFRY4X64", "FRY4X64"},
};

using rngtest::stream;

TEST_F(GeneratorFamiliesTest, EveryKeywordSelectsItsFamily)
{
    for (const Family& f : kKeywords) {
        if (std::string(f.name) == "RDRAND" && !rngtest::processorHasInstruction()) continue;
        for (std::string text : {std::string(f.keyword), "  " + std::string(f.keyword) + " "}) {
            for (char& ch : text) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            GeneratorDescriptor d;
            EXPECT_EQ(rngChooseMethod(text.c_str(), -1, &d, 0), 0u) << f.keyword;
            EXPECT_STREQ(d.name, f.name) << f.keyword;
        }
        auto s = stream(f.keyword, 1234);
        EXPECT_STREQ(s->generator.name, f.name) << f.keyword;
        EXPECT_EQ(s->uniformDraw, s->generator.ops.uniform) << f.keyword;
    }
}

// The families whose word area can be loaded: a dump read back and loaded into a
// fresh state gives the same draws as the state it was taken from.
TEST_F(GeneratorFamiliesTest, DumpedStatesLoadBackAndDrawTheSame)
{
    const std::regex pair(R"((\d+): +([0-9a-f]+))");
    for (const char* keyword :
         {"XOR64", "XOR128", "XOR1024", "XOR4096", "SUBKEY32", "SUBKEY64", "PCG32I", "PCG64I", "MH3", "MT64"}) {
        auto s = stream(keyword, 987654321);
        GeneratorDescriptor& d = s->generator;
        for (int i = 0; i < 3; ++i) d.ops.nextU64(s->state);
        mh::clearJournal(journal());
        d.ops.dumpState64(s->state, 1000);
        std::vector<uint64_t> words;
        for (const std::string& line : printed())
            for (std::sregex_iterator m(line.begin(), line.end(), pair), end; m != end; ++m)
                words.push_back(std::stoull((*m)[2].str(), nullptr, 16));
        ASSERT_EQ(words.size() * 8, s->stateBytes) << keyword;
        ASSERT_EQ(std::memcmp(words.data(), s->stateBlock, s->stateBytes), 0) << keyword;

        alignas(8) uint8_t copy[RNG_STATE_BLOCK_BYTES] = {};
        const int32_t length = static_cast<int32_t>(d.stateWordBytes);
        EXPECT_EQ(d.ops.setStateFromBytes(copy, words.data(), length, 0), 2) << keyword;
        // What lies behind the word area (an index, a key, an increment) is not loaded
        // from bytes; it is set on its own.
        std::memcpy(copy + d.stateWordBytes, s->stateBlock + d.stateWordBytes, s->stateBytes - d.stateWordBytes);
        for (int i = 0; i < 50; ++i) ASSERT_EQ(d.ops.nextU64(copy), d.ops.nextU64(s->state)) << keyword << " " << i;
    }
}

// Uniforms of every family at a fixed seed: inside (0, 1), evenly spread over 100
// bins, and without correlation between neighbours.
TEST_F(GeneratorFamiliesTest, UniformsPassChiSquareAndSerialCorrelation)
{
    constexpr int kDraws = 100000;
    constexpr int kBins = 100;
    const double critical = boost::math::quantile(boost::math::chi_squared(kBins - 1), 0.9999);
    for (const char* keyword : {"XOR64", "XOR128", "XOR1024", "XOR4096", "XORGENS", "SUBKEY32", "SUBKEY64",
                                "TRESKA", "RDRAND", "PCG32I", "PCG64I", "MH3", "MT64"}) {
        if (std::string(keyword) == "RDRAND" && !rngtest::processorHasInstruction()) continue;
        auto s = stream(keyword, 20240601);
        ASSERT_STREQ(s->generator.name, keyword);
        std::vector<double> u(kDraws);
        std::vector<int> bins(kBins, 0);
        for (double& v : u) {
            v = s->variates.drawUniform(s.get());
            ASSERT_GT(v, 0.0) << keyword;
            ASSERT_LT(v, 1.0) << keyword;
            ++bins[static_cast<int>(v * kBins)];
        }
        const double expected = static_cast<double>(kDraws) / kBins;
        double chi2 = 0;
        for (int n : bins) chi2 += (n - expected) * (n - expected) / expected;
        EXPECT_LT(chi2, critical) << keyword;

        double mean = 0;
        for (double v : u) mean += v;
        mean /= kDraws;
        double cross = 0, square = 0;
        for (int i = 0; i < kDraws; ++i) {
            square += (u[i] - mean) * (u[i] - mean);
            if (i + 1 < kDraws) cross += (u[i] - mean) * (u[i + 1] - mean);
        }
        // Four standard errors of a lag-one correlation around its expected value: 0
        // for independent draws; for a Subtract-Key stream, whose neighbours differ by
        // the fraction c = key / 2^bits modulo 1, the closed form 1 - 6c(1 - c).
        double expectedCorrelation = 0;
        const GeneratorDescriptor& d = s->generator;
        if (std::string(keyword).starts_with("SUBKEY")) {
            uint64_t key = 0;
            std::memcpy(&key, s->stateBlock + d.stateWordBytes, d.stateWordBytes);
            const double c = std::ldexp(static_cast<double>(key), -d.outputBits);
            expectedCorrelation = 1 - 6 * c * (1 - c);
        }
        EXPECT_LT(std::fabs(cross / square - expectedCorrelation), 4 / std::sqrt(kDraws)) << keyword;
    }
}

}  // namespace
