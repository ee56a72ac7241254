// A copy of a few doubles, as the walks over the observations make for every row.
#pragma once
#include <cstddef>

// Copies n doubles from `from` to `to` (which do not overlap) two at a time. A row of a
// design is a few values, which a call of the library's block copy would take longer to
// set up than to copy; the pairs keep the compiler from turning the loop into that call.
inline void engCopyValues(double* to, const double* from, size_t n)
{
    size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        const double a = from[i];
        const double b = from[i + 1];
        to[i] = a;
        to[i + 1] = b;
    }
    if (i < n) to[i] = from[i];
}
