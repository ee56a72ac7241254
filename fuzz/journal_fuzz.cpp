// The bytes through the host's journal formatter, in two ways the engine uses it:
//   mode even: a catalog message (number from the bytes) with arguments of the kinds
//              its signature names and values from the bytes, formatted into a buffer
//              of a chosen capacity and issued to a journal;
//   mode odd:  a format text built from the bytes, directive by directive, with the
//              arguments its directives take, formatted and printed.
// Arguments are always of the kinds the text reads, so any fault is the formatter's.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "catalog/catalog.h"
#include "common/journal.h"
#include "fuzz/byte_reader.h"
#include "host/catalog.h"
#include "host/status.h"
#include "minihost/minihost.h"

namespace {

using fuzzing::ByteReader;

// The argument values of one input: numbers and two NUL-terminated texts, or nulls.
struct Values {
    explicit Values(ByteReader& in)
    {
        const uint8_t lengths = in.byte();
        for (int k = 0; k < (lengths & 0x0F); ++k) narrow.push_back(static_cast<char>(in.byte() | 1));
        for (int k = 0; k < (lengths >> 4); ++k) wide.push_back(static_cast<char16_t>(in.take<uint16_t>() | 1));
        nullTexts = (lengths & 0x88) == 0x88;
    }
    const char* narrowText() const { return nullTexts ? nullptr : narrow.c_str(); }
    const char16_t* wideText() const { return nullTexts ? nullptr : wide.c_str(); }

    std::string narrow;
    std::u16string wide;
    bool nullTexts = false;
};

struct Host {
    Host()
    {
        zemextent(mh::kernel());
        catalog = quessel(nullptr, nullptr);
        if (!catalog) __builtin_trap();  // the build is broken, not the input
        mh::setMessageCatalog(catalog);
        journal = mh::createJournal("fuzz", mh::Echo::None);
    }
    MessageCatalog* messages() const { return asMessageCatalog(catalog); }

    ExtensionHeader* catalog = nullptr;
    Journal* journal = nullptr;
};

Host& host()
{
    static Host instance;
    return instance;
}

// One formatting call's output buffer, its capacity chosen by the input (0: length only).
struct Output {
    explicit Output(uint8_t capacityByte) : capacity(capacityByte == 0xFF ? 0 : capacityByte % 200), buffer(200 + 1) {}
    char16_t* target() { return capacity > 0 ? buffer.data() : nullptr; }
    int64_t capacity;
    std::vector<char16_t> buffer;
    int64_t length = 0;
};

// ---------------------------------------------------------------------------
// Catalog messages: arguments by signature.

template <class T>
T draw(ByteReader& in, const Values& values)
{
    if constexpr (std::is_same_v<T, const char*>) return values.narrowText();
    else if constexpr (std::is_same_v<T, const char16_t*>) return values.wideText();
    else return in.take<T>();
}

template <class... T>
void issueWith(Status status, int32_t severity, Output& out, ByteReader& in, const Values& values)
{
    // Each argument drawn once, in order, so that both calls see the same values.
    const std::tuple<T...> args{draw<T>(in, values)...};
    std::apply([&](auto... a) { engFormatMessage(host().journal, status, out.target(), out.capacity, &out.length, a...); },
               args);
    std::apply([&](auto... a) { engIssueMessage(host().journal, severity, status, a...); }, args);
}

using Issue = void (*)(Status, int32_t, Output&, ByteReader&, const Values&);
using W = const char16_t*;
using N = const char*;

// Every argument signature of the catalog: "i" an int, "d" a double, "fs*" a length and
// a UTF-16 text, "fh*" a length and an 8-bit text.
struct Shape {
    const char* signature;
    Issue issue;
};
const Shape kShapes[] = {
    {"", issueWith<>},
    {"i", issueWith<int>},
    {"ii", issueWith<int, int>},
    {"iii", issueWith<int, int, int>},
    {"dd", issueWith<double, double>},
    {"fh*", issueWith<int, N>},
    {"fh*i", issueWith<int, N, int>},
    {"fh*ii", issueWith<int, N, int, int>},
    {"fh*fh*fh*", issueWith<int, N, int, N, int, N>},
    {"fs*", issueWith<int, W>},
    {"fs*i", issueWith<int, W, int>},
    {"ifs*", issueWith<int, int, W>},
    {"iifs*", issueWith<int, int, int, W>},
    {"fs*idi", issueWith<int, W, int, double, int>},
    {"fs*fs*fs*", issueWith<int, W, int, W, int, W>},
};

void catalogMessage(ByteReader& in)
{
    const uint16_t number = in.take<uint16_t>();
    const int32_t severity = in.byte() % 6;
    Output out(in.byte());
    const Values values(in);
    // Mostly numbers of the catalog's range; now and then any status at all.
    const Status status = (number & 0x8000) ? Status{number} | (Status{number} << 16) : msgStatus(number % 512);
    const char* signature = "";
    MessageCatalog* catalog = host().messages();
    if (isEngineStatus(status))
        catalog->getText(catalog, static_cast<int64_t>(status - MSG_STATUS_BASE), nullptr, &signature);
    for (const Shape& shape : kShapes)
        if (signature && std::strcmp(shape.signature, signature) == 0) return shape.issue(status, severity, out, in, values);
}

// ---------------------------------------------------------------------------
// Format texts built from the bytes.

enum class Kind : uint8_t { Int, Int64, Double, Narrow, Wide };
constexpr size_t MOST_ARGUMENTS = 3;

struct Built {
    std::u16string format;
    std::vector<Kind> kinds;
};

constexpr const char* kLengths[] = {"", "h", "l", "ll", "I64", "j", "q", "t"};
// Conversions, then characters the formatter does not know (none of them a flag, digit,
// '.', '*' or length letter, so the directive ends there).
constexpr char kConversions[] = "diuxXofFeEgGaApcCsSz%kKry!";

Kind kindOf(char conversion, const char* length)
{
    const bool wide64 = std::strcmp(length, "ll") == 0 || std::strcmp(length, "I64") == 0 || *length == 'j' ||
                        *length == 'q' || *length == 't';
    switch (conversion) {
        case 's': return *length == 'h' ? Kind::Narrow : Kind::Wide;
        case 'S': return *length == 'l' && length[1] == 0 ? Kind::Wide : Kind::Narrow;
        case 'p': return Kind::Narrow;  // any pointer will do
        case 'f': case 'F': case 'e': case 'E': case 'g': case 'G': case 'a': case 'A': return Kind::Double;
        default: return wide64 ? Kind::Int64 : Kind::Int;
    }
}

bool takesArgument(char conversion) { return std::strchr("diuxXofFeEgGaApcCsS", conversion) != nullptr; }

// A count of width or precision digits: mostly small, now and then huge.
void appendNumber(std::u16string& out, uint8_t b)
{
    const std::string digits = (b & 0x80) ? std::to_string(uint64_t{b} * 1000003ull * 1000003ull) : std::to_string(b % 40);
    for (char c : digits) out.push_back(static_cast<char16_t>(c));
}

void appendAscii(std::u16string& out, const char* text)
{
    for (; *text; ++text) out.push_back(static_cast<char16_t>(*text));
}

Built buildFormat(ByteReader& in, size_t steps)
{
    Built built;
    for (size_t step = 0; step < steps && !in.done(); ++step) {
        const uint8_t b = in.byte();
        if (b != '%') {
            // Literal text; bytes above 0xF0 stand for a UTF-16 unit other than '%'.
            char16_t unit = b;
            if (b >= 0xF0) unit = static_cast<char16_t>(in.take<uint16_t>());
            if (unit == u'%') unit = u'#';
            built.format.push_back(unit);
            continue;
        }
        const uint8_t flags = in.byte();
        const uint8_t width = in.byte();
        const uint8_t precision = in.byte();
        const char* length = kLengths[in.byte() % std::size(kLengths)];
        const char conversion = kConversions[in.byte() % (std::size(kConversions) - 1)];
        const size_t needed = (width == 1) + (precision == 1) + takesArgument(conversion);
        if (built.kinds.size() + needed > MOST_ARGUMENTS) break;
        built.format.push_back(u'%');
        for (int k = 0; k < 5; ++k)
            if (flags & (1 << k)) built.format.push_back(static_cast<char16_t>("-+ #0"[k]));
        if (width == 1) {
            built.format.push_back(u'*');
            built.kinds.push_back(Kind::Int);
        } else if (width != 0) {
            appendNumber(built.format, width);
        }
        if (precision == 1) {
            built.format += u".*";
            built.kinds.push_back(Kind::Int);
        } else if (precision != 0) {
            built.format.push_back(u'.');
            appendNumber(built.format, precision);
        }
        appendAscii(built.format, length);
        built.format.push_back(static_cast<char16_t>(conversion));
        if (takesArgument(conversion)) built.kinds.push_back(kindOf(conversion, length));
    }
    return built;
}

struct FreeCall {
    const Built& built;
    int64_t formatLength;
    int32_t severity;
    Output& out;

    template <class... A>
    void operator()(A... args) const
    {
        engFormatText(host().journal, built.format.c_str(), formatLength, out.target(), out.capacity, &out.length,
                      args...);
        engPrintText(host().journal, severity, built.format.c_str(), formatLength, args...);
    }
};

// Calls with the arguments of the built kinds, values from the bytes.
template <class... A>
void callBuilt(const FreeCall& call, ByteReader& in, const Values& values, size_t k, A... args)
{
    if constexpr (sizeof...(A) >= MOST_ARGUMENTS) {
        call(args...);
    } else {
        if (k == call.built.kinds.size()) return call(args...);
        switch (call.built.kinds[k]) {
            case Kind::Int: return callBuilt(call, in, values, k + 1, args..., in.take<int>());
            case Kind::Int64: return callBuilt(call, in, values, k + 1, args..., in.take<int64_t>());
            case Kind::Double: return callBuilt(call, in, values, k + 1, args..., in.take<double>());
            case Kind::Narrow: return callBuilt(call, in, values, k + 1, args..., values.narrowText());
            case Kind::Wide: return callBuilt(call, in, values, k + 1, args..., values.wideText());
        }
    }
}

void builtFormat(ByteReader& in)
{
    const uint8_t steps = in.byte();
    const int32_t severity = in.byte() % 6;
    Output out(in.byte());
    const Built built = buildFormat(in, steps);
    const Values values(in);
    // Now and then the text's end is found by its NUL rather than by the length.
    const int64_t length = (steps & 1) ? static_cast<int64_t>(built.format.size()) : -1;
    callBuilt(FreeCall{built, length, severity, out}, in, values, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ByteReader in(data, size);
    const uint8_t mode = in.byte();
    if (mode & 1) builtFormat(in);
    else catalogMessage(in);
    mh::clearJournal(host().journal);
    return 0;
}
