// Helpers shared by the numerical library's tests.
#pragma once
#include <cmath>
#include <cstdint>

#include "numeric/matherr.h"
#include "tests/support/reference_matrix.h"

// The code of the FloatingPointFault that call throws, or 0 when it throws none.
template <class Call>
uint32_t faultCodeOf(Call&& call)
{
    try {
        call();
    } catch (const FloatingPointFault& fault) {
        return fault.code;
    }
    return 0;
}

inline double relativeError(double value, double reference)
{
    if (reference == 0.0) return std::fabs(value);
    return std::fabs(value - reference) / std::fabs(reference);
}

// Dense reference matrices and their packed and random forms, for the matrix kernels.
using ref::packLower;
using ref::randomMatrix;
using ref::randomPositiveDefinite;
using ref::unpackSymmetric;
