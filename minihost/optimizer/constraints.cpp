// Linear constraints of the optimizer: bounds and the program's rows gathered as
// a'x >= b and a'x = b, a feasible start by alternating projections, the working
// set of an active-set method with its null space and multipliers, and the
// covariance on the null space of the active constraints.
#include <algorithm>
#include <cmath>
#include <limits>

#include "host/missing.h"
#include "minihost/optimizer/internal.h"

namespace mh::opt {
namespace {

constexpr double FEASIBLE_TOLERANCE = 1e-9;  // relative violation a feasible point may keep
constexpr double ACTIVE_TOLERANCE = 1e-7;    // relative slack at which a constraint counts as active
constexpr double RANK_THRESHOLD = 1e-10;     // relative pivot below which rows count as dependent
constexpr int PROJECTION_SWEEPS = 2000;
constexpr double SIGNIFICANT_MULTIPLIER = 1e-6;  // relative to max(1, |f|)

bool hasBound(const double* bounds, int i, double none)
{
    if (!bounds) return false;
    const double v = bounds[i];
    return !engIsMissing(v) && !std::isnan(v) && v != none && std::isfinite(v);
}

Mat rowsOf(const ConstraintSet& set, const std::vector<size_t>& members, int n)
{
    Mat A(static_cast<Eigen::Index>(members.size()), n);
    for (size_t r = 0; r < members.size(); ++r) A.row(static_cast<Eigen::Index>(r)) = set.all()[members[r]].a.transpose();
    return A;
}

int rankOf(const Mat& A)
{
    if (A.rows() == 0) return 0;
    Eigen::ColPivHouseholderQR<Mat> qr(A.transpose());
    qr.setThreshold(RANK_THRESHOLD);
    return static_cast<int>(qr.rank());
}

}  // namespace

bool ConstraintSet::gather(HostOptimizer* h, int n)
{
    list_.clear();
    const OptimizerOptions& o = h->options;
    // The program's rows first, equalities before inequalities, then the bounds.
    if (o.hasConstraintRows && h->rows > 0) {
        if (!h->callbacks.getConstraintRow) return false;
        for (int r = 0; r < h->rows; ++r) {
            Constraint c;
            c.a = Vec::Zero(n);
            c.row = r;
            c.equality = r < o.equalityRows;
            double rhs = 0;
            if (h->callbacks.getConstraintRow(&h->head, r, c.a.data(), &rhs) != OPTIM_CB_OK) return false;
            if (!c.a.allFinite() || !std::isfinite(rhs)) return false;
            c.b = rhs;
            list_.push_back(std::move(c));
        }
    }
    if (o.useBounds) {
        for (int i = 0; i < n; ++i) {
            if (hasBound(o.lowerBounds, i, LOWEST)) {
                Constraint c;
                c.a = Vec::Unit(n, i);
                c.b = o.lowerBounds[i];
                list_.push_back(std::move(c));
            }
            if (hasBound(o.upperBounds, i, LARGEST)) {
                Constraint c;
                c.a = -Vec::Unit(n, i);
                c.b = -o.upperBounds[i];
                list_.push_back(std::move(c));
            }
        }
    }
    return true;
}

double ConstraintSet::tolerance(size_t k) const
{
    const Constraint& c = list_[k];
    return std::max({1.0, std::fabs(c.b)}) * std::max(1.0, c.a.cwiseAbs().maxCoeff());
}

bool ConstraintSet::active(size_t k, const Vec& x) const
{
    const Constraint& c = list_[k];
    if (c.equality) return true;
    // A bound other than 0 is active within a fraction of itself: a variance's floor of
    // 1e-22, in a response a million times smaller than another, counts as active only
    // where the other's floor of 1e-10 would, not wherever the variance is below 1e-7.
    if (c.row < 0 && c.b != 0) return slack(k, x) <= ACTIVE_TOLERANCE * std::fabs(c.b);
    return slack(k, x) <= ACTIVE_TOLERANCE * tolerance(k);
}

int32_t ConstraintSet::makeFeasible(Vec& x) const
{
    const int n = static_cast<int>(x.size());
    std::vector<size_t> equalities;
    for (size_t k = 0; k < list_.size(); ++k) {
        const Constraint& c = list_[k];
        if (c.a.squaredNorm() == 0) {
            // A row without coefficients holds or fails whatever x is.
            if (c.equality ? c.b != 0 : c.b > 0) return OPTIM_RC_INFEASIBLE;
            continue;
        }
        if (c.equality) equalities.push_back(k);
    }
    // Opposite bounds of one parameter must leave room.
    for (size_t k = 0; k < list_.size(); ++k) {
        if (list_[k].row >= 0) continue;
        for (size_t m = k + 1; m < list_.size(); ++m) {
            if (list_[m].row >= 0 || (list_[k].a + list_[m].a).squaredNorm() != 0) continue;
            if (list_[k].b + list_[m].b > 0) return OPTIM_RC_INFEASIBLE;
        }
    }
    Mat E = rowsOf(*this, equalities, n);
    Vec e(E.rows());
    for (size_t r = 0; r < equalities.size(); ++r) e[static_cast<Eigen::Index>(r)] = list_[equalities[r]].b;
    Eigen::CompleteOrthogonalDecomposition<Mat> cod;
    if (E.rows() > 0) {
        cod.compute(E);
        x -= cod.solve(E * x - e);
        for (size_t r = 0; r < equalities.size(); ++r)
            if (std::fabs(slack(equalities[r], x)) > std::sqrt(FEASIBLE_TOLERANCE) * tolerance(equalities[r]))
                return OPTIM_RC_INFEASIBLE;
    }
    for (int sweep = 0; sweep < PROJECTION_SWEEPS; ++sweep) {
        bool feasible = true;
        for (size_t k = 0; k < list_.size(); ++k) {
            const double s = slack(k, x);
            const bool violated = list_[k].equality ? std::fabs(s) > FEASIBLE_TOLERANCE * tolerance(k)
                                                    : s < -FEASIBLE_TOLERANCE * tolerance(k);
            if (violated) feasible = false;
        }
        if (feasible) return 0;
        for (size_t k = 0; k < list_.size(); ++k) {
            const Constraint& c = list_[k];
            const double s = slack(k, x);
            if (!c.equality && s < 0 && c.a.squaredNorm() > 0) x -= s / c.a.squaredNorm() * c.a;
        }
        if (E.rows() > 0) x -= cod.solve(E * x - e);
    }
    return OPTIM_RC_INFEASIBLE_START;
}

// ---------------------------------------------------------------------------
// Working set.

Mat nullSpaceOf(const Mat& A, int n, int& rank)
{
    if (A.rows() == 0) {
        rank = 0;
        return Mat::Identity(n, n);
    }
    Eigen::ColPivHouseholderQR<Mat> qr(A.transpose());
    qr.setThreshold(RANK_THRESHOLD);
    rank = static_cast<int>(qr.rank());
    const Mat Q = qr.householderQ();
    return Q.rightCols(n - rank);
}

void WorkingSet::rebuild()
{
    int rank = 0;
    Z_ = nullSpaceOf(rowsOf(set_, members_, n_), n_, rank);
}

bool WorkingSet::contains(size_t k) const
{
    return std::find(members_.begin(), members_.end(), k) != members_.end();
}

bool WorkingSet::add(size_t k)
{
    if (contains(k) || set_.all()[k].a.squaredNorm() == 0) return false;
    std::vector<size_t> trial = members_;
    trial.push_back(k);
    if (rankOf(rowsOf(set_, trial, n_)) < static_cast<int>(trial.size())) return false;
    members_ = std::move(trial);
    rebuild();
    return true;
}

void WorkingSet::drop(size_t position)
{
    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(position));
    rebuild();
}

void WorkingSet::start(const Vec& x)
{
    members_.clear();
    rebuild();
    for (size_t k = 0; k < set_.all().size(); ++k)
        if (set_.all()[k].equality) add(k);
    for (size_t k = 0; k < set_.all().size(); ++k)
        if (!set_.all()[k].equality && set_.active(k, x)) add(k);
}

Vec WorkingSet::multipliers(const Vec& g) const
{
    if (members_.empty()) return Vec();
    const Mat A = rowsOf(set_, members_, n_);
    return A.transpose().colPivHouseholderQr().solve(g);
}

double WorkingSet::maxStep(const Vec& x, const Vec& d, long& blocking) const
{
    double alpha = std::numeric_limits<double>::infinity();
    blocking = -1;
    const double scale = std::max(1.0, d.cwiseAbs().maxCoeff());
    for (size_t k = 0; k < set_.all().size(); ++k) {
        const Constraint& c = set_.all()[k];
        if (c.equality || contains(k)) continue;
        const double ad = c.a.dot(d);
        if (ad >= -1e-14 * scale * std::max(1.0, c.a.cwiseAbs().maxCoeff())) continue;
        const double s = std::max(set_.slack(k, x), 0.0) / -ad;
        if (s < alpha) {
            alpha = s;
            blocking = static_cast<long>(k);
        }
    }
    return alpha;
}

Mat projectedInverse(const Mat& H, const Mat& Z, double tol, int& rank, bool& singular)
{
    const Mat reduced = Z.transpose() * H * Z;
    rank = 0;
    singular = false;
    if (reduced.rows() == 0) return Mat::Zero(H.rows(), H.cols());
    // The matrix is inverted with its rows and columns scaled to a unit diagonal, so that
    // the cutoff below judges how nearly dependent the parameters are, not how their
    // units differ: an estimate in units a million times too small gets its variance,
    // instead of being taken for a direction the data do not determine.
    Vec unit = Vec::Ones(reduced.rows());
    for (Eigen::Index i = 0; i < reduced.rows(); ++i)
        if (reduced(i, i) > 0 && std::isfinite(1.0 / std::sqrt(reduced(i, i)))) unit[i] = 1.0 / std::sqrt(reduced(i, i));
    const Mat scaled = unit.asDiagonal() * (0.5 * (reduced + reduced.transpose())) * unit.asDiagonal();
    Eigen::SelfAdjointEigenSolver<Mat> eigen(scaled);
    const Vec& lambda = eigen.eigenvalues();
    const double largest = lambda.cwiseAbs().maxCoeff();
    Vec inverse = Vec::Zero(lambda.size());
    for (Eigen::Index i = 0; i < lambda.size(); ++i) {
        if (lambda[i] > tol * largest && lambda[i] > 0) {
            inverse[i] = 1.0 / lambda[i];
            ++rank;
        } else {
            singular = true;
        }
    }
    const Mat V = Z * unit.asDiagonal() * eigen.eigenvectors();
    return V * inverse.asDiagonal() * V.transpose();
}

void recordActiveSet(HostOptimizer* h, const ConstraintSet& set, const Vec& x, const Vec* g, double f)
{
    const int n = static_cast<int>(x.size());
    std::vector<size_t> active;
    for (size_t k = 0; k < set.all().size(); ++k)
        if (set.active(k, x)) active.push_back(k);
    h->status.parameterCount = n;
    h->status.activeConstraints = static_cast<int32_t>(active.size());
    h->status.independentActive = rankOf(rowsOf(set, active, n));
    h->status.significantMultipliers = 0;
    if (!g || active.empty()) return;
    WorkingSet working(set, n);
    working.start(x);
    const Vec lambda = working.multipliers(*g);
    for (size_t r = 0; r < working.members().size(); ++r) {
        const Constraint& c = set.all()[working.members()[r]];
        if (!c.equality && lambda[static_cast<Eigen::Index>(r)] > SIGNIFICANT_MULTIPLIER * std::max(1.0, std::fabs(f)))
            h->status.significantMultipliers = 1;
    }
}

}  // namespace mh::opt
