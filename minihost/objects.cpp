#include <array>
#include <atomic>

#include "minihost/minihost.h"
#include "minihost/internal.h"

namespace mh {
namespace {
std::array<std::atomic<int64_t>, static_cast<size_t>(ObjectKind::Count)> g_live{};
std::atomic<int64_t> g_failAllocation{0};
std::atomic<int64_t> g_failPool{0};

// Counts down an armed trigger; true exactly when it reaches zero.
bool countDown(std::atomic<int64_t>& trigger)
{
    int64_t seen = trigger.load();
    while (seen > 0) {
        if (trigger.compare_exchange_weak(seen, seen - 1)) return seen == 1;
    }
    return false;
}
}  // namespace

int64_t liveObjects(ObjectKind kind) { return g_live[static_cast<size_t>(kind)].load(); }
void noteCreated(ObjectKind kind) { ++g_live[static_cast<size_t>(kind)]; }
void noteReleased(ObjectKind kind) { --g_live[static_cast<size_t>(kind)]; }

void failNthAllocation(int64_t n) { g_failAllocation = n; }
void failNthPoolCreation(int64_t n) { g_failPool = n; }
bool injectedAllocationFailure() { return countDown(g_failAllocation); }
bool injectedPoolFailure() { return countDown(g_failPool); }

}  // namespace mh
