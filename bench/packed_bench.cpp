// Costs of the packed-matrix operations at the sizes of a fit's parameter vector:
// eigen-decomposition (largest eigenpair and all), Cholesky, the ridge search and a
// congruence transform.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "numeric/cholesky.h"
#include "numeric/eigen.h"
#include "numeric/packed_kernels.h"
#include "numeric/sweep.h"
#include "minihost/minihost.h"

namespace {

// A packed symmetric matrix with entries in [-1, 1] and the given diagonal shift.
std::vector<double> randomPacked(int n, double shift)
{
    // The seed is fixed, so two calls with the same n draw the same numbers and differ only by the
    // shift on the diagonal.
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> A(numPackedSize(n));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) A[numPackedIndex(i, j)] = u(rng);
        A[numPackedIndex(i, i)] = u(rng) + shift;
    }
    return A;
}

// A negative `vectors` asks for all n eigenvectors. The buffers are sized for that case whatever
// is asked, and allocated before the timing starts.
void eigen(benchmark::State& state, int vectors)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> A = randomPacked(n, 0.0);
    std::vector<double> copy(A.size()), values(n), work(9 * static_cast<size_t>(n));
    std::vector<double> v(static_cast<size_t>(n) * n);
    const int m = vectors < 0 ? n : vectors;
    for (auto _ : state) {
        // The routine is handed a writable matrix, so each iteration begins from a fresh copy of
        // A; the copying is part of the measured time.
        copy = A;
        benchmark::DoNotOptimize(numSymmetricEigen(n, copy.data(), values.data(), m, v.data(), work.data()));
    }
}

void BM_EigenLargestPair(benchmark::State& state) { eigen(state, 1); }
void BM_EigenAllPairs(benchmark::State& state) { eigen(state, -1); }

void BM_CholeskyInPlace(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    // The shift makes the matrix positive definite by diagonal dominance: each diagonal entry is
    // at least 2n - 1, while the other entries of its row sum to at most n - 1 in absolute value.
    // For n = 10 that is 19 against 9.
    const std::vector<double> A = randomPacked(n, 2.0 * n);
    std::vector<double> copy(A.size()), scratch(n);
    double logDet;
    for (auto _ : state) {
        copy = A;
        benchmark::DoNotOptimize(
            numCholeskyPacked(nullptr, NUM_DEFAULT_PIVOT_TOLERANCE, copy.data(), n, scratch.data(), &logDet, true));
    }
}

void BM_RidgeOfIndefinite(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    // With the shift of -1 the diagonal lies in [-2, 0), and a matrix with a negative diagonal
    // entry cannot be positive definite, so the search always has a ridge to find.
    const std::vector<double> A = randomPacked(n, -1.0);
    std::vector<double> copy(A.size());
    // One pool serves all iterations, which keeps its creation and release out of the timing.
    Pool* pool = mh::createPool(0, "bench");
    for (auto _ : state) {
        copy = A;
        benchmark::DoNotOptimize(numRidgeForPositiveDefinite(pool, copy.data(), n, NUM_RIDGE_START));
    }
    pool->release(pool);
}

void BM_CongruenceLower(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    const std::vector<double> L = randomPacked(n, 0.0), S = randomPacked(n, 0.0);
    std::vector<double> copy(S.size()), work(static_cast<size_t>(n) * n);
    for (auto _ : state) {
        // The product is left in `copy`, so without this reset each iteration would transform the
        // result of the one before and its entries would drift in size.
        copy = S;
        numCongruenceLower(L.data(), copy.data(), n, work.data());
        benchmark::DoNotOptimize(copy.data());
    }
}

}  // namespace

BENCHMARK(BM_EigenLargestPair)->Arg(10)->Arg(50)->Arg(200);
BENCHMARK(BM_EigenAllPairs)->Arg(10)->Arg(50)->Arg(200);
BENCHMARK(BM_CholeskyInPlace)->Arg(10)->Arg(50)->Arg(200);
BENCHMARK(BM_RidgeOfIndefinite)->Arg(10)->Arg(50)->Arg(200);
BENCHMARK(BM_CongruenceLower)->Arg(10)->Arg(50)->Arg(200);
BENCHMARK_MAIN();
