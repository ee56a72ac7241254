// A fit driven the way a host drives the engine: data source, library, extension
// object, instance, model statements, restrictions, fit; the client callbacks collect
// the tables and show progress, and a watcher posts the interrupt request when asked.
#include "minihost/cli/session.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "catalog/messages.h"
#include "host/constraint.h"
#include "host/instance.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "host/status.h"
#include "minihost/cli/dropped_rows.h"
#include "minihost/cli/names.h"
#include "minihost/cli/progress_meter.h"
#include "minihost/cli/restrict.h"
#include "minihost/cli/sample_memory.h"
#include "minihost/data_source/data_source.h"

namespace cli {
namespace {

using CreateExtensionFn = ExtensionHeader* (*)(KernelOps*, Journal*);
using CreateInstanceFn = EngineInstance* (*)(ExtensionHeader*, EngineOptions*, Journal*, void*);
using Clock = std::chrono::steady_clock;

constexpr auto kWatchStep = std::chrono::milliseconds(20);

// The progress line of the run under way, which a journal's line erases before it is
// printed (mh::setEchoHook).
std::atomic<ProgressMeter*> g_meter{nullptr};

void clearProgressLine()
{
    if (ProgressMeter* meter = g_meter.load()) meter->clear();
}

void complain(const std::string& text) { std::fprintf(stderr, "ERROR: %s\n", text.c_str()); }

// A number with the fewest digits that read back the same: bounds a few units in the
// last place apart show apart.
std::string exactText(double value)
{
    char text[32];
    const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
    return ec == std::errc() ? std::string(text, end) : numberText(value);
}

bool sameName(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

// The statuses with which the engine refuses the data themselves: none of the
// observations is usable, their sums or their weights cannot be represented, the
// response takes one value, there are fewer observations than components or than
// the parameters of one component, every observation counts a single trial where the
// model needs more, or the response's levels or types do not suit the model. The engine has reported the
// reason; the input, not the fit, is at fault.
bool refusedData(Status status)
{
    constexpr Status kRefusals[] = {
        msgStatus(VARNIX_NODATA),
        msgStatus(VARNIX_ABORT_DATA),
        msgStatus(VARNIX_CROSSPROD_NOTFINITE),
        msgStatus(VARNIX_CROSSPROD_UNDERFLOW),
        msgStatus(VARNIX_RESPONSE_ONEVALUE),
        msgStatus(VARNIX_COMPONENTS_EXCEED_OBS),
        msgStatus(VARNIX_COMPONENT_RANGE_EXCEEDS_OBS),
        msgStatus(VARNIX_RESPONSE_NOSPREAD),
        msgStatus(VARNIX_PARMS_EXCEED_ROWS),
        msgStatus(VARNIX_WEIGHTS_UNDERFLOW),
        msgStatus(VARNIX_CLUSTER_ONE_TRIAL),
        msgStatus(VARNIX_SCALE_ONE_TRIAL),
        msgStatus(VARNIX_BINTOMULTISTOP),
        msgStatus(VARNIX_NOMULTINOMIAL),
        msgStatus(VARNIX_NOLEVMULTI),
        msgStatus(VARNIX_NOMULTICHAR),
    };
    return std::find(std::begin(kRefusals), std::end(kRefusals), status) != std::end(kRefusals);
}

// The statuses with which the engine refuses given priors that the chain would not
// use, each with where the model file takes the priors that do apply, and a variance
// factor that makes a prior variance infinite; null for other statuses. The engine has
// reported the reason.
const char* refusedPriorHint(Status status)
{
    static constexpr struct {
        Status status;
        const char* hint;
    } kHints[] = {
        {msgStatus(VARNIX_PRIOR_MEANLIST_UNUSED),
         "a regression's coefficients (and the means a Metropolis chain samples) take their priors from "
         "[[bayes.coefficient_priors]] in the model file, dist = \"normal\", in parameter order"},
        {msgStatus(VARNIX_PRIOR_COEFLIST_UNUSED),
         "the means of a mixture without regressors take their priors from [[bayes.mean_priors]] in the model file, "
         "or from [[bayes.coefficient_priors]] with sampler = \"metropolis\""},
        {msgStatus(VARNIX_PRIOR_MEAN_FAMILY),
         "in [[bayes.mean_priors]] a normal or t mean takes dist = \"normal\", a Poisson mean \"gamma\", a binomial "
         "or binary mean \"beta\", an exponential mean \"inverse-gamma\""},
        {msgStatus(VARNIX_PRIOR_SCALE_FAMILY), "in [[bayes.scale_priors]] give dist = \"inverse-gamma\""},
        {msgStatus(VARNIX_PRIOR_COEF_FAMILY), "in [[bayes.coefficient_priors]] give dist = \"normal\""},
        {msgStatus(VARNIX_PRIOR_VARIANCE_INFINITE), "give [bayes] variance_factor a value whose default prior "
                                                    "variances stay finite (1000 by default)"},
    };
    for (const auto& h : kHints)
        if (h.status == status) return h.hint;
    return nullptr;
}

class Session {
    // A model statement the instance took, with its design.
    struct AddedModel {
        ModelRecord* record;
        DesignInfo* design;
        const ModelStatement* statement;
        int32_t components;  // its number of components, or -1 for a range of them
    };

public:
    Session(const FitRequest& request, const SessionHooks& hooks, std::vector<CollectedTable>& tables)
        : request_(request), hooks_(hooks), tables_(tables), meter_(stderr, hooks.progress)
    {
        g_meter.store(&meter_);
        mh::setEchoHook(clearProgressLine);
    }
    ~Session()
    {
        close();
        mh::setEchoHook(nullptr);
        g_meter.store(nullptr);
    }

    int run()
    {
        start_ = Clock::now();
        if (!classifiedResponsesFit()) return EXIT_BAD_INPUT;
        // The data file is opened once, by the data source: a pipe can be read only once.
        if (!openData() || !rowsRead() || !pointMassesTaken() || !boundsHoldRows()) return EXIT_BAD_INPUT;
        noteDroppedRows(request_, source_);
        const int ready = prepare();
        if (ready != EXIT_FIT_OK) {
            showSourceLines();
            return ready;
        }
        const size_t errorsBefore = engineErrors();
        fitLinesFrom_ = hooks_.journal ? mh::journalLines(hooks_.journal).size() : 0;
        optimizationsBefore_ = mh::optimizationsOnThisThread();
        std::thread watcher([this] { watch(); });
        raiseTestInterrupt("fit");
        const Status status = instance_->ops->fit(instance_);
        done_ = true;
        watcher.join();
        endProgressLine();
        showSourceLines();  // what the engine did not take into its own messages
        // A Ctrl-C that came too late for the engine to see still ends the run here.
        if (status == msgStatus(VARNIX_USER_INTERRUPT) || status == msgStatus(VARNIX_USER_TERMINATE) ||
            interrupted()) {
            std::fprintf(stderr, "NOTE: the fit was interrupted after %.1f seconds: %s.\n", elapsed(),
                         reached().c_str());
            return EXIT_FIT_FAILED;
        }
        if (refusedData(status)) {
            // The engine's message says why; a refusal it gave as a warning alone still
            // ends the command with an error line.
            if (engineErrors() == errorsBefore) complain("the data cannot be fitted as given: the message above says why");
            if (status == msgStatus(VARNIX_BINTOMULTISTOP))
                std::fprintf(stderr, "HINT: a classification response of more than two levels is fitted by --dist "
                                     "multinomial, which gives the engine a count column for each level.\n");
            return EXIT_BAD_INPUT;
        }
        if (const char* hint = refusedPriorHint(status)) {
            std::fprintf(stderr, "HINT: %s.\n", hint);
            return EXIT_BAD_INPUT;
        }
        if (status != 0) {
            std::fprintf(stderr, "ERROR: the fit failed: %s (status 0x%08X); %s.\n", failureReason(status).c_str(),
                         status, reached().c_str());
            return EXIT_FIT_FAILED;
        }
        hintPointMass();
        const int sampled = posteriorSample();
        if (sampled != EXIT_FIT_OK) return sampled;
        const int scored = hooks_.onFitted ? hooks_.onFitted(instance_) : EXIT_FIT_OK;
        if (scored != EXIT_FIT_OK || !hooks_.onPlots) return scored;
        if (interrupted()) return EXIT_FIT_FAILED;
        return hooks_.onPlots(instance_, source_) ? EXIT_FIT_OK : EXIT_FIT_FAILED;
    }

private:
    // A count the choice passed over because a component's mean runs to 0 (the engine
    // has warned, naming the limit): the option that fits that limit, a point mass at 0
    // beside the model, unless the model has one.
    void hintPointMass() const
    {
        if (!hooks_.journal) return;
        const std::vector<mh::JournalLine> lines = mh::journalLines(hooks_.journal);
        const bool warned = std::any_of(lines.begin(), lines.end(), [](const mh::JournalLine& l) {
            return l.status == msgStatus(VARNIX_PASSEDOVER_POINT_MASS);
        });
        const auto& models = request_.models;
        const bool atZero = std::any_of(models.begin(), models.end(), [](const ModelStatement& m) {
            return m.dist == DIST_CONSTANT && m.constantValue == 0.0;
        });
        if (warned && !atZero) std::fprintf(stderr, "HINT: --point-mass 0 fits a point mass at 0 beside the model.\n");
    }

    // The kept sample of the chosen fit, from the instance's "PosteriorSample" table,
    // handed to the hook when the request asks for it.
    int posteriorSample()
    {
        if (!request_.bayes.enabled || request_.bayes.posteriorPath.empty() || !hooks_.onPosteriorSample)
            return EXIT_FIT_OK;
        Table* table = instance_->ops->getTable(instance_, u"PosteriorSample", 0, 0, 0);
        if (!table) {
            complain("the fit left no posterior sample to write to '" + request_.bayes.posteriorPath + "'");
            return EXIT_FIT_FAILED;
        }
        CollectedTable t;
        t.name = mh::narrow(mh::tableName(table));
        t.title = mh::narrow(mh::tableTitle(table));
        t.columns = mh::tableColumnNames(table);
        t.rows = mh::tableValues(table);
        return hooks_.onPosteriorSample(t) ? EXIT_FIT_OK : EXIT_FIT_FAILED;
    }

    // The instance with the model statements and restrictions; an exit status.
    int prepare()
    {
        if (!createInstance()) return EXIT_FIT_FAILED;
        if (!addModels() || !addRestrictions() || !keptSampleFits()) return EXIT_BAD_INPUT;
        return EXIT_FIT_OK;
    }

    // A chain whose kept sample would not fit in memory is refused before it runs.
    // Each component of a statement counts its design columns and a scale, the mixing
    // probabilities their K - 1 logits of the probability model's columns.
    bool keptSampleFits() const
    {
        const BayesRequest& b = request_.bayes;
        if (!b.enabled) return true;
        constexpr int64_t kFixedColumns = 3;  // Iteration, LogLike, LogPost
        int64_t parameters = 0, components = 0, mixingColumns = 1;
        for (const AddedModel& m : models_) {
            const int64_t K = m.statement->maxComponents;
            if (m.statement == &request_.probability) {
                mixingColumns = std::max<int64_t>(m.design->columnCount, 1);
                continue;
            }
            parameters += K * (static_cast<int64_t>(m.design->columnCount) + 1);
            components += K;
        }
        parameters += std::max<int64_t>(components - 1, 0) * mixingColumns;
        SampleSize size;
        const int64_t iterations = b.options.iterations, thin = std::max(b.options.thinning, 1);
        size.keptIterations = keptIterations(iterations, thin);
        size.initialRow = b.options.keepInitialValues && b.options.burnIn == 0;
        size.columns = kFixedColumns + (b.diagnostics.logPriorColumn ? 1 : 0) + parameters;
        size.written = !b.posteriorPath.empty();
        std::string error;
        if (sampleFits(size, iterations, static_cast<int32_t>(thin), sampleMemoryBudget(), error)) return true;
        complain(error);
        return false;
    }

    bool classified(const std::string& variable) const
    {
        return std::any_of(request_.classVariables.begin(), request_.classVariables.end(),
                           [&](const std::string& c) { return sameName(c, variable); });
    }

    // A response given as a classification variable is read by its levels, which only
    // the distributions of categories take; any other would find no value to model. Of
    // two levels it is a binary response; a multinomial model takes it as one count per
    // level (a single trial each row), so no trials variable goes with it.
    bool classifiedResponsesFit() const
    {
        constexpr uint32_t kCategoryDists[] = {DIST_BINARY, DIST_MULTINOMIAL, DIST_MULTINOMIAL_CLUSTER};
        for (const ModelStatement& m : request_.models) {
            const bool categories =
                std::find(std::begin(kCategoryDists), std::end(kCategoryDists), m.dist) != std::end(kCategoryDists);
            for (const std::string& response : m.formula.responses) {
                if (!classified(response)) continue;
                if (!categories) {
                    complain("the response " + response + " of the model '" + m.formulaText +
                             "' is a classification variable (--class), but its distribution models numbers; a "
                             "classification response takes --dist binary (two levels) or multinomial (a "
                             "multinomial cluster needs the counts of the categories as numeric responses)");
                    return false;
                }
                if (m.dist == DIST_MULTINOMIAL_CLUSTER) {
                    // Each row is one category of the levels: the cluster's likelihood is
                    // then the mixing probabilities' alone, whatever its coefficients.
                    complain("the multinomial cluster '" + m.formulaText + "' takes the counts of the categories as "
                             "numeric responses (cbind(a, b, c)), and its response " + response + " is a "
                             "classification variable (--class): with one category in each row, the cluster's "
                             "likelihood would not depend on its coefficients. Fit " + response + " by --dist "
                             "multinomial, or give the counts of its categories");
                    return false;
                }
                if (m.dist != DIST_BINARY && !request_.trials.empty()) {
                    complain("the classification response " + response + " counts one trial in each row: give no "
                             "trials variable (--trials) with it");
                    return false;
                }
            }
        }
        return true;
    }

    // A file of a header line alone has no observation to fit: said as such, before the
    // engine would take its empty data for rows outside the models' supports.
    bool rowsRead() const
    {
        int64_t rows = 0;
        const DataSourceOps* ops = source_->ops;
        if (!ops || !ops->query || ops->query(source_, DS_QUERY_OBSERVATION_COUNT, &rows, 0) != 0 || rows > 0)
            return true;
        complain("'" + request_.dataPath +
                 "' has no rows of data, only its header line: give at least one row of values");
        return false;
    }

    // A point mass explains the rows at its value (within the engine's epsilon); one
    // that no row takes has nothing to explain, and its probability would go to 0. (A
    // response of levels is coded by the engine, which checks it.)
    bool pointMassesTaken() const
    {
        const double epsilon = requestEpsilon(request_);
        const std::string& response = request_.models.front().formula.responses.front();
        for (const ModelStatement& m : request_.models) {
            if (m.dist != DIST_CONSTANT) continue;
            const double value = m.constantValue;
            const auto at = [&](double y) { return std::fabs(y - value) <= epsilon; };
            if (mh::countValues(source_, response, at) != 0) continue;
            complain("no row of '" + request_.dataPath + "' has the response " + response + " at the point mass's "
                     "value " + numberText(value) + " ('" + m.name + "'): give a value that the response takes");
            return false;
        }
        return true;
    }

    // The bounds of a uniform or a truncated distribution hold rows to model: refused
    // when they hold none, as a point mass that no row takes (the fit would drive the
    // statement's probability to 0 and call it converged). A uniform's missing bound is
    // the smallest or largest response inside the other; its interval must hold a
    // density (wider than epsilon and kNarrowestUniform of its magnitude), and two
    // uniforms of one interval leave only the sum of their probabilities determined.
    bool boundsHoldRows() const
    {
        const std::string& response = request_.models.front().formula.responses.front();
        std::vector<std::pair<double, double>> uniforms;  // each uniform's interval, in order
        std::vector<const ModelStatement*> uniformStatements;
        for (const ModelStatement& m : request_.models) {
            if (m.dist != DIST_UNIFORM && engIsMissing(m.lower) && engIsMissing(m.upper)) continue;
            double smallest = HUGE_VAL, largest = -HUGE_VAL;
            const auto inside = [&](double y) {
                if ((!engIsMissing(m.lower) && y < m.lower) || (!engIsMissing(m.upper) && y > m.upper)) return false;
                smallest = std::min(smallest, y);
                largest = std::max(largest, y);
                return true;
            };
            const std::string name = distributionName(m.dist) + " '" + m.name + "'";
            if (mh::countValues(source_, response, inside) == 0) {
                complain("no row of '" + request_.dataPath + "' has the response " + response + " within the bounds of "
                         "the " + name + " (" + supportText(m, response, request_.trials) + "): a statement that "
                         "holds no row has nothing to model, and its probability would go to 0; give bounds about "
                         "the responses it models");
                return false;
            }
            if (m.dist != DIST_UNIFORM) continue;
            const double lower = engIsMissing(m.lower) ? smallest : m.lower;
            const double upper = engIsMissing(m.upper) ? largest : m.upper;
            const double magnitude = std::max(std::fabs(lower), std::fabs(upper));
            if (!(upper - lower > std::max(requestEpsilon(request_), kNarrowestUniform * magnitude))) {
                const bool fromData = engIsMissing(m.lower) || engIsMissing(m.upper);
                complain("the " + name + " spans " + exactText(lower) + " to " + exactText(upper) +
                         (fromData ? " (a bound from the rows inside the other)" : "") + ", an interval too narrow "
                         "to hold a density: its width must exceed the tolerance epsilon (" +
                         numberText(requestEpsilon(request_)) + ") and " + numberText(kNarrowestUniform) +
                         " of its bounds' magnitude; give a wider interval, or a point mass (dist = \"constant\") "
                         "for a single value");
                return false;
            }
            for (size_t j = 0; j < uniforms.size(); ++j) {
                if (uniforms[j] != std::pair{lower, upper}) continue;
                complain("the " + distributionName(DIST_UNIFORM) + "s '" + uniformStatements[j]->name + "' and '" +
                         m.name + "' both span " + numberText(lower) + " to " + numberText(upper) + ": two "
                         "uniforms on one interval leave only the sum of their probabilities determined; give each "
                         "interval once");
                return false;
            }
            uniforms.emplace_back(lower, upper);
            uniformStatements.push_back(&m);
        }
        return true;
    }

    // A multinomial model reads category counts: a classification response, its only
    // response, becomes one count column per level.
    bool levelCounts() const
    {
        const ModelStatement& m = request_.models.front();
        return m.dist == DIST_MULTINOMIAL && m.formula.responses.size() == 1;
    }

    // The data source over the file with the roles of the request; its messages go to
    // stderr, and an error among them ends the command.
    bool openData()
    {
        mh::DataSourceSpec spec;
        spec.path = request_.dataPath;
        spec.responses = request_.models.front().formula.responses;
        spec.trials = request_.trials;
        spec.weight = request_.weight;
        spec.frequency = request_.frequency;
        spec.levelCountResponses = levelCounts();
        if (request_.threadsGiven) spec.readThreads = static_cast<uint32_t>(request_.threads.threadCount);
        for (const std::string& name : request_.classVariables) spec.classVariables.push_back({name, "", "", false});
        auto addComputed = [&spec](const Formula& f) {
            for (const mh::ComputedColumn& c : f.computed) {
                const bool known = std::any_of(spec.computed.begin(), spec.computed.end(),
                                               [&](const mh::ComputedColumn& k) { return k.name == c.name; });
                if (!known) spec.computed.push_back(c);
            }
        };
        for (const ModelStatement& m : request_.models) addComputed(m.formula);
        if (request_.probabilityModel) addComputed(request_.probability.formula);
        source_ = mh::openDataSource(spec);
        if (!source_) {
            complain("out of memory reading '" + request_.dataPath + "'");
            return false;
        }
        return dataSourceHealthy();
    }

    // False, after printing the data source's messages, when one of them is an error.
    // Otherwise its messages wait: the engine takes them into its own when it reads
    // the data, and the session prints only those still there at its end.
    bool dataSourceHealthy()
    {
        if (mh::dataSourceSeverity(source_) < SEV_ERROR) return true;
        showSourceLines();
        return false;
    }

    // Prints the data source's messages and empties its journal; false when it held none.
    bool showSourceLines()
    {
        if (!source_) return false;
        const auto lines = mh::journalLines(source_->journal);
        for (const mh::JournalLine& line : lines) std::fprintf(stderr, "%s\n", line.text.c_str());
        mh::clearJournal(source_->journal);
        return !lines.empty();
    }

    bool createInstance()
    {
        std::string error;
        if (!mh::loadLibrary("varnix", library_, error)) {
            complain(error);
            return false;
        }
        library_.zemextent(mh::kernel());
        object_ = reinterpret_cast<CreateExtensionFn>(library_.create)(mh::kernel(), hooks_.journal);
        if (!object_) return false;
        options_ = request_.options;
        optimization_ = request_.optimization;
        threads_ = request_.threads;
        randomStart_ = request_.randomStart;
        // The progress line shows the first stage's iterations as well.
        if (hooks_.progress) randomStart_.reportIterations = 1;
        tolerances_ = request_.tolerances;
        options_.dataSource = source_;
        options_.optimization = &optimization_;
        options_.threads = request_.threadsGiven ? &threads_ : nullptr;
        options_.randomStart = randomStart_.enabled ? &randomStart_ : nullptr;
        options_.tolerances = request_.tolerancesGiven ? &tolerances_ : nullptr;
        if (request_.bayes.enabled) {
            // The engine copies the blocks and their lists at creation.
            bayesRequest_ = request_.bayes;
            bayes_ = bayesRequest_.bayesBlock();
            diagnostics_ = bayesRequest_.diagnosticsBlock();
            options_.bayes = &bayes_;
            options_.diagnostics = &diagnostics_;
        }
        options_.hostContext = this;
        // The engine copies both texts at creation.
        options_.optionTextA = const_cast<char*>(request_.analysisName.c_str());
        options_.optionTextB = const_cast<char*>(request_.dataSetName.c_str());
        instance_ = reinterpret_cast<CreateInstanceFn>(object_->creator)(object_, &options_, hooks_.journal, nullptr);
        if (!instance_) {
            complain("the engine could not create its instance");
            return false;
        }
        instance_->client->deliverTable = deliverTable;
        instance_->client->poll = poll;
        instance_->client->reportIteration = reportIteration;
        instance_->client->optimizationPhase = optimizationPhase;
        // Installed whether or not progress is shown: an interrupted chain says how far it got.
        if (request_.bayes.enabled) instance_->client->mcmcProgress = mcmcProgress;
        return true;
    }

    bool addModels()
    {
        for (const ModelStatement& m : request_.models)
            if (!addModel(m, false)) return false;
        if (request_.probabilityModel && !addModel(request_.probability, true)) return false;
        if (!instance_->ops->addModel(instance_, nullptr)) {
            complain("the model statements do not form a valid model set");
            return false;
        }
        return true;
    }

    bool addModel(const ModelStatement& m, bool probability)
    {
        mh::ModelDesignSpec design;
        design.effects = designEffects(m.formula);
        design.intercept = m.formula.intercept;
        design.offset = m.offset;
        design.name = m.name;
        DesignInfo* d = mh::createModelDesign(source_, design, m.formulaText);
        if (!d || mh::dataSourceSeverity(source_) >= SEV_ERROR) {
            // The data source names the file, line and variable; say more only when it did not.
            if (!showSourceLines())
                complain("the model '" + m.formulaText + "' cannot be set up on '" + request_.dataPath + "'");
            return false;
        }
        names_.push_back(std::make_unique<std::u16string>(mh::widen(m.name)));
        ModelSpec spec{};
        spec.dist = probability ? DIST_MULTINOMIAL : m.dist;
        spec.link = probability ? LINK_LOGIT : m.link;
        spec.components = m.minComponents;
        spec.minComponents = spec.maxComponents = -1;
        if (m.maxComponents != m.minComponents) {
            spec.minComponents = m.minComponents;
            spec.maxComponents = m.maxComponents;
        }
        if (!probability && m.dist == DIST_MULTINOMIAL_CLUSTER && !clusterComponents(m, *d, spec.components))
            return false;
        spec.name = names_.back()->data();
        spec.nameLength = static_cast<int64_t>(names_.back()->size());
        spec.design = d;
        spec.alpha = m.alpha.value_or(MISSING_DOT);
        spec.alphaInUse = m.alpha ? 1 : 0;
        spec.tDf = m.tDf;
        spec.constantValue = m.constantValue;
        if (m.labelled) {  // the engine copies the label
            spec.label = const_cast<char*>(m.name.c_str());
            spec.labelLength = static_cast<int32_t>(m.name.size());
        }
        // The bounds go where the distribution reads them; a uniform's left missing come
        // from the data.
        const bool uniform = m.dist == DIST_UNIFORM;
        spec.truncLower = uniform ? MISSING_DOT : m.lower;
        spec.truncUpper = uniform ? MISSING_DOT : m.upper;
        spec.uniformLower = uniform ? m.lower : MISSING_DOT;
        spec.uniformUpper = uniform ? m.upper : MISSING_DOT;
        spec.linkPower = m.linkPower;
        spec.isProbabilityModel = probability ? 1 : 0;
        ModelRecord* record = instance_->ops->addModel(instance_, &spec);
        if (!record) {
            complain("the engine refused the model '" + m.formulaText + "'");
            return false;
        }
        // A binomial cluster mixes its two components whatever its count says.
        const int32_t components = m.dist == DIST_BINOMIAL_CLUSTER ? 2
                                   : spec.minComponents != spec.maxComponents ? -1
                                                                               : spec.components;
        models_.push_back({record, d, &m, components});
        return true;
    }

    // A multinomial cluster has one component per category: its count is the number of
    // categories (the response columns, and one more with a trials variable), which a
    // classification response shows only once its levels are read.
    bool clusterComponents(const ModelStatement& m, const DesignInfo& design, int32_t& components) const
    {
        const int32_t categories = design.responseCount + (design.trialsVariable ? 1 : 0);
        if (m.componentsGiven && (m.minComponents != categories || m.maxComponents != categories)) {
            complain("the multinomial cluster '" + m.formulaText + "' has one component per category, and its "
                     "response has " + std::to_string(categories) + " categories: give --components " +
                     std::to_string(categories) + " or leave the count out");
            return false;
        }
        components = categories;
        return true;
    }

    // The engine numbers the components of all statements in one sequence, a statement's
    // after those of the statements before it: the number of a statement's first
    // component, from 0, or -1 (said) when a statement before it has a range of counts,
    // which moves it from one count to the next.
    int32_t firstComponent(const AddedModel& added) const
    {
        int32_t first = 0;
        for (const AddedModel& before : models_) {
            if (&before == &added) return first;
            if (before.statement == &request_.probability) continue;
            if (before.components < 0) {
                complain("the restrictions of the model '" + added.statement->formulaText + "' name its components, "
                         "whose numbers follow the " + std::to_string(before.statement->minComponents) + " to " +
                         std::to_string(before.statement->maxComponents) + " components of the model '" +
                         before.statement->formulaText + "' before it: give that model one number of components");
                return -1;
            }
            first += before.components;
        }
        return first;
    }

    bool addRestrictions()
    {
        int32_t id = 0;
        for (const AddedModel& added : models_) {
            if (added.statement->restrictions.empty()) continue;
            const int32_t first = firstComponent(added);
            if (first < 0) return false;
            for (const std::string& text : added.statement->restrictions) {
                Restriction r;
                std::string error;
                if (!parseRestriction(text, r, error)) {
                    complain(error);
                    return false;
                }
                std::vector<ConstraintTerm> terms(r.terms.size());
                for (size_t i = 0; i < r.terms.size(); ++i) {
                    if (!restrictionTerm(added, r.terms[i], terms[i], error)) {
                        complain("restriction '" + text + "': " + error);
                        return false;
                    }
                    terms[i].component += first;
                    terms[i].next = i + 1 < terms.size() ? &terms[i + 1] : nullptr;
                }
                // Labelled with its text: the engine's messages and the Constraints table
                // name it as the user wrote it.
                LinearConstraint c{const_cast<char*>(text.c_str()), static_cast<int32_t>(text.size()), ++id, r.op, 0,
                                   r.rhs, terms.data()};
                const size_t errorsBefore = engineErrors();
                if (instance_->ops->restrict(instance_, &c, 0) != 0) {
                    // A refusal the engine has reported needs no second line.
                    if (engineErrors() == errorsBefore) complain("the engine refused the restriction '" + text + "'");
                    return false;
                }
            }
        }
        return true;
    }

    // The error lines the engine has reported to the host journal so far.
    size_t engineErrors() const
    {
        if (!hooks_.journal) return 0;
        const std::vector<mh::JournalLine> lines = mh::journalLines(hooks_.journal);
        return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const mh::JournalLine& l) {
            return l.severity >= SEV_ERROR;
        }));
    }

    bool restrictionTerm(const AddedModel& added, const RestrictionTerm& t, ConstraintTerm& out, std::string& error)
    {
        out = ConstraintTerm{added.record, nullptr, t.component - 1, t.column - 1, t.coefficient, nullptr};
        const ModelStatement& m = *added.statement;
        // A point mass or a uniform has nothing to estimate.
        if (m.dist == DIST_CONSTANT || m.dist == DIST_UNIFORM) {
            error = std::string("the ") + (m.dist == DIST_CONSTANT ? "point mass" : "uniform") + " '" + m.name +
                    "' has no parameters to restrict";
            return false;
        }
        if (t.component > m.maxComponents) {
            error = "the model '" + m.formulaText + "' is fitted with at most " + std::to_string(m.maxComponents) +
                    " component(s), and there is no component " + std::to_string(t.component) + " to restrict";
            return false;
        }
        // The engine answers a restriction of a scale the distribution lacks itself.
        if (sameName(t.effect, "Scale")) return t.column == 1 || (error = "the scale has one column", false);
        std::string known;
        for (DesignEffect* e = added.design->effects ? added.design->effects->firstEffect : nullptr; e; e = e->next) {
            const std::string name = mh::narrow(e->name, e->nameLength);
            known += (known.empty() ? "" : ", ") + name;
            if (!sameName(name, t.effect)) continue;
            if (t.column > e->effectColumns) {
                error = "effect " + name + " has " + std::to_string(e->effectColumns) + " column(s)";
                return false;
            }
            out.effect = e;
            return true;
        }
        error = "no effect '" + t.effect + "' in the model '" + m.formulaText + "' (effects: " + known +
                (distHasScale(m.dist) ? ", Scale" : "") + ")";
        return false;
    }

    bool interrupted() const { return hooks_.interrupt && hooks_.interrupt->load(); }

    // A message's text as said within a sentence: without its severity's prefix and
    // without the full stop and spaces at its end.
    static std::string inSentence(std::string text)
    {
        for (const char* prefix : {"NOTE: ", "WARNING: ", "ERROR: "})
            if (text.rfind(prefix, 0) == 0) text.erase(0, std::strlen(prefix));
        while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
        return text;
    }

    // The reason of a failed fit's status in words: the engine's message of it as
    // reported, else its catalog text, else the host's text of a host status.
    std::string failureReason(Status status) const
    {
        if (status == msgStatus(VARNIX_NOBESTFIT)) {
            const std::string why = fitWarnings();
            if (!why.empty()) return "no fit could be chosen: " + why;
        }
        std::string text;
        if (hooks_.journal)
            for (const mh::JournalLine& line : mh::journalLines(hooks_.journal))
                if (line.status == status) text = line.text;
        if (text.empty() && isEngineStatus(status)) {
            text = catalogText(status - MSG_STATUS_BASE);
            if (text.find('%') != std::string::npos) text.clear();  // a text that wants its values
        }
        if (text.empty() && mh::hostStatusText(status)) text = mh::hostStatusText(status);
        text = inSentence(text);
        return text.empty() ? "the engine gave no reason" : text;
    }

    // Why no fit could be chosen, from the warnings the fit gave (each says why a fit was
    // not kept): the one warning's first clause, or that the warnings above say why;
    // empty without one.
    std::string fitWarnings() const
    {
        if (!hooks_.journal) return {};
        const std::vector<mh::JournalLine> lines = mh::journalLines(hooks_.journal);
        std::string first;
        size_t count = 0;
        for (size_t i = std::min(fitLinesFrom_, lines.size()); i < lines.size(); ++i) {
            if (lines[i].severity != SEV_WARNING) continue;
            if (++count == 1) first = lines[i].text;
        }
        if (count > 1) return "the " + std::to_string(count) + " warnings above say why";
        if (count == 0) return {};
        first = inSentence(first);
        first = inSentence(first.substr(0, std::min(first.find(": "), first.find(". "))));
        if (!first.empty() && std::isupper(static_cast<unsigned char>(first[0])) &&
            !(first.size() > 1 && std::isupper(static_cast<unsigned char>(first[1]))))
            first[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(first[0])));
        return first;
    }

    // The rows the data summary left out for a response outside a model's support, said
    // once (dropped_rows.h).
    void warnSupportDrops()
    {
        if (supportWarned_ || !instance_) return;
        supportWarned_ = true;
        uint64_t size = 0;
        if (instance_->ops->getInfo(instance_, INFO_SUPPORT_DROPPED, nullptr, &size) != 0 || size == 0) return;
        std::vector<double> dropped(size / sizeof(double));
        if (instance_->ops->getInfo(instance_, INFO_SUPPORT_DROPPED, dropped.data(), &size) != 0) return;
        std::vector<const ModelStatement*> statements;
        for (const AddedModel& m : models_) statements.push_back(m.statement);
        cli::warnSupportDrops(request_, statements, dropped, source_);
    }

    // Posts the interrupt request once the flag is set; ends with the fit.
    void watch()
    {
        bool posted = false;
        while (!done_) {
            if (!posted && hooks_.interrupt && hooks_.interrupt->load()) {
                instance_->ops->postRequest(instance_, static_cast<int32_t>(msgStatus(VARNIX_USER_INTERRUPT)));
                posted = true;
            }
            std::this_thread::sleep_for(kWatchStep);
        }
    }

    // ---- client callbacks -------------------------------------------------------

    static uint32_t deliverTable(void* context, Table* table, Journal*)
    {
        auto* self = static_cast<Session*>(context);
        CollectedTable t;
        t.name = mh::narrow(mh::tableName(table));
        t.title = mh::narrow(mh::tableTitle(table));
        t.columns = mh::tableColumnNames(table);
        t.rows = mh::tableValues(table);
        for (const std::u16string& note : mh::tableNotes(table)) t.notes.push_back(mh::narrow(note));
        t.text = mh::formatTable(table);
        self->endProgressLine();
        if (self->hooks_.onTable) self->hooks_.onTable(t);
        // The observations are counted once the data are summarized: the rows left out
        // for their response are said beside the counts.
        if (t.name == "NObs") self->warnSupportDrops();
        self->tables_.push_back(std::move(t));
        return TABLE_DISP_RELEASE;
    }

    // Between passes, and after each iteration the engine does not report (over a range
    // of counts): the record's latest iteration is shown once it is the current
    // optimization's own (followRecord).
    static void poll(void* context)
    {
        auto* self = static_cast<Session*>(context);
        const FitVector* fit = self->fitVector();
        self->followRecord(fit, false);
        self->takeRecordedIteration(fit);
        self->showProgress();
    }

    static void reportIteration(void* context, FitVector* fit)
    {
        auto* self = static_cast<Session*>(context);
        if (!fit) return;  // the end of an optimization's history
        self->iteration_ = fit->iteration;
        self->objective_ = fit->objective;
        self->iterationComponents_ = self->components();
        self->followRecord(fit, true);
        self->showProgress();
    }

    // Before each optimization the engine runs: the parameter record names its starting
    // set; the optimization has no iteration yet.
    static int32_t optimizationPhase(void* context)
    {
        auto* self = static_cast<Session*>(context);
        const FitVector* fit = self->fitVector();
        self->followRecord(fit, false);
        self->search_.iteration = -1;
        self->markRecord(fit);
        self->showProgress();
        return 0;
    }

    static void mcmcProgress(void* context, int32_t phase, uint32_t done, uint32_t total, double, double remaining)
    {
        auto* self = static_cast<Session*>(context);
        self->chain_ = ChainState{true, phase, done, total, remaining};
        self->showProgress();
    }

    // ---- progress -----------------------------------------------------------------

    double elapsed() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

    int32_t components() const
    {
        int32_t k = 0;
        uint64_t size = sizeof k;
        if (!instance_ || instance_->ops->getInfo(instance_, INFO_COMPONENTS, &k, &size) != 0) return 0;
        return k;
    }

    // What the run reached: the latest iteration reported, the optimizations the fit ran
    // (the host's optimizer counts them on the fit's thread, which calls this) and the
    // tables received. An optimization that ended without reporting an iteration (one the
    // engine runs quietly) leaves the iteration unsaid rather than denied.
    std::string reached() const
    {
        const int64_t ran = mh::optimizationsOnThisThread() - optimizationsBefore_;
        char text[200];
        text[0] = 0;
        if (request_.bayes.enabled)
            chainReached(text, sizeof text);
        else if (iteration_ >= 0)
            std::snprintf(text, sizeof text, "reached iteration %d with %d component(s), objective %.10g", iteration_,
                          iterationComponents_, objective_);
        else if (ran == 0)
            std::snprintf(text, sizeof text, "no optimizer iteration was reached");
        const std::string optimizations =
            request_.bayes.enabled ? "" : std::to_string(ran) + " optimization(s) ended, ";
        return (text[0] ? std::string(text) + "; " : std::string()) + optimizations + std::to_string(tables_.size()) +
               " table(s) reported";
    }

    // The chain's phase and its iterations at its latest progress report.
    void chainReached(char* text, size_t size) const
    {
        if (!chain_.reported && request_.bayes.options.progressInterval == 0) {
            std::snprintf(text, size, "the chain makes no progress reports (progress_interval = 0)");
            return;
        }
        if (!chain_.reported) {
            std::snprintf(text, size, "the chain had made no progress report yet (the first comes about %u second(s) "
                                      "into its burn-in or sampling)",
                          request_.bayes.options.progressInterval);
            return;
        }
        std::snprintf(text, size, "the chain with %d component(s) had reached %s iteration %u of %u", components(),
                      chain_.phase == 0 ? "burn-in" : "sampling", chain_.done, chain_.total);
    }

    // The engine's parameter record, read on the thread that runs the fit (a callback's).
    const FitVector* fitVector() const
    {
        FitVector* fit = nullptr;
        uint64_t size = sizeof fit;
        if (!instance_ || instance_->ops->getInfo(instance_, INFO_FIT_VECTOR, &fit, &size) != 0) return nullptr;
        return fit;
    }

    // Follows the search in the parameter record: the component count and the starting
    // set and stage it optimizes, and, from an iteration report (`reported`), the
    // iteration and objective, which are the optimization's own only then (between
    // reports the record's objective is that of an evaluation under way). Another count,
    // set or stage begins without an iteration.
    void followRecord(const FitVector* fit, bool reported)
    {
        if (!hooks_.progress || !fit) return;
        const int32_t k = components();
        if (k != search_.components || fit->randomStartSet != search_.set || fit->randomStartStage != search_.stage) {
            search_.components = k;
            search_.set = fit->randomStartSet;
            search_.stage = fit->randomStartStage;
            search_.iteration = -1;
            markRecord(fit);
        }
        if (!reported) return;
        search_.iteration = fit->iteration;
        search_.objective = fit->objective;
    }

    // The record's latest iteration (its number, and its objective, which the record keeps
    // as previousObjective until the next) as it stood when an optimization, set or stage
    // began: until it changes, the record holds an earlier optimization's iteration.
    void markRecord(const FitVector* fit)
    {
        if (fit) marked_ = {fit->iteration, fit->previousObjective};
    }

    // The record's latest iteration, where the current optimization has reached one since
    // it began (the record differs from its mark): for the progress line and for what the
    // run reached (an iteration the engine did not report, over a range of counts).
    void takeRecordedIteration(const FitVector* fit)
    {
        if (!fit) return;
        if (fit->iteration == marked_.iteration && fit->previousObjective == marked_.objective) return;
        if (fit->iteration < 0 || !std::isfinite(fit->previousObjective)) return;
        iteration_ = fit->iteration;
        objective_ = fit->previousObjective;
        iterationComponents_ = components();
        if (!hooks_.progress) return;
        search_.iteration = fit->iteration;
        search_.objective = fit->previousObjective;
    }

    // The progress line: the chain's at its latest report, else the search's. A new
    // component count, starting set, stage or phase, and an optimization's first
    // iteration, are drawn at once, the numbers of the moment at the meter's pace.
    void showProgress()
    {
        if (!hooks_.progress) return;
        if (chain_.reported) {
            const int32_t k = components();
            const ChainProgress p{k, chain_.phase, chain_.done, chain_.total, chain_.remaining};
            const std::array<int32_t, 4> key{k, -1, -1, chain_.phase};
            meter_.show(chainProgressText(p, elapsed()), key != drawn_, elapsed());
            drawn_ = key;
            return;
        }
        const std::array<int32_t, 4> key{search_.components, search_.set, search_.stage,
                                         search_.iteration >= 0 ? kIterating : -1};
        const int32_t planned = request_.randomStart.enabled ? request_.randomStart.firstStageSets : 0;
        meter_.show(searchProgressText(search_, planned, elapsed()), key != drawn_, elapsed());
        drawn_ = key;
    }

    void endProgressLine() { meter_.clear(); }

    // The last place of a search's key in the progress line once its optimization has an
    // iteration (the chain's keys hold its phase there, 0 or 1).
    static constexpr int32_t kIterating = -2;

    void close()
    {
        if (instance_) instance_->ops->destroyInstance(&instance_);
        if (object_) object_->destroy(object_);
        if (library_.handle) mh::unloadLibrary(library_);
        if (source_) mh::closeDataSource(source_);
    }

    const FitRequest& request_;
    const SessionHooks& hooks_;
    std::vector<CollectedTable>& tables_;
    DataSource* source_ = nullptr;
    mh::Library library_;
    ExtensionHeader* object_ = nullptr;
    EngineInstance* instance_ = nullptr;
    EngineOptions options_{};
    OptimizationSettings optimization_{};
    ThreadOptions threads_{};
    RandomStartOptions randomStart_{};
    ToleranceOptions tolerances_{};
    BayesRequest bayesRequest_;  // the lists the two blocks below point to
    BayesOptions bayes_{};
    DiagnosticsOptions diagnostics_{};
    // The chain's latest progress report.
    struct ChainState {
        bool reported = false;
        int32_t phase = 0;  // 0 burn-in, 1 sampling
        uint32_t done = 0;
        uint32_t total = 0;
        double remaining = 0;
    };
    ChainState chain_;
    std::vector<std::unique_ptr<std::u16string>> names_;
    std::vector<AddedModel> models_;
    std::atomic<bool> done_{false};
    Clock::time_point start_;
    // The journal's lines before the fit began: those after it are the fit's.
    size_t fitLinesFrom_ = 0;
    // The host's count of optimizations on the fit's thread when the fit began.
    int64_t optimizationsBefore_ = 0;
    // The record's iteration and objective when the current optimization, set or stage
    // began (markRecord).
    struct RecordMark {
        int32_t iteration = -1;
        double objective = 0;
    };
    RecordMark marked_;
    int32_t iteration_ = -1;
    double objective_ = 0;
    int32_t iterationComponents_ = 0;  // the component count of that iteration's fit
    SearchProgress search_;  // what the progress line says of the search (followRecord)
    ProgressMeter meter_;
    std::array<int32_t, 4> drawn_{};  // what the progress line showed last (showProgress)
    bool supportWarned_ = false;
};

}  // namespace

void raiseTestInterrupt(std::string_view stage)
{
    const char* asked = std::getenv("VARNIX_TEST_INTERRUPT");
    if (!asked) return;
    const std::string_view text(asked);
    const size_t colon = text.find(':');
    if (text.substr(0, colon) != stage) return;
    const std::string_view after = colon == std::string_view::npos ? "" : text.substr(colon + 1);
    static constexpr struct {
        std::string_view name;
        int signal;
    } kSignals[] = {{"term", SIGTERM}, {"hup", SIGHUP}, {"quit", SIGQUIT}, {"kill", SIGKILL}, {"stop", SIGSTOP}};
    for (const auto& s : kSignals) {
        if (after != s.name) continue;
        std::raise(s.signal);
        return;
    }
    const int times = after.empty() ? 1 : std::atoi(asked + colon + 1);
    for (int i = 0; i < times; ++i) std::raise(SIGINT);
}

int runFit(const FitRequest& request, const SessionHooks& hooks, std::vector<CollectedTable>& tables)
{
    Session session(request, hooks, tables);
    return session.run();
}

}  // namespace cli
