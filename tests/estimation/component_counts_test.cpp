// The odometer over the combinations of component counts, on a model list built by
// hand: the last response model varies fastest, each from its smallest to its largest
// count, and every model remembers the size it had in the combination just visited.
#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "engine/models.h"
#include "engine/state.h"
#include "estimation/fit.h"

namespace {

struct CountRange {
    int32_t smallest;
    int32_t largest;
};

// Response models with the given ranges (minComponents/maxComponents), a probability
// model in the given position, and componentBounds as the finalization leaves them.
class Odometer {
public:
    Odometer(const std::vector<CountRange>& ranges, size_t probabilityAt)
    {
        models_.resize(ranges.size() + 1);
        size_t r = 0;
        for (size_t i = 0; i < models_.size(); ++i) {
            ModelRecord& m = models_[i];
            if (i == probabilityAt) {
                m.spec.isProbabilityModel = 1;
                continue;
            }
            m.spec.components = 1;
            m.spec.minComponents = ranges[r].smallest;
            m.spec.maxComponents = ranges[r].largest;
            m.currentComponents = ranges[r].smallest;
            ++r;
        }
        for (size_t i = 0; i + 1 < models_.size(); ++i) models_[i].next = &models_[i + 1];
        const auto n = static_cast<int32_t>(ranges.size());
        bounds_.resize(2 * ranges.size());
        for (int32_t i = 0; i < n; ++i) {
            bounds_[static_cast<size_t>(i)] = ranges[static_cast<size_t>(i)].largest;
            bounds_[static_cast<size_t>(n + i)] = ranges[static_cast<size_t>(i)].smallest;
        }
        state_.modelsHead = &models_.front();
        state_.responseModelCount = n;
        state_.componentBounds = bounds_.data();
    }

    EngineState* state() { return &state_; }
    std::vector<ModelRecord>& models() { return models_; }

    // The counts of the response models in list order.
    std::vector<int32_t> counts() const
    {
        std::vector<int32_t> out;
        for (const ModelRecord& m : models_)
            if (!m.spec.isProbabilityModel) out.push_back(m.currentComponents);
        return out;
    }

    // Every combination from the current one on, in the order visited.
    std::vector<std::vector<int32_t>> visit()
    {
        std::vector<std::vector<int32_t>> seen{counts()};
        while (mleNextComponentCounts(&state_) == 1) seen.push_back(counts());
        return seen;
    }

private:
    EngineState state_{};
    std::vector<ModelRecord> models_;
    std::vector<int32_t> bounds_;
};

using Combinations = std::vector<std::vector<int32_t>>;

TEST(ComponentCountsTest, LastModelVariesFastest)
{
    Odometer o({{1, 2}, {1, 3}}, 2);
    EXPECT_EQ(o.visit(), (Combinations{{1, 1}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}}));
    // Once every combination has been visited the odometer stays at the last one.
    EXPECT_EQ(mleNextComponentCounts(o.state()), 0);
    EXPECT_EQ(o.counts(), (std::vector<int32_t>{2, 3}));
}

// A probability model anywhere in the list is stepped over; the counts go to the
// response models in their own order.
TEST(ComponentCountsTest, ProbabilityModelFirstIsSteppedOver)
{
    Odometer o({{2, 3}, {1, 2}}, 0);
    EXPECT_EQ(o.visit(), (Combinations{{2, 1}, {2, 2}, {3, 1}, {3, 2}}));
}

TEST(ComponentCountsTest, ThreeModelsVisitEveryCombinationOnce)
{
    Odometer o({{1, 2}, {3, 3}, {0, 2}}, 3);
    Combinations expected;
    for (int32_t a = 1; a <= 2; ++a)
        for (int32_t c = 0; c <= 2; ++c) expected.push_back({a, 3, c});
    EXPECT_EQ(o.visit(), expected);
}

TEST(ComponentCountsTest, FixedCountsGiveOneCombination)
{
    Odometer o({{2, 2}}, 1);
    EXPECT_EQ(o.visit(), (Combinations{{2}}));
}

// A count of -1 for the smallest number of components means the model's fixed count.
TEST(ComponentCountsTest, UnsetSmallestCountFallsBackToComponents)
{
    Odometer o({{1, 2}, {1, 2}}, 2);
    ModelRecord& last = o.models()[1];
    last.spec.minComponents = -1;
    last.spec.components = 2;
    EXPECT_EQ(mleNextComponentCounts(o.state()), 1);
    EXPECT_EQ(o.counts(), (std::vector<int32_t>{1, 2}));
    EXPECT_EQ(mleNextComponentCounts(o.state()), 1);
    EXPECT_EQ(o.counts(), (std::vector<int32_t>{2, 2}));
}

// Every model of the list, the probability model included, records the parameter
// count of the combination it leaves, not only the first one.
TEST(ComponentCountsTest, EveryModelRecordsItsPreviousParameterCount)
{
    Odometer o({{1, 2}, {1, 2}}, 2);
    auto& models = o.models();
    const int32_t sizes[] = {3, 5, 1};
    for (size_t i = 0; i < models.size(); ++i) {
        models[i].parameterCount = sizes[i];
        models[i].previousParameterCount = -7;
    }
    EXPECT_EQ(mleNextComponentCounts(o.state()), 1);
    for (size_t i = 0; i < models.size(); ++i) EXPECT_EQ(models[i].previousParameterCount, sizes[i]) << i;

    // Also when no combination is left.
    models[1].parameterCount = 8;
    EXPECT_EQ(mleNextComponentCounts(o.state()), 1);
    EXPECT_EQ(mleNextComponentCounts(o.state()), 1);
    models[0].parameterCount = 9;
    EXPECT_EQ(mleNextComponentCounts(o.state()), 0);
    EXPECT_EQ(models[0].previousParameterCount, 9);
    EXPECT_EQ(models[1].previousParameterCount, 8);
}

TEST(ComponentCountsTest, WithoutBoundsThereIsNoNextCombination)
{
    EngineState state{};
    EXPECT_EQ(mleNextComponentCounts(&state), 0);
    Odometer o({{1, 3}}, 1);
    o.state()->componentBounds = nullptr;
    EXPECT_EQ(mleNextComponentCounts(o.state()), 0);
}

}  // namespace
