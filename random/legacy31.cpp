// The legacy 31-bit family TRESKA: the multiplicative congruential generator
// x <- 397204094 x mod (2^31 - 1), D. H. Lehmer's multiplicative congruential
// generator on the prime modulus 2^31 - 1 with that multiplier, one step per draw.
//
// Storage: the single u32 x. Its conversions scale by 1/(2^31 - 1); its state cannot
// be loaded from bytes.
#include <cstdint>
#include <cstring>

#include "random/descriptor.h"
#include "random/family_conventions.h"
#include "random/generator_families.h"
#include "random/primitives.h"

namespace {

constexpr uint64_t kFlags = GEN_FLAG_STATEFUL | GEN_FLAG_SEED32 | GEN_FLAG_OUTPUT32;
static_assert(kFlags == 0x80A);
constexpr uint32_t kModulus = 0x7FFFFFFFu;  // 2^31 - 1
constexpr double kScale = 1.0 / 2147483647.0;
constexpr uint64_t kStateBytes = sizeof(uint32_t);

uint32_t next(void* state)
{
    auto* x = static_cast<uint32_t*>(state);
    rngTreskaStep(x);
    return *x;
}

double uniformAlternate(void* state) { return rngTreskaStep(static_cast<uint32_t*>(state)); }

// A seed that is a multiple of the modulus would put 0 into x at the first step,
// where it stays; it is taken as 1, as the automatic seed takes 2^31 - 1.
void store(void* state, uint32_t v)
{
    const uint32_t x = v % kModulus == 0 ? 1u : v;
    std::memcpy(state, &x, sizeof x);
}

uint64_t stateSize() { return genReportStateSize("TRESKA", kStateBytes); }

}  // namespace

void genInstallTreska(GeneratorDescriptor* d)
{
    // The word count is given so that the method choice tells this family, which
    // needs no processor instruction, from the stateless hardware method.
    rngInstallIdentity(d, GeneratorIdentity{"TRESKA", "", kFlags, kStateBytes, 31, UINT32_MAX, 0});
    GeneratorOps& ops = d->ops;
    ops.stateSize = stateSize;
    ops.dumpState32 = genDumpWords32<kStateBytes>;
    ops.dumpState64 = genDumpWords64<kStateBytes>;
    ops.setStateFromBytes = genRefuseStateBytes;
    genFillSeeds32<store>(ops);
    genFillUnkeyed(ops);
    genFillDraws32<next, kScale>(ops);
    ops.uniformAlternate = uniformAlternate;
}
