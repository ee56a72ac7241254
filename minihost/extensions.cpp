// The sibling extensions that loadExtension hands out by name. Each object has the
// extension header (release in slot 2, versions, destroy, a pool of its own) and
// the operation its service offers: a creator in slot 10, the timer's clock or the
// optimizer service's creator in slot 14, or the keyed-store service's creator in slot 9.
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "minihost/internal.h"

namespace mh {
namespace {

enum class Sibling { RecordStores, Timer, KeyedStores, Tables, Statistics, Optimizers };

struct SiblingName {
    std::u16string_view name;
    Sibling kind;
};

constexpr SiblingName SIBLINGS[] = {
    {u"corvel", Sibling::RecordStores}, {u"lumetra", Sibling::Timer},    {u"pemmox", Sibling::KeyedStores},
    {u"quellant", Sibling::Tables},     {u"drissel", Sibling::Statistics}, {u"ostrand", Sibling::Optimizers},
};

constexpr uint64_t SIBLING_VERSION[3] = {1, 0, 0};

struct HostSibling {
    union {
        TimerOps header;                  // every sibling but these two (the timer uses the tail)
        KeyedStoreServiceOps keyedStores;  // the keyed-store service: its creator where the others keep the pool
        OptimizerLibraryOps optimizers;    // the optimizer service: its creator in slot 14
    };
    Pool* pool;
};

std::mutex g_failLock;
std::set<std::u16string, std::less<>> g_failing;

bool failing(std::u16string_view name)
{
    std::lock_guard<std::mutex> guard(g_failLock);
    return g_failing.find(name) != g_failing.end();
}

Status siblingVersion(ExtensionHeader*, uint64_t* a, uint64_t* b, uint64_t* c)
{
    if (a) *a = SIBLING_VERSION[0];
    if (b) *b = SIBLING_VERSION[1];
    if (c) *c = SIBLING_VERSION[2];
    return 0;
}

Status siblingDestroy(ExtensionHeader* object)
{
    auto* s = reinterpret_cast<HostSibling*>(object);
    s->pool->release(s->pool);
    delete s;
    noteReleased(ObjectKind::Extension);
    return 0;
}

Status keyedServiceRelease(KeyedStoreServiceOps* service)
{
    return siblingDestroy(reinterpret_cast<ExtensionHeader*>(service));
}

// The head every sibling but the keyed-store service carries.
void fillHeader(ExtensionHeader& h, Pool* pool)
{
    h.release = siblingDestroy;
    h.getVersion = siblingVersion;
    h.getSecondVersion = siblingVersion;
    h.destroy = siblingDestroy;
    h.pool = pool;
}

HostSibling* makeSibling(Sibling kind)
{
    Pool* pool = createPool(0, nullptr);
    if (!pool) return nullptr;
    auto* s = new (std::nothrow) HostSibling;
    if (!s) {
        pool->release(pool);
        return nullptr;
    }
    s->pool = pool;
    if (kind == Sibling::KeyedStores) {
        s->keyedStores = KeyedStoreServiceOps{};
        s->keyedStores.release = keyedServiceRelease;
        s->keyedStores.getVersion = siblingVersion;
        s->keyedStores.getSecondVersion = siblingVersion;
        s->keyedStores.destroy = siblingDestroy;
        s->keyedStores.createKeyedStore = keyedStoreCreate;
    } else if (kind == Sibling::Optimizers) {
        s->optimizers = OptimizerLibraryOps{};
        fillHeader(s->optimizers.header, pool);
        s->optimizers.createOptimizer = optimizerCreate;
    } else {
        s->header = TimerOps{};
        ExtensionHeader& h = s->header.header;
        fillHeader(h, pool);
        if (kind == Sibling::RecordStores) h.creator = reinterpret_cast<void*>(&recordStoreCreate);
        if (kind == Sibling::Tables) h.creator = reinterpret_cast<void*>(&tableSetCreate);
        if (kind == Sibling::Timer) s->header.readClock = timerReadClock;
    }
    noteCreated(ObjectKind::Extension);
    return s;
}

}  // namespace

void failExtensionLoad(const std::u16string& name, bool fail)
{
    std::lock_guard<std::mutex> guard(g_failLock);
    if (fail) g_failing.insert(name);
    else g_failing.erase(name);
}

ExtensionHeader* kernelLoadExtension(KernelOps*, const char16_t* name, int64_t length, Journal*)
{
    if (!name || length <= 0) return nullptr;
    const std::u16string_view wanted(name, static_cast<size_t>(length));
    if (failing(wanted)) return nullptr;
    for (const SiblingName& sibling : SIBLINGS) {
        if (sibling.name != wanted) continue;
        HostSibling* s = makeSibling(sibling.kind);
        return s ? reinterpret_cast<ExtensionHeader*>(s) : nullptr;
    }
    return nullptr;
}

}  // namespace mh
