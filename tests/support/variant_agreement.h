// Helpers for the tests that compare the two builds of a variant function.
#pragma once
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <limits>

#include "common/processor_variants.h"
#include "host/missing.h"

// The two builds agree on a value when both are missing, both are the same other
// non-number or infinity, or they differ by at most ulps units in the last place of
// magnitude (the sum of the absolute values that went into the result).
inline ::testing::AssertionResult buildsAgree(double generic, double full, double magnitude, double ulps = 8)
{
    if (engIsMissing(generic) || engIsMissing(full)) {
        if (engIsMissing(generic) && engIsMissing(full)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << "one missing: " << generic << " vs " << full;
    }
    if (!std::isfinite(generic) || !std::isfinite(full)) {
        if (std::isnan(generic) && std::isnan(full)) return ::testing::AssertionSuccess();
        if (generic == full) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << generic << " vs " << full;
    }
    const double bound = ulps * std::numeric_limits<double>::epsilon() * std::fabs(magnitude);
    if (std::fabs(generic - full) <= bound) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << generic << " vs " << full << " differ by " << std::fabs(generic - full)
                                         << " > " << bound;
}

// Whether this processor can run the full builds; a test comparing the two builds skips
// when it cannot.
inline bool fullBuildRuns()
{
    return engHasFullVectorSet(engDetectProcessorFeatures());
}

// Sets the processor-feature word for the life of the object, then puts the old one back.
class FeatureWordScope {
public:
    explicit FeatureWordScope(uint32_t word) : previous_(engSetProcessorFeatures(word)) {}
    ~FeatureWordScope() { engSetProcessorFeatures(previous_); }
    FeatureWordScope(const FeatureWordScope&) = delete;
    FeatureWordScope& operator=(const FeatureWordScope&) = delete;

private:
    uint32_t previous_;
};

// Every element of two arrays agrees, each within ulps of magnitude.
inline ::testing::AssertionResult arraysAgree(const double* generic, const double* full, size_t count,
                                              double magnitude, double ulps = 8)
{
    for (size_t i = 0; i < count; ++i) {
        ::testing::AssertionResult one = buildsAgree(generic[i], full[i], magnitude, ulps);
        if (!one) return one << " at " << i;
    }
    return ::testing::AssertionSuccess();
}

// The largest absolute value of an array, missing values and non-numbers left out.
inline double largestMagnitude(const double* x, size_t count)
{
    double m = 0.0;
    for (size_t i = 0; i < count; ++i)
        if (std::isfinite(x[i])) m = std::max(m, std::fabs(x[i]));
    return m;
}
