// The bytes as a CSV file read by the host's data source: opened with roles chosen by
// the first byte, then a design over its columns built and walked row by row, the way
// the engine reads it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz/input_file.h"
#include "minihost/data_source/data_source.h"

namespace {

// The file every input is written to, one per process.
const std::string& dataPath()
{
    static const std::string path = fuzzing::inputPath("csv", ".csv");
    return path;
}

// Roles of the variables the seed files name (y, x, g, w, f, n), each switched on by a
// bit of the selector.
mh::DataSourceSpec rolesFor(uint8_t selector)
{
    mh::DataSourceSpec spec;
    spec.path = dataPath();
    if (selector & 0x01) spec.responses.push_back("y");
    if (selector & 0x02) spec.classVariables.push_back({"g", (selector & 0x40) ? "a" : "", "", (selector & 0x80) != 0});
    if (selector & 0x04) spec.weight = "w";
    if (selector & 0x08) spec.frequency = "f";
    if (selector & 0x10) spec.trials = "n";
    if (selector & 0x20) {
        spec.computed.push_back({"log(x)", "log", "x", 1.0});
        spec.computed.push_back({"I(x^2)", "power", "x", 2.0});
    }
    return spec;
}

const char* effectsFor(uint8_t selector)
{
    if (selector & 0x20) return "log(x) I(x^2)";
    return (selector & 0x02) ? "x g x*g" : "x";
}

// Where the values read go, so that reading them is not optimized away.
volatile double g_sink = 0;

// Every observation through the design, as the engine's passes read them.
void walkRows(DataSource* source, DesignInfo* design)
{
    double* row = nullptr;
    if (source->ops->setDesignOption(source, design, DESIGN_OPTION_ROW, &row, 0) != 0) return;
    if (source->ops->firstObservation(source) != 0) return;
    double sink = 0;
    while (source->ops->nextObservation(source)) {
        if (source->ops->loadEffectValues(source, design, 0) != 0) continue;
        if (source->ops->expandDesignRow(source, design, 0, 0) != 0) continue;
        for (int32_t c = 0; row && c < design->columnCount + design->responseCount; ++c) sink += row[c];
    }
    g_sink = sink;
    source->ops->setDesignOption(source, design, DESIGN_OPTION_ROW, nullptr, 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0) return 0;
    const uint8_t selector = data[0];
    if (!fuzzing::writeInput(dataPath(), data + 1, size - 1)) return 0;
    const fuzzing::RemovedOnReturn removal{dataPath()};
    DataSource* source = mh::openDataSource(rolesFor(selector));
    if (!source) return 0;
    if (mh::dataSourceSeverity(source) < SEV_ERROR) {
        mh::ModelDesignSpec design;
        design.effects = effectsFor(selector);
        design.intercept = (selector & 0x01) != 0;
        design.name = "fuzz";
        if (DesignInfo* info = mh::createModelDesign(source, design)) {
            source->ops->prepareDesign(source, info);
            if (source->ops->readData(source) == 0) walkRows(source, info);
            if (selector & 0x02)
                if (VariableInfo* g = source->ops->findVariable(source, 0, 0, "g"))
                    source->ops->getVariableLevels(source, info, 0, 0, g->variableIndex, nullptr);
        }
    }
    mh::closeDataSource(source);
    return 0;
}
