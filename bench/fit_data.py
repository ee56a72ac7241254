#!/usr/bin/env python3
"""Writes the two data sets of the end-to-end fit benchmark, with a fixed seed.

  fit_data.py regression ROWS FILE   y, x: y = 1 + 2x + e for two rows in three and
                                     -1 - x + e for the third (x, e standard normal)
  fit_data.py mixture ROWS FILE      y: means -3, 0, 4, standard deviations 0.7, 1, 1.5,
                                     probabilities 0.2, 0.5, 0.3

Time `varnix fit FILE --formula 'y ~ x' --components 2 --threads 4` (or 'y ~ 1' with
3 components) on the files; bench/data_read_bench.cpp makes data of the same models
itself and sets the command's time beside the single-thread reference pass.
"""
import random
import sys


def main():
    kind, rows, path = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    rng = random.Random(11)
    with open(path, "w") as out:
        if kind == "regression":
            out.write("y,x\n")
            for i in range(rows):
                x = rng.gauss(0.0, 1.0)
                mean = 1 + 2 * x if i % 3 else -1 - x
                out.write("%.10g,%.10g\n" % (mean + rng.gauss(0.0, 1.0), x))
        elif kind == "mixture":
            out.write("y\n")
            for _ in range(rows):
                pick = rng.random()
                k = 0 if pick < 0.2 else 1 if pick < 0.7 else 2
                out.write("%.10g\n" % ((-3.0, 0.0, 4.0)[k] + (0.7, 1.0, 1.5)[k] * rng.gauss(0.0, 1.0)))
        else:
            sys.exit("kind is regression or mixture, not " + kind)


if __name__ == "__main__":
    main()
