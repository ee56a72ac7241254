// The stored rows of the tests of the category and multinomial cluster runs: up to
// twelve category counts, weight, frequency, trials, the design (intercept and x) and
// the model's validity mark, as the worker's row buffer lays them out.
#pragma once
#include <algorithm>
#include <cstdint>
#include <vector>

#include "engine/workers.h"

namespace runtest {

constexpr int32_t kMostCategories = 12;
struct CategoryRow {
    double y[kMostCategories];
    double w, f, n, one, x;
    uint8_t valid[8];
};
static_assert(sizeof(CategoryRow) == 144);

// A row: counts (the first m - 1, or all m without trials), x, weight, frequency,
// trials, validity mark.
inline CategoryRow categoryRow(std::vector<double> y, double x, double w = 1.0, double f = 1.0, double n = 0.0,
                               uint8_t valid = 1)
{
    CategoryRow r{};
    std::copy(y.begin(), y.end(), r.y);
    r.w = w;
    r.f = f;
    r.n = n;
    r.one = 1.0;
    r.x = x;
    r.valid[0] = valid;
    return r;
}

// n ordinary rows of m categories: x from -2 up in steps of 0.37, counts 0 to 4 in
// every slot, and trials that leave the last category 0 to 2 more.
inline std::vector<CategoryRow> ordinaryCategoryRows(int32_t m, int32_t n)
{
    std::vector<CategoryRow> rows;
    for (int32_t i = 0; i < n; ++i) {
        std::vector<double> y;
        double sum = 0.0;
        for (int32_t j = 0; j < m; ++j) {
            y.push_back((i * (j + 3) + j) % 5);
            if (j + 1 < m) sum += y.back();
        }
        rows.push_back(categoryRow(y, -2.0 + 0.37 * i, 1.0, 1.0, sum + i % 3));
    }
    return rows;
}

// Points the worker's row buffer and its slots (the counts, weight, frequency, trials
// when the rows have them, the design from one on, the validity marks) at *buffer.
inline void lendCategoryRow(WorkerContext& w, CategoryRow* buffer, bool trials)
{
    w.row = reinterpret_cast<uint8_t*>(buffer);
    w.rowBytes = sizeof(CategoryRow);
    w.response = buffer->y;
    w.weight = &buffer->w;
    w.frequency = &buffer->f;
    w.trials = trials ? &buffer->n : nullptr;
    w.x = &buffer->one;
    w.valid = buffer->valid;
}

}  // namespace runtest
