/*
 * Supplies the engine's low-level text, byte and atomic helpers, and an intrusive linked list
 * shared between threads. The text and byte routines keep no state and take their lengths from the
 * caller or from a terminating zero. The atomic helpers work on 64-bit words with sequentially
 * consistent order. The list is built on them: its head word holds the first node's address plus a
 * lock bit, and each node carries its own link, so neither push nor pop allocates.
 */
#include "engine/primitives.h"

#include <cstring>

// The terminator is not counted, so a copy needs one unit more than the result.
uint64_t engTextLength(const char* text)
{
    if (!text) return 0;
    uint64_t n = 0;
    while (text[n]) ++n;
    return n;
}

uint64_t engWideTextLength(const char16_t* text)
{
    if (!text) return 0;
    uint64_t n = 0;
    while (text[n]) ++n;
    return n;
}

void engCopyText(const char* source, char* destination)
{
    if (!destination) return;
    if (!source) {
        destination[0] = 0;
        return;
    }
    uint64_t i = 0;
    // The condition tests the byte just copied, so the terminator is written before the loop ends;
    // the destination needs room for the length plus one.
    do {
        destination[i] = source[i];
    } while (source[i++]);
}

void engCopyWideText(const char16_t* source, char16_t* destination)
{
    if (!destination) return;
    if (!source) {
        destination[0] = 0;
        return;
    }
    uint64_t i = 0;
    do {
        destination[i] = source[i];
    } while (source[i++]);
}

void engUpperCaseAscii(char* bytes, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        // ASCII cases lie 32 apart ('a' is 97, 'A' is 65); bytes outside a to z, including those
        // above 127, stay as they are, whatever the locale.
        if (c >= 'a' && c <= 'z') bytes[i] = static_cast<char>(c - 32);
    }
}

void engLowerCaseAscii(char* bytes, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 'A' && c <= 'Z') bytes[i] = static_cast<char>(c + 32);
    }
}

int engAllBytesEqual(uint8_t key, const void* bytes, uint64_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // An empty range counts as all equal and gives 1.
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != key) return 0;
    return 1;
}

int engAllUnitsEqual(char16_t key, const char16_t* units, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        if (units[i] != key) return 0;
    return 1;
}

void engFillBytes(void* bytes, uint8_t value, uint64_t n)
{
    // The test lets a null pointer come with a zero length, which memset itself does not permit.
    if (n) std::memset(bytes, value, n);
}

void engFillWide(char16_t* units, char16_t value, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i) units[i] = value;
}

int engCompareBytes(const void* a, const void* b, uint64_t n)
{
    const uint8_t* p = static_cast<const uint8_t*>(a);
    const uint8_t* q = static_cast<const uint8_t*>(b);
    // Bytes compare unsigned, so 0x80 sorts after 0x7F; the first difference decides.
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != q[i]) return p[i] < q[i] ? -1 : 1;
    return 0;
}

int engCompareWide(const char16_t* a, const char16_t* b, uint64_t n)
{
    for (uint64_t i = 0; i < n; ++i)
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    return 0;
}

void engCopyBytes(const void* source, void* destination, uint64_t n)
{
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(destination);
    // Regions that do not overlap take the block copy whatever their size (the rows of
    // every pass come through here); overlapping ones are copied forward byte by byte.
    const uintptr_t gap = s > d ? uintptr_t(s - d) : uintptr_t(d - s);
    if (gap >= n) {
        if (n > 0) std::memcpy(d, s, n);
        return;
    }
    // With the destination one byte above the source, "abcd" and n = 3 become "aaaa", since each
    // byte read was just written. Callers that need the source's old content under such an overlap
    // use engMoveBytes.
    for (uint64_t i = 0; i < n; ++i) d[i] = s[i];
}

void engMoveBytes(const void* source, void* destination, uint64_t n)
{
    const uint8_t* s = static_cast<const uint8_t*>(source);
    uint8_t* d = static_cast<uint8_t*>(destination);
    if (s < d && d < s + n) {
        // The destination starts inside the source: copy the tail first.
        for (uint64_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
        return;
    }
    // A destination below the source is served by the forward copy, which reads each byte before
    // overwriting it.
    engCopyBytes(source, destination, n);
}

int64_t engFindByte(const void* bytes, uint64_t n, uint8_t value)
{
    if (!bytes) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] == value) return static_cast<int64_t>(i);
    return -1;
}

int64_t engFindOtherByte(const void* bytes, uint64_t n, uint8_t value)
{
    if (!bytes) return -1;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    for (uint64_t i = 0; i < n; ++i)
        if (p[i] != value) return static_cast<int64_t>(i);
    return -1;
}

int64_t engFindOtherWide(const char16_t* units, uint64_t n, char16_t key)
{
    if (!units) return -1;
    for (uint64_t i = 0; i < n; ++i)
        if (units[i] != key) return static_cast<int64_t>(i);
    return -1;
}

int engCompareAndSwap(uint64_t* word, uint64_t expected, uint64_t desired)
{
    // A failed exchange writes the value it saw into the local parameter only, so the caller must
    // load the word again before retrying.
    return __atomic_compare_exchange_n(word, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST) ? 1 : 0;
}

uint64_t engAtomicAdd(uint64_t* word, uint64_t n)
{
    // Gives the value after the addition: 5 plus 3 returns 8.
    return __atomic_add_fetch(word, n, __ATOMIC_SEQ_CST);
}

void engAtomicAnd(uint64_t* word, uint64_t mask)
{
    __atomic_and_fetch(word, mask, __ATOMIC_SEQ_CST);
}

void engAtomicOr(uint64_t* word, uint64_t mask)
{
    __atomic_or_fetch(word, mask, __ATOMIC_SEQ_CST);
}

uint64_t engAtomicLoad(const uint64_t* word)
{
    return __atomic_load_n(word, __ATOMIC_SEQ_CST);
}

void engAtomicStore(uint64_t* word, uint64_t value)
{
    uint64_t seen = engAtomicLoad(word);
    // Each failed exchange refreshes `seen`, so the next try compares against the current value.
    while (!__atomic_compare_exchange_n(word, &seen, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) {
    }
}

namespace {
// The lock shares the head word with an address, so nodes must lie at even addresses to leave bit
// 0 free.
constexpr uint64_t kListLock = 1;

uint64_t* linkWord(void* node, uint64_t linkOffset)
{
    return reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(node) + linkOffset);
}
}  // namespace

// Gives the node that was first before, null for a list that was empty.
void* engListPush(uint64_t* head, void* node, uint64_t linkOffset)
{
    const uint64_t nodeWord = reinterpret_cast<uint64_t>(node);
    for (;;) {
        // A locked head never matches the unlocked value, so a push waits out a removal.
        uint64_t first = engAtomicLoad(head) & ~kListLock;
        // The link must be in place before the exchange makes the node reachable; that exchange
        // also publishes this relaxed store.
        __atomic_store_n(linkWord(node, linkOffset), first, __ATOMIC_RELAXED);
        if (engCompareAndSwap(head, first, nodeWord)) return reinterpret_cast<void*>(first);
    }
}

void* engListPop(uint64_t* head, uint64_t linkOffset)
{
    for (;;) {
        uint64_t first = engAtomicLoad(head) & ~kListLock;
        if (first == 0) return nullptr;
        // A head of 0x1000 becomes 0x1001 here. Other threads then expect 0x1000, fail their
        // exchange and loop until the lock is released.
        if (!engCompareAndSwap(head, first, first | kListLock)) continue;
        // Holding the lock: the node cannot be taken by anyone else, so its link is stable.
        void* node = reinterpret_cast<void*>(first);
        uint64_t next = __atomic_load_n(linkWord(node, linkOffset), __ATOMIC_RELAXED);
        // A plain store is enough, because no push or pop can change the head while the lock bit
        // is set.
        __atomic_store_n(head, next, __ATOMIC_SEQ_CST);  // new head, lock released
        return node;
    }
}
