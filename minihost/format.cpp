// printf-style formatting of UTF-16 texts with the catalog's conventions. Strings are
// UTF-16 unless an 'h' asks for 8-bit text; "%Nz" is a severity directive that takes
// no argument and prints the prefix of severity N (1 error, 2 warning, 3 note).
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/missing.h"
#include "minihost/minihost.h"

namespace mh {
namespace {

// A field is padded to at most this many units: a larger width, written in the format
// or passed as an argument, is taken as this one rather than filling memory with blanks.
constexpr int MOST_FIELD_WIDTH = 4096;
// Digits after the point of a number at most (a double has no more than 767 significant
// decimals; beyond this only zeros would follow).
constexpr int MOST_NUMBER_PRECISION = 800;

struct Spec {
    std::string flags;
    int width = -1;
    int precision = -1;
    int lengthBits = 32;  // integer size: 16, 32 or 64
    bool narrowText = false;
    bool wideText = false;
};

const char* severityPrefix(int n)
{
    switch (n) {
        case 1: return "ERROR: ";
        case 2: return "WARNING: ";
        case 3: return "NOTE: ";
        default: return "";
    }
}

void appendAscii(std::u16string& out, const char* text)
{
    for (; *text; ++text) out.push_back(static_cast<unsigned char>(*text));
}

// Pads a converted field to the width, on the left unless '-' was given.
void appendPadded(std::u16string& out, const std::u16string& field, const Spec& spec)
{
    const size_t width = spec.width > 0 ? static_cast<size_t>(spec.width) : 0;
    const size_t pad = field.size() < width ? width - field.size() : 0;
    const bool left = spec.flags.find('-') != std::string::npos;
    if (!left) out.append(pad, u' ');
    out += field;
    if (left) out.append(pad, u' ');
}

// A count of the format (width or precision) with one more decimal digit; counts past
// the largest int stay there.
int appendDigit(int count, char16_t digit)
{
    const int d = digit - u'0';
    return count > (INT_MAX - d) / 10 ? INT_MAX : count * 10 + d;
}

std::string numberSpec(const Spec& spec, const char* length, char conversion)
{
    std::string s = "%" + spec.flags;
    if (spec.width >= 0) s += std::to_string(spec.width);
    if (spec.precision >= 0) {
        s += '.';
        s += std::to_string(std::min(spec.precision, MOST_NUMBER_PRECISION));
    }
    s += length;
    s += conversion;
    return s;
}

// The conversion is sized first, so that no width or precision the limits allow is cut.
template <typename T>
void appendNumber(std::u16string& out, const Spec& spec, const char* length, char conversion, T value)
{
    const std::string format = numberSpec(spec, length, conversion);
    const int size = std::snprintf(nullptr, 0, format.c_str(), value);
    if (size <= 0) return;
    std::string buffer(static_cast<size_t>(size) + 1, '\0');
    std::snprintf(buffer.data(), buffer.size(), format.c_str(), value);
    appendAscii(out, buffer.c_str());
}

}  // namespace

std::u16string formatText(const char16_t* format, int64_t length, va_list args)
{
    std::u16string out;
    if (!format) return out;
    const size_t n = length > 0 ? static_cast<size_t>(length) : std::char_traits<char16_t>::length(format);
    size_t i = 0;
    while (i < n) {
        char16_t c = format[i++];
        if (c != u'%') {
            out.push_back(c);
            continue;
        }
        if (i >= n) {
            out.push_back(u'%');
            break;
        }
        Spec spec;
        while (i < n && std::strchr("-+ #0", static_cast<char>(format[i])) && format[i] < 128 && format[i] != 0)
            spec.flags.push_back(static_cast<char>(format[i++]));
        if (i < n && format[i] == u'*') {
            // A negative width argument asks for left alignment.
            const int w = va_arg(args, int);
            if (w < 0) spec.flags.push_back('-');
            spec.width = w == INT_MIN ? INT_MAX : (w < 0 ? -w : w);
            ++i;
        } else {
            int w = -1;
            while (i < n && format[i] >= u'0' && format[i] <= u'9') w = appendDigit(w < 0 ? 0 : w, format[i++]);
            spec.width = w;
        }
        spec.width = std::min(spec.width, MOST_FIELD_WIDTH);
        if (i < n && format[i] == u'.') {
            ++i;
            if (i < n && format[i] == u'*') {
                spec.precision = va_arg(args, int);  // negative: as if none were given
                ++i;
            } else {
                int p = 0;
                while (i < n && format[i] >= u'0' && format[i] <= u'9') p = appendDigit(p, format[i++]);
                spec.precision = p;
            }
        }
        // Length modifiers (Windows conventions: 'l' is 32-bit, 'll' and 'I64' 64-bit).
        for (bool more = true; more && i < n;) {
            switch (format[i]) {
                case u'h': spec.lengthBits = 16; spec.narrowText = true; ++i; break;
                case u'l':
                    if (i + 1 < n && format[i + 1] == u'l') {
                        spec.lengthBits = 64;
                        i += 2;
                    } else {
                        spec.wideText = true;
                        ++i;
                    }
                    break;
                case u'j': case u'q': case u't': spec.lengthBits = 64; ++i; break;
                case u'I':
                    if (i + 2 < n && format[i + 1] == u'6' && format[i + 2] == u'4') {
                        spec.lengthBits = 64;
                        i += 3;
                    } else {
                        more = false;
                    }
                    break;
                default: more = false;
            }
        }
        if (i >= n) break;
        const char16_t conversion = format[i++];
        switch (conversion) {
            case u'%': out.push_back(u'%'); break;
            case u'z': appendAscii(out, severityPrefix(spec.width)); break;
            case u'd': case u'i': {
                int64_t v = spec.lengthBits == 64 ? va_arg(args, int64_t) : static_cast<int64_t>(va_arg(args, int));
                if (spec.lengthBits == 16) v = static_cast<int16_t>(v);
                appendNumber(out, spec, "ll", 'd', static_cast<long long>(v));
                break;
            }
            case u'u': case u'x': case u'X': case u'o': {
                uint64_t v = spec.lengthBits == 64 ? va_arg(args, uint64_t)
                                                   : static_cast<uint64_t>(va_arg(args, unsigned int));
                if (spec.lengthBits == 16) v = static_cast<uint16_t>(v);
                appendNumber(out, spec, "ll", static_cast<char>(conversion), static_cast<unsigned long long>(v));
                break;
            }
            case u'f': case u'F': case u'e': case u'E': case u'g': case u'G': case u'a': case u'A': {
                double v = va_arg(args, double);
                if (engIsMissing(v)) {
                    Spec text = spec;
                    appendPadded(out, u".", text);
                } else {
                    appendNumber(out, spec, "", static_cast<char>(conversion), v);
                }
                break;
            }
            case u'p': {
                void* v = va_arg(args, void*);
                appendNumber(out, spec, "", 'p', v);
                break;
            }
            case u'c': case u'C': {
                int v = va_arg(args, int);
                char16_t unit = spec.narrowText ? static_cast<char16_t>(static_cast<unsigned char>(v))
                                                : static_cast<char16_t>(v);
                appendPadded(out, std::u16string(1, unit), spec);
                break;
            }
            case u's': case u'S': {
                // 's' is UTF-16 unless 'h' says 8-bit; 'S' is the other way round.
                bool eightBit = conversion == u's' ? spec.narrowText : !spec.wideText;
                std::u16string field;
                if (eightBit) {
                    const char* text = va_arg(args, const char*);
                    if (!text) text = "(null)";
                    size_t len = spec.precision >= 0 ? strnlen(text, static_cast<size_t>(spec.precision))
                                                     : std::strlen(text);
                    field = widen(std::string(text, len));
                } else {
                    const char16_t* text = va_arg(args, const char16_t*);
                    if (!text) text = u"(null)";
                    size_t len = 0;
                    const size_t limit = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : SIZE_MAX;
                    while (len < limit && text[len]) ++len;
                    field.assign(text, len);
                }
                appendPadded(out, field, spec);
                break;
            }
            default:
                // Unknown conversion: print it as it stands rather than guess an argument.
                out.push_back(u'%');
                out.push_back(conversion);
        }
    }
    return out;
}

std::u16string formatTextV(const char16_t* format, int64_t length, ...)
{
    va_list args;
    va_start(args, length);
    std::u16string text = formatText(format, length, args);
    va_end(args);
    return text;
}

Status deliverText(const std::u16string& text, char16_t* out, int64_t capacity, int64_t* outLength)
{
    const int64_t n = static_cast<int64_t>(text.size());
    if (!out || capacity <= 0) {
        if (outLength) *outLength = n;
        return 0;
    }
    const int64_t written = n < capacity ? n : capacity;
    std::memcpy(out, text.data(), static_cast<size_t>(written) * sizeof(char16_t));
    if (written < capacity) out[written] = 0;
    if (outLength) *outLength = written;
    return written < n ? HOST_BUFFER_TOO_SMALL : 0;
}

}  // namespace mh
