// The problem's own sizes, which every technique measures its steps, models and
// criteria by, and the second-order test of a stationary point on those sizes.
//
// Sizes: a parameter's typical magnitude is its magnitude at the start. One that starts
// at 0, or at a rounding error beside the others (a mean centred by the standardization),
// has no size of its own there. It takes 1/sqrt|H_ii| from its own curvature at the
// start, the change that moves the quadratic model along it alone by half a unit of the
// objective, whatever the objective's offset (Evaluator::settleSizes, or curvatureSizes
// from a Hessian at hand), rather than the largest magnitude of the point (a mixing logit
// beside a variance in the response's units squared would then depend on those units).
// Only where that curvature is too small to give a size below the largest magnitude (a
// mixing logit where the components start alike, whose curvature is 0 there) does it
// borrow that one (1 when every parameter is 0).
// The curvature scaling of a symmetric matrix M is d_i = 1/sqrt|M_ii|, which turns M into
// D M D with a unit diagonal (Jacobi scaling). A matrix judged after that scaling gives
// the same answer whatever the units of each parameter and of the objective.
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "minihost/optimizer/internal.h"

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

std::vector<bool> withoutOwnSize(const Vec& x)
{
    const double largest = largestFinite(x);
    std::vector<bool> without(static_cast<size_t>(x.size()));
    for (Eigen::Index i = 0; i < x.size(); ++i) without[static_cast<size_t>(i)] = !sizeOfItsOwn(x[i], largest);
    return without;
}

Vec typicalSizes(const Vec& x)
{
    const double largest = largestFinite(x);
    const double fallback = largest > 0 ? largest : 1.0;
    const std::vector<bool> without = withoutOwnSize(x);
    Vec t(x.size());
    for (Eigen::Index i = 0; i < x.size(); ++i) t[i] = without[static_cast<size_t>(i)] ? fallback : std::fabs(x[i]);
    return t;
}

double sizeFromCurvature(double curvature)
{
    const double c = std::fabs(curvature);
    if (!(c > 0) || !std::isfinite(c)) return 0;
    const double size = 1.0 / std::sqrt(c);
    return std::isfinite(size) && size > 0 ? size : 0;
}

Vec curvatureSizes(const Vec& x, const Vec& typical, const Mat& H)
{
    const std::vector<bool> without = withoutOwnSize(x);
    Vec t = typical;
    for (Eigen::Index i = 0; i < x.size(); ++i)
        if (const double size = sizeFromCurvature(H(i, i)); without[static_cast<size_t>(i)] && size > 0 && size < t[i])
            t[i] = size;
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

ScaledReduction scaledReduction(const Mat& H, const Mat& Z, const Vec& metric)
{
    ScaledReduction r;
    if (Z.cols() == 0 || H.rows() == 0) return r;
    const Mat M = Z.transpose() * (0.5 * (H + H.transpose())) * Z;
    if (metric.size() == H.rows()) {
        const Mat R = Z.transpose() * metric.cwiseAbs2().asDiagonal() * Z;
        Eigen::LLT<Mat> llt(0.5 * (R + R.transpose()));
        if (llt.info() == Eigen::Success) r.L = llt.matrixL();
    }
    if (r.L.rows() == 0) r.L = curvatureScaling(M).cwiseInverse().asDiagonal();
    const auto lower = r.L.triangularView<Eigen::Lower>();
    const Mat half = lower.solve(M);
    const Mat S = lower.solve(half.transpose());
    r.eigen.compute(0.5 * (S + S.transpose()));
    r.ok = r.eigen.info() == Eigen::Success && r.eigen.eigenvalues().allFinite();
    return r;
}

NegativeCurvature negativeCurvature(const Mat& H, const Mat& Z, const Vec& metric, double threshold, double reference)
{
    return negativeCurvature(scaledReduction(H, Z, metric), H, Z, threshold, reference);
}

NegativeCurvature negativeCurvature(const ScaledReduction& r, const Mat& H, const Mat& Z, double threshold,
                                    double reference)
{
    NegativeCurvature result;
    if (!r.ok) return result;
    const double lowest = r.eigen.eigenvalues()[0];
    if (!(lowest < -threshold * std::max(r.eigen.eigenvalues().cwiseAbs().maxCoeff(), reference))) return result;
    Vec v = Z * r.back(r.eigen.eigenvectors().col(0));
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

AbsoluteNewton absoluteNewton(const ScaledReduction& r, const Mat& Z, const Vec& g, double threshold)
{
    AbsoluteNewton result;
    if (!r.ok) return result;
    const Vec& lambda = r.eigen.eigenvalues();
    const double tellable = threshold * lambda.cwiseAbs().maxCoeff();
    result.indefinite = lambda[0] < -tellable;
    const Vec gs = r.L.triangularView<Eigen::Lower>().solve(Vec(Z.transpose() * g));
    const Vec a = r.eigen.eigenvectors().transpose() * gs;
    Vec q = Vec::Zero(a.size());
    for (Eigen::Index k = 0; k < a.size(); ++k) {
        const double size = std::fabs(lambda[k]);
        if (!(size > tellable)) continue;
        q[k] = -a[k] / size;
        result.decrement += a[k] * a[k] / size;
    }
    result.step = Z * r.back(r.eigen.eigenvectors() * q);
    if (!result.step.allFinite() || !std::isfinite(result.decrement)) result = AbsoluteNewton{};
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
    // Where the objective rises along the direction, the model t slope + curvature t^2 / 2
    // falls below f0 only past t = 2 slope / -curvature: a trial far short of that meets
    // the rise of the first order and lowers nothing, however far it is halved (the other
    // sign of a saddle's direction, taken downhill already). The halving stops at half of it.
    const double floor = slope > 0 && curvature < 0 ? std::max(smallest, slope / -curvature) : smallest;
    for (double t = std::min(t0, tMax); bestT == 0 && outcome != Outcome::Stop && t > floor; t *= 0.5) probe(t);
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
