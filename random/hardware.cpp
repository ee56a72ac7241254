// The hardware family RDRAND: every number comes from the processor's RDRAND
// instruction (Intel Digital Random Number Generator, "Intel Digital Random Number
// Generator (DRNG) Software Implementation Guide"), through the retrying draws of the
// generator primitives. It keeps no state and takes no seed, key or counter.
//
// The host is asked before every single draw whether the instruction is there; a
// draw made while it is not counts as a draw of 0.
#include <cstdint>

#include "random/descriptor.h"
#include "random/family_conventions.h"
#include "random/generator_families.h"
#include "random/primitives.h"

namespace {

constexpr uint64_t kFlags = GEN_FLAG_DESCRIBE | GEN_FLAG_OUTPUT32 | GEN_FLAG_OUTPUT64 | GEN_FLAG_BIT13;
static_assert(kFlags == 0x3801);

uint32_t draw32(void*) { return rngRdrandAvailable() ? rngRdrand32() : 0; }
uint64_t draw64(void*) { return rngRdrandAvailable() ? rngRdrand64() : 0; }

uint64_t stateSize() { return genReportStateSize("RDRAND", 0); }

void dumpNothing(void*, int32_t) {}
int32_t refuseBytes(void*, const void*, int32_t, uint64_t) { return 0; }

}  // namespace

void genInstallRdrand(GeneratorDescriptor* d)
{
    rngInstallIdentity(d, GeneratorIdentity{"RDRAND", "Intel RDRAND", kFlags, 0, 0, 0, 0});
    GeneratorOps& ops = d->ops;
    ops.stateSize = stateSize;
    ops.dumpState32 = dumpNothing;
    ops.dumpState64 = dumpNothing;
    ops.setStateFromBytes = refuseBytes;
    ops.seed32 = genUnsupported32;
    ops.seed64 = genUnsupported64;
    ops.seedFromDouble = genNoStir;  // does nothing and answers 0
    genFillUnkeyed(ops);
    genFillDraws64<draw64>(ops);
    genFillConversions32<draw32, GEN_TWO_POW_MINUS_32>(ops);
    ops.nextU32 = draw32;
}
