// The information query's size protocol and items, and user requests across threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/fit_result.h"
#include "extension/operations.h"
#include "engine/primitives.h"
#include "engine/wait.h"
#include "tests/engine/engine_fixture.h"

namespace {

using enginetest::EngineTest;

class InfoTest : public EngineTest {
protected:
    // Goes through the instance's table of operations, as a host's call does.
    Status info(uint32_t item, void* buffer, uint64_t* size) { return instance->ops->getInfo(instance, item, buffer, size); }
};

TEST_F(InfoTest, SizeProtocol)
{
    ASSERT_NE(create(), nullptr);
    // A value other than zero, so that a copied item can be told from the zeroed word.
    state()->maxSeverity = 3;
    uint64_t size = 0;
    EXPECT_EQ(info(INFO_MAX_SEVERITY, nullptr, &size), 0u);  // a size query
    EXPECT_EQ(size, 4u);
    int32_t word = 0;
    // Two bytes are too few for the item's four: nothing is copied and the size needed comes back
    // in the size.
    size = 2;
    EXPECT_EQ(info(INFO_MAX_SEVERITY, &word, &size), HOST_BUFFER_TOO_SMALL);
    EXPECT_EQ(size, 4u);
    size = 8;
    EXPECT_EQ(info(INFO_MAX_SEVERITY, &word, &size), 0u);
    EXPECT_EQ(word, 3);
    EXPECT_EQ(size, 8u);  // left as it was
    // A size of zero with a buffer is no size query; it is a buffer too small.
    size = 0;
    EXPECT_EQ(info(INFO_MAX_SEVERITY, &word, &size), HOST_BUFFER_TOO_SMALL);
    word = 0;
    EXPECT_EQ(info(INFO_MAX_SEVERITY, &word, nullptr), 0u);  // no size: copied without a check
    EXPECT_EQ(word, 3);
    // With neither a buffer nor a size there is nowhere to put an answer.
    EXPECT_EQ(info(INFO_MAX_SEVERITY, nullptr, nullptr), HOST_BAD_ARGUMENT);

    // An item past the last one.
    constexpr uint32_t kPastLast = INFO_LAST + 1;
    // An unknown item has width 0: the size query succeeds and gives 0, but a call with a buffer
    // is a bad argument whatever the size, not a buffer too small.
    size = 0;
    EXPECT_EQ(info(kPastLast, nullptr, &size), 0u);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(info(kPastLast, &word, &size), HOST_BAD_ARGUMENT);
    size = 4;
    EXPECT_EQ(info(kPastLast, &word, &size), HOST_BAD_ARGUMENT);
    EXPECT_EQ(info(kPastLast, &word, nullptr), HOST_BAD_ARGUMENT);
    // A null buffer makes a size query only together with a size of zero; with 4 it is a bad
    // argument, even for a known item.
    size = 4;
    EXPECT_EQ(info(INFO_MAX_SEVERITY, nullptr, &size), HOST_BAD_ARGUMENT);
}

TEST_F(InfoTest, ItemsWithoutSource)
{
    ASSERT_NE(create(), nullptr);
    uint64_t size = 8;
    double* list = nullptr;
    EXPECT_EQ(info(INFO_BAYES_LIST1, &list, &size), HOST_BAD_ARGUMENT);  // width 8, no Bayesian state
    size = 0;
    EXPECT_EQ(info(INFO_BAYES_LIST1, nullptr, &size), 0u);
    EXPECT_EQ(size, 8u);
    size = 0;
    // This item's width depends on the best fit, unlike the list's above, which is 8 even without
    // a Bayesian state.
    EXPECT_EQ(info(INFO_BEST_OCCURRENCE, nullptr, &size), 0u);  // no best fit: no width either
    EXPECT_EQ(size, 0u);
}

TEST_F(InfoTest, ItemValues)
{
    BayesOptions bayes{};
    bayes.thinning = 1;
    bayes.iterations = 5;
    options.bayes = &bayes;
    options.seed = 99;
    options.hostContext = reinterpret_cast<void*>(0x1234);
    ASSERT_NE(create(), nullptr);
    EngineState* s = state();
    // The state is set directly, without a fit; the component numbers 3, 5 and 2 differ, so items
    // that were mixed up would show.
    s->modelType = 7;
    s->identicalModels = 1;
    s->componentCount = 3;
    s->maxComponentsSum = 5;
    s->minComponentsSum = 2;
    s->taskWaitSeconds = 1.25;
    s->componentCountVaries = 1;
    s->bayesState->posteriorValueCount = 6;

    struct Case {
        uint32_t item;
        uint64_t width;
        uint64_t expected;
    };
    const Case cases[] = {
        {INFO_HOST_CONTEXT, 8, 0x1234},
        {INFO_MODEL_TYPE, 4, 7},
        {INFO_IDENTICAL_MODELS, 1, 1},
        {INFO_SAME_DISTRIBUTION, 1, 0},
        {INFO_MAX_COMPONENTS, 4, 5},
        {INFO_MIN_COMPONENTS, 4, 2},
        {INFO_COMPONENTS, 4, 3},
        {INFO_FITTED, 1, 0},  // a Bayesian state, but no fit yet
        {INFO_BAYES_LIST1_COUNT, 4, 6},
        {INFO_BASE_SEED, 4, 99},
        {INFO_SEED, 4, 99},
        {INFO_ALL_UNSTANDARDIZED, 1, 1},  // also with no models
        {INFO_COMPONENT_COUNT_VARIES, 1, 1},
        {INFO_LAST_MODEL_ID, 4, 0},
        {INFO_MULTICATEGORY, 1, 0},
        {INFO_SINGLE_CLASS_EFFECT, 1, 1},
    };
    for (const Case& c : cases) {
        uint64_t size = 0;
        EXPECT_EQ(info(c.item, nullptr, &size), 0u);
        EXPECT_EQ(size, c.width) << "item " << c.item;
        // Zeroed in full because an item may be 1, 4 or 8 bytes wide: on a little-endian machine a
        // 4-byte 7 written at the start then reads as 7 in all eight.
        uint64_t value = 0;
        size = 8;
        EXPECT_EQ(info(c.item, &value, &size), 0u) << "item " << c.item;
        EXPECT_EQ(value, c.expected) << "item " << c.item;
    }
    // Read apart from the table, whose expected values are integers, not the bits of a double.
    double seconds = 0;
    EXPECT_EQ(info(INFO_WAIT_SECONDS, &seconds, nullptr), 0u);
    EXPECT_EQ(seconds, 1.25);
}

// Fitted: a maximum-likelihood instance by its best fit's convergence, a Bayesian one
// (whose state exists from its creation on) by a finished analysis.
TEST_F(InfoTest, FittedItem)
{
    BayesOptions bayes{};
    bayes.thinning = 1;
    bayes.iterations = 5;
    struct Case {
        const char* name;
        bool bayesian;
        bool analysisFinished;
        int bestFit;  // 0 none, 1 converged, 2 not converged
        uint8_t expected;
    };
    // The third case has the finished flag set and still expects 0: for maximum likelihood the
    // flag does not decide. The fourth has a Bayesian state and expects 0 for want of the flag.
    const Case cases[] = {
        {"maximum likelihood before a fit", false, false, 0, 0},
        {"maximum likelihood, best fit converged", false, true, 1, 1},
        {"maximum likelihood, best fit not converged", false, true, 2, 0},
        {"Bayesian before a fit", true, false, 0, 0},
        {"Bayesian after its analysis", true, true, 0, 1},
    };
    for (const Case& c : cases) {
        options.bayes = c.bayesian ? &bayes : nullptr;
        ASSERT_NE(create(), nullptr) << c.name;
        EngineState* s = state();
        ASSERT_EQ(s->bayesState != nullptr, c.bayesian) << c.name;
        FitResult best{};
        best.notConverged = c.bestFit == 2 ? 1 : 0;
        if (c.bestFit) s->bestFit = &best;
        if (c.analysisFinished) s->runFlags |= RUN_FITTED;
        // Neither 0 nor 1, so an unwritten answer fails in every case.
        uint8_t fitted = 0xFF;
        uint64_t size = 1;
        EXPECT_EQ(info(INFO_FITTED, &fitted, &size), 0u) << c.name;
        EXPECT_EQ(fitted, c.expected) << c.name;
        // The best fit is a local of this loop; the pointer is cleared so that destroying the
        // instance does not reach it.
        s->bestFit = nullptr;
        destroy();
    }
}

TEST_F(InfoTest, PostRequestStoresOnlyKnownRequests)
{
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(instance->ops->postRequest(instance, 0), 0u);
    EXPECT_EQ(state()->userRequest, 0u);
    // An unknown request is dropped without an error: the call returns 0 and the stored request
    // stays as it was.
    EXPECT_EQ(instance->ops->postRequest(instance, 12345), 0u);  // not a request the passes know
    EXPECT_EQ(state()->userRequest, 0u);
    EXPECT_EQ(instance->ops->postRequest(instance, static_cast<int32_t>(msgStatus(VARNIX_USER_ACCEPT))), 0u);
    EXPECT_EQ(state()->userRequest, msgStatus(VARNIX_USER_ACCEPT));
}

TEST_F(InfoTest, PostRequestFromAnotherThreadDuringAWait)
{
    ASSERT_NE(create(), nullptr);
    const uint8_t spec[32] = {};
    // Nothing signals this event, so each wait on it runs to its timeout.
    Event* never = mh::kernel()->createEvent(mh::kernel(), spec, nullptr, 0);
    std::atomic<bool> waiting{false};
    std::thread poster([&] {
        while (!waiting) std::this_thread::yield();
        instance->ops->postRequest(instance, static_cast<int32_t>(msgStatus(VARNIX_USER_TERMINATE)));
    });
    // The driving thread waits in 10 ms steps, as a pass does, until the request arrives.
    int steps = 0;
    // The load is atomic because the other thread stores the request meanwhile. The limit of 1000
    // steps of 10 ms ends the test after about 10 seconds if the request is lost.
    while (engAtomicLoad(&state()->userRequest) == 0 && steps < 1000) {
        void* objects[] = {never};
        uint64_t index = 99;
        // The poster spins until this is set. The request is 0 at the start, so the loop body runs
        // at least once and the join below cannot hang on it.
        waiting = true;
        // A timeout is no error: the status is 0, and the index is overwritten from 99 to 0.
        EXPECT_EQ(engWaitForObjects(nullptr, 1, objects, &index, 0, 10), 0u);
        EXPECT_EQ(index, 0u);  // timed out
        ++steps;
    }
    poster.join();
    EXPECT_EQ(engAtomicLoad(&state()->userRequest), msgStatus(VARNIX_USER_TERMINATE));
    never->release(never);
}

TEST_F(InfoTest, GetTableWithoutTablesOrFit)
{
    ASSERT_NE(create(), nullptr);
    // 13 is the length of the name in characters.
    EXPECT_EQ(instance->ops->getTable(instance, u"FitStatistics", 13, 0, 0), nullptr);  // no table set
    EXPECT_EQ(instance->ops->posteriorItem(instance, 0), nullptr);
}

}  // namespace
