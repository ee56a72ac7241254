// The derivative techniques' run of `optimize` (run.cpp describes it), shared
// by the files that hold its parts: the models, steps and loop (run.cpp), and
// the second-order check where a criterion is met (final_check.cpp).
#pragma once
#include <chrono>
#include <cmath>
#include <limits>

#include "minihost/optimizer/internal.h"

namespace mh::opt::derivative {

inline constexpr double ARMIJO = CURVATURE_ARMIJO;  // sufficient decrease of the line search and the trust region
inline constexpr double WOLFE_QUASI_NEWTON = 0.9;
inline constexpr double WOLFE_CONJUGATE = 0.1;
inline constexpr int LINE_SEARCH_STEPS = 40;
inline constexpr int TRUST_REGION_TRIES = 60;
inline constexpr double MAX_EXTRAPOLATION = 1e10;
inline constexpr double CONJUGATE_FIRST_DECREASE = 1e-3;
// The first step moves no parameter further than where the quadratic model along it
// alone, with the start's curvature, would change by this fraction of the objective's
// size: |W_i p_i| <= sqrt(2 STEP_FRACTION |f|).
inline constexpr double STEP_FRACTION = 0.01;
// A parameter whose sqrt|H_ii| exceeds this multiple of its entry in the start's metric
// is measured by its own curvature (Run::followCurvature).
inline constexpr double METRIC_GROWTH = 100.0;

inline bool isNewtonFamily(int32_t t) { return t == TECH_NEWRAP || t == TECH_NRRIDG || t == TECH_TRUREG; }
inline bool isQuasiNewton(int32_t t) { return t == TECH_DQUANEW || t == TECH_DBLDOG; }

// One accepted point.
struct Point {
    Vec x;
    double f = 0;
    Vec g;
    Mat H;  // the Hessian at x when its evaluation gave it, else empty
};

enum class StepStatus { Accepted, NoProgress, Stop };

// A reduced model and gradient in the run's metric, with the map back to steps.
struct ScaledModel {
    Mat L;      // Z'W^2Z = LL'
    Mat model;  // L^-1 M L^-T
    Vec g;      // L^-1 Z'g
    Vec back(const Vec& q) const;  // L^-T q
};

// What the second-order check at a converged point found.
enum class Curvature { Minimum, Escaped, Stuck, Stop };

struct StepResult {
    StepStatus status = StepStatus::NoProgress;
    Point next;
    bool cut = false;  // the step ended on the blocking constraint
};

class Run {
public:
    Run(HostOptimizer* h, Evaluator& eval, const ConstraintSet& set, Vec& x)
        : h_(h), eval_(eval), set_(set), x_(x), working_(set, static_cast<int>(x.size())),
          technique_(h->technique), started_(std::chrono::steady_clock::now())
    {
    }

    int32_t go();
    // Whether the run ended without improvement where its gradient had not vanished.
    bool stalled() const { return stalled_; }

private:
    int32_t finish(int32_t code);
    Outcome evaluateAt(const Vec& y, double& f, Vec& g);
    Outcome refreshHessian();
    Outcome startModel();
    double objectiveScale() const;
    Mat reducedMetric(const Mat& Z) const;
    Mat reducedModel(const Mat& Z) const;
    int32_t gradientCriterion(const Vec& projected, const Vec& gz, const Mat& model) const;
    int32_t stepCriterion(const Point& before, const Point& after) const;
    bool dropConstraint();
    void updateQuasiNewton(const Point& before, const Point& after);

    StepResult lineSearchStep(const Mat& Z, const Vec& gz, const Mat& model);
    StepResult trustRegionStep(const Mat& Z, const Vec& gz, const Mat& model);
    StepResult ridgeStep(const Mat& Z, const Vec& gz, const Mat& model);
    StepResult searchAlong(const Vec& d, double alpha0, double alphaMax, long blocking, double wolfe);
    Vec trustRegionSolution(const Mat& model, const Vec& gz, double radius) const;
    Vec doglegSolution(const Mat& model, const Vec& gz, double radius) const;
    // How a trial point is evaluated: objective, gradient and Hessian by one callback;
    // objective and gradient; or the objective alone, the rest only once the trial is
    // taken (completeTrial).
    enum class Trial { WithHessian, WithGradient, ObjectiveFirst };
    Trial trialKind(int attempt) const;
    StepResult tryPoint(const Vec& y, bool cut, Trial how);
    // The gradient (and Hessian, where one callback gives both) of a taken trial that
    // was evaluated by its objective alone.
    Outcome completeTrial(Point& p);
    Curvature leaveSaddle(int32_t code, StepResult& step);
    void renewMetric(const Mat& H);
    void followCurvature();
    bool newtonStepMeets(int32_t code, const AbsoluteNewton& newton) const;
    Curvature newtonStepCheck(const ScaledReduction& reduction, int32_t code, StepResult& step);
    StepResult descendAlong(const Vec& d, double curvature, double t0);
    double trustRegionStart(const Mat& model, const Vec& gz) const;
    double longestStep() const;
    double stepBound(const Vec& d) const;
    ScaledModel scaledModel(const Mat& Z, const Vec& gz, const Mat& model) const;
    int32_t settle(int32_t code, StepResult& step);

    HostOptimizer* h_;
    Evaluator& eval_;
    const ConstraintSet& set_;
    Vec& x_;
    WorkingSet working_;
    int32_t technique_;
    std::chrono::steady_clock::time_point started_;
    Point point_;
    Mat hessian_;  // the Hessian at x (Newton family) or its BFGS approximation
    bool scaled_ = false;  // the BFGS approximation has had its first scaling
    Vec metric_;           // W: the parameters' scale factors
    Vec metricFloor_;      // W0: the start's curvature, below which W never falls
    bool curvatureMetric_ = false;  // W is the start's curvature, not the typical sizes
    double startObjective_ = 0;
    bool firstStep_ = true;  // no step accepted yet
    double radius_ = 0;    // trust region
    double ridge_ = 0;     // NRRIDG
    Vec previousDirection_, previousProjected_, previousPreconditioned_;
    double previousSlope_ = 0, previousAlpha_ = 1;
    int sinceRestart_ = 0;
    bool evaluationFailed_ = false;
    // The Newton family's first trial of a step is evaluated with its Hessian, where one
    // callback gives all three (most first trials are taken, and the Hessian at the point
    // then costs no evaluation of its own); a retry, after a trial was refused, by its
    // objective alone.
    bool trialsWithHessian_ = false;
    bool stalled_ = false;
    bool restarted_ = false;  // the quasi-Newton approximation was restarted since the last step
    int escapes_ = 0;
};

}  // namespace mh::opt::derivative
