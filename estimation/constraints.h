// Linear constraints on the parameters: the host's restrictions, kept in the instance's
// ConstraintSet, and their rows in the optimizer's form for the current parameter
// layout. A fit set-up calls mleBuildConstraintMatrices once the layout is known
// (models' offsets, worker 0's component blocks, the FitVector's parameter count),
// then, with the optimizer in place, mleFillConstraintRows; the optimizer fetches the
// rows through mleGetConstraintRow.
#pragma once
#include <cstdint>

#include "engine/constraint_set.h"
#include "host/constraint.h"

struct EngineInstance;
struct EngineState;
struct Optimizer;
struct Table;

// The instance operation `restrict`. Only the low byte of `remove` is read.
// Adding (remove != 1): a deep copy of the constraint goes into the set. A null
// constraint or one without terms stores nothing. Refused, with an error reported and
// its status returned: a term whose model is not one of the instance's or whose effect
// is not in that model's design (message 13), a negative component or position
// (message 82 for an effect term, 81 for a scale term), a restriction of a scale
// parameter alone that no positive scale meets (message 81), a restriction without a
// nonzero coefficient whose right-hand side zero does not meet (message 444). Noted
// and not stored (result 0): a restriction without a nonzero coefficient that zero
// meets (445), a scale term on a model without a scale parameter (80). A
// label length below 0 or above CONSTRAINT_LABEL_MAX_BYTES, or a chain of more than
// CONSTRAINT_TERMS_MAX terms, is refused with HOST_BAD_ARGUMENT. An allocation failure
// returns message 1's status without a report.
// Removing (remove == 1): every stored constraint with the constraint's id is freed;
// the others keep their order at the front of the slots. The rows built from the set
// are dropped with them; the next set-up builds them again. 0.
Status mleRestrict(EngineInstance* instance, LinearConstraint* constraint, int32_t remove);

inline constexpr int32_t CONSTRAINT_LABEL_MAX_BYTES = 32767;
inline constexpr int64_t CONSTRAINT_TERMS_MAX = int64_t{1} << 20;

// Counts the usable rows for the current layout (FitVector parameterCount n) and sizes
// the two matrices, zeroed. Structural rows: for every response model with held-equal
// effects, (K - 1) per estimable column of each such effect. A stored constraint is
// usable when its right-hand side is a number and at least one of its terms counts: a
// term counts when its component is below the fit's component count, its coefficient
// is a nonzero number, its component block belongs to its model, and it names a scale
// parameter the model has or an estimable design column. Terms left out are noted (80,
// 81, 82, 424); a restriction with terms on components beyond the fit's count is
// named in a warning (446) when it keeps other terms, which restrict less than the host
// meant, and in a note (447) when it keeps none and does not apply to the fit.
// Nothing to build: 0 with both matrices empty. An allocation failure leaves both
// matrices empty and the stored constraints in place and returns message 1's status
// (the caller reports it).
Status mleBuildConstraintMatrices(EngineState* state);

// Starts a fit with no restriction named yet for the components it lacks: each set-up
// of the fit names a restriction with terms on components it does not have once for
// its number of components, however many times that number is set up (counts of 64
// and more count as one).
void mleForgetNamedRestrictions(EngineState* state);

// Writes the rows sized by mleBuildConstraintMatrices: the structural rows (+1 and -1
// on a held-equal column of the first and of another component), then the host's
// equalities, then the inequalities in greater-or-equal form (a less-than operator
// negates the row; a strict one adds the optimizer's strict-inequality tolerance to the
// right-hand side). Terms on the same parameter add up. 0.
Status mleFillConstraintRows(EngineState* state);

// The optimizer's `getConstraintRow`: row `row` of the equality rows followed by the
// inequality rows, its n coefficients (on the standardized scale while the parameter
// vector is, by the state's currentScale) and right-hand side. OPTIM_CB_OK, or
// OPTIM_CB_FAILED for a row that does not exist or a parameter count that differs
// from the optimizer's.
int32_t mleGetConstraintRow(Optimizer* optimizer, int32_t row, double* coefficients, double* rhs);

// The parameters of effect `index` (a position in the design's effect list) within one
// block of the model's mean parameters: its estimable columns, `count` of them from
// *first on. 0 (and *first 0) when the index names no effect of the design.
int64_t mleEffectParameterRange(const ModelRecord* model, int32_t index, int64_t* first);

// The tolerance added to a strict inequality's right-hand side when no optimizer is
// there to give its own.
inline constexpr double CONSTRAINT_STRICT_TOLERANCE = 1e-8;
