// The Nelder-Mead simplex technique: objective values only. The simplex lives in
// the null space of the equality constraints (x = x0 + Z u), so every vertex keeps
// the equalities; a vertex that breaks a bound or an inequality counts as worse than
// every feasible one and is not evaluated, as is a vertex where the objective fails.
//
// Sizes: the first simplex steps each parameter by a tenth of its typical size.
//
// Criteria on the simplex: ABSCONV on the best value; ABSFCONV and FCONV on the
// spread of the values (FCONV relative to the objective's size, the larger of |f| at
// the best vertex and at the start); ABSXCONV and XCONV on the largest distance of a
// vertex from the best one (XCONV coordinate by coordinate, relative to the larger of
// |x_i| and the parameter's typical size).
//
// A point that meets a criterion other than ABSCONV is a solution only when the
// objective curves upward there: the Hessian by second differences of the objective
// (2r^2 evaluations on the r free directions) is checked as the derivative techniques
// check theirs, and from a saddle the simplex starts again at a lower point along the
// direction of negative curvature.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <utility>
#include <vector>

#include "minihost/optimizer/internal.h"

namespace mh::opt {
namespace {

constexpr double REFLECTION = 1.0, EXPANSION = 2.0, CONTRACTION = 0.5, SHRINK = 0.5;
constexpr double INITIAL_SIZE = 0.1;  // edge of the first simplex, relative to the typical sizes
constexpr int FEASIBLE_HALVINGS = 40;

class Simplex {
public:
    Simplex(HostOptimizer* h, Evaluator& eval, const ConstraintSet& set, const Vec& x0)
        : h_(h), eval_(eval), set_(set), x0_(x0), started_(std::chrono::steady_clock::now())
    {
        Mat E(0, x0.size());
        for (const Constraint& c : set.all()) {
            if (!c.equality) continue;
            E.conservativeResize(E.rows() + 1, Eigen::NoChange);
            E.row(E.rows() - 1) = c.a.transpose();
        }
        int rank = 0;
        Z_ = nullSpaceOf(E, static_cast<int>(x0.size()), rank);
    }

    int32_t go(Vec& x);

private:
    enum class Check { Minimum, Escaped, Stuck, Stop };
    // The simplex about u0 (value f0) with the first edges; false only when stopped.
    bool build(const Vec& u0, double f0);
    Check leaveSaddle();
    double objectiveScale() const;
    Vec point(const Vec& u) const { return x0_ + Z_ * u; }
    bool feasible(const Vec& y) const;
    // The value at u: INF when infeasible or failed; false only when stopped.
    bool value(const Vec& u, double& f);
    int32_t criterion(int iteration) const;
    void order();

    HostOptimizer* h_;
    Evaluator& eval_;
    const ConstraintSet& set_;
    Vec x0_;
    Mat Z_;
    std::vector<Vec> vertices_;
    std::vector<double> values_;
    std::chrono::steady_clock::time_point started_;
    double startObjective_ = 0;
    int escapes_ = 0;
};

double Simplex::objectiveScale() const
{
    const double size = std::max(std::fabs(values_.front()), std::fabs(startObjective_));
    return size > 0 ? size : 1.0;
}

bool Simplex::feasible(const Vec& y) const
{
    for (size_t k = 0; k < set_.all().size(); ++k)
        if (!set_.all()[k].equality && set_.slack(k, y) < 0) return false;
    return true;
}

bool Simplex::value(const Vec& u, double& f)
{
    f = INF;
    const Vec y = point(u);
    if (!feasible(y)) return true;
    double v = 0;
    const Outcome o = eval_.objective(y, v);
    if (o == Outcome::Stop) return false;
    if (o == Outcome::Ok) f = v;
    return true;
}

void Simplex::order()
{
    std::vector<size_t> index(vertices_.size());
    std::iota(index.begin(), index.end(), size_t{0});
    std::stable_sort(index.begin(), index.end(), [&](size_t a, size_t b) { return values_[a] < values_[b]; });
    std::vector<Vec> v;
    std::vector<double> f;
    for (size_t i : index) {
        v.push_back(vertices_[i]);
        f.push_back(values_[i]);
    }
    vertices_ = std::move(v);
    values_ = std::move(f);
}

int32_t Simplex::criterion(int iteration) const
{
    const OptimizerTermination& t = h_->termination;
    const double best = values_.front();
    if (best <= t.absConv) return OPTIM_RC_ABSCONV;
    const double spread = values_.back() - best;
    double size = 0;
    const Vec xBest = point(vertices_.front());
    for (const Vec& u : vertices_) size = std::max(size, (point(u) - xBest).cwiseAbs().maxCoeff());
    if (t.absFConv > 0 && spread <= t.absFConv) return OPTIM_RC_ABSFCONV;
    if (t.absXConv > 0 && size <= t.absXConv) return OPTIM_RC_ABSXCONV;
    if (spread <= t.fConv * objectiveScale()) return OPTIM_RC_FCONV;
    if (t.xConv > 0) {
        double relative = 0;
        for (const Vec& u : vertices_) {
            const Vec dx = point(u) - xBest;
            for (Eigen::Index i = 0; i < dx.size(); ++i)
                relative = std::max(relative, std::fabs(dx[i]) / std::max(std::fabs(xBest[i]), eval_.typical()[i]));
        }
        if (relative <= t.xConv) return OPTIM_RC_XCONV;
    }
    return 0;
}

bool Simplex::build(const Vec& u0, double f0)
{
    const Eigen::Index r = Z_.cols();
    vertices_.assign(1, u0);
    values_.assign(1, f0);
    for (Eigen::Index j = 0; j < r; ++j) {
        // Each first vertex steps along one direction by a tenth of the typical sizes it
        // moves, the other way or shorter where the first try leaves the feasible region.
        const Vec weights = Z_.col(j).cwiseAbs();
        const double edge = INITIAL_SIZE * weights.dot(eval_.typical()) / weights.sum();
        Vec u = u0;
        double length = edge;
        for (int k = 0; k < FEASIBLE_HALVINGS; ++k) {
            u[j] = u0[j] + length;
            if (feasible(point(u))) break;
            u[j] = u0[j] - length;
            if (feasible(point(u))) break;
            length *= 0.5;
        }
        double f = 0;
        if (!value(u, f)) return false;
        vertices_.push_back(u);
        values_.push_back(f);
    }
    order();
    return true;
}

// The second-order check at the best vertex; Escaped: the simplex was built again
// about a lower point.
Simplex::Check Simplex::leaveSaddle()
{
    const Vec xBest = point(vertices_.front());
    const double fBest = values_.front();
    Mat H;
    const Outcome o = eval_.differenceHessian(xBest, H, false);
    eval_.place(xBest);
    if (o == Outcome::Stop) return Check::Stop;
    if (o != Outcome::Ok || !H.allFinite()) return Check::Minimum;
    const NegativeCurvature negative = negativeCurvature(H, Z_, Vec(), SADDLE_THRESHOLD);
    if (!negative.found) return Check::Minimum;
    if (escapes_ == SADDLE_ESCAPES) return Check::Stuck;
    ++escapes_;
    const Vec du = Z_.transpose() * negative.direction;
    const double t0 = firstCurvatureStep(negative.curvature, objectiveScale());
    const double smallest = EPS * std::max(xBest.norm(), eval_.typical().norm());
    double bestT = 0, bestF = fBest, bestSign = 0;
    for (const double sign : {1.0, -1.0}) {
        // The longest step that keeps every inequality.
        double tMax = INF;
        for (size_t k = 0; k < set_.all().size(); ++k) {
            const Constraint& c = set_.all()[k];
            const double rate = sign * c.a.dot(negative.direction);
            if (!c.equality && rate < 0) tMax = std::min(tMax, std::max(set_.slack(k, xBest), 0.0) / -rate);
        }
        std::vector<std::pair<double, double>> tried;
        auto at = [&](double t, double& f) {
            const Outcome v = eval_.objective(xBest + sign * t * negative.direction, f);
            if (v == Outcome::Ok) tried.emplace_back(t, f);
            return v;
        };
        Outcome outcome = Outcome::Ok;
        const double t = descentAlong(at, fBest, 0.0, negative.curvature, t0, tMax, smallest, outcome);
        if (outcome == Outcome::Stop) return Check::Stop;
        for (const auto& [step, f] : tried) {
            if (t > 0 && step == t && f < bestF) {
                bestT = t;
                bestF = f;
                bestSign = sign;
            }
        }
    }
    if (bestT == 0) return Check::Stuck;
    return build(vertices_.front() + bestSign * bestT * du, bestF) ? Check::Escaped : Check::Stop;
}

int32_t Simplex::go(Vec& x)
{
    const Eigen::Index r = Z_.cols();
    double f0 = 0;
    const Outcome start = eval_.objective(x0_, f0);
    if (start == Outcome::Stop) return OPTIM_STOP;
    if (start != Outcome::Ok) return OPTIM_RC_BAD_START;
    if (r == 0) {
        recordActiveSet(h_, set_, x0_, nullptr, f0);
        return OPTIM_RC_ALL_ACTIVE;
    }
    startObjective_ = f0;
    if (!build(Vec::Zero(r), f0)) return OPTIM_STOP;
    const OptimizerTermination& t = h_->termination;
    int iteration = 0;
    int32_t postponed = 0;
    auto finish = [&](int32_t code) {
        x = point(vertices_.front());
        if (code != OPTIM_STOP && !eval_.lastAt(x)) {
            double f = 0;
            eval_.objective(x, f);
        }
        eval_.place(x);
        h_->progress.currentObjective = (h_->options.flags & OPTIM_OPT_MAXIMIZE) ? -values_.front() : values_.front();
        recordActiveSet(h_, set_, x, nullptr, values_.front());
        return code;
    };
    if (recordIteration(h_, eval_, point(vertices_.front()), 0, values_.front(), 0, 0, 0) == Outcome::Stop)
        return finish(OPTIM_STOP);
    for (;;) {
        const double bestBefore = values_.front();
        const Vec xBefore = point(vertices_.front());
        Vec centroid = Vec::Zero(r);
        for (size_t i = 0; i + 1 < vertices_.size(); ++i) centroid += vertices_[i];
        centroid /= static_cast<double>(r);
        const Vec& worst = vertices_.back();
        double fr = 0, fe = 0, fc = 0;
        const Vec reflected = centroid + REFLECTION * (centroid - worst);
        if (!value(reflected, fr)) return finish(OPTIM_STOP);
        if (fr < values_.front()) {
            const Vec expanded = centroid + EXPANSION * (reflected - centroid);
            if (!value(expanded, fe)) return finish(OPTIM_STOP);
            vertices_.back() = fe < fr ? expanded : reflected;
            values_.back() = std::min(fe, fr);
        } else if (fr < values_[values_.size() - 2]) {
            vertices_.back() = reflected;
            values_.back() = fr;
        } else {
            const bool outside = fr < values_.back();
            const Vec contracted = outside ? Vec(centroid + CONTRACTION * (reflected - centroid))
                                           : Vec(centroid + CONTRACTION * (worst - centroid));
            if (!value(contracted, fc)) return finish(OPTIM_STOP);
            if (fc < std::min(fr, values_.back())) {
                vertices_.back() = contracted;
                values_.back() = fc;
            } else {
                for (size_t i = 1; i < vertices_.size(); ++i) {
                    vertices_[i] = vertices_.front() + SHRINK * (vertices_[i] - vertices_.front());
                    if (!value(vertices_[i], values_[i])) return finish(OPTIM_STOP);
                }
            }
        }
        order();
        ++iteration;
        const Vec xBest = point(vertices_.front());
        if (recordIteration(h_, eval_, xBest, iteration, values_.front(), bestBefore - values_.front(), 0,
                            (xBest - xBefore).norm()) == Outcome::Stop)
            return finish(OPTIM_STOP);
        if (!std::isfinite(values_.back()) && !std::isfinite(values_.front())) return finish(OPTIM_RC_BAD_FUNC);
        if (const int32_t code = std::isfinite(values_.back()) ? criterion(iteration) : 0) {
            if (iteration >= t.iterationFloor) {
                if (code == OPTIM_RC_ABSCONV) return finish(code);
                const Check check = leaveSaddle();
                if (check == Check::Minimum) return finish(code);
                if (check == Check::Stuck) return finish(OPTIM_RC_NO_IMPROVE);
                if (check == Check::Stop) return finish(OPTIM_STOP);
                continue;
            }
            postponed = code;
        }
        if (const int32_t limit = limitReached(h_, iteration, eval_, started_)) {
            if (postponed != 0 && limit == OPTIM_RC_MAX_ITER && iteration < t.iterationFloor) {
                return finish(postponedConvergence(h_, postponed));
            }
            return finish(limit);
        }
    }
}

}  // namespace

int32_t runSimplex(HostOptimizer* h, Evaluator& eval, const ConstraintSet& set, Vec& x)
{
    Simplex simplex(h, eval, set, x);
    return simplex.go(x);
}

}  // namespace mh::opt
