// The linear constraints of an instance, kept in the engine state: the estimation
// stores and builds them, the tables report them.
#pragma once
#include <cstdint>

struct Pool;
struct LinearConstraint;

// Rows of linear constraints in the optimizer's form for the current parameter layout:
// `rows` right-hand sides followed by `rows` rows of `width` coefficients, one zeroed
// block. Each row keeps the stored constraint it came from, or null for a row the
// engine adds itself (an effect held equal across components).
struct ConstraintMatrix {
    int32_t width;                  // n parameters
    int32_t rows;
    double* coefficients;           // rows x width, row by row
    double* rhs;                    // rows values, at the start of the block
    LinearConstraint** sources;     // rows entries
};

// The host's restrictions, kept for the life of the instance, and the two matrices
// built from them at every fit set-up. Everything comes from `pool`. The occupied
// slots of `constraints` are the first `count`; the rest are null.
struct ConstraintSet {
    ConstraintMatrix* equality;     // structural rows first, then the host's equalities
    ConstraintMatrix* inequality;   // every row in the form coefficients . theta >= rhs
    Pool* pool;                     // thread-safe, holds the set
    LinearConstraint** constraints; // `capacity` slots of stored copies
    int32_t count;
    int32_t capacity;
    int32_t structuralRows;
    int32_t equalityRows;
    int32_t inequalityRows;
    int32_t* usable;                // per slot of the latest build: 0 unusable, 1 equality, 2 inequality
    int32_t usableSlots;            // entries of `usable`
    uint64_t* namedFor;             // per slot: bit k-1 once the fit named its missing components at k (64 and up: bit 63)
    int32_t namedSlots;             // entries of `namedFor`
};
