// Helpers shared by the numerical library's tests.
#pragma once
#include <Eigen/Dense>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "numeric/matherr.h"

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

// The lower triangle of M, row by row, as a packed matrix.
inline std::vector<double> packLower(const Eigen::MatrixXd& m)
{
    std::vector<double> packed;
    for (Eigen::Index i = 0; i < m.rows(); ++i) {
        for (Eigen::Index j = 0; j <= i; ++j) packed.push_back(m(i, j));
    }
    return packed;
}

// The symmetric matrix whose lower triangle is the packed n x n matrix.
inline Eigen::MatrixXd unpackSymmetric(const std::vector<double>& packed, int n)
{
    Eigen::MatrixXd m(n, n);
    std::size_t index = 0;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            m(i, j) = packed[index];
            m(j, i) = packed[index];
            ++index;
        }
    }
    return m;
}

// A well-conditioned symmetric positive definite matrix.
inline Eigen::MatrixXd randomPositiveDefinite(int n, std::mt19937_64& generator)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Eigen::MatrixXd b(n, n);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) b(i, j) = unit(generator);
    }
    return b * b.transpose() + n * Eigen::MatrixXd::Identity(n, n);
}

inline Eigen::MatrixXd randomMatrix(int rows, int columns, std::mt19937_64& generator)
{
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    Eigen::MatrixXd m(rows, columns);
    for (int i = 0; i < rows; ++i) {
        for (int j = 0; j < columns; ++j) m(i, j) = unit(generator);
    }
    return m;
}
