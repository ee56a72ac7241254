// What `varnix fit` is asked to do: the data file, the model statements and the
// option records, filled from the command line and from a TOML model file, with every
// name already turned into its code.
//
// A model file holds any of these keys (the command line overrides them):
//
//   data = "fish.csv"                  class = ["g"]     freq = "f"   weight = "w"
//   trials = "n"     criterion = "BIC" technique = "quanew"   seed = 7   threads = 2
//   restrict = ["x1 = 0.5"]            (on the first model)
//   [[model]]  name = "m"  formula = "y ~ x"  dist = "normal"  link = "identity"
//              components = 2 (or "1:3")  offset = "o"  restrict = ["x[1] - x[2] = 0"]
//   [probability]  formula = "~ z"
//   [optimization] technique, iteration_floor, max_iterations, max_function_calls,
//                  max_time, absconv, absfconv, fconv, xconv, gconv, absgconv
//   [random_starts] enabled, minimum_sets, converged_sets, maximum_sets, spread, gconv
//   [threads]      count, rows_per_block, timing
//   [tolerances]   epsilon, component, log_zero, equality, singularity, cholesky, optimizer
//   [tables]       covariance, inverse_covariance, correlation, hessian, component_info
//   [fit]          check_derivatives, no_derivatives, globalize, no_standardize, details_each_fit
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "host/options.h"
#include "minihost/cli_formula.h"

namespace cli {

struct ModelStatement {
    std::string name;
    std::string formulaText;
    Formula formula;
    uint32_t dist = 0;
    uint32_t link = 0;
    int32_t minComponents = 1;
    int32_t maxComponents = 1;
    std::string offset;
    std::vector<std::string> restrictions;
};

struct FitRequest {
    std::string dataPath;
    std::vector<ModelStatement> models;
    bool probabilityModel = false;
    ModelStatement probability;  // its formula has no response
    std::vector<std::string> classVariables;
    std::string frequency;
    std::string weight;
    std::string trials;

    // The option records handed to the instance (block pointers set by the session).
    EngineOptions options{};
    OptimizationSettings optimization{};
    bool threadsGiven = false;
    ThreadOptions threads{};
    RandomStartOptions randomStart{};
    bool tolerancesGiven = false;
    ToleranceOptions tolerances{};

    // Output.
    std::string jsonPath;
    std::string tablesDir;
    bool quiet = false;
};

// The command line's values before they are checked; empty or negative: not given.
struct FitArguments {
    std::string dataPath;
    std::string formula;
    std::vector<std::string> classVariables;
    std::string dist;
    std::string link;
    std::string components;
    std::string probabilityFormula;
    std::string frequency;
    std::string weight;
    std::string trials;
    std::string offset;
    std::string criterion;
    std::string technique;
    int randomStarts = -1;  // 0: enabled with the default number of sets
    int threads = -1;
    int64_t seed = -1;
    std::vector<std::string> restrictions;
    std::string modelFile;
    std::string jsonPath;
    std::string tablesDir;
    bool quiet = false;
    std::vector<std::string> tables;  // covariance, correlation, ...
    bool checkDerivatives = false;
    bool globalize = false;
};

// Checks the arguments (and reads the model file they name) into a request; false
// with one message naming the offending value, file or key.
bool buildRequest(const FitArguments& arguments, FitRequest& request, std::string& error);

// "N" or "N:M" with 1 <= N <= M; false when malformed.
bool parseComponents(const std::string& text, int32_t& smallest, int32_t& largest);

}  // namespace cli
