// The description of each parameter of the current fit: the fit set-up writes it, the
// likelihood passes, the workspace preparation and the tables read it.
#pragma once
#include <cstdint>

enum ParameterKind : int32_t {
    PARM_MEAN = 1,
    PARM_SCALE = 2,
    PARM_MIXING = 3,
};

// One parameter of the current fit, in parameter-vector order: the array
// `parameterInfo` of worker 0's workspace, rebuilt at every fit set-up.
struct ParameterDescriptor {
    int32_t component;   // mean and scale: the model's first component number plus the block; mixing: 0 .. K-2
    int32_t blockIndex;  // index among the block's estimable columns; -1 for a scale parameter
    int32_t kind;        // ParameterKind
    int32_t number;      // its position in the parameter vector, from 0
    uint8_t intercept;   // the first column of a design that has an intercept
    uint8_t constrained; // a constraint row has a nonzero coefficient for it
    uint8_t dataScale;   // written by the Bayesian set-up
    int64_t labelLength; // units; 0: no label
    char16_t* label;     // a NUL-terminated copy in worker 0's pool, or the effect's own name
};
