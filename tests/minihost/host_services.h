// Helpers for the tests of the host's services: the kernel, sibling loading and a
// check that a test leaves no host object alive.
#pragma once
#include <gtest/gtest.h>

#include <array>
#include <string_view>

#include "minihost/minihost.h"

namespace hosttest {

inline KernelOps* K() { return mh::kernel(); }

inline ExtensionHeader* loadSibling(std::u16string_view name)
{
    return K()->loadExtension(K(), name.data(), static_cast<int64_t>(name.size()), nullptr);
}

inline Event* newEvent()
{
    const uint8_t spec[32] = {};
    return K()->createEvent(K(), spec, nullptr, 0);
}

// Waits on events through the calling thread's task.
inline uint64_t waitFor(std::initializer_list<Event*> events, bool waitAll, int32_t ms)
{
    TaskObject* task = K()->currentTask(K());
    void* objects[8] = {};
    int64_t n = 0;
    for (Event* e : events) objects[n++] = e;
    uint64_t index = 99;
    EXPECT_EQ(task->waitForObjects(task, n, objects, &index, waitAll ? 1 : 0, ms), 0u);
    return index;
}

// Every test of these suites must end with as many live host objects as it began with.
class HostServices : public ::testing::Test {
protected:
    using Counts = std::array<int64_t, static_cast<size_t>(mh::ObjectKind::Count)>;

    static Counts live()
    {
        Counts counts{};
        for (size_t k = 0; k < counts.size(); ++k) counts[k] = mh::liveObjects(static_cast<mh::ObjectKind>(k));
        return counts;
    }

    void SetUp() override
    {
        K()->currentTask(K());  // the main thread's task lives on between tests
        before_ = live();
    }

    void TearDown() override
    {
        const Counts after = live();
        for (size_t k = 0; k < after.size(); ++k) EXPECT_EQ(after[k], before_[k]) << "object kind " << k;
    }

private:
    Counts before_{};
};

}  // namespace hosttest
