// The message table: three parallel arrays (texts, signatures, names) indexed through
// the range table, all generated from messages.def.
#include "catalog/table.h"

namespace {

constexpr MessageRange kRanges[] = {
    {0, 14, 0},
    {20, 434, 15},
    {438, 442, 430},
    {444, 447, 435},
    {454, 455, 439},
    {460, 477, 441},
    {480, 481, 459},
    {485, 486, 461},
    {490, 511, 463},
    {530, 548, 485},
    {2049, 2049, -1},  // end of the table
};

constexpr const char16_t* kTexts[] = {
#define MSG(number, name, signature, text) text,
#include "catalog/messages.def"
#undef MSG
};

constexpr const char* kSignatures[] = {
#define MSG(number, name, signature, text) signature,
#include "catalog/messages.def"
#undef MSG
};

constexpr const char16_t* kNames[] = {
#define MSG(number, name, signature, text) u"" #name,
#include "catalog/messages.def"
#undef MSG
};

constexpr int64_t kNumbers[] = {
#define MSG(number, name, signature, text) number,
#include "catalog/messages.def"
#undef MSG
};

// The range that holds `number`, or null: walk while the range starts at or below
// the number; the end marker met on the way, or a number past its range's end, or
// below the first range, is not in the catalog.
constexpr const MessageRange* findRange(int64_t number)
{
    const MessageRange* found = nullptr;
    for (const MessageRange* r = kRanges; r->first <= number; ++r) {
        if (r->base < 0) return nullptr;
        found = r;
    }
    if (!found || number > found->last) return nullptr;
    return found;
}

constexpr int64_t entryIndex(int64_t number)
{
    const MessageRange* r = findRange(number);
    return r ? number - r->first + r->base : -1;
}

// Every line of the table file stands at the index its number maps to.
constexpr bool numbersMatchRanges()
{
    for (int64_t i = 0; i < MESSAGE_ENTRY_COUNT; ++i) {
        if (entryIndex(kNumbers[i]) != i) return false;
    }
    return true;
}

static_assert(sizeof kTexts / sizeof kTexts[0] == MESSAGE_ENTRY_COUNT);
static_assert(sizeof kNumbers / sizeof kNumbers[0] == MESSAGE_ENTRY_COUNT);
static_assert(numbersMatchRanges(), "messages.def must list the numbers of the ranges in order");

}  // namespace

int64_t catEntryIndex(int64_t number) { return entryIndex(number); }

int64_t catNextNumber(int64_t number)
{
    const MessageRange* r = findRange(number);
    if (!r) return 0;
    if (number < r->last) return number + 1;
    const MessageRange* next = r + 1;
    return next->base < 0 ? 0 : next->first;
}

const char16_t* catEntryText(int64_t index) { return kTexts[index]; }
const char* catEntrySignature(int64_t index) { return kSignatures[index]; }
const char16_t* catEntryName(int64_t index) { return kNames[index]; }
