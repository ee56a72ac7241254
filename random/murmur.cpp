// The MH3 family: the 64-bit finalization mix of MurmurHash3 iterated on one word,
// x <- fmix64(x), the new x being the output. fmix64 is a bijection of the 64-bit
// words that fixes 0: a seed is never 0 (a zero seed takes the automatic one), and
// only loading zero bytes gives the state that draws 0 for ever.
//
// Storage: the word x, which is also the word area that loading bytes fills.
#include <cstdint>

#include "random/descriptor.h"
#include "random/family_conventions.h"
#include "random/generator_families.h"
#include "random/primitives.h"

namespace {

constexpr uint64_t kFlags = GEN_FLAG_DESCRIBE | GEN_FLAG_STATEFUL | GEN_FLAG_LOAD_BYTES | GEN_FLAG_SEED64 |
                            GEN_FLAG_OUTPUT64;
static_assert(kFlags == 0x1017);

constexpr uint64_t kStateBytes = 8;

uint64_t next(void* state)
{
    auto* x = static_cast<uint64_t*>(state);
    *x = rngFmix64(*x);
    return *x;
}

uint64_t size() { return genReportStateSize("MH3", kStateBytes); }

}  // namespace

void genInstallMh3(GeneratorDescriptor* d)
{
    rngInstallIdentity(d, GeneratorIdentity{"MH3", "64-bit Murmur Hash 3", kFlags, kStateBytes, 64, UINT64_MAX, 0});
    GeneratorOps& ops = d->ops;
    ops.stateSize = size;
    ops.dumpState32 = genDumpWords32<kStateBytes>;
    ops.dumpState64 = genDumpWords64<kStateBytes>;
    ops.setStateFromBytes = genLoadBytesOf<kStateBytes>;
    genFillSeeds64<genStoreWord64>(ops);
    genFillUnkeyed(ops);
    genFillDraws64<next>(ops);
}
