// The MT64 family: the 64-bit Mersenne Twister MT19937-64 (T. Nishimura, "Tables of
// 64-bit Mersenne Twisters", ACM TOMACS 10(4), 2000), with its recurrence, tempering
// and seeding unchanged. Beyond the published generator it takes a stream key and a
// substream counter, which re-hash every word of the array, and a stirred value,
// which re-hashes like a key.
//
// Storage: Mt64State, the 312 words mt[0..311] (the word area, 2496 bytes), then the
// i32 index of the next word to temper and four bytes the family never writes. An
// index outside 0..311 regenerates the array before the next draw.
#include <cstdint>

#include "random/descriptor.h"
#include "random/family_conventions.h"
#include "random/generator_families.h"
#include "random/mersenne_twister.h"
#include "random/primitives.h"

namespace {

constexpr uint64_t kFlags = GEN_FLAG_DESCRIBE | GEN_FLAG_STATEFUL | GEN_FLAG_LOAD_BYTES | GEN_FLAG_SEED64 |
                            GEN_FLAG_KEY64 | GEN_FLAG_COUNTER64 | GEN_FLAG_OUTPUT64;
static_assert(kFlags == 0x1157);

// MT19937-64 constants.
constexpr int32_t kWords = 312;                       // N
constexpr int32_t kShift = 156;                       // M
constexpr uint64_t kMatrix = 0xB5026F5AA96619E9ull;   // the twist matrix's last row
constexpr uint64_t kUpperMask = 0xFFFFFFFF80000000ull;  // the top 33 bits
constexpr uint64_t kLowerMask = 0x7FFFFFFFull;
constexpr uint64_t kSeedMultiplier = 6364136223846793005ull;
constexpr uint64_t kTemperB = 0x5555555555555555ull;
constexpr uint64_t kTemperC = 0x71D67FFFEDA60000ull;
constexpr uint64_t kTemperD = 0xFFF7EEE000000000ull;

constexpr uint64_t kTagKey = 15;       // re-hash tag of keys and stirred values
constexpr uint64_t kTagCounter = 255;  // re-hash tag of substream counters

struct Mt64State {
    uint64_t words[kWords];
    int32_t index;
    int32_t unused;
};
static_assert(sizeof(Mt64State) == 2504);
static_assert(sizeof(Mt64State::words) == MT_STATE_WORD_BYTES, "the byte loader of the 32-bit twister fits");

Mt64State* asState(void* state) { return static_cast<Mt64State*>(state); }

// The twist of one word from its upper bits, its neighbour's lower bits and the
// partner word M places on.
inline uint64_t twist(uint64_t word, uint64_t neighbour, uint64_t partner)
{
    const uint64_t x = (word & kUpperMask) | (neighbour & kLowerMask);
    return partner ^ (x >> 1) ^ ((0 - (x & 1u)) & kMatrix);
}

// One pass of the recurrence over the whole array, in place and in ascending order:
// from word 156 on the partner word mt[i - 156] is already new.
void regenerate(Mt64State* s)
{
    uint64_t* mt = s->words;
    int32_t i = 0;
    for (; i < kWords - kShift; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + kShift]);
    for (; i < kWords - 1; ++i) mt[i] = twist(mt[i], mt[i + 1], mt[i + kShift - kWords]);
    mt[kWords - 1] = twist(mt[kWords - 1], mt[0], mt[kShift - 1]);
    s->index = 0;
}

uint64_t next(void* state)
{
    Mt64State* s = asState(state);
    if (s->index < 0 || s->index >= kWords) regenerate(s);
    uint64_t y = s->words[s->index++];
    y ^= (y >> 29) & kTemperB;
    y ^= (y << 17) & kTemperC;
    y ^= (y << 37) & kTemperD;
    return y ^ (y >> 43);
}

void seedWords(void* state, uint64_t seed)
{
    Mt64State* s = asState(state);
    uint64_t* mt = s->words;
    mt[0] = seed;
    for (int32_t i = 1; i < kWords; ++i) mt[i] = kSeedMultiplier * (mt[i - 1] ^ (mt[i - 1] >> 62)) + uint64_t(i);
    s->index = kWords;
}

// Every word becomes the 64-bit hash of (its position, tag, value) seeded with
// itself; the index stays, so a re-hash right after seeding changes every draw.
void rehash(void* state, uint64_t tag, uint64_t value)
{
    uint64_t* mt = asState(state)->words;
    for (int32_t i = 0; i < kWords; ++i) {
        const uint64_t message[3] = {uint64_t(i), tag, value};
        mt[i] = rngMurmur3Words64(message, 3, mt[i]);
    }
}

// Keys: 0 is refused; a 32-bit key re-hashes exactly as the same 64-bit key does.
int32_t setKey32(void* state, uint32_t key)
{
    if (key == 0) return 0;
    rehash(state, kTagKey, key);
    return 1;
}

int32_t setKey64(void* state, uint64_t key)
{
    if (key == 0) return 0;
    rehash(state, kTagKey, key);
    return 2;
}

// Counters: 0 selects the first substream, which is the unchanged array.
int32_t setCounter32(void* state, uint32_t counter)
{
    if (counter) rehash(state, kTagCounter, counter);
    return 1;
}

int32_t setCounter64(void* state, uint64_t counter)
{
    if (counter) rehash(state, kTagCounter, counter);
    return 2;
}

// Stir re-hashes as the key of the value reduced modulo 2^64 would.
int32_t stir(void* state, double value)
{
    if (genStirIgnored(value)) return 0;
    if (const uint64_t v = genStirWord64(value)) rehash(state, kTagKey, v);
    return 1;
}

uint64_t size() { return genReportStateSize("MT64", sizeof(Mt64State)); }

}  // namespace

void genInstallMt64(GeneratorDescriptor* d)
{
    rngInstallIdentity(d, GeneratorIdentity{"MT64", "64-bit Mersenne Twister", kFlags, MT_STATE_WORD_BYTES, 64,
                                            UINT64_MAX, UINT64_MAX});
    GeneratorOps& ops = d->ops;
    ops.stateSize = size;
    ops.dumpState32 = genDumpWords32<sizeof(Mt64State)>;
    ops.dumpState64 = genDumpWords64<sizeof(Mt64State)>;
    ops.setStateFromBytes = rngMtSetStateFromBytes;
    genFillSeeds64<seedWords>(ops);
    ops.setKey32 = setKey32;
    ops.setKey64 = setKey64;
    ops.stir = stir;
    ops.setCounter32 = setCounter32;
    ops.setCounter64 = setCounter64;
    genFillDraws64<next>(ops);
}
