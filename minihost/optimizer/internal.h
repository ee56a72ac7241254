// The optimizer service's inner pieces: the object behind an Optimizer, the
// evaluation of the program's callbacks at a point, the linear constraints with
// their working set, and the minimization techniques.
//
// Sign convention: inside, every technique minimizes. Under OPTIM_OPT_MAXIMIZE the
// objective, gradient and Hessian the callbacks give are negated on the way in; the
// records keep what the callbacks wrote.
#pragma once
#include <Eigen/Dense>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "host/optimizer.h"

namespace mh::opt {

using Vec = Eigen::VectorXd;
using Mat = Eigen::MatrixXd;

// The machine's constants, for every file of the optimizer.
inline constexpr double EPS = std::numeric_limits<double>::epsilon();
inline constexpr double INF = std::numeric_limits<double>::infinity();
inline constexpr double LOWEST = std::numeric_limits<double>::lowest();
inline constexpr double LARGEST = std::numeric_limits<double>::max();

// Everything one optimizer owns, in one zero-filled block of its pool.
struct HostOptimizer {
    Optimizer head;  // first: the program sees an Optimizer
    OptimizerCallbackOps callbacks;
    OptimizerOptions options;
    OptimizerDerivativeSettings derivatives;
    OptimizerEvaluation evaluation;
    OptimizerStatus status;
    OptimizerTermination termination;
    OptimizerProgress progress;
    OptimizerMatrix matrix;
    int32_t technique;   // what head.techniqueInUse points to
    int32_t prepared;    // parameter count of the latest prepare, -1 before one
    int32_t rows;        // constraint rows of the latest prepare
    Pool* pool;          // holds this block
    Pool* arrays;        // holds the prepared arrays; replaced by every prepare
};

HostOptimizer* self(Optimizer* optimizer);

// Packed lower triangle, row by row.
inline int64_t packedIndex(int64_t i, int64_t j) { return i >= j ? i * (i + 1) / 2 + j : j * (j + 1) / 2 + i; }
void storePacked(const Mat& m, double* packed);
Mat loadPacked(const double* packed, int n);

// ---------------------------------------------------------------------------
// The problem's own sizes and the second-order test (scaling.cpp).

enum class Outcome { Ok, Failed, Stop };

// An eigenvalue of the curvature-scaled reduced Hessian below -SADDLE_THRESHOLD times
// the largest magnitude marks a saddle. Rounding in an analytic Hessian, and the error
// of one by differences, stay far below it.
constexpr double SADDLE_THRESHOLD = 1e-6;
// The first step along a direction of negative curvature lowers the quadratic model by
// this fraction of the objective's size; the search halves and doubles it from there.
constexpr double SADDLE_FIRST_DECREASE = 1e-3;
constexpr int SADDLE_ESCAPES = 10;  // per run
constexpr double CURVATURE_ARMIJO = 1e-4;
constexpr int CURVATURE_DOUBLINGS = 40;

// A magnitude at or below SIZE_FLOOR times the point's largest is no size of its own.
constexpr double SIZE_FLOOR = 1e-12;
// Rounds of Evaluator::settleSizes: the difference redone at the size the last one gave,
// until two sizes agree within SIZE_AGREEMENT.
constexpr int SIZE_ROUNDS = 6;
constexpr double SIZE_AGREEMENT = 2.0;
// Which parameters of x have no size of their own (0, or a rounding error beside the largest).
std::vector<bool> withoutOwnSize(const Vec& x);
// |x_i|, or where x_i has no size of its own the point's largest magnitude (1 when all
// are 0): a fallback kept only where the parameter's own curvature gives no smaller size
// (Evaluator::settleSizes and curvatureSizes replace it wherever it does).
Vec typicalSizes(const Vec& x);
// 1/sqrt|curvature|: the change of a parameter that moves the quadratic model along it
// alone by half a unit of the objective; 0 where the curvature is 0 or not finite.
double sizeFromCurvature(double curvature);
// `typical` with each parameter that has no size of its own in x given
// sizeFromCurvature(H_ii) where that diagonal is usable and gives a smaller size.
Vec curvatureSizes(const Vec& x, const Vec& typical, const Mat& H);
// d_i = 1/sqrt|M_ii| (the largest diagonal's size where M_ii is 0); all ones for a
// matrix with no usable diagonal.
Vec curvatureScaling(const Mat& M);
// M with the eigenvalues of its curvature-scaled form replaced by max(|lambda|,
// 1e-8 max|lambda|), scaled back.
Mat positiveDefinite(const Mat& M);

// The reduced Hessian M = Z'HZ scaled by the metric W (L^-1 M L^-T with LL' = Z'W^2Z), or
// by its own diagonal when `metric` is empty or gives no factor, with its
// eigen-decomposition: made once for the saddle test and the Newton step of |H| beside it.
// `ok` false when Z or H is empty or the decomposition failed.
struct ScaledReduction {
    Mat L;
    Eigen::SelfAdjointEigenSolver<Mat> eigen;
    bool ok = false;
    Vec back(const Vec& q) const { return L.transpose().triangularView<Eigen::Upper>().solve(q); }
};
ScaledReduction scaledReduction(const Mat& H, const Mat& Z, const Vec& metric);

struct NegativeCurvature {
    bool found = false;
    Vec direction;         // unit length, in the parameters' space
    double curvature = 0;  // direction' H direction (< 0)
};
// The direction of most negative curvature of H on the columns of Z, judged on Z'HZ
// scaled by the metric W (the parameters' scale factors: Z'HZ in the units where the
// metric on the null space is the identity), or by its own diagonal when `metric` is
// empty, against `threshold` times the larger of the largest eigenvalue magnitude and
// `reference` (1 where the metric is the start's curvature, whose scaled form has a unit
// diagonal: near a flat ridge, where every curvature has fallen to rounding beside the
// start's, no eigenvalue is clearly negative).
NegativeCurvature negativeCurvature(const Mat& H, const Mat& Z, const Vec& metric, double threshold,
                                    double reference = 0);
// The same on the reduction of H already made (scaledReduction(H, Z, metric)).
NegativeCurvature negativeCurvature(const ScaledReduction& reduction, const Mat& H, const Mat& Z, double threshold,
                                    double reference = 0);
// The Newton step of |H| on the columns of Z, Z L^-T |S|^+ L^-1 Z'(-g) with S the reduced
// Hessian scaled as scaledReduction scales it and |S|^+ its eigenvalues replaced by their
// magnitudes, inverted where they exceed `threshold` times the largest magnitude (the
// directions the Hessian does not tell from flat are left out); `decrement` is -g'step, the
// objective's decrease along it by a quadratic model of curvature |H|. `indefinite` when S
// has a negative eigenvalue beyond that threshold (one of rounding's size is flat, not
// negative). A step of size 0 when nothing could be had.
struct AbsoluteNewton {
    bool indefinite = false;
    Vec step;
    double decrement = 0;
};
// `reduction` is scaledReduction(H, Z, metric).
AbsoluteNewton absoluteNewton(const ScaledReduction& reduction, const Mat& Z, const Vec& g, double threshold);
// The step length t in (0, tMax] that lowers the objective along a direction of slope
// `slope` and curvature `curvature` < 0 by at least CURVATURE_ARMIJO times the
// second-order model: from t0 halved until a trial gives that much (not below
// `smallest`, nor, where the slope is positive, below slope / -curvature, half the step
// past which the model falls), then doubled while the objective keeps falling. 0 when
// none does;
// `value` gives the objective at t (Stop ends the search, reported in `outcome`).
double descentAlong(const std::function<Outcome(double t, double& f)>& value, double f0, double slope,
                    double curvature, double t0, double tMax, double smallest, Outcome& outcome);
// The step along a direction of curvature `curvature` < 0 at which the quadratic model
// falls by SADDLE_FIRST_DECREASE times the objective's size.
double firstCurvatureStep(double curvature, double objectiveScale);

// ---------------------------------------------------------------------------
// Evaluations at a point, through the callbacks.

class Evaluator {
public:
    explicit Evaluator(HostOptimizer* h);

    int size() const { return n_; }
    bool hasGradient() const { return h_->callbacks.computeGradient != nullptr; }
    bool hasHessian() const { return h_->callbacks.computeHessian != nullptr; }

    // Objective alone; f is the minimized value.
    Outcome objective(const Vec& x, double& f);
    // Objective and gradient, by the gradient callback or by forward differences.
    Outcome gradient(const Vec& x, double& f, Vec& g);
    // Hessian by the callback, else by differences (central when `central`).
    Outcome hessian(const Vec& x, const Vec& g, Mat& H, bool central);
    // Whether one Hessian callback gives the objective and the gradient too: the program
    // says that its derivative callbacks store what lies below them (gradientGivesObjective).
    bool hessianGivesGradient() const { return hasHessian() && hasGradient() && h_->options.gradientGivesObjective; }
    // Objective, gradient and Hessian from one Hessian callback (hessianGivesGradient):
    // one evaluation where a gradient and a Hessian would take two.
    Outcome derivativesAt(const Vec& x, double& f, Vec& g, Mat& H);
    // Differences for the two operations and the matrix requests. Without a gradient
    // callback the Hessian is had from second differences of the objective, 2n^2
    // evaluations (2n for the diagonal alone, the rest of H then 0); beside a bound they
    // are one-sided, on the inside.
    Outcome differenceGradient(const Vec& x, double f, Vec& g, bool central);
    Outcome differenceHessian(const Vec& x, Mat& H, bool central, bool diagonalOnly = false);
    // The parameters' typical sizes (typicalSizes of the point the evaluator was made at).
    const Vec& typical() const { return typical_; }
    void setTypical(const Vec& sizes) { typical_ = sizes; }
    // Gives each parameter without a size of its own at x (value f, gradient g, empty to
    // use the objective alone) the size its own curvature sets, sizeFromCurvature(H_ii),
    // with H_ii a difference along that parameter alone (of the gradient, or a second
    // difference of the objective) at the step its size so far sets (1 at first), redone
    // at the new size until two agree (SIZE_ROUNDS at most). A parameter whose curvature
    // cannot be had, or gives no size below the one it has, keeps it. Only a stop is
    // passed on.
    Outcome settleSizes(const Vec& x, double f, const Vec& g);

    // Puts x into the program's parameter vector.
    void place(const Vec& x);
    // True when the latest callback ran at exactly x.
    bool lastAt(const Vec& x) const { return lastValid_ && last_ == x; }
    // The records no longer hold the latest objective and gradient evaluation (a
    // Hessian callback wrote them since).
    void forget() { lastValid_ = false; }
    // Functions calls so far (objective values asked for).
    int64_t functionCalls() const { return h_->progress.functionCalls; }
    bool gradientFailed() const { return gradientFailed_; }

private:
    // The difference step of parameter i at x: the relative step times max(|x|, typical_i).
    double step(int i, double x, double base) const;
    // Column j of the Hessian by differences of the gradient (g0 the gradient at x, unused
    // when `central`), the step turned inward at a bound. y holds x, and is given back so.
    Outcome gradientColumn(Vec& y, const Vec& x, const Vec& g0, int j, bool central, Vec& column);
    // The second difference of the objective along parameter i alone at x (value f):
    // central, or where x - h or x + h leaves the bounds, one-sided from f(x), f(x + s)
    // and f(x + 2s) on the side that stays inside. y holds x, and is given back so.
    Outcome secondDifference(Vec& y, const Vec& x, double f, int i, double& curvature);
    Outcome callObjective(double& f);
    Outcome callGradient(double& f, Vec& g, bool& haveObjective);
    static Outcome classify(int32_t result);
    double inward(double f) const { return maximize_ ? -f : f; }

    HostOptimizer* h_;
    int n_;
    bool maximize_;
    Vec last_;
    Vec typical_;
    bool lastValid_ = false;
    bool gradientFailed_ = false;
};

// ---------------------------------------------------------------------------
// Linear constraints: bounds and the program's rows, all as a'x >= b or a'x = b.

struct Constraint {
    Vec a;
    double b = 0;
    bool equality = false;
    int row = -1;  // the program's row, -1 for a bound
};

class ConstraintSet {
public:
    // Gathers bounds and rows; false when a row could not be had.
    bool gather(HostOptimizer* h, int n);
    const std::vector<Constraint>& all() const { return list_; }
    bool empty() const { return list_.empty(); }

    // Infeasible bounds or contradicting equalities: OPTIM_RC_INFEASIBLE; no feasible
    // point reached from x: OPTIM_RC_INFEASIBLE_START; else 0 with x feasible.
    int32_t makeFeasible(Vec& x) const;
    double slack(size_t k, const Vec& x) const { return list_[k].a.dot(x) - list_[k].b; }
    bool active(size_t k, const Vec& x) const;
    double tolerance(size_t k) const;

private:
    std::vector<Constraint> list_;
};

// The constraints treated as equalities at the current iterate.
class WorkingSet {
public:
    WorkingSet(const ConstraintSet& set, int n) : set_(set), n_(n) {}

    // Equalities and the constraints active at x, as long as they are independent.
    void start(const Vec& x);
    bool add(size_t k);  // false when dependent on the set
    void drop(size_t position);
    const std::vector<size_t>& members() const { return members_; }
    bool contains(size_t k) const;
    // Orthonormal basis of the null space of the set's rows (n x (n - m)).
    const Mat& nullSpace() const { return Z_; }
    // Multipliers lambda with A'lambda = g, one per member.
    Vec multipliers(const Vec& g) const;
    // Largest step along d before an inequality outside the set is crossed; the
    // blocking constraint or -1.
    double maxStep(const Vec& x, const Vec& d, long& blocking) const;

private:
    void rebuild();
    const ConstraintSet& set_;
    int n_;
    std::vector<size_t> members_;
    Mat Z_;
};

// Null space of the rows of A (m x n) by a rank-revealing QR; rank into `rank`.
Mat nullSpaceOf(const Mat& A, int n, int& rank);
// Z (Z'HZ)^+ Z', with Z'HZ scaled to a unit diagonal and the eigenvalues of the scaled
// matrix at or below tol·max|lambda| left out.
Mat projectedInverse(const Mat& H, const Mat& Z, double tol, int& rank, bool& singular);

// ---------------------------------------------------------------------------
// A run of `optimize`.


// The derivative techniques' run; *stalled tells whether it ended without improvement at
// a point where its gradient had not vanished (not at a saddle it could not leave).
int32_t runDerivativeTechnique(HostOptimizer* h, Evaluator& eval, const ConstraintSet& set, Vec& x, bool* stalled);
int32_t runSimplex(HostOptimizer* h, Evaluator& eval, const ConstraintSet& set, Vec& x);

// Shared by both runs: records one iteration (history, progress, the current
// objective) and calls afterIteration; Stop when the program asks to stop.
// x is placed in the parameter vector first; f is the minimized value.
Outcome recordIteration(HostOptimizer* h, Evaluator& eval, const Vec& x, int iteration, double f, double change,
                        double maxGradient, double step);
// The limit a run has reached after `iteration` iterations: 0, or OPTIM_RC_MAX_ITER
// or OPTIM_RC_MAX_TIME.
// The code of a criterion that was met before the iteration floor when no further
// progress is made: 100 + k for the criteria 1-8, with the floor recorded as the
// iterations k required; a criterion without such a slot (GCONV2) is returned as met.
int32_t postponedConvergence(HostOptimizer* h, int32_t criterion);

int32_t limitReached(const HostOptimizer* h, int iteration, const Evaluator& eval,
                     std::chrono::steady_clock::time_point started);
// Writes the active-set counts of x into the status record; with the gradient g
// (of the minimized objective, value f) also whether a multiplier is significant.
void recordActiveSet(HostOptimizer* h, const ConstraintSet& set, const Vec& x, const Vec* g, double f);

}  // namespace mh::opt
