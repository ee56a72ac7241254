// Eigen's view of a reference matrix, for the sources of the test-support library only:
// a test includes reference_matrix.h and never this.
#pragma once
#include <Eigen/Dense>

#include "tests/support/reference_matrix.h"

namespace ref {

using Dense = Eigen::MatrixXd;

inline Eigen::Map<const Dense> view(const Matrix& m) { return {m.data(), m.rows(), m.cols()}; }
inline Eigen::Map<Dense> view(Matrix& m) { return {m.data(), m.rows(), m.cols()}; }

inline Matrix fromDense(const Dense& d)
{
    Matrix m(static_cast<int>(d.rows()), static_cast<int>(d.cols()));
    view(m) = d;
    return m;
}

}  // namespace ref
