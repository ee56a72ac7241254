// A linear restriction of the parameters as the host hands it to the instance's
// `restrict` operation: a chain of terms, each a coefficient on one parameter, an
// operator and a right-hand side. Both records are 40 bytes; the engine keeps deep
// copies of the same layout.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/data_source.h"

struct ModelRecord;

// The relation between the terms' sum and the right-hand side. Every code other than
// CON_EQ is an inequality; a code above CON_GE is taken as greater or equal.
enum ConstraintOperator : int32_t {
    CON_EQ = 0,
    CON_LT = 1,
    CON_LE = 2,
    CON_GT = 3,
    CON_GE = 4,
};

// One coefficient on one parameter: a mean parameter (design column `position` of
// `effect`) or, with a null effect, the model's scale parameter, in the component
// block `component` of the current fit.
struct ConstraintTerm {
    ModelRecord* model;     // 0x00: as addModel or findModel returned it
    DesignEffect* effect;   // 0x08: an effect of the model's design; null: the scale parameter
    int32_t component;      // 0x10: component block, from 0
    int32_t position;       // 0x14: design column within the effect, from 0
    double coefficient;     // 0x18: missing or 0: the term is not used
    ConstraintTerm* next;   // 0x20: null after the last term
};
static_assert(sizeof(ConstraintTerm) == 40);
static_assert(offsetof(ConstraintTerm, effect) == 0x08);
static_assert(offsetof(ConstraintTerm, component) == 0x10);
static_assert(offsetof(ConstraintTerm, position) == 0x14);
static_assert(offsetof(ConstraintTerm, coefficient) == 0x18);
static_assert(offsetof(ConstraintTerm, next) == 0x20);

struct LinearConstraint {
    char* label;            // 0x00: 8-bit label, or null
    int32_t labelLength;    // 0x08: bytes
    int32_t id;             // 0x0C: removal matches it
    int32_t op;             // 0x10: ConstraintOperator
    uint32_t reserved14;    // 0x14: not read
    double rhs;             // 0x18: a missing value makes the constraint unusable
    ConstraintTerm* terms;  // 0x20: first term
};
static_assert(sizeof(LinearConstraint) == 40);
static_assert(offsetof(LinearConstraint, labelLength) == 0x08);
static_assert(offsetof(LinearConstraint, id) == 0x0C);
static_assert(offsetof(LinearConstraint, op) == 0x10);
static_assert(offsetof(LinearConstraint, rhs) == 0x18);
static_assert(offsetof(LinearConstraint, terms) == 0x20);
