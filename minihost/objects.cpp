/*
 * Keeps a count of live objects per kind, and countdown triggers that signal a failure at the nth
 * allocation or the nth creation of one kind. The fail functions arm a trigger, each
 * injected-failure query uses up one count, and the pending functions read what is left without
 * using it. The state is global and atomic.
 */
#include <array>
#include <atomic>

#include "minihost/internal.h"

namespace mh {
namespace {
constexpr size_t KIND_COUNT = static_cast<size_t>(ObjectKind::Count);
std::array<std::atomic<int64_t>, KIND_COUNT> g_live{};
std::array<std::atomic<int64_t>, KIND_COUNT> g_failCreation{};
std::atomic<int64_t> g_failAllocation{0};

// Counts down an armed trigger; true exactly when it reaches zero.
bool countDown(std::atomic<int64_t>& trigger)
{
    int64_t seen = trigger.load();
    while (seen > 0) {
        // A failed exchange reloads seen, so the loop retries with the current count. Armed with
        // 2, successive calls give false, true, then false.
        if (trigger.compare_exchange_weak(seen, seen - 1)) return seen == 1;
    }
    return false;
}
}  // namespace

int64_t liveObjects(ObjectKind kind) { return g_live[static_cast<size_t>(kind)].load(); }
void noteCreated(ObjectKind kind) { ++g_live[static_cast<size_t>(kind)]; }
void noteReleased(ObjectKind kind) { --g_live[static_cast<size_t>(kind)]; }

void failNthAllocation(int64_t n) { g_failAllocation = n; }
void failNthCreation(ObjectKind kind, int64_t n) { g_failCreation[static_cast<size_t>(kind)] = n; }
void failNthPoolCreation(int64_t n) { failNthCreation(ObjectKind::Pool, n); }
int64_t pendingAllocationFailure() { return g_failAllocation.load(); }
int64_t pendingCreationFailure(ObjectKind kind) { return g_failCreation[static_cast<size_t>(kind)].load(); }
bool injectedAllocationFailure() { return countDown(g_failAllocation); }
bool injectedCreationFailure(ObjectKind kind) { return countDown(g_failCreation[static_cast<size_t>(kind)]); }

}  // namespace mh
