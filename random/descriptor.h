// The generator descriptor: what every random-number method tells the stream code
// about itself (names, sizes, capabilities, limits) and its table of 36 operations.
//
// Every operation but `stateSize` takes the generator's state block first. A slot a
// family does not fill stays null; the stream code calls a slot only under the flag
// that promises it. Conversions named 32 draw one native 32-bit word x; those named
// 53 and 64 draw one 64-bit word x and use m = x >> 11 (53) or x itself (64).
#pragma once
#include <cstdint>

// Capability bits of GeneratorDescriptor::flags.
inline constexpr uint64_t GEN_FLAG_DESCRIBE = 0x1;      // the method note names the description, else the name
inline constexpr uint64_t GEN_FLAG_STATEFUL = 0x2;      // the family keeps a state
inline constexpr uint64_t GEN_FLAG_LOAD_BYTES = 0x4;    // setStateFromBytes loads bytes
inline constexpr uint64_t GEN_FLAG_SEED32 = 0x8;        // takes a seed (32-bit families)
inline constexpr uint64_t GEN_FLAG_SEED64 = 0x10;       // takes a seed (64-bit families)
inline constexpr uint64_t GEN_FLAG_KEY32 = 0x20;        // takes a stream key through setKey32
inline constexpr uint64_t GEN_FLAG_KEY64 = 0x40;        // takes a stream key through setKey64
inline constexpr uint64_t GEN_FLAG_COUNTER32 = 0x80;    // separate 32-bit substream counter
inline constexpr uint64_t GEN_FLAG_COUNTER64 = 0x100;   // separate 64-bit substream counter
inline constexpr uint64_t GEN_FLAG_POSITION32 = 0x200;  // setPosition32 works
inline constexpr uint64_t GEN_FLAG_POSITION64 = 0x400;  // setPosition64 works
inline constexpr uint64_t GEN_FLAG_OUTPUT32 = 0x800;    // native 32-bit output
inline constexpr uint64_t GEN_FLAG_OUTPUT64 = 0x1000;   // native 64-bit output
inline constexpr uint64_t GEN_FLAG_BIT13 = 0x2000;      // the hardware method and the 32-bit twisters

inline constexpr uint64_t GEN_FLAGS_SEEDED = GEN_FLAG_SEED32 | GEN_FLAG_SEED64;
inline constexpr uint64_t GEN_FLAGS_KEYED = GEN_FLAG_KEY32 | GEN_FLAG_KEY64;
inline constexpr uint64_t GEN_FLAGS_COUNTED = GEN_FLAG_COUNTER32 | GEN_FLAG_COUNTER64;

// Bits of the mode argument of setStateFromBytes.
inline constexpr uint64_t GEN_LOAD_NO_PADDING = 0x1;
inline constexpr uint64_t GEN_LOAD_REPEAT = 0x2;

// The 36 operations, in slot order (slot 1 first).
struct GeneratorOps {
    uint64_t (*stateSize)();                                     // 1: bytes of the state block
    void (*dumpState32)(void* state, int32_t count);             // 2
    void (*dumpState64)(void* state, int32_t count);             // 3
    int32_t (*setStateFromBytes)(void* state, const void* bytes, int32_t length, uint64_t mode);  // 4
    int32_t (*seed32)(void* state, uint32_t seed);               // 5: 0 asks for the automatic seed
    int32_t (*seed64)(void* state, uint64_t seed);               // 6
    int32_t (*seedFromDouble)(void* state, double seed);         // 7
    int32_t (*setKey32)(void* state, uint32_t key);              // 8
    int32_t (*setKey64)(void* state, uint64_t key);              // 9
    int32_t (*stir)(void* state, double value);                  // 10
    int32_t (*setCounter32)(void* state, uint32_t counter);      // 11
    int32_t (*setCounter64)(void* state, uint64_t counter);      // 12
    int32_t (*setPosition32)(void* state, uint32_t position);    // 13
    int32_t (*setPosition64)(void* state, uint64_t position);    // 14
    uint32_t (*nextU32)(void* state);                            // 15
    uint64_t (*nextU64)(void* state);                            // 16
    double (*uniform)(void* state);                              // 17: strictly inside (0, 1)
    double (*uniformAlternate)(void* state);                     // 18
    double (*uniformNative)(void* state);                        // 19
    void* reserved20;                                            // 20: never filled
    double (*uniform32Reject)(void* state);                      // 21: x 2^-32, 0 rejected
    double (*uniform32Half)(void* state);                        // 22: (x + 0.5) 2^-32
    double (*uniform32Plus1)(void* state);                       // 23: (x + 1) 2^-32
    double (*uniform32Plain)(void* state);                       // 24: x 2^-32
    double (*uniform32Even)(void* state);                        // 25: (x + (x & 1)) 2^-32
    double (*uniform53Reject)(void* state);                      // 26: m 2^-53, m = 0 rejected
    double (*uniform53Odd)(void* state);                         // 27: (m | 1) 2^-53
    double (*uniform53Plus1)(void* state);                       // 28: (m + 1) 2^-53
    double (*uniform53Plain)(void* state);                       // 29: m 2^-53
    double (*uniform53Even)(void* state);                        // 30: (m + (m & 1)) 2^-53
    double (*uniform64Reject)(void* state);                      // 31
    double (*uniform64Odd)(void* state);                         // 32
    double (*uniform64Plus1)(void* state);                       // 33
    double (*uniform64Plain)(void* state);                       // 34
    double (*uniform64Raw)(void* state);                         // 35
    double (*uniformFull)(void* state);                          // 36
};
static_assert(sizeof(GeneratorOps) == 36 * sizeof(void*));

inline constexpr int32_t GEN_NAME_CAPACITY = 16;
inline constexpr int32_t GEN_DESCRIPTION_CAPACITY = 64;

struct GeneratorDescriptor {
    int32_t nameCapacity;          // always GEN_NAME_CAPACITY
    int32_t descriptionCapacity;   // always GEN_DESCRIPTION_CAPACITY
    char name[GEN_NAME_CAPACITY];  // method name, NUL-terminated
    char description[GEN_DESCRIPTION_CAPACITY];
    // The name in UTF-16; the method choice also uses it as its work buffer.
    char16_t wideName[GEN_NAME_CAPACITY];
    uint64_t stateWordBytes;  // bytes of the word array; 0 only for a method without state
    int32_t stateBits;        // 8 * stateWordBytes
    int32_t outputBits;       // 64, 32, 31 or 0; above 32 the 64-bit operations are used
    uint64_t flags;
    uint64_t maxSeed;         // 0 for a method that takes no seed
    uint64_t maxKey;          // 0 for a family without key
    GeneratorOps ops;
};

// What one installer writes besides its slots.
struct GeneratorIdentity {
    const char* name;
    const char* description;  // empty: the installation note carries the name
    uint64_t flags;
    uint64_t stateWordBytes;
    int32_t outputBits;
    uint64_t maxSeed;
    uint64_t maxKey;
};

// The common part of every installer: clears the whole descriptor, sets the
// capacities, flags, names (cut to 15 characters or units, NUL behind) and the
// description (cut to 63), issues the installation note (RNG message 81 at RNG
// severity 1) and sets the sizes and limits. The caller fills the slots after it.
void rngInstallIdentity(GeneratorDescriptor* descriptor, const GeneratorIdentity& identity);

// Prints `count` (at most `total`) elements of a word array as lines of four
// "element: value" pairs on the kernel's default journal, then, when fewer than
// `total` were printed, a line saying the rest was omitted. Without a default
// journal nothing is printed.
void rngDumpWords32(const uint32_t* words, int64_t total, int32_t count);
void rngDumpWords64(const uint64_t* words, int64_t total, int32_t count);
