// Sums over the columns of a block of rows (likelihood/block_columns.h), as the row kernel
// and its Hessian take them.
//
// Contract: a sum over the first n values of a column goes in four partial sums, row i
// into lane i % 4 (the rows after the last four into lane 0), so that no addition waits
// on the one before and the compiler can keep the lanes in one vector; the lanes are
// added in a fixed order at the end, so that a sum does not depend on where a block
// starts or on the build.
#pragma once
#include <cstdint>

struct LaneSum {
    double lane[4] = {};
    double total() const { return (lane[0] + lane[1]) + (lane[2] + lane[3]); }
};

// The sum of value(i) over i in [0, n), in the same lanes held in four locals (which stay
// in registers): for values formed as they are summed.
template <class Value>
inline double likBlockLaneSum(int32_t n, Value value)
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += value(i);
        s1 += value(i + 1);
        s2 += value(i + 2);
        s3 += value(i + 3);
    }
    for (; i < n; ++i) s0 += value(i);
    return (s0 + s1) + (s2 + s3);
}

// The sum of x[0..n).
inline double likBlockSum(const double* x, int32_t n)
{
    LaneSum s;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int32_t l = 0; l < 4; ++l) s.lane[l] += x[i + l];
    for (; i < n; ++i) s.lane[0] += x[i];
    return s.total();
}

// The sum of the products x[i] y[i] over [0, n).
inline double likBlockProduct(const double* x, const double* y, int32_t n)
{
    LaneSum s;
    int32_t i = 0;
    for (; i + 4 <= n; i += 4)
        for (int32_t l = 0; l < 4; ++l) s.lane[l] += x[i + l] * y[i + l];
    for (; i < n; ++i) s.lane[0] += x[i] * y[i];
    return s.total();
}
