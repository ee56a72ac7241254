#include <chrono>
#include <immintrin.h>

#include "random/random.h"

namespace {
__attribute__((target("rdrnd"))) bool hardwareDraw(unsigned long long* out)
{
    for (int attempt = 0; attempt < 10; ++attempt)
        if (_rdrand64_step(out)) return true;
    return false;
}
}  // namespace

// Until the generator methods exist, a stream only settles its seed: the one asked
// for, or an automatic one from the processor's entropy source or the clock.
int32_t rngInitStream(RandomStream* stream)
{
    if (!stream) return 1;
    uint64_t seed = stream->seedRequest;
    if (seed == 0) {
        unsigned long long drawn = 0;
        if (!__builtin_cpu_supports("rdrnd") || !hardwareDraw(&drawn)) {
            drawn = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
            drawn ^= drawn >> 29;
            drawn *= 0xBF58476D1CE4E5B9ull;
            drawn ^= drawn >> 32;
        }
        seed = drawn & 0xFFFFFFFFu;
        if (seed == 0) seed = 1;
    }
    stream->seed = seed;
    return 0;
}
