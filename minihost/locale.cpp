// Locale service: locales, and transcoders between 8-bit text and UTF-16. Our host
// knows one 8-bit encoding, number 29, which is UTF-8.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "host/missing.h"

#include "minihost/internal.h"
#include "minihost/minihost.h"

namespace mh {

// ---------------------------------------------------------------------------
// UTF-8 <-> UTF-16. Malformed input becomes U+FFFD; nothing is dropped silently.

namespace {

// The code point of the well-formed UTF-8 sequence at s[i] and its length in bytes;
// length 0 when the bytes there form none (a stray continuation byte, a sequence cut
// short, an overlong form, a surrogate or a value past U+10FFFF).
struct Utf8Sequence {
    uint32_t codePoint = 0;
    size_t length = 0;
};

// The caller must pass i < n, since the lead byte is read unchecked. An empty result means the
// caller decides how to step over the byte.
Utf8Sequence utf8SequenceAt(const unsigned char* s, size_t n, size_t i)
{
    const uint32_t c = s[i];
    if (c < 0x80) return {c, 1};
    // The top bits of the lead byte give the number of continuation bytes: 0xC3 >> 5 is 0x6, so
    // one; 0xE2 >> 4 is 0xE, so two; 0xF0 >> 3 is 0x1E, so three. Other bytes from 0x80 up give 0
    // and are refused below.
    const size_t extra = (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 0;
    if (extra == 0 || i + extra >= n) return {};
    // The mask keeps the lead byte's payload: 0x1F, 0x0F or 0x07 for one, two or three
    // continuation bytes. Each of those then adds six bits, so E2 82 AC grows from 0x2 to 0x82 to
    // 0x20AC.
    uint32_t cp = c & (0x3Fu >> extra);
    for (size_t k = 1; k <= extra; ++k) {
        if ((s[i + k] & 0xC0) != 0x80) return {};
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // Indexed by the number of continuation bytes. A value below its entry would have fitted a
    // shorter sequence, such as C0 80, which decodes to 0 and is refused because 0 < 0x80.
    static const uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    if (cp < minimum[extra] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {};
    return {cp, extra + 1};
}

}  // namespace

std::u16string widen(const std::string& utf8)
{
    std::u16string out;
    // The byte count is enough room: sequences of one to three bytes give one unit, those of four
    // bytes give two, and a malformed byte gives one.
    out.reserve(utf8.size());
    const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const Utf8Sequence q = utf8SequenceAt(s, n, i);
        if (q.length == 0) {
            out.push_back(0xFFFD);
            // Only one byte is skipped, so decoding resumes at the next possible lead byte. A
            // cut-off E2 82 at the end therefore gives two U+FFFD, one for each byte.
            ++i;
            continue;
        }
        uint32_t cp = q.codePoint;
        if (cp >= 0x10000) {
            // Above U+FFFF the 20 bits left after the subtraction are split between two
            // surrogates: U+1F600 leaves 0xF600, whose high part 0x3D gives D83D and whose low
            // part 0x200 gives DE00.
            cp -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(cp));
        }
        i += q.length;
    }
    return out;
}

std::string_view utf8Prefix(std::string_view text, size_t bytes)
{
    // This also keeps text[bytes] in range for the loop below, which looks at the first byte to be
    // cut off and backs up while that is a continuation byte. For 61 E2 82 AC and a limit of 3 it
    // moves back to 1 and keeps only the 61.
    if (bytes >= text.size()) return text;
    while (bytes > 0 && (static_cast<uint8_t>(text[bytes]) & 0xC0) == 0x80) --bytes;
    return text.substr(0, bytes);
}

std::string printableText(std::string_view bytes, bool escapeBackslash)
{
    std::string out;
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const Utf8Sequence q = utf8SequenceAt(s, n, i);
        // Stepping a single byte afterwards is right for all three cases, because the control
        // characters tested here are one byte long and a malformed sequence is shown byte by byte.
        if (q.length == 0 || q.codePoint < 0x20 || q.codePoint == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", s[i]);
            out += escaped;
            ++i;
            continue;
        }
        // Without this doubling, the byte 0x01 and the four typed characters \x01 would come out
        // as the same text.
        if (escapeBackslash && q.codePoint == '\\') out += '\\';
        out.append(bytes.substr(i, q.length));
        i += q.length;
    }
    return out;
}

std::string narrow(const char16_t* utf16, int64_t units)
{
    std::string out;
    if (!utf16 || units <= 0) return out;
    const size_t n = static_cast<size_t>(units);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        uint32_t cp = utf16[i];
        // A high surrogate is joined only with a low one directly after it, and the bound i + 1 <
        // n keeps that look-ahead inside the text. D83D DE00 becomes 0x10000 + (0x3D << 10) +
        // 0x200 = 0x1F600.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < n && utf16[i + 1] >= 0xDC00 && utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            // A surrogate without its partner has no valid UTF-8 form, so it is written as the
            // replacement character, EF BF BD.
            cp = 0xFFFD;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::string narrow(const std::u16string& utf16) { return narrow(utf16.data(), static_cast<int64_t>(utf16.size())); }

// ---------------------------------------------------------------------------
// Numbers as display text: the most digits that fit the width, the exponent written
// compactly ("1.23E6", "1E-9"); stars when nothing fits.

namespace {

// "%g" output with its exponent shortened: "1.5e+06" -> "1.5E6", "2e-05" -> "2E-5".
std::string generalDigits(double value, int precision)
{
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, value);
    std::string text = buffer;
    const size_t e = text.find('e');
    if (e == std::string::npos) return text;
    std::string mantissa = text.substr(0, e);
    // The "%g" exponent has a sign and at least two digits, so the character after 'e' exists and
    // the digits start at e + 2. The loop below drops leading zeros but keeps the last digit.
    const bool negative = text[e + 1] == '-';
    size_t digits = e + 2;
    while (digits + 1 < text.size() && text[digits] == '0') ++digits;
    return mantissa + (negative ? "E-" : "E") + text.substr(digits);
}

std::string missingText(double value)
{
    // The bit patterns are compared because == on doubles is false whenever a NaN is involved,
    // even against itself. A missing value that is neither the underscore nor a letter is shown as
    // a point.
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    if (bits == MISSING_UNDERSCORE_BITS) return "_";
    for (int letter = 0; letter < 26; ++letter)
        if (bits == std::bit_cast<uint64_t>(engMissingLetter(letter))) return std::string(1, static_cast<char>('A' + letter));
    return ".";
}

}  // namespace

std::string formatCompactNumber(double value, int width)
{
    if (width < 1) return {};
    // This test comes before the NaN test so that a missing value is shown by its own symbol. The
    // symbol is one character long and so fits every width that gets this far.
    if (engIsMissing(value)) return missingText(value);
    std::string text;
    if (std::isnan(value)) text = "NaN";
    else if (std::isinf(value)) text = value > 0 ? "Inf" : "-Inf";
    if (!text.empty()) return static_cast<int>(text.size()) <= width ? text : std::string(width, '*');
    if (value == 0) value = 0.0;  // no "-0"
    constexpr int MOST_DIGITS = 15;  // beyond this a double shows representation noise
    // Digits are given up one at a time until the text fits. For 1234567 in width 5 the tries are
    // 1.2346E6, 1.235E6, 1.23E6 and then 1.2E6, which fits; -1234567 in width 3 fails even as -1E6
    // and becomes three stars.
    for (int precision = std::min(width, MOST_DIGITS); precision >= 1; --precision) {
        text = generalDigits(value, precision);
        if (static_cast<int>(text.size()) <= width) return text;
    }
    return std::string(width, '*');
}

namespace {

// ---------------------------------------------------------------------------
// Transcoders.

enum class Direction { Decode, Encode };

struct HostTranscoder {
    Transcoder ops;  // first: the engine sees a Transcoder
    Direction direction;
};

// The text is UTF-16 and its length is given in bytes, hence the halving. The size comes from a
// full conversion with narrow, the same one the encoder uses, so the two agree on the space
// needed.
Status charsetMeasure(CharsetOps*, uint32_t encoding, uint32_t, const char16_t* text, int64_t bytes, int64_t* outBytes)
{
    if (encoding != ENCODING_UTF8 || !outBytes || bytes < 0) return HOST_BAD_ARGUMENT;
    *outBytes = static_cast<int64_t>(narrow(text, bytes / 2).size());
    return 0;
}

CharsetOps g_utf8Charset = [] {
    CharsetOps c{};
    c.measureEncoded = charsetMeasure;
    return c;
}();

Status transcoderRelease(Transcoder* t)
{
    delete reinterpret_cast<HostTranscoder*>(t);
    // The count drops on every release, so only transcoders made with counted set may come here;
    // the pair held by sessionCodec is not in the count.
    noteReleased(ObjectKind::Transcoder);
    return 0;
}

Status transcode(Transcoder* t, const void* in, int64_t inBytes, void* out, int64_t outCapacity, int64_t* outBytes,
                 uint64_t)
{
    if ((!in && inBytes > 0) || inBytes < 0) return HOST_BAD_ARGUMENT;
    std::string converted;
    if (reinterpret_cast<HostTranscoder*>(t)->direction == Direction::Decode) {
        std::u16string wide = widen(std::string(static_cast<const char*>(in), static_cast<size_t>(inBytes)));
        // The decoded result is handled as raw bytes in the machine's own byte order, so the size
        // reported and the capacity tested below are in bytes, not in UTF-16 units.
        converted.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
    } else {
        converted = narrow(static_cast<const char16_t*>(in), inBytes / 2);
    }
    const int64_t needed = static_cast<int64_t>(converted.size());
    // The size is reported before the capacity is checked, so a caller can pass a null buffer,
    // read the size and call again. When the buffer is too small nothing is written to it.
    if (outBytes) *outBytes = needed;
    if (!out || outCapacity < needed) return HOST_BUFFER_TOO_SMALL;
    std::memcpy(out, converted.data(), converted.size());
    return 0;
}

Transcoder* makeTranscoder(Direction direction, bool counted)
{
    auto* t = new (std::nothrow) HostTranscoder;
    if (!t) return nullptr;
    t->ops = Transcoder{};
    t->ops.release = transcoderRelease;
    t->ops.charset = &g_utf8Charset;
    t->ops.transcode = transcode;
    t->ops.encoding = ENCODING_UTF8;
    t->direction = direction;
    if (counted) noteCreated(ObjectKind::Transcoder);
    return &t->ops;
}

Transcoder* openDecoder(LocaleService*, uint32_t encoding, uint64_t, Journal*)
{
    return encoding == ENCODING_UTF8 ? makeTranscoder(Direction::Decode, true) : nullptr;
}

Transcoder* openEncoder(LocaleService*, uint32_t encoding, uint64_t, Journal*)
{
    return encoding == ENCODING_UTF8 ? makeTranscoder(Direction::Encode, true) : nullptr;
}

// ---------------------------------------------------------------------------
// Locales.

struct HostLocale {
    Locale ops;  // first: the engine sees a Locale
    LocaleRecord record;
    std::u16string name;
};

Status localeRelease(Locale* locale)
{
    delete reinterpret_cast<HostLocale*>(locale);
    noteReleased(ObjectKind::Locale);
    return 0;
}

// Slot 24: the number right-aligned in a blank-padded field of the given width.
Status localeFormatNumber(Locale*, double value, int32_t width, int32_t, uint32_t, char16_t* out, int64_t capacity,
                          int64_t* outLength)
{
    constexpr int32_t WIDEST_FIELD = 64;
    if (width < 1 || width > WIDEST_FIELD) return HOST_BAD_ARGUMENT;
    const std::string text = formatCompactNumber(value, width);
    // The subtraction cannot wrap, because formatCompactNumber returns at most width characters,
    // and these are ASCII, so bytes and UTF-16 units agree. The text 1.5 in width 8 gets five
    // blanks in front.
    std::u16string field(static_cast<size_t>(width) - text.size(), u' ');
    field += widen(text);
    return deliverText(field, out, capacity, outLength);
}

Locale* openLocale(LocaleService*, const char16_t* name, int64_t length)
{
    if (!name || length <= 0) return nullptr;
    auto* l = new (std::nothrow) HostLocale;
    if (!l) return nullptr;
    l->ops = Locale{};
    l->ops.release = localeRelease;
    l->ops.formatNumber = localeFormatNumber;
    l->record = LocaleRecord{};
    l->record.kernel = kernel();
    // The locale points into its own object, so a HostLocale must stay where it was allocated; a
    // copy would still refer to the record of the first.
    l->ops.record = &l->record;
    l->name.assign(name, static_cast<size_t>(length));
    noteCreated(ObjectKind::Locale);
    return &l->ops;
}

// Case mapping beyond ASCII: the Latin-1 letters.
char16_t upperCaseUnit(LocaleService*, char16_t unit, int32_t)
{
    if (unit >= u'a' && unit <= u'z') return static_cast<char16_t>(unit - 32);
    // In this range a small letter lies 32 above its capital, as 0xE9 and 0xC9 do. 0xF7 is the
    // division sign and stays as it is, as does 0xDF below the range, which has no single capital
    // in Latin-1.
    if (unit >= 0xE0 && unit <= 0xFE && unit != 0xF7) return static_cast<char16_t>(unit - 32);
    // The capital of this letter lies outside Latin-1, so the offset of 32 does not apply;
    // lowerCaseUnit maps it back.
    if (unit == 0xFF) return 0x178;
    return unit;
}

char16_t lowerCaseUnit(LocaleService*, char16_t unit, int32_t)
{
    if (unit >= u'A' && unit <= u'Z') return static_cast<char16_t>(unit + 32);
    if (unit >= 0xC0 && unit <= 0xDE && unit != 0xD7) return static_cast<char16_t>(unit + 32);
    if (unit == 0x178) return 0xFF;
    return unit;
}

}  // namespace

LocaleService* localeService()
{
    // Built once, on the first call, and shared by all callers, who must not free it. Entries not
    // set here stay zero from the value initialization.
    static LocaleService service = [] {
        LocaleService s{};
        s.openDecoder = openDecoder;
        s.openEncoder = openEncoder;
        s.upperCaseUnit = upperCaseUnit;
        s.lowerCaseUnit = lowerCaseUnit;
        s.openLocale = openLocale;
        return s;
    }();
    return &service;
}

SessionCodec* sessionCodec()
{
    // The session's own converters live as long as the process and are not counted.
    static SessionCodec codec{makeTranscoder(Direction::Decode, false), makeTranscoder(Direction::Encode, false)};
    return &codec;
}

Status kernelFormatLocalized(KernelOps*, const LocaleContext*, const char16_t* format, int64_t formatLength,
                             char16_t* out, int64_t capacity, int64_t* outLength, uint64_t, va_list args)
{
    // The locale context is ignored, so the same format and arguments give the same text under
    // every locale. The arguments are consumed, and the caller must not read on from them.
    return deliverText(formatText(format, formatLength, args), out, capacity, outLength);
}

}  // namespace mh
