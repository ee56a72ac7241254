// Helpers of the generator family tests: a descriptor filled by an installer, a
// stream prepared with a named method, the check of a family's identity against its
// row of the family table, and whether the processor has the random-number
// instruction.
#pragma once
#include <cpuid.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "random/random.h"

namespace rngtest {

inline GeneratorDescriptor installed(void (*install)(GeneratorDescriptor*))
{
    GeneratorDescriptor d;
    install(&d);
    return d;
}

// A stream prepared with the method the keyword names and the given seed value.
inline std::unique_ptr<RandomStream> stream(const char* keyword, double seed)
{
    auto s = std::make_unique<RandomStream>();
    std::memset(s.get(), 0, sizeof *s);
    s->methodText = keyword;
    s->seedValue = seed;
    rngInitStream(s.get());
    return s;
}

inline bool processorHasInstruction()
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_RDRND);
}

// A family's row of the table: what its installer writes and its state size.
struct FamilyRow {
    void (*install)(GeneratorDescriptor*);
    const char* name;
    const char* description;
    uint64_t flags;
    uint64_t wordBytes;
    int32_t outputBits;
    uint64_t maxSeed;
    uint64_t maxKey;
    uint64_t stateSize;
};

// Checks the identity and limits of the installed family, and that its uniform is
// the rejecting conversion of its width.
inline void expectFamilyRow(const FamilyRow& row)
{
    const GeneratorDescriptor d = installed(row.install);
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(d.name, row.name);
    EXPECT_STREQ(d.description, row.description);
    EXPECT_EQ(d.flags, row.flags);
    EXPECT_EQ(d.stateWordBytes, row.wordBytes);
    EXPECT_EQ(d.stateBits, static_cast<int32_t>(8 * row.wordBytes));
    EXPECT_EQ(d.outputBits, row.outputBits);
    EXPECT_EQ(d.maxSeed, row.maxSeed);
    EXPECT_EQ(d.maxKey, row.maxKey);
    EXPECT_EQ(d.ops.stateSize(), row.stateSize);
    const bool wide = d.outputBits > 32 || d.outputBits == 0;
    EXPECT_EQ(d.ops.uniform, wide ? d.ops.uniform64Reject : d.ops.uniform32Reject);
    EXPECT_EQ(d.ops.uniformNative, wide ? d.ops.uniform64Raw : d.ops.uniform32Plain);
    EXPECT_EQ(d.ops.reserved20, nullptr);
}

}  // namespace rngtest
