// Conversions of parameter vectors, constraint rows, design rows and covariance
// matrices between the data scale and the standardized scale of the design columns.
#pragma once
#include <cstdint>

#include "host/status.h"

struct EngineState;
struct ModelRecord;

// Switches the fit's parameter vector to the standardized scale (nonzero flag) or back.
Status engSwitchParameterScale(EngineState* state, int32_t toStandardized);
// One block (or all the model's blocks) of mean parameters to the standardized scale.
Status engStandardizeMeanVector(EngineState* state, ModelRecord* model, double* values, int32_t allBlocks);
// The reverse: one block (or all the model's blocks) back to the data scale.
Status engDestandardizeMeanVector(EngineState* state, ModelRecord* model, double* values, int32_t allBlocks);
// A linear-constraint row on the data-scale parameters, rewritten for the
// standardized parameters; the right-hand side is not part of it.
Status engStandardizeConstraintRow(EngineState* state, double* row);
// A worker row's standardized design values back to the data scale.
Status engDestandardizeRow(EngineState* state, double* x);
// A model's packed covariance of one block of mean parameters, V := A V A'.
Status engStandardizeCovariance(EngineState* state, ModelRecord* model, double* v);
// The packed covariance of the first model (or the given one) back to the data
// scale, V := B V B'; -1 without change when the fit has more than one component.
Status engDestandardizeCovariance(EngineState* state, ModelRecord* model, double* v);
// Whether the standardized parameters are a linear image theta* = T theta of the
// data-scale ones for every design value the rows hold: every model whose rows carry
// centres or scales takes part in the conversions, and the rows hold design values.
bool engDerivativesConvertible(const EngineState* state);
// The derivatives of a function of the standardized parameters theta* = T theta taken
// to the data-scale parameters theta: gradient g := T' g (n values) and packed
// Hessian H := T' H T (order n); either may be null. T is block-diagonal over the mean
// blocks of the models that take part (each block D + e0 c', as in the switch of
// the parameter scale) and the identity elsewhere. 0, or MSG_NOMEMORY with both
// unchanged.
Status engDestandardizeDerivatives(EngineState* state, double* gradient, double* hessian, int64_t n);
