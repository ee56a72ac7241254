// The second-order check of a derivative technique's run where a convergence criterion
// is met: a clearly negative curvature on the working set's null space is a saddle the run
// steps out of along its direction; an indefinite Hessian without one is a solution only
// when the Newton step of |H| is small by the gradient criterion, and a point whose last
// step met a criterion on its size only when the Newton step would meet it too (run.cpp
// describes the run).
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "minihost/optimizer/run.h"

namespace mh::opt::derivative {

// Searches along the unit direction d, of curvature `curvature` < 0 on the working
// set's null space, for a point that lowers the objective enough (descentAlong), never
// past a blocking inequality.
StepResult Run::descendAlong(const Vec& d, double curvature, double t0)
{
    StepResult result;
    long blocking = -1;
    const double tMax = working_.maxStep(point_.x, d, blocking);
    std::vector<std::pair<double, Point>> tried;
    // The search needs objective values alone where the point it takes can have its
    // derivatives from one callback afterwards (completeTrial).
    auto value = [&](double t, double& f) {
        Point p;
        p.x = point_.x + t * d;
        Outcome o = Outcome::Ok;
        if (trialsWithHessian_) {
            o = eval_.objective(p.x, p.f);
            if (o == Outcome::Failed) evaluationFailed_ = true;
        } else {
            o = evaluateAt(p.x, p.f, p.g);
        }
        f = p.f;
        if (o == Outcome::Ok) tried.emplace_back(t, std::move(p));
        return o;
    };
    Outcome outcome = Outcome::Ok;
    const double smallest = EPS * std::max(1.0, metric_.cwiseProduct(point_.x).norm()) / d.cwiseProduct(metric_).norm();
    const double t = descentAlong(value, point_.f, point_.g.dot(d), curvature, t0, tMax, smallest, outcome);
    if (outcome == Outcome::Stop) {
        result.status = StepStatus::Stop;
        return result;
    }
    if (t <= 0) return result;
    for (auto& [at, p] : tried)
        if (at == t) result.next = std::move(p);
    const Outcome completed = completeTrial(result.next);
    if (completed == Outcome::Stop) result.status = StepStatus::Stop;
    if (completed != Outcome::Ok) return result;
    result.status = StepStatus::Accepted;
    result.cut = blocking >= 0 && t >= tMax;
    return result;
}

// The second-order check at a point that meets the convergence criterion `code`.
// Minimum: no clearly negative curvature on the null space of the working set and no
// Newton step that finds the point wanting (newtonStepCheck), or no Hessian to be had;
// Escaped: `step` holds a lower point along the direction of most negative curvature or
// along that Newton step; Stuck: a saddle that neither sign of that direction leaves, or
// the run's escapes are used up. Without derivative callbacks the Hessian costs 2n^2
// objective evaluations.
Curvature Run::leaveSaddle(int32_t code, StepResult& step)
{
    const Mat& Z = working_.nullSpace();
    if (Z.cols() == 0) return Curvature::Minimum;
    Mat H;
    if (isNewtonFamily(technique_)) {
        H = hessian_;
    } else {
        const Outcome o = eval_.hessian(point_.x, point_.g, H, false);
        // The callbacks' records now hold that evaluation: the finish evaluates again.
        eval_.place(point_.x);
        eval_.forget();
        if (o == Outcome::Stop) return Curvature::Stop;
        if (o != Outcome::Ok || !H.allFinite()) return Curvature::Minimum;
    }
    renewMetric(H);
    const ScaledReduction reduction = scaledReduction(H, Z, metric_);
    const NegativeCurvature negative =
        negativeCurvature(reduction, H, Z, SADDLE_THRESHOLD, curvatureMetric_ ? 1.0 : 0.0);
    if (!negative.found) return newtonStepCheck(reduction, code, step);
    if (escapes_ == SADDLE_ESCAPES) return Curvature::Stuck;
    ++escapes_;
    const Vec& v = negative.direction;
    const double t0 = firstCurvatureStep(negative.curvature, objectiveScale());
    double chosen = 0;
    for (const double sign : {1.0, -1.0}) {
        StepResult r = descendAlong(sign * v, negative.curvature, t0);
        if (r.status == StepStatus::Stop) return Curvature::Stop;
        if (r.status == StepStatus::Accepted && (chosen == 0 || r.next.f < step.next.f)) {
            step = std::move(r);
            chosen = sign;
        }
    }
    if (chosen == 0) return Curvature::Stuck;
    if (step.cut) {
        long blocking = -1;
        working_.maxStep(point_.x, chosen * v, blocking);
        if (blocking >= 0) working_.add(static_cast<size_t>(blocking));
    }
    // A new start for the model: the directions it learned led to the saddle.
    previousDirection_.resize(0);
    return Curvature::Escaped;
}

// The metric's entries that the curvature here exceeds take it: W_i = max(W_i, sqrt|H_ii|).
// A parameter whose curvature at the start was 0 or negligible (a mixing logit where the
// components start alike) would otherwise be measured by that start for good: its scaled
// curvature grows without bound and the saddle test, relative to the largest, no longer
// sees a negative eigenvalue beside it. An entry whose curvature has fallen keeps the
// start's, so that a flat ridge's rounding is not magnified into curvature.
void Run::renewMetric(const Mat& H)
{
    if (!curvatureMetric_) return;
    for (Eigen::Index i = 0; i < metric_.size(); ++i) {
        const double own = std::sqrt(std::fabs(H(i, i)));
        if (std::isfinite(own) && own > metric_[i]) metric_[i] = own;
        if (std::isfinite(own) && own > metricFloor_[i]) metricFloor_[i] = own;
    }
}

// Whether the Newton step `newton` would itself meet the criterion `code` on a step's
// size: the objective's fall it predicts (half the decrement) or its length, measured as
// stepCriterion measures a taken step. Any other criterion holds.
bool Run::newtonStepMeets(int32_t code, const AbsoluteNewton& newton) const
{
    const OptimizerTermination& t = h_->termination;
    const double fall = 0.5 * newton.decrement;
    switch (code) {
    case OPTIM_RC_ABSFCONV: return fall <= t.absFConv;
    case OPTIM_RC_FCONV: return fall <= t.fConv * std::fabs(point_.f);
    case OPTIM_RC_ABSXCONV: return newton.step.norm() <= t.absXConv;
    case OPTIM_RC_XCONV: {
        double largest = 0;
        for (Eigen::Index i = 0; i < newton.step.size(); ++i) {
            const double size = std::max(std::fabs(point_.x[i]), std::fabs(point_.x[i] + newton.step[i]));
            if (newton.step[i] != 0) largest = std::max(largest, size > 0 ? std::fabs(newton.step[i]) / size : INF);
        }
        return largest <= t.xConv;
    }
    default: return true;
    }
}

// At a point without a clear saddle, where the Hessian H is nevertheless indefinite on the
// working set's null space: the point is a solution only where the Newton step of |H|
// (absoluteNewton) would lower the objective by no more than the gradient criterion
// allows. Where the point met a criterion on the last step's size (the objective or the
// parameters stopped changing: a model far from the objective's curvature, a quasi-Newton
// one that lags a curvature grown a millionfold say, brings that about too), it is a
// solution only where the Newton step would meet that criterion as well. Otherwise the
// run searches along that step and goes on from the lower point it finds (Escaped, one of
// the run's escapes); Minimum when neither test finds the point wanting, no lower point is
// found along the step, or the escapes are used up (the criterion the point met then
// stands, as before the check: an objective whose maximum lies at infinity, such as a
// separated logistic fit, keeps its diagnosis).
Curvature Run::newtonStepCheck(const ScaledReduction& reduction, int32_t code, StepResult& step)
{
    const Mat& Z = working_.nullSpace();
    const AbsoluteNewton newton = absoluteNewton(reduction, Z, point_.g, SADDLE_THRESHOLD);
    const bool indefiniteFalls = newton.indefinite && newton.decrement > h_->termination.gConv * std::fabs(point_.f);
    if (!indefiniteFalls && newtonStepMeets(code, newton)) return Curvature::Minimum;
    if (escapes_ == SADDLE_ESCAPES) return Curvature::Minimum;
    long blocking = -1;
    const double alphaMax = working_.maxStep(point_.x, newton.step, blocking);
    if (alphaMax > 1) blocking = -1;
    StepResult r = searchAlong(newton.step, 1.0, std::min(alphaMax, 1.0), blocking, WOLFE_QUASI_NEWTON);
    if (r.status == StepStatus::Stop) return Curvature::Stop;
    if (r.status != StepStatus::Accepted) return Curvature::Minimum;
    ++escapes_;
    step = std::move(r);
    previousDirection_.resize(0);
    return Curvature::Escaped;
}

// The code a run ends with at a point that meets the criterion `code`, or 0 when the
// point was a saddle the run left (`step` holds the new point). Reaching the target
// objective (ABSCONV) needs no check; with every parameter held there is none to make.
int32_t Run::settle(int32_t code, StepResult& step)
{
    if (code == OPTIM_RC_ABSCONV || code == OPTIM_RC_ALL_ACTIVE) return code;
    switch (leaveSaddle(code, step)) {
    case Curvature::Minimum: return code;
    case Curvature::Escaped: return 0;
    case Curvature::Stuck: return OPTIM_RC_NO_IMPROVE;
    case Curvature::Stop: return OPTIM_STOP;
    }
    return code;
}

}  // namespace mh::opt::derivative
