// The start of a mixture of intercepts with a broad background component: narrow
// components where the data are dense, and one wide component behind them all.
//
// A mixture with background noise (0.6 N(0, 0.01^2) + 0.3 N(5, 1) + 0.1 N(0, 1000^2))
// has its maximum where the narrow components hold the dense stretches and the broad one
// the scattered rows. The quantile starts give every component a multiple of the
// response's variance, which the broad component's rows make huge: every component then
// starts broad, and the optimizer ends with two narrow components merged into one and the
// broad one split. The random starts draw about the computed start, where the components
// are alike, and reach that end too. This start puts the components apart from the
// start: the last one at the weighted median with kBroadVarianceFactor times the
// response's variance; each other one at the median of one of K - 1 slices of the sorted
// response of equal weight, with the variance of a normal whose interquartile range is the
// slice's, a robust spread that the scattered rows of a slice barely move.
#include <cmath>
#include <utility>
#include <vector>

#include "engine/models.h"
#include "engine/state.h"
#include "estimation/fit.h"

namespace {

// The broad component's variance in multiples of the response's: a background component
// of probability p and variance v gives the response a variance of about p v.
constexpr double kBroadVarianceFactor = 1.0;
// The interquartile range of a normal in standard deviations: 2 Phi^-1(3/4).
constexpr double kNormalInterquartile = 1.3489795003921634;

int32_t componentCount(const EngineState* state)
{
    for (const ModelRecord* m = state->modelsHead; m; m = m->next)
        if (!m->spec.isProbabilityModel) return m->currentComponents;
    return 0;
}

}  // namespace

bool mleWriteBroadStart(EngineState* state, const std::vector<std::pair<double, double>>& values)
{
    const int32_t K = componentCount(state);
    if (K < 2 || values.empty()) return false;
    const WeightedMoments moments = mleWeightedMoments(values);
    const auto quantile = [&](double p) { return mleWeightedQuantile(values, moments.total, p); };
    const auto narrow = static_cast<size_t>(K - 1);
    std::vector<double> means(narrow + 1), variances(narrow + 1);
    for (size_t k = 0; k < narrow; ++k) {
        const double at = static_cast<double>(k);
        const double width = 1.0 / static_cast<double>(narrow);
        means[k] = quantile((at + 0.5) * width);
        const double spread = (quantile((at + 0.75) * width) - quantile((at + 0.25) * width)) / kNormalInterquartile;
        variances[k] = spread * spread;
    }
    means[narrow] = quantile(0.5);
    variances[narrow] = kBroadVarianceFactor * moments.variance;
    return mleWriteInterceptComponents(state, means.data(), variances.data());
}
