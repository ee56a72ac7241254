// The TOML model file of `varnix fit`: what it says, as written, before the names are
// looked up. Every key has one type (model_file.cpp holds the table of keys); a key
// the table does not know, or a value of another type, stops the command with a
// message naming the key and its line.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/options.h"
#include "minihost/cli/request.h"

namespace cli {

// What a model statement says before its names are looked up.
struct RawModel {
    std::string name, formula, dist, link, components, offset;
    std::vector<std::string> restrictions;
    std::optional<double> df;     // degrees of freedom of the t
    std::optional<double> value;  // the value of a constant statement (a point mass)
    std::optional<double> alpha;
    std::optional<double> lower, upper;  // a uniform's or a truncated distribution's bounds
    std::optional<double> power;         // the exponent of the power link
};

// What the command line and the model file say before the names are looked up.
struct RawRequest {
    bool randomStartsBlock = false;  // the model file has a [random_starts] table
    bool bayesBlock = false;         // the model file has a [bayes] table
    bool seedGiven = false;          // the model file names a seed
    std::string data, probabilityFormula, frequency, weight, trials, criterion, technique, observationRule;
    std::vector<std::string> classes, restrictions;
    std::vector<RawModel> models;
    std::optional<double> alpha;
};

// Option bits by the keys of the model file's [tables] and [fit] blocks; the command
// line's --table takes the same names with '-' for '_'.
struct OptionFlag {
    const char* key;
    uint32_t bit;
};
inline constexpr OptionFlag kTableFlags[] = {{"covariance", OPT2_COV_TABLE},
                                             {"inverse_covariance", OPT2_COVI_TABLE},
                                             {"correlation", OPT2_CORR_TABLE},
                                             {"hessian", OPT2_HESSIAN_TABLE},
                                             {"component_info", OPT2_COMPONENT_INFO}};
inline constexpr OptionFlag kFitFlags[] = {{"check_derivatives", OPT_CHECK_DERIVATIVES},
                                           {"no_derivatives", OPT_NO_DERIVATIVES},
                                           {"globalize", OPT_GLOBALIZE},
                                           {"no_standardize", OPT_NO_STANDARDIZE},
                                           {"details_each_fit", OPT_DETAILS_EACH_FIT}};

// The most starting sets a count of the random starts may ask for: far more than any
// search needs, and small enough that three times it (the first stage's default
// limit) and the lists of that many sets stay far inside their 32-bit counts.
inline constexpr int32_t kMostStartingSets = 100000;

// Reads the file at `path`: its texts into `raw`, its option blocks into the records of
// `request`. False with one line naming the file, the key and its line when the file
// cannot be parsed, names a key it may not hold, or gives a value of another type or
// out of its range.
bool readModelFile(const std::string& path, FitRequest& request, RawRequest& raw, std::string& error);

}  // namespace cli
