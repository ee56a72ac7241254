// Test helpers beyond numeric_test_support.h: lower-triangular and dense row-major
// conversions, random symmetric and orthogonal matrices, matrices with given
// eigenvalues, and a pool that counts its live blocks.
#pragma once
#include <Eigen/Dense>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

#include "host/kernel.h"
#include "numeric_test_support.h"

namespace packed {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

inline int64_t index(int64_t i, int64_t j) { return i * (i + 1) / 2 + j; }

inline Matrix lower(const std::vector<double>& P, int n)
{
    Matrix M = Matrix::Zero(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) M(i, j) = P[index(i, j)];
    return M;
}

// Row-major copy of a dense matrix and back.
inline std::vector<double> rowMajor(const Matrix& M)
{
    std::vector<double> v(M.rows() * M.cols());
    for (int64_t i = 0; i < M.rows(); ++i)
        for (int64_t j = 0; j < M.cols(); ++j) v[i * M.cols() + j] = M(i, j);
    return v;
}

inline Matrix fromRowMajor(const std::vector<double>& v, int rows, int cols)
{
    Matrix M(rows, cols);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) M(i, j) = v[static_cast<int64_t>(i) * cols + j];
    return M;
}

inline Matrix randomSymmetric(int n, std::mt19937_64& rng)
{
    const Matrix B = ::randomMatrix(n, n, rng);
    return (B + B.transpose()) * 0.5;
}

// A random orthogonal matrix from the QR factors of a random one.
inline Matrix randomOrthogonal(int n, std::mt19937_64& rng)
{
    return Eigen::HouseholderQR<Matrix>(::randomMatrix(n, n, rng)).householderQ() * Matrix::Identity(n, n);
}

// Q diag(values) Q^T with a random orthogonal Q.
inline Matrix withEigenvalues(const Vector& values, std::mt19937_64& rng)
{
    const Matrix Q = randomOrthogonal(static_cast<int>(values.size()), rng);
    const Matrix M = Q * values.asDiagonal() * Q.transpose();
    return (M + M.transpose()) * 0.5;
}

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
