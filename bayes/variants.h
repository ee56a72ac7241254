// Both builds of the Bayesian functions that exist in two processor variants (see
// common/processor_variants.h): the coefficient draw and the point estimate. The stubs
// declared in bayes.h choose between them; tests call the builds directly to compare
// them.
#pragma once
#include "bayes/bayes.h"
#include "common/processor_variants.h"

namespace generic {
void bayDrawCoefficients(EngineState* state, double* vector, uint8_t draw, double* logDensity);
void bayProposeCoefficients(EngineState* state, const double* at, double* vector, uint8_t draw,
                            const ProposalRule* rule, double* logDensity);
Status bayApplyPointEstimate(EngineState* state, int32_t mode, uint8_t quiet);
}
namespace full {
void bayDrawCoefficients(EngineState* state, double* vector, uint8_t draw, double* logDensity);
void bayProposeCoefficients(EngineState* state, const double* at, double* vector, uint8_t draw,
                            const ProposalRule* rule, double* logDensity);
Status bayApplyPointEstimate(EngineState* state, int32_t mode, uint8_t quiet);
}
