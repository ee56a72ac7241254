// The bytes as the option record and option blocks a host hands to instance creation:
// every field from the bytes, each block present or not, the lists of the Bayesian and
// diagnostics blocks as long as their counts say. The instance is created over one
// small data set and destroyed again; every host object it made must be gone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "extension/extension.h"
#include "engine/kernel_access.h"
#include "engine/state.h"
#include "fuzz/byte_reader.h"
#include "fuzz/input_file.h"
#include "host/options.h"
#include "minihost/data_source/data_source.h"
#include "minihost/minihost.h"

namespace {

using fuzzing::ByteReader;

struct Host {
    Host()
    {
        engSetKernel(mh::kernel());
        mh::kernel()->currentTask(mh::kernel());
        parent = mh::createJournal("host", mh::Echo::None);
        const std::string path = fuzzing::inputPath("options", ".csv");
        const std::string data = "y,x,g\n1.5,1,a\n2.5,2,b\n3.0,3,a\n4.5,4,b\n";
        fuzzing::writeInput(path, reinterpret_cast<const uint8_t*>(data.data()), data.size());
        mh::DataSourceSpec spec;
        spec.path = path;
        spec.responses = {"y"};
        spec.classVariables = {{"g", "", "", false}};
        source = mh::openDataSource(spec);
        std::remove(path.c_str());
        if (!source || mh::dataSourceSeverity(source) >= SEV_ERROR) __builtin_trap();  // a broken build, not the input
    }

    Journal* parent = nullptr;
    DataSource* source = nullptr;
};

Host& host()
{
    static Host instance;
    return instance;
}

// A list the host hands over with its count: `count` entries from the bytes (none for
// a count below 1), or no list at all.
template <class T>
T* listOf(ByteReader& in, int32_t count, bool given, std::vector<T>& storage)
{
    if (!given) return nullptr;
    storage.resize(count > 0 ? static_cast<size_t>(count) : 0);
    for (T& entry : storage) entry = in.take<T>();
    return storage.empty() ? nullptr : storage.data();
}

// Everything the record points to, alive while the instance is created.
struct Records {
    EngineOptions options{};
    ToleranceOptions tolerances{};
    OptimizationSettings optimization{};
    ThreadOptions threads{};
    BayesOptions bayes{};
    DiagnosticsOptions diagnostics{};
    RandomStartOptions randomStart{};
    std::string textA, textB, componentName;
    std::vector<PriorEntry> meanPriors, coefficientPriors, scalePriors;
    std::vector<double> dirichlet, summaryValues, intervalValues;
    std::vector<int32_t> lags;
};

// List counts stay small: a count is what the host's array holds.
int32_t smallCount(ByteReader& in) { return static_cast<int8_t>(in.byte()) / 8; }

void fill(ByteReader& in, Records& r)
{
    const uint16_t present = in.take<uint16_t>();
    EngineOptions& o = r.options;
    o.flags = in.take<uint32_t>();
    o.flags2 = in.take<uint32_t>();
    o.classLevelLimit = in.take<int32_t>();
    o.diagnosticLevel = in.take<int32_t>();
    o.seed = in.take<uint32_t>();
    o.globalizationScale = in.take<double>();
    o.localeNameGiven = present & 0x1;
    const size_t localeUnits = in.byte() % 61;
    for (size_t k = 0; k < localeUnits; ++k) o.localeName[k] = in.take<char16_t>();
    o.observationRule = in.take<uint32_t>();
    o.criterion = in.take<int32_t>();
    o.encodingNumber = (present & 0x2) ? in.take<uint32_t>() : 0;
    o.dataSource = host().source;
    if (present & 0x4) o.optionTextA = (r.textA = in.text(40)).data();
    if (present & 0x8) o.optionTextB = (r.textB = in.text(40)).data();
    if (present & 0x10) o.componentVariableName = (r.componentName = in.text(8)).c_str();

    if (present & 0x20) o.tolerances = &(r.tolerances = in.take<ToleranceOptions>());
    if (present & 0x40) o.optimization = &(r.optimization = in.take<OptimizationSettings>());
    if (present & 0x80) {
        r.threads = in.take<ThreadOptions>();
        r.threads.threadCount %= 64;  // counts up to the engine's limit only cost time
        r.threads.processors %= 64;
        o.threads = &r.threads;
    }
    if (present & 0x100) o.randomStart = &(r.randomStart = in.take<RandomStartOptions>());
    if (present & 0x200) {
        BayesOptions& b = r.bayes;
        b = in.take<BayesOptions>();
        b.meanPriorCount = smallCount(in);
        b.coefficientPriorCount = smallCount(in);
        b.scalePriorCount = smallCount(in);
        b.dirichletCount = smallCount(in);
        const uint8_t lists = in.byte();
        b.meanPriors = listOf(in, b.meanPriorCount, lists & 1, r.meanPriors);
        b.coefficientPriors = listOf(in, b.coefficientPriorCount, lists & 2, r.coefficientPriors);
        b.scalePriors = listOf(in, b.scalePriorCount, lists & 4, r.scalePriors);
        b.dirichlet = listOf(in, b.dirichletCount, lists & 8, r.dirichlet);
        o.bayes = &b;
    }
    if (present & 0x400) {
        DiagnosticsOptions& d = r.diagnostics;
        d = in.take<DiagnosticsOptions>();
        d.lagCount = smallCount(in);
        d.summaryValueCount = smallCount(in);
        d.intervalValueCount = smallCount(in);
        const uint8_t lists = in.byte();
        d.lags = listOf(in, d.lagCount, lists & 1, r.lags);
        d.summaryValues = listOf(in, d.summaryValueCount, lists & 2, r.summaryValues);
        d.intervalValues = listOf(in, d.intervalValueCount, lists & 4, r.intervalValues);
        o.diagnostics = &d;
    }
}

using Counts = std::vector<int64_t>;

Counts liveObjects()
{
    Counts counts;
    for (size_t k = 0; k < static_cast<size_t>(mh::ObjectKind::Count); ++k)
        counts.push_back(mh::liveObjects(static_cast<mh::ObjectKind>(k)));
    return counts;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Host& h = host();
    const Counts before = liveObjects();
    ByteReader in(data, size);
    Records records;
    fill(in, records);
    if (EngineInstance* instance = engCreateInstance(nullptr, &records.options, h.parent, nullptr))
        instance->ops->destroyInstance(&instance);
    mh::clearJournal(h.parent);
    if (liveObjects() != before) __builtin_trap();  // the creation left a host object behind
    return 0;
}
