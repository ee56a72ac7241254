#!/usr/bin/env python3
"""Writes the two simulated example data sets, zipcounts.csv and tlines.csv, from a
seeded generator: the same files on every run and every machine (only uniform draws of
Python's Mersenne Twister are used; every other draw is made from them here).

zipcounts.csv: 300 counts with a covariate x uniform on (0, 2); with probability 0.3 a
count is a structural zero, otherwise Poisson with log mean 0.5 + 0.8 x.

tlines.csv: 200 points about two regression lines with errors of the t distribution
with 4 degrees of freedom (scale 0.5): 60% about y = 1 + 2x, 40% about y = 6 - x,
x uniform on (0, 4)."""
import math
import random


def normal(g):
    # Box-Muller from two uniforms in (0, 1].
    u1 = 1.0 - g.random()
    u2 = g.random()
    return math.sqrt(-2.0 * math.log(u1)) * math.cos(2.0 * math.pi * u2)


def poisson(g, mean):
    # Inversion: the first k whose cumulative probability reaches a uniform.
    u = g.random()
    k, p = 0, math.exp(-mean)
    cumulative = p
    while cumulative < u and k < 1000:
        k += 1
        p *= mean / k
        cumulative += p
    return k


def student_t(g, df):
    # A normal over the root of an independent chi-square (df whole) divided by df.
    chi2 = sum(normal(g) ** 2 for _ in range(df))
    return normal(g) / math.sqrt(chi2 / df)


def zip_counts(g):
    x = 2.0 * g.random()
    zero = g.random() < 0.3
    return f"{x:.4f},{0 if zero else poisson(g, math.exp(0.5 + 0.8 * x))}"


def t_lines(g):
    x = 4.0 * g.random()
    mean = 1.0 + 2.0 * x if g.random() < 0.6 else 6.0 - x
    return f"{x:.4f},{mean + 0.5 * student_t(g, 4):.4f}"


def write(path, header, rows, seed, row):
    g = random.Random(seed)
    with open(path, "w") as out:
        out.write(header + "\n")
        for _ in range(rows):
            out.write(row(g) + "\n")


if __name__ == "__main__":
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    write(os.path.join(here, "zipcounts.csv"), "x,count", 300, 20261216, zip_counts)
    write(os.path.join(here, "tlines.csv"), "x,y", 200, 20261217, t_lines)
