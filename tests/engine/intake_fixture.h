// Instances over a CSV data set of the test's own, with models added and finalized
// the way the host does, for the tests of the data intake.
#pragma once
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/models.h"
#include "engine/workers.h"
#include "host/record_store.h"
#include "host/missing.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {

// A value as a CSV field: empty for a missing value.
inline std::string csvField(double v)
{
    if (engIsMissing(v)) return "";
    std::ostringstream out;
    out << v;
    return out.str();
}

// One observation of a data set with a response y, a regressor x, a weight w, a
// frequency f and a component number c.
struct WeightedRow {
    double y, x, w, f, c;
};

class IntakeTest : public EngineTest {
protected:
    // Replaces the data source by one over `text` with the roles of `spec`.
    void useData(const std::string& text, mh::DataSourceSpec spec)
    {
        if (source) mh::closeDataSource(source);
        std::remove(csvPath.c_str());
        csvPath = writeCsv("intake.csv", text);
        spec.path = csvPath;
        source = mh::openDataSource(spec);
        ASSERT_NE(source, nullptr);
        options.dataSource = source;
        before = liveObjects();
    }

    // The rows as the data, in the roles their names say (c the component variable); a
    // response outside a model's support only makes the model invalid for the row.
    void useWeightedRows(const std::vector<WeightedRow>& rows)
    {
        std::string text = "y,x,w,f,c\n";
        for (const WeightedRow& r : rows)
            text += csvField(r.y) + "," + csvField(r.x) + "," + csvField(r.w) + "," + csvField(r.f) + "," +
                    csvField(r.c) + "\n";
        mh::DataSourceSpec spec;
        spec.responses = {"y"};
        spec.weight = "w";
        spec.frequency = "f";
        useData(text, spec);
        options.componentVariableName = "c";
        options.observationRule = 1;
    }

    DesignInfo* design(const std::string& effects, bool intercept = true, const std::string& offset = "")
    {
        mh::ModelDesignSpec spec;
        spec.effects = effects;
        spec.intercept = intercept;
        spec.offset = offset;
        DesignInfo* d = mh::createModelDesign(source, spec);
        EXPECT_NE(d, nullptr) << "design \"" << effects << "\"";
        return d;
    }

    static ModelSpec modelSpec(const char16_t* name, uint32_t dist, DesignInfo* d, int32_t k = 1)
    {
        ModelSpec spec{};
        spec.dist = dist;
        spec.link = LINK_IDENTITY;
        spec.components = k;
        spec.minComponents = spec.maxComponents = -1;
        spec.name = const_cast<char16_t*>(name);
        spec.nameLength = static_cast<int64_t>(std::char_traits<char16_t>::length(name));
        spec.design = d;
        spec.alpha = MISSING_DOT;
        spec.truncLower = spec.truncUpper = MISSING_DOT;
        spec.uniformLower = spec.uniformUpper = MISSING_DOT;
        return spec;
    }

    ModelRecord* add(const ModelSpec& spec) { return instance->ops->addModel(instance, &spec); }
    ModelRecord* add(const char16_t* name, uint32_t dist, DesignInfo* d, int32_t k = 1)
    {
        return add(modelSpec(name, dist, d, k));
    }
    ModelRecord* finalize() { return instance->ops->addModel(instance, nullptr); }

    Status read() { return instance->ops->readAndLevelize(instance); }
    Status summarize() { return instance->ops->summarizeData(instance); }

    // Severity and status of every message of the instance journal.
    std::vector<std::pair<int32_t, Status>> messages() const
    {
        std::vector<std::pair<int32_t, Status>> out;
        for (const auto& line : parentLines())
            if (line.status != 0) out.emplace_back(line.severity, line.status);
        return out;
    }

    // A fixed number of workers, through the thread options.
    void useWorkers(int32_t count, int64_t rowsPerBlock = 0)
    {
        threads = ThreadOptions{};
        threads.threadsGiven = 1;
        threads.threadCount = count;
        threads.rowsPerBlock = rowsPerBlock;
        options.threads = &threads;
    }

    ThreadOptions threads{};

    // The rows a worker stored, read back block by block through its row handle.
    static std::vector<std::vector<uint8_t>> storedRows(WorkerContext* w)
    {
        std::vector<std::vector<uint8_t>> rows;
        RecordStore* store = w->rowStore;
        int64_t buffer = 0;
        EXPECT_EQ(store->ops->queryHandle(store, w->rowHandle, STORE_QUERY_BUFFER, &buffer, 0), 0u);
        int64_t read = 0;
        while (const int64_t n = store->ops->readBlock(store, w->rowHandle, read)) {
            const auto* bytes = reinterpret_cast<const uint8_t*>(buffer);
            for (int64_t r = 0; r < n; ++r)
                rows.emplace_back(bytes + r * w->rowBytes, bytes + (r + 1) * w->rowBytes);
            read += n;
        }
        return rows;
    }

    ModelRecord* model(int32_t position) const
    {
        ModelRecord* m = state()->modelsHead;
        for (int32_t i = 0; m && i < position; ++i) m = m->next;
        return m;
    }
};

}  // namespace enginetest
