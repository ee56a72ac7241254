// The random-number layer's interface to the other subsystems: streams, and the
// generator descriptors and families they are built from.
#pragma once
#include <cstdint>

#include "random/descriptor.h"
#include "random/generator_families.h"
#include "random/mersenne_twister.h"
#include "random/messages.h"
#include "random/seeds.h"

struct RandomStream {
    uint64_t seedRequest;  // 0 asks for an automatic seed
    uint64_t seed;         // the seed in effect after rngInitStream
};

// Prepares a zero-filled stream: 0 when ready, 1 for a null pointer.
int32_t rngInitStream(RandomStream* stream);
