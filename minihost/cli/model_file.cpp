// Reading the model file: the whole document is checked against the table of keys
// first (every key known, every value of its key's type), then read. A value of the
// wrong type is never dropped in silence: `enabled = "no"` would otherwise leave the
// random starts on and `components = [1, 2]` fit one component.
#include "minihost/cli/model_file.h"

#include <toml++/toml.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <limits>
#include <utility>

#include "host/missing.h"
#include "minihost/cli/names.h"

namespace cli {
namespace {

// The types a key may take, as bits.
enum Shape : unsigned {
    // A table entry combines the bits a key allows, and shapeOf combines those a value fits;
    // checkKeys accepts the value when the two share a bit.
    TEXT = 1u << 0,        // a string
    TEXT_LIST = 1u << 1,   // an array of strings
    WHOLE = 1u << 2,       // an integer, or a float without a fraction
    NUMBER = 1u << 3,      // an integer or a float
    FLAG = 1u << 4,        // true or false
    TABLE = 1u << 5,       // a table
    TABLE_LIST = 1u << 6,  // an array of tables ([[name]])
    NUMBER_LIST = 1u << 7, // an array of numbers
};
// For keys that take one text or several; texts() reads both forms into the same list.
constexpr unsigned TEXTS = TEXT | TEXT_LIST;

// A key is looked up together with its block, so one name can have its own entry in several
// blocks, as alpha has at the top level, in [[model]] and in [score].
struct KeyType {
    const char* block;  // "" for the top level
    const char* key;
    unsigned shapes;
};

// Every key of the file with its type. The [tables] and [fit] blocks hold the flags of
// kTableFlags and kFitFlags.
constexpr KeyType kKeys[] = {
    {"", "data", TEXT},
    {"", "class", TEXTS},
    {"", "freq", TEXT},
    {"", "weight", TEXT},
    {"", "trials", TEXT},
    {"", "criterion", TEXT},
    {"", "technique", TEXT},
    {"", "seed", WHOLE},
    {"", "threads", WHOLE | TABLE},
    {"", "restrict", TEXTS},
    {"", "alpha", NUMBER},
    {"", "observation_rule", TEXT},
    {"", "model", TABLE_LIST},
    {"", "probability", TABLE},
    {"", "optimization", TABLE},
    {"", "random_starts", TABLE},
    {"", "tolerances", TABLE},
    {"", "tables", TABLE},
    {"", "fit", TABLE},
    {"", "bayes", TABLE},
    {"", "diagnostics", TABLE},
    {"", "score", TABLE},
    {"model", "name", TEXT},
    {"model", "formula", TEXT},
    {"model", "dist", TEXT},
    {"model", "link", TEXT},
    {"model", "components", WHOLE | TEXT},
    {"model", "offset", TEXT},
    {"model", "restrict", TEXTS},
    {"model", "df", NUMBER},
    {"model", "value", NUMBER},
    {"model", "alpha", NUMBER},
    {"model", "lower", NUMBER},
    {"model", "upper", NUMBER},
    {"model", "power", NUMBER},
    {"probability", "formula", TEXT},
    {"optimization", "technique", TEXT},
    {"optimization", "iteration_floor", WHOLE},
    {"random_starts", "enabled", FLAG},
    {"random_starts", "first_stage_sets", WHOLE},
    {"random_starts", "second_stage_sets", WHOLE},
    {"random_starts", "max_first_stage_sets", WHOLE},
    {"random_starts", "draw_std_dev", NUMBER},
    {"random_starts", "first_stage_criterion", NUMBER},
    {"random_starts", "report_iterations", FLAG},
    {"threads", "count", WHOLE},
    {"threads", "rows_per_block", WHOLE},
    {"threads", "timing", FLAG},
    {"bayes", "enabled", FLAG},
    {"bayes", "sampler", TEXT},
    {"bayes", "point_estimate", TEXT},
    {"bayes", "initial_values", TEXT},
    {"bayes", "ml_prior_factor", NUMBER},
    {"bayes", "variance_factor", NUMBER},
    {"bayes", "dirichlet", NUMBER_LIST},
    {"bayes", "mean_priors", TABLE_LIST},
    {"bayes", "coefficient_priors", TABLE_LIST},
    {"bayes", "scale_priors", TABLE_LIST},
    {"diagnostics", "lags", NUMBER_LIST},
    {"diagnostics", "summary_values", NUMBER_LIST},
    {"diagnostics", "interval_values", NUMBER_LIST},
    {"score", "statistics", TEXTS},
    {"score", "component_limit", WHOLE},
    {"score", "alpha", NUMBER},
    {"score", "divide_by_trials", FLAG},
};

// The keys of one prior of the three prior lists ([[bayes.mean_priors]], ...).
constexpr const char* kPriorLists[] = {"bayes.mean_priors", "bayes.coefficient_priors", "bayes.scale_priors"};
// The block is left empty because shapesOf uses these entries for each of the three prior lists
// and does not look at it.
constexpr KeyType kPriorKeys[] = {
    {"", "dist", TEXT}, {"", "count", WHOLE}, {"", "parameter1", NUMBER}, {"", "parameter2", NUMBER}};

// The whole numbers of the [bayes] and [diagnostics] blocks with their ranges.
template <class Block>
struct WholeKey {
    const char* key;
    // A pointer to member lets one loop check and store the settings of a block; adding a setting
    // takes only a line in its table.
    int32_t Block::*field;
    // Both bounds are allowed values.
    int64_t lowest, highest;
};
constexpr int64_t kMostInt32 = std::numeric_limits<int32_t>::max();
constexpr WholeKey<BayesOptions> kBayesWholes[] = {{"iterations", &BayesOptions::iterations, 1, kMostInt32},
                                                   {"burn_in", &BayesOptions::burnIn, 0, kMostInt32},
                                                   {"thin", &BayesOptions::thinning, 1, kMostInt32}};
constexpr WholeKey<DiagnosticsOptions> kDiagnosticsWholes[] = {
    {"largest_lag", &DiagnosticsOptions::largestLag, 0, kMostInt32},
    {"lag_bound", &DiagnosticsOptions::lagBound, 0, kMostInt32},
    {"summary_option", &DiagnosticsOptions::summaryOption, 1, 5}};

// The yes-or-no settings of the two blocks.
template <class Block>
struct ByteKey {
    const char* key;
    // Filled with 1 or 0, and only when the file gives the key, so the request's default survives
    // otherwise.
    uint8_t Block::*field;
};
constexpr ByteKey<BayesOptions> kBayesFlags[] = {{"conditional_prior", &BayesOptions::conditionalPrior},
                                                 {"data_priors", &BayesOptions::dataPriors},
                                                 {"dirichlet_equals_k", &BayesOptions::dirichletEqualsK},
                                                 {"parameter_map", &BayesOptions::useParameterMap},
                                                 {"keep_initial_values", &BayesOptions::keepInitialValues}};
// The key "percentiles" only switches summaryValuesWanted; the probabilities themselves come from
// the list "summary_values".
constexpr ByteKey<DiagnosticsOptions> kDiagnosticsFlags[] = {
    {"summary_table", &DiagnosticsOptions::summaryTable},
    {"autocorrelations", &DiagnosticsOptions::autocorrelations},
    {"hpd_intervals", &DiagnosticsOptions::hpdIntervals},
    {"equal_tail_intervals", &DiagnosticsOptions::equalTailIntervals},
    {"percentiles", &DiagnosticsOptions::summaryValuesWanted},
    {"mcse", &DiagnosticsOptions::mcse},
    {"ess", &DiagnosticsOptions::ess},
    {"geweke", &DiagnosticsOptions::geweke},
    {"raftery_lewis", &DiagnosticsOptions::rafteryLewis},
    {"heidelberger_welch", &DiagnosticsOptions::heidelbergerWelch},
    {"log_prior_column", &DiagnosticsOptions::logPriorColumn}};

// The ranges of the file's numbers: a fraction or probability strictly between 0 and
// 1, a positive size, a size or limit of 0 or more (0: the default), a negative
// logarithm, or any finite number. None takes an infinity or a NaN.
enum class Range { Unit, Positive, NonNegative, Negative, Finite };

bool inRange(double v, Range range)
{
    // Tested first because an infinity would pass as positive and, in the Finite range, nothing
    // else would stop a NaN.
    if (!std::isfinite(v)) return false;
    switch (range) {
        case Range::Unit: return v > 0 && v < 1;
        case Range::Positive: return v > 0;
        case Range::NonNegative: return v >= 0;
        case Range::Negative: return v < 0;
        case Range::Finite: return true;
    }
    return false;
}

// Ends the message of ranged(), so each wording has to agree with the test of the same range in
// inRange.
const char* rangeText(Range range)
{
    switch (range) {
        case Range::Unit: return "it lies strictly between 0 and 1";
        case Range::Positive: return "give a positive number";
        case Range::NonNegative: return "give 0 (the default) or a positive number";
        case Range::Negative: return "give a negative number";
        case Range::Finite: return "give a finite number";
    }
    return "";
}

// A number of a block with the field it fills and its range.
template <class Block>
struct NumberKey {
    const char* key;
    double Block::*field;
    Range range;
};

// The diagnostics' numbers.
constexpr NumberKey<DiagnosticsOptions> kDiagnosticsNumbers[] = {
    {"geweke_first", &DiagnosticsOptions::gewekeFirst, Range::Unit},
    {"geweke_last", &DiagnosticsOptions::gewekeLast, Range::Unit},
    {"rl_quantile", &DiagnosticsOptions::rlQuantile, Range::Unit},
    {"rl_accuracy", &DiagnosticsOptions::rlAccuracy, Range::Positive},
    {"rl_probability", &DiagnosticsOptions::rlProbability, Range::Unit},
    {"rl_tolerance", &DiagnosticsOptions::rlTolerance, Range::Unit},
    {"hw_stationarity", &DiagnosticsOptions::hwStationarity, Range::Unit},
    {"hw_half_width", &DiagnosticsOptions::hwHalfWidth, Range::Unit},
    {"hw_relative_half_width", &DiagnosticsOptions::hwRelativeHalfWidth, Range::Positive}};

// The optimizer's settings of the [optimization] block, in the order of their slots:
// limits and criteria of 0 or more (0: the optimizer's default), and the target
// objective (ABSCONV), any finite number.
struct RangedKey {
    const char* key;
    Range range;
};
// The position is the meaning: entry i fills optimization.values[i], so absconv, the fourth entry,
// goes to slot 3. A key inserted or moved here shifts the slots of those after it.
constexpr RangedKey kOptimizationValues[] = {
    {"max_iterations", Range::NonNegative}, {"max_function_calls", Range::NonNegative},
    {"max_time", Range::NonNegative},       {"absconv", Range::Finite},
    {"absfconv", Range::NonNegative},       {"fconv", Range::NonNegative},
    {"xconv", Range::NonNegative},          {"gconv", Range::NonNegative},
    {"absgconv", Range::NonNegative}};

// The tolerances of the [tolerances] block with the fields they fill: positive sizes,
// and the logarithm that stands for a probability of 0, below 0.
constexpr NumberKey<ToleranceOptions> kToleranceKeys[] = {
    {"epsilon", &ToleranceOptions::epsilon, Range::Positive},
    {"component", &ToleranceOptions::componentTolerance, Range::Positive},
    {"log_zero", &ToleranceOptions::logZero, Range::Negative},
    {"equality", &ToleranceOptions::equalityTolerance, Range::Positive},
    {"singularity", &ToleranceOptions::singularityTolerance, Range::Positive},
    {"cholesky", &ToleranceOptions::choleskyTolerance, Range::Positive},
    {"optimizer", &ToleranceOptions::optimizerTolerance, Range::Positive}};

// Works on any of the tables above whose entries have a key; the array's length is deduced, so no
// count has to be kept beside it.
template <typename Entry, size_t N>
bool holds(const Entry (&entries)[N], const std::string& key)
{
    return std::any_of(std::begin(entries), std::end(entries), [&](const Entry& e) { return key == e.key; });
}

// The shapes `key` of `block` may take; 0 for a key the file may not hold.
unsigned shapesOf(const std::string& block, const std::string& key)
{
    // The block is the dotted path that checkKeys builds: "model" for each [[model]] entry,
    // "bayes.mean_priors" for an entry of that list.
    for (const KeyType& k : kKeys)
        if (block == k.block && key == k.key) return k.shapes;
    if (block == "tables" && holds(kTableFlags, key)) return FLAG;
    if (block == "fit" && holds(kFitFlags, key)) return FLAG;
    if (block == "optimization" && holds(kOptimizationValues, key)) return NUMBER;
    if (block == "tolerances" && holds(kToleranceKeys, key)) return NUMBER;
    if (block == "bayes") {
        if (holds(kBayesFlags, key)) return FLAG;
        // The progress interval is named on its own because its range reaches the largest unsigned
        // 32-bit number, while the fields in kBayesWholes are signed; bayes() reads it separately.
        if (holds(kBayesWholes, key) || key == "progress_interval") return WHOLE;
    }
    if (block == "diagnostics") {
        if (holds(kDiagnosticsFlags, key)) return FLAG;
        if (holds(kDiagnosticsWholes, key)) return WHOLE;
        if (holds(kDiagnosticsNumbers, key)) return NUMBER;
    }
    if (std::find(std::begin(kPriorLists), std::end(kPriorLists), block) != std::end(kPriorLists))
        for (const KeyType& k : kPriorKeys)
            if (key == k.key) return k.shapes;
    return 0;
}

// The shape of a value; 0 for dates, times and lists of mixed or other values.
unsigned shapeOf(const toml::node& node)
{
    if (node.is_string()) return TEXT;
    // Every number gets both bits, so 2.5 passes this check for a whole-number key; whole()
    // refuses it later, with its own message.
    if (node.is_integer() || node.is_floating_point()) return WHOLE | NUMBER;
    if (node.is_boolean()) return FLAG;
    if (node.is_table()) return TABLE;
    if (const toml::array* a = node.as_array()) {
        // An empty list has no element to show its kind, so it fits any key that takes a list.
        if (a->empty()) return TEXT_LIST | TABLE_LIST | NUMBER_LIST;
        if (a->is_homogeneous(toml::node_type::string)) return TEXT_LIST;
        if (a->is_homogeneous(toml::node_type::table)) return TABLE_LIST;
        // Integers and floats may be mixed, as in [1, 0.5], which a test for a homogeneous list
        // would refuse.
        if (std::all_of(a->begin(), a->end(), [](const toml::node& n) { return n.is_integer() || n.is_floating_point(); }))
            return NUMBER_LIST;
    }
    return 0;
}

// Joins the names of the allowed shapes for the message: WHOLE and TEXT together read "a text or a
// whole number". The key is needed only to show the [[key]] form of a list of tables.
std::string expected(unsigned shapes, const std::string& key)
{
    const std::pair<unsigned, std::string> names[] = {
        {TEXT, "a text"},      {TEXT_LIST, "a list of texts"}, {WHOLE, "a whole number"},
        {NUMBER, "a number"},  {FLAG, "true or false"},        {TABLE, "a table"},
        {TABLE_LIST, "a list of tables ([[" + key + "]])"}, {NUMBER_LIST, "a list of numbers"}};
    std::string out;
    for (const auto& [bit, name] : names)
        if (shapes & bit) out += (out.empty() ? "" : " or ") + name;
    return out;
}

// Describes the value found, the counterpart of expected() in the same message. Dates and times
// are what is left at the end.
std::string given(const toml::node& node)
{
    char number[40];
    if (const auto* s = node.as_string()) {
        const std::string& text = s->get();
        // A long text is cut after 40 bytes so that the message stays readable.
        return "the text \"" + (text.size() > 40 ? text.substr(0, 40) + "..." : text) + "\"";
    }
    if (const auto* i = node.as_integer()) return "the number " + std::to_string(i->get());
    if (const auto* f = node.as_floating_point()) {
        std::snprintf(number, sizeof number, "%g", f->get());
        return std::string("the number ") + number;
    }
    if (const auto* b = node.as_boolean()) return b->get() ? "true" : "false";
    if (node.is_table()) return "a table";
    if (const toml::array* a = node.as_array()) {
        if (a->is_homogeneous(toml::node_type::string)) return "a list of texts";
        if (a->is_homogeneous(toml::node_type::table)) return "a list of tables";
        if (shapeOf(node) == NUMBER_LIST) return "a list of numbers";
        return "a list of other values";
    }
    return "a date or time";
}

std::string lineOf(const toml::source_region& where) { return "(line " + std::to_string(where.begin.line) + ")"; }

// A text, or a list of texts, of which one is empty.
bool holdsEmptyText(const toml::node& node)
{
    if (const auto* text = node.as_string()) return text->get().empty();
    const toml::array* list = node.as_array();
    return list && std::any_of(list->begin(), list->end(), [](const toml::node& n) {
               const auto* text = n.as_string();
               return text && text->get().empty();
           });
}

// Every key of `table` (of `block`) known and of its type, the tables inside checked too.
bool checkKeys(const toml::table& table, const std::string& block, std::string& message)
{
    for (const auto& [key, node] : table) {
        const std::string name(key.str());
        // The full path serves twice: in messages, and as the block name when the check goes into
        // a table.
        const std::string full = block.empty() ? name : block + "." + name;
        const unsigned shapes = shapesOf(block, name);
        // Testing for an unknown key comes first, because with no allowed shape the type test
        // below would fail with nothing to name as expected.
        if (shapes == 0) {
            message = "unknown key '" + full + "' " + lineOf(key.source());
            return false;
        }
        // For seed = "7" the value has the TEXT bit and the key allows WHOLE: no common bit, so
        // the message reads 'seed' must be a whole number, not the text "7".
        if ((shapeOf(node) & shapes) == 0) {
            message = "'" + full + "' must be " + expected(shapes, full) + ", not " + given(node) + " " +
                      lineOf(key.source());
            return false;
        }
        if (holdsEmptyText(node)) {
            message = "'" + full + "' holds an empty text " + lineOf(key.source()) +
                      ": an empty text names nothing; give a value or leave the key out";
            return false;
        }
        // A table inside is checked with its own path as the block; the first fault found ends the
        // whole check, and its message stands.
        if (const toml::table* inner = node.as_table(); inner && !checkKeys(*inner, full, message)) return false;
        if (const toml::array* list = node.as_array()) {
            // Every entry of a list of tables is checked under the list's name, without an index,
            // so all [[model]] entries share one set of keys.
            for (const toml::node& entry : *list)
                if (const toml::table* inner = entry.as_table(); inner && !checkKeys(*inner, full, message))
                    return false;
        }
    }
    return true;
}

// A TOML integer, or a floating-point number with no fraction that a 64-bit integer holds;
// nothing otherwise. (The library's own conversion of a float past that range is undefined.)
std::optional<int64_t> wholeNumber(const toml::node& node)
{
    // An integer is returned as it stands; 3.0 gives 3, while 3.5 gives nothing.
    if (const auto* i = node.as_integer()) return i->get();
    if (const auto* f = node.as_floating_point()) {
        const double d = f->get();
        constexpr double kTwoTo63 = 9223372036854775808.0;
        // The upper bound is exclusive because the largest 64-bit integer has no exact double and
        // 2^63 itself no longer fits. A NaN fails the comparisons and so gives nothing.
        if (d >= -kTwoTo63 && d < kTwoTo63 && d == std::trunc(d)) return static_cast<int64_t>(d);
    }
    return std::nullopt;
}

// Empty when the key is absent, which lets the caller tell a setting left out from one of 0. No
// range is tested here; ranged() adds that.
std::optional<double> number(const toml::table& table, const char* key)
{
    const toml::node* node = table.get(key);
    if (!node) return std::nullopt;
    if (const auto* i = node->as_integer()) return static_cast<double>(i->get());
    if (const auto* f = node->as_floating_point()) return f->get();
    return std::nullopt;
}

void text(const toml::table& table, const char* key, std::string& out)
{
    // An absent key leaves the target untouched, so a value read earlier stays.
    if (auto v = table[key].value<std::string>()) out = *v;
}

void texts(const toml::table& table, const char* key, std::vector<std::string>& out)
{
    // Values are appended, not replaced. A single text becomes a list of one.
    if (auto v = table[key].value<std::string>()) out.push_back(*v);
    if (const toml::array* a = table[key].as_array())
        for (const toml::node& n : *a) out.push_back(*n.value<std::string>());
}

bool flag(const toml::table& table, const char* key, bool fallback) { return table[key].value_or(fallback); }

// Numbers, flags and the names looked up here go into the FitRequest; the other texts go into the
// RawRequest as written. Both are the caller's objects and are filled in place, so a refused file
// can leave them partly filled.
class Reader {
public:
    Reader(FitRequest& request, RawRequest& raw) : request_(request), raw_(raw) {}

    bool read(const toml::table& root)
    {
        // This has to run before any reading: the code below dereferences values and tables
        // without testing them, relying on each having a type its key allows.
        if (!checkKeys(root, "", message_)) return false;
        text(root, "data", raw_.data);
        text(root, "freq", raw_.frequency);
        text(root, "weight", raw_.weight);
        text(root, "trials", raw_.trials);
        text(root, "criterion", raw_.criterion);
        text(root, "technique", raw_.technique);
        text(root, "observation_rule", raw_.observationRule);
        texts(root, "class", raw_.classes);
        texts(root, "restrict", raw_.restrictions);
        raw_.alpha = number(root, "alpha");
        if (!whole(root, "", "seed", request_.options.seed, 0, std::numeric_limits<uint32_t>::max())) return false;
        // Kept apart from the value because 0 is an accepted seed and must differ from no seed
        // given.
        raw_.seedGiven = root.contains("seed");
        // Handles the short form, threads = 4. The [threads] table is left to blocks().
        if (root.get("threads") && !root["threads"].is_table() && !threads(root, "", "threads")) return false;
        // Models are read in file order, and the first one refused stops the reading.
        if (const toml::array* models = root["model"].as_array())
            for (const toml::node& node : *models)
                if (!model(*node.as_table())) return false;
        return blocks(root);
    }

    const std::string& message() const { return message_; }

private:
    bool model(const toml::table& m)
    {
        RawModel model;
        text(m, "name", model.name);
        text(m, "formula", model.formula);
        text(m, "dist", model.dist);
        text(m, "link", model.link);
        text(m, "offset", model.offset);
        texts(m, "restrict", model.restrictions);
        // These numbers stay optional, so a parameter the statement leaves out remains distinct
        // from any value.
        model.df = number(m, "df");
        model.value = number(m, "value");
        model.alpha = number(m, "alpha");
        model.lower = number(m, "lower");
        model.upper = number(m, "upper");
        model.power = number(m, "power");
        // The count may be a number or a text. A number is turned back into text, 3.0 into "3", so
        // both forms end in the same field.
        if (const toml::node* k = m.get("components"); k && !k->is_string()) {
            const std::optional<int64_t> count = wholeNumber(*k);
            if (!count) {
                message_ = "'model.components' is not a whole number in range " + lineOf(k->source());
                return false;
            }
            model.components = std::to_string(*count);
        } else {
            text(m, "components", model.components);
        }
        raw_.models.push_back(model);
        return true;
    }

    bool blocks(const toml::table& root)
    {
        if (const toml::table* p = root["probability"].as_table()) text(*p, "formula", raw_.probabilityFormula);
        if (const toml::table* o = root["optimization"].as_table()) {
            // Read after the top-level key of the same name, so a technique given in this block
            // replaces that one.
            text(*o, "technique", raw_.technique);
            if (!whole(*o, "optimization.", "iteration_floor", request_.optimization.value4, 0,
                       std::numeric_limits<uint32_t>::max()))
                return false;
            for (size_t i = 0; i < std::size(kOptimizationValues); ++i) {
                // The value passes through a local so that a slot changes only when its key is
                // given; the others keep what the request held.
                double v = 0;
                if (!ranged(*o, "optimization.", kOptimizationValues[i].key, v, kOptimizationValues[i].range))
                    return false;
                // The slot receives the bit pattern of the double, not its converted value:
                // converting 0.5 to an integer would store 0.
                if (o->get(kOptimizationValues[i].key)) request_.optimization.values[i] = std::bit_cast<uint64_t>(v);
            }
        }
        if (const toml::table* r = root["random_starts"].as_table()) {
            // Set even when the block says enabled = false, so its presence can be told from its
            // content.
            raw_.randomStartsBlock = true;
            RandomStartOptions& rs = request_.randomStart;
            // The block alone turns random starts on; only enabled = false turns them off.
            rs.enabled = flag(*r, "enabled", true) ? 1 : 0;
            // Pairs each key with a pointer to its field so that the three share one check; 0 is
            // accepted for each.
            for (auto [key, field] : {std::pair{"first_stage_sets", &rs.firstStageSets},
                                      std::pair{"second_stage_sets", &rs.secondStageSets},
                                      std::pair{"max_first_stage_sets", &rs.maxFirstStageSets}})
                if (!whole(*r, "random_starts.", key, *field, 0, kMostStartingSets)) return false;
            // Unlike the counts above, these two refuse 0.
            if (!ranged(*r, "random_starts.", "draw_std_dev", rs.drawStdDev, Range::Positive) ||
                !ranged(*r, "random_starts.", "first_stage_criterion", rs.firstStageCriterion, Range::Positive))
                return false;
            rs.reportIterations = flag(*r, "report_iterations", false) ? 1 : 0;
        }
        if (const toml::table* t = root["threads"].as_table()) {
            // Set before the keys are read, so a [threads] table without a count still counts as
            // given.
            request_.threadsGiven = true;
            request_.threads.threadsGiven = 1;
            if (!threads(*t, "threads.", "count")) return false;
            if (!whole(*t, "threads.", "rows_per_block", request_.threads.rowsPerBlock, 1,
                       std::numeric_limits<int64_t>::max()))
                return false;
            request_.threads.timing = flag(*t, "timing", false) ? 1 : 0;
        }
        if (const toml::table* t = root["tolerances"].as_table()) {
            ToleranceOptions& tol = request_.tolerances;
            // Walks the structure as an array, which requires ToleranceOptions to hold nothing but
            // doubles with epsilon first. A member of another type would break both the count and
            // the values.
            double* all = &tol.epsilon;
            // All tolerances are first marked missing, so those the block leaves out do not keep
            // earlier values.
            for (size_t i = 0; i < sizeof(ToleranceOptions) / sizeof(double); ++i) all[i] = MISSING_DOT;
            for (const NumberKey<ToleranceOptions>& k : kToleranceKeys)
                if (!ranged(*t, "tolerances.", k.key, tol.*k.field, k.range)) return false;
            // Set only after each key has passed its range.
            request_.tolerancesGiven = true;
        }
        // The two blocks go to different words: [tables] to flags2, [fit] to flags. Swapping them
        // would set unrelated bits.
        flags(root, "tables", kTableFlags, request_.options.flags2);
        flags(root, "fit", kFitFlags, request_.options.flags);
        if (const toml::table* b = root["bayes"].as_table(); b && !bayes(*b)) return false;
        if (const toml::table* d = root["diagnostics"].as_table(); d && !diagnostics(*d)) return false;
        if (const toml::table* s = root["score"].as_table(); s && !score(*s)) return false;
        return true;
    }

    // The [score] table: the statistics and settings of --score.
    bool score(const toml::table& s)
    {
        ScoreSettings& out = request_.score;
        if (const toml::node* node = s.get("statistics")) {
            // For a single text the list holds exactly that text, so front() below is valid.
            std::vector<std::string> names;
            texts(s, "statistics", names);
            // A list arrives already split into names, while a single text goes through the parser
            // that splits it, so the two forms take different functions.
            const bool listed = node->is_array() ? scoreStatistics(names, out.statistics, message_)
                                                 : parseScoreStatistics(names.front(), out.statistics, message_);
            if (!listed) {
                // The helper leaves a bare message; the key and the line are added around it here.
                message_ = "'score.statistics': " + message_ + " " + lineOf(node->source());
                return false;
            }
        }
        if (!whole(s, "score.", "component_limit", out.componentLimit, 0, kMostInt32)) return false;
        if (!ranged(s, "score.", "alpha", out.alpha, Range::Unit)) return false;
        // Set in either case: a block without this key puts it to false, unlike the two settings
        // above, which then stay as they were.
        out.divideByTrials = flag(s, "divide_by_trials", false);
        return true;
    }

    // The [bayes] block: its presence asks for a Bayesian fit unless enabled = false.
    bool bayes(const toml::table& b)
    {
        BayesRequest& out = request_.bayes;
        BayesOptions& o = out.options;
        out.enabled = flag(b, "enabled", true);
        // Records that the block was there, also when enabled = false.
        raw_.bayesBlock = true;
        for (const WholeKey<BayesOptions>& k : kBayesWholes)
            if (!whole(b, "bayes.", k.key, o.*k.field, k.lowest, k.highest)) return false;
        if (!whole(b, "bayes.", "progress_interval", o.progressInterval, 0, std::numeric_limits<uint32_t>::max()))
            return false;
        // Tested through the optional, with no fallback, because some default may be on and must
        // not be reset by a key left out.
        for (const ByteKey<BayesOptions>& k : kBayesFlags)
            if (const auto v = b[k.key].value<bool>()) o.*k.field = *v ? 1 : 0;
        // The three lookups stop at the first unknown name, so the message belongs to that one.
        if (!named(b, "sampler", samplerCode, samplerNames, o.useMetropolis) ||
            !named(b, "point_estimate", pointEstimateCode, pointEstimateNames, o.pointEstimate) ||
            !named(b, "initial_values", initialValuesCode, initialValuesNames, o.initialValues))
            return false;
        for (auto [key, field] : {std::pair{"ml_prior_factor", &o.mlPriorFactor}, std::pair{"variance_factor", &o.varianceFactor}})
            if (!ranged(b, "bayes.", key, *field, Range::Positive)) return false;
        if (const toml::array* list = b["dirichlet"].as_array()) {
            // A list given replaces the whole earlier list; it is not merged with it.
            out.dirichlet.clear();
            for (const toml::node& n : *list) {
                const double v = *n.value<double>();
                // Written as a negation so that a NaN, for which v > 0 is false, is refused as
                // well.
                if (!(v > 0) || !std::isfinite(v)) {
                    message_ = "'bayes.dirichlet' holds " + given(n) + ": every Dirichlet parameter is positive " +
                               lineOf(n.source());
                    return false;
                }
                out.dirichlet.push_back(v);
            }
        }
        return priors(b, "mean_priors", out.meanPriors) && priors(b, "coefficient_priors", out.coefficientPriors) &&
               priors(b, "scale_priors", out.scalePriors);
    }

    // One of the three prior lists: each entry a distribution with the count of
    // consecutive parameters it covers (1 when not given) and its two parameters, a
    // parameter left out being the engine's default (missing).
    bool priors(const toml::table& b, const char* key, std::vector<PriorEntry>& out)
    {
        const toml::array* list = b[key].as_array();
        // Without the key the earlier list stays; an empty list given in the file passes this line
        // and clears it.
        if (!list) return true;
        const std::string prefix = "bayes." + std::string(key) + ".";
        out.clear();
        for (const toml::node& node : *list) {
            const toml::table& t = *node.as_table();
            PriorEntry e{};
            e.runLength = 1;
            std::string dist;
            text(t, "dist", dist);
            // Empty here means that the key is absent, since checkKeys has already refused an
            // empty text.
            if (dist.empty()) {
                message_ = "each entry of 'bayes." + std::string(key) + "' names its distribution ('dist') " +
                           lineOf(node.source());
                return false;
            }
            if (!priorCode(dist, e.distribution)) {
                message_ = "unknown prior distribution '" + dist + "' in 'bayes." + key + "' " + lineOf(node.source()) +
                           "; known: " + priorNames();
                return false;
            }
            if (!whole(t, prefix.c_str(), "count", e.runLength, 1, kMostInt32)) return false;
            e.parameter1 = number(t, "parameter1").value_or(MISSING_DOT);
            e.parameter2 = number(t, "parameter2").value_or(MISSING_DOT);
            // Only parameters that the file gives are tested; the missing value put in for one
            // left out must pass.
            for (auto [name, value] : {std::pair{"parameter1", e.parameter1}, std::pair{"parameter2", e.parameter2}})
                if (t.get(name) && !std::isfinite(value)) {
                    message_ = "'" + prefix + name + "' is not a finite number " + lineOf(t.get(name)->source());
                    return false;
                }
            out.push_back(e);
        }
        return true;
    }

    // The [diagnostics] block: each setting given replaces the command's default.
    bool diagnostics(const toml::table& d)
    {
        // The settings are stored whether or not the file has a [bayes] block.
        BayesRequest& out = request_.bayes;
        DiagnosticsOptions& o = out.diagnostics;
        for (const ByteKey<DiagnosticsOptions>& k : kDiagnosticsFlags)
            if (const auto v = d[k.key].value<bool>()) o.*k.field = *v ? 1 : 0;
        for (const WholeKey<DiagnosticsOptions>& k : kDiagnosticsWholes)
            if (!whole(d, "diagnostics.", k.key, o.*k.field, k.lowest, k.highest)) return false;
        for (const NumberKey<DiagnosticsOptions>& k : kDiagnosticsNumbers)
            if (!ranged(d, "diagnostics.", k.key, o.*k.field, k.range)) return false;
        // Each fraction has passed its own range, but together they may still cover the chain: 0.1
        // and 0.5 leave 0.4 between the windows, while 0.5 and 0.5 leave nothing and are refused.
        if (d.get("geweke_first") && d.get("geweke_last") && o.gewekeFirst + o.gewekeLast >= 1) {
            message_ = "'diagnostics.geweke_first' and 'geweke_last' leave no chain between the two windows: their "
                       "sum must stay below 1 " + lineOf(d.get("geweke_last")->source());
            return false;
        }
        if (const toml::array* lags = d["lags"].as_array()) {
            out.lags.clear();
            for (const toml::node& n : *lags) {
                // The list was only checked to hold numbers, so a fraction such as 1.5 gets this
                // far and is refused here, while 2.0 is taken as 2.
                const std::optional<int64_t> lag = wholeNumber(n);
                if (!lag || *lag < 1 || *lag > kMostInt32) {
                    message_ = "'diagnostics.lags' holds " + given(n) + ": a lag is a whole number of 1 or more " +
                               lineOf(n.source());
                    return false;
                }
                // The cast cannot lose anything after the test against kMostInt32. Order and
                // repeated lags are kept as written.
                out.lags.push_back(static_cast<int32_t>(*lag));
            }
        }
        // The percentiles may include 0 and 1; the interval values may not.
        return probabilities(d, "summary_values", false, out.summaryValues) &&
               probabilities(d, "interval_values", true, out.intervalValues);
    }

    // A list of probabilities: from 0 to 1, or strictly between them when `open`.
    bool probabilities(const toml::table& d, const char* key, bool open, std::vector<double>& out)
    {
        const toml::array* list = d[key].as_array();
        if (!list) return true;
        out.clear();
        for (const toml::node& n : *list) {
            const double v = *n.value<double>();
            // Both tests are negated so that a NaN, which fails every comparison, is refused.
            if (open ? !(v > 0 && v < 1) : !(v >= 0 && v <= 1)) {
                message_ = "'diagnostics." + std::string(key) + "' holds " + given(n) + ": each lies " +
                           (open ? "strictly between 0 and 1" : "from 0 to 1") + " " + lineOf(n.source());
                return false;
            }
            out.push_back(v);
        }
        return true;
    }

    // The number of `key`, when given, into `out`; false with the message when it lies
    // outside its range.
    bool ranged(const toml::table& table, const char* prefix, const char* key, double& out, Range range)
    {
        const toml::node* node = table.get(key);
        // A key left out is no error: the field keeps its value and the reading goes on.
        if (!node) return true;
        // The dereference holds because checkKeys lets only numbers through for the keys read this
        // way.
        const double v = *number(table, key);
        if (!inRange(v, range)) {
            message_ = "'" + std::string(prefix) + key + "' = " + numberText(v) + " is out of range " +
                       lineOf(node->source()) + ": " + rangeText(range);
            return false;
        }
        out = v;
        return true;
    }

    // A name of `key` turned into its code, when given.
    template <class Code>
    bool named(const toml::table& table, const char* key, bool (*lookUp)(const std::string&, Code&),
               std::string (*names)(), Code& out)
    {
        // The message has the [bayes] prefix built in, so another block would need the prefix
        // passed in, as ranged() does.
        const toml::node* node = table.get(key);
        if (!node) return true;
        const std::string name = *node->value<std::string>();
        if (lookUp(name, out)) return true;
        // Lists the known names, taken from the function that belongs to the same lookup.
        message_ = "unknown 'bayes." + std::string(key) + "' '" + name + "' " + lineOf(node->source()) +
                   "; known: " + names();
        return false;
    }

    template <size_t N>
    static void flags(const toml::table& root, const char* block, const OptionFlag (&list)[N], uint32_t& word)
    {
        const toml::table* t = root[block].as_table();
        if (!t) return;
        // Bits are only ever added: a key that is false or left out does not clear a bit the word
        // already holds.
        for (const OptionFlag& f : list)
            if (flag(*t, f.key, false)) word |= f.bit;
    }

    // The worker threads of `key`, when given: 1 or more.
    bool threads(const toml::table& table, const char* prefix, const char* key)
    {
        // Read into a local first, so a refused count changes none of the thread settings.
        int32_t count = 0;
        if (!table.get(key)) return true;
        if (!whole(table, prefix, key, count, 1, std::numeric_limits<int32_t>::max())) return false;
        request_.threadsGiven = true;
        request_.threads.threadsGiven = 1;
        request_.threads.threadCount = count;
        return true;
    }

    // The whole number of `key`, when given, into `out`; false with the message when it
    // is not whole or lies outside lowest to highest (rather than keeping its low bits).
    template <class T>
    bool whole(const toml::table& table, const char* prefix, const char* key, T& out, int64_t lowest, int64_t highest)
    {
        const toml::node* node = table.get(key);
        if (!node) return true;
        const std::optional<int64_t> value = wholeNumber(*node);
        const std::string name = "'" + std::string(prefix) + key + "'";
        if (!value) {
            message_ = name + " is not a whole number in range " + lineOf(node->source());
            return false;
        }
        // The last test guards the cast below when the caller's bounds are wider than the field. A
        // seed of 4294967296 is refused here by its upper bound, where a bare cast to 32 bits
        // would store 0.
        if (*value < lowest || *value > highest || !std::in_range<T>(*value)) {
            message_ = name + " = " + std::to_string(*value) + " is out of range " + lineOf(node->source()) +
                       ": give " + std::to_string(lowest) + " to " + std::to_string(highest);
            return false;
        }
        out = static_cast<T>(*value);
        return true;
    }

    FitRequest& request_;
    RawRequest& raw_;
    // Holds the first failure; readModelFile puts the file's name in front of it.
    std::string message_;
};

}  // namespace

bool readModelFile(const std::string& path, FitRequest& request, RawRequest& raw, std::string& error)
{
    std::error_code failure;
    // A folder gets a message of its own. The error code keeps this test from throwing, and a path
    // that does not exist goes on to the parser, which reports it.
    if (std::filesystem::is_directory(path, failure)) {
        error = "cannot read the model file '" + path + "': it is a folder; give a TOML file of model statements";
        return false;
    }
    toml::table root;
    try {
        // Syntax errors arrive as exceptions and end here, with the line and column; errors of
        // meaning come from the Reader through its return value.
        root = toml::parse_file(path);
    } catch (const toml::parse_error& e) {
        const auto& where = e.source().begin;
        error = "cannot read the model file '" + path + "' (line " + std::to_string(where.line) + ", column " +
                std::to_string(where.column) + "): " + std::string(e.description());
        return false;
    }
    Reader reader(request, raw);
    // On false the caller should not use request or raw, which may hold part of the file's
    // settings.
    if (reader.read(root)) return true;
    error = "model file '" + path + "': " + reader.message();
    return false;
}

}  // namespace cli
