// Creating, resetting and destroying instances; what the creation keeps and releases.
#include <gtest/gtest.h>

#include "catalog/messages.h"
#include "engine/bayes_state.h"
#include "engine/guard.h"
#include "engine/instance.h"
#include "engine/workers.h"
#include "numeric/matherr.h"
#include "tests/engine/engine_fixture.h"

namespace {

using enginetest::EngineTest;

TEST_F(EngineTest, CreateResetResetDestroyWithoutBayesianBlock)
{
    ASSERT_NE(create(), nullptr);
    EngineState* s = state();
    EXPECT_EQ(s->maxSeverity, 0);
    EXPECT_EQ(s->userRequest, 0u);
    EXPECT_EQ(s->stopWorkers, 0u);
    EXPECT_EQ(s->executor, nullptr);
    EXPECT_NE(s->fillLocalSteps, nullptr);
    EXPECT_EQ(s->eventLevel, -1);
    EXPECT_EQ(s->instance, instance);
    EXPECT_EQ(instance->journal, s->journal);
    EXPECT_NE(s->timer, nullptr);
    EXPECT_NE(s->recordStoreExtension, nullptr);
    EXPECT_EQ(s->statisticsExtension, nullptr);  // drissel only for a Bayesian analysis
    EXPECT_NE(s->locale, nullptr);
    EXPECT_NE(s->decoder, nullptr);  // encoding 29 outside prefix mode
    EXPECT_NE(s->encoder, nullptr);
    // The operations table is read as an array of pointers, so each number is a slot's position in
    // the declaration. Reordering the slots changes what this loop checks.
    for (int i : {0, 1, 2, 3, 4, 5, 7, 9, 12, 16, 17})  // the others come with later subsystems
        EXPECT_NE(reinterpret_cast<void**>(instance->ops)[i], nullptr) << "slot " << i;

    s->maxSeverity = 4;
    // Dirties the state so that the reset has something to clear. The read and summarized flags
    // must go, while the flag for final models must survive, and a second reset in a row must
    // succeed too.
    s->runFlags = RUN_READ | RUN_SUMMARIZED | RUN_MODELS_FINAL;
    EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    EXPECT_EQ(s->maxSeverity, 0);
    EXPECT_EQ(s->runFlags, RUN_MODELS_FINAL);
    destroy();
    // TearDown relies on this null to know that nothing is left to destroy.
    EXPECT_EQ(instance, nullptr);
}

TEST_F(EngineTest, BayesianBlockLoadsPosteriorStatistics)
{
    BayesOptions bayes{};
    // With a thinning of 1 every iteration is kept, so 10 iterations give the 10 kept samples
    // checked below.
    bayes.iterations = 10;
    bayes.thinning = 1;
    options.bayes = &bayes;
    options.seed = 7;
    ASSERT_NE(create(), nullptr);
    EXPECT_NE(state()->statisticsExtension, nullptr);
    ASSERT_NE(state()->bayesState, nullptr);
    EXPECT_EQ(state()->bayesState->keptSamples, 10);
    EXPECT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
}

TEST_F(EngineTest, MissingSiblingIsReportedAsMessage20)
{
    BayesOptions bayes{};
    bayes.thinning = 1;
    options.bayes = &bayes;
    options.seed = 3;
    mh::failExtensionLoad(u"drissel");
    EXPECT_EQ(create(), nullptr);
    // Disarmed straight after the creation, before any assertion that could end the test early and
    // leave the failure armed for later tests.
    mh::failExtensionLoad(u"drissel", false);
    // The creation gave no instance, so its message has to be read from the parent journal.
    const auto lines = parentLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].status, msgStatus(VARNIX_INSTLOAD_FAILED));
    EXPECT_EQ(lines[0].severity, SEV_ERROR);
    EXPECT_EQ(lines[0].text, "ERROR: A computational component could not be loaded.");
}

TEST_F(EngineTest, NoOptionsOrDataSourceMakeNothing)
{
    const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);
    EXPECT_EQ(engCreateInstance(nullptr, nullptr, parent, nullptr), nullptr);
    options.dataSource = nullptr;
    // Armed to detect a pool request, not to provoke a failure: creation must stop before it asks
    // for one.
    mh::failNthPoolCreation(1);  // a pool asked for would fail here and disarm the trigger
    EXPECT_EQ(create(), nullptr);
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools);
    // The trigger is still armed: no pool was asked for.
    EXPECT_EQ(mh::createPool(0, nullptr), nullptr);
    EXPECT_TRUE(parentLines().empty());
}

// Every creation step that can fail, failed in turn: null, and no host object left.
TEST_F(EngineTest, FailureAtEachCreationStepLeavesNothing)
{
    // Thread and Bayesian options are both given so that creation goes through more steps, the
    // workers and the drissel extension among them.
    ThreadOptions threads{};
    threads.threadsGiven = 1;
    threads.threadCount = 3;
    options.threads = &threads;
    BayesOptions bayes{};
    bayes.thinning = 1;
    options.bayes = &bayes;
    options.seed = 1;

    int failures = 0;
    // Fails the first allocation, then the second, and so on, until a creation succeeds because n
    // lies past its last allocation. With 30 allocations, n from 1 to 30 would fail and 31 would
    // end the loop; 400 is only a bound.
    for (int64_t n = 1; n < 400; ++n) {
        mh::failNthAllocation(n);
        EngineInstance* made = create();
        // Disarmed before the destruction and the checks, so the trigger can hit nothing but the
        // creation.
        mh::failNthAllocation(0);
        if (made) {
            destroy();
            break;
        }
        ++failures;
        EXPECT_EQ(enginetest::liveObjects(), before) << "allocation " << n;
    }
    // Guards against an empty test: if creation succeeded at once, the loop would end without
    // having checked anything.
    EXPECT_GT(failures, 10);
    // The same walk for host objects, one kind at a time, as creating one of them can fail on its
    // own. It too ends at the first creation that succeeds.
    for (mh::ObjectKind kind : {mh::ObjectKind::Pool, mh::ObjectKind::Event, mh::ObjectKind::Journal}) {
        for (int64_t n = 1; n < 20; ++n) {
            mh::failNthCreation(kind, n);
            EngineInstance* made = create();
            mh::failNthCreation(kind, 0);
            if (made) {
                destroy();
                break;
            }
            EXPECT_EQ(enginetest::liveObjects(), before) << "creation " << n << " of kind " << int(kind);
        }
    }
    for (const char16_t* name : {u"lumetra", u"corvel", u"drissel"}) {
        mh::failExtensionLoad(name);
        EXPECT_EQ(create(), nullptr);
        mh::failExtensionLoad(name, false);
        EXPECT_EQ(enginetest::liveObjects(), before);
    }
}

TEST_F(EngineTest, PrefixModeWithoutSessionEncodingHasNoConverters)
{
    mh::setPrefixMode(true);
    mh::removeSetting(u"SORVANE.PARL_SESSION_CEI");
    ASSERT_NE(create(), nullptr);
    // The mode is global to the host, so it is switched back as soon as the instance exists. The
    // state keeps what it saw at creation in messagePrefixMode.
    mh::setPrefixMode(false);
    EXPECT_EQ(state()->messagePrefixMode, 1);
    EXPECT_EQ(state()->decoder, nullptr);
    EXPECT_EQ(state()->encoder, nullptr);
    // The first instance has to go before create() overwrites the pointer to it.
    destroy();

    mh::setPrefixMode(true);
    // Still in prefix mode, but now with a session encoding set, which is enough for both
    // converters to be made.
    mh::setSetting(u"SORVANE.PARL_SESSION_CEI", 29);
    ASSERT_NE(create(), nullptr);
    mh::setPrefixMode(false);
    mh::removeSetting(u"SORVANE.PARL_SESSION_CEI");
    EXPECT_NE(state()->decoder, nullptr);
    EXPECT_NE(state()->encoder, nullptr);
}

TEST_F(EngineTest, ConvertersFromTheOptionsSurviveDestruction)
{
    LocaleService* service = mh::kernel()->localeService;
    Transcoder* decoder = service->openDecoder(service, 29, 0, nullptr);
    Transcoder* encoder = service->openEncoder(service, 29, 0, nullptr);
    options.decoder = decoder;
    options.encoder = encoder;
    // Counted after the test opened its two converters. The same count after destroy() shows that
    // the instance released neither of them nor left one of its own.
    const int64_t converters = mh::liveObjects(mh::ObjectKind::Transcoder);
    ASSERT_NE(create(), nullptr);
    EXPECT_EQ(state()->decoder, decoder);
    EXPECT_EQ(state()->transcodersFromOptions, 1);
    destroy();
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Transcoder), converters);
    // The test still owns both converters and releases them here; otherwise TearDown's count would
    // find them alive.
    decoder->release(decoder);
    encoder->release(encoder);
}

TEST_F(EngineTest, DestroyOfNullIsHarmless)
{
    EngineInstance* none = nullptr;
    // Covers both forms of null: the address of an empty pointer, and no address at all.
    EXPECT_EQ(engDestroyInstance(&none), 0u);
    EXPECT_EQ(engDestroyInstance(nullptr), 0u);
}

TEST_F(EngineTest, WorkersGetFourEventsAndReleaseThemOnlyAtShutdown)
{
    ThreadOptions threads{};
    threads.threadsGiven = 1;
    threads.threadCount = 4;
    options.threads = &threads;
    const int64_t events = mh::liveObjects(mh::ObjectKind::Event);
    ASSERT_NE(create(), nullptr);
    ASSERT_EQ(state()->workerCount, 4);
    // Four workers with four events each make 16: the done event, the start mailbox and the two
    // thread events.
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Event), events + 16);
    for (int i = 0; i < 4; ++i) {
        WorkerContext* w = state()->workers[i];
        EXPECT_EQ(w->index, i);
        // The state's array holds the same event objects as the workers, not further ones, so they
        // are counted once.
        EXPECT_EQ(state()->doneEvents[i], w->doneEvent);
        EXPECT_TRUE(w->startMailbox && w->threadEventA && w->threadEventB);
    }
    EXPECT_EQ(engResetWorkers(state(), 1), 0u);  // a reset keeps the events
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Event), events + 16);
    for (int i = 0; i < 4; ++i) EXPECT_NE(state()->workers[i]->rowStore, nullptr);  // made through corvel
    destroy();
    EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Event), events);
}

}  // namespace

namespace {

Status faultingOperation(EngineInstance*, int32_t code)
{
    // Faults travel as C++ exceptions, which must not unwind into the host's code. The guard
    // around an operation catches them.
    throw FloatingPointFault(static_cast<uint32_t>(code));
}

Table* failingAllocation(EngineInstance*) { throw std::bad_alloc(); }

TEST_F(EngineTest, FaultsNeverCrossIntoTheHost)
{
    ASSERT_NE(create(), nullptr);
    // The guard's result follows the operation's return type: a status becomes the exception
    // message's status, and a pointer becomes null. Each caught fault also writes one error line,
    // so the two calls leave two.
    EXPECT_EQ(engGuard<faultingOperation>(instance, static_cast<int32_t>(EXCEPTION_FLT_OVERFLOW)), msgStatus(VARNIX_EXCEPTION));
    EXPECT_EQ(engGuard<failingAllocation>(instance), nullptr);
    const auto lines = parentLines();
    ASSERT_EQ(lines.size(), 2u);
    for (const auto& line : lines) {
        EXPECT_EQ(line.status, msgStatus(VARNIX_EXCEPTION));
        EXPECT_EQ(line.severity, SEV_ERROR);
    }
}

}  // namespace
