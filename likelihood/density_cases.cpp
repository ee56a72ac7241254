// The dispatch from a distribution code to the family that holds its log density.
#include <initializer_list>

#include "engine/distributions.h"
#include "likelihood/densities.h"

Status likDensityCase(uint32_t code, const DensityArgs& a, DensityValue* v)
{
    *v = DensityValue{};
    if (engDistribution(code)->hasLogDensity) {
        for (auto family : {likContinuousDensity, likTruncatedDensity,
                            likCountDensity}) {
            const Status st = family(code, a, v);
            if (st != HOST_NOT_AVAILABLE) return st;
        }
    }
    likOutOfSupport(a, v);
    return 0;
}

