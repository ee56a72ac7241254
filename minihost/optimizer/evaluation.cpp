// Evaluations of the program's callbacks at a point, and finite differences of the
// objective and the gradient where a derivative callback is absent.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "host/missing.h"
#include "minihost/optimizer/internal.h"

namespace mh::opt {
namespace {

// Relative steps, which step() multiplies by the parameter's size. The root rises with the formula
// because rounding error grows as the step shrinks while truncation error falls: one-sided,
// central and second differences balance the two at different steps.
const double FORWARD_STEP = std::sqrt(EPS);
const double CENTRAL_STEP = std::cbrt(EPS);
const double SECOND_STEP = std::sqrt(std::sqrt(EPS));  // second differences of the objective

// A finite value at or beyond OPTIM_HUGE_OBJECTIVE counts as a failed evaluation, just as NaN
// does.
bool usable(double v) { return std::isfinite(v) && std::fabs(v) < OPTIM_HUGE_OBJECTIVE; }

}  // namespace

Evaluator::Evaluator(HostOptimizer* h)
    : h_(h), n_(h->prepared > 0 ? h->prepared : 0), maximize_((h->options.flags & OPTIM_OPT_MAXIMIZE) != 0)
{
    // Sizes come from the parameters as they stand now. place() later overwrites that same array,
    // so typical_ keeps the sizes of the start until settleSizes changes them.
    typical_ = h->options.parameters ? typicalSizes(Eigen::Map<const Vec>(h->options.parameters, n_))
                                     : Vec(Vec::Ones(n_));
}

// The callbacks are handed only the head, so a trial point reaches them through this shared array.
// It must be filled before each call.
void Evaluator::place(const Vec& x)
{
    if (n_ > 0) std::memcpy(h_->options.parameters, x.data(), sizeof(double) * static_cast<size_t>(n_));
}

Outcome Evaluator::classify(int32_t result)
{
    if (result == OPTIM_CB_OK) return Outcome::Ok;
    if (result == OPTIM_STOP) return Outcome::Stop;
    // Every code other than OK and STOP ends up here. Stop has to stay distinct, since settleSizes
    // passes it on but carries on after a failure.
    return Outcome::Failed;
}

// Gives the objective in the program's own sign; the public methods convert it. Without an
// objective callback the gradient callback supplies the value, its gradient is discarded, and
// callGradient does the counting.
Outcome Evaluator::callObjective(double& f)
{
    OptimizerCallbackOps& cb = h_->callbacks;
    if (!cb.computeObjective) {
        bool have = false;
        Vec g(n_);
        if (!cb.computeGradient || !h_->options.gradientGivesObjective) return Outcome::Failed;
        const Outcome o = callGradient(f, g, have);
        return o;
    }
    h_->progress.functionCalls += 1;
    const Outcome o = classify(cb.computeObjective(&h_->head));
    if (o != Outcome::Ok) return o;
    f = h_->evaluation.objective;
    return usable(f) ? Outcome::Ok : Outcome::Failed;
}

Outcome Evaluator::callGradient(double& f, Vec& g, bool& haveObjective)
{
    h_->progress.gradientCalls += 1;
    // Set before the callback runs, so the caller can rely on it after a failure too. f is written
    // only when this is true.
    haveObjective = h_->options.gradientGivesObjective != 0;
    if (haveObjective) h_->progress.functionCalls += 1;
    const Outcome o = classify(h_->callbacks.computeGradient(&h_->head));
    if (o != Outcome::Ok) return o;
    g = Eigen::Map<const Vec>(h_->evaluation.gradient, n_);
    if (!g.allFinite()) return Outcome::Failed;
    if (haveObjective) {
        f = h_->evaluation.objective;
        if (!usable(f)) return Outcome::Failed;
    }
    return Outcome::Ok;
}

Outcome Evaluator::objective(const Vec& x, double& f)
{
    place(x);
    // Cleared before the call, so that an evaluation that fails cannot leave last_ marked as the
    // point the records belong to.
    lastValid_ = false;
    const Outcome o = callObjective(f);
    if (o != Outcome::Ok) return o;
    f = inward(f);
    last_ = x;
    lastValid_ = true;
    return Outcome::Ok;
}

// Without a gradient callback this costs n + 1 objective calls: one at x and one forward
// difference per parameter. With one, the objective is called separately unless the gradient
// callback also gives it.
Outcome Evaluator::gradient(const Vec& x, double& f, Vec& g)
{
    gradientFailed_ = false;
    if (!hasGradient()) {
        const Outcome o = objective(x, f);
        if (o != Outcome::Ok) return o;
        return differenceGradient(x, f, g, false);
    }
    place(x);
    lastValid_ = false;
    if (!h_->options.gradientGivesObjective) {
        const Outcome o = callObjective(f);
        if (o != Outcome::Ok) return o;
    }
    bool haveObjective = false;
    const Outcome o = callGradient(f, g, haveObjective);
    // The objective has already succeeded separately here, so the failure belongs to the gradient
    // alone. When one callback gives both, the two cannot be told apart and the flag stays false.
    if (o == Outcome::Failed && !haveObjective) gradientFailed_ = true;
    if (o != Outcome::Ok) return o;
    f = inward(f);
    if (maximize_) g = -g;
    last_ = x;
    lastValid_ = true;
    return Outcome::Ok;
}

// The unnamed gradient argument is not used, and central matters only when the Hessian is
// differenced. The callback path leaves last_ and lastValid_ as they were.
Outcome Evaluator::hessian(const Vec& x, const Vec&, Mat& H, bool central)
{
    if (!hasHessian()) return differenceHessian(x, H, central);
    place(x);
    h_->progress.hessianCalls += 1;
    const Outcome o = classify(h_->callbacks.computeHessian(&h_->head));
    if (o != Outcome::Ok) return o;
    H = loadPacked(h_->matrix.packed, n_);
    if (!H.allFinite()) return Outcome::Failed;
    if (maximize_) H = -H;
    return Outcome::Ok;
}

// Takes objective, gradient and Hessian from a single computeHessian call, so that callback must
// exist and fill all three records. It counts as one function call and one Hessian call, but not
// as a gradient call.
Outcome Evaluator::derivativesAt(const Vec& x, double& f, Vec& g, Mat& H)
{
    gradientFailed_ = false;
    place(x);
    lastValid_ = false;
    h_->progress.functionCalls += 1;
    h_->progress.hessianCalls += 1;
    const Outcome o = classify(h_->callbacks.computeHessian(&h_->head));
    if (o != Outcome::Ok) return o;
    f = h_->evaluation.objective;
    g = Eigen::Map<const Vec>(h_->evaluation.gradient, n_);
    H = loadPacked(h_->matrix.packed, n_);
    if (!usable(f) || !g.allFinite() || !H.allFinite()) return Outcome::Failed;
    f = inward(f);
    if (maximize_) {
        g = -g;
        H = -H;
    }
    last_ = x;
    lastValid_ = true;
    return Outcome::Ok;
}

double Evaluator::step(int i, double x, double base) const
{
    const double given = h_->derivatives.step;
    // A valid step from the program replaces the base of every formula, central and second
    // differences included. With 1e-4 given and a typical size of 1, x = 50 moves by 5e-3 and x =
    // 0.01 by 1e-4.
    const double relative = !engIsMissing(given) && std::isfinite(given) && given > 0 ? given : base;
    return relative * std::max(std::fabs(x), typical_[i]);
}

// The step for coordinate i, turned inward where x + step would leave the bounds.
static double inwardStep(const HostOptimizer* h, int i, double x, double step)
{
    const OptimizerOptions& o = h->options;
    if (!o.useBounds) return step;
    const double upper = o.upperBounds && !engIsMissing(o.upperBounds[i]) ? o.upperBounds[i] : LARGEST;
    const double lower = o.lowerBounds && !engIsMissing(o.lowerBounds[i]) ? o.lowerBounds[i] : LOWEST;
    // The step turns only if the other side has room; otherwise it keeps its sign. With an upper
    // bound of 1, x = 1 and a step of 0.01, the result is -0.01 when the lower bound is at most
    // 0.99.
    if (x + step > upper && x - step >= lower) return -step;
    return step;
}

// Whether v lies within parameter i's bounds (always without bounds).
static bool insideBounds(const HostOptimizer* h, int i, double v)
{
    const OptimizerOptions& o = h->options;
    if (!o.useBounds) return true;
    const double upper = o.upperBounds && !engIsMissing(o.upperBounds[i]) ? o.upperBounds[i] : LARGEST;
    const double lower = o.lowerBounds && !engIsMissing(o.lowerBounds[i]) ? o.lowerBounds[i] : LOWEST;
    return v >= lower && v <= upper;
}

// Differences the gradient along parameter j to get column j of the Hessian. y must equal x on
// entry and does so again on return, even after a failure. g0 is the gradient at x, read only for
// forward differences; column means something only when the outcome is Ok.
Outcome Evaluator::gradientColumn(Vec& y, const Vec& x, const Vec& g0, int j, bool central, Vec& column)
{
    const double h = inwardStep(h_, j, x[j], step(j, x[j], central ? CENTRAL_STEP : FORWARD_STEP));
    double f = 0;
    Vec plus(n_);
    y[j] = x[j] + h;
    Outcome o = gradient(y, f, plus);
    if (o == Outcome::Ok && central) {
        Vec minus(n_);
        y[j] = x[j] - h;
        o = gradient(y, f, minus);
        column = (plus - minus) / (2 * h);
    } else {
        column = (plus - g0) / h;
    }
    y[j] = x[j];
    return o;
}

Outcome Evaluator::secondDifference(Vec& y, const Vec& x, double f, int i, double& curvature)
{
    const double h = step(i, x[i], SECOND_STEP);
    double near = 0, far = 0;
    Outcome o = Outcome::Ok;
    if (insideBounds(h_, i, x[i] - h) && insideBounds(h_, i, x[i] + h)) {
        y[i] = x[i] + h;
        o = objective(y, near);
        y[i] = x[i] - h;
        if (o == Outcome::Ok) o = objective(y, far);
        // For f = x^2 at x = 1 with h = 0.1: (1.21 - 2 + 0.81) / 0.01 = 2.
        curvature = (near - 2 * f + far) / (h * h);
    } else {
        // At a bound: f(x), f(x + s) and f(x + 2s) on the side that stays inside.
        const double s = insideBounds(h_, i, x[i] + 2 * h) ? h : -h;
        y[i] = x[i] + s;
        o = objective(y, near);
        y[i] = x[i] + 2 * s;
        if (o == Outcome::Ok) o = objective(y, far);
        // The middle point takes the weight -2 here, so near and f swap roles. For the same x^2
        // with s = 0.1: (1.44 - 2.42 + 1) / 0.01 = 2.
        curvature = (far - 2 * near + f) / (s * s);
    }
    y[i] = x[i];
    return o;
}

// Replaces the borrowed size of each parameter that has none of its own by one derived from the
// curvature at x. The step depends on the size and the size on the curvature measured with that
// step, so the two are iterated. f and g must be the values at x.
Outcome Evaluator::settleSizes(const Vec& x, double f, const Vec& g)
{
    const std::vector<bool> without = withoutOwnSize(x);
    if (std::find(without.begin(), without.end(), true) == without.end()) return Outcome::Ok;
    // A gradient of another length, such as an empty one, makes the probes fall back on second
    // differences of the objective.
    const bool byGradient = hasGradient() && g.size() == n_;
    Vec y = x, column(n_);
    for (int i = 0; i < n_; ++i) {
        if (!without[static_cast<size_t>(i)]) continue;
        const double fallback = typical_[i];
        typical_[i] = 1.0;
        bool sized = false;
        for (int round = 0; round < SIZE_ROUNDS; ++round) {
            double curvature = 0;
            Outcome o = Outcome::Ok;
            if (byGradient) {
                o = gradientColumn(y, x, g, i, false, column);
                curvature = column[i];
            } else {
                o = secondDifference(y, x, f, i, curvature);
            }
            if (o == Outcome::Stop) return o;
            const double size = o == Outcome::Ok ? sizeFromCurvature(curvature) : 0;
            // A failed evaluation ends the rounds like a curvature that gives no size; a size
            // found in an earlier round is still considered below.
            if (size == 0) break;
            const double before = typical_[i];
            typical_[i] = size;
            sized = true;
            // Stops once neither of two successive sizes exceeds the other by more than the
            // factor. Were it 2, sizes 3 and 5 would agree, but 3 and 7 would not.
            if (size <= SIZE_AGREEMENT * before && before <= SIZE_AGREEMENT * size) break;
        }
        // A curvature too small to give a size below the borrowed one (a mixing logit where
        // the components start alike) tells nothing: the borrowed size stays.
        if (!sized || !(typical_[i] < fallback)) typical_[i] = fallback;
    }
    // The probes left the parameter array at a trial point and the records with its values. The
    // return on Stop above skips this step.
    place(x);
    forget();
    return Outcome::Ok;
}

// f must be the objective at x in the sign objective() returns, since it is subtracted from such
// values; the gradient then needs no flip when maximizing. Central differences ignore f and cost
// 2n calls instead of n.
Outcome Evaluator::differenceGradient(const Vec& x, double f, Vec& g, bool central)
{
    g.resize(n_);
    Vec y = x;
    for (int i = 0; i < n_; ++i) {
        const double h = inwardStep(h_, i, x[i], step(i, x[i], central ? CENTRAL_STEP : FORWARD_STEP));
        double fPlus = 0;
        y[i] = x[i] + h;
        Outcome o = objective(y, fPlus);
        if (o != Outcome::Ok) return o;
        if (central) {
            double fMinus = 0;
            y[i] = x[i] - h;
            o = objective(y, fMinus);
            if (o != Outcome::Ok) return o;
            g[i] = (fPlus - fMinus) / (2 * h);
        } else {
            // Dividing by the signed step keeps the slope right when it was turned inward: for x^2
            // at 1 with h = -0.1, (0.81 - 1) / -0.1 = 1.9.
            g[i] = (fPlus - f) / h;
        }
        y[i] = x[i];
    }
    place(x);
    // The parameters are back at x, but the records still hold the last trial evaluation.
    lastValid_ = false;
    return Outcome::Ok;
}

// With a gradient callback this takes n + 1 gradient evaluations, or 2n if central. From the
// objective alone it takes 2n^2 + 1 away from bounds, 19 for n = 3. diagonalOnly shortens only the
// objective branch.
Outcome Evaluator::differenceHessian(const Vec& x, Mat& H, bool central, bool diagonalOnly)
{
    H.resize(n_, n_);
    H.setZero();
    Vec y = x;
    if (hasGradient()) {
        double f = 0;
        Vec g0(n_), column(n_);
        if (!central) {
            const Outcome o = gradient(x, f, g0);
            if (o != Outcome::Ok) return o;
        }
        for (int j = 0; j < n_; ++j) {
            const Outcome o = gradientColumn(y, x, g0, j, central, column);
            if (o != Outcome::Ok) return o;
            H.col(j) = column;
        }
    } else {
        // Second differences of the objective alone.
        double f0 = 0;
        Outcome o = objective(x, f0);
        if (o != Outcome::Ok) return o;
        Vec h(n_);
        std::vector<bool> inside(static_cast<size_t>(n_));
        for (int i = 0; i < n_; ++i) {
            h[i] = step(i, x[i], SECOND_STEP);
            inside[static_cast<size_t>(i)] = insideBounds(h_, i, x[i] - h[i]) && insideBounds(h_, i, x[i] + h[i]);
        }
        for (int i = 0; i < n_; ++i) {
            if ((o = secondDifference(y, x, f0, i, H(i, i))) != Outcome::Ok) return o;
            for (int j = 0; j < i && !diagonalOnly; ++j) {
                if (inside[static_cast<size_t>(i)] && inside[static_cast<size_t>(j)]) {
                    double v[4];
                    // The sign pairs run ++, +-, -+, --, matching the weights +, -, -, + below.
                    // For f = xy at (1, 1) with both steps 0.1: (1.21 - 0.99 - 0.99 + 0.81) / 0.04
                    // = 1.
                    const double si[4] = {1, 1, -1, -1}, sj[4] = {1, -1, 1, -1};
                    for (int k = 0; k < 4; ++k) {
                        y[i] = x[i] + si[k] * h[i];
                        y[j] = x[j] + sj[k] * h[j];
                        if ((o = objective(y, v[k])) != Outcome::Ok) return o;
                    }
                    H(i, j) = (v[0] - v[1] - v[2] + v[3]) / (4 * h[i] * h[j]);
                } else {
                    // Beside a bound, forward on the sides that stay inside.
                    const double a = inwardStep(h_, i, x[i], h[i]), b = inwardStep(h_, j, x[j], h[j]);
                    double both = 0, alongI = 0, alongJ = 0;
                    y[i] = x[i] + a;
                    y[j] = x[j] + b;
                    if ((o = objective(y, both)) != Outcome::Ok) return o;
                    y[j] = x[j];
                    if ((o = objective(y, alongI)) != Outcome::Ok) return o;
                    y[i] = x[i];
                    y[j] = x[j] + b;
                    if ((o = objective(y, alongJ)) != Outcome::Ok) return o;
                    // Both steps carry their signs into the product. For f = xy at (1, 1) with a =
                    // -0.1 and b = 0.1: (0.99 - 0.9 - 1.1 + 1) / -0.01 = 1.
                    H(i, j) = (both - alongI - alongJ + f0) / (a * b);
                }
                y[i] = x[i];
                y[j] = x[j];
                H(j, i) = H(i, j);
            }
        }
    }
    // Differenced gradient columns agree across the diagonal only approximately, so the two halves
    // are averaged. eval() finishes the sum in a temporary before H, which it reads transposed, is
    // overwritten.
    H = 0.5 * (H + H.transpose()).eval();
    place(x);
    lastValid_ = false;
    return Outcome::Ok;
}

}  // namespace mh::opt
