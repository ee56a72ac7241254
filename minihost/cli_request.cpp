// From the command line's arguments and a TOML model file to a checked request: the
// model file is read first, the command line's values override it, and every name is
// turned into its code here, so that a bad name stops the command before any data
// are read.
#include "minihost/cli_request.h"

#include <toml++/toml.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "host/missing.h"
#include "host/model_spec.h"
#include "minihost/cli_names.h"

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
// by 1, a variance by its own size): sets drawn with 0.1 stay by the computed start
// and end where it ends; with 1 they spread over the data. The trust region, with its
// Hessian, finishes a set in a few dozen iterations, where the quasi-Newton technique
// can take hundreds and stop short of the maximum at its relative gradient criterion.
constexpr int32_t kDefaultFirstStageSets = 10;
constexpr int32_t kDefaultSecondStageSets = 3;
constexpr int32_t kFirstStageTriesFactor = 3;
constexpr double kDefaultDrawStdDev = 1.0;
constexpr double kDefaultFirstStageCriterion = 1e-4;
constexpr uint32_t kDefaultTechnique = TECH_TRUREG;
constexpr uint32_t kDefaultSeed = 1;

void completeRandomStarts(RandomStartOptions& rs)
{
    if (rs.firstStageSets <= 0) rs.firstStageSets = kDefaultFirstStageSets;
    if (rs.secondStageSets <= 0) rs.secondStageSets = std::min(kDefaultSecondStageSets, rs.firstStageSets);
    if (rs.maxFirstStageSets < rs.firstStageSets) rs.maxFirstStageSets = kFirstStageTriesFactor * rs.firstStageSets;
    if (!(rs.drawStdDev > 0)) rs.drawStdDev = kDefaultDrawStdDev;
    if (!(rs.firstStageCriterion > 0)) rs.firstStageCriterion = kDefaultFirstStageCriterion;
}

// What the command line and the model file say, as text, before the names are looked up.
struct RawModel {
    std::string name, formula, dist, link, components, offset;
    std::vector<std::string> restrictions;
};

struct Raw {
    bool randomStartsBlock = false;  // the model file has a [random_starts] table
    std::string data, probabilityFormula, frequency, weight, trials, criterion, technique;
    std::vector<std::string> classes, restrictions;
    std::vector<RawModel> models;
};

uint64_t bitsOf(double value) { return std::bit_cast<uint64_t>(value); }

// Option bits by the keys of the model file's [tables] and [fit] blocks; the command
// line's --table takes the same names with '-' for '_'.
struct Flag {
    const char* key;
    uint32_t bit;
};
constexpr Flag kTableFlags[] = {{"covariance", OPT2_COV_TABLE},
                                {"inverse_covariance", OPT2_COVI_TABLE},
                                {"correlation", OPT2_CORR_TABLE},
                                {"hessian", OPT2_HESSIAN_TABLE},
                                {"component_info", OPT2_COMPONENT_INFO}};
constexpr Flag kFitFlags[] = {{"check_derivatives", OPT_CHECK_DERIVATIVES},
                              {"no_derivatives", OPT_NO_DERIVATIVES},
                              {"globalize", OPT_GLOBALIZE},
                              {"no_standardize", OPT_NO_STANDARDIZE},
                              {"details_each_fit", OPT_DETAILS_EACH_FIT}};

class ModelFile {
public:
    ModelFile(const std::string& path, FitRequest& request, Raw& raw) : path_(path), request_(request), raw_(raw) {}

    bool read(std::string& error)
    {
        toml::table root;
        try {
            root = toml::parse_file(path_);
        } catch (const toml::parse_error& e) {
            const auto& where = e.source().begin;
            error = "cannot read the model file '" + path_ + "' (line " + std::to_string(where.line) + ", column " +
                    std::to_string(where.column) + "): " + std::string(e.description());
            return false;
        }
        if (!known(root, "", {"data", "class", "freq", "weight", "trials", "criterion", "technique", "seed", "threads",
                              "restrict", "model", "probability", "optimization", "random_starts", "tables", "fit",
                              "tolerances"}))
            return fail(error);
        text(root, "data", raw_.data);
        text(root, "freq", raw_.frequency);
        text(root, "weight", raw_.weight);
        text(root, "trials", raw_.trials);
        text(root, "criterion", raw_.criterion);
        text(root, "technique", raw_.technique);
        list(root, "class", raw_.classes);
        list(root, "restrict", raw_.restrictions);
        if (!integer(root, "", "seed", request_.options.seed)) return fail(error);
        if (root["threads"].is_integer() || root["threads"].is_floating_point()) {
            int32_t count = 0;
            if (!integer(root, "", "threads", count)) return fail(error);
            setThreads(count);
        }
        if (const toml::array* models = root["model"].as_array()) {
            for (const toml::node& node : *models) {
                const toml::table* m = node.as_table();
                if (!m) return bad("model", "a [[model]] entry must be a table", error);
                if (!known(*m, "model.", {"name", "formula", "dist", "link", "components", "offset", "restrict"}))
                    return fail(error);
                RawModel model;
                text(*m, "name", model.name);
                text(*m, "formula", model.formula);
                text(*m, "dist", model.dist);
                text(*m, "link", model.link);
                text(*m, "offset", model.offset);
                list(*m, "restrict", model.restrictions);
                if (const toml::node* k = m->get("components"); k && (k->is_integer() || k->is_floating_point())) {
                    const std::optional<int64_t> count = wholeNumber(*k);
                    if (!count)
                        return bad("model", "'model.components' is not a whole number in range (line " +
                                                std::to_string(k->source().begin.line) + ")",
                                   error);
                    model.components = std::to_string(*count);
                } else {
                    text(*m, "components", model.components);
                }
                raw_.models.push_back(model);
            }
        }
        return blocks(root, error);
    }

private:
    bool blocks(const toml::table& root, std::string& error)
    {
        if (const toml::table* p = root["probability"].as_table()) {
            if (!known(*p, "probability.", {"formula"})) return fail(error);
            text(*p, "formula", raw_.probabilityFormula);
        }
        if (const toml::table* o = root["optimization"].as_table()) {
            static const char* const values[] = {"max_iterations", "max_function_calls", "max_time", "absconv",
                                                 "absfconv",       "fconv",              "xconv",    "gconv",
                                                 "absgconv"};
            std::vector<std::string> keys(std::begin(values), std::end(values));
            keys.push_back("technique");
            keys.push_back("iteration_floor");
            if (!known(*o, "optimization.", keys)) return fail(error);
            text(*o, "technique", raw_.technique);
            if (!integer(*o, "optimization.", "iteration_floor", request_.optimization.value4)) return fail(error);
            for (size_t i = 0; i < std::size(values); ++i)
                if (auto v = (*o)[values[i]].value<double>()) request_.optimization.values[i] = bitsOf(*v);
        }
        if (const toml::table* r = root["random_starts"].as_table()) {
            if (!known(*r, "random_starts.",
                       {"enabled", "first_stage_sets", "second_stage_sets", "max_first_stage_sets", "draw_std_dev",
                        "first_stage_criterion", "report_iterations"}))
                return fail(error);
            raw_.randomStartsBlock = true;
            RandomStartOptions& rs = request_.randomStart;
            rs.enabled = (*r)["enabled"].value_or(true) ? 1 : 0;
            if (!integer(*r, "random_starts.", "first_stage_sets", rs.firstStageSets) ||
                !integer(*r, "random_starts.", "second_stage_sets", rs.secondStageSets) ||
                !integer(*r, "random_starts.", "max_first_stage_sets", rs.maxFirstStageSets))
                return fail(error);
            rs.drawStdDev = (*r)["draw_std_dev"].value_or(0.0);
            rs.firstStageCriterion = (*r)["first_stage_criterion"].value_or(0.0);
            rs.reportIterations = (*r)["report_iterations"].value_or(false) ? 1 : 0;
        }
        if (const toml::table* t = root["threads"].as_table()) {
            if (!known(*t, "threads.", {"count", "rows_per_block", "timing"})) return fail(error);
            int32_t count = 0;
            if (!integer(*t, "threads.", "count", count)) return fail(error);
            setThreads(count);
            if (!integer(*t, "threads.", "rows_per_block", request_.threads.rowsPerBlock)) return fail(error);
            request_.threads.timing = (*t)["timing"].value_or(false) ? 1 : 0;
        }
        if (const toml::table* t = root["tolerances"].as_table()) {
            if (!known(*t, "tolerances.", {"epsilon", "component", "log_zero", "equality", "singularity", "cholesky",
                                           "optimizer"}))
                return fail(error);
            ToleranceOptions& tol = request_.tolerances;
            double* all = &tol.epsilon;
            for (size_t i = 0; i < sizeof(ToleranceOptions) / sizeof(double); ++i) all[i] = MISSING_DOT;
            tol.epsilon = (*t)["epsilon"].value_or(MISSING_DOT);
            tol.componentTolerance = (*t)["component"].value_or(MISSING_DOT);
            tol.logZero = (*t)["log_zero"].value_or(MISSING_DOT);
            tol.equalityTolerance = (*t)["equality"].value_or(MISSING_DOT);
            tol.singularityTolerance = (*t)["singularity"].value_or(MISSING_DOT);
            tol.choleskyTolerance = (*t)["cholesky"].value_or(MISSING_DOT);
            tol.optimizerTolerance = (*t)["optimizer"].value_or(MISSING_DOT);
            request_.tolerancesGiven = true;
        }
        auto flags = [&](const char* block, const Flag* begin, const Flag* end, uint32_t& word) {
            const toml::table* t = root[block].as_table();
            if (!t) return true;
            std::vector<std::string> keys;
            for (const Flag* f = begin; f != end; ++f) keys.push_back(f->key);
            if (!known(*t, std::string(block) + ".", keys)) return false;
            for (const Flag* f = begin; f != end; ++f)
                if ((*t)[f->key].value_or(false)) word |= f->bit;
            return true;
        };
        if (!flags("tables", std::begin(kTableFlags), std::end(kTableFlags), request_.options.flags2)) return fail(error);
        if (!flags("fit", std::begin(kFitFlags), std::end(kFitFlags), request_.options.flags)) return fail(error);
        return true;
    }

    void setThreads(int64_t count)
    {
        request_.threadsGiven = true;
        request_.threads.threadsGiven = 1;
        request_.threads.threadCount = static_cast<int32_t>(count);
    }

    // Every key of `table` must be one of `keys`: a misspelled option is an error.
    bool known(const toml::table& table, const std::string& prefix, const std::vector<std::string>& keys)
    {
        for (const auto& [key, node] : table) {
            if (std::find(keys.begin(), keys.end(), std::string(key.str())) == keys.end()) {
                message_ = "unknown key '" + prefix + std::string(key.str()) + "' (line " +
                           std::to_string(key.source().begin.line) + ")";
                return false;
            }
        }
        return true;
    }
    // The integer value of `key`, when given, into `out`; false with the message when it
    // does not fit there (rather than keeping its low bits).
    template <class T>
    bool integer(const toml::table& table, const char* prefix, const char* key, T& out)
    {
        const toml::node* node = table.get(key);
        if (!node || !(node->is_integer() || node->is_floating_point())) return true;
        const std::optional<int64_t> value = wholeNumber(*node);
        if (!value) {
            message_ = "'" + std::string(prefix) + key + "' is not a whole number in range (line " +
                       std::to_string(node->source().begin.line) + ")";
            return false;
        }
        if (!std::in_range<T>(*value)) {
            message_ = "'" + std::string(prefix) + key + "' = " + std::to_string(*value) + " is out of range (line " +
                       std::to_string(node->source().begin.line) + ")";
            return false;
        }
        out = static_cast<T>(*value);
        return true;
    }
    // A TOML integer, or a floating-point number with no fraction that a 64-bit integer holds;
    // nothing otherwise. (The library's own conversion of a float past that range is undefined.)
    static std::optional<int64_t> wholeNumber(const toml::node& node)
    {
        if (const auto* i = node.as_integer()) return i->get();
        if (const auto* f = node.as_floating_point()) {
            const double d = f->get();
            constexpr double kTwoTo63 = 9223372036854775808.0;
            if (d >= -kTwoTo63 && d < kTwoTo63 && d == std::trunc(d)) return static_cast<int64_t>(d);
        }
        return std::nullopt;
    }
    bool fail(std::string& error)
    {
        error = "model file '" + path_ + "': " + message_;
        return false;
    }
    bool bad(const std::string&, const std::string& message, std::string& error)
    {
        message_ = message;
        return fail(error);
    }
    static void text(const toml::table& t, const char* key, std::string& out)
    {
        if (auto v = t[key].value<std::string>()) out = *v;
    }
    static void list(const toml::table& t, const char* key, std::vector<std::string>& out)
    {
        if (auto v = t[key].value<std::string>()) out.push_back(*v);
        if (const toml::array* a = t[key].as_array())
            for (const toml::node& n : *a)
                if (auto s = n.value<std::string>()) out.push_back(*s);
    }

    std::string path_;
    FitRequest& request_;
    Raw& raw_;
    std::string message_;
};

void override(std::string& target, const std::string& value)
{
    if (!value.empty()) target = value;
}

// A model statement from its texts: the formula parsed, the names looked up.
bool statement(const RawModel& raw, bool probability, ModelStatement& out, std::string& error)
{
    out.name = raw.name;
    out.formulaText = raw.formula;
    out.offset = raw.offset;
    out.restrictions = raw.restrictions;
    if (!parseFormula(raw.formula, out.formula, error)) return false;
    if (probability) {
        if (!out.formula.responses.empty()) {
            error = "the probability formula '" + raw.formula + "' must not name a response (write '~ z')";
            return false;
        }
        return true;
    }
    if (out.formula.responses.empty()) {
        error = "the formula '" + raw.formula + "' names no response (write 'y ~ x')";
        return false;
    }
    const std::string dist = raw.dist.empty() ? "normal" : raw.dist;
    if (!distributionCode(dist, out.dist)) {
        error = "unknown distribution '" + dist + "'; known: " + distributionNames();
        return false;
    }
    out.link = distDefaultLink(out.dist);
    if (!raw.link.empty() && !linkCode(raw.link, out.link)) {
        error = "unknown link '" + raw.link + "'; known: " + linkNames();
        return false;
    }
    if (!raw.components.empty() && !parseComponents(raw.components, out.minComponents, out.maxComponents)) {
        error = "bad component count '" + raw.components + "': write N or N:M with 1 <= N <= M";
        return false;
    }
    if (out.name.empty()) {
        for (const std::string& r : out.formula.responses) out.name += (out.name.empty() ? "" : ",") + r;
    }
    return true;
}

}  // namespace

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
    request.optimization.technique = kDefaultTechnique;
    Raw raw;
    if (!a.modelFile.empty()) {
        ModelFile file(a.modelFile, request, raw);
        if (!file.read(error)) return false;
    }
    override(raw.data, a.dataPath);
    override(raw.probabilityFormula, a.probabilityFormula);
    override(raw.frequency, a.frequency);
    override(raw.weight, a.weight);
    override(raw.trials, a.trials);
    override(raw.criterion, a.criterion);
    override(raw.technique, a.technique);
    for (const auto& c : a.classVariables) raw.classes.push_back(c);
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
    } else if (!a.dist.empty() || !a.link.empty() || !a.components.empty() || !a.offset.empty()) {
        error = "--dist, --link, --components and --offset apply to one model; set them in each [[model]] table";
        return false;
    }
    raw.models[0].restrictions.insert(raw.models[0].restrictions.end(), raw.restrictions.begin(), raw.restrictions.end());
    if (raw.data.empty()) {
        error = "no data file: give DATA.csv (or 'data' in the model file)";
        return false;
    }
    request.dataPath = raw.data;

    std::set<std::string> names;
    for (const RawModel& m : raw.models) {
        ModelStatement s;
        if (!statement(m, false, s, error)) return false;
        if (!names.insert(s.name).second) s.name += "_" + std::to_string(request.models.size() + 1);
        names.insert(s.name);
        request.models.push_back(s);
    }
    for (const ModelStatement& m : request.models) {
        if (m.formula.responses != request.models[0].formula.responses) {
            error = "every model must name the same responses ('" + m.formulaText + "' and '" +
                    request.models[0].formulaText + "' differ)";
            return false;
        }
    }
    if (!raw.probabilityFormula.empty()) {
        RawModel p;
        p.formula = raw.probabilityFormula;
        p.name = "ProbModel";
        if (!statement(p, true, request.probability, error)) return false;
        request.probabilityModel = true;
    }
    request.classVariables = raw.classes;
    request.frequency = raw.frequency;
    request.weight = raw.weight;
    request.trials = raw.trials;

    if (!raw.criterion.empty() && !criterionCode(raw.criterion, request.options.criterion)) {
        error = "unknown criterion '" + raw.criterion + "'; known: " + criterionNames();
        return false;
    }
    if (!raw.technique.empty() && !techniqueCode(raw.technique, request.optimization.technique)) {
        error = "unknown technique '" + raw.technique + "'; known: " + techniqueNames();
        return false;
    }
    if (a.randomStarts >= 0) {
        request.randomStart.enabled = 1;
        if (a.randomStarts > 0) request.randomStart.firstStageSets = a.randomStarts;
    } else if (!raw.randomStartsBlock) {
        request.randomStart.enabled = 1;
    }
    if (request.randomStart.enabled) completeRandomStarts(request.randomStart);
    if (a.threads >= 0) {
        request.threadsGiven = true;
        request.threads.threadsGiven = 1;
        request.threads.threadCount = a.threads;
    }
    if (a.seed >= 0 && !std::in_range<uint32_t>(a.seed)) {
        error = "the seed " + std::to_string(a.seed) + " is out of range (0 to 4294967295)";
        return false;
    }
    if (a.seed >= 0) request.options.seed = static_cast<uint32_t>(a.seed);
    for (const std::string& t : a.tables) {
        std::string key = t;
        std::replace(key.begin(), key.end(), '-', '_');
        const auto* f = std::find_if(std::begin(kTableFlags), std::end(kTableFlags),
                                     [&](const Flag& x) { return key == x.key; });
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
    request.quiet = a.quiet;
    return true;
}

}  // namespace cli
