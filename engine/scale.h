// Conversions of parameter vectors, constraint rows, design rows and covariance
// matrices between the data scale and the standardized scale of the design columns.
#pragma once
#include <cstdint>

#include "engine/state.h"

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
