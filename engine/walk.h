// The walks over the data source's observations: the summary pass and the store pass
// read every observation once. Their per-row code sees each observation as an EngRow,
// whose values come from one of two places:
//   - the current observation's records (VariableInfo, DesignInfo, the models' bound
//     design rows), walked one at a time through the row calls on the calling thread:
//     with an execution override, or a data source that does not read blocks of rows;
//   - a block of rows the data source reads at once (its readRows operation), which
//     lets a walk split the observations among threads.
// A walk that loads and expands its models through engRowLoad and engRowExpand works
// alike over both.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "engine/data_access.h"
#include "host/data_source.h"
#include "host/missing.h"

struct EngineState;
struct EngineInstance;
struct ModelRecord;
struct VariableInfo;

// One model's part of an observation.
struct EngRowModel {
    const double* design = nullptr;  // the expanded row (columns, then responses), or null
    uint32_t status = 0;             // the design's observation status
    double offset = 0.0;             // the model's offset variable's value, 0 without one
    uint8_t valid = 0;               // the walk's validity of the model for the observation
};

// One observation as a walk sees it. Values of variables the engine does not have are
// MISSING_DOT (levels -1); whether a variable exists is the engine state's to say.
struct EngRow {
    int64_t index = 0;  // observation number, from 0
    double y = MISSING_DOT;  // the response value (engObservationResponse)
    double weight = MISSING_DOT;
    double frequency = MISSING_DOT;
    double trials = MISSING_DOT;
    double componentValue = MISSING_DOT;
    int32_t componentLevel = -1;
    double* responseValues = nullptr;  // the engine's responses, responseCount of them; null: their records
    int32_t* responseLevels = nullptr;
    EngRowModel* models = nullptr;           // one per model, in list order
    // The row calls that load and expand a model for the current observation; null for
    // a row of a block, whose models come loaded and expanded.
    const EngRowCalls* calls = nullptr;
};

// The values and levels of the current observation, in memory the walk keeps for it.
struct EngCurrentRow {
    EngRow row;
    std::vector<double> responseValues;
    std::vector<int32_t> responseLevels;
    std::vector<EngRowModel> models;
};

// Sizes the current-row memory for the engine's responses and models, and points the
// row at it and at the calls (null: the shims).
void engPrepareCurrentRow(const EngineState* state, const EngRowCalls* calls, EngCurrentRow* current);
// Takes the current observation's values from the variables' records (the models are
// taken when they are loaded and expanded).
void engReadCurrentRow(const EngineState* state, EngCurrentRow* current);
// The same into a row of the caller's; its responses, when it has room for them.
void engTakeCurrentValues(const EngineState* state, EngRow& row);

// Loads a model's values for the row (its status and offset); expands its design row.
// Both call the data source for the current observation, and do nothing for a block's
// row. `position` is the model's place in the list, from 0.
void engRowLoad(EngRow& row, ModelRecord* model, int32_t position);
void engRowExpand(EngRow& row, ModelRecord* model, int32_t position);

// The response value of an observation whose first response holds `value` at level
// `level`: engObservationResponse's rule.
double engResponseValue(const VariableInfo* response, double value, int32_t level);

// Blocks of rows from the data source: the engine's variables (responses, weight,
// frequency, trials, component, every model's offset) and every model's design, read
// `capacity` observations at a time into memory of the reader's own. One reader
// serves one thread.
class EngBlockReader {
public:
    // False when the source reads no blocks, an override is installed, or a response
    // or a model's design is missing.
    bool prepare(EngineInstance* instance, int64_t capacity);
    // Reads the observations [first, first + count), count at most the capacity: the
    // source's status.
    Status read(int64_t first, int64_t count);
    // Row i of the block read last.
    EngRow& row(int64_t i);

private:
    EngineInstance* instance_ = nullptr;
    const EngineState* state_ = nullptr;
    int64_t capacity_ = 0;
    int64_t count_ = 0;
    int64_t first_ = 0;
    std::vector<VariableInfo*> variables_;
    std::vector<double> values_;
    std::vector<int32_t> levels_;
    std::vector<RowBlockDesign> designs_;
    std::vector<std::vector<double>> rows_;
    std::vector<std::vector<uint32_t>> status_;
    std::vector<int32_t> widths_;
    // The columns of the variables in the block, -1 for none.
    int32_t response_ = -1, weight_ = -1, frequency_ = -1, trials_ = -1, component_ = -1;
    std::vector<int32_t> offsets_;  // per model
    int32_t responses_ = 0;         // the responses are the first columns
    EngRow row_;
    std::vector<double> responseValues_;
    std::vector<int32_t> responseLevels_;
    std::vector<EngRowModel> models_;
};

// Whether the walks can read blocks of rows: no override, a data source with the
// operation, and every variable and design a reader asks for.
bool engReadsBlocks(EngineInstance* instance);

// Runs work(context, share) for every share from 0 to shares - 1, share 0 on the
// calling thread and each other on a thread of the host's; a share whose thread
// cannot be made runs on the calling thread after the others. A share that throws
// (a thread's cancellation aside, which goes on unwinding) fails: `stop` is set, which
// the other shares check once per block to stop reading. Returns once every share has
// ended, whether the calling thread's share ends or unwinds: whether a share failed.
bool engRunShares(int32_t shares, void (*work)(void* context, int32_t share), void* context,
                  std::atomic<bool>* stop);
