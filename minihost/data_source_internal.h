// Pieces of the CSV data source shared between its variable side and its design side.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/data_source.h"

namespace mh {
struct DataSourceSpec;
}

namespace mh::ds {

constexpr size_t MAX_NAME_BYTES = 255;  // of a variable's name

// One column of the file with its records as the engine reads them.
struct HostVariable {
    VariableInfo info{};
    ClassVariableEntry entry{};
    VariableSummary summary{};
    LevelTable levels{};
    std::string name;        // as the header spells it
    std::u16string wideName;

    std::vector<double> numbers;    // numeric: one value per observation
    std::vector<int32_t> levelOf;   // classification: one level per observation, −1 when missing
    int64_t firstTextLine = 0;      // the first line whose value is not a number (0: none)
    std::string firstText;          // that value

    // Storage behind the level table.
    std::string formattedValues;
    std::vector<double> levelValues;
    std::string levelTexts;
    std::vector<int32_t> identity;
    std::vector<int32_t> frequencies;

    bool numeric() const { return info.valueType == VALUE_NUMERIC; }
    bool levelized() const { return info.levelized != 0; }
};

struct HostDesign;
struct DesignDeleter {
    void operator()(HostDesign* design) const;
};

struct HostDataSource {
    DataSource record{};  // first: the engine sees a DataSource
    std::string path;
    std::vector<std::unique_ptr<HostVariable>> variables;
    std::vector<HostVariable*> responses;
    HostVariable* trials = nullptr;
    HostVariable* weight = nullptr;
    HostVariable* frequency = nullptr;
    std::vector<std::unique_ptr<HostDesign, DesignDeleter>> designs;
    int64_t observationCount = 0;
    int64_t current = -1;  // the current observation, −1 before the first
    int32_t maxSeverity = 0;
    bool failed = false;   // the file could not be taken as a whole

    bool hasCurrent() const { return current >= 0 && current < observationCount; }
};

HostDataSource* self(DataSource* source);

// A new variable named `name` after the last one, without values or type yet.
HostVariable* addVariable(HostDataSource& ds, const std::string& name);
// Types a variable as numeric, its values in `numbers`.
void setNumeric(HostVariable& v);

// Reports one line in the data source's journal and raises its highest severity.
void report(HostDataSource& ds, int32_t severity, const std::string& text);
// "path, line N: " or "path: " for messages.
std::string where(const HostDataSource& ds, int64_t line);

// "1 row", "2 rows".
std::string counted(size_t n, const std::string& noun);

// Names are compared without regard to ASCII case.
bool sameName(const std::string& a, const std::string& b);
HostVariable* findByName(HostDataSource& ds, const std::string& name);
// Reports that a variable holds text where a number is needed, naming its first such value.
void reportNotNumeric(HostDataSource& ds, const HostVariable& variable, const std::string& use);

// The response value of a variable's current observation: its value, or for a
// classification response with two levels 1 at the event level and 0 at the other.
double responseValue(const VariableInfo& variable);

void releaseDesigns(HostDataSource& ds);

// Makes the computed columns the source was asked for, after the file's and in the
// order given: false after reporting the first that cannot be made
// (data_source_computed.cpp).
bool addComputedColumns(HostDataSource& ds, const DataSourceSpec& spec);

// Design operations of the table (data_source_design.cpp).
DesignInfo* dsCreateDesign(DataSource* source, const void* spec, DesignInfo* templateDesign, int32_t responses);
Status dsAddEffect(DataSource* source, DesignInfo* design, const void* effectSpec);
Status dsPrepareDesign(DataSource* source, DesignInfo* design);
Status dsSetDesignOption(DataSource* source, DesignInfo* design, int32_t option, void* value, uint64_t);
Status dsLoadEffectValues(DataSource* source, DesignInfo* design, uint64_t);
Status dsExpandDesignRow(DataSource* source, DesignInfo* design, uint64_t, uint64_t);

}  // namespace mh::ds
