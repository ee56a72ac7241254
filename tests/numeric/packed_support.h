// Test helpers beyond numeric_test_support.h: lower-triangular and dense row-major
// conversions, random symmetric and orthogonal matrices, matrices with given
// eigenvalues, and a pool that counts its live blocks.
#pragma once
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "host/kernel.h"
#include "numeric_test_support.h"

namespace packed {

using Matrix = ref::Matrix;
using Vector = ref::Vector;
using ref::fromRowMajor;
using ref::randomOrthogonal;
using ref::randomSymmetric;
using ref::rowMajor;
using ref::withEigenvalues;

inline int64_t index(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

// The lower triangle of a packed matrix, zero above the diagonal.
inline Matrix lower(const std::vector<double>& P, int n) { return ref::unpackLower(P, n); }

// A pool over calloc that counts the blocks it has handed out and not taken back.
struct CountingPool {
    Pool ops{};
    int64_t live = 0;
    int64_t failAfter = -1;  // allocations that succeed before the next fails; -1 never

    CountingPool()
    {
        ops.allocate = [](Pool* pool, uint64_t bytes, uint32_t) -> void* {
            auto* self = reinterpret_cast<CountingPool*>(pool);
            if (self->failAfter == 0) return nullptr;
            if (self->failAfter > 0) --self->failAfter;
            ++self->live;
            return std::calloc(1, bytes ? bytes : 1);
        };
        ops.free = [](Pool* pool, void* block) -> Status {
            --reinterpret_cast<CountingPool*>(pool)->live;
            std::free(block);
            return 0;
        };
    }
    Pool* pool() { return &ops; }
};

}  // namespace packed
