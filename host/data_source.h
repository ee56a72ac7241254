// The host's data source as the engine reads it: its table of operations and the
// records of its variables, designs and effects. Layouts are the host's; only the
// fields the engine reads or writes are named, the rest is reserved padding.
#pragma once
#include <cstddef>
#include <cstdint>

#include "host/kernel.h"

struct DataSource;
struct DesignInfo;
struct VariableInfo;

enum VariableRole : int32_t {
    ROLE_RESPONSE = 2,
    ROLE_TRIALS = 3,
    ROLE_WEIGHT = 5,
    ROLE_FREQUENCY = 6,
};

enum DataSourceQuery : int32_t {
    DS_QUERY_OBSERVATION_COUNT = 6,  // 64-bit count of observations read
    DS_QUERY_MAX_SEVERITY = 27,      // 32-bit highest severity the data source issued
};

inline constexpr int32_t DESIGN_OPTION_ROW = 16;  // bind the model's design-row pointer

struct DataSourceOps {
    Status (*query)(DataSource* source, int32_t kind, void* out, uint64_t zero);  // 0
    void* reserved1[2];
    Status (*setDesignOption)(DataSource* source, DesignInfo* design, int32_t option, void* value, uint64_t zero);  // 3
    void* reserved4[3];
    VariableInfo* (*findVariable)(DataSource* source, uint64_t zero1, uint64_t zero2, const void* name);  // 7
    DesignInfo* (*createDesign)(DataSource* source, const void* spec, DesignInfo* templateDesign, int32_t responses);  // 8
    Status (*addEffect)(DataSource* source, DesignInfo* design, const void* effectSpec);  // 9
    Status (*prepareDesign)(DataSource* source, DesignInfo* design);  // 10
    Status (*readData)(DataSource* source);  // 11
    void* reserved12;
    VariableInfo* (*getVariableLevels)(DataSource* source, DesignInfo* design, uint64_t zero1, uint64_t zero2,
                                       int32_t variableIndex, Pool* pool);  // 13
    Status (*firstObservation)(DataSource* source);  // 14
    int32_t (*nextObservation)(DataSource* source);  // 15: nonzero while an observation became current
    Status (*loadEffectValues)(DataSource* source, DesignInfo* design, uint64_t zero);  // 16
    VariableInfo* (*getVariableByRole)(DataSource* source, uint64_t zero1, int32_t role, int32_t index,
                                       uint64_t zero2);  // 17
    Status (*setVariableValue)(DataSource* source, VariableInfo* variable, const double* value);  // 18
    void* reserved19[2];
    Status (*expandDesignRow)(DataSource* source, DesignInfo* design, uint64_t zero1, uint64_t zero2);  // 21
};
VARNIX_SLOT(DataSourceOps, query, 0);
VARNIX_SLOT(DataSourceOps, setDesignOption, 3);
VARNIX_SLOT(DataSourceOps, findVariable, 7);
VARNIX_SLOT(DataSourceOps, createDesign, 8);
VARNIX_SLOT(DataSourceOps, addEffect, 9);
VARNIX_SLOT(DataSourceOps, prepareDesign, 10);
VARNIX_SLOT(DataSourceOps, readData, 11);
VARNIX_SLOT(DataSourceOps, getVariableLevels, 13);
VARNIX_SLOT(DataSourceOps, firstObservation, 14);
VARNIX_SLOT(DataSourceOps, nextObservation, 15);
VARNIX_SLOT(DataSourceOps, loadEffectValues, 16);
VARNIX_SLOT(DataSourceOps, getVariableByRole, 17);
VARNIX_SLOT(DataSourceOps, setVariableValue, 18);
VARNIX_SLOT(DataSourceOps, expandDesignRow, 21);

struct DataSource {
    Journal* journal;  // the data source's own journal, or null
    uint64_t reserved8;
    DataSourceOps* ops;  // 0x10
};
static_assert(offsetof(DataSource, ops) == 0x10);
