// The host formatter against the catalog's conventions; expected texts are written out by hand.
#include <gtest/gtest.h>

#include <bit>
#include <climits>
#include <cstdint>
#include <string>

#include "minihost/minihost.h"

namespace {

std::string fmt(const char16_t* format, ...)
{
    va_list args;
    va_start(args, format);
    std::u16string text = mh::formatText(format, 0, args);
    va_end(args);
    return mh::narrow(text);
}

TEST(HostFormat, IntegersAndHex)
{
    EXPECT_EQ(fmt(u"n=%d, %i", 42, -7), "n=42, -7");
    EXPECT_EQ(fmt(u"%02x|%02x|%x", 5, 0xAB, 0x1234), "05|ab|1234");
    EXPECT_EQ(fmt(u"%5d|%-5d|%u", 3, 3, 4000000000u), "    3|3    |4000000000");
    EXPECT_EQ(fmt(u"%lld %I64d", static_cast<long long>(1) << 40, static_cast<int64_t>(-5)), "1099511627776 -5");
    EXPECT_EQ(fmt(u"100%%"), "100%");
}

TEST(HostFormat, Doubles)
{
    EXPECT_EQ(fmt(u"%g", 0.5), "0.5");
    EXPECT_EQ(fmt(u"%g", 1e-300), "1e-300");
    EXPECT_EQ(fmt(u"%.3f", 3.14159), "3.142");
    EXPECT_EQ(fmt(u"%g", 1.3407807929943e154), "1.34078e+154");
    // A missing value prints as the missing mark, not as a NaN.
    EXPECT_EQ(fmt(u"[%g]", std::bit_cast<double>(0xFFFFD10000000000ull)), "[.]");
}

TEST(HostFormat, CountedTexts)
{
    const char16_t wide[] = u"NormalXYZ";
    const char narrow[] = "ProbModelXYZ";
    EXPECT_EQ(fmt(u"<%.*s>", 6, wide), "<Normal>");
    EXPECT_EQ(fmt(u"<%.*hs>", 9, narrow), "<ProbModel>");
    EXPECT_EQ(fmt(u"<%s|%hs>", u"w\u00e9", "n"), "<w\xc3\xa9|n>");  // UTF-16 in, UTF-8 out
    EXPECT_EQ(fmt(u"<%.*s>", 0, wide), "<>");
    EXPECT_EQ(fmt(u"<%-8.*hs>", 3, narrow), "<Pro     >");
}

TEST(HostFormat, SeverityDirectivesTakeNoArgument)
{
    EXPECT_EQ(fmt(u"%2zClass levels for %.*hs are not printed.", 1, "x"),
              "WARNING: Class levels for x are not printed.");
    EXPECT_EQ(fmt(u"%1zbad %d", 3), "ERROR: bad 3");
    EXPECT_EQ(fmt(u"%3zfine"), "NOTE: fine");
}

TEST(HostFormat, CountedFormatAndDelivery)
{
    std::u16string text = mh::formatTextV(u"%dXXXX", 2, 17);  // only "%d" is the format
    EXPECT_EQ(mh::narrow(text), "17");

    char16_t out[4];
    int64_t length = -1;
    EXPECT_EQ(mh::deliverText(u"abcdef", nullptr, 0, &length), 0u);
    EXPECT_EQ(length, 6);  // measuring only
    EXPECT_EQ(mh::deliverText(u"abcdef", out, 4, &length), HOST_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 4);
    EXPECT_EQ(std::u16string(out, 4), u"abcd");
    EXPECT_EQ(mh::deliverText(u"ab", out, 4, &length), 0u);
    EXPECT_EQ(length, 2);
    EXPECT_EQ(out[2], 0);
}

// Widths are bounded: a width too long for an int, or the most negative width argument,
// neither overflows nor asks for gigabytes of blanks; widths within the bound are
// honoured in full, numbers included.
TEST(HostFormat, WidthsAndPrecisionsAreBounded)
{
    const std::string most(4096, ' ');
    EXPECT_EQ(fmt(u"%99999999999999999999s|", u"ab"), most.substr(2) + "ab|");
    EXPECT_EQ(fmt(u"%*s|", INT_MIN, u"ab"), "ab" + most.substr(2) + "|");  // negative: left-aligned
    EXPECT_EQ(fmt(u"%*d|", 1 << 30, 7), most.substr(1) + "7|");
    EXPECT_EQ(fmt(u"%600d", 7), std::string(599, ' ') + "7");
    EXPECT_EQ(fmt(u"%-600d|", -7), "-7" + std::string(598, ' ') + "|");
    EXPECT_EQ(fmt(u"%0600x", 0xAB), std::string(598, '0') + "ab");
    // Precision: digits after the point stop at 800; a huge one is no trouble.
    EXPECT_EQ(fmt(u"%.99999999999999999999f", 0.5), "0." + ("5" + std::string(799, '0')));
    EXPECT_EQ(fmt(u"%.*f", 2000, 0.25), "0." + ("25" + std::string(798, '0')));
    EXPECT_EQ(fmt(u"%.*f", -3, 0.25), "0.250000");  // negative: as if none were given
    EXPECT_EQ(fmt(u"%.99999999999hs|", "text"), "text|");
}

}  // namespace
