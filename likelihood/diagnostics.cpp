// The diagnostic lines of a row's mixture log likelihood in the worker's own journal.
// Each value is shown by the low 16 bits of its 64-bit pattern, as four hexadecimal
// digits: enough to tell two runs of the same rows apart without printing whole numbers.
#include <cstring>

#include "common/journal.h"
#include "engine/state.h"
#include "engine/workers.h"
#include "likelihood/likelihood.h"

namespace {

// Above this level a row prints its summary line, above the next one its components.
constexpr int32_t kRowLevel = 12;
constexpr int32_t kComponentLevel = 13;

// The two lowest bytes of the value's pattern, the higher one first.
struct LowBytes {
    unsigned high;
    unsigned low;
};

LowBytes lowBytes(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return {static_cast<unsigned>((bits >> 8) & 0xFF), static_cast<unsigned>(bits & 0xFF)};
}

}  // namespace

bool likDumpsRows(const WorkerContext* worker)
{
    return worker->journal && worker->state->options.diagnosticLevel > kRowLevel;
}

void likDumpObservation(const WorkerContext* worker)
{
    Journal* journal = worker->journal;
    const EngineState* state = worker->state;
    const int32_t level = state->options.diagnosticLevel;
    if (!likDumpsRows(worker)) return;
    const ThreadWorkspace* ws = worker->workspace;
    const LowBytes logl = lowBytes(ws->logLik), sigma = lowBytes(ws->sigma);
    engPrintText(journal, SEV_PLAIN, u"Thread %d, obs %d, logl = 0x%02x%02x, sigma = 0x%02x%02x, imax=%d", 0,
                 worker->index, worker->rowOrdinal, logl.high, logl.low, sigma.high, sigma.low, ws->maxComponent);
    if (level <= kComponentLevel) return;
    const int32_t K = worker->components;
    for (int32_t j = 0; j < K; ++j) {
        const LowBytes density = lowBytes(ws->logDensity[j]), joint = lowBytes(ws->logJoint[j]),
                       relative = lowBytes(ws->relWeight[j]);
        engPrintText(journal, SEV_PLAIN,
                     u"  logl[%d] = 0x%02x%02x, lambda[%d] = 0x%02x%02x, eldiff[%d] = 0x%02x%02x", 0, j,
                     density.high, density.low, j, joint.high, joint.low, j, relative.high, relative.low);
        if (j >= ws->blockCount) continue;
        const LowBytes eta = lowBytes(ws->blocks[j].eta), mean = lowBytes(ws->blocks[j].mean);
        engPrintText(journal, SEV_PLAIN, u"  linp[%d] = 0x%02x%02x, ilink[%d] = 0x%02x%02x", 0, j, eta.high,
                     eta.low, j, mean.high, mean.low);
    }
}
