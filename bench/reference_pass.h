// The team's reference scalar pass: one objective-and-gradient pass of a two-component
// normal regression mixture over rows of (y, 1, x, frequency) in a flat array, in plain
// scalar C++ on T threads started for the pass, each thread summing into its own
// accumulators. Its loop is the team's reference loop unchanged; it sets the cost that
// the engine's gradient pass is measured against, in the same run on the same machine.
//
// Parameters: (b10, b11, lv1, b20, b21, lv2, eta): the two regressions, their log
// variances and the mixing logit of component 1.
#pragma once
#include <cmath>
#include <cstddef>
#include <functional>
#include <thread>
#include <vector>

namespace refpass {

struct Acc {
    double f = 0, g[7] = {0};
};

inline void work(const double* r, size_t n, const double* p, Acc& out)
{
    Acc a;  // local accumulators: per-thread sums in shared cache lines would serialize the threads
    const double s1 = std::exp(-p[2]), s2 = std::exp(-p[5]);
    const double pi1 = 1 / (1 + std::exp(-p[6])), pi2 = 1 - pi1;
    const double c1 = std::log(pi1) - 0.5 * p[2] - 0.9189385332046727, c2 = std::log(pi2) - 0.5 * p[5] - 0.9189385332046727;
    for (size_t i = 0; i < n; ++i, r += 4) {
        const double y = r[0], x = r[2], w = r[3];
        const double e1 = y - p[0] - p[1] * x, e2 = y - p[3] - p[4] * x;
        const double l1 = c1 - 0.5 * e1 * e1 * s1, l2 = c2 - 0.5 * e2 * e2 * s2;
        const double m = l1 > l2 ? l1 : l2, a1 = std::exp(l1 - m), a2 = std::exp(l2 - m), sum = a1 + a2;
        const double ll = m + std::log(sum), q1 = a1 / sum, q2 = a2 / sum;
        a.f -= w * ll;
        const double d1 = w * q1 * e1 * s1, d2 = w * q2 * e2 * s2;
        a.g[0] -= d1; a.g[1] -= d1 * x; a.g[2] -= w * q1 * (0.5 * e1 * e1 * s1 - 0.5);
        a.g[3] -= d2; a.g[4] -= d2 * x; a.g[5] -= w * q2 * (0.5 * e2 * e2 * s2 - 0.5);
        a.g[6] -= w * (q1 - pi1);
    }
    out = a;
}

// One pass over n rows on T threads: the objective.
inline double pass(const std::vector<double>& rows, size_t n, int T, const double* p)
{
    std::vector<Acc> acc(static_cast<size_t>(T));
    std::vector<std::thread> th;
    for (int t = 0; t < T; ++t) {
        const size_t a = n * static_cast<size_t>(t) / static_cast<size_t>(T);
        const size_t b = n * static_cast<size_t>(t + 1) / static_cast<size_t>(T);
        th.emplace_back(work, rows.data() + 4 * a, b - a, p, std::ref(acc[static_cast<size_t>(t)]));
    }
    for (auto& x : th) x.join();
    double f = 0;
    for (auto& a : acc) f += a.f;
    return f;
}

}  // namespace refpass
