#include "engine/walk.h"

#include <algorithm>

#include "engine/kernel_access.h"
#include "engine/models.h"
#include "engine/observations.h"
#include "engine/wait.h"

namespace {

constexpr char kWalkThreadName[] = "varnixWalk";

double valueOf(const VariableInfo* v) { return v ? v->value : MISSING_DOT; }
int32_t levelOf(const VariableInfo* v) { return v ? v->levelIndex : -1; }

const VariableInfo* responseAt(const EngineState* state, int32_t k)
{
    return state->responses && k < state->responseCount ? state->responses[k] : nullptr;
}

int32_t countModels(const EngineState* state)
{
    int32_t count = 0;
    for (const ModelRecord* m = state->modelsHead; m; m = m->next) ++count;
    return count;
}

// A share run on a thread of the host's.
struct Share {
    void (*work)(void* context, int32_t share);
    void* context;
    int32_t index;
};

uint32_t runShare(void* argument)
{
    const Share* share = static_cast<const Share*>(argument);
    share->work(share->context, share->index);
    return 0;
}

void releaseEvent(Event* event)
{
    if (event && event->release) event->release(event);
}

}  // namespace

void engPrepareCurrentRow(const EngineState* state, const EngRowCalls* calls, EngCurrentRow* current)
{
    const auto responses = static_cast<size_t>(std::max(state->responseCount, 0));
    current->responseValues.assign(responses, MISSING_DOT);
    current->responseLevels.assign(responses, -1);
    current->models.assign(static_cast<size_t>(countModels(state)), EngRowModel{});
    current->row = EngRow{};
    current->row.responseValues = current->responseValues.data();
    current->row.responseLevels = current->responseLevels.data();
    current->row.models = current->models.data();
    current->row.calls = calls;
}

void engReadCurrentRow(const EngineState* state, EngCurrentRow* current)
{
    engTakeCurrentValues(state, current->row);
}

void engTakeCurrentValues(const EngineState* state, EngRow& row)
{
    if (row.responseValues && row.responseLevels)
        for (int32_t k = 0; k < state->responseCount; ++k) {
            const VariableInfo* r = responseAt(state, k);
            row.responseValues[k] = valueOf(r);
            row.responseLevels[k] = levelOf(r);
        }
    row.y = engObservationResponse(state);
    row.weight = valueOf(state->weightVariable);
    row.frequency = valueOf(state->frequencyVariable);
    row.trials = valueOf(state->trialsVariable);
    row.componentValue = valueOf(state->componentVariable);
    row.componentLevel = levelOf(state->componentVariable);
}

void engRowLoad(EngRow& row, ModelRecord* model, int32_t position)
{
    if (!row.calls) return;
    engLoadRow(*row.calls, model);
    EngRowModel& m = row.models[position];
    const DesignInfo* design = model->spec.design;
    m.status = design ? design->observationStatus : 0;
    m.offset = model->offsetVariable ? model->offsetVariable->value : 0.0;
}

void engRowExpand(EngRow& row, ModelRecord* model, int32_t position)
{
    if (!row.calls) return;
    engExpandRow(*row.calls, model);
    row.models[position].design = model->designRow;
}

double engResponseValue(const VariableInfo* r, double value, int32_t level)
{
    if (!r) return MISSING_DOT;
    if (!r->levelized) return value;
    if (level < 0 || !r->levelCount || *r->levelCount > 2) return MISSING_DOT;
    return level == engEventLevel(r) ? 1.0 : 0.0;
}

namespace {

bool sourceReadsBlocks(const EngineState* state)
{
    const DataSourceOps* ops = engDataSourceOps(state);
    return !state->executor && ops && ops->readRows;
}

}  // namespace

bool engReadsBlocks(EngineInstance* instance)
{
    EngBlockReader probe;
    return probe.prepare(instance, 1);
}

bool EngBlockReader::prepare(EngineInstance* instance, int64_t capacity)
{
    const EngineState* state = instance->state;
    if (!sourceReadsBlocks(state) || capacity < 1) return false;
    instance_ = instance;
    state_ = state;
    capacity_ = capacity;
    variables_.clear();
    auto column = [this](VariableInfo* v) {
        if (!v) return -1;
        variables_.push_back(v);
        return static_cast<int32_t>(variables_.size() - 1);
    };
    responses_ = std::max(state->responseCount, 0);
    for (int32_t k = 0; k < responses_; ++k) {
        VariableInfo* r = state->responses ? state->responses[k] : nullptr;
        if (!r) return false;
        variables_.push_back(r);
    }
    // The variable y comes from: the first response, unless the engine keeps another
    // record for it.
    const auto first = std::find(variables_.begin(), variables_.end(), state->responseVariable);
    response_ = first != variables_.end() ? static_cast<int32_t>(first - variables_.begin())
                                          : column(state->responseVariable);
    weight_ = column(state->weightVariable);
    frequency_ = column(state->frequencyVariable);
    trials_ = column(state->trialsVariable);
    component_ = column(state->componentVariable);
    const int32_t models = countModels(state);
    offsets_.clear();
    designs_.clear();
    widths_.clear();
    rows_.assign(static_cast<size_t>(models), {});
    status_.assign(static_cast<size_t>(models), {});
    size_t position = 0;
    for (ModelRecord* m = state->modelsHead; m; m = m->next, ++position) {
        DesignInfo* design = m->spec.design;
        if (!design) return false;
        offsets_.push_back(column(m->offsetVariable));
        const int32_t width = design->columnCount + design->responseCount;
        widths_.push_back(width);
        rows_[position].assign(static_cast<size_t>(capacity * width), 0.0);
        status_[position].assign(static_cast<size_t>(capacity), 0);
        designs_.push_back({design, rows_[position].data(), status_[position].data(), 0});
    }
    values_.assign(variables_.size() * static_cast<size_t>(capacity), MISSING_DOT);
    levels_.assign(values_.size(), -1);
    responseValues_.assign(static_cast<size_t>(responses_), MISSING_DOT);
    responseLevels_.assign(static_cast<size_t>(responses_), -1);
    models_.assign(static_cast<size_t>(models), EngRowModel{});
    row_ = EngRow{};
    row_.responseValues = responseValues_.data();
    row_.responseLevels = responseLevels_.data();
    row_.models = models_.data();
    return true;
}

Status EngBlockReader::read(int64_t first, int64_t count)
{
    if (count < 0 || count > capacity_) return HOST_BAD_ARGUMENT;
    // The columns of a block of `count` rows lie `count` values apart.
    RowBlock block{first, count, static_cast<int32_t>(variables_.size()), static_cast<int32_t>(designs_.size()),
                   variables_.data(), values_.data(), levels_.data(), designs_.data()};
    first_ = first;
    count_ = count;
    return engReadRows(instance_, &block);
}

EngRow& EngBlockReader::row(int64_t i)
{
    const auto at = [this, i](int32_t column) { return static_cast<size_t>(column * count_ + i); };
    const auto value = [&](int32_t column) { return column >= 0 ? values_[at(column)] : MISSING_DOT; };
    for (int32_t k = 0; k < responses_; ++k) {
        responseValues_[static_cast<size_t>(k)] = values_[at(k)];
        responseLevels_[static_cast<size_t>(k)] = levels_[at(k)];
    }
    row_.index = first_ + i;
    row_.y = response_ >= 0 ? engResponseValue(state_->responseVariable, values_[at(response_)], levels_[at(response_)])
                            : MISSING_DOT;
    row_.weight = value(weight_);
    row_.frequency = value(frequency_);
    row_.trials = value(trials_);
    row_.componentValue = value(component_);
    row_.componentLevel = component_ >= 0 ? levels_[at(component_)] : -1;
    for (size_t m = 0; m < models_.size(); ++m) {
        EngRowModel& model = models_[m];
        model.design = rows_[m].data() + static_cast<size_t>(i) * static_cast<size_t>(widths_[m]);
        model.status = status_[m][static_cast<size_t>(i)];
        model.offset = offsets_[m] >= 0 ? values_[at(offsets_[m])] : 0.0;
    }
    return row_;
}

void engRunShares(int32_t shares, void (*work)(void* context, int32_t share), void* context)
{
    if (shares < 1) return;
    KernelOps* kernel = engKernel();
    std::vector<Share> args(static_cast<size_t>(shares));
    std::vector<Thread*> threads(static_cast<size_t>(shares), nullptr);
    std::vector<Event*> exits(static_cast<size_t>(shares), nullptr);
    const uint8_t eventSpec[32] = {};
    for (int32_t s = 1; s < shares; ++s) {
        args[s] = {work, context, s};
        if (!kernel || !kernel->createEvent || !kernel->createThread) break;
        exits[s] = kernel->createEvent(kernel, eventSpec, nullptr, 0);
        if (!exits[s]) continue;
        ThreadSpec spec{};
        spec.entry = runShare;
        spec.argument = &args[s];
        spec.exitEvent = exits[s];
        spec.flags = THREAD_SPEC_FLAGS;
        threads[s] = kernel->createThread(kernel, &spec, 0, kWalkThreadName);
    }
    work(context, 0);
    for (int32_t s = 1; s < shares; ++s) {
        if (!threads[s]) {
            work(context, s);
        } else {
            void* objects[] = {exits[s]};
            uint64_t index = 0;
            engWaitForObjects(nullptr, 1, objects, &index, 1, WAIT_FOREVER);
            if (threads[s]->release) threads[s]->release(threads[s]);
        }
        releaseEvent(exits[s]);
    }
}
