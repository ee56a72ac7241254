// Work run on a thread of a small stack, as a host whose threads have less than the usual
// megabytes gives them: the row kernel must keep its block columns off the stack.
#pragma once
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstddef>
#include <functional>

namespace liktest {

// Bytes of the stack of such a thread: a few times what a pass's sums and plan take.
inline constexpr size_t kSmallStackBytes = 64 * 1024;

// Runs work on a new thread of kSmallStackBytes of stack and waits for it.
inline void onSmallStack(const std::function<void()>& work)
{
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attributes, kSmallStackBytes), 0);
    pthread_t thread;
    const auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    const int made = pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work));
    pthread_attr_destroy(&attributes);
    ASSERT_EQ(made, 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
}

}  // namespace liktest
