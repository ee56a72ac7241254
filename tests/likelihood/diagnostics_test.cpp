// The diagnostic lines a row of the likelihood writes into its worker's journal: none
// below level 13, one per row at 13, and two more per component from 14 on, each value
// shown by the low 16 bits of its pattern.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "engine/status_codes.h"
#include "engine/tasks.h"
#include "minihost/minihost.h"
#include "mixture_fixture.h"

namespace {

using liktest::Mixture;

// The four hexadecimal digits of the low 16 bits of the value's pattern.
std::string lowDigits(double value)
{
    uint64_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    char text[8];
    std::snprintf(text, sizeof text, "%04x", static_cast<unsigned>(bits & 0xFFFF));
    return text;
}

class DiagnosticLines : public ::testing::Test {
protected:
    void SetUp() override { journal = mh::createJournal("ContextJnl", mh::Echo::None); }
    void TearDown() override { journal->release(journal); }

    std::vector<std::string> lines()
    {
        std::vector<std::string> out;
        for (const mh::JournalLine& line : mh::journalLines(journal)) {
            EXPECT_EQ(line.severity, SEV_PLAIN);
            EXPECT_EQ(line.status, 0u);
            out.push_back(line.text);
        }
        return out;
    }

    Journal* journal = nullptr;
};

TEST_F(DiagnosticLines, ShapeByLevel)
{
    struct Case {
        int32_t level;
        size_t perRow;  // lines per row with three components
    };
    for (const Case& c : {Case{0, 0}, Case{12, 0}, Case{13, 1}, Case{14, 7}, Case{20, 7}}) {
        SCOPED_TRACE(c.level);
        mh::clearJournal(journal);
        Mixture m({-1.0, 0.5, 2.0}, {1.0, 0.7, 1.5}, {0.2, 0.5, 0.3});
        m.f.state.options.diagnosticLevel = c.level;
        m.f.worker.journal = journal;
        m.f.worker.index = 2;
        m.f.worker.rowOrdinal = 41;
        m.y = 0.6;
        ASSERT_EQ(m.run(TASK_OBJECTIVE), 0u);
        const std::vector<std::string> got = lines();
        ASSERT_EQ(got.size(), c.perRow);
        if (got.empty()) continue;
        const ThreadWorkspace& ws = m.f.workspace;
        EXPECT_EQ(got[0], "Thread 2, obs 41, logl = 0x" + lowDigits(ws.logLik) + ", sigma = 0x" +
                              lowDigits(ws.sigma) + ", imax=" + std::to_string(ws.maxComponent));
        for (size_t j = 0; 1 + 2 * j < got.size(); ++j) {
            const std::string k = std::to_string(j);
            EXPECT_EQ(got[1 + 2 * j], "  logl[" + k + "] = 0x" + lowDigits(m.logDensity[j]) + ", lambda[" + k +
                                          "] = 0x" + lowDigits(m.logJoint[j]) + ", eldiff[" + k + "] = 0x" +
                                          lowDigits(m.relWeight[j]));
            EXPECT_EQ(got[2 + 2 * j], "  linp[" + k + "] = 0x" + lowDigits(m.f.blocks[j].eta) + ", ilink[" + k +
                                          "] = 0x" + lowDigits(m.f.blocks[j].mean));
        }
    }
}

// A row whose log likelihood is missing still writes its line before it fails; a row
// left out of the fit writes none, nor does a worker without a journal.
TEST_F(DiagnosticLines, WhichRowsWrite)
{
    Mixture missing({-1.0, 0.5}, {1.0, 0.7}, {0.4, 0.6});
    missing.f.state.options.diagnosticLevel = 13;
    missing.f.worker.journal = journal;
    missing.f.priorMixing[1] = MISSING_DOT;
    EXPECT_EQ(missing.run(TASK_OBJECTIVE), msgStatus(VARNIX_OBJ_FAILURE));
    ASSERT_EQ(lines().size(), 1u);
    EXPECT_NE(lines()[0].find("logl = 0x" + lowDigits(MISSING_DOT)), std::string::npos);

    mh::clearJournal(journal);
    Mixture excluded({-1.0, 0.5}, {1.0, 0.7}, {0.4, 0.6});
    excluded.f.state.options.diagnosticLevel = 14;
    excluded.f.worker.journal = journal;
    excluded.weight = 0.0;
    EXPECT_EQ(excluded.run(TASK_OBJECTIVE), 0u);
    excluded.f.worker.journal = nullptr;
    excluded.weight = 1.0;
    EXPECT_EQ(excluded.run(TASK_OBJECTIVE), 0u);
    EXPECT_TRUE(lines().empty());
}

}  // namespace
