// System queries: the process record (with the prefix-mode words and the processor
// features), the clock, counters and a system word.
#include <chrono>
#include <cpuid.h>
#include <cstring>
#include <ctime>
#include <unistd.h>
#include <x86intrin.h>

#include "minihost/internal.h"
#include "minihost/minihost.h"

namespace mh {
namespace {

// Processor-feature record: first word 0 means the feature bytes are valid.
struct FeatureRecord {
    uint8_t bytes[FEATURE_RECORD_BYTES];
};

// The record is built on the first call and lives until the process ends. The process record
// stores this object's address rather than a copy of its bytes, so it must not become a local or a
// temporary.
const FeatureRecord& features()
{
    static const FeatureRecord record = [] {
        FeatureRecord r{};
        unsigned a = 0, b = 0, c = 0, d = 0;
        // __get_cpuid returns 0 when leaf 1 is not supported; the feature bit then stays clear, as
        // it does on a processor without RDRAND.
        if (__get_cpuid(1, &a, &b, &c, &d) && (c & bit_RDRND)) r.bytes[FEATURE_RDRAND_BYTE] |= FEATURE_RDRAND_BIT;
        return r;
    }();
    return record;
}

// Non-null markers for the prefix-mode words of the process record.
const char g_prefixMarker1[] = "prefix";
const char g_prefixMarker2[] = "session";

// The starting point of steady_clock is unspecified, so only the difference between two readings
// has a meaning.
double monotonicSeconds()
{
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

Status kernelQuerySystem(int32_t kind, void* out, uint32_t flags)
{
    if (!out) return HOST_BAD_ARGUMENT;
    if (kind == QUERY_PROCESS && flags == QUERY_PROCESS_FLAGS) {
        auto* record = static_cast<uint8_t*>(out);
        // The caller's buffer must hold PROCESS_RECORD_BYTES. Clearing it first is what leaves
        // both prefix words null outside prefix mode.
        std::memset(record, 0, PROCESS_RECORD_BYTES);
        if (prefixMode()) {
            const void* w1 = g_prefixMarker1;
            const void* w2 = g_prefixMarker2;
            // The address of the marker is stored, not its characters.
            std::memcpy(record + PROCESS_PREFIX_WORD1, &w1, sizeof w1);
            std::memcpy(record + PROCESS_PREFIX_WORD2, &w2, sizeof w2);
        }
        const void* f = &features();
        std::memcpy(record + PROCESS_FEATURES, &f, sizeof f);
        return 0;
    }
    if (kind == QUERY_PROCESS && flags == QUERY_CLOCK_FLAGS) {
        double pair[2] = {monotonicSeconds(), 0.0};
        std::memcpy(out, pair, sizeof pair);
        return 0;
    }
    if (kind == QUERY_COUNTERS) {
        // All 25 words, 200 bytes, are copied out; those from index 6 on stay 0.
        uint64_t words[25] = {};
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        words[0] = static_cast<uint64_t>(getpid());
        words[1] = static_cast<uint64_t>(ts.tv_sec);
        words[2] = static_cast<uint64_t>(ts.tv_nsec);
        clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        // Processor time in nanoseconds: 2 s and 5 ns give 2000000005.
        words[3] = static_cast<uint64_t>(ts.tv_sec) * 1000000000ull + static_cast<uint64_t>(ts.tv_nsec);
        words[4] = static_cast<uint64_t>(sysconf(_SC_NPROCESSORS_ONLN));
        words[5] = __rdtsc();  // the high-resolution counter
        std::memcpy(out, words, sizeof words);
        return 0;
    }
    if (kind == QUERY_WORD) {
        uint64_t word = 0;
        std::memcpy(out, &word, sizeof word);
        return 0;
    }
    return HOST_BAD_ARGUMENT;
}

}  // namespace mh
