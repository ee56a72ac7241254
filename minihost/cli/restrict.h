// Linear restrictions of the varnix command, written over the parameters of a model:
//
//   x1 = 0.5                  the coefficient of x1 (component 1) is 0.5
//   x1[1] - x1[2] = 0         equal in components 1 and 2
//   2*x1 + Intercept[2] >= 1  any linear combination, with =, <, <=, >, >=
//   g[1,2] = 0                the second design column of effect g in component 1
//   Scale[2] <= 4             the scale parameter of component 2
//
// A parameter is an effect name of the model's design (a crossed effect written a:b),
// "Scale", or "Intercept", with an optional [component] or [component, column]
// (both from 1). Constants may stand on either side.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace cli {

struct RestrictionTerm {
    std::string effect;  // the design's effect name ("x", "a*b"), or "Scale"
    int32_t component = 1;
    int32_t column = 1;
    double coefficient = 1.0;
    bool indexed = false;  // written with its [component]
};

struct Restriction {
    std::vector<RestrictionTerm> terms;  // like terms combined
    int32_t op = 0;                      // ConstraintOperator
    double rhs = 0.0;
};

// Parses one restriction; false with a message naming the token and its position.
bool parseRestriction(const std::string& text, Restriction& out, std::string& error);

// Whether the restrictions of one model (parsed from `texts`, in order) can hold
// together: no combination of the equalities reads 0 = c with c not 0, and the bounds
// that the restrictions of one parameter and the equalities fixing one parameter set
// leave it a value. A restriction without a nonzero coefficient is left to the engine,
// which refuses or ignores it by name. False with a message naming the first
// restriction that contradicts the ones before it.
bool restrictionsCompatible(const std::vector<std::string>& texts, const std::vector<Restriction>& restrictions,
                            std::string& error);

}  // namespace cli
