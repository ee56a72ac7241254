// Moment starting values from a model's response summary, in their plain form: the
// linear predictor at the mean response and, for a model with a scale, the variance
// about that mean per unit weight (the normal family) or the sample standard deviation.
#include <cmath>

#include "engine/models.h"
#include "engine/options.h"
#include "estimation/starting_values.h"
#include "host/missing.h"
#include "likelihood/links.h"

void mleMomentStartValues(EngineState* state, ModelRecord* model, double* meanOut, double* scaleOut)
{
    const ResponseSummary* r = model->summary;
    if (!r) return;
    const double epsilon = state->options.tolerances ? state->options.tolerances->epsilon : TOL_EPSILON;
    const double w = r->weightTotal;
    const double mu = w > 0.0 ? r->weightedSum / w : MISSING_DOT;
    const double eta = engIsMissing(mu) ? MISSING_DOT : likLink(model, mu, epsilon);
    double s = MISSING_DOT;
    if (model->hasScale) {
        const double corrected = w > 0.0 ? r->weightedSquares - r->weightedSum * r->weightedSum / w : 0.0;
        s = w > 1.0 ? std::sqrt(corrected / (w - 1.0)) : 1.0;
        if (model->spec.dist == DIST_NORMAL && !engIsMissing(eta) && w > 0.0) s = corrected / w;
    }
    if (meanOut) *meanOut = eta;
    if (scaleOut) *scaleOut = s;
}
