// A host may create the first instances of the library it loads on several threads at
// once: the default kernels are registered once, whichever thread comes first, and
// every instance is made (the thread-sanitized build checks the registration).
#include <gtest/gtest.h>

#include <array>
#include <thread>

#include "engine/state.h"
#include "extension/extension.h"
#include "host/instance.h"
#include "minihost/data_source/data_source.h"
#include "minihost/minihost.h"
#include "tests/engine/engine_fixture.h"

namespace {

using CreateExtensionFn = ExtensionHeader* (*)(KernelOps*, Journal*);

// The library is loaded afresh within the test, so the threads below compete to make its very
// first instance.
TEST(ConcurrentCreation, FirstInstancesOfALoadedLibraryOnSeveralThreads)
{
    std::string error;
    mh::CatalogLibrary catalog;
    ASSERT_TRUE(mh::openCatalog(catalog, nullptr, error)) << error;
    mh::Library library;
    ASSERT_TRUE(mh::loadLibrary("varnix", library, error)) << error;
    library.zemextent(mh::kernel());
    ExtensionHeader* object = reinterpret_cast<CreateExtensionFn>(library.create)(mh::kernel(), nullptr);
    ASSERT_NE(object, nullptr);
    const auto creator = reinterpret_cast<CreateInstanceFn>(object->creator);

    const std::string csv = enginetest::writeCsv("concurrent.csv", "y,x\n1.5,1\n2.5,2\n3.0,3\n4.5,4\n");
    mh::DataSourceSpec spec;
    spec.path = csv;
    spec.responses = {"y"};
    constexpr int kThreads = 4;
    // Value-initialized, so an instance that a thread fails to make stays null and is caught after
    // the join.
    std::array<DataSource*, kThreads> sources{};
    std::array<EngineOptions, kThreads> options{};
    std::array<EngineInstance*, kThreads> instances{};
    Journal* parent = mh::createJournal("host", mh::Echo::None);
    for (int i = 0; i < kThreads; ++i) {
        sources[i] = mh::openDataSource(spec);
        ASSERT_NE(sources[i], nullptr);
        // Each instance has a source and options of its own; the threads share only the extension
        // object and the parent journal.
        options[i].dataSource = sources[i];
    }
    std::array<std::thread, kThreads> threads;
    for (int i = 0; i < kThreads; ++i)
        threads[i] = std::thread([&, i] { instances[i] = creator(object, &options[i], parent, nullptr); });
    // Joining orders the threads' writes to the array before the reads below.
    for (std::thread& t : threads) t.join();

    for (int i = 0; i < kThreads; ++i) {
        ASSERT_NE(instances[i], nullptr) << i;
        EXPECT_NE(instances[i]->state->wiring, nullptr) << i;
        // Teardown runs inwards out: each instance before its source, then the journal, then the
        // object, and the library last, since the object's functions live in it.
        EXPECT_EQ(instances[i]->ops->destroyInstance(&instances[i]), 0u) << i;
        mh::closeDataSource(sources[i]);
    }
    parent->release(parent);
    EXPECT_EQ(object->destroy(object), 0u);
    mh::unloadLibrary(library);
    mh::closeCatalog(catalog);
    std::remove(csv.c_str());
}

}  // namespace
