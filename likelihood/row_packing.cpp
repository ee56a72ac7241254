// Packed rows (engine/row_packing.h): a stored row's slots that a plan reads, copied next
// to one another, its validity marks checked as it is packed; and whether two packings
// are the same.
#include <algorithm>
#include <cstring>

#include "engine/row_packing.h"
#include "host/missing.h"
#include "likelihood/likelihood.h"

bool likSamePacking(const LikRunPacking& a, const LikRunPacking& b)
{
    if (a.storedWidth != b.storedWidth || a.width != b.width || a.count != b.count || a.marks != b.marks ||
        a.responseAt != b.responseAt)
        return false;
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
    if (!ordinary) std::memcpy(packed + packing.responseAt, &MISSING_DOT, sizeof MISSING_DOT);
}
