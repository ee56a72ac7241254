#include "random/descriptor.h"

#include <cstring>

#include "engine/journal.h"
#include "engine/kernel_access.h"
#include "random/messages.h"

namespace {

// Copies at most capacity - 1 characters of text and a NUL behind them.
void copyCut(const char* text, char* out, int32_t capacity)
{
    const size_t n = text ? strnlen(text, static_cast<size_t>(capacity - 1)) : 0;
    std::memcpy(out, text, n);
    out[n] = 0;
}

// Widens an ASCII method name, cut the same way.
void widenCut(const char* text, char16_t* out, int32_t capacity)
{
    const size_t n = text ? strnlen(text, static_cast<size_t>(capacity - 1)) : 0;
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(text[i]);
    out[n] = 0;
}

Journal* defaultJournal()
{
    KernelOps* kernel = engKernel();
    return kernel ? kernel->defaultJournal : nullptr;
}

constexpr char16_t kOmitted[] = u"        Further elements omitted.";

// Full lines of four pairs, then one line of the one to three pairs left, then the
// omission line when fewer than `total` elements were printed. The walk goes on
// without a journal, printing nothing.
template <typename Word>
void dumpWords(const Word* words, int64_t total, int32_t count, const char16_t* line, int64_t pairUnits)
{
    Journal* journal = defaultJournal();
    const int64_t c = count < total ? (count > 0 ? count : 0) : total;
    int64_t i = 0;
    for (; i + 3 < c; i += 4)
        if (journal)
            engPrintText(journal, SEV_PLAIN, line, 4 * pairUnits + 1, int(i), words[i], int(i + 1), words[i + 1],
                         int(i + 2), words[i + 2], int(i + 3), words[i + 3]);
    const int64_t left = c - i;
    if (left > 0 && journal) {
        // Unused trailing arguments are never read by the shorter formats.
        const Word w1 = left > 1 ? words[i + 1] : 0, w2 = left > 2 ? words[i + 2] : 0;
        engPrintText(journal, SEV_PLAIN, line, left * pairUnits + 1, int(i), words[i], int(i + 1), w1, int(i + 2), w2);
    }
    if (c < total && journal) engPrintText(journal, SEV_PLAIN, kOmitted, 0);
}

// A line of four pairs; the line of k pairs is its first k * pairUnits + 1 units.
constexpr char16_t kLine32[] = u"   %3i: %8x  %3i: %8x  %3i: %8x  %3i: %8x";
constexpr char16_t kLine64[] = u"   %3i: %16llx  %3i: %16llx  %3i: %16llx  %3i: %16llx";
constexpr int64_t kPair32Units = 10;  // "  %3i: %8x"
constexpr int64_t kPair64Units = 13;  // "  %3i: %16llx"

}  // namespace

void rngInstallIdentity(GeneratorDescriptor* d, const GeneratorIdentity& identity)
{
    std::memset(d, 0, sizeof *d);
    d->nameCapacity = GEN_NAME_CAPACITY;
    d->descriptionCapacity = GEN_DESCRIPTION_CAPACITY;
    d->flags = identity.flags;
    copyCut(identity.name, d->name, GEN_NAME_CAPACITY);
    widenCut(identity.name, d->wideName, GEN_NAME_CAPACITY);
    copyCut(identity.description, d->description, GEN_DESCRIPTION_CAPACITY);
    rngReportMessage(RNG_SEV_INFO, RNG_MSG_METHOD_DESCRIPTION, d->description[0] ? d->description : d->name);
    d->stateWordBytes = identity.stateWordBytes;
    d->stateBits = static_cast<int32_t>(8 * identity.stateWordBytes);
    d->outputBits = identity.outputBits;
    d->maxSeed = identity.maxSeed;
    d->maxKey = identity.maxKey;
}

void rngDumpWords32(const uint32_t* words, int64_t total, int32_t count)
{
    dumpWords(words, total, count, kLine32, kPair32Units);
}

void rngDumpWords64(const uint64_t* words, int64_t total, int32_t count)
{
    dumpWords(words, total, count, kLine64, kPair64Units);
}
