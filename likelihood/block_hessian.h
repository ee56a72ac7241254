// The Hessian of a block of rows in the row kernel's Hessian pass
// (likelihood/block_kernel.h names its parameters, groups and elements;
// likelihood/block_hessian.cpp says how a block's sums are formed).
#pragma once
#include <cstdint>

#include "likelihood/block_columns.h"

// The Hessian's terms of the first `count` rows of a block subtracted from the packed
// matrix H (the objective's, element (a, b), a >= b, at numPackedIndex(a, b)), from the
// block's columns after its mixture sum (relative weights, the sum of the others', the
// derivative columns, the mixing columns), before the gradient's sums change them. It
// writes the columns post, score, weight and product; it allocates nothing.
void likBlockHessian(const LikBlockPlan& plan, int32_t count, LikBlockColumns* b, double* H);
