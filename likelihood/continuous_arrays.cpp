// The array cases of the continuous codes (the density slots' array case,
// engine/distributions.h): gamma, inverse Gaussian, Weibull, exponential, lognormal, t,
// beta, folded normal and the truncated normal, lognormal and exponential over a column
// of rows, each in the forms and order of operations of its scalar case
// (likelihood/continuous.cpp, likelihood/truncated.cpp), with the column's logarithms,
// exponentials and normal tails taken by the array primitives (likelihood/array_math.h)
// and what the rows share (a log gamma of the shape, a digamma, the t's constant) once
// per column, or once per distinct weight among the last few.
//
// Each is a form that likArrayCase (likelihood/density_columns.h) makes an array case of.
// The truncated exponential serves rows of weight 1 (at another weight it is a gamma,
// whose incomplete gamma function the loop takes); the others any weight. A column longer
// than a block of the row kernel, a weighted column of the truncated exponential and a
// component whose shared values fail go to the loop over the scalar case. A row the form
// does not take (out of the support, where the scalar case fails, or at the edge of a
// formula) is computed at a stand-in value that raises no floating-point flag and marked
// irregular, so that the row kernel leaves it to the general path, which decides what it
// is; so is a row whose log density is NaN.
#include <algorithm>
#include <cmath>

#include "host/missing.h"
#include "host/model_spec.h"
#include "likelihood/array_math.h"
#include "likelihood/block_kernel.h"
#include "likelihood/densities.h"
#include "likelihood/density_columns.h"
#include "likelihood/density_kernels.h"
#include "likelihood/links.h"
#include "numeric/gamma.h"
#include "numeric/normal.h"

namespace {

// The stand-in of a mean (or a quotient) outside a form's domain: inside every form here.
constexpr double STAND_IN = 1.0;

// A column's scratch arrays, on the caller's stack; those an array primitive reads are
// cleared first, so that no compiler takes the rows after the column's for unset.
using Scratch = double[LIK_BLOCK_ROWS];

// The column's weights into w: the rows', or 1 in every row.
void weightColumn(const DensityColumn* rows, double* w)
{
    if (rows->w)
        std::copy_n(rows->w, rows->count, w);
    else
        std::fill_n(w, rows->count, 1.0);
}

// lg(phi / w) of each row of a column into out, as likLgScaleOverWeight gives it (the
// pass's lg phi at weight 1, where the pass has one); w the column's weights.
void lgScaleOverWeight(const DensityArgs& a, const DensityColumn* rows, const double* w, double* out)
{
    const int32_t n = rows->count;
    if (!rows->w && a.lgPhiKnown) {
        std::fill_n(out, n, a.lgPhi);
        return;
    }
    for (int32_t i = 0; i < n; ++i) out[i] = a.phi / w[i];
    likArrayClampedLog(out, out, n, a.epsilon * a.scaleUnit);
    if (a.lgPhiKnown)
        for (int32_t i = 0; i < n; ++i)
            if (w[i] == 1.0) out[i] = a.lgPhi;
}

// The derivatives a pass below their order does not take: 0.
void clearDerivatives(const DensityArgs& a, DensityColumn* rows)
{
    const int32_t n = rows->count;
    if (a.order < 1) {
        std::fill_n(rows->dMu, n, 0.0);
        std::fill_n(rows->dPhi, n, 0.0);
    }
}

// The special functions of a shape (or precision) that the rows of a column share where
// their weights do: lgamma, psi and psi' (as the pass's order asks) of the last few
// distinct shapes, each formed once for the column; `ok` false where one fails.
class ShapeFunctions {
public:
    struct Values {
        double shape = NAN;
        double logGamma = 0.0, digamma = 0.0, trigamma = 0.0;
        bool ok = false;
    };
    explicit ShapeFunctions(int order) : order_(order) {}
    const Values& at(double x)
    {
        for (const Values& v : kept_)
            if (v.shape == x) return v;
        Values& v = kept_[next_];
        next_ = (next_ + 1) % SHAPES;
        v.shape = x;
        v.logGamma = numLogGamma(x);
        v.ok = v.logGamma != NUM_LOG_GAMMA_FAILURE && (order_ < 1 || numDigamma(x, &v.digamma) == 0) &&
               (order_ < 2 || likTrigamma(x, &v.trigamma));
        return v;
    }

private:
    static constexpr int32_t SHAPES = 4;
    int order_;
    int32_t next_ = 0;
    Values kept_[SHAPES];
};

// Gamma (5) at weight w: shape s = phi w, r = y / mu,
// log f = s lg(s r) - s r - lgamma(s) [- lg y], lgamma(s), psi(s) and psi'(s) once per
// distinct shape (ShapeFunctions); a mean at or below 0 is not the form's, nor a shape whose
// special functions fail.
bool gammaRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    const int32_t n = rows->count;
    const double* __restrict y = rows->y;
    Scratch mu, ratio, ly, w, s, lgS, psi, psi1, logTerm = {};
    weightColumn(rows, w);
    ShapeFunctions shapes(a.order);
    for (int32_t i = 0; i < n; ++i) {
        s[i] = a.phi * w[i];
        const ShapeFunctions::Values& shape = shapes.at(s[i]);
        lgS[i] = shape.logGamma;
        psi[i] = shape.digamma;
        psi1[i] = shape.trigamma;
        outside[i] = !(rows->mu[i] > 0.0) || !shape.ok;
        mu[i] = outside[i] ? STAND_IN : rows->mu[i];
        ratio[i] = y[i] / mu[i];
        logTerm[i] = s[i] * ratio[i];
    }
    likArrayClampedLog(logTerm, logTerm, n, a.epsilon);
    double* __restrict f = rows->logDensity;
    for (int32_t i = 0; i < n; ++i) f[i] = s[i] * logTerm[i] - s[i] * ratio[i] - lgS[i];
    if (a.withConstant) {
        likArrayClampedLog(y, ly, n, a.epsilon);
        for (int32_t i = 0; i < n; ++i) f[i] -= ly[i];
    }
    clearDerivatives(a, rows);
    if (a.order > 0)
        for (int32_t i = 0; i < n; ++i) {
            rows->dMu[i] = s[i] * (y[i] / mu[i] - 1.0) / mu[i];
            rows->dPhi[i] = w[i] * (logTerm[i] - psi[i] - (ratio[i] - 1.0));
        }
    if (a.order > 1)
        for (int32_t i = 0; i < n; ++i) {
            const double m = mu[i];
            rows->dMuMu[i] = s[i] / (m * m) - 2.0 * s[i] * y[i] / (m * m * m);
            rows->dPhiPhi[i] = w[i] * w[i] * (1.0 / s[i] - psi1[i]);
            rows->dMuPhi[i] = w[i] * (ratio[i] - 1.0) / m;
        }
    return true;
}

// Inverse Gaussian (6) at weight w: e = y - mu, g = e^2 w / (phi y mu^2),
// log f = -(g + lg(phi / w)) / 2 [- (3 log y + log 2 pi) / 2]; a response at or below
// epsilon and a mean of 0 are not the form's.
bool inverseGaussianRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    const int32_t n = rows->count;
    const double phi = a.phi;
    Scratch mu, g, ly, w, lgV, y = {};
    weightColumn(rows, w);
    lgScaleOverWeight(a, rows, w, lgV);
    for (int32_t i = 0; i < n; ++i) {
        outside[i] = !(rows->y[i] > a.epsilon) || rows->mu[i] == 0.0;
        y[i] = outside[i] ? STAND_IN : rows->y[i];
        mu[i] = outside[i] ? STAND_IN : rows->mu[i];
        const double e = y[i] - mu[i];
        g[i] = e * e * w[i] / (phi * y[i] * mu[i] * mu[i]);
    }
    double* __restrict f = rows->logDensity;
    for (int32_t i = 0; i < n; ++i) f[i] = -0.5 * (g[i] + lgV[i]);
    if (a.withConstant) {
        likArrayClampedLog(y, ly, n, a.epsilon);
        for (int32_t i = 0; i < n; ++i) f[i] -= 0.5 * (3.0 * ly[i] + LIK_LOG_2PI);
    }
    clearDerivatives(a, rows);
    if (a.order > 0)
        for (int32_t i = 0; i < n; ++i) {
            const double m = mu[i];
            rows->dMu[i] = w[i] * (y[i] - m) / (phi * m * m * m);
            rows->dPhi[i] = (g[i] - 1.0) / (2.0 * phi);
        }
    if (a.order > 1)
        for (int32_t i = 0; i < n; ++i) {
            const double m = mu[i];
            rows->dMuMu[i] = -w[i] * (3.0 * y[i] - 2.0 * m) / (phi * m * m * m * m);
            rows->dPhiPhi[i] = (1.0 - 2.0 * g[i]) / (2.0 * phi * phi);
            rows->dMuPhi[i] = -rows->dMu[i] / phi;
        }
    return true;
}

// Weibull (22) at any weight: r = lg(y / mu) / phi, t = e^r,
// log f = -w (r (phi - 1) + t + lg(phi mu)); a row the scalar case finds out of the
// support (a mean of 0, y / mu or phi mu below epsilon) and an r outside the guarded
// exponential's range are not the form's. A scale below epsilon puts every row out of
// the support: the loop's.
bool weibullRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    const double phi = a.phi;
    if (phi < a.epsilon) return false;
    const int32_t n = rows->count;
    const double* __restrict y = rows->y;
    Scratch mu, t, w, r = {}, lgPhiMu = {};
    for (int32_t i = 0; i < n; ++i) {
        const double m = rows->mu[i];
        outside[i] = m == 0.0 || !(y[i] / (m == 0.0 ? STAND_IN : m) >= a.epsilon) || !(phi * m >= a.epsilon);
        mu[i] = outside[i] ? STAND_IN : m;
        r[i] = outside[i] ? STAND_IN : y[i] / m;
        lgPhiMu[i] = phi * mu[i];
        w[i] = rows->w ? rows->w[i] : 1.0;
    }
    likArrayClampedLog(r, r, n, a.epsilon);
    for (int32_t i = 0; i < n; ++i) {
        r[i] /= phi;
        outside[i] |= !(r[i] >= LIK_EXP_UNDERFLOW && r[i] <= LIK_EXP_OVERFLOW);
        if (outside[i]) r[i] = 0.0;
    }
    likArrayGuardedExp(r, t, n);
    likArrayClampedLog(lgPhiMu, lgPhiMu, n, a.epsilon);
    double* __restrict f = rows->logDensity;
    for (int32_t i = 0; i < n; ++i) f[i] = -w[i] * (r[i] * (phi - 1.0) + t[i] + lgPhiMu[i]);
    clearDerivatives(a, rows);
    if (a.order > 0)
        for (int32_t i = 0; i < n; ++i) {
            const double q = r[i] * (1.0 - t[i]) + 1.0;
            rows->dMu[i] = w[i] * (t[i] - 1.0) / (phi * mu[i]);
            rows->dPhi[i] = -w[i] * q / phi;
        }
    if (a.order > 1)
        for (int32_t i = 0; i < n; ++i) {
            const double ri = r[i], ti = t[i], m = mu[i];
            const double q = ri * (1.0 - ti) + 1.0;
            const double dq = (-ri * (1.0 - ti) + ri * ri * ti) / phi;
            rows->dMuMu[i] = -w[i] * (ti / (phi * phi) + (ti - 1.0) / phi) / (m * m);
            rows->dPhiPhi[i] = -w[i] * (dq * phi - q) / (phi * phi);
            rows->dMuPhi[i] = -w[i] * (ti * ri + ti - 1.0) / (phi * phi * m);
        }
    return true;
}

// Exponential (9): at weight 1 log f = -lg mu - y / mu; at weight w the gamma of shape w,
// log f = w lg(w y / mu) - w y / mu - lg y - lgamma(w), lgamma(w) once per distinct
// weight. A mean below epsilon is out of the support, a weight whose lgamma fails not
// the form's.
bool exponentialRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    const int32_t n = rows->count;
    const double* __restrict y = rows->y;
    Scratch w, lgW, ly, mu, lgT = {};
    weightColumn(rows, w);
    ShapeFunctions shapes(0);
    for (int32_t i = 0; i < n; ++i) {
        outside[i] = !(rows->mu[i] >= a.epsilon);
        lgW[i] = 0.0;
        if (w[i] != 1.0) {
            const ShapeFunctions::Values& shape = shapes.at(w[i]);
            lgW[i] = shape.logGamma;
            outside[i] |= !shape.ok;
        }
        mu[i] = outside[i] ? STAND_IN : rows->mu[i];
        // The logarithm's argument: mu at weight 1, w y / mu at another.
        lgT[i] = w[i] == 1.0 ? mu[i] : w[i] * y[i] / mu[i];
    }
    likArrayClampedLog(lgT, lgT, n, a.epsilon);
    double* __restrict f = rows->logDensity;
    if (rows->w) {
        likArrayClampedLog(y, ly, n, a.epsilon);
        for (int32_t i = 0; i < n; ++i)
            f[i] = w[i] == 1.0 ? -lgT[i] - y[i] / mu[i] : w[i] * lgT[i] - w[i] * y[i] / mu[i] - ly[i] - lgW[i];
    } else {
        for (int32_t i = 0; i < n; ++i) f[i] = -lgT[i] - y[i] / mu[i];
    }
    clearDerivatives(a, rows);
    if (a.order > 0)
        for (int32_t i = 0; i < n; ++i) {
            rows->dMu[i] = w[i] * (y[i] / mu[i] - 1.0) / mu[i];
            rows->dPhi[i] = 0.0;
        }
    if (a.order > 1)
        for (int32_t i = 0; i < n; ++i) {
            const double m = mu[i];
            rows->dMuMu[i] = w[i] / (m * m) - 2.0 * w[i] * y[i] / (m * m * m);
            rows->dPhiPhi[i] = rows->dMuPhi[i] = 0.0;
        }
    return true;
}

// The normal kernel's derivatives of residuals e at weights w (the precisions p = w /
// phi), as likGaussianDerivatives forms them: the lognormal's.
void gaussianDerivatives(const DensityArgs& a, const double* e, const double* w, const double* precision,
                         DensityColumn* rows)
{
    const int32_t n = rows->count;
    const double inversePhi = 1.0 / a.phi;
    clearDerivatives(a, rows);
    if (a.order > 0)
        for (int32_t i = 0; i < n; ++i)
            likGaussianFirstDerivatives(e[i], precision[i], w[i] == 1.0 ? precision[i] : inversePhi, &rows->dMu[i],
                                        &rows->dPhi[i]);
    if (a.order > 1)
        for (int32_t i = 0; i < n; ++i)
            likGaussianSecondDerivatives(e[i], precision[i], w[i] == 1.0 ? precision[i] : inversePhi, w[i],
                                         &rows->dMuMu[i], &rows->dPhiPhi[i], &rows->dMuPhi[i]);
}

// The normal kernel at weight w, v = phi / w (phi at weight 1), over the residuals e:
// log f = -(e^2 / v + log 2 pi + lg v) / 2 less `shift` (lg y of the lognormal, else
// none), its derivatives as likGaussianDerivatives forms them. The normal's rows whose
// variance lies below the optimizer's tolerance are out of its support.
void gaussianColumns(const DensityArgs& a, bool tolerance, const double* e, const double* shift, uint8_t* outside,
                     DensityColumn* rows)
{
    const int32_t n = rows->count;
    Scratch w, precision, lgV;
    weightColumn(rows, w);
    lgScaleOverWeight(a, rows, w, lgV);
    double* __restrict f = rows->logDensity;
    for (int32_t i = 0; i < n; ++i) {
        const double var = w[i] == 1.0 ? a.phi : a.phi / w[i];
        if (tolerance) outside[i] = a.optimizerTolerance * a.scaleUnit > var;
        precision[i] = 1.0 / var;
        f[i] = likNormalLogDensity(e[i], precision[i], lgV[i]);
        if (shift) f[i] -= shift[i];
    }
    gaussianDerivatives(a, e, w, precision, rows);
}

// Lognormal (10) at weight w: z = lg y - mu, the normal kernel of z less lg y.
bool lognormalRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    const int32_t n = rows->count;
    Scratch ly, z;
    likArrayClampedLog(rows->y, ly, n, a.epsilon);
    for (int32_t i = 0; i < n; ++i) z[i] = ly[i] - rows->mu[i];
    gaussianColumns(a, false, z, ly, outside, rows);
    return true;
}

// t (21) at weight w with nu degrees of freedom: g = nu phi / w (phi below epsilon, in the
// scale's unit, taken as twice that), the constant once per column (likTLogConstant),
// log f = constant - lg g / 2 - (nu + 1) / 2 log1p(e^2 / g) (likTLogDensity).
bool tRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    const int32_t n = rows->count;
    const double nu = a.statement->tDf;
    const double least = a.epsilon * a.scaleUnit;
    const double phi = std::fabs(a.phi) < least ? 2.0 * least : a.phi;
    const double constant = likTLogConstant(nu);
    Scratch e, g, w;
    weightColumn(rows, w);
    for (int32_t i = 0; i < n; ++i) {
        g[i] = nu * phi / w[i];
        e[i] = rows->y[i] - rows->mu[i];
    }
    double* __restrict f = rows->logDensity;
    for (int32_t i = 0; i < n; ++i)
        f[i] = likTLogDensity(e[i], g[i], likTLgScale(g[i], nu, phi / w[i], least), nu, constant);
    clearDerivatives(a, rows);
    if (a.order > 0)
        for (int32_t i = 0; i < n; ++i) {
            const double s = e[i] * e[i] + g[i];
            const double h = (nu + 1.0) * e[i] * e[i] / s;
            rows->dMu[i] = (nu + 1.0) * e[i] / s;
            rows->dPhi[i] = (h - 1.0) / (2.0 * phi);
        }
    if (a.order > 1)
        for (int32_t i = 0; i < n; ++i) {
            const double ei = e[i], gi = g[i], s = ei * ei + gi;
            const double h = (nu + 1.0) * ei * ei / s;
            const double dh = -h * gi / (phi * s);
            rows->dMuMu[i] = (nu + 1.0) * (ei * ei - gi) / (s * s);
            rows->dPhiPhi[i] = dh / (2.0 * phi) - (h - 1.0) / (2.0 * phi * phi);
            rows->dMuPhi[i] = -(nu + 1.0) * ei * gi / (phi * s * s);
        }
    return true;
}

// Folded normal (24) at weight w: v = phi / w, the exponents A = -(y - mu)^2 / (2 v) and
// B = -(y + mu)^2 / (2 v), log f = -log(2 pi) / 2 - lg(v) / 2 + log(e^A + e^B), the sum
// taken from the larger exponent as top + log1p(e^(smaller - top)); the posterior
// shares pa, pb of the two from the same exponential.
bool foldedNormalRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    const int32_t n = rows->count;
    const double phi = a.phi;
    Scratch ea, eb, sum, w, var, lgV, r = {};
    weightColumn(rows, w);
    lgScaleOverWeight(a, rows, w, lgV);
    for (int32_t i = 0; i < n; ++i) {
        const double y = rows->y[i], mu = rows->mu[i];
        var[i] = phi / w[i];
        ea[i] = -(y - mu) * (y - mu) / (2.0 * var[i]);
        eb[i] = -(y + mu) * (y + mu) / (2.0 * var[i]);
        r[i] = -std::fabs(ea[i] - eb[i]);
    }
    likArrayGuardedExp(r, r, n);
    likArrayLog1p(r, sum, n);
    double* __restrict f = rows->logDensity;
    for (int32_t i = 0; i < n; ++i) f[i] = -LIK_HALF_LOG_2PI - 0.5 * lgV[i] + (std::max(ea[i], eb[i]) + sum[i]);
    clearDerivatives(a, rows);
    if (a.order < 1) return true;
    for (int32_t i = 0; i < n; ++i) {
        const double y = rows->y[i], mu = rows->mu[i], v = var[i];
        const bool aTop = ea[i] >= eb[i];
        const double ra = aTop ? 1.0 : r[i], rb = aTop ? r[i] : 1.0;
        const double pa = ra / (ra + rb), pb = rb / (ra + rb);
        const double s = pa * ea[i] + pb * eb[i];
        rows->dMu[i] = (y * (pa - pb) - mu) / v;
        rows->dPhi[i] = (-0.5 - s) / phi;
        if (a.order < 2) continue;
        const double spread = ea[i] - eb[i];
        rows->dMuMu[i] = (4.0 * y * y * pa * pb / v - 1.0) / v;
        rows->dPhiPhi[i] = (pa * pb * spread * spread + 2.0 * s + 0.5) / (phi * phi);
        rows->dMuPhi[i] = -2.0 * y * pa * pb * spread / (phi * v) - rows->dMu[i] / phi;
    }
    return true;
}

// Beta (11) at weight w: precision a = phi / w, lgamma(a) (and psi'(a)) once per distinct
// precision, log f = lgamma(a) - lgamma(a mu) - lgamma(a (1 - mu)) +
// (a mu - 1) lg y + (a (1 - mu) - 1) lg(1 - y), the log gammas and digamma differences
// of a mu and a (1 - mu) row by row. A row whose log gamma has no value is out of the
// support; one whose digamma difference or trigamma fails is not the form's.
bool betaRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    const int32_t n = rows->count;
    const double* __restrict mu = rows->mu;
    Scratch ly, l1y, w, prec, tA, complement = {};
    weightColumn(rows, w);
    for (int32_t i = 0; i < n; ++i) complement[i] = 1.0 - rows->y[i];
    likArrayClampedLog(rows->y, ly, n, a.epsilon);
    likArrayClampedLog(complement, l1y, n, a.epsilon);
    // The precision's lgamma and psi' (its digamma the form does not take).
    ShapeFunctions precisions(a.order > 1 ? 2 : 0);
    double* __restrict f = rows->logDensity;
    for (int32_t i = 0; i < n; ++i) {
        prec[i] = a.phi / w[i];
        const ShapeFunctions::Values& precision = precisions.at(prec[i]);
        tA[i] = precision.trigamma;
        const double p = prec[i];
        const double lgMu = numLogGamma(p * mu[i]);
        const double lgNu = numLogGamma(p * (1.0 - mu[i]));
        // A precision whose special functions fail goes the scalar case's way.
        outside[i] = !precision.ok || lgMu == NUM_LOG_GAMMA_FAILURE || lgNu == NUM_LOG_GAMMA_FAILURE;
        f[i] = outside[i] ? 0.0
                          : precision.logGamma - lgMu - lgNu + (p * mu[i] - 1.0) * ly[i] +
                                (p * (1.0 - mu[i]) - 1.0) * l1y[i];
    }
    clearDerivatives(a, rows);
    if (a.order < 1) return true;
    for (int32_t i = 0; i < n; ++i) {
        if (outside[i]) continue;
        const double m = mu[i], p = prec[i], wi = w[i];
        double d1 = 0.0, d2 = 0.0;  // psi(a (1 - mu)) - psi(a mu), psi(a) - psi(a (1 - mu))
        if (!likDigammaDifference(p * (1.0 - m), p * m, &d1) || !likDigammaDifference(p, p * (1.0 - m), &d2)) {
            outside[i] = 1;
            continue;
        }
        rows->dMu[i] = p * (ly[i] - l1y[i] + d1);
        rows->dPhi[i] = (m * (ly[i] + d1) + (1.0 - m) * l1y[i] + d2) / wi;
        if (a.order < 2) continue;
        double tMu = 0.0, tNu = 0.0;
        if (!likTrigamma(p * m, &tMu) || !likTrigamma(p * (1.0 - m), &tNu)) {
            outside[i] = 1;
            continue;
        }
        rows->dMuMu[i] = -p * p * (tMu + tNu);
        rows->dPhiPhi[i] = (tA[i] - m * m * tMu - (1.0 - m) * (1.0 - m) * tNu) / (wi * wi);
        rows->dMuPhi[i] = (ly[i] - l1y[i] + d1) / wi + p * ((1.0 - m) * tNu - m * tMu) / wi;
    }
    return true;
}

// The rows of a truncated code's column whose responses lie outside the statement's
// window [A, B] (a missing bound is no bound): outside.
void outsideWindow(const ModelSpec* st, const DensityColumn* rows, uint8_t* outside)
{
    const double lower = engIsMissing(st->truncLower) ? -HUGE_VAL : st->truncLower;
    const double upper = engIsMissing(st->truncUpper) ? HUGE_VAL : st->truncUpper;
    for (int32_t i = 0; i < rows->count; ++i) outside[i] = rows->y[i] < lower || rows->y[i] > upper;
}

// log(e^hi - e^lo) for lo <= hi over a column, as the truncated cases form it: hi where
// lo is minus infinity, else hi + log(1 - e^(lo - hi)) (MISSING_DOT where lo - hi is not
// below 0). gap is scratch.
void logDifferences(const double* hi, const double* lo, double* gap, double* out, int32_t n)
{
    for (int32_t i = 0; i < n; ++i) gap[i] = lo[i] - hi[i];
    likArrayLogOneMinusExp(gap, gap, n);
    for (int32_t i = 0; i < n; ++i) out[i] = lo[i] == -HUGE_VAL ? hi[i] : hi[i] + gap[i];
}

// The given bound of a truncated normal window, its standardized values at each row's
// mean and their log tails and log densities; an absent bound stands at minus (lower)
// or plus (upper) infinity (z 0, no density), and so does, in a row, a bound beyond
// NUM_LARGEST_STANDARD_BOUND deviations on the window's outer side.
struct WindowBound {
    bool given = false;
    double at = 0.0;  // the bound on the scale of the normal (lg of it for the lognormal)
    alignas(64) Scratch z, logCdf, logSurvival, logDensity;
};

// Bound b's columns at the means mu and standard deviations s (given bounds only); a
// standardized bound beyond NUM_LARGEST_STANDARD_BOUND on the window's inner side (or
// NaN), where the scalar case fails, is outside; one beyond it on the outer side stands
// as an absent bound does in its row.
void boundColumns(WindowBound* b, bool lower, const double* mu, const double* s, int32_t n, uint8_t* outside)
{
    const double absentCdf = lower ? -HUGE_VAL : 0.0, absentSurvival = lower ? 0.0 : -HUGE_VAL;
    if (!b->given) {
        std::fill_n(b->logCdf, n, absentCdf);
        std::fill_n(b->logSurvival, n, absentSurvival);
        return;
    }
    uint8_t absent[LIK_BLOCK_ROWS];
    bool anyAbsent = false;
    for (int32_t i = 0; i < n; ++i) {
        const double z = (b->at - mu[i]) / s[i];
        absent[i] = lower ? z < -NUM_LARGEST_STANDARD_BOUND : z > NUM_LARGEST_STANDARD_BOUND;
        anyAbsent |= absent[i] != 0;
        outside[i] |= !absent[i] && !(std::fabs(z) <= NUM_LARGEST_STANDARD_BOUND);
        b->z[i] = outside[i] || absent[i] ? 0.0 : z;
        b->logDensity[i] = -0.5 * b->z[i] * b->z[i] - LIK_HALF_LOG_2PI;
    }
    likArrayNormalLogTails(b->z, b->logCdf, b->logSurvival, n);
    if (!anyAbsent) return;
    for (int32_t i = 0; i < n; ++i) {
        if (!absent[i]) continue;
        b->logCdf[i] = absentCdf;
        b->logSurvival[i] = absentSurvival;
        b->logDensity[i] = -HUGE_VAL;
    }
}

// e^(logDensity - logMass) of a given bound into r (0 for an absent one); an exponent
// above the guarded exponential's range is outside.
void boundRatios(const WindowBound& b, const double* logMass, double* r, int32_t n, uint8_t* outside)
{
    if (!b.given) {
        std::fill_n(r, n, 0.0);
        return;
    }
    for (int32_t i = 0; i < n; ++i) {
        r[i] = b.logDensity[i] - logMass[i];
        outside[i] |= !(r[i] <= LIK_EXP_OVERFLOW);
        if (outside[i]) r[i] = 0.0;
    }
    likArrayGuardedExp(r, r, n);
}

// Truncated normal (17) and lognormal (27) at weight w: y' = y (lg y for the lognormal,
// c = y', else c = 0), v = phi / w, s = sqrt v, each given bound's z = (bound' - mu) / s,
// the window's log mass log P from the upper tails when the lower bound lies above the
// mean, else from the lower ones, log f = -log(2 pi) / 2 - c - (y' - mu)^2 / (2 v) -
// lg(v) / 2 - log P, and the ratios r = e^(log phi(z) - log P) at the bounds. A response
// outside the window and a window without mass are out of the support.
template <bool LogScale>
bool truncatedNormalRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    const int32_t n = rows->count;
    const ModelSpec* st = a.statement;
    const double phi = a.phi;
    Scratch w, var, s, lgV;
    weightColumn(rows, w);
    lgScaleOverWeight(a, rows, w, lgV);
    for (int32_t i = 0; i < n; ++i) {
        var[i] = phi / w[i];
        s[i] = std::sqrt(var[i]);
    }
    const auto scaled = [&a](double x) { return LogScale ? numClampedLog(x, a.epsilon) : x; };
    WindowBound lo, hi;
    lo.given = !engIsMissing(st->truncLower);
    hi.given = !engIsMissing(st->truncUpper);
    if (lo.given) lo.at = scaled(st->truncLower);
    if (hi.given) hi.at = scaled(st->truncUpper);
    outsideWindow(st, rows, outside);
    const double* mu = rows->mu;
    boundColumns(&lo, true, mu, s, n, outside);
    boundColumns(&hi, false, mu, s, n, outside);
    Scratch yt, e, ra, rb, gap, near = {}, far = {}, logMass = {};
    if (LogScale)
        likArrayClampedLog(rows->y, yt, n, a.epsilon);
    else
        std::copy_n(rows->y, n, yt);
    if (lo.given || hi.given) {
        // Each row's mass from the side its window lies on: the upper tails' difference
        // when the lower bound lies above the mean, else the lower ones'.
        for (int32_t i = 0; i < n; ++i) {
            const bool upper = lo.given && lo.z[i] > 0.0;
            near[i] = upper ? lo.logSurvival[i] : hi.logCdf[i];
            far[i] = upper ? hi.logSurvival[i] : lo.logCdf[i];
        }
        logDifferences(near, far, gap, logMass, n);
        for (int32_t i = 0; i < n; ++i) {
            outside[i] |= !std::isfinite(logMass[i]);
            if (outside[i]) logMass[i] = 0.0;
        }
    } else {
        std::fill_n(logMass, n, 0.0);
    }
    double* __restrict f = rows->logDensity;
    for (int32_t i = 0; i < n; ++i) {
        e[i] = outside[i] ? 0.0 : yt[i] - mu[i];
        const double c = LogScale ? yt[i] : 0.0;
        f[i] = -LIK_HALF_LOG_2PI - c - e[i] * e[i] / (2.0 * var[i]) - 0.5 * lgV[i] - logMass[i];
    }
    clearDerivatives(a, rows);
    if (a.order < 1) return true;
    boundRatios(lo, logMass, ra, n, outside);
    boundRatios(hi, logMass, rb, n, outside);
    for (int32_t i = 0; i < n; ++i) {
        const double za = lo.given ? lo.z[i] : 0.0, zb = hi.given ? hi.z[i] : 0.0;
        const double diff = rb[i] - ra[i];
        const double ends = zb * rb[i] - za * ra[i];
        const double ei = e[i], v = var[i], sd = s[i];
        rows->dMu[i] = ei / v + diff / sd;
        rows->dPhi[i] = -1.0 / (2.0 * phi) + ei * ei / (2.0 * phi * v) + ends / (2.0 * phi);
        if (a.order < 2) continue;
        const double dEnds = (zb * rb[i] * (zb * zb + ends - 1.0) - za * ra[i] * (za * za + ends - 1.0)) / (2.0 * phi);
        const double dDiff = (rb[i] * (zb * zb + ends) - ra[i] * (za * za + ends)) / (2.0 * phi);
        rows->dMuMu[i] = -1.0 / v + (rb[i] * (zb + diff) - ra[i] * (za + diff)) / v;
        rows->dPhiPhi[i] =
            1.0 / (2.0 * phi * phi) - ei * ei / (phi * phi * v) + dEnds / (2.0 * phi) - ends / (2.0 * phi * phi);
        rows->dMuPhi[i] = -ei / (v * phi) - diff / (2.0 * phi * sd) + dDiff / sd;
    }
    return true;
}

// The normal at weight w (its unweighted column is likelihood/density_slots.cpp's): the
// normal kernel of the residuals.
bool weightedNormalRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    const int32_t n = rows->count;
    Scratch e;
    for (int32_t i = 0; i < n; ++i) e[i] = rows->y[i] - rows->mu[i];
    gaussianColumns(a, true, e, nullptr, outside, rows);
    return true;
}

// Truncated exponential (25) at weight 1 in the window [A, B] (A missing: 0, B missing:
// infinity): x_A = A / mu, x_B = B / mu, log P = log(e^-x_A - e^-x_B) (-x_A without B),
// log f = -lg mu - y / mu - log P, r_X = e^(log x_X - x_X - log mu - log P). A mean below
// epsilon, a response outside the window and a window without mass are out of the
// support; an x_X at or below epsilon but above 0 (whose logarithm the clamped one is
// not) is not the form's.
bool truncatedExponentialRows(const DensityArgs& a, DensityColumn* rows, uint8_t* __restrict outside)
{
    if (rows->w) return false;
    const int32_t n = rows->count;
    const ModelSpec* st = a.statement;
    const bool lowerGiven = !engIsMissing(st->truncLower), upperGiven = !engIsMissing(st->truncUpper);
    outsideWindow(st, rows, outside);
    Scratch mu, lgMu, xa, xb, logMass, lgXa, lgXb, ra, rb, gap, minusXa = {}, minusXb = {};
    for (int32_t i = 0; i < n; ++i) {
        outside[i] |= !(rows->mu[i] >= a.epsilon);
        mu[i] = outside[i] ? STAND_IN : rows->mu[i];
        xa[i] = lowerGiven ? likWindowQuotient(st->truncLower, 1.0, mu[i]) : 0.0;
        xb[i] = upperGiven ? likWindowQuotient(st->truncUpper, 1.0, mu[i]) : HUGE_VAL;
        minusXa[i] = -xa[i];
        minusXb[i] = -xb[i];
    }
    likArrayClampedLog(mu, lgMu, n, a.epsilon);
    if (upperGiven) {
        logDifferences(minusXa, minusXb, gap, logMass, n);
    } else {
        std::copy_n(minusXa, n, logMass);
    }
    for (int32_t i = 0; i < n; ++i) {
        if (!lowerGiven && !upperGiven) logMass[i] = 0.0;
        outside[i] |= !std::isfinite(logMass[i]);
        if (outside[i]) logMass[i] = 0.0;
    }
    double* __restrict f = rows->logDensity;
    for (int32_t i = 0; i < n; ++i) f[i] = -lgMu[i] - rows->y[i] / mu[i] - logMass[i];
    clearDerivatives(a, rows);
    if (a.order < 1) return true;
    // The ratio at a bound that is given, finite and above 0; the others 0.
    const auto ratios = [&](bool given, const double* x, double* lgX, double* r, uint8_t* __restrict marks) {
        if (!given) {
            std::fill_n(r, n, 0.0);
            return;
        }
        for (int32_t i = 0; i < n; ++i) {
            const bool zero = !(x[i] > 0.0) || std::isinf(x[i]);
            marks[i] |= !zero && !(x[i] > a.epsilon);
            lgX[i] = zero || marks[i] ? STAND_IN : x[i];
        }
        likArrayClampedLog(lgX, lgX, n, a.epsilon);
        for (int32_t i = 0; i < n; ++i) {
            r[i] = lgX[i] - x[i] - lgMu[i] - logMass[i];
            const bool zero = !(x[i] > 0.0) || std::isinf(x[i]);
            marks[i] |= !zero && !(r[i] <= LIK_EXP_OVERFLOW);
            r[i] = zero || marks[i] ? LIK_EXP_UNDERFLOW - 1.0 : r[i];
        }
        likArrayGuardedExp(r, r, n);
    };
    ratios(lowerGiven, xa, lgXa, ra, outside);
    ratios(upperGiven, xb, lgXb, rb, outside);
    for (int32_t i = 0; i < n; ++i) {
        const double m = mu[i], y = rows->y[i];
        rows->dMu[i] = -1.0 / m + y / (m * m) - (ra[i] - rb[i]);
        rows->dPhi[i] = 0.0;
        if (a.order < 2) continue;
        const double shift = ra[i] - rb[i];
        const double dra = ra[i] == 0.0 ? 0.0 : ra[i] * ((xa[i] - 1.0 - 1.0) / m - shift);
        const double drb = rb[i] == 0.0 ? 0.0 : rb[i] * ((xb[i] - 1.0 - 1.0) / m - shift);
        rows->dMuMu[i] = 1.0 / (m * m) - 2.0 * y / (m * m * m) - (dra - drb);
        rows->dPhiPhi[i] = rows->dMuPhi[i] = 0.0;
    }
    return true;
}

}  // namespace

void likWeightedNormalColumn(DensityScalarCase scalar, const DensityArgs& a, DensityColumn* rows)
{
    likArrayCase<LikOutside::NOT_TAKEN, weightedNormalRows>(scalar, a, rows);
}

void likContinuousArrayCases(DensitySlots* table)
{
    constexpr LikOutside NOT_TAKEN = LikOutside::NOT_TAKEN;
    table[DIST_GAMMA].array = likArrayCase<NOT_TAKEN, gammaRows>;
    table[DIST_INVERSE_GAUSSIAN].array = likArrayCase<NOT_TAKEN, inverseGaussianRows>;
    table[DIST_WEIBULL].array = likArrayCase<NOT_TAKEN, weibullRows>;
    table[DIST_EXPONENTIAL].array = likArrayCase<NOT_TAKEN, exponentialRows>;
    table[DIST_LOGNORMAL].array = likArrayCase<NOT_TAKEN, lognormalRows>;
    table[DIST_T].array = likArrayCase<NOT_TAKEN, tRows>;
    table[DIST_FOLDED_NORMAL].array = likArrayCase<NOT_TAKEN, foldedNormalRows>;
    table[DIST_BETA].array = likArrayCase<NOT_TAKEN, betaRows>;
    table[DIST_TRUNCATED_NORMAL].array = likArrayCase<NOT_TAKEN, truncatedNormalRows<false>>;
    table[DIST_TRUNCATED_LOGNORMAL].array = likArrayCase<NOT_TAKEN, truncatedNormalRows<true>>;
    table[DIST_TRUNCATED_EXPONENTIAL].array = likArrayCase<NOT_TAKEN, truncatedExponentialRows>;
}
