#!/usr/bin/python3
"""A plain vectorized numpy Gibbs sampler of a K-component normal mixture, the measuring
stick the chain benchmark (bench/chain_bench.cpp) times beside the engine's sampler of the
same model on the same rows. A measuring tool, not a reference for tests.

Model: y_i ~ sum_k pi_k N(mu_k, s2_k); priors mu_k ~ N(0, 1000), s2_k ~ inverse gamma
(2.001, 1.001), pi ~ Dirichlet(1, ..., 1). One sweep: pi from Dirichlet(1 + n_k); each
s2_k from inverse gamma (2.001 + n_k/2, 1.001 + sum (y - mu_k)^2 / 2) over its rows; every
row's component by the inverse cdf of its posterior at one uniform; each mu_k from its
normal full conditional.

Usage: numpy_gibbs.py CSV ITERATIONS [COMPONENTS [SEED]]
The response is the CSV's first column (one header line). Prints the sampler's seconds
(the sweeps alone, without reading the file) and the last draw.
"""
import sys
import time

import numpy as np

MEAN_VARIANCE = 1000.0
SHAPE, SCALE = 2.001, 1.001


def main():
    path, iterations = sys.argv[1], int(sys.argv[2])
    K = int(sys.argv[3]) if len(sys.argv) > 3 else 3
    seed = int(sys.argv[4]) if len(sys.argv) > 4 else 1
    y = np.loadtxt(path, delimiter=",", skiprows=1, usecols=0)
    rng = np.random.default_rng(seed)
    n = y.size
    mu = np.quantile(y, (np.arange(K) + 0.5) / K)
    s2 = np.full(K, y.var())
    z = rng.integers(0, K, n)
    start = time.perf_counter()
    for _ in range(iterations):
        counts = np.bincount(z, minlength=K)
        pi = rng.dirichlet(1.0 + counts)
        squares = np.bincount(z, weights=(y - mu[z]) ** 2, minlength=K)
        s2 = (SCALE + 0.5 * squares) / rng.gamma(SHAPE + 0.5 * counts)
        # The rows' posteriors, each normalised from its largest term.
        log_terms = np.log(pi) - 0.5 * np.log(s2) - 0.5 * (y[:, None] - mu) ** 2 / s2
        post = np.exp(log_terms - log_terms.max(axis=1, keepdims=True))
        cdf = np.cumsum(post, axis=1)
        u = rng.random(n) * cdf[:, -1]
        z = np.minimum((cdf < u[:, None]).sum(axis=1), K - 1)
        counts = np.bincount(z, minlength=K)
        sums = np.bincount(z, weights=y, minlength=K)
        precision = 1.0 / MEAN_VARIANCE + counts / s2
        mu = (sums / s2) / precision + rng.standard_normal(K) / np.sqrt(precision)
    seconds = time.perf_counter() - start
    print(f"seconds {seconds:.6f}")
    print("means " + " ".join(f"{m:.4f}" for m in np.sort(mu)))


if __name__ == "__main__":
    main()
