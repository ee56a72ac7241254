// The xorshift families on 64-bit words, after S. Vigna, "An experimental
// exploration of Marsaglia's xorshift generators, scrambled" (ACM TOMS 42(4), 2016)
// and "Further scramblings of Marsaglia's xorshift generators" (J. Comput. Appl.
// Math. 315, 2017): xorshift64*, xorshift128+, xorshift1024* and xorshift4096*.
//
// Storage: XOR64 is the word x; XOR128 the words s[0], s[1]; XOR1024 and XOR4096 the
// words s[0..N-1] followed by the i32 index p of the current word and four unused
// bytes. The state keeps the unscrambled words; the multiplication (or addition)
// applies to the output only. Loading bytes fills the words and never touches p.
#include <cstdint>

#include "random/descriptor.h"
#include "random/family_conventions.h"
#include "random/generator_families.h"
#include "random/primitives.h"

namespace {

constexpr uint64_t kFamilyFlags = GEN_FLAG_DESCRIBE | GEN_FLAG_STATEFUL | GEN_FLAG_LOAD_BYTES | GEN_FLAG_SEED64 |
                                  GEN_FLAG_OUTPUT64;
static_assert(kFamilyFlags == 0x1017);

constexpr uint64_t kStar64 = 0x2545F4914F6CDD1Dull;
constexpr uint64_t kStar1024 = 0x106689D45497FDB5ull;
constexpr uint64_t kStar4096 = 0x74321163EEC4A005ull;

// The word array with its index, for the two long generators.
template <int32_t N>
struct IndexedState {
    uint64_t s[N];
    int32_t p;
    int32_t unused;
};
static_assert(sizeof(IndexedState<16>) == 136);
static_assert(sizeof(IndexedState<64>) == 520);

uint64_t xor64Next(void* state)
{
    auto* x = static_cast<uint64_t*>(state);
    *x ^= *x >> 12;
    *x ^= *x << 25;
    *x ^= *x >> 27;
    return *x * kStar64;
}

uint64_t xor128Next(void* state)
{
    auto* s = static_cast<uint64_t*>(state);
    uint64_t t = s[0];
    const uint64_t u = s[1];
    s[0] = u;
    t ^= t << 23;
    s[1] = t ^ u ^ (t >> 17) ^ (u >> 26);
    return s[1] + u;
}

// One step of xorshift1024* (N 16) or xorshift4096* (N 64) with their shift triples.
template <int32_t N, int A, int B, int C, uint64_t Star>
uint64_t indexedNext(void* state)
{
    auto* st = static_cast<IndexedState<N>*>(state);
    const uint64_t a = st->s[st->p & (N - 1)];
    st->p = (st->p + 1) & (N - 1);
    uint64_t b = st->s[st->p];
    b ^= b << A;
    st->s[st->p] = b ^ a ^ (b >> B) ^ (a >> C);
    return st->s[st->p] * Star;
}

constexpr auto xor1024Next = indexedNext<16, 31, 11, 30, kStar1024>;
constexpr auto xor4096Next = indexedNext<64, 25, 3, 49, kStar4096>;

// Seeding of the array generators: s[0] = v, s[k] = fmix64(v + k), p = 0; XOR128 is
// the case N = 2 without an index.
template <int32_t N>
void fillWords(uint64_t* s, uint64_t v)
{
    s[0] = v;
    for (int32_t k = 1; k < N; ++k) s[k] = rngFmix64(v + static_cast<uint64_t>(k));
}

template <int32_t N>
void seedWords(void* state, uint64_t v)
{
    if constexpr (N == 2) {
        fillWords<2>(static_cast<uint64_t*>(state), v);
    } else {
        auto* st = static_cast<IndexedState<N>*>(state);
        fillWords<N>(st->s, v);
        st->p = 0;
    }
}

uint64_t xor64Size() { return genReportStateSize("XOR64", 8); }
uint64_t xor128Size() { return genReportStateSize("XOR128", 16); }
uint64_t xor1024Size() { return genReportStateSize("XOR1024", sizeof(IndexedState<16>)); }
uint64_t xor4096Size() { return genReportStateSize("XOR4096", sizeof(IndexedState<64>)); }

struct Variant {
    const char* name;
    const char* description;
    uint64_t wordBytes;
};

template <uint64_t StateBytes, GenDraw64 Next>
GeneratorOps& installCommon(GeneratorDescriptor* d, const Variant& v, uint64_t (*size)())
{
    rngInstallIdentity(d, GeneratorIdentity{v.name, v.description, kFamilyFlags, v.wordBytes, 64, UINT64_MAX, 0});
    GeneratorOps& ops = d->ops;
    ops.stateSize = size;
    ops.dumpState32 = genDumpWords32<StateBytes>;
    ops.dumpState64 = genDumpWords64<StateBytes>;
    genFillUnkeyed(ops);
    genFillDraws64<Next>(ops);
    return ops;
}

template <int32_t N, uint64_t StateBytes, GenDraw64 Next>
void installArray(GeneratorDescriptor* d, const Variant& v, uint64_t (*size)())
{
    GeneratorOps& ops = installCommon<StateBytes, Next>(d, v, size);
    ops.setStateFromBytes = genLoadBytesOf<8 * N>;
    genFillSeeds64<seedWords<N>>(ops);
}

}  // namespace

void genInstallXor64(GeneratorDescriptor* d)
{
    GeneratorOps& ops = installCommon<8, xor64Next>(d, {"XOR64", "64-bit XORSHIFT64*", 8}, xor64Size);
    ops.setStateFromBytes = genLoadBytesOf<8>;
    genFillSeeds64<genStoreWord64>(ops);
}

void genInstallXor128(GeneratorDescriptor* d)
{
    installArray<2, 16, xor128Next>(d, {"XOR128", "64-bit XORSHIFT128+", 16}, xor128Size);
}

void genInstallXor1024(GeneratorDescriptor* d)
{
    installArray<16, sizeof(IndexedState<16>), xor1024Next>(d, {"XOR1024", "64-bit XORSHIFT1024*", 128},
                                                            xor1024Size);
}

void genInstallXor4096(GeneratorDescriptor* d)
{
    installArray<64, sizeof(IndexedState<64>), xor4096Next>(d, {"XOR4096", "64-bit XORSHIFT4096*", 512},
                                                            xor4096Size);
}
