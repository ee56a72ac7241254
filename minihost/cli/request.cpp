// From the command line's arguments and a TOML model file to a checked request: the
// model file is read first, the command line's values override it, and every name is
// turned into its code here, so that a bad name stops the command before any data
// are read.
#include "minihost/cli/request.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>
#include <set>
#include <thread>
#include <utility>

#include "host/missing.h"
#include "host/model_spec.h"
#include "minihost/cli/model_file.h"
#include "minihost/cli/names.h"
#include "minihost/cli/restrict.h"
#include "minihost/data_source/csv.h"
#include "minihost/minihost.h"

namespace cli {
namespace {

// The command's default search, used unless the user chooses otherwise: the
// trust-region technique, and random starts with 10 sets tried in the first stage,
// the best 3 of them carried to the second, at most three times as many tried when
// too few rank, draws of relative size 1, a first stage stopped at a relative
// gradient of 1e-4, and the seed 1, so that a fit is the same at every run.
//
// The computed start of several components puts them all at one point, from which
// the optimizer can end at a local maximum that merges or drops components (the
// fabric faults: a component of probability 1e-7; a normal mixture of three
// components: two true ones merged); a few sets drawn around it reach the best
// maximum on every example data set. The draws move every parameter on its own scale
// (a normal mean by its starting standard deviation, a logit or log-link coefficient
// by 1, a slope by that over its covariate's standard deviation, a variance by its own
// size): sets drawn with 0.1 stay by the computed start
// and end where it ends; with 1 they spread over the data. The trust region, with its
// Hessian, finishes a set in a few dozen iterations, where the quasi-Newton technique
// can take hundreds and stop short of the maximum at its relative gradient criterion.
constexpr int32_t kDefaultSecondStageSets = 3;
constexpr int32_t kFirstStageTriesFactor = 3;
constexpr double kDefaultDrawStdDev = 1.0;
constexpr double kDefaultFirstStageCriterion = 1e-4;
constexpr uint32_t kDefaultTechnique = TECH_TRUREG;
constexpr uint32_t kDefaultSeed = 1;
// The engine's parts of that search that other hosts do without: each first-stage set
// stopped after at most 20 iterations (a set that stops there ranks by its objective),
// and a fit of a range of counts refitted from the fit of one component fewer, split,
// when its search ends below that fit or fails, so that K + 1 components never end
// below K (a single count compared so with a fit of one component fewer made first); a
// degenerate end ranks below every end without one, and the choice of the count passes
// a degenerate fit over; and a mixture of intercepts alone is optimized once more from means at the
// response's quantiles (a local maximum with a narrow component in a dense stretch of the
// data, such as the galaxy velocities' four components, has a basin few draws reach).
// A Bayesian chain started from the estimates takes them from this search's end.
constexpr uint32_t kSearchPolicy = OPT2_FIRST_STAGE_CAP | OPT2_SPLIT_REFIT | OPT2_NEGLIGIBLE_LAST | OPT2_QUANTILE_START |
                                   OPT2_SEARCHED_CHAIN_START;
// The default search alone, none of its settings named by the user, runs its starts on a
// seeded sample of the rows above 100,000 used rows (the engine's threshold), and
// optimizes only their best ends on every row: a search of ten starts would otherwise
// cost several fits of the whole data, while a sample of rows already ranks the ends.
constexpr uint32_t kSampledSearch = OPT2_SAMPLED_SEARCH;

void completeRandomStarts(RandomStartOptions& rs)
{
    if (rs.firstStageSets <= 0) rs.firstStageSets = kDefaultFirstStageSets;
    if (rs.secondStageSets <= 0) rs.secondStageSets = std::min(kDefaultSecondStageSets, rs.firstStageSets);
    if (rs.maxFirstStageSets < rs.firstStageSets) rs.maxFirstStageSets = kFirstStageTriesFactor * rs.firstStageSets;
    if (!(rs.drawStdDev > 0)) rs.drawStdDev = kDefaultDrawStdDev;
    if (!(rs.firstStageCriterion > 0)) rs.firstStageCriterion = kDefaultFirstStageCriterion;
}

void override(std::string& target, const std::string& value)
{
    if (!value.empty()) target = value;
}

// An integer option of the command line within lowest to highest, when given.
bool withinRange(int64_t value, int64_t lowest, int64_t highest, const char* option, const char* what,
                 std::string& error)
{
    if (value == FitArguments::kNotGiven || (value >= lowest && value <= highest)) return true;
    error = std::string(option) + ": the " + what + " " + std::to_string(value) + " is out of range (" +
            std::to_string(lowest) + " to " + std::to_string(highest) + ")";
    return false;
}

// The processors this process may run on: those of its affinity mask, else those online.
int32_t processorsAvailable()
{
    cpu_set_t mask;
    if (sched_getaffinity(0, sizeof mask, &mask) == 0 && CPU_COUNT(&mask) > 0) return CPU_COUNT(&mask);
    return static_cast<int32_t>(std::max(std::thread::hardware_concurrency(), 1u));
}

// The confidence level of the estimates: strictly between 0 and 1.
bool validAlpha(const std::optional<double>& alpha, const std::string& where, std::string& error)
{
    if (!alpha || (*alpha > 0.0 && *alpha < 1.0)) return true;
    error = where + " = " + numberText(*alpha) + " is out of range: alpha lies between 0 and 1 (say 0.05)";
    return false;
}

// The settings only one distribution takes: the t's degrees of freedom (positive, 4
// when not given) and a constant statement's value (required, no components but one,
// no effects).
bool distributionSettings(const RawModel& raw, ModelStatement& out, std::string& error)
{
    const std::string model = "model '" + out.name + "'";
    const std::string constant = "the constant statement '" + out.name + "'";
    if (raw.df && out.dist != DIST_T) {
        error = "the degrees of freedom ('df', --df) apply to the t distribution only, not to " + model;
        return false;
    }
    if (raw.value && out.dist != DIST_CONSTANT) {
        error = "a value ('value', --point-mass) applies to a constant statement only, not to " + model;
        return false;
    }
    if (out.dist == DIST_T) {
        out.tDf = raw.df.value_or(kDefaultTDf);
        if (!(out.tDf > 0.0) || !std::isfinite(out.tDf)) {
            error = "the degrees of freedom of the t in " + model + " are " + numberText(out.tDf) +
                    ": give a positive number ('df', --df)";
            return false;
        }
        if (out.tDf > kMostTDf) {
            error = "the degrees of freedom of the t in " + model + " are " + numberText(out.tDf) + ", more than " +
                    numberText(kMostTDf) + ": a t of so many is the normal distribution to the digits a fit keeps; "
                    "give --dist normal, or fewer degrees of freedom ('df', --df)";
            return false;
        }
    }
    if (out.dist != DIST_CONSTANT) return true;
    if (!raw.value) {
        error = (out.formulaText.empty() ? constant : "the model '" + out.formulaText + "'") +
                " is a constant (a point mass), which needs its value: give "
                "value = V in its [[model]] table, or, on the command line, --point-mass V beside a model of the "
                "distribution of the other rows (--dist)";
        return false;
    }
    if (!std::isfinite(*raw.value)) {
        error = "the value of " + constant + " is " + numberText(*raw.value) + ": give a finite number";
        return false;
    }
    out.constantValue = *raw.value;
    if (out.maxComponents != 1) {
        error = constant + " is one point mass: give it no components but 1";
        return false;
    }
    if (!out.formula.effects.empty()) {
        error = constant + " takes no effects: write 'y ~ 1' or leave its formula out";
        return false;
    }
    return true;
}

// The distribution a truncated one truncates, or 0 for a code that takes no truncation
// bounds (the truncated Poisson and negative binomial are truncated at 0 alone).
uint32_t untruncated(uint32_t dist)
{
    switch (dist) {
        case DIST_TRUNCATED_NORMAL: return DIST_NORMAL;
        case DIST_TRUNCATED_LOGNORMAL: return DIST_LOGNORMAL;
        case DIST_TRUNCATED_EXPONENTIAL: return DIST_EXPONENTIAL;
        default: return 0;
    }
}

// The bounds of a uniform or of a truncated distribution and the exponent of the power
// link, each given only where it applies, finite, the bounds in order and inside the
// distribution's support: the exponential's from 0 on, the lognormal's above 0. A
// truncated distribution needs a bound, or it would be fitted as the one it truncates;
// the power link needs its exponent, of magnitude at most kMostLinkPower.
bool boundsAndPower(const RawModel& raw, ModelStatement& out, std::string& error)
{
    const std::string model = "model '" + out.name + "'";
    const bool powerLink = out.link == LINK_POWER;
    if (raw.power && !powerLink) {
        error = "the exponent ('power') applies to the power link only (link = \"power\"), not to the " +
                linkName(out.link) + " link of " + model;
        return false;
    }
    if (powerLink && !raw.power) {
        error = "the power link of " + model + " needs its exponent: give 'power' in its [[model]] block of a model "
                "file (--model-file), say power = 0.5 for a linear predictor that is the square root of the mean";
        return false;
    }
    if (powerLink && !std::isfinite(*raw.power)) {
        error = "the exponent of the power link of " + model + " is " + numberText(*raw.power) +
                ": give a finite number ('power')";
        return false;
    }
    if (powerLink && std::fabs(*raw.power) > kMostLinkPower) {
        error = "the exponent of the power link of " + model + " is " + numberText(*raw.power) +
                ": the link takes exponents from -" + numberText(kMostLinkPower) + " to " +
                numberText(kMostLinkPower) + " (0 is the log link); beyond them the mean to that power leaves "
                "the range of the numbers a fit can form";
        return false;
    }
    if (powerLink) out.linkPower = *raw.power;

    if (out.dist == DIST_UNIFORM && out.maxComponents != 1) {
        error = "the uniform of " + model + " is one density: give it no components but 1 (components of one density "
                "leave their mixing probabilities undetermined)";
        return false;
    }
    if (out.dist == DIST_UNIFORM && !out.formula.effects.empty()) {
        error = "the uniform of " + model + " has no mean to model: it takes no effects; write 'y ~ 1'";
        return false;
    }
    const uint32_t truncates = untruncated(out.dist);
    const bool bounded = out.dist == DIST_UNIFORM || truncates != 0;
    if ((raw.lower || raw.upper) && !bounded) {
        error = "bounds ('lower', 'upper') apply to the Uniform and to the Truncated Normal, Truncated Lognormal and "
                "Truncated Exponential distributions, not to the " + distributionName(out.dist) + " distribution of " +
                model;
        return false;
    }
    for (const auto& [key, bound] : {std::pair{"lower", raw.lower}, std::pair{"upper", raw.upper}})
        if (bound && !std::isfinite(*bound)) {
            error = "the bound '" + std::string(key) + "' of " + model + " is " + numberText(*bound) +
                    ": give a finite number, or leave the key out";
            return false;
        }
    if (truncates && !raw.lower && !raw.upper) {
        error = "the " + distributionName(out.dist) + " distribution of " + model + " needs its truncation bounds: "
                "give 'lower', 'upper' or both in its [[model]] block of a model file (--model-file); without them it "
                "is the " + distributionName(truncates) + " distribution";
        return false;
    }
    if (raw.lower && raw.upper && !(*raw.lower < *raw.upper)) {
        error = "the bounds of " + model + " leave no interval: 'lower' (" + numberText(*raw.lower) +
                ") must be below 'upper' (" + numberText(*raw.upper) + ")";
        return false;
    }
    // A bound outside the support truncates nothing there, and the truncated densities
    // take their bounds as points of the support.
    const double least = out.dist == DIST_TRUNCATED_EXPONENTIAL ? 0.0 : -HUGE_VAL;
    const bool open = out.dist == DIST_TRUNCATED_LOGNORMAL;
    for (const auto& [key, bound] : {std::pair{"lower", raw.lower}, std::pair{"upper", raw.upper}})
        if (bound && (open ? !(*bound > 0.0) : *bound < least)) {
            error = "the bound '" + std::string(key) + "' of " + model + " is " + numberText(*bound) + ", outside the " +
                    distributionName(out.dist) + " distribution's responses, which are " +
                    (open ? "above 0" : "0 or more") + ": give a bound " + (open ? "above 0" : "of 0 or more") +
                    ", or leave the key out";
            return false;
        }
    out.lower = raw.lower.value_or(MISSING_DOT);
    out.upper = raw.upper.value_or(MISSING_DOT);
    return true;
}

// Whether a row outside one statement's support may lie inside another's, so that a
// rule dropping every row outside any statement's support would drop rows that a
// statement explains: beside a point mass (which explains only the rows at its value),
// or where a uniform's or a truncated distribution's bounds stand beside a statement of
// another distribution or other bounds.
bool supportsDiffer(const std::vector<ModelStatement>& models)
{
    const auto bounded = [](const ModelStatement& m) { return !engIsMissing(m.lower) || !engIsMissing(m.upper); };
    const auto same = [](double a, double b) { return engIsMissing(a) ? engIsMissing(b) : !engIsMissing(b) && a == b; };
    for (const ModelStatement& m : models) {
        if (m.dist == DIST_CONSTANT) return true;
        if (!bounded(m)) continue;
        for (const ModelStatement& other : models)
            if (&other != &m && (other.dist != m.dist || !same(other.lower, m.lower) || !same(other.upper, m.upper)))
                return true;
    }
    return false;
}

// The most bytes of a model name that a message quotes.
constexpr size_t kNameExcerptBytes = 20;

// A model statement from its texts: the formula parsed, the names looked up. A constant
// statement without a formula is left without responses; the caller gives it those of
// the other statements.
bool statement(const RawModel& raw, bool probability, ModelStatement& out, std::string& error)
{
    // Counted as the engine counts its bound, in UTF-16 units; the excerpt ends between characters.
    const size_t units = mh::widen(raw.name).size();
    if (units > kMostModelNameUnits) {
        error = "the model name '" + std::string(mh::utf8Prefix(raw.name, kNameExcerptBytes)) + "...' is " +
                std::to_string(units) + " characters long: a name takes at most " +
                std::to_string(kMostModelNameUnits) + " (a character beyond U+FFFF counts as two)";
        return false;
    }
    out.name = raw.name;
    out.labelled = !raw.name.empty() && !probability;
    out.formulaText = raw.formula;
    out.offset = raw.offset;
    out.restrictions = raw.restrictions;
    out.alpha = raw.alpha;
    const std::string dist = raw.dist.empty() ? "normal" : raw.dist;
    if (!probability && !distributionCode(dist, out.dist)) {
        error = "unknown distribution '" + dist + "'; known: " + distributionNames();
        return false;
    }
    const bool bareConstant = !probability && out.dist == DIST_CONSTANT && raw.formula.empty();
    if (!bareConstant && !parseFormula(raw.formula, out.formula, error)) return false;
    if (probability) {
        if (!out.formula.responses.empty()) {
            error = "the probability formula '" + raw.formula + "' must not name a response (write '~ z')";
            return false;
        }
        return true;
    }
    if (out.formula.responses.empty() && !bareConstant) {
        error = "the formula '" + raw.formula + "' names no response (write 'y ~ x')";
        return false;
    }
    if (out.formula.responses.size() > 1 && !takesSeveralResponses(out.dist)) {
        error = "the formula '" + raw.formula + "' names " + std::to_string(out.formula.responses.size()) +
                " responses, but the " + distributionName(out.dist) + " distribution models one: several responses "
                "(cbind) are the category counts of the " + severalResponsesDistributionNames() +
                " distributions only; fit each response by a formula of its own";
        return false;
    }
    out.link = distDefaultLink(out.dist);
    if (!raw.link.empty() && !linkCode(raw.link, out.link)) {
        error = "unknown link '" + raw.link + "'; known: " + linkNames();
        return false;
    }
    // A link named for a distribution that does not take it is refused rather than
    // fitted as another one.
    if (!raw.link.empty() && !linkTaken(out.dist, out.link)) {
        const std::string taken = allowedLinkNames(out.dist);
        error = "the " + distributionName(out.dist) + " distribution does not take the " + linkName(out.link) +
                " link; " + (taken.empty() ? "it has no mean to link: leave the link out" : "it takes: " + taken);
        return false;
    }
    out.componentsGiven = !raw.components.empty();
    if (out.componentsGiven && !parseComponents(raw.components, out.minComponents, out.maxComponents)) {
        error = "bad component count '" + raw.components + "': write N or N:M with 1 <= N <= M";
        return false;
    }
    if (out.name.empty() && out.dist == DIST_CONSTANT)
        out.name = raw.value ? "Constant(" + numberText(*raw.value) + ")" : "Constant";
    if (out.name.empty()) {
        for (const std::string& r : out.formula.responses) out.name += (out.name.empty() ? "" : ",") + r;
    }
    return distributionSettings(raw, out, error) && boundsAndPower(raw, out, error) &&
           validAlpha(out.alpha, "the alpha of model '" + out.name + "'", error);
}

// Statement i of the request as the user wrote it, for a message naming it: a point mass
// of the command line by its option and value, a [[model]] table of the model file by
// its place and its name or value, the model of --formula by its formula.
std::string writtenAs(const FitArguments& a, const RawRequest& raw, size_t i)
{
    const size_t fromFile = raw.models.size() - a.pointMasses.size();
    if (i >= fromFile) return "--point-mass " + a.pointMasses[i - fromFile];
    const RawModel& m = raw.models[i];
    if (a.modelFile.empty()) return "the model '" + m.formula + "'";
    const std::string table = "the [[model]] table " + std::to_string(i + 1);
    if (!m.name.empty()) return table + " (name = '" + m.name + "')";
    return m.value ? table + " (value = " + numberText(*m.value) + ")" : table;
}

// Two point masses that share rows leave only the sum of their probabilities determined:
// refused, naming the two as the user wrote them. The engine keeps a row at a point mass
// when the response lies within epsilon of its value, ends included, so two masses share
// the rows within epsilon of both when their values are at most 2 epsilon apart.
bool pointMassesApart(const FitArguments& a, const RawRequest& raw, const FitRequest& request, std::string& error)
{
    const double epsilon = requestEpsilon(request);
    for (size_t i = 0; i < request.models.size(); ++i)
        for (size_t j = 0; j < i; ++j) {
            const ModelStatement &first = request.models[j], &second = request.models[i];
            if (first.dist != DIST_CONSTANT || second.dist != DIST_CONSTANT ||
                !(std::fabs(first.constantValue - second.constantValue) <= 2 * epsilon))
                continue;
            const std::string one = writtenAs(a, raw, j), other = writtenAs(a, raw, i);
            const std::string given = first.constantValue != second.constantValue
                                          ? one + " and " + other + " give point masses at " +
                                                numberText(first.constantValue) + " and " +
                                                numberText(second.constantValue) + ", which take the same rows (those "
                                                "within the tolerance epsilon, " + numberText(epsilon) + ", of both)"
                                      : one == other ? one + " is given twice"
                                                     : one + " and " + other + " give the point mass at " +
                                                           numberText(first.constantValue) + " twice";
            const char* masses = first.constantValue != second.constantValue ? "that take the same rows" : "at one value";
            error = given + ": two point masses " + masses + " leave only the sum of their probabilities determined; "
                    "give each value once";
            return false;
        }
    return true;
}

// The statements in order, each with a name of its own; constant statements without a
// formula take the responses of the first statement that names them.
bool statements(const RawRequest& raw, FitRequest& request, std::string& error)
{
    std::set<std::string> names;
    for (const RawModel& m : raw.models) {
        ModelStatement s;
        if (!statement(m, false, s, error)) return false;
        if (!names.insert(s.name).second) s.name += "_" + std::to_string(request.models.size() + 1);
        names.insert(s.name);
        request.models.push_back(s);
    }
    const auto named = std::find_if(request.models.begin(), request.models.end(),
                                    [](const ModelStatement& m) { return !m.formula.responses.empty(); });
    if (named == request.models.end()) {
        error = "no statement names a response: give one a formula such as 'y ~ x'";
        return false;
    }
    if (request.models.size() == 1 && request.models.front().dist == DIST_CONSTANT) {
        const ModelStatement& m = request.models.front();
        error = "the model '" + m.formulaText + "' is a point mass at " + numberText(m.constantValue) +
                " alone, which has no parameter to fit: add a model of the distribution of the other rows beside it "
                "(another [[model]] table, or --formula with --dist and --point-mass " + numberText(m.constantValue) +
                ")";
        return false;
    }
    // A uniform alone has none either: its bounds are given, or the data's range.
    if (request.models.size() == 1 && request.models.front().dist == DIST_UNIFORM) {
        error = "the model '" + request.models.front().formulaText + "' is a uniform alone, which has no parameter to "
                "fit: add a model of the distribution of the other rows beside it (another [[model]] table)";
        return false;
    }
    const std::vector<std::string> responses = named->formula.responses;
    for (ModelStatement& m : request.models) {
        if (m.formula.responses.empty()) {
            m.formula.responses = responses;
            m.formulaText = (responses.size() == 1 ? responses[0] : "cbind(...)") + " ~ 1";
        }
        if (m.formula.responses != responses) {
            error = "every model must name the same responses ('" + m.formulaText + "' and '" + named->formulaText +
                    "' differ)";
            return false;
        }
    }
    return true;
}

// The largest magnitude of a restriction's numbers: a coefficient held at 1e100 times
// a value of the data still squares to a finite number; one near 1e308 overflows.
constexpr double kLargestRestrictionValue = 1e100;

// Each model's restrictions well formed and able to hold together: checked before the
// data are read, as their text alone decides it.
bool restrictionsHold(const FitRequest& request, std::string& error)
{
    for (const ModelStatement& m : request.models) {
        std::vector<Restriction> parsed(m.restrictions.size());
        for (size_t i = 0; i < parsed.size(); ++i) {
            if (!parseRestriction(m.restrictions[i], parsed[i], error)) return false;
            // A parameter held near the top of the double range makes every prediction
            // overflow: the fit could not evaluate a single row.
            const bool huge = std::fabs(parsed[i].rhs) > kLargestRestrictionValue ||
                              std::any_of(parsed[i].terms.begin(), parsed[i].terms.end(), [](const RestrictionTerm& t) {
                                  return std::fabs(t.coefficient) > kLargestRestrictionValue;
                              });
            if (huge) {
                error = "the restriction '" + m.restrictions[i] + "' holds a number beyond " +
                        numberText(kLargestRestrictionValue) + " in magnitude, which the fit cannot evaluate: "
                        "restrict the parameters to values of the data's scale";
                return false;
            }
            // Of several components, a parameter without its component's index would
            // hold the first component's alone.
            const auto bare = std::find_if(parsed[i].terms.begin(), parsed[i].terms.end(),
                                           [](const RestrictionTerm& t) { return !t.indexed; });
            if (m.maxComponents > 1 && m.dist != DIST_MULTINOMIAL_CLUSTER && bare != parsed[i].terms.end()) {
                error = "the restriction '" + m.restrictions[i] + "' names " + bare->effect +
                        " without a component, in the model '" + m.formulaText + "' of " +
                        std::to_string(m.maxComponents) + " components: write " + bare->effect + "[1] for its " +
                        "coefficient in component 1, " + bare->effect + "[2] in component 2, ...";
                return false;
            }
        }
        if (!restrictionsCompatible(m.restrictions, parsed, error)) return false;
    }
    return true;
}

// A trials variable is read only by the distributions of events out of trials and of
// category counts; given for another, it would be shown and not used.
bool trialsUsed(const FitRequest& request, std::string& error)
{
    if (request.trials.empty()) return true;
    for (const ModelStatement& m : request.models)
        if (distUsesTrials(m.dist)) return true;
    error = "a trials variable (--trials, 'trials') applies to events out of trials or category counts (" +
            trialsDistributionNames() + "); the " + distributionName(request.models.front().dist) +
            " distribution takes none";
    return false;
}

// The command line's numbers: the ranges of the counts and the seed, the alpha, the
// degrees of freedom and the point masses, each a finite decimal number as the data
// file writes one (no hexadecimal, infinity or NaN).
bool commandLineNumbers(const FitArguments& a, RawRequest& raw, std::string& error)
{
    if (!withinRange(a.seed, 0, std::numeric_limits<uint32_t>::max(), "--seed", "seed", error) ||
        !withinRange(a.randomStarts, 0, kMostStartingSets, "--random-starts", "number of starting sets", error) ||
        !withinRange(a.threads, 1, std::numeric_limits<int32_t>::max(), "--threads", "number of threads", error))
        return false;
    double number = 0;
    if (!a.alpha.empty()) {
        if (!mh::csvParseNumber(a.alpha, number)) {
            error = "--alpha: '" + a.alpha + "' is not a number (say 0.05)";
            return false;
        }
        raw.alpha = number;
    }
    if (!a.df.empty()) {
        if (!mh::csvParseNumber(a.df, number)) {
            error = "--df: '" + a.df + "' is not a number (say 4)";
            return false;
        }
        raw.models[0].df = number;
    }
    for (const std::string& v : a.pointMasses) {
        if (!mh::csvParseNumber(v, number)) {
            error = "--point-mass: '" + v + "' is not a number (say 0)";
            return false;
        }
        RawModel mass;
        mass.dist = "constant";
        mass.value = number;
        raw.models.push_back(mass);
    }
    return true;
}

// The names of an option given as comma lists (or repeated), each list split at its
// commas and appended to `out`; false with the message when a list holds an empty name.
// The lists are split here, not by the parser, whose splitting drops empty names and
// then takes the next argument (an option too) as the value.
bool commaLists(const std::vector<std::string>& lists, const char* option, const char* what,
                std::vector<std::string>& out, std::string& error)
{
    for (const std::string& list : lists) {
        for (size_t from = 0;;) {
            const size_t comma = list.find(',', from);
            const std::string name = list.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
            if (name.empty()) {
                error = std::string(option) + " '" + list + "' holds an empty name: give " + what +
                        " name, or several separated by commas";
                return false;
            }
            out.push_back(name);
            if (comma == std::string::npos) break;
            from = comma + 1;
        }
    }
    return true;
}

// A name, when given, turned into its code; false with the message naming the known
// ones when it is unknown.
template <class Code>
bool named(const std::string& name, const char* what, bool (*lookUp)(const std::string&, Code&),
           std::string (*names)(), Code& out, std::string& error)
{
    if (name.empty() || lookUp(name, out)) return true;
    error = "unknown " + std::string(what) + " '" + name + "'; known: " + names();
    return false;
}

// The Bayesian blocks as the command starts them, before the model file and the
// command line: the chain's defaults, the engine's defaults (missing) for the prior
// factors and the diagnostics' numbers, and the tables of kDefault* in request.h. The
// default priors take their parameters from the data (unless the model file says
// data_priors = false), so that they follow the response's units: fixed defaults such
// as Normal(0, 1000) for a mean pull a response in large units towards 0. The chain
// starts from the maximum-likelihood estimates, the end of the command's own search,
// so that burn-in is spent near the posterior: from the data's computed start every
// component stands at one point, which the chain leaves only by chance.
void startBayes(BayesRequest& b)
{
    BayesOptions& o = b.options;
    o.dataPriors = 1;
    o.initialValues = INIT_MLE;
    o.burnIn = kDefaultBurnIn;
    o.iterations = kDefaultIterations;
    o.thinning = 1;
    o.pointEstimate = POINT_MEAN;
    o.progressInterval = kDefaultProgressInterval;
    o.mlPriorFactor = MISSING_DOT;
    o.varianceFactor = MISSING_DOT;
    DiagnosticsOptions& d = b.diagnostics;
    d.summaryTable = d.autocorrelations = d.hpdIntervals = d.equalTailIntervals = d.summaryValuesWanted = d.ess = 1;
    for (double* v : {&d.gewekeFirst, &d.gewekeLast, &d.rlQuantile, &d.rlAccuracy, &d.rlProbability, &d.rlTolerance,
                      &d.hwStationarity, &d.hwHalfWidth, &d.hwRelativeHalfWidth})
        *v = MISSING_DOT;
    b.summaryValues.assign(std::begin(kDefaultPercentiles), std::end(kDefaultPercentiles));
    b.intervalValues = {kDefaultIntervalAlpha};
}

// The command line's Bayesian values over the model file's; false with the message
// when one is out of range, names no known setting, or is given without a Bayesian fit.
bool bayesArguments(const FitArguments& a, const RawRequest& raw, FitRequest& request, std::string& error)
{
    BayesRequest& b = request.bayes;
    b.enabled = a.bayes || (raw.bayesBlock && b.enabled);
    const bool chainGiven = !a.sampler.empty() || !a.pointEstimate.empty() || !a.posteriorPath.empty() ||
                            a.iterations != FitArguments::kNotGiven || a.burnIn != FitArguments::kNotGiven ||
                            a.thin != FitArguments::kNotGiven;
    if (!b.enabled) {
        if (!chainGiven) return true;
        error = "--sampler, --iterations, --burn-in, --thin, --point-estimate and --posterior apply to a Bayesian fit: "
                "add --bayes (or a [bayes] table to the model file)";
        return false;
    }
    constexpr int64_t most = std::numeric_limits<int32_t>::max();
    if (!withinRange(a.iterations, 1, most, "--iterations", "number of iterations", error) ||
        !withinRange(a.burnIn, 0, most, "--burn-in", "number of burn-in iterations", error) ||
        !withinRange(a.thin, 1, most, "--thin", "thinning", error))
        return false;
    if (a.iterations != FitArguments::kNotGiven) b.options.iterations = static_cast<int32_t>(a.iterations);
    if (a.burnIn != FitArguments::kNotGiven) b.options.burnIn = static_cast<int32_t>(a.burnIn);
    if (a.thin != FitArguments::kNotGiven) b.options.thinning = static_cast<int32_t>(a.thin);
    // A thinning beyond the iterations keeps the first sampling iteration alone.
    if (b.options.thinning > b.options.iterations) {
        error = "the thinning " + std::to_string(b.options.thinning) + " (--thin, [bayes] thin) is larger than the " +
                std::to_string(b.options.iterations) +
                " iterations (--iterations, [bayes] iterations): the chain would keep only its first. Give a "
                "thinning of at most the iterations";
        return false;
    }
    if (!named(a.sampler, "sampler", samplerCode, samplerNames, b.options.useMetropolis, error) ||
        !named(a.pointEstimate, "point estimate", pointEstimateCode, pointEstimateNames, b.options.pointEstimate, error))
        return false;
    b.posteriorPath = a.posteriorPath;
    return true;
}

// What a chain cannot honour, refused rather than dropped: a model of the mixing
// probabilities on covariates (the chain samples mixing probabilities shared by every
// observation) and linear restrictions (the chain does not hold parameters to them).
bool bayesSupports(const FitRequest& request, std::string& error)
{
    if (request.probabilityModel && !request.probability.formula.effects.empty()) {
        error = "a model of the mixing probabilities ('" + request.probability.formulaText +
                "', --prob-formula or [probability]) is not supported with a Bayesian fit: the chain samples "
                "mixing probabilities that are the same for every observation. Leave it out for a Bayesian fit, "
                "or fit it by maximum likelihood (without --bayes or a [bayes] table)";
        return false;
    }
    for (const ModelStatement& m : request.models) {
        if (m.restrictions.empty()) continue;
        error = "the restriction '" + m.restrictions.front() +
                "' (--restrict or 'restrict') is not supported with a Bayesian fit: the chain does not hold "
                "parameters to restrictions. Fit the restricted model by maximum likelihood (without --bayes or "
                "a [bayes] table), or leave the restriction out";
        return false;
    }
    return true;
}

}  // namespace

BayesOptions BayesRequest::bayesBlock()
{
    BayesOptions o = options;
    o.meanPriorCount = static_cast<int32_t>(meanPriors.size());
    o.meanPriors = meanPriors.empty() ? nullptr : meanPriors.data();
    o.coefficientPriorCount = static_cast<int32_t>(coefficientPriors.size());
    o.coefficientPriors = coefficientPriors.empty() ? nullptr : coefficientPriors.data();
    o.scalePriorCount = static_cast<int32_t>(scalePriors.size());
    o.scalePriors = scalePriors.empty() ? nullptr : scalePriors.data();
    o.dirichletCount = static_cast<int32_t>(dirichlet.size());
    o.dirichlet = dirichlet.empty() ? nullptr : dirichlet.data();
    return o;
}

DiagnosticsOptions BayesRequest::diagnosticsBlock()
{
    // The engine turns a kind of output on when its list is not empty, so a list goes
    // along only when its output is wanted.
    DiagnosticsOptions d = diagnostics;
    const bool percentiles = d.summaryValuesWanted && !summaryValues.empty();
    d.summaryValueCount = percentiles ? static_cast<int32_t>(summaryValues.size()) : 0;
    d.summaryValues = percentiles ? summaryValues.data() : nullptr;
    const bool intervals = (d.hpdIntervals || d.equalTailIntervals) && !intervalValues.empty();
    d.intervalValueCount = intervals ? static_cast<int32_t>(intervalValues.size()) : 0;
    d.intervalValues = intervals ? intervalValues.data() : nullptr;
    d.lagCount = static_cast<int32_t>(lags.size());
    d.lags = lags.empty() ? nullptr : lags.data();
    return d;
}

double requestEpsilon(const FitRequest& request)
{
    return request.tolerancesGiven && request.tolerances.epsilon > 0 ? request.tolerances.epsilon
                                                                     : TOLERANCE_DEFAULT_EPSILON;
}

std::string numberText(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

bool parseComponents(const std::string& text, int32_t& smallest, int32_t& largest)
{
    auto number = [](const std::string& s, int32_t& out) {
        if (s.empty() || s.size() > 6 || s.find_first_not_of("0123456789") != std::string::npos) return false;
        out = std::stoi(s);
        return out >= 1;
    };
    const size_t colon = text.find(':');
    if (colon == std::string::npos) {
        if (!number(text, smallest)) return false;
        largest = smallest;
        return true;
    }
    return number(text.substr(0, colon), smallest) && number(text.substr(colon + 1), largest) && smallest <= largest;
}

bool buildRequest(const FitArguments& a, FitRequest& request, std::string& error)
{
    request = FitRequest{};
    request.options.criterion = CRIT_AIC;
    // No step length of its own: the engine gives a globalization its default step.
    request.options.globalizationScale = MISSING_DOT;
    request.options.seed = kDefaultSeed;
    // The command fits responses of many levels (--dist multinomial): a binary response
    // of more than two is refused as one the multinomial takes, not as unsupported.
    request.options.flags = OPT_MULTINOMIAL_AVAILABLE;
    request.options.flags2 = kSearchPolicy;
    request.optimization.technique = kDefaultTechnique;
    startBayes(request.bayes);
    RawRequest raw;
    if (!a.modelFile.empty() && !readModelFile(a.modelFile, request, raw, error)) return false;
    override(raw.data, a.dataPath);
    override(raw.probabilityFormula, a.probabilityFormula);
    override(raw.frequency, a.frequency);
    override(raw.weight, a.weight);
    override(raw.trials, a.trials);
    override(raw.criterion, a.criterion);
    override(raw.technique, a.technique);
    override(raw.observationRule, a.observationRule);
    if (!commaLists(a.classVariables, "--class", "a variable", raw.classes, error)) return false;
    for (const auto& r : a.restrictions) raw.restrictions.push_back(r);
    if (!a.formula.empty()) {
        if (raw.models.size() > 1) {
            error = "--formula replaces the model of a model file with one model only; this file has " +
                    std::to_string(raw.models.size());
            return false;
        }
        if (raw.models.empty()) raw.models.emplace_back();
        raw.models[0].formula = a.formula;
    }
    if (raw.models.empty()) {
        error = "no model: give --formula 'y ~ x' or a --model-file with a [[model]] table";
        return false;
    }
    if (raw.models.size() == 1) {
        override(raw.models[0].dist, a.dist);
        override(raw.models[0].link, a.link);
        override(raw.models[0].components, a.components);
        override(raw.models[0].offset, a.offset);
    } else if (!a.dist.empty() || !a.link.empty() || !a.components.empty() || !a.offset.empty() || !a.df.empty()) {
        error = "--dist, --link, --components, --offset and --df apply to one model; set them in each [[model]] table";
        return false;
    }
    if (!commandLineNumbers(a, raw, error)) return false;
    raw.models[0].restrictions.insert(raw.models[0].restrictions.end(), raw.restrictions.begin(), raw.restrictions.end());
    if (raw.data.empty()) {
        error = "no data file: give DATA.csv (or 'data' in the model file)";
        return false;
    }
    request.dataPath = raw.data;
    request.dataSetName = std::filesystem::path(raw.data).filename().string();

    if (!validAlpha(raw.alpha, "--alpha ('alpha')", error)) return false;
    for (RawModel& m : raw.models)
        if (!m.alpha) m.alpha = raw.alpha;
    if (!statements(raw, request, error) || !pointMassesApart(a, raw, request, error) ||
        !restrictionsHold(request, error))
        return false;
    if (!raw.probabilityFormula.empty()) {
        RawModel p;
        p.formula = raw.probabilityFormula;
        p.name = "ProbModel";
        p.alpha = raw.alpha;
        if (!statement(p, true, request.probability, error)) return false;
        request.probabilityModel = true;
    }
    request.classVariables = raw.classes;
    request.frequency = raw.frequency;
    request.weight = raw.weight;
    request.trials = raw.trials;
    if (!trialsUsed(request, error)) return false;
    request.options.classLevelLimit = kClassLevelLimit;

    // A row outside one statement's support stays for the others where their supports
    // differ, unless the rule says otherwise.
    request.options.observationRule = supportsDiffer(request.models) ? OBSRULE_ALL_OUTSIDE : OBSRULE_ANY_OUTSIDE;
    if (!named(raw.observationRule, "observation rule", observationRuleCode, observationRuleNames,
               request.options.observationRule, error) ||
        !named(raw.criterion, "criterion", criterionCode, criterionNames, request.options.criterion, error) ||
        !named(raw.technique, "technique", techniqueCode, techniqueNames, request.optimization.technique, error))
        return false;
    if (a.randomStarts != FitArguments::kNotGiven) {
        request.randomStart.enabled = 1;
        if (a.randomStarts > 0) request.randomStart.firstStageSets = static_cast<int32_t>(a.randomStarts);
    } else if (!raw.randomStartsBlock) {
        request.randomStart.enabled = 1;
    }
    if (!bayesArguments(a, raw, request, error)) return false;
    if (request.bayes.enabled) {
        if (!bayesSupports(request, error)) return false;
        // The chain needs no search for a maximum unless it starts from the estimates
        // or one is asked for, and its component counts are compared by DIC unless
        // another criterion is named.
        const bool fromEstimates = request.bayes.options.initialValues == INIT_MLE;
        if (a.randomStarts == FitArguments::kNotGiven && !raw.randomStartsBlock && !fromEstimates)
            request.randomStart.enabled = 0;
        if (raw.criterion.empty()) request.options.criterion = CRIT_DIC;
    } else if (request.options.criterion == CRIT_DIC) {
        // DIC is formed from a posterior sample, which a maximum-likelihood fit has not.
        error = "the criterion DIC compares the posterior samples of a Bayesian fit (--bayes); a maximum-likelihood "
                "fit chooses among its counts by another criterion (AIC by default, or -2LogL, AICC, BIC, Pearson, "
                "Gradient, Last, First)";
        return false;
    }
    if (request.randomStart.enabled) completeRandomStarts(request.randomStart);
    const bool searchNamed = a.randomStarts != FitArguments::kNotGiven || raw.randomStartsBlock ||
                             !raw.technique.empty() || a.seed != FitArguments::kNotGiven || raw.seedGiven;
    if (request.randomStart.enabled && !searchNamed) request.options.flags2 |= kSampledSearch;
    if (a.threads != FitArguments::kNotGiven) {
        request.threadsGiven = true;
        request.threads.threadsGiven = 1;
        request.threads.threadCount = static_cast<int32_t>(a.threads);
    }
    // More workers than processors only wait for each other: capped, with a note.
    const int32_t processors = processorsAvailable();
    if (request.threadsGiven && request.threads.threadCount > processors) {
        request.threadsAsked = request.threads.threadCount;
        request.threads.threadCount = processors;
    }
    if (a.seed != FitArguments::kNotGiven) request.options.seed = static_cast<uint32_t>(a.seed);
    if (request.options.seed == 0) {
        // An automatic seed, drawn here so that the command can show it and the run can
        // be repeated with it.
        std::random_device entropy;
        do request.options.seed = entropy(); while (request.options.seed == 0);
        request.seedDrawn = true;
    }
    std::vector<std::string> tables;
    if (!commaLists(a.tables, "--table", "a table", tables, error)) return false;
    for (const std::string& t : tables) {
        std::string key = t;
        std::replace(key.begin(), key.end(), '-', '_');
        const auto* f = std::find_if(std::begin(kTableFlags), std::end(kTableFlags),
                                     [&](const OptionFlag& x) { return key == x.key; });
        if (f == std::end(kTableFlags)) {
            error = "unknown table '" + t + "'; known: covariance, inverse-covariance, correlation, hessian, component-info";
            return false;
        }
        request.options.flags2 |= f->bit;
    }
    if (a.checkDerivatives) request.options.flags |= OPT_CHECK_DERIVATIVES;
    if (a.globalize) request.options.flags |= OPT_GLOBALIZE;
    request.jsonPath = a.jsonPath;
    request.tablesDir = a.tablesDir;
    request.plotsDir = a.plotsDir;
    if (!scoreArguments(a, request.score, error)) return false;
    request.quiet = a.quiet;
    return true;
}

}  // namespace cli
