// The XORGENS family: R. P. Brent's xorgens generator xor4096 on 64-bit words
// ("Some long-period random number generators using shifts and xors", ANZIAM J. 48,
// 2007), with r = 64, s = 53, the shift
// quadruple (33, 26, 27, 29) and the Weyl sequence of increment 0x61C8864680B583EB
// added to the output.
//
// Storage: the circular array x[0..63], the Weyl word w, then the i32 index i of the
// word written last and four unused bytes. Its state cannot be loaded from bytes.
#include <cstdint>

#include "random/descriptor.h"
#include "random/family_conventions.h"
#include "random/generator_families.h"

namespace {

constexpr uint64_t kFlags = GEN_FLAG_DESCRIBE | GEN_FLAG_STATEFUL | GEN_FLAG_SEED64 | GEN_FLAG_OUTPUT64;
static_assert(kFlags == 0x1013);

constexpr int32_t kWords = 64;       // r
constexpr int32_t kLag = 11;         // r - s
constexpr uint64_t kWeyl = 0x61C8864680B583EBull;
constexpr int32_t kWarmUpRounds = 64;
constexpr int32_t kDiscardSteps = 4 * kWords;

struct XorgensState {
    uint64_t x[kWords];
    uint64_t w;
    int32_t i;
    int32_t unused;
};
static_assert(sizeof(XorgensState) == 528);

XorgensState* asState(void* state) { return static_cast<XorgensState*>(state); }

// The xorshift recurrence: rewrites the next word of the circle and returns it.
uint64_t recur(XorgensState* s)
{
    s->i = (s->i + 1) & (kWords - 1);
    uint64_t t = s->x[s->i];
    uint64_t v = s->x[(s->i + kLag) & (kWords - 1)];
    t ^= t << 33;
    t ^= t >> 26;
    v ^= v << 27;
    v ^= v >> 29;
    s->x[s->i] = t ^ v;
    return s->x[s->i];
}

uint64_t next(void* state)
{
    XorgensState* s = asState(state);
    const uint64_t word = recur(s);
    s->w += kWeyl;
    return word + (s->w ^ (s->w >> 27));
}

// The seed's own xorshift, which spreads it before it fills the circle.
uint64_t spread(uint64_t v)
{
    v ^= v << 10;
    v ^= v >> 15;
    v ^= v << 4;
    v ^= v >> 13;
    return v;
}

void seedState(void* state, uint64_t v)
{
    XorgensState* s = asState(state);
    for (int32_t round = 0; round < kWarmUpRounds; ++round) v = spread(v);
    uint64_t w = v;
    for (int32_t k = 0; k < kWords; ++k) {
        v = spread(v);
        w += kWeyl;
        s->x[k] = v + w;
    }
    s->i = kWords - 1;
    for (int32_t k = 0; k < kDiscardSteps; ++k) recur(s);
    s->w = w;
}

uint64_t stateSize() { return genReportStateSize("XORGENS", sizeof(XorgensState)); }

}  // namespace

void genInstallXorgens(GeneratorDescriptor* d)
{
    // The word count is given so that the method choice tells this family, which
    // needs no processor instruction, from the stateless hardware method.
    rngInstallIdentity(d, GeneratorIdentity{"XORGENS", "64-bit XORGENS*", kFlags, 8 * kWords, 64, UINT64_MAX, 0});
    GeneratorOps& ops = d->ops;
    ops.stateSize = stateSize;
    ops.dumpState32 = genDumpWords32<sizeof(XorgensState)>;
    ops.dumpState64 = genDumpWords64<sizeof(XorgensState)>;
    ops.setStateFromBytes = genRefuseStateBytes;
    genFillSeeds64<seedState>(ops);
    genFillUnkeyed(ops);
    genFillDraws64<next>(ops);
}
