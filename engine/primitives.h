// Text, buffer and atomic primitives used across the engine in place of the
// platform's string and memory functions. None allocates, reports or calls the host.
// Copy routines take the source first and the destination second.
#pragma once
#include <cstdint>

// Lengths; 0 for a null pointer.
uint64_t engTextLength(const char* text);
uint64_t engWideTextLength(const char16_t* text);

// Copies with the terminator; a null destination does nothing, a null source stores
// an empty text. Internal use only: the caller guarantees the room.
void engCopyText(const char* source, char* destination);
void engCopyWideText(const char16_t* source, char16_t* destination);

void engUpperCaseAscii(char* bytes, uint64_t n);
void engLowerCaseAscii(char* bytes, uint64_t n);

int engAllBytesEqual(uint8_t key, const void* bytes, uint64_t n);
int engAllUnitsEqual(char16_t key, const char16_t* units, uint64_t n);
void engFillBytes(void* bytes, uint8_t value, uint64_t n);
void engFillWide(char16_t* units, char16_t value, uint64_t n);

// Unsigned comparisons: -1, 0 or 1.
int engCompareBytes(const void* a, const void* b, uint64_t n);
int engCompareWide(const char16_t* a, const char16_t* b, uint64_t n);

void engCopyBytes(const void* source, void* destination, uint64_t n);  // regions must not overlap
void engMoveBytes(const void* source, void* destination, uint64_t n);  // regions may overlap

// Positions, or -1 for none (also for n = 0 and a null pointer).
int64_t engFindByte(const void* bytes, uint64_t n, uint8_t value);
int64_t engFindOtherByte(const void* bytes, uint64_t n, uint8_t value);
int64_t engFindOtherWide(const char16_t* units, uint64_t n, char16_t key);

// Sequentially consistent read-modify-write operations on aligned 64-bit words.
int engCompareAndSwap(uint64_t* word, uint64_t expected, uint64_t desired);
uint64_t engAtomicAdd(uint64_t* word, uint64_t n);
void engAtomicAnd(uint64_t* word, uint64_t mask);
void engAtomicOr(uint64_t* word, uint64_t mask);
uint64_t engAtomicLoad(const uint64_t* word);
// Stores unconditionally by retrying the compare-and-swap.
void engAtomicStore(uint64_t* word, uint64_t value);

// Lock-bit list of caller-owned nodes: the head word holds the first node's address,
// bit 0 is set only while a removal is in progress; each node's link word lies at
// linkOffset bytes into the node.
void* engListPush(uint64_t* head, void* node, uint64_t linkOffset);
void* engListPop(uint64_t* head, uint64_t linkOffset);
