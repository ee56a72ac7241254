// The histogram through the instance's operation after a fit: the bins of small data sets
// against counts the tests make themselves from the values and their frequencies, for
// every closed side, alignment, scaling and accumulation; the automatic layout and the
// bin-count layout worked out by hand; a levelized response's level counts; the requests
// refused; a request after a request, after a reset and before a destroy; several
// workers against one. The kernel of the pass on a hand-built worker: the values it
// leaves out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/scoring_records.h"
#include "engine/fit_result.h"
#include "host/histogram.h"
#include "host/missing.h"
#include "host/scoring.h"
#include "scoring/scoring.h"
#include "scoring/variants.h"
#include "tests/estimation/fit_fixture.h"
#include "tests/support/variant_agreement.h"

namespace {

using Line = std::pair<int32_t, Status>;

// One observation: its response and its frequency.
struct Obs {
    double y, f;
};

// The request of the host's defaults: the range from the data, the automatic layout,
// percentages, left-closed bins centred on the grid, response 0.
HistogramRequest defaultRequest()
{
    HistogramRequest r{};
    r.lower = MISSING_DOT;
    r.upper = MISSING_DOT;
    r.binWidth = MISSING_DOT;
    return r;
}

// The bins of width `width` from `start`: the frequencies of the values in [start, end],
// each in the bin whose closed side holds it, the ends in the outer bins.
std::vector<double> countsOf(const std::vector<Obs>& data, double start, double width, int bins, bool rightClosed)
{
    std::vector<double> counts(size_t(bins), 0.0);
    const double end = start + bins * width;
    for (const Obs& o : data) {
        if (o.y < start || o.y > end) continue;
        const double b = (o.y - start) / width;
        const int i = rightClosed ? int(std::ceil(b)) - 1 : int(std::floor(b));
        counts[size_t(std::clamp(i, 0, bins - 1))] += o.f;
    }
    return counts;
}

// Counts as the request scales and accumulates them.
std::vector<double> scaled(std::vector<double> v, int32_t scaling, bool cumulative)
{
    double sum = 0.0;
    for (double c : v) sum += c;
    if (scaling != HIST_SCALE_COUNT)
        for (double& c : v) c = sum > 0.0 ? c * (scaling == HIST_SCALE_PERCENT ? 100.0 : 1.0) / sum : MISSING_DOT;
    if (cumulative && !(sum == 0.0 && scaling != HIST_SCALE_COUNT))
        for (size_t i = 1; i < v.size(); ++i) v[i] += v[i - 1];
    return v;
}

// The record's layout: its anchor, width, first edge and number of bins, the last edge
// following from them. False, with the differences reported, when it is another.
bool layoutIs(const HistogramData* h, double lower, double width, double start, int bins)
{
    EXPECT_NE(h, nullptr);
    if (!h) return false;
    EXPECT_EQ(h->lower, lower);
    EXPECT_EQ(h->binWidth, width);
    EXPECT_EQ(h->start, start);
    EXPECT_EQ(h->binCount, bins);
    EXPECT_EQ(h->end, start + bins * width);
    return h->binCount == bins;
}

void expectValues(const double* got, const std::vector<double>& expected)
{
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        if (engIsMissing(expected[i])) EXPECT_TRUE(engIsMissing(got[i]));
        else EXPECT_NEAR(got[i], expected[i], 1e-12 * (1.0 + std::fabs(expected[i])));
    }
}

class Histograms : public fittest::FitTest {
protected:
    // y ~ 1, a normal model of K components, fitted to the data (each value written so
    // that it reads back exactly) on `workers` workers (0: the default).
    void fit(const std::vector<Obs>& data, int32_t K = 1, int32_t workers = 0, int64_t rowsPerBlock = 0)
    {
        std::string csv = "y,f\n";
        for (const Obs& o : data) {
            char line[96];
            std::snprintf(line, sizeof line, "%.17g,%.17g\n", o.y, o.f);
            csv += line;
        }
        mh::DataSourceSpec spec = fittest::roles({"y"});
        spec.frequency = "f";
        useData(csv, spec);
        if (workers > 0) useWorkers(workers, rowsPerBlock);
        options.optimization = &optimization;
        options.flags |= OPT_NO_STANDARDIZE;
        ASSERT_NE(create(), nullptr);
        ASSERT_NE(add(modelSpec(u"m", DIST_NORMAL, design(""), K)), nullptr);
        ASSERT_NE(finalize(), nullptr);
        instance->ops->fit(instance);
        ASSERT_GT(state()->nUsed, 0);
        mh::clearJournal(parent);
    }

    HistogramData* histogram(const HistogramRequest& r) { return instance->ops->histogram(instance, &r); }

    std::vector<Line> lines() const { return messages(); }
};

// Values on the inner edges (2, 4) and at the range's ends (0, 6), values below and
// above the range [0, 6] asked for, and 7, which lies on the end of one layout.
const std::vector<Obs> kHandMade = {{-3.0, 2.0}, {0.0, 1.0}, {1.0, 3.0}, {2.0, 2.0}, {2.5, 1.0}, {4.0, 1.0},
                                    {5.5, 2.0},  {6.0, 1.0}, {7.0, 3.0}, {9.0, 1.0}, {3.0, 1.0}};

// Width 2 over [0, 6]: every closed side, alignment, scaling and accumulation against
// the counts made here from the layout's start and number of bins.
TEST_F(Histograms, HandMadeCountsForEveryLayoutAndScaling)
{
    fit(kHandMade);
    const double offsets[] = {0.5, 0.0, 1.0};  // by alignment
    for (int32_t rightClosed : {0, 1})
        for (int32_t alignment : {HIST_ALIGN_CENTER, HIST_ALIGN_LEFT, HIST_ALIGN_RIGHT})
            for (int32_t scaling : {HIST_SCALE_PERCENT, HIST_SCALE_COUNT, HIST_SCALE_PROPORTION})
                for (uint8_t cumulative : {0, 1}) {
                    SCOPED_TRACE(testing::Message() << "right-closed " << rightClosed << ", alignment " << alignment
                                                    << ", scaling " << scaling << ", cumulative " << int(cumulative));
                    HistogramRequest r = defaultRequest();
                    r.lower = 0.0;
                    r.upper = 6.0;
                    r.binWidth = 2.0;
                    r.rightClosed = rightClosed ? 7 : 0;
                    r.alignment = alignment;
                    r.scaling = scaling;
                    r.cumulative = cumulative;
                    const HistogramData* h = histogram(r);
                    const double start = -offsets[alignment] * 2.0;
                    const int bins = int(std::ceil((6.0 - start) / 2.0));
                    ASSERT_TRUE(layoutIs(h, 0.0, 2.0, start, bins));
                    EXPECT_EQ(h->alignmentOffset, offsets[alignment]);
                    EXPECT_EQ(h->rightClosed, rightClosed);
                    EXPECT_EQ(h->componentValues, nullptr);
                    expectValues(h->binValues, scaled(countsOf(kHandMade, start, 2.0, bins, rightClosed), scaling,
                                                      cumulative));
                }
    EXPECT_TRUE(lines().empty());
}

// The Part's examples of the bins themselves: an inner edge goes to the closed side,
// the upper end to the last bin; counts 2, 6, 2 scale to 20, 60, 20 and accumulate to
// 20, 80, 100; codes outside the lists are the defaults.
TEST_F(Histograms, EdgesScalingAndAccumulation)
{
    fit({{1.0, 2.0}, {2.0, 1.0}, {3.0, 5.0}, {6.0, 2.0}});
    HistogramRequest r = defaultRequest();
    r.lower = 0.0;
    r.upper = 6.0;
    r.binWidth = 2.0;
    r.alignment = 9;  // centre
    r.scaling = HIST_SCALE_COUNT;
    const HistogramData* h = histogram(r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->start, -1.0);
    ASSERT_EQ(h->binCount, 4);
    expectValues(h->binValues, {0.0, 3.0, 5.0, 2.0});  // 1 and 2 in [1, 3), 6 in [5, 7]

    r.alignment = HIST_ALIGN_LEFT;
    h = histogram(r);
    ASSERT_EQ(h->binCount, 3);
    expectValues(h->binValues, {2.0, 6.0, 2.0});  // left-closed: 2 above its edge
    r.rightClosed = 1;
    h = histogram(r);
    expectValues(h->binValues, {3.0, 5.0, 2.0});  // right-closed: 2 below it; 6 last either way

    r.rightClosed = 0;
    r.scaling = 5;  // percent
    h = histogram(r);
    expectValues(h->binValues, {20.0, 60.0, 20.0});
    r.cumulative = 1;
    h = histogram(r);
    expectValues(h->binValues, {20.0, 80.0, 100.0});
    r.scaling = HIST_SCALE_PROPORTION;
    h = histogram(r);
    expectValues(h->binValues, {0.2, 0.8, 1.0});
    expectValues(h->secondValues, {MISSING_DOT, MISSING_DOT, MISSING_DOT});

    // Nothing in the range: the percentages are all missing, and nothing accumulates.
    r.lower = 100.0;
    r.upper = 110.0;
    h = histogram(r);
    ASSERT_EQ(h->binCount, 5);
    expectValues(h->binValues, std::vector<double>(5, MISSING_DOT));
    EXPECT_TRUE(lines().empty());
}

// 100 observations in [0, 10]: k = 6, step 1.5, 7 intervals of width 2 from the lower
// end, 8 bins from -1 of which the two wholly above 10 go: 6 bins centred on 0, 2, ... 10.
TEST_F(Histograms, AutomaticLayoutOfOneHundredObservations)
{
    std::vector<Obs> data;
    for (int i = 0; i < 100; ++i) data.push_back({10.0 * i / 99.0, 1.0});
    fit(data);
    HistogramRequest r = defaultRequest();
    r.scaling = HIST_SCALE_COUNT;
    const HistogramData* h = histogram(r);
    ASSERT_TRUE(layoutIs(h, 0.0, 2.0, -1.0, 6));
    EXPECT_EQ(h->end, 11.0);
    EXPECT_EQ(h->alignmentOffset, 0.5);
    expectValues(h->binValues, countsOf(data, -1.0, 2.0, 6, false));
    double total = 0.0;
    for (int i = 0; i < 6; ++i) total += h->binValues[i];
    EXPECT_EQ(total, 100.0);
}

// A bin count B lays out B - 1 intervals on the grid of the chosen width: 3 over
// [0, 10] is width 5 from 0. Left-aligned, that is 2 bins, [0, 5) and [5, 10]. Centred,
// the grid's 2 bins [-2.5, 2.5), [2.5, 7.5) would leave the values above 7.5 uncounted,
// so a third bin reaches the range's end. A bin count of 1 is one bin over the whole
// range, and so is a bin count of 2 over a range no single rounded width covers.
TEST_F(Histograms, BinCountLayouts)
{
    std::vector<Obs> data;
    for (int i = 0; i <= 10; ++i) data.push_back({double(i), 1.0 + i % 3});
    fit(data);
    HistogramRequest r = defaultRequest();
    r.scaling = HIST_SCALE_COUNT;
    r.binCount = 3;
    r.alignment = HIST_ALIGN_LEFT;
    const HistogramData* h = histogram(r);
    ASSERT_TRUE(layoutIs(h, 0.0, 5.0, 0.0, 2));
    EXPECT_EQ(h->end, 10.0);
    expectValues(h->binValues, countsOf(data, 0.0, 5.0, 2, false));

    const struct {
        const char* name;
        int32_t alignment;
        double start;
    } reaching[] = {{"centred", HIST_ALIGN_CENTER, -2.5}, {"right-aligned", HIST_ALIGN_RIGHT, -5.0}};
    for (const auto& c : reaching) {
        SCOPED_TRACE(c.name);
        r.alignment = c.alignment;
        h = histogram(r);
        ASSERT_TRUE(layoutIs(h, 0.0, 5.0, c.start, 3));
        EXPECT_GE(h->end, 10.0);
        expectValues(h->binValues, countsOf(data, c.start, 5.0, 3, false));
    }

    double all = 0.0;
    for (const Obs& o : data) all += o.f;
    const struct {
        const char* name;
        int32_t binCount;
        double lower, upper;
        int32_t alignment;
    } oneBin[] = {
        {"one bin asked for", 1, 0.0, 10.0, HIST_ALIGN_CENTER},
        {"one bin, left alignment", 1, 0.0, 10.0, HIST_ALIGN_LEFT},
        {"one bin, right alignment", 1, 0.0, 10.0, HIST_ALIGN_RIGHT},
        {"two grid points across 0", 2, -0.3, 10.0, HIST_ALIGN_CENTER},
    };
    for (const auto& c : oneBin) {
        SCOPED_TRACE(c.name);
        r.binCount = c.binCount;
        r.lower = c.lower;
        r.upper = c.upper;
        r.alignment = c.alignment;
        h = histogram(r);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(h->binCount, 1);
        EXPECT_DOUBLE_EQ(h->start, c.lower);
        EXPECT_DOUBLE_EQ(h->end, c.upper);
        EXPECT_DOUBLE_EQ(h->binWidth, c.upper - c.lower);
        EXPECT_DOUBLE_EQ(h->start, h->lower - h->alignmentOffset * h->binWidth);
        EXPECT_EQ(h->binValues[0], all);
    }
    EXPECT_TRUE(lines().empty());
}

// The grid point the bin-count layout chooses for the lower end may lie just above it:
// 0.3 on the grid of 0.1 is 3 * 0.1 = 0.30000000000000004. With the lower end at the
// first bin's left edge, the data's smallest value still lies in the bins, and so does
// the largest.
TEST_F(Histograms, BinCountLayoutKeepsTheDataEnds)
{
    const std::vector<Obs> data = {{0.3, 1.0}, {0.4, 2.0}, {0.5, 1.0}, {0.6, 1.0},
                                   {0.7, 3.0}, {0.8, 1.0}, {0.9, 1.0}, {1.0, 2.0}};
    fit(data);
    HistogramRequest r = defaultRequest();
    r.scaling = HIST_SCALE_COUNT;
    r.binCount = 8;
    r.alignment = HIST_ALIGN_LEFT;
    const HistogramData* h = histogram(r);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->binCount, 7);
    EXPECT_DOUBLE_EQ(h->binWidth, 0.1);
    EXPECT_GT(h->start, 0.3);
    const std::vector<double> expected = {1.0, 2.0, 1.0, 1.0, 3.0, 1.0, 1.0 + 2.0};
    expectValues(h->binValues, expected);
}

// A width of 2 over [0, 9] from the lower end: 5 bins from 0 to 10; the range's ends
// come from the data where the request leaves them missing.
TEST_F(Histograms, WidthLayoutsAndTheDataRange)
{
    fit(kHandMade);
    HistogramRequest r = defaultRequest();
    r.scaling = HIST_SCALE_COUNT;
    r.binWidth = 2.0;
    r.lower = 0.0;
    r.upper = 9.0;
    r.alignment = HIST_ALIGN_LEFT;
    const HistogramData* h = histogram(r);
    ASSERT_TRUE(layoutIs(h, 0.0, 2.0, 0.0, 5));
    EXPECT_EQ(h->end, 10.0);
    expectValues(h->binValues, countsOf(kHandMade, 0.0, 2.0, 5, false));

    // The data's range [-3, 9]: the lower end alone, then both; an empty range given
    // with one end missing takes the data's range.
    const struct {
        const char* name;
        double lower, upper;
        double start;
        int bins;
    } ranges[] = {
        {"lower end from the data", MISSING_DOT, 9.0, -3.0, 6},
        {"both ends from the data", MISSING_DOT, MISSING_DOT, -3.0, 6},
        {"an empty range with a missing end", 20.0, MISSING_DOT, -3.0, 6},
    };
    for (const auto& c : ranges) {
        SCOPED_TRACE(c.name);
        r.lower = c.lower;
        r.upper = c.upper;
        h = histogram(r);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->start, c.start);
        ASSERT_EQ(h->binCount, c.bins);
        expectValues(h->binValues, countsOf(kHandMade, c.start, 2.0, c.bins, false));
    }
    EXPECT_TRUE(lines().empty());
}

// With perComponent the block holds K arrays of bins behind the second values; the pass
// counts into the bin values alone, so the others are 0 as counts and missing as
// percentages. The bin values are those of the request without it.
TEST_F(Histograms, PerComponentArrays)
{
    std::vector<Obs> data;
    for (int i = 0; i < 20; ++i) data.push_back({i < 10 ? -3.0 + 0.1 * i : 3.0 + 0.2 * i, 1.0 + i % 2});
    fit(data, 2);
    ASSERT_EQ(state()->componentCount, 2);
    HistogramRequest r = defaultRequest();
    r.scaling = HIST_SCALE_COUNT;
    r.binWidth = 1.0;
    const HistogramData* h = histogram(r);
    ASSERT_NE(h, nullptr);
    const std::vector<double> plain(h->binValues, h->binValues + h->binCount);
    EXPECT_EQ(h->componentValues, nullptr);

    r.perComponent = 1;
    h = histogram(r);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->perComponent, 1);
    ASSERT_NE(h->componentValues, nullptr);
    ASSERT_EQ(size_t(h->binCount), plain.size());
    const int n = h->binCount;
    EXPECT_EQ(h->secondValues, h->binValues + n);
    EXPECT_EQ(h->componentValues, h->binValues + 2 * n);
    expectValues(h->binValues, countsOf(data, h->start, 1.0, n, false));
    expectValues(h->binValues, plain);
    expectValues(h->componentValues, std::vector<double>(size_t(2 * n), 0.0));

    r.scaling = HIST_SCALE_PERCENT;
    h = histogram(r);
    expectValues(h->componentValues, std::vector<double>(size_t(2 * n), MISSING_DOT));
    expectValues(h->binValues, scaled(plain, HIST_SCALE_PERCENT, false));
}

// A levelized response has one bin per level, with the data source's level counts,
// whatever range, width or bin count the request names.
TEST_F(Histograms, LevelizedResponseTakesTheLevelCounts)
{
    fitBinaryLevels("y,x\n0,1\n1,2\n0,3\n0,4\n");
    if (HasFailure()) return;
    ASSERT_GT(state()->nUsed, 0);
    ASSERT_TRUE(state()->responses[0]->levelized);

    HistogramRequest r = defaultRequest();
    r.lower = -5.0;
    r.upper = 50.0;
    r.binCount = 9;
    r.scaling = HIST_SCALE_COUNT;
    r.perComponent = 1;
    const HistogramData* h = histogram(r);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->binCount, 2);
    EXPECT_EQ(h->lower, 0.0);
    EXPECT_EQ(h->start, 0.0);
    EXPECT_EQ(h->end, 1.0);  // the last level, not the last edge
    EXPECT_EQ(h->binWidth, 1.0);
    EXPECT_EQ(h->secondValues, nullptr);
    EXPECT_EQ(h->componentValues, nullptr);
    expectValues(h->binValues, {3.0, 1.0});
    r.scaling = HIST_SCALE_PERCENT;
    r.cumulative = 1;
    h = histogram(r);
    expectValues(h->binValues, {75.0, 100.0});
}

// Requests the histogram cannot lay out: warning 324 and no bins. Without
// observations used (before a fit, after a reset) the previous record comes back
// unchanged.
TEST_F(Histograms, RefusedRequests)
{
    fit(kHandMade);
    const Line kWarning{SEV_WARNING, msgStatus(VARNIX_HIST_FAILED)};
    const struct {
        const char* name;
        int32_t responseIndex;
        double lower, upper, binWidth;
    } cases[] = {
        {"a response index below 0", -1, 0.0, 6.0, 2.0},
        {"a response index past the responses", 1, 0.0, 6.0, 2.0},
        {"the largest response index", INT32_MAX, 0.0, 6.0, 2.0},
        {"the smallest response index", INT32_MIN, 0.0, 6.0, 2.0},
        {"an empty range given", 0, 6.0, 6.0, 2.0},
        {"a reversed range given", 0, 6.0, 0.0, 2.0},
        {"an infinite end", 0, 0.0, INFINITY, 2.0},
        {"a width too small for the bins", 0, 0.0, 6.0, 1e-300},
        {"an infinite width", 0, 0.0, 6.0, INFINITY},
    };
    HistogramRequest good = defaultRequest();
    good.binWidth = 2.0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(histogram(good), nullptr);  // a record with bins first
        mh::clearJournal(parent);
        HistogramRequest r = defaultRequest();
        r.responseIndex = c.responseIndex;
        r.lower = c.lower;
        r.upper = c.upper;
        r.binWidth = c.binWidth;
        const HistogramData* h = histogram(r);
        ASSERT_EQ(h, state()->histogramData);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->binCount, 0);
        EXPECT_EQ(h->binValues, nullptr);
        EXPECT_EQ(h->secondValues, nullptr);
        EXPECT_EQ(lines(), std::vector<Line>{kWarning});
    }

    mh::clearJournal(parent);
    EXPECT_EQ(instance->ops->histogram(instance, nullptr), nullptr);
    EXPECT_EQ(lines(), std::vector<Line>{kWarning});

    // After a reset no observation is used: the record of the last request stays.
    HistogramRequest r = defaultRequest();
    r.binWidth = 2.0;
    r.scaling = HIST_SCALE_COUNT;
    const HistogramData* before = histogram(r);
    ASSERT_NE(before, nullptr);
    const std::vector<double> counts(before->binValues, before->binValues + before->binCount);
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    mh::clearJournal(parent);
    EXPECT_EQ(histogram(r), before);
    EXPECT_EQ(lines(), std::vector<Line>{kWarning});
    expectValues(before->binValues, counts);
    for (int32_t i = 0; i < state()->workerCount; ++i) EXPECT_EQ(state()->workers[i]->histogram, nullptr);
}

// Before any fit: no record to give.
TEST_F(Histograms, NothingBeforeAFit)
{
    useData("y\n1\n2\n3\n", fittest::roles({"y"}));
    ASSERT_NE(create(), nullptr);
    mh::clearJournal(parent);
    const HistogramRequest r = defaultRequest();
    EXPECT_EQ(histogram(r), nullptr);
    EXPECT_EQ(lines(), (std::vector<Line>{{SEV_WARNING, msgStatus(VARNIX_HIST_FAILED)}}));
}

// A request after a request refills the same record; the workers' copies go at the end
// of every request; a refit, a reset and the destroy after a histogram leave nothing
// behind (the address-sanitized build checks).
TEST_F(Histograms, RequestAfterRequestThenRefitResetAndDestroy)
{
    fit(kHandMade, 1, 3, 2);
    HistogramRequest r = defaultRequest();
    r.scaling = HIST_SCALE_COUNT;
    r.perComponent = 1;
    const HistogramData* first = histogram(r);
    ASSERT_NE(first, nullptr);
    const int firstBins = first->binCount;
    for (int32_t i = 0; i < state()->workerCount; ++i) EXPECT_EQ(state()->workers[i]->histogram, nullptr);

    r.binWidth = 0.5;
    r.lower = 0.0;
    r.upper = 6.0;
    r.alignment = HIST_ALIGN_LEFT;
    const HistogramData* second = histogram(r);
    EXPECT_EQ(second, first);
    ASSERT_EQ(second->binCount, 12);
    EXPECT_NE(second->binCount, firstBins);
    expectValues(second->binValues, countsOf(kHandMade, 0.0, 0.5, 12, false));

    instance->ops->fit(instance);
    ASSERT_GT(state()->nUsed, 0);
    EXPECT_EQ(histogram(r), first);
    expectValues(first->binValues, countsOf(kHandMade, 0.0, 0.5, 12, false));
    ASSERT_EQ(instance->ops->resetRun(instance, nullptr, nullptr, 0), 0u);
    instance->ops->fit(instance);
    ASSERT_GT(state()->nUsed, 0);
    EXPECT_EQ(histogram(r), first);
    expectValues(first->binValues, countsOf(kHandMade, 0.0, 0.5, 12, false));
}

// Scoring and histograms in either order on the same workers: each pass makes the
// buffers it needs, whatever the other left.
TEST_F(Histograms, ScoringAndHistogramsInEitherOrder)
{
    std::vector<Obs> data;
    for (int i = 0; i < 30; ++i) data.push_back({i < 15 ? -2.0 + 0.1 * i : 2.0 + 0.1 * i, 1.0});
    fit(data, 2, 2);
    std::vector<StatisticRequest> entries = {{STAT_PREDICTED, SCOPE_COMPONENT, 0, 1, {}},
                                             {STAT_VARIANCE, SCOPE_MIXTURE, 2, 1, {}}};
    ScoreRequest score{};
    score.alpha = 0.05;
    score.statisticCount = int32_t(entries.size());
    score.statistics = entries.data();
    HistogramRequest r = defaultRequest();
    r.scaling = HIST_SCALE_COUNT;
    r.perComponent = 1;
    ASSERT_TRUE(state()->bestFit && !state()->bestFit->notConverged);
    ASSERT_EQ(instance->ops->setupScoring(instance, &score), 0u);
    const HistogramData* h = histogram(r);
    ASSERT_NE(h, nullptr);
    const std::vector<double> counts = countsOf(data, h->start, h->binWidth, h->binCount, false);
    expectValues(h->binValues, counts);
    ASSERT_EQ(instance->ops->setupScoring(instance, &score), 0u);
    h = histogram(r);
    expectValues(h->binValues, counts);
}

// The counts do not depend on how the rows are shared among the workers.
TEST_F(Histograms, SeveralWorkersCountAsOne)
{
    std::vector<Obs> data;
    for (int i = 0; i < 257; ++i) data.push_back({std::sin(0.37 * i) * 4.0 + 0.01 * i, 1.0 + i % 4});
    HistogramRequest r = defaultRequest();
    r.scaling = HIST_SCALE_COUNT;
    r.rightClosed = 1;
    std::vector<std::vector<double>> counts;
    for (const int32_t workers : {1, 4}) {
        SCOPED_TRACE(workers);
        fit(data, 1, workers, 16);
        ASSERT_EQ(state()->workerCount, workers);
        const HistogramData* h = histogram(r);
        ASSERT_NE(h, nullptr);
        counts.emplace_back(h->binValues, h->binValues + h->binCount);
        expectValues(h->binValues, countsOf(data, h->start, h->binWidth, h->binCount, true));
        destroy();
    }
    EXPECT_EQ(counts[0], counts[1]);
}

TEST_F(Histograms, BothBuildsGiveTheSameBins)
{
    if (!fullBuildRuns()) GTEST_SKIP() << "this processor runs only the generic build";
    fit(kHandMade);
    HistogramRequest r = defaultRequest();
    for (const int32_t scaling : {HIST_SCALE_PERCENT, HIST_SCALE_PROPORTION}) {
        r.scaling = scaling;
        const HistogramData* h = generic::scrHistogram(instance, &r);
        ASSERT_NE(h, nullptr);
        const HistogramData g = *h;
        const std::vector<double> values(h->binValues, h->binValues + h->binCount);
        h = full::scrHistogram(instance, &r);
        ASSERT_EQ(h->binCount, g.binCount);
        EXPECT_EQ(h->start, g.start);
        EXPECT_EQ(h->binWidth, g.binWidth);
        for (int i = 0; i < g.binCount; ++i) EXPECT_TRUE(buildsAgree(values[size_t(i)], h->binValues[i], 100.0)) << i;
    }
}

// The kernel on a hand-built worker, three bins of width 2 from 0: missing values and
// values outside [0, 6] are not counted (neither folded into a bin from below nor put
// past the last one); the rest go by the closed side, times their frequency.
TEST(HistogramKernel, ValuesOutsideTheBinsAreNotCounted)
{
    EngineState state{};
    state.responseCount = 1;
    std::vector<double> rowBuffer(2);
    WorkerContext w{};
    w.state = &state;
    w.row = reinterpret_cast<uint8_t*>(rowBuffer.data());
    w.rowBytes = 16;
    w.response = &rowBuffer[0];
    w.frequency = &rowBuffer[1];
    std::vector<double> bins(3);
    HistogramData h{};
    h.binCount = 3;
    h.binWidth = 2.0;
    h.start = 0.0;
    h.end = 6.0;
    h.binValues = bins.data();
    w.histogram = &h;
    // (y, f) pairs as stored rows.
    const std::vector<double> rows = {MISSING_DOT, 100.0, -0.5, 100.0, -3.0, 100.0, 6.5, 100.0, 1e300, 100.0,
                                      0.0,         1.0,   2.0,  2.0,   4.0,  4.0,   6.0, 8.0,   3.0,   16.0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(rows.data());
    for (const int32_t rightClosed : {0, 1}) {
        SCOPED_TRACE(rightClosed);
        std::fill(bins.begin(), bins.end(), 0.0);
        h.rightClosed = rightClosed;
        EXPECT_EQ(scrBinRows(&w, bytes, int64_t(rows.size() / 2), 16), 0u);
        const std::vector<double> expected =
            rightClosed ? std::vector<double>{1.0 + 2.0, 16.0 + 4.0, 8.0} : std::vector<double>{1.0, 2.0 + 16.0, 4.0 + 8.0};
        EXPECT_EQ(bins, expected);
    }
    EXPECT_EQ(scrBinRows(&w, nullptr, 3, 16), 0u);
    EXPECT_EQ(scrBinRows(&w, bytes, 0, 16), 0u);
    EXPECT_EQ(scrBinRows(&w, bytes, 1, 24), HOST_NULL_OBJECT);  // wider than the row buffer
    w.histogram = nullptr;
    EXPECT_EQ(scrBinRows(&w, bytes, 1, 16), HOST_NULL_OBJECT);
    EXPECT_EQ(bins, (std::vector<double>{3.0, 20.0, 8.0}));
}

}  // namespace
