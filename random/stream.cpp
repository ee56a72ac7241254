/*
 * Turns a caller's method text, seed and stream number into a ready random stream and draws
 * uniforms from it. rngInitStream points the stream at its own storage and calls rngPrepareStream,
 * which chooses the method, settles the seed, checks the stream number and has rngApplySeed load
 * the generator's state. Problems do not stop this sequence: the first one is kept in the stream's
 * status, and a method that cannot be used is replaced by the hybrid one. rngApplySeed can also be
 * called alone to restart a prepared stream from the seed, stream key and substream it holds.
 */
#include "random/stream.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <iterator>

#include "engine/kernel_access.h"
#include "engine/primitives.h"
#include "host/missing.h"
#include "random/generator_families.h"
#include "random/mersenne_twister.h"
#include "random/messages.h"
#include "random/primitives.h"
#include "random/seeds.h"
#include "random/settings.h"
#include "random/text.h"

namespace {

constexpr char16_t kMethodSetting[] = u"OSENV.VORN_RNG_METHOD";
constexpr int32_t kMethodSettingCapacity = 15;
constexpr uint64_t kKeywordLimit = GEN_NAME_CAPACITY - 1;  // longest keyword text, in units
constexpr char16_t kBlank = u' ';
constexpr uint64_t kWideKeyShift = 43;                      // combined 64-bit key: stream << 43 | substream
// 2^20 streams above a 43-bit substream fill 63 bits. A substream has to stay below 2^43, or its
// bits would fall into the stream part.
constexpr uint64_t kWideKeyLimit = 0x100000;
constexpr uint64_t kNarrowKeyShift = 21;                    // combined 32-bit key: stream << 21 | substream
// 2^10 streams above 21 bits fill 31 bits, so here a substream has to stay below 2^21.
constexpr uint64_t kNarrowKeyLimit = 1024;

struct MethodKeyword {
    const char16_t* keyword;
    void (*install)(GeneratorDescriptor*);
};

// The method keywords, grouped by their first letter in the order they are compared.
constexpr MethodKeyword kKeywords[] = {
    {u"FRY2X32", genInstallFry2x32},       {u"FRY2X64", genInstallFry2x64},
    {u"FRY4X64", genInstallFry4x64},       {u"HARD", genInstallRdrand},
    {u"HARDWARE", genInstallRdrand},       {u"MH3", genInstallMh3},
    {u"MT", genInstallMt64},               {u"MT1998", rngInstallMt1998},
    {u"MT2002", rngInstallMt2002},         {u"MT32", rngInstallMt2002},
    {u"MT64", genInstallMt64},             {u"MTHYBRID", rngInstallMtHybrid},
    {u"PCG", genInstallPcg64i},            {u"PCG32I", genInstallPcg32i},
    {u"PCG64I", genInstallPcg64i},         {u"RDRAND", genInstallRdrand},
    {u"SUBKEY32", genInstallSubkey32},     {u"SUBKEY64", genInstallSubkey64},
    {u"TF", genInstallFry4x64},            {u"TF2", genInstallFry2x64},
    {u"TF4", genInstallFry4x64},           {u"THREEFRY", genInstallFry4x64},
    {u"THREEFRY2X32", genInstallFry2x32},  {u"THREEFRY2X64", genInstallFry2x64},
    {u"THREEFRY4X64", genInstallFry4x64},  {u"TRNG", genInstallRdrand},
    {u"TRESKA", genInstallTreska},         {u"XOR64", genInstallXor64},
    {u"XOR128", genInstallXor128},         {u"XOR1024", genInstallXor1024},
    {u"XOR4096", genInstallXor4096},       {u"XORGENS", genInstallXorgens},
};
static_assert(std::size(kKeywords) == 32);

char16_t upperAscii(char16_t u) { return u >= u'a' && u <= u'z' ? static_cast<char16_t>(u - 32) : u; }

// The installer of the keyword in key (n units), or null.
auto findInstaller(const char16_t* key, uint64_t n) -> void (*)(GeneratorDescriptor*)
{
    if (n == 0) return nullptr;
    for (const MethodKeyword& k : kKeywords) {
        if (k.keyword[0] != upperAscii(key[0])) continue;  // the first unit selects the group
        if (rngEqualNoCase16(k.keyword, engWideTextLength(k.keyword), key, n)) return k.install;
    }
    return nullptr;
}

// Trims the keyword text into key (room for kKeywordLimit units and a NUL): the
// units kept, or -1 when the trimmed text is too long to be a keyword.
int64_t trimmedKeyword(const void* text, int32_t length, uint64_t flags, char16_t* key)
{
    key[0] = 0;
    if (!text) return 0;
    int64_t n = 0;
    if (flags & STREAM_FLAG_WIDE) {
        const auto* wide = static_cast<const char16_t*>(text);
        uint64_t end = length < 0 ? engWideTextLength(wide) : static_cast<uint64_t>(length);
        while (end > 0 && wide[end - 1] == kBlank) --end;
        uint64_t start = 0;
        while (start < end && wide[start] == kBlank) ++start;
        // Trimming comes first, so padding does not count: "  MT64  " is kept as 4 units. Too long
        // is told apart from empty because 0 makes rngChooseMethod turn to the setting, while -1
        // makes the method unknown.
        if (end - start > kKeywordLimit) return -1;
        std::memcpy(key, wide + start, (end - start) * sizeof(char16_t));
        n = static_cast<int64_t>(end - start);
    } else {
        const auto* bytes = static_cast<const char*>(text);
        uint64_t end = length < 0 ? engTextLength(bytes) : static_cast<uint64_t>(length);
        while (end > 0 && bytes[end - 1] == ' ') --end;
        uint64_t start = 0;
        while (start < end && bytes[start] == ' ') ++start;
        if (end - start > kKeywordLimit) return -1;
        n = static_cast<int64_t>(rngWidenText(bytes + start, key, end - start));
    }
    key[n] = 0;
    return n;
}

bool seedable(const GeneratorDescriptor* d) { return d->flags & GEN_FLAGS_SEEDED; }
bool keyed(const GeneratorDescriptor* d) { return d->flags & GEN_FLAGS_KEYED; }
bool wide(const GeneratorDescriptor* d) { return d->outputBits > 32; }

void recordStatus(RandomStream* s, Status status)
{
    // The first problem wins, so a status from the choice of method outlasts later ones about the
    // seed or stream.
    if (s->status == 0) s->status = static_cast<int32_t>(status);
}

// A seed the caller gave as a double, as the method will use it.
uint64_t normalizedSeed(double seed, uint64_t maxSeed)
{
    const double r = rngNormalizeSeed(seed, maxSeed);  // 0, or finite in [1, 2^64)
    return r > 0 ? static_cast<uint64_t>(r) : 0;
}

// Steps of a preparation that settle the seed.
void settleSeed(RandomStream* s, int32_t previousOutputBits)
{
    GeneratorDescriptor* d = s->descriptor;
    // Zero stands for a seed that was not given; s->seed may still hold one from before, which is
    // then kept.
    if (engIsMissing(s->seedValue)) s->seedValue = 0;
    const double given = s->seedValue;
    if (seedable(d)) {
        // A negative or infinite value normalizes to 0 and so leads to an automatic seed below,
        // without the adjustment warning.
        if (given != 0) s->seed = normalizedSeed(given, d->maxSeed);
        if (s->seed == 0) {
            // previousOutputBits was taken before the method was chosen, so the width follows the
            // descriptor's earlier contents, not d. The 32-bit seed is sign-extended: a setting of
            // 3000000000 becomes 0xFFFFFFFFB2D05E00, and rngApplySeed passes the low half to a
            // 32-bit method.
            s->seed = previousOutputBits > 32 ? rngAutoSeed64()
                                              : static_cast<uint64_t>(static_cast<int64_t>(rngAutoSeed32()));
        } else if (given != 0 && given != static_cast<double>(s->seed)) {
            rngReportMessage(RNG_SEV_WARNING, RNG_MSG_SEED_ADJUSTED, given, d->maxSeed, s->methodName, s->seed,
                             s->seed);
        }
    } else if (given != 0 || s->seed != 0) {
        recordStatus(s, RNG_MSG_SEED_UNSUPPORTED);
        rngReportMessage(RNG_SEV_WARNING, RNG_MSG_SEED_IGNORED, given != 0 ? given : static_cast<double>(s->seed),
                         s->methodName);
    }
}

// Steps of a preparation that check the stream number and key.
void checkStream(RandomStream* s)
{
    GeneratorDescriptor* d = s->descriptor;
    if (engIsMissing(s->streamValue)) s->streamValue = 0;
    const double given = s->streamValue;
    if (keyed(d)) {
        // The negated comparison makes a NaN fail as well. A rejection records a status but lets
        // the preparation go on.
        if (!(given >= 0) || given > static_cast<double>(d->maxKey) || given != std::floor(given)) {
            recordStatus(s, RNG_MSG_STREAM_REJECTED);
            rngReportMessage(RNG_SEV_ERROR, RNG_MSG_STREAM_INVALID, given, d->maxKey, s->methodName);
        } else if (s->streamKey > d->maxKey) {
            recordStatus(s, RNG_MSG_STREAM_REJECTED);
            rngReportMessage(RNG_SEV_ERROR, RNG_MSG_STREAM_TOO_LARGE, s->streamKey, d->maxKey, s->methodName);
        }
    } else if (given != 0 || s->streamKey != 0) {
        recordStatus(s, RNG_MSG_STREAM_UNSUPPORTED);
        rngReportMessage(RNG_SEV_WARNING, RNG_MSG_STREAM_IGNORED,
                         given != 0 ? given : static_cast<double>(s->streamKey), s->methodName);
    }
}

// The method note, once per method the caller named.
void noteMethod(RandomStream* s)
{
    // Without method text from the caller there is no note; the NOTED flag keeps later
    // preparations quiet until the caller names a method again.
    if (!(s->streamFlags & STREAM_FLAG_NAMED) || (s->streamFlags & STREAM_FLAG_NOTED)) return;
    s->streamFlags |= STREAM_FLAG_NOTED;
    const GeneratorDescriptor* d = s->descriptor;
    const char* label = (d->flags & GEN_FLAG_DESCRIBE) ? d->description : d->name;
    if (s->streamKey != 0)
        rngReportMessage(RNG_SEV_NOTE, RNG_MSG_METHOD_SEED_STREAM_NOTE, label, s->seed, s->seed, s->streamKey,
                         s->streamKey);
    else if (s->seed != 0)
        rngReportMessage(RNG_SEV_NOTE, RNG_MSG_METHOD_SEED_NOTE, label, s->seed, s->seed);
    else
        rngReportMessage(RNG_SEV_NOTE, RNG_MSG_METHOD_NOTE, label);
}

}  // namespace

Status rngChooseMethod(const void* text, int32_t length, GeneratorDescriptor* descriptor, uint64_t flags)
{
    if (!descriptor) return 0;
    char16_t* key = descriptor->wideName;  // the work buffer until the installer clears it
    // key is emptied before text is read, so text must not point into the descriptor's wideName.
    int64_t n = trimmedKeyword(text, length, flags, key);
    if (n == 0) {
        n = zemnrtget(kMethodSetting, 0, key, kMethodSettingCapacity);
        if (n == 0) {
            rngInstallMtHybrid(descriptor);
            return 0;
        }
    }
    // A text that was too long arrives as -1 and ends like an unknown keyword. The descriptor
    // still gets a method, so the caller can carry on despite the status.
    void (*install)(GeneratorDescriptor*) = n > 0 ? findInstaller(key, static_cast<uint64_t>(n)) : nullptr;
    if (!install) {
        rngInstallMtHybrid(descriptor);
        return RNG_MSG_UNKNOWN_METHOD;
    }
    install(descriptor);
    // Having no state words marks a method that depends on the processor's instruction; where that
    // is unavailable, the hybrid replaces what was just installed.
    if (descriptor->stateWordBytes == 0 && !rngRdrandAvailable()) {
        rngInstallMtHybrid(descriptor);
        return RNG_MSG_METHOD_UNAVAILABLE;
    }
    return 0;
}

Status rngApplySeed(RandomStream* s)
{
    if (!s) return HOST_NO_MEMORY;
    if (GeneratorDescriptor* d = s->descriptor) {
        const GeneratorOps& ops = d->ops;
        if (seedable(d)) {
            if (wide(d))
                ops.seed64(s->state, s->seed);
            else
                ops.seed32(s->state, static_cast<uint32_t>(s->seed));
        }
        // A counted method takes the substream as its counter, which leaves the whole key to the
        // stream. Other keyed methods get both packed into the key.
        if (d->flags & GEN_FLAGS_COUNTED) {
            if (wide(d))
                ops.setCounter64(s->state, s->substream);
            else
                ops.setCounter32(s->state, static_cast<uint32_t>(s->substream));
            if (keyed(d)) {
                if (wide(d))
                    ops.setKey64(s->state, s->streamKey);
                else
                    ops.setKey32(s->state, static_cast<uint32_t>(s->streamKey));
            }
        } else if (keyed(d)) {
            const uint64_t limit = wide(d) ? kWideKeyLimit : kNarrowKeyLimit;
            if (s->streamKey >= limit) {
                recordStatus(s, RNG_MSG_STREAM_REJECTED);
                rngReportMessage(RNG_SEV_ERROR, RNG_MSG_STREAM_TOO_LARGE, s->streamKey, limit - 1, s->methodName);
            }
            // In the 32-bit form, stream 3 with substream 5 gives 3 * 2097152 + 5 = 6291461.
            if (wide(d))
                ops.setKey64(s->state, (s->streamKey << kWideKeyShift) | s->substream);
            else
                ops.setKey32(s->state, static_cast<uint32_t>((s->streamKey << kNarrowKeyShift) | s->substream));
        }
    }
    // The marker is defined as a bit pattern, so bit_cast carries it over unconverted. Resetting
    // the remembered parameters and the spare drops what was left from before the restart.
    const double empty = std::bit_cast<double>(RNG_CACHE_EMPTY_BITS);
    s->gammaShape = empty;
    s->binomP = empty;
    s->poissonMean = empty;
    s->binomN = RNG_COUNT_EMPTY;
    s->binomUnderflow = 0;
    s->spareReady = 0;
    s->ready = 1;
    return static_cast<Status>(s->status);
}

Status rngPrepareStream(RandomStream* s)
{
    if (!s) return HOST_NO_MEMORY;
    s->magic = RNG_STREAM_MAGIC;
    s->status = 0;
    const int32_t previousOutputBits = s->descriptor ? s->descriptor->outputBits : 0;
    if (!s->journal) {
        KernelOps* kernel = engKernel();
        s->journal = kernel ? kernel->defaultJournal : nullptr;
    }
    if (!s->descriptor) s->descriptor = &s->generator;
    GeneratorDescriptor* d = s->descriptor;

    // The pointers are compared, not the texts. A choice leaves methodText at d->name, so another
    // preparation keeps the method until the caller stores a different pointer. A null pointer
    // also leads to a choice, from the setting or the default, but does not count as naming a
    // method.
    if (s->methodText != d->name) {
        const void* named = s->methodText;
        s->methodText = d->name;
        if (named) {
            s->streamFlags |= STREAM_FLAG_NAMED;
            s->streamFlags &= ~STREAM_FLAG_NOTED;
        }
        s->status = static_cast<int32_t>(rngChooseMethod(named, -1, d, s->streamFlags));
        s->uniformDraw = d->ops.uniform;
        s->stateBytes = d->ops.stateSize();
        std::memcpy(s->methodName, d->wideName, sizeof s->methodName);
        s->ready = 0;
    }
    // The order matters: the note prints the settled seed, and rngApplySeed loads that seed into
    // the state. These steps also run when the method is unchanged, so preparing again reloads the
    // state.
    settleSeed(s, previousOutputBits);
    checkStream(s);
    noteMethod(s);
    rngApplySeed(s);

    s->seedCopy = s->seed;
    s->seedHash = wide(d) ? static_cast<uint32_t>(rngFmix64(s->seed)) : rngFmix32(static_cast<uint32_t>(s->seed));
    return static_cast<Status>(s->status);
}

int32_t rngInitStream(RandomStream* s)
{
    if (!s) return 1;
    // descriptor points into the stream itself, so a bytewise copy of the stream would still refer
    // to the original's generator.
    s->descriptor = &s->generator;
    // state has to be set before the preparation, because the seed is loaded through it.
    s->state = s->stateBlock;
    s->stateAlias[0] = s->stateBlock;
    s->stateAlias[1] = s->stateBlock;
    rngPrepareStream(s);
    rngInstallVariates(&s->variates);
    // 0 means ready, not free of complaints: a caller that cares about an ignored seed or a
    // replaced method has to read s->status.
    return s->ready ? 0 : 1;
}

namespace {

// The families whose uniform has a block form, each asked for the form of a uniform.
constexpr RngUniformFill (*kUniformFills[])(double (*uniform)(void* state)) = {rngMtUniformFill};

}  // namespace

void rngDrawUniforms(RandomStream* stream, double* out, int64_t count)
{
    // A null answer means this entry has no block form for the uniform. The first form found fills
    // the whole request; otherwise the values are drawn one by one, and a count of 0 or less draws
    // nothing.
    for (const auto fillOf : kUniformFills)
        if (const RngUniformFill fill = fillOf(stream->uniformDraw)) {
            fill(stream->state, out, count);
            return;
        }
    for (int64_t i = 0; i < count; ++i) out[i] = stream->uniformDraw(stream->state);
}
