// The problem's own sizes, which every technique measures its steps, models and
// criteria by, and the second-order test of a stationary point on those sizes.
//
// Sizes: a parameter's typical magnitude is its magnitude at the start. One that starts
// at 0, or at a rounding error beside the others (a mean centred by the standardization),
// has no size of its own there: it borrows the largest magnitude of the point (1 when
// every parameter is 0) until the Hessian at the start gives it one, the change that
// moves the quadratic model along it alone by the objective's size. The
// curvature scaling of a symmetric matrix M is d_i = 1/sqrt|M_ii|, which turns M into
// D M D with a unit diagonal (Jacobi scaling). A matrix judged after that scaling gives
// the same answer whatever the units of each parameter and of the objective.
#include <algorithm>
#include <cmath>
#include <limits>

#include "minihost/optimizer_internal.h"

namespace mh::opt {
namespace {

// The eigenvalue floor of a model made positive definite, relative to its largest one
// after the curvature scaling.
constexpr double DEFINITE_FLOOR = 1e-8;

bool sizeOfItsOwn(double xi, double largest) { return std::isfinite(xi) && std::fabs(xi) > SIZE_FLOOR * largest && xi != 0; }

double largestFinite(const Vec& x)
{
    double largest = 0;
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (std::isfinite(x[i])) largest = std::max(largest, std::fabs(x[i]));
    return largest;
}

}  // namespace

Vec typicalSizes(const Vec& x)
{
    const double largest = largestFinite(x);
    const double borrowed = largest > 0 ? largest : 1.0;
    Vec t(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) t[i] = sizeOfItsOwn(x[i], largest) ? std::fabs(x[i]) : borrowed;
    return t;
}

Vec curvatureSizes(const Vec& x, const Vec& typical, const Mat& H, double objectiveScale)
{
    const double largest = largestFinite(x);
    Vec t = typical;
    for (Eigen::Index i = 0; i < x.size(); ++i) {
        const double curvature = std::fabs(H(i, i));
        if (!sizeOfItsOwn(x[i], largest) && curvature > 0 && std::isfinite(curvature))
            t[i] = std::sqrt(objectiveScale / curvature);
    }
    return t;
}

Vec curvatureScaling(const Mat& M)
{
    const Eigen::Index n = M.rows();
    Vec d = Vec::Ones(n);
    if (n == 0) return d;
    const double largest = M.diagonal().cwiseAbs().maxCoeff();
    if (!(largest > 0) || !std::isfinite(largest)) return d;
    // A zero diagonal (a direction the matrix does not see) takes the largest entry's
    // size; any other, however small beside the rest, is that parameter's own size.
    for (Eigen::Index i = 0; i < n; ++i) {
        const double a = std::fabs(M(i, i));
        d[i] = 1.0 / std::sqrt(a > 0 && std::isfinite(a) ? a : largest);
    }
    return d;
}

Mat positiveDefinite(const Mat& M)
{
    if (M.rows() == 0) return M;
    const Vec d = curvatureScaling(M);
    const Mat S = d.asDiagonal() * (0.5 * (M + M.transpose())) * d.asDiagonal();
    Eigen::SelfAdjointEigenSolver<Mat> eigen(S);
    Vec lambda = eigen.eigenvalues().cwiseAbs();
    const double top = lambda.maxCoeff();
    const double delta = top > 0 ? top * DEFINITE_FLOOR : 1.0;
    for (Eigen::Index i = 0; i < lambda.size(); ++i) lambda[i] = std::max(lambda[i], delta);
    const Vec back = d.cwiseInverse();
    return back.asDiagonal() * (eigen.eigenvectors() * lambda.asDiagonal() * eigen.eigenvectors().transpose()) *
           back.asDiagonal();
}

NegativeCurvature negativeCurvature(const Mat& H, const Mat& Z, const Vec& metric, double threshold, double reference)
{
    NegativeCurvature result;
    if (Z.cols() == 0 || H.rows() == 0) return result;
    const Mat M = Z.transpose() * (0.5 * (H + H.transpose())) * Z;
    // The scaled matrix L^-1 M L^-T with LL' the metric on the null space: Z'W^2Z, or
    // the diagonal of M itself without a metric.
    Mat L;
    if (metric.size() == H.rows()) {
        const Mat R = Z.transpose() * metric.cwiseAbs2().asDiagonal() * Z;
        Eigen::LLT<Mat> llt(0.5 * (R + R.transpose()));
        if (llt.info() == Eigen::Success) L = llt.matrixL();
    }
    if (L.rows() == 0) L = curvatureScaling(M).cwiseInverse().asDiagonal();
    const auto lower = L.triangularView<Eigen::Lower>();
    const Mat half = lower.solve(M);
    const Mat S = lower.solve(half.transpose());
    Eigen::SelfAdjointEigenSolver<Mat> eigen(0.5 * (S + S.transpose()));
    if (eigen.info() != Eigen::Success) return result;
    const double lowest = eigen.eigenvalues()[0];
    if (!(lowest < -threshold * std::max(eigen.eigenvalues().cwiseAbs().maxCoeff(), reference))) return result;
    const Vec q = eigen.eigenvectors().col(0);
    Vec v = Z * Vec(L.transpose().triangularView<Eigen::Upper>().solve(q));
    const double length = v.norm();
    if (!(length > 0)) return result;
    v /= length;
    const double curvature = v.dot(H * v);
    if (!(curvature < 0)) return result;
    result.found = true;
    result.direction = v;
    result.curvature = curvature;
    return result;
}

double descentAlong(const std::function<Outcome(double t, double& f)>& value, double f0, double slope,
                    double curvature, double t0, double tMax, double smallest, Outcome& outcome)
{
    outcome = Outcome::Ok;
    double bestT = 0, bestF = f0;
    // Keeps t when it lowers the objective by ARMIJO times the second-order model
    // t slope + curvature t^2 / 2, and more than any earlier trial.
    auto probe = [&](double t) {
        double f = 0;
        const Outcome o = value(t, f);
        if (o == Outcome::Stop) outcome = Outcome::Stop;
        if (o != Outcome::Ok) return;
        const bool enough = f < f0 && f <= f0 + CURVATURE_ARMIJO * (t * slope + 0.5 * curvature * t * t);
        if (enough && (bestT == 0 || f < bestF)) {
            bestT = t;
            bestF = f;
        }
    };
    for (double t = std::min(t0, tMax); bestT == 0 && outcome != Outcome::Stop && t > smallest; t *= 0.5) probe(t);
    for (int k = 0; k < CURVATURE_DOUBLINGS && bestT > 0 && bestT < tMax && outcome != Outcome::Stop; ++k) {
        const double tried = std::min(2 * bestT, tMax);
        probe(tried);
        if (bestT != tried) break;
    }
    return bestT;
}

double firstCurvatureStep(double curvature, double objectiveScale)
{
    // A curvature that is denormal or 0 gives no finite step: 0, no step at all.
    const double t = std::sqrt(2 * SADDLE_FIRST_DECREASE * objectiveScale / -curvature);
    return std::isfinite(t) && t > 0 ? t : 0;
}

}  // namespace mh::opt
