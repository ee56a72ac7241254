// The log densities that the plain passes evaluate inline for every row of every
// component: the normal and the Poisson case, with their derivatives; the formula pieces
// of the count codes that their scalar cases (counts.cpp) and their array cases
// (count_arrays.cpp) share, each density's formula written once; and the writing of a
// case's derivatives into its block. Their families (continuous.cpp, counts.cpp) and the
// general walk over the blocks use these same definitions.
#pragma once
#include <array>
#include <cmath>
#include <cstdint>

#include "engine/workers.h"
#include "likelihood/densities.h"
#include "numeric/constants.h"
#include "numeric/gamma.h"

inline constexpr double LIK_LOG_2PI = 1.8378770664093456;
// log(2 pi) / 2, which the folded and truncated normals take.
inline constexpr double LIK_HALF_LOG_2PI = NUM_HALF_LOG_2PI;

// The variance phi / w of the normal family; phi itself at weight 1, where the quotient
// is phi exactly.
inline double likGaussianVariance(const DensityArgs& a)
{
    return a.w == 1.0 ? a.phi : a.phi / a.w;
}

// Derivatives of -((e^2 / v + log 2 pi + log v) / 2) with v = phi / w, e = t - mu and
// the precision p = 1 / v: the normal kernel that the normal and lognormal share. At
// weight 1 the precision is also 1 / phi.
// The first derivatives of that kernel, by mu and by phi (inversePhi = 1 / phi): the
// case's and its array form's.
inline void likGaussianFirstDerivatives(double e, double precision, double inversePhi, double* dMu, double* dPhi)
{
    *dMu = e * precision;
    *dPhi = (e * e * precision - 1.0) * (0.5 * inversePhi);
}

// Its second derivatives at weight w: by mu twice, by phi twice, by mu and phi.
inline void likGaussianSecondDerivatives(double e, double precision, double inversePhi, double w, double* dMuMu,
                                         double* dPhiPhi, double* dMuPhi)
{
    *dMuMu = -precision;
    *dPhiPhi = -e * e * w * (inversePhi * inversePhi * inversePhi) + 0.5 * (inversePhi * inversePhi);
    *dMuPhi = -e * precision * inversePhi;
}

inline void likGaussianDerivatives(const DensityArgs& a, double e, double precision, DensityValue* v)
{
    const double inversePhi = a.w == 1.0 ? precision : 1.0 / a.phi;
    likGaussianFirstDerivatives(e, precision, inversePhi, &v->dMu, &v->dPhi);
    if (a.order < 2) return;
    likGaussianSecondDerivatives(e, precision, inversePhi, a.w, &v->dMuMu, &v->dPhiPhi, &v->dMuPhi);
}

// The normal log density of a residual e at precision p = 1 / v, lgVariance = lg v.
inline double likNormalLogDensity(double e, double precision, double lgVariance)
{
    return -0.5 * (e * e * precision + LIK_LOG_2PI + lgVariance);
}

// The t's constant lgamma((nu + 1) / 2) - lgamma(nu / 2) - (log pi) / 2 with nu degrees of
// freedom, written -ln B(nu / 2, 1 / 2): the two log-gammas grow as nu log nu, and their
// difference loses every digit past nu of about 1e12, which the beta function's
// large-argument form keeps (it tends to -(log(nu / 2)) / 2, the normal's limit).
inline double likTLogConstant(double nu)
{
    return -numLogBeta(0.5 * nu, 0.5);
}

// The t's log density of a residual e with g = nu phi / w (lgG = lg g, constant =
// likTLogConstant): constant - lgG / 2 - (nu + 1) / 2 log(1 + e^2 / g), the last
// logarithm taken as log1p, which keeps the e^2 / g of 1e-15 and less that 1 + e^2 / g
// rounds away, so that the density tends to the normal's as nu grows.
inline double likTLogDensity(double e, double g, double lgG, double nu, double constant)
{
    return constant - 0.5 * lgG - 0.5 * (nu + 1.0) * numLog1p(e * e / g);
}

// lg g of the t, g = nu phi / w: past the largest double, lg nu + lg(phi / w).
inline double likTLgScale(double g, double nu, double phiOverW, double epsilon)
{
    return std::isfinite(g) ? numClampedLog(g, epsilon) : std::log(nu) + numClampedLog(phiOverW, epsilon);
}

// Normal (1): mean mu, variance phi / w.
inline Status likNormalCase(const DensityArgs& a, DensityValue* v)
{
    const double var = likGaussianVariance(a);
    if (a.optimizerTolerance * a.scaleUnit > var) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double e = a.y - a.mu;
    const double precision = 1.0 / var;
    v->logDensity = likNormalLogDensity(e, precision, likLgScaleOverWeight(a));
    if (a.order > 0) likGaussianDerivatives(a, e, precision, v);
    return 0;
}

// Counts below which log k! is read from a table made once (numLogGamma(k + 1), the same
// bits as the function's), so that the passes that take the densities' constants do not
// evaluate the log gamma function for every row of every component.
inline constexpr int32_t LIK_LOG_FACTORIAL_TABLE = 1024;

// log x! = log Gamma(x + 1) of x >= 0 (numLogGamma for any other x): a whole x below the
// table's end from the table.
inline double likLogFactorial(double x)
{
    static const auto table = [] {
        std::array<double, LIK_LOG_FACTORIAL_TABLE> t{};
        for (int32_t k = 0; k < LIK_LOG_FACTORIAL_TABLE; ++k) t[static_cast<size_t>(k)] = numLogGamma(k + 1.0);
        return t;
    }();
    // The comparisons first: NaN and values out of the table never reach the conversion.
    if (x >= 0.0 && x < LIK_LOG_FACTORIAL_TABLE) {
        const auto k = static_cast<int32_t>(x);
        if (k == x) return table[static_cast<size_t>(k)];
    }
    return numLogGamma(x + 1.0);
}

// The log constant a count carries apart from its parameters (numCountLogConstant: log x!,
// or its remainder past x log x - x from NUM_DEVIANCE_FORM_FROM on), from the table of log
// factorials below the table's end.
inline double likCountLogConstant(double x)
{
    return x < LIK_LOG_FACTORIAL_TABLE ? likLogFactorial(x) : numCountLogConstant(x);
}

// The plain term x lgM - m of a count below NUM_DEVIANCE_FORM_FROM (likCountTerm), the
// form a column of such counts takes in one loop.
inline double likPlainCountTerm(double x, double m, double lgM)
{
    return x * lgM - m;
}

// A count x of expected count m in a Poisson, binomial or multinomial log probability, but
// for its log constant (likCountLogConstant): x lgM - m, lgM = lg m (or lg p + log n of an
// expected count n p); from NUM_DEVIANCE_FORM_FROM on less x log x - x as well, which the
// constant leaves out there: minus the deviance term where lgM is the logarithm itself
// (`exact`: the clamp of lg did not act), else that difference as it stands (a mean below
// epsilon, where the count's probability is nil anyway).
inline double likCountTerm(double x, double m, double lgM, bool exact)
{
    if (!(x >= NUM_DEVIANCE_FORM_FROM)) return likPlainCountTerm(x, m, lgM);
    if (exact) return -numDevianceTerm(x, m);
    return x * lgM - m - (x * numLog(x) - x);
}

// The Poisson's log density of a count y at mean mu before the weight: lgMu = lg mu at the
// clamp epsilon, constant = likCountLogConstant(y) (or 0 without the constant).
inline double likPoissonLogDensity(double y, double mu, double lgMu, double epsilon, double constant)
{
    return likCountTerm(y, mu, lgMu, mu > epsilon) - constant;
}

// Its first derivative before the weight: by eta on the canonical (log) link, else by mu.
inline double likPoissonSlope(double y, double mu, bool canonical)
{
    return canonical ? y - mu : likCoefficientOver(y, mu) - 1.0;
}

// Its second derivative before the weight, by eta on the canonical link, else by mu.
inline double likPoissonCurvature(double y, double mu, bool canonical)
{
    return canonical ? -mu : -likCoefficientOver(y, mu * mu);
}

// Poisson (2): mean mu; the log density multiplied by w. A negative mean is out of the
// support (likCountMeanOutside).
inline Status likPoissonCase(const DensityArgs& a, DensityValue* v)
{
    const double mu = a.mu;
    const double y = a.y;
    if (likCountMeanOutside(mu)) {
        likOutOfSupport(a, v);
        return 0;
    }
    const double constant = !a.withConstant ? 0.0 : a.countConstantKnown ? a.countConstant : likCountLogConstant(y);
    v->logDensity = a.w * likPoissonLogDensity(y, mu, likLg(a, mu), a.epsilon, constant);
    if (a.order == 0) return 0;
    v->dMu = a.w * likPoissonSlope(y, mu, a.canonical);
    v->dMuMu = a.w * likPoissonCurvature(y, mu, a.canonical);
    v->byEta = a.canonical;
    return 0;
}

// log of the binomial coefficient n over y.
inline double likBinomialCoefficientLog(double n, double y)
{
    return likLogFactorial(n) - likLogFactorial(y) - likLogFactorial(n - y);
}

// The binomial's log constant: the coefficient's log as the binomial's counts carry it
// (likCountLogConstant of n, less those of y and n - y).
inline double likBinomialLogConstant(double n, double y)
{
    return likCountLogConstant(n) - likCountLogConstant(y) - likCountLogConstant(n - y);
}

// The binomial's plain sum below NUM_DEVIANCE_FORM_FROM trials (likBinomialLogDensity),
// the form a column of such trials takes in one loop.
inline double likBinomialPlainLogDensity(double y, double n, double lgMu, double lgComplement, double constant)
{
    return y * lgMu + (n - y) * lgComplement + constant;
}

// The binomial's log density of y successes in n trials at success probability mu before
// the weight: lgMu = lg mu, lgComplement = lg(1 - mu) at the clamp epsilon, constant =
// likBinomialLogConstant (or 0). From NUM_DEVIANCE_FORM_FROM trials on each of the two
// counts is a count term of its expected count, n mu and n (1 - mu).
inline double likBinomialLogDensity(double y, double n, double mu, double lgMu, double lgComplement, double epsilon,
                                    double constant)
{
    if (!(n >= NUM_DEVIANCE_FORM_FROM)) return likBinomialPlainLogDensity(y, n, lgMu, lgComplement, constant);
    const double logN = numLog(n);
    return likCountTerm(y, n * mu, lgMu + logN, mu > epsilon) +
           likCountTerm(n - y, n * (1.0 - mu), lgComplement + logN, 1.0 - mu > epsilon) + constant;
}

// A multinomial category's count y at probability p (lgP = lg p at the clamp epsilon) in
// a row of `total` counts (logTotal its logarithm from NUM_DEVIANCE_FORM_FROM on), but for
// the log constant (likMultinomialLogConstant): y lgP below NUM_DEVIANCE_FORM_FROM counts in
// all, from there on the count term of its expected count total p (the terms' expected
// counts adding up to the total, their sum keeps out the total it would otherwise subtract).
inline double likMultinomialTerm(double y, double total, double logTotal, double p, double lgP, double epsilon)
{
    if (!(total >= NUM_DEVIANCE_FORM_FROM)) return y * lgP;
    return likCountTerm(y, total * p, lgP + logTotal, p > epsilon);
}

// The multinomial's log constant of m counts y[0 .. m-1] and their total: the coefficient's
// log as the counts carry it (likCountLogConstant of the total, less those of the counts).
template <class Count>
double likMultinomialLogConstant(int32_t m, Count y, double total)
{
    double c = likCountLogConstant(total);
    for (int32_t k = 0; k < m; ++k) c -= likCountLogConstant(y(k));
    return c;
}

// Its first derivative before the weight: by eta on the canonical (logit) link, else by mu.
inline double likBinomialSlope(double y, double n, double mu, bool canonical)
{
    return canonical ? y - n * mu : likCoefficientOver(y, mu) - likCoefficientOver(n - y, 1.0 - mu);
}

// Its second derivative before the weight: by eta on the canonical link, else by mu.
inline double likBinomialCurvature(double y, double n, double mu, bool canonical)
{
    if (canonical) return -n * mu * (1.0 - mu);
    return -(likCoefficientOver(y, mu * mu) + likCoefficientOver(n - y, (1.0 - mu) * (1.0 - mu)));
}

// The binary's event probability of a row: mu for an event (y != 0), else 1 - mu; its
// log density before the weight is lg of it.
inline double likBinaryChance(double y, double mu)
{
    return y != 0.0 ? mu : 1.0 - mu;
}

// Its first and second derivatives before the weight: by eta on the canonical (logit)
// link, else by mu.
inline double likBinarySlope(double y, double mu, bool canonical)
{
    const bool event = y != 0.0;
    if (canonical) return (event ? 1.0 : 0.0) - mu;
    return event ? 1.0 / mu : -1.0 / (1.0 - mu);
}

inline double likBinaryCurvature(double y, double mu, bool canonical)
{
    if (canonical) return -mu * (1.0 - mu);
    const double chance = likBinaryChance(y, mu);
    return -1.0 / (chance * chance);
}

// The geometric (the negative binomial of shape w) at mean mu and weight w: its log
// density before the constant from lgRatio = lg(mu / w) and log1pRatio = log1p(mu / w),
// the constant, and its first and second derivatives by mu.
inline double likGeometricLogDensity(double y, double w, double lgRatio, double log1pRatio)
{
    return y * lgRatio - (y + w) * log1pRatio;
}

inline double likGeometricConstant(double y, double w)
{
    return numLogGamma(y + w) - numLogGamma(y + 1.0) - numLogGamma(w);
}

inline double likGeometricSlope(double y, double w, double mu)
{
    return likCoefficientOver(y, mu) - (y + w) / (w + mu);
}

inline double likGeometricCurvature(double y, double w, double mu)
{
    return -likCoefficientOver(y, mu * mu) + (y + w) / ((w + mu) * (w + mu));
}

// The negative binomial at mean mu and shape k (k = w / phi): its log density before the
// constant log y! from the log gammas' gap lgamma(y + k) - lgamma(k) (likLogRising(k, y)),
// lgRatio = lg(mu / k) and l1p = log1p(mu / k); its first derivatives by mu and by k from
// the digammas' gap psi(y + k) - psi(k); its second derivatives by mu, by k and by both
// from the trigammas' gap psi'(y + k) - psi'(k). As the scale falls to 0 (k grows) the
// log density tends to the Poisson's, y lg mu - mu: the gap grows as y log k and lgRatio
// falls as -log k, so that each must keep its digits (the rising factorial's Stirling
// form) and lgRatio must be the logarithm of the ratio, not its clamp: lgRatio = lg mu -
// log k (likNegativeBinomialLgRatio), the clamp acting on the mean alone.
inline double likNegativeBinomialLogDensity(double y, double k, double logGammaGap, double lgRatio, double l1p)
{
    return logGammaGap + y * lgRatio - (k + y) * l1p;
}

// lg(mu / k) of the negative binomial as its log density takes it: lg mu - log k, lgMu =
// lg mu at the clamp, logShape = log k.
inline double likNegativeBinomialLgRatio(double lgMu, double logShape)
{
    return lgMu - logShape;
}

inline void likNegativeBinomialFirst(double y, double k, double mu, double l1p, double digammaGap, double* dMu,
                                     double* dK)
{
    const double km = k + mu;
    *dMu = y / mu - (k + y) / km;
    *dK = digammaGap - l1p + (mu - y) / km;
}

inline void likNegativeBinomialSecond(double y, double k, double mu, double trigammaGap, double* dMuMu, double* dKK,
                                      double* dMuK)
{
    const double km = k + mu;
    *dMuMu = -y / (mu * mu) + (k + y) / (km * km);
    *dKK = trigammaGap + mu / (k * km) - (mu - y) / (km * km);
    *dMuK = (y - mu) / (km * km);
}

// Derivatives by a shape k = w / phi turned into those by phi (dk/dphi = -k / phi): the
// first, then the second by phi twice and by the mean and phi.
inline double likShapeToScale(double dK, double k, double phi)
{
    return -dK * k / phi;
}

inline void likShapeToScaleSecond(double dK, double dKK, double dMuK, double k, double phi, double* dPhiPhi,
                                  double* dMuPhi)
{
    *dPhiPhi = (dKK * k * k + 2.0 * dK * k) / (phi * phi);
    *dMuPhi = -dMuK * k / phi;
}

// The generalized Poisson at mean mu with t = e^-phi / w: its other base b = mu - (1 - t)
// (mu - y), its log density from lgRate = lg(mu t), lgBase = lg(b) and log y!, and its
// derivatives: by mu and by phi, then by mu twice, phi twice and both.
inline double likGeneralizedPoissonBase(double y, double mu, double t)
{
    return mu - (1.0 - t) * (mu - y);
}

inline double likGeneralizedPoissonLogDensity(double y, double b, double lgRate, double lgBase, double logFactorial)
{
    return lgRate - b - logFactorial + (y - 1.0) * lgBase;
}

inline void likGeneralizedPoissonFirst(double y, double mu, double t, double b, double* dMu, double* dPhi)
{
    const double c = 1.0 - (y - 1.0) / b;
    *dMu = 1.0 / mu - t * c;
    *dPhi = -1.0 + t * (mu - y) * c;
}

inline void likGeneralizedPoissonSecond(double y, double mu, double t, double b, double* dMuMu, double* dPhiPhi,
                                        double* dMuPhi)
{
    const double u = mu - y;
    const double c = 1.0 - (y - 1.0) / b;
    const double tb = t * t / (b * b);
    *dMuMu = -1.0 / (mu * mu) - (y - 1.0) * tb;
    *dPhiPhi = -t * u * c - (y - 1.0) * tb * u * u;
    *dMuPhi = t * c + (y - 1.0) * tb * u;
}

// The beta-binomial at mean mu, scale phi (alpha = phi mu, beta = phi (1 - mu)) and n
// trials, before the weight. Outside its support where a log gamma of its density has no
// value (a mean of 0 or 1 or outside [0, 1], a scale of 0 or below). What reads phi and
// n alone, the same in the rows of a column of one number of trials, is given: the log
// density's term log Gamma(phi + n) - log Gamma(phi) (likLogRising(phi, n)), the
// digammas' gap psi(phi) - psi(phi + n) and the trigammas' psi'(phi) - psi'(phi + n).
inline bool likBetaBinomialOutside(double y, double n, double mu, double phi)
{
    const double al = phi * mu, be = phi * (1.0 - mu);
    for (const double x : {phi, al + y, n - y + be, phi + n, al, be})
        if (!likLogGammaDefined(x)) return true;
    return false;
}

inline double likBetaBinomialLogDensity(double y, double n, double mu, double phi, double risingPhi)
{
    // The log gammas in pairs, each pair's difference keeping its digits however large
    // the scale (their sum tends to the binomial's as phi grows).
    return likLogRising(phi * mu, y) + likLogRising(phi * (1.0 - mu), n - y) - risingPhi;
}

// Its first derivatives by mu and phi, and d = psi(al + y) - psi(al) - (psi(n - y + be) -
// psi(be)) for the second: false when a digamma difference fails. The two gaps come from
// their scaled forms (likScaledDigammaGap), which keep their digits where the scale is
// so large that the two digammas agree to twelve places.
inline bool likBetaBinomialFirst(double y, double n, double mu, double phi, double digammaPhiGap, double* dMu,
                                 double* dPhi, double* d)
{
    const double al = phi * mu, be = phi * (1.0 - mu);
    double scaledA = 0.0, scaledB = 0.0;
    if (!likScaledDigammaGap(y, al, &scaledA) || !likScaledDigammaGap(n - y, be, &scaledB)) return false;
    const double gapB = scaledB / be;
    *d = scaledA / al - gapB;
    *dMu = scaledA / mu - scaledB / (1.0 - mu);
    *dPhi = mu * *d + digammaPhiGap + gapB;
    return true;
}

// Its second derivatives by mu, by phi and by both: false when a trigamma fails.
inline bool likBetaBinomialSecond(double y, double n, double mu, double phi, double d, double trigammaPhiGap,
                                  double* dMuMu, double* dPhiPhi, double* dMuPhi)
{
    const double al = phi * mu, be = phi * (1.0 - mu);
    double tAy = 0.0, tA = 0.0, tBy = 0.0, tB = 0.0;
    if (!likTrigamma(al + y, &tAy) || !likTrigamma(al, &tA) || !likTrigamma(n - y + be, &tBy) || !likTrigamma(be, &tB))
        return false;
    const double ta = tAy - tA;
    const double tb = tBy - tB;
    *dMuMu = phi * phi * (ta + tb);
    *dPhiPhi = mu * mu * ta + (1.0 - mu) * (1.0 - mu) * tb + trigammaPhiGap;
    *dMuPhi = d + phi * (mu * ta - (1.0 - mu) * tb);
    return true;
}

// The terms of phi and n alone, up to the order: false when a digamma difference or a
// trigamma fails.
struct LikBetaBinomialScaleTerms {
    double rising = 0.0, digammaGap = 0.0, trigammaGap = 0.0;
};
inline bool likBetaBinomialScaleTerms(double n, double phi, int order, LikBetaBinomialScaleTerms* t)
{
    t->rising = likLogRising(phi, n);
    if (order < 1) return true;
    if (!likDigammaDifference(phi, phi + n, &t->digammaGap)) return false;
    if (order < 2) return true;
    double tPhi = 0.0, tPhiN = 0.0;
    if (!likTrigamma(phi, &tPhi) || !likTrigamma(phi + n, &tPhiN)) return false;
    t->trigammaGap = tPhi - tPhiN;
    return true;
}

// Writes a case's derivatives into the block through the link (x = dmu/deta, wx =
// d2mu/deta2) in a pass of the given order of derivatives: d1, d2 and, with a scale,
// scaleScratch. Below order 2, x^2 only where the case formed a second derivative by
// the mean anyway (the count cases): it overflows for a slope above 1e154 (a mean
// above e^355 on the log link), which a gradient pass, where the cases with a scale
// leave that derivative 0, must not take for a fault.
inline void likStoreDerivatives(ComponentBlock* b, const DensityValue& v, double x, double wx, int order)
{
    if (v.byEta) {
        b->d1 = v.dMu;
        b->d2 = v.dMuMu;
    } else {
        b->d1 = x * v.dMu;
        b->d2 = wx * v.dMu + (order >= 2 || v.dMuMu != 0.0 ? x * x * v.dMuMu : 0.0);
    }
    if (b->scaleScratch) {
        b->scaleScratch[0] = v.dPhi;
        b->scaleScratch[1] = v.dPhiPhi;
        b->scaleScratch[2] = x * v.dMuPhi;
    }
}
