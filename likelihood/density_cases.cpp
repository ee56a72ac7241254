// The dispatch from a distribution code to the family that holds its log density.
#include <initializer_list>

#include "engine/distributions.h"
#include "likelihood/densities.h"
#include "likelihood/variants.h"

// The dispatch has two builds (see common/processor_variants.h), each reaching its own
// build of the families.
VARNIX_VARIANT_BEGIN

Status likDensityCase(uint32_t code, const DensityArgs& a, DensityValue* v)
{
    *v = DensityValue{};
    if (engDistribution(code)->hasLogDensity) {
        for (auto family : {VARNIX_VARIANT::likContinuousDensity, VARNIX_VARIANT::likTruncatedDensity,
                            VARNIX_VARIANT::likCountDensity}) {
            const Status st = family(code, a, v);
            if (st != HOST_NOT_AVAILABLE) return st;
        }
    }
    likOutOfSupport(a, v);
    return 0;
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

Status likDensityCase(uint32_t code, const DensityArgs& a, DensityValue* v)
{
    return VARNIX_DISPATCH(likDensityCase)(code, a, v);
}

#endif
