// Fixtures of the data-source tests: a CSV file in the test's temporary folder, the
// data source opened over it, its messages, and the walk over its design rows.
#pragma once
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "minihost/data_source/data_source.h"
#include "minihost/minihost.h"

namespace dsfixture {

// A fixture file in the test's temporary folder, removed afterwards.
class DataFile {
public:
    explicit DataFile(const std::string& content)
    {
        static int serial = 0;
        // The process id keeps files of tests that run at once in separate processes apart.
        path_ = testing::TempDir() + "ds_fixture_" + std::to_string(getpid()) + "_" + std::to_string(++serial) + ".csv";
        std::ofstream(path_, std::ios::binary) << content;
    }
    ~DataFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct SourceCloser {
    void operator()(DataSource* source) const { mh::closeDataSource(source); }
};
using Source = std::unique_ptr<DataSource, SourceCloser>;

inline Source open(const std::string& path, mh::DataSourceSpec spec = {})
{
    spec.path = path;
    Source source(mh::openDataSource(spec));
    EXPECT_NE(source, nullptr);
    return source;
}

inline std::vector<std::string> messages(DataSource* source)
{
    std::vector<std::string> texts;
    for (const auto& line : mh::journalLines(source->journal)) texts.push_back(line.text);
    return texts;
}

inline int32_t maxSeverity(DataSource* s)
{
    int32_t severity = -1;
    EXPECT_EQ(s->ops->query(s, DS_QUERY_MAX_SEVERITY, &severity, 0), 0u);
    return severity;
}

inline bool sameBits(double a, double b) { return std::bit_cast<uint64_t>(a) == std::bit_cast<uint64_t>(b); }

// The expanded rows of a design over every observation, with their status words.
struct Walk {
    std::vector<std::vector<double>> rows;
    std::vector<uint32_t> status;
};

inline Walk walk(DataSource* s, DesignInfo* d)
{
    Walk w;
    double* bound = nullptr;
    EXPECT_EQ(s->ops->setDesignOption(s, d, DESIGN_OPTION_ROW, &bound, 0), 0u);
    EXPECT_EQ(s->ops->firstObservation(s), 0u);
    while (s->ops->nextObservation(s)) {
        EXPECT_EQ(s->ops->loadEffectValues(s, d, 0), 0u);
        w.status.push_back(d->observationStatus);
        EXPECT_EQ(s->ops->expandDesignRow(s, d, 0, 0), 0u);
        w.rows.emplace_back(bound, bound + d->columnCount + d->responseCount);
    }
    return w;
}

inline void expectRows(const Walk& w, const std::vector<std::vector<double>>& expected)
{
    ASSERT_EQ(w.rows.size(), expected.size());
    for (size_t r = 0; r < expected.size(); ++r) {
        ASSERT_EQ(w.rows[r].size(), expected[r].size()) << "row " << r;
        for (size_t c = 0; c < expected[r].size(); ++c)
            EXPECT_TRUE(sameBits(w.rows[r][c], expected[r][c]))
                << "row " << r << " column " << c << ": " << w.rows[r][c] << " != " << expected[r][c];
    }
}

}  // namespace dsfixture
