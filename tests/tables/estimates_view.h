// A built table as the tests read it: headers (label, else name), display texts, and
// the raw cells of the committed rows; and a fit prepared over CSV data whose
// parameter values and covariance the test writes itself.
#pragma once
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "catalog/messages.h"
#include "engine/models.h"
#include "engine/scale.h"
#include "host/missing.h"
#include "minihost/minihost.h"
#include "numeric/sweep.h"
#include "tables/tables.h"
#include "tests/estimation/fit_fixture.h"

namespace tabtest {

class TableView {
public:
    explicit TableView(Table* table) : table_(table)
    {
        if (!table) return;
        headers_ = mh::tableHeaders(table);
        cells_ = mh::tableCells(table);
        for (TableColumn* c = table->firstColumn; c; c = c->next) columns_.push_back(c);
    }

    const std::vector<std::string>& headers() const { return headers_; }
    int32_t rows() const { return table_ ? table_->rowCount : 0; }
    bool has(const std::string& header) const { return find(header) >= 0; }

    std::string text(int32_t row, const std::string& header) const
    {
        const int index = column(header);
        return index < 0 ? std::string() : cells_.at(static_cast<size_t>(row)).at(static_cast<size_t>(index));
    }
    double number(int32_t row, const std::string& header) const
    {
        double value = 0;
        if (const uint8_t* cell = raw(row, header)) std::memcpy(&value, cell, sizeof value);
        return value;
    }
    int32_t integer(int32_t row, const std::string& header) const
    {
        int32_t value = 0;
        if (const uint8_t* cell = raw(row, header)) std::memcpy(&value, cell, sizeof value);
        return value;
    }
    uint64_t bits(int32_t row, const std::string& header) const { return std::bit_cast<uint64_t>(number(row, header)); }

private:
    int find(const std::string& header) const
    {
        for (size_t i = 0; i < headers_.size(); ++i)
            if (headers_[i] == header) return static_cast<int>(i);
        return -1;
    }
    int column(const std::string& header) const
    {
        const int index = find(header);
        if (index < 0) ADD_FAILURE() << "no column \"" << header << "\"";
        return index;
    }
    const uint8_t* raw(int32_t row, const std::string& header) const
    {
        const int index = column(header);
        if (index < 0 || !table_) return nullptr;
        const auto* r = static_cast<const uint8_t*>(table_->ops->rowAt(table_, row + 1, 0));
        return r ? r + columns_[static_cast<size_t>(index)]->cellOffset : nullptr;
    }

    Table* table_;
    std::vector<std::string> headers_;
    std::vector<std::vector<std::string>> cells_;
    std::vector<TableColumn*> columns_;
};

// Expects the cell to hold the missing value of exactly these bits.
#define EXPECT_MISSING_CELL(view, row, header, missingBits) \
    EXPECT_EQ((view).bits((row), (header)), (missingBits)) << (header) << " of row " << (row)

// The statistics of one estimate b with variance v (MISSING_DOT: none), against their
// closed forms: s = sqrt(v) (0 for v <= 0), z = b / s, Pr > |z| = erfc(|z| / sqrt 2),
// limits b -/+ q s. Columns the table does not show are skipped.
inline void expectWaldRow(const TableView& view, int32_t row, double b, double v, double q,
                          const std::string& estimateHeader = "Estimate")
{
    SCOPED_TRACE("row " + std::to_string(row));
    const double tolerance = 1e-11;
    EXPECT_NEAR(view.number(row, estimateHeader), b, tolerance * (1 + std::fabs(b)));
    const bool covariance = view.has("Standard Error");
    const bool limits = view.has("Lower");
    if (engIsMissing(v)) {
        if (covariance) {
            EXPECT_MISSING_CELL(view, row, "Standard Error", MISSING_DOT_BITS);
            EXPECT_MISSING_CELL(view, row, "z Value", MISSING_DOT_BITS);
            EXPECT_MISSING_CELL(view, row, "Pr > |z|", MISSING_DOT_BITS);
        }
        if (limits) {
            EXPECT_MISSING_CELL(view, row, "Lower", MISSING_DOT_BITS);
            EXPECT_MISSING_CELL(view, row, "Upper", MISSING_DOT_BITS);
        }
        return;
    }
    const double s = v > 0 ? std::sqrt(v) : 0.0;
    ASSERT_TRUE(covariance);
    EXPECT_NEAR(view.number(row, "Standard Error"), s, 1e-15 * s);
    if (s > 0) {
        const double z = b / s;
        EXPECT_NEAR(view.number(row, "z Value"), z, tolerance * (1 + std::fabs(z)));
        const double p = std::erfc(std::fabs(z) / std::sqrt(2.0));
        EXPECT_NEAR(view.number(row, "Pr > |z|"), p, 1e-10 * p + 1e-300);
    } else {
        EXPECT_MISSING_CELL(view, row, "z Value", MISSING_DOT_BITS);
        EXPECT_MISSING_CELL(view, row, "Pr > |z|", MISSING_DOT_BITS);
    }
    if (limits) {
        EXPECT_NEAR(view.number(row, "Lower"), b - q * s, tolerance * (1 + std::fabs(b) + q * s));
        EXPECT_NEAR(view.number(row, "Upper"), b + q * s, tolerance * (1 + std::fabs(b) + q * s));
    }
}

// A fit set up for one evaluation, whose parameters and covariance the test sets.
class EstimatesTest : public fittest::FitTest {
protected:
    void TearDown() override
    {
        if (instance) state()->covariance = nullptr;  // the test's own
        FitTest::TearDown();
    }

    // Lays out the parameters of the current component counts, with their descriptors.
    void setUpFit() { ASSERT_EQ(engSetupFit(instance, FIT_SETUP_EVALUATE), 0u); }

    // Writes the parameters on the data scale and leaves them on the fit's scale, as
    // the optimizer holds them.
    void setDataScaleValues(const std::vector<double>& values)
    {
        FitVector* fit = fitVector();
        ASSERT_EQ(static_cast<size_t>(fit->parameterCount), values.size());
        engSwitchParameterScale(state(), 0);
        std::copy(values.begin(), values.end(), fit->values);
        engSwitchParameterScale(state(), state()->standardizationMode);
    }

    // A covariance of the n estimates: (i, j) = r^|i - j| sd_i sd_j with the given
    // standard deviations (a diagonal entry may be overwritten by the test).
    void setCovariance(const std::vector<double>& sd, double r)
    {
        const int64_t n = static_cast<int64_t>(sd.size());
        covariance.assign(static_cast<size_t>(numPackedSize(n)), 0.0);
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = 0; j <= i; ++j)
                covariance[static_cast<size_t>(numPackedIndex(i, j))] =
                    std::pow(r, static_cast<double>(i - j)) * sd[static_cast<size_t>(i)] * sd[static_cast<size_t>(j)];
        state()->covariance = covariance.data();
    }
    double cov(int64_t i, int64_t j) const
    {
        return covariance[static_cast<size_t>(i >= j ? numPackedIndex(i, j) : numPackedIndex(j, i))];
    }

    void label(ModelRecord* model, const std::u16string& text)
    {
        ASSERT_TRUE(engEncodeModelLabel(state(), model, text.data(), static_cast<int64_t>(text.size())));
    }

    Table* buildTable(uint32_t message, ModelRecord* model)
    {
        TableRequest r{};
        r.tableId = msgStatus(message);
        r.argument = model;
        r.buildOnly = 1;
        return tabBuild(instance, &r);
    }

    // Builds with the n-th allocation failing, n = 1, 2, ... until a table comes: a
    // build that fails leaves no table behind and the parameters as they were. Gives
    // the number of failing builds, -1 when no build succeeded.
    template <typename Build>
    int64_t buildUnderFailingAllocations(Build build)
    {
        const int64_t tables = mh::liveObjects(mh::ObjectKind::Table);
        const FitVector* fit = fitVector();
        const std::vector<double> values(fit->values, fit->values + fit->parameterCount);
        for (int64_t n = 1; n < 1000; ++n) {
            mh::failNthAllocation(n);
            Table* t = build();
            mh::failNthAllocation(0);
            for (size_t i = 0; i < values.size(); ++i)
                EXPECT_NEAR(fit->values[i], values[i], 1e-12 * (1 + std::fabs(values[i]))) << n;
            if (t) return n - 1;
            EXPECT_EQ(mh::liveObjects(mh::ObjectKind::Table), tables) << n;
        }
        return -1;
    }

    // Every class entry of the design is free of table columns.
    static void expectNoClassColumns(const DesignInfo* design)
    {
        for (const DesignEffect* e = design->effects->firstEffect; e; e = e->next)
            for (int32_t i = 0; i < e->classCount; ++i) EXPECT_EQ(e->classEntries[i]->engineSlot, nullptr);
    }

    std::vector<double> covariance;
};

}  // namespace tabtest
