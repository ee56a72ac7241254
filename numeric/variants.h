// Both builds of the numeric functions that exist in two processor variants (see
// common/processor_variants.h). The stubs in the folder's interface choose between them;
// tests call the builds directly to compare them.
#pragma once
#include "common/processor_variants.h"

#define NUM_VARIANT_FUNCTIONS                           \
    double numSum(const double* x, int n);              \
    void numScale(double* dst, const double* src, int n, double a);

namespace generic {
NUM_VARIANT_FUNCTIONS
}
namespace full {
NUM_VARIANT_FUNCTIONS
}
#undef NUM_VARIANT_FUNCTIONS
