// Symmetric eigenvalues: the driver, the Householder reduction of a packed matrix
// to tridiagonal form, implicit QL, and Sturm-sequence bisection as QL's fallback.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "numeric/constants.h"
#include "numeric/eigen.h"
#include "numeric/sweep.h"
#include "numeric/variants.h"
#include "numeric/vector_kernels.h"

namespace {

// Views of the 3n doubles of a tridiagonal form.
struct Tridiagonal {
    double* d;
    double* e;
    double* e2;
    Tridiagonal(double* form, int n) : d(form), e(form + n), e2(form + 2 * static_cast<int64_t>(n)) {}
};

}  // namespace

// The Householder reduction has two builds (see common/processor_variants.h).
VARNIX_VARIANT_BEGIN

void numTridiagonalize(int n, double* A, double* work)
{
    Tridiagonal t(work, n);
    for (int i = n - 1; i >= 0; --i) {
        const int l = i;
        double* row = A + numPackedRowStart(i);
        double scale = 0.0;
        for (int k = 0; k < l; ++k) {
            t.d[k] = row[k];
            scale += std::fabs(t.d[k]);
        }
        double h = 0.0;
        if (l == 0 || scale <= EIGEN_SMALLEST_NORMAL) {
            t.e[i] = 0.0;
            t.e2[i] = 0.0;
        } else {
            for (int k = 0; k < l; ++k) {
                t.d[k] /= scale;
                h += t.d[k] * t.d[k];
            }
            t.e2[i] = scale * scale * h;
            double f = t.d[l - 1];
            const double g = (f >= 0.0) ? -std::sqrt(h) : std::sqrt(h);
            t.e[i] = scale * g;
            h -= f * g;
            t.d[l - 1] = f - g;
            row[l - 1] = scale * t.d[l - 1];
            if (l > 1) {
                // p = B d / h, then the rank-two update B -= d q^T + q d^T with q = p - hh d.
                f = 0.0;
                for (int j = 0; j < l; ++j) {
                    t.e[j] = numSymmetricRowDot(A + numPackedRowStart(j), j, t.d, l) / h;
                    f += t.e[j] * t.d[j];
                }
                const double hh = f / (h + h);
                for (int j = 0; j < l; ++j) {
                    t.e[j] -= hh * t.d[j];
                    double* rowJ = A + numPackedRowStart(j);
                    numAxpyInPlace(rowJ, t.e, j + 1, -t.d[j]);
                    numAxpyInPlace(rowJ, t.d, j + 1, -t.e[j]);
                }
            }
        }
        t.d[i] = row[i];
        row[i] = scale * std::sqrt(h);
    }
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

void numTridiagonalize(int n, double* A, double* work)
{
    VARNIX_DISPATCH(numTridiagonalize)(n, A, work);
}

namespace {

inline constexpr double TWICE_RELATIVE_PRECISION = 2.0 * NUM_ROUNDOFF;  // convergence of bisection
inline constexpr int QL_ITERATION_LIMIT = 50;                               // per eigenvalue

// Number of eigenvalues below x of the unreduced block [p, q] (a split has e2[p] = 0).
int sturmCount(const Tridiagonal& t, int p, int q, double x)
{
    int count = 0;
    double u = 1.0;
    for (int i = p; i <= q; ++i) {
        const double v = (u != 0.0) ? t.e2[i] / u : std::fabs(t.e[i]) / EIGEN_RELATIVE_PRECISION;
        u = t.d[i] - x - v;
        if (u < 0.0) ++count;
    }
    return count;
}

// Gerschgorin interval of the rows [p, q], couplings outside the rows left out.
void gerschgorinBounds(const Tridiagonal& t, int p, int q, double* lo, double* hi)
{
    *lo = t.d[p];
    *hi = t.d[p];
    for (int i = p; i <= q; ++i) {
        const double left = (i > p) ? std::fabs(t.e[i]) : 0.0;
        const double right = (i < q) ? std::fabs(t.e[i + 1]) : 0.0;
        *lo = std::fmin(*lo, t.d[i] - left - right);
        *hi = std::fmax(*hi, t.d[i] + left + right);
    }
}

// Moves a bound of [lo, hi] by bisection to a point with exactly `below` eigenvalues
// of the whole matrix under it. When the interval cannot be split any further the
// point is placed delta beyond the last midpoint (downward for the lower bound,
// upward for the upper one) and the count found there is returned in *below.
double bisectRankBound(const Tridiagonal& t, int n, double lo, double hi, double delta, bool lower, int* below)
{
    double mid = hi;
    for (;;) {
        const double previous = mid;
        mid = lo + (hi - lo) * 0.5;
        if (mid == previous || std::isnan(mid)) {
            const double bound = lower ? mid - delta : mid + delta;
            *below = sturmCount(t, 0, n - 1, bound);
            return bound;
        }
        const int s = sturmCount(t, 0, n - 1, mid);
        if (s == *below) return mid;
        if (s < *below)
            lo = mid;
        else
            hi = mid;
    }
}

// The eigenvalues of ranks m1..m2 (1-based, counted over the whole matrix) of the
// block [p, q] within [lb, ub], found by bisection into values-by-rank rv5.
void bisectBlock(const Tridiagonal& t, int p, int q, int m1, int m2, double lb, double ub, double accuracy,
                 double* rv4, double* rv5)
{
    for (int i = m1; i <= m2; ++i) {
        rv5[i - 1] = ub;
        rv4[i - 1] = lb;
    }
    double x0 = ub;
    for (int k = m2; k >= m1; --k) {
        double xu = lb;
        for (int i = k; i >= m1; --i) {
            if (rv4[i - 1] > xu) {
                xu = rv4[i - 1];
                break;
            }
        }
        if (x0 > rv5[k - 1]) x0 = rv5[k - 1];
        double x1;
        for (;;) {
            x1 = (xu + x0) * 0.5;
            if (x0 - xu <= TWICE_RELATIVE_PRECISION * (std::fabs(xu) + std::fabs(x0)) + accuracy) break;
            if (x1 == xu || x1 == x0 || std::isnan(x1)) break;  // no further split possible
            const int s = p + sturmCount(t, p, q, x1);
            if (s < k) {
                xu = x1;
                if (s < m1) {
                    rv4[m1 - 1] = x1;
                } else {
                    rv4[s] = x1;
                    if (rv5[s - 1] > x1) rv5[s - 1] = x1;
                }
            } else {
                x0 = x1;
            }
        }
        rv5[k - 1] = (xu < 0.0 && x0 > 0.0) ? 0.0 : x1;
    }
}

// Merges the block's eigenvalues rv5[m1-1 .. m2-1] (ascending) into the ascending list
// values[0..found), an equal value after the existing ones.
void mergeAscending(double* values, int* tags, int found, const double* rv5, int m1, int m2, int tag)
{
    int end = found;
    for (int k = m1; k <= m2; ++k) {
        const double x = rv5[k - 1];
        int i = end;
        while (i > 0 && values[i - 1] > x) {
            values[i] = values[i - 1];
            tags[i] = tags[i - 1];
            --i;
        }
        values[i] = x;
        tags[i] = tag;
        ++end;
    }
}

}  // namespace

int numTridiagonalQL(int n, double* tridiagonal, double* values, int* tags, double* offdiag)
{
    Tridiagonal t(tridiagonal, n);
    double* W = values;
    double* E = offdiag;
    for (int i = 0; i < n; ++i) W[i] = t.d[i];
    for (int i = 1; i < n; ++i) E[i - 1] = t.e[i];
    t.e2[0] = 0.0;
    E[n - 1] = 0.0;
    int tag = 0;
    int k = -1;  // last split position

    for (int L = 0; L < n; ++L) {
        int iterations = 0;
        double p;
        int m;
        for (;;) {
            // Look for a negligible off-diagonal element or a split already marked.
            bool markedSplit = false;
            for (m = L; m < n - 1; ++m) {
                const double e = std::fabs(E[m]);
                if (e <= EIGEN_RELATIVE_PRECISION * (std::fabs(W[m]) + std::fabs(W[m + 1])) || e <= EIGEN_TINY) break;
                if (t.e2[m + 1] == 0.0) {
                    markedSplit = true;
                    break;
                }
            }
            if (markedSplit) {
                k = m;
                ++tag;
            } else if (m > k) {
                if (m < n - 1) t.e2[m + 1] = 0.0;
                k = m;
                ++tag;
            }
            p = W[L];
            if (m == L) break;
            if (++iterations > QL_ITERATION_LIMIT) return -(L + 1);

            // Implicit shifted QL sweep over [L, m].
            double g = (W[L + 1] - p) / (2.0 * E[L]);
            double r = (std::fabs(g) <= 1.0) ? std::sqrt(g * g + 1.0) : std::fabs(g) * std::sqrt((1.0 / g) * (1.0 / g) + 1.0);
            g = W[m] - p + E[L] / ((g >= 0.0) ? g + r : g - r);
            double s = 1.0;
            double c = 1.0;
            p = 0.0;
            for (int i = m - 1; i >= L; --i) {
                const double f = s * E[i];
                const double b = c * E[i];
                if (std::fabs(f) < std::fabs(g)) {
                    const double q = (std::fabs(g) <= EIGEN_SMALLEST_NORMAL) ? 0.0 : f / g;
                    const double w = std::sqrt(q * q + 1.0);
                    E[i + 1] = g * w;
                    c = 1.0 / w;
                    s = q * c;
                } else {
                    const double q = (std::fabs(f) <= EIGEN_SMALLEST_NORMAL) ? 0.0 : g / f;
                    const double w = std::sqrt(q * q + 1.0);
                    E[i + 1] = f * w;
                    s = 1.0 / w;
                    c = q * s;
                }
                g = W[i + 1] - p;
                r = (W[i] - g) * s + 2.0 * c * b;
                p = s * r;
                W[i + 1] = g + p;
                g = c * r - b;
            }
            const bool stagnated = std::fabs(p) <= EIGEN_SMALLEST_NORMAL && std::fabs(E[L] - g) <= EIGEN_SMALLEST_NORMAL;
            W[L] -= p;
            E[L] = g;
            E[m] = 0.0;
            if (!stagnated) continue;

            // A stagnated sweep is accepted only when E[L] is negligible after all.
            if (std::fabs(E[L]) > EIGEN_TINY &&
                (std::fabs(W[L]) > EIGEN_RELATIVE_PRECISION || std::fabs(E[L]) > EIGEN_STAGNATION_RATIO * std::fabs(W[L])))
                return -(L + 1);
            m = L;
            if (k < L) {
                if (L < n - 1) t.e2[L + 1] = 0.0;
                k = L;
                ++tag;
            }
            p = W[L];
            break;
        }

        // Place the eigenvalue in the descending list, after any equal one.
        int i = L;
        while (i > 0 && W[i - 1] < p) {
            W[i] = W[i - 1];
            tags[i] = tags[i - 1];
            --i;
        }
        W[i] = p;
        tags[i] = tag;
        t.e2[0] = 2.0;
    }
    return 0;
}

int numTridiagonalBisection(int n, int m, double eps1, double* tridiagonal, double* values, int* tags,
                            double* bounds)
{
    Tridiagonal t(tridiagonal, n);
    double* rv4 = bounds;      // lower bounds by rank
    double* rv5 = bounds + n;  // upper values, then eigenvalues, by rank

    t.e2[0] = 0.0;
    for (int i = 1; i < n; ++i)
        if (std::fabs(t.e[i]) <= EIGEN_RELATIVE_PRECISION * (std::fabs(t.d[i - 1]) + std::fabs(t.d[i]))) t.e2[i] = 0.0;

    double lo = t.d[0];
    double hi = t.d[0];
    for (int i = 0; i < n; ++i) {
        const double right = (i + 1 < n) ? std::fabs(t.e[i + 1]) : 0.0;
        lo = std::fmin(lo, t.d[i] - std::fabs(t.e[i]) - right);
        hi = std::fmax(hi, t.d[i] + std::fabs(t.e[i]) + right);
    }
    const double delta = n * EIGEN_RELATIVE_PRECISION * std::fmax(std::fabs(lo), std::fabs(hi));
    double t1 = lo - delta;
    double t2 = hi + delta;

    // Index range by rank from the smallest, 1-based.
    int first = (m > 0) ? n - m + 1 : 1;
    int last = (m > 0) ? n : -m;
    if (first > 1) {
        int below = first - 1;
        t1 = bisectRankBound(t, n, t1, t2, delta, true, &below);
        first = below + 1;
    }
    if (last < n) {
        int below = last;
        t2 = bisectRankBound(t, n, t1, t2, delta, false, &below);
        last = below;
    }
    const int wanted = last - first + 1;
    if (wanted <= 0) return 0;

    int found = 0;
    int tag = 0;
    for (int p = 0; p < n && found < wanted;) {
        int q = p;
        while (q < n - 1 && t.e2[q + 1] != 0.0) ++q;
        ++tag;
        if (p == q) {
            if (t1 <= t.d[p] && t.d[p] <= t2) {
                rv5[p] = t.d[p];
                mergeAscending(values, tags, found, rv5, p + 1, p + 1, tag);
                ++found;
            }
        } else {
            double xu, x0;
            gerschgorinBounds(t, p, q, &xu, &x0);
            double x1 = EIGEN_RELATIVE_PRECISION * std::fmax(std::fabs(xu), std::fabs(x0));
            const double accuracy = (eps1 > 0.0) ? eps1 : x1;
            x1 *= (q - p + 1);
            const double lb = std::fmax(t1, xu - x1);
            const double ub = std::fmin(t2, x0 + x1);
            const int m1 = p + sturmCount(t, p, q, lb) + 1;
            const int m2 = p + sturmCount(t, p, q, ub);
            if (m1 <= m2) {
                bisectBlock(t, p, q, m1, m2, lb, ub, accuracy, rv4, rv5);
                mergeAscending(values, tags, found, rv5, m1, m2, tag);
                found += m2 - m1 + 1;
            }
        }
        p = q + 1;
    }

    if (m > 0) {
        for (int i = 0, j = wanted - 1; i < j; ++i, --j) {
            const double v = values[i];
            values[i] = values[j];
            values[j] = v;
            const int g = tags[i];
            tags[i] = tags[j];
            tags[j] = g;
        }
        t.e2[0] = 2.0;
    }
    return wanted;
}

int numSymmetricEigen(int n, double* A, double* values, int m, double* vectors, double* work)
{
    if (n <= 0 || m < 0 || m > n || !A || !values || !work || (m > 0 && !vectors)) return EIGEN_BAD_ARGUMENTS;
    // A missing or non-finite element has no eigen-decomposition: refuse it rather than
    // hand back NaN values as a usable result.
    const int64_t n64 = n;
    for (int64_t i = 0; i < n64 * (n64 + 1) / 2; ++i)
        if (!std::isfinite(A[i])) return EIGEN_BAD_ARGUMENTS;

    int* tags = reinterpret_cast<int*>(work + 3 * n64);
    double* saved = work + 5 * n64;
    numTridiagonalize(n, A, work);
    std::memcpy(saved, work, 3 * n64 * sizeof(double));

    int code = EIGEN_OK;
    if (numTridiagonalQL(n, work, values, tags, work + 4 * n64) != 0) {
        code = EIGEN_BISECTION_USED;
        std::memcpy(work, saved, 3 * n64 * sizeof(double));
        if (numTridiagonalBisection(n, n, 0.0, work, values, tags, work + 4 * n64) < n) return EIGEN_BISECTION_SHORT;
    }
    if (m == 0) return code;

    code += numTridiagonalInverseIteration(n, m, work, values, tags, vectors, work + 4 * n64);
    numTridiagonalBackTransform(n, m, A, vectors);
    if (m > 1 && numEigenvectorClusters(n, m, work, values, vectors, work + 4 * n64) != 0)
        return EIGEN_DEPENDENT_CLUSTER;
    numEigenvectorSigns(n, m, vectors);
    return code;
}

#endif
