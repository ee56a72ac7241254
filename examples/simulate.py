#!/usr/bin/env python3
"""Writes the three simulated example data sets, zipcounts.csv, tlines.csv and doses.csv, from a
seeded generator: the same files on every run and every machine (only uniform draws of
Python's Mersenne Twister are used; every other draw is made from them here).

zipcounts.csv: 300 counts with a covariate x uniform on (0, 2); with probability 0.3 a
count is a structural zero, otherwise Poisson with log mean 0.5 + 0.8 x.

tlines.csv: 200 points about two regression lines with errors of the t distribution
with 4 degrees of freedom (scale 0.5): 60% about y = 1 + 2x, 40% about y = 6 - x,
x uniform on (0, 4).

doses.csv: 200 rows of a dose uniform on (0.1, 2) and a group a or b (alternating);
count is Poisson with log mean 0.5 + 0.6 dose, plus 0.4 in group b, in one half of the
rows (the other half: log mean 1.5 + 0.1 dose); events out of trials (5 to 15) is
binomial with probability Phi(1.2 dose - 1.2); low, mid and high are the counts of 12
answers in three categories, whose probabilities are (0.6, 0.3, 0.1), (0.2, 0.3, 0.5)
or (0.1, 0.8, 0.1), one of the three profiles per row at random."""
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


def zip_counts(g, i):
    x = 2.0 * g.random()
    zero = g.random() < 0.3
    return f"{x:.4f},{0 if zero else poisson(g, math.exp(0.5 + 0.8 * x))}"


def t_lines(g, i):
    x = 4.0 * g.random()
    mean = 1.0 + 2.0 * x if g.random() < 0.6 else 6.0 - x
    return f"{x:.4f},{mean + 0.5 * student_t(g, 4):.4f}"


def binomial(g, n, p):
    return sum(1 for _ in range(n) if g.random() < p)


def doses(g, i):
    dose = 0.1 + 1.9 * g.random()
    group = "ab"[i % 2]
    if g.random() < 0.5:
        mean = math.exp(0.5 + 0.6 * dose + (0.4 if group == "b" else 0.0))
    else:
        mean = math.exp(1.5 + 0.1 * dose)
    count = poisson(g, mean)
    trials = 5 + int(11 * g.random())
    probability = 0.5 * (1.0 + math.erf((1.2 * dose - 1.2) / math.sqrt(2.0)))
    events = binomial(g, trials, probability)
    profile = [(0.6, 0.3, 0.1), (0.2, 0.3, 0.5), (0.1, 0.8, 0.1)][int(3 * g.random())]
    answers = [0, 0, 0]
    for _ in range(12):
        u = g.random()
        answers[0 if u < profile[0] else 1 if u < profile[0] + profile[1] else 2] += 1
    return f"{dose:.4f},{group},{count},{events},{trials},{answers[0]},{answers[1]},{answers[2]}"


def write(path, header, rows, seed, row):
    g = random.Random(seed)
    with open(path, "w") as out:
        out.write(header + "\n")
        for i in range(rows):
            out.write(row(g, i) + "\n")


if __name__ == "__main__":
    import os
    here = os.path.dirname(os.path.abspath(__file__))
    write(os.path.join(here, "zipcounts.csv"), "x,count", 300, 20261216, zip_counts)
    write(os.path.join(here, "tlines.csv"), "x,y", 200, 20261217, t_lines)
    write(os.path.join(here, "doses.csv"), "dose,group,count,events,trials,low,mid,high", 200, 20261218, doses)
