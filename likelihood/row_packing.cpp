// Packed rows (engine/row_packing.h): a stored row's slots that a plan reads, copied next
// to one another, its validity marks checked as it is packed; and whether two packings
// are the same.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "engine/row_packing.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"

namespace {

// Whether two doubles have the same bits (an epsilon that is NaN included).
bool sameBits(double a, double b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

}  // namespace

bool likSamePacking(const LikRunPacking& a, const LikRunPacking& b)
{
    if (a.storedWidth != b.storedWidth || a.width != b.width || a.count != b.count || a.marks != b.marks ||
        a.responseAt != b.responseAt || a.masses != b.masses || !sameBits(a.epsilon, b.epsilon))
        return false;
    for (int32_t i = 0; i < a.masses; ++i)
        if (a.massMark[i] != b.massMark[i] || !sameBits(a.massConstant[i], b.massConstant[i])) return false;
    for (int32_t i = 0; i < a.count; ++i)
        if (a.range[i].from != b.range[i].from || a.range[i].to != b.range[i].to || a.range[i].bytes != b.range[i].bytes)
            return false;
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
    if (packing.masses > 0) {
        double y;
        std::memcpy(&y, packed + packing.responseAt, sizeof y);
        for (int32_t i = 0; i < packing.masses; ++i)
            ordinary = ordinary && (stored[packing.massMark[i]] != 0 || engIsMissing(y) ||
                                    !(std::fabs(y - packing.massConstant[i]) < packing.epsilon));
    }
    if (!ordinary) std::memcpy(packed + packing.responseAt, &MISSING_DOT, sizeof MISSING_DOT);
}
