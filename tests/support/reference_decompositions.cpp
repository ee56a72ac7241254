// The decompositions the tests compare against, by Eigen: inverse, symmetric eigen-
// decomposition, Cholesky, Householder QR with and without column pivoting, LDL', LU,
// and the multivariate normal log density.
#include <cmath>

#include "tests/support/eigen_view.h"

namespace ref {

Matrix Matrix::inverse() const { return fromDense(view(*this).inverse()); }

SymmetricEigen symmetricEigen(const Matrix& m)
{
    const Eigen::SelfAdjointEigenSolver<Dense> solver(view(m));
    return {fromDense(solver.eigenvalues().reverse()), fromDense(solver.eigenvectors().rowwise().reverse())};
}

Matrix choleskyLower(const Matrix& m) { return fromDense(Eigen::LLT<Dense>(view(m)).matrixL()); }

Matrix householderQ(const Matrix& m)
{
    const int n = m.rows();
    return fromDense(Eigen::HouseholderQR<Dense>(view(m)).householderQ() * Dense::Identity(n, n));
}

PivotedQR pivotedQR(const Matrix& m)
{
    const Eigen::ColPivHouseholderQR<Dense> qr(view(m));
    const Dense r = qr.matrixR().triangularView<Eigen::Upper>();
    PivotedQR result{fromDense(r * qr.colsPermutation().transpose()), {}};
    const auto& indices = qr.colsPermutation().indices();
    for (Eigen::Index k = 0; k < indices.size(); ++k) result.pivots.push_back(indices[k]);
    return result;
}

double inverseQuadraticForm(const Matrix& m, const Vector& x)
{
    const Eigen::VectorXd r = view(x).col(0);
    return r.dot(view(m).ldlt().solve(r));
}

double multivariateNormalLogDensity(const Matrix& covariance, const Vector& mean, const Vector& x)
{
    const Eigen::LLT<Dense> llt(view(covariance));
    const Eigen::VectorXd r = view(x).col(0) - view(mean).col(0);
    const Eigen::VectorXd e = llt.matrixL().solve(r);
    const double logDet = 2.0 * llt.matrixL().toDenseMatrix().diagonal().array().log().sum();
    const double n = static_cast<double>(r.size());
    return -0.5 * (n * std::log(2.0 * EIGEN_PI) + logDet + e.squaredNorm());
}

double logDeterminant(const Matrix& m)
{
    // Eigen's LU with partial pivoting: the sum of log |u_ii| of its upper factor.
    const Eigen::PartialPivLU<Dense> lu(view(m));
    return lu.matrixLU().diagonal().array().abs().log().sum();
}

}  // namespace ref
