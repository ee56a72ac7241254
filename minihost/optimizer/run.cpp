// The derivative techniques of the optimizer, one active-set loop for all of them.
//
// Every iteration works on the null space Z of the working set (the equalities and
// the inequalities held at equality): the technique proposes a step Zp from the
// reduced gradient Z'g and its model of the reduced Hessian; the step is cut where
// it would cross an inequality outside the set, which then joins the set. When the
// reduced gradient meets a gradient criterion, the multipliers of the set decide:
// an inequality with a negative multiplier leaves the set, otherwise the point is
// the solution.
//
// Models: NEWRAP, NRRIDG and TRUREG use the Hessian (the callback's, or differences
// of the gradient); DQUANEW and DBLDOG a BFGS approximation with Powell's damping;
// CONGRA none (Polak-Ribiere directions with restarts). Steps: NEWRAP, DQUANEW and
// CONGRA search along the direction for a point that meets the strong Wolfe
// conditions; TRUREG solves the trust-region problem exactly on the eigenvectors of
// the model; DBLDOG follows the double dogleg path; NRRIDG adds a ridge to the
// Hessian until the step lowers the objective.
//
// Sizes: every model starts from the Hessian at the start (the Newton family's own;
// otherwise differences of the gradient, or the diagonal of second differences of the
// objective when there is no derivative callback), and the run measures its steps in the metric W = diag of
// sqrt|H_ii| of that Hessian: the trust region bounds |W p|, the ridge adds a multiple
// of W^2, the conjugate gradients are preconditioned by W^-2, and the first step moves
// no parameter by more than sqrt(0.02 |f|) in W's units (from a start where a mixture's
// components are nearly alike, a component thrown far in one step can lose its rows for
// good). The quasi-Newton approximation starts as W^2, the magnitudes of that diagonal.
// So a parameter measured in other units, or an objective summed over repeated rows,
// gives the same path. Without that Hessian, W is 1 over the parameters' typical sizes
// and the quasi-Newton approximation starts as a multiple of the identity fitted after
// the first step. Where the curvature check finds a parameter's curvature above the
// start's, W takes it (renewMetric); the trust region's W follows the curvature of every
// parameter whose curvature has grown far past the start's (followCurvature).
//
// Evaluations: where the program's Hessian callback stores the objective and the
// gradient too (gradientGivesObjective), the Newton family has its start, and the first
// trial of every trust-region or ridge step, evaluated by that callback alone: a trial
// that is taken then brings its Hessian along, where otherwise a gradient and a Hessian
// evaluation would follow one another at the same point. A retry after a refused trial,
// which is as likely refused again, is judged by its objective alone, and only a taken
// one has its derivatives evaluated.
//
// A point that meets a convergence criterion is a solution only when the objective
// curves upward there in every free direction. Where the Hessian (the technique's own,
// the callback's, differences of the gradient, or second differences of the objective)
// has a clearly negative eigenvalue on the null space in the run's metric, the point is
// a saddle: the run steps along that eigenvector, in the better of its two signs, and
// goes on; a saddle it cannot leave ends the run with OPTIM_RC_NO_IMPROVE instead of a
// convergence code. Where the Hessian is indefinite without a clear saddle, the point is
// a solution only when the Newton step of |H| is small by the gradient criterion;
// otherwise the run searches along that step and goes on.
#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#include "minihost/optimizer/run.h"

namespace mh::opt {
namespace derivative {

Outcome Run::evaluateAt(const Vec& y, double& f, Vec& g)
{
    const Outcome o = eval_.gradient(y, f, g);
    if (o == Outcome::Failed) evaluationFailed_ = true;
    return o;
}

Outcome Run::refreshHessian()
{
    if (!isNewtonFamily(technique_)) return Outcome::Ok;
    if (point_.H.size() != 0) {
        // The point's evaluation gave it.
        hessian_ = std::move(point_.H);
        point_.H.resize(0, 0);
        eval_.place(point_.x);
        followCurvature();
        return Outcome::Ok;
    }
    const Outcome o = eval_.hessian(point_.x, point_.g, hessian_, false);
    eval_.place(point_.x);
    if (o == Outcome::Ok) followCurvature();
    return o;
}

// The trust region's metric: W_i = sqrt|H_ii| where that exceeds METRIC_GROWTH times
// W0_i, else W0_i, with W0 the start's metric (raised where a saddle check found more
// curvature, renewMetric). Where a parameter's curvature has grown far past the start's
// (a component of negligible weight whose variance fell to its bound: its mean then
// curves a hundred million times more), a metric left at the start's measures the region
// in units far too long for that parameter: the scaled model's eigenvalues span up to
// twenty orders, the small ones are lost to rounding (a subproblem's step can even raise
// the model), and the region shrinks to the stiff parameter's width, after which every
// other parameter crawls while the radius doubles back. An entry whose curvature falls
// back returns to the start's. Growth below that factor leaves the metric, and so the
// run's path, as the start set it.
void Run::followCurvature()
{
    if (!curvatureMetric_ || technique_ != TECH_TRUREG || metricFloor_.size() != metric_.size() ||
        hessian_.rows() != metric_.size())
        return;
    for (Eigen::Index i = 0; i < metric_.size(); ++i) {
        const double own = std::sqrt(std::fabs(hessian_(i, i)));
        metric_[i] = std::isfinite(own) && own > METRIC_GROWTH * metricFloor_[i] ? own : metricFloor_[i];
    }
}

// The Hessian at the start (the Newton family's own, already had) sets the metric, and
// starts the quasi-Newton approximation. A Hessian that cannot be had at all leaves the
// typical sizes as the metric; only a stop is passed on.
Outcome Run::startModel()
{
    metric_ = eval_.typical().cwiseInverse();
    Mat H;
    if (isNewtonFamily(technique_)) {
        H = hessian_;
    } else {
        // Differences of the gradient (n gradient evaluations), or the diagonal of second
        // differences of the objective (2n evaluations) without a gradient callback; the
        // Hessian callback is left for the check at the end.
        const Outcome o = eval_.differenceHessian(point_.x, H, false, !eval_.hasGradient());
        eval_.place(point_.x);
        eval_.forget();
        if (o == Outcome::Stop) return o;
        if (o != Outcome::Ok || !H.allFinite()) return Outcome::Ok;
    }
    const double largest = H.diagonal().cwiseAbs().maxCoeff();
    if (!(largest > 0) || !std::isfinite(largest)) return Outcome::Ok;
    eval_.setTypical(curvatureSizes(point_.x, eval_.typical(), H));
    metric_ = curvatureScaling(H).cwiseInverse();
    metricFloor_ = metric_;
    curvatureMetric_ = true;
    // The diagonal only: near a start where components are nearly alike, the whole
    // Hessian has eigenvalues near 0 whose inverse would throw a component far away.
    if (isQuasiNewton(technique_)) {
        hessian_ = metric_.cwiseAbs2().asDiagonal();
        scaled_ = true;
    }
    return Outcome::Ok;
}

// The objective's own size: the larger of |f| here and at the start (1 when both are 0).
double Run::objectiveScale() const
{
    const double size = std::max(std::fabs(point_.f), std::fabs(startObjective_));
    return size > 0 ? size : 1.0;
}

// The bound on |W_i p_i| of every step, in the metric's units.
double Run::longestStep() const { return std::sqrt(2 * STEP_FRACTION * objectiveScale()); }

// The largest multiple of d within that bound.
double Run::stepBound(const Vec& d) const
{
    const double largest = metric_.cwiseProduct(d).cwiseAbs().maxCoeff();
    return largest > 0 ? longestStep() / largest : INF;
}

// Z'W^2Z: the metric on the null space of the working set.
Mat Run::reducedMetric(const Mat& Z) const
{
    const Mat M = Z.transpose() * metric_.cwiseAbs2().asDiagonal() * Z;
    return 0.5 * (M + M.transpose());
}

Mat Run::reducedModel(const Mat& Z) const
{
    // The conjugate gradients' model is their preconditioner, the metric.
    if (technique_ == TECH_CONGRA) return reducedMetric(Z);
    const Mat M = Z.transpose() * hessian_ * Z;
    return 0.5 * (M + M.transpose());
}

int32_t Run::gradientCriterion(const Vec& projected, const Vec& gz, const Mat& model) const
{
    const OptimizerTermination& t = h_->termination;
    const double f = std::fabs(point_.f);
    // ABSGCONV on the scaled gradient: the change of the objective, relative to its size,
    // for a change of each parameter by its own size.
    double scaledGradient = 0;
    for (Eigen::Index i = 0; i < projected.size(); ++i)
        scaledGradient = std::max(scaledGradient, std::fabs(projected[i]) *
                                                      std::max(std::fabs(point_.x[i]), eval_.typical()[i]));
    if (projected.size() == 0 || scaledGradient <= t.absGConv * objectiveScale()) return OPTIM_RC_ABSGCONV;
    // The model as it is when positive definite (the quasi-Newton one always is).
    Eigen::LLT<Mat> llt(model);
    const Mat pd = llt.info() == Eigen::Success ? model : positiveDefinite(model);
    if (llt.info() != Eigen::Success) llt.compute(pd);
    const double decrement = gz.dot(llt.solve(gz));
    if (std::isfinite(decrement) && decrement <= t.gConv * f) return OPTIM_RC_GCONV;
    if (t.fConv2 > 0 && std::isfinite(decrement) && 0.5 * decrement <= t.fConv2 * f) return OPTIM_RC_FCONV2;
    if (t.gConv2 > 0) {
        double largest = 0;
        for (Eigen::Index i = 0; i < gz.size(); ++i)
            largest = std::max(largest, std::fabs(gz[i]) / std::sqrt(f * std::max(pd(i, i), EPS)));
        if (largest <= t.gConv2) return OPTIM_RC_GCONV2;
    }
    return 0;
}

int32_t Run::stepCriterion(const Point& before, const Point& after) const
{
    const OptimizerTermination& t = h_->termination;
    const double change = std::fabs(before.f - after.f);
    const Vec dx = after.x - before.x;
    if (t.absFConv > 0 && change <= t.absFConv) return OPTIM_RC_ABSFCONV;
    if (t.absXConv > 0 && dx.norm() <= t.absXConv) return OPTIM_RC_ABSXCONV;
    if (change <= t.fConv * std::fabs(after.f)) return OPTIM_RC_FCONV;
    if (t.xConv > 0) {
        double largest = 0;
        for (Eigen::Index i = 0; i < dx.size(); ++i) {
            const double size = std::max(std::fabs(after.x[i]), std::fabs(before.x[i]));
            if (dx[i] != 0) largest = std::max(largest, size > 0 ? std::fabs(dx[i]) / size : INF);
        }
        if (largest <= t.xConv) return OPTIM_RC_XCONV;
    }
    return 0;
}

// Drops the inequality with the most negative multiplier; false when none has one.
bool Run::dropConstraint()
{
    const Vec lambda = working_.multipliers(point_.g);
    const double tol = std::sqrt(EPS) * std::max(1.0, point_.g.cwiseAbs().maxCoeff());
    long worst = -1;
    double most = -tol;
    for (size_t r = 0; r < working_.members().size(); ++r) {
        if (set_.all()[working_.members()[r]].equality) continue;
        if (lambda[static_cast<Eigen::Index>(r)] < most) {
            most = lambda[static_cast<Eigen::Index>(r)];
            worst = static_cast<long>(r);
        }
    }
    if (worst < 0) return false;
    working_.drop(static_cast<size_t>(worst));
    previousDirection_.resize(0);
    return true;
}

void Run::updateQuasiNewton(const Point& before, const Point& after)
{
    if (!isQuasiNewton(technique_)) return;
    const Vec s = after.x - before.x;
    const Vec y = after.g - before.g;
    const double sy = s.dot(y);
    if (!scaled_ && sy > 0) {
        hessian_ = Mat::Identity(s.size(), s.size()) * (y.squaredNorm() / sy);
        scaled_ = true;
    }
    const Vec Bs = hessian_ * s;
    const double sBs = s.dot(Bs);
    if (!(sBs > 0)) return;
    // Powell's damping keeps the approximation positive definite.
    Vec r = y;
    if (sy < 0.2 * sBs) {
        const double theta = 0.8 * sBs / (sBs - sy);
        r = theta * y + (1 - theta) * Bs;
    }
    const double sr = s.dot(r);
    if (!(sr > 0)) return;
    hessian_ += r * r.transpose() / sr - Bs * Bs.transpose() / sBs;
}

// ---------------------------------------------------------------------------
// Line search: a point meeting the strong Wolfe conditions on [0, alphaMax].

StepResult Run::searchAlong(const Vec& d, double alpha0, double alphaMax, long blocking, double wolfe)
{
    StepResult result;
    const double slope0 = point_.g.dot(d);
    if (!(slope0 < 0)) return result;
    const double f0 = point_.f;
    Point best;
    double bestAlpha = 0;
    bool stopped = false;
    auto sufficient = [&](double a, double f) { return f <= f0 + ARMIJO * a * slope0; };
    auto curvature = [&](double slope) { return std::fabs(slope) <= -wolfe * slope0; };
    auto finishAt = [&](double a, Point& p) {
        result.status = StepStatus::Accepted;
        result.next = std::move(p);
        result.cut = blocking >= 0 && a >= alphaMax;
        if (result.cut) working_.add(static_cast<size_t>(blocking));
        return result;
    };
    // Evaluates at a; false when the point failed (or the program stopped).
    auto probe = [&](double a, Point& p) {
        p.x = point_.x + a * d;
        const Outcome o = evaluateAt(p.x, p.f, p.g);
        if (o == Outcome::Stop) stopped = true;
        if (o != Outcome::Ok) return false;
        if (sufficient(a, p.f) && p.f < (bestAlpha > 0 ? best.f : f0)) {
            best = p;
            bestAlpha = a;
        }
        return true;
    };
    // Zoom between lo (sufficient decrease, lowest so far) and hi: the minimum of the
    // quadratic through f(lo), f'(lo) and f(hi), kept inside the interval.
    auto zoom = [&](double lo, double flo, double slo, double hi, double fhi) {
        for (int k = 0; k < LINE_SEARCH_STEPS; ++k) {
            const double width = hi - lo;
            if (std::fabs(width) <= EPS * std::max(1.0, std::fabs(lo))) break;
            double next = lo + 0.5 * width;
            const double denominator = 2 * (fhi - flo - slo * width);
            if (std::isfinite(fhi) && denominator > 0) next = lo - slo * width * width / denominator;
            const double low = std::min(lo, hi), high = std::max(lo, hi), margin = 0.1 * (high - low);
            next = std::clamp(next, low + margin, high - margin);
            Point p;
            if (!probe(next, p)) {
                if (stopped) return false;
                hi = next;
                fhi = INF;
                continue;
            }
            const double slope = p.g.dot(d);
            if (!sufficient(next, p.f) || p.f >= flo) {
                hi = next;
                fhi = p.f;
                continue;
            }
            if (curvature(slope)) {
                finishAt(next, p);
                return true;
            }
            if (slope * (hi - lo) >= 0) {
                hi = lo;
                fhi = flo;
            }
            lo = next;
            flo = p.f;
            slo = slope;
        }
        return false;
    };

    double cap = alphaMax;
    double previous = 0, fPrevious = f0, sPrevious = slope0;
    double a = std::min(alpha0, alphaMax);
    for (int k = 0; k < LINE_SEARCH_STEPS; ++k) {
        Point p;
        if (!probe(a, p)) {
            if (stopped) break;
            // A point where the objective fails is too far: look closer.
            cap = a;
            a = previous + 0.5 * (a - previous);
            if (a - previous <= EPS * std::max(1.0, previous)) break;
            continue;
        }
        const double slope = p.g.dot(d);
        if (!sufficient(a, p.f) || (k > 0 && p.f >= fPrevious)) {
            if (zoom(previous, fPrevious, sPrevious, a, p.f)) return result;
            break;
        }
        if (curvature(slope)) return finishAt(a, p);
        if (slope >= 0) {
            if (zoom(a, p.f, slope, previous, fPrevious)) return result;
            break;
        }
        if (a >= cap) return finishAt(a, p);
        previous = a;
        fPrevious = p.f;
        sPrevious = slope;
        a = std::min({2 * a, cap, MAX_EXTRAPOLATION});
    }
    if (stopped) {
        result.status = StepStatus::Stop;
        return result;
    }
    if (bestAlpha > 0) return finishAt(bestAlpha, best);
    return result;
}

StepResult Run::lineSearchStep(const Mat& Z, const Vec& gz, const Mat& model)
{
    Vec d;
    double alpha0 = 1;
    double wolfe = WOLFE_QUASI_NEWTON;
    const Vec projected = Z * gz;
    if (technique_ == TECH_CONGRA) {
        // Preconditioned by the metric: the gradient in units of the parameters' sizes.
        wolfe = WOLFE_CONJUGATE;
        const Eigen::LLT<Mat> metric(reducedMetric(Z));
        const Vec preconditioned = metric.info() == Eigen::Success ? Vec(Z * metric.solve(gz)) : projected;
        d = -preconditioned;
        const bool restart = previousDirection_.size() == 0 || sinceRestart_ >= static_cast<int>(gz.size());
        if (!restart) {
            const double beta =
                std::max(0.0, preconditioned.dot(projected - previousProjected_) / previousPreconditioned_.dot(previousProjected_));
            d += beta * previousDirection_;
            if (d.dot(point_.g) >= 0) d = -preconditioned;
        }
        sinceRestart_ = restart ? 0 : sinceRestart_ + 1;
        const double slope = d.dot(point_.g);
        // The first step along the preconditioned gradient: the one that would lower the
        // objective by a thousandth of its size if it fell linearly.
        alpha0 = previousDirection_.size() == 0 ? std::min(1.0, CONJUGATE_FIRST_DECREASE * objectiveScale() / -slope)
                                                : previousAlpha_ * previousSlope_ / slope;
        if (!std::isfinite(alpha0) || alpha0 <= 0) alpha0 = 1;
        previousProjected_ = projected;
        previousPreconditioned_ = preconditioned;
        previousSlope_ = slope;
    } else {
        const Mat pd = technique_ == TECH_NEWRAP ? positiveDefinite(model) : model;
        Eigen::LLT<Mat> llt(pd);
        if (llt.info() != Eigen::Success) {
            hessian_ = Mat::Identity(hessian_.rows(), hessian_.cols());
            scaled_ = false;
            d = -projected;
        } else {
            d = Z * llt.solve(-gz);
        }
    }
    long blocking = -1;
    const double alphaMax = working_.maxStep(point_.x, d, blocking);
    // A Newton step, or a quasi-Newton one from a model that has its scale (the start's
    // Hessian, or the fit after the first step), is not stretched: past the unit step the
    // model no longer holds, and a mixture's component pushed that far can lose its rows.
    const bool unitStep = technique_ == TECH_NEWRAP || (isQuasiNewton(technique_) && scaled_);
    double limit = unitStep ? std::min(alphaMax, 1.0) : alphaMax;
    if (unitStep && alphaMax > 1) blocking = -1;
    if (const double bound = firstStep_ ? stepBound(d) : INF; bound < limit) {
        limit = bound;
        blocking = -1;
    }
    StepResult result = searchAlong(d, alpha0, limit, blocking, wolfe);
    if (technique_ == TECH_CONGRA && result.status == StepStatus::Accepted) {
        previousDirection_ = d;
        previousAlpha_ = (result.next.x - point_.x).norm() / std::max(d.norm(), EPS);
        if (result.cut) previousDirection_.resize(0);
    }
    return result;
}

// ---------------------------------------------------------------------------
// Trust region, double dogleg and ridging.

Vec Run::trustRegionSolution(const Mat& model, const Vec& gz, double radius) const
{
    Eigen::SelfAdjointEigenSolver<Mat> eigen(model);
    const Vec& lambda = eigen.eigenvalues();
    const Mat& V = eigen.eigenvectors();
    const Vec a = V.transpose() * gz;
    auto stepFor = [&](double mu) {
        Vec c(a.size());
        for (Eigen::Index i = 0; i < a.size(); ++i) c[i] = -a[i] / (lambda[i] + mu);
        return c;
    };
    const double smallest = lambda[0];
    if (smallest > 0) {
        const Vec c = stepFor(0);
        if (c.norm() <= radius) return V * c;
    }
    double lo = std::max(0.0, -smallest) * (1 + 1e-12) + 1e-300;
    double hi = std::max(lo, 0.0) + gz.norm() / radius + std::fabs(smallest) + 1;
    if (stepFor(lo).norm() < radius) {
        // The hard case: the step along the lowest eigenvector fills the region.
        Vec c = stepFor(lo);
        c[0] = 0;
        const double rest = std::sqrt(std::max(radius * radius - c.squaredNorm(), 0.0));
        c[0] = a[0] <= 0 ? rest : -rest;
        return V * c;
    }
    for (int k = 0; k < 200 && hi - lo > 1e-14 * hi; ++k) {
        const double mu = 0.5 * (lo + hi);
        (stepFor(mu).norm() > radius ? lo : hi) = mu;
    }
    return V * stepFor(hi);
}

Vec Run::doglegSolution(const Mat& model, const Vec& gz, double radius) const
{
    Eigen::LLT<Mat> llt(model);
    const Vec newton = -llt.solve(gz);
    if (llt.info() == Eigen::Success && newton.norm() <= radius) return newton;
    const double gg = gz.squaredNorm();
    const double gBg = gz.dot(model * gz);
    const Vec cauchy = -(gg / gBg) * gz;
    if (llt.info() != Eigen::Success || !(gBg > 0)) return -(radius / std::sqrt(gg)) * gz;
    const double gamma = gg * gg / (gBg * -gz.dot(newton));
    const double eta = 0.2 + 0.8 * gamma;
    if (eta * newton.norm() <= radius) return (radius / newton.norm()) * newton;
    if (cauchy.norm() >= radius) return (radius / cauchy.norm()) * cauchy;
    // From the Cauchy point toward eta times the Newton point, up to the boundary.
    const Vec w = eta * newton - cauchy;
    const double A = w.squaredNorm(), B = 2 * cauchy.dot(w), C = cauchy.squaredNorm() - radius * radius;
    const double t = (-B + std::sqrt(B * B - 4 * A * C)) / (2 * A);
    return cauchy + t * w;
}

Run::Trial Run::trialKind(int attempt) const
{
    if (!trialsWithHessian_) return Trial::WithGradient;
    return attempt == 0 ? Trial::WithHessian : Trial::ObjectiveFirst;
}

StepResult Run::tryPoint(const Vec& y, bool cut, Trial how)
{
    StepResult result;
    Point p;
    p.x = y;
    Outcome o = Outcome::Failed;
    if (how == Trial::WithHessian) o = eval_.derivativesAt(y, p.f, p.g, p.H);
    if (how == Trial::ObjectiveFirst) {
        o = eval_.objective(y, p.f);
        if (o == Outcome::Failed) evaluationFailed_ = true;
    } else if (o == Outcome::Failed) {
        // A point whose Hessian fails is judged by its objective and gradient, as any trial.
        p.H.resize(0, 0);
        o = evaluateAt(y, p.f, p.g);
    }
    if (o == Outcome::Stop) {
        result.status = StepStatus::Stop;
        return result;
    }
    if (o != Outcome::Ok) return result;
    result.status = StepStatus::Accepted;
    result.next = std::move(p);
    result.cut = cut;
    return result;
}

Outcome Run::completeTrial(Point& p)
{
    if (p.g.size() != 0) return Outcome::Ok;
    double f = 0;
    Outcome o = trialsWithHessian_ ? eval_.derivativesAt(p.x, f, p.g, p.H) : Outcome::Failed;
    if (o == Outcome::Failed) {
        p.H.resize(0, 0);
        o = evaluateAt(p.x, f, p.g);
    }
    if (o == Outcome::Ok) p.f = f;
    return o;
}

// The reduced model in the run's metric: q = L'p with LL' = Z'W^2Z, so that |q| is
// the length of the step Zp in the parameters' own sizes.
ScaledModel Run::scaledModel(const Mat& Z, const Vec& gz, const Mat& model) const
{
    ScaledModel m;
    const Eigen::Index r = model.rows();
    Eigen::LLT<Mat> llt(reducedMetric(Z));
    m.L = llt.info() == Eigen::Success ? Mat(llt.matrixL()) : Mat(Mat::Identity(r, r));
    const auto lower = m.L.triangularView<Eigen::Lower>();
    m.g = lower.solve(gz);
    const Mat half = lower.solve(model);
    m.model = lower.solve(half.transpose());
    m.model = 0.5 * (m.model + m.model.transpose()).eval();
    return m;
}

Vec ScaledModel::back(const Vec& q) const { return L.transpose().triangularView<Eigen::Upper>().solve(q); }

// The first radius: the length of the Newton step of a positive definite model, else of
// the step to the model's minimum along the gradient, else 1 (in the metric's units).
double Run::trustRegionStart(const Mat& model, const Vec& gz) const
{
    Eigen::LLT<Mat> llt(model);
    double r = 0;
    if (llt.info() == Eigen::Success) r = llt.solve(gz).norm();
    else if (const double gBg = gz.dot(model * gz); gBg > 0) r = gz.squaredNorm() / gBg * gz.norm();
    return std::isfinite(r) && r > 0 ? r : 1.0;
}

StepResult Run::trustRegionStep(const Mat& Z, const Vec& gz, const Mat& unscaled)
{
    const ScaledModel scaled = scaledModel(Z, gz, unscaled);
    const Mat& model = scaled.model;
    if (radius_ <= 0) radius_ = std::min(trustRegionStart(model, scaled.g), longestStep());
    const double smallest = EPS * std::max(1.0, metric_.cwiseProduct(point_.x).norm());
    for (int attempt = 0; attempt < TRUST_REGION_TRIES; ++attempt) {
        const Vec q = technique_ == TECH_TRUREG ? trustRegionSolution(model, scaled.g, radius_)
                                                : doglegSolution(model, scaled.g, radius_);
        const Vec p = scaled.back(q);
        Vec d = Z * p;
        long blocking = -1;
        const double alphaMax = working_.maxStep(point_.x, d, blocking);
        const bool cut = alphaMax < 1;
        const double alpha = cut ? alphaMax : 1.0;
        const double predicted = -(alpha * gz.dot(p) + 0.5 * alpha * alpha * p.dot(unscaled * p));
        StepResult result = tryPoint(point_.x + alpha * d, cut, trialKind(attempt));
        if (result.status == StepStatus::Stop) return result;
        const double actual = result.status == StepStatus::Accepted ? point_.f - result.next.f : -INF;
        const double ratio = predicted > 0 ? actual / predicted : -INF;
        bool taken = result.status == StepStatus::Accepted && actual > 0 && ratio > ARMIJO;
        if (taken) {
            const Outcome o = completeTrial(result.next);
            if (o == Outcome::Stop) return StepResult{StepStatus::Stop, {}, false};
            taken = o == Outcome::Ok;
        }
        if (taken) {
            if (ratio > 0.75 && q.norm() >= 0.99 * radius_) radius_ *= 2;
            if (ratio < 0.25) radius_ *= 0.5;
            if (cut) working_.add(static_cast<size_t>(blocking));
            return result;
        }
        radius_ = 0.25 * std::min(radius_, alpha * q.norm());
        if (radius_ <= smallest) break;
    }
    return StepResult{};
}

StepResult Run::ridgeStep(const Mat& Z, const Vec& gz, const Mat& unscaled)
{
    // The ridge is a multiple of the metric: the identity of the scaled model.
    const ScaledModel scaled = scaledModel(Z, gz, unscaled);
    const Mat& model = scaled.model;
    const Eigen::Index r = model.rows();
    const double largest = model.cwiseAbs().maxCoeff();
    const double size = largest > 0 ? largest : 1.0;
    Eigen::SelfAdjointEigenSolver<Mat> eigen(model, Eigen::EigenvaluesOnly);
    const double smallest = eigen.eigenvalues()[0];
    double ridge = std::max(ridge_, smallest > 0 ? 0.0 : -smallest + 1e-8 * size);
    for (int attempt = 0; attempt < TRUST_REGION_TRIES; ++attempt) {
        Eigen::LLT<Mat> llt(model + ridge * Mat::Identity(r, r));
        if (llt.info() == Eigen::Success) {
            const Vec p = scaled.back(llt.solve(-scaled.g));
            Vec d = Z * p;
            long blocking = -1;
            const double alphaMax = working_.maxStep(point_.x, d, blocking);
            const bool cut = alphaMax < 1;
            const double alpha = cut ? alphaMax : 1.0;
            StepResult result = tryPoint(point_.x + alpha * d, cut, trialKind(attempt));
            if (result.status == StepStatus::Stop) return result;
            bool taken = result.status == StepStatus::Accepted &&
                         result.next.f <= point_.f + ARMIJO * alpha * gz.dot(p) && result.next.f < point_.f;
            if (taken) {
                const Outcome o = completeTrial(result.next);
                if (o == Outcome::Stop) return StepResult{StepStatus::Stop, {}, false};
                taken = o == Outcome::Ok;
            }
            if (taken) {
                ridge_ = ridge * 0.25 < 1e-8 * size ? 0.0 : ridge * 0.25;
                if (cut) working_.add(static_cast<size_t>(blocking));
                return result;
            }
        }
        ridge = std::max(4 * ridge, 1e-4 * size);
        if (ridge > 1e20 * size) break;
    }
    return StepResult{};
}

// ---------------------------------------------------------------------------
// The loop.

int32_t Run::finish(int32_t code)
{
    x_ = point_.x;
    if (code != OPTIM_STOP && !eval_.lastAt(point_.x)) {
        // The records and the program's own copy of the objective belong to the
        // solution, not to the last point tried.
        Point p;
        if (eval_.gradient(point_.x, p.f, p.g) == Outcome::Ok) {
            point_.f = p.f;
            point_.g = p.g;
        }
    }
    eval_.place(point_.x);
    if (!eval_.hasGradient() && point_.g.size() == eval_.size())
        Eigen::Map<Vec>(h_->evaluation.gradient, eval_.size()) =
            (h_->options.flags & OPTIM_OPT_MAXIMIZE) ? Vec(-point_.g) : point_.g;
    h_->progress.currentObjective = (h_->options.flags & OPTIM_OPT_MAXIMIZE) ? -point_.f : point_.f;
    recordActiveSet(h_, set_, point_.x, &point_.g, point_.f);
    return code;
}

int32_t Run::go()
{
    const int n = static_cast<int>(x_.size());
    point_.x = x_;
    trialsWithHessian_ = isNewtonFamily(technique_) && eval_.hessianGivesGradient();
    // The start's objective, gradient and Hessian from one evaluation where one callback
    // gives them; otherwise, or where that fails, one by one, which tells a failed
    // objective from a failed gradient.
    Outcome o = Outcome::Failed;
    if (trialsWithHessian_) o = eval_.derivativesAt(point_.x, point_.f, point_.g, point_.H);
    if (o == Outcome::Stop) return OPTIM_STOP;
    if (o != Outcome::Ok) {
        point_.H.resize(0, 0);
        o = eval_.objective(point_.x, point_.f);
        if (o == Outcome::Stop) return OPTIM_STOP;
        if (o != Outcome::Ok) return OPTIM_RC_BAD_START;
        // Without a gradient callback the first gradient is itself a difference, whose
        // steps need the sizes first.
        if (!eval_.hasGradient()) {
            o = eval_.settleSizes(point_.x, point_.f, Vec());
            if (o == Outcome::Stop) return OPTIM_STOP;
        }
        o = eval_.gradient(point_.x, point_.f, point_.g);
        if (o == Outcome::Stop) return OPTIM_STOP;
        if (o != Outcome::Ok)
            return eval_.gradientFailed() || eval_.hasGradient() ? OPTIM_RC_BAD_GRAD_START : OPTIM_RC_BAD_START;
    }
    startObjective_ = point_.f;
    // The Newton family's Hessian callback gives the sizes in startModel, at no extra call;
    // differences of the gradient or the objective need them first, for their steps.
    if (eval_.hasGradient() && !(isNewtonFamily(technique_) && eval_.hasHessian())) {
        o = eval_.settleSizes(point_.x, point_.f, point_.g);
        if (o == Outcome::Stop) return OPTIM_STOP;
    }
    hessian_ = Mat::Identity(n, n);
    o = refreshHessian();
    if (o == Outcome::Stop) return OPTIM_STOP;
    if (o != Outcome::Ok) return OPTIM_RC_BAD_GRAD_START;
    working_.start(point_.x);

    const OptimizerTermination& t = h_->termination;
    int iteration = 0;
    int32_t postponed = 0;  // a criterion met before the iteration floor
    auto projectedGradient = [&]() { return Vec(working_.nullSpace() * (working_.nullSpace().transpose() * point_.g)); };
    if (recordIteration(h_, eval_, point_.x, 0, point_.f, 0, n ? projectedGradient().cwiseAbs().maxCoeff() : 0, 0) ==
        Outcome::Stop)
        return finish(OPTIM_STOP);
    if (startModel() == Outcome::Stop) return finish(OPTIM_STOP);
    if (point_.f <= t.absConv) return finish(OPTIM_RC_ABSCONV);
    StepResult step;
    bool escape = false;  // `step` leaves a saddle: it is taken without a new proposal
    for (;;) {
        if (!escape) {
            const Mat& Z = working_.nullSpace();
            const Vec gz = Z.transpose() * point_.g;
            const Vec projected = Z * gz;
            const Mat model = reducedModel(Z);
            const int32_t criterion = Z.cols() == 0 ? 0 : gradientCriterion(projected, gz, model);
            if (Z.cols() == 0 || criterion != 0) {
                if (dropConstraint()) continue;
                const int32_t code = Z.cols() == 0 ? OPTIM_RC_ALL_ACTIVE : criterion;
                if (code == OPTIM_RC_ALL_ACTIVE || iteration >= t.iterationFloor) {
                    const int32_t settled = settle(code, step);
                    if (settled != 0) return finish(settled);
                    escape = true;
                } else {
                    postponed = code;
                }
            }
            if (!escape) {
                step = technique_ == TECH_TRUREG || technique_ == TECH_DBLDOG ? trustRegionStep(Z, gz, model)
                       : technique_ == TECH_NRRIDG                          ? ridgeStep(Z, gz, model)
                                                                            : lineSearchStep(Z, gz, model);
                if (step.status == StepStatus::Stop) return finish(OPTIM_STOP);
            }
            if (!escape && step.status != StepStatus::Accepted) {
                if (technique_ == TECH_CONGRA && previousDirection_.size() != 0) {
                    previousDirection_.resize(0);  // restart along the steepest descent
                    continue;
                }
                if (isQuasiNewton(technique_) && !restarted_) {
                    // The approximation's direction leads nowhere (out of the objective's
                    // domain, say): start it again as the run started it, once per step:
                    // from the start's curvature, or without one from the identity fitted
                    // to the objective's scale after the next step.
                    hessian_ = curvatureMetric_ ? Mat(metric_.cwiseAbs2().asDiagonal())
                                                : Mat(Mat::Identity(hessian_.rows(), hessian_.cols()));
                    scaled_ = curvatureMetric_;
                    restarted_ = true;
                    continue;
                }
                if (postponed == 0) {
                    if (evaluationFailed_) return finish(eval_.gradientFailed() ? OPTIM_RC_BAD_GRAD : OPTIM_RC_BAD_FUNC);
                    stalled_ = true;  // the gradient has not vanished: a kink or an edge of the domain
                    return finish(OPTIM_RC_NO_IMPROVE);
                }
                const int32_t settled = settle(postponed, step);
                if (settled == postponed) return finish(postponedConvergence(h_, postponed));
                if (settled != 0) return finish(settled);
                escape = true;
            }
        }
        const bool escaped = escape;
        escape = false;
        if (escaped) postponed = 0;
        const Point before = point_;
        point_ = std::move(step.next);
        firstStep_ = false;
        restarted_ = false;
        evaluationFailed_ = false;
        ++iteration;
        updateQuasiNewton(before, point_);
        const double stepLength = (point_.x - before.x).norm();
        if (recordIteration(h_, eval_, point_.x, iteration, point_.f, before.f - point_.f,
                            projectedGradient().cwiseAbs().maxCoeff(), stepLength) == Outcome::Stop)
            return finish(OPTIM_STOP);
        int32_t code = point_.f <= t.absConv ? OPTIM_RC_ABSCONV : 0;
        // The step out of a saddle is judged by the gradient at its end, not by its size.
        if (code == 0 && !step.cut && !escaped) code = stepCriterion(before, point_);
        bool hessianCurrent = false;
        if (code != 0) {
            if (iteration >= t.iterationFloor) {
                if (code != OPTIM_RC_ABSCONV) {
                    o = refreshHessian();
                    if (o == Outcome::Stop) return finish(OPTIM_STOP);
                    if (o != Outcome::Ok) return finish(code);
                    hessianCurrent = true;
                }
                const int32_t settled = settle(code, step);
                if (settled != 0) return finish(settled);
                escape = true;
            } else {
                postponed = code;
            }
        }
        if (const int32_t limit = limitReached(h_, iteration, eval_, started_)) return finish(limit);
        if (hessianCurrent) continue;
        o = refreshHessian();
        if (o == Outcome::Stop) return finish(OPTIM_STOP);
        if (o != Outcome::Ok) return finish(OPTIM_RC_BAD_GRAD);
    }
}

}  // namespace derivative

int32_t runDerivativeTechnique(HostOptimizer* h, Evaluator& eval, const ConstraintSet& set, Vec& x, bool* stalled)
{
    derivative::Run run(h, eval, set, x);
    const int32_t rc = run.go();
    *stalled = run.stalled();
    return rc;
}

}  // namespace mh::opt
