// A whole analysis driven the way a host drives the engine, from the creation of the
// instance to its destruction: the data source over a CSV file and the host journal
// are the host's own, the instance gets the thread and optimization options, one
// normal mixture model and the probability model the engine adds, the fit runs with
// the client's deliverTable installed, a few result tables are fetched by name, and
// the instance is destroyed. What the host saw is kept: the journal lines, the status
// of every step, the final parameter vector and the cells of the fetched tables.
//
// Nothing here holds global state: two of them may run on two threads at once.
#pragma once
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "extension/extension.h"
#include "host/instance.h"
#include "host/missing.h"
#include "host/model_spec.h"
#include "host/options.h"
#include "minihost/data_source/data_source.h"
#include "minihost/minihost.h"
#include "tests/support/mixture_rows.h"

namespace hostfit {

// What the analysis asks for.
struct Settings {
    std::string csvPath;            // a file with a response column "y"
    int32_t components = 2;
    int32_t workers = 2;
    int32_t rowsPerBlock = 0;       // 0: the engine's default
    uint32_t flags2 = OPT2_COV_TABLE | OPT2_COMPONENT_INFO;
    double maxIterations = 200;
    double gConv = 0;               // GCONV and ABSGCONV; 0: the optimizer's defaults
    double absGConv = 0;
    std::vector<std::u16string> fetched = {u"ParameterEstimates", u"FitStatistics", u"Cov"};
};

// A table as the host received it.
struct FetchedTable {
    std::u16string name;
    bool found = false;
    std::vector<std::string> columns;
    std::vector<std::vector<mh::TableCell>> rows;
};

// The steps a host takes, in order; `reached` is the first one that did not succeed.
enum class Step { OpenData, CreateInstance, AddModel, FinalizeModels, Fit, FetchTables, Done };

struct Outcome {
    Step reached = Step::OpenData;
    Status fitStatus = 0;
    std::vector<mh::JournalLine> lines;        // the host journal: the instance's messages
    std::vector<mh::JournalLine> sourceLines;  // the data source's own journal
    std::vector<std::u16string> delivered;     // names of the tables handed to the client
    std::vector<FetchedTable> tables;          // in the order of Settings::fetched
    std::vector<double> parameters;            // the fit vector at the end
    double objective = 0;
};

// Called around the engine's part of the analysis: `beforeEngine` once the host's own
// objects (data source, design, journal) exist, `afterEngine` once the extension
// object is destroyed and before the host closes them.
struct Hooks {
    std::function<void()> beforeEngine;
    std::function<void()> afterEngine;
};

namespace detail {

// The client side of the instance: names of the tables handed over.
struct Client {
    std::vector<std::u16string> delivered;
};

inline uint32_t deliverTable(void* context, Table* table, Journal*)
{
    static_cast<Client*>(context)->delivered.push_back(mh::tableName(table));
    return TABLE_DISP_DEFAULT;  // as the table and the request say
}

template <typename T>
T bitsAs(double value)
{
    T out;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

}  // namespace detail

// Runs the analysis once. `echo` prints the host journal's lines while debugging.
inline Outcome runAnalysis(const Settings& settings, const Hooks& hooks = {}, mh::Echo echo = mh::Echo::None)
{
    Outcome out;
    mh::DataSourceSpec spec;
    spec.path = settings.csvPath;
    spec.responses = {"y"};
    DataSource* source = mh::openDataSource(spec);
    if (!source) return out;
    mh::ModelDesignSpec designSpec;
    designSpec.name = "y";
    DesignInfo* design = mh::createModelDesign(source, designSpec);
    Journal* journal = mh::createJournal("host", echo);
    if (!design || !journal) {
        if (journal) journal->release(journal);
        mh::closeDataSource(source);
        return out;
    }
    if (hooks.beforeEngine) hooks.beforeEngine();

    detail::Client client;
    OptimizationSettings optimization{};
    std::memcpy(&optimization.values[0], &settings.maxIterations, sizeof(double));
    std::memcpy(&optimization.values[7], &settings.gConv, sizeof(double));
    std::memcpy(&optimization.values[8], &settings.absGConv, sizeof(double));
    ThreadOptions threads{};
    threads.threadsGiven = 1;
    threads.threadCount = settings.workers;
    threads.rowsPerBlock = settings.rowsPerBlock;
    EngineOptions options{};
    options.flags2 = settings.flags2;
    options.dataSource = source;
    options.optimization = &optimization;
    options.threads = &threads;
    options.hostContext = &client;

    out.reached = Step::CreateInstance;
    ExtensionObject* object = varnix(mh::kernel(), journal);
    EngineInstance* instance = nullptr;
    if (object) {
        auto create = reinterpret_cast<CreateInstanceFn>(object->creator);
        instance = create(object, &options, journal, nullptr);
    }
    if (instance) {
        instance->client->deliverTable = detail::deliverTable;
        out.reached = Step::AddModel;
        const ModelSpec m = mixrows::regressionStatement(DIST_NORMAL, LINK_IDENTITY, settings.components, design);
        if (instance->ops->addModel(instance, &m)) out.reached = Step::FinalizeModels;
        if (out.reached == Step::FinalizeModels && instance->ops->addModel(instance, nullptr)) out.reached = Step::Fit;
    }
    if (out.reached == Step::Fit) {
        out.fitStatus = instance->ops->fit(instance);
        if (out.fitStatus == 0) out.reached = Step::FetchTables;
    }
    if (out.reached == Step::FetchTables) {
        bool all = true;
        for (const std::u16string& name : settings.fetched) {
            FetchedTable t;
            t.name = name;
            Table* table = instance->ops->getTable(instance, name.c_str(), name.size(), 0, 0);
            t.found = table != nullptr;
            if (table) {
                t.columns = mh::tableColumnNames(table);
                t.rows = mh::tableValues(table);
            }
            all = all && t.found;
            out.tables.push_back(std::move(t));
        }
        FitVector* fit = nullptr;
        uint64_t size = sizeof fit;
        if (instance->ops->getInfo(instance, INFO_FIT_VECTOR, &fit, &size) == 0 && fit) {
            out.parameters.assign(fit->values, fit->values + fit->parameterCount);
            out.objective = fit->objective;
        }
        if (all) out.reached = Step::Done;
    }
    if (instance) instance->ops->destroyInstance(&instance);
    if (object) object->destroy(object);
    out.delivered = client.delivered;
    if (hooks.afterEngine) hooks.afterEngine();

    out.lines = mh::journalLines(journal);
    if (source->journal) out.sourceLines = mh::journalLines(source->journal);
    journal->release(journal);
    mh::closeDataSource(source);
    return out;
}

// Lines of `severity` in the outcome's journals, the data source's included.
inline std::vector<mh::JournalLine> linesOf(const Outcome& outcome, int32_t severity)
{
    std::vector<mh::JournalLine> out;
    for (const auto* lines : {&outcome.lines, &outcome.sourceLines})
        for (const mh::JournalLine& line : *lines)
            if (line.severity == severity) out.push_back(line);
    return out;
}

// Two values the same bit for bit (a NaN equal to the same NaN, 0 unequal to -0).
inline bool sameBits(double a, double b)
{
    return detail::bitsAs<uint64_t>(a) == detail::bitsAs<uint64_t>(b);
}

inline bool sameCells(const std::vector<std::vector<mh::TableCell>>& a, const std::vector<std::vector<mh::TableCell>>& b)
{
    if (a.size() != b.size()) return false;
    for (size_t r = 0; r < a.size(); ++r) {
        if (a[r].size() != b[r].size()) return false;
        for (size_t c = 0; c < a[r].size(); ++c) {
            const mh::TableCell& x = a[r][c];
            const mh::TableCell& y = b[r][c];
            if (x.kind != y.kind || !sameBits(x.number, y.number) || x.text != y.text) return false;
        }
    }
    return true;
}

}  // namespace hostfit
