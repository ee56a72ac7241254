// The host's data source as the engine reads it: its table of operations and the
// records of its variables, designs and effects. Layouts are the host's; the fields
// the engine reads or writes sit at fixed offsets (pinned below), the rest is the
// host's own or reserved padding.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

struct DataSource;
struct DesignInfo;
struct VariableInfo;
struct EffectTable;
struct EffectNode;
struct ClassVariableList;
struct ClassVariableEntry;

// ---------------------------------------------------------------------------
// Codes.

enum VariableRole : int32_t {
    ROLE_RESPONSE = 2,  // with the response index 0, 1, ...
    ROLE_TRIALS = 3,
    ROLE_WEIGHT = 5,
    ROLE_FREQUENCY = 6,
};

enum DataSourceQuery : int32_t {
    DS_QUERY_OBSERVATION_COUNT = 6,  // 64-bit count of observations read
    DS_QUERY_MAX_SEVERITY = 27,      // 32-bit highest severity the data source issued
};

inline constexpr int32_t DESIGN_OPTION_ROW = 16;  // bind the model's design-row pointer; a null value withdraws it

// Value types of a variable (`VariableInfo::valueType`, `ClassVariableEntry::kind`).
enum VariableValueType : int32_t {
    VALUE_NUMERIC = 1,
    VALUE_CHARACTER = 2,
};

// Order codes of a classification variable's levels. The levels are always the
// distinct formatted values in ascending order; the code says which of two levels
// is the event when no event level is named.
enum LevelOrder : int32_t {
    LEVEL_ORDER_ASCENDING = 0,     // the second of two levels is the event
    LEVEL_ORDER_FIRST_EVENT = -2,  // the first of two levels is the event
    LEVEL_ORDER_REFERENCE = -3,    // the level that is not the reference is the event
};

// Bits of `DesignInfo::observationStatus` for the current observation; 0 is usable.
inline constexpr uint32_t OBS_MISSING_RESPONSE = 0x04;   // a response of the design is missing
inline constexpr uint32_t OBS_BAD_WEIGHT = 0x08;         // the weight is missing or negative
inline constexpr uint32_t OBS_BAD_FREQUENCY = 0x10;      // the frequency is missing or below 1
inline constexpr uint32_t OBS_MISSING_EFFECT = 0x20;     // a variable of an effect is missing
inline constexpr uint32_t OBS_MISSING_TRIALS = 0x80;     // the trials value is missing
inline constexpr uint32_t OBS_MISSING_OFFSET = 0x200;    // the offset value is missing

inline constexpr uint32_t DESIGN_NO_INTERCEPT = 0x40;  // `DesignInfo::designFlags`

// Kinds of an effect (`EffectNode::kind`).
enum EffectKind : int32_t {
    EFFECT_CONTINUOUS = 1,  // one column: the product of continuous variables
    EFFECT_CLASS = 2,       // one column per combination of the classification levels
    EFFECT_MIXED = 3,       // a classification effect whose active column holds a continuous product
    EFFECT_INTERCEPT = 6,   // one column of ones
};

// Kinds of an entry of a design's list of variables (`DesignVariable::kind`).
enum DesignVariableKind : uint32_t {
    DESIGN_VARIABLE_RESPONSE = 1,
    DESIGN_VARIABLE_EFFECT = 2,
};

// ---------------------------------------------------------------------------
// Variables.

// Statistics of a numeric variable over the observations read (missing values left
// out): smallest and largest value (missing when there is none), total and count.
struct VariableSummary {
    double minimum;      // 0x00
    double maximum;      // 0x08
    double sumSquares;   // 0x10
    uint8_t reserved18[0x10];
    double total;        // 0x28
    uint8_t reserved30[0x30];
    double count;        // 0x60
};
static_assert(offsetof(VariableSummary, minimum) == 0x00);
static_assert(offsetof(VariableSummary, maximum) == 0x08);
static_assert(offsetof(VariableSummary, total) == 0x28);
static_assert(offsetof(VariableSummary, count) == 0x60);

// The levels of a classification variable. Texts and values are stored in level
// order, so both position arrays are the identity.
struct LevelTable {
    int32_t levelCount;          // 0x00
    int32_t reserved4;
    const char* formattedValues; // 0x08: levelCount texts of `formattedWidth` bytes, blank-padded
    const void* storedValues;    // 0x10: levelCount values of `storedWidth` bytes (doubles or blank-padded text)
    const int32_t* profileOrder; // 0x18: by row of the response profile, the level shown there
    const int32_t* levelPosition;// 0x20: by level index, its position in the two value arrays
    const int32_t* frequencies;  // 0x28: by level index, the observations (times their frequency) at that level
};
static_assert(offsetof(LevelTable, levelCount) == 0x00);
static_assert(offsetof(LevelTable, formattedValues) == 0x08);
static_assert(offsetof(LevelTable, storedValues) == 0x10);
static_assert(offsetof(LevelTable, profileOrder) == 0x18);
static_assert(offsetof(LevelTable, levelPosition) == 0x20);
static_assert(offsetof(LevelTable, frequencies) == 0x28);

inline constexpr size_t VARIABLE_NAME_CAPACITY = 0x378 - 0x66;  // bytes of the inline name, NUL included

struct VariableInfo {
    int32_t kindWord;             // 0x00: 0 for a variable of the data
    int32_t reserved4;
    int32_t orderCode;            // 0x08: `LevelOrder`
    int32_t reservedC;
    int32_t reserved10;
    int32_t valueType;            // 0x14: `VariableValueType`
    int32_t variableIndex;        // 0x18: the data source's number of the variable
    int32_t reserved1C;
    int32_t formattedWidth;       // 0x20: bytes of a formatted level text
    int32_t storedWidth;          // 0x24: bytes of a stored level value (8 for a numeric variable)
    uint8_t reserved28[0x0C];
    int32_t nameLength;           // 0x34: bytes of `name`
    uint8_t reserved38[0x14];
    int32_t referenceLevelIndex;  // 0x4C: −1 when none was given
    int32_t eventLevelIndex;      // 0x50: −1 when none was given
    uint8_t reserved54[0x10];
    uint8_t levelized;            // 0x64: nonzero for a classification variable
    uint8_t reserved65;
    char name[VARIABLE_NAME_CAPACITY];  // 0x66: UTF-8, NUL-terminated after nameLength bytes
    VariableSummary* summary;     // 0x378: null for a character variable
    union {                       // 0x380: null until levelized
        const int32_t* levelCount;  // the first word of the level table
        const LevelTable* levelTable;
    };
    double value;                 // 0x388: the current observation's value
    int32_t levelIndex;           // 0x390: the current level, −1 when missing or not levelized
    int32_t reserved394;
};
static_assert(offsetof(VariableInfo, kindWord) == 0x00);
static_assert(offsetof(VariableInfo, orderCode) == 0x08);
static_assert(offsetof(VariableInfo, valueType) == 0x14);
static_assert(offsetof(VariableInfo, variableIndex) == 0x18);
static_assert(offsetof(VariableInfo, formattedWidth) == 0x20);
static_assert(offsetof(VariableInfo, storedWidth) == 0x24);
static_assert(offsetof(VariableInfo, nameLength) == 0x34);
static_assert(offsetof(VariableInfo, referenceLevelIndex) == 0x4C);
static_assert(offsetof(VariableInfo, eventLevelIndex) == 0x50);
static_assert(offsetof(VariableInfo, levelized) == 0x64);
static_assert(offsetof(VariableInfo, name) == 0x66);
static_assert(offsetof(VariableInfo, summary) == 0x378);
static_assert(offsetof(VariableInfo, levelCount) == 0x380);
static_assert(offsetof(VariableInfo, levelTable) == 0x380);
static_assert(offsetof(VariableInfo, value) == 0x388);
static_assert(offsetof(VariableInfo, levelIndex) == 0x390);

// One entry per variable of the data source, shared by every design that uses the
// variable, so that the same variable is the same entry pointer in every design.
struct ClassVariableEntry {
    uint32_t kind;            // 0x00: `VariableValueType`
    uint32_t reserved4;
    uint8_t reserved8[0x10];
    const char16_t* name;     // 0x18: UTF-16 name (zero-terminated, but read by length)
    int64_t nameLength;       // 0x20: units
    uint8_t reserved28[0x48];
    VariableInfo* variable;   // 0x70
    uint8_t reserved78[0x20];
    void* engineSlot;         // 0x98: left to the engine (the table column of the variable)
};
static_assert(offsetof(ClassVariableEntry, kind) == 0x00);
static_assert(offsetof(ClassVariableEntry, name) == 0x18);
static_assert(offsetof(ClassVariableEntry, nameLength) == 0x20);
static_assert(offsetof(ClassVariableEntry, variable) == 0x70);
static_assert(offsetof(ClassVariableEntry, engineSlot) == 0x98);

// ---------------------------------------------------------------------------
// Designs and effects.

// The classification variables of a design, in the order their effects name them.
// The array at 0xC8 holds entries (each leads to its `VariableInfo` at 0x70).
using ClassEntryLookup = ClassVariableEntry* (*)(ClassVariableList* list, ClassVariableEntry* other, int32_t one);

struct ClassVariableList {
    uint8_t reserved0[0x0C];
    int32_t count;                  // 0x0C
    uint8_t reserved10[0x58];
    ClassEntryLookup lookup;        // 0x68: the entry of this list for the same variable as `other`, or null
    uint8_t reserved70[0x58];
    ClassVariableEntry** entries;   // 0xC8
};
static_assert(offsetof(ClassVariableList, count) == 0x0C);
static_assert(offsetof(ClassVariableList, lookup) == 0x68);
static_assert(offsetof(ClassVariableList, entries) == 0xC8);

// One effect of a design, in design-column order. The first variable list holds the
// continuous variables of the effect, the second its classification variables; the
// index arrays give each entry's place in the design's two entry arrays.
struct EffectNode {
    int32_t nameLength;               // 0x00: units
    int32_t reserved4;
    const char16_t* name;             // 0x08: UTF-16 ("Intercept", "x", "g", "x*g")
    uint8_t reserved10[0x0C];
    int32_t continuousCount;          // 0x1C: entries of the first list
    int32_t classCount;               // 0x20: entries of the second list
    uint8_t reserved24[8];
    int32_t levelCount;               // 0x2C: combinations of the classification levels (1 without)
    int32_t firstColumn;              // 0x30
    int32_t effectColumns;            // 0x34
    uint8_t reserved38[8];
    int32_t currentLevel;             // 0x40: the current observation's level within the effect, −1 when missing
    int32_t reserved44;
    double currentValue;              // 0x48: the value of the active column (1 for a pure classification effect)
    uint8_t reserved50[8];
    const int32_t* continuousIndexes; // 0x58: into `EffectTable::continuousEntries`, or null
    const int32_t* classIndexes;      // 0x60: into `EffectTable::classEntries`, or null
    uint64_t reserved68;
    ClassVariableEntry* const* continuousEntries;  // 0x70: first list
    ClassVariableEntry* const* classEntries;       // 0x78: second list
    int32_t kind;                     // 0x80: `EffectKind`
    int32_t reserved84;
    const int32_t* levelIndexes;      // 0x88: levelCount × classCount: each variable's level at each effect level
    uint64_t reserved90;
    EffectNode* next;                 // 0x98: null after the last effect
};
using DesignEffect = EffectNode;
static_assert(offsetof(EffectNode, nameLength) == 0x00);
static_assert(offsetof(EffectNode, name) == 0x08);
static_assert(offsetof(EffectNode, continuousCount) == 0x1C);
static_assert(offsetof(EffectNode, classCount) == 0x20);
static_assert(offsetof(EffectNode, levelCount) == 0x2C);
static_assert(offsetof(EffectNode, firstColumn) == 0x30);
static_assert(offsetof(EffectNode, effectColumns) == 0x34);
static_assert(offsetof(EffectNode, currentLevel) == 0x40);
static_assert(offsetof(EffectNode, continuousIndexes) == 0x58);
static_assert(offsetof(EffectNode, classIndexes) == 0x60);
static_assert(offsetof(EffectNode, continuousEntries) == 0x70);
static_assert(offsetof(EffectNode, classEntries) == 0x78);
static_assert(offsetof(EffectNode, kind) == 0x80);
static_assert(offsetof(EffectNode, levelIndexes) == 0x88);
static_assert(offsetof(EffectNode, next) == 0x98);

struct EffectTable {
    uint8_t reserved0[0x14];
    int32_t momentEquation;                   // 0x14: nonzero: the folded normal solves its moment equation
    int32_t continuousEntryCount;             // 0x18
    uint8_t reserved1C[0x64];
    ClassVariableList* classTable;            // 0x80: null when the design has no classification variable
    uint64_t reserved88;
    EffectNode* firstEffect;                  // 0x90
    uint8_t reserved98[0x18];
    ClassVariableEntry* const* continuousEntries;  // 0xB0
    ClassVariableEntry* const* classEntries;       // 0xB8: the class table's entries
};
using EffectList = EffectTable;
static_assert(offsetof(EffectTable, momentEquation) == 0x14);
static_assert(offsetof(EffectTable, classTable) == 0x80);
static_assert(offsetof(EffectTable, firstEffect) == 0x90);
static_assert(offsetof(EffectTable, continuousEntries) == 0xB0);
static_assert(offsetof(EffectTable, classEntries) == 0xB8);

// The responses of a design. A design with a trials variable names its response as
// "events/trials" (the binomial label uses that name); otherwise `name` is null.
struct ResponseList {
    const char16_t* name;      // 0x00
    int64_t nameLength;        // 0x08: units
    int32_t count;             // 0x10
    int32_t reserved14;
    VariableInfo* const* variables;  // 0x18
};
static_assert(offsetof(ResponseList, name) == 0x00);
static_assert(offsetof(ResponseList, nameLength) == 0x08);
static_assert(offsetof(ResponseList, count) == 0x10);
static_assert(offsetof(ResponseList, variables) == 0x18);

// An entry of a design's list of variables: its responses and the variables its
// effects name.
struct DesignVariable {
    uint32_t kind;            // 0x00: `DesignVariableKind`
    uint32_t reserved4;
    const char16_t* name;     // 0x08: UTF-16
    int64_t nameLength;       // 0x10: units
    VariableInfo* variable;   // 0x18
};
static_assert(sizeof(DesignVariable) == 0x20);
static_assert(offsetof(DesignVariable, name) == 0x08);
static_assert(offsetof(DesignVariable, nameLength) == 0x10);
static_assert(offsetof(DesignVariable, variable) == 0x18);

// The head shared by a design and the DesignSpec it is created from: the engine
// copies the words at 0x18, 0x20, 0x28, 0x38 and the count at 0x40 from one design
// into the DesignSpec of another.
#define VARNIX_DESIGN_HEAD                                                                       \
    const char16_t* name;           /* 0x00: UTF-16 */                                            \
    int32_t nameLength;             /* 0x08: units */                                             \
    uint32_t designFlags;           /* 0x0C: DESIGN_NO_INTERCEPT */                               \
    uint32_t reserved10;                                                                         \
    uint8_t reserved14;                                                                          \
    uint8_t engineDesign;           /* 0x15: 1 for the engine's own design (default probability model) */ \
    uint16_t reserved16;                                                                         \
    VariableInfo* weightVariable;   /* 0x18 */                                                    \
    VariableInfo* frequencyVariable;/* 0x20 */                                                    \
    VariableInfo* trialsVariable;   /* 0x28 */                                                    \
    VariableInfo* offsetVariable;   /* 0x30 */                                                    \
    ResponseList* responseList;     /* 0x38 */                                                    \
    int32_t responseCount;          /* 0x40 */                                                    \
    int32_t reserved44

// Specification handed to `createDesign`, zero-filled by the caller.
struct DesignSpec {
    VARNIX_DESIGN_HEAD;
};
static_assert(sizeof(DesignSpec) == 0x48);

struct DesignInfo {
    VARNIX_DESIGN_HEAD;
    int32_t effectCount;            // 0x48
    int32_t columnCount;            // 0x4C
    int64_t rowCount;               // 0x50: observations read
    int32_t variableCount;          // 0x58
    int32_t reserved5C;
    const DesignVariable* variables;// 0x60
    double* row;                    // 0x68: the expanded row, columnCount + responseCount doubles
    double** boundRow;              // 0x70: the model's row pointer bound by DESIGN_OPTION_ROW, or null
    uint32_t observationStatus;     // 0x78: OBS_* bits of the current observation
    uint32_t reserved7C;
    EffectTable* effects;           // 0x80
};
#undef VARNIX_DESIGN_HEAD

#define VARNIX_DESIGN_HEAD_OFFSETS(type)                             \
    static_assert(offsetof(type, name) == 0x00);                      \
    static_assert(offsetof(type, nameLength) == 0x08);                \
    static_assert(offsetof(type, designFlags) == 0x0C);               \
    static_assert(offsetof(type, engineDesign) == 0x15);              \
    static_assert(offsetof(type, weightVariable) == 0x18);            \
    static_assert(offsetof(type, frequencyVariable) == 0x20);         \
    static_assert(offsetof(type, trialsVariable) == 0x28);            \
    static_assert(offsetof(type, offsetVariable) == 0x30);            \
    static_assert(offsetof(type, responseList) == 0x38);              \
    static_assert(offsetof(type, responseCount) == 0x40)
VARNIX_DESIGN_HEAD_OFFSETS(DesignSpec);
VARNIX_DESIGN_HEAD_OFFSETS(DesignInfo);
#undef VARNIX_DESIGN_HEAD_OFFSETS
static_assert(offsetof(DesignInfo, effectCount) == 0x48);
static_assert(offsetof(DesignInfo, columnCount) == 0x4C);
static_assert(offsetof(DesignInfo, rowCount) == 0x50);
static_assert(offsetof(DesignInfo, variableCount) == 0x58);
static_assert(offsetof(DesignInfo, variables) == 0x60);
static_assert(offsetof(DesignInfo, observationStatus) == 0x78);
static_assert(offsetof(DesignInfo, effects) == 0x80);

// Specification handed to `addEffect`, zero-filled by the caller: the effect in the
// design syntax, "Intercept" or variable names joined by '*'.
struct EffectSpec {
    const char16_t* name;  // 0x00: UTF-16
    int64_t nameLength;    // 0x08: units; 0 reads up to a zero unit
    uint64_t reserved10[2];
};
static_assert(sizeof(EffectSpec) == 0x20);
static_assert(offsetof(EffectSpec, nameLength) == 0x08);

// ---------------------------------------------------------------------------
// Blocks of rows.

// One design's part of a block: its expanded rows and their status words, each as
// loadEffectValues and expandDesignRow would give them for the observation. Rows
// follow one another: row i (columnCount design values, then responseCount response
// values) starts at element i x (columnCount + responseCount).
struct RowBlockDesign {
    DesignInfo* design;  // 0x00
    double* rows;        // 0x08: `count` expanded rows, or null
    uint32_t* status;    // 0x10: `count` OBS_* words, or null
    uint64_t reserved18;
};
static_assert(sizeof(RowBlockDesign) == 0x20);
static_assert(offsetof(RowBlockDesign, rows) == 0x08);
static_assert(offsetof(RowBlockDesign, status) == 0x10);

// The observations [first, first + count) read at once, without making any of them
// current: the caller's arrays are filled, the variables' and designs' records are
// left as they are. The variables' values and levels go column by column (variable
// k's column starts at element k x count), the designs' rows row by row. A value is
// the observation's value as nextObservation leaves it in `VariableInfo::value` (a
// classification variable of text: its level index, missing when the level is), a
// level the level index (−1 when missing or not levelized). A null array is not filled.
struct RowBlock {
    int64_t first;                   // 0x00
    int64_t count;                   // 0x08
    int32_t variableCount;           // 0x10
    int32_t designCount;             // 0x14
    VariableInfo* const* variables;  // 0x18: the variables to read
    double* values;                  // 0x20: variableCount columns
    int32_t* levels;                 // 0x28: variableCount columns
    RowBlockDesign* designs;         // 0x30: designCount entries
};
static_assert(offsetof(RowBlock, first) == 0x00);
static_assert(offsetof(RowBlock, count) == 0x08);
static_assert(offsetof(RowBlock, variableCount) == 0x10);
static_assert(offsetof(RowBlock, designCount) == 0x14);
static_assert(offsetof(RowBlock, variables) == 0x18);
static_assert(offsetof(RowBlock, values) == 0x20);
static_assert(offsetof(RowBlock, levels) == 0x28);
static_assert(offsetof(RowBlock, designs) == 0x30);

// ---------------------------------------------------------------------------
// The table of operations. Every slot's first argument is the data source.
struct DataSourceOps {
    Status (*query)(DataSource* source, int32_t kind, void* out, uint64_t zero);  // 0
    void* reserved1[2];
    Status (*setDesignOption)(DataSource* source, DesignInfo* design, int32_t option, void* value, uint64_t zero);  // 3
    void* reserved4[3];
    // 7: `name` is the variable's name as NUL-terminated UTF-8, matched without regard to case.
    VariableInfo* (*findVariable)(DataSource* source, uint64_t zero1, uint64_t zero2, const void* name);
    // 8: `spec` is a `DesignSpec`.
    DesignInfo* (*createDesign)(DataSource* source, const void* spec, DesignInfo* templateDesign, int32_t responses);
    Status (*addEffect)(DataSource* source, DesignInfo* design, const void* effectSpec);  // 9: an `EffectSpec`
    Status (*prepareDesign)(DataSource* source, DesignInfo* design);  // 10
    Status (*readData)(DataSource* source);  // 11
    void* reserved12;
    VariableInfo* (*getVariableLevels)(DataSource* source, DesignInfo* design, uint64_t zero1, uint64_t zero2,
                                       int32_t variableIndex, Pool* pool);  // 13
    Status (*firstObservation)(DataSource* source);  // 14
    int32_t (*nextObservation)(DataSource* source);  // 15: nonzero while an observation became current
    Status (*loadEffectValues)(DataSource* source, DesignInfo* design, uint64_t zero);  // 16
    VariableInfo* (*getVariableByRole)(DataSource* source, uint64_t zero1, int32_t role, int32_t index,
                                       uint64_t zero2);  // 17
    Status (*setVariableValue)(DataSource* source, VariableInfo* variable, const double* value);  // 18
    // 19, optional: fills a block of rows (`RowBlock`); 0, or HOST_BAD_ARGUMENT for rows
    // outside the data or a variable or design the source does not know. Calls may run
    // on several threads at once, and beside none of the operations that change the
    // data, its variables or its designs (reading the data, making a design or a
    // variable, setting a value); the walk over the current observation may go on beside.
    Status (*readRows)(DataSource* source, RowBlock* block);
    void* reserved20;
    Status (*expandDesignRow)(DataSource* source, DesignInfo* design, uint64_t zero1, uint64_t zero2);  // 21
};
VARNIX_SLOT(DataSourceOps, query, 0);
VARNIX_SLOT(DataSourceOps, setDesignOption, 3);
VARNIX_SLOT(DataSourceOps, findVariable, 7);
VARNIX_SLOT(DataSourceOps, createDesign, 8);
VARNIX_SLOT(DataSourceOps, addEffect, 9);
VARNIX_SLOT(DataSourceOps, prepareDesign, 10);
VARNIX_SLOT(DataSourceOps, readData, 11);
VARNIX_SLOT(DataSourceOps, getVariableLevels, 13);
VARNIX_SLOT(DataSourceOps, firstObservation, 14);
VARNIX_SLOT(DataSourceOps, nextObservation, 15);
VARNIX_SLOT(DataSourceOps, loadEffectValues, 16);
VARNIX_SLOT(DataSourceOps, getVariableByRole, 17);
VARNIX_SLOT(DataSourceOps, setVariableValue, 18);
VARNIX_SLOT(DataSourceOps, readRows, 19);
VARNIX_SLOT(DataSourceOps, expandDesignRow, 21);

struct DataSource {
    Journal* journal;  // the data source's own journal, or null
    uint64_t reserved8;
    DataSourceOps* ops;  // 0x10
};
static_assert(offsetof(DataSource, journal) == 0x00);
static_assert(offsetof(DataSource, ops) == 0x10);
