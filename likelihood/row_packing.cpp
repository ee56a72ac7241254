// Packed rows (engine/row_packing.h): a stored row's slots that a plan reads, copied next
// to one another, its validity marks checked and its log constants worked out as it is
// packed; and whether two packings are the same.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/row_packing.h"
#include "host/missing.h"
#include "likelihood/block_kernel.h"
#include "likelihood/densities.h"
#include "likelihood/likelihood.h"

namespace {

// The double at a stored offset, `otherwise` for -1.
double storedValue(const uint8_t* stored, int64_t at, double otherwise)
{
    return at >= 0 ? likRowValue(stored, at) : otherwise;
}

}  // namespace

bool likSamePacking(const LikRunPacking& a, const LikRunPacking& b)
{
    if (a.storedWidth != b.storedWidth || a.width != b.width || a.count != b.count || a.marks != b.marks ||
        a.responseAt != b.responseAt)
        return false;
    for (int32_t i = 0; i < a.count; ++i)
        if (a.range[i].from != b.range[i].from || a.range[i].to != b.range[i].to || a.range[i].bytes != b.range[i].bytes)
            return false;
    if (a.constants != b.constants || a.yAt != b.yAt || a.trialsAt != b.trialsAt || a.weightAt != b.weightAt)
        return false;
    for (int32_t i = 0; i < a.constants; ++i)
        if (a.constant[i].logConstant != b.constant[i].logConstant || a.constant[i].to != b.constant[i].to) return false;
    return std::equal(a.mark, a.mark + a.marks, b.mark);
}

void likPackRow(const LikRunPacking& packing, const uint8_t* stored, uint8_t* packed)
{
    for (int32_t i = 0; i < packing.count; ++i) {
        const LikRunRange& r = packing.range[i];
        std::memcpy(packed + r.to, stored + r.from, static_cast<size_t>(r.bytes));
    }
    bool ordinary = true;
    for (int32_t i = 0; i < packing.marks; ++i) ordinary = ordinary && stored[packing.mark[i]] != 0;
    if (!ordinary) std::memcpy(packed + packing.responseAt, &MISSING_DOT, sizeof MISSING_DOT);
    if (packing.constants < 1) return;
    DensityArgs a;
    a.y = storedValue(stored, packing.yAt, 0.0);
    a.n = storedValue(stored, packing.trialsAt, 1.0);
    a.w = storedValue(stored, packing.weightAt, 1.0);
    const bool usable = !std::isnan(a.y) && !std::isnan(a.n) && !std::isnan(a.w);
    for (int32_t i = 0; i < packing.constants; ++i) {
        const double constant = usable ? packing.constant[i].logConstant(a) : 0.0;
        std::memcpy(packed + packing.constant[i].to, &constant, sizeof constant);
    }
}
