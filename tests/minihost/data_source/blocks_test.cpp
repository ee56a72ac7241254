// Blocks of rows read at once: each value, level, expanded design row and status word
// is what the walk over the observations gives for that row, whatever the block's
// bounds, when several threads read blocks at once, and without moving the current
// observation.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "host/missing.h"
#include "minihost/data_source/data_source.h"
#include "tests/minihost/data_source/fixture.h"

namespace {

using namespace dsfixture;

// Missing values in every role, classification effects, a text column and a
// classification response of two levels.
const char* const BLOCK_DATA = "y,x1,x2,g,h,w,f,t,o,b\n"
                               "1.5,2,3,a,u,1,1,4,0.5,no\n"
                               "2.5,-1,0.5,b,v,2,2,5,NA,yes\n"
                               "NA,4,NA,c,u,NA,1,6,1,yes\n"
                               "3.5,,2,,v,-1,0,NA,2,\n"
                               "4.5,7,1,b,u,0.5,3,2,0,no\n"
                               "5.5,1e300,-2,a,v,1,1,3,1,yes\n"
                               "6.5,3,4,c,,1,NA,1,1,no\n";

mh::DataSourceSpec blockSpec(std::vector<std::string> responses)
{
    mh::DataSourceSpec spec;
    spec.responses = std::move(responses);
    spec.weight = "w";
    spec.frequency = "f";
    spec.trials = "t";
    spec.classVariables = {{"g", "", "", false}, {"h", "", "", false}, {"b", "", "", false}};
    return spec;
}

struct Fixture {
    DataFile file{BLOCK_DATA};
    Source source;
    std::vector<DesignInfo*> designs;
    std::vector<VariableInfo*> variables;
    int64_t rows = 0;

    explicit Fixture(std::vector<std::string> responses) : source(open(file.path(), blockSpec(responses)))
    {
        DataSource* s = source.get();
        designs.push_back(mh::createModelDesign(s, {"x1 g x1*g h*g", true, "o", "main"}));
        designs.push_back(mh::createModelDesign(s, {"x2", false, "", "second"}));
        for (const char* name : {"y", "x1", "x2", "g", "h", "w", "f", "t", "o", "b"})
            variables.push_back(s->ops->findVariable(s, 0, 0, name));
        uint64_t count = 0;
        EXPECT_EQ(s->ops->query(s, DS_QUERY_OBSERVATION_COUNT, &count, 0), 0u);
        rows = static_cast<int64_t>(count);
    }
};

// What the walk over the observations gives: per row, every variable's value and
// level, and every design's status word and expanded row.
struct RowsSeen {
    std::vector<std::vector<double>> values;
    std::vector<std::vector<int32_t>> levels;
    std::vector<std::vector<uint32_t>> status;             // [design][row]
    std::vector<std::vector<std::vector<double>>> design;  // [design][row][column]
};

int32_t width(const DesignInfo* d) { return d->columnCount + d->responseCount; }

RowsSeen walkRows(const Fixture& f)
{
    RowsSeen seen;
    seen.status.resize(f.designs.size());
    seen.design.resize(f.designs.size());
    for (size_t k = 0; k < f.designs.size(); ++k) {
        const Walk w = walk(f.source.get(), f.designs[k]);
        seen.status[k] = w.status;
        seen.design[k] = w.rows;
    }
    DataSource* s = f.source.get();
    EXPECT_EQ(s->ops->firstObservation(s), 0u);
    while (s->ops->nextObservation(s)) {
        std::vector<double> values;
        std::vector<int32_t> levels;
        for (const VariableInfo* v : f.variables) {
            values.push_back(v->value);
            levels.push_back(v->levelIndex);
        }
        seen.values.push_back(values);
        seen.levels.push_back(levels);
    }
    return seen;
}

// Reads the rows in blocks of `size` (the last one ragged) and checks each against the
// walk's.
void expectBlocksMatch(const Fixture& f, const RowsSeen& seen, int64_t size, int64_t from = 0)
{
    DataSource* s = f.source.get();
    const auto variables = static_cast<int32_t>(f.variables.size());
    for (int64_t first = from; first < f.rows; first += size) {
        const int64_t count = std::min(size, f.rows - first);
        std::vector<double> values(static_cast<size_t>(variables * count));
        std::vector<int32_t> levels(values.size());
        std::vector<std::vector<double>> rows;
        std::vector<std::vector<uint32_t>> status;
        std::vector<RowBlockDesign> designs;
        for (DesignInfo* d : f.designs) {
            rows.emplace_back(static_cast<size_t>(width(d) * count));
            status.emplace_back(static_cast<size_t>(count));
        }
        for (size_t k = 0; k < f.designs.size(); ++k)
            designs.push_back({f.designs[k], rows[k].data(), status[k].data(), 0});
        RowBlock block{first, count, variables, static_cast<int32_t>(designs.size()), f.variables.data(),
                       values.data(), levels.data(), designs.data()};
        ASSERT_EQ(s->ops->readRows(s, &block), 0u) << "rows from " << first;
        for (int64_t i = 0; i < count; ++i) {
            const auto row = static_cast<size_t>(first + i);
            for (int32_t v = 0; v < variables; ++v) {
                EXPECT_TRUE(sameBits(values[v * count + i], seen.values[row][v])) << "row " << row << " variable " << v;
                EXPECT_EQ(levels[v * count + i], seen.levels[row][v]) << "row " << row << " variable " << v;
            }
            for (size_t k = 0; k < f.designs.size(); ++k) {
                EXPECT_EQ(status[k][i], seen.status[k][row]) << "row " << row << " design " << k;
                for (int32_t c = 0; c < width(f.designs[k]); ++c)
                    EXPECT_TRUE(sameBits(rows[k][i * width(f.designs[k]) + c], seen.design[k][row][c]))
                        << "row " << row << " design " << k << " column " << c;
            }
        }
    }
}

TEST(DataSourceBlocks, SameRowsAsTheWalkForEveryBlockSize)
{
    for (const auto& responses : std::vector<std::vector<std::string>>{{"y"}, {"b"}}) {
        Fixture f(responses);
        ASSERT_EQ(f.rows, 7);
        for (const DesignInfo* d : f.designs) ASSERT_NE(d, nullptr);
        for (const VariableInfo* v : f.variables) ASSERT_NE(v, nullptr);
        const RowsSeen seen = walkRows(f);
        ASSERT_EQ(seen.values.size(), 7u);
        // The walk's rows hold the cases the block must reproduce: a missing effect, a
        // bad weight, frequency and trials, a missing offset and response.
        EXPECT_NE(seen.status[0][3] & OBS_MISSING_EFFECT, 0u);
        EXPECT_NE(seen.status[0][3] & OBS_BAD_WEIGHT, 0u);
        EXPECT_NE(seen.status[0][3] & OBS_MISSING_TRIALS, 0u);
        EXPECT_NE(seen.status[0][1] & OBS_MISSING_OFFSET, 0u);
        for (const int64_t size : {1, 2, 3, 4, 6, 7, 100}) expectBlocksMatch(f, seen, size);
        expectBlocksMatch(f, seen, 2, 3);  // starting within the data
    }
}

TEST(DataSourceBlocks, LeavesTheCurrentObservationAsItWas)
{
    Fixture f({"y"});
    DataSource* s = f.source.get();
    ASSERT_EQ(s->ops->firstObservation(s), 0u);
    ASSERT_TRUE(s->ops->nextObservation(s));
    ASSERT_TRUE(s->ops->nextObservation(s));  // the second observation: x1 = -1, g = b
    DesignInfo* d = f.designs[0];
    ASSERT_EQ(s->ops->loadEffectValues(s, d, 0), 0u);
    const uint32_t status = d->observationStatus;
    std::vector<double> values(f.variables.size() * 7);
    std::vector<double> rows(static_cast<size_t>(width(d) * 7));
    RowBlockDesign design{d, rows.data(), nullptr, 0};
    RowBlock block{0, 7, static_cast<int32_t>(f.variables.size()), 1, f.variables.data(), values.data(), nullptr, &design};
    ASSERT_EQ(s->ops->readRows(s, &block), 0u);
    EXPECT_EQ(f.variables[1]->value, -1.0);
    EXPECT_EQ(f.variables[3]->levelIndex, 1);
    EXPECT_EQ(d->observationStatus, status);
    EXPECT_EQ(d->effects->firstEffect->next->currentValue, -1.0);
    double* bound = nullptr;
    ASSERT_EQ(s->ops->setDesignOption(s, d, DESIGN_OPTION_ROW, &bound, 0), 0u);
    ASSERT_EQ(s->ops->expandDesignRow(s, d, 0, 0), 0u);
    EXPECT_EQ(bound[1], -1.0);
    EXPECT_TRUE(s->ops->nextObservation(s));  // the walk goes on from where it was
    EXPECT_EQ(f.variables[1]->value, 4.0);
}

TEST(DataSourceBlocks, RefusesRowsOutsideTheDataAndUnknownRecords)
{
    Fixture f({"y"});
    DataSource* s = f.source.get();
    double values[16] = {};
    VariableInfo stranger{};
    VariableInfo* unknown[] = {&stranger};
    RowBlockDesign foreign{reinterpret_cast<DesignInfo*>(&stranger), nullptr, nullptr, 0};
    struct Case {
        int64_t first, count;
        VariableInfo* const* variables;
        int32_t designs;
    };
    const Case cases[] = {
        {-1, 2, f.variables.data(), 0}, {6, 2, f.variables.data(), 0}, {0, -1, f.variables.data(), 0},
        {8, 0, f.variables.data(), 0},  {0, 1, unknown, 0},             {0, 1, f.variables.data(), 1},
    };
    for (const Case& c : cases) {
        RowBlock block{c.first, c.count, 1, c.designs, c.variables, values, nullptr, &foreign};
        EXPECT_EQ(s->ops->readRows(s, &block), HOST_BAD_ARGUMENT) << c.first << " " << c.count;
    }
    EXPECT_EQ(s->ops->readRows(s, nullptr), HOST_BAD_ARGUMENT);
    RowBlock empty{7, 0, 1, 0, f.variables.data(), values, nullptr, nullptr};
    EXPECT_EQ(s->ops->readRows(s, &empty), 0u);  // no rows at the end of the data
}

// A file long enough for threads to overlap, read in small chunks by 4 threads: each
// thread reads every block of its own size (most of them ending within a chunk of the
// reading) over and over; every read matches the walk.
TEST(DataSourceBlocks, ThreadsReadBlocksAtOnce)
{
    std::string text = "y,x1,g\n";
    const char* levels[] = {"a", "b", "c", ""};
    for (int r = 0; r < 2000; ++r)
        text += (r % 11 == 0 ? std::string("NA") : std::to_string(r * 0.25)) + "," + std::to_string(r % 17 - 8) + "," +
                levels[r % 4] + "\n";
    DataFile file(text);
    mh::DataSourceSpec spec;
    spec.responses = {"y"};
    spec.classVariables = {{"g", "", "", false}};
    spec.readThreads = 4;
    spec.readChunkBytes = 1024;
    Fixture f({"y"});
    f.source = open(file.path(), spec);
    DataSource* s = f.source.get();
    f.designs = {mh::createModelDesign(s, {"x1 g x1*g", true, "", "m"})};
    f.variables = {s->ops->findVariable(s, 0, 0, "y"), s->ops->findVariable(s, 0, 0, "g")};
    f.rows = 2000;
    const RowsSeen seen = walkRows(f);
    std::vector<std::thread> threads;
    for (const int64_t size : {1, 7, 64, 333})
        threads.emplace_back([&f, &seen, size] {
            for (int round = 0; round < 3; ++round) expectBlocksMatch(f, seen, size);
        });
    for (std::thread& t : threads) t.join();
}

}  // namespace
