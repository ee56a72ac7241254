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

// The error of value in units in the last place of the normal double nearest to a
// long double reference.
inline double ulpError(double value, long double reference)
{
    const double nearest = static_cast<double>(reference);
    const double ulp = std::ldexp(1.0, std::ilogb(nearest) - 52);
    return static_cast<double>(std::fabs(static_cast<long double>(value) - reference) / ulp);
}

// Dense reference matrices and their packed and random forms, for the matrix kernels.
using ref::packLower;
using ref::randomMatrix;
using ref::randomPositiveDefinite;
using ref::unpackSymmetric;
