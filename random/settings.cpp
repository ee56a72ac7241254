/*
 * Reads and writes typed host settings through the kernel's function table, turning failed reads
 * into default values and journal messages. A helper typically builds a Host, settles the key
 * length, makes the host call, then reports and traces. The integer helpers try again with text
 * when the host refuses the integer type, so zemnrlget goes through zemnrtget and the parser. The
 * count-down and the keyword lookup are built on these readers and writers; the count-down writes
 * the setting back, and the lookup may empty it.
 */
#include "random/settings.h"

#include <algorithm>
#include <climits>
#include <cstdarg>

#include "engine/journal.h"
#include "engine/kernel_access.h"
#include "engine/primitives.h"
#include "random/messages.h"
#include "random/text.h"

namespace {

constexpr char16_t kDebugSetting[] = u"OSENV.VORN_ZEMNR_DEBUG";
constexpr char16_t kGetName[] = u"zemNameValueGet";
constexpr char16_t kSetName[] = u"zemNameValueSet";
// The longest text, -9223372036854775808, takes 20 units plus the NUL.
constexpr int32_t kIntegerTextUnits = 24;
constexpr double kIntegerCap = 9007199254740992.0;  // 2^53

// What every helper needs of the kernel at one call.
struct Host {
    KernelOps* kernel;
    Journal* journal;  // the default journal, or null
    bool trace;

    // The members are initialized in declaration order, so journal can use kernel and trace can
    // use both; a non-null journal implies a non-null kernel. The debug setting is looked up at
    // each construction, so creating it takes effect at the next helper call.
    Host()
        : kernel(engKernel()), journal(kernel ? kernel->defaultJournal : nullptr),
          trace(journal && kernel->nameValueExists &&
                kernel->nameValueExists(kernel, kDebugSetting, static_cast<int64_t>(engWideTextLength(kDebugSetting))))
    {
    }
};

int32_t keyUnits(const char16_t* key, int32_t keyLength)
{
    return keyLength > 0 ? keyLength : static_cast<int32_t>(std::min<uint64_t>(engWideTextLength(key), INT32_MAX));
}

bool isTypeMismatch(Status st) { return st == STATUS_NULL_OBJECT || st == STATUS_BAD_ARGUMENT; }

// Reports a failed host read or write: a line naming the operation, the key and the
// helper, then the status itself, then the print's own failure.
void reportFailure(const Host& host, Status st, const char16_t* operation, const char16_t* key, int32_t keyLength,
                   const char* helper)
{
    if (st == 0 || st == STATUS_NO_VALUE || !host.journal) return;
    const Status printed =
        engPrintText(host.journal, SEV_ERROR, u"%s failed for %.*s in %hs", 0, operation, keyLength, key, helper);
    engIssueMessage(host.journal, SEV_ERROR, st);
    if (printed) engIssueMessage(host.journal, SEV_ERROR, printed);
}

Status readValue(const Host& host, const char16_t* key, int32_t keyLength, int32_t type, void* value, uint64_t* size)
{
    // A kernel without this entry looks like a missing setting, which reportFailure passes over in
    // silence, so callers keep their defaults.
    if (!host.kernel || !host.kernel->zemNameValueGet) return STATUS_NO_VALUE;
    return host.kernel->zemNameValueGet(host.kernel, key, keyLength, type, value, size);
}

Status writeValue(const Host& host, const char16_t* key, int32_t keyLength, int32_t type, const void* value,
                  int64_t size)
{
    if (!host.kernel || !host.kernel->zemNameValueSet) return STATUS_NO_VALUE;
    return host.kernel->zemNameValueSet(host.kernel, key, keyLength, 1, type, value, size, 0, 0);
}

// "%lli" of a value into units; returns the count.
int32_t formatInteger(int64_t value, char16_t* out)
{
    char16_t digits[kIntegerTextUnits];
    // Negating as unsigned also works for INT64_MIN, whose magnitude does not fit int64_t.
    uint64_t magnitude = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int32_t n = 0;
    // The digits come out last first and are copied back in reverse; the do loop runs once for 0,
    // which gives "0".
    do {
        digits[n++] = static_cast<char16_t>(u'0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    int32_t m = 0;
    if (value < 0) out[m++] = u'-';
    while (n) out[m++] = digits[--n];
    out[m] = 0;
    return m;
}

}  // namespace

int64_t rngParseInteger16(const char16_t* text)
{
    if (!text) return RNG_NOT_AN_INTEGER;
    const char16_t* p = text;
    while (*p == u' ') ++p;
    bool negative = false;
    if (*p == u'-' || *p == u'+') negative = *p++ == u'-';
    if (*p < u'0' || *p > u'9') return RNG_NOT_AN_INTEGER;
    double v = 0;
    for (; *p >= u'0' && *p <= u'9'; ++p) {
        v = 10 * v + (*p - u'0');
        // Testing after each digit ends a long number early, and the rest of the text is then not
        // examined. The negated cap equals RNG_NOT_AN_INTEGER, so a large negative number reads as
        // no integer.
        if (v > kIntegerCap) return negative ? RNG_NOT_AN_INTEGER : RNG_INTEGER_CAP;
    }
    // "12." and "12.00" give 12; "12.5" stops at the 5 and is refused by the end-of-text test
    // below.
    if (*p == u'.')
        for (++p; *p == u'0';) ++p;
    while (*p == u' ') ++p;
    if (*p) return RNG_NOT_AN_INTEGER;
    const int64_t magnitude = static_cast<int64_t>(v);
    return negative ? -magnitude : magnitude;
}

int32_t zemnrtget(const char16_t* key, int32_t keyLength, char16_t* out, int32_t capacity)
{
    // The buffer is emptied before the arguments are refused, so a caller with room for one unit
    // still gets a terminated text.
    if (capacity >= 1 && out) out[0] = 0;
    if (!key || capacity < 2 || !out) return 0;
    const Host host;
    keyLength = keyUnits(key, keyLength);
    // The size is in bytes, and one unit stays free for the NUL: a capacity of 100 offers 198
    // bytes.
    uint64_t size = 2 * static_cast<uint64_t>(capacity) - 2;
    const Status st = readValue(host, key, keyLength, NV_TEXT, out, &size);
    int32_t units = 0;
    if (st == 0) {
        // The terminator stays inside the buffer whatever size the host reports.
        const uint64_t stored = std::min<uint64_t>(size / 2, static_cast<uint64_t>(capacity - 1));
        out[stored] = 0;
        while (out[units]) ++units;
    } else {
        out[0] = 0;
        reportFailure(host, st, kGetName, key, keyLength, "zemnrtget");
    }
    if (host.trace) engPrintText(host.journal, SEV_INFO, u"%hs(%.*s)='%s'", 0, "zemnrtget", keyLength, key, out);
    return units;
}

int64_t zemnrlget(const char16_t* key, int32_t keyLength, int64_t fallback)
{
    if (!key) return fallback;
    const Host host;
    keyLength = keyUnits(key, keyLength);
    int64_t value = fallback;
    uint64_t size = sizeof value;
    const Status st = readValue(host, key, keyLength, NV_INTEGER, &value, &size);
    // The default is restored in case the host wrote to value before failing.
    if (st != 0 && st != STATUS_NO_VALUE) value = fallback;
    // The setting is read again as text, so a stored "250" still gives 250. If no text comes back
    // either, the status of the integer read is reported.
    if (isTypeMismatch(st)) {
        char16_t text[RNG_SETTING_TEXT_UNITS];
        const int32_t n = zemnrtget(key, keyLength, text, RNG_SETTING_TEXT_UNITS);
        if (host.trace) engIssueMessage(host.journal, SEV_ERROR, st);
        if (n == 0) {
            reportFailure(host, st, kGetName, key, keyLength, "zemnrlget");
        } else {
            const int64_t parsed = rngParseInteger16(text);
            if (parsed != RNG_NOT_AN_INTEGER)
                value = parsed;
            else if (host.journal)
                engIssueMessage(host.journal, SEV_ERROR, RNG_MSG_SETTING_NOT_INTEGER, n, text, keyLength, key,
                                RNG_NOT_AN_INTEGER, RNG_INTEGER_CAP);
        }
    } else {
        reportFailure(host, st, kGetName, key, keyLength, "zemnrlget");
    }
    if (host.trace) engPrintText(host.journal, SEV_INFO, u"%hs(%.*s)=%lli", 0, "zemnrlget", keyLength, key, value);
    return value;
}

double zemnrdget(const char16_t* key, int32_t keyLength, double fallback)
{
    if (!key) return fallback;
    const Host host;
    keyLength = keyUnits(key, keyLength);
    double value = fallback;
    uint64_t size = sizeof value;
    const Status st = readValue(host, key, keyLength, NV_DOUBLE, &value, &size);
    // Unlike zemnrlget, this makes no second attempt as text: a type the host refuses gives the
    // fallback and a report.
    if (st != 0 && st != STATUS_NO_VALUE) {
        value = fallback;
        reportFailure(host, st, kGetName, key, keyLength, "zemnrdget");
    }
    if (host.trace) engPrintText(host.journal, SEV_INFO, u"%hs(%.*s)=%20g", 0, "zemnrdget", keyLength, key, value);
    return value;
}

int32_t zemnrlimit(const char16_t* key, int32_t keyLength, int64_t initialCount)
{
    if (!key) return static_cast<int32_t>(std::clamp<int64_t>(initialCount, -1, INT32_MAX));
    const Host host;
    keyLength = keyUnits(key, keyLength);
    int64_t count = initialCount;
    if (host.kernel && host.kernel->nameValueExists && host.kernel->nameValueExists(host.kernel, key, keyLength)) {
        int64_t v = zemnrlget(key, keyLength, RNG_NO_COUNT);
        // The marker stands for a failure to get an integer, and a stored -666 reads the same way.
        // The count then restarts from 100, so 99 is stored and returned.
        if (v == RNG_NO_COUNT) {
            if (host.trace)
                engPrintText(host.journal, SEV_ERROR,
                             u"zemNameValueGet failed for %.*s in %hs. The existing value may not be a ZEMChar "
                             u"string or VORNLONG.",
                             0, keyLength, key, "zemnrlimit");
            v = 100;
        }
        // The stored count is what the caller receives: within -1 .. INT32_MAX.
        count = v <= 0 ? -1 : std::min<int64_t>(v - 1, INT32_MAX);
        // This is the step from 1 to 0. A stored 3 gives 2, 1, 0 and then -1 on successive calls,
        // so the note appears once; an initial count of 0 does not pass here.
        if (count == 0 && host.journal) engIssueMessage(host.journal, SEV_NOTE, RNG_MSG_LIMIT_REACHED, keyLength, key);
    }
    count = std::clamp<int64_t>(count, -1, INT32_MAX);
    const Status st = zemnrlset(key, keyLength, count);
    if (st != 0 && st != STATUS_NO_VALUE && host.journal) engIssueMessage(host.journal, SEV_ERROR, st);
    if (host.trace) engPrintText(host.journal, SEV_INFO, u"%hs(%.*s)=%lli", 0, "zemnrlimit", keyLength, key, count);
    return static_cast<int32_t>(count);
}

Status zemnrlset(const char16_t* key, int32_t keyLength, int64_t value)
{
    if (!key) return 0;
    const Host host;
    keyLength = keyUnits(key, keyLength);
    if (host.trace) engPrintText(host.journal, SEV_INFO, u"%hs(%.*s)=%lli", 0, "zemnrlset", keyLength, key, value);
    Status st = writeValue(host, key, keyLength, NV_INTEGER, &value, sizeof value);
    if (isTypeMismatch(st)) {
        // The setting holds text: the number is written as text.
        char16_t text[kIntegerTextUnits];
        const int32_t m = formatInteger(value, text);
        if (host.trace) {
            engIssueMessage(host.journal, SEV_ERROR, st);
            engPrintText(host.journal, SEV_INFO, u"%hs(%.*s)='%.*s'", 0, "zemnrlset", keyLength, key, m, text);
        }
        // The length is in bytes without the NUL, so 12 is written as 4 bytes. st now holds the
        // result of this second write, which is what reportFailure and the caller see.
        st = writeValue(host, key, keyLength, NV_TEXT, text, 2 * static_cast<int64_t>(m));
    }
    reportFailure(host, st, kSetName, key, keyLength, "zemnrlset");
    return st;
}

Status zemnrtset(const char16_t* key, int32_t keyLength, const char16_t* text)
{
    if (!key) return 0;
    const Host host;
    keyLength = keyUnits(key, keyLength);
    const int64_t units = static_cast<int64_t>(engWideTextLength(text));
    const Status st = writeValue(host, key, keyLength, NV_TEXT, text ? text : u"", 2 * units);
    reportFailure(host, st, kSetName, key, keyLength, "zemnrtset");
    return st;
}

namespace {

// The lookup over any source of keywords: next() gives the following keyword, or a
// null keyword at the end.
template <typename Next>
int32_t lookUp(const char16_t* key, int32_t keyLength, int32_t fallback, Next next)
{
    if (!key) return fallback;
    const Host host;
    keyLength = keyUnits(key, keyLength);
    char16_t text[RNG_SETTING_TEXT_UNITS];
    // A missing, unreadable or empty setting gives 0 units here, and a text of blanks is trimmed
    // to none; these all end with the default and leave the setting as it is.
    const int32_t k = zemnrtget(key, keyLength, text, RNG_SETTING_TEXT_UNITS);
    const int32_t n = static_cast<int32_t>(rngTrimmedLength16(text, static_cast<uint64_t>(k)));
    int32_t result = fallback;
    if (n > 0) {
        rngUpperCase16(text, static_cast<uint64_t>(n));
        bool matched = false;
        // The step after a match calls next() once more before the condition ends the loop, which
        // at most fetches the null end mark. After a null keyword next() is not called again, so
        // zemnrlook does not read past its arguments.
        for (RngKeyword entry = next(); entry.keyword && !matched; entry = next()) {
            const int32_t length = static_cast<int32_t>(engWideTextLength(entry.keyword));
            matched = length == n && engCompareWide(entry.keyword, text, static_cast<uint64_t>(n)) == 0;
            const int32_t value = static_cast<int32_t>(entry.value);
            if (host.trace)
                engPrintText(host.journal, SEV_INFO,
                             matched ? u"%hs(%.*s) '%.*s' == '%.*s' %i" : u"%hs(%.*s) '%.*s' != '%.*s' %i", 0,
                             "zemnrlook", keyLength, key, n, text, length, entry.keyword, value);
            if (matched) result = value;
        }
        // Without a journal the text is neither reported nor cleared, so it stays for a later
        // lookup.
        if (!matched && host.journal) {
            // An unknown text is reported once: the setting is emptied.
            const Status t =
                engIssueMessage(host.journal, SEV_ERROR, RNG_MSG_SETTING_NOT_KEYWORD, n, text, keyLength, key);
            const Status st = zemnrtset(key, keyLength, u"");
            if (st != 0 && st != STATUS_NO_VALUE) engIssueMessage(host.journal, SEV_ERROR, st);
            if (t) engIssueMessage(host.journal, SEV_ERROR, t);
        }
    }
    if (host.trace)
        engPrintText(host.journal, SEV_INFO, u"%hs(%.*s)=%i '%.*s'", 0, "zemnrlook", keyLength, key, result, n, text);
    return result;
}

}  // namespace

int32_t zemnrlookList(const char16_t* key, int32_t keyLength, int32_t fallback, const RngKeyword* keywords,
                      int32_t count)
{
    // The counter lives for this call and the lambda advances it; past count the lambda gives the
    // null keyword that ends the loop.
    int32_t i = 0;
    return lookUp(key, keyLength, fallback,
                  [&]() { return i < count ? keywords[i++] : RngKeyword{nullptr, 0}; });
}

int32_t zemnrlook(const char16_t* key, int32_t keyLength, int32_t fallback, ...)
{
    va_list args;
    va_start(args, fallback);
    const int32_t result = lookUp(key, keyLength, fallback, [&]() {
        // A value is fetched after a non-null keyword alone, so the list ends with a single null
        // pointer. Variadic arguments are not converted to the type read here: a value must be
        // passed as int64_t, not as a plain int.
        RngKeyword entry{va_arg(args, const char16_t*), 0};
        if (entry.keyword) entry.value = va_arg(args, int64_t);
        return entry;
    });
    va_end(args);
    return result;
}
