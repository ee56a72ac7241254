// Instances over a CSV data set of the test's own, with models added and finalized
// the way the host does, for the tests of the data intake.
#pragma once
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/models.h"
#include "host/missing.h"
#include "tests/engine/engine_fixture.h"

namespace enginetest {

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

    ModelRecord* model(int32_t position) const
    {
        ModelRecord* m = state()->modelsHead;
        for (int32_t i = 0; m && i < position; ++i) m = m->next;
        return m;
    }
};

}  // namespace enginetest
