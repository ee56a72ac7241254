// The Nelder-Mead simplex technique: objective values only. The simplex lives in
// the null space of the equality constraints (x = x0 + Z u), so every vertex keeps
// the equalities; a vertex that breaks a bound or an inequality counts as worse than
// every feasible one and is not evaluated, as is a vertex where the objective fails.
//
// Criteria on the simplex: ABSCONV on the best value; ABSFCONV and FCONV on the
// spread of the values (FCONV relative to max(|f|, 1)); ABSXCONV and XCONV on the
// largest distance of a vertex from the best one (XCONV relative to max(|x|, 1)).
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "minihost/optimizer_internal.h"

namespace mh::opt {
namespace {

// Minimizes the objective by moving a simplex of r + 1 vertices, held in the coordinates u of the
// null space that the constructor computes. go() evaluates the start, builds the first simplex,
// then repeats reflection, expansion, contraction or shrink, records the iteration and tests the
// criteria and limits. vertices_ and values_ are parallel arrays: order() sorts both together, and
// the rest reads front() as the best and back() as the worst, so it must run after the vertices
// change and before the next read. Once the simplex exists, each exit goes through finish(), which
// writes the best point back.
constexpr double INF = std::numeric_limits<double>::infinity();
// With the centroid at 1 and the worst vertex at 0, the reflected point is 2, the expanded one 3,
// and the contracted ones 1.5 (outside) and 0.5 (inside).
constexpr double REFLECTION = 1.0, EXPANSION = 2.0, CONTRACTION = 0.5, SHRINK = 0.5;
constexpr double INITIAL_SIZE = 0.1;  // edge of the first simplex, relative to max(|x|, 1)
constexpr int FEASIBLE_HALVINGS = 40;

class Simplex {
public:
    Simplex(HostOptimizer* h, Evaluator& eval, const ConstraintSet& set, const Vec& x0)
        : h_(h), eval_(eval), set_(set), x0_(x0), started_(std::chrono::steady_clock::now())
    {
        // Zero rows but the full column count, so that rows can be appended with NoChange and a
        // set without equalities still hands nullSpaceOf a matrix of the right width.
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
};

bool Simplex::feasible(const Vec& y) const
{
    // Equalities are skipped because a move along Z_ keeps them; testing them would reject points
    // over rounding. A slack of exactly 0 is feasible.
    for (size_t k = 0; k < set_.all().size(); ++k)
        if (!set_.all()[k].equality && set_.slack(k, y) < 0) return false;
    return true;
}

bool Simplex::value(const Vec& u, double& f)
{
    // Set first, so that the infeasible and the failed exits both leave INF, which loses each
    // comparison with a finite value and sorts to the back.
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
    // Stable, so on equal values the vertex already in front stays the best one instead of being
    // displaced by a newcomer.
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
    // Needs sorted vertices. The first criterion met gives the code, so the order of the tests
    // decides which one is reported when several hold.
    const OptimizerTermination& t = h_->termination;
    const double best = values_.front();
    if (best <= t.absConv) return OPTIM_RC_ABSCONV;
    const double spread = values_.back() - best;
    double size = 0;
    const Vec xBest = point(vertices_.front());
    for (const Vec& u : vertices_) size = std::max(size, (point(u) - xBest).cwiseAbs().maxCoeff());
    if (t.absFConv > 0 && spread <= t.absFConv) return OPTIM_RC_ABSFCONV;
    if (t.absXConv > 0 && size <= t.absXConv) return OPTIM_RC_ABSXCONV;
    // Has no test for a positive tolerance: with fConv at 0, a spread of exactly 0 still
    // converges. With a best value of 250 and fConv 1e-6 the allowed spread is 2.5e-4; with 0.01
    // it is 1e-6.
    if (spread <= t.fConv * std::max(std::fabs(best), 1.0)) return OPTIM_RC_FCONV;
    if (t.xConv > 0 && size <= t.xConv * std::max(xBest.cwiseAbs().maxCoeff(), 1.0)) return OPTIM_RC_XCONV;
    return 0;
}

int32_t Simplex::go(Vec& x)
{
    const Eigen::Index r = Z_.cols();
    double f0 = 0;
    const Outcome start = eval_.objective(x0_, f0);
    if (start == Outcome::Stop) return OPTIM_STOP;
    if (start != Outcome::Ok) return OPTIM_RC_BAD_START;
    // The equalities leave no direction to move in. Returning here also keeps the centroid below
    // from being divided by r = 0.
    if (r == 0) {
        recordActiveSet(h_, set_, x0_, nullptr, f0);
        return OPTIM_RC_ALL_ACTIVE;
    }
    vertices_.assign(1, Vec::Zero(r));
    values_.assign(1, f0);
    const double edge = INITIAL_SIZE * std::max(x0_.cwiseAbs().maxCoeff(), 1.0);
    for (Eigen::Index j = 0; j < r; ++j) {
        // Each first vertex steps along one direction, the other way or shorter where
        // the first try leaves the feasible region.
        Vec u = Vec::Zero(r);
        double length = edge;
        // Tries +edge, -edge, +edge/2, -edge/2 and so on. If no length is feasible, u keeps the
        // last one tried and enters with the value INF, so the simplex still gets its r + 1
        // vertices.
        for (int k = 0; k < FEASIBLE_HALVINGS; ++k) {
            u[j] = length;
            if (feasible(point(u))) break;
            u[j] = -length;
            if (feasible(point(u))) break;
            length *= 0.5;
        }
        double f = 0;
        if (!value(u, f)) return OPTIM_STOP;
        vertices_.push_back(u);
        values_.push_back(f);
    }
    order();
    const OptimizerTermination& t = h_->termination;
    int iteration = 0;
    int32_t postponed = 0;
    auto finish = [&](int32_t code) {
        x = point(vertices_.front());
        // The last evaluation is often a rejected trial, so the best point is evaluated again to
        // make it the evaluator's latest. After a stop no further evaluation is made.
        if (code != OPTIM_STOP && !eval_.lastAt(x)) {
            double f = 0;
            eval_.objective(x, f);
        }
        eval_.place(x);
        // The search always minimizes, so the sign is turned back when the caller asked for a
        // maximum.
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
        // The last vertex, the worst, is left out, which leaves r vertices to average.
        for (size_t i = 0; i + 1 < vertices_.size(); ++i) centroid += vertices_[i];
        centroid /= static_cast<double>(r);
        // A reference into vertices_, so it changes as soon as vertices_.back() is assigned; the
        // trial points must be computed before that.
        const Vec& worst = vertices_.back();
        double fr = 0, fe = 0, fc = 0;
        const Vec reflected = centroid + REFLECTION * (centroid - worst);
        if (!value(reflected, fr)) return finish(OPTIM_STOP);
        if (fr < values_.front()) {
            const Vec expanded = centroid + EXPANSION * (reflected - centroid);
            if (!value(expanded, fe)) return finish(OPTIM_STOP);
            // An infeasible expansion has fe = INF, and the reflected point is kept.
            vertices_.back() = fe < fr ? expanded : reflected;
            values_.back() = std::min(fe, fr);
        } else if (fr < values_[values_.size() - 2]) {
            // Being better than the second worst, the new point cannot be the worst of the next
            // simplex. With r = 1 the second worst is the best itself, so this branch is not
            // reached.
            vertices_.back() = reflected;
            values_.back() = fr;
        } else {
            // For sorted values 1, 4, 9, a reflected value of 6 contracts towards the reflected
            // point, and 12 contracts towards the worst vertex.
            const bool outside = fr < values_.back();
            const Vec contracted = outside ? Vec(centroid + CONTRACTION * (reflected - centroid))
                                           : Vec(centroid + CONTRACTION * (worst - centroid));
            if (!value(contracted, fc)) return finish(OPTIM_STOP);
            if (fc < std::min(fr, values_.back())) {
                vertices_.back() = contracted;
                values_.back() = fc;
            } else {
                // Starts at 1: the best vertex stays in place with its value, so a stop halfway
                // through still leaves a matching pair in front for finish().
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
        // An INF worst value would make the spread infinite, so the criteria wait until the whole
        // simplex has finite values.
        if (const int32_t code = std::isfinite(values_.back()) ? criterion(iteration) : 0) {
            if (iteration >= t.iterationFloor) return finish(code);
            postponed = code;
        }
        if (const int32_t limit = limitReached(h_, iteration, eval_, started_)) {
            // A criterion met before the iteration floor is remembered and not cleared later; it
            // is used when the iteration limit ends the run below that floor.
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
    // The simplex copies x as its origin, so go() can overwrite x. If the first evaluation stops
    // or fails, x keeps the start.
    Simplex simplex(h, eval, set, x);
    return simplex.go(x);
}

}  // namespace mh::opt
