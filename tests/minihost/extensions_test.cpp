// Loading the sibling extensions by name: the exact comparison over the given length,
// the extension header of every object, both ways of releasing one, and the hook
// that makes a load fail.
#include <cstring>
#include <string>

#include "host/keyed_store.h"
#include "host/optimizer.h"
#include "host/table_service.h"
#include "host/timer.h"
#include "tests/minihost/host_services.h"

namespace {

using hosttest::K;
using hosttest::loadSibling;
using Extensions = hosttest::HostServices;

// The word at a byte offset of an object.
void* slotAt(void* object, size_t offset)
{
    void* word;
    // The offset counts bytes, not slots, so with 8-byte pointers 0x10 is slot 2. Copying the
    // bytes reads the word without naming a member or dereferencing a cast pointer.
    std::memcpy(&word, static_cast<uint8_t*>(object) + offset, sizeof word);
    return word;
}

// Picks which operation the test looks for beyond the common header; NO_CREATOR demands that the
// creator is null.
enum Offer { CREATOR, NO_CREATOR, CLOCK, KEYED_CREATOR, OPTIMIZER_CREATOR };

// Loads each sibling twice, once for each way of releasing it, and measures both by the number of
// live pools.
TEST_F(Extensions, EachSiblingHasTheHeaderAndItsOperation)
{
    const struct {
        std::u16string name;
        Offer offer;
    } siblings[] = {{u"corvel", CREATOR},
                    {u"quellant", CREATOR},
                    {u"drissel", NO_CREATOR},
                    {u"lumetra", CLOCK},
                    {u"pemmox", KEYED_CREATOR},
                    {u"ostrand", OPTIMIZER_CREATOR}};
    for (const auto& s : siblings) {
        for (int releaseBy = 0; releaseBy < 2; ++releaseBy) {
            // Taken before the load, so the later checks compare against this count and pools that
            // already exist do not matter.
            const int64_t pools = mh::liveObjects(mh::ObjectKind::Pool);
            ExtensionHeader* object = loadSibling(s.name);
            ASSERT_NE(object, nullptr);
            EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools + 1);  // the object's own pool
            uint64_t a = 0, b = 0, c = 0;
            EXPECT_EQ(object->getVersion(object, &a, &b, &c), 0u);
            // Folds the three parts into one number: 1, 0, 0 gives 1 * 100 + 0 * 10 + 0 = 100. The
            // next call reuses the variables, so only its status is checked.
            EXPECT_EQ(a * 100 + b * 10 + c, 100u);
            EXPECT_EQ(object->getSecondVersion(object, &a, &b, &c), 0u);
            EXPECT_NE(slotAt(object, 0x10), nullptr);  // release, slot 2
            EXPECT_NE(object->destroy, nullptr);
            switch (s.offer) {
                case CREATOR: EXPECT_NE(object->creator, nullptr); break;
                case NO_CREATOR: EXPECT_EQ(object->creator, nullptr); break;
                case CLOCK: EXPECT_NE(reinterpret_cast<TimerOps*>(object)->readClock, nullptr); break;
                case KEYED_CREATOR:
                    EXPECT_NE(reinterpret_cast<KeyedStoreServiceOps*>(object)->createKeyedStore, nullptr);
                    break;
                case OPTIMIZER_CREATOR:
                    EXPECT_NE(reinterpret_cast<OptimizerLibraryOps*>(object)->createOptimizer, nullptr);
                    break;
            }
            // The pool member is not read for the keyed store service, although its load too must
            // have raised the pool count by one.
            if (s.offer != KEYED_CREATOR) {
                Pool* pool = object->pool;
                ASSERT_NE(pool, nullptr);
                // The block is not given back separately: releasing the object must bring the pool
                // count down even with an allocation outstanding.
                EXPECT_NE(pool->allocate(pool, 64, 0), nullptr);
            }
            if (releaseBy == 0) {
                // Calls release through the raw word, which ties the function to that byte offset
                // whatever the header declares.
                auto release = reinterpret_cast<Status (*)(void*)>(slotAt(object, 0x10));
                EXPECT_EQ(release(object), 0u);
            } else {
                EXPECT_EQ(object->destroy(object), 0u);
            }
            EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Pool), pools);
        }
    }
}

TEST_F(Extensions, NamesAreComparedExactlyOverTheGivenLength)
{
    // The length decides, not the terminator: "corvelX" over 6 units loads as "corvel", while
    // "corvel" over 5 is only a prefix and fails. "quellant" over 9 takes in the terminating zero
    // and fails too.
    const struct {
        const char16_t* text;
        int64_t length;
        bool loads;
    } cases[] = {
        {u"corvelX", 6, true},   {u"corvel", 6, true},     {u"corve", 5, false},  {u"corvel", 5, false},
        {u"Corvel", 6, false},   {u"lumetra", 7, true},    {u"pemmox", 6, true},  {u"quellant", 8, true},
        {u"quellant", 9, false}, {u"drissel", 7, true},    {u"ostrand", 7, true}, {u"corvel", 0, false},
        {nullptr, 6, false},     {u"lumetra!", 8, false},
    };
    for (const auto& c : cases) {
        ExtensionHeader* object = K()->loadExtension(K(), c.text, c.length, nullptr);
        EXPECT_EQ(object != nullptr, c.loads) << (c.text ? mh::narrow(c.text, c.length) : "null") << " " << c.length;
        if (object) object->release(object);
    }
}

TEST_F(Extensions, InjectedLoadFailureOfOneSibling)
{
    // The failure goes by name, so the other sibling still loads; passing false lifts it again.
    mh::failExtensionLoad(u"drissel");
    EXPECT_EQ(loadSibling(u"drissel"), nullptr);
    ExtensionHeader* other = loadSibling(u"corvel");
    EXPECT_NE(other, nullptr);
    other->release(other);
    mh::failExtensionLoad(u"drissel", false);
    ExtensionHeader* again = loadSibling(u"drissel");
    ASSERT_NE(again, nullptr);
    again->destroy(again);
}

TEST_F(Extensions, ObjectsOfOneNameAreIndependent)
{
    ExtensionHeader* first = loadSibling(u"quellant");
    ExtensionHeader* second = loadSibling(u"quellant");
    ASSERT_TRUE(first && second && first != second);
    // The header holds the creator untyped, so it must be cast to the table service's own
    // signature before the call.
    auto create = reinterpret_cast<TableSetCreateFn>(first->creator);
    TableSet* set = create(first, nullptr, nullptr);
    ASSERT_NE(set, nullptr);
    first->release(first);  // the set outlives the service object that made it
    EXPECT_NE(set->ops->createTable, nullptr);
    // Takes the address of the pointer, not the set itself.
    set->ops->destroy(&set);
    second->release(second);
}

}  // namespace
