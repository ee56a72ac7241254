// Model formulas of the varnix command, as statisticians write them:
//
//   y ~ x1 + x2 + g              effects separated by '+'
//   y ~ a:b   y ~ a*b            crossed effects; a*b is a + b + a:b
//   y ~ x - 1   y ~ 0 + x        no intercept ('+ 1' puts it back)
//   cbind(y1, y2, y3) ~ x        several responses
//   y ~ log(x) + exp(x) + sqrt(x) + I(x^2)   numeric columns computed by the data source
//   ~ z                          a formula without response (mixing probabilities)
//
// Effects are ordered by the number of variables they cross, in the order of their
// first appearance otherwise; an effect given twice is kept once, and '- term'
// removes a term given before it. Names are compared without regard to case, as the
// data source matches columns: x + X is x, and x:X (a column crossed with itself) is
// refused.
#pragma once
#include <string>
#include <vector>

#include "minihost/data_source/data_source.h"

namespace cli {

struct Formula {
    std::vector<std::string> responses;             // empty for a one-sided formula
    std::vector<std::vector<std::string>> effects;  // each effect: the variables it crosses
    bool intercept = true;
    std::vector<mh::ComputedColumn> computed;       // columns the data source computes, once each
};

// Parses `text`; false with a message that names the offending token and its position
// (from 1) when the formula is malformed.
bool parseFormula(const std::string& text, Formula& out, std::string& error);

// The effects in the data source's design syntax: blanks between effects, '*' between
// the variables of a crossed effect.
std::string designEffects(const Formula& formula);

// Every variable the formula reads from the data file (sources of computed columns
// instead of the computed names), each once.
std::vector<std::string> dataVariables(const Formula& formula);

}  // namespace cli
