/*
 * Maps, compares, trims and widens UTF-16 text and reads the host's clock, keeping no state
 * between calls. Single-unit mapping uses two-level tables: the upper nine bits of a unit pick a
 * block, the lower seven an entry in it. Both comparisons rest on these tables alone, so their
 * results don't depend on the host, while in-place case mapping may ask the locale service.
 * Functions that need the kernel fetch it on each call and fall back to the tables or to 0 without
 * it.
 */
#include "random/text.h"

#include <algorithm>

#include "engine/journal.h"
#include "engine/kernel_access.h"
#include "engine/primitives.h"
#include "random/case_tables.h"

namespace {

constexpr char16_t kBlank = u' ';

// One unit through a mapping table: unchanged in a block without mapping, else
// shifted by its delta, or looked up in the exception list.
char16_t mapUnit(char16_t unit, const int8_t* deltas, const char16_t* exceptions)
{
    // U+0141, for example, reads index entry 2 and then entry 0x41 of that block.
    const int32_t block = rngCaseIndex[unit >> 7];
    if (block < 0) return unit;
    const int8_t delta = deltas[block + (unit & 0x7F)];
    // A delta has only eight bits, so a mapping that reaches farther is marked here and found in
    // the pair list.
    if (delta != RNG_CASE_EXCEPTION) return static_cast<char16_t>(unit + delta);
    // A zero unit ends the list, so zero can't be a key.
    for (const char16_t* pair = exceptions; *pair; pair += 2)
        if (pair[0] == unit) return pair[1];
    return unit;
}

char16_t foldUnit(char16_t unit, const int32_t* index, const int32_t* deltas)
{
    // Deltas are 32 bits wide here, so no exception list is needed.
    const int32_t block = index[unit >> 7];
    return block < 0 ? unit : static_cast<char16_t>(unit + deltas[block + (unit & 0x7F)]);
}

LocaleService* localeService()
{
    KernelOps* kernel = engKernel();
    return kernel ? kernel->localeService : nullptr;
}

// Units up to 127 by the tables, the rest by the host's locale service when there is one.
template <typename HostMap, typename TableMap>
void mapText(char16_t* text, uint64_t count, HostMap hostMap, TableMap tableMap)
{
    LocaleService* service = localeService();
    for (uint64_t i = 0; i < count; ++i)
        text[i] = service && text[i] > 127 ? hostMap(service, text[i]) : tableMap(text[i]);
}

}  // namespace

char16_t rngLowerUnit(char16_t unit) { return mapUnit(unit, rngLowerDeltas, rngLowerExceptions); }
char16_t rngUpperUnit(char16_t unit) { return mapUnit(unit, rngUpperDeltas, rngUpperExceptions); }

void rngLowerCase16(char16_t* text, uint64_t count)
{
    mapText(
        text, count, [](LocaleService* s, char16_t u) { return s->lowerCaseUnit(s, u, 1); }, rngLowerUnit);
}

void rngUpperCase16(char16_t* text, uint64_t count)
{
    mapText(
        text, count, [](LocaleService* s, char16_t u) { return s->upperCaseUnit(s, u, 1); }, rngUpperUnit);
}

int32_t rngEqualNoCase16(const char16_t* a, uint64_t countA, const char16_t* b, uint64_t countB)
{
    if (countA != countB) return 0;
    for (uint64_t i = 0; i < countA; ++i)
        if (a[i] != b[i] && rngLowerUnit(a[i]) != rngLowerUnit(b[i])) return 0;
    return 1;
}

int32_t rngComparePadded16(const char16_t* a, int64_t countA, const char16_t* b, int64_t countB)
{
    // A negative count is taken as an empty text.
    const int64_t na = std::max<int64_t>(countA, 0), nb = std::max<int64_t>(countB, 0);
    const int64_t common = std::min(na, nb);
    int32_t caseOnly = 0;
    for (int64_t i = 0; i < common; ++i) {
        if (a[i] == b[i]) continue;
        // Only the first case difference is kept, and a later real difference overrides it: "aB"
        // against "Ab" gives 1, but against "Ac" gives -2.
        if (caseOnly == 0) caseOnly = a[i] < b[i] ? -1 : 1;
        const char16_t la = rngLowerUnit(a[i]), lb = rngLowerUnit(b[i]);
        if (la != lb) return la < lb ? -2 : 2;
    }
    // At most one text has units left. A non-blank rest makes its side the greater, even if that
    // unit sorts below a blank.
    if (nb > common) return engAllUnitsEqual(kBlank, b + common, static_cast<uint64_t>(nb - common)) ? caseOnly : -2;
    if (na > common) return engAllUnitsEqual(kBlank, a + common, static_cast<uint64_t>(na - common)) ? caseOnly : 2;
    return caseOnly;
}

uint64_t rngTrimmedLength16(const char16_t* text, uint64_t count)
{
    while (count > 0 && text[count - 1] == kBlank) --count;
    return count;
}

void rngCaseFoldLow16(char16_t* text, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) text[i] = foldUnit(text[i], rngFoldLowIndex, rngFoldLowDeltas);
}

void rngCaseFoldHigh16(char16_t* text, uint64_t count)
{
    for (uint64_t i = 0; i < count; ++i) text[i] = foldUnit(text[i], rngFoldHighIndex, rngFoldHighDeltas);
}

uint64_t rngWidenText(const char* text, char16_t* out, uint64_t length)
{
    KernelOps* kernel = engKernel();
    Transcoder* decoder = kernel && kernel->sessionCodec ? kernel->sessionCodec->decoder : nullptr;
    if (!decoder || !decoder->transcode || length == 0) return 0;
    // The decoder counts output in bytes, two per unit.
    const int64_t capacity = 2 * static_cast<int64_t>(length);
    int64_t written = 0;
    const Status st = decoder->transcode(decoder, text, static_cast<int64_t>(length), out, capacity, &written, 0);
    // A failure is only reported; units written before it still count.
    if (st != 0 && kernel->defaultJournal) engIssueMessage(kernel->defaultJournal, SEV_ERROR, st);
    // Clamping comes before the cast, so a negative count can't become a huge length.
    return static_cast<uint64_t>(std::clamp<int64_t>(written, 0, capacity)) / 2;
}

double rngHostClock()
{
    KernelOps* kernel = engKernel();
    if (!kernel || !kernel->querySystem) return 0;
    // Starting from zeros makes the result 0 if the query fills in nothing.
    double reading[2] = {0, 0};
    kernel->querySystem(QUERY_PROCESS, reading, QUERY_CLOCK_FLAGS);
    return reading[0] - reading[1];
}
