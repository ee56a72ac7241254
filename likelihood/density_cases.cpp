// The dispatch from a distribution code to the family that holds its log density.
#include "likelihood/densities.h"

#include <initializer_list>

void likOutOfSupport(const DensityArgs& a, DensityValue* v)
{
    *v = DensityValue{};
    v->logDensity = a.logZero;
    v->outOfSupport = true;
}

Status likDensityCase(uint32_t code, const DensityArgs& a, DensityValue* v)
{
    *v = DensityValue{};
    for (auto family : {likContinuousDensity, likTruncatedDensity, likCountDensity}) {
        const Status st = family(code, a, v);
        if (st != STATUS_NOT_AVAILABLE) return st;
    }
    likOutOfSupport(a, v);
    return 0;
}
