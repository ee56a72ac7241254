// The two builds of the design sweep find the same estimable columns, rank and
// determinant on hand-built cross-product matrices.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "engine/models.h"
#include "engine/state.h"
#include "engine/variants.h"
#include "host/data_source.h"
#include "numeric/sweep.h"
#include "tests/support/variant_agreement.h"

namespace {

// A model whose packed cross-product matrix over `columns` design columns and one
// response is X'X of the rows given, X holding the columns and the response.
struct SweptModel {
    // The vectors own the storage that the model points into, and the instance reaches it through
    // the state and the model. A copied object would still point into the original, so each one is
    // used where it was built.
    std::vector<double> cross;
    std::vector<uint8_t> estimable;
    std::vector<double> diagonal;
    DesignInfo design{};
    ModelRecord model{};
    EngineState state{};
    EngineInstance instance{};

    SweptModel(const std::vector<std::vector<double>>& rows, int32_t columns)
    {
        // The response takes the last row and column of the matrix, after the design columns.
        const int32_t dim = columns + 1;
        cross.assign(static_cast<size_t>(numPackedSize(dim)), 0.0);
        // Each row adds its own products to the running sums. The matrix is symmetric, so only
        // pairs with j <= i are stored: three columns and a response give 10 entries instead of
        // 16.
        for (const auto& r : rows)
            for (int32_t i = 0; i < dim; ++i)
                for (int32_t j = 0; j <= i; ++j) cross[static_cast<size_t>(numPackedIndex(i, j))] += r[i] * r[j];
        estimable.assign(static_cast<size_t>(dim), 0);
        diagonal.assign(2 * static_cast<size_t>(dim), 0.0);
        design.columnCount = columns;
        model.spec.design = &design;
        model.nValid = static_cast<double>(rows.size());
        model.crossDim = dim;
        model.crossProducts = cross.data();
        model.estimable = estimable.data();
        model.sweepDiagonal = diagonal.data();
        // The sweep receives only the instance, so the model has to be on the state's list to be
        // found.
        state.modelsHead = &model;
        instance.state = &state;
    }
};

TEST(EngineVariants, DesignSweepsAgree)
{
    // The full build needs vector instructions that this processor may lack, so the test is
    // skipped before any of that code is called.
    if (!fullBuildRuns()) GTEST_SKIP() << "no full vector feature set";
    struct Case {
        const char* name;
        std::vector<std::vector<double>> rows;  // design columns, then the response
        int32_t columns;
        // A negative rank means no expected value: the two builds are then only compared with each
        // other. In the second case the third column is the sum of the others, as in 1 + 0.5 =
        // 1.5, which leaves rank 2. Two rows likewise hold the nine-column case to 2.
        int32_t rank;
    };
    const double m = MISSING_DOT;
    const Case cases[] = {
        {"full rank", {{1, 0.5, 2, 1}, {1, -1, 0, 2}, {1, 2, 1, 0.5}, {1, 0, -3, 4}, {1, 1, 1, 1}}, 3, 3},
        {"third column the sum of the first two",
         {{1, 0.5, 1.5, 1}, {1, -1, 0, 2}, {1, 2, 3, 0.5}, {1, 0, 1, 4}, {1, 1, 2, 1}}, 3, 2},
        {"a zero column", {{1, 0, 2, 1}, {1, 0, 0, 2}, {1, 0, 1, 0.5}, {1, 0, -3, 4}}, 3, 2},
        {"a missing value", {{1, m, 2, 1}, {1, -1, 0, 2}, {1, 2, 1, 0.5}}, 3, -1},
        {"wide: more columns than rows",
         {{1, 2, 3, 4, 5, 6, 7, 8, 9, 1}, {1, -1, 0, 2, 1, 0, 3, 1, 1, 2}}, 9, 2},
    };
    for (const Case& c : cases) {
        // Each build gets its own model made from the same rows, because the sweep writes its
        // results into the model and a shared one would hand the second build swept input.
        SweptModel g(c.rows, c.columns), f(c.rows, c.columns);
        EXPECT_EQ(generic::engSweepDesign(&g.instance), 0u) << c.name;
        EXPECT_EQ(full::engSweepDesign(&f.instance), 0u) << c.name;
        EXPECT_EQ(g.estimable, f.estimable) << c.name;
        EXPECT_EQ(g.model.meanParams, f.model.meanParams) << c.name;
        EXPECT_EQ(g.model.fullRank, f.model.fullRank) << c.name;
        // Agreement alone would pass if both builds made the same mistake, so a known rank is
        // checked as well.
        if (c.rank >= 0) {
            EXPECT_EQ(g.model.meanParams, c.rank) << c.name;
        }
        // The log determinant may differ by rounding, with the tolerance scaled to its size,
        // whereas the flags and the rank must match exactly.
        EXPECT_TRUE(buildsAgree(g.model.logDet, f.model.logDet, std::fabs(g.model.logDet), 4)) << c.name;
        EXPECT_TRUE(arraysAgree(g.cross.data(), f.cross.data(), g.cross.size(), 0.0, 0.0)) << c.name;
    }
}

}  // namespace
