// Symmetric eigenvectors: inverse iteration on the tridiagonal form, back-
// transformation through the Householder data, an echelon basis for clusters of
// equal eigenvalues, and the sign convention.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "numeric/constants.h"
#include "numeric/eigen.h"
#include "numeric/sweep.h"
#include "numeric/variants.h"
#include "numeric/vector_kernels.h"

// The inverse iteration, the cluster basis and the sign pass have two builds (see
// common/processor_variants.h); their sums over vectors keep lane sums in numSum and the
// lane dot products.
VARNIX_VARIANT_BEGIN

namespace {

inline constexpr double GROUPING_FACTOR = 0.001;          // close eigenvalues, times the block norm
// The growth limits are compared with the absolute sum of the solved iterate. Its right-hand side
// is tiny, of the order of eps4, so a sum near 1 means that x lies very close to an eigenvalue of
// the block.
inline constexpr double STRONG_GROWTH = 1.0;              // accepted at once
inline constexpr double WEAK_GROWTH = 0.01;               // accepted after 3 steps
inline constexpr double WEAKER_GROWTH = 0.0001;           // accepted after 10 steps
inline constexpr int WEAK_STEPS = 3;
inline constexpr int WEAKER_STEPS = 10;
inline constexpr double OVERFLOW_GUARD = NUM_HUGE;  // divided by sqrt(block length)
inline constexpr double CLUSTER_GAP = 1e3 * NUM_ROUNDOFF;  // relative gap of equal eigenvalues
inline constexpr double DEPENDENCE_TOLERANCE = 10.0 * NUM_ABOVE_SMALLEST_NORMAL;
inline constexpr double DOWNDATE_FACTOR = 0.5;
inline constexpr double NEGLIGIBLE_COMPONENT = 1e2 * NUM_ROUNDOFF;  // times n
inline constexpr double SIGN_MARGIN = NUM_ROOT_ROUNDOFF;

// Factors of T - xI over a block, by elimination with interchanges of neighbouring
// rows: row i of U is (pivot[i], second[i], third[i]) on the diagonal and the two
// superdiagonals; multiplier[i] eliminated row i. A row i-1 was interchanged with row
// i exactly when its stored pivot equals e[i].
struct ShiftedFactor {
    double* pivot;
    double* second;
    double* third;
    double* multiplier;
};

// Carries one partly eliminated row (u, v) down the block and pairs it with row i, which is (e[i],
// d[i] - x, e[i+1]). The row with the larger leading element becomes the pivot row, so multipliers
// stay at most 1 in magnitude. An interchange pulls e[i+1] into row i-1, which is why U needs a
// second superdiagonal.
void factorShifted(const double* d, const double* e, int p, int q, double x, double eps3, const ShiftedFactor& f)
{
    double u = d[p] - x;
    double v = (p < q) ? e[p + 1] : 0.0;
    for (int i = p + 1; i <= q; ++i) {
        const double next = (i < q) ? e[i + 1] : 0.0;
        // On a tie the rows are interchanged. Without an interchange |u| > |e[i]| holds, so the
        // stored pivot cannot equal e[i], and forwardEliminate can recognise an interchange by
        // that equality alone.
        if (std::fabs(e[i]) >= std::fabs(u)) {
            const double xu = u / e[i];
            f.multiplier[i] = xu;
            f.pivot[i - 1] = e[i];
            f.second[i - 1] = d[i] - x;
            f.third[i - 1] = next;
            u = v - xu * f.second[i - 1];
            v = -xu * f.third[i - 1];
        } else {
            const double xu = e[i] / u;
            f.multiplier[i] = xu;
            f.pivot[i - 1] = u;
            f.second[i - 1] = v;
            f.third[i - 1] = 0.0;
            u = d[i] - x - xu * v;
            v = next;
        }
    }
    // A zero last pivot is the normal case for an accurate eigenvalue. With d = (2, 2), e[1] = 1
    // and x = 1, the rows are interchanged and u becomes 1 - 1 * 1 = 0. Dividing by eps3 instead
    // gives a huge y[1] and y[0] close to -y[1], the direction (-1, 1) of the eigenvector.
    f.pivot[q] = (u == 0.0) ? eps3 : u;
    f.second[q] = 0.0;
    f.third[q] = 0.0;
}

// Solves U y = y in place from row q upward, so y[i+1] and y[i+2] already hold solution values
// when row i needs them. Positions beyond q count as zero, which keeps the neighbouring block out.
void backSubstitute(const ShiftedFactor& f, int p, int q, double* y)
{
    for (int i = q; i >= p; --i) {
        const double y1 = (i + 1 <= q) ? y[i + 1] : 0.0;
        const double y2 = (i + 2 <= q) ? y[i + 2] : 0.0;
        y[i] = (y[i] - f.second[i] * y1 - f.third[i] * y2) / f.pivot[i];
    }
}

// The elimination of the factorization applied to the next iterate.
void forwardEliminate(const ShiftedFactor& f, const double* e, int p, int q, double* y)
{
    // Runs downward because row i needs the final value of y[i-1]. The exchange must come before
    // the subtraction, as the multiplier was formed after the rows had changed places.
    for (int i = p + 1; i <= q; ++i) {
        if (f.pivot[i - 1] == e[i]) std::swap(y[i - 1], y[i]);
        y[i] -= f.multiplier[i] * y[i - 1];
    }
}

double absoluteSum(const double* y, int p, int q)
{
    double w = 0.0;
    for (int i = p; i <= q; ++i) w += std::fabs(y[i]);
    return w;
}

void swapColumns(double* row, int a, int b)
{
    const double t = row[a];
    row[a] = row[b];
    row[b] = t;
}

}  // namespace

// Handles the tridiagonal form block by block and fills in the vectors whose tag matches the
// block. Blocks are found again from the zeros in e2 and numbered from 1, so tags must come from a
// solver run that left its split marks in this same e2. Components outside the block stay zero
// from the initial fill.
int numTridiagonalInverseIteration(int n, int m, const double* tridiagonal, const double* values, const int* tags,
                                   double* vectors, double* work)
{
    if (m <= 0) return EIGEN_OK;
    const int64_t n64 = n;
    const double* d = tridiagonal;
    const double* e = tridiagonal + n64;
    const double* e2 = tridiagonal + 2 * n64;
    // The work area holds 5n doubles: four arrays for the factors, then the iterate y.
    const ShiftedFactor factor{work, work + n64, work + 2 * n64, work + 3 * n64};
    double* y = work + 4 * n64;

    std::fill(vectors, vectors + m * n64, 0.0);
    // The eigenvalue solvers leave 2 in e2[0] for a descending list, giving -1 here; a 0 left
    // there gives +1 for an ascending one.
    const double order = 1.0 - e2[0];  // -1 for a descending list
    int code = EIGEN_OK;

    int tag = 0;
    for (int p = 0; p < n;) {
        int q = p;
        while (q < n - 1 && e2[q + 1] != 0.0) ++q;
        ++tag;
        const int len = q - p + 1;
        bool firstOfBlock = true;
        double x0 = 0.0, eps2 = 0.0, eps3 = 0.0, eps4 = 0.0, uk = 0.0;
        int restart = p;
        int group = 0;

        for (int r = 0; r < m; ++r) {
            if (tags[r] != tag) continue;
            double x = values[r];
            double* z = vectors + r * n64;
            // A block of one row is uncoupled from the rest, so its eigenvector is a unit vector
            // and needs no iteration.
            if (p == q) {
                z[p] = 1.0;
                x0 = x;
                continue;
            }
            if (firstOfBlock) {
                firstOfBlock = false;
                // The norm leaves out e[p], which couples to the previous block and was judged
                // negligible. The thresholds below scale with this norm, so they follow the size
                // of the block's elements.
                double norm = std::fabs(d[p]);
                for (int i = p + 1; i <= q; ++i) norm += std::fabs(d[i]) + std::fabs(e[i]);
                eps2 = GROUPING_FACTOR * norm;
                eps3 = EIGEN_RELATIVE_PRECISION * norm;
                eps4 = eps3 * len;
                uk = eps4 / std::sqrt(static_cast<double>(len));
                restart = p;
                group = 0;
            } else if (std::fabs(x - x0) >= eps2) {
                group = 0;
            } else {
                ++group;  // close to the previous root: perturb an equal one just past it
                // Equal roots would give the same factors and the same starting vector. In a
                // descending list 5, 5, 5 become 5, 5 - eps3 and 5 - 2 eps3, because x0 holds the
                // shifted previous root. The entries of values are not changed.
                if (order * (x - x0) <= 0.0) x = x0 + order * eps3;
            }

            // The first pass solves with U alone: the uniform start is treated as if forward
            // elimination had already been applied to it.
            for (int i = p; i <= q; ++i) y[i] = uk;
            factorShifted(d, e, p, q, x, eps3, factor);

            // Iterate until the solution has grown enough. An iterate that vanishes is
            // restarted at the next row; once every row has been tried (or it is not a
            // number) the vector is given up and left zero.
            bool strong = false;
            bool found = true;
            int zeroRestarts = 0;
            for (int steps = 1;; ++steps) {
                backSubstitute(factor, p, q, y);
                // Removes the components along the last `group` vectors of this block, walking
                // back past vectors of other blocks. This is repeated after each solve, since a
                // solve amplifies the directions of nearby eigenvalues again.
                for (int j = r - 1, left = group; left > 0; --j) {
                    if (tags[j] != tag) continue;
                    const double* zj = vectors + j * n64 + p;
                    numAxpy(y + p, y + p, zj, len, -numDot(y + p, zj, len));
                    --left;
                }
                const double w = absoluteSum(y, p, q);
                if (w >= STRONG_GROWTH) {
                    strong = true;
                    break;
                }
                if (steps >= WEAK_STEPS && w >= WEAK_GROWTH) {
                    code = std::min(code, EIGEN_WEAK_VECTOR);
                    break;
                }
                if (steps >= WEAKER_STEPS && w >= WEAKER_GROWTH) {
                    code = std::min(code, EIGEN_WEAKER_VECTOR);
                    break;
                }
                // After ten steps, a positive sum is accepted however small it is, which bounds
                // the number of iterations.
                if (steps >= WEAKER_STEPS && w > 0.0) {
                    code = EIGEN_WEAKEST_VECTOR;
                    break;
                }
                // A zero sum means that y is entirely zero, so one element is set to eps4 and the
                // restart row advances cyclically. After len such restarts, or when w is not a
                // number, the last branch gives up.
                if (w == 0.0 && zeroRestarts < len) {
                    ++zeroRestarts;
                    y[restart] = eps4;
                    restart = (restart == q) ? p : restart + 1;
                } else if (w > 0.0) {
                    // Brings the absolute sum back to eps4, so growth in the next step is measured
                    // from the same level.
                    const double s = eps4 / w;
                    for (int i = p; i <= q; ++i) y[i] *= s;
                } else {
                    code = EIGEN_WEAKEST_VECTOR;
                    found = false;
                    break;
                }
                forwardEliminate(factor, e, p, q, y);
            }

            if (found) {
                if (strong) {
                    // Dividing by the largest element bounds each component by 1 before the
                    // squares are summed for the norm.
                    double largest = 0.0;
                    for (int i = p; i <= q; ++i) largest = std::fmax(largest, std::fabs(y[i]));
                    if (largest > OVERFLOW_GUARD / std::sqrt(static_cast<double>(len)))
                        for (int i = p; i <= q; ++i) y[i] /= largest;
                }
                const double s = 1.0 / std::sqrt(numDot(y + p, y + p, len));
                for (int i = p; i <= q; ++i) z[i] = y[i] * s;
            }
            // Stores the shifted root, so the next one is compared with the value really used in
            // the factorization.
            x0 = x;
        }
        p = q + 1;
    }
    return code;
}

// Householder triangularization with coordinate pivoting, where the k vectors are the rows.
// Reflections only combine rows, so the span is kept and orthonormal rows remain orthonormal up to
// rounding. The result is an echelon form in the pivoted coordinates, with the exchanges undone at
// the end. Needs k <= n; returns the number of steps whose remaining pivot column was negligible.
int numCanonicalRowBasis(int k, int n, const int* members, int* pivots, double tolerance, double* vectors,
                         double* norms, double* initialNorms, double* accumulator)
{
    auto X = [&](int r) { return vectors + static_cast<int64_t>(members[r]) * n; };

    for (int c = 0; c < n; ++c) {
        double sum = 0.0;
        for (int r = 0; r < k; ++r) sum += X(r)[c] * X(r)[c];
        norms[c] = initialNorms[c] = std::sqrt(sum);
    }

    int deficient = 0;
    for (int l = 0; l < k; ++l) {
        // Pivot on the coordinate with the largest remaining norm.
        int best = l;
        double bestNorm = 0.0;
        for (int c = l; c < n; ++c) {
            if (norms[c] > bestNorm) {
                bestNorm = norms[c];
                best = c;
            }
        }
        pivots[l] = best;
        if (best != l) {
            // Slot l needs no saved norm: later searches start at l + 1, and the pivot norm is
            // summed afresh below.
            norms[best] = norms[l];
            initialNorms[best] = initialNorms[l];
            for (int r = l; r < k; ++r) swapColumns(X(r), l, best);
        }

        double nu = 0.0;
        for (int r = l; r < k; ++r) nu += X(r)[l] * X(r)[l];
        nu = std::sqrt(nu);
        // The tolerance is absolute, not relative to the column's initial norm.
        if (nu <= tolerance) {
            ++deficient;
            norms[l] = 0.0;
            X(l)[l] = 0.0;
        } else {
            // Reflection that maps column l of rows l..k-1 onto a multiple of row l.
            if (X(l)[l] < 0.0) nu = -nu;
            // With nu given the sign of the pivot, the scaled pivot is not negative, and adding 1
            // cannot cancel. For the column (3, 4), nu = 5 gives the reflector (1.6, 0.8), which
            // maps the column to (-5, 0).
            for (int r = l; r < k; ++r) X(r)[l] /= nu;
            X(l)[l] += 1.0;
            const int rest = n - l - 1;
            if (rest > 0) {
                // Forms the reflector's products with all remaining columns by adding up whole
                // rows, then adds multiples of that one row back. Column l holds the reflector
                // until both passes and the norm update are done.
                double* acc = accumulator + l + 1;
                std::fill(acc, acc + rest, 0.0);
                for (int r = l; r < k; ++r) numAxpyInPlace(acc, X(r) + l + 1, rest, X(r)[l]);
                numScale(acc, acc, rest, -1.0 / X(l)[l]);
                for (int r = l; r < k; ++r) numAxpyInPlace(X(r) + l + 1, acc, rest, X(r)[l]);
            }
            for (int j = l + 1; j < n; ++j) {
                if (norms[j] == 0.0) continue;
                const double ratio = X(l)[j] / norms[j];
                // Takes the pivot row's share out of the remaining norm: a norm of 5 with an
                // element of 3 gives tt = 0.64 and a new norm of 4.
                const double tt = std::fmax(0.0, 1.0 - ratio * ratio);
                const double drift = norms[j] / initialNorms[j];
                // When the remaining share is lost against 1 in rounding, repeated downdating has
                // no reliable digits left, so the norm is summed again from the rows below l.
                if (1.0 + DOWNDATE_FACTOR * tt * drift * drift == 1.0) {
                    double sum = 0.0;
                    for (int r = l + 1; r < k; ++r) sum += X(r)[j] * X(r)[j];
                    norms[j] = initialNorms[j] = std::sqrt(sum);
                } else {
                    norms[j] *= std::sqrt(tt);
                }
            }
            X(l)[l] = -nu;
        }
        for (int r = l + 1; r < k; ++r) X(r)[l] = 0.0;
    }

    // Each row undoes the exchanges it took part in, the latest first.
    for (int r = 0; r < k; ++r)
        for (int s = r; s >= 0; --s)
            if (pivots[s] != s) swapColumns(X(r), s, pivots[s]);
    return deficient;
}

// Replaces the vectors of each run of nearly equal eigenvalues by an echelon basis of their span.
// Neighbours in the list are compared, so a run may be wider in total than one gap, and equal
// roots from different blocks are joined too. Expects sorted values; stops with 1 at the first
// dependent run, leaving later runs untouched.
int numEigenvectorClusters(int n, int m, const double* tridiagonal, const double* values, double* vectors,
                           double* work)
{
    const int64_t n64 = n;
    const double* d = tridiagonal;
    const double* e = tridiagonal + n64;
    double nu = std::fabs(d[0]);
    for (int i = 1; i < n; ++i) nu += std::fabs(d[i]) + std::fabs(e[i]);
    const double gap = CLUSTER_GAP * nu;

    double* norms = work;
    double* initialNorms = work + n64;
    int* members = reinterpret_cast<int*>(work + 2 * n64);
    int* pivots = members + n64;
    double* accumulator = work + 3 * n64;

    int start = 0;
    for (int i = 1; i <= m; ++i) {
        // The pass with i == m does not read values[m]; it closes the last run.
        if (i < m && std::fabs(values[i] - values[i - 1]) < gap) continue;
        const int k = i - start;
        if (k >= 2) {
            for (int j = 0; j < k; ++j) members[j] = start + j;
            if (numCanonicalRowBasis(k, n, members, pivots, DEPENDENCE_TOLERANCE, vectors, norms, initialNorms,
                                     accumulator) != 0)
                return 1;
        }
        start = i;
    }
    return 0;
}

// Fixes the free sign of each vector, after clearing rounding-level components so that they cannot
// influence the choice. The vectors are not normalized again.
void numEigenvectorSigns(int n, int m, double* vectors)
{
    const double negligible = n * NEGLIGIBLE_COMPONENT;
    for (int r = 0; r < m; ++r) {
        double* z = vectors + static_cast<int64_t>(r) * n;
        for (int i = 0; i < n; ++i)
            if (std::fabs(z[i]) <= negligible) z[i] = 0.0;
        const double sum = numSum(z, n);
        bool negate;
        if (std::fabs(sum) >= SIGN_MARGIN) {
            negate = sum < 0.0;
        } else {
            // Elements summing to about zero: the first clearly dominant one decides.
            double choice = 0.0;
            double magnitude = 0.0;
            // The margin keeps elements of almost equal size from competing on rounding error. For
            // (-0.7071, 0.7071) the first element stays the choice, so the vector becomes (0.7071,
            // -0.7071). A zero vector is left alone.
            for (int i = 0; i < n; ++i) {
                if (std::fabs(z[i]) > magnitude + SIGN_MARGIN) {
                    choice = z[i];
                    magnitude = std::fabs(z[i]);
                }
            }
            negate = choice < 0.0;
        }
        if (negate)
            for (int i = 0; i < n; ++i) z[i] = -z[i];
    }
}

VARNIX_VARIANT_END

#ifndef VARNIX_FULL_VARIANT

int numTridiagonalInverseIteration(int n, int m, const double* tridiagonal, const double* values, const int* tags,
                                   double* vectors, double* work)
{
    return VARNIX_DISPATCH(numTridiagonalInverseIteration)(n, m, tridiagonal, values, tags, vectors, work);
}

int numCanonicalRowBasis(int k, int n, const int* members, int* pivots, double tolerance, double* vectors,
                         double* norms, double* initialNorms, double* accumulator)
{
    return VARNIX_DISPATCH(numCanonicalRowBasis)(k, n, members, pivots, tolerance, vectors, norms, initialNorms,
                                                 accumulator);
}

int numEigenvectorClusters(int n, int m, const double* tridiagonal, const double* values, double* vectors,
                           double* work)
{
    return VARNIX_DISPATCH(numEigenvectorClusters)(n, m, tridiagonal, values, vectors, work);
}

void numEigenvectorSigns(int n, int m, double* vectors)
{
    VARNIX_DISPATCH(numEigenvectorSigns)(n, m, vectors);
}

// Turns eigenvectors of the tridiagonal form into those of the original matrix. The reduction ran
// from the last row down, so its reflections are applied here in the opposite order. A must still
// hold what numTridiagonalize left: the scaled reflector in row[0..i) and its factor in row[i].
void numTridiagonalBackTransform(int n, int m, const double* A, double* vectors)
{
    for (int i = 1; i < n; ++i) {
        const double* row = A + numPackedRowStart(i);
        const double h = row[i];
        // The reduction stores 0 here for a row it skipped, which has no reflection to apply.
        if (std::fabs(h) <= EIGEN_TINY) continue;
        for (int r = 0; r < m; ++r) {
            double* z = vectors + static_cast<int64_t>(r) * n;
            const double s = numDot(row, z, i);
            // The stored reflector u satisfies u.u = 2 h^2, so the reflection is z - u (u.z) /
            // h^2. Dividing by h twice avoids forming h^2, which could overflow or underflow. For
            // n = 2 and a coupling of 1, the row is (2, sqrt 2) and z[0] becomes -z[0].
            numAxpy(z, z, row, i, (s / (-h)) / h);
        }
    }
}

#endif
