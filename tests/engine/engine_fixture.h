// A small CSV data set, the host's kernel and catalog, and instances of the engine made
// the way the host makes them, for the tests of the engine's shell.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <string>
#include <unistd.h>

#include "engine/kernel_access.h"
#include "engine/state.h"
#include "extension/extension.h"
#include "minihost/data_source/data_source.h"
#include "minihost/minihost.h"

namespace enginetest {

using Counts = std::array<int64_t, static_cast<size_t>(mh::ObjectKind::Count)>;

// Takes one count per object kind, indexed by the kind's value, so two snapshots can be compared
// with a plain ==.
inline Counts liveObjects()
{
    Counts counts{};
    for (size_t k = 0; k < counts.size(); ++k) counts[k] = mh::liveObjects(static_cast<mh::ObjectKind>(k));
    return counts;
}

// Writes a CSV file into the test's temporary directory and gives its path.
inline std::string writeCsv(const std::string& name, const std::string& text)
{
    // An unset or empty TMPDIR falls back to /tmp. The process id keeps test processes running
    // side by side apart, while the same name within one process overwrites the earlier file.
    const char* dir = std::getenv("TMPDIR");
    const std::string path = std::string(dir && *dir ? dir : "/tmp") + "/varnix_" + std::to_string(getpid()) + "_" + name;
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // path is handed out.
    std::ofstream(path) << text;
    return path;
}

class EngineTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        std::string error;
        ASSERT_TRUE(mh::openCatalog(catalog, nullptr, error)) << error;
        engSetKernel(mh::kernel());
    }
    static void TearDownTestSuite() { mh::closeCatalog(catalog); }

    void SetUp() override
    {
        mh::kernel()->currentTask(mh::kernel());  // the thread's task lives between tests
        parent = mh::createJournal("host", mh::Echo::None);
        csvPath = writeCsv("data.csv", "y,x,g\n1.5,1,a\n2.5,2,b\n3.0,3,a\n4.5,4,b\n");
        mh::DataSourceSpec spec;
        spec.path = csvPath;
        spec.responses = {"y"};
        spec.classVariables = {{"g", "", "", false}};
        source = mh::openDataSource(spec);
        ASSERT_NE(source, nullptr);
        options = EngineOptions{};
        options.dataSource = source;
        // Taken last, so the baseline already includes the parent journal and the data source. A
        // test that replaces either must take it again.
        before = liveObjects();
    }

    void TearDown() override
    {
        // destroy() passes the address of the member and the engine nulls it, so an instance the
        // test has already destroyed is not destroyed twice.
        if (instance) destroy();
        // Zero disarms a trigger, which keeps one test's injected failure out of the next.
        mh::failNthAllocation(0);
        for (size_t k = 0; k < static_cast<size_t>(mh::ObjectKind::Count); ++k)
            mh::failNthCreation(static_cast<mh::ObjectKind>(k), 0);
        // Must run before the source and the journal are released, since both are part of the
        // baseline.
        EXPECT_EQ(liveObjects(), before) << "host objects left alive";
        mh::closeDataSource(source);
        parent->release(parent);
        std::remove(csvPath.c_str());
    }

    // Overwrites the pointer, so a living instance has to be destroyed before the next call.
    EngineInstance* create() { return instance = engCreateInstance(nullptr, &options, parent, nullptr); }
    void destroy() { EXPECT_EQ(instance->ops->destroyInstance(&instance), 0u); }
    EngineState* state() const { return instance->state; }

    std::vector<mh::JournalLine> parentLines() const { return mh::journalLines(parent); }

    static mh::CatalogLibrary catalog;
    Journal* parent = nullptr;
    DataSource* source = nullptr;
    std::string csvPath;
    EngineOptions options{};
    EngineInstance* instance = nullptr;
    Counts before{};
};

inline mh::CatalogLibrary EngineTest::catalog;

}  // namespace enginetest
