// Random-number streams as the option intake uses them.
#pragma once
#include <cstdint>

struct RandomStream {
    uint64_t seedRequest;  // 0 asks for an automatic seed
    uint64_t seed;         // the seed in effect after rngInitStream
};

// Prepares a zero-filled stream: 0 when ready, 1 for a null pointer.
int32_t rngInitStream(RandomStream* stream);
