// The message table and its lookups by number, shared by the catalog's operations.
#pragma once
#include <cstdint>

inline constexpr int64_t MESSAGE_ENTRY_COUNT = 504;

// A run of consecutive message numbers and the table index of its first entry; a
// negative base ends the range table.
struct MessageRange {
    int32_t first;
    int32_t last;
    int32_t base;
};

// The table index of message `number`, or -1 when the catalog has no such message.
int64_t catEntryIndex(int64_t number);

// The valid number after `number`, or 0 after the last one and for numbers outside
// the catalog.
int64_t catNextNumber(int64_t number);

// The columns of entry `index` (0 <= index < MESSAGE_ENTRY_COUNT).
const char16_t* catEntryText(int64_t index);
const char* catEntrySignature(int64_t index);
const char16_t* catEntryName(int64_t index);
